#include "proctree/proctree.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/process.hpp"
#include "support/procfs.hpp"
#include "support/threaded.hpp"
#include "support/wait.hpp"

namespace pelk::proctree {
namespace {

using namespace std::chrono_literals;
using pelk::testing::Eventually;
using pelk::testing::kPatience;
using pelk::testing::LiveInGroup;
using pelk::testing::OurChildren;
using pelk::testing::ProcAlive;
using pelk::testing::ProcField;
using pelk::testing::ProcState;
using pelk::testing::SignalPending;
namespace fs = std::filesystem;

// Collects what a sink receives; read it only after Wait returned.
struct Output {
  std::string text;
  Sink Collect() {
    return [this](std::string_view piece) { text.append(piece); };
  }
};

Command Sh(std::string script) {
  Command c;
  c.program = "/bin/sh";
  c.args = {"-c", std::move(script)};
  return c;
}

// What a sink receives, for a test that waits for a text while the job runs.
class WatchedOutput {
 public:
  Sink Collect() {
    return [this](std::string_view piece) {
      std::lock_guard lock(mu_);
      text_.append(piece);
      changed_.notify_all();
    };
  }
  bool WaitFor(std::string_view needle) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, kPatience, [&] { return text_.find(needle) != std::string::npos; });
  }

 private:
  std::mutex mu_;  // guards text_
  std::condition_variable changed_;
  std::string text_;
};

// The pid a command wrote to `path`, once it is there.
pid_t WaitForPidFile(const std::string& path) {
  std::string text;
  if (Eventually([&] { return (text = pelk::testing::ReadText(path)).ends_with('\n'); })) {
    return static_cast<pid_t>(std::stol(text));
  }
  ADD_FAILURE() << "no pid in " << path;
  return -1;
}

PELK_THREADED_SUITE(Job);
TEST(Job, ReportsExitStatusAndSeparateOrMergedOutput) {
  struct Case {
    std::string script;
    bool merge;
    std::string out, err;
    int code;
  };
  const Case cases[] = {
      {"echo one; echo two >&2; echo three; exit 3", false, "one\nthree\n", "two\n", 3},
      {"echo one; echo two >&2; echo three", true, "one\ntwo\nthree\n", "", 0},
      {"kill -KILL $$", false, "", "", 128 + SIGKILL},
      {"cat; echo end", false, "end\n", "", 0},  // standard input is /dev/null
  };
  for (const Case& c : cases) {
    Output out, err;
    Command cmd = Sh(c.script);
    cmd.out = out.Collect();
    cmd.err = err.Collect();
    cmd.merge_err = c.merge;
    auto job = Job::Start(std::move(cmd));
    ASSERT_TRUE(job) << job.error().text();
    auto exit = job->Wait();
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->code, c.code) << c.script;
    EXPECT_FALSE(exit->error) << c.script;
    EXPECT_EQ(out.text, c.out) << c.script;
    EXPECT_EQ(err.text, c.err) << c.script;
    EXPECT_TRUE(job->Close());
  }
}

TEST(Job, StartFailuresLeaveNothingRunning) {
  pelk::testing::TempDir dir;
  auto before = OurChildren();
  std::sort(before.begin(), before.end());
  Command missing;
  missing.program = "pelk-no-such-program";
  EXPECT_FALSE(Job::Start(missing));

  Command not_executable;
  not_executable.program = dir.Path();
  auto r = Job::Start(not_executable);
  ASSERT_FALSE(r);
  EXPECT_EQ(errdefs::ErrnoOf(r.error()), EACCES);

  Command bad_dir = Sh("true");
  bad_dir.dir = dir.Path() + "/missing";
  r = Job::Start(bad_dir);
  ASSERT_FALSE(r);
  EXPECT_EQ(errdefs::ErrnoOf(r.error()), ENOENT);
  // The child that failed to exec was collected.
  auto after = OurChildren();
  std::sort(after.begin(), after.end());
  EXPECT_EQ(after, before);
}

TEST(Job, RunsInItsOwnSessionAndDirectoryWithoutTheApiKey) {
  pelk::testing::TempDir dir;
  ::setenv("PELK_API_KEY", "secret", 1);
  Output out;
  Command cmd = Sh("pwd; env");
  cmd.dir = dir.Path();
  cmd.out = out.Collect();
  auto job = Job::Start(std::move(cmd));
  ::unsetenv("PELK_API_KEY");
  ASSERT_TRUE(job);
  ASSERT_TRUE(job->Wait());
  EXPECT_TRUE(out.text.starts_with(std::filesystem::canonical(dir.Path()).string() + "\n"));
  EXPECT_EQ(out.text.find("PELK_API_KEY"), std::string::npos);
  EXPECT_NE(out.text.find("\nPELK_JOB_ID=" + std::to_string(::getpid()) + "."), std::string::npos);

  // An explicit environment loses the key and any marker it carries too.
  Output explicit_out;
  Command given = Sh("env");
  given.env = std::vector<std::string>{"A=1", "PELK_API_KEY=x", "PELK_JOB_ID=forged"};
  given.out = explicit_out.Collect();
  auto second = Job::Start(std::move(given));
  ASSERT_TRUE(second);
  ASSERT_TRUE(second->Wait());
  EXPECT_NE(explicit_out.text.find("A=1\n"), std::string::npos);
  EXPECT_EQ(explicit_out.text.find("PELK_API_KEY"), std::string::npos);
  EXPECT_EQ(explicit_out.text.find("forged"), std::string::npos);

  auto sleeper = Job::Start(Sh("exec sleep 300"));
  ASSERT_TRUE(sleeper);
  EXPECT_EQ(::getsid(sleeper->pid()), sleeper->pid());
  EXPECT_EQ(::getpgid(sleeper->pid()), sleeper->pid());
  EXPECT_NE(::getsid(sleeper->pid()), ::getsid(0));
}

