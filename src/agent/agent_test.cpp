/*
 * Drives a real Agent against a scripted chat service and checks the outcome from three sides: the
 * request bodies the service received, the conversation the agent kept, and what the recording
 * interface was shown. A test builds a Fixture, adjusts its `deps`, queues replies and then calls
 * `agent()`, which hands `deps` over for good. Queued replies are used up in request order, so a
 * tool round trip needs one for the calls and one for the answer after them. The concurrency tests
 * wait for an observed event rather than a delay before they interrupt.
 */
#include "agent/agent.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <limits>
#include <thread>

#include "i18n/i18n.hpp"
#include "support/fake_chat.hpp"
#include "support/recording_backend.hpp"
#include "support/threaded.hpp"

namespace pelk::agent {
namespace {

using nlohmann::json;
using testing::FakeChat;
using namespace std::chrono_literals;

// The save callback and the echo tool capture `this`, so a Fixture must stay where it was built.
// `built_` is declared last and therefore destroyed first, while the service, the recorder and the
// counters its callbacks use still exist.
struct Fixture {
  FakeChat fake;
  std::shared_ptr<testing::RecordingBackend> rec = std::make_shared<testing::RecordingBackend>();
  Dependencies deps;
  int saves = 0;
  std::size_t last_saved_size = 0;
  std::stop_source canceller;

  Fixture() {
    deps.client =
        std::make_shared<api::Client>(api::ClientConfig{.base_url = fake.BaseUrl(), .token = "tok", .model = "m"});
    deps.ui = ui::UI::NewHeadless(rec);
    deps.system_prompt = "sys";
    deps.save = [this](const std::vector<protocol::Message>& m, const std::vector<checkpoint::Mark>&) {
      ++saves;
      last_saved_size = m.size();
    };
    // A real tool that echoes its "text" argument; "stop" asks for a stop first.
    deps.tools.push_back(
        tools::Tool{.def = {"echo", "Echo text", R"({"type":"object","properties":{"text":{"type":"string"}}})"},
                    .summary = [](const tools::Args& a) { return std::string(a.String("text").value_or("")); },
                    .run = [this](const tools::ToolContext&, const tools::Args& a) -> pelk::Result<tools::ToolOutput> {
                      // Ends a run only if the test passed this canceller's token to Run.
                      if (a.String("text") == "stop") canceller.request_stop();
                      return tools::ToolOutput{.content = "echo:" + std::string(a.String("text").value_or("")),
                                               .summary = "echoed"};
                    }});
  }
  // The agent, made from `deps` on first use so a test can adjust them first.
  Agent& agent() {
    // `deps` is moved from here, so a change made to it after the first `agent()` call no longer
    // reaches the agent.
    if (!built_) built_ = std::make_unique<Agent>(std::move(deps));
    return *built_;
  }
  // The index counts requests from 0, so `Body(1)` is what the second turn sent. `at` throws when
  // there were fewer requests, which fails the test.
  json Body(std::size_t i) { return json::parse(fake.Requests().at(i).body); }

