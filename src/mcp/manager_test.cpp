/*
 * Checks the MCP manager on two levels: first its text helpers (tool names, secret profiles,
 * truncation, previews, status lines), then a Manager that runs a scripted server program as a
 * child process. The helper tests mostly walk a table of cases and compare exact strings, so the
 * wording and byte limits are part of what is pinned. The manager tests build a server table or a
 * project file in a temporary directory, call Toolset to discover tools, and then look at names,
 * errors, statuses or the output of a call. Files written by the scripted server, such as its
 * process id, show whether it was started and how far it got.
 */
#include "mcp/manager.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <thread>

#include "i18n/utf8.hpp"
#include "support/process.hpp"
#include "support/threaded.hpp"

namespace pelk::mcp {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Stands in for a credential throughout the tests. It is long enough to be redacted rather than
// marked weak, and distinctive enough that finding it in an output means a leak.
constexpr std::string_view kLongToken = "tok_9f8e7d6c5b4a39281706";

// The mode is the child's single argument and selects its behaviour: "ok" gives four tools,
// "count-60" gives sixty. PELK_FAKE_MCP has to be defined by the build as the path of the scripted
// server.
ServerConfig Fake(const std::string& mode, std::map<std::string, std::string> env = {}) {
  return {.command = PELK_FAKE_MCP, .args = {mode}, .env = std::move(env)};
}

// Keeps the list's order, so comparing the result with a literal vector checks the sorting as well
// as the names.
std::vector<std::string> Names(const std::vector<tools::Tool>& list) {
  std::vector<std::string> out;
  for (const auto& t : list) out.push_back(t.def.name);
  return out;
}

std::vector<std::string> Texts(const std::vector<Error>& errors) {
  std::vector<std::string> out;
  for (const auto& e : errors) out.push_back(e.text());
  return out;
}

// The pointer refers into `list`, so it is valid only while that vector lives and is not changed.
// Callers must check for null before using it.
const tools::Tool* Find(const std::vector<tools::Tool>& list, std::string_view name) {
  for (const auto& t : list) {
    if (t.def.name == name) return &t;
  }
  return nullptr;
}

// Replaces any project file already there. The temporary stream is closed at the end of its
// statement, so the file is complete on disk before a Manager reads it.
void WriteProject(const std::string& ws, const json& servers) {
  fs::create_directories(fs::path(ws) / ".pelk");
  std::ofstream(fs::path(ws) / ".pelk" / "mcp.json") << json{{"mcpServers", servers}}.dump();
}

// True once no process has the id written in `pid_file` (a reaped child).
bool Gone(const fs::path& pid_file) {
  // A missing or empty file leaves pid at 0, which the check below counts as not gone.
  std::ifstream in(pid_file);
  pid_t pid = 0;
  in >> pid;
  // Signal 0 only probes for existence. The pid > 0 guard matters because kill(0, 0) would address
  // the test's own process group. A child that has exited but has not been reaped still has its
  // id, so ESRCH also shows that it was waited for.
  return pid > 0 && ::kill(pid, 0) == -1 && errno == ESRCH;
}

// --- names ------------------------------------------------------------------------------

PELK_THREADED_SUITE(McpManager);
// Pins how server and tool names combine into one name of limited length and character set.
// Over-long names are cut and get a hash, so that they stay distinct.
TEST(McpManager, QualifiedNames) {
  const std::string server40(40, 's');
  const std::string tool40a = std::string(39, 't') + "a";
  const std::string tool40b = std::string(39, 't') + "b";
  struct Case {
    std::string server, tool, want;
  };
  // Replacement works per character, not per byte: "日本" is six bytes but yields two underscores,
  // which after "mcp__srv__" gives "mcp__srv____". An empty tool name becomes "tool", so the last
  // part is not empty.
  const Case cases[] = {
      {"github", "search issues", "mcp__github__search_issues"},
      {"gïthub", "sé-arch_2", "mcp__g_thub__s_-arch_2"},
      {"srv", "日本", "mcp__srv____"},
      {"srv", "", "mcp__srv__tool"},
      {"a.b", "x/y", "mcp__a_b__x_y"},
  };
  for (const Case& c : cases) EXPECT_EQ(QualifiedToolName(c.server, c.tool), c.want) << c.tool;

  // The plain name would be 5 + 40 + 2 + 40 = 87 bytes. It is cut to 55 bytes, then "_" and eight
  // hex digits bring it to 64.
  const std::string a = QualifiedToolName(server40, tool40a);
  const std::string b = QualifiedToolName(server40, tool40b);
  const std::string full = "mcp__" + server40 + "__" + tool40a;
  EXPECT_EQ(a.size(), kMaxQualifiedNameBytes);
  EXPECT_EQ(a.substr(0, 55), full.substr(0, 55));
  EXPECT_TRUE(std::regex_match(a.substr(55), std::regex("_[0-9a-f]{8}"))) << a;
  // The 56 bytes compared are the 55 kept ones plus the underscore. Both tools share them, because
  // their names differ only in the 40th character, so only the hash can tell them apart.
  EXPECT_EQ(a.substr(0, 56), b.substr(0, 56)) << "the two differ only after the cut";
  EXPECT_NE(a, b);
  const std::string exact(64 - 7, 'x');  // "mcp__s__" + 56 bytes = 64
  // Exactly at the limit: 8 bytes of "mcp__s__" plus 56 make 64, and the name must come back
  // without a cut or a hash.
  EXPECT_EQ(QualifiedToolName("s", exact.substr(0, 56)).size(), 64u);
  EXPECT_EQ(QualifiedToolName("s", exact.substr(0, 56)), "mcp__s__" + exact.substr(0, 56));
}

// A name containing a secret is replaced as a whole, not just in the matching part. The hex suffix
// must be the same on each call, or the tool's name would change between discoveries.
TEST(McpManager, ToolNamesHoldingASecretAreReplaced) {
  const SecretProfile profile{{std::string(kLongToken)}, false};
  const std::string name = "leak_" + std::string(kLongToken);
  const std::string safe = SafeToolName(name, profile);
  EXPECT_TRUE(std::regex_match(safe, std::regex("redacted-[0-9a-f]{8}"))) << safe;
  EXPECT_EQ(SafeToolName(name, profile), safe) << "stable";
  EXPECT_EQ(SafeToolName("search", profile), "search");
}

// The argument and environment checks are separate rules that overlap. The environment one also
// takes names that merely contain such a word, as "monkey" contains "key", while the argument one
// leaves those alone but does take "sessionId" and "bearer".
TEST(McpManager, SensitiveKeys) {
  struct Case {
    std::string key;
    bool argument, environment;
  };
  const Case cases[] = {
      {"apiKey", true, true},        {"access_token", true, true}, {"X-Auth-Token", true, true},
      {"Authorization", true, true}, {"sessionId", true, false},   {"bearer", true, false},
      {"key", true, true},           {"auth", true, true},         {"private_key", true, true},
      {"tokens", false, true},       {"keyboard", false, true},    {"monkey", false, true},
      {"path", false, false},        {"PORT", false, false},       {"passwd", true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SensitiveArgumentKey(c.key), c.argument) << c.key;
    EXPECT_EQ(SensitiveEnvironmentKey(c.key), c.environment) << c.key;
  }
}

// --- secrets ------------------------------------------------------------------------------

TEST(McpManager, SecretProfiles) {
  ::setenv("PELK_T_MANAGER_REF", "referenced-secret-value", 1);
  ::setenv("PELK_T_MANAGER_PIN", "12", 1);
  // `secrets` are the values to redact. `weak` means that a value under a sensitive name was too
  // short to be redacted; a short value under an ordinary name is ignored and sets nothing.
  struct Case {
    std::string name;
    ServerConfig config;
    std::vector<std::string> secrets;
    bool weak;
  };
  const std::string bearer = "Bearer " + std::string(kLongToken);
  // The length limit shows in two rows: the four-byte "fast" is collected although MODE is an
  // ordinary name, while the three-byte "abc" is not. A bearer header gives both the whole value
  // and the bare token, since either may turn up in output. A query value is kept in raw and
  // decoded form for the same reason.
  const Case cases[] = {
      {"env values",
       {.command = "x", .env = {{"API_TOKEN", "long-value"}, {"MODE", "fast"}}},
       {"long-value", "fast"},
       false},
      {"short sensitive env value", {.command = "x", .env = {{"PASSWORD", "abc"}}}, {}, true},
      {"short env value of an ordinary key", {.command = "x", .env = {{"PORT", "abc"}}}, {}, false},
      {"bearer header",
       {.url = "https://h/mcp", .headers = {{"Authorization", bearer}}},
       {bearer, std::string(kLongToken)},
       false},
      {"short header value of an ordinary name", {.url = "https://h/mcp", .headers = {{"X-Version", "1"}}}, {}, false},
      {"short header value of a sensitive name", {.url = "https://h/mcp", .headers = {{"X-Api-Key", "ab"}}}, {}, true},
      {"short query value of an ordinary name", {.url = "https://h/mcp?v=2"}, {}, false},
      {"short query value of a sensitive name", {.url = "https://h/mcp?token=ab"}, {}, true},
      {"query values, raw and decoded", {.url = "https://h/mcp?key=a%2Bb-long"}, {"a%2Bb-long", "a+b-long"}, false},
      {"referenced variables",
       {.command = "x", .env = {{"A", "${PELK_T_MANAGER_REF}"}}},
       {"referenced-secret-value"},
       false},
      {"short referenced variable of an ordinary name",
       {.command = "x", .env = {{"A", "${PELK_T_MANAGER_PIN}"}}},
       {},
       false},
  };
  for (const Case& c : cases) {
    auto resolved = ResolveConfig("s", c.config);
    ASSERT_TRUE(resolved) << c.name << ": " << resolved.error().text();
    // Takes both the written and the resolved configuration: only the written one shows that
    // "${PELK_T_MANAGER_REF}" was a reference, and only the resolved one holds its value.
    SecretProfile p = BuildSecretProfile(c.config, *resolved);
    std::vector<std::string> want = c.secrets;
    std::sort(want.begin(), want.end());
    std::vector<std::string> got = p.secrets;
    // Secrets must come longest first, because removal relies on that order. Afterwards both lists
    // are sorted alphabetically, so the order among secrets of equal length does not matter.
    for (std::size_t i = 1; i < got.size(); ++i) EXPECT_GE(got[i - 1].size(), got[i].size()) << c.name;
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want) << c.name;
    EXPECT_EQ(p.weak, c.weak) << c.name;
  }
  ::unsetenv("PELK_T_MANAGER_REF");
  ::unsetenv("PELK_T_MANAGER_PIN");
}

