/*
 * Pins the exact output of the formatting helpers by comparing each result with a literal string.
 * The cases cover verbs with flags, missing and mismatched arguments, quoting, durations and
 * timestamps. The timestamp test also runs the other way, parsing text back into a time point and
 * checking that malformed text is rejected.
 */
#include "i18n/gofmt.hpp"

#include <gtest/gtest.h>

namespace pelk::i18n {
namespace {

TEST(Sprintf, VerbsFlagsAndMistakes) {
  EXPECT_EQ(Format("%s and %d", "a", 7), "a and 7");
  EXPECT_EQ(Format("%q", "say \"hi\"\n"), R"("say \"hi\"\n")");
  // 42.6 with no decimals rounds to 43, and the doubled percent sign then yields a single one.
  EXPECT_EQ(Format("%.0f%%", 42.6), "43%");
  // A minus sign pads on the right, a plain width pads on the left, and a leading zero fills with
  // zeros, so 7 in width three becomes 007.
  EXPECT_EQ(Format("[%-5s|%5s|%03d]", "ab", "cd", 7), "[ab   |   cd|007]");
  EXPECT_EQ(Format("%s %s", "one"), "one %!s(MISSING)");
  // A verb that does not fit its argument puts the argument's type and value into the text, so the
  // mistake shows up in the output.
  EXPECT_EQ(Format("%d", "x"), "%!d(string=x)");
  EXPECT_EQ(Format("100%% sure"), "100% sure");
  EXPECT_EQ(Format("%v/%v", 3, "b"), "3/b");
  // The letter takes two bytes in UTF-8, so a width counted in bytes would add two spaces here
  // instead of three.
  EXPECT_EQ(Format("%-4s|", "é"), "é   |") << "width counts characters";
}

TEST(Quote, EscapesLikeGo) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"tab\there", R"("tab\there")"},
      {"back\\slash", R"("back\\slash")"},
      {"\x1b[31m", R"("\x1b[31m")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"bad\xff", R"("bad\xff")"},
      {"\xe2\x80\xae", R"("\u202e")"},
      {"\x7f", R"("\x7f")"},
  };
  for (const Case& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(Duration, PrintsLikeGo) {
  using namespace std::chrono;
  EXPECT_EQ(Duration(0s), "0s");
  EXPECT_EQ(Duration(1250ms), "1.25s");
  // Zero seconds are still written once there are minutes, so 120 seconds gives 2m0s and not 2m.
  EXPECT_EQ(Duration(120s), "2m0s");
  EXPECT_EQ(Duration(250ms), "250ms");
  EXPECT_EQ(Duration(hours(1) + minutes(2) + seconds(3)), "1h2m3s");
  EXPECT_EQ(Duration(1500us), "1.5ms");
  EXPECT_EQ(Duration(-2s), "-2s");
}

TEST(RFC3339, FormatsUtcWithTrimmedNanosecondsAndParsesBack) {
  using namespace std::chrono;
  auto t = sys_days(2026y / 12 / 15) + hours(2) + minutes(44) + seconds(23) + milliseconds(500);
  EXPECT_EQ(RFC3339Nano(time_point_cast<system_clock::duration>(t)), "2026-12-15T02:44:23.5Z");
  // With a zero fraction the decimal point goes as well as the digits.
  EXPECT_EQ(RFC3339Nano(time_point_cast<system_clock::duration>(sys_days(2026y / 1 / 2))), "2026-01-02T00:00:00Z");
  // 03:44:23.5 at an offset of one hour ahead is 02:44:23.5 UTC, the same instant as t.
  EXPECT_EQ(ParseRFC3339("2026-12-15T03:44:23.5+01:00"), time_point_cast<system_clock::duration>(t));
  // In turn: no time of day, no zone, month 13, and a decimal point with no digits after it.
  for (const char* bad : {"2026-12-15", "2026-12-15T02:44:23", "2026-13-15T02:44:23Z", "2026-12-15T02:44:23.Z"}) {
    EXPECT_FALSE(ParseRFC3339(bad)) << bad;
  }
}

}  // namespace
}  // namespace pelk::i18n
