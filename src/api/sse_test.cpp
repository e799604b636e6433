/*
 * Checks the stream reader by feeding it literal event streams and comparing the turn, the error
 * and the callbacks' output. Most tests go through the Feed helper, which runs a reader from first
 * byte to end of data; those that need to see Feed's return value or call Fail drive a reader
 * directly. The limit tests shrink the limits by a factor of 1024, so that streams of a few KiB
 * reach them. Several tests also check that text read before a failure survives it.
 */
#include "api/sse.hpp"

#include <gtest/gtest.h>

namespace pelk::api {
namespace {

// What one run of the reader produced: `streamed` joins the text callback's fragments, so it can
// be compared with the assembled turn.text, and `activity` counts the lines reported.
struct Fed {
  Turn turn;
  std::optional<Error> error;
  std::string streamed;
  int activity = 0;
};

// Feeds `pieces` in order, then ends the data.
Fed Feed(const std::vector<std::string>& pieces, StreamLimits limits = {}) {
  // Declared before the reader because its callbacks write into it by reference.
  Fed f;
  StreamReader r({.text = [&](std::string_view t) { f.streamed += t; }, .activity = [&] { ++f.activity; }}, limits);
  for (const auto& p : pieces) {
    if (!r.Feed(p)) break;
  }
  // Does nothing when the stream has already ended; otherwise it processes an unterminated last
  // line and reports a cut stream if that line did not end it.
  r.Finish();
  f.turn = r.TakeTurn();
  f.error = r.error();
  return f;
}

const std::string kHello = R"({"choices":[{"delta":{"content":"Hello"}}]})";

// In the third stream one space is removed by the reader and the second is skipped by the JSON
// parser, and its last line is only read by Finish. The fifth splits the prefix, the JSON and
// "[DONE]" across pieces, so each line must be joined first.
TEST(StreamReader, LineEndingsAndDataSpacingDecodeAlike) {
  const std::vector<std::vector<std::string>> streams = {
      {"data: " + kHello + "\n\ndata: [DONE]\n\n"},
      {"data:" + kHello + "\r\n\r\ndata:[DONE]\r\n"},
      {"data:  " + kHello + "\r\r\n", "data: [DONE]"},  // no final line feed
      {"event: message\nid: 1\n: keep-alive\n\ndata: " + kHello + "\ndata: [DONE]\n"},
      {"da", "ta: {\"choi", "ces\":[{\"delta\":{\"content\":\"Hel", "lo\"}}]}\n", "data: [DO", "NE]\n"},
  };
  for (const auto& s : streams) {
    Fed f = Feed(s);
    EXPECT_FALSE(f.error) << s[0];
    EXPECT_EQ(f.turn.text, "Hello");
    EXPECT_EQ(f.streamed, "Hello");
  }
}

// Call 1 starts before call 0 and their arguments are interleaved, so order of arrival cannot give
// the expected result. The pieces {"pat and tern":1} must join into {"pattern":1}.
TEST(StreamReader, AssemblesToolCallsByIndex) {
  auto call = [](int index, const char* id, const char* name, const char* args) {
    std::string c = std::string(R"({"index":)") + std::to_string(index);
    // An empty id or name is left out of the JSON altogether, which is how the continuation
    // fragments below look.
    if (*id) c += std::string(R"(,"id":")") + id + "\"";
    c += R"(,"function":{)";
    if (*name) c += std::string(R"("name":")") + name + "\",";
    c += std::string(R"("arguments":)") + "\"" + args + "\"}}";
    return "data: {\"choices\":[{\"delta\":{\"tool_calls\":[" + c + "]}}]}\n";
  };
  Fed f = Feed({call(1, "b", "grep", "{\\\"pat"), call(0, "a", "read_file", "{\\\"path\\\":"),
                call(1, "", "", "tern\\\":1}"), call(0, "", "", "\\\"x\\\"}"),
                "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"function\":{\"arguments\":\"\"}}]},"
                "\"finish_reason\":\"tool_calls\"}]}\n",
                "data: [DONE]\n"});
  ASSERT_FALSE(f.error);
  ASSERT_EQ(f.turn.tool_calls.size(), 2u);
  EXPECT_EQ(f.turn.tool_calls[0], (protocol::ToolCall{"a", "function", {"read_file", R"({"path":"x"})"}}));
  EXPECT_EQ(f.turn.tool_calls[1], (protocol::ToolCall{"b", "function", {"grep", R"({"pattern":1})"}}));
  EXPECT_EQ(f.turn.finish_reason, "tool_calls");
}

// The second usage record replaces the first instead of adding to it. Of the four citations the
// empty one is skipped and the repeated "u1" dropped, which leaves two in order of first arrival.
TEST(StreamReader, KeepsTheLastUsageAndDistinctCitations) {
  Fed f = Feed({R"(data: {"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3},"citations":["u1",""]})"
                "\n",
                R"(data: {"usage":{"prompt_tokens":4,"completion_tokens":5,"total_tokens":9},"citations":["u2","u1"]})"
                "\n",
                "data: [DONE]\n"});
  ASSERT_FALSE(f.error);
  EXPECT_EQ(f.turn.usage, (protocol::Usage{4, 5, 9}));
  EXPECT_EQ(f.turn.citations, (std::vector<std::string>{"u1", "u2"}));
}

