#include "ui/term/line_editor.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <deque>
#include <utility>

#include "i18n/i18n.hpp"
#include "i18n/utf8.hpp"
#include "platform/rawmode.hpp"
#include "platform/terminal.hpp"
#include "ui/ansi.hpp"
#include "ui/term/io.hpp"
#include "ui/term/keys.hpp"
#include "ui/text.hpp"

namespace pelk::ui::term {
namespace {

constexpr std::string_view kPasteOn = "\x1b[?2004h";
constexpr std::string_view kPasteOff = "\x1b[?2004l";
constexpr std::string_view kClearBelow = "\x1b[J";
constexpr std::string_view kClearScreen = "\x1b[H\x1b[2J";
constexpr int kDefaultWidth = 80;
constexpr int kTabWidth = 4;
// How long a lone ESC waits for the rest of its sequence. A local terminal
// sends a sequence in one write; the margin is for slow remote links.
constexpr int kEscapeTimeoutMs = 100;

std::string CursorUp(int n) { return "\x1b[" + std::to_string(n) + "A"; }
std::string CursorRight(int n) { return "\x1b[" + std::to_string(n) + "C"; }

std::string ToUtf8(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t cp : s) i18n::AppendUtf8(out, cp);
  return out;
}

// What may enter the buffer: characters the terminal may show as they are,
// tab and line feed included. Invalid bytes are dropped.
std::u32string Insertable(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    i18n::Decoded d = i18n::DecodeOne(text.substr(i));
    if (d.valid && SafeTerminalRune(d.cp)) out += d.cp;
    i += d.len;
  }
  return out;
}

bool IsWordRune(char32_t cp) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

bool IsSpace(char32_t cp) {
  return cp == ' ' || cp == '\t' || cp == '\n' ||
         utf8proc_category(static_cast<utf8proc_int32_t>(cp)) == UTF8PROC_CATEGORY_ZS;
}

// The screen picture of the prompt and buffer: one string per terminal row.
// Rows are broken here rather than by the terminal's own wrapping, so the
// position of every character is known and a wide character that does not fit
// at the end of a row moves to the next one, as terminals do.
struct Layout {
  std::vector<std::string> rows;
  int cursor_row = 0;
  int cursor_col = 0;
  bool cursor_on_extra_row = false;  // the text fills its last row; the cursor starts the next
};

Layout LayOut(std::string_view prompt, int prompt_width, std::u32string_view buf, std::size_t cursor, int width) {
  Layout l;
  l.rows.emplace_back(prompt);
  int row = 0;
  int col = prompt_width;
  // Later lines of a multi-line entry line up under the first.
  const int indent = prompt_width < width ? prompt_width : 0;
  auto new_row = [&] {
    l.rows.emplace_back();
    ++row;
    col = 0;
  };
  auto mark = [&](std::size_t i) {
    if (i != cursor) return;
    l.cursor_row = row;
    l.cursor_col = std::min(col, width - 1);
  };
  for (std::size_t i = 0; i < buf.size();) {
    const char32_t c = buf[i];
    if (c == '\n') {
      mark(i++);
      new_row();
      l.rows.back().append(static_cast<std::size_t>(indent), ' ');
      col = indent;
      continue;
    }
    if (c == '\t') {
      for (int k = 0; k < kTabWidth; ++k) {
        if (col >= width) new_row();
        if (k == 0) mark(i);
        l.rows.back() += ' ';
        ++col;
      }
      ++i;
      continue;
    }
    // A cluster is drawn whole: a wide one that does not fit moves to the next row.
    const std::size_t end = ClusterEnd(buf, i);
    const int w = ClusterWidth(buf.substr(i, end - i));
    if (w > 0 && col + w > width && col > 0) new_row();
    for (; i < end; ++i) {
      mark(i);
      i18n::AppendUtf8(l.rows.back(), buf[i]);
    }
    col += w;
  }
  if (cursor >= buf.size()) {
    if (col >= width) {
      new_row();
      l.cursor_on_extra_row = true;
    }
    l.cursor_row = row;
    l.cursor_col = col;
  }
  // The buffer holds only safe characters already; this keeps it that way
  // whatever changes above.
  for (std::string& r : l.rows) r = StripUnsafeTerminalRunes(r);
  return l;
}

}  // namespace

