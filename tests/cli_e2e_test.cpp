// The real pelk binary against the fake chat service.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "support/fake_chat.hpp"
#include "support/golden.hpp"
#include "support/process.hpp"
#include "support/threaded.hpp"

namespace pelk::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Starts pelk as a child process and checks its exit status, its two output streams, the files it
// leaves and the requests it sent to a chat service faked inside the test. Replies are queued
// before the launch and used up in order, one per request, so a run with tool calls needs one
// reply for each round plus a closing text. This helper covers runs that need just arguments,
// environment and piped input; tests that depend on the working directory or on a signal call
// RunProcess themselves. Settings reach pelk from flags, environment, the user's configuration
// file and the workspace, and several tests pin which of them wins.
ProcessResult Pelk(std::vector<std::string> args, std::map<std::string, std::string> env,
                   std::optional<std::string> input = std::nullopt) {
  args.insert(args.begin(), PelkBinary());
  return RunProcess({.argv = std::move(args), .env = std::move(env), .stdin_data = std::move(input)});
}

PELK_THREADED_SUITE(Cli);
TEST(Cli, OneShotStreamsTheAnswerToStandardOutput) {
  FakeChat fake;
  // The second piece carries an escape byte and the UTF-8 bytes of U+202E, a right-to-left
  // override. Only those characters are dropped, so the harmless rest of the colour sequence,
  // "[31m", stays in the expected output.
  fake.Enqueue({.chunks = {FakeChat::text("Hello "), FakeChat::text("\x1b[31mworld\xe2\x80\xae"), FakeChat::Done()}});
  TempDir home;
  auto r = Pelk({"-p", "hello"}, PelkEnv(home.Path(), fake.BaseUrl()));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Hello [31mworld\n") << "escape and bidi characters never reach the terminal";
  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  json body = json::parse(reqs[0].body);
  ASSERT_EQ(body["messages"].size(), 2u);
  EXPECT_EQ(body["messages"][0]["role"], "system");
  EXPECT_EQ(body["messages"][1], json::parse(R"({"role":"user","content":"hello"})"));
  EXPECT_EQ(body["model"], "pelk");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer test-key");
}

TEST(Cli, PrintValueAndPromptAreJoinedAndPipedInputIsAttached) {
  // No replies are queued here: the test relies on the fake giving a successful answer by itself.
  FakeChat fake;
  TempDir home;
  auto env = PelkEnv(home.Path(), fake.BaseUrl());
  env["PELK_MODEL"] = "m2";
  auto r = Pelk({"-p", "explain", "main.go"}, env, std::string("line 1\nline 2\n"));
  ASSERT_EQ(r.status, 0) << r.err;
  // 1000 bytes over the limit, so the cut shows in the length of what is sent.
  std::string big(1'048'576 + 1000, 'x');
  auto r2 = Pelk({"--print=sum"}, env, big);
  ASSERT_EQ(r2.status, 0) << r2.err;
  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  json b1 = json::parse(reqs[0].body);
  EXPECT_EQ(b1["messages"].back()["content"], "explain main.go\n\nAttached input:\nline 1\nline 2\n");
  EXPECT_EQ(b1["model"], "m2");
  std::string sent = json::parse(reqs[1].body)["messages"].back()["content"];
  const std::string head = "sum\n\nAttached input:\n";
  // The limit counts the piped input alone: 21 bytes of heading plus 1,048,576 of input make
  // 1,048,597.
  EXPECT_EQ(sent.size(), head.size() + 1'048'576u) << "only the first MiB is attached";
  EXPECT_TRUE(sent.starts_with(head));
}

TEST(Cli, ServiceErrorsPrintTheirCodeAndExitOne) {
  struct Case {
    FakeChat::Reply reply;
    std::string code;
  };
  // The HTTP status alone does not settle the code: a plain 429 gives CODE4-0001, but one with
  // "insufficient_quota" gives CODE4-0002. The 500 and the 400 share CODE9-0002, while 503 has a
  // code of its own.
  const std::vector<Case> cases = {
      {FakeChat::Failure(401, ""), "CODE3-0002"},    {FakeChat::Failure(403, "", "access_blocked"), "CODE5-0001"},
      {FakeChat::Failure(429, ""), "CODE4-0001"},    {FakeChat::Failure(429, "", "insufficient_quota"), "CODE4-0002"},
      {FakeChat::Failure(503, ""), "CODE6-0001"},    {FakeChat::Failure(500, ""), "CODE9-0002"},
      {FakeChat::Failure(400, "bad"), "CODE9-0002"},
  };
  FakeChat fake;
  TempDir home;
  for (const Case& c : cases) {
    // One reply per run keeps the shared fake in step with the table.
    fake.Enqueue(c.reply);
    auto r = Pelk({"-p", "hi"}, PelkEnv(home.Path(), fake.BaseUrl()));
    EXPECT_EQ(r.status, 1) << c.code;
    EXPECT_NE(r.err.find("\u2717 " + c.code + " \u00b7 "), std::string::npos) << r.err;
  }
}

TEST(Cli, MissingTokenIsCode3) {
  TempDir home;
  // Without a base URL the environment leads to no token, so the run ends with an error and needs
  // no fake service.
  auto r = Pelk({"-p", "hi"}, PelkEnv(home.Path()));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("CODE3-0001"), std::string::npos) << r.err;
}

