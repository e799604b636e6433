// The line mode driven through a real pseudo-terminal against the fake chat
// service.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "support/fake_chat.hpp"
#include "support/process.hpp"
#include "support/pty.hpp"

namespace pelk::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto kWait = 10s;

struct Session {
  FakeChat fake;
  TempDir home, ws;
  std::unique_ptr<PtyProcess> pelk;

  void Start(std::vector<std::string> args = {}) {
    args.insert(args.begin(), PelkBinary());
    pelk = std::make_unique<PtyProcess>(
        PtySpec{.argv = args, .env = PelkEnv(home.Path(), fake.BaseUrl()), .cwd = ws.Path()});
    ASSERT_TRUE(pelk->WaitFor("\u203a ", kWait)) << pelk->Output();
  }
  std::string file(const std::string& name) const {
    std::ifstream in(fs::path(ws.Path()) / name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  json LastSent() const { return json::parse(fake.Requests().back().body)["messages"]; }
};

TEST(LineModeSession, RequestsShortcutsAndNotes) {
  Session s;
  fs::create_directories(fs::path(s.ws.Path()) / "src");
  std::ofstream(fs::path(s.ws.Path()) / "src/main.cpp") << "int main() {}\n";
  s.fake.Enqueue(FakeChat::Stream("first answer"));
  s.fake.Enqueue(FakeChat::Stream("second answer"));
  s.Start();

  s.pelk->Write("hello there\r");
  ASSERT_TRUE(s.pelk->WaitFor("first answer", kWait)) << s.pelk->Output();
  // Keys typed before the editor takes the terminal would meet its cooked
  // mode, so every step waits for the prompt.
  ASSERT_TRUE(s.pelk->WaitFor("\u203a ", kWait));
  EXPECT_EQ(s.LastSent().back()["content"], "hello there");

  s.pelk->Write("!echo hi\r");
  ASSERT_TRUE(s.pelk->WaitFor("Command result added to the conversation.", kWait)) << s.pelk->Output();
  ASSERT_TRUE(s.pelk->WaitFor("\u203a ", kWait));
  s.pelk->Write("#remember this\r");
  ASSERT_TRUE(s.pelk->WaitFor("Noted in PELK.md.", kWait)) << s.pelk->Output();
  ASSERT_TRUE(s.pelk->WaitFor("\u203a ", kWait));
  EXPECT_EQ(s.file("PELK.md"), "# Project notes\n\n- remember this\n");

  s.pelk->Write("look at @src/main.cpp, please\r");
  ASSERT_TRUE(s.pelk->WaitFor("second answer", kWait)) << s.pelk->Output();
  ASSERT_TRUE(s.pelk->WaitFor("\u203a ", kWait));
  json sent = s.LastSent();
  std::string context = sent[sent.size() - 2]["content"];
  EXPECT_TRUE(context.starts_with("The user ran a local shell shortcut.")) << context;
  EXPECT_NE(context.find(R"("command":"echo hi","exit_code":0,"interrupted":false,"output":"hi\n")"), std::string::npos)
      << context;
  EXPECT_EQ(sent.back()["content"],
            "look at @src/main.cpp, please\n\nAttached files:\n--- src/main.cpp ---\nint main() {}\n");

  s.pelk->Write("\x04");  // Ctrl+D on an empty line
  EXPECT_EQ(s.pelk->Wait(kWait), 0);
}

TEST(LineModeSession, CtrlCInterruptsAStreamThenEndsTheSessionAtThePrompt) {
  Session s;
  s.fake.Enqueue({.chunks = {FakeChat::text("partial words\n")}, .stall = true});
  s.Start();
  EXPECT_FALSE(s.pelk->Attributes().Canonical()) << "raw while the editor reads";
  s.pelk->Write("go\r");
  ASSERT_TRUE(s.pelk->WaitFor("partial words", kWait)) << s.pelk->Output();
  s.pelk->Write("\x03");
  ASSERT_TRUE(s.pelk->WaitFor("Interrupted. The partial answer stays in the conversation.", kWait)) << s.pelk->Output();
  ASSERT_TRUE(s.pelk->WaitFor("\u203a ", kWait)) << "the prompt returns";
  s.pelk->Write("\x03");
  EXPECT_EQ(s.pelk->Wait(kWait), 0) << s.pelk->Output();
  // A fresh terminal's modes are what the session must leave behind.
  Pty fresh(24, 80);
  EXPECT_EQ(s.pelk->Attributes(), fresh.Attributes()) << "the terminal is restored";
}

TEST(LineModeSession, PlanModeRefusesShortcuts) {
  Session s;
  s.Start({"--plan"});
  s.pelk->Write("!touch made\r");
  ASSERT_TRUE(s.pelk->WaitFor("Plan mode blocked !command until the plan is approved.", kWait)) << s.pelk->Output();
  ASSERT_TRUE(s.pelk->WaitFor("\u203a ", kWait));
  s.pelk->Write("#note\r");
  ASSERT_TRUE(s.pelk->WaitFor("Plan mode blocked #note until the plan is approved.", kWait)) << s.pelk->Output();
  EXPECT_FALSE(fs::exists(fs::path(s.ws.Path()) / "made"));
  EXPECT_FALSE(fs::exists(fs::path(s.ws.Path()) / "PELK.md"));
  ASSERT_TRUE(s.pelk->WaitFor("\u203a ", kWait));
  s.pelk->Write("\x04");
  EXPECT_EQ(s.pelk->Wait(kWait), 0);
}

TEST(LineModeSession, WithoutATerminalInteractiveModeRefuses) {
  TempDir home;
  auto r = RunProcess({.argv = {PelkBinary()}, .env = PelkEnv(home.Path())});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("CODE1-0003 \u00b7 Interactive mode needs a terminal."), std::string::npos) << r.err;
}

}  // namespace
}  // namespace pelk::testing
