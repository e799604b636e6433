/*
 * Exercises the sub-agent manager with lambda runners in place of real child agents, checking both
 * what RunAgent returns and what the task's record says afterwards. Simple cases call RunAgent
 * directly. Cases about slots, cancelling and closing call it through std::async, because it
 * blocks until its task ends, and use a Gate to hold runners in place while the test acts. Values
 * that runners capture by reference are declared before the manager, so they outlive the workers
 * its destructor waits for.
 */
#include "subagent/manager.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "i18n/utf8.hpp"
#include "support/threaded.hpp"
#include "support/wait.hpp"

namespace pelk::subagent {
namespace {

using namespace std::chrono_literals;
using testing::Notification;

PELK_THREADED_SUITE(SubagentManager);

std::shared_ptr<Manager> Make(Runner runner, Options options = {}) {
  auto made = Manager::New(std::move(runner), options);
  EXPECT_TRUE(made.has_value());
  return *made;
}

Runner Echo() {
  return [](std::stop_token, const Task& task) -> Result<std::string> { return "done: " + task.prompt; };
}

// A runner that reports each start and then waits until released or
// stopped; `honour_stop` false makes it ignore its token.
struct Gate {
  std::atomic<int> started{0};
  Notification two_started, released;
  bool honour_stop = true;

  // The runner keeps a pointer to this Gate, so the Gate must stay alive until the manager's
  // workers have ended. Declaring it ahead of the manager ensures that, since locals are destroyed
  // in reverse order.
  subagent::Runner Hold() {
    return [this](std::stop_token stop, const Task& task) -> Result<std::string> {
      // The increment is atomic, so exactly one of two racing runners sees 2 and notifies; a test
      // that has waited for it knows both default slots are taken.
      if (++started == 2) two_started.Notify();
      if (honour_stop) {
        (void)released.WaitFor(testing::kPatience, stop);
      } else {
        (void)released.WaitFor();
      }
      // Tested after the wait, whatever ended it: a runner whose token was cancelled reports
      // failure even if the gate had also been released.
      if (stop.stop_requested()) return std::unexpected(errdefs::Plain("stopped"));
      return "finished " + task.id;
    };
  }
};

TEST(SubagentManager, RequiresARunner) {
  auto made = Manager::New(nullptr);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().kind, kind::kInvalidTask);
  EXPECT_EQ(made.error().message, "sub-agent runner is required");
}

TEST(SubagentManager, RunsATaskAndKeepsItsRecord) {
  Task seen;
  auto m = Make([&seen](std::stop_token, const Task& task) -> Result<std::string> {
    seen = task;
    return "  the summary \n";
  });
  auto done = m->RunAgent({}, 0, "  label ", "  do it  ", " reviewer ", std::nullopt);
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(done->id, "agent-001");
  EXPECT_EQ(done->state, State::kSucceeded);
  EXPECT_EQ(done->summary, "the summary");
  EXPECT_EQ(done->description, "label");
  EXPECT_NE(done->started_at, std::chrono::system_clock::time_point{});
  EXPECT_GE(done->finished_at, done->started_at);
  EXPECT_EQ(seen.prompt, "do it");
  EXPECT_EQ(seen.agent, "reviewer");
  EXPECT_EQ(seen.depth, 1);
  // With no tools named, the defaults arrive in the order of kDefaultTools, unsorted; an explicit
  // list comes back sorted, as the next test shows.
  EXPECT_EQ(seen.allowed_tools, (std::vector<std::string>{"read_file", "list_dir", "glob", "grep"}));
  ASSERT_EQ(m->List().size(), 1u);
  EXPECT_EQ(m->Get("agent-001")->summary, "the summary");
  EXPECT_FALSE(m->Get("agent-002"));
}

// Drives NormalizeAllowedTools directly. A pattern is refused when it could match the name task,
// so "ta*", "task*" and "*" fail while "tasks" and "tx*" pass. A constraint has to be one
// non-blank pair of brackets at the very end of a tool name: "shell(git status)" passes, but
// "shell( )", "(a)", "shell(a)b" and "shell((a))" do not.
TEST(SubagentManager, NormalisesGrantedTools) {
  using Tools = std::optional<std::vector<std::string>>;
  // All 33 entries are the same, so they would shrink to one if duplicates went first; the refusal
  // shows that the limit of 32 counts entries as given.
  std::vector<std::string> many(33, "read_file");
  const struct {
    Tools given;
    Tools want;  // absent: refused
    std::string_view message;
  } cases[] = {
      {std::nullopt, std::vector<std::string>{"read_file", "list_dir", "glob", "grep"}, ""},
      {std::vector<std::string>{}, std::vector<std::string>{}, ""},
      {std::vector<std::string>{" grep ", "glob", "grep", "shell(git status)"},
       std::vector<std::string>{"glob", "grep", "shell(git status)"}, ""},
      {std::vector<std::string>{"tasks", "tx*"}, std::vector<std::string>{"tasks", "tx*"}, ""},
      {std::vector<std::string>{"task"}, std::nullopt, "the task tool cannot be delegated to a sub-agent"},
      {std::vector<std::string>{"*"}, std::nullopt, "the task tool cannot be delegated to a sub-agent"},
      {std::vector<std::string>{"ta*"}, std::nullopt, "the task tool cannot be delegated to a sub-agent"},
      {std::vector<std::string>{"task*"}, std::nullopt, "the task tool cannot be delegated to a sub-agent"},
      {std::vector<std::string>{"task(x)"}, std::nullopt, "the task tool cannot be delegated to a sub-agent"},
      {many, std::nullopt, "allowed_tools exceeds 32 entries"},
      {std::vector<std::string>{"  "}, std::nullopt, "allowed_tools contains an invalid tool pattern"},
      {std::vector<std::string>{"a\nb"}, std::nullopt, "allowed_tools contains an invalid tool pattern"},
      {std::vector<std::string>{std::string(129, 'x')}, std::nullopt, "allowed_tools contains an invalid tool pattern"},
      {std::vector<std::string>{"shell( )"}, std::nullopt, "allowed_tools contains an invalid tool constraint"},
      {std::vector<std::string>{"shell(a"}, std::nullopt, "allowed_tools contains an invalid tool constraint"},
      {std::vector<std::string>{"(a)"}, std::nullopt, "allowed_tools contains an invalid tool constraint"},
      {std::vector<std::string>{"shell(a)b"}, std::nullopt, "allowed_tools contains an invalid tool constraint"},
      {std::vector<std::string>{"shell((a))"}, std::nullopt, "allowed_tools contains an invalid tool constraint"},
  };
  for (const auto& c : cases) {
    auto got = NormalizeAllowedTools(c.given);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got) << c.message;
      EXPECT_EQ(got.error().kind, kind::kInvalidTask);
      EXPECT_EQ(got.error().message, c.message);
    }
  }
}