TEST(Cli, InterruptKeepsThePartialAnswerAndSaysSo) {
  FakeChat fake;
  // The stream stays open after this piece and sends no end marker, so only the signal can finish
  // the run.
  fake.Enqueue({.chunks = {FakeChat::text("partial")}, .stall = true});
  TempDir home;
  // The line has no line feed, so nothing shows before the end: the signal
  // goes once pelk has taken the piece in.
  auto r =
      RunProcess({.argv = {PelkBinary(), "-p", "hi"},
                  .env = PelkEnv(home.Path(), fake.BaseUrl()),
                  .signal_when = [&](std::stop_token stop) { return fake.WaitForDelivery(0, 0, kPatience, stop); }});
  EXPECT_TRUE(r.signalled);
  EXPECT_EQ(r.status, 1) << "a script must tell a cut-short answer from a whole one";
  // The partial text had no line feed, so one is added to keep the notice on its own line.
  EXPECT_EQ(r.out, "partial\nInterrupted. The partial answer stays in the conversation.\n");
  // The partial answer is saved all the same.
  std::string saved;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(home.Path())) {
    // Session files lie one directory below "sessions", hence the two parent steps; this keeps
    // other JSON files, such as the configuration, out of the search.
    if (entry.path().extension() == ".json" && entry.path().parent_path().parent_path().filename() == "sessions") {
      std::ifstream in(entry.path());
      saved = std::string(std::istreambuf_iterator<char>(in), {});
    }
  }
  // The quotes matter: they match a complete JSON string, so the notice's words "partial answer"
  // could not satisfy this.
  EXPECT_NE(saved.find("\"partial\""), std::string::npos) << saved;
}

