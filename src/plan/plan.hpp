#pragma once
// Plan mode: investigate read-only, submit a plan, change nothing until the
// user approves it.

#include <shared_mutex>
#include <string>
#include <string_view>

#include "errdefs/errdefs.hpp"

namespace pelk::plan {

enum class State : unsigned char { kOff = 0, kPlanning = 1, kAwaitingApproval = 2, kExecuting = 3 };
/// "off", "planning", "awaiting_approval" or "executing".
[[nodiscard]] std::string_view String(State s);

/// Wraps a user request while planning.
[[nodiscard]] std::string PlanningPrompt(std::string_view request);
/// The user message that starts the execution of an approved plan.
[[nodiscard]] std::string ExecutionPrompt(std::string_view plan);

/// The plan-mode state machine. Every operation is atomic on its own; the
/// interface thread and the request thread may use it at once.
class Controller {
 public:
  /// Enabled, planning, no plan (from any state).
  void Enable();
  /// Not enabled; off with no plan unless an execution is running, which
  /// Finish then ends.
  void Disable();

  [[nodiscard]] bool Enabled() const;
  [[nodiscard]] State state() const;
  [[nodiscard]] std::string Plan() const;
  /// True while planning or awaiting approval.
  [[nodiscard]] bool ReadOnly() const;
  /// Whether a call is refused: mutating or execution tools while read-only.
  [[nodiscard]] bool DecideTool(std::string_view tool, bool mutating, bool exec_tool) const;

  /// planning → awaiting_approval with the trimmed text as the plan.
  [[nodiscard]] Result<void> Submit(std::string_view text);
  /// awaiting_approval → executing; returns the plan.
  [[nodiscard]] Result<std::string> Approve();
  /// awaiting_approval → planning, plan cleared.
  [[nodiscard]] Result<void> Reject();
  /// executing → planning when still enabled, else off; plan cleared.
  [[nodiscard]] Result<void> Finish();

 private:
  mutable std::shared_mutex mu_;  // guards enabled_, state_, plan_
  bool enabled_ = false;
  State state_ = State::kOff;
  std::string plan_;
};

}  // namespace pelk::plan
