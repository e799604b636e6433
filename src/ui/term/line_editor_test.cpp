/*
 * Drives a LineEditor through a pseudo-terminal and checks both what ReadLine returns and what it
 * leaves on the screen. Start runs ReadLine on a second thread and waits until it is ready; the
 * test then writes key bytes to the pty, and Finish collects the result. A read that was started
 * has to be ended with a key, or its thread would go on waiting. Looks are checked by replaying
 * the pty's output through Screen, a small terminal model, until rows and cursor match. Calls
 * within one test share one editor, so history and leftover keys carry over between them.
 */
#include "ui/term/line_editor.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>
#include <utf8proc.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "i18n/i18n.hpp"
#include "support/pty.hpp"
#include "support/threaded.hpp"
#include "support/wait.hpp"

namespace pelk::ui::term {
namespace {

using namespace std::chrono_literals;
using testing::kPatience;
using testing::Pty;

// ReadLine turns this mode on when it starts and off when it ends, so in the output the two
// sequences mark when a read is ready for keys and when it has let go of the terminal.
constexpr std::string_view kPasteOn = "\x1b[?2004h";
constexpr std::string_view kPasteOff = "\x1b[?2004l";

// Just enough of a terminal to see what the editor leaves on the screen:
// printing with auto-wrap and character widths, CR, LF, cursor moves, erasing.
// Any other sequence or control byte is recorded as a fault.
class Screen {
 public:
  Screen(int rows, int cols) : rows_(rows), cols_(cols), cells_(rows, std::vector<std::string>(cols, " ")) {}

  // Each branch moves `i` past what it took: one byte for a control or malformed byte, a whole
  // code point for text, a whole sequence for ESC. Cursor and cells live in the members, so a
  // later call goes on where the last one stopped.
  void Apply(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
      const auto c = static_cast<unsigned char>(s[i]);
      if (c == 0x1b) {
        i = Escape(s, i);
      } else if (c == '\r') {
        col_ = 0;
        wrap_pending_ = false;
        ++i;
      } else if (c == '\n') {
        // LF goes down but keeps the column, as a terminal does in raw mode; output that relies on
        // LF alone to return to column 0 shows up as a wrong cursor.
        LineFeed();
        ++i;
      } else if (c < 0x20 || c == 0x7f) {
        faults.push_back("control byte " + std::to_string(c));
        ++i;
      } else {
        utf8proc_int32_t cp = 0;
        auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                                  static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
        if (n <= 0) {
          faults.push_back("invalid UTF-8");
          ++i;
          continue;
        }
        if (cp >= 0x80 && cp <= 0x9f) faults.push_back("C1 control");
        Print(std::string(s.substr(i, static_cast<std::size_t>(n))), utf8proc_charwidth(cp));
        i += static_cast<std::size_t>(n);
      }
    }
  }

  /// Row `r` with the halves of wide characters joined and trailing blanks cut.
  [[nodiscard]] std::string Row(int r) const {
    std::string out;
    for (const std::string& cell : cells_[r]) out += cell;
    // On an all-blank row find_last_not_of gives npos, and npos + 1 wraps to 0, so the whole
    // string is erased.
    out.erase(out.find_last_not_of(' ') + 1);
    return out;
  }
  [[nodiscard]] std::pair<int, int> Cursor() const { return {row_, col_}; }
  [[nodiscard]] std::string Dump() const {
    std::string out;
    for (int r = 0; r < rows_; ++r) {
      if (!Row(r).empty()) out += std::to_string(r) + "|" + Row(r) + "|\n";
    }
    return out + "cursor " + std::to_string(row_) + "," + std::to_string(col_);
  }

  std::vector<std::string> faults;

 private:
  void LineFeed() {
    wrap_pending_ = false;
    if (row_ + 1 < rows_) {
      ++row_;
      return;
    }
    cells_.erase(cells_.begin());
    cells_.emplace_back(cols_, " ");
  }

