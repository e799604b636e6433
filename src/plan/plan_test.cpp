/*
 * Checks the plan-mode controller through its public methods, on one thread. A table drives single
 * events from chosen starting states and compares the resulting state and the exact error text.
 * Two further tests follow what a table of single events does not show: the plan text through a
 * disabled execution, and which kinds of tool call are refused in which state.
 */
#include "plan/plan.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace pelk::plan {
namespace {

TEST(PlanController, TransitionTable) {
  // Each row: how to reach a state, the event, and the state after it (or the
  // error's text when the transition is refused).
  auto reach = [](Controller& c, State s) {
    // A new controller is already off; the other states are reached by going through the real
    // transitions in order, stopping at the one wanted.
    if (s == State::kOff) return;
    c.Enable();
    if (s == State::kPlanning) return;
    // A failed assertion leaves only this lambda, so the row would still run, from the wrong
    // state.
    ASSERT_TRUE(c.Submit("  step one  "));
    if (s == State::kAwaitingApproval) return;
    ASSERT_TRUE(c.Approve());
  };
  struct Row {
    State from;
    std::string event;
    std::function<Result<void>(Controller&)> act;
    State to;
    std::string error;
  };
  // Drops the plan text that Approve returns, so that its result fits the type of the act field;
  // an error is passed on.
  auto approve = [](Controller& c) -> Result<void> {
    auto plan = c.Approve();
    if (!plan) return std::unexpected(plan.error());
    return {};
  };
  // Adapts calls that return nothing, Enable and Disable, to the same type by reporting success
  // every time.
  auto ok = [](auto f) {
    return [f](Controller& c) -> Result<void> {
      f(c);
      return {};
    };
  };
  const Row rows[] = {
      {State::kOff, "enable", ok([](Controller& c) { c.Enable(); }), State::kPlanning, ""},
      {State::kExecuting, "enable", ok([](Controller& c) { c.Enable(); }), State::kPlanning, ""},
      {State::kAwaitingApproval, "disable", ok([](Controller& c) { c.Disable(); }), State::kOff, ""},
      {State::kExecuting, "disable", ok([](Controller& c) { c.Disable(); }), State::kExecuting, ""},
      {State::kPlanning, "submit", [](Controller& c) { return c.Submit("do it"); }, State::kAwaitingApproval, ""},
      {State::kPlanning, "submit blank", [](Controller& c) { return c.Submit(" \n"); }, State::kPlanning,
       "plan is empty"},
      {State::kOff, "submit", [](Controller& c) { return c.Submit("x"); }, State::kOff,
       "invalid plan-mode transition: submit requires planning, current state is off"},
      {State::kAwaitingApproval, "approve", approve, State::kExecuting, ""},
      {State::kPlanning, "approve", approve, State::kPlanning,
       "invalid plan-mode transition: approve requires awaiting_approval, current state is planning"},
      {State::kAwaitingApproval, "reject", [](Controller& c) { return c.Reject(); }, State::kPlanning, ""},
      {State::kExecuting, "reject", [](Controller& c) { return c.Reject(); }, State::kExecuting,
       "invalid plan-mode transition: reject requires awaiting_approval, current state is executing"},
      {State::kExecuting, "finish", [](Controller& c) { return c.Finish(); }, State::kPlanning, ""},
      {State::kPlanning, "finish", [](Controller& c) { return c.Finish(); }, State::kPlanning,
       "invalid plan-mode transition: finish requires executing, current state is planning"},
  };
  for (const Row& r : rows) {
    // A new controller for each row keeps the rows independent of one another and of their order.
    Controller c;
    reach(c, r.from);
    auto got = r.act(c);
    std::string where = std::string(String(r.from)) + " + " + r.event;
    // Checked for refused events too, which proves that they leave the state alone: "submit blank"
    // must still be in planning.
    EXPECT_EQ(c.state(), r.to) << where;
    // An empty error text marks a row that must succeed; otherwise the call must fail with exactly
    // that message.
    if (r.error.empty())
      EXPECT_TRUE(got) << where;
    else if (!got)
      EXPECT_EQ(got.error().message, r.error) << where;
    else
      ADD_FAILURE() << where << " should fail";
  }
}

TEST(PlanController, DisableDuringExecutionEndsInOffAfterFinish) {
  Controller c;
  c.Enable();
  ASSERT_TRUE(c.Submit("plan"));
  EXPECT_EQ(c.Plan(), "plan");
  ASSERT_EQ(c.Approve().value(), "plan");
  c.Disable();
  // Still executing after Disable, so tools that change things stay allowed until Finish.
  EXPECT_FALSE(c.ReadOnly());
  ASSERT_TRUE(c.Finish());
  EXPECT_EQ(c.state(), State::kOff);
  EXPECT_EQ(c.Plan(), "");
}

TEST(PlanController, OnlyChangingToolsAreBlockedWhileReadOnly) {
  Controller c;
  EXPECT_FALSE(c.DecideTool("shell", true, true));
  c.Enable();
  EXPECT_FALSE(c.DecideTool("read_file", false, false));
  EXPECT_TRUE(c.DecideTool("shell", true, true));
  EXPECT_TRUE(c.DecideTool("write_file", true, false));
  // Not mutating, yet refused: being an execution tool is enough by itself.
  EXPECT_TRUE(c.DecideTool("task", false, true));
}

}  // namespace
}  // namespace pelk::plan
