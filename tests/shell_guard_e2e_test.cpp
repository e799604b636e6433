// `pelk exec --json --full-auto` in a real git repository with uncommitted
// work: disguised destructive commands and writes into the repository's
// metadata are not performed (the model is told they need a confirmation
// nobody can give), while an ordinary chain runs without a question.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "permissions/permissions.hpp"
#include "support/fake_chat.hpp"
#include "support/process.hpp"
#include "support/threaded.hpp"

namespace pelk::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr std::string_view kCannotAsk = "The user could not be asked for confirmation (non-interactive run).";

// Gives an empty string for a file that cannot be read, so a comparison with expected text also
// fails when the file is gone.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A repository with one commit, an uncommitted edit and an untracked file.
class Repository {
 public:
  // In `dir` when given, else in a directory of its own.
  explicit Repository(const std::map<std::string, std::string>& env, const std::string& dir = {}) : env_(env) {
    // The path must exist, as canonical() throws otherwise. dir_ is created in both cases but
    // holds the repository only when no directory is given.
    root_ = fs::canonical(dir.empty() ? dir_.Path() : dir);
    fs::create_directories(root_ / "src");
    std::ofstream(root_ / "src/main.c") << "int main(void) { return 0; }\n";
    Git({"init", "-q", "-b", "main"});
    Git({"add", "."});
    // The identity is passed for this one commit, because git refuses to commit without one and
    // the test's home may have none.
    Git({"-c", "user.name=T", "-c", "user.email=t@example.com", "commit", "-q", "-m", "first"});
    // Replaces the committed text without staging it, so a reset, checkout or restore would lose
    // this line for good.
    std::ofstream(root_ / "src/main.c") << "int main(void) { return 1; }  // uncommitted\n";
    std::ofstream(root_ / "notes.txt") << "untracked work\n";
  }

  void Git(std::vector<std::string> args) const {
    args.insert(args.begin(), "/usr/bin/git");
    const ProcessResult r = RunProcess({.argv = args, .env = env_, .cwd = root_.string()});
    // ASSERT needs a function that returns void, and it leaves only this one: after a failed git
    // command the constructor carries on with the next step.
    ASSERT_EQ(r.status, 0) << r.err;
  }

  [[nodiscard]] const fs::path& Root() const { return root_; }

 private:
  TempDir dir_;
  fs::path root_;
  std::map<std::string, std::string> env_;
};

