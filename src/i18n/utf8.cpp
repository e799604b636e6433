/*
 * Checks, repairs, trims and cuts UTF-8 text, keeping no state between calls. The checking,
 * repairing and Unicode trimming loops walk forward from the front and rely on DecodeOne giving a
 * length of at least one, so they keep advancing over malformed bytes. The two cut functions look
 * only at the lead and continuation bit patterns near the cut, so their cost does not grow with
 * the text.
 */
#include "i18n/utf8.hpp"

#include <utf8proc.h>

#include <algorithm>

namespace pelk::i18n {

Decoded DecodeOne(std::string_view text) {
  auto c = static_cast<unsigned char>(text[0]);
  if (c < 0x80) return {c, 1, true};
  utf8proc_int32_t cp = 0;
  // A character takes at most four bytes, so the cap loses nothing and keeps the size within the
  // signed length utf8proc takes. A character broken off by the end of the text comes back as an
  // error and so counts as one invalid byte.
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                            static_cast<utf8proc_ssize_t>(std::min<std::size_t>(text.size(), 4)), &cp);
  if (n <= 0) return {0xFFFD, 1, false};
  return {static_cast<char32_t>(cp), static_cast<std::size_t>(n), true};
}

bool ValidUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    Decoded d = DecodeOne(text.substr(i));
    if (!d.valid) return false;
    i += d.len;
  }
  return true;
}

std::string RepairUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      out += text[i++];
      continue;
    }
    Decoded d = DecodeOne(text.substr(i));
    if (d.valid)
      out.append(text.substr(i, d.len));
    else
      out += "\uFFFD";
    // An invalid byte has length 1, so each one gets its own replacement: E2 82 at the end of a
    // text becomes two U+FFFD, six bytes, and the result can outgrow the reserved size.
    i += d.len;
  }
  return out;
}

namespace {

bool Continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The length a character announces by its first byte; 1 for a byte that
// starts none.
std::size_t AnnouncedLength(unsigned char c) {
  if (c >= 0xF0 && c < 0xF8) return 4;
  if (c >= 0xE0 && c < 0xF0) return 3;
  if (c >= 0xC0 && c < 0xE0) return 2;
  return 1;
}

}  // namespace

std::size_t Utf8CutBefore(std::string_view text, std::size_t limit) {
  const std::size_t n = std::min(limit, text.size());
  for (std::size_t back = 1; back <= 4 && back <= n; ++back) {
    const auto c = static_cast<unsigned char>(text[n - back]);
    if (Continuation(c)) continue;
    // With "a\xc3\xa9z" and limit 2, back is 1 at C3, which announces 2 bytes, so the cut moves to
    // 1. With limit 3, back is 2 at C3, the character fits and the cut stays at 3.
    return AnnouncedLength(c) > back ? n - back : n;
  }
  return n;
}

std::size_t Utf8CutAfter(std::string_view text, std::size_t pos) {
  std::size_t i = std::min(pos, text.size());
  for (int skipped = 0; skipped < 3 && i < text.size() && Continuation(static_cast<unsigned char>(text[i]));
       ++skipped) {
    ++i;
  }
  return i;
}

std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t lf; (lf = text.find('\n', start)) != std::string_view::npos; start = lf + 1) {
    lines.emplace_back(text.substr(start, lf - start));
  }
  // After a final line feed, start equals text.size(), where substr is still valid and gives the
  // empty last line.
  lines.emplace_back(text.substr(start));
  return lines;
}

bool IsSpace(char32_t cp) {
  switch (cp) {
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case U' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::size_t SpaceLength(std::string_view text) {
  if (text.empty()) return 0;
  Decoded d = DecodeOne(text);
  return d.valid && IsSpace(d.cp) ? d.len : 0;
}

std::string_view TrimUnicodeSpace(std::string_view s) {
  std::size_t begin = 0;
  while (std::size_t n = SpaceLength(s.substr(begin))) begin += n;
  // Trailing white space is found by scanning forward: UTF-8 cannot be
  // decoded backwards reliably when it may be malformed.
  std::size_t end = begin;
  // Only a character that is not white space moves end, so inner blanks are kept once something
  // follows them and a trailing run is dropped.
  for (std::size_t i = begin; i < s.size();) {
    if (std::size_t n = SpaceLength(s.substr(i))) {
      i += n;
    } else {
      i += DecodeOne(s.substr(i)).len;
      end = i;
    }
  }
  return s.substr(begin, end - begin);
}

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // U+20AC, for example, becomes E2 82 AC: 0xE0 | 2, then 0x80 | 2, then 0x80 | 0x2C.
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace pelk::i18n
