/*
 * Moves a controller between off, planning, awaiting approval and executing, and builds the prompt
 * texts for planning and for execution. Submit, Approve, Reject and Finish check the state under
 * the exclusive lock before they change anything, so a refused call leaves state and plan as they
 * were. Enable and Disable work from any state. The enabled flag is kept apart from the state, so
 * an execution can outlast Disable and Finish can still tell where to go.
 */
#include "plan/plan.hpp"

#include <mutex>

#include "i18n/utf8.hpp"

namespace pelk::plan {
namespace {

Error TransitionError(std::string_view op, std::string_view wanted, State current) {
  Error base = errdefs::Plain("invalid plan-mode transition");
  Error e = errdefs::Plain(std::string(base.message) + ": " + std::string(op) + " requires " + std::string(wanted) +
                           ", current state is " + std::string(String(current)));
  // Moved only now, because the message above was built from its text.
  e.cause = std::make_shared<const Error>(std::move(base));
  return e;
}

}  // namespace

std::string_view String(State s) {
  switch (s) {
    case State::kPlanning:
      return "planning";
    case State::kAwaitingApproval:
      return "awaiting_approval";
    case State::kExecuting:
      return "executing";
    default:
      return "off";
  }
}

std::string PlanningPrompt(std::string_view request) {
  return "Plan mode is active. Investigate with read-only tools only. Do not run commands, edit files, or perform "
         "remote mutations. Return a concrete, ordered implementation plan for the user to approve before "
         "execution.\n\nUser request:\n" +
         std::string(request);
}

std::string ExecutionPrompt(std::string_view plan) {
  return "The user approved the plan below. Execute that exact plan now, using tools as needed. Report the completed "
         "outcome and any remaining limitations.\n\nApproved plan:\n" +
         std::string(plan);
}

void Controller::Enable() {
  std::unique_lock lock(mu_);
  enabled_ = true;
  // This also cuts an execution short: a Finish that comes afterwards is refused, as the state is
  // no longer executing.
  state_ = State::kPlanning;
  plan_.clear();
}

void Controller::Disable() {
  std::unique_lock lock(mu_);
  enabled_ = false;
  if (state_ != State::kExecuting) {
    state_ = State::kOff;
    plan_.clear();
  }
}

bool Controller::Enabled() const {
  std::shared_lock lock(mu_);
  return enabled_;
}

State Controller::state() const {
  std::shared_lock lock(mu_);
  return state_;
}

std::string Controller::Plan() const {
  std::shared_lock lock(mu_);
  return plan_;
}

bool Controller::ReadOnly() const {
  std::shared_lock lock(mu_);
  return state_ == State::kPlanning || state_ == State::kAwaitingApproval;
}

bool Controller::DecideTool(std::string_view, bool mutating, bool exec_tool) const {
  if (!mutating && !exec_tool) return false;
  // ReadOnly takes the shared lock itself, so mu_ must not be held here.
  return ReadOnly();
}

Result<void> Controller::Submit(std::string_view text) {
  std::string_view plan = i18n::TrimSpace(text);
  // Checked before the state, so blank text gives this error even when plan mode is off.
  if (plan.empty()) return std::unexpected(errdefs::Plain("plan is empty"));
  std::unique_lock lock(mu_);
  if (state_ != State::kPlanning) return std::unexpected(TransitionError("submit", "planning", state_));
  plan_ = plan;
  state_ = State::kAwaitingApproval;
  return {};
}

Result<std::string> Controller::Approve() {
  std::unique_lock lock(mu_);
  if (state_ != State::kAwaitingApproval || plan_.empty()) {
    return std::unexpected(TransitionError("approve", "awaiting_approval", state_));
  }
  state_ = State::kExecuting;
  // A copy is returned and plan_ stays set, so Plan() still gives the text during execution.
  return plan_;
}

Result<void> Controller::Reject() {
  std::unique_lock lock(mu_);
  if (state_ != State::kAwaitingApproval)
    return std::unexpected(TransitionError("reject", "awaiting_approval", state_));
  state_ = State::kPlanning;
  plan_.clear();
  return {};
}

Result<void> Controller::Finish() {
  std::unique_lock lock(mu_);
  if (state_ != State::kExecuting) return std::unexpected(TransitionError("finish", "executing", state_));
  // The flag can be false here only if Disable was called during the execution.
  state_ = enabled_ ? State::kPlanning : State::kOff;
  plan_.clear();
  return {};
}

}  // namespace pelk::plan