struct LineEditor::Impl {
  enum class Outcome { kContinue, kAccept, kEnd };

  int in;
  int out;
  std::string prompt;
  int prompt_width;
  std::vector<std::string> history;
  Decoder decoder;
  std::deque<KeyEvent> queued;  // decoded keys not yet handled; kept between reads

  // The line being read.
  std::u32string buf;
  std::size_t cursor = 0;
  std::size_t history_pos = 0;  // history.size() while on the new line
  std::u32string draft;         // the new line, kept while walking the history
  bool clear_screen = false;
  int cursor_row = 0;  // of the last drawing, counted from its first row
  bool on_extra_row = false;

  Impl(int input, int output, std::string p)
      : in(input), out(output), prompt(StripUnsafeTerminalRunes(p)), prompt_width(DisplayWidth(prompt)) {}

  void begin() {
    buf.clear();
    cursor = 0;
    history_pos = history.size();
    draft.clear();
    clear_screen = false;
    cursor_row = 0;
    on_extra_row = false;
  }

  int Width() const {
    int w = platform::TerminalColumns(out);
    if (w <= 0) w = platform::TerminalColumns(in);
    if (w <= 0) w = kDefaultWidth;
    return std::max(w, 2);
  }

  void Draw(std::string& o) {
    const int w = Width();
    const Layout l = LayOut(prompt, prompt_width, buf, cursor, w);
    if (clear_screen) {
      o += kClearScreen;
      clear_screen = false;
    } else {
      if (cursor_row > 0) o += CursorUp(cursor_row);
      o += '\r';
      o += kClearBelow;
    }
    for (std::size_t r = 0; r < l.rows.size(); ++r) {
      if (r > 0) o += "\r\n";
      o += l.rows[r];
    }
    const int last = static_cast<int>(l.rows.size()) - 1;
    if (last > l.cursor_row) o += CursorUp(last - l.cursor_row);
    o += '\r';
    if (l.cursor_col > 0) o += CursorRight(l.cursor_col);
    cursor_row = l.cursor_row;
    on_extra_row = l.cursor_on_extra_row;
  }

  // Leaves the whole entry on screen and the cursor at the start of the row below.
  void Finish(std::string& o) {
    cursor = buf.size();
    Draw(o);
    if (!on_extra_row) o += "\r\n";
    cursor_row = 0;
  }