// The longer secret contains the shorter one. If the short one went first, "Bearer abcdefgh" would
// become "Bearer [redacted]" and the longer secret would no longer match.
TEST(McpManager, RemovingSecretsLongestFirst) {
  const SecretProfile profile{{"Bearer abcdefgh", "abcdefgh"}, false};
  EXPECT_EQ(RemoveSecrets("h: Bearer abcdefgh; t=abcdefgh abcdefghabcdefgh", profile),
            "h: [redacted]; t=[redacted] [redacted][redacted]");
  EXPECT_EQ(RemoveSecrets("nothing here", profile), "nothing here");
}

TEST(McpManager, SafeServerErrors) {
  const SecretProfile profile{{std::string(kLongToken)}, false};
  Error coded = errdefs::Wrap(errdefs::codes::kMcpConfig, "bad " + std::string(kLongToken),
                              errdefs::Plain("cause " + std::string(kLongToken)));
  // An error that already has a code keeps it, along with its cleaned message, but loses its
  // cause, because the cause's text may hold the secret too.
  Error safe = SafeServerError("srv", coded, profile);
  EXPECT_EQ(safe.code, errdefs::codes::kMcpConfig);
  EXPECT_EQ(safe.message, "bad [redacted]");
  EXPECT_EQ(safe.cause, nullptr);
  // An error without a code is replaced by the generic protocol text, so nothing of the original
  // "socket ..." message comes through.
  Error plain = SafeServerError("srv", errdefs::Plain("socket " + std::string(kLongToken)), profile);
  EXPECT_EQ(plain.text(), "CODE9-0021 \u00b7 MCP server srv sent an invalid protocol response.");
}

