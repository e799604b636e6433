/*
 * Compares the text functions with exact columns and exact output strings. Most checks are table
 * rows run by one loop, so a new case is usually one more row; the rest are single expectations
 * with the input written in place. DisplayWidth and the cutting and wrapping functions are given
 * UTF-8, while ClusterEnd and ClusterWidth are given code points, so indexes in the cluster test
 * count code points and not bytes.
 */
#include "ui/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace pelk::ui {
namespace {

TEST(TextWidth, CountsColumnsAsTheTerminalDraws) {
  struct Case {
    const char* name;
    std::string text;
    int width;
  };
  // In the row for the two-byte escape the literal is split after \x1b, because a hex escape takes
  // every hex digit that follows and would otherwise swallow the 7.
  const Case cases[] = {
      {"ASCII", "hello", 5},
      {"CJK is wide", "\u4e2d\u6587", 4},
      {"a combining accent adds nothing", "e\u0301", 1},
      {"a flag is one picture", "\U0001F1EB\U0001F1F7", 2},
      {"an emoji selector widens a text symbol", "\u2764\uFE0F", 2},
      {"a text symbol alone stays narrow", "\u2764", 1},
      {"the selector does not widen a letter", "a\uFE0F", 1},
      {"a keycap", "1\uFE0F\u20E3", 2},
      {"a joined family", "\U0001F468\u200D\U0001F469\u200D\U0001F467", 2},
      {"a skin tone", "\U0001F44D\U0001F3FD", 2},
      {"a flag joined with a rainbow", "\U0001F3F3\uFE0F\u200D\U0001F308", 2},
      {"Hangul jamo form one syllable", "\u1100\u1161", 2},
      {"SGR sequences take nothing", "\x1b[1mbold\x1b[22m", 4},
      {"true-colour SGR", "\x1b[38;2;47;92;104mx\x1b[38;2;22;18;12m", 1},
      {"OSC ended by BEL", "\x1b]0;title\x07x", 1},
      {"OSC ended by ST", "\x1b]8;;http://x\x1b\\link\x1b]8;;\x1b\\", 4},
      {"8-bit CSI written as UTF-8", "\u009b31mx", 1},
      {"a two-byte escape",
       "\x1b"
       "7x",
       1},
      {"an invalid byte shows as one replacement", "a\xffz", 3},
      {"controls take nothing", "a\tb\rc", 3},
  };
  // The row's name is streamed into the failure message, since the loop reports the same source
  // line for every row.
  for (const Case& c : cases) EXPECT_EQ(DisplayWidth(c.text), c.width) << c.name;
}

TEST(TextWidth, ClustersOfTheEditorBufferMeasureAlike) {
  // Three emoji and two joiners make five code points, so the cluster ends at index 5, where x
  // starts.
  const std::u32string family = U"\U0001F468\u200D\U0001F469\u200D\U0001F467x";
  EXPECT_EQ(ClusterEnd(family, 0), 5u);
  EXPECT_EQ(ClusterWidth(std::u32string_view(family).substr(0, 5)), 2);
  EXPECT_EQ(ClusterEnd(family, 5), 6u);
  const std::u32string accent = U"e\u0301\u4e2d";
  EXPECT_EQ(ClusterEnd(accent, 0), 2u);
  EXPECT_EQ(ClusterWidth(std::u32string_view(accent).substr(2)), 2);
}

TEST(TextStrip, RemovesSequencesAndKeepsText) {
  // The literal is split before b for the same reason: \x07b would be read as one hex escape and
  // the BEL that ends the OSC would be lost.
  EXPECT_EQ(StripEscapes("\x1b[1ma\x1b[22m\x1b]0;t\x07"
                         "b\u009b2Jc"),
            "abc");
  EXPECT_EQ(StripEscapes("cut\x1b["), "cut");
  // Four things vanish here: the colour sequence, the carriage return, the right-to-left override
  // U+202E and an ESC with nothing after it.
  EXPECT_EQ(SanitizeTerminalText("a\x1b[31mb\rc\u202Ed\x1b"), "abcd");
}

TEST(TextTruncate, CutsToTheWidthWithATail) {
  struct Case {
    const char* name;
    std::string text;
    int width;
    std::string want;
  };
  // The tail counts towards the width: at 4 columns a one-column tail leaves 3, so abc stays. With
  // wide characters the second would end at column 4 and leave no room for the tail, so the result
  // takes only 3 columns.
  const Case cases[] = {
      {"fits", "abc", 3, "abc"},
      {"cut with a tail", "abcdef", 4, "abc\u2026"},
      {"a wide character that would straddle the tail", "\u4e2d\u6587\u5b57", 4, "\u4e2d\u2026"},
      {"styles still close after the cut", "\x1b[1mabcdef\x1b[22m", 3, "\x1b[1mab\u2026\x1b[22m"},
      {"no room at all", "abc", 0, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Truncate(c.text, c.width, "\u2026"), c.want) << c.name;
}

TEST(TextWrap, WordWrapBreaksAtSpacesAndListedCharacters) {
  struct Case {
    const char* name;
    std::string text;
    int width;
    std::string breaks;
    std::string want;
  };
  const Case cases[] = {
      {"spaces go at the break", "the quick brown fox", 10, "", "the quick\nbrown fox"},
      {"a long word stays whole", "a verylongword b", 5, "", "a\nverylongword\nb"},
      {"after a slash", "see https://example.com/path/to", 17, "/", "see https://\nexample.com/path/\nto"},
      {"line feeds are kept", "ab\ncd ef", 4, "", "ab\ncd\nef"},
      {"indentation is kept", "  ab cd", 5, "", "  ab\ncd"},
      {"escapes between words move with the next word", "ab \x1b[1mcd\x1b[22m", 3, "", "ab\n\x1b[1mcd\x1b[22m"},
      {"wide characters count double", "\u4e2d\u6587 \u4e2d\u6587", 5, "", "\u4e2d\u6587\n\u4e2d\u6587"},
      {"a no-break space holds words together", "ab\u00a0cd ef", 5, "", "ab\u00a0cd\nef"},
  };
  for (const Case& c : cases) EXPECT_EQ(WordWrap(c.text, c.width, c.breaks), c.want) << c.name;
}

TEST(TextWrap, HardWrapKeepsOrDropsSpacesAtTheBreak) {
  // With spaces kept, the space opens the second line and takes one of its four columns, which
  // pushes h onto a third line.
  EXPECT_EQ(HardWrap("abcd efgh", 4, true), "abcd\n efg\nh");
  EXPECT_EQ(HardWrap("abcd efgh", 4, false), "abcd\nefgh");
  EXPECT_EQ(HardWrap("\x1b[7mabcdef\x1b[27m", 3, true), "\x1b[7mabc\ndef\x1b[27m");
  EXPECT_EQ(HardWrap("a\u4e2d\u6587", 2, true), "a\n\u4e2d\n\u6587") << "a wide character never straddles";
  EXPECT_EQ(HardWrap("\u4e2d\u6587", 1, true), "\u4e2d\n\u6587") << "too wide for any line: one each";
  EXPECT_EQ(HardWrap("e\u0301e\u0301e\u0301", 2, true), "e\u0301e\u0301\ne\u0301") << "clusters stay whole";
  EXPECT_EQ(HardWrap("ab\ncdef", 3, true), "ab\ncde\nf");
}

}  // namespace
}  // namespace pelk::ui
