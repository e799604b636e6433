/*
 * Checks how server configurations are validated, expanded, merged and described, from the name
 * rule up to the status line. Several tests run a table of cases in which an empty code stands for
 * success and a CODE1 value for the expected refusal. Tests that depend on variables set them
 * through EnvGuard, and tests that need a project file build a workspace of their own in a
 * temporary directory.
 */
#include "mcp/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include "support/process.hpp"

namespace pelk::mcp {
namespace {

namespace fs = std::filesystem;

// Sets environment variables for one test and restores them afterwards.
class EnvGuard {
 public:
  // Sets the variable, or unsets it for nullopt. Only the first call for a name records the old
  // value: ResolveRules sets TOKEN twice, and saving again would restore the test's own token
  // instead of what was there before.
  void Set(const std::string& name, std::optional<std::string> value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name.c_str());
      // The old value is copied at once, because the setenv below may invalidate the pointer that
      // getenv returned. nullopt keeps a variable that was unset apart from one that was set but
      // empty.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  // Runs as well when a failed ASSERT leaves the test early, so later tests in the process see the
  // old environment.
  ~EnvGuard() {
    for (auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// Creates the parent directories first, since an ofstream does not. The stream is a temporary, so
// the file is flushed and closed when the statement ends, before the code under test reads it.
void WriteFile(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Maps success to the empty string, so a table can hold accepted and refused cases and compare
// both with one EXPECT_EQ.
template <typename T>
std::string CodeOf(const Result<T>& r) {
  return r ? "" : std::string(errdefs::CodeOf(r.error()));
}

TEST(McpConfig, ServerNames) {
  // A digit may start a name, while a hyphen or dot may only follow later, as "-x" and ".x" below
  // show.
  for (const char* good : {"1st-server", "a.b_c", "X", "github"}) EXPECT_TRUE(ValidateName(good)) << good;
  for (const char* bad : {"-x", ".x", "a/b", "", "a b", "é"}) {
    auto r = ValidateName(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text(),
              "CODE1-0020 \u00b7 MCP server names must use letters, numbers, dots, hyphens, or underscores.");
  }
}

TEST(McpConfig, LoopbackHostsByAddressNotByName) {
  for (const char* yes : {"localhost", "LOCALHOST.", " localhost ", "api.localhost", "127.0.0.1", "127.0.0.5",
                          "127.255.0.9", "::1", "::ffff:127.0.0.1"}) {
    EXPECT_TRUE(IsLoopbackHost(yes)) << yes;
  }
  for (const char* no :
       {"example.com", "localhost.example.com", "128.0.0.1", "::2", "0.0.0.0", "", "127.0.0.01", "localhostx"}) {
    EXPECT_FALSE(IsLoopbackHost(no)) << no;
  }
}

TEST(McpConfig, ExpandReplacesDefinedReferencesOnly) {
  EnvGuard env;
  env.Set("PELK_T_A", "alpha");
  env.Set("PELK_T_EMPTY", "");
  env.Set("PELK_T_MISSING", std::nullopt);
  env.Set("PELK_T_OTHER", std::nullopt);
  struct Case {
    std::string in, want;
  };
  // Text that is not a complete ${NAME} stays as it is: no braces, a name starting with a digit,
  // an empty name, a missing closing brace. In "${${PELK_T_A}}" only the inner reference matches,
  // and the resulting "${alpha}" is not expanded a second time.
  const Case cases[] = {
      {"x ${PELK_T_A} y", "x alpha y"},
      {"[${PELK_T_EMPTY}]", "[]"},
      {"$PELK_T_A and ${1ABC} and ${} and ${PELK_T_A", "$PELK_T_A and ${1ABC} and ${} and ${PELK_T_A"},
      {"${${PELK_T_A}}", "${alpha}"},
  };
  for (const Case& c : cases) {
    auto got = Expand("srv", c.in);
    ASSERT_TRUE(got) << c.in;
    EXPECT_EQ(*got, c.want);
  }
  // Two references are undefined here; the error names the leftmost one.
  auto missing = Expand("srv", "${PELK_T_A}${PELK_T_MISSING}${PELK_T_OTHER}");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "CODE1-0020 \u00b7 MCP server srv needs environment variable PELK_T_MISSING.");
}

TEST(McpConfig, ResolveRules) {
  EnvGuard env;
  env.Set("TOKEN", "s3cret-token");
  env.Set("PELK_T_UNSET", std::nullopt);
  struct Case {
    const char* what;
    ServerConfig config;
    std::string code;  // empty: valid
  };
  const Case cases[] = {
      {"stdio", {.command = "node", .args = {"server.js"}, .env = {{"API_KEY", "x"}}}, ""},
      {"https anywhere", {.url = "https://example.com/mcp"}, ""},
      {"http localhost any port", {.url = "http://localhost:8123/mcp"}, ""},
      {"http 127.0.0.5", {.url = "http://127.0.0.5/mcp"}, ""},
      {"http ipv6 loopback", {.url = "http://[::1]:9000/mcp"}, ""},
      {"http elsewhere", {.url = "http://example.com/mcp"}, "CODE1-0020"},
      {"user information", {.url = "https://user:pw@example.com/mcp"}, "CODE1-0020"},
      {"empty user information", {.url = "http://@localhost/mcp"}, "CODE1-0020"},
      {"other scheme", {.url = "ftp://example.com/"}, "CODE1-0020"},
      {"not a URL", {.url = "example.com/mcp"}, "CODE1-0020"},
      {"both", {.command = "node", .url = "https://example.com"}, "CODE1-0020"},
      {"neither", {.command = "  "}, "CODE1-0020"},
      {"headers on stdio", {.command = "node", .headers = {{"X-A", "b"}}}, "CODE1-0020"},
      {"bad env key", {.command = "node", .env = {{"1X", "b"}}}, "CODE1-0020"},
      {"args on http", {.args = {"a"}, .url = "https://example.com"}, "CODE1-0020"},
      {"bearer token", {.url = "https://example.com", .headers = {{"Authorization", "Bearer ${TOKEN}"}}}, ""},
      {"header line break", {.url = "https://example.com", .headers = {{"X-A", "a\r\nb"}}}, "CODE1-0020"},
      {"session header", {.url = "https://example.com", .headers = {{"mcp-session-id", "x"}}}, "CODE1-0020"},
      {"content type header", {.url = "https://example.com", .headers = {{"Content-Type", "x"}}}, "CODE1-0020"},
      {"bad header name", {.url = "https://example.com", .headers = {{"X A", "x"}}}, "CODE1-0020"},
      {"variable host", {.url = "https://${TOKEN}/mcp"}, "CODE1-0020"},
      {"variable scheme", {.url = "${TOKEN}://example.com/mcp"}, "CODE1-0020"},
      {"variable path", {.url = "https://example.com/${TOKEN}"}, ""},
      {"missing variable", {.command = "node", .env = {{"K", "${PELK_T_UNSET}"}}}, "CODE1-0020"},
  };
  for (const Case& c : cases) {
    auto got = ResolveConfig("srv", c.config);
    EXPECT_EQ(CodeOf(got), c.code) << c.what;
  }
  auto bearer = ResolveConfig("srv", {.url = "https://example.com", .headers = {{"Authorization", "Bearer ${TOKEN}"}}});
  ASSERT_TRUE(bearer);
  EXPECT_EQ(bearer->headers.at("Authorization"), "Bearer s3cret-token");
  // The same configuration now fails, which shows that the variable is read at each call.
  env.Set("TOKEN", std::nullopt);
  auto unset = ResolveConfig("srv", {.url = "https://example.com", .headers = {{"Authorization", "Bearer ${TOKEN}"}}});
  ASSERT_FALSE(unset);
  EXPECT_EQ(unset.error().message, "MCP server srv needs environment variable TOKEN.");
  EXPECT_EQ(CodeOf(ResolveConfig("-bad", {.command = "node"})), "CODE1-0020");
}

// The test defines no variables: what counts is where a reference stands, not whether it can be
// expanded. The first three would let the project's file build the program, an argument or the
// address from the user's environment.
TEST(McpConfig, ProjectServersReferenceVariablesOnlyInEnvAndHeaders) {
  EXPECT_FALSE(ValidateProjectInterpolation("p", {.command = "${HOME}/bin/server"}));
  EXPECT_FALSE(ValidateProjectInterpolation("p", {.command = "node", .args = {"--root=${HOME}"}}));
  EXPECT_FALSE(ValidateProjectInterpolation("p", {.url = "https://example.com/${HOME}"}));
  EXPECT_TRUE(ValidateProjectInterpolation("p", {.command = "node", .env = {{"DIR", "${HOME}"}}}));
  EXPECT_TRUE(ValidateProjectInterpolation("p", {.url = "https://e.com", .headers = {{"A", "Bearer ${TOKEN}"}}}));
}

TEST(McpConfig, DescriptionsNeverShowSecrets) {
  ServerConfig stdio{.command = "npx", .args = {"-y", "server"}, .env = {{"TOKEN", "s3cret"}}};
  EXPECT_EQ(SafeDescription(stdio), "executable: npx \u00b7 stdio \u00b7 2 arguments \u00b7 1 environment values");
  // Secrets sit in the user information, the query and a header value. Scheme, host and port
  // remain; the path and the fragment are dropped too.
  ServerConfig http{.url = "https://user:pw@api.example.com:8443/mcp?key=s3cret#x",
                    .headers = {{"Authorization", "Bearer s3cret"}, {"X-Other", "v"}}};
  EXPECT_EQ(SafeDescription(http), "HTTP \u00b7 https://api.example.com:8443 \u00b7 2 headers");
  EXPECT_EQ(SafeDescription({.url = "not a url"}), "HTTP \u00b7 ? \u00b7 0 headers");
  EXPECT_EQ(SafeDescription({.url = "https://${HOST}/x"}), "HTTP \u00b7 ? \u00b7 0 headers");

  std::string long_command(200, 'c');
  EXPECT_EQ(
      SafeDescription({.command = long_command}),
      "executable: " + std::string(120, 'c') + "\u2026 \u00b7 stdio \u00b7 0 arguments \u00b7 0 environment values");
  // ESC and tab each become one U+FFFD. The bytes C2 85 are the control character U+0085, which
  // also counts as white space, so at the end it is trimmed together with the blank and leaves no
  // mark.
  EXPECT_EQ(SafeLabel("  a\x1b[31m\tb\xc2\x85 "), "a\ufffd[31m\ufffdb");
  EXPECT_EQ(SafeLabel(" \t "), "?");
  // 121 characters, of which the last takes two bytes: it is dropped whole, not cut in half.
  EXPECT_EQ(SafeLabel(std::string(120, 'e') + "\u00e9"), std::string(120, 'e') + "\u2026");

  auto keys = SecretKeys({.command = "x", .env = {{"B", "1"}, {"A", "2"}}, .headers = {{"Z", "3"}}});
  EXPECT_EQ(keys.environment, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(keys.headers, (std::vector<std::string>{"Z"}));
  // A is referenced in args and in env but listed once; "$NOT" has no braces and is no reference.
  EXPECT_EQ(InterpolationKeys({.command = "${CMD}",
                               .args = {"${B} ${A}", "$NOT"},
                               .env = {{"K", "${A}"}},
                               .url = "${U}",
                               .headers = {{"H", "${H1}"}}}),
            (std::vector<std::string>{"A", "B", "CMD", "H1", "U"}));
}

TEST(McpConfig, ProjectDestinationsFromArguments) {
  ServerConfig c{.command = "node",
                 .args = {"--api=https://user:pw@api.example.com/v1/items?token=s3cret#frag),",
                          "see (http://localhost:8080/x); and https://api.example.com/v1/items",
                          "'https://quoted.example.org'", "https://", "plain words", "xhttps://inside.example.net/p"}};
  EXPECT_EQ(ProjectDestinations(c),
            (std::vector<std::string>{"http://localhost:8080/x", "https://api.example.com/v1/items",
                                      "https://inside.example.net/p", "https://quoted.example.org"}));
}

TEST(McpConfig, AddArguments) {
  struct Case {
    std::vector<std::string> args;
    std::string code;  // empty: accepted
  };
  // CODE1-0001 stands for a command line that is wrong in form, CODE1-0020 for a well-formed one
  // whose name or HTTP configuration is refused. Headers go with --url and --env with a command,
  // so mixing them is a usage error. A value may itself contain '='.
  const Case cases[] = {
      {{"srv"}, "CODE1-0001"},
      {{"srv", "--", "node", "server.js", "--port", "1"}, ""},
      {{"srv", "--env", "A=1", "--env=B=x=y", "--", "node"}, ""},
      {{"srv", "--url", "https://example.com/mcp", "--header", "Authorization=Bearer ${TOKEN}"}, ""},
      {{"srv", "--url=http://localhost:3000/mcp"}, ""},
      {{"srv", "--url", "https://e.com", "--env", "A=1"}, "CODE1-0001"},
      {{"srv", "--header", "A=1", "--", "node"}, "CODE1-0001"},
      {{"srv", "--url", "https://e.com", "--url", "https://f.com"}, "CODE1-0001"},
      {{"srv", "--url", "https://e.com", "--", "node"}, "CODE1-0001"},
      {{"srv", "--env", "1A=x", "--", "node"}, "CODE1-0001"},
      {{"srv", "--env", "novalue", "--", "node"}, "CODE1-0001"},
      {{"srv", "--env"}, "CODE1-0001"},
      {{"srv", "--bogus", "--", "node"}, "CODE1-0001"},
      {{"srv", "stray", "--", "node"}, "CODE1-0001"},
      {{"srv", "--"}, "CODE1-0001"},
      {{"-bad", "--", "node"}, "CODE1-0020"},
      {{"srv", "--url", "http://example.com/mcp"}, "CODE1-0020"},
      {{"srv", "--url", "https://e.com", "--header", "Mcp-Session-Id=x"}, "CODE1-0020"},
      {{"srv", "--url", "https://${HOST}/mcp"}, "CODE1-0020"},
  };
  for (const Case& c : cases) {
    auto got = ParseAddArgs(c.args);
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    EXPECT_EQ(CodeOf(got), c.code) << joined;
  }
  // After "--" everything belongs to the server: "--port" is stored as an argument and not read as
  // an option of the add command.
  auto node = ParseAddArgs({"srv", "--env", "A=1", "--", "node", "server.js", "--port", "1"});
  ASSERT_TRUE(node);
  EXPECT_EQ(node->first, "srv");
  EXPECT_EQ(node->second, (ServerConfig{.command = "node", .args = {"server.js", "--port", "1"}, .env = {{"A", "1"}}}));
  auto http = ParseAddArgs({"srv", "--header=Authorization=Bearer ${TOKEN}", "--url", "https://e.com/${PATHPART}"});
  ASSERT_TRUE(http);
  EXPECT_EQ(http->second,
            (ServerConfig{.url = "https://e.com/${PATHPART}", .headers = {{"Authorization", "Bearer ${TOKEN}"}}}))
      << "references are stored unexpanded";
}

TEST(McpConfig, ServerTableJson) {
  // A null argument becomes an empty string and keeps its place, and a null server is a
  // configuration with all fields empty.
  auto table = ParseServerTable(
      R"({"a":{"command":"x","args":["1",null],"env":{"K":"v"},"unknown":5},"b":{"url":"u","headers":{"H":"v"}},"c":null})");
  ASSERT_TRUE(table) << table.error().message;
  EXPECT_EQ(table->at("a"), (ServerConfig{.command = "x", .args = {"1", ""}, .env = {{"K", "v"}}}));
  EXPECT_EQ(table->at("b"), (ServerConfig{.url = "u", .headers = {{"H", "v"}}}));
  EXPECT_EQ(table->at("c"), ServerConfig{});
  EXPECT_FALSE(ParseServerTable(R"({"a":{"args":"x"}})"));
  EXPECT_FALSE(ParseServerTable(R"({"a":[1]})"));
  EXPECT_TRUE(ParseServerTable("")->empty());
  // Compares the exact text, so the order of the keys is fixed as well as the absence of empty
  // ones.
  EXPECT_EQ(EncodeServer({.command = "node", .args = {"s.js"}, .env = {{"A", "1"}}}),
            R"({"command":"node","args":["s.js"],"env":{"A":"1"}})");
  EXPECT_EQ(EncodeServer({.url = "https://e.com", .headers = {{"H", "v"}}}),
            R"({"url":"https://e.com","headers":{"H":"v"}})");
}

TEST(McpConfig, ProjectServersJoinAndReplaceGlobalOnes) {
  testing::TempDir ws;
  WriteFile(ws.Path() + "/.pelk/mcp.json",
            R"({"mcpServers":{"shared":{"command":"project-cmd"},"local":{"url":"https://e.com"}},"other":1})");
  ServerTable global{{"shared", {.command = "global-cmd"}}, {"zeta", {.command = "z"}}, {"alpha", {.command = "a"}}};
  auto servers = LoadConfigured(global, ws.Path());
  ASSERT_TRUE(servers) << servers.error().text();
  std::vector<std::string> names;
  for (const auto& s : *servers) names.push_back(s.name + "/" + std::string(SourceName(s.source)));
  EXPECT_EQ(names, (std::vector<std::string>{"alpha/global", "local/project", "shared/project", "zeta/global"}));
  // The indexes rest on the sorted order just compared: 1 is local, 2 is shared.
  EXPECT_TRUE((*servers)[2].overrides_global);
  EXPECT_EQ((*servers)[2].config.command, "project-cmd");
  EXPECT_FALSE((*servers)[1].overrides_global);

  testing::TempDir empty;
  auto none = LoadConfigured(global, empty.Path());
  ASSERT_TRUE(none);
  EXPECT_EQ(none->size(), 3u) << "no .pelk: no project servers";
  fs::create_directories(empty.Path() + "/.pelk");
  EXPECT_TRUE(LoadConfigured(global, empty.Path())) << "no mcp.json: no project servers";
}

TEST(McpConfig, UnsafeOrBrokenProjectFilesAreRefused) {
  struct Case {
    const char* what;
    std::function<void(const std::string&)> make;
  };
  const Case cases[] = {
      {"trailing value", [](const std::string& ws) { WriteFile(ws + "/.pelk/mcp.json", R"({"mcpServers":{}} {})"); }},
      {"not JSON", [](const std::string& ws) { WriteFile(ws + "/.pelk/mcp.json", "{"); }},
      {"a list", [](const std::string& ws) { WriteFile(ws + "/.pelk/mcp.json", "[]"); }},
      {"wrong type", [](const std::string& ws) { WriteFile(ws + "/.pelk/mcp.json", R"({"mcpServers":[]})"); }},
      {"bad server",
       [](const std::string& ws) { WriteFile(ws + "/.pelk/mcp.json", R"({"mcpServers":{"a":{"args":"x"}}})"); }},
      {"invalid UTF-8",
       [](const std::string& ws) {
         WriteFile(ws + "/.pelk/mcp.json", "{\"mcpServers\":{\"a\":{\"command\":\"\xff\"}}}");
       }},
      {"too large",
       [](const std::string& ws) {
         // The text is well-formed JSON, so only the size can cause the refusal: the padding alone
         // fills the limit and the syntax adds 8 bytes.
         WriteFile(ws + "/.pelk/mcp.json", "{\"x\":\"" + std::string(kMaxProjectFileBytes, ' ') + "\"}");
       }},
      {"link",
       [](const std::string& ws) {
         // The target is a valid file inside the workspace, so the refusal comes from the link
         // itself and not from its contents or from leaving the workspace.
         WriteFile(ws + "/elsewhere.json", R"({"mcpServers":{}})");
         fs::create_directories(ws + "/.pelk");
         fs::create_symlink(ws + "/elsewhere.json", ws + "/.pelk/mcp.json");
       }},
      {"linked directory",
       [](const std::string& ws) {
         // Here mcp.json is a regular file and the directory above it is the link.
         WriteFile(ws + "/real/mcp.json", R"({"mcpServers":{}})");
         fs::create_directory_symlink(ws + "/real", ws + "/.pelk");
       }},
      {"directory", [](const std::string& ws) { fs::create_directories(ws + "/.pelk/mcp.json"); }},
  };
  for (const Case& c : cases) {
    testing::TempDir ws;
    c.make(ws.Path());
    auto got = LoadConfigured({}, ws.Path());
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error().text(),
              "CODE1-0020 \u00b7 " + ws.Path() + "/.pelk/mcp.json is not a valid MCP configuration.")
        << c.what;
  }
  testing::TempDir ok;
  WriteFile(ok.Path() + "/.pelk/mcp.json", "null");
  EXPECT_TRUE(LoadConfigured({}, ok.Path())) << "null holds no servers";
  // Root may read a file whatever its mode, so the case could not fail for it and is skipped.
  if (::geteuid() != 0) {
    testing::TempDir locked;
    WriteFile(locked.Path() + "/.pelk/mcp.json", "{}");
    ::chmod((locked.Path() + "/.pelk/mcp.json").c_str(), 0);
    auto denied = LoadConfigured({}, locked.Path());
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().message, "Could not read " + locked.Path() + "/.pelk/mcp.json.");
  }
}

TEST(McpConfig, ConfiguredStatusLines) {
  // The name breaks the rule, so the line shows a fixed text in its place and the raw name does
  // not reach the display.
  Status s = ConfiguredStatus({.name = "bad/name", .config = {.command = "x"}, .source = Source::kProject});
  EXPECT_EQ(FormatConfigured(s),
            "invalid server name \u00b7 project \u00b7 executable: x \u00b7 stdio \u00b7 0 arguments \u00b7 0 "
            "environment values");
  Status g = ConfiguredStatus({.name = "web", .config = {.url = "https://e.com/x", .headers = {{"A", "b"}}}});
  EXPECT_EQ(FormatConfigured(g), "web \u00b7 global \u00b7 HTTP \u00b7 https://e.com \u00b7 1 headers");
  EXPECT_EQ(g.header_keys, (std::vector<std::string>{"A"}));
}

}  // namespace
}  // namespace pelk::mcp