 private:
  std::unique_ptr<Agent> built_;
};

// Call ids follow position: the first call is "call0", the second "call1". Tests rely on this to
// match each result to its call.
FakeChat::Reply ToolCalls(std::vector<std::pair<std::string, std::string>> calls) {
  FakeChat::Reply r;
  int i = 0;
  for (auto& [name, args] : calls) {
    r.chunks.push_back(FakeChat::ToolCall(i, "call" + std::to_string(i), name, args));
    ++i;
  }
  r.chunks.push_back(FakeChat::Finish("tool_calls"));
  r.chunks.push_back(FakeChat::Done());
  return r;
}

PELK_THREADED_SUITE(Agent);
TEST(Agent, StreamsTheAnswerAndSavesAfterEveryMessage) {
  Fixture f;
  f.fake.Enqueue({.chunks = {FakeChat::text("Hel"), FakeChat::text("lo"), FakeChat::Usage(5, 2), FakeChat::Done()}});
  ASSERT_TRUE(f.agent().Run({}, "hi"));
  EXPECT_EQ(f.rec->streamed, "Hello");
  ASSERT_EQ(f.agent().MessageCount(), 3u);
  EXPECT_EQ(f.agent().Messages()[2], (protocol::Message{.role = "assistant", .content = "Hello"}));
  // One save for the user message and one for the answer; the system message causes none. The last
  // save therefore sees system, user and assistant, which makes 3.
  EXPECT_EQ(f.saves, 2);
  EXPECT_EQ(f.last_saved_size, 3u);
  auto [usage, requests] = f.agent().UsageSnapshot();
  EXPECT_EQ(usage.total_tokens, 7);
  EXPECT_EQ(requests, 1);
  EXPECT_EQ(f.rec->calls, (std::vector<std::string>{"spin", "stop", "end"}));
}

TEST(Agent, ToolRoundTripReturnsResultsToTheModel) {
  Fixture f;
  // One good call, one unknown tool and one with broken JSON. Each failure becomes the result text
  // of its own call instead of ending the run, so the second request holds system, user, assistant
  // and three tool messages: 6.
  f.fake.Enqueue(ToolCalls({{"echo", R"({"text":"one"})"}, {"nope", "{}"}, {"echo", "{bad"}}));
  f.fake.Enqueue(FakeChat::Stream("done"));
  ASSERT_TRUE(f.agent().Run({}, "go"));
  json sent = f.Body(1)["messages"];
  ASSERT_EQ(sent.size(), 6u);
  EXPECT_EQ(sent[2]["content"], nullptr) << "an answer with only tool calls has no content";
  EXPECT_EQ(sent[2]["tool_calls"].size(), 3u);
  EXPECT_EQ(sent[3], json({{"role", "tool"}, {"content", "echo:one"}, {"tool_call_id", "call0"}}));
  EXPECT_EQ(sent[4]["content"], "Error: CODE1-0107 \u00b7 Unknown tool: nope");
  EXPECT_EQ(sent[5]["content"], "Error: CODE1-0004 \u00b7 The tool arguments are not valid JSON.");
  EXPECT_EQ(f.agent().Messages().back().ContentText(), "done");
  EXPECT_EQ(std::count(f.rec->calls.begin(), f.rec->calls.end(), "start echo one"), 1);
  EXPECT_EQ(std::count(f.rec->calls.begin(), f.rec->calls.end(), "done echoed"), 1);
}

TEST(Agent, TurnLimitStopsWithANotice) {
  Fixture f;
  // The single turn is spent on the request that returns the tool call. The tool still runs, but
  // its result has no turn left to be sent in.
  f.deps.max_turns = 1;
  f.fake.Enqueue(ToolCalls({{"echo", R"({"text":"x"})"}}));
  ASSERT_TRUE(f.agent().Run({}, "loop"));
  EXPECT_EQ(f.fake.Requests().size(), 1u);
  EXPECT_EQ(f.rec->notices.back(), "Stopped after 1 tool turns. Ask to continue if needed.");
  EXPECT_EQ(f.agent().Messages().back().role, "tool") << "the last round's results stay unsent";
}

TEST(Agent, InterruptionMidStreamKeepsThePartialAnswer) {
  Fixture f;
  f.fake.Enqueue({.chunks = {FakeChat::text("partial")}, .stall = true});
  std::stop_source stop;
  // Declared after `f` and `stop`, so it is joined before either is destroyed.
  std::jthread canceller([&] {
    // Once the partial answer has reached the interface, not after a guess.
    EXPECT_TRUE(f.rec->WaitForStreamed("partial"));
    stop.request_stop();
  });
  ASSERT_TRUE(f.agent().Run(stop.get_token(), "hi"));
  EXPECT_EQ(f.agent().Messages().back(), (protocol::Message{.role = "assistant", .content = "partial"}));
  EXPECT_EQ(f.rec->notices.back(), "Interrupted. The partial answer stays in the conversation.");
}

TEST(Agent, InterruptionBetweenToolCallsAnswersEveryCall) {
  Fixture f;
  // The stop arrives while the first of three calls runs. That call keeps its real result, and the
  // other two get a cancellation text under their own ids, so no call in the conversation is left
  // without an answer.
  f.deps.tools[0].run = [&](const tools::ToolContext&, const tools::Args&) -> pelk::Result<tools::ToolOutput> {
    f.canceller.request_stop();
    return tools::ToolOutput{.content = "ran"};
  };
  f.fake.Enqueue(ToolCalls({{"echo", "{}"}, {"echo", "{}"}, {"echo", "{}"}}));
  ASSERT_TRUE(f.agent().Run(f.canceller.get_token(), "go"));
  const auto m = f.agent().Messages();
  ASSERT_EQ(m.size(), 6u);
  EXPECT_EQ(m[3].ContentText(), "ran");
  EXPECT_EQ(m[4], (protocol::Message{
                      .role = "tool", .content = "Cancelled by the user before it ran.", .tool_call_id = "call1"}));
  EXPECT_EQ(m[5].tool_call_id, "call2");
  EXPECT_EQ(f.fake.Requests().size(), 1u);
}

TEST(Agent, ServiceErrorsEndTheRunAndKeepPartialText) {
  Fixture f;
  f.fake.Enqueue(FakeChat::Failure(401, ""));
  auto r = f.agent().Run({}, "hi");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "CODE3-0002");
  // No Done and no stall: the stream simply ends after "half". Nobody asked for a stop, so Run
  // reports an error but still keeps the text.
  f.fake.Enqueue({.chunks = {FakeChat::text("half")}});
  auto cut = f.agent().Run({}, "again");
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().code, "CODE9-0003") << "a cut stream without interruption is an error";
  EXPECT_EQ(f.agent().Messages().back().ContentText(), "half");
}