  void Print(const std::string& text, int width) {
    // A combining mark joins the character printed last. That is the cell left of the cursor, or
    // the last column while a wrap is pending, because the cursor then still stands on the cell
    // just written. The loop steps back over the empty second half of a wide character.
    if (width == 0) {
      int at = wrap_pending_ ? cols_ - 1 : std::max(col_ - 1, 0);
      while (at > 0 && cells_[row_][at].empty()) --at;
      cells_[row_][at] += text;
      return;
    }
    // A wide character is not split: in 9 columns, with the cursor at column 8, 8 + 2 is more than
    // 9, so it starts the next row and column 8 stays blank.
    if (wrap_pending_ || col_ + width > cols_) {
      col_ = 0;
      LineFeed();
    }
    cells_[row_][col_] = text;
    // The second half holds an empty string rather than a space, so that Row joins the cells into
    // the original text.
    if (width == 2) cells_[row_][col_ + 1] = "";
    col_ += width;
    // Filling the last column does not move to the next row yet. The cursor stays there with the
    // wrap pending, and the next character of nonzero width does the wrap; CR, LF or an escape
    // sequence cancels it.
    if (col_ >= cols_) {
      col_ = cols_ - 1;
      wrap_pending_ = true;
    }
  }

  void Clear(int row, int from, int to) {
    for (int c = from; c < to; ++c) cells_[row][c] = " ";
  }

  // Handles one sequence starting with ESC at `i` and returns the index after it. Only the `ESC [`
  // form is understood; for anything else just the ESC is skipped and what follows is read as
  // text.
  std::size_t Escape(std::string_view s, std::size_t i) {
    if (i + 1 >= s.size() || s[i + 1] != '[') {
      faults.push_back("lone ESC");
      return i + 1;
    }
    std::size_t j = i + 2;
    while (j < s.size() && ((s[j] >= '0' && s[j] <= '9') || s[j] == ';' || s[j] == '?')) ++j;
    // Output is also looked at while it is still arriving, so a sequence may end halfway.
    // ExpectScreen does not look at faults and replays from the start next time, so such a cut
    // does no harm there.
    if (j >= s.size()) {
      faults.push_back("cut sequence");
      return j;
    }
    const std::string params(s.substr(i + 2, j - i - 2));
    // stoi stops at the first semicolon, so "1;5" counts as 1. A missing number becomes 0, which
    // the cursor moves below raise to one step.
    const int n = params.empty() || params[0] == '?' ? 0 : std::stoi(params);
    wrap_pending_ = false;
    switch (s[j]) {
      case 'A':
        row_ = std::max(row_ - std::max(n, 1), 0);
        break;
      case 'B':
        row_ = std::min(row_ + std::max(n, 1), rows_ - 1);
        break;
      case 'C':
        col_ = std::min(col_ + std::max(n, 1), cols_ - 1);
        break;
      case 'D':
        col_ = std::max(col_ - std::max(n, 1), 0);
        break;
      case 'H':
        row_ = col_ = 0;
        break;
      case 'K':
        Clear(row_, col_, cols_);
        break;
      case 'J':
        if (n == 2) {
          for (int r = 0; r < rows_; ++r) Clear(r, 0, cols_);
        } else {
          Clear(row_, col_, cols_);
          for (int r = row_ + 1; r < rows_; ++r) Clear(r, 0, cols_);
        }
        break;
      case 'h':
      case 'l':
        // Bracketed paste is the one mode the editor may switch; any other mode change counts as a
        // fault.
        if (params != "?2004") faults.push_back("mode " + params);
        break;
      default:
        faults.push_back("sequence " + params + s[j]);
    }
    return j + 1;
  }

  int rows_, cols_;
  std::vector<std::vector<std::string>> cells_;
  int row_ = 0, col_ = 0;
  bool wrap_pending_ = false;
};

using LineResult = Result<std::optional<std::string>>;

// Gives each test its own pty and an editor that uses the terminal side for both keys and drawing.
// The column count is fixed at construction, and the replayed Screen must have the same size or
// wraps would fall in other places.
class LineEditorTest : public ::testing::Test {
 protected:
  static constexpr int kRows = 12;

  explicit LineEditorTest(int cols = 80)
      : pty_(kRows, cols), editor_(pty_.terminal_fd(), pty_.terminal_fd()), cols_(cols) {}

  /// Starts ReadLine and returns once the editor is ready for keys.
  std::future<LineResult> Start() {
    // The future comes from std::async, so its destructor blocks until ReadLine returns. A test
    // that leaves early without ending the read would hang there.
    auto read = std::async(std::launch::async, [this] { return editor_.ReadLine(); });
    EXPECT_TRUE(pty_.WaitFor(kPasteOn, kPatience)) << "the editor did not start reading";
    return read;
  }

