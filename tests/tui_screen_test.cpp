// The full-screen interface read back from a terminal emulator: everything
// pelk writes goes into a virtual screen, whose cells are then checked for
// where the frame's parts are, and compared after every frame with a screen
// that got the same frame drawn whole on a fresh terminal (so an update that
// leaves stale cells behind shows).

#include <gtest/gtest.h>
#include <vterm.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "i18n/utf8.hpp"
#include "support/fake_chat.hpp"
#include "support/process.hpp"
#include "support/pty.hpp"
#include "support/threaded.hpp"

namespace pelk::testing {
namespace {

// Runs the real binary on a pseudo-terminal and judges what it draws by emulator cells, not by
// bytes. FrameChecker cuts the growing output at the synchronized-update markers, feeds every
// complete frame to a live Screen, keeps the latest content of each row, and rebuilds those rows
// on a fresh Screen to compare. The test drives this through its wait helper, so frames are
// checked while it waits for text to appear. A mismatch is only stored then, and asserted near the
// end. A new window size has to be announced before the frames drawn at that size are consumed.
constexpr std::string_view kSyncStart = "\x1b[?2026h";
constexpr std::string_view kSyncEnd = "\x1b[?2026l";
// A frame whose body starts with this counts as a full redraw: the remembered rows are dropped and
// an announced size takes effect.
constexpr std::string_view kClear = "\x1b[H\x1b[2J";

class Screen {
 public:
  Screen(int rows, int cols) : vt_(vterm_new(rows, cols), &vterm_free) {
    vterm_set_utf8(vt_.get(), 1);
    VTermScreen* screen = vterm_obtain_screen(vt_.get());
    // Gives the emulator a second buffer, so that a program's switch to the alternate screen has
    // somewhere to go. The reset below then starts both from a known state.
    vterm_screen_enable_altscreen(screen, 1);
    vterm_screen_reset(screen, 1);
  }

  void Feed(std::string_view bytes) { vterm_input_write(vt_.get(), bytes.data(), bytes.size()); }
  void Resize(int rows, int cols) { vterm_set_size(vt_.get(), rows, cols); }
  [[nodiscard]] std::pair<int, int> Size() const {
    int rows = 0, cols = 0;
    vterm_get_size(vt_.get(), &rows, &cols);
    return {rows, cols};
  }

  [[nodiscard]] VTermScreenCell Cell(int row, int col) const {
    VTermScreenCell cell{};
    vterm_screen_get_cell(vterm_obtain_screen(vt_.get()), VTermPos{row, col}, &cell);
    return cell;
  }

  // The row as UTF-8 text: an empty cell becomes a space, combining characters follow their base,
  // and trailing spaces are cut, so callers can compare without knowing the width.
  [[nodiscard]] std::string Row(int row) const {
    std::string out;
    const int cols = Size().second;
    for (int col = 0; col < cols; ++col) {
      const VTermScreenCell cell = Cell(row, col);
      if (cell.chars[0] == 0) {
        out += ' ';
        continue;
      }
      for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i] != 0; ++i) i18n::AppendUtf8(out, cell.chars[i]);
      // A wide character fills its own cell and the next one. At column 4 with width 2 this adds 1
      // and the loop adds 1 more, so reading goes on at column 6 and the continuation cell is not
      // taken for text.
      col += cell.width > 1 ? cell.width - 1 : 0;
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
  }

  [[nodiscard]] std::vector<std::string> Rows() const {
    std::vector<std::string> rows;
    for (int r = 0; r < Size().first; ++r) rows.push_back(Row(r));
    return rows;
  }

  // The first cell where the two screens differ in text or style.
  [[nodiscard]] std::string Difference(const Screen& other) const {
    const auto [rows, cols] = Size();
    // Sizes come first, so that the loops below read cells that exist on both screens. An empty
    // result means the screens are equal.
    if (other.Size() != Size()) return "sizes differ";
    for (int r = 0; r < rows; ++r) {
      for (int c = 0; c < cols; ++c) {
        VTermScreenCell a = Cell(r, c), b = other.Cell(r, c);
        bool same = a.width == b.width && a.attrs.bold == b.attrs.bold && a.attrs.italic == b.attrs.italic &&
                    a.attrs.reverse == b.attrs.reverse && vterm_color_is_equal(&a.fg, &b.fg) &&
                    vterm_color_is_equal(&a.bg, &b.bg);
        for (int i = 0; same && i < VTERM_MAX_CHARS_PER_CELL; ++i) {
          same = a.chars[i] == b.chars[i];
          // The character list ends at a zero when it is shorter than the maximum. Both lists have
          // matched up to here, so nothing after the zero counts.
          if (a.chars[i] == 0) break;
        }
        if (!same) {
          return "row " + std::to_string(r + 1) + " column " + std::to_string(c + 1) + ":\n  drawn: " + Row(r) +
                 "\n  whole: " + other.Row(r);
        }
      }
    }
    return {};
  }

