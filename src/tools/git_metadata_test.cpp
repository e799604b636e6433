#include "tools/git_metadata.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "tools/tools.hpp"

namespace pelk::tools {
namespace {

namespace fs = std::filesystem;

TEST(GitMetadata, WritesIntoRepositoryMetadataAreRecognisedWhateverTheSpelling) {
  pelk::testing::TempDir dir;
  auto ws = NewWorkspace(dir.Path(), false);
  ASSERT_TRUE(ws);
  const auto at = [&](std::string_view rel) { return ws->root + "/" + std::string(rel); };
  const auto put = [&](std::string_view rel, std::string_view data) {
    fs::create_directories(fs::path(at(rel)).parent_path());
    std::ofstream(at(rel)) << data;
  };
  put(".git/config", "[core]\n");
  put("nested/.git/HEAD", "ref: refs/heads/main\n");
  put("store/HEAD", "ref: refs/heads/main\n");  // a bare repository under another name
  fs::create_directories(at("store/objects"));
  fs::create_directories(at("store/refs"));
  put("src/a.txt", "a\n");
  fs::create_directory_symlink(".git", at("meta"));
  fs::create_symlink(".git/config", at("cfg"));
  fs::create_symlink(".git/hooks/post-checkout", at("dangling"));
  fs::create_symlink("cfg", at("chain"));
  fs::create_symlink("src/a.txt", at("plain_link"));
  struct Case {
    std::string path;
    bool metadata;
  };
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
    EXPECT_EQ(static_cast<bool>(t.always_ask), file_tool) << t.def.name;
    if (!file_tool) continue;
    auto metadata = ParseArgs(R"({"path":"./.git/config"})");
    auto source = ParseArgs(R"({"path":"src/a.txt"})");
    ASSERT_TRUE(metadata && source);
    EXPECT_TRUE(t.always_ask(*metadata)) << t.def.name;
    EXPECT_FALSE(t.always_ask(*source)) << t.def.name;
  }
}

}  // namespace
}  // namespace pelk::tools
