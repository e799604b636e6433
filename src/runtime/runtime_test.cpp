// Several agents from one runtime, against the fake chat service: each stops
// on its own, the runtime stops them all, and they share one permission store.

#include "runtime/runtime.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <thread>

#include "support/fake_chat.hpp"
#include "support/process.hpp"
#include "support/recording_backend.hpp"
#include "support/threaded.hpp"

namespace pelk::runtime {
namespace {

using testing::FakeChat;
using testing::RecordingBackend;

// Both stop tests compare the last notice with this text character by character, so rewording the
// notice means changing it here too.
constexpr std::string_view kInterrupted = "Interrupted. The partial answer stays in the conversation.";

// A runtime on the fake service and a temporary workspace. Requests that
// say "slow" get a partial answer, then silence until the client gives up;
// any other request gets "done".
class Agents : public ::testing::Test {
 protected:
  Agents() {
    // The whole request body is searched, so "slow one" and "slow two" stall as well. Replies a
    // test queues with Enqueue are expected to be served ahead of this handler.
    fake_.Respond([](const FakeChat::Request& request) {
      if (request.body.find("slow") == std::string::npos) return FakeChat::Stream("done");
      // The chunk before the stall gives WaitForStreamed something to see, which tells a test that
      // the request is under way and now hangs.
      return FakeChat::Reply{.chunks = {FakeChat::text("partial")}, .stall = true};
    });
  }

  // The agent and the backend it shows and asks through.
  struct Made {
    std::shared_ptr<RecordingBackend> backend;
    std::unique_ptr<agent::Agent> agent;
  };
  // The answer is what this agent's backend gives to a permission question. The tool list is empty
  // unless a test passes one, so the agent starts with no tools.
  Made Make(Runtime& rt, ui::Answer answer = ui::Answer::kNo, std::vector<tools::Tool> tools = {}) {
    auto backend = std::make_shared<RecordingBackend>(answer);
    // The UI gets a copy of the pointer and the caller gets the original, so a test can read
    // notices and question counts from the very backend the agent talks to.
    auto made = rt.MakeAgent(AgentSpec{
        .system_prompt = "sys", .tools = std::move(tools), .ui = ui::UI::NewWithBackend(backend), .depth = 1});
    return {std::move(backend), std::move(made)};
  }

  // The headless UI here belongs to the runtime itself. Agents from Make get their own UI through
  // the spec, so what they show lands in their own backend.
  Parts BaseParts() {
    return Parts{.client = std::make_shared<api::Client>(
                     api::ClientConfig{.base_url = fake_.BaseUrl(), .token = "tok", .model = "m"}),
                 .ui = ui::UI::NewHeadless(std::make_shared<RecordingBackend>()),
                 .workspace = std::make_shared<const tools::Workspace>(tools::Workspace{.root = ws_.Path()})};
  }

