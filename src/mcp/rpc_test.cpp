/*
 * Exercises the MCP client at three levels: message functions on literal text, the client over
 * pipes against the program at PELK_FAKE_MCP, and the client over HTTP against a server on a
 * thread of this process. An argument passed to the child chooses its behaviour, and a callback
 * chooses that of the HTTP server. Tests often call ListTools or CallTool directly, because the
 * client does its handshake on first use. Failures are judged by the coded error on top and by the
 * chain of causes beneath it, which CauseText flattens into one string.
 */
#include "mcp/rpc.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "mcp/http.hpp"
#include "mcp/stdio.hpp"
#include "mcp/transport.hpp"
#include "support/http_server.hpp"
#include "support/process.hpp"
#include "support/threaded.hpp"

namespace pelk::mcp {
namespace {

using detail::json;

// Starts at the first cause, so the message of `e` itself is left out. Causes run from outermost
// to innermost: a cause "a" that has a cause "b" gives "a / b", and an error without a cause gives
// the empty string.
std::string CauseText(const Error& e) {
  std::string out;
  for (const Error* c = e.cause.get(); c != nullptr; c = c->cause.get()) out += (out.empty() ? "" : " / ") + c->message;
  return out;
}

// `mode` is the child's only argument. `env` becomes the server's configured variables, which is
// also how tests hand the child file paths such as FAKE_MCP_PID_FILE.
ServerConfig Fake(const std::string& mode, std::map<std::string, std::string> env = {}) {
  return {.command = PELK_FAKE_MCP, .args = {mode}, .env = std::move(env)};
}

// A result without blocks gives the empty string, so a comparison never indexes into an empty
// vector.
std::string FirstText(const CallResult& r) { return r.content.empty() ? "" : r.content[0].text; }

// --- message rules ------------------------------------------------------------------

PELK_THREADED_SUITE(McpRpc);
// The id must come back with its JSON type intact, be it a string, a number or an object. The last
// case asks for ping, which otherwise succeeds, to show that a wrong version outranks a known
// method.
TEST(McpRpc, AnswersToServerRequests) {
  // Uses EXPECT because a gtest ASSERT returns without a value, which does not compile in a lambda
  // that returns json.
  auto ask = [](std::string_view text) {
    auto m = detail::ParseMessage(text);
    EXPECT_TRUE(m) << text;
    return json::parse(detail::AnswerServerRequest(*m));
  };
  EXPECT_EQ(ask(R"({"jsonrpc":"2.0","id":"a","method":"ping"})"),
            json::parse(R"({"jsonrpc":"2.0","id":"a","result":{}})"));
  EXPECT_EQ(ask(R"({"jsonrpc":"2.0","id":7,"method":"sampling/createMessage","params":{}})"),
            json::parse(R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"Method not found"}})"));
  EXPECT_EQ(ask(R"({"jsonrpc":"1.0","id":{"x":1},"method":"ping"})"),
            json::parse(R"({"jsonrpc":"2.0","id":{"x":1},"error":{"code":-32600,"message":"Invalid Request"}})"));
}

// Two stages are tested apart: ResponseResult judges messages that parsed, while ParseMessage
// alone refuses malformed ones. A wrong or absent version string therefore passes the first stage
// and fails in the second.
TEST(McpRpc, ResponseChecks) {
  struct Case {
    std::string text;
    std::string want;  // the result's JSON, or "!" followed by the error
  };
  // The awaited id is the integer 3, and neither "3" nor 3.0 matches it. A null result counts as
  // an answer, whereas a message with neither result nor error does not.
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":3,"result":{"a":1}})", R"({"a":1})"},
      {R"({"jsonrpc":"2.0","id":3,"result":null})", "null"},
      {R"({"jsonrpc":"2.0","id":"3","result":{}})", "!unexpected JSON-RPC response id"},
      {R"({"jsonrpc":"2.0","id":3.0,"result":{}})", "!unexpected JSON-RPC response id"},
      {R"({"jsonrpc":"2.0","id":4,"result":{}})", "!unexpected JSON-RPC response id"},
      {R"({"id":3,"result":{}})", "!invalid JSON-RPC version"},
      {R"({"jsonrpc":"2.0","id":3,"error":{"code":-32000,"message":"boom"}})", "!JSON-RPC -32000: boom"},
      {R"({"jsonrpc":"2.0","id":3})", "!missing JSON-RPC result"},
  };
  for (const Case& c : cases) {
    auto m = detail::ParseMessage(c.text);
    ASSERT_TRUE(m) << c.text;
    auto r = detail::ResponseResult(*m, 3);
    // dump() writes compact JSON, so the expected texts contain no blanks. No JSON text begins
    // with "!", which keeps an error from being mistaken for a result.
    EXPECT_EQ(r ? r->dump() : "!" + r.error().message, c.want) << c.text;
  }
  // Members of the wrong type are refused at parsing: a numeric version, a fractional error code,
  // and a top level that is not an object.
  EXPECT_FALSE(detail::ParseMessage(R"({"jsonrpc":2})"));
  EXPECT_FALSE(detail::ParseMessage(R"({"error":{"code":1.5}})"));
  EXPECT_FALSE(detail::ParseMessage(R"([1])"));
  EXPECT_FALSE(detail::ParseMessage(R"({"id":1} trailing)"));
  // The same text was refused one line earlier; passing true makes the parser accept what follows
  // the first JSON value.
  EXPECT_TRUE(detail::ParseMessage(R"({"id":1} trailing)", true));
}

