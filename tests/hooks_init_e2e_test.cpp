// Tool hooks around real tool calls, `pelk init` and `pelk sessions`,
// through the real binary.

#include <gtest/gtest.h>
#include <signal.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "support/fake_chat.hpp"
#include "support/process.hpp"
#include "support/threaded.hpp"

namespace pelk::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Runs the pelk binary as a child process in temporary home and workspace directories and judges
// it by exit status, output streams and the files it leaves. The hook tests go through one helper
// object that writes the hooks into the home's config, queues a shell call and a closing answer on
// a fake chat server, and returns the tool result pelk sent back in its second request. Hooks and
// commands leave marker files in the workspace, which show what ran and in what order. The init
// tests compare directory layouts before and after a run, and the session test runs several
// prompts in one workspace before listing them.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The hooks become the sole section of the config, since opening the stream truncates an earlier
// file. The directories must come first because an ofstream does not create them, and the
// temporary stream closes at the end of its statement, so the file is complete before pelk starts.
void WriteConfig(const TempDir& home, const json& hooks) {
  fs::create_directories(home.Path() + "/.config/pelk-code");
  std::ofstream(home.Path() + "/.config/pelk-code/config.json") << json{{"hooks", hooks}}.dump();
}

// Holds everything one hook scenario needs. RunShell picks the request by a fixed position, so
// each test builds its own HookRun rather than running twice on one.
struct HookRun {
  FakeChat fake;
  TempDir home, ws;
  ProcessResult proc;

  // One shell call, then a final answer; returns what the model was told.
  std::string RunShell(const json& hooks, const std::string& command) {
    WriteConfig(home, hooks);
    // Both replies are queued before the process starts. Tool arguments travel as a string holding
    // JSON, hence the inner dump().
    fake.Enqueue(
        {.chunks = {FakeChat::ToolCall(0, "c0", "shell", json{{"command", command}}.dump()), FakeChat::Done()}});
    fake.Enqueue(FakeChat::Stream("done"));
    proc = RunProcess({.argv = {PelkBinary(), "--full-auto", "exec", "--json", "go"},
                       .env = PelkEnv(home.Path(), fake.BaseUrl()),
                       .cwd = ws.Path()});
    // This must be EXPECT and not ASSERT: a fatal assertion needs a function returning void, and
    // this one returns a string.
    EXPECT_EQ(proc.status, 0) << proc.err;
    // Request 0 carries the prompt; request 1 follows the tool call, so its last message is the
    // tool's result. If pelk sent fewer than two requests, at() throws and the test fails there.
    return json::parse(fake.Requests().at(1).body)["messages"].back()["content"];
  }
  fs::path File(const std::string& name) const { return fs::path(ws.Path()) / name; }
};

// The blocking key is written only when true, so a non-blocking hook also exercises the default
// for an absent key.
json Hook(std::string name, std::string command, bool blocking = false, std::string tool = "shell") {
  json h = {{"name", name}, {"tool", tool}, {"command", command}, {"enabled", true}};
  if (blocking) h["block_on_failure"] = true;
  return h;
}

PELK_THREADED_SUITE(ToolHooks);
TEST(ToolHooks, ABlockingPreUseFailureStopsTheCallAndTellsTheModel) {
  HookRun run;
  // The braces around Hook(...) make a one-element JSON array, because the element is an object
  // and not a name/value pair.
  std::string told = run.RunShell({{"pre_tool_use", {Hook("guard", "echo checking; exit 1", true)}}}, "touch ran");
  // The model gets just this short refusal; the hook's own output, "checking", is expected on
  // stderr below.
  EXPECT_EQ(told, "Error: CODE9-0070 \u00b7 Hook guard blocked shell.");
  EXPECT_FALSE(fs::exists(run.File("ran"))) << "the command never ran";
  EXPECT_NE(run.proc.err.find("hook guard: checking"), std::string::npos) << run.proc.err;
  EXPECT_NE(run.proc.err.find("CODE9-0070 \u00b7 Hook guard failed."), std::string::npos) << run.proc.err;
}

