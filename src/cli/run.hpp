#pragma once
// Assembly of an agent for a run, shared by every run mode.

#include <memory>

#include "agent/agent.hpp"
#include "cli/options.hpp"
#include "config/config.hpp"

namespace pelk::cli {

/// Builds the agent for one run with the given interface: the chat client,
/// the workspace and its tools, the approval mode and the turn limit.
[[nodiscard]] Result<std::unique_ptr<agent::Agent>> buildAgentWithUI(const config::Config& cfg, const Options& options,
                                                                     std::shared_ptr<ui::UI> ui);

/// A chat client from the effective configuration; CODE3-0001 without a token.
[[nodiscard]] Result<std::unique_ptr<api::Client>> requireToken(const config::Config& cfg);

}  // namespace pelk::cli