  LineResult Finish(std::future<LineResult>& read) {
    // After a timeout Ctrl+C is sent to end the read, since get() would otherwise block for good;
    // the test has already been marked as failed.
    if (read.wait_for(kPatience) != std::future_status::ready) {
      ADD_FAILURE() << "ReadLine did not return; ending it";
      pty_.Write("\x03");
    }
    return read.get();
  }

  /// One whole ReadLine: waits until the editor reads, types `keys`, waits for the result.
  LineResult Type(std::string_view keys) {
    auto read = Start();
    pty_.Write(keys);
    return Finish(read);
  }

  Screen ScreenNow() const {
    Screen s(kRows, Cols());
    s.Apply(pty_.Output());
    return s;
  }

  /// Waits until the screen shows `rows` from the top and the cursor at
  /// `cursor`, looking again each time output arrives; the whole screen on failure.
  void ExpectScreen(const std::vector<std::string>& rows, std::pair<int, int> cursor) {
    // Rebuilds the screen from the output on each look, since a redraw may arrive in pieces and
    // match only at the end. Rows past the listed ones must be blank, which catches remains of an
    // earlier, longer drawing.
    auto shows = [&](const std::string& output) {
      Screen s(kRows, Cols());
      s.Apply(output);
      bool match = s.Cursor() == cursor;
      for (std::size_t r = 0; r < rows.size() && match; ++r) match = s.Row(static_cast<int>(r)) == rows[r];
      for (int r = static_cast<int>(rows.size()); r < kRows && match; ++r) match = s.Row(r).empty();
      return match;
    };
    if (!pty_.WaitUntil(shows, kPatience)) ADD_FAILURE() << "screen:\n" << ScreenNow().Dump();
  }

  int Cols() const { return cols_; }

  // Declared before the editor, so that the pty is built first and destroyed last: the editor uses
  // its descriptor without owning it.
  Pty pty_;
  LineEditor editor_;