TEST(ToolHooks, ANonBlockingFailureOnlyNotesItAndPostUseHooksSeeTheToolRan) {
  HookRun run;
  // The three hooks cover separate rules: lint fails without blocking, after succeeds only if the
  // tool has already created "ran", and skip is bound to grep while the call is for shell.
  std::string told = run.RunShell(
      {{"pre_tool_use", {Hook("lint", "exit 3")}},
       {"post_tool_use",
        {Hook("after", "test -e ran && echo seen > after.txt", true), Hook("skip", "touch nope", false, "grep")}}},
      "touch ran");
  EXPECT_EQ(told, "(exit 0)");
  EXPECT_TRUE(fs::exists(run.File("ran")));
  EXPECT_EQ(Slurp(run.File("after.txt")), "seen\n") << "the post-use hook ran after the tool";
  EXPECT_FALSE(fs::exists(run.File("nope"))) << "a hook for another tool does not run";
  EXPECT_NE(run.proc.err.find("CODE9-0070 \u00b7 Hook lint failed."), std::string::npos) << run.proc.err;
}

// One bad entry switches off its valid neighbours too: guard alone would exit 1 and block the
// call, yet here the command runs and "ran" appears.
TEST(ToolHooks, AnInvalidSectionDisablesEveryHook) {
  HookRun run;
  std::string told =
      run.RunShell({{"pre_tool_use",
                     {Hook("guard", "exit 1", true), {{"name", "bad"}, {"command", "x"}, {"timeout_seconds", 601}}}}},
                   "touch ran");
  EXPECT_EQ(told, "(exit 0)");
  EXPECT_TRUE(fs::exists(run.File("ran")));
  EXPECT_NE(run.proc.err.find("CODE1-0070 \u00b7 The tool hook configuration is invalid; hooks are disabled."),
            std::string::npos)
      << run.proc.err;
}

TEST(ToolHooks, HooksDoNotSeeTheApiKey) {
  HookRun run;
  (void)run.RunShell({{"pre_tool_use", {Hook("env", "env > env.txt")}}}, "true");
  const std::string env = Slurp(run.File("env.txt"));
  // Slurp gives an empty string for a missing file, so without this check the next one would pass
  // even if the hook had not run.
  EXPECT_FALSE(env.empty());
  EXPECT_EQ(env.find("PELK_API_KEY"), std::string::npos);
}

TEST(Init, MakesTheSkeletonWithoutTouchingWhatIsThere) {
  TempDir home, fresh;
  auto env = PelkEnv(home.Path());
  auto first = RunProcess({.argv = {PelkBinary(), "init"}, .env = env, .cwd = fresh.Path()});
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out,
            "Created .pelk/\nCreated .pelk/agents/\nCreated .pelk/commands/\nCreated .pelk/skills/\n"
            "Created .pelk/settings.json\nCreated .pelk/.gitignore\n"
            "Next: edit .pelk/settings.json or add .pelk/agents/<name>.md. `pelk init` manages .pelk; interactive "
            "`/init` writes PELK.md.\n");
  EXPECT_EQ(Slurp(fs::path(fresh.Path()) / ".pelk/settings.json"), "{}\n");
  EXPECT_EQ(Slurp(fs::path(fresh.Path()) / ".pelk/.gitignore"), "settings.local.json\n");
  auto again = RunProcess({.argv = {PelkBinary(), "init"}, .env = env, .cwd = fresh.Path()});
  EXPECT_EQ(again.status, 0);
  // The message names the resolved path, so the expected text is built from the canonical
  // directory in case the temporary one is reached through a link.
  EXPECT_EQ(again.out,
            fs::canonical(fresh.Path()).string() + "/.pelk is already initialized; nothing was overwritten.\n");

  TempDir kept;
  fs::create_directories(fs::path(kept.Path()) / ".pelk");
  // "mine" is not what init writes, so any rewrite of the file would show. The missing entries
  // must still be created around it.
  std::ofstream(fs::path(kept.Path()) / ".pelk/settings.json") << "mine";
  auto partial = RunProcess({.argv = {PelkBinary(), "init"}, .env = env, .cwd = kept.Path()});
  EXPECT_EQ(partial.status, 0);
  EXPECT_EQ(partial.out.find("Created .pelk/settings.json"), std::string::npos) << partial.out;
  EXPECT_NE(partial.out.find("Created .pelk/agents/"), std::string::npos);
  EXPECT_EQ(Slurp(fs::path(kept.Path()) / ".pelk/settings.json"), "mine");

  auto usage = RunProcess({.argv = {PelkBinary(), "init", "now"}, .env = env, .cwd = kept.Path()});
  EXPECT_EQ(usage.status, 2);
  EXPECT_EQ(usage.err, "Usage: pelk init\n");
}

