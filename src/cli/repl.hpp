#pragma once
// The interactive line mode: a header, the line editor, and each line routed
// by the input router and shown as lines.

#include <string>

#include "agent/agent.hpp"
#include "cli/options.hpp"
#include "config/config.hpp"
#include "tools/workspace.hpp"

namespace pelk::cli {

/// The line interface: header, line editor, requests, commands, shortcuts.
[[nodiscard]] int RunInteractivePlain(config::Config& cfg, const std::string& prompt, const Options& options);

/// One request of the line mode, with its own interrupt-bound token: input
/// preparation, the run, errors shown (with the login hint after a rejected
/// token), then an empty line.
void RunWorkspaceTurn(agent::Agent& a, ui::UI& ui, const tools::Workspace& ws, const std::string& text,
                      const agent::RunOptions& options = {});

}  // namespace pelk::cli