TEST(Agent, ConcurrentRunFailsAtOnce) {
  Fixture f;
  f.fake.Enqueue({.chunks = {FakeChat::text("slow")}, .stall = true});
  std::stop_source stop;
  Agent& agent = f.agent();
  std::jthread first([&] { (void)agent.Run(stop.get_token(), "one"); });
  // The first run holds the agent from before its request is sent.
  EXPECT_TRUE(f.fake.WaitForRequests(1));
  auto second = agent.Run({}, "two");
  // Must come before the ASSERT, which returns on failure: `first` would then be joined while its
  // stalled run was still waiting for a stop.
  stop.request_stop();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "CODE1-0001 \u00b7 Another agent request is already running.");
}

TEST(Agent, TrimmingDropsTheOldestAndNeverOrphansToolResults) {
  // Two of these exceed the budget on their own.
  std::string big(130'000, 'x');
  struct Case {
    std::vector<protocol::Message> history;
    std::vector<std::string> want_roles;  // of the request sent, after the system message
  };
  // The bulk sits in the arguments of call "a". The second case starts at about 390,000 bytes;
  // dropping this message and both results leaves about 260,000, still over the 240,000 budget,
  // but only four messages remain, so trimming ends there.
  protocol::Message call{.role = "assistant",
                         .tool_calls = {{"a", "function", {"echo", big}}, {"b", "function", {"echo", "{}"}}}};
  const Case cases[] = {
      // Four messages over the budget are sent as they are.
      {{{.role = "user", .content = big}, {.role = "assistant", .content = big}}, {"user", "assistant", "user"}},
      // The call goes with both of its results.
      {{call,
        {.role = "tool", .content = "r1", .tool_call_id = "a"},
        {.role = "tool", .content = "r2", .tool_call_id = "b"},
        {.role = "user", .content = big},
        {.role = "assistant", .content = big}},
       {"user", "assistant", "user"}},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.agent().Resume(c.history);
    // No reply is queued, so this relies on the fake giving an unscripted request an answer Run
    // accepts. What matters is the request body.
    ASSERT_TRUE(f.agent().Run({}, "next"));
    json sent = f.Body(0)["messages"];
    std::vector<std::string> roles;
    for (std::size_t i = 1; i < sent.size(); ++i) roles.push_back(sent[i]["role"]);
    EXPECT_EQ(roles, c.want_roles);
    EXPECT_EQ(sent[0]["content"], "sys");
  }
}

TEST(Agent, ReasoningCitationsAndEffortFallbackNotices) {
  Fixture f;
  f.deps.client = std::make_shared<api::Client>(api::ClientConfig{
      .base_url = f.fake.BaseUrl(), .token = "tok", .model = "m", .reasoning_effort = "high", .show_reasoning = true});
  // The refusal concerns the effort setting, so the same Run tries again and takes the second
  // queued reply.
  f.fake.Enqueue(FakeChat::Failure(400, "", "", "", "reasoning_effort"));
  f.fake.Enqueue(
      {.chunks = {FakeChat::Reasoning("pondering"), FakeChat::text("answer"),
                  FakeChat::Citations({"https://a.test/x\ny", std::string("https://b.test/") + std::string(300, 'z')}),
                  FakeChat::Done()}});
  ASSERT_TRUE(f.agent().Run({}, "q"));
  EXPECT_EQ(f.rec->reasoning, "pondering");
  ASSERT_GE(f.rec->notices.size(), 2u);
  EXPECT_EQ(f.rec->notices[0], "This server does not accept effort yet; continued with the plan default.");
  std::string sources = f.rec->notices[1];
  // The line feed inside the first URL is removed, which keeps each source on one line.
  EXPECT_TRUE(sources.starts_with("Searched the web \u00b7 sources\n  1. https://a.test/xy\n  2. https://b.test/zzz"));
  // The second URL is 15 + 300 = 315 bytes before the cut. Subtracting the position of "2. " and
  // its 3 bytes leaves the URL's length, as nothing follows it.
  EXPECT_EQ(sources.size() - sources.find("2. ") - 3, 200u) << "a long URL is cut to 200 bytes";
  EXPECT_EQ(f.agent().LastCitations().size(), 2u);
}

TEST(Agent, UsageSaturatesAndIgnoresNegativeCounts) {
  Fixture f;
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  // Prompt tokens would reach max + 9 and stay at max; total tokens, 5 + max, do too. The -7 and
  // the -3 requests count as 0, leaving 2 completion tokens and 1 request.
  f.agent().MergeUsage({.prompt_tokens = max - 1, .completion_tokens = -7, .total_tokens = 5}, 1);
  f.agent().MergeUsage({.prompt_tokens = 10, .completion_tokens = 2, .total_tokens = max}, -3);
  auto [usage, requests] = f.agent().UsageSnapshot();
  EXPECT_EQ(usage, (protocol::Usage{max, 2, max}));
  EXPECT_EQ(requests, 1);
}

TEST(Agent, ResumeKeepsTheCurrentSystemPromptAndAddContextSkipsBlanks) {
  Fixture f;
  f.agent().Resume({{.role = "system", .content = "old"}, {.role = "user", .content = "u"}});
  f.agent().AddContext("  \n");
  f.agent().AddContext("ctx");
  ASSERT_EQ(f.agent().MessageCount(), 3u);
  EXPECT_EQ(f.agent().Messages()[0].ContentText(), "sys");
  EXPECT_EQ(f.agent().Messages()[2].ContentText(), "ctx");
}

TEST(Agent, ResumeAnswersToolCallsThatNeverGotTheirResults) {
  Fixture f;
  // Call "b" has no result, as when a session ended midway. Resume adds one, giving system, the
  // three given messages and the new one: 5. Chat services commonly reject a conversation with an
  // unanswered tool call.
  f.agent().Resume(
      {{.role = "user", .content = "go"},
       {.role = "assistant", .tool_calls = {{"a", "function", {"echo", "{}"}}, {"b", "function", {"echo", "{}"}}}},
       {.role = "tool", .content = "done", .tool_call_id = "a"}});
  ASSERT_EQ(f.agent().MessageCount(), 5u);
  EXPECT_EQ(
      f.agent().Messages()[4],
      (protocol::Message{.role = "tool", .content = "Cancelled by the user before it ran.", .tool_call_id = "b"}));
}

}  // namespace
}  // namespace pelk::agent
