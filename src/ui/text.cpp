#include "ui/text.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <cstdint>

#include "i18n/utf8.hpp"
#include "ui/ansi.hpp"

namespace pelk::ui {
namespace {

constexpr char32_t kZeroWidthJoiner = 0x200D;
constexpr char32_t kEmojiPresentation = 0xFE0F;

bool IsRegionalIndicator(char32_t cp) { return cp >= 0x1F1E6 && cp <= 0x1F1FF; }
bool IsSkinTone(char32_t cp) { return cp >= 0x1F3FB && cp <= 0x1F3FF; }

// Keycaps (digit, # or *, U+FE0F, U+20E3) show as emoji too.
bool CanBeEmoji(char32_t cp) {
  if ((cp >= '0' && cp <= '9') || cp == '#' || cp == '*') return true;
  return utf8proc_get_property(static_cast<utf8proc_int32_t>(cp))->boundclass ==
         UTF8PROC_BOUNDCLASS_EXTENDED_PICTOGRAPHIC;
}

int CodePointWidth(char32_t cp) { return std::max(0, utf8proc_charwidth(static_cast<utf8proc_int32_t>(cp))); }

bool IsSpaceRune(char32_t cp) {
  if (cp == ' ') return true;
  if (cp < 0x80 || cp == 0xA0 || cp == 0x2007 || cp == 0x202F) return false;  // no-break spaces hold words together
  return utf8proc_category(static_cast<utf8proc_int32_t>(cp)) == UTF8PROC_CATEGORY_ZS;
}

bool Breaks(char32_t before, char32_t after, utf8proc_int32_t* state) {
  return utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(before), static_cast<utf8proc_int32_t>(after),
                                          state);
}

// The width of a cluster, fed one code point at a time. Terminals disagree on
// emoji sequences; this is the rule every part of the program draws by.
class WidthMeter {
 public:
  void Add(char32_t cp) {
    if (count_ == 0) {
      first_ = cp;
      sum_ = CodePointWidth(cp);
    } else {
      if (count_ == 1 && IsRegionalIndicator(first_) && IsRegionalIndicator(cp)) flag_ = true;
      if (cp == kEmojiPresentation && CanBeEmoji(first_)) emoji_ = true;
      // Joined and modified emoji draw as one picture.
      if (prev_ != kZeroWidthJoiner && !IsSkinTone(cp)) sum_ += CodePointWidth(cp);
    }
    prev_ = cp;
    ++count_;
  }
  [[nodiscard]] int Width() const { return flag_ || emoji_ ? 2 : std::min(sum_, 2); }

 private:
  char32_t first_ = 0;
  char32_t prev_ = 0;
  int sum_ = 0;
  int count_ = 0;
  bool flag_ = false;
  bool emoji_ = false;
};

// One piece of terminal text: a grapheme cluster, an escape sequence or a line feed.
struct Piece {
  enum class Kind : std::uint8_t { kCluster, kEscape, kNewline };
  Kind kind = Kind::kCluster;
  std::string_view bytes;
  int width = 0;
  bool space = false;
};

class Scanner {
 public:
  explicit Scanner(std::string_view text) : s_(text) {}
  [[nodiscard]] bool Done() const { return pos_ >= s_.size(); }

  Piece Next() {
    const std::size_t start = pos_;
    const auto c = static_cast<unsigned char>(s_[pos_]);
    if (c == '\n') return Take(start, start + 1, Piece::Kind::kNewline, 0, false);
    if (c == 0x1B) return Take(start, EscapeEnd(start), Piece::Kind::kEscape, 0, false);
    // Printable ASCII not followed by a combining character: the common case.
    if (c >= 0x20 && c < 0x7F && (start + 1 == s_.size() || static_cast<unsigned char>(s_[start + 1]) < 0x80)) {
      return Take(start, start + 1, Piece::Kind::kCluster, 1, c == ' ');
    }
    i18n::Decoded d = i18n::DecodeOne(s_.substr(start));
    if (!d.valid) return Take(start, start + 1, Piece::Kind::kCluster, 1, false);
    if (std::size_t end = C1EscapeEnd(d.cp, start + d.len); end != 0) {
      return Take(start, end, Piece::Kind::kEscape, 0, false);
    }
    WidthMeter meter;
    meter.Add(d.cp);
    const bool space = IsSpaceRune(d.cp);
    bool single = true;
    utf8proc_int32_t state = 0;
    char32_t prev = d.cp;
    std::size_t end = start + d.len;
    while (end < s_.size()) {
      i18n::Decoded n = i18n::DecodeOne(s_.substr(end));
      if (!n.valid || n.cp == '\n' || n.cp == 0x1B || Breaks(prev, n.cp, &state)) break;
      meter.Add(n.cp);
      prev = n.cp;
      end += n.len;
      single = false;
    }
    return Take(start, end, Piece::Kind::kCluster, meter.Width(), space && single);
  }

