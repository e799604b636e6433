#pragma once
// UTF-8 checks and repair for text that comes from outside.

#include <string>
#include <string_view>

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

/// Appends the UTF-8 encoding of `cp` (a valid code point) to `out`.
void AppendUtf8(std::string& out, char32_t cp);

/// `text` without leading and trailing ASCII white space (blank, \t \n \v \f \r).
[[nodiscard]] std::string_view TrimSpace(std::string_view text);
/// `text` with ASCII letters lower-cased; other bytes unchanged.
[[nodiscard]] std::string ToLowerASCII(std::string_view text);

}  // namespace pelk::i18n
