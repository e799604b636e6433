#pragma once
// The interactive line mode and the input shortcuts it offers: "!command",
// "#note" and "@file".

#include <optional>
#include <stop_token>
#include <string>

#include "agent/agent.hpp"
#include "cli/options.hpp"
#include "config/config.hpp"
#include "tools/workspace.hpp"

namespace pelk::cli {

/// Interactive mode: refuses without a terminal (unless there is a first
/// prompt, which then runs once), otherwise the line interface.
[[nodiscard]] int RunInteractive(config::Config& cfg, const std::string& prompt, const Options& options);
/// The line interface: header, line editor, requests, shortcuts.
[[nodiscard]] int RunInteractivePlain(config::Config& cfg, const std::string& prompt, const Options& options);

/// What a "!command" shortcut gave.
struct BangResult {
  std::string command;
  std::string output;  ///< made safe for the terminal
  int exit_code = 0;
  bool interrupted = false;
  std::optional<Error> run_error;
};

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

/// One request of an interactive mode, with its own interrupt-bound token:
/// input preparation, the run, errors shown (with the login hint after a
/// rejected token), then an empty line.
void RunWorkspaceTurn(agent::Agent& a, ui::UI& ui, const tools::Workspace& ws, const std::string& text,
                      const agent::RunOptions& options = {});

}  // namespace pelk::cli