 private:
  std::unique_ptr<VTerm, decltype(&vterm_free)> vt_;
};

// Follows pelk's output frame by frame: the emulator gets every byte; beside
// it the last content of every row is kept, as the frame differ wrote it,
// and drawn whole on a fresh emulator after each frame for comparison.
class FrameChecker {
 public:
  FrameChecker(int rows, int cols) : live_(rows, cols), rows_(rows), cols_(cols) {}

  // Takes the frames that are complete in `output`; records the first mismatch.
  void Consume(const std::string& output) {
    // `output` is everything received so far, not just the new part; done_ marks where the last
    // checked frame ended. A frame without its end marker leaves done_ alone and is found again on
    // the next call.
    for (;;) {
      const std::size_t start = output.find(kSyncStart, done_);
      if (start == std::string::npos) return;
      const std::size_t end = output.find(kSyncEnd, start);
      if (end == std::string::npos) return;
      // The setup bytes before the first frame are replayed on each fresh screen, so that it
      // starts in the same modes as the live one.
      if (frames_ == 0) prefix_ = output.substr(0, start);
      std::string_view body =
          std::string_view(output).substr(start + kSyncStart.size(), end - start - kSyncStart.size());
      if (body.starts_with(kClear)) {
        // Frames drawn at the old size can still arrive after the resize was announced, so the
        // live screen changes size only at a clearing frame, before that frame is fed to it.
        if (pending_) {
          live_.Resize(pending_->first, pending_->second);
          std::tie(rows_, cols_) = *pending_;
          pending_.reset();
        }
        lines_.clear();
        body.remove_prefix(kClear.size());
      }
      // Feeds from done_ rather than from the start marker, so that bytes written between frames
      // reach the live screen too.
      live_.Feed(std::string_view(output).substr(done_, end + kSyncEnd.size() - done_));
      done_ = end + kSyncEnd.size();
      Record(body);
      ++frames_;
      Screen whole(rows_, cols_);
      whole.Feed(prefix_);
      std::string drawn(kClear);
      for (std::size_t r = 0; r < lines_.size(); ++r) {
        drawn += "\x1b[" + std::to_string(r + 1) + ";1H" + lines_[r];
      }
      whole.Feed(drawn);
      // Only the first mismatch is kept, since stale cells can stay on the live screen and make
      // later frames differ as well.
      if (mismatch_.empty()) {
        if (std::string diff = live_.Difference(whole); !diff.empty()) {
          mismatch_ = "frame " + std::to_string(frames_) + ", " + diff;
        }
      }
    }
  }

  // The terminal is about to get this size; the redraw that follows uses it.
  void ExpectSize(int rows, int cols) { pending_ = {rows, cols}; }

  [[nodiscard]] const Screen& Live() const { return live_; }
  [[nodiscard]] int Frames() const { return frames_; }
  [[nodiscard]] const std::string& Mismatch() const { return mismatch_; }

 private:
  // Each row's bytes in one frame: a cursor move to column 1 of the row, then
  // the row's content up to the next move.
  void Record(std::string_view body) {
    std::size_t at = 0;
    while (at < body.size()) {
      const std::size_t move = body.find("\x1b[", at);
      std::size_t digits = move == std::string_view::npos ? move : move + 2;
      std::size_t row = 0;
      // For "\x1b[12;1H" this reads row 12 and stops at ";1H". Without a further escape sequence
      // `digits` is npos and the loop does not run.
      while (digits != std::string_view::npos && digits < body.size() && body[digits] >= '0' && body[digits] <= '9') {
        row = row * 10 + static_cast<std::size_t>(body[digits] - '0');
        ++digits;
      }
      if (move == std::string_view::npos) return;
      // Another kind of sequence, such as a colour change, is stepped over and the search goes on
      // behind it.
      if (row == 0 || body.substr(digits, 3) != ";1H") {
        at = move + 2;
        continue;
      }
      const std::size_t content = digits + 3;
      std::size_t next = content;
      for (;;) {
        next = body.find("\x1b[", next);
        if (next == std::string_view::npos) break;
        std::size_t d = next + 2;
        while (d < body.size() && body[d] >= '0' && body[d] <= '9') ++d;
        // Only a move to column 1 ends the row. A style such as "\x1b[1m" fails this test and
        // stays in the content, so the rebuilt row keeps its styling.
        if (d > next + 2 && body.substr(d, 3) == ";1H") break;
        next = d;
      }
      if (lines_.size() < row) lines_.resize(row);
      // A later write replaces the whole remembered row. When no move follows, `next` is npos:
      // substr takes the rest of the body, and the outer loop ends.
      lines_[row - 1] = std::string(body.substr(content, next - content));
      at = next;
    }
  }

