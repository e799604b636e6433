#pragma once
// The message catalogue: every user-visible text, in English and French, looked
// up by a lower-case dotted key ("api.rate_limited") in the current language.
//
// The ground floor, with errdefs: i18n (the catalogue, Go-style formatting,
// UTF-8 helpers) links only errdefs among our modules, and everything above,
// platform included, may use both. cmake/check_includes.cmake holds the floor
// to that.

#include <span>
#include <string>
#include <string_view>

#include "i18n/gofmt.hpp"

namespace pelk::i18n {

/// One catalogue entry: a key and its printf-style format text.
struct Entry {
  std::string_view key;
  std::string_view text;
};

/// The two tables, in catalogue order. Both hold the same keys.
[[nodiscard]] std::span<const Entry> English();
[[nodiscard]] std::span<const Entry> French();

/// "en" or "fr": the explicit value or PELK_LANG when exactly one of those,
/// else "fr" when the first non-empty of LC_ALL, LC_MESSAGES, LANG starts with
/// "fr" (any case), else "en".
[[nodiscard]] std::string_view Detect(std::string_view explicit_lang);
/// "en" selects English, "fr" French; anything else changes nothing. Thread-safe.
void SetLang(std::string_view lang);
/// The current language, "en" or "fr". Thread-safe.
[[nodiscard]] std::string_view Lang();

/// The text of `key` in the current language, falling back to English and then
/// to the key itself. The text is returned as it stands (no formatting).
[[nodiscard]] std::string T(std::string_view key);
/// As above, formatted with printf rules; a key found nowhere is returned
/// unformatted.
[[nodiscard]] std::string Tf(std::string_view key, std::span<const Arg> args);

template <typename A0, typename... A>
[[nodiscard]] std::string T(std::string_view key, A0&& a0, A&&... args) {
  const Arg list[] = {Arg(std::forward<A0>(a0)), Arg(std::forward<A>(args))...};
  return Tf(key, list);
}

}  // namespace pelk::i18n

namespace pelk {
using i18n::T;
}  // namespace pelk