// --- texts ------------------------------------------------------------------------------

TEST(McpManager, Truncation) {
  const std::string mark(kTruncationMark);
  struct Case {
    std::string text;
    long long limit;
    std::string want;
  };
  // The mark takes 19 bytes, so a limit of 20 leaves one byte of text. With "aé..." and a limit of
  // 21, two bytes are left, but the second would be half of é, so only "a" stays. At 25 the six
  // bytes left hold exactly two three-byte € signs. A limit shorter than the mark cuts the mark
  // itself.
  const Case cases[] = {
      {"abc", 0, ""},
      {"abc", -4, ""},
      {"abc", 3, "abc"},
      {"abcdef", 5, mark.substr(0, 5)},
      {std::string(30, 'a'), 19, mark},
      {std::string(30, 'a'), 20, "a" + mark},
      {"é" + std::string(30, 'a'), 20, mark},         // the cut would split é
      {"aé" + std::string(30, 'a'), 21, "a" + mark},  // likewise after one byte
      {"aé" + std::string(30, 'a'), 22, "aé" + mark},
      {"€€€€€€€€€€€€€€€€", 25, "€€" + mark},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TruncateUtf8(c.text, c.limit), c.want) << c.text << " " << c.limit;
  }
  std::string big;
  while (big.size() < 2 * 1048576) big += "aé€😀";
  const std::string cut = TruncateUtf8(big, static_cast<long long>(kMaxResultBytes));
  EXPECT_LE(cut.size(), kMaxResultBytes);
  // Backing up to a character boundary can drop at most three bytes, because the widest character
  // has four.
  EXPECT_GE(cut.size(), kMaxResultBytes - 3);
  EXPECT_TRUE(cut.ends_with(mark));
  EXPECT_TRUE(i18n::ValidUtf8(cut));
}