 private:
  int cols_ = 80;
};

// A test fixture is built without arguments, so the width comes in as a template parameter, and
// each width gets an alias to serve as its suite name.
template <int kColumns>
class NarrowEditorTest : public LineEditorTest {
 protected:
  NarrowEditorTest() : LineEditorTest(kColumns) {}
};

// Tells the three outcomes of a read apart in failure messages: an error, end of input, and a
// line, which is quoted so that control characters can be seen.
std::string Show(const LineResult& r) {
  if (!r) return "error " + r.error().text();
  if (!r->has_value()) return "end of input";
  return ::testing::PrintToString(**r);
}

PELK_THREADED_SUITE(LineEditorTest);
TEST_F(LineEditorTest, EditingKeysShapeTheReturnedLine) {
  struct Case {
    const char* what;
    std::string keys;
    std::string want;
  };
  // Literals are split after an escape such as "\x1b" when the next letter is a hex digit, because
  // "\x1bb" would be read as one longer escape. In the Up and Down case the cursor goes from
  // column 4 of "cdef" to the end of "ab", x makes it "abx", and Down returns to column 3, so y
  // lands before the f.
  const Case cases[] = {
      {"plain", "hello\r", "hello"},
      {"Ctrl+A inserts at the start", "world\x01hello \r", "hello world"},
      {"arrows and Ctrl+B/F", "ac\x1b[Db\x02\x02\x06\x1b[C\x1b[Cd\r", "abcd"},
      {"Home and End", "bc\x1b[Ha\x1b[Fd\x1bOHx\x1b[4~y\r", "xabcdy"},
      {"Backspace and Delete", "abxc\x7f\x1b[D\x1b[3~\x1b[3~c\r", "abc"},
      {"Ctrl+K", "hello world\x01\x1b[C\x1b[C\x1b[C\x1b[C\x1b[C\x0b\r", "hello"},
      {"Ctrl+U", "hello world\x1b[D\x1b[D\x1b[D\x1b[D\x1b[D\x15\r", "world"},
      {"Ctrl+W", "foo bar  baz\x17\r", "foo bar  "},
      {"Alt+B and Alt+F",
       "one two-three\x1b"
       "b\x1b"
       "bX\x01\x1b"
       "fY\r",
       "oneY Xtwo-three"},
      {"Ctrl+arrows", "one two\x1b[1;5DX\x1b[1;5C\x1b[1;5DY\r", "one YXtwo"},
      {"Alt+Backspace and Alt+D",
       "foo bar baz\x1b\x7f\x01\x1b"
       "d\r",
       " bar "},
      {"Ctrl+D inside a line deletes", "abc\x01\x04\x1b[F\x04\r", "bc"},
      {"control bytes are not text", "a\x07\x1b[15~\x1b[Zb\r", "ab"},
      {"typed C1 and bidi controls are dropped",
       "a\xc2\x9b\xe2\x80\xae"
       "b\r",
       "ab"},
      {"a grapheme goes whole", "ae\xcc\x81\x7fx\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd\x7fy\r", "axy"},
      {"wide characters move one at a time", "\xe6\xbc\xa2\xe5\xad\x97\x1b[Dx\r", "\xe6\xbc\xa2x\xe5\xad\x97"},
      {"tab is kept", "a\tb\r", "a\tb"},
      {"paste is literal and multi-line", "x\x1b[200~line1\r\nline2\x1b[201~\r", "xline1\nline2"},
      {"paste drops control characters", "\x1b[200~a\x1b[31mb\x07\x03\x1b[201~\r", "a[31mb"},
      {"a trailing backslash continues", "first\\\rsecond\\\r\r", "first\nsecond\n"},
      {"a backslash inside stays", "a\\b\r", "a\\b"},
      {"Alt+Enter breaks the line", "a\x1b\rb\r", "a\nb"},
      {"Up and Down move between lines first", "ab\x1b\rcdef\x1b[Ax\x1b[By\r", "abx\ncdeyf"},
      {"Ctrl+K at a line end joins lines", "ab\x1b\rcd\x1b[A\x0b\r", "abcd"},
  };
  for (const Case& c : cases) {
    LineResult got = Type(c.keys);
    ASSERT_TRUE(got && got->has_value()) << c.what << ": " << Show(got);
    EXPECT_EQ(**got, c.want) << c.what;
  }
}

TEST_F(LineEditorTest, CtrlDOnAnEmptyLineAndCtrlCEndInput) {
  // "abc" followed by Ctrl+C shows that text already typed is dropped: no line comes back and, as
  // checked below, nothing enters the history.
  for (std::string_view keys : {"\x04", "abc\x03", "\x03"}) {
    LineResult got = Type(keys);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_FALSE(got->has_value()) << ::testing::PrintToString(std::string(keys));
  }
  EXPECT_TRUE(editor_.History().empty());
}

TEST_F(LineEditorTest, HistoryKeepsLinesWithoutRepeatsAndWalksBackAndForth) {
  for (std::string_view line : {"one\r", "two\r", "two\r", "   \r", "\r"}) ASSERT_TRUE(Type(line));
  EXPECT_EQ(editor_.History(), (std::vector<std::string>{"one", "two"}));

  struct Case {
    std::string keys, want;
  };
  // The order matters, as each case starts from the history the ones before it left. The fourth
  // sees one, two, one, draft: three steps back reach "two" and one forward gives "one", which is
  // added because the entry before it is "draft". The second adds nothing, since "one" was already
  // the last entry.
  const Case cases[] = {
      {"\x1b[A\x1b[A\r", "one"},                          // history: one two one
      {"\x1b[A\x1b[A\x1b[A\x1b[A\x1b[A\x1b[A\r", "one"},  // stops at the oldest
      {"dra\x1b[A\x1b[A\x1b[B\x1b[Bft\r", "draft"},       // the new line comes back
      {"\x10\x10\x10\x0e\r", "one"},                      // Ctrl+P/N
      {"a\x1b\rb\r", "a\nb"},
      {"\x1b[A\x1b[A\x1b[Ax\r", "onex"},  // within the multi-line entry first, then older
  };
  for (const Case& c : cases) {
    LineResult got = Type(c.keys);
    ASSERT_TRUE(got && got->has_value()) << Show(got);
    EXPECT_EQ(**got, c.want) << ::testing::PrintToString(c.keys);
  }
  EXPECT_EQ(editor_.History(), (std::vector<std::string>{"one", "two", "one", "draft", "one", "a\nb", "onex"}));
}

TEST_F(LineEditorTest, KeysTypedAheadAreKeptForTheNextLine) {
  // Six bytes are written at once and the line ends after the second, so "b" and the three bytes
  // of Up are left for the next read.
  LineResult first = Type("a\rb\x1b[A");
  ASSERT_TRUE(first && first->has_value());
  EXPECT_EQ(**first, "a");
  LineResult second = Type("\r");
  ASSERT_TRUE(second && second->has_value());
  EXPECT_EQ(**second, "a");  // "b" was replaced by Up, which already saw "a" in the history
}

TEST_F(LineEditorTest, KeysTypedBetweenReadsCountCtrlDIncluded) {
  struct Case {
    std::string between;
    std::optional<std::string> want;  // nullopt: end of input
  };
  const Case cases[] = {{"\x04", std::nullopt}, {"typed\r", "typed"}};
  for (const Case& c : cases) {
    ASSERT_TRUE(Type("x\r"));
    // No read is running: the terminal edits lines itself. Once it holds a
    // whole line (the end-of-file key makes one too) its side is readable.
    ASSERT_TRUE(pty_.Attributes().Canonical());
    pty_.Write(c.between);
    pollfd p{pty_.terminal_fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, static_cast<int>(kPatience.count())), 1) << "the terminal never completed the line";
    // Types nothing, so only the bytes sent between the reads can end this one.
    LineResult got = Type("");
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.want) << ::testing::PrintToString(c.between);
  }
}

