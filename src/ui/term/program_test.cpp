/*
 * Checks key naming, background replies and frame diffs with direct calls, then runs whole
 * programs on a pty. In those runs the test thread blocks in Run while helper threads feed the
 * loop, through Send or by writing bytes to the pty. Counter, the model in both, tallies what
 * reaches Update, shows the tallies in its frame and ends the run by returning Quit. The test
 * bodies read its plain vectors only after Run has returned.
 */
#include "ui/term/program.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/pty.hpp"
#include "support/threaded.hpp"
#include "support/wait.hpp"

namespace pelk::ui::term {
namespace {

using namespace std::chrono_literals;
using testing::Pty;

constexpr auto kWait = testing::kPatience;

TEST(KeyNames, AreSpelledAsBindingsAreWritten) {
  struct Case {
    KeyEvent ev;
    std::string name, text;
  };
  // Shift stays in the name even when the rune is already upper case, so 'A' with kShift is
  // "shift+a" and types "A". Ctrl and alt leave the text empty.
  const Case cases[] = {
      {{.key = Key::kRune, .rune = 'a'}, "a", "a"},
      {{.key = Key::kRune, .rune = 'A', .mods = kShift}, "shift+a", "A"},
      {{.key = Key::kRune, .rune = 'a', .mods = kShift, .text = "A"}, "shift+a", "A"},
      {{.key = Key::kRune, .rune = 'c', .mods = kCtrl}, "ctrl+c", ""},
      {{.key = Key::kRune, .rune = 'x', .mods = kAlt}, "alt+x", ""},
      {{.key = Key::kRune, .rune = U'\u00e9'}, "\u00e9", "\u00e9"},
      {{.key = Key::kEnter}, "enter", ""},
      {{.key = Key::kEnter, .mods = kShift}, "shift+enter", ""},
      {{.key = Key::kEnter, .mods = kAlt}, "alt+enter", ""},
      {{.key = Key::kPageDown}, "pgdown", ""},
      {{.key = Key::kPageUp}, "pgup", ""},
      {{.key = Key::kEscape}, "esc", ""},
      {{.key = Key::kBackspace, .mods = kCtrl}, "ctrl+backspace", ""},
      {{.key = Key::kLeft, .mods = kCtrl | kShift}, "ctrl+shift+left", ""},
      {{.key = Key::kF5}, "f5", ""},
  };
  for (const Case& c : cases) {
    auto msg = KeyMessage(c.ev);
    ASSERT_TRUE(msg) << c.name;
    EXPECT_EQ(msg->name, c.name);
    EXPECT_EQ(msg->text, c.text) << c.name;
  }
  // A paste event carries text but is no key, so it yields nullopt.
  EXPECT_FALSE(KeyMessage({.key = Key::kPaste, .text = "x"}));
}

TEST(BackgroundReplies, AreReadWithAnyDigitCount) {
  auto dark = ParseBackgroundReply("11;rgb:1818/1616/1212");
  ASSERT_TRUE(dark);
  EXPECT_EQ(dark->r, 0x18);
  EXPECT_TRUE(dark->Dark());
  // Each component is scaled by its own digit count: a lone f is 15 of 15, hence 255, while 1818
  // comes down to 0x18.
  auto light = ParseBackgroundReply("11;rgb:f/e/d");
  ASSERT_TRUE(light);
  EXPECT_EQ(light->r, 255);
  EXPECT_FALSE(light->Dark());
  EXPECT_FALSE(ParseBackgroundReply("10;rgb:0/0/0"));
  EXPECT_FALSE(ParseBackgroundReply("11;rgb:00/00"));
  EXPECT_FALSE(ParseBackgroundReply("11;rgb:zz/00/00"));
}

TEST(Renderer, WritesOnlyTheLinesThatChanged) {
  // One renderer serves the whole test, so each expectation depends on the frame drawn before it.
  Renderer r;
  std::string first = r.Render("one\ntwo\nthree", 24);
  EXPECT_NE(first.find("\x1b[2J"), std::string::npos) << "the first frame clears the screen";
  EXPECT_EQ(r.Render("one\ntwo\nthree", 24), "") << "nothing changed, nothing written";
  std::string one = r.Render("one\nTWO\nthree", 24);
  EXPECT_EQ(one, "\x1b[?2026h\x1b[2;1H\x1b[0mTWO\x1b[0m\x1b[K\x1b[?2026l");
  std::string shorter = r.Render("one\nTWO", 24);
  EXPECT_EQ(shorter, "\x1b[?2026h\x1b[3;1H\x1b[0m\x1b[K\x1b[?2026l") << "a line that went away is cleared";
  EXPECT_EQ(r.Render("a\nb\nc\nd", 2).find("c"), std::string::npos) << "nothing below the screen";
  r.Invalidate();
  EXPECT_NE(r.Render("a\nb", 24).find("\x1b[2J"), std::string::npos) << "a resize redraws everything";
}

// Counts what it receives; quits after `quit_after` messages of its own.
class Counter : public Model {
 public:
  explicit Counter(int quit_after) : quit_after_(quit_after) {}
  std::vector<Cmd> Init() override { return {}; }
  std::vector<Cmd> Update(const Msg& msg) override {
    if (std::any_cast<int>(&msg) != nullptr) {
      // Equality, not >=, makes the request go out once, though later messages still raise the
      // count.
      if (++received == quit_after_) return {Quit()};
    }
    if (const auto* paste = std::any_cast<PasteMsg>(&msg)) pastes.push_back(paste->text);
    if (const auto* key = std::any_cast<KeyMsg>(&msg)) keys.push_back(key->name);
    return {};
  }
  std::string View() override {
    // The pty test waits for this exact wording, so the two must change together.
    return "received " + std::to_string(received) + " keys " + std::to_string(keys.size()) + " pastes " +
           std::to_string(pastes.size());
  }