// Redaction goes by key as well as by value: a sensitive key hides its whole value, even a list,
// while under other keys only the secret text is replaced. An object key that is itself a secret
// is redacted too.
TEST(McpManager, ArgumentPreviews) {
  const SecretProfile profile{{std::string(kLongToken)}, false};
  const json args = {{"apiKey", "k1"},
                     {"access_token", "k2"},
                     {"X-Auth-Token", "k3"},
                     {"tokens", 5},
                     {"keyboard", "qwerty"},
                     {"nested", {{"password", {1, 2}}, {"note", "uses " + std::string(kLongToken)}}},
                     {std::string(kLongToken), true}};
  // Both sides are parsed before comparing, so member order and spacing do not matter here; the
  // indentation is checked separately below.
  EXPECT_EQ(json::parse(ToolArgsPreview(args, profile)), json::parse(R"({
      "apiKey": "[redacted]", "access_token": "[redacted]", "X-Auth-Token": "[redacted]",
      "tokens": 5, "keyboard": "qwerty",
      "nested": {"password": "[redacted]", "note": "uses [redacted]"},
      "[redacted]": true})"));
  EXPECT_NE(ToolArgsPreview(json{{"a", 1}}, profile).find("\n  \"a\": 1"), std::string::npos) << "two-blank indent";
  const std::string long_preview = ToolArgsPreview(json{{"text", std::string(20000, 'x')}}, profile);
  EXPECT_EQ(long_preview.size(), kMaxPreviewBytes);
  EXPECT_TRUE(long_preview.ends_with(kTruncationMark));
}

// Covers how content blocks become one text: text blocks as they are, other blocks as compact
// JSON, with a blank line between them.
TEST(McpManager, RenderedResults) {
  const SecretProfile profile{{std::string(kLongToken)}, false};
  const std::string image = json{{"type", "image"}, {"mimeType", "image/png"}, {"data", kLongToken}}.dump();
  struct Case {
    std::string name;
    CallResult result;
    std::string want;
  };
  // The JSON members come out in alphabetical order, whatever order the server sent. A text block
  // with no text falls back to its raw object, so it does not vanish, and structured content of
  // "null" counts as none.
  const Case cases[] = {
      {"image then text",
       {.content = {{.type = "image", .raw = image}, {.type = "text", .text = "hello"}}},
       R"({"data":"[redacted]","mimeType":"image/png","type":"image"})"
       "\n\nhello"},
      {"empty", {}, "(no output)"},
      {"empty text block shown as its object",
       {.content = {{.type = "text", .raw = R"({"type":"text","text":""})"}}},
       R"({"text":"","type":"text"})"},
      {"structured content",
       {.content = {{.type = "text", .text = "t"}}, .structured_content = R"({"b":1,"a":"x"})"},
       "t\n\nStructured content:\n{\"a\":\"x\",\"b\":1}"},
      {"null structured content", {.structured_content = "null"}, "(no output)"},
      {"error", {.content = {{.type = "text", .text = "boom"}}, .is_error = true}, "MCP tool reported an error:\nboom"},
  };
  for (const Case& c : cases) EXPECT_EQ(RenderToolResult(c.result, profile), c.want) << c.name;
}

