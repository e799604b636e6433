#include "checkpoint/ignore.hpp"

#include <gtest/gtest.h>

#include <string>

namespace pelk::checkpoint {
namespace {

TEST(IgnoreRules, Verdicts) {
  struct Case {
    const char* base;
    const char* rules;
    const char* path;
    bool is_dir;
    Verdict want;
  } cases[] = {
      {"", "*.o\n", "a.o", false, Verdict::kIgnored},
      {"", "*.o\n", "src/deep/a.o", false, Verdict::kIgnored},  // no slash: any depth
      {"", "*.o\n", "a.c", false, Verdict::kNone},
      {"", "build/\n", "build", true, Verdict::kIgnored},
      {"", "build/\n", "build", false, Verdict::kNone},  // a directory rule leaves a file alone
      {"", "/top.txt\n", "top.txt", false, Verdict::kIgnored},
      {"", "/top.txt\n", "sub/top.txt", false, Verdict::kNone},  // anchored
      {"", "doc/*.txt\n", "doc/a.txt", false, Verdict::kIgnored},
      {"", "doc/*.txt\n", "doc/x/a.txt", false, Verdict::kNone},  // '*' does not cross '/'
      {"", "**/cache\n", "a/b/cache", true, Verdict::kIgnored},
      {"", "a/**/z\n", "a/z", false, Verdict::kIgnored},
      {"", "a/**/z\n", "a/b/c/z", false, Verdict::kIgnored},
      {"", "*.log\n!keep.log\n", "keep.log", false, Verdict::kKept},  // the last match wins
      {"", "!keep.log\n*.log\n", "keep.log", false, Verdict::kIgnored},
      {"", "# comment\n\n  \n", "# comment", false, Verdict::kNone},
      {"", "\\#hash\n", "#hash", false, Verdict::kIgnored},
      {"", "f[0-9].c\n", "f7.c", false, Verdict::kIgnored},
      {"", "f[!0-9].c\n", "f7.c", false, Verdict::kNone},
      {"", "f?.c\r\n", "fx.c", false, Verdict::kIgnored},  // CRLF files
      {"sub", "out\n", "sub/out", false, Verdict::kIgnored},
      {"sub", "out\n", "out", false, Verdict::kNone},  // rules reach only beneath their directory
      {"sub", "/x\n", "sub/y/x", false, Verdict::kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.rules) + " vs " + c.path);
    EXPECT_EQ(IgnoreRules::Parse(c.base, c.rules).Match(c.path, c.is_dir), c.want);
  }
}

// A pattern from the workspace can be anything: these shapes make a
// backtracking matcher run for years (the test's time-out catches that).
TEST(IgnoreRules, HostilePatternsStayCheap) {
  std::string stars;
  for (int i = 0; i < 40; ++i) stars += "*a";
  std::string deep;
  for (int i = 0; i < 40; ++i) deep += "**/";
  IgnoreRules rules = IgnoreRules::Parse("", stars + "b\n" + deep + "z\n");
  std::string name(4000, 'a');
  std::string path;
  for (int i = 0; i < 200; ++i) path += "d/";
  path += "y";
  EXPECT_EQ(rules.Match(name, false), Verdict::kNone);
  EXPECT_EQ(rules.Match(path, false), Verdict::kNone);
}

}  // namespace
}  // namespace pelk::checkpoint
