// The MCP client against servers written by others (installed from the npm
// registry by ./scripts/setup), and `pelk mcp` through the real binary.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <set>

#include "mcp/rpc.hpp"
#include "proctree/deadline.hpp"
#include "support/mcp_servers.hpp"
#include "support/process.hpp"
#include "support/threaded.hpp"

namespace pelk::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Tests the MCP client class against Node servers over standard input and output and over HTTP,
// lets a conformance runner judge a client program, and then tests the commands that edit the
// server configuration. Both transports go through one shared set of calls, so they are held to
// the same results. Client calls take a stop token from a deadline, which bounds a server that
// hangs. The command tests share a fixture with its own home and workspace: what one command
// writes to the config file, the next one reads, so the order of steps within a test matters.
std::string Causes(const Error& e) {
  std::string out = e.text();
  // Appends each nested cause, outermost first, so that a failure with two causes reads "text /
  // cause / deeper cause" in the test log.
  for (const Error* c = e.cause.get(); c != nullptr; c = c->cause.get()) out += " / " + c->message;
  return out;
}

// Joins the text of all content blocks without a separator, so a comparison does not depend on how
// the server split its answer.
std::string Text(const mcp::CallResult& r) {
  std::string out;
  for (const auto& b : r.content) out += b.text;
  return out;
}

std::set<std::string> Names(const std::vector<mcp::Tool>& tools) {
  std::set<std::string> out;
  for (const auto& t : tools) out.insert(t.name);
  return out;
}

// The transport is passed as the script's argument, and env becomes part of the server's
// configuration. NodeProgram() is dereferenced, so it must hold a value by now; the tests run
// PELK_NEED_MCP_SERVERS() first.
mcp::ServerConfig Everything(const std::string& transport, std::map<std::string, std::string> env = {}) {
  return {.command = *NodeProgram(),
          .args = {McpPackageFile("server-everything/dist/index.js"), transport},
          .env = std::move(env)};
}

// What every server-everything test checks: its tools, echo, get-sum and an
// unknown tool.
void ExerciseEverything(mcp::Client& c, const std::stop_token& stop) {
  // A fatal assertion in this helper leaves the helper alone; the calling test carries on with its
  // next statement.
  auto tools = c.ListTools(stop);
  ASSERT_TRUE(tools) << Causes(tools.error());
  auto names = Names(*tools);
  for (const char* want : {"echo", "get-sum", "get-env"}) EXPECT_TRUE(names.contains(want)) << want;
  EXPECT_NE(c.ServerInfo().find("everything"), std::string::npos) << c.ServerInfo();

  // The accented letter takes more than one byte in UTF-8, so an exact echo also shows that text
  // survives the trip in both directions.
  auto echo = c.CallTool(stop, "echo", json{{"message", "héllo"}});
  ASSERT_TRUE(echo) << Causes(echo.error());
  EXPECT_EQ(Text(*echo), "Echo: héllo");
  // 2 + 40 gives 42, and only the number is looked for, which leaves the server free to word its
  // sentence.
  auto sum = c.CallTool(stop, "get-sum", json{{"a", 2}, {"b", 40}});
  ASSERT_TRUE(sum) << Causes(sum.error());
  EXPECT_NE(Text(*sum).find("42"), std::string::npos) << Text(*sum);
  // Two levels of failure are kept apart: the call itself succeeds because the server answered,
  // and the answer is marked as an error. The client must not treat that as a broken connection.
  auto unknown = c.CallTool(stop, "no-such-tool", json::object());
  ASSERT_TRUE(unknown) << Causes(unknown.error());
  EXPECT_TRUE(unknown->is_error);
  EXPECT_TRUE(c.IsInitialized()) << "a tool error keeps the connection";
}