TEST(Cli, StatusesOfTheEntryPoint) {
  TempDir home;
  auto env = PelkEnv(home.Path());
  // out_has and err_has are fragments to be found, not whole outputs. A fragment left empty is
  // found at position 0, so that stream then goes unchecked.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out_has, err_has;
    std::optional<std::string> config = std::nullopt;  // config.json's content
  };
  // A command line that can't be accepted exits with 2, while a valid one that can't be carried
  // out exits with 1. The last two rows give the same arguments different configurations: "{" is
  // broken JSON and stops the run, "null" parses and is accepted.
  const std::vector<Case> cases = {
      {{"--version"}, 0, "Pelk Code 1.4.0 (Tessoly)\n", ""},
      {{"version"}, 0, "Pelk Code 1.4.0 (Tessoly)\n", ""},
      {{"-h"}, 0, "", "usage: pelk [flags] [prompt]"},
      {{"help"}, 0, "", "commands:"},
      {{"--bogus"}, 2, "", "flag provided but not defined: -bogus\nPelk Code 1.4.0"},
      {{"--auto", "--full-auto"}, 2, "", "CODE1-0001 \u00b7 choose only one of"},
      {{"--plan", "--dangerously-bypass-asking"}, 2, "", "CODE1-0001 \u00b7 --plan and"},
      {{"--theme", "Neon"},
       2,
       "",
       "Unknown theme \"Neon\". Choose one of: estuary, galvanised, limestone, night-works, auto."},
      {{"--effort", "turbo", "-p", "x"}, 2, "", "CODE1-0040 \u00b7 Invalid effort \"turbo\""},
      {{"--web", "sometimes"}, 2, "", "CODE1-0041"},
      {{"licenses", "extra", "words"}, 0, "third-party notices", ""},
      {{"-p", "x", "exec"}, 2, "", "exec needs a prompt"},
      {{"mcp", "list"}, 0, "No MCP servers configured.\n", ""},
      // Without a terminal an empty -p starts the interactive mode, which refuses.
      {{"-p", ""}, 1, "", "CODE1-0003 \u00b7 Interactive mode needs a terminal."},
      // The configuration is loaded before --version is answered.
      {{"--version"}, 1, "", "CODE1-0002", "{"},
      {{"--version"}, 0, "Pelk Code 1.4.0 (Tessoly)\n", "", "null"},
  };
  for (const Case& c : cases) {
    const std::string config_file = home.Path() + "/.config/pelk-code/config.json";
    // The home is shared by all rows, so a broken file from one row would otherwise fail the next.
    // Removing a file that isn't there is no error.
    std::filesystem::remove(config_file);
    if (c.config) {
      std::filesystem::create_directories(std::filesystem::path(config_file).parent_path());
      std::ofstream(config_file) << *c.config;
    }
    auto r = Pelk(c.args, env);
    std::string where = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.status, c.status) << where << "\n" << r.err;
    EXPECT_NE(r.out.find(c.out_has), std::string::npos) << where << "\n" << r.out;
    EXPECT_NE(r.err.find(c.err_has), std::string::npos) << where << "\n" << r.err;
  }
}

TEST(Cli, FrenchUsageAndErrors) {
  TempDir home;
  // The language has to be settled even though parsing fails on the later flag, since the usage
  // text is already in French.
  auto r = Pelk({"--lang", "fr", "--bogus"}, PelkEnv(home.Path()));
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("option inconnue : -bogus"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("commandes :"), std::string::npos) << r.err;
  auto r2 = Pelk({"--lang=fr", "--auto", "--full-auto"}, PelkEnv(home.Path()));
  EXPECT_NE(r2.err.find("CODE1-0001 \u00b7 choisissez une seule option"), std::string::npos) << r2.err;
  auto env = PelkEnv(home.Path());
  // The same choice made through the environment; the missing token supplies a message whose
  // language can be read.
  env["PELK_LANG"] = "fr";
  auto r3 = Pelk({"-p", "hi"}, env);
  EXPECT_NE(r3.err.find("Aucun jeton"), std::string::npos) << r3.err;
  FakeChat fake;
  auto served = PelkEnv(home.Path(), fake.BaseUrl());
  served["PELK_LANG"] = "fr";
  ASSERT_EQ(Pelk({"-p", "salut"}, served).status, 0);
  // The language also goes out with each request, so a successful run is needed to see it.
  EXPECT_EQ(fake.Requests().at(0).Header("User-Agent"), "pelk-code/1.4.0 (fr)");
}

