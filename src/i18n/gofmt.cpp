/*
 * Formats text in the style of Go's fmt and time packages: printf verbs, quoted strings, durations
 * and RFC 3339 times. Sprintf scans the format once, collects flags, width and precision for each
 * verb, lets FormatOne build the bare text and Pad bring it to width. Mismatched or missing
 * arguments do not fail; they appear as "%!..." notes in the result. The time functions are
 * independent of this path, and ParseRFC3339 reads back what RFC3339Nano writes for four-digit
 * years.
 */
#include "i18n/gofmt.hpp"

#include <fmt/core.h>
#include <utf8proc.h>

#include <cstdlib>
#include <ctime>

namespace pelk::i18n {
namespace {

struct Flags {
  bool minus = false;
  bool plus = false;
  bool zero = false;
  bool space = false;
  // -1 means not given. For precision that differs from 0: "%.0f" prints no decimals, while plain
  // "%f" prints six.
  int width = -1;
  int precision = -1;
};

void Pad(std::string& out, const std::string& body, const Flags& flags) {
  // Width counts characters, not bytes.
  std::size_t chars = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so "é" counts once although
  // it takes two bytes.
  for (unsigned char c : body) chars += (c & 0xC0) != 0x80;
  std::size_t fill = flags.width > 0 && chars < static_cast<std::size_t>(flags.width)
                         ? static_cast<std::size_t>(flags.width) - chars
                         : 0;
  // Left alignment is tested first and fills with spaces, so it wins over the zero flag.
  if (flags.minus) {
    out += body;
    out.append(fill, ' ');
  } else if (flags.zero && !body.empty() && (body[0] == '-' || body[0] == '+')) {
    // The sign goes before the zeros: "%05d" with -42 has a body of three characters and a fill of
    // two, giving "-0042" instead of "00-42".
    out += body[0];
    out.append(fill, '0');
    out.append(body, 1);
  } else {
    out.append(fill, flags.zero ? '0' : ' ');
    out += body;
  }
}

std::string TypeName(const Arg& a) {
  // The cases follow the order of the alternatives in the variant, so reordering those would
  // mislabel the types. The names only appear in "%!" notes.
  switch (a.value.index()) {
    case 0:
      return "string";
    case 1:
      return "int";
    default:
      return "float64";
  }
}

std::string Plain(const Arg& a) {
  if (auto s = std::get_if<std::string>(&a.value)) return *s;
  if (auto i = std::get_if<std::int64_t>(&a.value)) return std::to_string(*i);
  return fmt::format("{}", std::get<double>(a.value));
}

// The note for a verb that does not fit its argument: "%d" with the string x gives
// "%!d(string=x)".
std::string Bad(char verb, const Arg& a) { return fmt::format("%!{}({}={})", verb, TypeName(a), Plain(a)); }

std::string FormatOne(char verb, const Flags& flags, const Arg& a) {
  switch (verb) {
    case 'v':
    case 's': {
      std::string s = Plain(a);
      // Precision limits strings only; numbers under %v and %s ignore it. "%.2s" with "héé" keeps
      // "hé", since each round takes a lead byte and its continuation bytes together.
      if (flags.precision >= 0 && std::holds_alternative<std::string>(a.value)) {
        // Precision truncates to that many characters.
        std::size_t i = 0;
        int n = 0;
        while (i < s.size() && n < flags.precision) {
          ++i;
          while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
          ++n;
        }
        s.resize(i);
      }
      return s;
    }
    case 'q':
      if (auto s = std::get_if<std::string>(&a.value)) return Quote(*s);
      return Bad(verb, a);
    case 'd':
      if (auto i = std::get_if<std::int64_t>(&a.value)) {
        // to_string already writes the minus, so only zero and positive values need a sign added.
        return flags.plus && *i >= 0 ? "+" + std::to_string(*i) : std::to_string(*i);
      }
      return Bad(verb, a);
    case 'x':
      if (auto i = std::get_if<std::int64_t>(&a.value)) {
        // The value becomes unsigned before it is negated, because the smallest int64 has no
        // positive counterpart. -255 gives "-ff".
        return *i < 0 ? fmt::format("-{:x}", -static_cast<unsigned long long>(*i)) : fmt::format("{:x}", *i);
      }
      if (auto s = std::get_if<std::string>(&a.value)) {
        std::string out;
        // Two digits for each byte, so "hi" becomes "6869" and a newline keeps its leading zero as
        // "0a".
        for (unsigned char c : *s) out += fmt::format("{:02x}", c);
        return out;
      }
      return Bad(verb, a);
    case 'f': {
      const double* f = std::get_if<double>(&a.value);
      if (f == nullptr) return Bad(verb, a);
      double d = *f;
      int prec = flags.precision >= 0 ? flags.precision : 6;
      std::string s = fmt::format("{:.{}f}", d, prec);
      if (flags.plus && d >= 0) s.insert(s.begin(), '+');
      return s;
    }
    default:
      return fmt::format("%!{}({}={})", verb, TypeName(a), Plain(a));
  }
}

}  // namespace

// Arguments are taken from left to right, one for each verb that is not "%%".
std::string Sprintf(std::string_view format, std::span<const Arg> args) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  std::size_t next = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%') {
      out += c;
      continue;
    }
    if (++i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Flags flags;
    // Flags may come in any order and may repeat. The first other character ends them, so a width
    // cannot start with 0.
    for (; i < format.size(); ++i) {
      char f = format[i];
      if (f == '-')
        flags.minus = true;
      else if (f == '+')
        flags.plus = true;
      else if (f == '0')
        flags.zero = !flags.minus;
      else if (f == ' ')
        flags.space = true;
      else
        break;
    }
    // Reads a run of digits if there is one and otherwise leaves the target as it was, which keeps
    // a missing width at -1.
    auto digits = [&](int& into) {
      if (i >= format.size() || format[i] < '0' || format[i] > '9') return;
      into = 0;
      while (i < format.size() && format[i] >= '0' && format[i] <= '9') into = into * 10 + (format[i++] - '0');
    };
    digits(flags.width);
    if (i < format.size() && format[i] == '.') {
      ++i;
      // Set before the digits are read, so a dot with no number, as in "%.f", means precision 0.
      flags.precision = 0;
      digits(flags.precision);
    }
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = format[i];
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    // "%6.1f" with 3.14159 becomes "3.1" in FormatOne and gets three spaces in front here. A "%!"
    // note from FormatOne is padded in the same way.
    Pad(out, FormatOne(verb, flags, args[next++]), flags);
  }
  return out;
}

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  std::size_t i = 0;
  while (i < text.size()) {
    utf8proc_int32_t cp = 0;
    auto n = utf8proc_iterate(p + i, static_cast<utf8proc_ssize_t>(text.size() - i), &cp);
    // Not valid UTF-8 at this position: one byte is written as an escape and decoding resumes at
    // the next, so no input byte is lost.
    if (n <= 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    std::string_view raw = text.substr(i, static_cast<std::size_t>(n));
    i += static_cast<std::size_t>(n);
    // A continue inside the switch belongs to the while loop, so only characters without a short
    // escape reach the checks below.
    switch (cp) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    // The remaining control characters, such as 0x1b, which becomes "\x1b".
    if (cp < 0x20 || cp == 0x7f) {
      out += fmt::format("\\x{:02x}", cp);
      continue;
    }
    // ASCII is settled before the category test, which the plain space would fail because
    // separators lie outside its range.
    if (cp < 0x80) {
      out += static_cast<char>(cp);
      continue;
    }
    // Printable as Go counts it: letters, marks, numbers, punctuation, symbols.
    auto cat = utf8proc_category(cp);
    bool printable = cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_SO;
    if (printable) {
      out += raw;
    } else if (cp < 0x10000) {
      out += fmt::format("\\u{:04x}", cp);
    } else {
      out += fmt::format("\\U{:08x}", cp);
    }
  }
  out += '"';
  return out;
}

