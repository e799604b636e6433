// `pelk exec --json` as a script sees it: scripted conversations against the
// fake chat service, each checked by its report, exit status, the files on
// disk and the requests the service received.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <functional>

#include "permissions/permissions.hpp"
#include "support/fake_chat.hpp"
#include "support/golden.hpp"
#include "support/process.hpp"
#include "support/threaded.hpp"

namespace pelk::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A file that cannot be opened reads as "", so a missing file shows up as a failed comparison in
// the check, not as an exception.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// What a finished run leaves for the checks. The process result, the report and the requests are
// copies and stay usable after Execute returns.
struct ExecRun {
  ProcessResult proc;
  json report;
  // In order of arrival, counted from zero: LastSent(0) ends with the prompt, LastSent(1) with the
  // result of the first tool turn. An index past the last request makes at() throw, so a
  // conversation that ended early fails its test there.
  std::vector<FakeChat::Request> requests;
  // Only a path: the directory behind it is deleted when Execute returns, so files in it can be
  // looked at from a scenario's check but not from the test body afterwards.
  fs::path ws;
  // The last message of the n-th request.
  json LastSent(std::size_t n) const { return json::parse(requests.at(n).body)["messages"].back(); }
};

// One row of a table, filled by position, so the order of the fields matters. The fields from
// `setup` on have defaults and can be left off, but a row that sets a late one must spell out
// those before it, as "no token" does with nullptr and two nullopts to reach `with_token`.
struct Scenario {
  std::string name;
  // Leading words that start with "--" are the exception: Execute moves them in front of "exec".
  std::vector<std::string> args;  // after "exec --json"
  std::vector<FakeChat::Reply> replies;
  int status;
  std::function<void(ExecRun&)> check;
  // Runs in the empty workspace before pelk starts, to plant the files the conversation works on.
  std::function<void(const fs::path&)> setup = nullptr;
  // Without a prompt in `args`, this text becomes the prompt, with the white space around it
  // trimmed. With one, it is attached below the prompt unchanged, final newline included.
  std::optional<std::string> input = std::nullopt;
  std::optional<std::string> interrupt_once_shown = std::nullopt;  // progress text, on standard error
  bool with_token = true;
};

// One reply asking for all the listed tools at once, as pairs of tool name and JSON argument text.
// Ids follow the position (c0, c1, ...), so a reply with two calls gives them distinct ids.
FakeChat::Reply Calls(std::vector<std::pair<std::string, std::string>> list) {
  FakeChat::Reply r;
  for (std::size_t i = 0; i < list.size(); ++i) {
    r.chunks.push_back(FakeChat::ToolCall(static_cast<int>(i), "c" + std::to_string(i), list[i].first, list[i].second));
  }
  // Each such reply costs 110 tokens in total, which the usage sums in the checks rely on.
  r.chunks.push_back(FakeChat::Usage(100, 10));
  r.chunks.push_back(FakeChat::Done());
  return r;
}

