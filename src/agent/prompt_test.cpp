/*
 * Checks the assembled prompt and its helpers against real temporary directories. Each test builds
 * a PromptFixture, which redirects the configuration directory through XDG_CONFIG_HOME, then
 * writes files with Write and inspects the resulting strings. The environment variable is
 * process-wide state, so the fixture must outlive the calls that read it.
 */
#include "agent/prompt.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "support/process.hpp"

namespace pelk::agent {
namespace {

namespace fs = std::filesystem;

// Creates missing parent directories and replaces existing content, which lets a test rewrite
// .git/HEAD in a loop without any setup.
void Write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// A workspace and a configuration directory of its own.
struct PromptFixture {
  testing::TempDir ws, home;
  std::string saved_xdg;
  // Without the redirect, a PELK.md in the developer's own configuration would enter the prompt
  // and break the checks on how it ends.
  PromptFixture() {
    if (const char* x = std::getenv("XDG_CONFIG_HOME")) saved_xdg = x;
    ::setenv("XDG_CONFIG_HOME", home.Path().c_str(), 1);
  }
  // Puts the environment back so that later tests in the same process don't inherit a path to a
  // temporary directory.
  ~PromptFixture() {
    if (saved_xdg.empty())
      ::unsetenv("XDG_CONFIG_HOME");
    else
      ::setenv("XDG_CONFIG_HOME", saved_xdg.c_str(), 1);
  }
  std::string Root() const { return fs::canonical(ws.Path()).string(); }
};

TEST(SystemPrompt, IdentityPlatformRulesAndNoOptionalLines) {
  PromptFixture f;
  std::string p = BuildSystemPrompt(f.Root());
  EXPECT_TRUE(p.starts_with("You are Pelk Code, the agentic developer tool from Tessoly, running as a terminal CLI. "));
  // The version is spelled out here, so this expectation has to move together with api::kVersion.
  EXPECT_NE(p.find("Version: 1.4.0. Date: "), std::string::npos);
  EXPECT_NE(p.find(". Platform: linux/"), std::string::npos);
  EXPECT_NE(p.find("Working directory: " + f.Root() + "\n"), std::string::npos);
  EXPECT_EQ(p.find("Git branch"), std::string::npos);
  EXPECT_EQ(p.find("Top-level entries"), std::string::npos) << "an empty workspace lists nothing";
  // Matching the end of the prompt also proves that no skills paragraph or guide follows the
  // rules.
  EXPECT_TRUE(p.ends_with(
      "\nRules:\n"
      "- Use the tools to look at real files before answering questions about them; never guess file contents.\n"
      "- Prefer edit_file with a unique context snippet for small changes; write_file only for new files or full "
      "rewrites.\n"
      "- Keep shell commands non-interactive. Never run destructive commands (rm -rf, force push, DROP, resets) unless "
      "the user explicitly asked for that exact action.\n"
      "- After changing code, verify when possible: build, run tests, or at least re-read the edited region.\n"
      "- Terminal output: be concise, plain markdown, no emoji. Answer in the language the user writes in.\n"
      "- When a task is done, summarize what changed in one or two sentences.\n"))
      << p;
}

TEST(SystemPrompt, GitBranchVariants) {
  PromptFixture f;
  struct Case {
    std::string head, want;
  };
  // The second head is cut to its first 8 characters. "short" has only 5, too few for a detached
  // commit, so it yields an empty string.
  const Case cases[] = {
      {"ref: refs/heads/main\n", "main"}, {"0123456789abcdef\n", "detached at 01234567"}, {"short", ""}};
  for (const Case& c : cases) {
    Write(fs::path(f.Root()) / ".git/HEAD", c.head);
    EXPECT_EQ(GitBranch(f.Root()), c.want) << c.head;
  }
}

TEST(SystemPrompt, ListingKeepsFortyEntries) {
  PromptFixture f;
  // Files f100 to f143 plus a_dir make 45 entries. The 40 that stay are a_dir and f100 to f138,
  // leaving 5 for the closing item.
  for (int i = 0; i < 44; ++i) Write(fs::path(f.Root()) / ("f" + std::to_string(100 + i)), "");
  fs::create_directory(fs::path(f.Root()) / "a_dir");
  std::string listing = TopLevelListing(f.Root());
  EXPECT_TRUE(listing.starts_with("a_dir/, f100, f101")) << listing;
  EXPECT_TRUE(listing.ends_with(", f138, \u2026 5 more")) << listing;
}

TEST(SystemPrompt, GuidesAreTrimmedCutAndNeverFollowedOutOfTheWorkspace) {
  PromptFixture f;
  testing::TempDir elsewhere;
  Write(fs::path(elsewhere.Path()) / "secret", "TOP SECRET");
  Write(fs::path(f.home.Path()) / "pelk-code/PELK.md", "  global rules \n");
  // 30,000 bytes is above the 20,480 limit, which forces the cut.
  Write(fs::path(f.Root()) / "PELK.md", std::string(30'000, 'g'));
  std::string p = BuildSystemPrompt(f.Root());
  std::string global = "\nProject instructions from " + f.home.Path() + "/pelk-code/PELK.md:\nglobal rules\n";
  auto g = p.find(global);
  ASSERT_NE(g, std::string::npos) << p;
  auto w = p.find("\nProject instructions from " + f.Root() + "/PELK.md:\n");
  ASSERT_NE(w, std::string::npos);
  EXPECT_LT(g, w) << "the global guide comes first";
  EXPECT_TRUE(p.ends_with(std::string(20'480, 'g') + "\n\u2026 (truncated)\n"));

  // The regular file has to go first, since create_symlink fails when the name already exists.
  fs::remove(fs::path(f.Root()) / "PELK.md");
  fs::create_symlink(fs::path(elsewhere.Path()) / "secret", fs::path(f.Root()) / "PELK.md");
  EXPECT_EQ(BuildSystemPrompt(f.Root()).find("TOP SECRET"), std::string::npos);

  // The workspace guide is still the link leading outside, so this covers both cases at once: a
  // blank guide and a refused one each leave no heading.
  Write(fs::path(f.home.Path()) / "pelk-code/PELK.md", " \n\t ");
  EXPECT_EQ(BuildSystemPrompt(f.Root()).find("Project instructions"), std::string::npos);
}

}  // namespace
}  // namespace pelk::agent
