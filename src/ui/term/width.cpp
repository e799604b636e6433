/*
 * Sums utf8proc widths one code point at a time, without grouping joined emoji.
 */
#include "ui/term/width.hpp"

#include <utf8proc.h>

#include "i18n/utf8.hpp"

namespace pelk::ui::term {

int RuneWidth(char32_t cp) { return utf8proc_charwidth(static_cast<utf8proc_int32_t>(cp)); }

int TextWidth(std::string_view text) {
  int width = 0;
  for (std::size_t i = 0; i < text.size();) {
    i18n::Decoded d = i18n::DecodeOne(text.substr(i));
    // U+4E2D adds 2 to the width while i moves 3 bytes.
    width += d.valid ? RuneWidth(d.cp) : 1;
    i += d.len;
  }
  return width;
}

}  // namespace pelk::ui::term
