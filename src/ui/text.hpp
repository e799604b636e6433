#pragma once
// Measuring, cutting and wrapping text for the terminal. Escape sequences take
// no columns and are never split; characters are measured a grapheme cluster
// at a time with one width table, so what is wrapped here lines up with what
// the line editor and the full-screen interface draw.

#include <string>
#include <string_view>
#include <vector>

#include "i18n/utf8.hpp"

namespace pelk::ui {

/// Where the grapheme cluster that starts at `start` ends. Line feeds, ESC and
/// other control characters are clusters of their own.
[[nodiscard]] std::size_t ClusterEnd(std::u32string_view text, std::size_t start);
/// Columns one grapheme cluster takes: 0, 1 or 2. Wide and emoji characters
/// take 2, and so do flags (a pair of regional indicators) and any cluster
/// with the emoji presentation selector U+FE0F; what follows a zero-width
/// joiner and skin-tone modifiers add nothing; marks and controls take 0.
[[nodiscard]] int ClusterWidth(std::u32string_view cluster);

/// Columns `text` takes on one line: escape sequences count nothing, an
/// invalid UTF-8 byte counts 1 (the terminal shows U+FFFD for it).
[[nodiscard]] int DisplayWidth(std::string_view text);
/// `text` without its escape sequences (CSI, OSC and the other string
/// sequences, two-byte escapes, and their 8-bit C1 forms).
[[nodiscard]] std::string StripEscapes(std::string_view text);
/// `text` without escape sequences and without characters that must not
/// reach the terminal (see SafeTerminalRune).
[[nodiscard]] std::string SanitizeTerminalText(std::string_view text);

/// `text` cut to `width` columns with `tail` marking the cut; unchanged when
/// it fits. Escape sequences after the cut are kept so styles still close.
[[nodiscard]] std::string Truncate(std::string_view text, int width, std::string_view tail);
/// Word wrap at `width` columns (at least 1): lines break at spaces, which are
/// dropped at the break, and after any character of `breaks`. A word wider
/// than the width is left whole on a line of its own for HardWrap. Line feeds
/// in the text are kept.
[[nodiscard]] std::string WordWrap(std::string_view text, int width, std::string_view breaks = {});
/// Breaks every line wider than `width` columns (at least 1) between grapheme
/// clusters. Without `keep_spaces`, spaces that would start a line after such
/// a break are dropped. A cluster wider than the width gets a line of its own.
[[nodiscard]] std::string HardWrap(std::string_view text, int width, bool keep_spaces);
/// The text kit's line splitter is the ground floor's (i18n/utf8.hpp).
using i18n::SplitLines;

}  // namespace pelk::ui
