#pragma once
// Markdown answers drawn as styled terminal lines of a given width: headings,
// emphasis, lists and task items, block quotes, code blocks on a raised
// background, tables with a stacked layout for narrow terminals, links and
// rules. Everything that reaches the output is made safe for the terminal
// first: control and bidirectional-control characters go, also when written
// as character references, and a link shows its destination only when the
// scheme is harmless.

#include <string>
#include <string_view>
#include <vector>

#include "errdefs/errdefs.hpp"
#include "theme/theme.hpp"

namespace pelk::markdown {

/// The largest source RenderMarkdown accepts, in bytes.
inline constexpr std::size_t kMaxSourceBytes = 2 * 1024 * 1024;

/// Error kinds of RenderMarkdown. Neither reaches the user: the caller falls
/// back to the streaming renderer.
namespace kind {
inline constexpr std::string_view kTooLarge = "markdown_too_large";  ///< the source exceeds kMaxSourceBytes
inline constexpr std::string_view kFault = "markdown_fault";         ///< rendering failed part-way
}  // namespace kind

/// Renders `source` into lines at most max(`width`, 8) columns wide (a width
/// below 9 counts as 8), joined by line feeds, with no leading or trailing
/// line feed. With the styler disabled the source comes back unparsed, only
/// stripped of characters that must not reach the terminal. Pure: any thread,
/// no state kept between calls.
[[nodiscard]] Result<std::string> RenderMarkdown(std::string_view source, int width, const theme::Styler& styler);

/// `text` without the characters that must not reach the terminal, including
/// those written as numeric references, and with named references that decode
/// to such characters replaced by what remains of their decoding. Invalid
/// UTF-8 becomes U+FFFD; carriage returns go.
[[nodiscard]] std::string SanitizeMarkdownSource(std::string_view text);

/// A link destination, decoded, and whether it may be shown.
struct Destination {
  std::string decoded;
  bool safe = false;
};
/// Decodes backslash escapes and character references in `destination` and
/// decides whether it may be shown: a relative reference, http(s) with a host,
/// or mailto with an address; never scheme-relative, never another scheme,
/// never with white space or characters unsafe for the terminal.
[[nodiscard]] Destination SafeMarkdownDestination(std::string_view destination);

/// Parser text made safe for the terminal: optionally unescaped (backslash
/// escapes and character references), then stripped of unsafe characters,
/// then with tabs expanded.
[[nodiscard]] std::string TerminalText(std::string_view text, bool unescape);
/// Tabs expanded to the next multiple of 4 columns, counted by display width
/// from the start of each line.
[[nodiscard]] std::string ExpandMarkdownTabs(std::string_view text);
/// Word wrap at `width` (at least 1), also after any of "/?&=#._", then hard
/// wrap keeping or dropping the spaces at hard breaks; split into lines.
[[nodiscard]] std::vector<std::string> WrapMarkdown(std::string_view text, int width, bool keep_spaces);
/// `lines` with each line wider than `width` hard-wrapped, spaces kept.
[[nodiscard]] std::vector<std::string> FitMarkdownLines(const std::vector<std::string>& lines, int width);

/// How a table column aligns its cells.
enum class Alignment : std::uint8_t { kNone, kLeft, kCenter, kRight };
/// `text` padded with spaces to `width` columns by `alignment` (centred text
/// gets the odd space after it); unchanged when already as wide.
[[nodiscard]] std::string AlignMarkdownCell(std::string_view text, int width, Alignment alignment);

}  // namespace pelk::markdown