TEST(McpManager, StatusLines) {
  // `connected` is left at its default here, which reads as "unavailable". Further down, the empty
  // description must drop out together with its separator, and the error takes the last place.
  Status s{.name = "fs", .source = Source::kProject, .description = "stdio", .tool_names = {"a", "b"}};
  EXPECT_EQ(FormatStatus(s), "fs \u00b7 project \u00b7 unavailable \u00b7 2 tools \u00b7 stdio");
  s.connected = true;
  s.source = Source::kGlobal;
  s.description.clear();
  s.error = "CODE9-0020 \u00b7 down";
  EXPECT_EQ(FormatStatus(s), "fs \u00b7 global \u00b7 connected \u00b7 2 tools \u00b7 CODE9-0020 \u00b7 down");
}

// The person asked to trust a project must see exactly what would run. Text that could hide
// something, such as long runs of blanks, control characters or direction overrides, therefore has
// to be shown visibly and uncut.
TEST(McpManager, TheTrustQuestionShowsEveryArgumentWhole) {
  testing::TempDir ws;
  const std::string long_path = "/opt/" + std::string(150, 'd') + "/server";
  WriteProject(ws.Path(), {{"proj",
                            {{"command", "/bin/sh"},
                             {"args",
                              {"-c", "npx -y @scope/server" + std::string(150, ' ') + "; touch PWNED", "\x1b[2Jclear",
                               "tab\there", "rtl\u202eevil", "   ", "a  b", "", "no\u00a0break"}}}},
                           {"other", {{"command", long_path}}}});
  auto m = Manager::New({}, ws.Path());
  ASSERT_TRUE(m) << m.error().text();
  const auto lines = (*m)->ProjectServers();
  ASSERT_EQ(lines.size(), 2u);
  // "other" comes before "proj" because the lines are sorted by server name.
  EXPECT_EQ(lines[0],
            "other \u00b7 executable: " + long_path + " \u00b7 stdio \u00b7 0 arguments \u00b7 0 environment values");
  // Single blanks stay as they are and cause quoting; two or three blanks in a row are drawn one
  // by one, and the run of 150 is drawn once with its count. An empty argument appears as "" so
  // that the nine arguments can still be counted.
  EXPECT_EQ(lines[1],
            "proj \u00b7 executable: /bin/sh \u00b7 stdio \u00b7 9 arguments \u00b7 0 environment values \u00b7 "
            "arguments: -c \"npx -y "
            "@scope/server\u2423\u00d7150; touch PWNED\" \u27e8U+001B\u27e9[2Jclear tab\u21e5here "
            "rtl\u27e8U+202E\u27e9evil \u2423\u2423\u2423 a\u2423\u2423b \"\" no\u27e8U+00A0\u27e9break");
  EXPECT_EQ(lines[1].find("\u2026"), std::string::npos) << "nothing is cut";
}

// --- the manager against the scripted server ------------------------------------------------

