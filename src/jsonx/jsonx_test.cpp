/*
 * Checks the strict reader from the handler's side. A handler that notes each event as a word lets
 * a test compare a whole reading with one string, and it keeps the failure it is asked to turn
 * into an error. Tables of inputs pin the refusals beyond the grammar and the place and character
 * of syntax errors; other tests cover number kinds, byte order marks and surrogates. The last test
 * goes through Parse and looks at the tree instead of the events.
 */
#include "jsonx/jsonx.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

namespace pelk::jsonx {
namespace {

// Records every event as one word, and keeps the failure Read reported.
class Recorder final : public Handler {
 public:
  // Words are parted by single spaces, so "[1]" gives "[ uint:1 ]". Events that came before a
  // refusal stay here.
  std::string events;
  // Stays empty unless Refuse was called, which tells a failure of the reader from an error
  // returned by an event.
  std::optional<Failure> failure;

  Result<void> OnNull() override { return Add("null"); }
  Result<void> OnBool(bool v) override { return Add(v ? "true" : "false"); }
  Result<void> OnNumber(const Number& n) override {
    switch (n.kind) {
      case NumberKind::kInteger:
        return Add("int:" + std::to_string(n.integer));
      case NumberKind::kUnsigned:
        return Add("uint:" + std::to_string(n.unsigned_integer));
      case NumberKind::kBigInteger:
        return Add("big:" + std::string(n.text) + (std::isinf(n.floating) ? "=inf" : ""));
      case NumberKind::kFloat:
        return Add("float:" + std::string(n.text) + (std::isinf(n.floating) ? "=inf" : ""));
    }
    return {};
  }
  Result<void> OnString(std::string& s) override { return Add("str:" + s); }
  Result<void> OnKey(std::string& k) override {
    if (k == "stop") return std::unexpected(errdefs::Plain("refused by the handler"));
    return Add("key:" + k);
  }
  Result<void> OnStartObject() override { return Add("{"); }
  Result<void> OnEndObject() override { return Add("}"); }
  Result<void> OnStartArray() override { return Add("["); }
  Result<void> OnEndArray() override { return Add("]"); }
  // Copies the failure, then leaves the error to the default, so one reading shows both the fields
  // and the message made from them.
  Error Refuse(const Failure& f, std::string_view text) override {
    failure = f;
    return Handler::Refuse(f, text);
  }

 private:
  Result<void> Add(const std::string& word) {
    if (!events.empty()) events += ' ';
    events += word;
    return {};
  }
};

TEST(JsonRead, NumbersKeepTheKindTheirTextGivesThem) {
  Recorder r;
  // The integers sit at the edges: 18446744073709551615 is the largest uint64 and one more turns
  // big; -9223372036854775809 is one below the smallest int64. The minus sign alone makes -0 a
  // signed integer.
  const std::string text = R"([0, -0, 7, -7, 18446744073709551615, 18446744073709551616, -9223372036854775809,
                              1.0, 1e1, 2.5E-3, 1e999, -1e999])";
  // With default options the reading stops at 1e999, so the events hold what came before it and no
  // closing bracket.
  EXPECT_FALSE(Read(text, r));
  EXPECT_EQ(r.events,
            "[ uint:0 int:0 uint:7 int:-7 uint:18446744073709551615 big:18446744073709551616 big:-9223372036854775809 "
            "float:1.0 float:1e1 float:2.5E-3");
  ASSERT_TRUE(r.failure);
  EXPECT_EQ(r.failure->kind, Failure::Kind::kNumberRange);
  EXPECT_EQ(Message(*r.failure), "[json.exception.out_of_range.406] number overflow parsing '1e999'");

  Recorder kept;
  ASSERT_TRUE(Read(text + " ", kept, {.keep_huge_numbers = true}));
  EXPECT_TRUE(kept.events.ends_with("float:2.5E-3 float:1e999=inf float:-1e999=inf ]")) << kept.events;
  Recorder huge;
  // Four hundred nines are an integer by their text but lie beyond double, whose largest value is
  // about 1.8e308. The kind stays big, the value is infinite, and reading goes on to the 2.
  ASSERT_TRUE(Read("[" + std::string(400, '9') + ", 2]", huge, {.keep_huge_numbers = true}));
  EXPECT_EQ(huge.events, "[ big:" + std::string(400, '9') + "=inf uint:2 ]");
}

