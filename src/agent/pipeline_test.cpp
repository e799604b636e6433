// The tool pipeline's approval matrix, against the fake chat service.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/agent.hpp"
#include "support/fake_chat.hpp"
#include "support/recording_backend.hpp"

namespace pelk::agent {
namespace {

using nlohmann::json;
using testing::FakeChat;

constexpr std::string_view kDeclined =
    "The user declined this action. Do not retry it; adjust your approach or ask what to do instead.";
constexpr std::string_view kCannotAsk =
    "The user could not be asked for confirmation (non-interactive run). The action was not performed. Continue "
    "without it or explain what remains to be done.";

struct Harness {
  FakeChat fake;
  std::shared_ptr<testing::RecordingBackend> backend;
  Agent agent;
  int runs = 0;

  Harness(Mode mode, bool interactive, ui::Answer answer)
      : backend(std::make_shared<testing::RecordingBackend>(answer)) {
    agent.client = std::make_shared<api::Client>(fake.BaseUrl(), "tok", "m");
    agent.ui = interactive ? ui::UI::NewWithBackend(backend) : ui::UI::NewHeadless(backend);
    agent.mode = mode;
    agent.messages = {api::Message{.role = "system", .content = "sys"}};
    for (auto [name, mutating] : {std::pair{"read_file", false},
                                  {"write_file", true},
                                  {"edit_file", true},
                                  {"shell", true},
                                  {"mcp__x__y", true}}) {
      agent.tools.push_back(
          tools::Tool{.def = {name, "test tool", R"({"type":"object"})"},
                      .mutating = mutating,
                      .preview = [](const tools::Args&) { return std::string("the preview"); },
                      .run = [this](std::stop_token, const tools::Args&) -> pelk::Result<tools::Result> {
                        ++runs;
                        return tools::Result{};
                      }});
    }
  }

  // Runs one request whose answer calls `tool` `calls` times; returns the tool messages.
  std::vector<std::string> Call(const std::string& tool, int calls = 1) {
    FakeChat::Reply r;
    for (int i = 0; i < calls; ++i)
      r.chunks.push_back(FakeChat::ToolCall(i, "c" + std::to_string(i), tool, R"({"command":"ls"})"));
    r.chunks.push_back(FakeChat::Done());
    fake.Enqueue(r);
    fake.Enqueue(FakeChat::Stream("ok"));
    EXPECT_TRUE(agent.Run({}, "go"));
    std::vector<std::string> out;
    for (const auto& m : agent.messages) {
      if (m.role == "tool") out.push_back(m.ContentText());
    }
    return out;
  }
};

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
        for (ui::Answer answer : {ui::kAnswerNo, ui::kAnswerYes, ui::kAnswerAlways}) {
          Harness h(static_cast<Mode>(mode), interactive, answer);
          auto results = h.Call(row.tool);
          std::string where = row.tool + " mode " + std::to_string(mode) +
                              (interactive ? " interactive" : " headless") + " answer " + std::to_string(answer);
          ASSERT_EQ(results.size(), 1u) << where;
          bool asks = row.asks[mode];
          EXPECT_EQ(h.backend->questions, asks && interactive ? 1 : 0) << where;
          bool runs = !asks || (interactive && answer != ui::kAnswerNo);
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
  Harness files(Mode::kAsk, true, ui::kAnswerAlways);
  files.Call("write_file", 2);
  EXPECT_EQ(files.backend->questions, 1);
  EXPECT_EQ(files.runs, 2);
  files.Call("write_file");
  EXPECT_EQ(files.backend->questions, 1) << "later requests are not asked again";

  Harness shell(Mode::kAsk, true, ui::kAnswerAlways);
  shell.Call("shell", 2);
  EXPECT_EQ(shell.backend->questions, 2);
  EXPECT_EQ(shell.runs, 2);
}

TEST(Approval, MutatingToolsShowTheirPreviewToABackend) {
  Harness h(Mode::kAsk, true, ui::kAnswerYes);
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

TEST(PlanMode, PlansReadOnlyThenExecutesOnceApproved) {
  Harness h(Mode::kAutoAll, true, ui::kAnswerYes);
  h.agent.plan = std::make_shared<plan::Controller>();
  h.agent.plan->Enable();
  h.fake.Enqueue({.chunks = {FakeChat::ToolCall(0, "c0", "write_file", "{}"), FakeChat::Done()}});
  h.fake.Enqueue(FakeChat::Stream("1. write the file"));
  h.fake.Enqueue({.chunks = {FakeChat::ToolCall(0, "c1", "write_file", "{}"), FakeChat::Done()}});
  h.fake.Enqueue(FakeChat::Stream("done"));
  ASSERT_TRUE(h.agent.Run({}, "add a file"));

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
  EXPECT_EQ(h.agent.plan->state(), plan::State::kPlanning) << "still enabled: back to planning for the next request";
}

TEST(PlanMode, WithoutAnInteractiveInterfaceThePlanIsRejectedSilently) {
  Harness h(Mode::kAutoAll, false, ui::kAnswerYes);
  h.agent.plan = std::make_shared<plan::Controller>();
  h.agent.plan->Enable();
  h.fake.Enqueue(FakeChat::Stream("the plan"));
  ASSERT_TRUE(h.agent.Run({}, "x"));
  EXPECT_EQ(h.fake.Requests().size(), 1u);
  EXPECT_EQ(h.agent.plan->state(), plan::State::kPlanning);
  EXPECT_EQ(h.backend->questions, 0);
}

TEST(PlanMode, AnEmptyPlanFailsTheRequest) {
  Harness h(Mode::kAsk, true, ui::kAnswerYes);
  h.agent.plan = std::make_shared<plan::Controller>();
  h.agent.plan->Enable();
  h.fake.Enqueue({.chunks = {FakeChat::Done()}});
  auto r = h.agent.Run({}, "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "CODE3-0003 \u00b7 Plan mode blocked execution until the plan is approved.");
  EXPECT_EQ(h.agent.plan->state(), plan::State::kPlanning);
}

}  // namespace
}  // namespace pelk::agent
