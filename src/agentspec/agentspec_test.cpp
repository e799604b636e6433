/*
 * Checks how project agents are discovered, listed and selected, using real files in a temporary
 * workspace. A test lays out files through the fixture, runs discovery over them, then inspects
 * the catalogue, its problems or the error. A fault in one file must end as a problem of a
 * catalogue that is still returned, while a fault of the directory as a whole must fail discovery.
 * Selection is checked against files changed after discovery.
 */
#include "agentspec/agentspec.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/process.hpp"

namespace pelk::agentspec {
namespace {

namespace fs = std::filesystem;

class ProjectAgents : public ::testing::Test {
 protected:
  // Metadata::path starts with the resolved workspace root, so links are resolved here too;
  // otherwise path comparisons would fail where the temporary directory is reached through one.
  fs::path Root() const { return fs::canonical(dir_.Path()); }
  fs::path Agents() const { return Root() / ".pelk" / "agents"; }
  // Creates the directory on first use and replaces a file of the same name. Binary mode keeps
  // CRLF as given, and the temporary stream closes with the statement, so the text is written out
  // before discovery runs.
  void Write(const std::string& name, const std::string& text) {
    fs::create_directories(Agents());
    std::ofstream(Agents() / name, std::ios::binary) << text;
  }
  static std::string Doc(std::string_view front, std::string_view body = "Review the diff.") {
    return "---\n" + std::string(front) + "\n---\n" + std::string(body) + "\n";
  }
  Result<Catalog> Discover() const { return Catalog::Discover(Root().string()); }
  // Keeps what follows the last colon and space: "invalid frontmatter: description must be a
  // string" is cut to "description must be a string".
  std::vector<std::string> Problems(const Catalog& c) const {
    std::vector<std::string> out;
    for (const Error& e : c.Problems()) out.push_back(e.message.substr(e.message.rfind(": ") + 2));
    return out;
  }

