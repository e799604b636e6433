/*
 * Holds the built-in palettes and turns colour roles into terminal escape sequences. The palettes
 * are checked and built once into a static table that lives until the program exits, which is why
 * lookups, the current palette and Styler can pass bare pointers around. A user's preference is
 * normalised and resolved against that table, with limestone as the fallback, while environment
 * variables supply guesses at the background and colour depth. Styler then picks the sequence for
 * a role at its depth and wraps the text in it, or returns the text alone when disabled.
 */
#include "theme/theme.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "i18n/utf8.hpp"

namespace pelk::theme {
namespace {

// The basic codes depend only on the role.
constexpr std::uint8_t kBasicCodes[kRoleCount] = {0, 0, 0, 0, 0, 0, 36, 0, 33, 31, 32, 36};

// A swatch as written in the table: six hex digits without a prefix, and a 256-colour index chosen
// separately. Nothing computes one from the other, so change them together.
struct Colour {
  std::string_view hex;
  std::uint8_t xterm;
};

// Marked noreturn so that callers can go on after their check as if it had held, as Must does
// before it dereferences.
[[noreturn]] void Fault(const std::string& what) {
  std::fputs((what + "\n").c_str(), stderr);
  std::abort();
}

std::uint8_t HexByte(std::string_view two) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(two.data(), two.data() + two.size(), value, 16);
  // from_chars stops at the first character that is not a digit, so "1g" would pass as 1 without
  // the test of `end`.
  if (ec != std::errc() || end != two.data() + two.size())
    Fault("theme colour is not hexadecimal: " + std::string(two));
  return static_cast<std::uint8_t>(value);
}

// Position decides the role, so the colours must follow the order of Role. The seventh limestone
// entry, "2f5c68" with 23, becomes kFocus: r 47, g 92, b 104, xterm 23 and basic code 36.
Palette Make(std::string name, std::string label, bool dark, std::initializer_list<Colour> colours) {
  // Checked before the loop, which indexes the swatches and kBasicCodes without bounds checks; too
  // few entries would leave roles at their defaults.
  if (colours.size() != kRoleCount) Fault("theme palette requires twelve swatches");
  Palette p{.name = std::move(name), .label = std::move(label), .dark = dark};
  std::size_t i = 0;
  for (const Colour& c : colours) {
    // substr throws when it starts past the end of a short string, and digits beyond the sixth
    // would be ignored, so the length is settled first.
    if (c.hex.size() != 6) Fault("theme colour is not six hexadecimal digits: " + std::string(c.hex));
    p.swatches[i] = Swatch{.r = HexByte(c.hex.substr(0, 2)),
                           .g = HexByte(c.hex.substr(2, 2)),
                           .b = HexByte(c.hex.substr(4, 2)),
                           .xterm = c.xterm,
                           .ansi = kBasicCodes[i]};
    ++i;
  }
  return p;
}

// Built on first use, which the language makes thread-safe, and never changed afterwards, so the
// address of a palette stays valid until exit.
const std::map<std::string, Palette, std::less<>>& Table() {
  static const std::map<std::string, Palette, std::less<>> kTable = [] {
    std::map<std::string, Palette, std::less<>> t;
    // Taken by value because elements of an initializer list are const; the copy can then be moved
    // into the map.
    for (Palette p : {
             Make("limestone", "Limestone", false,
                  {{"f7f3eb", 255},
                   {"efe9dc", 254},
                   {"ded5c4", 252},
                   {"16120c", 233},
                   {"5b544a", 239},
                   {"887e70", 244},
                   {"2f5c68", 23},
                   {"d8d0c1", 252},
                   {"995600", 94},
                   {"943f39", 88},
                   {"35643e", 22},
                   {"365f72", 24}}),
             Make("galvanised", "Galvanised", false,
                  {{"e1ded6", 253},
                   {"f0ede5", 255},
                   {"cfccc3", 251},
                   {"171713", 233},
                   {"51514b", 239},
                   {"77756e", 243},
                   {"294f5d", 23},
                   {"c6c4bc", 251},
                   {"935000", 58},
                   {"873d38", 88},
                   {"315f3a", 22},
                   {"31596b", 24}}),
             Make("night-works", "Night Works", true,
                  {{"181612", 233},
                   {"24211c", 234},
                   {"322e27", 236},
                   {"f3eee3", 255},
                   {"b7b0a3", 145},
                   {"756c5e", 242},
                   {"81aab2", 109},
                   {"3b362e", 236},
                   {"e5a22b", 178},
                   {"e68a7d", 174},
                   {"82b28a", 108},
                   {"8aaabd", 109}}),
             Make("estuary", "Estuary", true,
                  {{"14262c", 235},
                   {"1d3239", 236},
                   {"2b4249", 237},
                   {"f1eee7", 255},
                   {"b2bfc0", 250},
                   {"677b7d", 243},
                   {"9abfc4", 110},
                   {"304a51", 238},
                   {"e9a52e", 178},
                   {"ec9185", 210},
                   {"8cba94", 108},
                   {"a0bbc4", 249}}),
         }) {
      // Copied out before the palette is moved, so the key doesn't depend on a name that may
      // already be emptied.
      std::string key = p.name;
      t.emplace(std::move(key), std::move(p));
    }
    return t;
  }();
  return kTable;
}

// Null means no palette has been set. The pointer owns nothing; being atomic, it can be swapped
// while other threads draw.
std::atomic<const Palette*> g_current{nullptr};

// An unset variable and an empty one look the same to callers.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

}  // namespace