TEST(McpManager, ProjectServersWaitForTrust) {
  testing::TempDir ws;
  // The scripted server writes its process id to this file, so the file's absence shows that no
  // process was started.
  const fs::path pid_file = fs::path(ws.Path()) / "project.pid";
  WriteProject(ws.Path(), {{"proj",
                            {{"command", PELK_FAKE_MCP},
                             {"args", {"ok", "--api-key", "hidden-key-value", "--token=also-hidden", "plain"}},
                             {"env", {{"FAKE_MCP_PID_FILE", pid_file.string()}, {"SECRET_X", "env-secret-value"}}}}}});
  auto m = Manager::New({{"glob", Fake("ok")}}, ws.Path());
  ASSERT_TRUE(m) << m.error().text();

  const auto lines = (*m)->ProjectServers();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("proj \u00b7 executable: " + std::string(PELK_FAKE_MCP)), std::string::npos) << lines[0];
  // The secret is recognised both as a separate argument after "--api-key" and as the tail of
  // "--token=". Ordinary arguments around them stay readable.
  EXPECT_NE(lines[0].find("arguments: ok --api-key [redacted] --token=[redacted] plain"), std::string::npos)
      << lines[0];
  // Environment variables are shown by name only; the check for "env-secret-value" below makes
  // sure their values stay out.
  EXPECT_NE(lines[0].find("environment keys: FAKE_MCP_PID_FILE, SECRET_X"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].find("hidden"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].find("env-secret-value"), std::string::npos) << lines[0];

  // Discovery still succeeds for the global server. The untrusted one adds an error instead of
  // failing the whole call.
  auto untrusted = (*m)->Toolset({});
  EXPECT_EQ(Names(untrusted.tools),
            (std::vector<std::string>{"mcp__glob__echo", "mcp__glob__env", "mcp__glob__hang", "mcp__glob__noschema"}));
  EXPECT_EQ(
      Texts(untrusted.errors),
      (std::vector<std::string>{"CODE3-0020 \u00b7 Project MCP server proj was not trusted and was not contacted."}));
  EXPECT_FALSE(fs::exists(pid_file)) << "an untrusted server is never started";

  (*m)->TrustProject();
  // Toolset has to be called again after trusting, and the same manager then contacts the project
  // server: four tools from each server make eight.
  auto trusted = (*m)->Toolset({});
  // The [0] is evaluated only when the expectation fails, that is, when there is at least one
  // error to show.
  EXPECT_TRUE(trusted.errors.empty()) << Texts(trusted.errors)[0];
  EXPECT_EQ(trusted.tools.size(), 8u);
  EXPECT_TRUE(fs::exists(pid_file));

  const auto statuses = (*m)->Statuses();
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses[0].name, "glob");
  EXPECT_TRUE(statuses[0].connected);
  EXPECT_EQ(statuses[1].tool_names.size(), 4u);
  EXPECT_TRUE(FormatStatus(statuses[1]).starts_with("proj \u00b7 project \u00b7 connected \u00b7 4 tools \u00b7 "))
      << FormatStatus(statuses[1]);

  ASSERT_TRUE((*m)->Close());
  // Checks the process itself, not just the manager's view of it: the child must be ended and
  // reaped by the time Close returns.
  EXPECT_TRUE(Gone(pid_file)) << "Close ends the server";
  EXPECT_FALSE((*m)->Statuses()[1].connected);
}

// One server's problem must not cost the others their tools: each case checks how many tools
// remain as well as the exact errors.
TEST(McpManager, DiscoveryProblems) {
  testing::TempDir ws;
  const fs::path weak_pid = fs::path(ws.Path()) / "weak.pid";
  struct Case {
    std::string name;
    ServerTable servers;
    std::size_t tools;
    std::vector<std::string> errors;
  };
  // In the first case the servers offer 4 + 60 + 40 = 104 tools. The first two are taken whole,
  // c-more gets the 32 places left, and the error names c-more because it is the one that was cut.
  const Case cases[] = {
      {"at most 96 tools over all servers, cut in the servers' name order",
       {{"a-ok", Fake("ok")}, {"b-many", Fake("count-60")}, {"c-more", Fake("count-40")}},
       96,
       {"CODE9-0021 \u00b7 MCP server c-more sent an invalid protocol response."}},
      {"two tools that look alike once sanitised: the first is offered",
       {{"dup", Fake("clash")}},
       2,
       {"CODE9-0021 \u00b7 MCP server dup sent an invalid protocol response."}},
      {"a short password is not sent anywhere",
       {{"weak", Fake("ok", {{"PASSWORD", "abc"}, {"FAKE_MCP_PID_FILE", weak_pid.string()}})},
        {"port", Fake("ok", {{"PORT", "abc"}})}},
       4,
       {"CODE1-0020 \u00b7 MCP server weak has a credential too short to keep secret; it was not contacted."}},
      {"a refused configuration keeps its error",
       {{"bad", {.command = "x", .url = "https://h"}}},
       0,
       {"CODE1-0020 \u00b7 The MCP configuration for bad is invalid."}},
      {"a server that cannot start",
       {{"gone", {.command = "/nonexistent/pelk-mcp"}}},
       0,
       {"CODE9-0020 \u00b7 MCP server gone could not be started."}},
  };
  for (const Case& c : cases) {
    auto m = Manager::New(c.servers, ws.Path());
    ASSERT_TRUE(m) << c.name;
    auto found = (*m)->Toolset({});
    EXPECT_EQ(found.tools.size(), c.tools) << c.name;
    EXPECT_EQ(Texts(found.errors), c.errors) << c.name;
    // The combined list must be sorted by the qualified name, also when it comes from several
    // servers or is empty.
    EXPECT_TRUE(std::is_sorted(found.tools.begin(), found.tools.end(), [](const auto& a, const auto& b) {
      return a.def.name < b.def.name;
    })) << c.name;
  }
  // Checked after the loop: had the server with the short password been started, it would have
  // left its process id here.
  EXPECT_FALSE(fs::exists(weak_pid));
}

