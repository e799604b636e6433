#pragma once
// How many terminal columns text takes.

#include <string_view>

namespace pelk::ui::term {

/// Columns `cp` takes: 2 for wide characters (CJK, most emoji), 0 for
/// combining marks, joiners and control characters, 1 otherwise.
[[nodiscard]] int RuneWidth(char32_t cp);
/// The sum of RuneWidth over the characters of UTF-8 `text`; an invalid byte
/// counts 1, as the replacement character shown for it.
[[nodiscard]] int TextWidth(std::string_view text);

}  // namespace pelk::ui::term
