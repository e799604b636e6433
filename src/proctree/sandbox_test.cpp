/*
 * Runs real shell commands under the sandbox and checks both their exit status and what is left on
 * disk, then tests the parsing and decision functions on fixed input. The first group goes through
 * RunShell, with a workspace the job may write and a sibling directory it may not, and is skipped
 * where the kernel lacks the needed rules. The second group needs no kernel support: it passes in
 * refusal texts, modes and made-up ABI numbers, so it gives the same answers on any machine.
 */
#include "proctree/sandbox.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "proctree/shell_run.hpp"
#include "support/listener.hpp"
#include "support/process.hpp"
#include "support/procfs.hpp"
#include "support/threaded.hpp"

namespace pelk::proctree {
namespace {

namespace fs = std::filesystem;
using pelk::testing::ReadText;
using pelk::testing::TempDir;

// A workspace the job may change and a directory beside it standing for the
// rest of the user's files.
PELK_THREADED_SUITE(SandboxedShell);
// A test may alter sandbox_ before a call of Run; the directories are made anew for each test.
class SandboxedShell : public ::testing::Test {
 protected:
  void SetUp() override {
    // The network is turned off in this probe because one test needs that, so the whole suite asks
    // for ABI 4. Skipping in SetUp keeps the test body from running.
    if (auto gap =
            SandboxUnsupported(Sandbox{.mode = SandboxMode::kWorkspaceWrite, .network = false}, ProbeSandbox())) {
      GTEST_SKIP() << "this kernel cannot enforce the sandbox: " << gap->key << " (ABI " << gap->abi << ")";
    }
    fs::create_directories(Ws());
    fs::create_directories(Outside());
    // Only the workspace is listed, although both directories share a parent.
    sandbox_ = Sandbox{.mode = SandboxMode::kWorkspaceWrite, .writable = {Ws()}};
  }

  std::string Ws() const { return dir_.Path() + "/ws"; }
  std::string Outside() const { return dir_.Path() + "/home"; }

  // Starts the command in the workspace, so relative names in the scripts land there.
  ShellRun Run(const std::string& script) { return RunShell({}, Ws(), script, &sandbox_); }