TEST(Job, StandardInputPipe) {
  Output out;
  Command cmd = Sh("cat");
  cmd.stdin_pipe = true;
  cmd.out = out.Collect();
  auto job = Job::Start(std::move(cmd));
  ASSERT_TRUE(job);
  ASSERT_TRUE(job->WriteStdin("hello\n"));
  // Bigger than a pipe's buffer: the write waits for cat to read.
  std::string big(1 << 20, 'x');
  ASSERT_TRUE(job->WriteStdin(big));
  job->CloseStdin();
  auto exit = job->Wait();
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->code, 0);
  EXPECT_EQ(out.text, "hello\n" + big);
  EXPECT_FALSE(job->WriteStdin("late"));

  // A program that stopped reading: EPIPE, and no SIGPIPE ends the test.
  // Once it says so, no reader is left on the pipe.
  WatchedOutput said;
  Command closed = Sh("exec 0<&-; echo closed; exec sleep 300");
  closed.stdin_pipe = true;
  closed.out = said.Collect();
  auto deaf = Job::Start(std::move(closed));
  ASSERT_TRUE(deaf);
  ASSERT_TRUE(said.WaitFor("closed\n"));
  pelk::Result<void> w = deaf->WriteStdin("x");
  ASSERT_FALSE(w);
  EXPECT_EQ(errdefs::ErrnoOf(w.error()), EPIPE);
}

TEST(Job, OutputHeldOpenByAGrandchildIsCutAfterTheOutputWait) {
  Output out;
  Command cmd = Sh("sleep 300 & echo started");
  cmd.out = out.Collect();
  cmd.output_wait = 200ms;
  auto job = Job::Start(std::move(cmd));
  ASSERT_TRUE(job);
  auto exit = job->Wait();
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->code, 0);
  EXPECT_TRUE(exit->error);
  EXPECT_EQ(out.text, "started\n");
}

// A tree with every kind of straggler: a background child in the job's group,
// an orphan that double-forked and left the session, one that left the
// session and dropped its environment while its parent still lived, and a
// child that ignores SIGTERM; the shell itself never ends.
class Tree : public ::testing::Test {
 protected:
  std::string Script() const {
    const std::string d = dir_.Path();
    return "sleep 300 & echo $! > " + d +
           "/bg\n"
           "( setsid sh -c 'echo $$ > " +
           d +
           "/daemon; exec sleep 300' </dev/null >/dev/null 2>&1 & )\n"
           "sh -c 'setsid env -i sleep 300 & echo $! > " +
           d +
           "/clean; wait' &\n"
           "sh -c 'trap \"\" TERM; echo $$ > " +
           d +
           "/stubborn; while :; do sleep 1; done' &\n"
           "while :; do sleep 1; done\n";
  }
  std::vector<pid_t> Members() {
    std::vector<pid_t> pids;
    for (const char* name : {"bg", "daemon", "clean", "stubborn"}) {
      pids.push_back(WaitForPidFile(dir_.Path() + "/" + name));
    }
    return pids;
  }
  // Nothing of the tree is left once the Job is gone: no live process in its
  // group, and no process (zombies included) with the leader's or a member's
  // pid, so none is left among our children either.
  static void ExpectGone(pid_t leader, const std::vector<pid_t>& members) {
    EXPECT_EQ(LiveInGroup(leader), std::vector<pid_t>{});
    EXPECT_EQ(ProcState(leader), "");
    auto children = OurChildren();
    for (pid_t p : members) {
      EXPECT_EQ(ProcState(p), "") << "pid " << p << " is left";
      EXPECT_EQ(std::count(children.begin(), children.end(), p), 0) << "pid " << p << " is still our child";
    }
  }
  pelk::testing::TempDir dir_;
};