TEST(Cli, HelpPrintsTheWholeUsageOnStandardErrorInEitherLanguage) {
  TempDir home;
  struct Case {
    std::vector<std::string> args;
    std::string golden;
  };
  // Help that was asked for exits with 0 yet still goes to standard error, leaving standard output
  // empty. The golden files hold the full text, so a change to a flag's description in either
  // language needs its file updated.
  const Case cases[] = {
      {{"--help"}, "usage_en.txt"},
      {{"--lang", "fr", "--help"}, "usage_fr.txt"},
  };
  for (const Case& c : cases) {
    auto r = Pelk(c.args, PelkEnv(home.Path()));
    EXPECT_EQ(r.status, 0) << c.golden;
    EXPECT_EQ(r.out, "") << c.golden;
    EXPECT_TRUE(MatchesGolden(c.golden, r.err));
  }
}

TEST(Cli, LicensesListEveryLinkedLibraryAndIgnoreABrokenEnvironment) {
  TempDir home;
  auto env = PelkEnv(home.Path());
  env["PELK_EFFORT"] = "nonsense";  // would stop any other command
  auto r = Pelk({"licenses"}, env);
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* lib :
       {"libcurl", "OpenSSL", "nlohmann/json", "{fmt}", "utf8proc", "RE2", "cmark-gfm", "Zstandard"}) {
    EXPECT_NE(r.out.find(lib), std::string::npos) << lib;
  }
  // The same environment that `licenses` ignored stops `help`, which shows that the value really
  // is invalid and that `licenses` is the exception.
  auto broken = Pelk({"help"}, env);
  EXPECT_EQ(broken.status, 1) << "the configuration is loaded before dispatch";
  EXPECT_NE(broken.err.find("CODE1-0040"), std::string::npos);
}

}  // namespace
}  // namespace pelk::testing

namespace pelk::testing {
namespace {

// Replaces an existing configuration file, so call it before pelk starts; pelk may rewrite the
// file during a run.
void WriteConfig(const std::string& home, const std::string& text) {
  std::filesystem::create_directories(home + "/.config/pelk-code");
  std::ofstream(home + "/.config/pelk-code/config.json") << text;
}

TEST(Cli, ToolRoundsRunThroughTheTurnLoopWithTheUserConfiguration) {
  FakeChat fake;
  TempDir home;
  // Token, address and model come from the file here; PelkEnv is called without a base URL below
  // so that the environment does not supply the address instead.
  WriteConfig(home.Path(), R"({"token":"from-file","base_url":")" + fake.BaseUrl() + R"(","model":"cfg-model"})");
  fake.Enqueue({.chunks = {FakeChat::ToolCall(0, "c1", "read_file", R"({"path":"a.txt"})"), FakeChat::Done()}});
  // This is an ordinary string literal, so the tool name holds a real escape byte, unlike the raw
  // strings used for arguments.
  fake.Enqueue({.chunks = {FakeChat::ToolCall(0, "c2", "no_such\x1b[2J", "{}"), FakeChat::Done()}});
  fake.Enqueue(FakeChat::Stream("all done"));
  std::ofstream(home.Path() + "/a.txt") << "hello\n";
  // The workspace is the home directory, where a.txt was written, because the tool call names the
  // file by a relative path.
  auto r = RunProcess({.argv = {PelkBinary(), "-p", "look"}, .env = PelkEnv(home.Path()), .cwd = home.Path()});
  ASSERT_EQ(r.status, 0) << r.err;
  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer from-file");
  json first = json::parse(reqs[0].body);
  EXPECT_EQ(first["model"], "cfg-model");
  EXPECT_EQ(first["tools"].size(), 9u) << "the seven workspace tools, skill and task";
  json second = json::parse(reqs[1].body)["messages"];
  EXPECT_EQ(second.back()["role"], "tool");
  EXPECT_EQ(second.back()["tool_call_id"], "c1");
  // "hello\n" counts as 2 lines: the empty piece after the final line feed is counted too.
  EXPECT_EQ(second.back()["content"], "a.txt (2 lines)\nhello\n");
  json third = json::parse(reqs[2].body)["messages"];
  // An unknown tool does not end the run. The error goes back as the tool's result, with the name
  // unaltered for the model; only the terminal output is filtered.
  EXPECT_EQ(third.back()["content"], "Error: CODE1-0107 \u00b7 Unknown tool: no_such\x1b[2J");
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << "the tool name's escape never reaches the terminal";
  EXPECT_EQ(r.err.find('\x1b'), std::string::npos);
  EXPECT_NE(r.out.find("all done"), std::string::npos);
}

TEST(Cli, ABrokenConfigurationStopsEveryCommand) {
  TempDir home;
  // This is well-formed JSON but an array, and it is refused with the same message as a syntax
  // error.
  WriteConfig(home.Path(), "[1, 2]");
  auto r = RunProcess({.argv = {PelkBinary(), "-p", "hi"}, .env = PelkEnv(home.Path())});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("CODE1-0002 \u00b7 "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("config.json is not valid JSON. Fix or delete it."), std::string::npos) << r.err;
}

TEST(Cli, BaseUrlFromTheCommandLineIsNeverSaved) {
  FakeChat fake;
  TempDir home;
  // An unknown saved theme makes assembly correct the file, the one save of a one-shot run.
  WriteConfig(home.Path(), R"({"token":"t","theme":"neon"})");
  auto r = RunProcess({.argv = {PelkBinary(), "--base-url", fake.BaseUrl(), "-p", "hi"}, .env = PelkEnv(home.Path())});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Saved theme \"neon\" is unavailable; using limestone."), std::string::npos) << r.out;
  std::ifstream in(home.Path() + "/.config/pelk-code/config.json");
  std::string saved((std::istreambuf_iterator<char>(in)), {});
  // The saved theme proves that the file was rewritten in this run. Without that, the missing
  // base_url below would prove nothing, as the file never held one.
  EXPECT_NE(saved.find("\"theme\": \"limestone\""), std::string::npos) << saved;
  EXPECT_EQ(saved.find("base_url"), std::string::npos) << saved;
}

