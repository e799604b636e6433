#pragma once
// UTF-8 checks and repair for text that comes from outside, and cutting text
// into pieces without splitting a character.

#include <string>
#include <string_view>
#include <vector>

namespace pelk::i18n {

/// True when `text` is well-formed UTF-8.
[[nodiscard]] bool ValidUtf8(std::string_view text);
/// `text` with every invalid byte sequence replaced by U+FFFD.
[[nodiscard]] std::string RepairUtf8(std::string_view text);
/// Decodes one character at the start of `text`: its code point and length, or
/// code point -1 and length 1 for an invalid byte. `text` must not be empty.
struct Decoded {
  char32_t cp;
  std::size_t len;
  bool valid;
};
[[nodiscard]] Decoded DecodeOne(std::string_view text);

/// Where to cut `text` so that the part before the cut holds at most `limit`
/// bytes and ends between two characters: a character the cut would split is
/// left out whole. Only the bytes before the cut are read, so a text that
/// itself ends inside a character (the head of a capped stream) loses that
/// piece too, even when it is shorter than `limit`. A byte outside
/// well-formed UTF-8 counts as a character of its own, and so does each of a
/// run of more than three continuation bytes.
[[nodiscard]] std::size_t Utf8CutBefore(std::string_view text, std::size_t limit);
/// Where the characters of `text` from `pos` on start: `pos` itself, or past
/// the continuation bytes (at most three) of a character begun before it;
/// `text.size()` at most.
[[nodiscard]] std::size_t Utf8CutAfter(std::string_view text, std::size_t pos);

/// The pieces of `text` between line feeds: a text ending in a line feed has
/// an empty last line, and the empty text is one empty line.
[[nodiscard]] std::vector<std::string> SplitLines(std::string_view text);

/// Appends the UTF-8 encoding of `cp` (a valid code point) to `out`.
void AppendUtf8(std::string& out, char32_t cp);
/// True for Unicode white space: \t \n \v \f \r, blank, U+0085, U+00A0,
/// U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
[[nodiscard]] bool IsSpace(char32_t cp);
/// The byte length of the white-space character that starts `text`; 0 when
/// it starts with anything else (malformed UTF-8 included) or is empty.
[[nodiscard]] std::size_t SpaceLength(std::string_view text);

/// `text` without leading and trailing ASCII white space (blank, \t \n \v \f \r).
[[nodiscard]] std::string_view TrimSpace(std::string_view text);
/// `text` without leading and trailing Unicode white space (IsSpace), so that
/// a value pasted with a no-break space around it is still taken. Malformed
/// UTF-8 is never white space.
[[nodiscard]] std::string_view TrimUnicodeSpace(std::string_view text);
/// `text` with ASCII letters lower-cased; other bytes unchanged.
[[nodiscard]] std::string ToLowerASCII(std::string_view text);

}  // namespace pelk::i18n