TEST(StreamReader, FailuresKeepThePartialTurn) {
  struct Case {
    std::vector<std::string> pieces;
    std::string code, message;
  };
  // Every case begins with a good chunk, so there is a partial turn to keep. The first has no
  // "[DONE]" and fails only at Finish; 42 is valid JSON but not an object; the service's own
  // message is trimmed, and an empty one gives way to a general text.
  const Case cases[] = {
      {{"data: " + kHello + "\n"}, "CODE9-0003", "The response stream was cut short."},
      {{"data: " + kHello + "\n", "data: {not json\n"}, "CODE9-0002", "The API sent an unreadable response."},
      {{"data: " + kHello + "\n", "data: 42\n"}, "CODE9-0002", "The API sent an unreadable response."},
      {{"data: " + kHello + "\n", R"(data: {"choices":"x"})"
                                  "\n"},
       "CODE9-0002",
       "The API sent an unreadable response."},
      {{"data: " + kHello + "\n", R"(data: {"error":{"message":"  overloaded  "}})"
                                  "\n"},
       "CODE9-0002",
       "overloaded"},
      {{"data: " + kHello + "\n", R"(data: {"error":{"message":""}})"
                                  "\n"},
       "CODE9-0002",
       "The model is temporarily unavailable."},
  };
  for (const Case& c : cases) {
    Fed f = Feed(c.pieces);
    ASSERT_TRUE(f.error) << c.pieces.back();
    EXPECT_EQ(f.error->code, c.code) << c.pieces.back();
    EXPECT_EQ(f.error->message, c.message);
    EXPECT_EQ(f.turn.text, "Hello") << "text read before the failure is kept";
  }
}

TEST(StreamReader, EveryLineCountsAsActivity) {
  Fed f = Feed({"\n: ping\n\ndata: " + kHello + "\ndata: [DONE]"});
  // Five lines: a blank one, the comment, another blank one, the chunk, and the unterminated
  // "[DONE]" that Finish processes.
  EXPECT_EQ(f.activity, 5);
}

TEST(StreamReader, RepairsInvalidUtf8InsteadOfFailing) {
  // The byte ff cannot occur in UTF-8. It is replaced by U+FFFD, encoded as ef bf bd, and the rest
  // of the text is kept.
  Fed f = Feed({"data: {\"choices\":[{\"delta\":{\"content\":\"caf\xff\"}}]}\n", "data: [DONE]\n"});
  ASSERT_FALSE(f.error);
  EXPECT_EQ(f.turn.text, "caf\xef\xbf\xbd");
}

TEST(StreamReader, RefusesALineBeyondTheCap) {
  StreamReader r;
  std::string block(1u << 20, 'x');
  bool going = r.Feed("data: ");
  // No block has a line feed, so all of them pile up as one line. With the 6 bytes of "data: " in
  // front, the 32nd block of 1 MiB goes past the 32 MiB limit. The bound on `sent` ends the loop
  // even if the reader never refuses.
  for (std::size_t sent = 0; going && sent <= kMaxStreamLine; sent += block.size()) going = r.Feed(block);
  EXPECT_FALSE(going);
  ASSERT_TRUE(r.error());
  EXPECT_EQ(r.error()->code, "CODE9-0002");
}

// The text is inserted without JSON escaping, so it must not contain quotes or backslashes.
std::string TextEvent(const std::string& text) {
  return "data: {\"choices\":[{\"delta\":{\"content\":\"" + text + "\"}}]}\n\n";
}

// Each event carries a complete id and name, so repeating an index only extends that call's
// arguments. These are inserted unescaped as well.
std::string CallEvent(int index, const std::string& arguments) {
  return "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":" + std::to_string(index) + ",\"id\":\"c" +
         std::to_string(index) + "\",\"function\":{\"name\":\"glob\",\"arguments\":\"" + arguments + "\"}}]}}]}\n\n";
}

