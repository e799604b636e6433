/*
 * Runs the client over real loopback connections and checks both what the server received and the
 * turn or error that came back. Tests queue the fake's replies in the order the client's sends
 * will use them, then call StreamChat; with nothing queued, the fake gives a successful answer.
 * Where a test cancels, a second thread requests the stop after an observed event, not after a
 * fixed delay. The final test looks at proxy selection from environment variables and needs no
 * server.
 */
#include "api/client.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

#include "i18n/i18n.hpp"
#include "support/fake_chat.hpp"
#include "support/procfs.hpp"
#include "support/threaded.hpp"
#include "support/wait.hpp"

namespace pelk::api {
namespace {

using nlohmann::json;
using testing::FakeChat;
using namespace std::chrono_literals;

using protocol::Message;
using protocol::ToolCall;
using protocol::ToolDef;
using testing::kPatience;

// A server on 127.0.0.1 that hangs up on every connection it takes: a
// transport failure, which the client retries after a wait.
class HangingUp {
 public:
  // Binds to port 0, so the kernel picks a free port, and getsockname then writes the chosen one
  // back into addr. That keeps runs from colliding on a fixed number.
  HangingUp() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      // A constructor cannot use a fatal assertion, so the failure is recorded and construction
      // goes on.
      ADD_FAILURE() << "cannot listen on 127.0.0.1";
    }
    port_ = ntohs(addr.sin_port);
  }
  ~HangingUp() {
    if (fd_ >= 0) ::close(fd_);
  }
  HangingUp(const HangingUp&) = delete;
  HangingUp& operator=(const HangingUp&) = delete;

  std::string BaseUrl() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }

  /// Takes the next connection and closes it; false when none came in time.
  bool HangUpOnNext() {
    pollfd p{fd_, POLLIN, 0};
    // Polling first bounds the accept: if the client never connects, the result is false after
    // kPatience instead of a test that hangs.
    if (::poll(&p, 1, static_cast<int>(kPatience.count())) != 1) return false;
    int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) return false;
    ::close(conn);
    return true;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

std::vector<Message> Hello() { return {Message{.role = "user", .content = "hi"}}; }

// Effort and web search stay empty and reasoning display off, so a request carries those fields
// only when a test sets them.
ClientConfig Config(std::string base_url, std::string model = "m") {
  return ClientConfig{.base_url = std::move(base_url), .token = "tok", .model = std::move(model)};
}

PELK_THREADED_SUITE(Client);
TEST(Client, SendsTheRequestBodyAndHeaders) {
  FakeChat fake;
  // Two trailing slashes test the trimming of the base URL, since the path expected below has none
  // doubled. The empty model shows that this key is sent even without a value.
  ClientConfig config = Config(fake.BaseUrl() + "//", "");
  config.reasoning_effort = "high";
  config.web_search = "auto";
  config.show_reasoning = true;
  Client c(config);
  std::vector<Message> msgs = {
      Message{.role = "user", .content = "bad \xff byte"},
      Message{.role = "assistant", .tool_calls = {ToolCall{"c1", "function", {"read_file", R"({"path":"a"})"}}}},
      Message{.role = "tool", .content = "data", .tool_call_id = "c1"}};
  auto r = c.StreamChat({}, msgs, {ToolDef{"read_file", "Read a file", R"({"type":"object"})"}});
  ASSERT_TRUE(r.ok()) << r.error->text();
  EXPECT_EQ(r.turn.text, "ok");

  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/v1/chat/completions");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer tok");
  EXPECT_EQ(reqs[0].Header("User-Agent"), "pelk-code/1.4.0 (" + std::string(i18n::Lang()) + ")");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  // The byte 0xff must arrive as U+FFFD, which is EF BF BD in UTF-8, and an assistant message
  // without content as an explicit null. Comparing parsed JSON makes this check independent of key
  // order.
  json want = {
      {"model", ""},
      {"messages",
       {{{"role", "user"}, {"content", "bad \xef\xbf\xbd byte"}},
        {{"role", "assistant"},
         {"content", nullptr},
         {"tool_calls",
          {{{"id", "c1"},
            {"type", "function"},
            {"function", {{"name", "read_file"}, {"arguments", R"({"path":"a"})"}}}}}}},
        {{"role", "tool"}, {"content", "data"}, {"tool_call_id", "c1"}}}},
      {"stream", true},
      {"stream_options", {{"include_usage", true}}},
      {"reasoning_effort", "high"},
      {"web_search", "auto"},
      {"show_reasoning", true},
      {"tools",
       {{{"type", "function"},
         {"function", {{"name", "read_file"}, {"description", "Read a file"}, {"parameters", {{"type", "object"}}}}}}}},
      {"tool_choice", "auto"}};
  EXPECT_EQ(json::parse(reqs[0].body), want);
  // The library's default object type sorts its keys, and "messages" comes before "model". The
  // expected prefix is exactly 12 characters: the brace, the quoted key of 10 and the colon.
  EXPECT_EQ(reqs[0].body.substr(0, 12), R"({"messages":)") << "keys are written in alphabetical order";
}

