/*
 * Compares decoded references and backslash escapes with the UTF-8 text they should give.
 */
#include "markdown/html.hpp"

#include <gtest/gtest.h>

#include <string>

namespace pelk::markdown::detail {
namespace {

TEST(HtmlReferences, DecodeAsBrowsersDo) {
  struct Case {
    std::string text;
    std::string want;
  };
  // "&acE;" stands for two characters, and the run in "AT&T" starts with no known name. The four
  // replacement characters come from zero, a surrogate, one past U+10FFFF and a number too large
  // for 32 bits.
  const Case cases[] = {
      {"a &amp; b", "a & b"},
      {"&lt;tag&gt;", "<tag>"},
      {"&eacute;t&eacute;", "\u00e9t\u00e9"},
      {"&#233;&#xE9;&#XE9;", "\u00e9\u00e9\u00e9"},
      {"&#65", "A"},
      {"&amp", "&"},
      {"&notit;", "\u00acit;"},
      {"&acE;", "\u223e\u0333"},
      {"&nosuch;", "&nosuch;"},
      {"&#;", "&#;"},
      {"&#x;", "&#x;"},
      {"&#0;&#xD800;&#x110000;&#99999999999;", "\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"&#x80;&#x9b;", "\u20ac\u203a"},
      {"&#27;", "\x1b"},
      {"&", "&"},
      {"AT&T", "AT&T"},
  };
  for (const Case& c : cases) EXPECT_EQ(UnescapeHtml(c.text), c.want) << c.text;
}

TEST(HtmlReferences, BackslashEscapesOnlyBeforePunctuation) {
  EXPECT_EQ(RemoveBackslashEscapes(R"(\*a\* \_ \\ \a \)"), R"(*a* _ \ \a \)");
}

}  // namespace
}  // namespace pelk::markdown::detail
