/*
 * Runs AppendMemory on real temporary workspaces and judges it by what is on disk afterwards. Each
 * test builds its own Ws, plants a link as PELK.md where the case needs one, and passes a UI whose
 * three descriptors are -1. The link cases read the target's content and also check that the link
 * itself survived.
 */
#include "input/shortcuts.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/process.hpp"
#include "ui/ui.hpp"

namespace pelk::input {
namespace {

namespace fs = std::filesystem;

// The constructor reads dir.Path() to build ws, so dir must stay declared first: members are
// initialised in declaration order.
struct Ws {
  testing::TempDir dir;
  tools::Workspace ws;
  Ws() : ws(tools::NewWorkspace(dir.Path(), false).value()) {}
  void Write(const std::string& name, const std::string& text) const {
    fs::create_directories((fs::path(ws.root) / name).parent_path());
    std::ofstream(fs::path(ws.root) / name) << text;
  }
};

TEST(Memory, NotesAreAppendedAndNeverWrittenThroughALinkLeadingOut) {
  Ws w;
  auto ui = ui::UI::New(ui::LineStreams{.input = -1, .output = -1, .error = -1});
  AppendMemory("   ", w.ws, *ui);
  EXPECT_FALSE(fs::exists(fs::path(w.ws.root) / "PELK.md"));
  AppendMemory(" first ", w.ws, *ui);
  AppendMemory("second", w.ws, *ui);
  std::ifstream in(fs::path(w.ws.root) / "PELK.md");
  // The first note brings the heading with it and loses its outer spaces; the second adds only its
  // own line.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "# Project notes\n\n- first\n- second\n");

  Ws linked;
  testing::TempDir elsewhere;
  std::ofstream(fs::path(elsewhere.Path()) / "secret.md") << "keep";
  fs::create_symlink(fs::path(elsewhere.Path()) / "secret.md", fs::path(linked.ws.root) / "PELK.md");
  AppendMemory("leak", linked.ws, *ui);
  std::ifstream secret(fs::path(elsewhere.Path()) / "secret.md");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(secret), {}), "keep");
  // Content alone would not catch a link replaced by a regular file, which also leaves the target
  // at "keep".
  EXPECT_TRUE(fs::is_symlink(fs::path(linked.ws.root) / "PELK.md"));
}

TEST(Memory, ANoteIsNeverWrittenThroughALinkIntoRepositoryMetadata) {
  // A cloned repository can ship its guide as a link into its own .git.
  Ws w;
  w.Write(".git/config", "[core]\n");
  fs::create_symlink(".git/config", fs::path(w.ws.root) / "PELK.md");
  auto ui = ui::UI::New(ui::LineStreams{.input = -1, .output = -1, .error = -1});
  AppendMemory("[core] fsmonitor = touch planted", w.ws, *ui);
  std::ifstream config(fs::path(w.ws.root) / ".git/config");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(config), {}), "[core]\n");
  EXPECT_TRUE(fs::is_symlink(fs::path(w.ws.root) / "PELK.md"));
}

}  // namespace
}  // namespace pelk::input
