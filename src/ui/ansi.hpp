#pragma once
// Colour, styling and the rule for which characters may reach the terminal.

#include <string>
#include <string_view>

namespace pelk::ui {

/// Turns styling on when NO_COLOR is absent and standard output is a terminal.
/// Called once at start-up.
void InitColor();
void SetColor(bool on);
[[nodiscard]] bool ColorEnabled();

/// Styled text; the text unchanged when colour is off.
[[nodiscard]] std::string Dim(std::string_view text);
[[nodiscard]] std::string Bold(std::string_view text);
[[nodiscard]] std::string Italic(std::string_view text);
[[nodiscard]] std::string Red(std::string_view text);
[[nodiscard]] std::string Green(std::string_view text);
[[nodiscard]] std::string Amber(std::string_view text);

/// False for bidirectional controls and for C0/C1 controls other than tab and
/// line feed (so carriage return and ESC are unsafe).
[[nodiscard]] bool SafeTerminalRune(char32_t cp);
/// `text` without unsafe characters; invalid UTF-8 bytes become U+FFFD.
[[nodiscard]] std::string StripUnsafeTerminalRunes(std::string_view text);

/// Writes a red "✗ ", the text (made safe) and a newline to standard error.
void Errorf(std::string_view text);

}  // namespace pelk::ui
