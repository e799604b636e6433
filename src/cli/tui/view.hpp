#pragma once
// Drawing the full-screen model: a header, a rule, the transcript (bottom
// aligned and scrollable), a rule, the composer, the status line and the key
// hints, one frame at a time. Everything that came from the model, the user,
// tools or files is sanitised before it is drawn.
//
// The plain functions below render from scratch. FrameCache draws the same
// frames without that cost: each block's lines are kept for the width and
// palette they were drawn with, a streaming answer only renders its newest
// line again, and the transcript is walked from the bottom, so blocks above
// the visible window are never rendered.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/tui/model.hpp"
#include "errdefs/errdefs.hpp"
#include "theme/theme.hpp"
#include "ui/line_renderer.hpp"
#include "ui/term/program.hpp"

namespace pelk::cli::tui {

using State = TuiModel::State;

/// The most composer lines a frame shows.
inline constexpr int kComposerWindow = 6;

/// `text` without escape sequences and unsafe characters, tabs expanded to
/// spaces (a tab would skip cells the frame differ never clears).
[[nodiscard]] std::string FrameText(std::string_view text);
/// Word wrap at `width` (at least 1) with escapes not counted, words wider
/// than the width broken, split at line feeds.
[[nodiscard]] std::vector<std::string> WrapStyled(std::string_view text, int width);
/// WrapStyled after FrameText.
[[nodiscard]] std::vector<std::string> WrapPlain(std::string_view text, int width);
/// `text` padded with spaces to `width` columns on the raised background.
[[nodiscard]] std::string Raised(std::string_view text, int width, const theme::Styler& styler);

/// An answer while it streams: the line renderer's styling, the palette's
/// colours put back after every reset, wrapped.
[[nodiscard]] std::vector<std::string> RenderStreamingMarkdown(std::string_view text, int width,
                                                               const theme::Styler& styler);
/// A finished answer through the Markdown renderer.
[[nodiscard]] Result<std::vector<std::string>> RenderNativeMarkdown(std::string_view text, int width,
                                                                    const theme::Styler& styler);
/// A finished answer's lines for a model `model_width` wide: the Markdown
/// rendering, or the streaming one when that fails.
[[nodiscard]] std::vector<std::string> RenderFinishedAnswer(std::string_view text, int model_width,
                                                            const theme::Styler& styler);
/// A tool's preview with diff-style line colours.
[[nodiscard]] std::vector<std::string> RenderPreview(std::string_view preview, int width, const theme::Styler& styler);
/// A duration rounded to 10 ms in compact form: "0s", "850ms", "2.34s", "1m5s".
[[nodiscard]] std::string CompactDuration(Clock::duration elapsed);
/// A tool block's first line: mark, name, state, elapsed time, summary.
[[nodiscard]] std::string RenderToolHeader(const Block& block, int width, const theme::Styler& styler,
                                           Clock::time_point now);
/// A tool block: the header, then preview, result and failure lines.
[[nodiscard]] std::vector<std::string> RenderTool(const Block& block, int width, const theme::Styler& styler,
                                                  Clock::time_point now);
/// One transcript block at the transcript's width.
[[nodiscard]] std::vector<std::string> RenderBlock(const State& s, const Block& block, int width,
                                                   Clock::time_point now);
/// Exactly `height` transcript lines, bottom aligned, scrolled by the model.
[[nodiscard]] std::vector<std::string> RenderTranscript(const State& s, int width, int height, Clock::time_point now);
/// Up to kComposerWindow lines around the composer's cursor.
[[nodiscard]] std::vector<std::string> RenderComposer(const State& s, int width);
/// The status line on the raised background.
[[nodiscard]] std::string RenderStatus(const State& s, int width);
/// The whole frame, everything rendered afresh.
[[nodiscard]] std::string RenderFrame(const State& s, Clock::time_point now);

/// The palette's Text and Canvas as the terminal's default foreground and
/// background ("rgb:RR/GG/BB"); both empty when colour is off.
[[nodiscard]] std::pair<std::string, std::string> TerminalColors(const State& s);
/// What the frame asks of the terminal: the alternate screen, the palette's
/// default colours (unless the terminal's background is still awaited), the
/// window title and the keyboard protocol flags.
[[nodiscard]] ui::term::ProgramOptions FrameSettings(const State& s);

/// Draws the same frames as RenderFrame from lines kept between frames. Lives
/// beside one model and is used on its loop thread only.
class FrameCache {
 public:
  [[nodiscard]] std::string Frame(const State& s, Clock::time_point now);
  /// The transcript part of Frame.
  [[nodiscard]] std::vector<std::string> Transcript(const State& s, int width, int height, Clock::time_point now);

 private:
  // What a block's lines depend on besides the block itself.
  struct StyleKey {
    const theme::Palette* palette = nullptr;
    theme::Profile profile = theme::Profile::kAnsi;
    bool enabled = false;
    bool line_colour = false;  // the line renderer's own switch
    int width = 0;
    bool operator==(const StyleKey&) const = default;
  };
  // An answer that is still streaming: its complete source lines are fed
  // once; only the unfinished last line is rendered again.
  struct Stream {
    std::string source;  // the source fed so far, up to and including its last line feed
    ui::LineRenderer renderer;
    std::vector<std::string> lines;  // the wrapped lines of `source`
  };
  struct Entry {
    std::uint64_t revision = 0;
    StyleKey key;
    std::vector<std::string> lines;  // a tool's lines after its header
    std::optional<Stream> stream;
  };

  // The block's lines, kept while the block, the width and the palette stay;
  // a tool's header is not among them: it is drawn every frame, since a
  // running tool's time moves.
  const std::vector<std::string>& Lines(const State& s, std::size_t index, int width, const StyleKey& key);
  std::vector<std::string> StreamLines(Entry& entry, const Block& block, int width, const theme::Styler& styler);

  std::vector<Entry> entries_;
};

}  // namespace pelk::cli::tui
