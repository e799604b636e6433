/*
 * Exercises MatchSegment, MatchGlob, Glob and Grep. The two matchers run on tables of plain
 * strings; the tools run on real directories, with arguments written as JSON and parsed by
 * ParseArgs as for a real call. Most tool tests share the SearchTree fixture, whose SetUp builds a
 * fresh workspace for each test, so a file added there changes the expected lists and totals in
 * several tests. The cap tests and the test of the root's own name build small trees of their own
 * instead, since they need exact counts or a chosen root name.
 */
#include "tools/search.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "i18n/i18n.hpp"
#include "support/process.hpp"

namespace pelk::tools {
namespace {

namespace fs = std::filesystem;

// Turns literal JSON into Args. A parse failure is recorded but does not stop the test: it goes on
// with empty Args, so a typo in a literal can also show up later as a missing-argument error.
Args Json(const std::string& text) {
  auto args = ParseArgs(text);
  EXPECT_TRUE(args) << text;
  return args.value_or(Args());
}

// Makes a JSON string literal. Only quotes and backslashes are escaped, so patterns must hold no
// control characters. The pattern src\*.go is written as "src\\*.go" and parses back to a single
// backslash.
std::string Quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

TEST(MatchSegment, FollowsTheSingleSegmentRules) {
  struct Case {
    const char* pattern;
    const char* name;
    bool want;
  };
  const Case cases[] = {
      {"*.go", "main.go", true},    {"*.go", "main.gox", false},
      {"*.go", ".hidden.go", true},  // no special rule for dot files
      {".*", ".env", true},         {"*", "anything at all", true},
      {"a*b*c", "aXbYbZc", true},   {"a**b", "axxb", true},  // several stars act as one
      {"a*b", "a", false},          {"*a", "ba", true},
      {"a?c", "abc", true},         {"?", "\u00e9", true},  // one character, two bytes
      {"??", "\u00e9", false},      {"[a-c]x", "bx", true},
      {"[a-c]x", "dx", false},      {"[^a-c]x", "bx", false},
      {"[^a-c]x", "dx", true},      {"[\u03b1-\u03b3]", "\u03b2", true},
      {"[]a]", "]", true},          {"[a-]", "-", true},
      {"[!a]", "!", true},                                   // only '^' negates
      {"[abc", "a", false},                                  // unclosed: matches nothing
      {"x*[", "x[", false},         {"a\\b", "a\\b", true},  // a backslash is an ordinary character
      {"a\\*", "a*", false},        {"Main.go", "main.go", false},
  };
  // EXPECT rather than ASSERT, so one failing row does not hide the rows after it; the streamed
  // text says which row it was.
  for (const Case& c : cases) {
    EXPECT_EQ(MatchSegment(c.pattern, c.name), c.want) << c.pattern << " vs " << c.name;
  }
}

TEST(MatchGlob, MatchesWholePathsSegmentBySegment) {
  struct Case {
    const char* pattern;
    const char* path;
    bool want;
  };
  const Case cases[] = {
      {"*.go", "main.go", true},
      {"*.go", "cmd/main.go", false},  // no '/' in the pattern: root only
      {"**/*.go", "main.go", true},    // "**" may stand for nothing
      {"**/*.go", "a/b/c/main.go", true},
      {"**", "a/b/c", true},
      {"a/**/b.txt", "a/b.txt", true},
      {"a/**/b.txt", "a/x/b.txt", true},
      {"a/**/b.txt", "a/x/y/b.txt", true},
      {"a/**/b.txt", "b.txt", false},
      {"a/**/b.txt", "a/x/b.txt/c", false},
      {"src/**", "src/x/y.go", true},
      {"src/**", "lib/x.go", false},
      {"src/*/x.go", "src/a/b/x.go", false},
      {"**/test/**/*_test.go", "pkg/test/unit/a_test.go", true},
      {"*/.*", "dir/.env", true},
      {"s*c/m?in.[gh]o", "src/main.go", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MatchGlob(c.pattern, c.path), c.want) << c.pattern << " vs " << c.path;
  }
}

// A workspace with files in byte order traps, skipped and searched
// directories, links, a FIFO, and text that tests the line rules.
class SearchTree : public ::testing::Test {
 protected:
  // Expected texts in the tests are English, so the language is set first. root_ has to be filled
  // in before the first Put, which writes below it.
  void SetUp() override {
    i18n::SetLang("en");
    // The canonical path holds no symbolic links, so the only links in play are the two made
    // further down.
    root_ = fs::canonical(dir_.Path()).string();
    Put("main.go", "package main\nfunc Main() {\n\treturn\n}\n");
    Put("z.go", "needle\n");
    Put("README.md", "a\n\nb\n");
    Put("crlf.txt", "alpha\r\nbeta\r\n");
    Put("unicode.txt", "\u0395\u03bb\u03bb\u03b7\u03bd\u03b9\u03ba\u03ac\nascii only\n");
    Put("src/a.go", "x\n");
    Put("src/b.go", "x\n");
    Put("src/sub/c.go", "x\n");
    Put("src/sub/.hidden.go", "x\n");
    Put("sub/deep.txt", "needle\n");
    Put("node_modules/dep.go", "needle\n");
    Put(".vscode/s.go", "needle\n");
    Put("dist/d.go", "needle\n");
    Put("a/b.txt", "");
    Put("a/x/b.txt", "");
    Put("a/x/y/b.txt", "");
    // The match starts at byte 500, beyond the 400 bytes that are shown. The line must still be
    // listed, which proves that the expression sees the full line and that the cut is made
    // afterwards.
    Put("long.txt", std::string(500, 'x') + "needle\n");
    // Zero bytes: beyond the binary test window, and inside it.
    Put("bin9000.dat", "needle\n" + std::string(8993, 'x') + std::string(1, '\0') + "\n");
    // "needle\n" is 7 bytes, so 93 fillers put the zero byte at offset 100, inside the 8192-byte
    // window. In the file before it, 7 + 8993 puts the zero byte at offset 9000, outside the
    // window.
    Put("bin100.dat", "needle\n" + std::string(93, 'x') + std::string(1, '\0') + "\n");
    // The size limit, exactly and one byte over.
    Put("limit_ok.txt", "needle\n" + std::string(2097152 - 7, 'x'));
    // The 7 bytes of "needle\n" are subtracted so that the totals come out at 2097152 bytes, which
    // is 2 MiB and still searched, and 2097153, which is not.
    Put("limit_over.txt", "needle\n" + std::string(2097153 - 7, 'x'));
    // The targets are relative, so they resolve from the directory that holds the link, here the
    // root.
    fs::create_symlink("z.go", root_ + "/link.go");
    fs::create_symlink("sub", root_ + "/link_dir");
    // Opening a FIFO for reading blocks while nobody writes to it, so a search that opened this
    // one would hang the test instead of failing it.
    EXPECT_EQ(::mkfifo((root_ + "/fifo.go").c_str(), 0600), 0);
    // A fatal failure here makes the framework skip the test body, so no test runs with an unset
    // ws_.
    auto ws = NewWorkspace(root_, false);
    ASSERT_TRUE(ws);
    ws_ = *ws;
  }