PELK_THREADED_SUITE(McpRealServers);
TEST(McpRealServers, EverythingOverStandardIO) {
  PELK_NEED_MCP_SERVERS();
  // One deadline of 120 seconds covers all the calls in the test together, not each one
  // separately.
  proctree::Deadline deadline({}, 120s);
  ::setenv("PELK_T_MCP_SECRET", "s3cret-value", 1);
  TempDir ws;
  // The client is made after the variable above is set, so this process holds the value when the
  // server starts. GIVEN_TO_SERVER takes the approved route, through the configuration.
  mcp::Client c("everything", Everything("stdio", {{"GIVEN_TO_SERVER", "yes"}}), ws.Path());
  ExerciseEverything(c, deadline.token());

  // The variable is removed right after this call and before the fatal check, so a failure cannot
  // leave it behind for later tests.
  auto env = c.CallTool(deadline.token(), "get-env", json::object());
  ::unsetenv("PELK_T_MCP_SECRET");
  ASSERT_TRUE(env) << Causes(env.error());
  json vars = json::parse(Text(*env));
  EXPECT_EQ(vars.value("GIVEN_TO_SERVER", ""), "yes");
  EXPECT_TRUE(vars.contains("PATH"));
  // This is a list of what may pass, so any other variable fails the test by name. A variable
  // newly handed to servers has to be added here.
  const std::set<std::string> allowed = {"PATH",       "HOME",   "USER", "LOGNAME", "SHELL",    "TMP",
                                         "TEMP",       "TMPDIR", "LANG", "LC_ALL",  "LC_CTYPE", "GIVEN_TO_SERVER",
                                         "PELK_JOB_ID"};
  for (const auto& [name, value] : vars.items()) EXPECT_TRUE(allowed.contains(name)) << name << " reached the server";
  // Searching the raw text for the value would also catch it under a different variable name.
  EXPECT_EQ(Text(*env).find("s3cret-value"), std::string::npos);
}

TEST(McpRealServers, EverythingOverHttpOnLoopback) {
  PELK_NEED_MCP_SERVERS();
  std::string error;
  // The server is declared before the client, so it is destroyed after it and is still there while
  // the client shuts down.
  auto server = NodeHttpServer::Start(McpPackageFile("server-everything/dist/index.js"), {"streamableHttp"}, &error);
  ASSERT_TRUE(server) << error;
  EXPECT_EQ(server->address(), "127.0.0.1") << "the server must not listen on every interface";
  proctree::Deadline deadline({}, 120s);
  // Giving a URL and no command is what makes this the HTTP case; the calls that follow are the
  // same as for standard input and output.
  mcp::Client c("everything", {.url = server->Url("/mcp")}, "");
  ExerciseEverything(c, deadline.token());
}

TEST(McpRealServers, FilesystemServerListsAndReads) {
  PELK_NEED_MCP_SERVERS();
  TempDir root;
  std::ofstream(root.Path() + "/notes.txt") << "first line\nsecond line\n";
  fs::create_directory(root.Path() + "/sub");
  proctree::Deadline deadline({}, 120s);
  // The allowed root is passed in canonical form, and the paths requested below are built from the
  // same form. A temporary directory behind a link therefore cannot look like a path outside the
  // root.
  mcp::Client c("fs",
                {.command = *NodeProgram(),
                 .args = {McpPackageFile("server-filesystem/dist/index.js"), fs::canonical(root.Path()).string()}},
                root.Path());
  auto tools = c.ListTools(deadline.token());
  ASSERT_TRUE(tools) << Causes(tools.error());
  auto names = Names(*tools);
  ASSERT_TRUE(names.contains("list_directory"));
  ASSERT_TRUE(names.contains("read_text_file"));
  const std::string dir = fs::canonical(root.Path()).string();
  auto listing = c.CallTool(deadline.token(), "list_directory", json{{"path", dir}});
  ASSERT_TRUE(listing) << Causes(listing.error());
  EXPECT_NE(Text(*listing).find("[FILE] notes.txt"), std::string::npos) << Text(*listing);
  EXPECT_NE(Text(*listing).find("[DIR] sub"), std::string::npos) << Text(*listing);
  auto read = c.CallTool(deadline.token(), "read_text_file", json{{"path", dir + "/notes.txt"}});
  ASSERT_TRUE(read) << Causes(read.error());
  EXPECT_EQ(Text(*read), "first line\nsecond line\n");
  // This file lies outside the root given to the server. As with an unknown tool, the refusal
  // arrives as a successful call whose result is marked as an error.
  auto outside = c.CallTool(deadline.token(), "read_text_file", json{{"path", "/etc/hostname"}});
  ASSERT_TRUE(outside) << Causes(outside.error());
  EXPECT_TRUE(outside->is_error) << "the server refuses paths outside its root";
}

