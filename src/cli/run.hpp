#pragma once
// Assembly of an agent for a run, shared by every run mode.

#include <memory>

#include "agent/agent.hpp"
#include "cli/options.hpp"
#include "config/config.hpp"
#include "proctree/sandbox.hpp"
#include "session/session.hpp"
#include "tools/workspace.hpp"
#include "workspaceconfig/workspaceconfig.hpp"

namespace pelk::cli {

/// What assembly hands to a run mode. The agent owns its client, tools and
/// interface for the life of the run.
struct Assembly {
  std::unique_ptr<agent::Agent> agent;
  std::shared_ptr<ui::UI> ui;
  std::shared_ptr<const tools::Workspace> workspace;
  /// What the status line says of the command sandbox; empty for the usual
  /// workspace-write sandbox.
  std::string sandbox_note;
};

/// Why the kernel cannot enforce a sandbox, in the interface language.
[[nodiscard]] std::string SandboxGapReason(const proctree::SandboxGap& gap);

/// Builds the agent for one run, in a fixed order of stages; problems that
/// need not stop the run become notices on the interface. Fails only when the
/// workspace or configuration directory cannot be resolved, there is no
/// token (CODE3-0001) or --allowed-tools names an invalid tool pattern
/// (CODE1-0060). Without an interface a line interface is created.
/// `cfg` is the loaded user configuration; only a theme correction is written
/// back to it.
[[nodiscard]] Result<Assembly> BuildAgentWithUI(config::Config& cfg, std::shared_ptr<ui::UI> ui,
                                                const Options& options);

/// What the stages of assembly produce before the agent is made from it.
struct AssembledParts {
  agent::Dependencies deps;
  std::shared_ptr<const tools::Workspace> workspace;
  /// The conversation to continue (--continue), when one was found.
  std::optional<session::Record> resumed;
  /// The theme the user asked for ("auto" or a palette name).
  std::string theme_preference;
  /// As Assembly::sandbox_note.
  std::string sandbox_note;
};

/// The stages of BuildAgentWithUI up to the agent itself, with the same
/// notices and failures; BuildAgentWithUI makes the agent from the parts and
/// resumes the conversation.
[[nodiscard]] Result<AssembledParts> AssembleParts(config::Config& cfg, std::shared_ptr<ui::UI> ui,
                                                   const Options& options);

/// The most bytes of standard input attached to (or taken as) a request.
inline constexpr std::size_t kAttachedInputLimit = 1u << 20;
/// Reads up to kAttachedInputLimit bytes of standard input; bytes beyond stay
/// unread, and a read error keeps what was read.
[[nodiscard]] std::string ReadAttachedInput();

/// The notice for workspace settings that could not be loaded: the path the
/// error names (".pelk" when none) and a reason chosen by its kind.
[[nodiscard]] std::string WorkspaceSettingsNotice(const workspaceconfig::LoadError& error);

/// A chat client from the effective configuration; CODE3-0001 without a token.
[[nodiscard]] Result<std::unique_ptr<api::Client>> RequireToken(const config::Config& cfg);

}  // namespace pelk::cli