  // As fixture members, the service and the directory outlive the Runtime and agents, which are
  // locals of the test bodies.
  FakeChat fake_;
  pelk::testing::TempDir ws_;
};

PELK_THREADED_SUITE(Agents);
TEST_F(Agents, StoppingOneLeavesTheOtherToFinish) {
  Runtime rt(BaseParts());
  Made slow = Make(rt);
  Made quick = Make(rt);
  // Atomic because the test thread reads it while the other thread may still write it. The plain
  // slow_result is read only after the join.
  std::atomic<bool> slow_done = false;
  Result<void> slow_result;
  std::jthread slow_run([&] {
    slow_result = slow.agent->Run({}, "slow");
    slow_done = true;
  });
  // Without this wait the quick agent could finish before the slow request had even started, and
  // the check of slow_done would prove nothing.
  ASSERT_TRUE(slow.backend->WaitForStreamed("partial"));

  ASSERT_TRUE(quick.agent->Run({}, "quick"));
  EXPECT_EQ(quick.agent->Messages().back().ContentText(), "done");
  EXPECT_FALSE(slow_done) << "the stalled answer goes on while the other agent works";

  // The stop has to come before the join: the stalled answer ends only when the client gives up,
  // so joining first would wait on it.
  slow.agent->Stop();
  slow_run.join();
  // Being stopped in the middle of an answer counts as a successful run. The interruption shows up
  // as a notice, not as an error.
  EXPECT_TRUE(slow_result) << slow_result.error().text();
  EXPECT_EQ(slow.backend->notices.back(), kInterrupted);
  EXPECT_TRUE(quick.backend->notices.empty());
  EXPECT_FALSE(slow.agent->Run({}, "again")) << "a stopped agent stays stopped";
  ASSERT_TRUE(quick.agent->Run({}, "quick again")) << "and the other does not";
}

TEST_F(Agents, StoppingTheRuntimeStopsEveryAgent) {
  Runtime rt(BaseParts());
  Made first = Make(rt);
  Made second = Make(rt);
  // Each thread writes its own element, and both are read after the block below has joined the
  // threads, so no lock is needed.
  Result<void> results[2];
  {
    std::jthread a([&] { results[0] = first.agent->Run({}, "slow one"); });
    std::jthread b([&] { results[1] = second.agent->Run({}, "slow two"); });
    ASSERT_TRUE(first.backend->WaitForStreamed("partial"));
    ASSERT_TRUE(second.backend->WaitForStreamed("partial"));
    // StopAll stands inside the block because the closing brace joins both threads, and neither
    // run would end while its answer stalls.
    rt.StopAll();
  }
  for (const Made* m : {&first, &second}) {
    ASSERT_FALSE(m->backend->notices.empty());
    EXPECT_EQ(m->backend->notices.back(), kInterrupted);
  }
  EXPECT_TRUE(results[0] && results[1]);
  // Runs already under way end in success with a notice, whereas a run begun after the stop is
  // refused with the interrupted code.
  Made later = Make(rt);
  auto refused = later.agent->Run({}, "quick");
  ASSERT_FALSE(refused) << "an agent made after the stop is stopped too";
  EXPECT_EQ(errdefs::CodeOf(refused.error()), errdefs::codes::kInterrupted);
}

// Two agents of one run ask about the same file tool: the first answers
// "always", the second is then not asked at all, and the rule reaches the
// file through the one saver, once.
TEST_F(Agents, AnAlwaysAnswerIsSharedAndSavedOnce) {
  // The path and the counter are declared before the runtime because the save callback holds
  // references to both.
  const std::string file = ws_.Path() + "/rules.json";
  int saves = 0;
  Parts parts = BaseParts();
  // With an empty policy to begin with, the first write has no rule to rely on and must ask.
  parts.permissions = std::make_shared<permissions::Store>(
      permissions::Store::Parts{.workspace = permissions::Policy::Empty(), .save = [&](const permissions::Policy& p) {
                                  ++saves;
                                  return permissions::Save(file, p);
                                }});
  Runtime rt(std::move(parts));
  // Builds a fresh list for each agent, since the tools are moved out of the registry's result and
  // into the agent.
  auto write_tool = [&] {
    std::vector<tools::Tool> all = tools::Registry(rt.workspace());
    std::vector<tools::Tool> kept;
    for (tools::Tool& t : all) {
      if (t.def.name == "write_file") kept.push_back(std::move(t));
    }
    return kept;
  };
  Made asker = Make(rt, ui::Answer::kAlways, write_tool());
  // This agent would answer no, so its write below can succeed only through the rule the first
  // agent's answer created.
  Made other = Make(rt, ui::Answer::kNo, write_tool());
  auto write = [&](Made& m, std::string_view path) {
    const nlohmann::json args = {{"path", path}, {"content", "x\n"}};
    // One run takes two replies: the first calls the tool, the second answers after the tool's
    // result has been sent back.
    fake_.Enqueue(
        FakeChat::Reply{.chunks = {FakeChat::ToolCall(0, "c0", "write_file", args.dump()), FakeChat::Done()}});
    fake_.Enqueue(FakeChat::Stream("ok"));
    // A failed ASSERT leaves only this lambda, not the test, so the checks further down still run.
    ASSERT_TRUE(m.agent->Run({}, "write"));
  };

  // The order matters: the first write creates the rule, the second shows that the other agent
  // sees it, and the third shows that the asker is not asked again.
  write(asker, "a.txt");
  write(other, "b.txt");
  write(asker, "c.txt");

  EXPECT_EQ(asker.backend->questions, 1);
  EXPECT_EQ(other.backend->questions, 0) << "the other agent saw the answer at once";
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) EXPECT_TRUE(std::filesystem::exists(ws_.Path() + "/" + name));
  EXPECT_EQ(saves, 1);
  auto saved = permissions::Load(file);
  ASSERT_TRUE(saved) << saved.error().text();
  // Three writes to three paths leave a single rule, so it is kept for the tool and not for each
  // path.
  EXPECT_EQ(saved->Allow(), (std::vector<permissions::Rule>{{"write_file", ""}}));
  EXPECT_EQ(other.agent->Permissions(), *saved);
}

// A child bound to a fixed scope is refused what the scope leaves out, and
// a request's scope cannot widen it; the tool sees the context it runs in.
TEST_F(Agents, AFixedScopeHoldsAndToolsSeeTheirCaller) {
  Runtime rt(BaseParts());
  tools::ToolContext seen;
  // The scope is copied by value during the call, so the checks after the run don't depend on how
  // long the pointer in the context stays valid.
  std::optional<toolscope::ToolScope> seen_scope;
  // Both tools record into the same variables, so what is checked later comes from the last one
  // that ran.
  auto probe = [&](std::string name) {
    tools::Tool t{.def = {std::move(name), "probe", R"({"type":"object"})"}};
    t.run = [&](const tools::ToolContext& call, const tools::Args&) -> Result<tools::ToolOutput> {
      seen = call;
      if (call.scope != nullptr) seen_scope = *call.scope;
      return tools::ToolOutput{.content = "probed"};
    };
    return t;
  };
  std::vector<tools::Tool> list;
  list.push_back(probe("probe"));
  list.push_back(probe("other"));
  auto backend = std::make_shared<RecordingBackend>();
  std::shared_ptr<ui::UI> shown = ui::UI::NewWithBackend(backend);
  auto child = rt.MakeAgent(AgentSpec{.system_prompt = "sys",
                                      .tools = std::move(list),
                                      .scope = toolscope::ToolScope::Restricted({"probe"}),
                                      .ui = shown,
                                      .depth = 2});
  // Asks for more than the fixed scope {"probe"} holds. What applies to the run is still "probe"
  // alone.
  child->SetToolScope(toolscope::ToolScope::Restricted({"probe", "other"}));
  // The model calls "other" although it was never offered, which shows that the scope is enforced
  // when a tool is called and not just when the list is sent.
  fake_.Enqueue(FakeChat::Reply{.chunks = {FakeChat::ToolCall(0, "c0", "probe", "{}"),
                                           FakeChat::ToolCall(1, "c1", "other", "{}"), FakeChat::Done()}});
  fake_.Enqueue(FakeChat::Stream("ok"));
  ASSERT_TRUE(child->Run({}, "go"));

  const auto messages = child->Messages();
  // Indexes 0 to 2 are the system prompt, the user's text and the assistant's two calls. The
  // results follow in call order, at 3 and 4.
  ASSERT_GE(messages.size(), 5u);
  EXPECT_EQ(messages[3].ContentText(), "probed");
  EXPECT_EQ(messages[4].ContentText(), "Error: CODE1-0107 \u00b7 Tool other is not allowed by the active skill.");
  EXPECT_EQ(seen.agent, child.get());
  EXPECT_EQ(seen.depth, 2);
  EXPECT_EQ(seen.ui, shown.get());
  ASSERT_TRUE(seen_scope);
  EXPECT_FALSE(seen_scope->IncludesTool("other")) << "the request's scope did not widen the fixed one";
  const auto request = nlohmann::json::parse(fake_.Requests().at(0).body);
  ASSERT_EQ(request["tools"].size(), 1u) << "the model is offered only what the scope admits";
  EXPECT_EQ(request["tools"][0]["function"]["name"], "probe");
}

TEST_F(Agents, AddedToolsJoinTheList) {
  Runtime rt(BaseParts());
  Made m = Make(rt);
  tools::Tool late{.def = {"late", "added later", R"({"type":"object"})"}};
  late.run = [](const tools::ToolContext&, const tools::Args&) -> Result<tools::ToolOutput> {
    return tools::ToolOutput{.content = "late ran"};
  };
  tools::Tool clash = late;
  // Both tools arrive in one call, so names are compared within the added batch and not just with
  // tools already there.
  m.agent->AddTools({late, clash});
  EXPECT_EQ(m.agent->ToolNames(), std::vector<std::string>{"late"}) << "a repeated name keeps its first tool";
  fake_.Enqueue(FakeChat::Reply{.chunks = {FakeChat::ToolCall(0, "c0", "late", "{}"), FakeChat::Done()}});
  fake_.Enqueue(FakeChat::Stream("ok"));
  ASSERT_TRUE(m.agent->Run({}, "go"));
  // Index 3 is the tool result, after the system prompt, the user's text and the assistant's call.
  EXPECT_EQ(m.agent->Messages().at(3).ContentText(), "late ran");
}

}  // namespace
}  // namespace pelk::runtime
