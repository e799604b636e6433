/*
 * Checks the frame drawing on hand-built states, mostly as text with the escapes stripped,
 * sometimes as styled strings where the colours themselves matter. Time is always passed in as kT0
 * plus an offset, so elapsed times come out exact. RenderFrame is the reference for FrameCache:
 * the transcript cases and the golden frames require both to return identical bytes. The golden
 * tests fix the colour switch and the time zone around each test and compare whole frames with
 * stored text.
 */
#include "cli/tui/view.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "i18n/i18n.hpp"
#include "support/golden.hpp"
#include "support/visible_escapes.hpp"
#include "ui/ansi.hpp"
#include "ui/text.hpp"

namespace pelk::cli::tui {
namespace {

using namespace std::chrono_literals;

// Fixed rather than read from the clock, so a block started at kT0 and drawn at kT0 + 850ms shows
// the same time on every run.
const Clock::time_point kT0 = Clock::time_point{} + 1000h;

// Padding spaces survive the stripping, so widths and blank cells can still be checked on the
// result.
std::vector<std::string> Plain(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const std::string& l : lines) out.push_back(ui::StripEscapes(l));
  return out;
}

// The styler's switch is on here whatever the global ui colour switch says. The line renderer
// obeys the global one, so a test that depends on a styled streaming answer has to set that too.
State Model(int width, int height) {
  State s;
  s.width = width;
  s.height = height;
  s.workspace = "/src/project";
  s.status = RuntimeStatus{.model = "m1", .effort = "high", .mode = "ask", .total_tokens = 42};
  s.styler = theme::Styler(theme::Must("limestone"), theme::Profile::kTrueColor, true);
  return s;
}

Block Info(std::string text) { return Block{.kind = BlockKind::kInfo, .text = std::move(text)}; }

// The rows of the frame between the two rules.
std::vector<std::string> TranscriptRows(const State& s) {
  const std::vector<std::string> lines = Plain(ui::SplitLines(RenderFrame(s, kT0)));
  // Row 0 is the header, so row 1 is the upper rule. Its text serves as the delimiter: the loop
  // starts on that row, which opens the section, and the next equal row closes it.
  const std::string rule = ui::StripEscapes(ui::SplitLines(RenderFrame(s, kT0))[1]);
  std::vector<std::string> rows;
  bool inside = false;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (lines[i] == rule) {
      if (inside) break;
      inside = true;
    } else if (inside) {
      rows.push_back(lines[i]);
    }
  }
  return rows;
}

// The eight rows are header, rule, two transcript rows, rule, one composer line, status and key
// hints. That puts the rules at indexes 1 and 4.
TEST(View, FrameShapeAtTheSmallestSize) {
  State s = Model(10, 4);  // a tiny terminal is drawn as 20x8
  const std::vector<std::string> lines = Plain(ui::SplitLines(RenderFrame(s, kT0)));
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[1], lines[4]) << "two transcript rows between the rules";
  EXPECT_EQ(ui::DisplayWidth(lines[1]), 20);
  // The ellipsis counts towards the width: 15 columns of name and version, two spaces, two letters
  // and the ellipsis make 20.
  EXPECT_EQ(lines[0], "Pelk Code 1.4.0  Te\u2026");
  for (const std::string& l : lines) EXPECT_LE(ui::DisplayWidth(l), 20) << l;
  EXPECT_EQ(TranscriptRows(s), (std::vector<std::string>{"", "Ctrl+R  Resume a sa\u2026"}));
}

