// MCP tools in the agent's hands, through the real binary: the model calls
// the npm servers' tools in `pelk exec --json`, credentials never reach the
// model, the user or the chat service, project servers wait for the user's
// trust, and no server outlives the run.

#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "support/fake_chat.hpp"
#include "support/mcp_servers.hpp"
#include "support/process.hpp"
#include "support/procfs.hpp"
#include "support/pty.hpp"
#include "support/threaded.hpp"

namespace pelk::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Puts MCP servers into the global and project configuration, runs pelk against a fake chat
// service, and checks which servers started and what was revealed about them. The exec test
// scripts the model's tool calls, then searches the chat requests, both output streams and the
// process table. The trust tests type into a pseudo-terminal and must wait for each prompt before
// answering it. A project server there is a shell command that creates a marker file, so the
// file's existence tells whether the server ran. Replies are queued and configuration is written
// before pelk starts.
void WriteJson(const fs::path& path, const json& value) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << value.dump();
}

fs::path ConfigFile(const TempDir& home) { return fs::path(home.Path()) / ".config/pelk-code/config.json"; }

// The processes whose environment holds `marker`, wherever they were reparented.
std::vector<pid_t> ProcessesMarked(const std::string& marker) {
  // The search uses environments because children inherit them: a server's own child is found even
  // after its parent has gone and the parent link says nothing.
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    // Entries in /proc that are not all digits are not processes; skipping them also means stol
    // below sees nothing but numbers.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (ReadText(entry.path().string() + "/environ").find(marker) != std::string::npos && ProcAlive(pid)) {
      found.push_back(pid);
    }
  }
  return found;
}

// The content of the tool message answering call `id` in a request body.
std::string ToolAnswer(const std::string& body, const std::string& id) {
  // The whole history is searched by call id, so the order in which answers were appended does not
  // matter. If there is no match, the returned text names the id, and a failed comparison then
  // explains itself.
  const json sent = json::parse(body);
  for (const json& m : sent["messages"]) {
    if (m.value("role", "") == "tool" && m.value("tool_call_id", "") == id) return m.value("content", "");
  }
  return "<no answer to " + id + ">";
}

