/*
 * Exercises the task tool and its helpers against a manager whose runner only echoes the prompt,
 * so outcomes are fixed texts. JSON goes through ArgsOf into the tool, the manager runs the task,
 * and a recording backend keeps what the interface was told. The error mapping, the formatters and
 * the child backend are fed hand-built values instead. Some expected texts come from the catalogue
 * through T, others are spelled out in English and hold only with that interface language.
 */
#include "subagent/task.hpp"

#include <gtest/gtest.h>

#include "i18n/i18n.hpp"
#include "support/recording_backend.hpp"

namespace pelk::subagent {
namespace {

using namespace std::chrono_literals;
namespace codes = errdefs::codes;

// Bad JSON marks the test as failed but still returns empty arguments: ASSERT_TRUE needs a
// function returning void, so this helper can't stop the test itself.
tools::Args ArgsOf(std::string_view json) {
  auto parsed = tools::ParseArgs(json);
  EXPECT_TRUE(parsed.has_value()) << json;
  return parsed.value_or(tools::Args());
}

// Records which task each call stood for.
class TaskBackend : public testing::RecordingBackend {
 public:
  std::vector<std::string> tasks;
  ui::Source last_from;
  void ToolTask(const ui::Source&, std::string_view id) override { tasks.emplace_back(id); }
  // Keeps the source, then hands over to Confirm so that the recorded question count and the
  // preset answer apply here too.
  ui::Answer ConfirmContext(const ui::Source& from, std::stop_token, std::string_view q, std::string_view d) override {
    last_from = from;
    return Confirm(from, q, d);
  }
};

// Each call makes a fresh manager, so a test can count on its first task being agent-001.
std::shared_ptr<Manager> EchoManager() {
  return *Manager::New([](std::stop_token, const Task& t) -> Result<std::string> { return "summary of " + t.prompt; });
}

TEST(TaskTool, RunsOneTaskAndNamesIt) {
  tools::Tool tool = TaskTool(EchoManager());
  EXPECT_EQ(tool.def.name, "task");
  EXPECT_TRUE(tool.mutating && tool.concurrent && tool.executes);
  EXPECT_FALSE(tool.allow_rules_approve);
  auto backend = std::make_shared<TaskBackend>();
  auto shown = ui::UI::NewWithBackend(backend);
  const tools::ToolContext ctx{.ui = shown.get()};
  // The two fields must stay apart: the description labels the task, while only the prompt reaches
  // the runner and comes back in the content.
  auto out = tool.run(ctx, ArgsOf(R"({"prompt":"check the docs","description":"docs"})"));
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(out->content, "Delegated task agent-001 completed.\n\nsummary of check the docs");
  EXPECT_EQ(out->summary, "agent-001 completed");
  EXPECT_EQ(backend->tasks, std::vector<std::string>{"agent-001"});
  // A description of blanks counts as none, so the summary falls back to the prompt, with its run
  // of spaces folded into one.
  EXPECT_EQ(tool.summary(ArgsOf(R"({"prompt":"p  q","description":"  "})")), "p q");
  EXPECT_EQ(tool.summary(ArgsOf(R"({"prompt":"p","description":"label"})")), "label");
}

TEST(TaskTool, BadArgumentsAreInvalidTasks) {
  tools::Tool tool = TaskTool(EchoManager());
  // One text serves all the cases below: a wrong type, a bad list element and a wildcard in a tool
  // name must look alike to the model.
  const std::string invalid = errdefs::New(codes::kBadArgs, T("agents.error.invalid")).text();
  for (std::string_view args : {
           R"({"prompt":3})",
           R"({"prompt":"p","agent":7})",
           R"({"prompt":"p","allowed_tools":"grep"})",
           R"({"prompt":"p","allowed_tools":["grep",1]})",
           R"({"prompt":"p","allowed_tools":["ta*"]})",
       }) {
    // The context stays at its defaults, so the tool also has to work when no interface is set.
    auto out = tool.run({}, ArgsOf(args));
    ASSERT_FALSE(out) << args;
    EXPECT_EQ(out.error().text(), invalid) << args;
  }
  // Null agent and tools are as good as absent.
  EXPECT_TRUE(tool.run({}, ArgsOf(R"({"prompt":"p","agent":null,"allowed_tools":null})")));
  // A valid prompt is refused here on depth alone: a call from depth 1 would be a child delegating
  // further.
  auto nested = tool.run({.depth = 1}, ArgsOf(R"({"prompt":"p"})"));
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().text(), errdefs::New(codes::kBadArgs, T("agents.error.depth")).text());
}

TEST(TaskTool, PreviewNamesTheAgentAndTheTools) {
  // An absent tool list means the four default tools, while an empty list, or one holding no
  // strings, grants none. In the last case the agent name is trimmed and the escape character
  // dropped, leaving a harmless "[31m". That literal needs the j delimiter because its JSON
  // contains a parenthesis followed by a quote, which would end a plain raw string.
  const struct {
    std::string_view args, want;
  } cases[] = {
      {R"({"prompt":"p"})", "Delegated tool scope: read_file, list_dir, glob, grep"},
      {R"({"prompt":"p","allowed_tools":[]})", "Delegated tool scope: none"},
      {R"({"prompt":"p","allowed_tools":[1]})", "Delegated tool scope: none"},
      {R"j({"prompt":"p","agent":" reviewer ","allowed_tools":["grep","shell(git \u001b[31m)"]})j",
       "Project agent: reviewer\nDelegated tool scope: grep, shell(git [31m)"},
  };
  for (const auto& c : cases) EXPECT_EQ(LocalizedTaskPreview(ArgsOf(c.args)), c.want) << c.args;
}

TEST(TaskTool, ErrorsBecomeCodedErrors) {
  const struct {
    Error given;
    std::string_view code, key;
  } cases[] = {
      {errdefs::Plain("x", kind::kDepthLimit), codes::kBadArgs, "agents.error.depth"},
      {errdefs::Plain("x", kind::kInvalidTask), codes::kBadArgs, "agents.error.invalid"},
      {errdefs::Plain("x", kind::kManagerClosed), codes::kInternal, "agents.error.closed"},
      {errdefs::Plain("x", kind::kTaskLimitReached), codes::kBadArgs, "agents.error.limit"},
      {errdefs::Plain("x", kind::kTaskRunFailed), codes::kInternal, "agents.error.failed"},
  };
  for (const auto& c : cases) {
    Error coded = CatalogSubagentError(c.given);
    EXPECT_EQ(coded.code, c.code);
    EXPECT_EQ(coded.message, T(c.key));
    // Has to be an ASSERT, since the next line reads through the cause.
    ASSERT_TRUE(coded.cause);
    EXPECT_EQ(coded.cause->kind, c.given.kind);
  }
  // A coded error inside a failed run keeps its code and message.
  Error failed = errdefs::Plain("sub-agent failed", kind::kTaskRunFailed);
  // Without this cause the same failure would map to kInternal, as in the table above; with it,
  // the inner code wins.
  failed.cause = std::make_shared<const Error>(errdefs::New(codes::kRateLimited, "slow down"));
  EXPECT_EQ(CatalogSubagentError(failed).text(), errdefs::New(codes::kRateLimited, "slow down").text());
}

// Trailing zeros of a fraction go, but once a larger unit shows, the smaller ones stay: 125031 ms
// is 2 * 60000 + 5031, hence "2m5.031s", and 60000 ms is "1m0s".
TEST(TaskTool, FormatsElapsedTimesAndLines) {
  const struct {
    std::chrono::milliseconds d;
    std::string_view want;
  } cases[] = {{0ms, "0s"},
               {-5ms, "0s"},
               {850ms, "850ms"},
               {1000ms, "1s"},
               {12'400ms, "12.4s"},
               {125'031ms, "2m5.031s"},
               {3'603'000ms, "1h0m3s"},
               {60'000ms, "1m0s"}};
  for (const auto& c : cases) EXPECT_EQ(FormatElapsed(c.d), c.want);
  // An hour past the epoch, so that a start time can't equal a default-constructed time point.
  const auto t0 = std::chrono::system_clock::time_point{} + 1h;
  Snapshot queued{.id = "agent-003", .description = "look", .state = State::kQueued};
  EXPECT_EQ(FormatAgentSnapshot(queued, t0), "agent-003  queued     look");
  // Rendered an hour after the start, yet showing 1.25s: a finished task is timed to its end, not
  // to `now`. Labels are padded to nine characters, the length of "succeeded", to line up the
  // descriptions.
  Snapshot done{.id = "agent-001",
                .description = "docs",
                .state = State::kSucceeded,
                .started_at = t0,
                .finished_at = t0 + 1'250ms};
  EXPECT_EQ(FormatAgentSnapshot(done, t0 + 1h), "agent-001  succeeded  docs  1.25s");
  Snapshot running{.id = "agent-002", .description = "d", .state = State::kRunning, .started_at = t0};
  EXPECT_EQ(FormatAgentSnapshot(running, t0 + 850ms), "agent-002  running    d  850ms");
}

TEST(TaskTool, ChildQuestionsGoToTheParentOnce) {
  auto backend = std::make_shared<TaskBackend>();
  // The parent answers "always", and the child must see only kYes, or one approval would cover its
  // later calls.
  backend->answer = ui::Answer::kAlways;
  int answers = 0;
  ChildBackend child(ui::UI::NewWithBackend(backend), [&answers] { ++answers; });
  EXPECT_EQ(child.ConfirmContext(ui::Source{"agent-001"}, {}, "Allow shell?", "ls"), ui::Answer::kYes);
  EXPECT_EQ(backend->last_from, ui::Source{"agent-001"});
  EXPECT_EQ(backend->questions, 1);
  child.Notice({}, "dropped");
  child.EndStream({});
  EXPECT_EQ(answers, 1);
  EXPECT_TRUE(backend->notices.empty());
  // Shares the recording backend with the first child, so the count staying at 1 proves the user
  // was not asked.
  ChildBackend headless(ui::UI::NewHeadless(backend), nullptr);
  EXPECT_EQ(headless.ConfirmContext(ui::Source{"agent-002"}, {}, "Allow shell?", "ls"), ui::Answer::kNo);
  EXPECT_EQ(backend->questions, 1);
}

TEST(TaskTool, AgentsCommand) {
  auto backend = std::make_shared<TaskBackend>();
  auto shown = ui::UI::NewWithBackend(backend);
  // Only the address matters, as a registry key. No Agent lives there, so nothing may read through
  // this pointer.
  const auto* key = reinterpret_cast<const agent::Agent*>(&backend);
  auto last = [&] { return backend->calls.back(); };
  EXPECT_FALSE(HandleAgentsCommand(key, *shown, "/agentsx", {}));
  // No manager is registered for the key yet, which must read the same as a manager without tasks.
  EXPECT_TRUE(HandleAgentsCommand(key, *shown, "/agents", {}));
  EXPECT_EQ(last(), "notice " + T("agents.none"));
  EXPECT_TRUE(HandleAgentsCommand(key, *shown, "/agents foo", {}));
  EXPECT_EQ(last(), "error " + errdefs::New(codes::kBadArgs, T("agents.error.invalid")).text());
  EXPECT_TRUE(HandleAgentsCommand(key, *shown, "/agents AVAILABLE", {}));
  EXPECT_EQ(last(), "notice " + T("agents.available_none"));
  const AgentListing listed[] = {{"reviewer", "Reviews diffs"}};
  EXPECT_TRUE(HandleAgentsCommand(key, *shown, "/agents available", listed));
  EXPECT_EQ(last(), "info Available .pelk project agents:\n- reviewer \u2014 Reviews diffs");

  auto m = EchoManager();
  RegisterManager(key, m);
  EXPECT_TRUE(HandleAgentsCommand(key, *shown, "/agents list", {}));
  EXPECT_EQ(last(), "notice " + T("agents.none"));
  // RunAgent returns once the task has ended, so the status and cancel lines below meet a finished
  // task.
  ASSERT_TRUE(m->RunAgent({}, 0, "docs", "p", "", std::nullopt));
  EXPECT_TRUE(HandleAgentsCommand(key, *shown, "/agents status agent-001", {}));
  // The elapsed time between the two checked ends varies from run to run, so the line is not
  // compared whole.
  EXPECT_TRUE(last().starts_with("info agent-001  succeeded  docs  ")) << last();
  EXPECT_TRUE(last().ends_with("\n  summary of p")) << last();
  EXPECT_TRUE(HandleAgentsCommand(key, *shown, "/agents status agent-009", {}));
  EXPECT_EQ(last(), "notice " + T("agents.not_found", "agent-009"));
  EXPECT_TRUE(HandleAgentsCommand(key, *shown, "/agents cancel agent-001", {}));
  EXPECT_EQ(last(), "notice " + T("agents.not_running", "agent-001"));
  // The registry outlives this test while the key is the address of a local, which a later test
  // could reuse.
  UnregisterManager(key);
}

}  // namespace
}  // namespace pelk::subagent