TEST(StreamReader, AHostileServiceCannotSendWithoutLimit) {
  // The limits scaled from MiB down to KiB: the same streams, a thousandth of the bytes.
  const StreamLimits small{.line = kMaxStreamLine >> 10,
                           .answer_text = kMaxAnswerText >> 10,
                           .call_arguments = kMaxCallArguments >> 10,
                           .answer_arguments = kMaxAnswerArguments >> 10};
  const std::string kib(1u << 10, 'x');
  struct Case {
    std::string what;
    std::vector<std::string> stream;
    std::string cause;
  };
  // Eight fragments of 1 KiB fill the 8 KiB limit exactly, which is still accepted; the ninth is
  // refused.
  std::vector<std::string> text(9, TextEvent(kib));
  std::vector<std::string> one_call(9, CallEvent(0, kib));
  std::vector<std::string> all_calls;
  // With 1 KiB each, no call comes near its own limit, but sixteen of them use up the 16 KiB
  // shared by all, and the seventeenth is refused.
  for (int i = 0; i < 17; ++i) all_calls.push_back(CallEvent(i, kib));
  std::vector<std::string> many;
  // The arguments total only 514 bytes, so the number of calls is the limit that stops this
  // stream.
  for (int i = 0; i < 257; ++i) many.push_back(CallEvent(i, "{}"));
  const Case cases[] = {
      {"text", text, "answer text longer than 8 KiB"},
      {"one call's arguments", one_call, "tool call arguments longer than 8 KiB"},
      {"all arguments", all_calls, "tool call arguments of one answer longer than 16 KiB"},
      {"calls", many, "more than 256 tool calls in one answer"},
  };
  for (const Case& c : cases) {
    Fed f = Feed(c.stream, small);
    ASSERT_TRUE(f.error) << c.what;
    EXPECT_EQ(f.error->text(), "CODE9-0002 \u00b7 The API sent an unreadable response.") << c.what;
    ASSERT_TRUE(f.error->cause) << c.what;
    EXPECT_EQ(f.error->cause->message, c.cause);
  }
  EXPECT_EQ(Feed(text, small).turn.text.size(), 8u << 10) << "what came before the limit is kept";
  EXPECT_EQ(Feed(many, small).turn.tool_calls.size(), 256u);
  // At the real limits, a refusal names them as it always did.
  Fed real = Feed(many);
  ASSERT_TRUE(real.error && real.error->cause);
  EXPECT_EQ(real.error->cause->message, "more than 256 tool calls in one answer");
}

TEST(StreamReader, AnEndlessStreamOfCommentsEndsAtTheAnswersLimit) {
  const StreamLimits small{.answer_bytes = kMaxAnswerBytes >> 10};
  const std::string comment = ": keep-alive " + std::string(50, '.') + "\n";  // 64 bytes
  StreamReader r({}, small);
  ASSERT_TRUE(r.Feed("data: " + kHello + "\n"));
  std::size_t fed = 0;
  // The first line takes 50 bytes, so 2047 comments bring the total to 131058 of 131072 bytes and
  // the next one is refused. The assertion inside stops the test should the reader go on
  // accepting.
  while (r.Feed(comment)) {
    fed += comment.size();
    ASSERT_LE(fed, kMaxAnswerBytes >> 10) << "the reader never stopped";
  }
  ASSERT_TRUE(r.error());
  EXPECT_EQ(r.error()->text(), "CODE9-0002 \u00b7 The API sent an unreadable response.");
  ASSERT_TRUE(r.error()->cause);
  EXPECT_EQ(r.error()->cause->message, "stream of one answer longer than 128 KiB");
  EXPECT_EQ(r.TakeTurn().text, "Hello") << "what came before the limit is kept";

  // A whole answer right up to the limit is read as it always was.
  std::string exact = "data: " + kHello + "\n";
  // The 13 bytes set aside are the line feed and "data: [DONE]", which makes the stream exactly
  // 131072 bytes long. The filler starts with a colon, so it is counted but not decoded.
  exact += std::string((kMaxAnswerBytes >> 10) - exact.size() - 13, ':') + "\ndata: [DONE]";
  Fed f = Feed({exact}, small);
  EXPECT_FALSE(f.error) << f.error->cause->message;
  EXPECT_EQ(f.turn.text, "Hello");
}

TEST(StreamReader, NegativeUsageCountsAsZero) {
  Fed f = Feed(
      {"data: {\"usage\":{\"prompt_tokens\":-5,\"completion_tokens\":3,\"total_tokens\":-2}}\n\n", "data: [DONE]\n\n"});
  // Each count is raised to zero on its own; the total is not worked out again from the other two.
  EXPECT_EQ(f.turn.usage, (protocol::Usage{0, 3, 0}));
}

TEST(StreamReader, ReadFailureIsStreamCutWithTheCause) {
  StreamReader r;
  r.Feed("data: " + kHello + "\n");
  // Unlike Finish, Fail receives the read error and keeps it as the cause, under a different code
  // from that of a stream that merely stopped.
  r.Fail(errdefs::Plain("connection reset"));
  ASSERT_TRUE(r.error());
  EXPECT_EQ(r.error()->code, "CODE9-0001");
  ASSERT_TRUE(r.error()->cause);
  EXPECT_EQ(r.error()->cause->message, "connection reset");
}

}  // namespace
}  // namespace pelk::api