TEST(Cli, ConfiguredLanguageAppliesUnlessTheCommandLineSaysOtherwise) {
  TempDir home;
  WriteConfig(home.Path(), R"({"language":"fr"})");
  // Both runs stop at the missing token, and the wording of that error tells which language was in
  // force.
  auto fr = RunProcess({.argv = {PelkBinary(), "-p", "hi"}, .env = PelkEnv(home.Path())});
  EXPECT_NE(fr.err.find("Aucun jeton"), std::string::npos) << fr.err;
  auto en = RunProcess({.argv = {PelkBinary(), "--lang", "en", "-p", "hi"}, .env = PelkEnv(home.Path())});
  EXPECT_NE(en.err.find("No API token"), std::string::npos) << en.err;
}

}  // namespace
}  // namespace pelk::testing

namespace pelk::testing {
namespace {

// An unreadable file gives an empty string, so a comparison with expected text fails instead of
// throwing.
std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(Cli, ReadThenEditWithAutoChangesTheFile) {
  FakeChat fake;
  TempDir home;
  std::ofstream(home.Path() + "/main.c") << "int main() { return 1; }\n";
  // The read comes first and the edit in the next round, so the model's view of the file precedes
  // its change. With the closing text that makes three requests.
  fake.Enqueue({.chunks = {FakeChat::ToolCall(0, "r", "read_file", R"({"path":"main.c"})"), FakeChat::Done()}});
  fake.Enqueue({.chunks = {FakeChat::ToolCall(0, "e", "edit_file",
                                              R"({"path":"main.c","old_string":"return 1;","new_string":"return 0;"})"),
                           FakeChat::Done()}});
  fake.Enqueue(FakeChat::Stream("fixed"));
  // --auto is what lets the edit through in a run where no one can be asked.
  auto r = RunProcess({.argv = {PelkBinary(), "--auto", "-p", "fix main.c"},
                       .env = PelkEnv(home.Path(), fake.BaseUrl()),
                       .cwd = home.Path()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Slurp(home.Path() + "/main.c"), "int main() { return 0; }\n");
  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  // Each request carries the result of the call before it: the second has the file's text, the
  // third the edit's report. The terminal gets its own wording, with a small "e" in "edited".
  EXPECT_EQ(json::parse(reqs[1].body)["messages"].back()["content"], "main.c (2 lines)\nint main() { return 1; }\n");
  EXPECT_EQ(json::parse(reqs[2].body)["messages"].back()["content"], "Edited main.c (1 replacement(s)).");
  EXPECT_NE(r.out.find("edited main.c (1 replacement(s))"), std::string::npos) << r.out;
}

TEST(Cli, ANonInteractiveRunNeverWritesWithoutApproval) {
  FakeChat fake;
  TempDir home;
  fake.Enqueue(
      {.chunks = {FakeChat::ToolCall(0, "w", "write_file", R"({"path":"new.txt","content":"x"})"), FakeChat::Done()}});
  fake.Enqueue(FakeChat::Stream("ok"));
  // The piped text must not count as an answer to the permission question, and the run has no
  // terminal to ask on.
  auto r = RunProcess({.argv = {PelkBinary(), "-p", "write"},
                       .env = PelkEnv(home.Path(), fake.BaseUrl()),
                       .stdin_data = std::string("piped"),
                       .cwd = home.Path()});
  // A refused tool call is no failure of the run: the model is told why, answers "ok", and pelk
  // exits with 0.
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(std::filesystem::exists(home.Path() + "/new.txt"));
  std::string told = json::parse(fake.Requests().at(1).body)["messages"].back()["content"];
  EXPECT_TRUE(told.starts_with("The user could not be asked for confirmation (non-interactive run).")) << told;
}

}  // namespace
}  // namespace pelk::testing

namespace pelk::testing {
namespace {

TEST(Cli, ContinueResumesTheLastSessionOfThisWorkspaceOnly) {
  FakeChat fake;
  // One home with two workspaces, so the saved sessions share a store and only the working
  // directory can tell them apart.
  TempDir home, ws, other;
  fake.Enqueue({.chunks = {FakeChat::ToolCall(0, "t1", "list_dir", "{}"), FakeChat::Done()}});
  fake.Enqueue(FakeChat::Stream("one"));
  auto env = PelkEnv(home.Path(), fake.BaseUrl());
  auto first = RunProcess({.argv = {PelkBinary(), "-p", "first"}, .env = env, .cwd = ws.Path()});
  ASSERT_EQ(first.status, 0) << first.err;
  fake.Enqueue(FakeChat::Stream("two"));
  auto second = RunProcess({.argv = {PelkBinary(), "-c", "-p", "second"}, .env = env, .cwd = ws.Path()});
  ASSERT_EQ(second.status, 0) << second.err;
  // The five are the system prompt, "first", the tool call, its result and "one". The new prompt
  // makes six in the request below.
  EXPECT_NE(second.out.find("Resumed the last session (5 messages)."), std::string::npos) << second.out;
  json sent = json::parse(fake.Requests().back().body)["messages"];
  ASSERT_EQ(sent.size(), 6u) << sent.dump();
  EXPECT_EQ(sent[1]["content"], "first");
  EXPECT_EQ(sent[2]["tool_calls"][0]["function"]["name"], "list_dir");
  EXPECT_EQ(sent[3]["tool_call_id"], "t1");
  EXPECT_EQ(sent[4]["content"], "one");
  EXPECT_EQ(sent[5]["content"], "second");

  // With nothing to resume, -c is no error: the notice goes to standard output and the prompt runs
  // in a new session.
  auto elsewhere = RunProcess({.argv = {PelkBinary(), "-c", "-p", "third"}, .env = env, .cwd = other.Path()});
  ASSERT_EQ(elsewhere.status, 0) << elsewhere.err;
  EXPECT_NE(elsewhere.out.find("CODE1-0006 \u00b7 No previous session in this directory."), std::string::npos)
      << elsewhere.out;
  // Just the system prompt and "third": nothing from the other workspace's conversation is sent.
  EXPECT_EQ(json::parse(fake.Requests().back().body)["messages"].size(), 2u);
}

}  // namespace
}  // namespace pelk::testing

namespace pelk::testing {
namespace {

TEST(Cli, WorkspaceSettingsApplyBeneathTheCommandLineWithANotice) {
  FakeChat fake;
  TempDir home, ws;
  std::filesystem::create_directories(ws.Path() + "/.pelk");
  std::ofstream(ws.Path() + "/.pelk/settings.json") << R"({"model":"ws-model","max_turns":3})";
  const auto env = PelkEnv(home.Path(), fake.BaseUrl());
  // args is taken by value, so putting the binary in front leaves the caller's list alone. Every
  // run shares one home, workspace and fake.
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), PelkBinary());
    return RunProcess({.argv = std::move(args), .env = env, .cwd = ws.Path()});
  };