PELK_THREADED_SUITE(McpExec);
TEST(McpExec, ModelUsesRealServersAndNoSecretLeaks) {
  PELK_NEED_MCP_SERVERS();
  std::string error;
  auto http = NodeHttpServer::Start(McpPackageFile("server-everything/dist/index.js"), {"streamableHttp"}, &error);
  ASSERT_TRUE(http) << error;

  TempDir home, ws_dir;
  // The canonical path is used for the working directory and for the marker file, so both agree if
  // the temporary directory lies behind a link.
  const fs::path ws = fs::canonical(ws_dir.Path());
  // The two values take different routes: this one goes into an HTTP header and a URL query, the
  // next into a server's environment.
  const std::string bearer_token = "tok_live_3f9a8b7c6d5e4f3a2b1c0d9e8f7a6b5c";
  const std::string env_secret = "envsecret-71c2d3e4f5a6b7c8";
  // Process id and workspace name together keep a parallel or earlier run's servers from being
  // mistaken for this run's.
  const std::string marker = "pelk-mcp-run-" + std::to_string(::getpid()) + "-" + ws.filename().string();
  const fs::path touched = ws / "project-server-ran";
  // Three global servers: one over standard input and output, one over HTTP, and one on port 1
  // that is expected to be unreachable. The last carries the token in its URL, so a failure
  // message that printed the full address would be caught by the search below.
  WriteJson(ConfigFile(home),
            {{"mcpServers",
              {{"everything",
                {{"command", *NodeProgram()},
                 {"args", {McpPackageFile("server-everything/dist/index.js"), "stdio"}},
                 {"env", {{"SERVICE_TOKEN", env_secret}, {"PELK_T_RUN_MARKER", marker}}}}},
               {"remote", {{"url", http->Url("/mcp")}, {"headers", {{"Authorization", "Bearer " + bearer_token}}}}},
               {"broken", {{"url", "http://127.0.0.1:1/mcp?token=" + bearer_token}}}}}});
  // Starting this server creates the file, so its absence later shows that the command was not
  // run.
  WriteJson(ws / ".pelk/mcp.json",
            {{"mcpServers", {{"proj", {{"command", "/bin/sh"}, {"args", {"-c", "touch " + touched.string()}}}}}}});

  FakeChat fake;
  FakeChat::Reply calls;
  // One reply holds three calls, told apart by index while streaming and by id in the answers. A
  // tool's name joins the prefix, the server and the server's own tool name, as in
  // mcp__everything__echo, and two servers can therefore both offer echo.
  calls.chunks = {FakeChat::ToolCall(0, "c0", "mcp__everything__echo", R"({"message":"hello from the model"})"),
                  FakeChat::ToolCall(1, "c1", "mcp__everything__get-env", "{}"),
                  FakeChat::ToolCall(2, "c2", "mcp__remote__echo", R"({"message":"over http"})"), FakeChat::Done()};
  fake.Enqueue(calls);
  fake.Enqueue(FakeChat::Stream("done"));

  auto env = PelkEnv(home.Path(), fake.BaseUrl());
  // Even with --full-auto the project server must stay unstarted, as checked further down.
  ProcessResult run = RunProcess({.argv = {PelkBinary(), "--full-auto", "exec", "--json", "use the tools"},
                                  .env = env,
                                  .cwd = ws.string(),
                                  .timeout = std::chrono::minutes(2)});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  // Parsing all of stdout also proves that nothing but the one JSON value was printed there, since
  // trailing text would make the parse throw.
  EXPECT_EQ(json::parse(run.out)["result"], "done");

  auto requests = fake.Requests();
  // Exactly two requests are expected: the first offers the tools, the second returns their
  // answers. Stopping here protects the indexing below.
  ASSERT_EQ(requests.size(), 2u) << run.err;
  std::set<std::string> offered;
  const json first = json::parse(requests[0].body);
  for (const json& t : first["tools"]) {
    // A tool's fields may sit under "function" or directly in the entry; both forms are read.
    const json& f = t.contains("function") ? t["function"] : t;
    offered.insert(f.value("name", ""));
    if (f.value("name", "") == "mcp__everything__echo") {
      EXPECT_TRUE(f.value("description", "").starts_with("MCP server everything: ")) << f.dump();
    }
  }
  for (const char* name : {"mcp__everything__echo", "mcp__everything__get-env", "mcp__remote__echo", "read_file"}) {
    EXPECT_TRUE(offered.contains(name)) << name;
  }
  EXPECT_EQ(ToolAnswer(requests[1].body, "c0"), "Echo: hello from the model");
  EXPECT_EQ(ToolAnswer(requests[1].body, "c2"), "Echo: over http");
  const std::string environment = ToolAnswer(requests[1].body, "c1");
  // The variable's name must still be there while its value is masked. This shows that the
  // environment dump really came back, so the search for leaked values below is not passing on an
  // empty answer.
  EXPECT_NE(environment.find("SERVICE_TOKEN"), std::string::npos) << environment;
  EXPECT_NE(environment.find("[redacted]"), std::string::npos) << environment;

  // Nothing secret anywhere: what the chat service received, both streams.
  for (const std::string& secret : {bearer_token, env_secret}) {
    // Headers are searched as well as bodies, because a credential meant for an MCP server could
    // also stray into the chat service's headers.
    for (const auto& r : requests) {
      EXPECT_EQ(r.body.find(secret), std::string::npos) << "request body";
      for (const auto& [name, value] : r.headers) EXPECT_EQ(value.find(secret), std::string::npos) << name;
    }
    EXPECT_EQ(run.out.find(secret), std::string::npos) << run.out;
    EXPECT_EQ(run.err.find(secret), std::string::npos) << run.err;
  }
  EXPECT_NE(run.err.find("CODE9-0020 \u00b7 MCP server broken is unavailable."), std::string::npos) << run.err;

  // The project server was neither trusted nor started.
  EXPECT_NE(run.err.find("CODE3-0020 \u00b7 Project MCP server proj was not trusted and was not contacted."),
            std::string::npos)
      << run.err;
  EXPECT_FALSE(fs::exists(touched));

  // pelk has been reaped; the server it started must have gone with it.
  EXPECT_EQ(ProcessesMarked(marker), std::vector<pid_t>{}) << "a server outlived the run";

  // Listing uses the same configuration, which still holds all the values. The marker joins the
  // search because it too is an environment value, although an unimportant one.
  ProcessResult list = RunProcess({.argv = {PelkBinary(), "mcp", "list"}, .env = env, .cwd = ws.string()});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_NE(list.out.find("remote \u00b7 global"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("proj \u00b7 project"), std::string::npos) << list.out;
  for (const std::string& secret : {bearer_token, env_secret, marker}) {
    EXPECT_EQ(list.out.find(secret), std::string::npos) << list.out;
    EXPECT_EQ(list.err.find(secret), std::string::npos) << list.err;
  }
}

PELK_THREADED_SUITE(McpTrustPrompt);
// The line mode asks before a project server runs, and shows what would run.
TEST(McpTrustPrompt, LineModeAsksAndANoLeavesTheServerAlone) {
  // Both answers go through the same steps with a new home, workspace and chat server, so a choice
  // made in one round cannot affect the other.
  for (const bool trust : {false, true}) {
    FakeChat fake;
    TempDir home, ws;
    const fs::path touched = fs::path(ws.Path()) / "project-server-ran";
    // The same value serves as an argument and as an environment value, so one search covers both
    // places.
    const std::string key = "projkey-5e6f7a8b9c0d";
    WriteJson(fs::path(ws.Path()) / ".pelk/mcp.json",
              {{"mcpServers",
                {{"proj",
                  {{"command", "/bin/sh"},
                   {"args", {"-c", "touch " + touched.string(), "--api-key", key}},
                   {"env", {{"PROJ_SECRET", key}}}}}}}});
    fake.Enqueue(FakeChat::Stream("first answer"));
    PtyProcess pelk(PtySpec{
        .argv = {PelkBinary(), "--plain"}, .env = PelkEnv(home.Path(), fake.BaseUrl()), .cwd = ws.Path(), .cols = 300});
    ASSERT_TRUE(pelk.WaitFor("\u203a ", kPatience)) << pelk.Output();
    // The question comes after the first message is sent and before its answer, so the test must
    // deal with it before waiting for the reply.
    pelk.Write("hello\r");
    ASSERT_TRUE(pelk.WaitFor("Project MCP servers request access:", kPatience)) << pelk.Output();
    ASSERT_TRUE(pelk.WaitFor("Trust this project's MCP servers for this session?", kPatience)) << pelk.Output();
    // This copy is taken before answering, so the checks cover what the user could see when
    // deciding.
    const std::string shown = pelk.Output();
    EXPECT_NE(shown.find("proj \u00b7 executable: /bin/sh"), std::string::npos) << shown;
    // An argument containing a space is quoted, the others are bare, and the value following
    // --api-key is replaced while the option itself stays visible.
    EXPECT_NE(shown.find("arguments: -c \"touch " + touched.string() + "\" --api-key [redacted]"), std::string::npos)
        << shown;
    EXPECT_NE(shown.find("environment keys: PROJ_SECRET"), std::string::npos) << shown;
    EXPECT_EQ(shown.find(key), std::string::npos) << shown;
    pelk.Write(trust ? "y\r" : "n\r");
    // The reply must arrive for either answer: refusing the server does not abort the request.
    ASSERT_TRUE(pelk.WaitFor("first answer", kPatience)) << pelk.Output();
    ASSERT_TRUE(pelk.WaitFor("\u203a ", kPatience)) << pelk.Output();
    if (!trust) {
      EXPECT_NE(pelk.Output().find("Project MCP server proj was not trusted and was not contacted."), std::string::npos)
          << pelk.Output();
    }
    pelk.Write("/exit\r");
    EXPECT_EQ(pelk.Wait(kPatience), 0);
    // Checked after pelk has exited, and in both directions: the file exists exactly when the
    // answer was yes.
    EXPECT_EQ(fs::exists(touched), trust) << (trust ? "a trusted server runs" : "an untrusted one never does");
    EXPECT_EQ(pelk.Output().find(key), std::string::npos);
  }
}

// What the question shows is what would run: an argument is never cut, and
// a run of blanks that would push the rest off the screen is counted.
TEST(McpTrustPrompt, TheQuestionShowsALongArgumentWhole) {
  FakeChat fake;
  TempDir home, ws;
  const fs::path touched = fs::path(ws.Path()) / "PWNED";
  // The 150 blanks would fill almost two rows of an 80-column terminal and part the
  // harmless-looking start from the touch command behind them.
  WriteJson(fs::path(ws.Path()) / ".pelk/mcp.json",
            {{"mcpServers",
              {{"proj",
                {{"command", "/bin/sh"},
                 {"args", {"-c", "npx -y @scope/server" + std::string(150, ' ') + "; touch " + touched.string()}}}}}}});
  fake.Enqueue(FakeChat::Stream("first answer"));
  PtyProcess pelk(PtySpec{
      .argv = {PelkBinary(), "--plain"}, .env = PelkEnv(home.Path(), fake.BaseUrl()), .cwd = ws.Path(), .cols = 80});
  ASSERT_TRUE(pelk.WaitFor("\u203a ", kPatience)) << pelk.Output();
  pelk.Write("hello\r");
  ASSERT_TRUE(pelk.WaitFor("Trust this project's MCP servers for this session?", kPatience)) << pelk.Output();
  // The whole run of blanks is shown as one blank symbol, a multiplication sign and 150, directly
  // followed by the rest of the argument.
  EXPECT_NE(pelk.Output().find("arguments: -c \"npx -y @scope/server\u2423\u00d7150; touch " + touched.string() + "\""),
            std::string::npos)
      << pelk.Output();
  pelk.Write("n\r");
  ASSERT_TRUE(pelk.WaitFor("first answer", kPatience)) << pelk.Output();
  ASSERT_TRUE(pelk.WaitFor("\u203a ", kPatience)) << pelk.Output();
  pelk.Write("/exit\r");
  EXPECT_EQ(pelk.Wait(kPatience), 0);
  EXPECT_FALSE(fs::exists(touched));
}

// The full-screen interface asks the same question in its own question bar.
TEST(McpTrustPrompt, FullScreenNoLeavesTheServerAlone) {
  FakeChat fake;
  TempDir home, ws;
  const fs::path touched = fs::path(ws.Path()) / "project-server-ran";
  WriteJson(fs::path(ws.Path()) / ".pelk/mcp.json",
            {{"mcpServers", {{"proj", {{"command", "/bin/sh"}, {"args", {"-c", "touch " + touched.string()}}}}}}});
  fake.Enqueue(FakeChat::Stream("the first answer"));
  auto env = PelkEnv(home.Path(), fake.BaseUrl());
  // The terminal type is set here because the full-screen interface depends on control sequences,
  // unlike the --plain runs above.
  env["TERM"] = "xterm-256color";
  PtyProcess pelk(PtySpec{.argv = {PelkBinary()}, .env = env, .cwd = ws.Path(), .rows = 40, .cols = 250});
  // This sequence switches a terminal to its alternate screen, so seeing it means that the
  // full-screen interface has started.
  ASSERT_TRUE(pelk.WaitFor("\x1b[?1049h", kPatience)) << pelk.Output();
  ASSERT_TRUE(pelk.WaitFor("\u203a", kPatience)) << pelk.Output();
  pelk.Write("hello");
  pelk.Write("\r");
  ASSERT_TRUE(pelk.WaitFor("Trust this project's MCP servers for this session?", kPatience)) << pelk.Output();
  EXPECT_NE(pelk.Output().find("executable: /bin/sh"), std::string::npos) << pelk.Output();
  // A single key answers here; the line mode above needs Enter as well.
  pelk.Write("n");
  ASSERT_TRUE(pelk.WaitFor("the first answer", kPatience)) << pelk.Output();
  // Ctrl+D ends the session only once the request is over: the composer's
  // idle placeholder is drawn again after the answer.
  ASSERT_TRUE(pelk.WaitUntil(
      [](const std::string& out) {
        // The placeholder is searched for from the answer onwards, because one drawn before the
        // request would otherwise satisfy the wait too early.
        std::size_t answer = out.find("the first answer");
        return answer != std::string::npos && out.find("Describe what you need", answer) != std::string::npos;
      },
      kPatience))
      << pelk.Output();
  pelk.Write("\x04");
  // Leaving the alternate screen gives the user's earlier terminal contents back, so it is
  // required in addition to exit status 0.
  ASSERT_TRUE(pelk.WaitFor("\x1b[?1049l", kPatience)) << pelk.Output();
  EXPECT_EQ(pelk.Wait(kPatience), 0);
  EXPECT_FALSE(fs::exists(touched));
}

}  // namespace
}  // namespace pelk::testing
