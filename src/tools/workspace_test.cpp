/*
 * Checks path confinement against a real tree of directories and symbolic links, because the
 * answers depend on where links on disk lead. The fixture builds the tree in a fresh temporary
 * directory before each of its tests and deletes it afterwards, so they share no state. Most of
 * them make a Workspace straight from a root path, with no open handle, and compare returned
 * strings or error codes. The CleanPath test is purely lexical and needs no fixture.
 */
#include "tools/workspace.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace pelk::tools {
namespace {

namespace fs = std::filesystem;

// A real directory tree: the workspace "ws", a sibling "wsx" whose name starts
// with the workspace's, and "outside", with links between them.
class WorkspaceTree : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "pelk-ws-XXXXXX").string();
    // mkdtemp writes the generated name over the X's, so it needs a writable buffer; afterwards
    // tmpl names the new directory.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    // The system's temporary directory may itself lie behind a link. Workspace::root must be
    // link-free and the tests compare plain strings, so the canonical name is taken first.
    top_ = fs::canonical(tmpl).string();
    root_ = top_ + "/ws";
    for (const char* dir : {"ws/sub", "wsx", "outside/dir"}) fs::create_directories(top_ + "/" + dir);
    std::ofstream(root_ + "/a.txt") << "a\n";
    // Pairs of link and target. A relative target counts from the directory holding the link:
    // "../outside" in ws means top_/outside, and "missing/../../outside/x" climbs out through a
    // name that does not exist.
    const std::pair<std::string, std::string> links[] = {
        {"ws/out", "../outside"},
        {"ws/dangling_out", top_ + "/outside/new.txt"},
        {"ws/dangling_deep", "../nowhere/deeper"},
        {"ws/sneaky", "missing/../../outside/x"},
        {"ws/dangling_in", "sub/new.txt"},
        {"ws/roundtrip", "../ws/sub"},
        {"ws/hop", top_ + "/outside/hop2"},
        {"outside/hop2", top_ + "/ws/sub"},
        {"ws/via_outside", top_ + "/outside/dir"},
        {"outside/dir/back", top_ + "/ws/sub"},
        {"ws/loop1", "loop2"},
        {"ws/loop2", "loop1"},
        {"outside/to_ws", "../ws"},
    };
    // A symbolic link can be made before its target exists, so the dangling, chained and looping
    // ones need no particular order.
    for (const auto& [link, target] : links) fs::create_symlink(target, top_ + "/" + link);
  }
  void TearDown() override {
    std::error_code ec;
    // remove_all deletes links without following them, so loops and links between the trees do no
    // harm; the error_code overload keeps a failure from throwing.
    fs::remove_all(top_, ec);
  }

  std::string top_;
  std::string root_;
};

TEST_F(WorkspaceTree, ResolveKeepsPathsAndLinksInsideTheRoot) {
  // want: the returned path below the temporary directory, or the error code.
  struct Case {
    std::string path;
    std::string want;
  };
  // Near misses sit beside refusals: "hop" passes through outside yet ends in ws/sub and is
  // accepted, while "via_outside" itself ends outside, so going back in through "back" does not
  // rescue it.
  const Case cases[] = {
      {"a.txt", "ws/a.txt"},
      {top_ + "/ws/a.txt", "ws/a.txt"},
      {"sub//./../a.txt", "ws/a.txt"},
      {".", "ws"},
      {top_ + "/ws", "ws"},
      {"new/dir/file.txt", "ws/new/dir/file.txt"},
      {"", "CODE1-0004"},
      {"..", "CODE1-0104"},
      {"a/../../x", "CODE1-0104"},
      {top_ + "/wsx", "CODE1-0104"},
      {top_ + "/wsx/f", "CODE1-0104"},
      {"out", "CODE1-0104"},
      {"out/f.txt", "CODE1-0104"},
      // Dangling links do not exist, yet a write through them lands at their target.
      {"dangling_out", "CODE1-0104"},
      {"dangling_deep/x", "CODE1-0104"},
      {"sneaky", "CODE1-0104"},
      {"dangling_in", "ws/dangling_in"},
      {"roundtrip/f", "ws/roundtrip/f"},
      {"hop/f", "ws/hop/f"},
      // Ends inside, but through a link of the workspace that leads out.
      {"via_outside/back/f", "CODE1-0104"},
      // The path as given is returned, not the resolved one.
      {top_ + "/outside/to_ws/sub/f", "outside/to_ws/sub/f"},
      {"loop1", "CODE2-0001"},
      {"a.txt/x", "CODE2-0001"},
  };
  const Workspace ws{root_, false};
  for (const Case& c : cases) {
    auto got = ws.Resolve(c.path);
    if (c.want.starts_with("CODE")) {
      ASSERT_FALSE(got) << c.path << " gave " << *got;
      EXPECT_EQ(got.error().code, c.want) << c.path;
      if (c.want == "CODE2-0001") {
        EXPECT_NE(got.error().cause, nullptr) << c.path;
      }
    } else {
      ASSERT_TRUE(got) << c.path << ": " << got.error().text();
      EXPECT_EQ(*got, top_ + "/" + c.want) << c.path;
    }
  }
}