 private:
  Piece Take(std::size_t start, std::size_t end, Piece::Kind kind, int width, bool space) {
    pos_ = end;
    return {kind, s_.substr(start, end - start), width, space};
  }

  [[nodiscard]] unsigned char At(std::size_t i) const { return static_cast<unsigned char>(s_[i]); }

  // Parameters, intermediates, then one final byte; a sequence cut short ends
  // where it stops making sense.
  [[nodiscard]] std::size_t ControlSequenceEnd(std::size_t i) const {
    while (i < s_.size() && At(i) >= 0x30 && At(i) <= 0x3F) ++i;
    while (i < s_.size() && At(i) >= 0x20 && At(i) <= 0x2F) ++i;
    if (i < s_.size() && At(i) >= 0x40 && At(i) <= 0x7E) ++i;
    return i;
  }

  // OSC, DCS, SOS, PM and APC run to BEL or the string terminator.
  [[nodiscard]] std::size_t StringEnd(std::size_t i) const {
    while (i < s_.size()) {
      if (At(i) == 0x07) return i + 1;
      if (At(i) == 0x1B) return i + 1 < s_.size() && s_[i + 1] == '\\' ? i + 2 : i;
      if (At(i) == 0xC2 && i + 1 < s_.size() && At(i + 1) == 0x9C) return i + 2;
      ++i;
    }
    return i;
  }

  [[nodiscard]] std::size_t EscapeEnd(std::size_t esc) const {
    std::size_t i = esc + 1;
    if (i >= s_.size()) return i;
    const unsigned char c = At(i);
    if (c == '[') return ControlSequenceEnd(i + 1);
    if (c == ']' || c == 'P' || c == 'X' || c == '^' || c == '_') return StringEnd(i + 1);
    while (i < s_.size() && At(i) >= 0x20 && At(i) <= 0x2F) ++i;
    if (i < s_.size() && At(i) >= 0x30 && At(i) <= 0x7E) ++i;
    return i;
  }

  // The 8-bit forms of the sequence introducers, written as UTF-8; 0 when
  // `cp` introduces nothing.
  [[nodiscard]] std::size_t C1EscapeEnd(char32_t cp, std::size_t after) const {
    if (cp == 0x9B) return ControlSequenceEnd(after);
    if (cp == 0x90 || cp == 0x98 || cp == 0x9D || cp == 0x9E || cp == 0x9F) return StringEnd(after);
    return 0;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

}  // namespace

std::size_t ClusterEnd(std::u32string_view text, std::size_t start) {
  if (start >= text.size()) return text.size();
  utf8proc_int32_t state = 0;
  std::size_t end = start + 1;
  while (end < text.size() && !Breaks(text[end - 1], text[end], &state)) ++end;
  return end;
}

int ClusterWidth(std::u32string_view cluster) {
  WidthMeter meter;
  for (char32_t cp : cluster) meter.Add(cp);
  return meter.Width();
}

int DisplayWidth(std::string_view text) {
  int width = 0;
  for (Scanner sc(text); !sc.Done();) width += sc.Next().width;
  return width;
}

std::string StripEscapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (Scanner sc(text); !sc.Done();) {
    Piece p = sc.Next();
    if (p.kind != Piece::Kind::kEscape) out.append(p.bytes);
  }
  return out;
}

std::string SanitizeTerminalText(std::string_view text) { return StripUnsafeTerminalRunes(StripEscapes(text)); }

std::string Truncate(std::string_view text, int width, std::string_view tail) {
  if (DisplayWidth(text) <= width) return std::string(text);
  if (width <= 0) return {};
  const int tail_width = DisplayWidth(tail);
  if (tail_width > width) return Truncate(tail, width, {});
  const int room = width - tail_width;
  std::string out;
  out.reserve(text.size() + tail.size());
  int used = 0;
  bool cut = false;
  for (Scanner sc(text); !sc.Done();) {
    Piece p = sc.Next();
    if (p.kind == Piece::Kind::kEscape) {
      out.append(p.bytes);
    } else if (!cut) {
      if (used + p.width > room) {
        cut = true;
        out.append(tail);
        continue;
      }
      out.append(p.bytes);
      used += p.width;
    }
  }
  return out;
}

namespace {

// Greedy word wrap over one pass. The spaces and escapes between two words
// wait in `gap` until the next word shows whether the line breaks there; at a
// break the spaces go and the escapes move to the new line, in order.
class WordWrapper {
 public:
  WordWrapper(int width, std::string_view breaks) : width_(std::max(width, 1)), breaks_(breaks) {}