TEST(McpRealServers, JsonAnswersFromTheSdkExampleServer) {
  PELK_NEED_MCP_SERVERS();
  std::string error;
  auto server =
      NodeHttpServer::Start(McpPackageFile("sdk/dist/esm/examples/server/jsonResponseStreamableHttp.js"), {}, &error);
  ASSERT_TRUE(server) << error;
  EXPECT_EQ(server->address(), "127.0.0.1");
  proctree::Deadline deadline({}, 120s);
  mcp::Client c("json", {.url = server->Url("/mcp")}, "");
  auto tools = c.ListTools(deadline.token());
  ASSERT_TRUE(tools) << Causes(tools.error());
  EXPECT_TRUE(Names(*tools).contains("greet"));
  auto r = c.CallTool(deadline.token(), "greet", json{{"name", "Pelk"}});
  ASSERT_TRUE(r) << Causes(r.error());
  EXPECT_EQ(Text(*r), "Hello, Pelk!");
}

TEST(McpRealServers, ConformanceToolsCallScenario) {
  PELK_NEED_MCP_SERVERS();
  TempDir results;
  auto env = PelkEnv(results.Path());
  // The roles are turned round here: the conformance program is started and is given
  // PELK_MCP_PROBE as the client command to test.
  auto r = RunProcess({.argv = {*NodeProgram(), McpPackageFile("conformance/dist/index.js"), "client", "--command",
                                PELK_MCP_PROBE, "--scenario", "tools_call"},
                       .env = env,
                       .cwd = results.Path(),
                       .timeout = 120s});
  // The streams are joined so that the checks do not depend on which one the report is written to.
  const std::string report = r.out + r.err;
  EXPECT_EQ(r.status, 0) << report;
  EXPECT_NE(report.find("SUCCESS"), std::string::npos) << report;
  // The comma and space matter: a bare "0 failed" would also match "10 failed".
  EXPECT_NE(report.find(", 0 failed"), std::string::npos) << report;
  EXPECT_NE(report.find("OVERALL: PASSED"), std::string::npos) << report;
}

// --- `pelk mcp` ------------------------------------------------------------------------

class PelkMcp : public ::testing::Test {
 protected:
  // Tests pass just what follows `pelk mcp`: {"get", "web"} runs as pelk mcp get web. The home and
  // workspace stay the same for all runs in a test.
  ProcessResult Run(std::vector<std::string> args) {
    args.insert(args.begin(), {PelkBinary(), "mcp"});
    return RunProcess({.argv = std::move(args), .env = PelkEnv(home_.Path()), .cwd = ws_.Path()});
  }
  [[nodiscard]] std::string ConfigPath() const { return home_.Path() + "/.config/pelk-code/config.json"; }
  void WriteConfig(const std::string& text) const {
    fs::create_directories(fs::path(ConfigPath()).parent_path());
    std::ofstream(ConfigPath()) << text;
  }
  // Reads the file again on each call, so a check sees what the last command left on disk. A
  // missing or malformed file makes the parse throw.
  [[nodiscard]] json Config() const { return json::parse(std::ifstream(ConfigPath())); }
  void WriteProject(const std::string& text) const {
    fs::create_directories(ws_.Path() + "/.pelk");
    std::ofstream(ws_.Path() + "/.pelk/mcp.json") << text;
  }