TEST(View, TheSessionPickerFitsNarrowWindows) {
  for (int width : {20, 33, 53, 54, 80}) {
    State s = Model(width, 24);
    s.resume = State::ResumePicker{
        session::Picker({session::Summary{.file = "a.json", .messages = 2, .preview = "first request"}}, 3), "/data"};
    const std::vector<std::string> lines = Plain(ui::SplitLines(RenderFrame(s, kT0)));
    // The hint stays whole, wrapped: compared without the spaces it breaks at.
    auto squeezed = [](std::string text) {
      std::erase(text, ' ');
      return text;
    };
    // All rows are joined without spaces, so the hint is found wherever it was wrapped, provided
    // its rows follow each other with no other text between them.
    std::string shown;
    for (const std::string& line : lines) {
      EXPECT_LE(ui::DisplayWidth(line), width) << width << ": " << line;
      shown += squeezed(line);
    }
    // A hint that wraps onto more rows must take them from the rest of the frame; the height stays
    // that of the window.
    EXPECT_EQ(lines.size(), 24u) << width;
    EXPECT_NE(shown.find(squeezed(T("resume.hint"))), std::string::npos) << width << "\n" << shown;
  }
}

TEST(View, TranscriptEdgeCases) {
  struct Case {
    const char* name;
    std::vector<Block> blocks;
    int scroll;
    std::vector<std::string> want;
  };
  std::string thirty;
  // The line feed goes before each item except the first, so the text has exactly 30 lines and no
  // empty one at the end.
  for (int i = 1; i <= 30; ++i) thirty += (i > 1 ? "\n" : "") + std::string("l") + std::to_string(i);
  // Scroll counts lines up from the bottom. With 30 lines and 4 rows, scroll 2 ends the window at
  // l28, and 26 is the furthest that still fills it, so 1000 shows the same lines as 26 would.
  const Case cases[] = {
      {"empty: the resume hint at the bottom", {}, 0, {"", "", "", "Ctrl+R  Resume a saved conversation"}},
      {"newest lines at scroll 0", {Info(thirty)}, 0, {"l27", "l28", "l29", "l30"}},
      {"scrolled back by two", {Info(thirty)}, 2, {"l25", "l26", "l27", "l28"}},
      {"scrolled past the top shows the first lines", {Info(thirty)}, 1000, {"l1", "l2", "l3", "l4"}},
      {"one empty line between blocks", {Info("a"), Info("b")}, 0, {"", "a", "", "b"}},
  };
  for (const Case& c : cases) {
    State s = Model(60, 10);  // 10 rows: 4 for the transcript
    s.blocks = c.blocks;
    s.scroll = c.scroll;
    EXPECT_EQ(Plain(RenderTranscript(s, 60, 4, kT0)), c.want) << c.name;
    // A new cache for each case, so the comparison covers drawing from an empty cache and no case
    // leans on lines kept by another.
    FrameCache cache;
    EXPECT_EQ(cache.Frame(s, kT0), RenderFrame(s, kT0)) << c.name;
  }
}