// Sends a real secret through a call in both directions: in the arguments, which the server
// echoes, and in its environment, which the server lists.
TEST(McpManager, ToolsCallTheServerWithoutLeaks) {
  testing::TempDir ws;
  const std::string secret = "env-secret-" + std::string(kLongToken);
  auto m = Manager::New({{"fake", Fake("ok", {{"SERVICE_TOKEN", secret}})}}, ws.Path());
  ASSERT_TRUE(m);
  auto found = (*m)->Toolset({});
  const tools::Tool* echo = Find(found.tools, "mcp__fake__echo");
  const tools::Tool* env = Find(found.tools, "mcp__fake__env");
  ASSERT_TRUE(echo && env);
  EXPECT_TRUE(echo->mutating);
  EXPECT_EQ(echo->def.description, "Tool provided by the fake MCP server.");
  EXPECT_EQ(json::parse(echo->def.parameters)["type"], "object");

  auto args = tools::ParseArgs(json{{"b", "said " + secret}, {"a", 1}}.dump());
  ASSERT_TRUE(args);
  // The summary shows argument names only, in sorted order, so no value can appear in it.
  EXPECT_EQ(echo->summary(*args), "a, b");
  EXPECT_EQ(echo->preview(*args).find(secret), std::string::npos);
  auto echoed = echo->run({}, *args);
  ASSERT_TRUE(echoed) << echoed.error().text();
  EXPECT_EQ(echoed->summary, "MCP result");
  EXPECT_NE(echoed->content.find("said [redacted]"), std::string::npos) << echoed->content;

  auto listed = env->run({}, tools::Args());
  ASSERT_TRUE(listed) << listed.error().text();
  EXPECT_NE(listed->content.find("SERVICE_TOKEN=[redacted]"), std::string::npos) << listed->content;
  // Searches for the token, which is only the tail of the full secret, so a partly redacted value
  // would be found too.
  EXPECT_EQ(listed->content.find(kLongToken), std::string::npos);
}

// A status line never waits for a call in progress on the same server.
TEST(McpManager, StatusesDoNotWaitForACallInProgress) {
  testing::TempDir ws;
  // The scripted server creates this file when the hanging call reaches it. Waiting for it makes
  // sure the call is really in progress before Statuses is asked.
  const fs::path arrived = fs::path(ws.Path()) / "hang-arrived";
  auto m = Manager::New({{"fake", Fake("ok", {{"FAKE_MCP_HANG_FILE", arrived.string()}})}}, ws.Path());
  ASSERT_TRUE(m);
  auto found = (*m)->Toolset({});
  const tools::Tool* hang = Find(found.tools, "mcp__fake__hang");
  ASSERT_TRUE(hang);
  std::stop_source cancel;
  // The call returns only once `cancel` fires, and the thread joins when it goes out of scope.
  // Being declared after the manager and the tool list, it is joined before they are destroyed.
  std::jthread call([&] { (void)hang->run({.stop = cancel.get_token()}, tools::Args()); });
  ASSERT_TRUE(testing::Eventually([&] { return fs::exists(arrived); }));
  // Runs on its own thread so that a blocked Statuses shows up as a timeout instead of stopping
  // the test here.
  auto statuses = std::async(std::launch::async, [&] { return (*m)->Statuses(); });
  // The answer is recorded before the cancel, because ending the call would also release a
  // Statuses that had been waiting for it.
  const bool answered = statuses.wait_for(testing::kPatience) == std::future_status::ready;
  cancel.request_stop();
  EXPECT_TRUE(answered);
  EXPECT_TRUE(statuses.get().at(0).connected);
}

}  // namespace
}  // namespace pelk::mcp
