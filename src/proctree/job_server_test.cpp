// Jobs made by the job server (as pelk makes them), and jobs whose own
// processes stop or kill their supervisor, with and without the server.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>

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
  EXPECT_EQ(ProcState(supervisor), "") << "the server collects its supervisors";

  // The server forks the next one just the same; a program that cannot be
  // started is an error of the start, as before.
  auto run = RunShell({}, dir.Path(), "echo $PPID");
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_FALSE(run.error);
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
