#pragma once
// The colour palettes, the choice of a palette from the user's preference,
// the detection of a dark background and of the terminal's colour depth, and
// the escape sequences that style text with a palette.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelk::theme {

/// One colour role in three depths.
struct Swatch {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;  ///< 24-bit colour
  std::uint8_t xterm = 0;                     ///< index into the 256-colour palette
  std::uint8_t ansi = 0;                      ///< basic foreground code 30–37, or 0 for the default
};

/// The colour roles, in palette order.
enum class Role : std::uint8_t {
  kCanvas,
  kSurface,
  kSurfaceStrong,
  kText,
  kMuted,
  kRule,
  kFocus,
  kSelection,
  kLive,
  kError,
  kSuccess,
  kInfo,
};
inline constexpr std::size_t kRoleCount = 12;

/// A named palette of twelve swatches.
struct Palette {
  std::string name;   ///< the key, lower case
  std::string label;  ///< the display name
  bool dark = false;  ///< designed for a dark background
  std::array<Swatch, kRoleCount> swatches;

  [[nodiscard]] const Swatch& operator[](Role role) const { return swatches[static_cast<std::size_t>(role)]; }
};

/// The colour depth a terminal renders.
enum class Profile : std::uint8_t { kAnsi = 0, k256 = 1, kTrueColor = 2 };

/// Trimmed and lower-cased.
[[nodiscard]] std::string Normalize(std::string_view name);
/// The palette named by the normalised `name`.
[[nodiscard]] const Palette* Lookup(std::string_view name);
/// A built-in palette by name; an unknown name is a fault of the caller and
/// ends the program.
[[nodiscard]] const Palette& Must(std::string_view name);
/// The palette names in alphabetical order, then "auto".
[[nodiscard]] const std::vector<std::string>& Names();
/// True when the normalised preference is "auto" or a palette name.
[[nodiscard]] bool ValidPreference(std::string_view preference);
/// "auto" follows the background (night-works when dark, else limestone); a
/// palette name gives that palette; anything else limestone.
[[nodiscard]] const Palette& ResolvePreference(std::string_view preference, bool dark);
/// Guesses a dark background from COLORFGBG: its last field, a number from 0
/// to 8, means dark.
[[nodiscard]] bool DetectDarkFallback();
/// The colour depth from COLORTERM ("truecolor", "24bit") and TERM ("256color").
[[nodiscard]] Profile DetectProfile();

/// The palette the program draws with now; limestone until set. Any thread
/// may read or replace it.
[[nodiscard]] const Palette& Current();
void SetCurrent(const Palette& palette);

/// Styles text with a palette at a colour depth. A small value: a theme
/// change makes a new one. Disabled, every operation returns its text
/// unchanged and Restore returns nothing.
class Styler {
 public:
  Styler(const Palette& palette, Profile profile, bool enabled)
      : palette_(&palette), profile_(profile), enabled_(enabled) {}

  [[nodiscard]] const Palette& palette() const { return *palette_; }
  [[nodiscard]] Profile profile() const { return profile_; }
  [[nodiscard]] bool enabled() const { return enabled_; }

  [[nodiscard]] std::string Bold(std::string_view text) const;
  [[nodiscard]] std::string Italic(std::string_view text) const;
  [[nodiscard]] std::string Muted(std::string_view text) const;
  [[nodiscard]] std::string Rule(std::string_view text) const;
  [[nodiscard]] std::string Focus(std::string_view text) const;
  [[nodiscard]] std::string Live(std::string_view text) const;
  [[nodiscard]] std::string Error(std::string_view text) const;
  [[nodiscard]] std::string Success(std::string_view text) const;
  [[nodiscard]] std::string Info(std::string_view text) const;
  [[nodiscard]] std::string Selected(std::string_view text) const;
  [[nodiscard]] std::string Raised(std::string_view text) const;
  /// The text colour and the canvas background, put back after a reset.
  [[nodiscard]] std::string Restore() const;

  /// The foreground and background sequences of a role at this depth.
  [[nodiscard]] std::string ForegroundCode(Role role) const;
  [[nodiscard]] std::string BackgroundCode(Role role) const;

 private:
  [[nodiscard]] std::string Foreground(Role role, std::string_view text) const;
  [[nodiscard]] std::string Background(Role role, std::string_view text) const;
  [[nodiscard]] std::string Wrap(std::string_view open, std::string_view text, std::string_view close) const;

  const Palette* palette_;
  Profile profile_;
  bool enabled_;
};

}  // namespace pelk::theme
