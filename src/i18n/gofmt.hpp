#pragma once
// Printf-style formatting with the verbs the message catalogue uses (%s, %d,
// %q, %v, %f, %x, %%), quoting with Go-compatible escapes, and durations in the
// "1.25s"/"2m0s" form. One module, so every text of this shape looks alike.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace pelk::i18n {

/// One formatting argument: text, integer or floating-point number.
struct Arg {
  std::variant<std::string, std::int64_t, double> value;

  Arg(std::string_view s) : value(std::string(s)) {}
  Arg(const std::string& s) : value(s) {}
  Arg(std::string&& s) : value(std::move(s)) {}
  Arg(const char* s) : value(std::string(s ? s : "")) {}
  template <typename I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
  Arg(I i) : value(static_cast<std::int64_t>(i)) {}
  Arg(double d) : value(d) {}
  Arg(bool b) : value(std::string(b ? "true" : "false")) {}
};

/// Formats `format` with `args`. A missing argument renders as "%!v(MISSING)";
/// extra arguments are ignored.
[[nodiscard]] std::string Sprintf(std::string_view format, std::span<const Arg> args);

template <typename... A>
[[nodiscard]] std::string Format(std::string_view format, A&&... args) {
  const Arg list[] = {Arg(std::forward<A>(args))..., Arg("")};
  return Sprintf(format, std::span<const Arg>(list, sizeof...(A)));
}

/// The text in double quotes with Go's escapes: \" \\ \n \t …, \xNN for
/// invalid bytes and control bytes, \uNNNN for other unprintable characters.
[[nodiscard]] std::string Quote(std::string_view text);

/// A duration as Go prints it: "0s", "1.5s", "250ms", "2m0s", "1h2m3s".
[[nodiscard]] std::string Duration(std::chrono::nanoseconds d);

/// UTC time as RFC 3339 with up to nine fractional digits, trailing zeros of
/// the fraction dropped: "2026-12-15T02:44:23.5Z".
[[nodiscard]] std::string RFC3339Nano(std::chrono::system_clock::time_point t);
/// The minute of `t` in the local time zone, as session listings show it:
/// "2026-12-15 14:03".
[[nodiscard]] std::string LocalMinute(std::chrono::system_clock::time_point t);
/// Parses RFC 3339 ("Z" or a numeric offset, optional fraction); nullopt when malformed.
[[nodiscard]] std::optional<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view text);

}  // namespace pelk::i18n