// The kind of an error decides between unreachable and protocol error. An error with no kind falls
// through to CODE9-0021, and one that already has a code keeps it.
TEST(McpRpc, WrapProtocolSortsFailures) {
  auto code = [](Error e) { return std::string(errdefs::CodeOf(WrapProtocol("s", e))); };
  EXPECT_EQ(code(errdefs::Plain("x", errdefs::kind::kCancelled)), "CODE9-0020");
  EXPECT_EQ(code(errdefs::Plain("x", errdefs::kind::kTimeout)), "CODE9-0020");
  EXPECT_EQ(code(errdefs::Plain("x", detail::kind::kEndOfStream)), "CODE9-0020");
  EXPECT_EQ(code(errdefs::Plain("x", detail::kind::kNetwork)), "CODE9-0020");
  EXPECT_EQ(code(errdefs::Plain("unexpected JSON-RPC response id")), "CODE9-0021");
  EXPECT_EQ(code(errdefs::New("CODE1-0020", "kept")), "CODE1-0020");
  EXPECT_EQ(WrapProtocol("s", errdefs::Plain("x")).text(),
            "CODE9-0021 \u00b7 MCP server s sent an invalid protocol response.");
}

// The answer is the lower-cased type with its parameters and outer blanks removed. A bare word
// such as "text" passes, but a slash needs something on both sides. Parameters are still checked
// though dropped: one without "=" or a repeated name rejects the whole value, while a trailing
// semicolon is allowed.
TEST(McpRpc, MediaTypes) {
  EXPECT_EQ(detail::MediaType("application/json"), "application/json");
  EXPECT_EQ(detail::MediaType(" Text/Event-Stream ; charset=utf-8"), "text/event-stream");
  EXPECT_EQ(detail::MediaType("application/json; charset=\"utf-8\";"), "application/json");
  EXPECT_EQ(detail::MediaType("text"), "text");
  for (const char* bad : {"", "text/", "/json", "a/b/c", "application/json; charset", "a/b; x=1; x=2", "a b/c"}) {
    EXPECT_FALSE(detail::MediaType(bad)) << bad;
  }
}

