#include "api/client.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

#include "i18n/i18n.hpp"
#include "support/fake_chat.hpp"

namespace pelk::api {
namespace {

using nlohmann::json;
using testing::FakeChat;
using namespace std::chrono_literals;

std::vector<Message> hello() { return {Message{.role = "user", .content = "hi"}}; }

TEST(Client, SendsTheRequestBodyAndHeaders) {
  FakeChat fake;
  Client c(fake.baseURL() + "//", "tok", "");
  c.ReasoningEffort = "high";
  c.WebSearch = "auto";
  c.ShowReasoning = true;
  std::vector<Message> msgs = {
      Message{.role = "user", .content = "bad \xff byte"},
      Message{.role = "assistant", .tool_calls = {ToolCall{"c1", "function", {"read_file", R"({"path":"a"})"}}}},
      Message{.role = "tool", .content = "data", .tool_call_id = "c1"}};
  auto r = c.StreamChat({}, msgs, {ToolDef{"read_file", "Read a file", R"({"type":"object"})"}});
  ASSERT_TRUE(r.ok()) << r.error->text();
  EXPECT_EQ(r.turn.text, "ok");

  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/v1/chat/completions");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer tok");
  EXPECT_EQ(reqs[0].header("User-Agent"), "pelk-code/1.4.0 (" + std::string(i18n::Lang()) + ")");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  json want = {
      {"model", ""},
      {"messages",
       {{{"role", "user"}, {"content", "bad \xef\xbf\xbd byte"}},
        {{"role", "assistant"},
         {"content", nullptr},
         {"tool_calls", {{{"id", "c1"}, {"type", "function"}, {"function", {{"name", "read_file"}, {"arguments", R"({"path":"a"})"}}}}}}},
        {{"role", "tool"}, {"content", "data"}, {"tool_call_id", "c1"}}}},
      {"stream", true},
      {"stream_options", {{"include_usage", true}}},
      {"reasoning_effort", "high"},
      {"web_search", "auto"},
      {"show_reasoning", true},
      {"tools", {{{"type", "function"}, {"function", {{"name", "read_file"}, {"description", "Read a file"}, {"parameters", {{"type", "object"}}}}}}}},
      {"tool_choice", "auto"}};
  EXPECT_EQ(json::parse(reqs[0].body), want);
  EXPECT_EQ(reqs[0].body.substr(0, 12), R"({"messages":)") << "keys are written in alphabetical order";
}

TEST(Client, LeavesOutEmptyOrOffWebSearchAndEmptyEffort) {
  FakeChat fake;
  Client c(fake.baseURL(), "tok", "m");
  for (const char* web : {"", "off"}) {
    c.WebSearch = web;
    ASSERT_TRUE(c.StreamChat({}, hello(), {}).ok());
  }
  for (const auto& req : fake.requests()) {
    json body = json::parse(req.body);
    EXPECT_FALSE(body.contains("web_search"));
    EXPECT_FALSE(body.contains("reasoning_effort"));
    EXPECT_FALSE(body.contains("tools"));
    EXPECT_FALSE(body.contains("tool_choice"));
    EXPECT_FALSE(body.contains("show_reasoning"));
  }
}

TEST(Client, StreamsTextReasoningAndToolCallsOverHttp) {
  FakeChat fake;
  fake.enqueue({.chunks = {FakeChat::reasoning("thinking"), FakeChat::text("Hel"), FakeChat::text("lo"),
                           FakeChat::toolCall(0, "id0", "glob", "{\"pattern\":"), FakeChat::toolCall(0, "", "", "\"*\"}"),
                           FakeChat::citations({"https://a"}), FakeChat::usage(7, 3), FakeChat::done()},
                .gap = 5ms});
  Client c(fake.baseURL(), "tok", "m");
  std::string reasoning, streamed;
  c.ReasoningSink = [&](std::string_view t) { reasoning += t; };
  auto r = c.StreamChat({}, hello(), {}, [&](std::string_view t) { streamed += t; });
  ASSERT_TRUE(r.ok()) << r.error->text();
  EXPECT_EQ(streamed, "Hello");
  EXPECT_EQ(reasoning, "thinking");
  ASSERT_EQ(r.turn.tool_calls.size(), 1u);
  EXPECT_EQ(r.turn.tool_calls[0].function.arguments, R"({"pattern":"*"})");
  EXPECT_EQ(r.turn.citations, std::vector<std::string>{"https://a"});
  EXPECT_EQ(r.turn.usage, (Usage{7, 3, 10}));
}

TEST(Client, MapsHttpFailuresToCodes) {
  struct Case {
    FakeChat::Reply reply;
    std::string code, message;
  };
  const std::vector<Case> cases = {
      {FakeChat::failure(401, "nope"), "CODE3-0002", "The API token was rejected. Run `pelk login` again."},
      {FakeChat::failure(403, "", "access_blocked"), "CODE5-0001", "Access to Tessoly services is restricted."},
      {FakeChat::failure(403, " Region blocked ", "access_blocked"), "CODE5-0001", "Region blocked"},
      {FakeChat::failure(403, ""), "CODE5-0001", "The API refused this request."},
      {FakeChat::failure(429, "", "insufficient_quota"), "CODE4-0002",
       "Usage limit reached for the current 5-hour or weekly window. Run `/usage` for the exact reset time."},
      {FakeChat::failure(429, "", "", "insufficient_quota"), "CODE4-0002",
       "Usage limit reached for the current 5-hour or weekly window. Run `/usage` for the exact reset time."},
      {FakeChat::failure(429, "slow down"), "CODE4-0001", "Rate limited. Wait a moment and try again."},
      {FakeChat::failure(503, "x"), "CODE6-0001", "The Pelk API is under maintenance. Try again shortly."},
      {FakeChat::failure(500, "x"), "CODE9-0002", "The model is temporarily unavailable."},
      {FakeChat::failure(502, "x"), "CODE9-0002", "The model is temporarily unavailable."},
      {FakeChat::failure(422, "bad model"), "CODE9-0002", "Request failed: bad model"},
      {FakeChat::failure(422, ""), "CODE9-0002", "Request failed: HTTP 422"},
      {FakeChat::Reply{.status = 400, .body = "<html>"}, "CODE9-0002", "Request failed: HTTP 400"},
  };
  FakeChat fake;
  Client c(fake.baseURL(), "tok", "m");
  for (const Case& tc : cases) {
    fake.enqueue(tc.reply);
    auto r = c.StreamChat({}, hello(), {});
    ASSERT_FALSE(r.ok()) << tc.message;
    EXPECT_EQ(r.error->code, tc.code) << tc.message;
    EXPECT_EQ(r.error->message, tc.message);
  }
}

TEST(Client, RetriesOnceWithoutTheEffortAndReportsTheFallbackOnce) {
  FakeChat fake;
  fake.enqueue(FakeChat::failure(400, "unknown field", "", "", "Reasoning_Effort"));
  Client c(fake.baseURL(), "tok", "m");
  c.ReasoningEffort = "max";
  ASSERT_TRUE(c.StreamChat({}, hello(), {}).ok());
  EXPECT_TRUE(c.ConsumeEffortFallback());
  EXPECT_FALSE(c.ConsumeEffortFallback());
  ASSERT_TRUE(c.StreamChat({}, hello(), {}).ok());
  EXPECT_FALSE(c.ConsumeEffortFallback());
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_TRUE(json::parse(reqs[0].body).contains("reasoning_effort"));
  EXPECT_FALSE(json::parse(reqs[1].body).contains("reasoning_effort"));
  EXPECT_FALSE(json::parse(reqs[2].body).contains("reasoning_effort"));
}

TEST(Client, EffortRejectionRetryFailureIsMappedFromTheRetry) {
  FakeChat fake;
  fake.enqueue(FakeChat::failure(422, "reasoning_effort is not supported"));
  fake.enqueue(FakeChat::failure(429, "busy"));
  Client c(fake.baseURL(), "tok", "m");
  c.ReasoningEffort = "low";
  auto r = c.StreamChat({}, hello(), {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->code, "CODE4-0001");
  EXPECT_FALSE(c.ConsumeEffortFallback());
}

TEST(Client, UnreachableAfterThreeAttempts) {
  int port;
  { FakeChat probe; port = probe.port(); }  // a port nothing listens on any more
  Client c("http://127.0.0.1:" + std::to_string(port) + "/v1", "tok", "m");
  auto start = std::chrono::steady_clock::now();
  auto r = c.StreamChat({}, hello(), {});
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->text(), "CODE9-0001 \u00b7 127.0.0.1 is unreachable. Check your connection.");
  EXPECT_GE(waited, 2100ms) << "waits 700 ms and 1,400 ms between attempts";
}

TEST(Client, CancellingDuringTheRetryWaitEndsAtOnce) {
  int port;
  { FakeChat probe; port = probe.port(); }
  Client c("http://127.0.0.1:" + std::to_string(port) + "/v1", "tok", "m");
  std::stop_source stop;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  auto r = c.StreamChat(stop.get_token(), hello(), {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->code, "CODE9-0003");
  EXPECT_EQ(r.error->message, "Interrupted.");
}

TEST(Client, CancellationEndsABlockedStreamAndKeepsThePartialAnswer) {
  FakeChat fake;
  fake.enqueue({.chunks = {FakeChat::text("partial")}, .stall = true});
  Client c(fake.baseURL(), "tok", "m");
  std::stop_source stop;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(300ms);
    stop.request_stop();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = c.StreamChat(stop.get_token(), hello(), {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->code, "CODE9-0003");
  EXPECT_EQ(r.error->message, "Interrupted.");
  EXPECT_EQ(r.turn.text, "partial");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "the stalled read must not wait for the idle limit";
}

TEST(Client, IdleStreamIsCutButKeepAlivesKeepItOpen) {
  FakeChat fake;
  fake.enqueue({.chunks = {FakeChat::text("so far")}, .stall = true});
  Client c(fake.baseURL(), "tok", "m");
  c.StreamIdleTimeout = 300ms;
  auto r = c.StreamChat({}, hello(), {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->text(),
            "CODE9-0003 \u00b7 The response stopped sending data. The request was ended; try again.");
  EXPECT_EQ(r.turn.text, "so far");

  std::vector<std::string> pings(8, ": keep-alive\n");
  pings.push_back(FakeChat::text("late"));
  pings.push_back(FakeChat::done());
  fake.enqueue({.chunks = pings, .gap = 100ms});
  auto kept = c.StreamChat({}, hello(), {});
  ASSERT_TRUE(kept.ok()) << kept.error->text();
  EXPECT_EQ(kept.turn.text, "late");
}

TEST(Client, LateResponseHeadersCountAsATransportFailure) {
  FakeChat fake;
  for (int i = 0; i < 3; ++i) fake.enqueue({.body = "{}", .header_delay = 2s});
  Client c(fake.baseURL(), "tok", "m", std::make_shared<HttpTransport>(HttpSettings{.header_timeout = 200ms}));
  auto r = c.StreamChat({}, hello(), {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->code, "CODE9-0001");
  EXPECT_EQ(fake.requests().size(), 3u);
}

TEST(Client, StreamCutShortWithoutDone) {
  FakeChat fake;
  fake.enqueue({.chunks = {FakeChat::text("half")}});
  Client c(fake.baseURL(), "tok", "m");
  auto r = c.StreamChat({}, hello(), {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->text(), "CODE9-0003 \u00b7 The response stream was cut short.");
  EXPECT_EQ(r.turn.text, "half");
}

TEST(Proxy, UpperAndLowerCaseVariablesButNeverLoopback) {
  ::setenv("HTTPS_PROXY", "http://proxy:3128", 1);
  ::setenv("http_proxy", "http://lower:8080", 1);
  EXPECT_EQ(ProxyFor("https://api.example.test/v1"), "http://proxy:3128");
  EXPECT_EQ(ProxyFor("http://api.example.test/v1"), "http://lower:8080");
  EXPECT_EQ(ProxyFor("http://127.0.0.1:9/v1"), "");
  EXPECT_EQ(ProxyFor("http://localhost:9/v1"), "");
  ::unsetenv("HTTPS_PROXY");
  ::unsetenv("http_proxy");
  EXPECT_EQ(ProxyFor("https://api.example.test/v1"), "");
}

}  // namespace
}  // namespace pelk::api
