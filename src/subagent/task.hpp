#pragma once
// The `task` tool the model delegates with, the backend a child agent shows
// its work through, the coded errors users and the model see, and the
// /agents command.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "errdefs/errdefs.hpp"
#include "subagent/manager.hpp"
#include "tools/tools.hpp"
#include "ui/ui.hpp"

namespace pelk::subagent {

/// The `task` tool, running each call as one task of `manager` (not null).
/// Calls standing next to each other run at once; errors leave it through
/// CatalogSubagentError.
[[nodiscard]] tools::Tool TaskTool(std::shared_ptr<Manager> manager);

/// What the user is shown before approving a task: the project agent, if
/// any, and the tools it grants, in the interface language.
[[nodiscard]] std::string LocalizedTaskPreview(const tools::Args& args);

/// The coded error for a manager error (the manager's error as its cause).
[[nodiscard]] Error CatalogSubagentError(const Error& err);

/// "agent-001  running    description  1.2s": id, state label, description
/// and, once started, the time it has run until `now` or its end.
[[nodiscard]] std::string FormatAgentSnapshot(const Snapshot& snap, std::chrono::system_clock::time_point now);
/// "850ms", "12.4s", "2m5.031s", "1h0m3s"; "0s" for zero.
[[nodiscard]] std::string FormatElapsed(std::chrono::milliseconds elapsed);
/// The state's label in the interface language.
[[nodiscard]] std::string StateLabel(State state);

/// The backend of a child agent's interface: its questions go to the user
/// through the parent's interface, named by the child's source, and an
/// "always" answer approves the one call only; a parent that cannot ask
/// makes every answer "no". Everything else the child shows is dropped, but
/// the end of each answer calls `on_answer` (the child's usage is read there).
class ChildBackend : public ui::Backend {
 public:
  ChildBackend(std::shared_ptr<ui::UI> parent, std::function<void()> on_answer);

  ui::Answer Confirm(const ui::Source& from, std::string_view question, std::string_view detail) override;
  ui::Answer ConfirmContext(const ui::Source& from, std::stop_token stop, std::string_view question,
                            std::string_view detail) override;
  void EndStream(const ui::Source& from) override;
  void Error(const ui::Source&, const ::pelk::Error&) override {}
  void Info(const ui::Source&, std::string_view) override {}
  void Notice(const ui::Source&, std::string_view) override {}
  void StartSpinner(const ui::Source&, std::string_view) override {}
  void StopSpinner(const ui::Source&) override {}
  void StreamText(const ui::Source&, std::string_view) override {}
  void ToolDone(const ui::Source&, std::string_view) override {}
  void ToolError(const ui::Source&, std::string_view) override {}
  void ToolPreview(const ui::Source&, std::string_view) override {}
  void ToolStart(const ui::Source&, std::string_view, std::string_view) override {}

 private:
  const std::shared_ptr<ui::UI> parent_;
  const std::function<void()> on_answer_;
};

/// A project agent as /agents available lists it.
struct AgentListing {
  std::string name, description;
};

/// The /agents sub-commands.
enum class CommandKind : std::uint8_t { kList, kStatus, kCancel };
struct ParsedCommand {
  bool handled = false;  ///< the line starts with the word /agents
  CommandKind kind = CommandKind::kList;
  std::string id;
  std::optional<Error> error;  ///< a manager error (kind::kInvalidTask) for any other form
};
[[nodiscard]] ParsedCommand ParseCommand(std::string_view line);

/// Runs one /agents line for `agent` (its manager is looked up in the
/// registry) and shows the outcome on `ui`; false when the line is not an
/// /agents command. `available` lists the project agents.
bool HandleAgentsCommand(const agent::Agent* agent, ui::UI& ui, std::string_view line,
                         std::span<const AgentListing> available);

}  // namespace pelk::subagent
