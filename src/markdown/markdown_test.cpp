/*
 * Checks the Markdown renderer and its helpers by comparing complete output strings, mostly for
 * short sources. Most rendering cases go through one shared ANSI styler: Render keeps the escape
 * sequences, for tests of styling, and Plain strips them, for tests of layout and wrapping. The
 * sanitizer and the destination check are called directly from tables of cases. Tests that expect
 * an error or need styling off call RenderMarkdown themselves, because Render reports an error as
 * a test failure. The tests share no changing state, so their order does not matter.
 */
#include "markdown/markdown.hpp"

#include <gtest/gtest.h>

#include <string>

#include "ui/text.hpp"

namespace pelk::markdown {
namespace {

// Basic codes keep expectations short: Focus is ESC[36m…ESC[39m, Muted and
// Rule are faint, the raised background is reverse video.
const theme::Styler& Ansi() {
  // Built on first use and kept until the program ends, so the returned reference stays valid
  // across tests.
  static const theme::Styler styler(theme::Must("limestone"), theme::Profile::kAnsi, true);
  return styler;
}

// An error is recorded as a failure without stopping the test, and the caller gets an empty
// string. The text after << is evaluated only when the check fails, so error() is not read from a
// successful result.
std::string Render(std::string_view source, int width) {
  auto r = RenderMarkdown(source, width, Ansi());
  EXPECT_TRUE(r.has_value()) << r.error().text();
  return r.value_or("");
}

std::string Plain(std::string_view source, int width) { return ui::StripEscapes(Render(source, width)); }

TEST(MarkdownSanitize, RemovesWhatMustNotReachTheTerminal) {
  struct Case {
    const char* name;
    std::string source;
    std::string want;
  };
  // 1 + 70 + 1 = 72 bytes, past the 64-byte limit for a reference, so it must come back untouched.
  const std::string long_name = "&" + std::string(70, 'a') + ";";
  const Case cases[] = {
      {"decimal ESC", "a&#27;[31mb", "a[31mb"},
      {"hexadecimal ESC", "a&#x1b;b&#X1B;c", "abc"},
      {"C1 CSI as a reference", "a&#x9b;31mb", "a31mb"},
      {"bidi override", "a&#8238;b", "ab"},
      {"without the semicolon", "a&#27b", "ab"},
      {"beyond Unicode", "a&#x110000;b", "ab"},
      {"a surrogate", "a&#xD800;b", "ab"},
      {"more than 32 bits", "a&#99999999999999;b", "ab"},
      {"a safe character stays for the parser", "caf&#233; &#xE9;", "caf&#233; &#xE9;"},
      {"a named mark is removed", "a&lrm;b&rlm;c", "abc"},
      {"a named safe reference stays", "&amp; &eacute; &nosuch;", "&amp; &eacute; &nosuch;"},
      {"an unsafe reference inside a longer run", "&x &#27;y", "&x y"},
      {"a reference longer than 64 bytes stays", long_name, long_name},
      {"a bare ampersand stays", "AT&T", "AT&T"},
      {"raw ESC", "a\x1b[31mb", "a[31mb"},
      {"raw C1 CSI", "a\u009b31mb", "a31mb"},
      {"a raw C1 byte is invalid UTF-8",
       "a\x9b"
       "b",
       "a\uFFFDb"},
      {"invalid UTF-8", "a\xff\xc3(b", "a\uFFFD\uFFFD(b"},
      {"carriage returns", "a\r\nb", "a\nb"},
      {"tab and line feed stay", "a\tb\nc", "a\tb\nc"},
  };
  for (const Case& c : cases) EXPECT_EQ(SanitizeMarkdownSource(c.source), c.want) << c.name;
}

TEST(MarkdownDestination, ShowsOnlyHarmlessSchemes) {
  struct Case {
    std::string destination;
    bool safe;
    // Compared for refused destinations too. Decoding has to come before the scheme check:
    // "&#x6A;avascript:" shows its real scheme only once the reference has become "j".
    std::string decoded;
  };
  // A colon before any slash marks a scheme, so "a:b/c" is refused; in "./a:b" the slash comes
  // first and the path stays relative.
  const Case cases[] = {
      {"https://example.com/a?b=1#c", true, "https://example.com/a?b=1#c"},
      {"HTTP://EXAMPLE.COM", true, "HTTP://EXAMPLE.COM"},
      {"http://[::1]:8080/x", true, "http://[::1]:8080/x"},
      {"http://user@host/", true, "http://user@host/"},
      {"http://", false, "http://"},
      {"https:example.com", false, "https:example.com"},
      {"http://host:port/", false, "http://host:port/"},
      {"http://host/%zz", false, "http://host/%zz"},
      {"mailto:a@b.example", true, "mailto:a@b.example"},
      {"MAILTO:a@b.example", true, "MAILTO:a@b.example"},
      {"mailto:", false, "mailto:"},
      {"mailto:?subject=x", false, "mailto:?subject=x"},
      {"javascript:alert(1)", false, "javascript:alert(1)"},
      {"JavaScript:alert(1)", false, "JavaScript:alert(1)"},
      {"&#x6A;avascript:alert(1)", false, "javascript:alert(1)"},
      {"file:///etc/passwd", false, "file:///etc/passwd"},
      {"data:text/html,x", false, "data:text/html,x"},
      {"ftp://example.com/", false, "ftp://example.com/"},
      {"docs/guide.md", true, "docs/guide.md"},
      {"/absolute/path", true, "/absolute/path"},
      {"#section", true, "#section"},
      {"?q=1", true, "?q=1"},
      {"a\\_b&amp;c", true, "a_b&c"},
      {"a:b/c", false, "a:b/c"},
      {"./a:b", true, "./a:b"},
      {":x", false, ":x"},
      {"//evil.example/x", false, "//evil.example/x"},
      {"", false, ""},
      {"a b", false, "a b"},
      {"https://x.example/\u202e", false, "https://x.example/\u202e"},
      {"https://x.example/&#27;", false, "https://x.example/\x1b"},
      {"https://x.example/\u00e9", true, "https://x.example/\u00e9"},
  };
  for (const Case& c : cases) {
    Destination d = SafeMarkdownDestination(c.destination);
    EXPECT_EQ(d.safe, c.safe) << c.destination;
    EXPECT_EQ(d.decoded, c.decoded) << c.destination;
  }
}

TEST(MarkdownHelpers, TabsAlignmentAndWrapping) {
  EXPECT_EQ(ExpandMarkdownTabs("ab\tc"), "ab  c");
  // The tab already stands on a stop, column 4, so it advances a full 4 columns rather than none.
  EXPECT_EQ(ExpandMarkdownTabs("abcd\tc"), "abcd    c");
  // The CJK character takes 2 columns, leaving 2 to the stop, and the line feed restarts the count
  // at 0.
  EXPECT_EQ(ExpandMarkdownTabs("\u4e2d\tc\n\tx"), "\u4e2d  c\n    x");
  // The combining accent has no width, so the tab starts at column 1 and becomes 3 spaces.
  EXPECT_EQ(ExpandMarkdownTabs("e\u0301\t"), "e\u0301   ");
  // Tabs are expanded last: with the escapes decoded and ESC gone, "a*b & " is 6 columns, so the
  // tab adds 2 spaces to reach 8.
  EXPECT_EQ(TerminalText("a\\*b &amp; \x1b\t", true), "a*b &   ");
  EXPECT_EQ(TerminalText("a\\*b &amp;", false), "a\\*b &amp;");

  EXPECT_EQ(AlignMarkdownCell("ab", 5, Alignment::kRight), "   ab");
  // 3 spare columns split into 1 before and 2 after.
  EXPECT_EQ(AlignMarkdownCell("ab", 5, Alignment::kCenter), " ab  ");
  EXPECT_EQ(AlignMarkdownCell("ab", 5, Alignment::kLeft), "ab   ");
  // Escape sequences count as no columns, so the cell is 2 wide and gets a single space.
  EXPECT_EQ(AlignMarkdownCell("\x1b[1mab\x1b[22m", 3, Alignment::kNone), "\x1b[1mab\x1b[22m ");
  EXPECT_EQ(AlignMarkdownCell("abcdef", 3, Alignment::kRight), "abcdef");

  EXPECT_EQ(WrapMarkdown("see https://example.com/a?b=c&d=e", 20, false),
            (std::vector<std::string>{"see https://example.", "com/a?b=c&d=e"}));
  EXPECT_EQ(WrapMarkdown("abcdefgh", 3, false), (std::vector<std::string>{"abc", "def", "gh"}));
  // A width of 0 is raised to 1, and empty text still gives one line.
  EXPECT_EQ(WrapMarkdown("", 0, false), (std::vector<std::string>{""}));
  EXPECT_EQ(FitMarkdownLines({"abcdef", "ab"}, 4), (std::vector<std::string>{"abcd", "ef", "ab"}));
}

TEST(MarkdownRender, ColourOffGivesTheSourceWithoutUnsafeCharacters) {
  const theme::Styler off(theme::Must("limestone"), theme::Profile::kTrueColor, false);
  const std::string source = "# Title\n\n**bold** and `code`\n| a | b |\n";
  EXPECT_EQ(RenderMarkdown(source, 40, off).value(), source);
  // A departure from plain pass-through: this text reaches the terminal too.
  EXPECT_EQ(RenderMarkdown("a\x1b[2Jb\r\n\u202ec", 40, off).value(), "a[2Jb\nc");
  // The size limit guards parsing only; with styling off, a source one byte over it still comes
  // back whole.
  EXPECT_EQ(RenderMarkdown(std::string(kMaxSourceBytes + 1, 'a'), 40, off).value().size(), kMaxSourceBytes + 1);
}

TEST(MarkdownRender, SizeLimit) {
  std::string source(kMaxSourceBytes, 'a');
  // A line feed at every 80th byte gives lines of 79 letters, so the largest source is ordinary
  // text rather than one 2 MiB word.
  for (std::size_t i = 79; i < source.size(); i += 80) source[i] = '\n';
  auto ok = RenderMarkdown(source, 100, Ansi());
  ASSERT_TRUE(ok.has_value()) << ok.error().text();
  EXPECT_FALSE(ok->empty());
  source += 'a';
  auto too_large = RenderMarkdown(source, 100, Ansi());
  ASSERT_FALSE(too_large.has_value());
  EXPECT_EQ(too_large.error().message, "markdown response exceeds 2097152 bytes");
  EXPECT_EQ(too_large.error().kind, kind::kTooLarge);
}

TEST(MarkdownRender, NarrowWidthsAndRules) {
  EXPECT_EQ(Render("one two three four", 3), Render("one two three four", 8));
  // At the minimum of 8 columns "one two" takes 7, while "three four" would need 10 and is split.
  EXPECT_EQ(Plain("one two three four", 3), "one two\nthree\nfour");
  // The rule does not stretch with the width: 40 columns give the same length as 5 do below.
  EXPECT_EQ(Render("---", 40), "\x1b[2m" + std::string("────────") + "\x1b[22m");
  EXPECT_EQ(Plain("---", 5), "────────") << "a width below 9 counts as 8";
}

TEST(MarkdownRender, ReferencesInText) {
  EXPECT_EQ(Plain("caf&#233; &#xe9; &eacute;", 40), "caf\u00e9 \u00e9 \u00e9");
  // Invalid references vanish instead of turning into U+FFFD, which a CommonMark parser would
  // substitute, because they are removed before parsing.
  EXPECT_EQ(Plain("a&#27;b&#x1b;c&#x110000;d&#xD800;e&lrm;f", 40), "abcdef");
  EXPECT_EQ(Plain("fish & chips &amp; peas", 40), "fish & chips & peas");
  EXPECT_EQ(Plain("a\rb \u202ec \x1b[31md", 40), "ab c [31md");
}

TEST(MarkdownRender, Links) {
  const std::string focus_on = "\x1b[36m", focus_off = "\x1b[39m";
  // The text already is the destination, so no copy in parentheses follows.
  EXPECT_EQ(Render("<https://example.com>", 60), "\x1b[4m" + focus_on + "https://example.com" + focus_off + "\x1b[24m");
  // Render, not Plain, proves that a refused link loses its underline and colour along with its
  // destination.
  EXPECT_EQ(Render("[click](javascript:alert(1))", 60), "click");
  EXPECT_EQ(Render("[guide](docs/guide.md)", 60),
            "\x1b[4m" + focus_on + "guide" + focus_off + "\x1b[24m\x1b[2m (docs/guide.md)\x1b[22m");
  EXPECT_EQ(Render("[x](//evil.example/a)", 60), "x");
  EXPECT_EQ(Plain("write to a@b.example or <c@d.example>", 60), "write to a@b.example or c@d.example");
  EXPECT_EQ(Plain("[docs](https://example.com/docs)", 60), "docs (https://example.com/docs)");
  // Empty alternative text is replaced by "image". A refused destination drops only the
  // parentheses, not the image's label.
  EXPECT_EQ(Plain("![](https://example.com/i.png) ![logo](javascript:x)", 60),
            "Image: image (https://example.com/i.png) Image: logo");
  EXPECT_EQ(Plain("[a &amp; b](https://x.example/?a=1&amp;b=2)", 60), "a & b (https://x.example/?a=1&b=2)");
}

TEST(MarkdownRender, TablesChooseTheirLayoutByWidth) {
  // Columns 10 + 10 + 10 wide and two separators of 3: 36 columns.
  const std::string table =
      "| aaaaaaaaaa | bbbbbbbbbb | cccccccccc |\n"
      "|---|:-:|--:|\n"
      "| 1 | 2 | 3 |\n";
  // Rule segments of 11, 12 and 11 dashes include the spaces beside each separator, which puts
  // every crossing under a bar.
  EXPECT_EQ(Plain(table, 36),
            "aaaaaaaaaa │ bbbbbbbbbb │ cccccccccc\n"
            "───────────┼────────────┼───────────\n"
            "1          │     2      │          3");
  // One column short of the 36 needed switches to the stacked layout.
  EXPECT_EQ(Plain(table, 35), "aaaaaaaaaa: 1\nbbbbbbbbbb: 2\ncccccccccc: 3");

  // The columns need 4 + 3 + 5 = 12, so width 11 below forces stacking. The last row lacks its
  // second cell, which is treated as empty.
  const std::string blank_header = "| name |  |\n|---|---|\n| 1 | 22222 |\n| 3 |\n";
  EXPECT_EQ(Plain(blank_header, 40), "name │      \n─────┼──────\n1    │ 22222\n3    │      ")
      << "wide: a blank header stays blank";
  // "Column 2: 22222" would take 15 columns, so the value moves to its own line. A blank line
  // separates the records.
  EXPECT_EQ(Plain(blank_header, 11), "name: 1\nColumn 2:\n22222\n\nname: 3\nColumn 2:") << "narrow: it is named";
  EXPECT_EQ(Plain("| header one | header two |\n|---|---|\n", 20), "header one:\nheader two:")
      << "no rows: the headers alone";
}

TEST(MarkdownRender, Lists) {
  EXPECT_EQ(Plain("3) three\n4) four\n", 40), "3. three\n4. four");
  // One blank line between items makes the whole list loose, so a gap also appears between a and
  // b.
  EXPECT_EQ(Plain("- a\n- b\n\n- c\n", 40), "• a\n\n• b\n\n• c") << "loose";
  EXPECT_EQ(Plain("- a\n  - b\n    - c\n", 40), "• a\n  • b\n    • c");
  EXPECT_EQ(Plain("- [x] done\n- [ ] todo\n", 40), "• [x] done\n• [ ] todo");
  EXPECT_EQ(Render("- [x] done", 40), "\x1b[2m• \x1b[22m\x1b[32m[x]\x1b[39m done");
  EXPECT_EQ(Plain("- \n- b\n", 40), "• \n• b") << "an empty item is its marker";
  // The marker takes 2 of the 12 columns and continuation lines are indented to match, leaving 10
  // for text; "a long item" needs 11.
  EXPECT_EQ(Plain("- a long item that wraps", 12), "• a long\n  item that\n  wraps");
}

TEST(MarkdownRender, CodeBlocks) {
  // Tab stops count from the start of the code, not from the 2-column indent: "ab" is followed by
  // 2 spaces, not 4.
  EXPECT_EQ(Plain("```\nab\tc\nabcd\td\n```", 40), "  ab  c\n  abcd    d");
  EXPECT_EQ(Render("```go\nx\n```", 40), "\x1b[2m  go\x1b[22m\n\x1b[7m  x\x1b[27m");
  // An empty block still draws one line, holding just the indent, so its background remains
  // visible.
  EXPECT_EQ(Render("```\n```", 40), "\x1b[7m  \x1b[27m");
  EXPECT_EQ(Plain("```\na\n\nb\n```", 40), "  a\n  \n  b");
  EXPECT_EQ(Plain("```\nabcdefghij\n```", 8), "  abcdef\n  ghij");
  EXPECT_EQ(Plain("    indented\n", 40), "  indented");
  // The label is cut to fit: 2 columns of indent, 7 letters and the ellipsis make 10.
  EXPECT_EQ(Plain("```averyverylonglanguage\nx\n```", 10), "  averyve…\n  x");
}

TEST(MarkdownRender, QuotesAndBlankLines) {
  // The bar on a blank quoted line has no trailing space.
  EXPECT_EQ(Plain("> a\n>\n> b", 40), "│ a\n│\n│ b");
  EXPECT_EQ(Plain(">", 40), "│");
  // The gap before the inner quote belongs to the outer one, so it carries a single bar.
  EXPECT_EQ(Plain("> a\n> > b", 40), "│ a\n│\n│ │ b");
  EXPECT_EQ(Plain("\n\n# Title\n\ntext\n\n\n", 40), "Title\n\ntext");
}

TEST(MarkdownRender, InlineStyles) {
  EXPECT_EQ(Render("*i* **b** ~~s~~", 40), "\x1b[3mi\x1b[23m \x1b[1mb\x1b[22m \x1b[9ms\x1b[29m");
  // The padding spaces lie inside the reverse video but outside the colour.
  EXPECT_EQ(Render("`c`", 40), "\x1b[7m \x1b[36mc\x1b[39m \x1b[27m");
  // HTML tags are not interpreted; they are printed faintly as text.
  EXPECT_EQ(Render("a <b>x</b>", 40), "a \x1b[2m<b>\x1b[22mx\x1b[2m</b>\x1b[22m");
  EXPECT_EQ(Plain("line one  \nline two", 40), "line one\nline two");
}

TEST(MarkdownRender, AFaultIsAnErrorNotACrash) {
  // Block quotes nested 100,000 deep make rendering fail part-way. That must come back as kFault,
  // so the caller can fall back instead of the process ending.
  auto r = RenderMarkdown(std::string(100000, '>') + " deep", 80, Ansi());
  // ASSERT stops here on an unexpected success, before error() is read from a result that holds
  // none.
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, kind::kFault);
  EXPECT_TRUE(r.error().message.starts_with("markdown renderer panicked: ")) << r.error().message;
  // Emphasis nests as deep as the source is long and still renders.
  auto emphasis = RenderMarkdown(std::string(50000, '*') + "x" + std::string(50000, '*'), 80, Ansi());
  EXPECT_TRUE(emphasis.has_value());
}

}  // namespace
}  // namespace pelk::markdown