// Runs one scenario from start to end: prepare the workspace, queue the replies, launch pelk,
// check what holds for every run, then call the scenario's own check. The exit status is left to
// the caller. `home` belongs to the caller and outlives the call; the workspace does not.
ExecRun Execute(const Scenario& s, FakeChat& fake, TempDir& home) {
  TempDir ws_dir;
  // Resolves symbolic links in the temporary path, so that pelk and the checks use the same name
  // for the directory.
  fs::path ws = fs::canonical(ws_dir.Path());
  if (s.setup) s.setup(ws);
  // Queued before the launch, because pelk may send its first request as soon as it is up.
  for (const auto& r : s.replies) fake.Enqueue(r);
  std::vector<std::string> argv = {PelkBinary()};
  std::vector<std::string> exec_args = {"exec", "--json"};
  // Global options come before "exec".
  std::size_t split = 0;
  while (split < s.args.size() && s.args[split].starts_with("--")) ++split;
  // `split` counts the leading "--" words: {"--full-auto", "run"} gives 1 and the command line
  // `pelk --full-auto exec --json run`. The scan stops at the first other word, so an option's
  // value has to be joined to it, as in --max-turns=1; a separate value would end up after "exec".
  argv.insert(argv.end(), s.args.begin(), s.args.begin() + static_cast<std::ptrdiff_t>(split));
  argv.insert(argv.end(), exec_args.begin(), exec_args.end());
  argv.insert(argv.end(), s.args.begin() + static_cast<std::ptrdiff_t>(split), s.args.end());
  auto env = PelkEnv(home.Path(), fake.BaseUrl());
  // PelkEnv supplies a token by default; taking it out is how a scenario plays a user who never
  // logged in.
  if (!s.with_token) env.erase("PELK_API_KEY");
  // Braced initialisers are evaluated from left to right, so RunProcess has returned before
  // `requests` is read. Listing the requests first would record none of this run's.
  ExecRun run{.proc = RunProcess({.argv = argv,
                                  .env = env,
                                  .stdin_data = s.input,
                                  .cwd = ws.string(),
                                  .signal_marker = s.interrupt_once_shown.value_or(""),
                                  .signal_output = Output::kErr}),
              .requests = fake.Requests(),
              .ws = ws};
  // Checked both ways: a scenario that wants an interrupt fails if its marker text never appeared,
  // and the others fail if a signal was sent at all.
  EXPECT_EQ(run.proc.signalled, s.interrupt_once_shown.has_value()) << s.name;
  // Scripts read standard output line by line, so even a failing or interrupted run must print
  // exactly one line there; progress and notices belong on standard error.
  EXPECT_EQ(std::count(run.proc.out.begin(), run.proc.out.end(), '\n'), 1) << s.name << ": one report line\n"
                                                                           << run.proc.out;
  // With exceptions off, bad JSON yields a discarded value, which is not an object, so the next
  // line can report it together with the raw output.
  run.report = json::parse(run.proc.out, nullptr, false);
  EXPECT_TRUE(run.report.is_object()) << s.name << ": " << run.proc.out;
  // The workspace is removed with ws_dir; checks that need it run inside.
  if (s.check) s.check(run);
  return run;
}

