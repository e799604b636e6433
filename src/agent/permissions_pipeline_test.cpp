// The tool pipeline consulting the permission policies, against the fake chat
// service and real permissions files.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include "agent/agent.hpp"
#include "support/agent_harness.hpp"
#include "support/process.hpp"
#include "support/threaded.hpp"

namespace pelk::agent {
namespace {

using permissions::Policy;
using permissions::Rule;
using testing::FakeChat;

// A harness with a read-only tool, a file tool and the shell; `Call` runs one
// call and returns what the model is told.
struct Harness : testing::AgentHarness {
  Harness(Mode mode, ui::Answer answer) : AgentHarness(mode, true, answer, {"read_file", "write_file", "shell"}) {
    rules.workspace = Policy::Empty();
  }
  std::string Call(const std::string& tool, const std::string& command = {}) {
    nlohmann::json args = nlohmann::json::object();
    if (!command.empty()) args["command"] = command;
    return AgentHarness::Call(tool, 1, args).at(0);
  }
};

Policy MakePolicy(std::vector<Rule> allow, std::vector<Rule> deny = {}) {
  auto p = Policy::New(std::move(allow), std::move(deny));
  EXPECT_TRUE(p) << p.error().text();
  return p ? *p : Policy();
}

constexpr std::string_view kDenied = "Error: CODE3-0060 \u00b7 Permission rules denied shell.";

PELK_THREADED_SUITE(PermissionPipeline);
TEST(PermissionPipeline, DenyRulesRefuseInEveryModeWhateverAllowsThem) {
  for (Mode mode : {Mode::kAsk, Mode::kAutoEdits, Mode::kAutoAll, Mode::kBypassAsking}) {
    Harness workspace(mode, ui::Answer::kYes);
    workspace.rules.workspace = MakePolicy({{"shell", ""}}, {{"shell", "git push*"}});
    EXPECT_EQ(workspace.Call("shell", "git   push origin main"), kDenied);
    EXPECT_EQ(workspace.Call("shell", "git status"), "(no output)") << "only the matching command is refused";
    for (const char* disguised : {"cd . && git push", "env git push", "/usr/bin/git -C . push", "\"git\" push"}) {
      EXPECT_EQ(workspace.Call("shell", disguised), kDenied) << disguised;
    }

    Harness org(mode, ui::Answer::kYes);
    org.rules.organisation = MakePolicy({}, {{"shell", "*rm -rf*"}});
    org.rules.workspace = MakePolicy({{"shell", ""}});
    org.rules.allowed = MakePolicy({{"shell", ""}});
    EXPECT_EQ(org.Call("shell", "cd x && rm -rf y"), kDenied);

    for (Harness* h : {&workspace, &org}) {
      EXPECT_EQ(h->runs, h == &workspace ? 1 : 0) << static_cast<int>(mode);
      EXPECT_EQ(h->backend->questions, 0) << static_cast<int>(mode);
    }
  }
}

TEST(PermissionPipeline, DestructiveCommandsAskEvenWhereNothingElseWould) {
  Harness h(Mode::kAutoAll, ui::Answer::kNo);
  h.rules.workspace = MakePolicy({{"shell", ""}});
  h.rules.allowed = MakePolicy({{"shell", "rm *"}});
  EXPECT_EQ(h.Call("shell", "ls -la"), "(no output)");
  EXPECT_EQ(h.backend->questions, 0);
  EXPECT_EQ(h.Call("shell", "rm  -rf build"),
            "The user declined this action. Do not retry it; adjust your approach or ask what to do instead.");
  EXPECT_EQ(h.backend->questions, 1);
  EXPECT_EQ(h.runs, 1);

  // Only from the command line: the workspace has no rule, the destructive
  // test of the run-time policy still asks.
  Harness runtime(Mode::kAutoAll, ui::Answer::kYes);
  runtime.rules.workspace.reset();
  runtime.rules.allowed = MakePolicy({{"shell", ""}});
  EXPECT_EQ(runtime.Call("shell", "git reset --hard"), "(no output)");
  EXPECT_EQ(runtime.backend->questions, 1);

  Harness bypass(Mode::kBypassAsking, ui::Answer::kNo);
  EXPECT_EQ(bypass.Call("shell", "rm -rf build"), "(no output)") << "bypass never asks";
  EXPECT_EQ(bypass.backend->questions, 0);
}

TEST(PermissionPipeline, AllowRulesSkipTheQuestionInAskMode) {
  struct Case {
    std::string what;
    std::optional<Policy> workspace, runtime;
    std::string tool, command;
    bool asked;
  };
  const Case cases[] = {
      {"workspace rule", MakePolicy({{"write_file", ""}}), std::nullopt, "write_file", "", false},
      {"command-line rule", Policy::Empty(), MakePolicy({{"write_*", ""}}), "write_file", "", false},
      {"command pattern", MakePolicy({{"shell", "git status*"}}), std::nullopt, "shell", "git  status -s", false},
      {"another command", MakePolicy({{"shell", "git status*"}}), std::nullopt, "shell", "git log", true},
      {"a chain past the rule", MakePolicy({{"shell", "git status*"}}), std::nullopt, "shell", "git status; touch X",
       true},
      {"a substitution inside", MakePolicy({{"shell", "git status*"}}), std::nullopt, "shell", "git status $(touch X)",
       true},
      {"every command allowed", MakePolicy({{"shell", "git status*"}, {"shell", "git diff*"}}), std::nullopt, "shell",
       "git status && git diff --stat", false},
      {"another tool", MakePolicy({{"write_file", ""}}), MakePolicy({{"edit_file", ""}}), "shell", "ls", true},
  };
  for (const Case& c : cases) {
    Harness h(Mode::kAsk, ui::Answer::kNo);
    h.rules.workspace = c.workspace;
    h.rules.allowed = c.runtime;
    (void)h.Call(c.tool, c.command);
    EXPECT_EQ(h.backend->questions, c.asked ? 1 : 0) << c.what;
    EXPECT_EQ(h.runs, c.asked ? 0 : 1) << c.what;
  }
}

TEST(PermissionPipeline, WritesIntoRepositoryMetadataAskInEveryModeButBypass) {
  const nlohmann::json config = {{"path", "./.git/config"}, {"content", "[core]\n\tfsmonitor = touch X\n"}};
  const nlohmann::json source = {{"path", "src/a.txt"}, {"content", "a\n"}};
  for (Mode mode : {Mode::kAsk, Mode::kAutoEdits, Mode::kAutoAll, Mode::kBypassAsking}) {
    Harness h(mode, ui::Answer::kAlways);
    h.rules.workspace = MakePolicy({{"write_file", ""}});
    const bool asks = mode != Mode::kBypassAsking;
    (void)h.AgentHarness::Call("write_file", 2, config);
    EXPECT_EQ(h.backend->questions, asks ? 2 : 0) << "\"always\" is not remembered; mode " << static_cast<int>(mode);
    (void)h.AgentHarness::Call("write_file", 1, source);
    EXPECT_EQ(h.backend->questions, asks ? 2 : 0) << "other files follow the rules; mode " << static_cast<int>(mode);
    EXPECT_EQ(h.runs, 3);
    EXPECT_EQ(h.agent().Permissions(), MakePolicy({{"write_file", ""}}));
  }
}

TEST(PermissionPipeline, AlwaysSavesAnAllowRuleForFileToolsOnly) {
  pelk::testing::TempDir dir;
  const std::string file = permissions::WorkspacePath(dir.Path(), "/ws");
  Harness h(Mode::kAsk, ui::Answer::kAlways);
  h.rules.workspace = MakePolicy({}, {{"shell", "rm *"}});
  h.rules.save = [&](const Policy& p) { return permissions::Save(file, p); };

  (void)h.Call("write_file");
  const Policy want = MakePolicy({{"write_file", ""}}, {{"shell", "rm *"}});
  auto saved = permissions::Load(file);
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_EQ(*saved, want) << "the deny rules stay in the file";
  EXPECT_EQ(h.agent().Permissions(), want);

  (void)h.Call("shell", "ls");
  EXPECT_EQ(h.backend->questions, 2);
  EXPECT_EQ(permissions::Load(file).value(), want) << "an answer about one command is not saved";
  EXPECT_TRUE(h.backend->notices.empty());
}

TEST(PermissionPipeline, AFailedSaveKeepsTheApprovalForTheProcess) {
  pelk::testing::TempDir dir;
  const std::string blocker = dir.Path() + "/not-a-directory";
  std::ofstream(blocker) << "x";
  Harness h(Mode::kAsk, ui::Answer::kAlways);
  h.rules.save = [&](const Policy& p) { return permissions::Save(blocker + "/p.json", p); };

  (void)h.Call("write_file");
  (void)h.Call("write_file");
  EXPECT_EQ(h.backend->questions, 1);
  EXPECT_EQ(h.runs, 2);
  EXPECT_EQ(h.backend->notices,
            std::vector<std::string>{"CODE2-0002 \u00b7 Could not save the permission for write_file."});
  EXPECT_EQ(h.agent().Permissions(), Policy::Empty());
}

}  // namespace
}  // namespace pelk::agent