  // The model asks for a tool every time; the workspace's limit ends it.
  for (int i = 0; i < 4; ++i) {
    // Four replies against a limit of 3: the third tool round ends the run, so the fourth reply
    // stays queued and the next run receives it before its own "ok".
    fake.Enqueue({.chunks = {FakeChat::ToolCall(0, "t" + std::to_string(i), "list_dir", "{}"), FakeChat::Done()}});
  }
  auto applied = run({"-p", "look"});
  ASSERT_EQ(applied.status, 0) << applied.err;
  EXPECT_NE(applied.out.find("Applied .pelk defaults: model=ws-model, max_turns=3.\n"), std::string::npos)
      << applied.out;
  EXPECT_NE(applied.out.find("Stopped after 3 tool turns."), std::string::npos) << applied.out;
  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(json::parse(reqs[0].body)["model"], "ws-model");

  fake.Enqueue(FakeChat::Stream("ok"));
  auto overridden = run({"--model", "cli-model", "-p", "hi"});
  ASSERT_EQ(overridden.status, 0) << overridden.err;
  // The notice names only what took effect: the model is left out because the flag overrode it,
  // while max_turns still comes from the workspace.
  EXPECT_NE(overridden.out.find("Applied .pelk defaults: max_turns=3.\n"), std::string::npos) << overridden.out;
  EXPECT_EQ(json::parse(fake.Requests().back().body)["model"], "cli-model");

