#pragma once
// Assembly of an agent for a run, shared by every run mode.

#include <memory>

#include "agent/agent.hpp"
#include "cli/options.hpp"
#include "config/config.hpp"
#include "tools/workspace.hpp"

namespace pelk::cli {

/// What assembly hands to a run mode. The agent owns its client, tools and
/// interface for the life of the run.
struct Assembly {
  std::unique_ptr<agent::Agent> agent;
  std::shared_ptr<ui::UI> ui;
  std::shared_ptr<const tools::Workspace> workspace;
};

/// Builds the agent for one run, in a fixed order of stages; problems that
/// need not stop the run become notices on the interface. Fails only when the
/// workspace or configuration directory cannot be resolved or there is no
/// token (CODE3-0001). Without an interface a line interface is created.
/// `cfg` is the loaded user configuration; only a theme correction is written
/// back to it.
[[nodiscard]] Result<Assembly> buildAgentWithUI(config::Config& cfg, std::shared_ptr<ui::UI> ui,
                                                const Options& options);

/// A chat client from the effective configuration; CODE3-0001 without a token.
[[nodiscard]] Result<std::unique_ptr<api::Client>> requireToken(const config::Config& cfg);

}  // namespace pelk::cli
