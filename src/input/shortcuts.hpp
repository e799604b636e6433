#pragma once
// The input shortcuts of both interactive modes: "!command" runs a shell
// command in the workspace and tells the model what it gave; "#note" appends
// a note to the project guide PELK.md.

#include <optional>
#include <stop_token>
#include <string>

#include "agent/agent.hpp"
#include "input/commands.hpp"
#include "tools/workspace.hpp"

namespace pelk::input {

/// What a "!command" shortcut gave.
struct BangResult {
  std::string command;
  std::string output;  ///< made safe for the terminal
  int exit_code = 0;
  bool interrupted = false;
  std::optional<Error> run_error;
};

/// "!command": refused while plan mode is read-only; otherwise runs it (see
/// RunBang) and adds its result to the agent's context.
void Bang(Context& ctx, std::stop_token stop, const std::string& command);
/// "#note": refused while plan mode is read-only; otherwise AppendMemory.
void Note(Context& ctx, const std::string& note);

/// Runs a shortcut command in the workspace root (600-second limit), shows
/// its output and, when it failed, its status.
[[nodiscard]] BangResult RunBang(std::stop_token stop, const std::string& command, const tools::Workspace& ws,
                                 ui::UI& ui);
/// The context message that tells the model about a shortcut's result; empty
/// for an empty command.
[[nodiscard]] std::string BangContext(const BangResult& result);
/// Appends "- note" to the workspace's PELK.md (created with a heading when
/// missing), replacing the file atomically.
void AppendMemory(const std::string& note, const tools::Workspace& ws, ui::UI& ui);
/// True (after showing the plan error) while plan mode is read-only.
[[nodiscard]] bool PlanBlocksDirect(agent::Agent& a, ui::UI& ui, const std::string& label);

}  // namespace pelk::input
