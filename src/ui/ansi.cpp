/*
 * Builds styled strings and filters text bound for the terminal. The styling helpers go through
 * Wrap, which reads one process-wide atomic flag at the moment of the call, so a string built
 * earlier keeps its form after SetColor. Errorf joins both halves: it filters only the caller's
 * text, because filtering the finished line would strip the ESC from its own colour codes.
 */
#include "ui/ansi.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "i18n/utf8.hpp"
#include "platform/terminal.hpp"

namespace pelk::ui {
namespace {

std::atomic<bool> g_color{false};

std::string Wrap(std::string_view open, std::string_view text, std::string_view close) {
  if (!ColorEnabled()) return std::string(text);
  std::string out;
  out.reserve(open.size() + text.size() + close.size());
  out.append(open).append(text).append(close);
  return out;
}

}  // namespace

void InitColor() { g_color.store(std::getenv("NO_COLOR") == nullptr && platform::IsTerminal(STDOUT_FILENO)); }
void SetColor(bool on) { g_color.store(on); }
bool ColorEnabled() { return g_color.load(); }

// Code 0 resets all attributes, so an outer style also ends where a nested Dim, Bold or Italic
// closes; the colours close with 39, which restores only the foreground.
std::string Dim(std::string_view text) { return Wrap("\x1b[2m", text, "\x1b[0m"); }
std::string Bold(std::string_view text) { return Wrap("\x1b[1m", text, "\x1b[0m"); }
std::string Italic(std::string_view text) { return Wrap("\x1b[3m", text, "\x1b[0m"); }
// Every palette shares these basic codes, so line output looks the same in all.
std::string Red(std::string_view text) { return Wrap("\x1b[31m", text, "\x1b[39m"); }
std::string Green(std::string_view text) { return Wrap("\x1b[32m", text, "\x1b[39m"); }
std::string Amber(std::string_view text) { return Wrap("\x1b[33m", text, "\x1b[39m"); }

bool SafeTerminalRune(char32_t cp) {
  if (cp == 0x061C || cp == 0x200E || cp == 0x200F) return false;
  if (cp >= 0x202A && cp <= 0x202E) return false;
  if (cp >= 0x2066 && cp <= 0x2069) return false;
  if (cp < 0x20) return cp == '\t' || cp == '\n';
  return !(cp >= 0x7F && cp <= 0x9F);
}

std::string StripUnsafeTerminalRunes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (SafeTerminalRune(c)) out += static_cast<char>(c);
      ++i;
      continue;
    }
    // C1 controls arrive here as two bytes: C2 9B decodes to U+009B and is dropped whole.
    i18n::Decoded d = i18n::DecodeOne(text.substr(i));
    if (!d.valid)
      out += "\uFFFD";
    else if (SafeTerminalRune(d.cp))
      out.append(text.substr(i, d.len));
    i += d.len;
  }
  return out;
}

void Errorf(std::string_view text) {
  std::string line = Red("\u2717 ");
  line += StripUnsafeTerminalRunes(text);
  line += '\n';
  platform::WriteAll(STDERR_FILENO, line);
}

}  // namespace pelk::ui
