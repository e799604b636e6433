/*
 * Checks three things about themes: the exact escape sequences a Styler emits at each colour
 * depth, how a typed preference resolves to a palette, and how background and depth are detected
 * from the environment. The cases sit in tables that one loop walks. Detection reads process-wide
 * variables, so each of those cases sets them through an EnvGuard that restores the old values at
 * the end of its scope.
 */
#include "theme/theme.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

namespace pelk::theme {
namespace {

// Sets environment variables for one test and puts them back.
class EnvGuard {
 public:
  // A null value means the variable is to be absent during the test. The old value is copied into
  // a std::string before the change, because setenv or unsetenv may invalidate the pointer getenv
  // returned.
  EnvGuard(std::initializer_list<std::pair<const char*, const char*>> values) {
    for (auto [name, value] : values) {
      const char* old = std::getenv(name);
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      if (value) {
        ::setenv(name, value, 1);
      } else {
        ::unsetenv(name);
      }
    }
  }
  ~EnvGuard() {
    for (auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  // nullopt marks a variable that did not exist, so the destructor removes it again instead of
  // leaving it set but empty.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(Theme, ExactSequencesForEachDepth) {
  struct Case {
    std::string palette;
    Profile profile;
    std::string (Styler::*op)(std::string_view) const;
    std::string want;
  };
  // The closing sequence depends on the depth. kAnsi ends a colour with the default code, 31
  // closed by 39, while the deeper profiles set the palette's own base colour again: night-works
  // Raised opens with background 234 and returns to 233.
  const Case cases[] = {
      {"limestone", Profile::kAnsi, &Styler::Error, "\x1b[31mx\x1b[39m"},
      {"limestone", Profile::kAnsi, &Styler::Raised, "\x1b[7mx\x1b[27m"},
      {"limestone", Profile::kAnsi, &Styler::Muted, "\x1b[2mx\x1b[22m"},
      {"limestone", Profile::kAnsi, &Styler::Selected, "\x1b[7mx\x1b[27m"},
      {"estuary", Profile::kAnsi, &Styler::Live, "\x1b[33mx\x1b[39m"},
      {"limestone", Profile::kTrueColor, &Styler::Focus, "\x1b[38;2;47;92;104mx\x1b[38;2;22;18;12m"},
      {"galvanised", Profile::kTrueColor, &Styler::Success, "\x1b[38;2;49;95;58mx\x1b[38;2;23;23;19m"},
      {"night-works", Profile::k256, &Styler::Raised, "\x1b[48;5;234mx\x1b[48;5;233m"},
      {"night-works", Profile::k256, &Styler::Muted, "\x1b[38;5;145mx\x1b[38;5;255m"},
      {"estuary", Profile::k256, &Styler::Selected, "\x1b[48;5;238mx\x1b[48;5;235m"},
      {"estuary", Profile::kTrueColor, &Styler::Rule, "\x1b[38;2;103;123;125mx\x1b[38;2;241;238;231m"},
      {"limestone", Profile::k256, &Styler::Bold, "\x1b[1mx\x1b[22m"},
      {"limestone", Profile::kTrueColor, &Styler::Italic, "\x1b[3mx\x1b[23m"},
  };
  for (const Case& c : cases) {
    Styler styler(Must(c.palette), c.profile, true);
    EXPECT_EQ((styler.*c.op)("x"), c.want) << c.palette << " " << static_cast<int>(c.profile);
    Styler off(Must(c.palette), c.profile, false);
    EXPECT_EQ((off.*c.op)("x"), "x") << "disabled";
    EXPECT_EQ(off.Restore(), "");
  }
  EXPECT_EQ(Styler(Must("limestone"), Profile::kAnsi, true).Restore(), "\x1b[39m\x1b[49m");
  EXPECT_EQ(Styler(Must("estuary"), Profile::k256, true).Restore(), "\x1b[38;5;255m\x1b[48;5;235m");
}

TEST(Theme, PreferencesAndNames) {
  EXPECT_EQ(ResolvePreference("  Night-Works ", false).name, "night-works");
  EXPECT_EQ(ResolvePreference("auto", false).name, "limestone");
  EXPECT_EQ(ResolvePreference("AUTO", true).name, "night-works");
  // The dark flag decides what "auto" becomes, but an unknown or empty name gives limestone even
  // when the flag is true.
  EXPECT_EQ(ResolvePreference("tangerine", true).name, "limestone");
  EXPECT_EQ(ResolvePreference("", true).name, "limestone");
  EXPECT_EQ(Names(), (std::vector<std::string>{"estuary", "galvanised", "limestone", "night-works", "auto"}));
  EXPECT_TRUE(ValidPreference(" Estuary"));
  EXPECT_TRUE(ValidPreference("auto"));
  EXPECT_FALSE(ValidPreference(""));
  EXPECT_EQ(Must("night-works").label, "Night Works");
  EXPECT_TRUE(Must("estuary").dark);
  EXPECT_FALSE(Must("galvanised").dark);
}

TEST(Theme, DetectsTheBackgroundAndTheDepth) {
  // The part after the semicolon is the background: "15;0" is dark and "0;15" is not. Blanks
  // around the number are accepted, "default" and negative numbers are not.
  const std::pair<const char*, bool> backgrounds[] = {
      {"15;0", true}, {"0;15", false}, {"default;8", true}, {"7;default", false},
      {"0;7", true},  {"", false},     {"0;-1", false},     {"0; 3 ", true},
  };
  for (auto [value, dark] : backgrounds) {
    EnvGuard env({{"COLORFGBG", value}});
    EXPECT_EQ(DetectDarkFallback(), dark) << value;
  }
  {
    EnvGuard env({{"COLORFGBG", nullptr}});
    EXPECT_FALSE(DetectDarkFallback());
  }
  struct Depth {
    const char* colorterm;
    const char* term;
    Profile want;
  };
  const Depth depths[] = {
      {"TrueColor", "xterm", Profile::kTrueColor}, {"24bit", nullptr, Profile::kTrueColor},
      {nullptr, "xterm-256color", Profile::k256},  {"", "screen-256Color", Profile::k256},
      {nullptr, "xterm", Profile::kAnsi},
  };
  for (const Depth& d : depths) {
    // Both variables are set or removed for each case, so the terminal running the tests cannot
    // influence the result.
    EnvGuard env({{"COLORTERM", d.colorterm}, {"TERM", d.term}});
    EXPECT_EQ(DetectProfile(), d.want) << (d.colorterm ? d.colorterm : "-") << " " << (d.term ? d.term : "-");
  }
}

}  // namespace
}  // namespace pelk::theme
