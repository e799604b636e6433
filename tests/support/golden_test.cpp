/*
 * Feeds pairs of texts to LineDiff and compares the complete diff string, so the headers, context
 * lines, markers and closing notes are all pinned together. A failing row prints its label and the
 * rows after it still run.
 */
#include "support/golden.hpp"

#include <gtest/gtest.h>

namespace pelk::testing {
namespace {

TEST(GoldenDiff, ShowsEachChangeInItsContextWithInvisibleCharactersSpelledOut) {
  struct Case {
    const char* what;
    std::string want, got, diff;
  };
  const Case cases[] = {
      {"equal", "a\nb\n", "a\nb\n", ""},
      {"one line changed among many", "one\ntwo\nthree\nfour\nfive\nsix\nseven\n",
       "one\ntwo\nthree\nFOUR\nfive\nsix\nseven\n",
       "--- golden (7 lines)\n+++ actual (7 lines)\n@@ golden line 2, actual line 2 @@\n"
       "  two\n  three\n- four\n+ FOUR\n  five\n  six\n"},
      {"a line added at the end", "a\n", "a\nb\n",
       "--- golden (1 line)\n+++ actual (2 lines)\n@@ golden line 1, actual line 1 @@\n  a\n+ b\n"},
      {"blanks, escapes and a missing line feed", "x \n", "x\t\x1b[0m",
       "--- golden (1 line)\n+++ actual (1 line)\n@@ golden line 1, actual line 1 @@\n"
       "- x<1 trailing blanks>\n+ x\\x09\\x1b[0m  <no line feed at the end>\nfirst difference at byte 1\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(LineDiff(c.want, c.got), c.diff) << c.what;
}

}  // namespace
}  // namespace pelk::testing
