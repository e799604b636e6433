// The full-screen interface through a real pseudo-terminal against the fake
// chat service.

#include <gtest/gtest.h>
#include <signal.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "support/pelk_terminal.hpp"
#include "support/process.hpp"
#include "support/pty.hpp"
#include "support/threaded.hpp"

namespace pelk::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto kWait = kPatience;

struct FullScreen : PelkTerminal {
  TerminalAttributes fresh = Pty(24, 80).Attributes();

  void Start() {
    env["TERM"] = "xterm-256color";
    PelkTerminal::Start({}, {"\x1b[?1049h", "\u203a"});
  }
};

PELK_THREADED_SUITE(FullScreen);
TEST(FullScreen, ConverseApproveInterruptAndQuit) {
  FullScreen s;
  s.fake.Enqueue(FakeChat::Stream("the first answer"));
  s.fake.Enqueue({.chunks = {FakeChat::ToolCall(0, "c0", "write_file", R"({"path":"made.txt","content":"hi"})"),
                             FakeChat::Done()}});
  s.fake.Enqueue(FakeChat::Stream("written"));
  s.fake.Enqueue({.chunks = {FakeChat::text("streaming slowly")}, .stall = true});
  s.Start();

  s.pelk->Write("hello");
  s.pelk->Write("\r");
  ASSERT_TRUE(s.pelk->WaitFor("the first answer", kWait)) << s.pelk->Output();

  s.pelk->Write("make a file\r");
  ASSERT_TRUE(s.pelk->WaitFor("Run write_file?", kWait)) << s.pelk->Output();
  s.pelk->Write("y");
  ASSERT_TRUE(s.pelk->WaitFor("written", kWait)) << s.pelk->Output();
  std::ifstream made(fs::path(s.ws.Path()) / "made.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(made), {}), "hi");

  s.pelk->Write("go on\r");
  ASSERT_TRUE(s.pelk->WaitFor("streaming slowly", kWait)) << s.pelk->Output();
  s.pelk->Write("\x03");
  ASSERT_TRUE(s.pelk->WaitFor("Interrupted.", kWait)) << s.pelk->Output();

  s.pelk->Write("\x04");
  ASSERT_TRUE(s.pelk->WaitFor("\x1b[?1049l", kWait)) << "the alternate screen is left";
  EXPECT_EQ(s.pelk->Wait(kWait), 0);
  const std::string out = s.pelk->Output();
  EXPECT_NE(out.find("\x1b[>28u"), std::string::npos) << "kitty flags pushed";
  EXPECT_NE(out.find("\x1b[<u"), std::string::npos) << "and popped";
  EXPECT_EQ(s.pelk->Attributes(), s.fresh) << "the terminal's modes are back";
}

TEST(FullScreen, SigtermWhileStreamingLeavesTheTerminalRestored) {
  FullScreen s;
  s.fake.Enqueue({.chunks = {FakeChat::text("partial")}, .stall = true});
  s.Start();
  s.pelk->Write("go\r");
  ASSERT_TRUE(s.pelk->WaitFor("partial", kWait)) << s.pelk->Output();
  s.pelk->Signal(SIGTERM);
  ASSERT_TRUE(s.pelk->WaitFor("\x1b[?1049l", kWait)) << s.pelk->Output();
  EXPECT_TRUE(s.pelk->Wait(kWait));
  EXPECT_EQ(s.pelk->Attributes(), s.fresh);
}

}  // namespace
}  // namespace pelk::testing