TEST(SubagentManager, BoundsThePromptAndDescription) {
  auto m = Make(Echo());
  // This is 32,771 bytes as passed but 32,768 once trimmed, so its acceptance shows that the limit
  // applies after trimming.
  const std::string at_limit = "  " + std::string(32'768, 'p') + "\n";
  EXPECT_TRUE(m->RunAgent({}, 0, "d", at_limit, "", std::nullopt));
  auto over = m->RunAgent({}, 0, "d", std::string(32'769, 'p'), "", std::nullopt);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "task prompt exceeds 32768 bytes");
  auto blank = m->RunAgent({}, 0, "d", " \n\t", "", std::nullopt);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message, "task prompt is required");
  auto long_label = m->RunAgent({}, 0, std::string(201, 'd'), "p", "", std::nullopt);
  ASSERT_FALSE(long_label);
  EXPECT_EQ(long_label.error().message, "task description exceeds 200 bytes");
  // Without a label the prompt's start stands for it, white space collapsed.
  auto unlabelled = m->RunAgent({}, 0, "", "look\n\n  at   " + std::string(200, 'x'), "", std::nullopt);
  ASSERT_TRUE(unlabelled);
  // Collapsing gives "look at " (8 bytes) followed by 200 x's. The label is cut to 100 bytes with
  // the 3-byte ellipsis counted in, which leaves 100 - 3 - 8 = 89 x's.
  EXPECT_EQ(unlabelled->description, "look at " + std::string(89, 'x') + "\u2026");
  EXPECT_EQ(unlabelled->description.size(), 100u);
  // Refused tasks are never created.
  EXPECT_EQ(m->List().size(), 2u);
}

TEST(SubagentManager, RefusesNestedDelegationAndTheThirteenthTask) {
  auto m = Make(Echo());
  auto nested = m->RunAgent({}, 1, "d", "p", "", std::nullopt);
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().kind, kind::kDepthLimit);
  for (int i = 1; i <= 12; ++i) {
    // Odd turns first offer the forbidden task tool, then make a valid call; even turns make one
    // valid call. That is 18 calls with 6 refused, leaving exactly the 12 tasks the default budget
    // allows.
    auto r = m->RunAgent({}, 0, "d", "p", "", i % 2 ? std::optional<std::vector<std::string>>{{"task"}} : std::nullopt);
    if (i % 2) {
      EXPECT_FALSE(r);  // refused before creation: does not count
      auto ok = m->RunAgent({}, 0, "d", "p", "", std::nullopt);
      ASSERT_TRUE(ok);
    } else {
      ASSERT_TRUE(r);
    }
  }
  std::vector<Snapshot> all = m->List();
  ASSERT_EQ(all.size(), 12u);
  EXPECT_EQ(all.front().id, "agent-001");
  EXPECT_EQ(all.back().id, "agent-012");
  auto thirteenth = m->RunAgent({}, 0, "d", "p", "", std::nullopt);
  ASSERT_FALSE(thirteenth);
  EXPECT_EQ(thirteenth.error().kind, kind::kTaskLimitReached);
}

// A runner can fail by returning an error, by returning only white space or by throwing; an
// exception has to end as an ordinary failed task.
TEST(SubagentManager, FailuresKeepTheirReasons) {
  const struct {
    Runner runner;
    std::string_view error;
  } cases[] = {
      {[](std::stop_token, const Task&) -> Result<std::string> { return std::unexpected(errdefs::Plain("boom")); },
       "sub-agent failed: boom"},
      {[](std::stop_token, const Task&) -> Result<std::string> { return " \n "; }, "sub-agent returned no summary"},
      {[](std::stop_token, const Task&) -> Result<std::string> { throw std::runtime_error("bad state"); },
       "sub-agent failed: panic: bad state"},
  };
  for (const auto& c : cases) {
    auto m = Make(c.runner);
    auto r = m->RunAgent({}, 0, "d", "p", "", std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, kind::kTaskRunFailed);
    EXPECT_EQ(r.error().message, c.error);
    EXPECT_EQ(m->Get("agent-001")->state, State::kFailed);
    EXPECT_EQ(m->Get("agent-001")->error, c.error);
  }
}

TEST(SubagentManager, CutsALongSummaryBetweenCharacters) {
  std::string summary;
  while (summary.size() < 70'000) summary += "\u00e9";  // two bytes each
  auto m = Make([&summary](std::stop_token, const Task&) -> Result<std::string> { return "x" + summary; });
  auto r = m->RunAgent({}, 0, "d", "p", "", std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_LE(r->summary.size(), 65'536u);
  // The ellipsis leaves 65,536 - 3 = 65,533 bytes for text, which the x and 32,766 two-byte
  // characters fill exactly. The lower bound catches a cut that throws away more than a character
  // boundary needs.
  EXPECT_GE(r->summary.size(), 65'532u);
  EXPECT_TRUE(r->summary.ends_with("\u2026"));
  EXPECT_TRUE(i18n::ValidUtf8(r->summary));
  // Two bytes cannot hold the 3-byte ellipsis, so dots stand in; at 5 bytes two letters fit before
  // it.
  EXPECT_EQ(TruncateUtf8("abcdef", 2), "..");
  EXPECT_EQ(TruncateUtf8("abcdef", 0), "");
  EXPECT_EQ(TruncateUtf8("abcdef", 6), "abcdef");
  EXPECT_EQ(TruncateUtf8("abcdef", 5), "ab\u2026");
}

// Both slots stay taken until the gate is released near the end, so the third task has nowhere to
// run and its queued state can be checked without a race.
TEST(SubagentManager, ThirdTaskWaitsForASlotAndCanBeCancelledThere) {
  Gate gate;
  auto m = Make(gate.Hold());
  auto first = std::async(std::launch::async, [&] { return m->RunAgent({}, 0, "a", "p", "", std::nullopt); });
  auto second = std::async(std::launch::async, [&] { return m->RunAgent({}, 0, "b", "p", "", std::nullopt); });
  ASSERT_TRUE(gate.two_started.WaitFor());
  Notification created;
  std::string third_id;
  auto third = std::async(std::launch::async, [&] {
    return m->RunAgent({}, 0, "c", "p", "", std::nullopt, [&](const std::string& id) {
      // Written before Notify, so the test thread may read it once WaitFor has returned.
      third_id = id;
      created.Notify();
    });
  });
  ASSERT_TRUE(created.WaitFor());
  EXPECT_EQ(m->Get(third_id)->state, State::kQueued);
  EXPECT_TRUE(m->Cancel(third_id));
  EXPECT_EQ(m->Get(third_id)->state, State::kCancelled);
  // This returns while the other two still hold their slots: a cancelled task does not have to
  // reach a slot first to end.
  auto r = third.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, kind::kTaskRunFailed);
  EXPECT_EQ(m->Get(third_id)->error, "sub-agent cancelled");
  EXPECT_EQ(m->Get(third_id)->started_at, std::chrono::system_clock::time_point{});
  EXPECT_FALSE(m->Cancel(third_id));
  // Still 2, so the third task's runner was never called.
  EXPECT_EQ(gate.started.load(), 2);
  gate.released.Notify();
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
}

TEST(SubagentManager, CancellingARunningTaskLeavesItsSiblingAlone) {
  Gate gate;
  auto m = Make(gate.Hold());
  auto first = std::async(std::launch::async, [&] { return m->RunAgent({}, 0, "a", "p", "", std::nullopt); });
  auto second = std::async(std::launch::async, [&] { return m->RunAgent({}, 0, "b", "p", "", std::nullopt); });
  ASSERT_TRUE(gate.two_started.WaitFor());
  // The first call's task, whichever id it got.
  std::string victim;
  for (const Snapshot& s : m->List()) {
    if (s.description == "a") victim = s.id;
  }
  EXPECT_TRUE(m->Cancel(victim));
  // The gate is still shut here, so it is the cancel that ends this call while the sibling stays
  // held.
  auto r = first.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(m->Get(victim)->state, State::kCancelled);
  gate.released.Notify();
  auto ok = second.get();
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->state, State::kSucceeded);
}

TEST(SubagentManager, TimeLimitCountsFromCreation) {
  auto m = Make(
      [](std::stop_token stop, const Task&) -> Result<std::string> {
        // Nothing notifies this, so the wait lasts until the 50 ms limit cancels the token.
        Notification never;
        (void)never.WaitFor(testing::kPatience, stop);
        return std::unexpected(errdefs::Plain("stopped"));
      },
      Options{.timeout = 50ms});
  auto r = m->RunAgent({}, 0, "d", "p", "", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "sub-agent timed out");
  EXPECT_TRUE(errdefs::HasKind(r.error(), errdefs::kind::kTimeout));
  // Running out of time counts as a failure, not as a cancellation, and the record gives the
  // time-out rather than the runner's own "stopped".
  EXPECT_EQ(m->Get("agent-001")->state, State::kFailed);
  EXPECT_EQ(m->Get("agent-001")->error, "sub-agent timed out");
}

TEST(SubagentManager, CallerThatGivesUpNeverWaitsForTheWorker) {
  Gate gate;
  gate.honour_stop = false;  // a runner that does not listen
  auto m = Make(gate.Hold(), Options{.max_concurrent = 1});
  std::stop_source caller;
  Notification created;
  auto call = std::async(std::launch::async, [&] {
    return m->RunAgent(caller.get_token(), 0, "d", "p", "", std::nullopt,
                       [&](const std::string&) { created.Notify(); });
  });
  ASSERT_TRUE(created.WaitFor());
  caller.request_stop();
  // The runner ignores its token and the gate is still shut, so RunAgent must be returning without
  // the worker's result.
  auto r = call.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "sub-agent cancelled");
  EXPECT_EQ(m->Get("agent-001")->state, State::kCancelled);
  // Has to come before Shutdown, which waits for workers: a runner deaf to its token would
  // otherwise hold it up.
  gate.released.Notify();
  m->Shutdown();
}

TEST(SubagentManager, CloseCancelsEverythingAndRefusesMore) {
  Gate gate;
  auto m = Make(gate.Hold());
  auto first = std::async(std::launch::async, [&] { return m->RunAgent({}, 0, "a", "p", "", std::nullopt); });
  auto second = std::async(std::launch::async, [&] { return m->RunAgent({}, 0, "b", "p", "", std::nullopt); });
  ASSERT_TRUE(gate.two_started.WaitFor());
  m->Close();
  m->Close();
  EXPECT_FALSE(first.get());
  EXPECT_FALSE(second.get());
  for (const Snapshot& s : m->List()) {
    EXPECT_EQ(s.state, State::kCancelled);
    // Closing leaves its own reason in each record, distinct from the "sub-agent cancelled" of a
    // single Cancel.
    EXPECT_EQ(s.error, "sub-agent manager closed");
  }
  auto later = m->RunAgent({}, 0, "c", "p", "", std::nullopt);
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().kind, kind::kManagerClosed);
}

TEST(SubagentManager, RegistryFindsAnAgentsManager) {
  auto m = Make(Echo());
  // No Agent exists here. The address of the local m merely serves as a unique key, which works as
  // long as the table compares pointers and does not follow them.
  const auto* key = reinterpret_cast<const agent::Agent*>(&m);
  EXPECT_EQ(ManagerFor(key), nullptr);
  RegisterManager(key, m);
  EXPECT_EQ(ManagerFor(key), m);
  UnregisterManager(key);
  EXPECT_EQ(ManagerFor(key), nullptr);
}

}  // namespace
}  // namespace pelk::subagent
