/*
 * Compares the filter's output with expected strings, and the stylers' output with the
 * process-wide colour flag on and off.
 */
#include "ui/ansi.hpp"

#include <gtest/gtest.h>

namespace pelk::ui {
namespace {

TEST(SafeTerminal, StripsControlsAndBidiButKeepsTabsNewlinesAndText) {
  struct Case {
    std::string in, want;
  };
  // The C1 case is written as two adjacent literals because "\x9bc1" would be read as a single hex
  // escape.
  const Case cases[] = {
      {"a\tb\nc", "a\tb\nc"},
      {"\x1b[31mred\x1b[0m", "[31mred[0m"},
      {"over\rwrite", "overwrite"},
      {"evil\xe2\x80\xaeright", "evilright"},
      {"\xc2\x9b"
       "c1",
       "c1"},
      {"\x7f", ""},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xf0\x9f\x98\x80"},
      {"bad\xff", "bad\xef\xbf\xbd"},
  };
  for (const Case& c : cases) EXPECT_EQ(StripUnsafeTerminalRunes(c.in), c.want) << c.in;
}

TEST(Colour, StylesOnlyWhenOn) {
  SetColor(true);
  EXPECT_EQ(Red("x"), "\x1b[31mx\x1b[39m");
  EXPECT_EQ(Dim("x"), "\x1b[2mx\x1b[0m");
  SetColor(false);
  EXPECT_EQ(Red("x"), "x");
  EXPECT_EQ(Bold("x"), "x");
}

}  // namespace
}  // namespace pelk::ui