TEST(McpRpc, ServersGetOnlyAllowlistedVariables) {
  auto has = [](const std::vector<std::string>& env, const std::string& entry) {
    return std::find(env.begin(), env.end(), entry) != env.end();
  };
  ::setenv("PELK_T_SECRET_KEY", "s3cret", 1);
  ::setenv("LANG", "fr_FR.UTF-8", 1);
  // The configured "lang" must displace the inherited LANG although the case differs. Configured
  // entries come last in byte order, not in the order written here: "EXTRA" precedes "lang"
  // because capitals sort before small letters.
  auto env = detail::MergedEnvironment({{"lang", "C"}, {"EXTRA", "1"}});
  ::unsetenv("PELK_T_SECRET_KEY");
  EXPECT_TRUE(has(env, std::string("PATH=") + std::getenv("PATH")));
  EXPECT_FALSE(has(env, "LANG=fr_FR.UTF-8")) << "replaced by the server's own value, whatever its case";
  EXPECT_FALSE(has(env, "PELK_T_SECRET_KEY=s3cret"));
  // size() is unsigned, so with fewer than two entries the index below would wrap around to a huge
  // number.
  ASSERT_GE(env.size(), 2u);
  EXPECT_EQ(env[env.size() - 2], "EXTRA=1");
  EXPECT_EQ(env.back(), "lang=C");
}

// --- standard I/O, against the scripted server ------------------------------------

PELK_THREADED_SUITE(McpStdio);
// Follows one connection through its whole life: the first ListTools brings it up, calls reuse it,
// and Close ends it for good.
TEST(McpStdio, HandshakeListAndCall) {
  testing::TempDir ws;
  Client c("fake", Fake("ok"), ws.Path());
  auto tools = c.ListTools({});
  ASSERT_TRUE(tools) << tools.error().text() << " / " << CauseText(tools.error());
  ASSERT_EQ(tools->size(), 4u);
  EXPECT_EQ((*tools)[0].name, "echo");
  EXPECT_EQ((*tools)[3].name, "noschema");
  // The server lists this tool without a schema, so the client has to supply that of an empty
  // object.
  EXPECT_EQ(json::parse((*tools)[3].input_schema), json::parse(R"({"type":"object","properties":{}})"));
  EXPECT_TRUE(c.IsInitialized());
  EXPECT_EQ(c.ServerInfo(), "fake 0.1");
  auto r = c.CallTool({}, "echo", json{{"msg", "héllo"}});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(json::parse(FirstText(*r)), json::parse(R"({"msg":"héllo"})"));
  EXPECT_FALSE(r->is_error);
  EXPECT_EQ(json::parse(r->content[0].raw)["type"], "text");
  // A tool the server does not know is still a valid answer: the call succeeds and is_error
  // carries the bad news. The null argument also covers the case where the client sends an empty
  // object.
  auto unknown = c.CallTool({}, "nope", nullptr);
  ASSERT_TRUE(unknown);
  EXPECT_TRUE(unknown->is_error);
  ASSERT_TRUE(c.Close());
  // Unlike a dropped connection, a closed client does not reconnect on the next use.
  auto closed = c.ListTools({});
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().text(), "CODE9-0020 \u00b7 MCP server fake is unavailable.");
}

// A refused handshake must also end the child. The process is checked while `c` is still alive, so
// its destructor cannot be what ended it.
TEST(McpStdio, RefusedHandshakesEndTheServer) {
  for (const char* mode : {"version", "no-tools"}) {
    testing::TempDir ws;
    const std::string pid_file = ws.Path() + "/pid";
    Client c("fake", Fake(mode, {{"FAKE_MCP_PID_FILE", pid_file}}), ws.Path());
    auto r = c.Initialize({});
    ASSERT_FALSE(r) << mode;
    EXPECT_EQ(r.error().text(), "CODE9-0021 \u00b7 MCP server fake sent an invalid protocol response.") << mode;
    int pid = 0;
    std::ifstream(pid_file) >> pid;
    // If the file could not be read, pid is 0, and kill(0, 0) would address this process's own
    // group and succeed.
    ASSERT_GT(pid, 0);
    // Signal 0 delivers nothing and only asks whether the process exists. A zombie still counts as
    // existing, so the child must have been reaped too.
    EXPECT_EQ(::kill(pid, 0), -1) << mode << ": the server process is gone";
    EXPECT_FALSE(c.IsInitialized());
  }
}