std::string Duration(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  long long ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  // Negating the smallest count directly would overflow, so 1 is added before the negation and
  // again after it: -5 becomes 4, then 5.
  unsigned long long u = ns < 0 ? static_cast<unsigned long long>(-(ns + 1)) + 1 : static_cast<unsigned long long>(ns);
  auto fraction = [](unsigned long long v, unsigned long long unit, int digits) {
    std::string s = std::to_string(v / unit);
    unsigned long long rest = v % unit;
    if (rest == 0) return s;
    // Leading zeros are restored before trailing ones are cut. For 1,050 ns in microseconds the
    // rest 50 becomes "050", then "05", giving "1.05".
    std::string frac = fmt::format("{:0{}}", rest, digits);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    return s + "." + frac;
  };
  if (u < 1000ULL) return sign + std::to_string(u) + "ns";
  if (u < 1000000ULL) return sign + fraction(u, 1000ULL, 3) + "\u00b5s";
  if (u < 1000000000ULL) return sign + fraction(u, 1000000ULL, 6) + "ms";
  unsigned long long secs = u / 1000000000ULL;
  unsigned long long nanos = u % 1000000000ULL;
  std::string s;
  unsigned long long h = secs / 3600, m = (secs / 60) % 60, sec = secs % 60;
  if (h > 0) s += std::to_string(h) + "h";
  // Once hours are shown, minutes are too, even when zero: 3,600 s gives "1h0m0s".
  if (h > 0 || m > 0) s += std::to_string(m) + "m";
  // Seconds and nanoseconds are joined into one count so that the fraction follows the seconds:
  // 90.5 s gives "1m30.5s".
  s += fraction(sec * 1000000000ULL + nanos, 1000000000ULL, 9) + "s";
  return sign + s;
}

