#pragma once
// An agent wired to the fake chat service and a recording backend, with test
// tools that carry the traits of the real tools of the same name, so the
// pipeline's decisions are the ones users get.

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent.hpp"
#include "support/fake_chat.hpp"
#include "support/recording_backend.hpp"
#include "tools/workspace.hpp"

namespace pelk::testing {

class AgentHarness {
 public:
  /// Tools named like a built-in tool take its traits; any other name is a
  /// mutating tool with none (as a server's tool is).
  AgentHarness(agent::Mode mode, bool interactive, ui::Answer answer, std::vector<std::string> tool_names)
      : backend(std::make_shared<RecordingBackend>(answer)) {
    deps.client =
        std::make_shared<api::Client>(api::ClientConfig{.base_url = fake.BaseUrl(), .token = "tok", .model = "m"});
    deps.ui = interactive ? ui::UI::NewWithBackend(backend) : ui::UI::NewHeadless(backend);
    deps.mode = mode;
    deps.system_prompt = "sys";
    const auto builtin = tools::Registry(std::make_shared<const tools::Workspace>(tools::Workspace{.root = "/"}));
    for (const std::string& name : tool_names) {
      tools::Tool tool{.def = {name, "test tool", R"({"type":"object"})"}, .mutating = true};
      for (const tools::Tool& real : builtin) {
        if (real.def.name == name) tool = real;
      }
      tool.preview = [](const tools::Args&) { return std::string("the preview"); };
      tool.run = [this](const tools::ToolContext&, const tools::Args&) -> pelk::Result<tools::ToolOutput> {
        ++runs;
        return tools::ToolOutput{};
      };
      deps.tools.push_back(std::move(tool));
    }
  }

  /// The agent, made from `deps` (and `rules`, unless deps.permissions is
  /// set) on first use so a test can adjust them first.
  agent::Agent& agent() {
    if (!built_) {
      if (!deps.permissions) deps.permissions = std::make_shared<permissions::Store>(std::move(rules));
      built_ = std::make_unique<agent::Agent>(std::move(deps));
    }
    return *built_;
  }

  /// Runs one request whose answer calls `tool` `calls` times with `args`;
  /// returns what the model was told for each call.
  std::vector<std::string> Call(const std::string& tool, int calls = 1, const nlohmann::json& args = {}) {
    FakeChat::Reply reply;
    const std::string text = args.is_null() ? "{}" : args.dump();
    for (int i = 0; i < calls; ++i) reply.chunks.push_back(FakeChat::ToolCall(i, "c" + std::to_string(i), tool, text));
    reply.chunks.push_back(FakeChat::Done());
    fake.Enqueue(reply);
    fake.Enqueue(FakeChat::Stream("ok"));
    const std::size_t before = agent().MessageCount();
    EXPECT_TRUE(agent().Run({}, "go"));
    std::vector<std::string> out;
    const auto messages = agent().Messages();
    for (std::size_t i = before; i < messages.size(); ++i) {
      if (messages[i].role == "tool") out.push_back(messages[i].ContentText());
    }
    return out;
  }

  FakeChat fake;
  std::shared_ptr<RecordingBackend> backend;
  agent::Dependencies deps;
  /// The rules of the agent's permission store.
  permissions::Store::Parts rules;
  int runs = 0;

 private:
  std::unique_ptr<agent::Agent> built_;
};

}  // namespace pelk::testing
