#pragma once
// HTML character references and Markdown backslash escapes, decoded the way
// browsers and CommonMark do. Internal to the Markdown renderer.

#include <string>
#include <string_view>

namespace pelk::markdown::detail {

/// `text` with its character references decoded: named ones ("&amp;", and the
/// legacy names that may omit ";"), decimal and hexadecimal ones. A numeric
/// reference to 0, a surrogate or beyond U+10FFFF gives U+FFFD; one in
/// 0x80–0x9F gives the Windows-1252 character browsers show for it. Anything
/// that is not a reference is left as it is.
[[nodiscard]] std::string UnescapeHtml(std::string_view text);
/// `text` with each backslash before ASCII punctuation removed.
[[nodiscard]] std::string RemoveBackslashEscapes(std::string_view text);

}  // namespace pelk::markdown::detail