// One violation fails the whole list; no partial list is returned. The paged mode at the end is
// the counterpart, where a valid list spread over pages arrives complete and in order.
TEST(McpStdio, ToolListViolationsDiscardTheList) {
  for (const char* mode : {"repeat-cursor", "many", "no-tools-member", "blank-name", "duplicate", "array-schema"}) {
    testing::TempDir ws;
    Client c("fake", Fake(mode), ws.Path());
    auto r = c.ListTools({});
    ASSERT_FALSE(r) << mode;
    EXPECT_EQ(errdefs::CodeOf(r.error()), "CODE9-0021") << mode;
  }
  testing::TempDir ws;
  Client c("fake", Fake("paged"), ws.Path());
  auto r = c.ListTools({});
  ASSERT_TRUE(r) << CauseText(r.error());
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[2].name, "three");
}

// Each of these tools makes the server send a request of its own before it answers the call. The
// text it returns is the reply it got from the client, so the test sees exactly what was sent.
TEST(McpStdio, ServerRequestsDuringACallAreAnswered) {
  testing::TempDir ws;
  Client c("fake", Fake("ok"), ws.Path());
  struct Case {
    const char* tool;
    const char* answer;
  };
  const Case cases[] = {
      {"ping", R"({"jsonrpc":"2.0","id":"srv-ping","result":{}})"},
      {"sample", R"({"jsonrpc":"2.0","id":"srv-sample","error":{"code":-32601,"message":"Method not found"}})"},
      {"bad-version-request",
       R"({"jsonrpc":"2.0","id":"srv-bad-version-request","error":{"code":-32600,"message":"Invalid Request"}})"},
  };
  for (const Case& tc : cases) {
    auto r = c.CallTool({}, tc.tool, json::object());
    ASSERT_TRUE(r) << tc.tool << ": " << CauseText(r.error());
    EXPECT_EQ(json::parse(FirstText(*r)), json::parse(tc.answer)) << tc.tool;
  }
}

// Each failure must cost only the call that met it. The same client is used throughout, so each
// round starts on the connection that the echo of the previous round opened.
TEST(McpStdio, BrokenServersFailTheCallAndReconnectOnNextUse) {
  testing::TempDir ws;
  Client c("fake", Fake("ok"), ws.Path());
  struct Case {
    const char* tool;
    std::string cause;
  };
  const Case cases[] = {{"exit", "end of stream"},
                        {"big-line", "a server output line is longer than 4 MiB"},
                        {"bogus-id", "unexpected JSON-RPC response id"}};
  for (const Case& tc : cases) {
    auto r = c.CallTool({}, tc.tool, json::object());
    ASSERT_FALSE(r) << tc.tool;
    // CallTool reports CODE9-0022 even for an ended stream, which WrapProtocol alone would turn
    // into CODE9-0020. The reason is found only in the cause.
    EXPECT_EQ(r.error().text(), "CODE9-0022 \u00b7 An MCP tool from server fake failed.") << tc.tool;
    EXPECT_EQ(CauseText(r.error()), tc.cause) << tc.tool;
    EXPECT_FALSE(c.IsInitialized()) << tc.tool << ": the connection was dropped";
    // No Initialize is needed here: the call finds no connection and performs a new handshake
    // first.
    auto again = c.CallTool({}, "echo", json{{"n", 1}});
    ASSERT_TRUE(again) << tc.tool << ": " << CauseText(again.error());
    EXPECT_EQ(FirstText(*again), R"({"n":1})");
  }
}

