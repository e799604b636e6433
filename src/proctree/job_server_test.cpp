// Jobs made by the job server (as pelk makes them), and jobs whose own
// processes stop or kill their supervisor, with and without the server.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "proctree/job_server.hpp"
#include "proctree/proctree.hpp"
#include "proctree/shell_run.hpp"
#include "support/process.hpp"
#include "support/procfs.hpp"
#include "support/threaded.hpp"
#include "support/wait.hpp"

namespace pelk::proctree {
namespace {

using pelk::testing::Eventually;
using pelk::testing::ProcAlive;
using pelk::testing::ProcField;
using pelk::testing::ProcState;

Command Sh(std::string script) {
  Command c;
  c.program = "/bin/sh";
  c.args = {"-c", std::move(script)};
  return c;
}

pid_t PidIn(const std::string& path) {
  std::string text;
  if (!Eventually([&] { return (text = pelk::testing::ReadText(path)).ends_with('\n'); })) return -1;
  return static_cast<pid_t>(std::stol(text));
}

// Leaves a daemon that left the job's session (its pid in `dir`/daemon), waits
// for it, then does `attack` to the supervisor (the shell's parent).
std::string Escape(const std::string& dir, const std::string& attack) {
  return "setsid sh -c 'echo $$ > " + dir + "/daemon; exec sleep 300' </dev/null >/dev/null 2>&1 &\n" + "until [ -s " +
         dir + "/daemon ]; do sleep 0.01; done\n" + attack + " $PPID\nexec sleep 300\n";
}

PELK_THREADED_SUITE(JobServer);
TEST(JobServer, MakesTheSupervisorsAndContainsTheirJobs) {
  ASSERT_TRUE(StartJobServer());
  pelk::testing::TempDir dir;
  auto job = Job::Start(Sh(Escape(dir.Path(), "echo")));
  ASSERT_TRUE(job);
  pid_t daemon = PidIn(dir.Path() + "/daemon");
  ASSERT_GT(daemon, 0);
  const pid_t supervisor = ProcField(job->pid(), 0);
  const pid_t server = ProcField(supervisor, 0);
  EXPECT_NE(server, ::getpid()) << "the supervisor was not made by the server";
  EXPECT_EQ(ProcField(server, 0), ::getpid());
  EXPECT_TRUE(job->Close());
  auto exit = job->Wait();
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->code, 128 + SIGKILL);
  EXPECT_EQ(ProcState(daemon), "");
  // It ended every process of the job and waits for the next job, holding
  // nothing.
  EXPECT_TRUE(ProcAlive(supervisor));
  EXPECT_EQ(pelk::testing::ReadText("/proc/" + std::to_string(supervisor) + "/task/" + std::to_string(supervisor) +
                                    "/children"),
            "");