// A running tool's time is measured up to the moment of drawing, a finished one's up to its
// `finished`. That is why the last two cases, drawn after 60s, still show 1234ms, rounded to
// 1.23s.
TEST(View, ToolHeaderTimesAndMarks) {
  const theme::Styler st(theme::Must("limestone"), theme::Profile::kTrueColor, true);
  const Block running{
      .kind = BlockKind::kTool, .name = "shell", .summary = "ls -la", .state = "running", .started = kT0};
  Block done = running;
  done.state = "done";
  done.finished = kT0 + 1234ms;
  Block failed = done;
  failed.state = "failed";
  struct Case {
    const Block* block;
    Clock::duration at;
    std::string want;
  };
  const Case cases[] = {
      {&running, 0ms, "\u25c6 shell  running \u00b7 0s  ls -la"},
      {&running, 850ms, "\u25c6 shell  running \u00b7 850ms  ls -la"},
      {&running, 2344ms, "\u25c6 shell  running \u00b7 2.34s  ls -la"},
      {&running, 65'500ms, "\u25c6 shell  running \u00b7 1m5.5s  ls -la"},
      {&done, 60s, "\u00b7 shell  done \u00b7 1.23s  ls -la"},
      {&failed, 60s, "\u2717 shell  failed \u00b7 1.23s  ls -la"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ui::StripEscapes(RenderToolHeader(*c.block, 80, st, kT0 + c.at)), c.want);
  }
  // Compared with its escapes, since stripping them would hide whether the running mark has the
  // Live style.
  EXPECT_EQ(RenderToolHeader(running, 80, st, kT0).substr(0, st.Live("\u25c6").size()), st.Live("\u25c6"));
  EXPECT_EQ(CompactDuration(-5s), "0s") << "never negative";
  // The cut falls inside the elapsed time: mark, name, state and separator take 19 columns and the
  // ellipsis the twentieth.
  EXPECT_EQ(ui::StripEscapes(RenderToolHeader(running, 20, st, kT0)), "\u25c6 shell  running \u00b7 \u2026");
}

// File header lines also begin with + or -, so they have to be recognised before added and removed
// lines or they would get the wrong colour. The indent stays outside the styling, and the empty
// lines ending the preview are not drawn.
TEST(View, DiffPreviewLineStyles) {
  const theme::Styler st(theme::Must("limestone"), theme::Profile::kTrueColor, true);
  const std::vector<std::string> lines =
      RenderPreview("+++ b/a.txt\n--- a/a.txt\n@@ -1 +1 @@\n+new\n-old\n same\n\n\n", 40, st);
  const std::vector<std::string> want = {
      "  " + st.Bold("+++ b/a.txt"), "  " + st.Bold("--- a/a.txt"), "  " + st.Bold(st.Info("@@ -1 +1 @@")),
      "  " + st.Success("+new"),     "  " + st.Error("-old"),       "  " + st.Muted(" same"),
  };
  EXPECT_EQ(lines, want);
}

TEST(View, ComposerWindowFollowsTheCursor) {
  State s = Model(40, 30);
  std::string text;
  for (int i = 1; i <= 20; ++i) text += (i > 1 ? "\n" : "") + std::string("line ") + std::to_string(i);
  // Copying char by char is right for ASCII only. It also makes byte offsets in `text` equal to
  // positions in `input`, so text.find can supply the cursor below.
  for (char c : text) s.input += static_cast<char32_t>(c);
  auto first_shown = [&](std::size_t cursor) {
    s.cursor = cursor;
    const std::vector<std::string> lines = Plain(RenderComposer(s, 40));
    EXPECT_EQ(lines.size(), 6u);
    return lines.front();
  };
  EXPECT_EQ(first_shown(0), "\u203a line 1") << "cursor at the start: lines 1 to 6";
  EXPECT_EQ(first_shown(text.find("line 12")), "line 9") << "cursor on line 12: lines 9 to 14";
  EXPECT_EQ(first_shown(text.size()), "line 15") << "cursor on the last line: the last 6";

  s.input.clear();
  s.cursor = 0;
  // With no input the cursor is a reversed space, followed by one plain space and the placeholder.
  EXPECT_EQ(RenderComposer(s, 40).front(), "\u203a \x1b[7m \x1b[27m " + s.styler.Muted("Describe what you need"));
  s.busy = true;
  // Drawn at 60 columns because this placeholder with its prompt needs 43 and would wrap at 40.
  EXPECT_EQ(Plain(RenderComposer(s, 60)).front(), "\u203a   Type the next request \u2014 Enter queues it");
  s.input = U"ab";
  s.cursor = 1;
  EXPECT_EQ(RenderComposer(s, 40).front(), "\u203a a\x1b[7mb\x1b[27m") << "the character under the cursor reversed";
}

TEST(View, EscapesInARequestAreNotDrawn) {
  State s = Model(60, 12);
  s.blocks.push_back(Block{.kind = BlockKind::kUser, .text = "see \x1b[31mred\x1b]0;owned\x07 text\x1b[2J"});
  const std::string frame = RenderFrame(s, kT0);
  const std::string shown = ui::StripEscapes(frame);
  EXPECT_NE(shown.find("see red text"), std::string::npos) << shown;
  // Looks for remains of the request's sequences, such as a body left behind when only the escape
  // character was dropped. The title's text must go with its sequence.
  for (const char* part : {"[31m", "]0;", "owned", "[2J"}) EXPECT_EQ(shown.find(part), std::string::npos) << part;
  // Searches the raw frame, because StripEscapes would have hidden a sequence that came through
  // whole.
  EXPECT_EQ(frame.find("\x1b[31m"), std::string::npos);
  EXPECT_EQ(frame.find("\x1b]"), std::string::npos);
}

TEST(View, StreamingAnswerRestoresThePaletteAfterEachReset) {
  const bool before = ui::ColorEnabled();
  ui::SetColor(true);  // the line renderer styles only with colour on
  const theme::Styler st(theme::Must("limestone"), theme::Profile::kTrueColor, true);
  const std::vector<std::string> lines = RenderStreamingMarkdown("a **bold** word and `code` here", 80, st);
  ASSERT_EQ(lines.size(), 1u);
  const std::string& line = lines[0];
  std::size_t resets = 0;
  // Steps over the four bytes of each reset. The palette's colours must follow at once, or the
  // text after it would fall back to the terminal's defaults; the bold word and the code span give
  // one reset each.
  for (std::size_t at = 0; (at = line.find("\x1b[0m", at)) != std::string::npos; at += 4) {
    ++resets;
    EXPECT_EQ(line.substr(at + 4, st.Restore().size()), st.Restore());
  }
  EXPECT_EQ(resets, 2u);
  // Only the palette is off here. The global switch is still on, so bold remains and its reset is
  // followed by nothing.
  const theme::Styler off(theme::Must("limestone"), theme::Profile::kTrueColor, false);
  EXPECT_EQ(RenderStreamingMarkdown("a **bold** word", 80, off)[0], "a \x1b[1mbold\x1b[0m word") << "no palette";
  ui::SetColor(before);
}

TEST(View, StatusLineAndHeader) {
  State s = Model(100, 20);
  s.branch = "main";
  s.queued = {"one", "two"};
  s.status.plan_enabled = true;
  s.spinner = "thinking";
  const std::vector<std::string> lines = Plain(ui::SplitLines(RenderFrame(s, kT0)));
  EXPECT_EQ(lines[0], "Pelk Code 1.4.0  Tessoly  \u25c6 thinking");
  // The key hints are the last row, so the status line is the one before it.
  const std::string status = lines[lines.size() - 2];
  EXPECT_TRUE(
      status.starts_with("m1 \u00b7 effort high \u00b7 ask \u00b7 plan \u00b7 2 queued \u00b7 42 tokens \u00b7 "
                         "project/main"))
      << status;
  EXPECT_EQ(ui::DisplayWidth(status), 100) << "raised across the whole width";
  s.status.effort.clear();
  // An empty effort is spelled out, not left as a gap. The search runs on the styled line, so no
  // escape may split the phrase.
  EXPECT_NE(RenderStatus(s, 100).find("effort plan default"), std::string::npos);
}

// Whole frames in three states with a fixed palette, escapes shown as tags.
class Golden : public ::testing::Test {
 protected:
  // The old TZ is copied because setenv may invalidate the pointer from getenv. With the zone
  // fixed to UTC, a local time in a frame reads the same on every machine.
  Golden() : colour_(ui::ColorEnabled()) {
    ui::SetColor(true);
    const char* tz = std::getenv("TZ");
    if (tz != nullptr) tz_ = tz;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  // Both settings belong to the whole process, so they are put back for the tests that follow.
  ~Golden() override {
    ui::SetColor(colour_);
    if (tz_) {
      ::setenv("TZ", tz_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

  // Every golden state is also drawn through a new FrameCache, so a difference from RenderFrame
  // shows up even when the stored text matches.
  static std::string Show(const State& s, Clock::time_point now) {
    const std::string frame = RenderFrame(s, now);
    FrameCache cache;
    EXPECT_EQ(cache.Frame(s, now), frame);
    return testing::VisibleEscapes(s.styler).Show(frame) + "\n";
  }

  // ASCII text only; `cursor` is an index into the characters.
  static void SetInput(State& s, std::string_view text, std::size_t cursor) {
    s.input.clear();
    for (char c : text) s.input += static_cast<char32_t>(c);
    s.cursor = cursor;
  }

  static const std::string kAnswer;
  static const std::string kDiff;

 private:
  bool colour_;
  // Empty when TZ was not set, which differs from set to an empty string: the destructor then
  // removes the variable.
  std::optional<std::string> tz_;
};

// Covers bold text, a table with code in its cells and a fenced code block in one answer.
const std::string Golden::kAnswer =
    "Here is the **plan**:\n\n| File | Change |\n|------|--------|\n| `hello.txt` | add a greeting |\n"
    "| `notes.md` | none |\n\n```sh\necho hello > hello.txt\n```\n";
const std::string Golden::kDiff = "--- a/hello.txt\n+++ b/hello.txt\n@@ -1 +1,2 @@\n old line\n-bye\n+hello\n";

TEST_F(Golden, ConversationWithAToolApprovalOpen) {
  State s = Model(90, 34);
  s.branch = "main";
  s.spinner = "Waiting for approval";
  s.blocks = {
      Block{.kind = BlockKind::kUser, .text = "Add a greeting to hello.txt"},
      Block{.kind = BlockKind::kAssistant, .text = kAnswer, .markdown = true},
      Block{.kind = BlockKind::kTool,
            .name = "write_file",
            .summary = "hello.txt",
            .preview = kDiff,
            .state = "running",
            .started = kT0},
  };
  s.questions.push_back({"Run write_file?", std::make_shared<AnswerSlot>()});
  // Drawn 1530ms after the tool's start, so its elapsed time is neither zero nor dependent on the
  // run.
  EXPECT_TRUE(testing::MatchesGolden("tui/approval.txt", Show(s, kT0 + 1530ms)));
}

TEST_F(Golden, SessionPicker) {
  State s = Model(80, 20);
  s.blocks = {Block{.kind = BlockKind::kNotice, .text = "Resumed nothing yet."}};
  std::vector<session::Summary> items;
  // Each session is 24 hours older than the one before. The third has a preview longer than the
  // window, so cutting is covered too.
  for (int i = 0; i < 5; ++i) {
    items.push_back(session::Summary{
        .file = "s" + std::to_string(i) + ".json",
        .updated = std::chrono::system_clock::time_point{} + std::chrono::hours(490'000 - 24 * i),
        .messages = static_cast<std::size_t>(4 + i),
        .preview = i == 2 ? std::string("a very long first request that goes on past the edge of the window, and on")
                          : "request " + std::to_string(i)});
  }
  s.resume = State::ResumePicker{session::Picker(std::move(items), 3), "/data"};
  s.resume->picker.Move(1);
  s.resume->picker.Move(1);
  s.resume->picker.Move(1);
  EXPECT_TRUE(testing::MatchesGolden("tui/picker.txt", Show(s, kT0)));
}

TEST_F(Golden, NarrowWindow) {
  State s = Model(40, 30);
  s.status.plan_enabled = true;
  s.queued = {"next"};
  s.busy = true;
  s.blocks = {
      Block{.kind = BlockKind::kUser, .text = "Add a greeting to hello.txt, then show the plan"},
      Block{.kind = BlockKind::kAssistant, .text = kAnswer, .markdown = true},
      Block{.kind = BlockKind::kTool,
            .name = "write_file",
            .summary = "hello.txt",
            .preview = kDiff,
            .result = "wrote 2 lines",
            .state = "done",
            .started = kT0,
            .finished = kT0 + 850ms},
      Block{.kind = BlockKind::kError, .text = "the network went away"},
      Block{.kind = BlockKind::kAssistant, .text = "Streaming **now** with `code` and more words to wrap"},
  };
  // Index 4 is the last of the five blocks, the answer without `markdown`. Adding a block before
  // it means changing this number.
  s.streaming = {{"", 4}};
  // Position 4 is the "o" of "two", on the first of the two input lines.
  SetInput(s, "a two-line\nrequest", 4);
  EXPECT_TRUE(testing::MatchesGolden("tui/narrow.txt", Show(s, kT0 + 5s)));
}

}  // namespace
}  // namespace pelk::cli::tui