std::string Normalize(std::string_view name) { return i18n::ToLowerASCII(i18n::TrimSpace(name)); }

// Gives null for an unknown name and also for "auto", which is a preference and not a table entry.
const Palette* Lookup(std::string_view name) {
  auto it = Table().find(Normalize(name));
  return it == Table().end() ? nullptr : &it->second;
}

const Palette& Must(std::string_view name) {
  const Palette* p = Lookup(name);
  if (p == nullptr) Fault("unknown Pelk theme: " + std::string(name));
  return *p;
}

// The order comes from the map's sorted keys: estuary, galvanised, limestone, night-works, and
// "auto" appended last.
const std::vector<std::string>& Names() {
  static const std::vector<std::string> kNames = [] {
    std::vector<std::string> names;
    for (const auto& [name, palette] : Table()) names.push_back(name);
    names.emplace_back("auto");
    return names;
  }();
  return kNames;
}

bool ValidPreference(std::string_view preference) {
  const std::string normalised = Normalize(preference);
  return normalised == "auto" || Lookup(normalised) != nullptr;
}

const Palette& ResolvePreference(std::string_view preference, bool dark) {
  const std::string normalised = Normalize(preference);
  if (normalised == "auto") return Must(dark ? "night-works" : "limestone");
  if (const Palette* p = Lookup(normalised)) return *p;
  // Reached for an unknown or empty preference. `dark` has no say here; it counts only under
  // "auto".
  return Must("limestone");
}

bool DetectDarkFallback() {
  const std::string value = Env("COLORFGBG");
  if (value.empty()) return false;
  // Without a semicolon rfind gives npos, and adding 1 wraps to 0, so the whole value is read.
  // "15;0" yields "0", which counts as dark.
  std::string_view last = i18n::TrimSpace(std::string_view(value).substr(value.rfind(';') + 1));
  int number = 0;
  auto [end, ec] = std::from_chars(last.data(), last.data() + last.size(), number);
  // A field that is empty, a word such as "default", or a number with trailing characters counts
  // as no evidence, so the answer is light.
  if (last.empty() || ec != std::errc() || end != last.data() + last.size()) return false;
  return number >= 0 && number <= 8;
}

Profile DetectProfile() {
  // COLORTERM is asked first because TERM often says only "256color" on terminals that can show
  // 24-bit colour.
  const std::string colorterm = i18n::ToLowerASCII(Env("COLORTERM"));
  if (colorterm.find("truecolor") != std::string::npos || colorterm.find("24bit") != std::string::npos) {
    return Profile::kTrueColor;
  }
  if (i18n::ToLowerASCII(Env("TERM")).find("256color") != std::string::npos) return Profile::k256;
  return Profile::kAnsi;
}

const Palette& Current() {
  const Palette* p = g_current.load();
  return p != nullptr ? *p : Must("limestone");
}

// Keeps only the address, so the palette must outlive its use as the current one. Those from
// Lookup, Must and ResolvePreference do; a temporary would not.
void SetCurrent(const Palette& palette) { g_current.store(&palette); }

std::string Styler::Wrap(std::string_view open, std::string_view text, std::string_view close) const {
  if (!enabled_) return std::string(text);
  std::string out;
  out.reserve(open.size() + text.size() + close.size());
  out.append(open).append(text).append(close);
  return out;
}