PELK_THREADED_SUITE(Exec);
TEST(Exec, ScriptedConversations) {
  const std::vector<Scenario> scenarios = {
      {"plain answer",
       {"say hello"},
       {FakeChat::Stream("hello")},
       0,
       [](ExecRun& r) {
         // Compares the whole object, so an unexpected extra key, such as "error", fails too.
         EXPECT_EQ(r.report, json::parse(R"({"result":"hello","requests":1,
             "usage":{"prompt_tokens":10,"completion_tokens":2,"total_tokens":12}})"));
       }},
      {"read, edit and list",
       {"--auto", "fix"},
       {Calls({{"read_file", R"({"path":"a.txt"})"}}),
        Calls({{"edit_file", R"({"path":"a.txt","old_string":"bug","new_string":"fix"})"}}),
        Calls({{"list_dir", "{}"}}), FakeChat::Stream("fixed")},
       0,
       [](ExecRun& r) {
         EXPECT_EQ(Slurp(r.ws / "a.txt"), "a fix here\n");
         // Request 0 carries the prompt; requests 1, 2 and 3 each end with the result of the call
         // before them: read, edit, list.
         EXPECT_EQ(r.LastSent(1)["content"], "a.txt (2 lines)\na bug here\n");
         EXPECT_EQ(r.LastSent(2)["content"], "Edited a.txt (1 replacement(s)).");
         // "a bug here\n" and "a fix here\n" are both 11 bytes long, so the size alone would not
         // show the edit; the file's content is checked above.
         EXPECT_EQ(r.LastSent(3)["content"], "a.txt  11 B");
         EXPECT_EQ(r.report["result"], "fixed");
         // Usage adds up over all four requests: three tool replies of 110 and the final answer's
         // 12 make 342.
         EXPECT_EQ(r.report["usage"]["total_tokens"], 110 * 3 + 12);
       },
       [](const fs::path& ws) { std::ofstream(ws / "a.txt") << "a bug here\n"; }},
      {"grep and glob",
       {"find"},
       {Calls({{"grep", R"({"pattern":"needle"})"}, {"glob", R"({"pattern":"**/*.h"})"}}), FakeChat::Stream("found")},
       0,
       [](ExecRun& r) {
         json sent = json::parse(r.requests.at(1).body)["messages"];
         // Both calls came in one reply and each result is a message of its own, in call order:
         // grep's is second to last, glob's is last.
         std::string grep = sent[sent.size() - 2]["content"], glob = sent.back()["content"];
         EXPECT_NE(grep.find("src/x.c:2:"), std::string::npos) << grep;
         EXPECT_NE(glob.find("src/x.h"), std::string::npos) << glob;
       },
       [](const fs::path& ws) {
         fs::create_directories(ws / "src");
         // The match is placed on the second line so that the "2" in "src/x.c:2:" proves that
         // lines are counted from 1.
         std::ofstream(ws / "src/x.c") << "int a;\nint needle;\n";
         std::ofstream(ws / "src/x.h") << "int b;\n";
       }},
      {"shell command",
       {"--full-auto", "run"},
       {Calls({{"shell", R"({"command":"echo from-shell"})"}}), FakeChat::Stream("ran")},
       0,
       [](ExecRun& r) {
         EXPECT_NE(r.LastSent(1)["content"].get<std::string>().find("from-shell"), std::string::npos) << r.LastSent(1);
       }},
      {"shell denied without a way to ask",
       {"run"},
       {Calls({{"shell", R"({"command":"touch made-by-shell"})"}}), FakeChat::Stream("could not")},
       0,
       [](ExecRun& r) {
         // Two separate promises: the command did not run, and the model was told why.
         EXPECT_FALSE(fs::exists(r.ws / "made-by-shell"));
         EXPECT_TRUE(r.LastSent(1)["content"].get<std::string>().starts_with(
             "The user could not be asked for confirmation (non-interactive run)."));
       }},
      {"plan mode",
       {"--plan", "plan it"},
       {FakeChat::Stream("1. do the thing")},
       0,
       [](ExecRun& r) {
         EXPECT_EQ(r.requests.size(), 1u);
         EXPECT_EQ(r.report["result"], "1. do the thing");
         EXPECT_EQ(json::parse(r.requests[0].body)["tools"].size(), 5u) << "read-only tools and skill only";
       }},
      {"turn limit",
       {"--max-turns=1", "loop"},
       {Calls({{"list_dir", "{}"}})},
       0,
       [](ExecRun& r) {
         // The only reply asks for a tool, so without the limit a second request would carry its
         // result back. Reaching the limit is not a failure: the expected exit status is 0.
         EXPECT_EQ(r.requests.size(), 1u);
         EXPECT_NE(r.proc.err.find("Stopped after 1 tool turns."), std::string::npos) << r.proc.err;
       }},
      {"401",
       {"x"},
       {FakeChat::Failure(401, "")},
       4,
       [](ExecRun& r) {
         // A rejected token and a missing one share exit status 4; the code in the report tells
         // them apart.
         EXPECT_EQ(r.report["error"]["code"], "CODE3-0002");
         EXPECT_EQ(r.report["error"]["message"],
                   "CODE3-0002 \u00b7 The API token was rejected. Run `pelk login` again.");
       }},
      {"429",
       {"x"},
       {FakeChat::Failure(429, "")},
       3,
       [](ExecRun& r) { EXPECT_EQ(r.report["error"]["code"], "CODE4-0001"); }},
      {"503",
       {"x"},
       {FakeChat::Failure(503, "")},
       1,
       [](ExecRun& r) { EXPECT_EQ(r.report["error"]["code"], "CODE6-0001"); }},
      {"interrupted stream",
       {"x"},
       {FakeChat::Reply{.chunks = {FakeChat::text("partial")}, .stall = true}},
       0,
       [](ExecRun& r) {
         // The reply stalls after its first text, so only the interrupt can end the run. What had
         // arrived by then is the result, with exit status 0.
         EXPECT_EQ(r.report["result"], "partial");
         EXPECT_FALSE(r.report.contains("error"));
       },
       nullptr,
       std::nullopt,
       "partial"},
      {"no token",
       {"hi"},
       {},
       4,
       [](ExecRun& r) {
         EXPECT_EQ(r.report["error"]["code"], "CODE3-0001");
         // The missing token is noticed before anything is sent to the service.
         EXPECT_EQ(r.report["requests"], 0);
       },
       nullptr,
       std::nullopt,
       std::nullopt,
       false},
      {"prompt from standard input",
       {},
       {FakeChat::Stream("ok")},
       0,
       [](ExecRun& r) { EXPECT_EQ(r.LastSent(0)["content"], "piped prompt"); },
       nullptr,
       "  piped prompt\n"},
      {"attached input",
       {"summarise"},
       {FakeChat::Stream("ok")},
       0,
       [](ExecRun& r) { EXPECT_EQ(r.LastSent(0)["content"], "summarise\n\nAttached input:\nfile body\n"); },
       nullptr,
       "file body\n"},
  };
  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(s.name);
    // Fresh for each scenario, so that no queued reply, saved session or setting carries over to
    // the next.
    FakeChat fake;
    TempDir home;
    ExecRun r = Execute(s, fake, home);
    EXPECT_EQ(r.proc.status, s.status) << r.proc.err;
  }
}

// The report line as scripts read it, whole: key order, spacing and escapes
// included.
TEST(Exec, ReportLinesMatchTheGoldenFiles) {
  // Here `name` is also the golden file's name. The answer includes quotes, a non-ASCII dash, a
  // newline and citations, to pin how each is written in the line.
  const std::vector<Scenario> scenarios = {
      {"exec_report_answer.json",
       {"what does a.txt say?"},
       {Calls({{"read_file", R"({"path":"a.txt"})"}}),
        {.chunks = {FakeChat::text("It says \"hi\" \u2014 twice.\n"),
                    FakeChat::Citations({"https://a.test/1", "https://b.test/2"}), FakeChat::Finish("stop"),
                    FakeChat::Usage(250, 30), FakeChat::Done()}}},
       0,
       nullptr,
       [](const fs::path& ws) { std::ofstream(ws / "a.txt") << "hi\nhi\n"; }},
      {"exec_report_failure.json",
       {"--full-auto", "list, then fail"},
       {Calls({{"list_dir", "{}"}}), FakeChat::Failure(503, "down for a moment")},
       1,
       nullptr},
  };
  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(s.name);
    FakeChat fake;
    TempDir home;
    ExecRun r = Execute(s, fake, home);
    EXPECT_EQ(r.proc.status, s.status) << r.proc.err;
    // Compares the raw output, not the parsed report: parsing would hide changes in key order,
    // spacing and escapes.
    EXPECT_TRUE(MatchesGolden(s.name, r.proc.out));
  }
}

TEST(Exec, ContinueResumesTheLastSession) {
  FakeChat fake;
  // Shared by all three runs: a session is found again only from the same home and the same
  // workspace.
  TempDir home, ws;
  auto env = PelkEnv(home.Path(), fake.BaseUrl());
  fake.Enqueue(FakeChat::Stream("first answer"));
  auto first = RunProcess({.argv = {PelkBinary(), "exec", "--json", "remember 42"}, .env = env, .cwd = ws.Path()});
  ASSERT_EQ(first.status, 0) << first.err;
  fake.Enqueue(FakeChat::Stream("42"));
  auto second =
      RunProcess({.argv = {PelkBinary(), "-c", "exec", "--json", "what number?"}, .env = env, .cwd = ws.Path()});
  ASSERT_EQ(second.status, 0) << second.err;
  // The service has recorded both runs by now, so back() picks the request of the second.
  json sent = json::parse(fake.Requests().back().body)["messages"];
  // One message ahead of the conversation, then the first prompt, its answer and the new prompt.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[1]["content"], "remember 42");
  EXPECT_EQ(sent[2]["content"], "first answer");
  EXPECT_EQ(json::parse(second.out)["result"], "42");

  // The resumed session already holds answers. When the new request fails, the last of them must
  // not be passed off as this run's.
  fake.Enqueue(FakeChat::Failure(401, ""));
  auto failed = RunProcess({.argv = {PelkBinary(), "-c", "exec", "--json", "again?"}, .env = env, .cwd = ws.Path()});
  EXPECT_EQ(failed.status, 4);
  EXPECT_EQ(json::parse(failed.out)["result"], "") << "an earlier run's answer is not this run's result";
}

TEST(Exec, UsageErrors) {
  TempDir home;
  // No service address is given: none of these runs should get as far as a request.
  auto env = PelkEnv(home.Path());
  auto bad = RunProcess({.argv = {PelkBinary(), "exec", "--yaml", "x"}, .env = env});
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("usage: pelk exec [--json] PROMPT"), std::string::npos) << bad.err;
  auto help = RunProcess({.argv = {PelkBinary(), "exec", "-h"}, .env = env});
  EXPECT_EQ(help.status, 0);
  // Input of white space alone is trimmed to nothing and counts as no prompt.
  auto empty = RunProcess({.argv = {PelkBinary(), "exec"}, .env = env, .stdin_data = std::string("   \n")});
  EXPECT_EQ(empty.status, 2);
  EXPECT_NE(empty.err.find("exec needs a prompt"), std::string::npos) << empty.err;
  EXPECT_EQ(empty.out, "");
  // With --json even this failure is reported on standard output.
  auto reported = RunProcess({.argv = {PelkBinary(), "exec", "--json"}, .env = env, .stdin_data = std::string("")});
  EXPECT_EQ(reported.status, 2);
  EXPECT_EQ(json::parse(reported.out),
            json::parse(R"({"result":"","requests":0,"usage":{"prompt_tokens":0,"completion_tokens":0,
                "total_tokens":0},"error":{"code":"CODE1-0001","message":"CODE1-0001 \u00b7 exec needs a prompt: pelk exec \"...\", or pipe one on stdin."}})"))
      << reported.out;
}

// Sets off five notices in a single run, each with a cause of its own: the workspace settings, a
// broken permissions file, an unknown theme, the bypass option, and -c without a session to
// continue.
TEST(Exec, AssemblyNoticesComeInStageOrder) {
  FakeChat fake;
  TempDir home, ws_dir;
  const fs::path ws = fs::canonical(ws_dir.Path());
  fs::create_directories(ws / ".pelk");
  std::ofstream(ws / ".pelk/settings.json") << R"({"model":"wsmodel"})";
  // Asks the program's own function for the path, so the broken file lies where pelk will look for
  // this workspace. The path depends on the workspace's name, hence the canonical form above.
  const std::string permissions_file = permissions::WorkspacePath(home.Path() + "/.config/pelk-code", ws.string());
  fs::create_directories(fs::path(permissions_file).parent_path());
  std::ofstream(permissions_file) << "not json";
  auto env = PelkEnv(home.Path(), fake.BaseUrl());
  env["PELK_THEME"] = "neon";
  auto r = RunProcess({.argv = {PelkBinary(), "--dangerously-bypass-asking", "-c", "exec", "--json", "hi"},
                       .env = env,
                       .cwd = ws.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string notices[] = {
      "PELK_THEME value \"neon\" is unavailable; using limestone for this process.",
      "Applied .pelk defaults: model=wsmodel.",
      "DANGER: approval prompts are bypassed. The shell is not sandboxed and can affect files outside this "
      "workspace. Explicit denials, tool scopes, plan safety, file-tool boundaries, and MCP trust still apply.",
      "CODE1-0060 \u00b7 The permissions file is invalid.",
      "CODE1-0006 \u00b7 No previous session in this directory.",
  };
  std::size_t at = 0;
  for (const std::string& notice : notices) {
    // Each search starts after the previous notice, so one that is printed too early is not found.
    // The assertion has to stop the test here: adding to npos would wrap around and leave `at`
    // meaningless.
    std::size_t found = r.err.find(notice, at);
    ASSERT_NE(found, std::string::npos) << notice << "\nafter position " << at << " in:\n" << r.err;
    at = found + notice.size();
  }
}

TEST(Exec, TheReportIsSafeOnATerminalAndTheTokenStaysHidden) {
  FakeChat fake;
  TempDir home, ws;
  // A configuration directory anyone could write into is closed.
  fs::create_directories(home.Path() + "/.config/pelk-code");
  fs::permissions(home.Path() + "/.config/pelk-code", fs::perms::all);
  // JSON requires escapes only for characters below U+0020, here just ESC. The others may legally
  // stand raw in a string, yet a terminal can act on them, so the report has to escape them as
  // well.
  const std::string hostile =
      "csi \u009b2J, override \u202e, del \x7f, esc \x1b[31m, line \u2028separator, paragraph \u2029separator";
  // The command's parent is its job's supervisor, whose parent is pelk.
  fake.Enqueue(Calls(
      {{"shell",
        R"({"command":"for p in $PPID $(cut -d' ' -f4 /proc/$PPID/stat); do tr '\\0' '\\n' < /proc/$p/environ; done; env"})"}}));
  fake.Enqueue(FakeChat::Stream(hostile));
  auto r = RunProcess({.argv = {PelkBinary(), "--full-auto", "exec", "--json", "go"},
                       .env = PelkEnv(home.Path(), fake.BaseUrl()),
                       .cwd = ws.Path()});
  ASSERT_EQ(r.status, 0) << r.err;
  // Searches for the encoded bytes themselves in the output; the checks after it look for the
  // six-character escapes, hence their doubled backslashes.
  for (std::string_view raw : {"\u009b", "\u202e", "\x7f", "\x1b", "\u2028", "\u2029"}) {
    EXPECT_EQ(r.out.find(raw), std::string::npos) << "raw " << ::testing::PrintToString(std::string(raw));
  }
  EXPECT_NE(r.out.find("\\u009b"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\\u202e"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\\u2028"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\\u2029"), std::string::npos) << r.out;
  EXPECT_EQ(json::parse(r.out)["result"], hostile) << "the escapes decode to the same text";
  // The command printed three environments: its supervisor's, pelk's own (the fourth field of
  // /proc/PID/stat is the parent's pid) and that of the shell itself. The second request carries
  // that output back to the model, where the token must not appear.
  const std::string shown = json::parse(fake.Requests().at(1).body)["messages"].back()["content"];
  EXPECT_EQ(shown.find("test-key"), std::string::npos) << "the command could read the token:\n" << shown;
  // The directory was opened to everyone (0777) before the run; only the owner's bits (0700) may
  // be left.
  EXPECT_EQ(fs::status(home.Path() + "/.config/pelk-code").permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST(Exec, AFailingSessionSaveIsReportedOnce) {
  FakeChat fake;
  TempDir home, ws;
  // The sessions directory cannot be made: a file is in its place.
  fs::create_directories(home.Path() + "/.config/pelk-code/state");
  std::ofstream(home.Path() + "/.config/pelk-code/state/sessions") << "x";
  // A tool turn before the answer makes the conversation span two requests, which gives the
  // failure more than one chance to be reported.
  fake.Enqueue(Calls({{"list_dir", "{}"}}));
  fake.Enqueue(FakeChat::Stream("done"));
  auto r = RunProcess(
      {.argv = {PelkBinary(), "exec", "--json", "hi"}, .env = PelkEnv(home.Path(), fake.BaseUrl()), .cwd = ws.Path()});
  // A session that cannot be saved costs the user neither the answer nor the exit status.
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(json::parse(r.out)["result"], "done");
  std::size_t count = 0;
  // Resuming at `at + 1` steps past the match just counted; resuming at `at` would find it again
  // for ever.
  for (std::size_t at = r.err.find("CODE2-0002"); at != std::string::npos; at = r.err.find("CODE2-0002", at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 1u) << r.err;
}

}  // namespace
}  // namespace pelk::testing
