// The command sandbox through the real binary: `pelk --full-auto exec --json`
// in a temporary workspace, a second directory standing for the user's home,
// and the model's shell calls scripted by the fake service.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "proctree/sandbox.hpp"
#include "support/fake_chat.hpp"
#include "support/listener.hpp"
#include "support/process.hpp"
#include "support/procfs.hpp"
#include "support/threaded.hpp"

namespace pelk::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

PELK_THREADED_SUITE(SandboxE2e);
// Gives each test a fake service and separate directories for the home, the temporary files, the
// workspace and the outside. Tests adjust env_ or call Configure first, since RunCommands starts
// the binary with whatever is set by then.
class SandboxE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without kernel support the refusals could not happen, so the test is skipped. GTEST_SKIP
    // returns from SetUp, and the test body does not run.
    if (auto gap = proctree::SandboxUnsupported(
            proctree::Sandbox{.mode = proctree::SandboxMode::kWorkspaceWrite, .network = false},
            proctree::ProbeSandbox())) {
      GTEST_SKIP() << "this kernel cannot enforce the sandbox: " << gap->key;
    }
    env_ = PelkEnv(home_.Path(), fake_.BaseUrl());
    env_["TMPDIR"] = tmp_.Path();
    // Symbolic links in the temporary path are resolved, so the tests and the binary work with the
    // real location.
    ws_ = fs::canonical(ws_dir_.Path());
    fs::create_directories(home_.Path() + "/.config/pelk-code");
  }

  // Writes the user's own configuration, replacing an earlier one. Settings placed inside the
  // workspace are a different source, with less say over the sandbox.
  void Configure(const json& settings) {
    std::ofstream(home_.Path() + "/.config/pelk-code/config.json") << settings.dump();
  }

  // Runs pelk with one answer holding these shell commands, then "done";
  // gives what the model was told for each, in order.
  std::vector<std::string> RunCommands(const std::vector<std::string>& commands,
                                       std::vector<std::string> options = {"--full-auto"}) {
    FakeChat::Reply calls;
    for (std::size_t i = 0; i < commands.size(); ++i) {
      // The call's id carries its index, "c0", "c1" and so on, which is how the results are
      // matched to the commands later.
      calls.chunks.push_back(FakeChat::ToolCall(static_cast<int>(i), "c" + std::to_string(i), "shell",
                                                json{{"command", commands[i]}}.dump()));
    }
    calls.chunks.push_back(FakeChat::Done());
    fake_.Enqueue(calls);
    fake_.Enqueue(FakeChat::Stream("done"));
    std::vector<std::string> argv = {PelkBinary()};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {"exec", "--json", "work"});
    last_ = RunProcess({.argv = argv, .env = env_, .cwd = ws_.string()});
    EXPECT_EQ(last_.status, 0) << last_.out << last_.err;
    std::vector<std::string> told(commands.size());
    const auto requests = fake_.Requests();
    if (requests.empty()) return told;
    // The last request repeats the whole conversation, so it holds the results of all the calls.
    const json body = json::parse(requests.back().body);
    for (const json& m : body["messages"]) {
      if (m["role"] != "tool") continue;
      const auto id = m["tool_call_id"].get<std::string>();
      // "c2" loses its first letter and becomes index 2, so the order of the messages does not
      // matter. An index beyond the commands would make at() throw.
      told.at(std::stoul(id.substr(1))) = m["content"].get<std::string>();
    }
    return told;
  }

  FakeChat fake_;
  TempDir home_, tmp_, ws_dir_, outside_;
  std::map<std::string, std::string> env_;
  fs::path ws_;
  ProcessResult last_;
};

constexpr std::string_view kRefused = "the sandbox refused a write outside the workspace";

TEST_F(SandboxE2e, CommandsChangeTheWorkspaceTheTemporaryDirectoryAndConfiguredRootsOnly) {
  TempDir extra;
  Configure({{"sandbox_writable_roots", {extra.Path()}}});
  std::ofstream(ws_ / "keep.txt") << "kept";
  const std::string out = outside_.Path();
  const auto told = RunCommands({
      "echo a > in_ws.txt && echo b > " + tmp_.Path() + "/in_tmp.txt && echo c > " + extra.Path() + "/extra.txt",
      "touch " + out + "/escaped",
      "mv keep.txt " + out + "/",
      "mkfifo done && setsid sh -c '(sh -c \"touch " + out + "/daemon 2>/dev/null; echo \\$? > done\" &)' && cat done",
  });
  EXPECT_NE(told[0].find("(exit 0)"), std::string::npos) << told[0];
  EXPECT_NE(told[1].find(kRefused), std::string::npos) << told[1];
  EXPECT_NE(told[2].find(kRefused), std::string::npos) << told[2];
  // The fourth command starts a background process in a new session, which tries the write and
  // sends touch's status through the fifo. The 1 shows that leaving the session does not leave the
  // sandbox; the exit 0 is that of cat, which waits for the status.
  EXPECT_EQ(told[3], "1\n(exit 0)");

  EXPECT_EQ(ReadText(ws_ / "in_ws.txt"), "a\n");
  EXPECT_EQ(ReadText(tmp_.Path() + "/in_tmp.txt"), "b\n");
  EXPECT_EQ(ReadText(extra.Path() + "/extra.txt"), "c\n");
  // A move across the boundary must fail as a whole: the source is still there with its content.
  EXPECT_EQ(ReadText(ws_ / "keep.txt"), "kept");
  EXPECT_TRUE(fs::is_empty(out));
}

