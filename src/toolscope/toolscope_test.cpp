/*
 * Exercises tool scopes purely in memory, from pattern text to the verdict on a call. Helpers
 * supply the traits of a tool and build a scope from alias spellings; tables then compare the
 * verdicts and validation messages. Separate tests cover normalisation, intersection and list
 * splitting, so a failure there can be told apart from one in matching.
 */
#include "toolscope/toolscope.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace pelk::toolscope {
namespace {

using nlohmann::json;

// The traits of the built-in tools of the same name; other tools have none.
ToolTraits Traits(std::string_view tool) {
  // The result borrows `tool`, so the caller's string must live until the scope has been asked.
  if (tool == "shell") return {.name = tool, .command_argument = "command"};
  if (tool == "read_file") return {.name = tool, .path_argument = "path"};
  return {.name = tool};
}

ToolScope Scope(std::vector<std::string> patterns, bool normalise = true) {
  if (normalise) {
    // Restricted takes patterns as written, so without this step "Bash(...)" would never match the
    // tool "shell".
    for (auto& p : patterns) p = NormalizeToolName(p);
  }
  return ToolScope::Restricted(std::move(patterns));
}

TEST(ToolScope, PatternsAdmitCallsByNameAndConstraint) {
  struct Case {
    std::vector<std::string> patterns;
    std::string tool;
    json args;
    // `includes` ignores constraints and `allows` applies them; a row with true and false is a
    // tool that is offered but whose particular call is refused.
    bool includes, allows;
  };
  const Case cases[] = {
      {{"Bash(git status:*)"}, "shell", {{"command", "git status"}}, true, true},
      {{"Bash(git status:*)"}, "shell", {{"command", "git status --short"}}, true, true},
      {{"Bash(git status:*)"}, "shell", {{"command", "git statusx"}}, true, false},
      {{"Bash(git status:*)"}, "shell", {{"command", "git status; rm -rf x"}}, true, false},
      {{"Bash(git status:*)"}, "shell", {{"command", ""}}, true, false},
      {{"Bash(git status:*)"}, "shell", json::object(), true, false},
      {{"Read(src/*)"}, "read_file", {{"path", "src/a.c"}}, true, true},
      {{"Read(src/*)"}, "read_file", {{"path", "./src/a.c"}}, true, true},
      {{"Read(src/*)"}, "read_file", {{"path", "src\\a.c"}}, true, true},
      {{"Read(src/*)"}, "read_file", {{"path", "src/../secret"}}, true, false},
      {{"Read(src/*)"}, "read_file", {{"path", "lib/a.c"}}, true, false},
      {{"Read(src/*)"}, "read_file", json::object(), true, false},
      {{"Read(src/*)"}, "read_file", {{"path", 7}}, true, false},
      {{"read_file(src)"}, "read_file", {{"path", "src/"}}, true, true},
      {{"read_file(src)"}, "read_file", {{"path", "./src"}}, true, true},
      {{"read_file(src)"}, "read_file", {{"path", "src/a.c"}}, true, false},
      {{"Task"}, "task", json::object(), false, false},
      {{"READ"}, "read_file", json::object(), true, true},
      {{"*"}, "anything", json::object(), true, true},
      {{"mcp_*"}, "mcp__docs__search", json::object(), true, true},
      {{"mcp_*"}, "grep", json::object(), false, false},
      {{"shell(git log:*)"}, "shell", {{"command", "ls"}}, true, false},
      {{}, "read_file", json::object(), false, false},
  };
  for (const Case& c : cases) {
    ToolScope scope = Scope(c.patterns);
    // The rows carry no names, so pattern, tool and arguments together identify the one that
    // failed.
    std::string where =
        (c.patterns.empty() ? std::string("(none)") : c.patterns[0]) + " " + c.tool + " " + c.args.dump();
    EXPECT_EQ(scope.IncludesTool(c.tool), c.includes) << where;
    EXPECT_EQ(scope.AllowsCall(Traits(c.tool), c.args), c.allows) << where;
  }
  EXPECT_TRUE(ToolScope().AllowsCall(Traits("shell"), {{"command", "rm -rf /"}}))
      << "an unrestricted scope admits anything";
}

// Names outside the table keep their case, which matters because matching is case-sensitive.
TEST(ToolScope, NormalisesOnlyTheAliasTable) {
  EXPECT_EQ(NormalizeToolName("  Bash(git status:*) "), "shell(git status:*)");
  EXPECT_EQ(NormalizeToolName("Read(src/*)"), "read_file(src/*)");
  EXPECT_EQ(NormalizeToolName("Task"), "Task");
  EXPECT_EQ(NormalizeToolName("mcp__X__y"), "mcp__X__y");
  EXPECT_EQ(NormalizeToolName("Bash (x)"), "Bash (x)") << "a blank before the parenthesis is part of the name";
}

TEST(ToolScope, ValidatesEntries) {
  struct Case {
    std::string entry;
    std::optional<std::string> error;
  };
  // The checks run in a fixed order and the first failure supplies the message. "read_file(a" has
  // one opening and no closing parenthesis, so it fails on its shape before the constraint is
  // looked at; "read_file()" has the right shape and fails only for being empty.
  const Case cases[] = {
      {"read_file", std::nullopt},
      {"Bash(git log:*)", std::nullopt},
      {"mcp_*", std::nullopt},
      {"*", std::nullopt},
      {"", "allowed-tools entries cannot be empty"},
      {"read\x01", "allowed-tools entries cannot contain control characters"},
      {"*foo", "allowed-tools entry \"*foo\" has an invalid tool name"},
      {"a b", "allowed-tools entry \"a b\" has an invalid tool name"},
      {"read_file()", "allowed-tools entry \"read_file()\" has an empty constraint"},
      {"read_file(a)(b)", "allowed-tools entry \"read_file(a)(b)\" has an invalid constraint"},
      {"read_file(a", "allowed-tools entry \"read_file(a\" has an invalid constraint"},
      {"shell(ls | wc)", "allowed-tools entry \"shell(ls | wc)\" has an unsafe shell constraint"},
      {"edit_file(../x)", "allowed-tools entry \"edit_file(../x)\" has an unsafe path constraint"},
  };
  for (const Case& c : cases) EXPECT_EQ(ValidateAllowedTool(c.entry), c.error) << c.entry;
  EXPECT_EQ(ValidateToolPattern("  grep  "), std::nullopt);
}

TEST(ToolScope, IntersectionOnlyNarrows) {
  ToolScope all;
  // Two unrestricted scopes contribute no clauses, so their intersection is still unrestricted
  // rather than empty.
  EXPECT_FALSE(all.Intersect(ToolScope()).restricted());

  // The clauses are {read_file, grep} and {grep, glob}. Only grep appears in both; read_file fails
  // the second and glob the first. patterns() still lists the three names, so it must not be read
  // as the set of admitted tools.
  ToolScope both = Scope({"read_file", "grep"}).Intersect(Scope({"grep", "glob"}));
  EXPECT_TRUE(both.restricted());
  EXPECT_EQ(both.patterns(), (std::vector<std::string>{"read_file", "grep", "glob"}));
  EXPECT_TRUE(both.IncludesTool("grep"));
  EXPECT_FALSE(both.IncludesTool("read_file"));
  EXPECT_FALSE(both.IncludesTool("glob"));

  // Narrowing an unrestricted scope gives the newer one's restriction.
  EXPECT_FALSE(ToolScope().Intersect(Scope({"grep"})).IncludesTool("shell"));

  ToolScope older = ToolScope::Restricted({"read_file"}, "/skills/a");
  // A newer scope without a resource root does not clear the older one's.
  EXPECT_EQ(older.Intersect(ToolScope::Restricted({"read_file"}, "/skills/b")).resource_root(), "/skills/b");
  EXPECT_EQ(older.Intersect(ToolScope::Restricted({"read_file"})).resource_root(), "/skills/a");
}

TEST(ToolScope, SplitsAndDeduplicatesLists) {
  // The comma and the blank after "Read" are two separators in a row; the empty entry between them
  // is dropped. The blank inside "git log:*" does not split.
  EXPECT_EQ(SplitAllowedTools("Read, Grep Bash(git log:*)"),
            (std::vector<std::string>{"Read", "Grep", "Bash(git log:*)"}));
  // Trimming happens before comparison, so " a" and "a " count as one item, kept at its first
  // position.
  EXPECT_EQ(UniqueStrings({" a", "b", "", "a ", "c"}), (std::vector<std::string>{"a", "b", "c"}));
  // Empty and "." segments vanish, leaving a, b and c. A path made only of "." becomes "." again,
  // whereas blank text has no canonical form.
  EXPECT_EQ(CanonicalConstrainedPath("./a//b/./c/"), "a/b/c");
  EXPECT_EQ(CanonicalConstrainedPath("/abs/x"), "/abs/x");
  EXPECT_EQ(CanonicalConstrainedPath("."), ".");
  EXPECT_EQ(CanonicalConstrainedPath("  "), std::nullopt);
}

}  // namespace
}  // namespace pelk::toolscope
