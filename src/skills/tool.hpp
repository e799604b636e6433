#pragma once
// How skills reach an agent: the `skill` tool the model calls, the slash
// form a user types, the marker requests that hand a skill to a sub-agent,
// and the read_file wrapper that lets an active skill read its own files.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent.hpp"
#include "skills/skills.hpp"
#include "tools/tools.hpp"

namespace pelk::skills {

/// The `skill` tool: loads the named skill's instructions for the model and
/// binds the calling agent (from the call's context) to the skill's scope
/// for the rest of its request.
[[nodiscard]] tools::Tool SkillTool(std::shared_ptr<const Catalog> catalog);

/// Wraps the read_file tool in `tools` (when there is one): while a skill's
/// scope is active, a relative path, or one inside the skill's directory,
/// reads the skill's file first and the workspace's when the skill has none.
void WrapResourceReadTool(std::vector<tools::Tool>& tools);

/// The slash form, "/skill NAME [arguments]" or "/NAME [arguments]": nullopt
/// when the line names no skill of `catalog` (or there is no catalogue), so
/// project commands and the unknown-command notice may take it; else the
/// request text to run, or the error to show (skills.invoke_usage, a failed
/// invocation). On success `agent` is bound to the skill's scope until its
/// next request ends.
[[nodiscard]] std::optional<Result<std::string>> ResolveSkillInvocation(agent::Agent& agent, const Catalog* catalog,
                                                                        std::string_view line);

/// Where the sub-agent work of a skill is plugged in. Empty until sub-agents
/// can run; then sub-agent skills answer skills.delegate_unavailable.
/// Thread-safe.
class DelegateSlot {
 public:
  void Set(Delegate delegate);
  [[nodiscard]] Delegate Get() const;

 private:
  mutable std::mutex mu_;  // guards delegate_
  Delegate delegate_;
};

/// The agent's handler of marker requests: the named skill is invoked again
/// and must be marked for sub-agents (skills.delegate_invalid otherwise);
/// once confirmed, the delegate of `slot` runs it under the skill's scope.
[[nodiscard]] agent::SkillRequestHandler SkillRequests(std::shared_ptr<const Catalog> catalog,
                                                       std::shared_ptr<const DelegateSlot> slot);

}  // namespace pelk::skills