  Screen live_;
  int rows_, cols_;
  // Set between the announcement of a new size and the clearing frame that applies it.
  std::optional<std::pair<int, int>> pending_;
  std::size_t done_ = 0;
  std::string prefix_;
  std::vector<std::string> lines_;
  int frames_ = 0;
  std::string mismatch_;
};

bool Contains(const std::string& row, std::string_view text) { return row.find(text) != std::string::npos; }

PELK_THREADED_SUITE(FullScreen);
TEST(FullScreen, ScreenReadBackMatchesAWholeRedrawAfterEveryFrame) {
  constexpr int kRows = 30, kCols = 100;
  FakeChat fake;
  TempDir home, ws;
  {
    std::ofstream(ws.Path() + "/notes.txt") << "one\ntwo\n";
  }
  // The table's delimiter row is split across two chunks, so the answer can be drawn while the
  // table is still incomplete.
  fake.Enqueue({.chunks = {FakeChat::text("Here is the table:\n\n| name | value |\n"), FakeChat::text("|------|---"),
                           FakeChat::text("----|\n| alpha | 1 |\n| beta | 22 |\n\nDone."), FakeChat::Done()}});
  // The second prompt uses up two replies: this tool call, then the answer that follows the tool's
  // result.
  fake.Enqueue({.chunks = {FakeChat::ToolCall(0, "c1", "read_file", R"({"path":"notes.txt"})"), FakeChat::Done()}});
  fake.Enqueue(FakeChat::Stream("The notes say one and two."));

  auto env = PelkEnv(home.Path(), fake.BaseUrl());
  env["TERM"] = "xterm-256color";
  env["COLORTERM"] = "truecolor";
  PtyProcess pelk(PtySpec{.argv = {PelkBinary()}, .env = env, .cwd = ws.Path(), .rows = kRows, .cols = kCols});
  FrameChecker check(kRows, kCols);
  auto until = [&](const std::function<bool(const std::vector<std::string>&)>& shown) {
    return pelk.WaitUntil(
        [&](const std::string& out) {
          check.Consume(out);
          return shown(check.Live().Rows());
        },
        kPatience);
  };
  auto any_row = [](const std::vector<std::string>& rows, std::string_view a, std::string_view b = {}) {
    // Both texts must be in the same row. The default `b` is empty and is found in any row.
    return std::any_of(rows.begin(), rows.end(),
                       [&](const std::string& r) { return Contains(r, a) && Contains(r, b); });
  };
  auto dump = [&] {
    std::string out;
    for (const std::string& r : check.Live().Rows()) out += "|" + r + "\n";
    return out;
  };

  ASSERT_TRUE(until([](const auto& rows) { return Contains(rows.back(), "Enter send/queue"); })) << dump();
  pelk.Write("show me the table\r");
  ASSERT_TRUE(until([&](const auto& rows) { return any_row(rows, "Done."); })) << dump();
  pelk.Write("read the notes\r");
  ASSERT_TRUE(until([&](const auto& rows) { return any_row(rows, "The notes say one and two."); })) << dump();
  // The last answer can be visible while the spinner still turns, so the snapshot below waits for
  // the top row to settle.
  ASSERT_TRUE(until([&](const auto& rows) { return !Contains(rows[0], "\u25c6"); })) << "the spinner stops\n" << dump();

  const std::vector<std::string> rows = check.Live().Rows();
  EXPECT_TRUE(rows[0].starts_with("Pelk Code 1.4.0  Tessoly")) << dump();
  EXPECT_TRUE(rows[1].starts_with("\u2500\u2500\u2500")) << dump();
  EXPECT_TRUE(any_row(rows, "alpha", "\u2502")) << "the answer's table is drawn as a table\n" << dump();
  EXPECT_TRUE(any_row(rows, "beta", "22")) << dump();
  EXPECT_TRUE(any_row(rows, "read_file", "done")) << "the tool block\n" << dump();
  // Counted from the bottom of 30 rows: the rule is at index 26, the composer at 27, the status
  // line at 28 and the key hints at 29.
  EXPECT_TRUE(rows[kRows - 4].starts_with("\u2500\u2500\u2500")) << "the lower rule above a one-line composer\n"
                                                                 << dump();
  EXPECT_TRUE(rows[kRows - 3].starts_with("\u203a")) << dump();
  EXPECT_TRUE(Contains(rows[kRows - 2], "tokens")) << "the status line\n" << dump();
  EXPECT_TRUE(rows[kRows - 1].starts_with("Enter send/queue")) << dump();
  // The transcript sits on the lower rule: the newest answer is right above it.
  EXPECT_TRUE(Contains(rows[kRows - 5], "The notes say one and two.")) << dump();

  // A narrower window: everything is drawn again at the new size.
  check.ExpectSize(24, 60);
  pelk.Resize(24, 60);
  ASSERT_TRUE(until([&](const auto& shown) {
    // The live screen has 24 rows only after a clearing frame was consumed, so the old, larger
    // screen cannot satisfy this.
    return shown.size() == 24 && Contains(shown[22], "tokens") && shown[23].starts_with("Enter send");
  })) << dump();

  // Without this an empty mismatch could also mean that hardly any frames were compared.
  EXPECT_GT(check.Frames(), 3);
  EXPECT_EQ(check.Mismatch(), "");
  pelk.Write("\x04");
  EXPECT_EQ(pelk.Wait(kPatience), 0);
}

}  // namespace
}  // namespace pelk::testing