TEST(Init, RefusesLinksAndWrongKinds) {
  TempDir home, outside;
  auto env = PelkEnv(home.Path());
  // Each case plants one bad layout in a new workspace; unsafe is the path, relative to that
  // workspace, which the refusal must name.
  struct Case {
    std::string what;
    std::function<void(const fs::path&)> plant;
    std::string unsafe;
  };
  const Case cases[] = {
      {".pelk/agents links outside",
       [&](const fs::path& ws) {
         fs::create_directories(ws / ".pelk");
         fs::create_directory_symlink(outside.Path(), ws / ".pelk/agents");
       },
       ".pelk/agents"},
      {".pelk is a link", [&](const fs::path& ws) { fs::create_directory_symlink(outside.Path(), ws / ".pelk"); },
       ".pelk"},
      {".pelk/agents is a file",
       [](const fs::path& ws) {
         fs::create_directories(ws / ".pelk");
         std::ofstream(ws / ".pelk/agents") << "x";
       },
       ".pelk/agents"},
      {"settings.json links outside",
       [&](const fs::path& ws) {
         fs::create_directories(ws / ".pelk");
         // The target does not exist, so this link dangles. A check that follows links would call
         // settings.json absent, and writing through it would create "victim" outside the
         // workspace.
         fs::create_symlink(fs::path(outside.Path()) / "victim", ws / ".pelk/settings.json");
       },
       ".pelk/settings.json"},
  };
  for (const Case& c : cases) {
    TempDir ws;
    const fs::path root = fs::canonical(ws.Path());
    c.plant(root);
    auto r = RunProcess({.argv = {PelkBinary(), "init"}, .env = env, .cwd = root.string()});
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_EQ(r.err, "CODE1-0002 \u00b7 Refusing unsafe project path " + (root / c.unsafe).string() + ".\n") << c.what;
    // The outside directory is shared by all cases, so a file made there by one case would fail
    // the later ones as well.
    EXPECT_TRUE(fs::is_empty(outside.Path())) << c.what << ": nothing was made outside";
  }
}

TEST(Sessions, ListsThisWorkspacesSessions) {
  FakeChat fake;
  TempDir home, ws;
  auto env = PelkEnv(home.Path(), fake.BaseUrl());
  // The empty entry stands for plain `pelk sessions`, which must act like both spelled-out forms.
  for (std::string sub : {"", "list", "ls"}) {
    std::vector<std::string> argv = {PelkBinary(), "sessions"};
    if (!sub.empty()) argv.push_back(sub);
    auto none = RunProcess({.argv = argv, .env = env, .cwd = ws.Path()});
    EXPECT_EQ(none.status, 0) << sub;
    EXPECT_EQ(none.out, "No previous session in this directory.\n") << sub;
  }
  for (const char* prompt : {"first question", "second   question\nwith lines", "third"}) {
    ASSERT_EQ(RunProcess({.argv = {PelkBinary(), "exec", prompt}, .env = env, .cwd = ws.Path()}).status, 0);
  }
  // A surplus word after a known subcommand is accepted, while an unknown subcommand ends with
  // status 2 below.
  auto listed = RunProcess({.argv = {PelkBinary(), "sessions", "ls", "ignored"}, .env = env, .cwd = ws.Path()});
  EXPECT_EQ(listed.status, 0) << listed.err;
  std::vector<std::string> lines;
  std::istringstream in(listed.out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // One heading plus three sessions. This is fatal because the lines are indexed next.
  ASSERT_EQ(lines.size(), 4u) << listed.out;
  EXPECT_EQ(lines[0], "Sessions in " + fs::canonical(ws.Path()).string() + ":");
  // The newest session comes first, so the prompts appear in reverse. In the second one, the three
  // spaces and the line break each shrink to a single space, which keeps a session on one line.
  EXPECT_TRUE(lines[1].ends_with(" \u00b7 3 messages  third")) << lines[1];
  EXPECT_TRUE(lines[2].ends_with("  second question with lines")) << lines[2];
  EXPECT_TRUE(lines[3].ends_with("  first question")) << lines[3];
  EXPECT_TRUE(lines[1].starts_with("  20")) << lines[1];

  auto bad = RunProcess({.argv = {PelkBinary(), "sessions", "rm"}, .env = env, .cwd = ws.Path()});
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("CODE1-0001 \u00b7 Unknown sessions subcommand: rm. Try `pelk sessions list`."),
            std::string::npos)
      << bad.err;
}

}  // namespace
}  // namespace pelk::testing
