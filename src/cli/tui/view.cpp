/*
 * Draws the model's state as the text of one frame: header, transcript, composer, status line and
 * key hints, with a rule on either side of the transcript. Assemble fixes that layout and takes
 * the transcript from a callable, so RenderFrame, which draws every block afresh, and FrameCache,
 * which keeps drawn lines between frames, share the rest. Both routes cut the same window of
 * lines, counted back from the bottom by the scroll, and must agree on their result. Raw text
 * passes through FrameText before it is styled, and wrapping usually follows styling.
 */
#include "cli/tui/view.hpp"

#include <algorithm>
#include <filesystem>
#include <tuple>

#include "i18n/i18n.hpp"
#include "i18n/utf8.hpp"
#include "input/resume.hpp"
#include "markdown/markdown.hpp"
#include "pelk/version.hpp"
#include "ui/ansi.hpp"
#include "ui/text.hpp"

namespace pelk::cli::tui {
namespace {

constexpr std::string_view kAnswerLabel = "Pelk";
constexpr std::string_view kEllipsis = "\u2026";
constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kReverse = "\x1b[7m";
// Ends reverse video only, so other styles around the cursor stay on, which a full reset would not
// allow.
constexpr std::string_view kReverseOff = "\x1b[27m";

// `more` is taken by value and its strings are moved out: a temporary costs no string copies, and
// a named vector passed in stays whole.
void Append(std::vector<std::string>& to, std::vector<std::string> more) {
  to.insert(to.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

// Styled spans end in a full reset; the palette's text and canvas colours
// come back right after it, or a raised background would be lost.
std::string RestoreAfterResets(std::string_view text, const theme::Styler& styler) {
  const std::string restore = styler.Restore();
  if (restore.empty() || text.find(kReset) == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size() + 64);
  std::size_t start = 0;
  // Each round copies up to and including one reset and puts the restore sequence behind it; the
  // text after the last reset is appended below the loop.
  for (std::size_t at; (at = text.find(kReset, start)) != std::string_view::npos; start = at + kReset.size()) {
    out.append(text.substr(start, at + kReset.size() - start));
    out += restore;
  }
  out.append(text.substr(start));
  return out;
}

// Text that sanitising would leave as it is; only such text may be rendered
// a line at a time, since escape sequences can span lines.
bool Clean(std::string_view text) {
  for (unsigned char c : text) {
    // An escape or a non-ASCII byte cannot be judged alone, so the whole text is sanitised and
    // compared once. Plain ASCII never pays for that.
    if (c == 0x1b || c >= 0x80) return ui::SanitizeTerminalText(text) == text;
    if (c < 0x20 && c != '\t' && c != '\n') return false;
  }
  return true;
}

// Trailing slashes go first because filename() of a path ending in one is empty: "/home/work/"
// gives "work". A lone "/" is kept by the loop and gives an empty name.
std::string BaseName(const std::string& path) {
  std::string_view p = path;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  return std::filesystem::path(std::string(p)).filename().string();
}

// Leaves a margin of two columns but never goes under 12: 80 gives 78, and 10 gives 12.
int Inner(int width) { return std::max(width - 2, 12); }

// Copies only what the body of a block reads. The task fields, the source and the revision stay at
// their defaults, so a tool's header has to be drawn from the original block.
Block Sanitised(const Block& b) {
  Block out;
  out.kind = b.kind;
  out.text = FrameText(b.text);
  out.name = FrameText(b.name);
  out.summary = FrameText(b.summary);
  out.preview = FrameText(b.preview);
  out.result = FrameText(b.result);
  out.state = b.state;
  out.started = b.started;
  out.finished = b.finished;
  out.markdown = b.markdown;
  return out;
}

// A tool's lines after its header; `b` is sanitised.
std::vector<std::string> ToolBody(const Block& b, int width, const theme::Styler& st) {
  std::vector<std::string> lines;
  // The two-space indent is part of the text being wrapped, so it counts against this width.
  const int narrow = std::max(width - 2, 8);
  if (!b.preview.empty()) Append(lines, RenderPreview(b.preview, narrow, st));
  if (!b.result.empty()) Append(lines, WrapStyled("  " + st.Muted("\u00b7 " + b.result), narrow));
  if (!b.text.empty()) Append(lines, WrapStyled("  " + st.Error(b.text), narrow));
  return lines;
}

// Every block but a tool's header; `b` is sanitised.
std::vector<std::string> BlockBody(const State& s, const Block& b, int width) {
  const theme::Styler& st = s.styler;
  const int inner = Inner(width);
  std::vector<std::string> lines;
  switch (b.kind) {
    case BlockKind::kUser:
      lines.push_back(st.Bold(T("tui.you")));
      // An attached image is named, not spelled out in the request.
      if (!b.summary.empty()) {
        // Wrapped two columns short of the inner width to leave room for the indent.
        for (const std::string& line : WrapPlain(b.summary, inner - 2)) lines.push_back("  " + st.Muted(line));
      }
      // The text is left out only when it is empty and an image line already stands for the
      // request.
      if (!b.text.empty() || b.summary.empty()) {
        // Padding goes past the wrap width so that the raised strip reaches the right edge: at
        // width 80 the text wraps at 76, is padded to 78 and starts after the two-column indent.
        for (const std::string& line : WrapPlain(b.text, inner - 2))
          lines.push_back("  " + Raised(line, width - 2, st));
      }
      break;
    case BlockKind::kAssistant:
      lines.push_back(st.Bold(kAnswerLabel));
      // The finished renderer gets the model's width and takes off the margin itself, while the
      // streaming one gets the inner width.
      Append(lines,
             b.markdown ? RenderFinishedAnswer(b.text, s.width, st) : RenderStreamingMarkdown(b.text, inner, st));
      break;
    case BlockKind::kTool:
      lines = ToolBody(b, inner, st);
      break;
    case BlockKind::kInfo:
      lines = WrapStyled(b.text, inner);
      break;
    case BlockKind::kNotice:
      lines = WrapStyled(st.Muted(b.text), inner);
      break;
    case BlockKind::kError:
      lines = WrapStyled(st.Error(T("tui.error") + ": ") + b.text, inner);
      break;
  }
  return lines;
}

// The confirmation or session picker below the blocks.
std::vector<std::string> Overlays(const State& s, int width, bool lines_above) {
  const theme::Styler& st = s.styler;
  std::vector<std::string> lines;
  if (!s.questions.empty()) {
    // A blank line separates this from what is above it, but none is added at the very top. A
    // question drawn here counts as something above for the picker that follows.
    if (lines_above) lines.emplace_back();
    const State::PendingConfirmation& q = s.questions.front();
    // A child agent's question says whose it is.
    const std::string asker = q.source.empty() ? std::string() : st.Muted("[" + FrameText(q.source) + "] ");
    Append(lines, WrapStyled(asker + st.Bold(FrameText(q.question)) + " " + st.Muted(T("confirm.options")), width));
    Append(lines, WrapStyled(st.Muted(T("tui.confirm_hint")), width));
    lines_above = true;
  }
  if (s.resume) {
    if (lines_above) lines.emplace_back();
    // Wrapped before styling, so that every line keeps the style.
    for (const std::string& line : WrapStyled(T("resume.title"), width)) lines.push_back(st.Bold(line));
    const session::Picker& picker = s.resume->picker;
    const auto& items = picker.Items();
    const int room = width < 13 ? 12 : width;
    // The page stops at the end of the list: with 7 sessions, Top() 5 and a page of 5, indexes 5
    // and 6 are drawn, numbered 6 and 7.
    const int end = std::min(picker.Len(), picker.Top() + picker.PageSize());
    for (int i = std::max(picker.Top(), 0); i < end; ++i) {
      const std::string row = FrameText(input::FormatResumeRow(i + 1, items[static_cast<std::size_t>(i)]));
      // The unselected rows get two spaces where the selected one has its mark, so the columns
      // line up. Rows are cut rather than wrapped, which keeps one session to a line.
      const std::string drawn = i == picker.Cursor() ? "\u203a " + st.Bold(st.Selected(row)) : "  " + row;
      lines.push_back(ui::Truncate(drawn, room, kEllipsis));
    }
    for (const std::string& line : WrapStyled(T("resume.hint"), width)) lines.push_back(st.Muted(line));
  }
  return lines;
}

std::string EmptyHint(const State& s, int width) {
  return ui::Truncate(s.styler.Muted(T("resume.empty_hint")), width, kEllipsis);
}

// The visible part of `count` lines, as the first index and how many.
std::pair<std::size_t, std::size_t> Window(std::size_t count, int height, int scroll) {
  const std::size_t h = static_cast<std::size_t>(height);
  // `scroll` counts lines back from the last page and stops at the top. For 100 lines, height 20
  // and scroll 5, `bottom` is 80 and the window is 20 lines from index 75. With only 7 lines it is
  // all 7 from index 0. The height must not be negative, as it is cast to an unsigned type.
  const std::size_t bottom = count > h ? count - h : 0;
  const std::size_t back = static_cast<std::size_t>(std::max(scroll, 0));
  const std::size_t first = bottom > back ? bottom - back : 0;
  return {first, std::min(h, count - first)};
}

std::string Header(const State& s, int width) {
  const theme::Styler& st = s.styler;
  std::string line = st.Bold(kProduct) + " " + std::string(pelk::kVersion) + "  " + st.Muted(kMaker);
  // The spinner's label comes last, so a narrow terminal cuts it before the product and version.
  if (!s.spinner.empty()) line += "  " + st.Live("\u25c6") + " " + st.Muted(FrameText(s.spinner));
  return ui::Truncate(line, width, kEllipsis);
}

int TranscriptHeight(const State& s, int composer_lines) {
  // The 5 are the header, the two rules, the status line and the hints. A height of 24 with a
  // one-line composer leaves 18. Heights under 8 count as 8, and the transcript keeps at least 2
  // lines, so Window never gets a negative height.
  return std::max(std::max(s.height, 8) - composer_lines - 5, 2);
}

template <typename TranscriptFn>
std::string Assemble(const State& s, TranscriptFn&& transcript) {
  const int width = std::max(s.width, 20);
  // The composer is drawn before the transcript because its number of lines decides how much
  // height the transcript gets.
  const std::vector<std::string> composer = RenderComposer(s, width);
  const int height = TranscriptHeight(s, static_cast<int>(composer.size()));
  const std::string rule = s.styler.Rule([&] {
    std::string r;
    for (int i = 0; i < width; ++i) r += "\u2500";
    return r;
  }());
  std::string frame = Header(s, width);
  frame += '\n';
  // Line feeds are written before each further line, not after it, so the frame does not end in
  // one, which would add an empty row.
  frame += rule;
  for (const std::string& line : transcript(width, height)) {
    frame += '\n';
    frame += line;
  }
  frame += '\n';
  frame += rule;
  for (const std::string& line : composer) {
    frame += '\n';
    frame += line;
  }
  frame += '\n';
  frame += RenderStatus(s, width);
  frame += '\n';
  frame += ui::Truncate(s.styler.Muted(T("tui.hints")), width, kEllipsis);
  return frame;
}

}  // namespace

// Meant for raw text, before styling: sanitising deals with escape sequences, and those are what
// the styler adds.
std::string FrameText(std::string_view text) { return markdown::ExpandMarkdownTabs(ui::SanitizeTerminalText(text)); }

std::vector<std::string> WrapStyled(std::string_view text, int width) {
  width = std::max(width, 1);
  // Word wrapping breaks at spaces first; the hard wrap then splits what is still too wide, such
  // as a long path. A width under 1 is raised to 1 above.
  return ui::SplitLines(ui::HardWrap(ui::WordWrap(text, width), width, false));
}

std::vector<std::string> WrapPlain(std::string_view text, int width) { return WrapStyled(FrameText(text), width); }

std::string Raised(std::string_view text, int width, const theme::Styler& styler) {
  std::string padded(text);
  // Pads by display width, not by bytes, since the text may hold escape sequences and wide
  // characters: "abc" at width 10 gets 7 spaces. Text already as wide or wider gets none.
  padded.append(static_cast<std::size_t>(std::max(width - ui::DisplayWidth(text), 0)), ' ');
  return styler.Raised(padded);
}

std::vector<std::string> RenderStreamingMarkdown(std::string_view text, int width, const theme::Styler& styler) {
  // A new renderer goes through the whole text on each call, and Flush gives out a last line that
  // has no line feed yet. FrameCache::StreamLines avoids the repeated work by keeping its
  // renderer.
  ui::LineRenderer renderer;
  std::string out = renderer.Feed(FrameText(text));
  out += renderer.Flush();
  return WrapStyled(RestoreAfterResets(out, styler), width);
}

Result<std::vector<std::string>> RenderNativeMarkdown(std::string_view text, int width, const theme::Styler& styler) {
  auto rendered = markdown::RenderMarkdown(ui::SanitizeTerminalText(text), width, styler);
  if (!rendered) return std::unexpected(std::move(rendered).error());
  return ui::SplitLines(*rendered);
}

std::vector<std::string> RenderFinishedAnswer(std::string_view text, int model_width, const theme::Styler& styler) {
  // Gives the same width as Inner does for the streaming form, so an answer keeps its margins when
  // it finishes: a model width of 80 gives 78, and 20 or less gives 18, as Assemble never draws
  // narrower than 20.
  const int width = model_width <= 20 ? 18 : model_width - 2;
  auto lines = RenderNativeMarkdown(text, width, styler);
  // When the Markdown renderer fails, the answer is drawn the way it was while streaming, so its
  // text still shows.
  if (lines) return std::move(*lines);
  return RenderStreamingMarkdown(text, width, styler);
}

std::vector<std::string> RenderPreview(std::string_view preview, int width, const theme::Styler& st) {
  std::string text = FrameText(preview);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  std::vector<std::string> lines;
  for (const std::string& line : ui::SplitLines(text)) {
    std::string styled;
    // The three-character file headers are tested before the single signs; otherwise they would be
    // coloured as added and removed lines.
    if (line.starts_with("+++") || line.starts_with("---")) {
      styled = st.Bold(line);
    } else if (line.starts_with("+")) {
      styled = st.Success(line);
    } else if (line.starts_with("-")) {
      styled = st.Error(line);
    } else if (line.starts_with("@@")) {
      styled = st.Bold(st.Info(line));
    } else {
      styled = st.Muted(line);
    }
    Append(lines, WrapStyled("  " + styled, width));
  }
  return lines;
}

std::string CompactDuration(Clock::duration elapsed) {
  using namespace std::chrono;
  // Rounded half up to hundredths of a second.
  const auto ms = duration_cast<milliseconds>(elapsed).count();
  // A negative or zero time gives 0. 4 ms rounds to 0 and shows "0s", 5 ms rounds up to one
  // hundredth and shows "10ms", and 995 ms becomes 100 hundredths and shows "1s".
  const long long cs = ms <= 0 ? 0 : (ms + 5) / 10;
  if (cs == 0) return "0s";
  if (cs < 100) return std::to_string(cs * 10) + "ms";
  std::string out;
  // Counted in hundredths: 3,661,500 ms is 366,150, so 1 hour, 1 minute and 150 left over, drawn
  // as "1h1m1.5s". Minutes are written whenever there are hours, even when they are 0, as in
  // "1h0m0s".
  const long long hours = cs / 360'000, minutes = cs / 6'000 % 60, centis = cs % 6'000;
  if (hours > 0) out += std::to_string(hours) + "h";
  if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
  out += std::to_string(centis / 100);
  if (centis % 100 != 0) {
    char frac[4];
    std::snprintf(frac, sizeof frac, "%02lld", centis % 100);
    std::string f = frac;
    // One zero at most can be dropped, as the fraction is not 0 here: 50 becomes "5", and 5 stays
    // "05".
    if (f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out + "s";
}

std::string RenderToolHeader(const Block& block, int width, const theme::Styler& st, Clock::time_point now) {
  std::string mark, word;
  if (block.state == "running") {
    mark = st.Live("\u25c6");
    word = T("tui.tool_running");
  } else if (block.state == "failed") {
    mark = st.Error("\u2717");
    word = T("tui.tool_failed");
  } else {
    mark = st.Muted("\u00b7");
    word = T("tui.tool_done");
  }
  // A zero `finished` means the tool still runs, so its time grows with `now` from frame to frame.
  const Clock::time_point end = block.finished != Clock::time_point{} ? block.finished : now;
  // A delegated task's line names the task and its own state (queued, running …).
  std::string name = st.Bold(FrameText(block.name));
  if (!block.task.empty()) {
    name += " " + st.Bold(FrameText(block.task));
    // The task's own state replaces the word only while the tool runs; afterwards the tool's own
    // outcome shows.
    if (block.state == "running" && !block.task_state.empty()) word = block.task_state;
  }
  std::string line =
      mark + " " + name + "  " + st.Muted(word) + " \u00b7 " + st.Muted(CompactDuration(end - block.started));
  if (!block.summary.empty()) line += "  " + st.Muted(FrameText(block.summary));
  return ui::Truncate(line, width, kEllipsis);
}

std::vector<std::string> RenderTool(const Block& block, int width, const theme::Styler& styler, Clock::time_point now) {
  // The header takes the original block, since the sanitised copy lacks the task, and cleans the
  // fields it shows itself.
  std::vector<std::string> lines = {RenderToolHeader(block, width, styler, now)};
  Append(lines, ToolBody(Sanitised(block), width, styler));
  return lines;
}

std::vector<std::string> RenderBlock(const State& s, const Block& block, int width, Clock::time_point now) {
  // Tools get the inner width here, the same that BlockBody hands to ToolBody, so cached and
  // uncached frames wrap a tool's body alike.
  if (block.kind == BlockKind::kTool) return RenderTool(block, Inner(width), s.styler, now);
  return BlockBody(s, Sanitised(block), width);
}

std::vector<std::string> RenderTranscript(const State& s, int width, int height, Clock::time_point now) {
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < s.blocks.size(); ++i) {
    if (i > 0) lines.emplace_back();
    Append(lines, RenderBlock(s, s.blocks[i], width, now));
  }
  if (lines.empty() && !s.resume) lines.push_back(EmptyHint(s, width));
  // Overlays are part of the scrolled lines: scrolling back moves a question or the picker down
  // and out of view together with the blocks.
  Append(lines, Overlays(s, width, !lines.empty()));
  auto [first, count] = Window(lines.size(), height, s.scroll);
  // Missing lines are filled with blanks at the top, so a short transcript sits just above the
  // composer.
  std::vector<std::string> out(static_cast<std::size_t>(height) - count);
  out.insert(out.end(), std::make_move_iterator(lines.begin() + static_cast<std::ptrdiff_t>(first)),
             std::make_move_iterator(lines.begin() + static_cast<std::ptrdiff_t>(first + count)));
  return out;
}

std::vector<std::string> RenderComposer(const State& s, int width) {
  const theme::Styler& st = s.styler;
  const std::string cursor_on(kReverse), cursor_off(kReverseOff);
  if (s.input.empty()) {
    const std::string hint = T(s.busy ? "tui.placeholder_busy" : "tui.placeholder");
    return {ui::Truncate("\u203a " + cursor_on + " " + cursor_off + " " + st.Muted(hint), width, kEllipsis)};
  }
  auto encode = [](std::u32string_view chars) {
    std::string out;
    // A tab becomes one space, so each character of the input stays one character in the drawn
    // text.
    for (char32_t c : chars) i18n::AppendUtf8(out, c == U'\t' ? U' ' : c);
    return out;
  };
  const std::size_t at = std::min(s.cursor, s.input.size());
  const std::u32string_view input = s.input;
  // A cursor on a line break shows as a space before it.
  const bool on_char = at < input.size() && input[at] != U'\n';
  const std::string before = "\u203a " + encode(input.substr(0, at));
  const std::string under = on_char ? encode(input.substr(at, 1)) : " ";
  // On a line break the break itself stays in `after`: for "ab", a line feed and "cd" with the
  // cursor at 2, `before` ends in "ab", the cursor is a space, and `after` starts with the line
  // feed.
  const std::string after = encode(input.substr(on_char ? at + 1 : at));
  const int w = std::max(width, 8);
  const std::vector<std::string> lines =
      ui::SplitLines(ui::HardWrap(before + cursor_on + under + cursor_off + after, w, true));
  const int total = static_cast<int>(lines.size());
  // Only the text before the cursor is wrapped, at the same width, and its lines are counted to
  // find the one the cursor is on.
  const int cursor_line = static_cast<int>(ui::SplitLines(ui::HardWrap(before, w, true)).size()) - 1;
  // The window starts three lines above the cursor's line. If fewer than kComposerWindow lines
  // remain from there, it moves back to end at the last line, but never before the first.
  int start = std::max(cursor_line - 3, 0);
  if (total - start < kComposerWindow) start = std::max(total - kComposerWindow, 0);
  const int end = std::min(total, start + kComposerWindow);
  return {lines.begin() + start, lines.begin() + end};
}

std::string RenderStatus(const State& s, int width) {
  const RuntimeStatus& status = s.status;
  const std::string effort = status.effort.empty() ? T("effort.plan") : FrameText(status.effort);
  std::string mode = FrameText(status.mode);
  if (status.plan_enabled) mode += " \u00b7 " + T("plan.status");
  if (!s.queued.empty()) mode += " \u00b7 " + T("tui.queue_status", s.queued.size());
  if (!s.sandbox.empty()) mode += " \u00b7 " + FrameText(s.sandbox);
  std::string place = FrameText(BaseName(s.workspace));
  if (!s.branch.empty()) place += "/" + FrameText(s.branch);
  const std::string line =
      T("tui.status", FrameText(status.model), effort, mode, static_cast<long long>(status.total_tokens), place);
  // Cutting first and padding afterwards makes the raised bar fill the width whether the line was
  // too long or too short.
  return Raised(ui::Truncate(line, width, kEllipsis), width, s.styler);
}

std::string RenderFrame(const State& s, Clock::time_point now) {
  return Assemble(s, [&](int width, int height) { return RenderTranscript(s, width, height, now); });
}

ui::term::ProgramOptions FrameSettings(const State& s) {
  ui::term::ProgramOptions settings;
  settings.alt_screen = true;
  settings.title = std::string(kProduct) + " \u00b7 " + FrameText(BaseName(s.workspace));
  settings.kitty_keyboard = true;
  // Alternate keys, every key as an escape code, with its text; no release
  // events. No mouse reporting and no hardware cursor: the composer draws its own.
  settings.kitty_flags = 4 | 8 | 16;
  // Every palette change sets them again (TuiModel::SetTheme); the way out
  // gives them back to the terminal even when they were set only later.
  settings.default_colors = s.styler.enabled();
  // While the answer is awaited both colours stay empty; otherwise the pair's order, text then
  // canvas, matches foreground then background.
  if (!s.awaiting_background) std::tie(settings.foreground, settings.background) = TerminalColors(s);
  return settings;
}

std::pair<std::string, std::string> TerminalColors(const State& s) {
  if (!s.styler.enabled()) return {};
  auto osc = [](const theme::Swatch& c) {
    char buf[32];
    // Two hexadecimal digits for each channel: 255, 128, 0 gives "rgb:ff/80/00".
    std::snprintf(buf, sizeof buf, "rgb:%02x/%02x/%02x", c.r, c.g, c.b);
    return std::string(buf);
  };
  return {osc(s.styler.palette()[theme::Role::kText]), osc(s.styler.palette()[theme::Role::kCanvas])};
}

std::string FrameCache::Frame(const State& s, Clock::time_point now) {
  return Assemble(s, [&](int width, int height) { return Transcript(s, width, height, now); });
}

// Draws a growing answer without going over its finished lines again. The entry's stream holds the
// source consumed so far, the renderer's state after it and the wrapped lines it gave. Only
// complete lines are fed to it: for "a", a line feed and "b", the first line is consumed and "b"
// is the tail, drawn anew on each call.
std::vector<std::string> FrameCache::StreamLines(Entry& entry, const Block& block, int width,
                                                 const theme::Styler& styler) {
  const std::string& text = block.text;
  // The kept lines hold only while the text merely grows; if it no longer begins with the consumed
  // source, the stream starts over.
  if (entry.stream && !std::string_view(text).starts_with(entry.stream->source)) entry.stream.reset();
  if (!entry.stream) entry.stream.emplace();
  Stream& st = *entry.stream;
  const std::size_t last_feed = text.rfind('\n');
  const std::size_t complete = last_feed == std::string::npos ? 0 : last_feed + 1;
  const std::string_view tail = std::string_view(text).substr(complete);
  if (complete > st.source.size()) {
    const std::string_view fresh = std::string_view(text).substr(st.source.size(), complete - st.source.size());
    if (!Clean(fresh)) {
      // With the stream dropped, the next call sees these lines as fresh again and also draws the
      // whole text, so an answer containing such text stays on the slow path.
      entry.stream.reset();
      return RenderStreamingMarkdown(text, width, styler);
    }
    std::vector<std::string> wrapped =
        WrapStyled(RestoreAfterResets(st.renderer.Feed(markdown::ExpandMarkdownTabs(fresh)), styler), width);
    wrapped.pop_back();  // what follows the last line feed: nothing
    Append(st.lines, std::move(wrapped));
    st.source.append(fresh);
  }
  // The stream is kept here, because the tail was never fed to it; the line is judged again once
  // it is complete.
  if (!Clean(tail)) return RenderStreamingMarkdown(text, width, styler);
  // A copy draws the tail, so that Feed and Flush leave the kept renderer at the last line feed.
  // Otherwise the same characters would be fed twice when the line grows.
  ui::LineRenderer last = st.renderer;
  std::string out = last.Feed(markdown::ExpandMarkdownTabs(tail));
  out += last.Flush();
  std::vector<std::string> lines = st.lines;
  Append(lines, WrapStyled(RestoreAfterResets(out, styler), width));
  return lines;
}

const std::vector<std::string>& FrameCache::Lines(const State& s, std::size_t index, int width, const StyleKey& key) {
  Entry& e = entries_[index];
  const Block& b = s.blocks[index];
  // Revision 0 is never reused, even when the entry holds 0 as well.
  if (b.revision != 0 && e.revision == b.revision && e.key == key) return e.lines;
  // The stream's lines are already wrapped and coloured, so a new width or style makes them
  // useless. A new revision alone keeps the stream, since that is how a growing answer arrives.
  if (!(e.key == key)) e.stream.reset();
  e.key = key;
  e.revision = b.revision;
  if (b.kind == BlockKind::kAssistant && !b.markdown) {
    e.lines = {s.styler.Bold(kAnswerLabel)};
    Append(e.lines, StreamLines(e, b, Inner(width), s.styler));
  } else {
    e.stream.reset();
    // For a tool this is the body alone. Its header holds a running time, so Transcript draws it
    // for each frame and it is not kept here.
    e.lines = BlockBody(s, Sanitised(b), width);
  }
  return e.lines;
}

std::vector<std::string> FrameCache::Transcript(const State& s, int width, int height, Clock::time_point now) {
  // Entries match blocks by index. The resize must come before any call to Lines, because `up`
  // will point into the entries' lines and a later resize could move them.
  if (entries_.size() != s.blocks.size()) entries_.resize(s.blocks.size());
  // Holds what drawn lines depend on besides their block. Anything new that the drawing reads has
  // to be added here, or old lines would be shown after it changes.
  const StyleKey key{.palette = &s.styler.palette(),
                     .profile = s.styler.profile(),
                     .enabled = s.styler.enabled(),
                     .line_colour = ui::ColorEnabled(),
                     .width = s.width};
  // The transcript's lines from the bottom up, only as far as the window
  // needs; a null line is the header of the tool block `tool`.
  struct Line {
    const std::string* text = nullptr;
    std::size_t tool = 0;
  };
  static const std::string kEmpty;
  std::vector<Line> up;
  // The hint and the overlays are held in locals because `up` stores only pointers to their
  // strings.
  const std::string hint = s.blocks.empty() && !s.resume ? EmptyHint(s, width) : std::string();
  const std::vector<std::string> overlays = Overlays(s, width, !s.blocks.empty() || !s.resume);
  for (auto it = overlays.rbegin(); it != overlays.rend(); ++it) up.push_back({&*it});
  if (!hint.empty()) up.push_back({&hint});
  // Height 20 and scroll 5 need the last 25 lines: 20 to show and 5 below them.
  const std::size_t need = static_cast<std::size_t>(height) + static_cast<std::size_t>(std::max(s.scroll, 0));
  bool all = true;
  for (std::size_t i = s.blocks.size(); i-- > 0;) {
    if (up.size() >= need) {
      all = false;
      break;
    }
    const std::vector<std::string>& lines = Lines(s, i, width, key);
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) up.push_back({&*it});
    // Pushed after the body because the list runs upwards, which puts the header above it.
    if (s.blocks[i].kind == BlockKind::kTool) up.push_back({nullptr, i});
    if (i > 0) up.push_back({&kEmpty});
  }
  std::size_t first = 0, count = 0;
  // With all lines collected the total is known, so Window can stop the scroll at the top: 30
  // lines, height 20 and scroll 50 give index 0 and 20 lines, which is up[10] to up[29].
  if (all) {
    std::tie(first, count) = Window(up.size(), height, s.scroll);
    // `up` runs backwards: line j of the transcript is up[size - 1 - j].
    first = up.size() - first - count;
  } else {
    // Stopping early means at least `need` lines were collected, so the window is full and the
    // scroll needs no limit.
    first = static_cast<std::size_t>(std::max(s.scroll, 0));
    count = static_cast<std::size_t>(height);
  }
  std::vector<std::string> out(static_cast<std::size_t>(height) - count);
  // Walks from the highest index down, which turns the bottom-up list back into reading order.
  for (std::size_t k = first + count; k-- > first;) {
    const Line& line = up[k];
    if (line.text != nullptr) {
      out.push_back(*line.text);
    } else {
      out.push_back(RenderToolHeader(s.blocks[line.tool], Inner(width), s.styler, now));
    }
  }
  return out;
}

}  // namespace pelk::cli::tui
