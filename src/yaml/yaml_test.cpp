/*
 * Exercises the frontmatter parser purely through ParseFrontmatterMapping and the Value tree it
 * returns. Tables pair a source text with the kind or the error it must give, and single tests
 * look at decoded values, order, aliases and the two limits. Errors are matched by a part of their
 * message, so the words around it may change.
 */
#include "yaml/yaml.hpp"

#include <gtest/gtest.h>

#include <string>

namespace pelk::yaml {
namespace {

struct ScalarCase {
  std::string source;  // the value after "k: "
  Kind kind;
};

// The source is put after `k: `, so the block scalar row brings its own line breaks and
// indentation. `0b101` and `1_000` stay strings because the core schema knows neither binary
// numbers nor digit separators.
TEST(Yaml, PlainScalarsTakeTheCoreSchemaTag) {
  const ScalarCase cases[] = {
      {"123", Kind::kInt},
      {"-7", Kind::kInt},
      {"0x1F", Kind::kInt},
      {"0o17", Kind::kInt},
      {"1.5", Kind::kFloat},
      {"-.5e3", Kind::kFloat},
      {".inf", Kind::kFloat},
      {".NaN", Kind::kFloat},
      {"true", Kind::kBool},
      {"False", Kind::kBool},
      {"null", Kind::kNull},
      {"~", Kind::kNull},
      {"", Kind::kNull},
      {"yes", Kind::kString},
      {"on", Kind::kString},
      {"0b101", Kind::kString},
      {"1_000", Kind::kString},
      {"'123'", Kind::kString},
      {"\"true\"", Kind::kString},
      {"!!str 5", Kind::kString},
      {"!!int \"5\"", Kind::kInt},
      {"!!float 5", Kind::kFloat},
      {"|\n  text\n", Kind::kString},
      {"plain words", Kind::kString},
  };
  for (const ScalarCase& c : cases) {
    auto v = ParseFrontmatterMapping("k: " + c.source + "\n");
    // Must stop the test on failure, since the lines below reach into the result.
    ASSERT_TRUE(v) << c.source << ": " << v.error().message;
    const Value* k = v->Find("k");
    ASSERT_NE(k, nullptr) << c.source;
    EXPECT_EQ(k->kind, c.kind) << c.source;
  }
}

TEST(Yaml, ScalarValuesAreDecoded) {
  // `big` does not fit in 64 bits, so it is kept as a float instead of being refused.
  auto v = ParseFrontmatterMapping("i: -42\nb: TRUE\nf: 2.5\ns: 'it''s'\nbig: 99999999999999999999\n");
  ASSERT_TRUE(v) << v.error().message;
  EXPECT_EQ(v->Find("i")->integer, -42);
  EXPECT_TRUE(v->Find("b")->boolean);
  EXPECT_DOUBLE_EQ(v->Find("f")->number, 2.5);
  EXPECT_EQ(v->Find("s")->text, "it's");
  EXPECT_EQ(v->Find("big")->kind, Kind::kFloat);
}

struct ErrorCase {
  std::string text;
  std::string message;  // a part of the error's message
};

// `a` and `'a'` clash because keys are compared after unquoting. For the unclosed list only "line"
// is expected, as the rest of that message comes from libyaml.
TEST(Yaml, MalformedOrAmbiguousDocumentsFail) {
  const ErrorCase cases[] = {
      {"", "frontmatter is empty"},
      {"# only a comment\n", "frontmatter is empty"},
      {"- a\n- b\n", "frontmatter must be a mapping"},
      {"just text\n", "frontmatter must be a mapping"},
      {"a: 1\na: 2\n", "duplicate frontmatter key \"a\""},
      {"a: 1\n'a': 2\n", "duplicate frontmatter key \"a\""},
      {"metadata:\n  x: 1\n  x: 2\n", "duplicate frontmatter key \"x\""},
      {"m:\n  - {y: 1, y: 2}\n", "duplicate frontmatter key \"y\""},
      {"a: 1\n---\nb: 2\n", "multiple YAML documents are not accepted"},
      {"? [a]\n: 1\n", "keys must be scalars"},
      {"a: [1, 2\n", "line"},
      {"a: !!int abc\n", "cannot decode"},
      {"a: !custom x\n", "cannot decode"},
      {"a: *nothing\n", "unknown anchor"},
  };
  for (const ErrorCase& c : cases) {
    auto v = ParseFrontmatterMapping(c.text);
    ASSERT_FALSE(v) << c.text;
    EXPECT_NE(v.error().message.find(c.message), std::string::npos) << c.text << " → " << v.error().message;
    EXPECT_TRUE(v.error().code.empty());
  }
}

TEST(Yaml, NestedMappingsAndListsAreKeptInOrder) {
  auto v = ParseFrontmatterMapping(
      "name: pdf\nmetadata:\n  subagent: true\n  owners: [ann, bo]\n  deep: {a: {b: [1, {c: null}]}}\n");
  ASSERT_TRUE(v) << v.error().message;
  ASSERT_EQ(v->entries.size(), 2u);
  EXPECT_EQ(v->entries[0].first, "name");
  const Value* meta = v->Find("metadata");
  ASSERT_NE(meta, nullptr);
  ASSERT_EQ(meta->kind, Kind::kMapping);
  EXPECT_EQ(meta->Find("subagent")->kind, Kind::kBool);
  ASSERT_EQ(meta->Find("owners")->items.size(), 2u);
  EXPECT_EQ(meta->Find("owners")->items[1].text, "bo");
  const Value& inner = meta->Find("deep")->Find("a")->Find("b")->items[1];
  EXPECT_EQ(inner.Find("c")->kind, Kind::kNull);
}

TEST(Yaml, AliasesAreCopiedAndMarkedButCannotExplode) {
  auto v = ParseFrontmatterMapping("a: &x [1, 2]\nb: *x\n");
  ASSERT_TRUE(v) << v.error().message;
  EXPECT_FALSE(v->Find("a")->alias);
  EXPECT_TRUE(v->Find("b")->alias);
  // The items are compared and not the nodes, because Value's equality includes the `alias` flag,
  // which differs here.
  EXPECT_EQ(v->Find("b")->items, v->Find("a")->items);

  // Lists of ten aliases, one on top of the other: a0 holds 10 nodes, a1 10 * (1 + 10) = 110, a2
  // 1,110, a3 11,110 and a4 would hold 111,110. The limit of 100,000 is therefore passed inside
  // a4, long before a8.
  std::string bomb = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 9; ++i) {
    const std::string prev = "*a" + std::to_string(i - 1);
    bomb += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [" + prev;
    for (int j = 0; j < 9; ++j) bomb += ", " + prev;
    bomb += "]\n";
  }
  auto exploded = ParseFrontmatterMapping(bomb);
  ASSERT_FALSE(exploded);
  EXPECT_NE(exploded.error().message.find("too many nodes"), std::string::npos);
}

TEST(Yaml, DeepNestingIsRefused) {
  // The root mapping is at depth 0 and the first list at 1, so the innermost of the 100 lists
  // would be at depth 100, beyond the limit of 64.
  std::string deep = "a: " + std::string(100, '[') + std::string(100, ']') + "\n";
  auto v = ParseFrontmatterMapping(deep);
  ASSERT_FALSE(v);
}

}  // namespace
}  // namespace pelk::yaml