  std::atomic<int> received{0};
  std::vector<std::string> pastes, keys;

 private:
  int quit_after_;
};

PELK_THREADED_SUITE(Program);
TEST(Program, SendersFromManyThreadsNeitherDeadlockNorLoseMessages) {
  Pty pty;
  // The senders offer 4 x 1000 messages and the model quits at 2000, so many calls to Send meet
  // the end of the program.
  Counter model(2000);
  Program program(model, {.input = pty.terminal_fd(), .output = pty.terminal_fd(), .kitty_keyboard = false});
  std::atomic<int> accepted{0};
  std::vector<std::jthread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        if (!program.Send(i)) return;
        ++accepted;
      }
    });
  }
  ASSERT_TRUE(program.Run());
  senders.clear();  // every sender returns: none is left blocked
  EXPECT_GE(model.received.load(), 2000);
  // A message is accepted only when the loop took it; messages taken in the
  // last batch after the quit request are accepted but not delivered.
  EXPECT_GE(accepted.load(), model.received.load());
  EXPECT_FALSE(program.Send(1)) << "after the end nothing is accepted";
}

TEST(Program, PastesKeysAndTheTerminalComeBack) {
  Pty pty;
  const auto before = pty.Attributes();
  Counter model(1);
  Program program(model, {.input = pty.terminal_fd(), .output = pty.terminal_fd(), .title = "pelk"});
  // Waiting for the first frame means the terminal modes are set before any byte is typed.
  std::jthread user([&] {
    if (!pty.WaitFor("received 0", kWait)) return;
    pty.Write("\x1b[200~one\rtwo\r\nthree\x1b[201~");
    // Key code 13 is Enter and modifier 2 is 1 plus the shift bit. With the x below that makes two
    // keys.
    pty.Write("\x1b[13;2u");
    pty.Write("x");
    if (!pty.WaitFor("keys 2 pastes 1", kWait)) return;
    (void)program.Send(0);  // quits once the keys above are in
  });
  ASSERT_TRUE(program.Run());
  user.join();
  ASSERT_EQ(model.pastes.size(), 1u);
  EXPECT_EQ(model.pastes[0], "one\ntwo\nthree");
  EXPECT_NE(std::find(model.keys.begin(), model.keys.end(), "shift+enter"), model.keys.end());
  EXPECT_EQ(pty.Attributes(), before) << "raw mode is undone";
  // Waiting for this sequence lets the closing output arrive before it is copied below.
  ASSERT_TRUE(pty.WaitFor("\x1b[?1049l", kWait)) << "the alternate screen is left";
  const std::string out = pty.Output();
  for (std::string_view seq : {"\x1b[?1049h", "\x1b[>1u", "\x1b]0;pelk\x07", "\x1b[<u", "\x1b[?1049l", "\x1b[?25h"}) {
    EXPECT_NE(out.find(seq), std::string::npos) << ::testing::PrintToString(std::string(seq));
  }
}

}  // namespace
}  // namespace pelk::ui::term
