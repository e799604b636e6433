#include "tools/shell.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "i18n/i18n.hpp"
#include "permissions/shell_analysis.hpp"
#include "platform/command_shell.hpp"
#include "proctree/bounded_buffer.hpp"
#include "proctree/shell_run.hpp"
#include "support/process.hpp"
#include "support/procfs.hpp"
#include "support/text.hpp"
#include "support/threaded.hpp"
#include "support/wait.hpp"

namespace pelk::tools {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using pelk::testing::Difference;

TEST(ShellTimeout, ReadsWholePositiveSecondsUpToTenMinutes) {
  struct Case {
    const char* args;
    int seconds;
  };
  const Case cases[] = {
      {"{}", 120},
      {R"({"timeout_seconds":0})", 120},
      {R"({"timeout_seconds":-5})", 120},
      {R"({"timeout_seconds":0.5})", 120},
      {R"({"timeout_seconds":"10"})", 120},
      {R"({"timeout_seconds":1.9})", 1},
      {R"({"timeout_seconds":30})", 30},
      {R"({"timeout_seconds":600})", 600},
      {R"({"timeout_seconds":601})", 600},
      {R"({"timeout_seconds":1e300})", 600},
  };
  for (const Case& c : cases) {
    auto args = ParseArgs(c.args);
    ASSERT_TRUE(args);
    EXPECT_EQ(ShellTimeout(*args).count(), c.seconds) << c.args;
  }
}

class ShellTool : public ::testing::Test {
 protected:
  void SetUp() override {
    i18n::SetLang("en");
    ws_.root = fs::canonical(dir_.Path()).string();
  }

  pelk::Result<ToolOutput> Run(const std::string& command, std::stop_token stop = {}, int timeout = 0) {
    std::string json = "{\"command\":" + Quote(command);
    if (timeout > 0) json += ",\"timeout_seconds\":" + std::to_string(timeout);
    auto args = ParseArgs(json + "}");
    EXPECT_TRUE(args) << json;
    return Shell(ws_, {}, std::move(stop), *args);
  }

  static std::string Quote(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
      if (c == '"' || c == '\\') out += '\\';
      if (c == '\n') {
        out += "\\n";
        continue;
      }
      out += c;
    }
    return out + "\"";
  }

  // The pids a command wrote to files in the workspace, once they are there.
  std::vector<pid_t> Pids(std::initializer_list<const char*> names) {
    std::vector<pid_t> pids;
    for (const char* name : names) {
      std::string text = pelk::testing::ReadText(ws_.root + "/" + name);
      pids.push_back(text.empty() ? -1 : static_cast<pid_t>(std::stol(text)));
    }
    return pids;
  }

  // The shell (leader of its group) and every listed process are gone and
  // collected: none alive in the group, none among our children.
  static void ExpectTreeGone(pid_t leader, const std::vector<pid_t>& members) {
    EXPECT_EQ(pelk::testing::LiveInGroup(leader), std::vector<pid_t>{});
    auto children = pelk::testing::OurChildren();
    for (pid_t p : members) {
      EXPECT_GT(p, 0);
      EXPECT_EQ(pelk::testing::ProcState(p), "") << "pid " << p << " is left";
      EXPECT_EQ(std::count(children.begin(), children.end(), p), 0) << "pid " << p;
    }
  }

  // A shell that records its own pid, a background child, a double-forked
  // daemon in a session of its own, and a child that ignores SIGTERM.
  static std::string Stragglers() {
    return "echo $$ > sh.pid\n"
           "sleep 300 & echo $! > bg.pid\n"
           "( setsid sh -c 'echo $$ > daemon.pid; exec sleep 300' </dev/null >/dev/null 2>&1 & )\n"
           "sh -c 'trap \"\" TERM; echo $$ > stubborn.pid; exec sleep 300' &\n"
           "while [ ! -s daemon.pid ] || [ ! -s stubborn.pid ]; do sleep 0.01; done\n";
  }

  pelk::testing::TempDir dir_;
  Workspace ws_;
};

PELK_THREADED_SUITE(ShellTool);
// The command reader reads the language of the shell that runs the line:
// lines that sh would read as two commands run, under bash, as the one
// command the reader saw.
TEST_F(ShellTool, RunsTheShellTheReaderModels) {
  const platform::CommandShell& shell = platform::CommandShellInUse();
  auto r = Run("echo \"${BASH_VERSION:+bash}|$0\"");
  ASSERT_TRUE(r);
  const bool bash = shell.dialect == platform::ShellDialect::kBash;
  EXPECT_EQ(r->content, std::string(bash ? "bash|" : "|") + shell.path + "\n(exit 0)");
  if (!bash) GTEST_SKIP() << "no bash here: the reader reads POSIX sh";
  for (const std::string line :
       {"echo $'X\\' ; touch PWNED #'", "echo &>/dev/null touch PWNED", "echo {a,b} && touch PWNE{D,D}"}) {
    const permissions::ShellAnalysis seen = permissions::ParseShell(line);
    ASSERT_FALSE(seen.complex) << line;
    ASSERT_TRUE(Run(line)) << line;
    bool touches = false;
    for (const auto& c : seen.commands) touches = touches || c.argv.front().text == "touch";
    EXPECT_EQ(fs::exists(ws_.root + "/PWNED"), touches) << line;
    fs::remove(ws_.root + "/PWNED");
  }
}