// Uses the time zone of the process, unlike RFC3339Nano, which writes UTC.
std::string LocalMinute(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  ::localtime_r(&secs, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &local);
  return buf;
}

std::string RFC3339Nano(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  long long secs = ns / 1'000'000'000;
  long long frac = ns % 1'000'000'000;
  // Division rounds toward zero, so times before 1970 leave a negative rest. One nanosecond before
  // the epoch becomes second -1 with 999,999,999 ns, which prints as 23:59:59.999999999 on the day
  // before.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm utc{};
  ::gmtime_r(&tt, &utc);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                                utc.tm_hour, utc.tm_min, utc.tm_sec);
  if (frac != 0) {
    // Nine digits keep the leading zeros; half a second then shrinks from "500000000" to ".5". The
    // trimming loop ends because the fraction is not zero.
    std::string digits = fmt::format("{:09}", frac);
    while (digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out + "Z";
}

std::optional<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view s) {
  auto num = [&](std::size_t pos, std::size_t len) -> std::optional<int> {
    if (pos + len > s.size()) return std::nullopt;
    int v = 0;
    for (std::size_t i = pos; i < pos + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  // The shortest accepted form, such as "2024-01-02T03:04:05Z", has 20 characters. Testing the
  // length first keeps the indexing that follows in range.
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') || s[13] != ':' || s[16] != ':') {
    return std::nullopt;
  }
  auto y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2), se = num(17, 2);
  // Second 60 is accepted for leap seconds and becomes the first second of the next minute in the
  // sum below.
  if (!y || !mo || !d || !h || !mi || !se || *mo < 1 || *mo > 12 || *d < 1 || *d > 31 || *h > 23 || *mi > 59 ||
      *se > 60) {
    return std::nullopt;
  }
  std::size_t i = 19;
  long long nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    int digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits after the ninth are read but dropped, so a longer fraction is truncated, not
      // rounded.
      if (digits < 9) nanos = nanos * 10 + (s[i] - '0'), ++digits;
      ++i;
    }
    if (digits == 0) return std::nullopt;
    // Scales a short fraction to nanoseconds: ".5" is read as 5 and grows to 500,000,000.
    for (; digits < 9; ++digits) nanos *= 10;
  }
  long long offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    auto oh = num(i + 1, 2), om = num(i + 4, 2);
    if (!oh || !om || i + 3 >= s.size() || s[i + 3] != ':') return std::nullopt;
    // The offset says how far local time is ahead of UTC and is subtracted below: 12:00+02:00
    // gives 7,200 seconds and ends up as 10:00 UTC.
    offset = (*oh * 3600LL + *om * 60LL) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  // Text after the zone makes the whole input invalid.
  if (i != s.size()) return std::nullopt;
  using namespace std::chrono;
  auto days = sys_days(year{*y} / month{static_cast<unsigned>(*mo)} / day{static_cast<unsigned>(*d)});
  auto tp = time_point_cast<nanoseconds>(days) + hours{*h} + minutes{*mi} + seconds{*se} + nanoseconds{nanos} -
            seconds{offset};
  return time_point_cast<system_clock::duration>(tp);
}

}  // namespace pelk::i18n