TEST(McpStdio, ACancelledCallFailsAtOnceAndTheNextCallReconnects) {
  testing::TempDir ws;
  Client c("fake", Fake("ok"), ws.Path());
  // Connecting first makes the cancellation strike the tool call and not the handshake.
  ASSERT_TRUE(c.Initialize({}));
  std::stop_source cancelled;
  // The stop is requested before the call, so the test never waits on the hanging tool.
  cancelled.request_stop();
  auto r = c.CallTool(cancelled.get_token(), "hang", json::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(errdefs::CodeOf(r.error()), "CODE9-0022");
  // The coded error on top does not hide the kind, so callers can still tell a cancellation from a
  // tool that failed.
  EXPECT_TRUE(errdefs::HasKind(r.error(), errdefs::kind::kCancelled));
  auto next = c.CallTool({}, "echo", json::object());
  ASSERT_TRUE(next) << CauseText(next.error());
}

// Works on the transport directly, because the client drops its connection after a cancelled call
// and would never meet the late answer. The transport has to tell an answer to an abandoned call
// from an id it never sent, which is an error.
TEST(McpStdio, LateAnswersToAbandonedCallsAreDiscarded) {
  testing::TempDir ws;
  auto t = detail::OpenStdio("fake", Fake("ok"), ws.Path());
  ASSERT_TRUE(t) << t.error().text();
  auto& transport = **t;
  // Without a Client around it, the transport does no handshake by itself, so the test sends
  // initialize by hand.
  json init = {{"protocolVersion", kProtocolVersion},
               {"capabilities", json::object()},
               {"clientInfo", {{"name", "t"}, {"version", "1"}}}};
  ASSERT_TRUE(transport.Call({}, "initialize", init));
  std::stop_source cancelled;
  cancelled.request_stop();
  auto gave_up = transport.Call(cancelled.get_token(), "tools/call", json{{"name", "hang"}});
  ASSERT_FALSE(gave_up);
  EXPECT_TRUE(errdefs::HasKind(gave_up.error(), errdefs::kind::kCancelled));
  // The server answers the abandoned call just before this one.
  auto next = transport.Call({}, "tools/call", json{{"name", "echo"}, {"arguments", {{"k", 2}}}});
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_EQ((*next)["content"][0]["text"], R"({"k":2})");
  ASSERT_TRUE(transport.Close());
  // A closed transport reports the end of the stream, the kind that WrapProtocol turns into
  // mcp.unreachable.
  auto after = transport.Call({}, "tools/list", json::object());
  ASSERT_FALSE(after);
  EXPECT_TRUE(errdefs::HasKind(after.error(), detail::kind::kEndOfStream));
}

// The end-to-end counterpart of the MergedEnvironment test: the child itself reports the variables
// it received.
TEST(McpStdio, OnlyAllowlistedVariablesReachTheServer) {
  ::setenv("PELK_API_KEY", "sk-never", 1);
  ::setenv("PELK_T_SECRET_KEY", "s3cret", 1);
  testing::TempDir ws;
  Client c("fake", Fake("ok", {{"EXTRA", "given"}}), ws.Path());
  auto r = c.CallTool({}, "env", json::object());
  ::unsetenv("PELK_API_KEY");
  ::unsetenv("PELK_T_SECRET_KEY");
  ASSERT_TRUE(r) << CauseText(r.error());
  std::string env = FirstText(*r);
  // The newlines on both sides make this match a whole line, not the tail of a longer name or the
  // start of a longer value.
  EXPECT_NE(env.find("\nEXTRA=given\n"), std::string::npos) << env;
  EXPECT_NE(env.find("PATH="), std::string::npos);
  EXPECT_EQ(env.find("s3cret"), std::string::npos);
  EXPECT_EQ(env.find("sk-never"), std::string::npos);
  // Every variable is allowlisted, given, or the job marker.
  std::istringstream lines(env);
  for (std::string line; std::getline(lines, line);) {
    // A line without "=" is taken whole as the name, since find then returns npos, and it fails
    // the check below unless it is on the list.
    std::string name = line.substr(0, line.find('='));
    bool expected = name == "EXTRA" || name == "PELK_JOB_ID" || name == "PATH" || name == "HOME" || name == "USER" ||
                    name == "LOGNAME" || name == "SHELL" || name == "TMPDIR" || name == "TMP" || name == "TEMP" ||
                    name == "LANG" || name == "LC_ALL" || name == "LC_CTYPE";
    EXPECT_TRUE(expected) << name;
  }
}

TEST(McpStdio, WritingToAServerThatStoppedReadingFailsWithoutASignal) {
  testing::TempDir ws;
  Client c("fake", Fake("ok"), ws.Path());
  // This call still succeeds; it is the next one that meets the closed pipe.
  ASSERT_TRUE(c.CallTool({}, "close-stdin", json::object()));
  // The server has closed its input: the write meets a pipe without a
  // reader, which would raise SIGPIPE and end this process.
  auto r = c.CallTool({}, "echo", json::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(errdefs::CodeOf(r.error()), "CODE9-0022");
  // This is the system's text for EPIPE, which shows that the failed write came back as an error
  // code.
  EXPECT_NE(CauseText(r.error()).find("Broken pipe"), std::string::npos) << CauseText(r.error());
}

// Both a missing program and a missing working directory must surface as errors of Initialize. The
// constructors succeed, since they contact nothing.
TEST(McpStdio, StartFailures) {
  testing::TempDir ws;
  Client missing("m", {.command = ws.Path() + "/no-such-server"}, ws.Path());
  auto r = missing.Initialize({});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "CODE9-0020 \u00b7 MCP server m could not be started.");
  Client nodir("d", Fake("ok"), ws.Path() + "/no-such-dir");
  EXPECT_EQ(errdefs::CodeOf(nodir.Initialize({}).error()), "CODE9-0020");
}

TEST(McpStdio, CloseEndsACallInProgress) {
  testing::TempDir ws;
  const std::string arrived = ws.Path() + "/hang-arrived";
  Client c("fake", Fake("ok", {{"FAKE_MCP_HANG_FILE", arrived}}), ws.Path());
  ASSERT_TRUE(c.Initialize({}));
  // Written by the caller thread and read only after join(), which orders the two accesses, so no
  // lock is needed. It is optional because there is no result until the call returns.
  std::optional<Result<CallResult>> result;
  std::thread caller([&] { result = c.CallTool({}, "hang", json::object()); });
  // Closing before the call reached the server would end no call at all.
  const bool in_progress = testing::Eventually([&] { return std::filesystem::exists(arrived); });
  (void)c.Close();
  // Returns only once Close has ended the hanging call. It also has to come before the ASSERTs,
  // because leaving the test with a joinable thread would terminate the process.
  caller.join();
  ASSERT_TRUE(in_progress) << "the server never saw the call";
  ASSERT_TRUE(result);
  EXPECT_FALSE(*result);
}

// --- HTTP, against a scripted in-process server --------------------------------------

class FakeHttp {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&, const json&)>;
  explicit FakeHttp(Handler handler) : handler_(std::move(handler)) {
    // The pattern takes a POST to any path, so a request sent to the wrong place is recorded as
    // well.
    server_.Post(".*", [this](const httplib::Request& q, httplib::Response& s) {
      // With exceptions switched off, a body that is not JSON becomes a discarded value and does
      // not throw inside the server.
      json body = json::parse(q.body, nullptr, false);
      {
        // The lock covers only the recording, so a slow handler does not block Requests().
        // Recording comes before the reply, so a client that has its answer finds its request in
        // the list.
        std::lock_guard lock(mu_);
        requests_.push_back({q.path, body, q.get_header_value("Mcp-Session-Id"),
                             q.get_header_value("MCP-Protocol-Version"), q.get_header_value("Accept"),
                             q.get_header_value("Authorization")});
      }
      handler_(q, s, body);
    });
    port_ = testing::ServeInBackground(server_, thread_);
  }
  // The order matters: join() would wait forever on a server that was not told to stop, and the
  // thread must be gone before the members it uses are destroyed.
  ~FakeHttp() {
    server_.stop();
    thread_.join();
  }
  [[nodiscard]] std::string Url(const std::string& path = "/mcp") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // What the client sent in one POST. A header that was absent is stored as the empty string.
  struct Seen {
    std::string path;
    json body;
    std::string session, version, accept, auth;
  };
  // Returns a copy, so tests can inspect it without the lock while the server keeps running.
  [[nodiscard]] std::vector<Seen> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

  static void Reply(httplib::Response& res, const json& id, json result) {
    res.set_content(json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}}.dump(), "application/json");
  }
  static json InitResult() {
    return {{"protocolVersion", "2025-06-18"},
            {"capabilities", {{"tools", json::object()}}},
            {"serverInfo", {{"name", "web"}}}};
  }

 private:
  Handler handler_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;  // guards requests_
  std::vector<Seen> requests_;
};