  void Remember(const std::string& line) {
    if (std::all_of(line.begin(), line.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n'; })) return;
    if (!history.empty() && history.back() == line) return;
    history.push_back(line);
  }

  std::size_t LineStart(std::size_t i) const {
    if (i == 0) return 0;
    std::size_t p = buf.rfind(U'\n', i - 1);
    return p == std::u32string::npos ? 0 : p + 1;
  }

  std::size_t LineEnd(std::size_t i) const {
    std::size_t p = buf.find(U'\n', i);
    return p == std::u32string::npos ? buf.size() : p;
  }

  std::size_t NextBoundary(std::size_t i) const { return ClusterEnd(buf, i); }

  // Clusters never span a line break, so the walk starts at the line's start.
  std::size_t PrevBoundary(std::size_t i) const {
    if (i == 0) return 0;
    std::size_t b = LineStart(i - 1);
    for (;;) {
      std::size_t n = NextBoundary(b);
      if (n >= i) return b;
      b = n;
    }
  }

  int Columns(std::size_t from, std::size_t to) const {
    int c = 0;
    for (std::size_t i = from; i < to;) {
      const std::size_t end = std::min(ClusterEnd(buf, i), to);
      c += buf[i] == '\t' ? kTabWidth : ClusterWidth(std::u32string_view(buf).substr(i, end - i));
      i = end;
    }
    return c;
  }

  void Insert(std::u32string_view text) {
    buf.insert(cursor, text);
    cursor += text.size();
  }

  void Erase(std::size_t from, std::size_t to) {
    buf.erase(from, to - from);
    cursor = from;
  }

  std::size_t WordLeft() const {
    std::size_t p = cursor;
    while (p > 0 && !IsWordRune(buf[p - 1])) --p;
    while (p > 0 && IsWordRune(buf[p - 1])) --p;
    return p;
  }

  std::size_t WordRight() const {
    std::size_t p = cursor;
    while (p < buf.size() && !IsWordRune(buf[p])) ++p;
    while (p < buf.size() && IsWordRune(buf[p])) ++p;
    return p;
  }

  // Ctrl+W: back over blanks, then over everything up to the previous blank.
  std::size_t BlankWordLeft() const {
    std::size_t p = cursor;
    while (p > 0 && IsSpace(buf[p - 1])) --p;
    while (p > 0 && !IsSpace(buf[p - 1])) --p;
    return p;
  }

  // Up and Down within a multi-line entry, keeping the column where possible.
  bool MoveVertically(int direction) {
    const std::size_t start = LineStart(cursor);
    std::size_t target_start, target_end;
    if (direction < 0) {
      if (start == 0) return false;
      target_end = start - 1;
      target_start = LineStart(target_end);
    } else {
      const std::size_t end = LineEnd(cursor);
      if (end == buf.size()) return false;
      target_start = end + 1;
      target_end = LineEnd(target_start);
    }
    const int goal = Columns(start, cursor);
    std::size_t p = target_start;
    int col = 0;
    while (p < target_end) {
      const std::size_t q = NextBoundary(p);
      const int w = Columns(p, q);
      if (col + w > goal) break;
      col += w;
      p = q;
    }
    cursor = p;
    return true;
  }

  void HistoryBack() {
    if (history_pos == 0) return;
    if (history_pos == history.size()) draft = buf;
    --history_pos;
    buf = Insertable(history[history_pos]);
    cursor = buf.size();
  }

  void HistoryForward() {
    if (history_pos >= history.size()) return;
    ++history_pos;
    buf = history_pos == history.size() ? draft : Insertable(history[history_pos]);
    cursor = buf.size();
  }

  Outcome Control(char32_t letter) {
    switch (letter) {
      case 'a':
        cursor = LineStart(cursor);
        break;
      case 'e':
        cursor = LineEnd(cursor);
        break;
      case 'b':
        cursor = PrevBoundary(cursor);
        break;
      case 'f':
        cursor = NextBoundary(cursor);
        break;
      case 'k': {
        // At the end of a line, Ctrl+K joins the next one to it.
        const std::size_t end = LineEnd(cursor);
        Erase(cursor, end == cursor && end < buf.size() ? end + 1 : end);
        break;
      }
      case 'u':
        Erase(LineStart(cursor), cursor);
        break;
      case 'w':
        Erase(BlankWordLeft(), cursor);
        break;
      case 'd':
        if (buf.empty()) return Outcome::kEnd;
        Erase(cursor, NextBoundary(cursor));
        break;
      case 'c':
        return Outcome::kEnd;
      case 'l':
        clear_screen = true;
        break;
      case 'p':
        if (!MoveVertically(-1)) HistoryBack();
        break;
      case 'n':
        if (!MoveVertically(1)) HistoryForward();
        break;
      default:
        break;
    }
    return Outcome::kContinue;
  }

  void Alt(char32_t letter) {
    switch (letter) {
      case 'b':
        cursor = WordLeft();
        break;
      case 'f':
        cursor = WordRight();
        break;
      case 'd':
        Erase(cursor, WordRight());
        break;
      default:
        break;
    }
  }

  Outcome Handle(const KeyEvent& ev) {
    const bool plain = ev.mods == 0;
    const bool word = (ev.mods & (kCtrl | kAlt)) != 0;
    switch (ev.key) {
      case Key::kRune:
        if (ev.mods == kCtrl) return Control(ev.rune);
        if (ev.mods == kAlt)
          Alt(ev.rune);
        else if ((ev.mods & ~kShift) == 0 && SafeTerminalRune(ev.rune))
          Insert(std::u32string_view(&ev.rune, 1));
        break;
      case Key::kEnter:
        if (ev.mods == kAlt) {
          Insert(U"\n");
        } else if (!buf.empty() && buf.back() == U'\\') {
          buf.back() = U'\n';
          cursor = buf.size();
        } else {
          return Outcome::kAccept;
        }
        break;
      case Key::kTab:
        if (plain) Insert(U"\t");
        break;
      case Key::kBackspace:
        Erase(ev.mods & kAlt ? WordLeft() : PrevBoundary(cursor), cursor);
        break;
      case Key::kDelete:
        Erase(cursor, NextBoundary(cursor));
        break;
      case Key::kLeft:
        cursor = word ? WordLeft() : PrevBoundary(cursor);
        break;
      case Key::kRight:
        cursor = word ? WordRight() : NextBoundary(cursor);
        break;
      case Key::kHome:
        cursor = LineStart(cursor);
        break;
      case Key::kEnd:
        cursor = LineEnd(cursor);
        break;
      case Key::kUp:
        if (!MoveVertically(-1)) HistoryBack();
        break;
      case Key::kDown:
        if (!MoveVertically(1)) HistoryForward();
        break;
      case Key::kPaste:
        Insert(Insertable(ev.text));
        break;
      default:
        break;
    }
    return Outcome::kContinue;
  }
};

LineEditor::LineEditor(int input, int output, std::string prompt)
    : impl_(std::make_unique<Impl>(input, output, std::move(prompt))) {}
LineEditor::~LineEditor() = default;
LineEditor::LineEditor(LineEditor&&) noexcept = default;
LineEditor& LineEditor::operator=(LineEditor&&) noexcept = default;

const std::vector<std::string>& LineEditor::History() const { return impl_->history; }

Result<std::optional<std::string>> LineEditor::ReadLine() {
  Impl& s = *impl_;
  // Keys typed since the last line met the terminal's own line editing. The
  // lines it completed are taken as typed, and the end-of-file key, which it
  // keeps as a NUL byte that raw mode would hand over as Ctrl+Space, becomes
  // Ctrl+D again. A terminal that cannot be read is reported just below.
  if (auto cooked = detail::TakeCookedLines(s.in)) {
    for (const detail::CookedLine& line : *cooked) {
      std::vector<KeyEvent> events;
      s.decoder.Feed(line.bytes, events);
      for (KeyEvent& ev : events) s.queued.push_back(std::move(ev));
      if (line.eof) s.queued.push_back(KeyEvent{.key = Key::kRune, .rune = U'd', .mods = kCtrl});
    }
  }
  auto raw = platform::RawMode::Enter(s.in, s.out, kPasteOff);
  if (!raw) {
    return std::unexpected(errdefs::Wrap(errdefs::codes::kNoTty, T("repl.no_tty"),
                                         errdefs::FromErrno("raw terminal mode", raw.error().errnum)));
  }
  s.begin();
  std::string o(kPasteOn);
  s.Draw(o);
  platform::WriteAll(s.out, o);

  bool input_ended = false;
  for (;;) {
    o.clear();
    auto outcome = Impl::Outcome::kContinue;
    bool handled = false;
    while (!s.queued.empty() && outcome == Impl::Outcome::kContinue) {
      const KeyEvent ev = std::move(s.queued.front());
      s.queued.pop_front();
      outcome = s.Handle(ev);
      handled = true;
    }
    if (outcome == Impl::Outcome::kContinue && input_ended) outcome = Impl::Outcome::kEnd;
    if (outcome != Impl::Outcome::kContinue) {
      s.Finish(o);
      platform::WriteAll(s.out, o);
      if (outcome == Impl::Outcome::kEnd) return std::optional<std::string>();
      std::string line = ToUtf8(s.buf);
      s.Remember(line);
      return line;
    }
    // One drawing per batch of keys: a paste or fast typing redraws once.
    if (handled) {
      s.Draw(o);
      platform::WriteAll(s.out, o);
    }

    auto input = detail::ReadInput(s.in, s.decoder.Pending() ? kEscapeTimeoutMs : -1);
    if (!input) {
      platform::WriteAll(s.out, "\r\n");
      return std::unexpected(errdefs::Wrap(errdefs::codes::kNoTty, T("term.read_failed"), std::move(input).error()));
    }
    std::vector<KeyEvent> events;
    switch (input->status) {
      case detail::ReadStatus::kData:
        s.decoder.Feed(input->bytes, events);
        break;
      case detail::ReadStatus::kTimeout:
        s.decoder.Flush(events);
        break;
      case detail::ReadStatus::kEnd:
        s.decoder.Flush(events);
        input_ended = true;
        break;
    }
    for (KeyEvent& ev : events) s.queued.push_back(std::move(ev));
  }
}

}  // namespace pelk::ui::term