  // The framework builds a new fixture object for each test, so no configuration carries over from
  // one to the next.
  TempDir home_, ws_;
};

TEST_F(PelkMcp, AddListGetRemove) {
  // The starting file holds other settings and a server with the extra key "future", to show that
  // adding a server preserves what it does not concern.
  WriteConfig(R"({"token":"tok","model":"m1","hooks":{"pre_tool_use":[]},
                  "mcpServers":{"old":{"command":"o","future":true}}})");
  // Everything after "--" belongs to the server: the first word becomes the command, and --port is
  // stored as an argument instead of being read as an option of pelk.
  auto added = Run({"add", "local", "--env", "API_TOKEN=s3cret-value", "--", "node", "server.js", "--port", "1"});
  EXPECT_EQ(added.status, 0) << added.err;
  EXPECT_EQ(added.out, "MCP server local added.\n");
  json cfg = Config();
  EXPECT_EQ(cfg["mcpServers"]["local"],
            json::parse(R"({"command":"node","args":["server.js","--port","1"],"env":{"API_TOKEN":"s3cret-value"}})"));
  EXPECT_EQ(cfg["mcpServers"]["old"], json::parse(R"({"command":"o","future":true})")) << "other servers kept whole";
  EXPECT_EQ(cfg["token"], "tok");
  EXPECT_EQ(cfg["model"], "m1");
  EXPECT_EQ(cfg["hooks"], json::object()) << "the hooks section in its own encoding: an empty list is left out";

  auto web = Run(
      {"add", "web", "--url", "https://api.example.com/mcp?key=k", "--header", "Authorization=Bearer ${PELK_T_TOKEN}"});
  EXPECT_EQ(web.status, 0) << web.err;

  auto list = Run({"list"});
  EXPECT_EQ(list.status, 0) << list.err;
  // Rows are in name order, although old was in the file first. The local row counts three
  // arguments, server.js, --port and 1, because node is the executable.
  EXPECT_EQ(list.out,
            "local \u00b7 global \u00b7 executable: node \u00b7 stdio \u00b7 3 arguments \u00b7 1 environment values\n"
            "old \u00b7 global \u00b7 executable: o \u00b7 stdio \u00b7 0 arguments \u00b7 0 environment values\n"
            "web \u00b7 global \u00b7 HTTP \u00b7 https://api.example.com \u00b7 1 headers\n");
  auto get = Run({"get", "web"});
  EXPECT_EQ(get.status, 0) << get.err;
  EXPECT_EQ(get.out,
            "web \u00b7 global \u00b7 HTTP \u00b7 https://api.example.com \u00b7 1 headers\n"
            "  environment keys: none\n"
            "  header keys: Authorization\n");
  auto get_local = Run({"get", "local"});
  EXPECT_EQ(get_local.out.find("s3cret-value"), std::string::npos) << "values are never shown";
  EXPECT_NE(get_local.out.find("  environment keys: API_TOKEN\n"), std::string::npos) << get_local.out;

  // Adding an existing name is refused, not treated as a replacement; the way to change an entry
  // is to remove it first.
  auto again = Run({"add", "local", "--", "x"});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("CODE1-0020 \u00b7 MCP server local is already configured."), std::string::npos)
      << again.err;

  auto removed = Run({"remove", "local"});
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(removed.out, "MCP server local removed.\n");
  EXPECT_FALSE(Config()["mcpServers"].contains("local"));
  auto missing = Run({"remove", "local"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("CODE1-0020 \u00b7 MCP server local is not configured."), std::string::npos);
  EXPECT_EQ(Run({"get", "local"}).status, 1);
}