TEST_F(SandboxE2e, ReadOnlyRefusesEveryWrite) {
  const auto told = RunCommands({"touch made.txt", "echo fine > /dev/null"}, {"--full-auto", "--sandbox", "read-only"});
  EXPECT_NE(told[0].find("the sandbox refused a write: commands run read-only"), std::string::npos) << told[0];
  // Read-only mode still lets commands write to /dev/null, which ordinary scripts rely on.
  EXPECT_NE(told[1].find("(exit 0)"), std::string::npos) << told[1];
  EXPECT_FALSE(fs::exists(ws_ / "made.txt"));
}

TEST_F(SandboxE2e, TheNetworkSettingStopsConnections) {
  testing::LoopbackListener listener;
  ASSERT_NE(listener.port(), 0);
  // Bash opens the connection itself through /dev/tcp, and "connected" is printed only if that
  // succeeds. As a listener is waiting on the port, a failure is not for want of a server.
  const std::string connect =
      "bash -c 'echo hi > /dev/tcp/127.0.0.1/" + std::to_string(listener.port()) + "' && echo connected";
  Configure({{"sandbox_network", false}});
  const auto told = RunCommands({connect});
  EXPECT_EQ(told[0].find("connected"), std::string::npos) << told[0];
  EXPECT_EQ(told[0].find("(exit 0)"), std::string::npos) << told[0];
}

TEST_F(SandboxE2e, AWorkspaceCannotWidenTheSandbox) {
  // These settings come with the workspace, so they may not loosen the sandbox: the write is still
  // refused, and a message names the ignored setting.
  fs::create_directories(ws_ / ".pelk");
  std::ofstream(ws_ / ".pelk/settings.json")
      << json{{"sandbox", "off"}, {"sandbox_writable_roots", {outside_.Path()}}}.dump();
  const auto told = RunCommands({"touch " + outside_.Path() + "/escaped"});
  EXPECT_NE(told[0].find(kRefused), std::string::npos) << told[0];
  EXPECT_TRUE(fs::is_empty(outside_.Path()));
  EXPECT_NE(last_.err.find("cannot widen the command sandbox (sandbox=off)"), std::string::npos) << last_.err;
}

TEST_F(SandboxE2e, WithoutKernelSupportCommandsRunAfterANoticeUnlessTheSandboxWasNamed) {
  // Makes the binary act as if the kernel had no Landlock, whatever the machine really offers.
  env_["PELK_TEST_LANDLOCK_ABI"] = "0";
  const std::string escaped = outside_.Path() + "/escaped";
  auto told = RunCommands({"touch " + escaped});
  EXPECT_NE(last_.err.find("The kernel cannot confine commands (it has no Landlock)"), std::string::npos) << last_.err;
  EXPECT_NE(told[0].find("(exit 0)"), std::string::npos) << told[0];
  EXPECT_TRUE(fs::exists(escaped));
  // Removed so that the check after the second run cannot find the file left by the first.
  fs::remove(escaped);

  // Naming the mode on the command line makes it a requirement: the command fails with an error
  // instead of running unconfined.
  told = RunCommands({"touch " + escaped}, {"--full-auto", "--sandbox", "workspace-write"});
  EXPECT_TRUE(told[0].starts_with("Error: CODE2-0090")) << told[0];
  EXPECT_FALSE(fs::exists(escaped));
}

TEST_F(SandboxE2e, DoctorShowsTheSandbox) {
  ProcessResult r = RunProcess({.argv = {PelkBinary(), "doctor"}, .env = env_, .cwd = ws_.string()});
  EXPECT_NE(r.out.find("sandbox"), std::string::npos) << r.out;
  // The test probes the same kernel itself, so the expected ABI number is not tied to one machine.
  EXPECT_NE(r.out.find("workspace-write (Landlock ABI " + std::to_string(proctree::ProbeSandbox().abi) + ")"),
            std::string::npos)
      << r.out;
  env_["PELK_TEST_LANDLOCK_ABI"] = "0";
  r = RunProcess({.argv = {PelkBinary(), "doctor"}, .env = env_, .cwd = ws_.string()});
  EXPECT_NE(r.out.find("unavailable: it has no Landlock"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace pelk::testing