std::string Styler::ForegroundCode(Role role) const {
  const Swatch& s = (*palette_)[role];
  // The longest sequence, with three three-digit channels, takes 19 characters and the terminator,
  // so 32 is enough.
  char buf[32];
  switch (profile_) {
    case Profile::kTrueColor:
      std::snprintf(buf, sizeof buf, "\x1b[38;2;%u;%u;%um", s.r, s.g, s.b);
      break;
    case Profile::k256:
      std::snprintf(buf, sizeof buf, "\x1b[38;5;%um", s.xterm);
      break;
    default:
      // Code 0 would reset every attribute if sent as it stands, so it is turned into 39, the
      // default foreground.
      std::snprintf(buf, sizeof buf, "\x1b[%um", s.ansi == 0 ? 39u : s.ansi);
      break;
  }
  return buf;
}

std::string Styler::BackgroundCode(Role role) const {
  const Swatch& s = (*palette_)[role];
  char buf[32];
  switch (profile_) {
    case Profile::kTrueColor:
      std::snprintf(buf, sizeof buf, "\x1b[48;2;%u;%u;%um", s.r, s.g, s.b);
      break;
    case Profile::k256:
      std::snprintf(buf, sizeof buf, "\x1b[48;5;%um", s.xterm);
      break;
    default:
      // The role is ignored at basic depth: 49 selects the terminal's own background.
      return "\x1b[49m";
  }
  return buf;
}

// The text colour is put back afterwards, not reset, so a coloured word in
// coloured text leaves the rest in the palette's colour.
std::string Styler::Foreground(Role role, std::string_view text) const {
  // At basic depth an error becomes code 31, the text, then 39, since kText has basic code 0.
  if (!enabled_) return std::string(text);
  return Wrap(ForegroundCode(role), text, ForegroundCode(Role::kText));
}

// Basic codes carry no background colours: reverse video stands in.
std::string Styler::Background(Role role, std::string_view text) const {
  if (!enabled_) return std::string(text);
  // 27 ends reverse video alone, so surrounding colours survive.
  if (profile_ == Profile::kAnsi) return Wrap("\x1b[7m", text, "\x1b[27m");
  return Wrap(BackgroundCode(role), text, BackgroundCode(Role::kCanvas));
}

// 22 ends bold and faint but leaves colours alone, where a full reset would also drop the
// palette's text and canvas.
std::string Styler::Bold(std::string_view text) const { return Wrap("\x1b[1m", text, "\x1b[22m"); }

std::string Styler::Italic(std::string_view text) const { return Wrap("\x1b[3m", text, "\x1b[23m"); }

// kMuted has basic code 0 and would look like ordinary text at that depth, so faint is used
// instead. Rule does the same for the same reason.
std::string Styler::Muted(std::string_view text) const {
  if (profile_ == Profile::kAnsi) return Wrap("\x1b[2m", text, "\x1b[22m");
  return Foreground(Role::kMuted, text);
}

std::string Styler::Rule(std::string_view text) const {
  if (profile_ == Profile::kAnsi) return Wrap("\x1b[2m", text, "\x1b[22m");
  return Foreground(Role::kRule, text);
}

// These five roles have basic codes of their own and need no special case, though focus and info
// share 36 and look alike at that depth.
std::string Styler::Focus(std::string_view text) const { return Foreground(Role::kFocus, text); }
std::string Styler::Live(std::string_view text) const { return Foreground(Role::kLive, text); }
std::string Styler::Error(std::string_view text) const { return Foreground(Role::kError, text); }
std::string Styler::Success(std::string_view text) const { return Foreground(Role::kSuccess, text); }
std::string Styler::Info(std::string_view text) const { return Foreground(Role::kInfo, text); }

// Background takes the same reverse-video branch at basic depth, so a change to that look has to
// be made in both places.
std::string Styler::Selected(std::string_view text) const {
  if (profile_ == Profile::kAnsi) return Wrap("\x1b[7m", text, "\x1b[27m");
  return Background(Role::kSelection, text);
}

std::string Styler::Raised(std::string_view text) const { return Background(Role::kSurface, text); }

// Sends both colours because a full reset clears both; at basic depth that is 39 followed by 49.
std::string Styler::Restore() const {
  if (!enabled_) return {};
  return ForegroundCode(Role::kText) + BackgroundCode(Role::kCanvas);
}

}  // namespace pelk::theme