TEST(JsonRead, StrictRulesBeyondTheGrammar) {
  struct Case {
    std::string text;
    Failure::Kind kind;
    bool after_value;
    std::string message;
  };
  const Case cases[] = {
      {R"({"a":1,"a":2})", Failure::Kind::kDuplicateKey, false, R"(duplicate key "a")"},
      {R"({"a":{"b":1},"\u0061":2})", Failure::Kind::kDuplicateKey, false, R"(duplicate key "a")"},
      {"{} {}", Failure::Kind::kSecondValue, true, "multiple JSON values"},
      {"{}\n[1] trailing", Failure::Kind::kSecondValue, true, "multiple JSON values"},
      {"{} {\"a\":1,\"a\":1}", Failure::Kind::kDuplicateKey, true, R"(duplicate key "a")"},
      {std::string(65, '[') + std::string(65, ']'), Failure::Kind::kTooDeep, false, "JSON nested too deeply"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Recorder r;
    auto got = Read(c.text, r);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, kind::kInvalid);
    EXPECT_EQ(got.error().message, c.message);
    ASSERT_TRUE(r.failure);
    EXPECT_EQ(r.failure->kind, c.kind);
    EXPECT_EQ(r.failure->after_value, c.after_value);
  }
  Recorder deep;
  EXPECT_TRUE(Read(std::string(65, '[') + std::string(65, ']'), deep, {.max_depth = 65}));
  Recorder refused;
  // The key "a" passes and "stop" is refused by the recorder itself, so Refuse is not called and
  // the failure stays empty.
  auto stopped = Read(R"({"a":1,"stop":2})", refused);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message, "refused by the handler");
  EXPECT_FALSE(refused.failure) << "a handler's error is returned unchanged";
}

