#pragma once
// Delegation: the task tool an agent gets at assembly, and the child agents
// its tasks run on.

#include <stop_token>
#include <string>

#include "agent/agent.hpp"
#include "errdefs/errdefs.hpp"
#include "subagent/manager.hpp"

namespace pelk::runtime {

class Runtime;

/// The opening of every child's rules, after the parent's system prompt.
extern const std::string_view kChildRules;
/// The most turns a child takes.
inline constexpr int kChildMaxTurns = 12;

/// Gives `parent` the task tool on a manager of its own (default limits),
/// recorded in the process-wide registry /agents reads. The manager is shut
/// down and the record removed when the parent is destroyed.
[[nodiscard]] Result<void> AttachTaskTool(Runtime& runtime, agent::Agent& parent);

/// Builds one child agent of `parent` for `task` and runs the task's prompt
/// as its only request: a fresh conversation, the parent's system prompt and
/// the sub-agent rules, the parent's tools but `task` and `skill` within the
/// granted scope, nothing remembered, the parent's deny rules, no hooks, no
/// plan mode, no saving. The child's usage is added to the parent's however
/// it ends. Returns the child's last non-blank answer.
[[nodiscard]] Result<std::string> RunChildAgent(Runtime& runtime, agent::Agent& parent, std::stop_token stop,
                                                const subagent::Task& task);

}  // namespace pelk::runtime