TEST_F(PelkMcp, ProjectServersAreShownButReadOnly) {
  // The name "both" is defined globally and in the project, so that the listing must pick one and
  // the remove command must choose a file.
  WriteConfig(R"({"mcpServers":{"both":{"command":"global-cmd"}}})");
  WriteProject(R"({"mcpServers":{"both":{"command":"project-cmd"},"proj":{"url":"http://localhost:9/mcp"}}})");
  auto list = Run({"list"});
  EXPECT_EQ(list.status, 0) << list.err;
  // The project's definition hides the global one of the same name: there is one row for both,
  // showing project-cmd.
  EXPECT_EQ(list.out,
            "both \u00b7 project \u00b7 executable: project-cmd \u00b7 stdio \u00b7 0 arguments \u00b7 0 environment "
            "values\n"
            "proj \u00b7 project \u00b7 HTTP \u00b7 http://localhost:9 \u00b7 0 headers\n");
  auto add = Run({"add", "proj", "--", "x"});
  EXPECT_EQ(add.status, 1);
  EXPECT_NE(add.err.find("MCP server proj comes from .pelk/mcp.json; edit that project file directly."),
            std::string::npos)
      << add.err;
  auto remove_proj = Run({"remove", "proj"});
  EXPECT_EQ(remove_proj.status, 1);
  EXPECT_NE(remove_proj.err.find("comes from .pelk/mcp.json"), std::string::npos);
  // Removal works on the global file, so it succeeds although the project file has the same name.
  // For proj, which is in the project file alone, it was refused above.
  auto remove_both = Run({"remove", "both"});
  EXPECT_EQ(remove_both.status, 0) << "the global server of that name is the one removed";
  // It was the last global server, and the emptied section is dropped from the file instead of
  // being left as an empty object.
  EXPECT_FALSE(Config().contains("mcpServers"));

  WriteProject("{broken");
  auto broken = Run({"list"});
  EXPECT_EQ(broken.status, 1);
  EXPECT_NE(broken.err.find("CODE1-0020 \u00b7 "), std::string::npos);
  EXPECT_NE(broken.err.find("/.pelk/mcp.json is not a valid MCP configuration."), std::string::npos) << broken.err;
}

// Each case expects status 2, for bad arguments. A well-formed command that the current
// configuration rules out, such as adding a name twice, ends with status 1 in the tests above.
TEST_F(PelkMcp, UsageErrorsAndStatuses) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {{}, 2, "CODE1-0001 \u00b7 usage: pelk mcp add|list|remove|get"},
      {{"list", "extra"}, 2, "CODE1-0001 \u00b7 usage: pelk mcp add|list|remove|get"},
      {{"get"}, 2, "CODE1-0001 \u00b7 usage: pelk mcp add|list|remove|get"},
      {{"remove", "a", "b"}, 2, "CODE1-0001 \u00b7 usage: pelk mcp add|list|remove|get"},
      {{"frobnicate"}, 2, "CODE1-0001 \u00b7 usage: pelk mcp add|list|remove|get"},
      {{"add", "x", "--url", "https://e.com", "--env", "A=1"}, 2, "CODE1-0001 \u00b7 usage: pelk mcp add NAME"},
      {{"add", ".bad", "--", "x"}, 2, "CODE1-0020 \u00b7 MCP server names must use"},
      {{"add", "x", "--url", "http://example.com/mcp"}, 2, "CODE1-0020 \u00b7 The MCP configuration for x is invalid."},
      {{"get", "a/b"}, 2, "CODE1-0020 \u00b7 MCP server names must use"},
      {{"remove", "-x"}, 2, "CODE1-0020 \u00b7 MCP server names must use"},
  };
  for (const Case& c : cases) {
    auto r = Run(c.args);
    // The arguments are joined to label a failure, since all cases share the same two checks.
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    EXPECT_EQ(r.status, c.status) << joined << r.err;
    // A search is used because several expected texts are just the beginning of the message; the
    // leading cross ties each one to the start of the error line.
    EXPECT_NE(r.err.find("\u2717 " + c.err), std::string::npos) << joined << r.err;
  }
  // Running this after the cases also shows that none of the rejected add commands left a server
  // in the file.
  auto none = Run({"list"});
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out, "No MCP servers configured.\n");
}

}  // namespace
}  // namespace pelk::testing