TEST_F(ShellTool, ReportsOutputAndStatus) {
  ::setenv("PELK_API_KEY", "secret", 1);
  struct Case {
    std::string command;
    std::string content;
    std::string summary;
  };
  const Case cases[] = {
      {"true", "(exit 0)", "done"},
      {"echo hi; exit 3", "hi\n(exit 3)", "exit 3"},
      {"echo a; echo b >&2; echo c", "a\nb\nc\n(exit 0)", "done"},  // one stream, in order
      {"printf 'x\\n\\n\\n'", "x\n(exit 0)", "done"},
      {"pwd", ws_.root + "\n(exit 0)", "done"},
      {"echo ${PELK_API_KEY-unset}", "unset\n(exit 0)", "done"},
      {"cat", "(exit 0)", "done"},  // standard input is empty, not a prompt
      {"kill -TERM $$", "(exit 143)", "exit 143"},
  };
  for (const Case& c : cases) {
    auto r = Run(c.command);
    ASSERT_TRUE(r) << c.command;
    EXPECT_EQ(r->content, c.content) << c.command;
    EXPECT_EQ(r->summary, c.summary) << c.command;
  }
  ::unsetenv("PELK_API_KEY");
}

TEST_F(ShellTool, FloodedOutputKeepsHeadAndTail) {
  auto r = Run("head -c 300000 /dev/zero | tr '\\0' x; echo; echo done >&2");
  ASSERT_TRUE(r);
  EXPECT_EQ(Difference(r->content, std::string(81897, 'x') + std::string(proctree::BoundedBuffer::kMarker) +
                                       std::string(20469, 'x') + "\ndone\n(exit 0)"),
            "");
}

TEST_F(ShellTool, BackgroundProcessesEndWhenTheCommandReturns) {
  auto r = Run(Stragglers());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->content, "(exit 0)");
  auto pids = Pids({"sh.pid", "bg.pid", "daemon.pid", "stubborn.pid"});
  ExpectTreeGone(pids[0], pids);
}

TEST_F(ShellTool, TimeOutEndsTheTreeEvenWhileItFloods) {
  // The time limit also covers setting the stragglers up, which must be done
  // before it strikes even on a slow machine.
  auto started = std::chrono::steady_clock::now();
  auto r = Run(Stragglers() + "yes\n", {}, 3);
  ASSERT_TRUE(r);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);  // it ended at all
  EXPECT_TRUE(r->content.starts_with("y\ny\n"));
  EXPECT_TRUE(r->content.ends_with("y\ny\n(timed out after 3s)")) << r->content.substr(r->content.size() - 50);
  EXPECT_NE(r->content.find(proctree::BoundedBuffer::kMarker), std::string::npos);
  EXPECT_EQ(r->summary, "timed out");
  auto pids = Pids({"sh.pid", "bg.pid", "daemon.pid", "stubborn.pid"});
  ExpectTreeGone(pids[0], pids);
}

TEST_F(ShellTool, CancellationEndsTheTreeAndInterrupts) {
  std::stop_source stop;
  std::jthread cancel([&] {
    // Cancel once every straggler is in place: a file nothing announces, so
    // it is looked for, for as long as it takes.
    (void)pelk::testing::Eventually([&] { return !pelk::testing::ReadText(ws_.root + "/ready").empty(); });
    stop.request_stop();
  });
  auto r = Run(Stragglers() + "echo yes > ready\nsleep 300\n", stop.get_token());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, errdefs::codes::kInterrupted);
  EXPECT_TRUE(errdefs::HasKind(r.error(), errdefs::kind::kCancelled));
  auto pids = Pids({"sh.pid", "bg.pid", "daemon.pid", "stubborn.pid"});
  ExpectTreeGone(pids[0], pids);
}

TEST_F(ShellTool, FailuresToStartAreAnExitStatus) {
  ws_.root += "/missing";
  auto r = Run("true");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->content, "(exit 1)");
  EXPECT_EQ(r->summary, "exit 1");

  proctree::ShellRun run = proctree::RunShell({}, ws_.root, "true");
  EXPECT_EQ(run.output, "");
  EXPECT_EQ(run.exit_code, 1);
  ASSERT_TRUE(run.error);
  EXPECT_EQ(errdefs::ErrnoOf(*run.error), ENOENT);

  auto missing = Shell(ws_, {}, {}, Args());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, errdefs::codes::kBadArgs);
}

}  // namespace
}  // namespace pelk::tools
