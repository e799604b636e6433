/*
 * Checks the custom command module from text to request. The parsing tests hand text straight to
 * ParseCommand under a made-up path and compare either the parsed fields or a fragment of the
 * error. The request test feeds a parsed command to Request and Scope. The discovery test works on
 * real temporary directories and builds on one workspace step by step, from absent to mixed to
 * overcrowded, so its blocks depend on their order.
 */
#include "customcmd/customcmd.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/process.hpp"

namespace pelk::customcmd {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Binary mode keeps the bytes as given. The temporary stream closes at the end of its statement,
// so the text is on file before a following Discover reads it.
void Write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

struct ParseCase {
  std::string what;
  std::string file;  // base name
  std::string text;
  std::string error;  // a fragment of the message; empty: valid
};

TEST(CommandFrontmatter, TableOfRules) {
  const ParseCase cases[] = {
      {"minimal", "review.md", "---\n---\nReview $ARGUMENTS carefully.\n", ""},
      {"bom, crlf, comments", "review.md", "\xEF\xBB\xBF---\r\n# a comment\r\n\r\nName: review\r\n---\r\nBody\r\n", ""},
      {"upper-case extension", "review.MD", "---\n---\nBody\n", ""},
      {"no frontmatter", "review.md", "Body\n", "frontmatter must start with ---"},
      {"not closed", "review.md", "---\nmodel: x\n", "frontmatter is not closed"},
      {"too large", "review.md", "---\ndescription: " + std::string(70'000, 'x') + "\n---\nB\n",
       "frontmatter exceeds 65536 bytes"},
      {"unknown key", "review.md", "---\ntools: x\n---\nB\n", ":1: unknown key \"tools\""},
      {"duplicate key", "review.md", "---\nmodel: a\nMODEL: b\n---\nB\n", ":2: duplicate key \"model\""},
      {"no colon", "review.md", "---\njust words\n---\nB\n", ":1: expected key: value"},
      {"empty key", "review.md", "---\n: x\n---\nB\n", ":1: empty key"},
      {"multiline", "review.md", "---\ndescription: |\n---\nB\n", "multiline frontmatter values are not supported"},
      {"bad quoted", "review.md", "---\ndescription: \"abc\n---\nB\n", "invalid quoted value"},
      {"kebab-case", "Review.md", "---\n---\nB\n", "name \"Review\" must be kebab-case"},
      {"name mismatch", "review.md", "---\nname: other\n---\nB\n",
       "frontmatter name \"other\" must match filename \"review\""},
      {"empty body", "review.md", "---\n---\n  \n", "prompt body is required"},
      {"nul in body", "review.md", std::string("---\n---\na\0b\n", 12), "prompt body contains a NUL byte"},
      {"unbalanced brackets", "review.md", "---\nallowed-tools: [Read\n---\nB\n", "unbalanced list brackets"},
      {"unsafe shell", "review.md", "---\nallowed-tools: shell(ls | wc)\n---\nB\n", "invalid allowed-tools entry"},
      {"null entry", "review.md", "---\nallowed-tools: [null]\n---\nB\n", "allowed-tools cannot be null"},
      {"empty list item", "review.md", "---\nallowed-tools:\n-\n---\nB\n", ":2: invalid allowed-tools entry"},
      {"unclosed quote", "review.md", "---\nallowed-tools: 'Read\n---\nB\n", "unclosed quote"},
  };
  for (const ParseCase& c : cases) {
    auto command = ParseCommand(c.text, "/ws/.pelk/commands/" + c.file);
    if (c.error.empty()) {
      // The streamed operands are evaluated only when the expectation fails, so error() is not
      // called on a result that holds a value.
      EXPECT_TRUE(command) << c.what << ": " << command.error().message;
      continue;
    }
    // Must be an ASSERT: the lines below call error(), which is undefined on a result that holds a
    // value.
    ASSERT_FALSE(command) << c.what;
    EXPECT_NE(command.error().message.find(c.error), std::string::npos) << c.what << ": " << command.error().message;
    EXPECT_EQ(command.error().kind, kInvalid) << c.what;
    EXPECT_TRUE(command.error().message.starts_with("invalid custom command: /ws/.pelk/commands/" + c.file))
        << command.error().message;
  }
}

TEST(CommandFrontmatter, AllowedToolsForms) {
  struct Case {
    std::string frontmatter;
    std::vector<std::string> tools;
  };
  const Case cases[] = {
      {"allowed-tools: [Read, \"Bash(git log:*)\"]\n", {"Read", "Bash(git log:*)"}},
      {"allowed-tools: Read Bash(git log:*) Read\n", {"Read", "Bash(git log:*)"}},
      {"allowed-tools:\n  - Read\n  - 'grep'\n", {"Read", "grep"}},
      {"allowed-tools:\n", {}},
  };
  for (const Case& c : cases) {
    // The model line after each form shows that a list, even an empty one, ends at the next key
    // and does not swallow it.
    auto command = ParseCommand("---\n" + c.frontmatter + "model: fast\n---\nB\n", "/w/.pelk/commands/x.md");
    ASSERT_TRUE(command) << c.frontmatter << command.error().message;
    EXPECT_TRUE(command->has_allowed_tools);
    EXPECT_EQ(command->allowed_tools, c.tools) << c.frontmatter;
    EXPECT_EQ(command->model, "fast");
    // As written: no alias mapping, so "Read" names no tool and read_file is refused.
    const toolscope::ToolScope scope = *Scope(*command);
    // Holds for the empty form too: a bare "allowed-tools:" yields a scope that restricts, unlike
    // a command without the key, which has no scope.
    EXPECT_TRUE(scope.restricted());
    EXPECT_FALSE(scope.IncludesTool("read_file"));
  }
}

TEST(CommandRequest, ArgumentsReplacedAndMentionsProtected) {
  auto command = ParseCommand("---\n---\nReview $ARGUMENTS carefully. See @notes.md.\n", "/w/.pelk/commands/review.md");
  ASSERT_TRUE(command);
  // The "@x" from the arguments stays live while "@notes.md" from the body is escaped, so
  // protection must cover the body alone, before the arguments go in. Escaping after the
  // replacement would break this.
  EXPECT_EQ(Request(*command, " src/app.c @x "),
            "Project slash command /review:\n\nReview src/app.c @x carefully. See \\@notes.md.");
  // Two spaces remain because only the placeholder goes, not the blanks on either side of it.
  EXPECT_EQ(Request(*command, ""), "Project slash command /review:\n\nReview  carefully. See \\@notes.md.");
  EXPECT_FALSE(Scope(*command));
}

TEST(CommandDiscovery, BoundedConfinedAndLenient) {
  TempDir ws, elsewhere;
  const fs::path dir = fs::path(ws.Path()) / ".pelk/commands";
  // Nothing has been created under the workspace yet; `dir` is only a path so far.
  auto none = Discover(ws.Path());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->List().empty());

  Write(dir / "review.md", "---\ndescription: Review code\nargument-hint: FILE\n---\nReview $ARGUMENTS.\n");
  // Needs a file system that tells case apart; otherwise this would overwrite review.md and no
  // duplicate would arise.
  Write(dir / "review.MD", "---\n---\nOther review.\n");
  Write(dir / "notes.txt", "ignored");
  Write(dir / "Bad.md", "---\n---\nB\n");
  // The directory named like a command and the symlink to a valid file below are passed over
  // silently: neither appears in the list, nor among the two problems.
  fs::create_directories(dir / "sub.md");
  Write(fs::path(elsewhere.Path()) / "deploy.md", "---\n---\nDeploy.\n");
  fs::create_symlink(fs::path(elsewhere.Path()) / "deploy.md", dir / "deploy.md");
  auto found = Discover(ws.Path());
  ASSERT_TRUE(found) << found.error().message;
  std::vector<std::string> names;
  for (const Command& c : found->List()) names.push_back(c.name);
  EXPECT_EQ(names, (std::vector<std::string>{"review"}));
  auto review = found->Get("/review");
  ASSERT_TRUE(review);
  EXPECT_EQ(review->body, "Other review.") << "review.MD comes first in byte order";
  ASSERT_EQ(found->Problems().size(), 2u);
  // "Bad.md" precedes "review.md" because "B" sorts before "r" in byte order, which fixes the
  // indexes used here.
  EXPECT_NE(found->Problems()[0].message.find("must be kebab-case"), std::string::npos);
  EXPECT_EQ(found->Problems()[1].message, "invalid custom command: duplicate name \"review\"");
  auto missing = found->Get("deploy");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, kNotFound);

  // None of these are commands, so the limit counts directory entries of whatever kind.
  for (int i = 0; i < 4097; ++i) Write(dir / ("c" + std::to_string(i) + ".txt"), "");
  auto crowded = Discover(ws.Path());
  ASSERT_FALSE(crowded);
  EXPECT_NE(crowded.error().message.find("directory exceeds 4096 entries"), std::string::npos);

  TempDir linked;
  fs::create_directories(fs::path(linked.Path()) / ".pelk");
  // The target is still overcrowded from the step above, so the error expected below also shows
  // that the link is refused before entries are counted.
  fs::create_directory_symlink(dir, fs::path(linked.Path()) / ".pelk/commands");
  auto through_link = Discover(linked.Path());
  ASSERT_FALSE(through_link);
  EXPECT_NE(through_link.error().message.find("expected a non-symlink directory"), std::string::npos);
}

}  // namespace
}  // namespace pelk::customcmd
