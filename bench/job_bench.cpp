// The cost of running one short shell command as a contained job, against
// the anchor: the same shell started and collected directly with posix_spawn.
// The ratio between the two is what containment costs per command.
//
// Two shells: `sh -c true`, and the shell pelk runs commands with (bash where
// installed), through the shell tool's own path (RunShell, which also keeps
// the output). Two ways to make the supervisor: pelk's own binary executed
// again (Contained, what a process without the job server does), and the job
// server's (Served, what pelk does).
//
// The sandbox's own cost: the served job confined by a workspace-write
// Landlock sandbox, against the served job without it as the anchor (the
// ruleset is built for every job, as the shell tool does).

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>

#include "platform/command_shell.hpp"
#include "proctree/proctree.hpp"
#include "proctree/shell_run.hpp"

extern char** environ;

namespace {

const char* ShellInUse() { return pelk::platform::CommandShellInUse().path.c_str(); }

void SpawnAnchor(benchmark::State& state, const char* shell) {
  std::string program = shell;
  char c[] = "-c", cmd[] = "true";
  char* argv[] = {program.data(), c, cmd, nullptr};
  for (auto _ : state) {
    pid_t pid = 0;
    if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) state.SkipWithError("spawn failed");
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
}

void RunJob(benchmark::State& state, const char* shell) {
  for (auto _ : state) {
    pelk::proctree::Command cmd;
    cmd.program = shell;
    cmd.args = {"-c", "true"};
    auto job = pelk::proctree::Job::Start(std::move(cmd));
    if (!job) {
      state.SkipWithError("the job did not start");
      return;
    }
    auto exit = job->Wait();
    if (!exit || exit->code != 0 || !job->Close()) state.SkipWithError("the job failed");
  }
}

void BM_SpawnShellAnchor(benchmark::State& state) { SpawnAnchor(state, "/bin/sh"); }
BENCHMARK(BM_SpawnShellAnchor)->Unit(benchmark::kMillisecond);

void BM_SpawnShellInUseAnchor(benchmark::State& state) { SpawnAnchor(state, ShellInUse()); }
BENCHMARK(BM_SpawnShellInUseAnchor)->Unit(benchmark::kMillisecond);

void BM_JobContained(benchmark::State& state) { RunJob(state, "/bin/sh"); }
BENCHMARK(BM_JobContained)->Unit(benchmark::kMillisecond);

// Registered after the one above: once started, the server makes every job.
void BM_JobServed(benchmark::State& state) {
  if (!pelk::proctree::StartJobServer()) {
    state.SkipWithError("the job server could not start");
    return;
  }
  RunJob(state, "/bin/sh");
}
BENCHMARK(BM_JobServed)->Unit(benchmark::kMillisecond);

void BM_RunShellServed(benchmark::State& state) {
  if (!pelk::proctree::StartJobServer()) {
    state.SkipWithError("the job server could not start");
    return;
  }
  for (auto _ : state) {
    auto run = pelk::proctree::RunShell({}, "", "true");
    if (run.exit_code != 0) state.SkipWithError("the command failed");
  }
}
BENCHMARK(BM_RunShellServed)->Unit(benchmark::kMillisecond);

void BM_RunShellSandboxed(benchmark::State& state) {
  const pelk::proctree::Sandbox sandbox{.mode = pelk::proctree::SandboxMode::kWorkspaceWrite,
                                        .writable = {"/tmp", "/var/tmp"}};
  if (pelk::proctree::SandboxUnsupported(sandbox, pelk::proctree::ProbeSandbox())) {
    state.SkipWithError("this kernel cannot enforce the sandbox");
    return;
  }
  if (!pelk::proctree::StartJobServer()) {
    state.SkipWithError("the job server could not start");
    return;
  }
  for (auto _ : state) {
    auto run = pelk::proctree::RunShell({}, "", "true", &sandbox);
    if (run.exit_code != 0) state.SkipWithError("the command failed");
  }
}
BENCHMARK(BM_RunShellSandboxed)->Unit(benchmark::kMillisecond);

}  // namespace