TEST_F(WorkspaceTree, OutsideMessageNamesThePathAsGiven) {
  auto got = Workspace{root_, false}.Resolve("a/../../x");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(),
            "CODE1-0104 \u00b7 a/../../x is outside the workspace. Start pelk with --anywhere to allow it.");
  auto empty = Workspace{root_, false}.Resolve("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "CODE1-0004 \u00b7 A path is required.");
}

// "dangling_out" and "loop1" fail in a confined workspace; here they come back merely made
// absolute and cleaned, which shows that links are not examined.
TEST_F(WorkspaceTree, AllowOutsideAcceptsEveryPathUnchecked) {
  const Workspace ws{root_, true};
  const std::pair<std::string, std::string> cases[] = {
      {"../wsx/f", top_ + "/wsx/f"},
      {"dangling_out", root_ + "/dangling_out"},
      {"loop1", root_ + "/loop1"},
      {"/etc//passwd", "/etc/passwd"},
  };
  for (const auto& [path, want] : cases) {
    auto got = ws.Resolve(path);
    ASSERT_TRUE(got) << path;
    EXPECT_EQ(*got, want);
  }
  EXPECT_FALSE(ws.Resolve(""));
}

// A root of "/" already ends in the separator, so code that appends another before comparing
// prefixes would reject "/usr/lib", and Rel must still drop exactly one character.
TEST_F(WorkspaceTree, FileSystemRootHoldsEveryAbsolutePath) {
  const Workspace ws{"/", false};
  const std::pair<std::string, std::string> cases[] = {
      {"/etc/../usr//lib", "/usr/lib"},
      {"x", "/x"},
      {"..", "/"},
      {root_ + "/dangling_out", root_ + "/dangling_out"},
  };
  for (const auto& [path, want] : cases) {
    auto got = ws.Resolve(path);
    ASSERT_TRUE(got) << path;
    EXPECT_EQ(*got, want);
  }
  EXPECT_EQ(ws.Rel("/"), ".");
  EXPECT_EQ(ws.Rel("/etc/hosts"), "etc/hosts");
}

TEST_F(WorkspaceTree, RelShowsInsidePathsFromTheRoot) {
  const Workspace ws{root_, false};
  // "wsx/f" shares the root's leading characters but not a whole component, so it stays absolute.
  // "..hidden" is a real child, yet its relative form begins with ".." and is therefore left
  // alone.
  const std::pair<std::string, std::string> cases[] = {
      {root_, "."},
      {root_ + "/", "."},
      {root_ + "/sub/f.txt", "sub/f.txt"},
      {root_ + "/sub/../a.txt", "a.txt"},
      {top_ + "/wsx/f", top_ + "/wsx/f"},
      {top_, top_},
      {"sub/f.txt", "sub/f.txt"},
      {root_ + "/..hidden", root_ + "/..hidden"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(ws.Rel(path), want) << path;
}

TEST_F(WorkspaceTree, NewWorkspaceResolvesLinksAndNeedsAnExistingDirectory) {
  auto ws = NewWorkspace(top_ + "/outside/to_ws/", true);
  ASSERT_TRUE(ws) << ws.error().text();
  EXPECT_EQ(ws->root, root_);
  EXPECT_TRUE(ws->allow_outside);

  auto here = NewWorkspace("", false);
  ASSERT_TRUE(here);
  EXPECT_EQ(here->root, fs::canonical(fs::current_path()).string());

  auto missing = NewWorkspace(top_ + "/missing", false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "CODE2-0001 \u00b7 Could not resolve the workspace directory.");
  EXPECT_NE(missing.error().cause, nullptr);
}

TEST(CleanPath, CollapsesLexically) {
  // ".." cancels the component before it, stops at "/" in an absolute path, and is kept at the
  // front of a relative one, where there is nothing to cancel.
  const std::pair<std::string, std::string> cases[] = {
      {"", "."},
      {"/", "/"},
      {"//a//b/", "/a/b"},
      {"/..", "/"},
      {"/a/../..", "/"},
      {"a/./b/../c", "a/c"},
      {"../../a", "../../a"},
      {"a/..", "."},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(CleanPath(path), want) << path;
}

}  // namespace
}  // namespace pelk::tools
