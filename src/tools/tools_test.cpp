/*
 * Pins down the observable contract of the tool layer: argument decoding, tool lookup, size
 * formatting, and the definitions, summaries and previews of the built-in tools. Most tests walk a
 * table of inputs and expected results, naming the failing case in the assertion message. The
 * registry tests build a fresh tool list, pick a tool by name and feed its callbacks arguments
 * that went through the real JSON decoder. No tool's run callback is invoked, so only the text
 * shown to the model and the user is checked, not effects on files or processes.
 */
#include "tools/tools.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/command_shell.hpp"
#include "tools/workspace.hpp"

namespace pelk::tools {
namespace {

// Filling in Workspace directly, rather than through NewWorkspace, skips resolving and opening the
// root, so /w need not exist. The directory handle stays null, and Workspace would open the root
// only once a path is used.
std::vector<Tool> Builtins() { return Registry(std::make_shared<const Workspace>(Workspace{"/w", false})); }

// The reference points into `tools`, so the vector must outlive it; calling this on a temporary
// list would dangle. gtest's ASSERT macros need a void function, so a missing name is recorded
// with ADD_FAILURE and the first tool stands in, which requires a non-empty list.
const Tool& Named(const std::vector<Tool>& tools, std::string_view name) {
  auto found = Find(tools, name);
  if (!found) ADD_FAILURE() << "no tool " << name;
  return found ? **found : tools.front();
}

// Falls back to an empty table after a failed parse, so the calling test records the failure and
// carries on instead of dereferencing an error.
Args Parse(std::string_view text) {
  auto args = ParseArgs(text);
  EXPECT_TRUE(args) << text;
  return args ? *args : Args();
}

TEST(ParseArgs, AcceptsObjectsAndTreatsEmptyAndNullAsEmpty) {
  struct Case {
    std::string text;
    std::optional<std::size_t> size;  // nullopt: must fail
  };
  // Only zero-length text counts as empty: three spaces must fail. A complete object followed by a
  // second one fails too, so the decoder has to consume the whole input.
  const Case cases[] = {
      {"", 0},   {"null", 0},  {"{}", 0},          {" {\"a\": 1} ", 1},  {"[1, 2]", {}}, {"\"path\"", {}},
      {"5", {}}, {"true", {}}, {"{\"path\":", {}}, {"{\"a\":1} {}", {}}, {"   ", {}},    {"{'a': 1}", {}},
  };
  for (const Case& c : cases) {
    auto got = ParseArgs(c.text);
    // Tests whether a size is expected, not whether it is nonzero: the rows with size 0 hold a
    // value and take the success branch.
    if (c.size) {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(got->Size(), *c.size) << c.text;
      // Holds for the empty table as well, whose internal pointer may be null, so Json() must
      // still yield an object there and not a JSON null.
      EXPECT_TRUE(got->Json().is_object()) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().text(), "CODE1-0004 \u00b7 The tool arguments are not valid JSON.") << c.text;
      // Valid JSON of the wrong kind, such as 5 or [1, 2], must carry a cause just as a syntax
      // error does.
      EXPECT_NE(got.error().cause, nullptr) << "the decoder's complaint is kept: " << c.text;
    }
  }
}

TEST(Args, TypedReadsKeepJsonTypesApart) {
  Args args = Parse(R"({"offset": "5", "limit": 5.9, "back": -2.7, "huge": 1e300, "tiny": -1e300,
                        "whole": 7, "flag": true, "text": "", "nothing": null})");
  struct Case {
    std::string key;
    bool has;
    std::optional<std::int64_t> integer;
    std::optional<double> number;
    std::optional<std::string_view> text;
    std::optional<bool> flag;
  };
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  // An empty cell means the typed read gives nullopt. An empty string is still a present value, so
  // "text" yields "" and not nullopt. 1e300 lies far beyond int64, so Integer saturates to kMax
  // while Number keeps the double.
  const Case cases[] = {
      {"offset", true, {}, {}, "5", {}},                                      // digits in a string are not a number
      {"limit", true, 5, 5.9, {}, {}},     {"back", true, -2, -2.7, {}, {}},  // toward zero, not down
      {"huge", true, kMax, 1e300, {}, {}}, {"tiny", true, kMin, -1e300, {}, {}}, {"whole", true, 7, 7.0, {}, {}},
      {"flag", true, {}, {}, {}, true},    {"text", true, {}, {}, "", {}},       {"nothing", true, {}, {}, {}, {}},
      {"absent", false, {}, {}, {}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(args.Has(c.key), c.has) << c.key;
    EXPECT_EQ(args.Integer(c.key), c.integer) << c.key;
    EXPECT_EQ(args.Number(c.key), c.number) << c.key;
    EXPECT_EQ(args.String(c.key), c.text) << c.key;
    EXPECT_EQ(args.Bool(c.key), c.flag) << c.key;
  }
}

TEST(Args, ViewsOutliveTheOriginalWhileACopyLives) {
  Args original = Parse(R"({"path": "src/main.cpp"})");
  Args kept = original;
  std::optional<std::string_view> view = original.String("path");
  // Drops one of the two owners of the shared object. The view stays readable only because `kept`
  // still holds the other; without that copy the comparison below would read freed memory.
  original = Args();
  EXPECT_EQ(original.Size(), 0u);
  EXPECT_EQ(view, "src/main.cpp");
  EXPECT_EQ(kept.Json().dump(), R"({"path":"src/main.cpp"})");
}

TEST(StringArg, EmptyAndNonStringValuesFailLikeAbsentOnes) {
  Args args = Parse(R"({"path": "a.txt", "empty": "", "number": 3, "list": ["a"]})");
  ASSERT_TRUE(StringArg(args, "path"));
  EXPECT_EQ(*StringArg(args, "path"), "a.txt");
  // StringArg folds four different situations into one error, so a caller cannot tell an empty
  // value from a wrong type or an absent key.
  for (std::string key : {"empty", "number", "list", "absent"}) {
    auto got = StringArg(args, key);
    ASSERT_FALSE(got) << key;
    EXPECT_EQ(got.error().text(), "CODE1-0004 \u00b7 Missing or invalid argument: " + key);
  }
}

TEST(Find, MatchesNamesByteForByte) {
  auto tools = Builtins();
  auto found = Find(tools, "grep");
  ASSERT_TRUE(found);
  // Compares addresses, not names: Find must point at the element in the caller's list, here the
  // sixth, and not at a copy.
  EXPECT_EQ(*found, &tools[5]);
  for (std::string name : {"Read_file", "READ_FILE", "read_file ", "read", ""}) {
    auto got = Find(tools, name);
    ASSERT_FALSE(got) << name;
    EXPECT_EQ(got.error().text(), "CODE1-0107 \u00b7 Unknown tool: " + name);
  }
  EXPECT_FALSE(Find({}, "read_file"));
}

TEST(HumanSize, SwitchesUnitsAtTheBoundaries) {
  // The unit is picked from the byte count before rounding. 1048575 is one byte short of a
  // megabyte, so it stays in kB, and 1023.999 rounds up to "1024.0 kB". Likewise 393217 / 1024 is
  // about 384.001 and prints as 384.0.
  const std::pair<std::int64_t, std::string> cases[] = {
      {0, "0 B"},           {1023, "1023 B"},       {1024, "1.0 kB"},    {1536, "1.5 kB"},
      {393217, "384.0 kB"}, {1048575, "1024.0 kB"}, {1048576, "1.0 MB"}, {5 * 1048576 + 104858, "5.1 MB"},
  };
  for (const auto& [n, want] : cases) EXPECT_EQ(HumanSize(n), want) << n;
}

TEST(Registry, SevenToolsInOrderWithTheirSchemas) {
  struct Want {
    std::string name;
    bool mutating;
    std::vector<std::string> properties;  // sorted
    std::vector<std::string> required;    // in declaration order; empty: member absent
  };
  const Want wants[] = {
      {"read_file", false, {"limit", "offset", "path"}, {"path"}},
      {"write_file", true, {"content", "path"}, {"path", "content"}},
      {"edit_file", true, {"new_string", "old_string", "path", "replace_all"}, {"path", "old_string", "new_string"}},
      {"list_dir", false, {"path"}, {}},
      {"glob", false, {"pattern"}, {"pattern"}},
      {"grep", false, {"include", "path", "pattern"}, {"pattern"}},
      {"shell", true, {"command", "timeout_seconds"}, {"command"}},
  };
  auto tools = Builtins();
  // Must stop the test on a mismatch, because the loop indexes `wants` by the position in `tools`.
  ASSERT_EQ(tools.size(), std::size(wants));
  for (std::size_t i = 0; i < tools.size(); ++i) {
    const Tool& t = tools[i];
    const Want& w = wants[i];
    EXPECT_EQ(t.def.name, w.name);
    EXPECT_EQ(t.mutating, w.mutating) << w.name;
    EXPECT_EQ(static_cast<bool>(t.preview), w.mutating) << "only mutating tools preview: " << w.name;
    EXPECT_TRUE(t.summary) << w.name;
    EXPECT_TRUE(t.run) << w.name;
    EXPECT_FALSE(t.def.description.empty()) << w.name;

    auto schema = nlohmann::json::parse(t.def.parameters);
    EXPECT_EQ(schema["type"], "object") << w.name;
    std::vector<std::string> props;
    // nlohmann::json keeps object keys sorted by default, so the collected names come out
    // alphabetically whatever order the schema text uses. The "required" array keeps its written
    // order, which is why the two lists in Want are ordered differently.
    for (const auto& [key, value] : schema["properties"].items()) {
      props.push_back(key);
      EXPECT_TRUE(value["type"].is_string() && value["description"].is_string()) << w.name << "." << key;
      // Exactly a type and a description: adding another schema keyword to a property, such as a
      // default, fails here until the expectation is changed.
      EXPECT_EQ(value.size(), 2u) << w.name << "." << key;
    }
    EXPECT_EQ(props, w.properties) << w.name;
    if (w.required.empty()) {
      EXPECT_FALSE(schema.contains("required")) << w.name;
    } else {
      EXPECT_EQ(schema["required"].get<std::vector<std::string>>(), w.required) << w.name;
    }
  }
}

TEST(Registry, ShellDefinitionNamesTheShellThatRunsCommands) {
  auto tools = Builtins();
  const Tool& shell = Named(tools, "shell");
  // The shell path is looked up at run time, so the expectation holds on machines whose command
  // shell differs.
  EXPECT_EQ(shell.def.description,
            "Run a command with " + platform::CommandShellInUse().path +
                " -c in the workspace root and return its combined output and "
                "exit status. Non-interactive: nothing can answer a prompt. Default timeout 120s "
                "(timeout_seconds, max 600).");
  // Both sides are parsed first, so key order and whitespace in the schema text do not matter.
  EXPECT_EQ(nlohmann::json::parse(shell.def.parameters), nlohmann::json::parse(R"({
              "type": "object",
              "properties": {
                "command": {"type": "string", "description": "The command line to run."},
                "timeout_seconds": {"type": "integer", "description": "Kill the command after this many seconds."}
              },
              "required": ["command"]})"));
}

TEST(Registry, SummariesShowTheMainArgument) {
  const std::string eighty(80, 'x');
  const std::string seventy_nine(79, 'x');
  struct Case {
    std::string tool;
    std::string args;
    std::string want;
  };
  // The shell limit counts bytes, not characters: 78 x's plus the two-byte "é" make exactly 80 and
  // stay whole, while 81 bytes are cut and gain an ellipsis. A missing or wrongly typed argument
  // gives an empty label, except that list_dir falls back to ".".
  const Case cases[] = {
      {"read_file", R"({"path": "src/a.cpp"})", "src/a.cpp"},
      {"write_file", R"({"path": 7})", ""},
      {"edit_file", "{}", ""},
      {"list_dir", "{}", "."},
      {"list_dir", R"({"path": ""})", "."},
      {"list_dir", R"({"path": "docs"})", "docs"},
      {"glob", R"({"pattern": "**/*.md"})", "**/*.md"},
      {"grep", R"({"pattern": "TODO\\("})", "TODO\\("},
      {"shell", R"({"command": ")" + eighty + R"("})", eighty},
      {"shell", R"({"command": ")" + eighty + R"(y"})", eighty + "\u2026"},
      {"shell", R"({"command": ")" + std::string(78, 'x') + "\u00e9" + R"("})", std::string(78, 'x') + "\u00e9"},
      // The 80-byte cut falls inside "é" (bytes 80 and 81) or "€" (bytes 79 to 81): the
      // whole character goes.
      {"shell", R"({"command": ")" + seventy_nine + "\u00e9" + R"("})", seventy_nine + "\u2026"},
      {"shell", R"({"command": ")" + std::string(78, 'x') + "\u20ac" + R"("})", std::string(78, 'x') + "\u2026"},
      {"shell", R"({"command": null})", ""},
  };
  auto tools = Builtins();
  for (const Case& c : cases) {
    EXPECT_EQ(Named(tools, c.tool).summary(Parse(c.args)), c.want) << c.tool << " " << c.args;
  }
}

TEST(Registry, PreviewsShowTheChangeUpToTwelveLines) {
  // Joins "l1", "l2" and so on with `sep` between them. Passing "\n- " builds the removed side of
  // an edit preview, where the caller adds the first "- " itself.
  auto lines = [](int from, int to, std::string_view sep) {
    std::string out;
    for (int i = from; i <= to; ++i) {
      if (i > from) out += sep;
      out += "l" + std::to_string(i);
    }
    return out;
  };
  // Quotes and escapes the text, so that real newlines survive being pasted into the JSON
  // arguments.
  auto json_string = [](const std::string& s) { return nlohmann::json(s).dump(); };
  struct Case {
    std::string tool;
    std::string args;
    std::string want;
  };
  // Edit previews drop the trailing newlines of the old text, while write previews keep theirs. An
  // empty replacement still shows a bare "+ " line, and a carriage return is passed through.
  // Cutting the old text at twelve lines does not hide the new text after it. The shell preview
  // shows all 200 bytes, unlike its shortened summary.
  const Case cases[] = {
      {"write_file", R"({"content": "a\nb\n"})", "a\nb\n"},
      {"write_file", "{}", ""},
      {"write_file", R"({"content": )" + json_string(lines(1, 12, "\n")) + "}", lines(1, 12, "\n")},
      {"write_file", R"({"content": )" + json_string(lines(1, 14, "\n")) + "}",
       lines(1, 12, "\n") + "\n\u2026 2 more lines"},
      // A trailing LF is the thirteenth (empty) line.
      {"write_file", R"({"content": )" + json_string(lines(1, 12, "\n") + "\n") + "}",
       lines(1, 12, "\n") + "\n\u2026 1 more lines"},
      {"edit_file", R"({"old_string": "x\ny\n\n", "new_string": ""})", "- x\n- y\n+ "},
      {"edit_file", R"({"old_string": "a", "new_string": "b\r\nc"})", "- a\n+ b\r\n+ c"},
      {"edit_file", "{}", "- \n+ "},
      {"edit_file", R"({"old_string": )" + json_string(lines(1, 13, "\n")) + R"(, "new_string": "z"})",
       "- " + lines(1, 12, "\n- ") + "\n- \u2026 1 more lines\n+ z"},
      {"shell", R"({"command": )" + json_string(std::string(200, 'e')) + "}", std::string(200, 'e')},
  };
  auto tools = Builtins();
  for (const Case& c : cases) {
    EXPECT_EQ(Named(tools, c.tool).preview(Parse(c.args)), c.want) << c.tool << " " << c.args;
  }
}

}  // namespace
}  // namespace pelk::tools
