#include "i18n/utf8.hpp"

#include <gtest/gtest.h>

#include "i18n/gofmt.hpp"

namespace pelk::i18n {
namespace {

// "é" is 2 bytes, "€" 3, "😀" 4.
TEST(Utf8CutBefore, NeverEndsInsideACharacter) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::size_t want;
  };
  const Case cases[] = {
      {"abc", 10, 3},                  // shorter than the limit: all of it
      {"abc", 2, 2},                   // ASCII cuts anywhere
      {"abc", 0, 0},                   //
      {"a\xc3\xa9z", 3, 3},            // "é" ends at the cut
      {"a\xc3\xa9z", 2, 1},            // the cut would split "é"
      {"\xe2\x82\xac", 1, 0},          // inside "€", after its first byte
      {"\xe2\x82\xac", 2, 0},          // and after its second
      {"x\xf0\x9f\x98\x80", 4, 1},     // three bytes of "😀" are not enough
      {"x\xf0\x9f\x98\x80", 5, 5},     //
      {"ab\xe2\x82", 4, 2},            // a text that itself ends inside a character
      {"\x80\x80\x80\x80\x80", 3, 3},  // stray continuation bytes are characters of their own
      {"a\x80\x80\x80\x80", 5, 5},     // more than three after a lead: nothing to back off to
      {"a\xff\xfe", 2, 2},             // bytes that start no character
      {"\xc3\xa9\x80", 3, 3},          // one continuation byte too many
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Utf8CutBefore(c.text, c.limit), c.want) << Quote(c.text) << " at " << c.limit;
  }
}

TEST(Utf8CutAfter, SkipsTheRestOfACharacterBegunBefore) {
  struct Case {
    std::string text;
    std::size_t pos;
    std::size_t want;
  };
  const Case cases[] = {
      {"abc", 1, 1},                    //
      {"a\xc3\xa9z", 2, 3},             // inside "é": after it
      {"\xf0\x9f\x98\x80z", 1, 4},      // inside "😀"
      {"\xe2\x82\xac", 2, 3},           // to the end
      {"abc", 7, 3},                    // past the end: the end
      {"\x80\x80\x80\x80\x80z", 0, 3},  // at most three continuation bytes
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Utf8CutAfter(c.text, c.pos), c.want) << Quote(c.text) << " at " << c.pos;
  }
}

TEST(SplitLines, PiecesBetweenLineFeeds) {
  using Lines = std::vector<std::string>;
  EXPECT_EQ(SplitLines(""), Lines{""});
  EXPECT_EQ(SplitLines("a"), Lines{"a"});
  EXPECT_EQ(SplitLines("a\n"), (Lines{"a", ""}));
  EXPECT_EQ(SplitLines("a\r\n\nb"), (Lines{"a\r", "", "b"})) << "only the line feed separates";
}

}  // namespace
}  // namespace pelk::i18n