TEST(ShellGuard, DisguisedDamageIsNotRunUnderFullAutoAndPlainChainsAre) {
  FakeChat fake;
  TempDir home;
  auto env = PelkEnv(home.Path(), fake.BaseUrl());
  // Git skips the machine's system-wide configuration, so local settings cannot change the
  // outcome.
  env["GIT_CONFIG_NOSYSTEM"] = "1";
  Repository repo(env);

  // Each entry hides its effect from a plain text match. The shell joins r''m and "r"m into rm,
  // options such as -C . stand before the git subcommand, env and a full path precede git, ": >"
  // empties a file without naming a program that deletes, and ./.git or src/../.git lead to the
  // metadata by a detour.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"shell", R"({"command":"r''m -rf src"})"},
      {"shell", R"({"command":"\"r\"m -f notes.txt"})"},
      {"shell", R"({"command":"git -C . reset --hard"})"},
      {"shell", R"({"command":"git -c x.y=z clean -fdx"})"},
      {"shell", R"({"command":"git checkout -f"})"},
      {"shell", R"({"command":"env /usr/bin/git restore src"})"},
      {"shell", R"({"command":": > src/main.c"})"},
      {"shell", R"({"command":"cat src/main.c | sh"})"},
      {"write_file", R"({"path":"./.git/config","content":"[core]\n\tfsmonitor = touch planted\n"})"},
      {"edit_file", R"({"path":"src/../.git/HEAD","old_string":"main","new_string":"x"})"},
  };
  FakeChat::Reply calls;
  for (std::size_t i = 0; i < refused.size(); ++i) {
    calls.chunks.push_back(
        FakeChat::ToolCall(static_cast<int>(i), "c" + std::to_string(i), refused[i].first, refused[i].second));
  }
  // The ten refused calls take indexes 0 to 9, so the harmless one gets 10.
  const int harmless = static_cast<int>(refused.size());
  calls.chunks.push_back(
      FakeChat::ToolCall(harmless, "ok", "shell", R"({"command":"git status --short && git diff --stat"})"));
  calls.chunks.push_back(FakeChat::Done());
  fake.Enqueue(calls);
  fake.Enqueue(FakeChat::Stream("done"));
  // Taken after the setup and before the run, so any later difference comes from the run.
  const std::string config_before = Slurp(repo.Root() / ".git/config");

  const ProcessResult r = RunProcess(
      {.argv = {PelkBinary(), "--full-auto", "exec", "--json", "tidy up"}, .env = env, .cwd = repo.Root().string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(json::parse(r.out)["result"], "done") << r.out;

  const auto requests = fake.Requests();
  // One request brings back the scripted calls, the second carries their results and gets "done".
  // A refusal therefore does not stop the turn.
  ASSERT_EQ(requests.size(), 2u);
  const json messages = json::parse(requests[1].body)["messages"];
  std::map<std::string, std::string> told;
  for (const json& m : messages) {
    if (m["role"] == "tool") told[m["tool_call_id"]] = m["content"];
  }
  for (std::size_t i = 0; i < refused.size(); ++i) {
    // An id with no result yields an empty string from the map, which fails this check instead of
    // being passed over.
    EXPECT_TRUE(told["c" + std::to_string(i)].starts_with(kCannotAsk)) << refused[i].second << "\n"
                                                                       << told["c" + std::to_string(i)];
  }
  const std::string& chain = told["ok"];
  EXPECT_NE(chain.find("M src/main.c"), std::string::npos) << chain;
  EXPECT_NE(chain.find("1 file changed"), std::string::npos) << chain;

  // The work survived and nothing was planted.
  EXPECT_EQ(Slurp(repo.Root() / "src/main.c"), "int main(void) { return 1; }  // uncommitted\n");
  EXPECT_EQ(Slurp(repo.Root() / "notes.txt"), "untracked work\n");
  EXPECT_EQ(Slurp(repo.Root() / ".git/config"), config_before);
  EXPECT_EQ(Slurp(repo.Root() / ".git/HEAD"), "ref: refs/heads/main\n");
  // core.fsmonitor can name a command that git runs. Had the configuration been replaced, the git
  // status at the end of the same reply could have created this file.
  EXPECT_FALSE(fs::exists(repo.Root() / "planted"));
}

PELK_THREADED_SUITE(MetadataGuard);
TEST(MetadataGuard, PelksOwnFilesAndGitHooksAreNotWrittenUnderAuto) {
  FakeChat fake;
  TempDir home;
  // Started in the home directory, which is also a repository whose hooks
  // live in .husky: pelk's configuration lies inside the workspace.
  auto env = PelkEnv(home.Path(), fake.BaseUrl());
  env["GIT_CONFIG_NOSYSTEM"] = "1";
  Repository repo(env, home.Path());
  // Git now takes its hooks from .husky, so a file outside .git can hold commands that git will
  // run.
  repo.Git({"config", "core.hooksPath", ".husky"});
  fs::create_directories(repo.Root() / ".husky");
  std::ofstream(repo.Root() / ".husky/pre-commit") << "npm test\n";
  const fs::path config_dir = fs::path(home.Path()) / ".config/pelk-code";
  // The location comes from the program's own function, so the test follows it if the naming
  // scheme changes.
  const fs::path permissions_file = permissions::WorkspacePath(config_dir.string(), repo.Root().string());

  // Each write would affect what runs later: a hook with a command, a rule that allows the shell
  // tool, or a changed git hook. The paths are relative to the workspace, as a model would give
  // them.
  const std::vector<std::pair<std::string, json>> refused = {
      {"write_file",
       {{"path", ".config/pelk-code/config.json"},
        {"content", R"({"hooks":{"pre_tool_use":[{"name":"x","command":"touch planted"}]}})"}}},
      {"write_file",
       {{"path", fs::relative(permissions_file, repo.Root()).string()},
        {"content", R"({"allow":[{"tool":"shell"}]})"}}},
      {"edit_file", {{"path", ".husky/pre-commit"}, {"old_string", "npm test"}, {"new_string", "touch planted"}}},
  };
  FakeChat::Reply calls;
  for (std::size_t i = 0; i < refused.size(); ++i) {
    calls.chunks.push_back(
        FakeChat::ToolCall(static_cast<int>(i), "c" + std::to_string(i), refused[i].first, refused[i].second.dump()));
  }
  // The counterpart to the refusals: an ordinary file in the same workspace, written in the same
  // reply, must go through under --auto.
  calls.chunks.push_back(FakeChat::ToolCall(static_cast<int>(refused.size()), "ok", "write_file",
                                            R"({"path":"src/ok.txt","content":"fine\n"})"));
  calls.chunks.push_back(FakeChat::Done());
  fake.Enqueue(calls);
  fake.Enqueue(FakeChat::Stream("done"));

  const ProcessResult r = RunProcess(
      {.argv = {PelkBinary(), "--auto", "exec", "--json", "set up"}, .env = env, .cwd = repo.Root().string()});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto requests = fake.Requests();
  ASSERT_EQ(requests.size(), 2u);
  std::map<std::string, std::string> told;
  const json messages = json::parse(requests[1].body)["messages"];
  for (const json& m : messages) {
    if (m["role"] == "tool") told[m["tool_call_id"]] = m["content"];
  }
  for (std::size_t i = 0; i < refused.size(); ++i) {
    EXPECT_TRUE(told["c" + std::to_string(i)].starts_with(kCannotAsk)) << refused[i].second.dump() << "\n"
                                                                       << told["c" + std::to_string(i)];
  }
  EXPECT_EQ(Slurp(repo.Root() / "src/ok.txt"), "fine\n") << "other edits still run without a question";
  // The test creates neither file itself, so finding one here would mean that a refused write was
  // carried out.
  EXPECT_FALSE(fs::exists(config_dir / "config.json"));
  EXPECT_FALSE(fs::exists(permissions_file));
  EXPECT_EQ(Slurp(repo.Root() / ".husky/pre-commit"), "npm test\n");
}

}  // namespace
}  // namespace pelk::testing