  // A planted link is refused and nothing of the workspace applies.
  std::ofstream(ws.Path() + "/real.json") << R"({"model":"ws-model"})";
  // The old file has to go first, as create_symlink fails when the name is taken.
  std::filesystem::remove(ws.Path() + "/.pelk/settings.json");
  std::filesystem::create_symlink(ws.Path() + "/real.json", ws.Path() + "/.pelk/settings.json");
  fake.Enqueue(FakeChat::Stream("ok"));
  auto refused = run({"-p", "hi"});
  ASSERT_EQ(refused.status, 0) << refused.err;
  // The message prints the resolved workspace path, which differs from ws.Path() if the temporary
  // directory is reached through a link.
  const std::string root = std::filesystem::canonical(ws.Path()).string();
  EXPECT_NE(refused.out.find("Ignored .pelk settings at " + root +
                             "/.pelk/settings.json: the path is a symlink, special file, or changed while opening."),
            std::string::npos)
      << refused.out;
  EXPECT_EQ(refused.out.find("Applied .pelk"), std::string::npos);
  // The default model is back, which confirms that the setting was dropped as well as the notice;
  // the run itself still succeeds.
  EXPECT_EQ(json::parse(fake.Requests().back().body)["model"], "pelk");
}

}  // namespace
}  // namespace pelk::testing