  testing::TempDir dir_;
};

TEST_F(ProjectAgents, NoDirectoryIsAnEmptyCatalogue) {
  auto none = Discover();
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_TRUE(none->empty());
  fs::create_directories(Root() / ".pelk");
  auto still = Discover();
  ASSERT_TRUE(still);
  EXPECT_EQ(still->PromptListing(), "");
}

TEST_F(ProjectAgents, ReadsValidFilesAndListsThemByName) {
  Write("reviewer.md", Doc("description: Reviews diffs\nallowed-tools: read_file grep"));
  Write("docs-writer.md", "\xEF\xBB\xBF---\r\nname: docs-writer\r\ndescription: \"Writes docs\"\r\n---\r\nWrite.\r\n");
  Write("notes.txt", "ignored");
  // The suffix match is case-sensitive: this file is skipped without a problem, though its stem is
  // not kebab-case.
  Write("Upper.MD", "ignored");
  auto cat = Discover();
  ASSERT_TRUE(cat) << cat.error().message;
  // The streamed message is evaluated only when the check fails, so front() is not reached on an
  // empty list.
  EXPECT_TRUE(cat->Problems().empty()) << cat->Problems().front().message;
  EXPECT_EQ(cat->PromptListing(), "- docs-writer: Writes docs\n- reviewer: Reviews diffs");
  auto reviewer = cat->Get(" Reviewer ");
  ASSERT_TRUE(reviewer);
  EXPECT_TRUE(reviewer->has_allowed_tools);
  EXPECT_EQ(reviewer->allowed_tools, (std::vector<std::string>{"read_file", "grep"}));
  EXPECT_EQ(reviewer->path, (Agents() / "reviewer.md").string());
  auto def = cat->Select("reviewer");
  ASSERT_TRUE(def) << def.error().message;
  EXPECT_EQ(def->instructions, "Review the diff.");
  EXPECT_EQ(cat->Get("absent").error().kind, kind::kNotFound);
}

TEST_F(ProjectAgents, BadFilesBecomeProblems) {
  const struct {
    std::string file, text, problem;
  } cases[] = {
      {"Reviewer.md", Doc("description: x"), "filename \"Reviewer\" must be kebab-case"},
      {"model.md", Doc("description: x\nmodel: big"), "unknown frontmatter key \"model\""},
      {"number.md", Doc("description: 42"), "description must be a string"},
      {"nobody.md", Doc("description: x", ""), "instruction body is required"},
      {"nofront.md", "Just text\n", "frontmatter must start with ---"},
      {"open.md", "---\ndescription: x\n", "frontmatter is not closed"},
      {"other.md", Doc("name: reviewer\ndescription: x"),
       "frontmatter name \"reviewer\" must match filename \"other\""},
  };
  for (const auto& c : cases) Write(c.file, c.text);
  // These two fail by file type, whatever they hold or point to.
  fs::create_directories(Agents() / "dir.md");
  fs::create_symlink("/etc/hostname", Agents() / "link.md");
  auto cat = Discover();
  ASSERT_TRUE(cat) << cat.error().message;
  EXPECT_TRUE(cat->empty());
  const std::vector<std::string> problems = Problems(*cat);
  EXPECT_EQ(cat->ProblemPaths().size(), problems.size());
  for (const auto& c : cases) {
    if (c.problem.empty()) continue;
    EXPECT_NE(std::find_if(problems.begin(), problems.end(),
                           [&](const std::string& p) { return p.find(c.problem) != std::string::npos; }),
              problems.end())
        << c.file << " should report " << c.problem;
  }
  // Whole messages are joined here because Problems() would cut away the file name that the next
  // two checks look for.
  const std::string all = [&] {
    std::string s;
    for (const Error& e : cat->Problems()) s += e.message + "\n";
    return s;
  }();
  EXPECT_NE(all.find("dir.md: expected a bounded regular file"), std::string::npos) << all;
  EXPECT_NE(all.find("link.md: expected a bounded regular file"), std::string::npos) << all;
}

TEST_F(ProjectAgents, BoundsTheWholeCatalogue) {
  // 129 valid files are one over the limit, and the catalogue fails instead of keeping the first
  // 128.
  for (int i = 0; i < 129; ++i) Write("a" + std::to_string(i) + ".md", Doc("description: x"));
  auto too_many = Discover();
  ASSERT_FALSE(too_many);
  EXPECT_NE(too_many.error().message.find("catalog exceeds 128 agent files"), std::string::npos);
  fs::remove_all(Agents());
  fs::create_directories(Agents());
  // Names without ".md" leave the agent-file limit out of play, so 4,097 entries can only trip the
  // entry limit.
  for (int i = 0; i < 4097; ++i) std::ofstream(Agents() / ("n" + std::to_string(i)));
  auto crowded = Discover();
  ASSERT_FALSE(crowded);
  EXPECT_NE(crowded.error().message.find("directory exceeds 4096 entries"), std::string::npos);
}

// The link's target lies inside the same workspace, so being a link is enough to be refused.
TEST_F(ProjectAgents, ALinkedAgentsDirectoryIsRefused) {
  fs::create_directories(Root() / "elsewhere");
  fs::create_directories(Root() / ".pelk");
  fs::create_directory_symlink(Root() / "elsewhere", Agents());
  auto cat = Discover();
  ASSERT_FALSE(cat);
  EXPECT_EQ(cat.error().kind, kind::kInvalid);
}

TEST_F(ProjectAgents, SelectionReadsTheFileAgain) {
  Write("reviewer.md", Doc("description: Reviews\nallowed-tools: []", "First."));
  auto cat = Discover();
  ASSERT_TRUE(cat);
  // Rewritten after discovery: the catalogue must not serve the old body.
  Write("reviewer.md", Doc("description: Reviews\nallowed-tools: []", "Second."));
  auto def = cat->Select("reviewer");
  ASSERT_TRUE(def);
  EXPECT_EQ(def->instructions, "Second.");
  EXPECT_TRUE(def->has_allowed_tools);
  EXPECT_TRUE(def->allowed_tools.empty());
  const std::string_view defaults[] = {"read_file", "grep"};
  EXPECT_FALSE(Narrow(*def, {}, defaults).IncludesTool("read_file")) << "an empty list admits nothing";
  // A default definition has no tool list, so Narrow falls back to the defaults, unlike the empty
  // list above.
  Definition plain;
  EXPECT_TRUE(Narrow(plain, {}, defaults).IncludesTool("grep"));
  EXPECT_FALSE(Narrow(plain, {}, defaults).IncludesTool("shell"));
  fs::remove(Agents() / "reviewer.md");
  EXPECT_FALSE(cat->Select("reviewer"));
}

}  // namespace
}  // namespace pelk::agentspec