  // Writes one file below root_, making its parent directories first. Binary mode keeps CR, LF and
  // zero bytes as given; the stream is a temporary, so the content is flushed and closed when the
  // statement ends.
  void Put(const std::string& rel, const std::string& content) {
    fs::path p = fs::path(root_) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }

  // Declared first and therefore destroyed last, after the members that refer to the directory.
  pelk::testing::TempDir dir_;
  std::string root_;
  Workspace ws_;
};

// Compares the whole listing as one string, so order counts as well as membership. Byte order puts
// ".vscode" before "main.go" and ".hidden.go" before "c.go".
TEST_F(SearchTree, GlobListsRegularFilesInWalkOrder) {
  struct Case {
    std::string pattern;
    std::string content;
    std::string summary;
  };
  const Case cases[] = {
      // No link, no FIFO; nothing under node_modules or dist, .vscode searched.
      {"*.go", "main.go\nz.go", "2 files"},
      {"./src/*.go", "src/a.go\nsrc/b.go", "2 files"},
      {"src\\*.go", "src/a.go\nsrc/b.go", "2 files"},
      {"**/*.go", ".vscode/s.go\nmain.go\nsrc/a.go\nsrc/b.go\nsrc/sub/.hidden.go\nsrc/sub/c.go\nz.go", "7 files"},
      {"a/**/b.txt", "a/b.txt\na/x/b.txt\na/x/y/b.txt", "3 files"},
      {"link_dir/*", "No files matched.", "0 files"},
      {"node_modules/*", "No files matched.", "0 files"},
      {"*.nothing", "No files matched.", "0 files"},
  };
  for (const Case& c : cases) {
    // The empty braces give a stop_token without a stop state, which can never report a stop.
    auto r = Glob(ws_, {}, Json("{\"pattern\":" + Quoted(c.pattern) + "}"));
    // The message is evaluated only when the assertion fails; that matters because error() may be
    // called only on a result that holds no value.
    ASSERT_TRUE(r) << c.pattern << ": " << r.error().text();
    EXPECT_EQ(r->content, c.content) << c.pattern;
    EXPECT_EQ(r->summary, c.summary) << c.pattern;
  }
  // SetUp writes 21 regular files. The one in node_modules and the one in dist are skipped, which
  // leaves 19; the two links and the FIFO are not counted. Binary and oversize files do count,
  // because glob does not look at content.
  auto all = Glob(ws_, {}, Json(R"({"pattern":"**"})"));
  ASSERT_TRUE(all);
  EXPECT_EQ(all->summary, "19 files");
}

// Each row is a full argument object and the exact content expected. The patterns are raw strings
// holding JSON, so "\\t" in a row reaches the expression as \t.
TEST_F(SearchTree, GrepFollowsTheLineRules) {
  struct Case {
    std::string args;
    std::string content;
  };
  // What long.txt must look like in the result: 400 of its 500 fillers and the ellipsis, with the
  // matched word itself cut away.
  const std::string cut = "long.txt:1: " + std::string(400, 'x') + "\u2026";
  const Case cases[] = {
      // Walk order; the binary, oversize, linked, FIFO and skipped files are
      // left out, the one whose zero byte lies past 8192 bytes is not.
      {R"({"pattern":"needle"})", ".vscode/s.go:1: needle\nbin9000.dat:1: needle\nlimit_ok.txt:1: needle\n" + cut +
                                      "\nsub/deep.txt:1: needle\nz.go:1: needle"},
      {R"({"pattern":"(?i)NEEDLE","path":"sub"})", "sub/deep.txt:1: needle"},
      {R"({"pattern":"needle","path":"node_modules"})", "node_modules/dep.go:1: needle"},
      {R"({"pattern":"needle","path":"z.go"})", "z.go:1: needle"},
      {R"({"pattern":"needle","path":"link.go"})", "No matches."},
      {R"({"pattern":"needle","path":"fifo.go"})", "No matches."},  // not opened, so no hang
      {R"({"pattern":"needle","path":"missing"})", "No matches."},
      {R"({"pattern":"needle","include":"*.go"})", ".vscode/s.go:1: needle\nz.go:1: needle"},
      {R"({"pattern":"needle","include":"[z"})", "No matches."},
      {R"({"pattern":"^\\tret"})", "main.go:3: \treturn"},
      {R"({"pattern":"^func\\b.*\\{$"})", "main.go:2: func Main() {"},
      {R"({"pattern":"alpha$"})", "No matches."},  // the CR stays in the line
      {R"({"pattern":"alpha\\r$"})", "crlf.txt:1: alpha\r"},
      {R"({"pattern":"^\\p{Greek}+$"})", "unicode.txt:1: \u0395\u03bb\u03bb\u03b7\u03bd\u03b9\u03ba\u03ac"},
      {R"({"pattern":"^$","include":"*.md"})", "README.md:2: "},  // no empty line after the last LF
      // Anchors of the whole text mean the line's ends; nothing spans lines.
      {R"({"pattern":"\\Abeta","path":"crlf.txt"})", "crlf.txt:2: beta\r"},
      {R"({"pattern":"(?-m)^beta","path":"crlf.txt"})", "crlf.txt:2: beta\r"},
      {R"({"pattern":"\\r\\z","path":"crlf.txt"})", "crlf.txt:1: alpha\r\ncrlf.txt:2: beta\r"},
      {R"({"pattern":"a\\s+b","path":"crlf.txt"})", "No matches."},
      {R"({"pattern":"(?s)alpha.*beta"})", "No matches."},
  };
  for (const Case& c : cases) {
    auto r = Grep(ws_, {}, Json(c.args));
    ASSERT_TRUE(r) << c.args << ": " << r.error().text();
    EXPECT_EQ(r->content, c.content) << c.args;
  }
  // Without `path` or `include` the needle is found once in each of .vscode/s.go, bin9000.dat,
  // limit_ok.txt, long.txt, sub/deep.txt and z.go.
  auto r = Grep(ws_, {}, Json(R"({"pattern":"needle"})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->summary, "6 matches");
}

TEST_F(SearchTree, GrepErrors) {
  // The group is never closed, so the expression does not compile. The compiler's own message has
  // to survive as the cause, beneath the translated one.
  auto bad = Grep(ws_, {}, Json(R"({"pattern":"func ("})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, errdefs::codes::kBadArgs);
  EXPECT_EQ(bad.error().message, "The pattern is not a valid regular expression.");
  ASSERT_TRUE(bad.error().cause);

  // One step up from the root leaves the workspace, and the path is refused for that, unlike a
  // missing path inside it, which gives "No matches.".
  auto outside = Grep(ws_, {}, Json(R"({"pattern":"x","path":"../elsewhere"})"));
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().code, errdefs::codes::kOutsideWorkspace);

  // Absent, empty and not a string: the three forms of an unusable pattern must give the same code
  // in both tools.
  for (const char* args : {"{}", R"({"pattern":""})", R"({"pattern":3})"}) {
    auto g = Grep(ws_, {}, Json(args));
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error().code, errdefs::codes::kBadArgs) << args;
    auto f = Glob(ws_, {}, Json(args));
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().code, errdefs::codes::kBadArgs) << args;
  }
}

// The stop is requested before the call, so the outcome does not depend on timing. Glob and Grep
// share one signature, which lets a single loop call both through a function pointer.
TEST_F(SearchTree, CancelledSearchesAreInterrupted) {
  std::stop_source stop;
  stop.request_stop();
  for (auto* tool : {&Glob, &Grep}) {
    auto r = tool(ws_, stop.get_token(), Json(R"({"pattern":"x"})"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, errdefs::codes::kInterrupted);
    EXPECT_TRUE(errdefs::HasKind(r.error(), errdefs::kind::kCancelled));
  }
}

// Tries each cap one below, exactly at and one above. Reaching the cap is enough for the note: 200
// matching lines already end with it although none is left out, while 199 do not.
TEST(Search, ResultCapsStopTheWalk) {
  i18n::SetLang("en");
  struct Case {
    int files;  // glob: that many files; grep: one file with that many matching lines
    bool capped;
  };
  for (const Case& c :
       {Case{199, false}, Case{200, true}, Case{201, true}, Case{999, false}, Case{1000, true}, Case{1001, true}}) {
    pelk::testing::TempDir dir;
    std::string root = fs::canonical(dir.Path()).string();
    auto ws = NewWorkspace(root, false);
    ASSERT_TRUE(ws);
    // The count chooses the tool: the rows around 200 test grep, those around 1000 test glob.
    if (c.files < 900) {
      std::ofstream out(root + "/lines.txt");
      for (int i = 0; i < c.files; ++i) out << "hit " << i << "\n";
      // Closed before the search, so that no lines are still sitting in the stream's buffer.
      out.close();
      auto r = Grep(*ws, {}, Json(R"({"pattern":"hit"})"));
      ASSERT_TRUE(r);
      int shown = std::min(c.files, 200);
      EXPECT_EQ(r->summary, std::to_string(shown) + " matches");
      EXPECT_EQ(r->content.ends_with("\n\u2026 matches capped at 200"), c.capped) << c.files;
      // Line numbers start at 1 and the counter at 0, so the last line shown for 200 or 201 lines
      // is "lines.txt:200: hit 199".
      EXPECT_TRUE(r->content.find("lines.txt:" + std::to_string(shown) + ": hit " + std::to_string(shown - 1)) !=
                  std::string::npos);
      continue;
    }
    // Creates empty files. Starting at 10000 keeps every number five digits long, so byte order of
    // the names is also numeric order and the first 1000 are f10000 to f10999.
    for (int i = 0; i < c.files; ++i) std::ofstream(root + "/f" + std::to_string(10000 + i));
    auto r = Glob(*ws, {}, Json(R"({"pattern":"f*"})"));
    ASSERT_TRUE(r);
    int shown = std::min(c.files, 1000);
    EXPECT_EQ(r->summary, std::to_string(shown) + " files");
    EXPECT_EQ(r->content.ends_with("\n\u2026 result list capped at 1000"), c.capped) << c.files;
    EXPECT_TRUE(r->content.starts_with("f10000\n"));
    EXPECT_NE(r->content.find("f" + std::to_string(10000 + shown - 1)), std::string::npos);
    // The first name past the cap must be absent. With 1001 files f11000 does exist, so only the
    // cap can have kept it out.
    EXPECT_EQ(r->content.find("f" + std::to_string(10000 + shown)), std::string::npos);
  }
}

// The skip list applies to directories met below the root, not to the root's own name. The dist
// directory inside shows that skipping still works there, in both tools.
TEST(Search, ARootNamedLikeASkippedDirectoryIsSearched) {
  pelk::testing::TempDir dir;
  std::string root = fs::canonical(dir.Path()).string() + "/vendor";
  fs::create_directories(root + "/dist");
  std::ofstream(root + "/lib.go") << "needle\n";
  std::ofstream(root + "/dist/out.go") << "needle\n";
  auto ws = NewWorkspace(root, false);
  ASSERT_TRUE(ws);
  auto g = Glob(*ws, {}, Json(R"({"pattern":"**/*.go"})"));
  ASSERT_TRUE(g);
  EXPECT_EQ(g->content, "lib.go");
  auto r = Grep(*ws, {}, Json(R"({"pattern":"needle"})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->content, "lib.go:1: needle");
}

}  // namespace
}  // namespace pelk::tools