// The grammar's place and the offending character, for every way the text
// can stop being JSON.
TEST(JsonRead, SyntaxErrorsNameTheCharacterAndThePlace) {
  struct Case {
    std::string text;
    std::string described;
    std::size_t depth;
  };
  // Some rows are easy to misread. "[01]" fails at the 1 because the 0 is already a whole number,
  // and in {"a" tru} the t is blamed because a colon was due. U+00A0 may stand in a string but is
  // not white space between tokens. Rows with an explicit length hold a NUL byte, at which a plain
  // literal would end.
  const Case cases[] = {
      {"", "unexpected end of JSON input", 0},
      {" \n", "unexpected end of JSON input", 0},
      {"x", "invalid character 'x' looking for beginning of value", 0},
      {"{", "unexpected end of JSON input", 1},
      {R"({"a" true})", "invalid character 't' after object key", 1},
      {R"({"a" tru})", "invalid character 't' after object key", 1},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string", 1},
      {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair", 1},
      {R"({"a":1 2})", "invalid character '2' after object key:value pair", 1},
      {"{'a':1}", "invalid character '\\'' looking for beginning of object key string", 1},
      {"[1,]", "invalid character ']' looking for beginning of value", 1},
      {"[1 2]", "invalid character '2' after array element", 1},
      {"[,1]", "invalid character ',' looking for beginning of value", 1},
      {"[tx]", "invalid character 'x' in literal true", 1},
      {"[nul]", "invalid character ']' in literal null", 1},
      {"[fals", "unexpected end of JSON input", 1},
      {"[-]", "invalid character ']' in numeric literal", 1},
      {"[1.]", "invalid character ']' in numeric literal", 1},
      {"[1e+]", "invalid character ']' in numeric literal", 1},
      {"[01]", "invalid character '1' after array element", 1},
      {"[\"a\nb\"]", "invalid character U+000A in string literal", 1},
      {"[\"a\\qb\"]", "invalid character 'q' in string escape code", 1},
      {"[\"\\u12x4\"]", "invalid character 'x' in \\u hexadecimal character escape", 1},
      {"[\"abc", "unexpected end of JSON input", 1},
      {"[\"\xC2\xA0\" \xC2\xA0]", "invalid character U+00A0 after array element", 1},
      {std::string("[1,\0]", 5), "invalid character U+0000 looking for beginning of value", 1},
      {std::string("[\"a\0\"]", 6), "invalid character U+0000 in string literal", 1},
      {"\xEF\xBB\xBF{}", "invalid character U+FEFF looking for beginning of value", 0},
      {"[1] x", "invalid character 'x' looking for beginning of value", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Recorder r;
    ASSERT_FALSE(Read(c.text, r));
    ASSERT_TRUE(r.failure);
    EXPECT_EQ(Describe(*r.failure, c.text), c.described);
    EXPECT_EQ(r.failure->depth, c.depth);
    EXPECT_TRUE(r.failure->kind != Failure::Kind::kSyntax || !r.failure->detail.empty());
  }
}

TEST(JsonRead, ByteOrderMarksNulBytesAndSurrogates) {
  Recorder bom;
  EXPECT_TRUE(Read("\xEF\xBB\xBF{}", bom, {.allow_bom = true}));

  Recorder nul;
  // The length of 4 keeps the NUL in the text. Its offset is 3 because offsets count from the
  // start of the whole input, even after the first value.
  ASSERT_FALSE(Read(std::string("{} \0", 4), nul));
  ASSERT_TRUE(nul.failure);
  EXPECT_TRUE(nul.failure->after_value);
  EXPECT_EQ(nul.failure->offset, 3u);

  Recorder strict;
  ASSERT_FALSE(Read(R"(["\ud800"])", strict));
  EXPECT_TRUE(strict.failure->detail.find("surrogate") != std::string::npos);

  // Each unpaired surrogate reads as U+FFFD; a pair is still one character.
  Recorder lenient;
  ASSERT_TRUE(Read(R"(["\ud800", "\udc00x", "\ud800\u0041", "\ud800\ud800\udc00", "\ud800\n"])", lenient,
                   {.replace_lone_surrogates = true}));
  EXPECT_EQ(lenient.events, "[ str:\uFFFD str:\uFFFDx str:\uFFFDA str:\uFFFD\U00010000 str:\uFFFD\n ]");

  // A string that quotes the parser's message about a lone surrogate, then
  // ends the input unterminated: the failure is reported, not taken for one
  // more surrogate to replace over and over (found by fuzzing; it never
  // returned).
  Recorder quoting;
  const std::string quoted("[\"\\ud801asurrogate U+D800..U+DBFF must be followedls\\udd0d\0", 59);
  ASSERT_FALSE(Read(quoted, quoting, {.replace_lone_surrogates = true}));
  ASSERT_TRUE(quoting.failure);
  EXPECT_EQ(quoting.failure->kind, Failure::Kind::kSyntax);
}

TEST(JsonParse, BuildsTheTreeOrRefuses) {
  auto doc = Parse(R"({"b":[1,-2,3.5,"x",null,true],"a":{"c":{}}})");
  ASSERT_TRUE(doc) << doc.error().message;
  EXPECT_EQ(doc->dump(), R"({"a":{"c":{}},"b":[1,-2,3.5,"x",null,true]})");
  // In nlohmann's library is_number_integer also holds for unsigned numbers, so the 1 gets the
  // narrower test.
  EXPECT_TRUE((*doc)["b"][0].is_number_unsigned());
  EXPECT_TRUE((*doc)["b"][1].is_number_integer());
  EXPECT_TRUE((*doc)["b"][2].is_number_float());

  auto syntax = Parse(R"({"a":1,})");
  ASSERT_FALSE(syntax);
  // Columns count from one: the first seven characters end with the comma, and the brace is the
  // eighth.
  EXPECT_TRUE(syntax.error().message.starts_with("[json.exception.parse_error.101] parse error at line 1, column 8"))
      << syntax.error().message;
}

}  // namespace
}  // namespace pelk::jsonx