TEST(Client, LeavesOutEmptyOrOffWebSearchAndEmptyEffort) {
  FakeChat fake;
  // Both values must give the same body, with the field absent; "off" itself is never sent.
  for (const char* web : {"", "off"}) {
    ClientConfig config = Config(fake.BaseUrl());
    config.web_search = web;
    ASSERT_TRUE(Client(config).StreamChat({}, Hello(), {}).ok());
  }
  for (const auto& req : fake.Requests()) {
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
  // The arguments of call 0 come in two fragments, the second with an empty id and name. They have
  // to be joined by index into one call whose arguments form complete JSON.
  fake.Enqueue(
      {.chunks = {FakeChat::Reasoning("thinking"), FakeChat::text("Hel"), FakeChat::text("lo"),
                  FakeChat::ToolCall(0, "id0", "glob", "{\"pattern\":"), FakeChat::ToolCall(0, "", "", "\"*\"}"),
                  FakeChat::Citations({"https://a"}), FakeChat::Usage(7, 3), FakeChat::Done()},
       .gap = 5ms});
  Client c(Config(fake.BaseUrl()));
  std::string reasoning, streamed;
  auto r = c.StreamChat(
      {}, Hello(), {},
      {.text = [&](std::string_view t) { streamed += t; }, .reasoning = [&](std::string_view t) { reasoning += t; }});
  ASSERT_TRUE(r.ok()) << r.error->text();
  EXPECT_EQ(streamed, "Hello");
  EXPECT_EQ(reasoning, "thinking");
  ASSERT_EQ(r.turn.tool_calls.size(), 1u);
  EXPECT_EQ(r.turn.tool_calls[0].function.arguments, R"({"pattern":"*"})");
  EXPECT_EQ(r.turn.citations, std::vector<std::string>{"https://a"});
  // The total of 10 is the sum of the 7 and 3 given to the fake.
  EXPECT_EQ(r.turn.usage, (protocol::Usage{7, 3, 10}));
}

TEST(Client, MapsHttpFailuresToCodes) {
  struct Case {
    FakeChat::Reply reply;
    std::string code, message;
  };
  // The rows for 403 show that a service message, once trimmed, wins over the code, and that the
  // code picks the text only when the message is empty. The two quota rows carry the marker first
  // in the error's code and then in its type. The HTML body is not JSON, so just the status is
  // left to show.
  const std::vector<Case> cases = {
      {FakeChat::Failure(401, "nope"), "CODE3-0002", "The API token was rejected. Run `pelk login` again."},
      {FakeChat::Failure(403, "", "access_blocked"), "CODE5-0001", "Access to Tessoly services is restricted."},
      {FakeChat::Failure(403, " Region blocked ", "access_blocked"), "CODE5-0001", "Region blocked"},
      {FakeChat::Failure(403, ""), "CODE5-0001", "The API refused this request."},
      {FakeChat::Failure(429, "", "insufficient_quota"), "CODE4-0002",
       "Usage limit reached for the current 5-hour or weekly window. Run `/usage` for the exact reset time."},
      {FakeChat::Failure(429, "", "", "insufficient_quota"), "CODE4-0002",
       "Usage limit reached for the current 5-hour or weekly window. Run `/usage` for the exact reset time."},
      {FakeChat::Failure(429, "slow down"), "CODE4-0001", "Rate limited. Wait a moment and try again."},
      {FakeChat::Failure(503, "x"), "CODE6-0001", "The Pelk API is under maintenance. Try again shortly."},
      {FakeChat::Failure(500, "x"), "CODE9-0002", "The model is temporarily unavailable."},
      {FakeChat::Failure(502, "x"), "CODE9-0002", "The model is temporarily unavailable."},
      {FakeChat::Failure(422, "bad model"), "CODE9-0002", "Request failed: bad model"},
      {FakeChat::Failure(422, ""), "CODE9-0002", "Request failed: HTTP 422"},
      {FakeChat::Reply{.status = 400, .body = "<html>"}, "CODE9-0002", "Request failed: HTTP 400"},
  };
  FakeChat fake;
  // One client can serve all the rows because each uses up exactly one reply: Do does not repeat
  // an HTTP status, and with no effort configured the 400 and 422 rows are not sent again.
  Client c(Config(fake.BaseUrl()));
  for (const Case& tc : cases) {
    fake.Enqueue(tc.reply);
    auto r = c.StreamChat({}, Hello(), {});
    ASSERT_FALSE(r.ok()) << tc.message;
    EXPECT_EQ(r.error->code, tc.code) << tc.message;
    EXPECT_EQ(r.error->message, tc.message);
  }
}

TEST(Client, RetriesOnceWithoutTheEffortAndReportsTheFallbackOnce) {
  FakeChat fake;
  // The message does not name the field, so recognition rests on the parameter alone, and its
  // mixed case checks that case is ignored.
  fake.Enqueue(FakeChat::Failure(400, "unknown field", "", "", "Reasoning_Effort"));
  ClientConfig config = Config(fake.BaseUrl());
  config.reasoning_effort = "max";
  Client c(config);
  auto first = c.StreamChat({}, Hello(), {});
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE(first.effort_fallback);
  // Nothing is queued for this call either. It must leave the effort out from the start, because
  // the client remembers the rejection.
  auto second = c.StreamChat({}, Hello(), {});
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(second.effort_fallback);
  auto reqs = fake.Requests();
  // Three requests are the rejected one, its repeat and the second call; a client that forgot
  // would still send the effort in the last.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_TRUE(json::parse(reqs[0].body).contains("reasoning_effort"));
  EXPECT_FALSE(json::parse(reqs[1].body).contains("reasoning_effort"));
  EXPECT_FALSE(json::parse(reqs[2].body).contains("reasoning_effort"));
}

TEST(Client, EffortRejectionRetryFailureIsMappedFromTheRetry) {
  FakeChat fake;
  // This rejection is recognised from the message, as no parameter is given.
  fake.Enqueue(FakeChat::Failure(422, "reasoning_effort is not supported"));
  // Answers the repeat without the effort. Its 429 decides the reported code, and as the repeat
  // failed, no fallback is reported.
  fake.Enqueue(FakeChat::Failure(429, "busy"));
  ClientConfig config = Config(fake.BaseUrl());
  config.reasoning_effort = "low";
  Client c(config);
  auto r = c.StreamChat({}, Hello(), {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->code, "CODE4-0001");
  EXPECT_FALSE(r.effort_fallback);
}

TEST(Client, UnreachableAfterThreeAttempts) {
  int port;
  {
    FakeChat probe;
    port = probe.Port();
  }  // a port nothing listens on any more
  Client c(Config("http://127.0.0.1:" + std::to_string(port) + "/v1"));
  auto start = std::chrono::steady_clock::now();
  auto r = c.StreamChat({}, Hello(), {});
  // Just a lower bound is checked: 700 + 1,400 = 2,100 ms of waiting, to which the connection
  // attempts and scheduling add an unknown amount.
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->text(), "CODE9-0001 \u00b7 127.0.0.1 is unreachable. Check your connection.");
  EXPECT_GE(waited, 2100ms) << "waits 700 ms and 1,400 ms between attempts";
}

TEST(Client, CancellingDuringTheRetryWaitEndsAtOnce) {
  HangingUp server;
  Client c(Config(server.BaseUrl()));
  std::stop_source stop;
  // Taken before the thread starts, because the same call inside the lambda would return the
  // canceller's own id.
  const pid_t client_thread = ::gettid();
  // Declared after the server and the stop source, so it is destroyed, and thereby joined, before
  // the objects its lambda refers to.
  std::jthread canceller([&] {
    // The first attempt fails when its connection is closed, and the client
    // then sleeps before the next: the cancellation is sent into that sleep.
    // Were it to come before or after (a later attempt waits for an answer
    // this server never gives), the outcome would be the same.
    EXPECT_TRUE(server.HangUpOnNext());
    (void)testing::WaitUntilWaiting(client_thread);
    stop.request_stop();
  });
  auto r = c.StreamChat(stop.get_token(), Hello(), {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->code, "CODE9-0003");
  EXPECT_EQ(r.error->message, "Interrupted.");
}

TEST(Client, CancellationEndsABlockedStreamAndKeepsThePartialAnswer) {
  FakeChat fake;
  // The stall keeps the connection open after the one chunk, so the stream neither ends nor fails
  // by itself and the stop has to end it.
  fake.Enqueue({.chunks = {FakeChat::text("partial")}, .stall = true});
  Client c(Config(fake.BaseUrl()));
  std::stop_source stop;
  // Notified from the text sink on the client's thread, so the stop cannot come before the partial
  // text was delivered and the check on it holds.
  testing::Notification partial_seen;
  std::jthread canceller([&] {
    EXPECT_TRUE(partial_seen.WaitFor());
    // The fake has nothing more to send: the read is blocked, or about to be.
    stop.request_stop();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = c.StreamChat(stop.get_token(), Hello(), {}, {.text = [&](std::string_view) { partial_seen.Notify(); }});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->code, "CODE9-0003");
  EXPECT_EQ(r.error->message, "Interrupted.");
  EXPECT_EQ(r.turn.text, "partial");
  // The limit is the default 120 s, so finishing within 60 s shows that the stop ended the read
  // and not the watchdog.
  EXPECT_LT(std::chrono::steady_clock::now() - start, c.config().stream_idle_timeout / 2)
      << "the stalled read must not wait for the idle limit";
}

TEST(Client, IdleStreamIsCutButKeepAlivesKeepItOpen) {
  FakeChat fake;
  // With no stop requested, silence after this chunk can only end through the idle limit, and the
  // text received before it must survive in the turn.
  fake.Enqueue({.chunks = {FakeChat::text("so far")}, .stall = true});
  ClientConfig config = Config(fake.BaseUrl());
  // Keep-alives come twenty times as often as the limit, so a slow machine
  // cannot stretch a gap past it.
  config.stream_idle_timeout = 1s;
  Client c(config);
  auto r = c.StreamChat({}, Hello(), {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->text(), "CODE9-0003 \u00b7 The response stopped sending data. The request was ended; try again.");
  EXPECT_EQ(r.turn.text, "so far");

  // A line that starts with a colon is a comment in server-sent events: it brings no text but must
  // still move the deadline. Thirty of them at 50 ms take 1,500 ms against a limit of 1,000 ms, so
  // the late text arrives only if they count as activity.
  std::vector<std::string> pings(30, ": keep-alive\n");  // half as long again as the limit
  pings.push_back(FakeChat::text("late"));
  pings.push_back(FakeChat::Done());
  fake.Enqueue({.chunks = pings, .gap = 50ms});
  auto kept = c.StreamChat({}, Hello(), {});
  ASSERT_TRUE(kept.ok()) << kept.error->text();
  EXPECT_EQ(kept.turn.text, "late");
}

TEST(Client, LateResponseHeadersCountAsATransportFailure) {
  FakeChat fake;
  // Headers that never come while the test runs (the fake ends the wait when it goes).
  for (int i = 0; i < 3; ++i) fake.Enqueue({.body = "{}", .header_delay = kPatience});
  // The short timeout keeps the test near 2.7 s: three timeouts of 200 ms plus 2,100 ms of retry
  // waits.
  Client c(Config(fake.BaseUrl()), std::make_shared<HttpTransport>(HttpSettings{.header_timeout = 200ms}));
  auto r = c.StreamChat({}, Hello(), {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->code, "CODE9-0001");
  EXPECT_EQ(fake.Requests().size(), 3u);
}

TEST(Client, StreamCutShortWithoutDone) {
  FakeChat fake;
  // With neither an end marker nor a stall, the connection simply closes after the text. The
  // response had already begun with a 200, so the call is not repeated, and the turn keeps "half"
  // beside the error.
  fake.Enqueue({.chunks = {FakeChat::text("half")}});
  Client c(Config(fake.BaseUrl()));
  auto r = c.StreamChat({}, Hello(), {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->text(), "CODE9-0003 \u00b7 The response stream was cut short.");
  EXPECT_EQ(r.turn.text, "half");
}

TEST(Proxy, UpperAndLowerCaseVariablesButNeverLoopback) {
  ::setenv("HTTPS_PROXY", "http://proxy:3128", 1);
  ::setenv("http_proxy", "http://lower:8080", 1);
  // The scheme selects the variable, and the two are set in different case to cover both
  // spellings.
  EXPECT_EQ(ProxyFor("https://api.example.test/v1"), "http://proxy:3128");
  EXPECT_EQ(ProxyFor("http://api.example.test/v1"), "http://lower:8080");
  // Loopback addresses bypass the proxy although http_proxy is set, so a proxy in the environment
  // does not divert the tests above from their local servers.
  EXPECT_EQ(ProxyFor("http://127.0.0.1:9/v1"), "");
  EXPECT_EQ(ProxyFor("http://localhost:9/v1"), "");
  ::unsetenv("HTTPS_PROXY");
  ::unsetenv("http_proxy");
  // The same address gave a proxy a moment ago, so this also shows that the environment is read at
  // each lookup and not cached.
  EXPECT_EQ(ProxyFor("https://api.example.test/v1"), "");
}

}  // namespace
}  // namespace pelk::api