  TempDir dir_;
  Sandbox sandbox_;
};

TEST_F(SandboxedShell, WritesOnlyBeneathTheWritableRootsAndTheDevices) {
  struct Case {
    std::string script;
    int exit_code;
  };
  // The scripts share one workspace and run in order; the file zeros made by the second is
  // measured after the loop. Its last command truncates /dev/null, which needs the truncation
  // right on devices.
  const Case cases[] = {
      {"echo hi > made.txt && mkdir -p sub/dir && mv made.txt sub/dir/ && rm -r sub", 0},
      {"echo gone > /dev/null && head -c 4 /dev/zero > zeros && : > /dev/null", 0},
      {"touch " + Outside() + "/escaped", 1},
      {"mkdir " + Outside() + "/escaped-dir", 1},
      {"ln -s /etc/passwd " + Outside() + "/link", 1},
  };
  for (const Case& c : cases) {
    ShellRun run = Run(c.script);
    EXPECT_EQ(run.exit_code, c.exit_code) << c.script << "\n" << run.output;
  }
  // An exit status alone could hide a change made before the failure, so the directory itself is
  // checked.
  EXPECT_TRUE(fs::is_empty(Outside()));
  EXPECT_EQ(fs::file_size(Ws() + "/zeros"), 4u);
}

// Whether mv renames or copies, it has to create the target outside, and it removes the source
// only once that has worked. The refusal therefore must not cost the user the file.
TEST_F(SandboxedShell, AFileMovedOutStaysWhereItWas) {
  std::ofstream(Ws() + "/keep.txt") << "kept";
  ShellRun run = Run("mv keep.txt " + Outside() + "/");
  EXPECT_NE(run.exit_code, 0) << run.output;
  EXPECT_EQ(ReadText(Ws() + "/keep.txt"), "kept");
  EXPECT_TRUE(fs::is_empty(Outside()));
}

TEST_F(SandboxedShell, ChangesOutsideAreRefusedToExistingFilesToo) {
  const std::string victim = Outside() + "/victim.txt";
  std::ofstream(victim) << "precious";
  // Removal, truncation on opening, truncation by path, appending and moving away ask the kernel
  // for different rights, so each gets its own script. The text is compared after every one, which
  // names the script that did damage.
  for (const std::string& script : {"rm -f " + victim, ": > " + victim, "truncate -s 0 " + victim,
                                    "echo more >> " + victim, "mv " + victim + " ."}) {
    ShellRun run = Run(script);
    EXPECT_NE(run.exit_code, 0) << script;
    EXPECT_EQ(ReadText(victim), "precious") << script;
  }
}

// The inner shell is in a new session and in the background, yet inherits the restrictions. Its
// touch must fail, and the status 1 travels through the pipe to cat, which becomes the job's
// output.
TEST_F(SandboxedShell, ADaemonThatLeftTheSessionIsConfinedToo) {
  // The grandchild reports through a pipe in the workspace, so the job waits
  // for it before it ends.
  ShellRun run = Run("mkfifo done && setsid sh -c '(sh -c \"touch " + Outside() +
                     "/daemon 2>/dev/null; echo \\$? > done\" &)' && cat done");
  EXPECT_EQ(run.exit_code, 0) << run.output;
  EXPECT_EQ(run.output, "1\n");
  EXPECT_TRUE(fs::is_empty(Outside()));
}

TEST_F(SandboxedShell, ReadOnlyRefusesEveryWriteButTheDevices) {
  // The workspace stays in the writable list, which shows that the mode alone makes the list count
  // for nothing.
  sandbox_.mode = SandboxMode::kReadOnly;
  EXPECT_NE(Run("touch inside").exit_code, 0);
  EXPECT_FALSE(fs::exists(Ws() + "/inside"));
  EXPECT_EQ(Run("echo fine > /dev/null && cat /etc/passwd >/dev/null").exit_code, 0);
}

TEST_F(SandboxedShell, TheJobCannotSignalItsSupervisorNorPelk) {
  // SetUp vouches for ABI 4 only, and the signal scope is left out silently below 6.
  if (ProbeSandbox().abi < 6) GTEST_SKIP() << "signal scoping needs Landlock ABI 6";
  // Signal 0 asks the same permission as any signal without sending one.
  ShellRun run = Run("kill -0 $PPID; a=$?; kill -0 " + std::to_string(::getpid()) + "; echo $a $?");
  EXPECT_EQ(run.exit_code, 0) << run.output;
  // $PPID is the supervisor, which started the shell, and the other pid is this test's process.
  // Both kills must fail with 1. The text is searched, not compared whole, because the complaints
  // of kill are merged into the output.
  EXPECT_NE(run.output.find("1 1\n"), std::string::npos) << run.output;
}

TEST_F(SandboxedShell, TheJobCannotReadPelksMemory) {
  const std::string mem = "/proc/" + std::to_string(::getpid()) + "/mem";
  // Without the sandbox (as root, or where tracing our own children is
  // allowed) the same open works: the refusal is the sandbox's.
  ShellRun unconfined = RunShell({}, Ws(), "exec 3< " + mem + " && echo opened");
  ShellRun confined = Run("exec 3< " + mem + " && echo opened");
  // If the unconfined run fails too, something else forbids the open and the confined failure
  // would prove nothing.
  if (unconfined.output.find("opened") == std::string::npos) GTEST_SKIP() << "tracing is restricted here anyway";
  EXPECT_NE(confined.exit_code, 0);
  EXPECT_EQ(confined.output.find("opened"), std::string::npos) << confined.output;
}

TEST_F(SandboxedShell, TheNetworkSettingStopsOutgoingConnections) {
  testing::LoopbackListener listener;
  ASSERT_NE(listener.port(), 0);
  // /dev/tcp is a redirection bash itself turns into a connection, not a file, hence the explicit
  // bash.
  const std::string connect = "bash -c 'echo hi > /dev/tcp/127.0.0.1/" + std::to_string(listener.port()) + "'";
  EXPECT_EQ(Run(connect).exit_code, 0);
  // The same command has just succeeded against the same listener, so this setting is the only
  // difference.
  sandbox_.network = false;
  EXPECT_NE(Run(connect).exit_code, 0);
}

TEST(SandboxOutput, ARefusedWriteIsOneOutsideTheWritableSet) {
  const Sandbox sandbox{.mode = SandboxMode::kWorkspaceWrite, .writable = {"/work/ws", "/tmp"}};
  struct Case {
    std::string_view output;
    bool refused;
  };
  // The checks after the loop pick entries 0 and 5 by index, so new cases belong at the end.
  const Case cases[] = {
      {"touch: cannot touch '/home/u/.config/x': Permission denied\n", true},
      {"touch: cannot touch \xe2\x80\x98/home/u/x\xe2\x80\x99: Permission denied\n", true},
      {"sh: 1: cannot create /etc/motd: Permission denied\n", true},
      {"PermissionError: [Errno 13] Permission denied: '/var/lib/x'\n", true},
      {"rm: cannot remove '../../outside.txt': Operation not permitted\n", true},
      {"rm: cannot remove '../inside.txt': Operation not permitted\n", false},
      {"touch: cannot touch '/work/ws/ro.txt': Permission denied\n", false},
      {"mkdir: cannot create directory '/tmp/x': Permission denied\n", false},
      {"sh: 1: cannot create /dev/null: Permission denied\n", false},
      {"cannot open '/home/u/x': No such file or directory\n", false},
      {"error: Permission denied (publickey).\n", false},
  };
  // From /work/ws/sub, '../../outside.txt' is /work/outside.txt and counts as refused, while
  // '../inside.txt' is /work/ws/inside.txt, where the sandbox allows writing, so the refusal had
  // another cause.
  for (const Case& c : cases) EXPECT_EQ(ShowsRefusedWrite(c.output, sandbox, "/work/ws/sub"), c.refused) << c.output;
  EXPECT_FALSE(ShowsRefusedWrite(cases[0].output, Sandbox{}, "/work/ws"));
  // Read-only mode has no writable roots, so a refusal on any path but the devices counts.
  EXPECT_TRUE(ShowsRefusedWrite(cases[5].output, Sandbox{.mode = SandboxMode::kReadOnly}, "/work/ws"));
}

TEST(SandboxSettings, ModesAndWhatTheKernelMustHave) {
  EXPECT_EQ(ParseSandboxMode("workspace-write"), SandboxMode::kWorkspaceWrite);
  EXPECT_EQ(ParseSandboxMode("read-only"), SandboxMode::kReadOnly);
  EXPECT_EQ(ParseSandboxMode("off"), SandboxMode::kOff);
  EXPECT_EQ(ParseSandboxMode("Read-Only"), std::nullopt);
  EXPECT_TRUE(AtLeastAsStrict(SandboxMode::kReadOnly, SandboxMode::kWorkspaceWrite));
  EXPECT_FALSE(AtLeastAsStrict(SandboxMode::kOff, SandboxMode::kWorkspaceWrite));

  const Sandbox confined{.mode = SandboxMode::kWorkspaceWrite};
  const Sandbox offline{.mode = SandboxMode::kWorkspaceWrite, .network = false};
  // A sandbox that is off needs nothing from the kernel, not even Landlock.
  EXPECT_EQ(SandboxUnsupported(Sandbox{}, SandboxSupport{}), std::nullopt);
  EXPECT_EQ(SandboxUnsupported(confined, SandboxSupport{0, "sandbox.reason_no_landlock"})->key,
            "sandbox.reason_no_landlock");
  // The pairs sit on either side of each limit: 2 and 3 for truncation, 3 and 4 for the network.
  EXPECT_EQ(SandboxUnsupported(confined, SandboxSupport{2, {}})->key, "sandbox.reason_old_abi");
  EXPECT_EQ(SandboxUnsupported(confined, SandboxSupport{3, {}}), std::nullopt);
  EXPECT_EQ(SandboxUnsupported(offline, SandboxSupport{3, {}})->key, "sandbox.reason_no_network_rules");
  EXPECT_EQ(SandboxUnsupported(offline, SandboxSupport{4, {}}), std::nullopt);
}

}  // namespace
}  // namespace pelk::proctree
