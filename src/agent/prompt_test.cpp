#include "agent/prompt.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "support/process.hpp"

namespace pelk::agent {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// A workspace and a configuration directory of its own.
struct PromptFixture {
  testing::TempDir ws, home;
  std::string saved_xdg;
  PromptFixture() {
    if (const char* x = std::getenv("XDG_CONFIG_HOME")) saved_xdg = x;
    ::setenv("XDG_CONFIG_HOME", home.path().c_str(), 1);
  }
  ~PromptFixture() {
    if (saved_xdg.empty()) ::unsetenv("XDG_CONFIG_HOME");
    else ::setenv("XDG_CONFIG_HOME", saved_xdg.c_str(), 1);
  }
  std::string root() const { return fs::canonical(ws.path()).string(); }
};

TEST(SystemPrompt, IdentityPlatformRulesAndNoOptionalLines) {
  PromptFixture f;
  std::string p = BuildSystemPrompt(f.root());
  EXPECT_TRUE(p.starts_with("You are Pelk Code, the agentic developer tool from Tessoly, running as a terminal CLI. "));
  EXPECT_NE(p.find("Version: 1.4.0. Date: "), std::string::npos);
  EXPECT_NE(p.find(". Platform: linux/"), std::string::npos);
  EXPECT_NE(p.find("Working directory: " + f.root() + "\n"), std::string::npos);
  EXPECT_EQ(p.find("Git branch"), std::string::npos);
  EXPECT_EQ(p.find("Top-level entries"), std::string::npos) << "an empty workspace lists nothing";
  EXPECT_TRUE(p.ends_with("- When a task is done, summarize what changed in one or two sentences.\n"));
}

TEST(SystemPrompt, GitBranchVariants) {
  PromptFixture f;
  struct Case {
    std::string head, want;
  };
  const Case cases[] = {{"ref: refs/heads/main\n", "main"},
                        {"0123456789abcdef\n", "detached at 01234567"},
                        {"short", ""}};
  for (const Case& c : cases) {
    write(fs::path(f.root()) / ".git/HEAD", c.head);
    EXPECT_EQ(gitBranch(f.root()), c.want) << c.head;
  }
}

TEST(SystemPrompt, ListingKeepsFortyEntries) {
  PromptFixture f;
  for (int i = 0; i < 44; ++i) write(fs::path(f.root()) / ("f" + std::to_string(100 + i)), "");
  fs::create_directory(fs::path(f.root()) / "a_dir");
  std::string listing = topLevelListing(f.root());
  EXPECT_TRUE(listing.starts_with("a_dir/, f100, f101")) << listing;
  EXPECT_TRUE(listing.ends_with(", f138, \u2026 5 more")) << listing;
}

TEST(SystemPrompt, GuidesAreTrimmedCutAndNeverFollowedOutOfTheWorkspace) {
  PromptFixture f;
  testing::TempDir elsewhere;
  write(fs::path(elsewhere.path()) / "secret", "TOP SECRET");
  write(fs::path(f.home.path()) / "pelk-code/PELK.md", "  global rules \n");
  write(fs::path(f.root()) / "PELK.md", std::string(30'000, 'g'));
  std::string p = BuildSystemPrompt(f.root());
  std::string global = "\nProject instructions from " + f.home.path() + "/pelk-code/PELK.md:\nglobal rules\n";
  auto g = p.find(global);
  ASSERT_NE(g, std::string::npos) << p;
  auto w = p.find("\nProject instructions from " + f.root() + "/PELK.md:\n");
  ASSERT_NE(w, std::string::npos);
  EXPECT_LT(g, w) << "the global guide comes first";
  EXPECT_TRUE(p.ends_with(std::string(20'480, 'g') + "\n\u2026 (truncated)\n"));

  fs::remove(fs::path(f.root()) / "PELK.md");
  fs::create_symlink(fs::path(elsewhere.path()) / "secret", fs::path(f.root()) / "PELK.md");
  EXPECT_EQ(BuildSystemPrompt(f.root()).find("TOP SECRET"), std::string::npos);

  write(fs::path(f.home.path()) / "pelk-code/PELK.md", " \n\t ");
  EXPECT_EQ(BuildSystemPrompt(f.root()).find("Project instructions"), std::string::npos);
}

}  // namespace
}  // namespace pelk::agent