  // The next job is handed to it; a program that cannot be started is an
  // error of the start, as before.
  auto run = RunShell({}, dir.Path(), "echo $PPID");
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_FALSE(run.error);
  EXPECT_EQ(run.output, std::to_string(supervisor) + "\n");
  Command nowhere = Sh("true");
  nowhere.dir = dir.Path() + "/missing";
  auto failed = Job::Start(std::move(nowhere));
  ASSERT_FALSE(failed);
  EXPECT_EQ(errdefs::ErrnoOf(failed.error()), ENOENT);
}

// Both attacks, each with the server and without: the job ends at once (no
// time-out is needed for it), reported as a failure, and nothing it started
// is left (without the server, a daemon that left the session is beyond
// reach: the server is what catches it).
TEST(JobServer, ASupervisorStoppedOrKilledByItsJobEndsTheJobAsAFailure) {
  struct Case {
    const char* attack;
    bool server;
  };
  // Without the server first: once started, it stays for the process.
  for (const Case& c : {Case{"kill -STOP", false}, Case{"kill -KILL", true}, Case{"kill -STOP", true}}) {
    SCOPED_TRACE(std::string(c.attack) + (c.server ? " with the server" : " without it"));
    if (!c.server && jobserver::Running()) continue;  // an earlier test of this process started it
    if (c.server) {
      ASSERT_TRUE(StartJobServer());
    }
    pelk::testing::TempDir dir;
    auto job = Job::Start(Sh(Escape(dir.Path(), c.attack)));
    ASSERT_TRUE(job);
    pid_t daemon = PidIn(dir.Path() + "/daemon");
    const pid_t program = job->pid();
    if (c.server) {
      auto exit = job->Wait();
      ASSERT_TRUE(exit);
      ASSERT_TRUE(exit->error);
      EXPECT_EQ(errdefs::CodeOf(*exit->error), errdefs::codes::kJobSupervisorLost) << exit->error->text();
      EXPECT_FALSE(ProcAlive(daemon)) << "the daemon that left the session survived";
    } else {
      // Our own stopped child: found out when the job is ended.
      const pid_t supervisor = ProcField(program, 0);
      ASSERT_TRUE(Eventually([&] { return ProcState(supervisor) == "T"; }));
      ::kill(daemon, SIGKILL);  // beyond reach here, see above
    }
    auto closed = job->Close();
    if (c.server) {
      EXPECT_FALSE(closed);
    } else {
      ASSERT_FALSE(closed);
      EXPECT_EQ(errdefs::CodeOf(closed.error()), errdefs::codes::kJobSupervisorLost);
    }
    std::string state;
    EXPECT_TRUE(Eventually([&] { return (state = ProcState(program)) == "" || state == "Z"; })) << state;
  }
}

// A supervisor runs job after job: each has its own directory, environment and
// sandbox, and a sandboxed one leaves the supervisor unconfined for the next.
TEST(JobServer, EachJobOfASupervisorRunsAsAsked) {
  pelk::testing::TempDir ws, other, outside;
  const Sandbox sandbox{.mode = SandboxMode::kWorkspaceWrite, .writable = {ws.Path()}};
  if (SandboxUnsupported(sandbox, ProbeSandbox())) GTEST_SKIP() << "no Landlock here";
  ASSERT_TRUE(StartJobServer());
  struct Case {
    const char* name;
    const pelk::testing::TempDir* dir;
    bool boxed;
    bool marked;
  };
  std::string first_supervisor;
  for (const Case& c : {Case{"a", &ws, true, true}, Case{"b", &other, false, false}, Case{"c", &ws, true, false},
                        Case{"d", &other, false, true}}) {
    SCOPED_TRACE(c.name);
    std::string out;
    Command cmd = Sh(std::string("echo $PPID; pwd; echo ${JOB_MARK-none}; echo x > ") + outside.Path() + "/" + c.name);
    cmd.dir = c.dir->Path();
    if (c.marked) cmd.env = std::vector<std::string>{"JOB_MARK=" + std::string(c.name)};
    if (c.boxed) cmd.sandbox = sandbox;
    cmd.out = [&out](std::string_view piece) { out.append(piece); };
    auto job = Job::Start(std::move(cmd));
    ASSERT_TRUE(job);
    ASSERT_TRUE(job->Wait());
    ASSERT_TRUE(job->Close());
    const std::string supervisor = out.substr(0, out.find('\n'));
    if (first_supervisor.empty()) first_supervisor = supervisor;
    EXPECT_EQ(supervisor, first_supervisor) << "a new supervisor was made";
    EXPECT_EQ(out.substr(out.find('\n') + 1), c.dir->Path() + "\n" + (c.marked ? c.name : "none") + "\n");
    EXPECT_EQ(std::filesystem::exists(outside.Path() + "/" + c.name), !c.boxed);
  }
}

// pelk ending (SIGTERM to each live supervisor) waits for the supervisors to
// exit: one told so ends its job and leaves rather than wait for another.
TEST(JobServer, ASupervisorToldToEndLeavesOnceItsJobIsGone) {
  ASSERT_TRUE(StartJobServer());
  pelk::testing::TempDir dir;
  auto job = Job::Start(Sh("echo $$ > " + dir.Path() + "/pid; exec sleep 300"));
  ASSERT_TRUE(job);
  ASSERT_GT(PidIn(dir.Path() + "/pid"), 0);
  const pid_t supervisor = ProcField(job->pid(), 0);
  ASSERT_EQ(::kill(supervisor, SIGTERM), 0);
  auto exit = job->Wait();
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->code, 128 + SIGKILL);
  EXPECT_TRUE(Eventually([&] { return !ProcAlive(supervisor); })) << "the supervisor waits for another job";
  EXPECT_TRUE(job->Close());
}

