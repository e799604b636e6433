/*
 * Decodes HTML character references and drops Markdown's backslash escapes. UnescapeHtml copies
 * the text and asks DecodeReference at each '&'; that appends the decoded characters and returns
 * where to go on, or returns the same index, having appended nothing, and the '&' is copied as
 * text. Decoded output is not scanned again, so "&amp;lt;" gives "&lt;".
 */
#include "markdown/html.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "i18n/utf8.hpp"

namespace pelk::markdown::detail {
namespace {

struct Entity {
  // Held without the '&' but with the ';' where there is one, so the legacy spelling "amp" is an
  // entry apart from "amp;".
  std::string_view name;
  char32_t first;
  char32_t second;  // 0 when the reference stands for one character
};

// Must stay sorted by name in byte order, because Find searches it by halving.
constexpr Entity kEntities[] = {
#include "markdown/html_entities.inc"
};

// The longest legacy name that may be written without ";".
constexpr std::size_t kLongestBareName = [] {
  std::size_t n = 0;
  for (const Entity& e : kEntities) {
    if (!e.name.ends_with(';')) n = std::max(n, e.name.size());
  }
  return n;
}();

// What browsers show for references to 0x80–0x9F: the Windows-1252 characters.
constexpr std::array<char32_t, 32> kWindows1252 = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

const Entity* Find(std::string_view name) {
  auto it = std::lower_bound(std::begin(kEntities), std::end(kEntities), name,
                             [](const Entity& e, std::string_view n) { return e.name < n; });
  return it != std::end(kEntities) && it->name == name ? &*it : nullptr;
}

bool IsAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes the reference at text[at] == '&' into `out`; returns the index
// after it, or `at` when no reference starts there.
std::size_t DecodeReference(std::string_view text, std::size_t at, std::string& out) {
  std::size_t i = at + 1;
  if (i < text.size() && text[i] == '#') {
    ++i;
    const bool hex = i < text.size() && (text[i] == 'x' || text[i] == 'X');
    if (hex) ++i;
    const std::size_t digits = i;
    std::uint32_t value = 0;
    for (; i < text.size(); ++i) {
      const int d = hex ? HexValue(text[i]) : (text[i] >= '0' && text[i] <= '9' ? text[i] - '0' : -1);
      if (d < 0) break;
      // Held at 0x110000, the first value past Unicode, so a long run of digits cannot wrap round:
      // the next step reaches at most 0x110000 * 16 + 15, which fits 32 bits.
      value = std::min<std::uint32_t>(value * (hex ? 16 : 10) + static_cast<std::uint32_t>(d), 0x110000);
    }
    if (i == digits) return at;
    if (i < text.size() && text[i] == ';') ++i;
    char32_t cp = value;
    if (cp >= 0x80 && cp <= 0x9F) {
      cp = kWindows1252[cp - 0x80];
    } else if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
      cp = 0xFFFD;
    }
    i18n::AppendUtf8(out, cp);
    return i;
  }
  while (i < text.size() && IsAlnum(text[i])) ++i;
  if (i == at + 1) return at;
  // The whole run is tried first, with its ';' if it has one; only when that is no name do the
  // shorter prefixes get their turn.
  const std::size_t end = i < text.size() && text[i] == ';' ? i + 1 : i;
  if (const Entity* e = Find(text.substr(at + 1, end - at - 1))) {
    i18n::AppendUtf8(out, e->first);
    if (e->second != 0) i18n::AppendUtf8(out, e->second);
    return end;
  }
  // "&notit;" is "¬it;": the longest legacy name that starts the run.
  for (std::size_t len = std::min(i - at - 1, kLongestBareName); len >= 2; --len) {
    const Entity* e = Find(text.substr(at + 1, len));
    if (e != nullptr && !e->name.ends_with(';')) {
      i18n::AppendUtf8(out, e->first);
      return at + 1 + len;
    }
  }
  return at;
}

bool IsAsciiPunctuation(char c) {
  return (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') || (c >= '{' && c <= '~');
}

}  // namespace

std::string UnescapeHtml(std::string_view text) {
  if (text.find('&') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '&') {
      if (std::size_t next = DecodeReference(text, i, out); next != i) {
        i = next;
        continue;
      }
    }
    out += text[i++];
  }
  return out;
}

std::string RemoveBackslashEscapes(std::string_view text) {
  if (text.find('\\') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Stepping over the backslash makes the line below copy the character after it unexamined. Of
    // two backslashes the second is therefore kept and escapes nothing, and one at the very end
    // stays.
    if (text[i] == '\\' && i + 1 < text.size() && IsAsciiPunctuation(text[i + 1])) ++i;
    out += text[i];
  }
  return out;
}

}  // namespace pelk::markdown::detail
