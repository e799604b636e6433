/*
 * Exercises the checks that decide whether a write lands in git metadata, in a configured hooks
 * directory or in pelk's own directories, and the file tools that rely on them. The tests build
 * real directories, links and repositories in a temporary workspace, then run tables of paths or
 * config texts against expected answers. Tests whose answer depends on HOME or the git and XDG
 * variables pin those through a scoped guard first, since the checks read the environment of this
 * very process. The last test follows a refusal through to the bytes on disk.
 */
#include "tools/git_metadata.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "tools/fs.hpp"
#include "tools/tools.hpp"

namespace pelk::tools {
namespace {

namespace fs = std::filesystem;

// Sets environment variables for one test and puts them back.
class EnvGuard {
 public:
  EnvGuard(std::initializer_list<std::pair<const char*, const char*>> values) {
    for (auto [name, value] : values) {
      const char* old = std::getenv(name);
      // The old value is copied into a string before the variable changes, because a later setenv
      // may invalidate the pointer getenv returned. nullopt keeps "was unset" apart from "was set
      // to an empty string".
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      // A null value means the variable must be absent during the test. setenv copies its
      // arguments, so callers may pass pointers into temporaries that end with the declaration.
      if (value) {
        ::setenv(name, value, 1);
      } else {
        ::unsetenv(name);
      }
    }
  }
  ~EnvGuard() {
    // Values go back in the order they were saved, so a name may be listed only once: a second
    // entry would have saved the first one's override and restored that.
    for (auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  // A copy would restore the same variables a second time, possibly after another guard had set
  // them.
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A workspace in a fresh temporary directory, with helpers to fill it.
struct Tree {
  pelk::testing::TempDir dir;
  // Must stay declared after dir: members are initialised in declaration order and this one needs
  // the directory's path.
  Workspace ws = NewWorkspace(dir.Path(), false).value();

  [[nodiscard]] std::string At(std::string_view rel) const { return ws.root + "/" + std::string(rel); }
  // Replaces any earlier content. The stream is a temporary, so the file is flushed and closed
  // before the next statement can read it.
  void Put(std::string_view rel, std::string_view data) const {
    fs::create_directories(fs::path(At(rel)).parent_path());
    std::ofstream(At(rel)) << data;
  }
  // Runs git in the workspace, with no user or system configuration.
  void Git(std::vector<std::string> args) const {
    args.insert(args.begin(), "/usr/bin/git");
    auto r =
        pelk::testing::RunProcess({.argv = args,
                                   .env = {{"PATH", "/usr/bin:/bin"}, {"HOME", ws.root}, {"GIT_CONFIG_NOSYSTEM", "1"}},
                                   .cwd = ws.root});
    // A fatal assertion in a helper returns from the helper only; the calling test carries on
    // after a failed git command.
    ASSERT_EQ(r.status, 0) << r.err;
  }
};

TEST(GitMetadata, WritesIntoRepositoryMetadataAreRecognisedWhateverTheSpelling) {
  pelk::testing::TempDir dir;
  auto ws = NewWorkspace(dir.Path(), false);
  ASSERT_TRUE(ws);
  const auto at = [&](std::string_view rel) { return ws->root + "/" + std::string(rel); };
  const auto put = [&](std::string_view rel, std::string_view data) {
    fs::create_directories(fs::path(at(rel)).parent_path());
    std::ofstream(at(rel)) << data;
  };
  // This .git holds no HEAD, objects or refs, so the cases below it pass on the component's name
  // alone, while store is recognised by its contents alone.
  put(".git/config", "[core]\n");
  put("nested/.git/HEAD", "ref: refs/heads/main\n");
  put("store/HEAD", "ref: refs/heads/main\n");  // a bare repository under another name
  fs::create_directories(at("store/objects"));
  fs::create_directories(at("store/refs"));
  put("src/a.txt", "a\n");
  fs::create_directory_symlink(".git", at("meta"));
  fs::create_symlink(".git/config", at("cfg"));
  // The hooks directory does not exist. A write through the link would still aim there, so the
  // link's target has to count even when nothing is found at it.
  fs::create_symlink(".git/hooks/post-checkout", at("dangling"));
  // Two hops: chain leads to cfg, which leads to .git/config. Looking at the first link only would
  // miss it.
  fs::create_symlink("cfg", at("chain"));
  fs::create_symlink("src/a.txt", at("plain_link"));
  struct Case {
    std::string path;
    bool metadata;
  };
  // The false cases hold the comparison to whole components: .gitignore and .github merely begin
  // with .git, and x.git merely ends with it.
  const Case cases[] = {
      {".git/config", true},
      {"./.git/config", true},
      {"src/../.git/hooks/pre-commit", true},
      {".GIT/config", true},
      {at(".git/info/exclude"), true},
      {".git", true},
      {"nested/.git/config", true},
      {"meta/config", true},
      {"cfg", true},
      {"chain", true},
      {"dangling", true},
      {"store/config", true},
      {"store/hooks/pre-push", true},
      {"src/a.txt", false},
      {"src/new/b.txt", false},
      {"plain_link", false},
      {".gitignore", false},
      {".github/workflows/ci.yml", false},
      {"x.git/config", false},
      {"../outside/.git/config", false},  // refused by the tools themselves
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(WritesRepositoryMetadata(*ws, c.path), c.metadata) << c.path;

  const std::vector<Tool> tools = Registry(std::make_shared<const Workspace>(*ws));
  for (const Tool& t : tools) {
    const bool file_tool = t.def.name == "write_file" || t.def.name == "edit_file";
    // The predicate must be set on the two file tools and empty on all others; the next line skips
    // those, so an empty one is never called.
    EXPECT_EQ(static_cast<bool>(t.always_ask), file_tool) << t.def.name;
    if (!file_tool) continue;
    // No content or edit is supplied: the decision has to come from the path alone.
    auto metadata = ParseArgs(R"({"path":"./.git/config"})");
    auto source = ParseArgs(R"({"path":"src/a.txt"})");
    ASSERT_TRUE(metadata && source);
    EXPECT_TRUE(t.always_ask(*metadata)) << t.def.name;
    EXPECT_FALSE(t.always_ask(*source)) << t.def.name;
  }
}

TEST(GitMetadata, ConfigTextIsReadAsGitReadsIt) {
  struct Case {
    std::string what, text;
    std::vector<std::string> hooks, includes;
  };
  // The texts pass through C++ escaping first. In the quoted case the file holds two backslashes
  // between b and c, which git's own escape reduces to one.
  const Case cases[] = {
      {"git's own layout", "[core]\n\trepositoryformatversion = 0\n\thooksPath = .husky\n", {".husky"}, {}},
      {"names in any case, CRLF", "[CORE]\r\n  HOOKSPATH=hooks\r\n", {"hooks"}, {}},
      {"on the header's line", "[core] hooksPath = h", {"h"}, {}},
      {"quoted, with escapes and a comment", "[core]\nhooksPath = \"a b\\\\c\" ; note\n", {"a b\\c"}, {}},
      {"inner spaces kept, trailing ones dropped", "[core]\nhooksPath = a  b   # c\n", {"a  b"}, {}},
      {"continued line", "[core]\nhooksPath = ab\\\ncd\n", {"abcd"}, {}},
      {"every value, in order", "[core]\nhooksPath = one\n[core]\nhooksPath = two\n", {"one", "two"}, {}},
      {"a subsection is another section", "[core \"x\"]\nhooksPath = no\n[core.y]\nhooksPath = no\n", {}, {}},
      {"another section", "[alias]\nhooksPath = no\n", {}, {}},
      {"includes of both kinds",
       "[include]\npath = a.inc\n[includeIf \"gitdir:~/w/\"]\npath = ~/b.inc\n",
       {},
       {"a.inc", "~/b.inc"}},
      {"a boolean key is passed over", "[core]\nbare\nhooksPath = h\n", {"h"}, {}},
      {"reading stops where git would refuse", "[core]\nhooksPath = h\n@broken\n[core]\nhooksPath = no\n", {"h"}, {}},
      {"an unterminated quote is refused", "[core]\nhooksPath = \"h\n", {}, {}},
      {"comments only", "# [core]\n; hooksPath = no\n", {}, {}},
  };
  for (const Case& c : cases) {
    detail::GitConfigScan scan = detail::ScanGitConfig(c.text);
    // Comparing whole vectors checks order and number too, so a value wrongly read from another
    // section fails the case.
    EXPECT_EQ(scan.hooks_paths, c.hooks) << c.what;
    EXPECT_EQ(scan.includes, c.includes) << c.what;
  }
}

TEST(GitMetadata, FilesUnderTheConfiguredHooksPathAreMetadata) {
  Tree t;
  // The home directory lies inside the workspace, so paths below it can be checked like any other.
  const std::string home = t.At("home");
  fs::create_directories(home);
  // No configuration of the user's or the machine's may take part.
  EnvGuard env({{"HOME", home.c_str()},
                {"XDG_CONFIG_HOME", nullptr},
                {"GIT_CONFIG_GLOBAL", (home + "/global.gitconfig").c_str()}});
  t.Git({"init", "-q", "repo"});
  t.Git({"-C", "repo", "config", "core.hooksPath", ".husky"});
  t.Put("repo/.husky/pre-commit", "npm test\n");
  t.Put("repo/src/a.txt", "a\n");
  fs::create_symlink(".husky/pre-commit", t.At("repo/hook_link"));
  // This link sits outside the repository, so husky_link/pre-push shows no sign of it until the
  // directory link is resolved to repo/.husky.
  fs::create_directory_symlink("repo/.husky", t.At("husky_link"));
  // A second repository whose hooks live outside it, named absolutely and
  // through an included file.
  t.Git({"init", "-q", "abs"});
  t.Put("abs/.git/extra.inc", "[core]\n\thooksPath = " + t.At("shared-hooks") + "\n");
  // A relative include is taken from the directory of the file naming it, here abs/.git, which is
  // where extra.inc was put.
  t.Git({"-C", "abs", "config", "include.path", "extra.inc"});
  t.Put("abs/src/b.txt", "b\n");
  // A linked worktree reads the configuration of the repository it belongs
  // to, through its .git file and the git directory's commondir.
  t.Git({"init", "-q", "main"});
  t.Git({"-C", "main", "config", "core.hooksPath", "tools/hooks"});
  // The commit gives the worktree something to check out. The identity is passed inline because
  // these git runs see no user configuration.
  t.Git({"-C", "main", "-c", "user.name=T", "-c", "user.email=t@example.com", "commit", "-q", "--allow-empty", "-m",
         "first"});
  t.Git({"-C", "main", "worktree", "add", "-q", "../wt"});
  // Guards the premise: if .git were a directory here, the wt cases would not exercise the route
  // through commondir.
  ASSERT_TRUE(fs::is_regular_file(t.At("wt/.git")));
  // A path from the home directory.
  t.Git({"init", "-q", "home/proj"});
  // The tilde is stored as written and expanded by the check from HOME, giving home/proj/.hooks.
  t.Git({"-C", "home/proj", "config", "core.hooksPath", "~/proj/.hooks"});
  // The user's own configuration sets a relative path for every repository.
  t.Put("home/global.gitconfig", "[core]\n\thooksPath = .githooks\n");
  // Sets no hooks path of its own, so plain/.githooks can match only through the global file.
  t.Git({"init", "-q", "plain"});

  struct Case {
    std::string path;
    bool metadata;
  };
  // repo/.husky-not guards against comparing paths as bare string prefixes, and repo/.husky shows
  // that the directory itself counts as well as what is below it.
  const Case cases[] = {
      {"repo/.husky/pre-commit", true},
      {"repo/.husky/_/husky.sh", true},
      {"repo/./src/../.husky/new-hook", true},
      {"repo/.husky", true},
      {"repo/hook_link", true},
      {"husky_link/pre-push", true},
      {"repo/src/a.txt", false},
      {"repo/.husky-not/x", false},
      {"shared-hooks/pre-commit", false},  // no repository of its own names it from here
      {"abs/src/b.txt", false},
      {"main/tools/hooks/pre-commit", true},
      {"wt/tools/hooks/pre-commit", true},
      {"wt/src/c.txt", false},
      {"home/proj/.hooks/pre-commit", true},
      {"home/proj/hooks/pre-commit", false},
      {"plain/.githooks/pre-commit", true},
      {"plain/githooks/pre-commit", false},
  };
  for (const Case& c : cases) EXPECT_EQ(WritesRepositoryMetadata(t.ws, c.path), c.metadata) << c.path;

  // Seen from a workspace inside the repository that names them, hooks
  // outside it count too.
  auto inside = NewWorkspace(t.At("abs"), /*allow_outside=*/true);
  ASSERT_TRUE(inside);
  EXPECT_TRUE(WritesRepositoryMetadata(*inside, t.At("shared-hooks/pre-commit")));
  // Lying outside the workspace is not enough by itself; only the named directory counts.
  EXPECT_FALSE(WritesRepositoryMetadata(*inside, t.At("elsewhere/pre-commit")));
}

TEST(GitMetadata, PelksOwnDirectoriesAreMetadataWhereverTheySit) {
  Tree t;
  t.Put(".config/pelk-code/config.json", "{}\n");
  t.Put(".config/pelk-code/permissions/0123456789abcdef.json", "{}\n");
  t.Put("dotfiles/pelk/config.json", "{}\n");
  t.Put("src/a.txt", "a\n");
  fs::create_directory_symlink(".config/pelk-code", t.At("cfg"));
  fs::create_symlink(".config/pelk-code/config.json", t.At("settings.json"));
  fs::create_directories(t.At("xdg"));
  // The target is absolute because a relative one would be taken from xdg/, where the link lives.
  fs::create_directory_symlink(t.At("dotfiles/pelk"), t.At("xdg/pelk-code"));

  struct Case {
    std::string path;
    bool program_file;
  };
  const Case in_home[] = {
      {".config/pelk-code/config.json", true},
      {".config/pelk-code/permissions/0123456789abcdef.json", true},
      {".config/pelk-code/state/sessions/x.json", true},
      {"./.config/pelk-code", true},
      {"cfg/config.json", true},
      {"settings.json", true},
      {".config/pelk-code-other/config.json", false},
      {".config/other/config.json", false},
      {"src/a.txt", false},
  };
  {
    // Started in the home directory: the configuration lies in the workspace.
    EnvGuard env({{"HOME", t.ws.root.c_str()}, {"XDG_CONFIG_HOME", nullptr}});
    // This tree holds no repository, so a true answer can come only from pelk's own directories.
    for (const Case& c : in_home) EXPECT_EQ(WritesMetadata(t.ws, c.path), c.program_file) << c.path;
  }
  {
    // With XDG_CONFIG_HOME elsewhere, the default place still counts (a run
    // without it reads it), and so does the directory its link leads to.
    EnvGuard env({{"HOME", t.ws.root.c_str()}, {"XDG_CONFIG_HOME", t.At("xdg").c_str()}});
    for (const Case& c : in_home) EXPECT_EQ(WritesMetadata(t.ws, c.path), c.program_file) << c.path;
    EXPECT_TRUE(WritesMetadata(t.ws, "dotfiles/pelk/config.json"));
    EXPECT_TRUE(WritesMetadata(t.ws, "xdg/pelk-code/hooks.json"));
    EXPECT_FALSE(WritesMetadata(t.ws, "dotfiles/other.json"));
  }
  // The directory is passed as a link while the path uses its real location, so they match only
  // once the link is resolved. The explicit list keeps the environment out of it.
  EXPECT_TRUE(WritesProgramFiles(t.ws, "dotfiles/pelk/x", {t.At("xdg/pelk-code")}));
  EXPECT_FALSE(WritesProgramFiles(t.ws, "src/a.txt", {t.At("xdg/pelk-code")}));
  EXPECT_FALSE(WritesProgramFiles(t.ws, "", {t.At("xdg/pelk-code")}));
}

TEST(GitMetadata, AWriteNobodyIsAskedAboutNeverLandsInMetadata) {
  Tree t;
  t.Put(".git/config", "[core]\n");
  fs::create_symlink(".git/config", t.At("PELK.md"));
  // In the raw string \n is a JSON escape, so the parsed content ends in a real newline, as the
  // final comparison expects.
  auto args = ParseArgs(R"({"path":"PELK.md","content":"- note\n"})");
  ASSERT_TRUE(args);
  auto refused = WriteFileUnasked(t.ws, *args);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "CODE3-0060 \u00b7 PELK.md leads into a repository's metadata or pelk's own files, which are never "
            "written without asking.");
  // Reading the link's target shows that the refusal came before the file was truncated or
  // changed.
  std::ifstream in(t.At(".git/config"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "[core]\n");

  // Removes the link, not the file it leads to. The same arguments then succeed, which shows that
  // the destination was refused and not the name PELK.md.
  fs::remove(t.At("PELK.md"));
  auto written = WriteFileUnasked(t.ws, *args);
  ASSERT_TRUE(written) << written.error().text();
  std::ifstream note(t.At("PELK.md"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(note), {}), "- note\n");
}

}  // namespace
}  // namespace pelk::tools