PELK_THREADED_SUITE(McpHttp);
TEST(McpHttp, JsonAndEventStreamAnswersWithASession) {
  FakeHttp fake([](const httplib::Request&, httplib::Response& res, const json& body) {
    std::string method = body.value("method", "");
    if (!body.contains("id")) {  // notifications and our answers
      res.status = 202;
      return;
    }
    if (method == "initialize") {
      // The blanks are deliberate: later requests must carry the bare "sess-1".
      res.set_header("Mcp-Session-Id", " sess-1 ");
      FakeHttp::Reply(res, body["id"], FakeHttp::InitResult());
    } else if (method == "tools/list") {
      // A notification and a ping first; the answer last.
      std::string stream = "event: message\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\"}\n\n";
      // A comment line and an id field surround the ping, and neither may disturb the event's
      // data.
      stream += ": a comment\nid: 2\ndata: {\"jsonrpc\":\"2.0\",\"id\":\"p1\",\"method\":\"ping\"}\n\n";
      // The answer is split over two data lines, which are joined by a newline. That newline falls
      // after a comma, where JSON allows white space, so the text still parses. These lines end in
      // CRLF while the earlier events use LF, so both endings are covered.
      stream += "data: {\"jsonrpc\":\"2.0\",\"id\":" + body["id"].dump() + ",\r\ndata: \"result\":{\"tools\":[";
      stream += "{\"name\":\"greet\",\"inputSchema\":{\"type\":\"object\"}}]}}\r\n\r\n";
      res.set_content(stream, "text/event-stream");
    } else {
      FakeHttp::Reply(res, body["id"], {{"content", {{{"type", "text"}, {"text", "hi"}}}}});
    }
  });
  // The header name is configured in small letters and read back as "Authorization", since HTTP
  // header names ignore case.
  Client c("web", {.url = fake.Url(), .headers = {{"authorization", "Bearer t0k"}}}, "");
  auto tools = c.ListTools({});
  ASSERT_TRUE(tools) << tools.error().text() << " / " << CauseText(tools.error());
  ASSERT_EQ(tools->size(), 1u);
  EXPECT_EQ((*tools)[0].name, "greet");
  auto r = c.CallTool({}, "greet", json::object());
  ASSERT_TRUE(r) << CauseText(r.error());
  EXPECT_EQ(FirstText(*r), "hi");

  auto seen = fake.Requests();
  ASSERT_EQ(seen.size(), 5u);  // initialize, initialized, tools/list, the ping answer, tools/call
  // No session exists before the server assigns one in its first reply, so only the requests from
  // index 1 on carry it.
  EXPECT_EQ(seen[0].session, "");
  EXPECT_EQ(seen[0].version, "2025-06-18");
  EXPECT_EQ(seen[0].accept, "application/json, text/event-stream");
  EXPECT_EQ(seen[0].auth, "Bearer t0k");
  EXPECT_EQ(seen[1].body["method"], "notifications/initialized");
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_EQ(seen[i].session, "sess-1") << i;
  EXPECT_EQ(seen[3].body, json::parse(R"({"jsonrpc":"2.0","id":"p1","result":{}})"));
  EXPECT_EQ(seen[4].body["method"], "tools/call");
}

