#pragma once
// What every run mode does first: the run's runtime and its top-level agent,
// from the command-line options. Assembly itself lives in src/runtime/.

#include <memory>

#include "agent/agent.hpp"
#include "cli/options.hpp"
#include "config/config.hpp"
#include "runtime/runtime.hpp"
#include "tools/workspace.hpp"

namespace pelk::cli {

/// What a run mode works with. The runtime outlives the agent (the members
/// are destroyed in reverse order).
struct Assembly {
  std::unique_ptr<runtime::Runtime> runtime;
  std::unique_ptr<agent::Agent> agent;
  std::shared_ptr<ui::UI> ui;
  std::shared_ptr<const tools::Workspace> workspace;
  /// What the status line says of the command sandbox; empty for the usual
  /// workspace-write sandbox.
  std::string sandbox_note;
};

/// What the options ask of the run.
[[nodiscard]] runtime::Choices ChoicesFrom(const Options& options);

/// The runtime for one run (runtime::Runtime::New, with its notices and
/// failures) and its top-level agent, the conversation of --continue resumed.
/// Without an interface a line interface is created. `cfg` is the loaded user
/// configuration; only a theme correction is written back to it.
[[nodiscard]] Result<Assembly> BuildAgentWithUI(config::Config& cfg, std::shared_ptr<ui::UI> ui,
                                                const Options& options);

/// The most bytes of standard input attached to (or taken as) a request.
inline constexpr std::size_t kAttachedInputLimit = 1u << 20;
/// Reads up to kAttachedInputLimit bytes of standard input; bytes beyond stay
/// unread, and a read error keeps what was read.
[[nodiscard]] std::string ReadAttachedInput();

}  // namespace pelk::cli