PELK_THREADED_SUITE(Tree);
TEST_F(Tree, TerminateEndsTheWholeTreeAndCollectsTheOrphans) {
  Command cmd = Sh(Script());
  auto job = Job::Start(std::move(cmd));
  ASSERT_TRUE(job);
  pid_t leader = job->pid();
  auto members = Members();
  // The double-forked daemon really escaped: another session, and re-parented
  // to the job's supervisor (the shell's parent) once the subshell between
  // them is gone.
  pid_t daemon = members[1];
  const pid_t supervisor = ProcField(leader, 0);
  EXPECT_NE(ProcField(daemon, 2), leader);
  EXPECT_TRUE(Eventually([&] { return ProcField(daemon, 0) == supervisor; }));
  EXPECT_EQ(ProcField(daemon, 0), supervisor);
  EXPECT_EQ(ProcField(supervisor, 0), ::getpid());

  std::stop_source stop;
  const pid_t waiter = ::gettid();
  std::jthread cancel([&] {
    // Into the wait below, once it sleeps; sooner would end it all the same.
    (void)pelk::testing::WaitUntilWaiting(waiter);
    stop.request_stop();
  });
  EXPECT_FALSE(job->Wait(stop.get_token()));  // never ends by itself
  job->Terminate();
  auto exit = job->Wait();
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->code, 128 + SIGKILL);
  EXPECT_EQ(LiveInGroup(leader), std::vector<pid_t>{});
  EXPECT_TRUE(job->Close());  // after Terminate: nothing more, no error
  *job = Job();
  ExpectGone(leader, members);
}

TEST_F(Tree, DestructorEndsTheTreeAfterTheShellExited) {
  pid_t leader = 0;
  std::vector<pid_t> members;
  {
    // The shell ends at once and leaves everything behind.
    std::string script = Script();
    script.erase(script.rfind("while"));
    auto job = Job::Start(Sh(script));
    ASSERT_TRUE(job);
    leader = job->pid();
    members = Members();
    auto exit = job->Wait();
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->code, 0);
  }
  ExpectGone(leader, members);
}

TEST_F(Tree, EndingOneJobSparesAnotherJobsOrphans) {
  pelk::testing::TempDir other_dir;
  auto orphan_script = [](const std::string& d) {
    return "( setsid sh -c 'echo $$ > " + d + "/daemon; exec sleep 300' </dev/null >/dev/null 2>&1 & )";
  };
  auto first = Job::Start(Sh(orphan_script(dir_.Path())));
  auto second = Job::Start(Sh(orphan_script(other_dir.Path())));
  ASSERT_TRUE(first && second);
  pid_t mine = WaitForPidFile(dir_.Path() + "/daemon");
  pid_t theirs = WaitForPidFile(other_dir.Path() + "/daemon");
  ASSERT_TRUE(first->Wait() && second->Wait());
  EXPECT_TRUE(first->Close());
  EXPECT_EQ(ProcState(mine), "");
  EXPECT_TRUE(ProcAlive(theirs));
  EXPECT_TRUE(second->Close());
  EXPECT_EQ(ProcState(theirs), "");
}

TEST(Job, TheChildOutlivesTheStartingThreadButNotPelk) {
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  pid_t helper = ::fork();
  ASSERT_GE(helper, 0);
  if (helper == 0) {
    // A stand-in for pelk: starts the job from a thread that then ends.
    ::close(report[0]);
    Job job;
    pid_t starter = 0;
    std::thread([&] {
      starter = ::gettid();
      auto started = Job::Start(Sh("exec sleep 300"));
      if (started) job = std::move(*started);
    }).join();
    // The kernel sends the parent-death signals of an ending thread before
    // the thread leaves /proc: one sent to the supervisor shows as pending
    // until taken, and what it then sends shows on the program.
    const bool ended = Eventually([&] { return !fs::exists("/proc/self/task/" + std::to_string(starter)); });
    pid_t pid = job.pid();
    pid_t supervisor = pid > 0 ? ProcField(pid, 0) : -1;
    bool alive = ended && pid > 0 && ::kill(pid, 0) == 0 && ProcState(pid) != "Z" && !SignalPending(pid) &&
                 !SignalPending(supervisor);
    int msg[2] = {pid, alive ? 1 : 0};
    if (::write(report[1], msg, sizeof msg) != sizeof msg) ::_exit(1);
    ::pause();
    ::_exit(0);
  }
  ::close(report[1]);
  int msg[2] = {0, 0};
  ASSERT_EQ(::read(report[0], msg, sizeof msg), static_cast<ssize_t>(sizeof msg));
  ::close(report[0]);
  pid_t child = msg[0];
  EXPECT_GT(child, 0);
  EXPECT_EQ(msg[1], 1) << "the job's program died with the thread that started it";
  ::kill(helper, SIGKILL);
  ::waitpid(helper, nullptr, 0);
  // Pelk's stand-in is gone: its child gets SIGKILL and is re-parented, to us
  // (a subreaper since the earlier tests) or to init.
  std::string state;
  EXPECT_TRUE(Eventually([&] { return (state = ProcState(child)) == "" || state == "Z"; })) << state;
  if (state == "Z") ::waitpid(child, nullptr, WNOHANG);
}

}  // namespace
}  // namespace pelk::proctree