// Jobs side by side each get a supervisor of their own; once they have ended,
// only a few supervisors are kept waiting.
TEST(JobServer, JobsSideBySideHaveTheirOwnSupervisors) {
  ASSERT_TRUE(StartJobServer());
  constexpr int kJobs = 7;
  std::vector<Job> jobs;
  std::vector<std::string> outs(kJobs);
  for (int i = 0; i < kJobs; ++i) {
    Command cmd = Sh("echo $PPID; cat");
    cmd.stdin_pipe = true;
    cmd.out = [&out = outs[static_cast<std::size_t>(i)]](std::string_view piece) { out.append(piece); };
    auto job = Job::Start(std::move(cmd));
    ASSERT_TRUE(job);
    jobs.push_back(std::move(*job));
  }
  std::vector<pid_t> parents;
  for (Job& job : jobs) parents.push_back(ProcField(job.pid(), 0));
  EXPECT_EQ(std::set<pid_t>(parents.begin(), parents.end()).size(), static_cast<std::size_t>(kJobs));
  const pid_t server = ProcField(parents[0], 0);
  for (Job& job : jobs) {
    ASSERT_TRUE(job.WriteStdin("done\n"));
    job.CloseStdin();
    ASSERT_TRUE(job.Wait());
    EXPECT_TRUE(job.Close());
  }
  for (std::size_t i = 0; i < parents.size(); ++i) EXPECT_EQ(outs[i], std::to_string(parents[i]) + "\ndone\n");
  auto kept = [&] {
    std::istringstream in(
        pelk::testing::ReadText("/proc/" + std::to_string(server) + "/task/" + std::to_string(server) + "/children"));
    int n = 0;
    for (pid_t p; in >> p;) ++n;
    return n;
  };
  EXPECT_TRUE(Eventually([&] { return kept() <= 4; })) << kept() << " supervisors kept";
}

// Where the kernel scopes signals, a sandboxed job cannot even try.
TEST(JobServer, ASandboxedJobCannotSignalItsSupervisor) {
  pelk::testing::TempDir dir;
  const Sandbox sandbox{.mode = SandboxMode::kWorkspaceWrite, .writable = {dir.Path()}};
  if (ProbeSandbox().abi < 6 || SandboxUnsupported(sandbox, ProbeSandbox())) {
    GTEST_SKIP() << "no Landlock signal scoping here";
  }
  ASSERT_TRUE(StartJobServer());
  std::string out;
  Command cmd = Sh("kill -STOP $PPID; echo $?");
  cmd.sandbox = sandbox;
  cmd.out = [&out](std::string_view piece) { out.append(piece); };
  auto job = Job::Start(std::move(cmd));
  ASSERT_TRUE(job);
  auto exit = job->Wait();
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->code, 0);
  EXPECT_NE(out, "0\n") << "the supervisor was stopped";
  EXPECT_TRUE(job->Close());
}

TEST(JobServer, TheShellRunReportsTheLostSupervisor) {
  ASSERT_TRUE(StartJobServer());
  pelk::testing::TempDir dir;
  auto run = RunShell({}, dir.Path(), Escape(dir.Path(), "kill -STOP"));
  ASSERT_TRUE(run.error);
  EXPECT_EQ(errdefs::CodeOf(*run.error), errdefs::codes::kJobSupervisorLost);
  EXPECT_FALSE(ProcAlive(PidIn(dir.Path() + "/daemon")));
}

}  // namespace
}  // namespace pelk::proctree
