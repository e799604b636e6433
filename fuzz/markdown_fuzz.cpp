// Fuzz target for the Markdown renderer. The first two bytes pick the width
// (1 to 300) and the third the colour depth; the rest is the source. Whatever
// the bytes, rendering must not crash, no line may be wider than the width
// (8 at least), and the only escape sequences out are SGR ones.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_target.hpp"
#include "i18n/utf8.hpp"
#include "markdown/markdown.hpp"
#include "theme/theme.hpp"
#include "ui/ansi.hpp"
#include "ui/text.hpp"

namespace {

// ESC [ digits and semicolons m; returns the index after it, or 0.
std::size_t SgrEnd(std::string_view s, std::size_t esc) {
  std::size_t i = esc + 1;
  if (i >= s.size() || s[i] != '[') return 0;
  for (++i; i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == ';'); ++i) {
  }
  return i < s.size() && s[i] == 'm' ? i + 1 : 0;
}

void Check(std::string_view out, int width) {
  const int limit = std::max(width, 8);
  std::size_t line_start = 0;
  for (std::size_t i = 0; i <= out.size(); ++i) {
    if (i == out.size() || out[i] == '\n') {
      if (pelk::ui::DisplayWidth(out.substr(line_start, i - line_start)) > limit) __builtin_trap();
      line_start = i + 1;
    }
  }
  for (std::size_t i = 0; i < out.size();) {
    if (out[i] == '\x1b') {
      const std::size_t end = SgrEnd(out, i);
      if (end == 0) __builtin_trap();
      i = end;
      continue;
    }
    pelk::i18n::Decoded d = pelk::i18n::DecodeOne(out.substr(i));
    if (!d.valid || !pelk::ui::SafeTerminalRune(d.cp)) __builtin_trap();
    i += d.len;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const int width = 1 + ((data[0] << 8) | data[1]) % 300;
  const auto profile = static_cast<pelk::theme::Profile>(data[2] % 3);
  const pelk::theme::Styler styler(pelk::theme::Must("night-works"), profile, true);
  std::string_view source(reinterpret_cast<const char*>(data + 3), size - 3);
  auto out = pelk::markdown::RenderMarkdown(source, width, styler);
  if (out) Check(*out, width);
  return 0;
}
