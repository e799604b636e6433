// The tool pipeline's approval matrix, against the fake chat service.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/agent.hpp"
#include "support/agent_harness.hpp"
#include "support/threaded.hpp"

namespace pelk::agent {
namespace {

using nlohmann::json;
using testing::FakeChat;

constexpr std::string_view kDeclined =
    "The user declined this action. Do not retry it; adjust your approach or ask what to do instead.";
constexpr std::string_view kCannotAsk =
    "The user could not be asked for confirmation (non-interactive run). The action was not performed. Continue "
    "without it or explain what remains to be done.";

// A harness with one tool of each kind; `Call` sends the command "ls".
struct Harness : testing::AgentHarness {
  Harness(Mode mode, bool interactive, ui::Answer answer)
      : AgentHarness(mode, interactive, answer, {"read_file", "write_file", "edit_file", "shell", "mcp__x__y"}) {}
  std::vector<std::string> Call(const std::string& tool, int calls = 1) {
    return AgentHarness::Call(tool, calls, {{"command", "ls"}});
  }
};

PELK_THREADED_SUITE(Approval);
TEST(Approval, MatrixOfModesToolsInterfacesAndAnswers) {
  // Whether each mode asks before each kind of tool.
  struct Row {
    std::string tool;
    bool asks[4];  // ModeAsk, ModeAutoEdits, ModeAutoAll, ModeBypassAsking
  };
  const Row rows[] = {
      {"read_file", {false, false, false, false}}, {"write_file", {true, false, false, false}},
      {"edit_file", {true, false, false, false}},  {"shell", {true, true, false, false}},
      {"mcp__x__y", {true, true, false, false}},
  };
  for (const Row& row : rows) {
    for (int mode = 0; mode < 4; ++mode) {
      for (bool interactive : {true, false}) {
        for (ui::Answer answer : {ui::Answer::kNo, ui::Answer::kYes, ui::Answer::kAlways}) {
          Harness h(static_cast<Mode>(mode), interactive, answer);
          auto results = h.Call(row.tool);
          std::string where = row.tool + " mode " + std::to_string(mode) +
                              (interactive ? " interactive" : " headless") + " answer " +
                              std::to_string(static_cast<int>(answer));
          ASSERT_EQ(results.size(), 1u) << where;
          bool asks = row.asks[mode];
          EXPECT_EQ(h.backend->questions, asks && interactive ? 1 : 0) << where;
          bool runs = !asks || (interactive && answer != ui::Answer::kNo);
          EXPECT_EQ(h.runs, runs ? 1 : 0) << where;
          std::string_view want = runs ? "(no output)" : interactive ? kDeclined : kCannotAsk;
          EXPECT_EQ(results[0], want) << where;
          EXPECT_EQ(h.backend->tool_errors, runs ? std::vector<std::string>{} : std::vector<std::string>{"declined"})
              << where;
        }
      }
    }
  }
}

TEST(Approval, AlwaysIsRememberedForFileToolsButNeverForShell) {
  Harness files(Mode::kAsk, true, ui::Answer::kAlways);
  files.Call("write_file", 2);
  EXPECT_EQ(files.backend->questions, 1);
  EXPECT_EQ(files.runs, 2);
  files.Call("write_file");
  EXPECT_EQ(files.backend->questions, 1) << "later requests are not asked again";

  Harness shell(Mode::kAsk, true, ui::Answer::kAlways);
  shell.Call("shell", 2);
  EXPECT_EQ(shell.backend->questions, 2);
  EXPECT_EQ(shell.runs, 2);
}

TEST(Approval, ACallThatAlwaysAsksIsAskedInEveryModeButBypassAndNeverRemembered) {
  for (Mode mode : {Mode::kAsk, Mode::kAutoEdits, Mode::kAutoAll, Mode::kBypassAsking}) {
    Harness h(mode, true, ui::Answer::kAlways);
    h.deps.tools[1].always_ask = [](const tools::Args&) { return true; };
    h.Call("write_file", 2);
    const int want = mode == Mode::kBypassAsking ? 0 : 2;
    EXPECT_EQ(h.backend->questions, want) << static_cast<int>(mode);
    EXPECT_EQ(h.runs, 2) << static_cast<int>(mode);
  }
}

TEST(Approval, MutatingToolsShowTheirPreviewToABackend) {
  Harness h(Mode::kAsk, true, ui::Answer::kYes);
  h.Call("write_file");
  h.Call("read_file");
  EXPECT_EQ(h.backend->previews, std::vector<std::string>{"the preview"});
}

std::vector<std::string> Offered(const FakeChat::Request& req) {
  std::vector<std::string> names;
  const json body = json::parse(req.body);
  for (const auto& t : body.value("tools", json::array())) names.push_back(t["function"]["name"]);
  return names;
}

PELK_THREADED_SUITE(PlanMode);
TEST(PlanMode, PlansReadOnlyThenExecutesOnceApproved) {
  Harness h(Mode::kAutoAll, true, ui::Answer::kYes);
  h.deps.plan = std::make_shared<plan::Controller>();
  h.deps.plan->Enable();
  h.fake.Enqueue({.chunks = {FakeChat::ToolCall(0, "c0", "write_file", "{}"), FakeChat::Done()}});
  h.fake.Enqueue(FakeChat::Stream("1. write the file"));
  h.fake.Enqueue({.chunks = {FakeChat::ToolCall(0, "c1", "write_file", "{}"), FakeChat::Done()}});
  h.fake.Enqueue(FakeChat::Stream("done"));
  ASSERT_TRUE(h.agent().Run({}, "add a file"));

  auto reqs = h.fake.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(Offered(reqs[0]), (std::vector<std::string>{"read_file"})) << "no changing tool is offered while planning";
  json first = json::parse(reqs[0].body)["messages"];
  EXPECT_TRUE(first[1]["content"].get<std::string>().starts_with("Plan mode is active."));
  EXPECT_TRUE(first[1]["content"].get<std::string>().ends_with("\n\nUser request:\nadd a file"));
  json second = json::parse(reqs[1].body)["messages"];
  EXPECT_EQ(second.back()["content"],
            "Error: CODE3-0003 \u00b7 Plan mode blocked write_file until the plan is approved.");
  json third = json::parse(reqs[2].body)["messages"];
  EXPECT_TRUE(third.back()["content"].get<std::string>().ends_with("Approved plan:\n1. write the file"));
  EXPECT_EQ(Offered(reqs[2]).size(), 5u);
  EXPECT_EQ(h.runs, 1) << "only the approved execution ran the tool";
  EXPECT_EQ(h.backend->questions, 1);
  EXPECT_EQ(h.agent().plan()->state(), plan::State::kPlanning)
      << "still enabled: back to planning for the next request";
}

TEST(PlanMode, ARejectedPlanChangesNothingAndSaysSo) {
  Harness h(Mode::kAutoAll, true, ui::Answer::kNo);
  h.deps.plan = std::make_shared<plan::Controller>();
  h.deps.plan->Enable();
  h.fake.Enqueue(FakeChat::Stream("1. delete everything"));
  ASSERT_TRUE(h.agent().Run({}, "x"));
  EXPECT_EQ(h.backend->questions, 1);
  EXPECT_EQ(h.backend->notices, std::vector<std::string>{"Plan not approved. No changes were made."});
  EXPECT_EQ(h.fake.Requests().size(), 1u);
  EXPECT_EQ(h.agent().plan()->state(), plan::State::kPlanning);
}

TEST(PlanMode, WithoutAnInteractiveInterfaceThePlanIsRejectedSilently) {
  Harness h(Mode::kAutoAll, false, ui::Answer::kYes);
  h.deps.plan = std::make_shared<plan::Controller>();
  h.deps.plan->Enable();
  h.fake.Enqueue(FakeChat::Stream("the plan"));
  ASSERT_TRUE(h.agent().Run({}, "x"));
  EXPECT_EQ(h.fake.Requests().size(), 1u);
  EXPECT_EQ(h.agent().plan()->state(), plan::State::kPlanning);
  EXPECT_EQ(h.backend->questions, 0);
}

TEST(PlanMode, AnEmptyPlanFailsTheRequest) {
  Harness h(Mode::kAsk, true, ui::Answer::kYes);
  h.deps.plan = std::make_shared<plan::Controller>();
  h.deps.plan->Enable();
  h.fake.Enqueue({.chunks = {FakeChat::Done()}});
  auto r = h.agent().Run({}, "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "CODE3-0003 \u00b7 Plan mode blocked execution until the plan is approved.");
  EXPECT_EQ(h.agent().plan()->state(), plan::State::kPlanning);
}

TEST(Approval, ACommandTheSandboxStoppedIsOfferedAgainOnlyWhereTheUserIsAsked) {
  // The shell's first run reports a refused write and offers to run again
  // unconfined; what the model reads is the second run's when the user agrees.
  struct Row {
    Mode mode;
    bool interactive;
    ui::Answer answer;
    int questions;  // the approval and the offer
    std::string told;
  };
  const Row rows[] = {
      {Mode::kAsk, true, ui::Answer::kYes, 2, "unconfined"},
      {Mode::kAsk, true, ui::Answer::kAlways, 2, "unconfined"},
      {Mode::kAutoEdits, true, ui::Answer::kYes, 2, "unconfined"},
      {Mode::kAutoAll, true, ui::Answer::kYes, 0, "refused"},
      {Mode::kBypassAsking, true, ui::Answer::kYes, 0, "refused"},
  };
  for (const Row& row : rows) {
    Harness h(row.mode, row.interactive, row.answer);
    int retries = 0;
    for (tools::Tool& tool : h.deps.tools) {
      if (tool.def.name != "shell") continue;
      tool.run = [&retries](const tools::ToolContext&, const tools::Args&) -> pelk::Result<tools::ToolOutput> {
        tools::ToolOutput out{.content = "refused", .summary = "refused"};
        out.retry_unconfined = [&retries](std::stop_token) -> pelk::Result<tools::ToolOutput> {
          ++retries;
          return tools::ToolOutput{.content = "unconfined", .summary = "ok"};
        };
        return out;
      };
    }
    auto told = h.Call("shell");
    const std::string where = "mode " + std::to_string(static_cast<int>(row.mode));
    ASSERT_EQ(told.size(), 1u) << where;
    EXPECT_EQ(told[0], row.told) << where;
    EXPECT_EQ(h.backend->questions, row.questions) << where;
    EXPECT_EQ(retries, row.told == "unconfined" ? 1 : 0) << where;
  }
  // Asked again for the next command: the answer is never remembered.
  Harness h(Mode::kAsk, true, ui::Answer::kAlways);
  for (tools::Tool& tool : h.deps.tools) {
    if (tool.def.name != "shell") continue;
    tool.run = [](const tools::ToolContext&, const tools::Args&) -> pelk::Result<tools::ToolOutput> {
      tools::ToolOutput out{.content = "refused"};
      out.retry_unconfined = [](std::stop_token) -> pelk::Result<tools::ToolOutput> {
        return tools::ToolOutput{.content = "unconfined"};
      };
      return out;
    };
  }
  h.Call("shell", 2);
  EXPECT_EQ(h.backend->questions, 4);
}

}  // namespace
}  // namespace pelk::agent
