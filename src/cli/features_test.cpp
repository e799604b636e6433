#include "cli/features.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/process.hpp"

namespace pelk::cli {
namespace {

namespace fs = std::filesystem;

struct Ws {
  testing::TempDir dir;
  tools::Workspace ws;
  Ws() : ws(tools::NewWorkspace(dir.Path(), false).value()) {}
  void Write(const std::string& name, const std::string& text) const {
    fs::create_directories((fs::path(ws.root) / name).parent_path());
    std::ofstream(fs::path(ws.root) / name) << text;
  }
};

TEST(Mentions, AttachFilesNamedAsWords) {
  Ws w;
  w.Write("src/app.go", "package main\n");
  w.Write("big.txt", std::string(70'000, 'b'));
  fs::create_directories(fs::path(w.ws.root) / "dir");
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"see @src/app.go, thanks", "see @src/app.go, thanks\n\nAttached files:\n--- src/app.go ---\npackage main\n"},
      {"mail me@src/app.go", "mail me@src/app.go"},
      {"@src/app.go and @src/app.go",
       "@src/app.go and @src/app.go\n\nAttached files:\n--- src/app.go ---\npackage main\n"},
      {"@dir @missing @../outside", "@dir @missing @../outside"},
      {"@big.txt",
       "@big.txt\n\nAttached files:\n--- big.txt ---\n" + std::string(65'536, 'b') + "\n\u2026 (truncated)"},
  };
  for (const Case& c : cases) EXPECT_EQ(ExpandMentions(c.in, w.ws), c.want) << c.in;
}

}  // namespace
}  // namespace pelk::cli
