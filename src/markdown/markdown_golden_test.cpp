// Recorded renderings: each fixture tests/golden/markdown/NAME.md is rendered
// at three widths and compared with NAME.golden, where every escape sequence
// is written as a tag. PELK_UPDATE_GOLDEN=1 rewrites the recordings; review
// the difference before committing it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "markdown/markdown.hpp"
#include "support/visible_escapes.hpp"
#include "ui/text.hpp"

namespace pelk::markdown {
namespace {

namespace fs = std::filesystem;

// Each width heads its own section in a recording and is also the limit its lines are checked
// against, so changing this list invalidates the .golden files until they are rewritten.
constexpr int kWidths[] = {20, 60, 120};

// Binary mode keeps the bytes exactly as stored, matching the binary write below, so a line-ending
// difference shows up as a mismatch. A file that cannot be opened reads as an empty string.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<fs::path> Fixtures() {
  std::vector<fs::path> out;
  for (const auto& entry : fs::directory_iterator(fs::path(PELK_GOLDEN_DIR) / "markdown")) {
    if (entry.path().extension() == ".md") out.push_back(entry.path());
  }
  // directory_iterator yields entries in unspecified order; sorting makes failures appear in the
  // same order on each run.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(MarkdownGolden, FixturesRenderAsRecorded) {
  const theme::Styler styler(theme::Must("limestone"), theme::Profile::kTrueColor, true);
  const testing::VisibleEscapes visible(styler);
  const char* update_env = std::getenv("PELK_UPDATE_GOLDEN");
  const bool update = update_env != nullptr && std::string_view(update_env) == "1";
  const std::vector<fs::path> fixtures = Fixtures();
  // Without a minimum, an empty directory would let the loop below run zero times and the test
  // pass.
  ASSERT_GE(fixtures.size(), 6u);
  for (const fs::path& fixture : fixtures) {
    const std::string source = ReadFile(fixture);
    std::string got;
    for (int width : kWidths) {
      auto rendered = RenderMarkdown(source, width, styler);
      ASSERT_TRUE(rendered.has_value()) << fixture << ": " << rendered.error().text();
      got += "=== width " + std::to_string(width) + " ===\n";
      std::istringstream lines(*rendered);
      for (std::string line; std::getline(lines, line);) {
        // Checked before the update branch, so a rewrite also reports lines that are too wide.
        EXPECT_LE(ui::DisplayWidth(line), width) << fixture.filename() << " at " << width << ": " << line;
        got += visible.Show(line) + "\n";
      }
    }
    fs::path golden = fixture;
    golden.replace_extension(".golden");
    if (update) {
      std::ofstream(golden, std::ios::binary) << got;
      continue;
    }
    ASSERT_TRUE(fs::exists(golden)) << golden << " is missing; run with PELK_UPDATE_GOLDEN=1";
    EXPECT_EQ(got, ReadFile(golden)) << fixture.filename();
  }
}

}  // namespace
}  // namespace pelk::markdown
