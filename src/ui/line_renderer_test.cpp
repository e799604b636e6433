/*
 * Runs Markdown samples through LineRenderer and compares the exact bytes. Most expectations are
 * built with the same Bold, Dim and Italic helpers the renderer calls, so they depend on the
 * process-wide colour flag; the fixture turns it on and restores it afterwards. Tests that care
 * about chunk boundaries or held-back text drive Feed and Flush themselves, the others use Render.
 */
#include "ui/line_renderer.hpp"

#include <gtest/gtest.h>

#include <string>

#include "ui/ansi.hpp"

namespace pelk::ui {
namespace {

class LineRendererTest : public ::testing::Test {
 protected:
  void SetUp() override { SetColor(true); }
  void TearDown() override { SetColor(saved_); }

 private:
  // Initialised while the fixture is constructed, before SetUp changes the flag, so it holds the
  // earlier setting.
  bool saved_ = ColorEnabled();
};

// Uses a fresh renderer for each call, so an unclosed fence in one sample cannot dim the next.
std::string Render(std::string_view text) {
  LineRenderer r;
  std::string out = r.Feed(text);
  return out + r.Flush();
}

TEST_F(LineRendererTest, StylesHeadingsAndInlineMarkers) {
  struct Case {
    std::string in, want;
  };
  // In "**a*" no second "**" follows, so the first star is copied as text; the second star then
  // pairs with the last one and gives italic "a". In "*not closed *" the space before the closing
  // star rejects the pair.
  const Case cases[] = {
      {"### Title", Bold("### Title")},
      {"  ## Indented", Bold("  ## Indented")},
      {"####### seven", "####### seven"},
      {"#hashtag", "#hashtag"},
      {"###", "###"},
      {"a **bold** word", "a " + Bold("bold") + " word"},
      {"an *em* word", "an " + Italic("em") + " word"},
      {"use `a*b*c` and `**x**`", "use " + Dim("`a*b*c`") + " and " + Dim("`**x**`")},
      {"2 * 3 * 4", "2 * 3 * 4"},
      {"*lone star", "*lone star"},
      {"*not closed *", "*not closed *"},
      {"**open only", "**open only"},
      {"**a*", "*" + Italic("a")},
      {"****", Bold("")},
      {"tick ` alone", "tick ` alone"},
      {"caf\u00e9 **na\u00efve** *\u00e9t\u00e9*", "caf\u00e9 " + Bold("na\u00efve") + " " + Italic("\u00e9t\u00e9")},
  };
  for (const Case& c : cases) EXPECT_EQ(Render(c.in + "\n"), c.want + "\n") << c.in;
}

TEST_F(LineRendererTest, FencedBlocksAreDimmedAndAnyMarkerCloses) {
  // The "~~~" closes the block opened by backticks, so "**out**" is styled; the indented "~~~"
  // opens a new block, which leaves "*y*" dimmed with its stars.
  const std::string in = "```cpp\nint **p = *q;\n# not a heading\n~~~\n**out**\n   ~~~\n*y*\n";
  const std::string want = Dim("```cpp") + "\n" + Dim("int **p = *q;") + "\n" + Dim("# not a heading") + "\n" +
                           Dim("~~~") + "\n" + Bold("out") + "\n" + Dim("   ~~~") + "\n" + Dim("*y*") + "\n";
  EXPECT_EQ(Render(in), want);
}

TEST_F(LineRendererTest, ChunkBoundariesDoNotChangeTheResult) {
  const std::string text = "# Head\nsome **bold** and *it* with `co*de`\n```\nx * y\n```\ntail **b";
  const std::string whole = Render(text);
  LineRenderer r;
  std::string pieces;
  // Single bytes work here because the text is ASCII: Feed filters each chunk separately, so a
  // multi-byte character must not be split between chunks.
  for (char c : text) pieces += r.Feed(std::string(1, c));
  pieces += r.Flush();
  EXPECT_EQ(pieces, whole);
  EXPECT_NE(whole.find(Bold("bold")), std::string::npos);
}

TEST_F(LineRendererTest, HoldsTheUnfinishedLineUntilItsEnd) {
  LineRenderer r;
  EXPECT_EQ(r.Feed("a **b"), "");
  EXPECT_EQ(r.Feed("** c\nd"), "a " + Bold("b") + " c\n");
  EXPECT_EQ(r.Flush(), "d");
  EXPECT_EQ(r.Flush(), "");
}

TEST_F(LineRendererTest, AnOverlongLineIsWrittenThroughUnstyled) {
  LineRenderer r;
  const std::string head = "**" + std::string(509, 'x');
  EXPECT_EQ(r.Feed(head), "") << "511 bytes still wait for the end of the line";
  EXPECT_EQ(r.Feed("*"), head + "*") << "the 512th byte releases the line at once";
  EXPECT_EQ(r.Feed("*y"), "*y") << "the rest follows as it arrives";
  EXPECT_EQ(r.Feed(std::string(86, 'z')), std::string(86, 'z'));
  // The line feed ends write-through mode without styling or repeating what was already sent.
  EXPECT_EQ(r.Feed("\n**next**\n"), "\n" + Bold("next") + "\n") << "the following line is styled again";
}

TEST_F(LineRendererTest, AnOverlongLineInOneChunkComesOutWhole) {
  const std::string line = "**" + std::string(598, 'x');
  LineRenderer r;
  // The first 512 of the 600 bytes leave together and the other 88 are copied one by one, so
  // nothing is left for Flush.
  EXPECT_EQ(r.Feed(line), line);
  EXPECT_EQ(r.Flush(), "");
}

TEST_F(LineRendererTest, UnsafeCharactersNeverReachTheOutput) {
  EXPECT_EQ(Render("a\x1b[31mb\r\xe2\x80\xae"
                   "c\td\n"),
            "a[31mbc\td\n");
}

TEST(LineRendererPlain, WithoutColourMarkersAreStillConsumed) {
  const bool saved = ColorEnabled();
  SetColor(false);
  // Bold and italic markers are cut off before styling, while the backticks are part of the dimmed
  // text and therefore remain.
  EXPECT_EQ(Render("# H\na **b** *c* `d*e*`\n```\n*x*\n```\n"), "# H\na b c `d*e*`\n```\n*x*\n```\n");
  SetColor(saved);
}

}  // namespace
}  // namespace pelk::ui