  std::string Run(std::string_view text) {
    out_.reserve(text.size() + text.size() / 16);
    for (Scanner sc(text); !sc.Done();) {
      Piece p = sc.Next();
      switch (p.kind) {
        case Piece::Kind::kEscape:
          // An escape right after a word closes it; one after a space opens the next.
          if (gap_width_ > 0 && word_.empty()) {
            gap_.append(p.bytes);
            gap_escapes_.append(p.bytes);
          } else {
            word_.append(p.bytes);
          }
          break;
        case Piece::Kind::kNewline:
          FlushWord();
          FlushGap();
          out_ += '\n';
          line_width_ = 0;
          line_has_word_ = false;
          break;
        case Piece::Kind::kCluster:
          if (p.space) {
            FlushWord();
            gap_.append(p.bytes);
            gap_width_ += p.width;
          } else {
            word_.append(p.bytes);
            word_width_ += p.width;
            word_has_text_ = true;
            if (p.bytes.size() == 1 && breaks_.find(p.bytes[0]) != std::string_view::npos) FlushWord();
          }
          break;
      }
    }
    FlushWord();
    FlushGap();
    return std::move(out_);
  }

 private:
  void FlushWord() {
    if (word_.empty()) return;
    if (word_has_text_ && line_has_word_ && line_width_ + gap_width_ + word_width_ > width_) {
      out_ += '\n';
      out_ += gap_escapes_;
      line_width_ = 0;
    } else {
      out_ += gap_;
      line_width_ += gap_width_;
    }
    ClearGap();
    out_ += word_;
    line_width_ += word_width_;
    line_has_word_ = line_has_word_ || word_has_text_;
    word_.clear();
    word_width_ = 0;
    word_has_text_ = false;
  }

  // Spaces at the end of a line stay only while they fit.
  void FlushGap() {
    out_ += line_width_ + gap_width_ <= width_ ? gap_ : gap_escapes_;
    ClearGap();
  }

  void ClearGap() {
    gap_.clear();
    gap_escapes_.clear();
    gap_width_ = 0;
  }

  const int width_;
  const std::string_view breaks_;
  std::string out_;
  std::string gap_;
  std::string gap_escapes_;
  int gap_width_ = 0;
  std::string word_;
  int word_width_ = 0;
  bool word_has_text_ = false;
  int line_width_ = 0;
  bool line_has_word_ = false;
};

}  // namespace

std::string WordWrap(std::string_view text, int width, std::string_view breaks) {
  return WordWrapper(width, breaks).Run(text);
}

std::string HardWrap(std::string_view text, int width, bool keep_spaces) {
  width = std::max(width, 1);
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  int col = 0;
  bool after_break = false;  // spaces here would start a line the break made
  for (Scanner sc(text); !sc.Done();) {
    Piece p = sc.Next();
    if (p.kind == Piece::Kind::kEscape) {
      out.append(p.bytes);
      continue;
    }
    if (p.kind == Piece::Kind::kNewline) {
      out += '\n';
      col = 0;
      after_break = false;
      continue;
    }
    if (col > 0 && col + p.width > width) {
      out += '\n';
      col = 0;
      after_break = true;
    }
    if (after_break && p.space && !keep_spaces) continue;
    if (p.width > 0) after_break = false;
    out.append(p.bytes);
    col += p.width;
  }
  return out;
}

}  // namespace pelk::ui
