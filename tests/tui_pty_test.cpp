// The full-screen interface through a real pseudo-terminal against the fake
// chat service.

#include <gtest/gtest.h>
#include <signal.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <map>

#include "support/pelk_terminal.hpp"
#include "support/process.hpp"
#include "support/pty.hpp"
#include "support/threaded.hpp"

namespace pelk::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// One generous bound for each wait; a passing run returns as soon as the text appears.
constexpr auto kWait = kPatience;

// Takes the mode of an untouched terminal of its own as the reference, so tests can check that the
// program put back what it changed.
struct FullScreen : PelkTerminal {
  TerminalAttributes fresh = Pty(24, 80).Attributes();

  std::map<std::string, std::string> extra_env;

  void Start() {
    env["TERM"] = "xterm-256color";
    // Applied after TERM, so a test's own entries win, even over TERM itself.
    for (const auto& [name, value] : extra_env) env[name] = value;
    PelkTerminal::Start({}, {"\x1b[?1049h", "\u203a"});
  }
};

PELK_THREADED_SUITE(FullScreen);
// The four replies are queued before the start and used up in turn: a plain answer, a tool call,
// the text after the tool ran, and a stream that stalls. Each wait moves past its match, so the
// steps must appear in this order.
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
  // The file is read only once the reply that follows the tool call is on screen, as the tool has
  // done its work by then.
  std::ifstream made(fs::path(s.ws.Path()) / "made.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(made), {}), "hi");

  s.pelk->Write("go on\r");
  ASSERT_TRUE(s.pelk->WaitFor("streaming slowly", kWait)) << s.pelk->Output();
  // The stalled stream would not end by itself, so "Interrupted." can only come from this Ctrl+C.
  // The program has to survive it, since Ctrl+D is what ends it below.
  s.pelk->Write("\x03");
  ASSERT_TRUE(s.pelk->WaitFor("Interrupted.", kWait)) << s.pelk->Output();

  s.pelk->Write("\x04");
  ASSERT_TRUE(s.pelk->WaitFor("\x1b[?1049l", kWait)) << "the alternate screen is left";
  EXPECT_EQ(s.pelk->Wait(kWait), 0);
  // Searches the complete output, because the pushed flags lie before the position the waits have
  // reached.
  const std::string out = s.pelk->Output();
  EXPECT_NE(out.find("\x1b[>28u"), std::string::npos) << "kitty flags pushed";
  EXPECT_NE(out.find("\x1b[<u"), std::string::npos) << "and popped";
  EXPECT_EQ(s.pelk->Attributes(), s.fresh) << "the terminal's modes are back";
}

// Wait is checked only for having a value: the program must end, but its exit status is left open.
// The stalled reply keeps the stream going when the signal arrives.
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

// The terminal's default colours as the palettes give them (Canvas, Text).
constexpr std::string_view kLimestoneColors = "\x1b]10;rgb:16/12/0c\x07\x1b]11;rgb:f7/f3/eb\x07";
// Foreground (10) and background (11) form one string, so a match needs both, in this order, with
// nothing between them.
constexpr std::string_view kNightWorksColors = "\x1b]10;rgb:f3/ee/e3\x07\x1b]11;rgb:18/16/12\x07";

TEST(FullScreen, EveryThemeChangeSetsTheTerminalsDefaultColors) {
  FullScreen s;
  s.Start();
  EXPECT_NE(s.pelk->Output().find(kLimestoneColors), std::string::npos) << "the starting palette's";
  s.pelk->Write("/theme night-works\r");
  ASSERT_TRUE(s.pelk->WaitFor(kNightWorksColors, kWait)) << s.pelk->Output();
  // Limestone was already set at the start, but the previous wait moved past that, so only a newly
  // written sequence can match here.
  s.pelk->Write("/theme limestone\r");
  ASSERT_TRUE(s.pelk->WaitFor(kLimestoneColors, kWait)) << s.pelk->Output();
  s.pelk->Write("\x04");
  // Codes 111 and 110 reset the background and foreground to the terminal's own defaults.
  ASSERT_TRUE(s.pelk->WaitFor("\x1b]111\x07\x1b]110\x07", kWait)) << "given back on the way out";
  EXPECT_EQ(s.pelk->Wait(kWait), 0);
}

// Runs a fresh program per case: one where the test replies as a dark terminal would, and one
// where it stays silent and the light palette must follow.
TEST(FullScreen, AutoAsksTheTerminalFirstThenSetsTheColors) {
  struct Case {
    std::string what, answer;
    std::string_view colors;
  };
  const Case cases[] = {
      {"a dark answer", "\x1b]11;rgb:0000/0000/0000\x07", kNightWorksColors},
      {"no answer: the light fallback once the wait is over", "", kLimestoneColors},
  };
  for (const Case& c : cases) {
    FullScreen s;
    s.extra_env = {{"PELK_THEME", "auto"}};
    s.Start();
    constexpr std::string_view kQuestion = "\x1b]11;?\x07";
    // WaitUntil looks at the output from its beginning, so the question is found even if the
    // startup waits have already moved past it.
    ASSERT_TRUE(
        s.pelk->WaitUntil([&](const std::string& out) { return out.find(kQuestion) != std::string::npos; }, kWait))
        << c.what << "\n"
        << s.pelk->Output();
    const std::string asked = s.pelk->Output();
    const std::size_t after = asked.find(kQuestion);
    // Only a sequence that sets a colour contains "rgb:" after the 11; the question has "?" there,
    // so the two cannot be confused.
    EXPECT_EQ(asked.substr(0, after).find("\x1b]11;rgb:"), std::string::npos)
        << c.what << ": nothing is set before the question";
    if (!c.answer.empty()) s.pelk->Write(c.answer);
    ASSERT_TRUE(s.pelk->WaitUntil(
        [&](const std::string& out) { return out.find(c.colors, after) != std::string::npos; }, kWait))
        << c.what << "\n"
        << s.pelk->Output();
    s.pelk->Write("\x04");
    EXPECT_EQ(s.pelk->Wait(kWait), 0) << c.what;
  }
}

// The reset and the question are matched as one string. If the question came first, the terminal
// would report the colour pelk had set, not its own.
TEST(FullScreen, SwitchingToAutoAsksWithTheTerminalsOwnBackground) {
  FullScreen s;
  s.Start();
  s.pelk->Write("/theme auto\r");
  ASSERT_TRUE(s.pelk->WaitFor("\x1b]111\x07\x1b]11;?\x07", kWait))
      << "the background set by pelk is given back before the question\n"
      << s.pelk->Output();
  // Plays the terminal's reply: a black background, for which the dark palette has to be chosen.
  s.pelk->Write("\x1b]11;rgb:0000/0000/0000\x07");
  ASSERT_TRUE(s.pelk->WaitFor(kNightWorksColors, kWait)) << s.pelk->Output();
  s.pelk->Write("\x04");
  EXPECT_EQ(s.pelk->Wait(kWait), 0);
}

}  // namespace
}  // namespace pelk::testing