TEST(McpHttp, FailedExchanges) {
  struct Case {
    const char* what;
    std::function<void(httplib::Response&, const json&)> reply;
    std::string code, cause;
  };
  // HTTP statuses and a stream that ends early count as unreachable, while a reply of the wrong
  // type or content is a protocol error.
  const Case cases[] = {
      {"unauthorised", [](httplib::Response& res, const json&) { res.status = 401; }, "CODE9-0020",
       "MCP HTTP status 401"},
      {"redirect",
       [](httplib::Response& res, const json&) {
         res.status = 302;
         res.set_header("Location", "/elsewhere");
       },
       "CODE9-0020", "MCP HTTP status 302"},
      {"accepted without body", [](httplib::Response& res, const json&) { res.status = 202; }, "CODE9-0021",
       "invalid MCP response content type"},
      {"plain text", [](httplib::Response& res, const json&) { res.set_content("hello", "text/plain"); }, "CODE9-0021",
       "unsupported MCP response content type \"text/plain\""},
      {"a request instead of the answer",
       [](httplib::Response& res, const json& body) {
         // The initialize request has an id and no result, so it gets the ping below. The client's
         // own answer to that ping does carry a result and is merely accepted, so the exchange
         // does not go round in circles.
         if (!body.contains("id") || body.contains("result")) {
           res.status = 202;
           return;
         }
         res.set_content(R"({"jsonrpc":"2.0","id":"s1","method":"ping"})", "application/json");
       },
       "CODE9-0021", "MCP server request did not include the awaited response"},
      {"stream without answer",
       [](httplib::Response& res, const json&) {
         res.set_content("data: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\"}\n\n", "text/event-stream");
       },
       "CODE9-0020", "unexpected EOF"},
      {"bad event",
       [](httplib::Response& res, const json&) { res.set_content("data: {nope\n\n", "text/event-stream"); },
       "CODE9-0021", ""},
  };
  for (const Case& tc : cases) {
    FakeHttp fake([&](const httplib::Request& req, httplib::Response& res, const json& body) {
      if (req.path != "/mcp") {
        res.status = 500;
        return;
      }
      tc.reply(res, body);
    });
    Client c("web", {.url = fake.Url()}, "");
    auto r = c.Initialize({});
    ASSERT_FALSE(r) << tc.what;
    EXPECT_EQ(errdefs::CodeOf(r.error()), tc.code) << tc.what;
    // An empty cause in the table means that only the code is checked, as for the malformed event.
    if (!tc.cause.empty()) {
      EXPECT_EQ(CauseText(r.error()), tc.cause) << tc.what;
    }
    for (const auto& s : fake.Requests()) EXPECT_EQ(s.path, "/mcp") << tc.what << ": redirects are not followed";
  }
}

TEST(McpHttp, ARefusedConnectionIsUnreachable) {
  int port = 0;
  {
    // Exists only to obtain a port that was free a moment ago. Its destructor runs at the closing
    // brace, so nothing listens there when the client connects.
    FakeHttp gone([](const httplib::Request&, httplib::Response&, const json&) {});
    // The last colon precedes the port, and stoi stops at the slash: "5000/mcp" gives 5000.
    port = std::stoi(gone.Url().substr(gone.Url().rfind(':') + 1));
  }
  Client c("web", {.url = "http://127.0.0.1:" + std::to_string(port) + "/mcp"}, "");
  auto r = c.Initialize({});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "CODE9-0020 \u00b7 MCP server web is unavailable.");
}

}  // namespace
}  // namespace pelk::mcp