TEST_F(LineEditorTest, ALoneEscapeTimesOutInsteadOfTakingTheNextKey) {
  auto read = Start();
  pty_.Write("ab");
  EXPECT_TRUE(pty_.WaitFor("\u203a ab", kPatience)) << pty_.Output();
  pty_.Write("\x1b");
  // A lone ESC is held back until its time runs out; then, taken as Escape,
  // it is handled like any key and the line is drawn again. Only after that
  // may the next key come, or it would make Alt+c with the ESC.
  EXPECT_TRUE(pty_.WaitFor("\u203a ab", kPatience)) << pty_.Output();
  pty_.Write("c\r");
  LineResult got = Finish(read);
  ASSERT_TRUE(got && got->has_value()) << Show(got);
  EXPECT_EQ(**got, "abc");
}

TEST_F(LineEditorTest, TheTerminalModeIsRawOnlyWhileReading) {
  const auto before = pty_.Attributes();
  for (std::string_view ending : {"x\r", "\x04", "\x03"}) {
    auto read = Start();
    // Start has returned, so raw mode is already on, and the editor stays blocked waiting for a
    // key while the attributes are read.
    const auto during = pty_.Attributes();
    EXPECT_FALSE(during.Echo() || during.Canonical() || during.signal_keys());
    pty_.Write(ending);
    ASSERT_TRUE(Finish(read));
    EXPECT_EQ(pty_.Attributes(), before) << ::testing::PrintToString(std::string(ending));
    EXPECT_TRUE(pty_.WaitFor(kPasteOff, kPatience));
  }
}

TEST(LineEditor, NoTerminalIsTheNoTtyError) {
  // A pipe is not a terminal, so ReadLine fails at once with ENOTTY and can be called directly,
  // without a second thread.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  LineEditor editor(fds[0], fds[1]);
  LineResult got = editor.ReadLine();
  ::close(fds[0]);
  ::close(fds[1]);
  ASSERT_FALSE(got);
  EXPECT_EQ(errdefs::CodeOf(got.error()), errdefs::codes::kNoTty);
  EXPECT_EQ(got.error().message, T("repl.no_tty"));
  EXPECT_EQ(errdefs::ErrnoOf(got.error()), ENOTTY);
}

TEST_F(LineEditorTest, UnsafeTextNeverReachesTheScreen) {
  auto read = Start();
  // Mixes a colour sequence, a title sequence, a two-byte C1 control and a typed bidi override.
  // Only their printable characters remain: 16 of them after the 2-column prompt put the cursor at
  // column 18.
  pty_.Write("\x1b[200~\x1b[31mred\x07\x1b]0;title\x07\xc2\x9b\x1b[201~\xe2\x80\xae!");
  ExpectScreen({"\u203a [31mred]0;title!"}, {0, 18});
  pty_.Write("\r");
  ASSERT_TRUE(Finish(read));
  const Screen s = ScreenNow();
  EXPECT_TRUE(s.faults.empty()) << ::testing::PrintToString(s.faults);
}

TEST_F(LineEditorTest, MultiLineEntriesAreIndentedUnderThePrompt) {
  auto read = Start();
  // Up from the end of "second" stops at the end of the shorter "first", at column 2 + 5 = 7.
  // Enter then has to leave the cursor below the last row, not below the row it was on.
  pty_.Write("\x1b[200~first\nsecond\x1b[201~\x1b[A");
  ExpectScreen({"\u203a first", "  second"}, {0, 7});
  pty_.Write("\r");
  ASSERT_TRUE(Finish(read));
  ExpectScreen({"\u203a first", "  second"}, {2, 0});
}

TEST_F(LineEditorTest, CtrlLClearsTheScreenAndRedrawsTheLine) {
  ASSERT_TRUE(Type("earlier\r"));
  auto read = Start();
  pty_.Write("abc\t");
  // The tab fills columns 5 to 8, so the cursor stands at 9 although the row's text, with trailing
  // blanks cut, ends after "abc".
  ExpectScreen({"\u203a earlier", "\u203a abc"}, {1, 9});
  pty_.Write("\x0c");
  ExpectScreen({"\u203a abc"}, {0, 9});
  pty_.Write("\x03");
  ASSERT_TRUE(Finish(read));
}

using TenColumns = NarrowEditorTest<10>;

PELK_THREADED_SUITE(TenColumns);
TEST_F(TenColumns, LongLinesWrapAndRedrawInPlace) {
  auto read = Start();
  pty_.Write("abcdefgh");  // exactly fills the first row after the prompt
  // Screen by itself would leave the cursor on the last column with a wrap pending, so (1, 0)
  // shows that the editor forces the wrap.
  ExpectScreen({"\u203a abcdefgh"}, {1, 0});
  pty_.Write("ijklmnopqrst");
  ExpectScreen({"\u203a abcdefgh", "ijklmnopqr", "st"}, {2, 2});
  pty_.Write("\x01");
  ExpectScreen({"\u203a abcdefgh", "ijklmnopqr", "st"}, {0, 2});
  pty_.Write("\x0b");  // the two rows below must not stay behind
  ExpectScreen({"\u203a"}, {0, 2});
  pty_.Write("wxyz\x1b[D\x1b[D");
  ExpectScreen({"\u203a wxyz"}, {0, 4});
  pty_.Write("\r");
  LineResult got = Finish(read);
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ(**got, "wxyz");
  ExpectScreen({"\u203a wxyz"}, {1, 0});
}

using NineColumns = NarrowEditorTest<9>;

PELK_THREADED_SUITE(NineColumns);
TEST_F(NineColumns, WideCharactersTakeTwoColumnsAndDoNotSplitAcrossRows) {
  auto read = Start();
  // 漢字漢字: the fourth would need columns 8 and 9 of a 9-column row.
  pty_.Write("\xe6\xbc\xa2\xe5\xad\x97\xe6\xbc\xa2\xe5\xad\x97");
  ExpectScreen({"\u203a \xe6\xbc\xa2\xe5\xad\x97\xe6\xbc\xa2", "\xe5\xad\x97"}, {1, 2});
  pty_.Write("\x1b[D");
  ExpectScreen({"\u203a \xe6\xbc\xa2\xe5\xad\x97\xe6\xbc\xa2", "\xe5\xad\x97"}, {1, 0});
  pty_.Write("\x1b[D");
  ExpectScreen({"\u203a \xe6\xbc\xa2\xe5\xad\x97\xe6\xbc\xa2", "\xe5\xad\x97"}, {0, 6});
  // A combining mark takes no column of its own.
  pty_.Write("\x1b[He\xcc\x81");
  // The row is now exactly full: 2 for the prompt, 1 for the e with its accent and 6 for three
  // wide characters. The fourth stays on the next row.
  ExpectScreen({"\u203a e\xcc\x81\xe6\xbc\xa2\xe5\xad\x97\xe6\xbc\xa2", "\xe5\xad\x97"}, {0, 3});
  pty_.Write("\x03");
  ASSERT_TRUE(Finish(read));
}

}  // namespace
}  // namespace pelk::ui::term
