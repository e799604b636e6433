#pragma once
// What one run shares, and the factory every agent of the run comes from.
//
// A run mode asks for a Runtime once (Runtime::New assembles it from the
// configuration, the workspace's settings, the organisation's policy and the
// command line), then makes its agents from it: the top-level agent with
// MakeMainAgent, every later one (a sub-agent, a project agent) with
// MakeAgent and a small AgentSpec. A new built-in tool goes into the tools
// module's registry (or, when it works on its caller, into a module above the
// agent that receives the agent through the tool's call context); a new kind
// of agent is a new AgentSpec handed to MakeAgent.

#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/agent.hpp"
#include "agentspec/agentspec.hpp"
#include "api/client.hpp"
#include "checkpoint/journal.hpp"
#include "config/config.hpp"
#include "customcmd/customcmd.hpp"
#include "hooks/hooks.hpp"
#include "permissions/store.hpp"
#include "plan/plan.hpp"
#include "proctree/sandbox.hpp"
#include "session/session.hpp"
#include "skills/skills.hpp"
#include "skills/tool.hpp"
#include "subagent/task.hpp"
#include "tools/tools.hpp"
#include "tools/workspace.hpp"
#include "toolscope/toolscope.hpp"
#include "ui/ui.hpp"
#include "workspaceconfig/workspaceconfig.hpp"

namespace pelk::mcp {
class Manager;
}

namespace pelk::runtime {

/// What the command line asks of a run. The run modes fill it from their
/// options; an empty or absent value leaves the decision to the settings.
struct Choices {
  bool anywhere = false;  ///< a workspace outside any project is accepted
  std::string model;
  std::optional<std::string> reasoning_effort;  ///< set even when empty: "the plan default"
  std::optional<std::string> web_search;
  std::optional<bool> show_reasoning;
  std::string theme;
  std::string sandbox;        ///< a sandbox mode name, checked before
  std::string allowed_tools;  ///< --allowed-tools as written
  agent::Mode mode = agent::Mode::kAsk;
  bool plan = false;
  long long max_turns = 0;  ///< 0 or less: the settings decide
  bool continue_last = false;
};

/// What an agent is made from beyond what the run shares (client, rules,
/// hooks, MCP servers, organisation scope, run stop).
struct AgentSpec {
  std::string system_prompt;
  /// The agent's own tools; the MCP servers' join on first use when
  /// `dynamic_tools`.
  std::vector<tools::Tool> tools;
  bool dynamic_tools = true;
  /// A scope the agent is bound by for life; no request's scope widens it.
  std::optional<toolscope::ToolScope> scope;
  agent::Mode mode = agent::Mode::kAsk;
  /// The interface the agent shows and asks through; null: the run's.
  std::shared_ptr<ui::UI> ui;
  int max_turns = agent::kDefaultMaxTurns;
  /// The conversation is recorded as a session of its own.
  bool save = false;
  /// 0 for the top-level agent, one more per level of delegation.
  int depth = 0;
  /// Plan mode; null: a disabled controller of the agent's own.
  std::shared_ptr<plan::Controller> plan;
  /// The rules the agent is bound by; null: the run's shared store. A
  /// delegated agent gets a store of its own, so that nothing it is answered
  /// is remembered for the others.
  std::shared_ptr<permissions::Store> permissions;
  /// The run's tool hooks run around the agent's tool calls.
  bool hooks = true;
  /// Model and reasoning effort the agent starts with; empty: the client's.
  std::optional<std::string> model, reasoning_effort;
};

/// Everything a Runtime is made of. Runtime::New assembles them; a test may
/// fill them by hand (only client, ui and workspace are required).
struct Parts {
  std::shared_ptr<const api::Client> client;          ///< not null
  std::shared_ptr<ui::UI> ui;                         ///< not null
  std::shared_ptr<const tools::Workspace> workspace;  ///< not null
  /// The configured MCP servers; null: none.
  std::shared_ptr<mcp::Manager> mcp;
  std::shared_ptr<const hooks::Hooks> hooks;
  /// The run's rules; null: a store without rules.
  std::shared_ptr<permissions::Store> permissions;
  /// The tools the organisation allows; absent: no restriction.
  std::optional<toolscope::ToolScope> org_tool_scope;
  /// Where sessions are recorded; empty: nowhere.
  std::string sessions_dir;
  /// Where the checkpoints of every workspace are kept; empty: checkpoints
  /// are off.
  std::string checkpoint_root;
  /// The workspace's project agents; null: none could be read.
  std::shared_ptr<const agentspec::Catalog> agents;
  /// The top-level agent's AgentSpec.
  AgentSpec main;
  /// The conversation the top-level agent continues (--continue).
  std::optional<session::Record> resumed;
  /// The theme the user asked for ("auto" or a palette name), and the
  /// palette rendered.
  std::string theme_preference, theme;
  /// What the status line says of the command sandbox; empty for the usual
  /// workspace-write sandbox.
  std::string sandbox_note;
  /// The skills found for the run; null: none.
  std::shared_ptr<const skills::Catalog> skills;
  /// The workspace's project slash commands; null: they could not be read.
  std::shared_ptr<const customcmd::Catalog> commands;
  /// Work started in the background (the organisation's audit post), asked
  /// to stop and joined when the runtime ends.
  std::vector<std::jthread> background;
};

/// What lives for the whole run, shared by every agent of it. Thread-safe.
/// Every agent made here must be destroyed before its runtime.
class Runtime {
 public:
  /// Assembles the run, in a fixed order of stages; problems that need not
  /// stop the run become notices on the interface. Fails only when the
  /// workspace or configuration directory cannot be resolved, there is no
  /// token (CODE3-0001) or `allowed_tools` names an invalid tool pattern
  /// (CODE1-0060). Without an interface a line interface is created. `cfg` is
  /// the loaded user configuration; only a theme correction is written back
  /// to it. Sets the rendered theme.
  [[nodiscard]] static Result<std::unique_ptr<Runtime>> New(config::Config& cfg, std::shared_ptr<ui::UI> ui,
                                                            const Choices& choices);
  explicit Runtime(Parts parts);
  /// Stops every agent, closes the MCP servers, then stops and joins the
  /// background work.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  /// Makes an agent bound by the run's client, rules, hooks, organisation
  /// scope and stop. Any thread.
  [[nodiscard]] std::unique_ptr<agent::Agent> MakeAgent(AgentSpec wanted);
  /// Makes the top-level agent from the run's main AgentSpec, continuing the
  /// conversation of --continue (with a notice) when there is one. Once.
  [[nodiscard]] std::unique_ptr<agent::Agent> MakeMainAgent();
  /// The top-level agent's AgentSpec as assembled.
  [[nodiscard]] const AgentSpec& main_spec() const { return main_; }

  /// Stops every agent made here, for good (each agent's Stop stops only
  /// that one). Any thread.
  void StopAll() { stop_.request_stop(); }
  /// Closes what the run started (the MCP servers) once; later calls, and
  /// the destructor, do nothing more.
  Result<void> Shutdown();

  /// The run's skills (never null once assembled; a test's runtime may have none).
  [[nodiscard]] const std::shared_ptr<const skills::Catalog>& skills() const { return skills_; }
  /// The workspace's project slash commands; null when they could not be read.
  [[nodiscard]] const std::shared_ptr<const customcmd::Catalog>& commands() const { return commands_; }
  /// Plugs in what runs a skill marked for sub-agents (the sub-agent
  /// manager, once it exists). Until then such skills answer
  /// skills.delegate_unavailable. Any thread; agents made earlier see it too.
  void SetSkillDelegate(skills::Delegate delegate) { skill_delegate_->Set(std::move(delegate)); }
  /// The workspace's project agents, by name, as /agents available lists them.
  [[nodiscard]] std::vector<subagent::AgentListing> ProjectAgents() const;

  /// One status line per MCP server; empty without any.
  [[nodiscard]] std::vector<std::string> McpStatus() const;

  /// The theme the user asked for ("auto" or a palette name) and the palette
  /// actually rendered.
  void SetThemeState(std::string preference, std::string theme);
  [[nodiscard]] std::pair<std::string, std::string> ThemeState() const;

  [[nodiscard]] const std::shared_ptr<const api::Client>& client() const { return client_; }
  [[nodiscard]] const std::shared_ptr<ui::UI>& ui() const { return ui_; }
  [[nodiscard]] const std::shared_ptr<const tools::Workspace>& workspace() const { return workspace_; }
  /// Never null.
  [[nodiscard]] const std::shared_ptr<permissions::Store>& permissions() const { return permissions_; }
  [[nodiscard]] const std::shared_ptr<const hooks::Hooks>& hooks() const { return hooks_; }
  [[nodiscard]] const std::string& sandbox_note() const { return sandbox_note_; }
  /// The run's checkpoints, made with the first agent; null when they are
  /// off or before any agent.
  [[nodiscard]] std::shared_ptr<checkpoint::Journal> checkpoints() const;
  /// The workspace's project agents; null when they could not be read.
  [[nodiscard]] const std::shared_ptr<const agentspec::Catalog>& agent_catalog() const { return agents_; }
  /// The organisation's tool scope; absent: no restriction.
  [[nodiscard]] const std::optional<toolscope::ToolScope>& org_tool_scope() const { return org_tool_scope_; }

 private:
  struct Mcp;

  /// The run's checkpoints, made on first use for the session `name` (a
  /// name of its own when empty); null when they are off.
  std::shared_ptr<checkpoint::Journal> Checkpoints(const std::string& name);

  const std::shared_ptr<const api::Client> client_;
  const std::shared_ptr<ui::UI> ui_;
  const std::shared_ptr<const tools::Workspace> workspace_;
  const std::shared_ptr<Mcp> mcp_;  // null without servers; shared with the agents' tool loaders
  const std::shared_ptr<const hooks::Hooks> hooks_;
  const std::shared_ptr<permissions::Store> permissions_;
  const std::optional<toolscope::ToolScope> org_tool_scope_;
  const std::string sessions_dir_;
  const std::shared_ptr<const agentspec::Catalog> agents_;
  const AgentSpec main_;
  const std::string sandbox_note_;
  const std::string checkpoint_root_;

  mutable std::mutex checkpoints_mu_;  // guards checkpoints_
  std::shared_ptr<checkpoint::Journal> checkpoints_;

  const std::shared_ptr<const skills::Catalog> skills_;
  const std::shared_ptr<const customcmd::Catalog> commands_;
  const std::shared_ptr<skills::DelegateSlot> skill_delegate_ = std::make_shared<skills::DelegateSlot>();
  std::stop_source stop_;  // StopAll; every agent's requests watch its token

  std::mutex resumed_mu_;  // guards resumed_
  std::optional<session::Record> resumed_;

  mutable std::mutex theme_mu_;  // guards theme_preference_ and theme_
  std::string theme_preference_;
  std::string theme_;

  // Last, so it is stopped and joined before anything it may use goes.
  std::vector<std::jthread> background_;
};

/// Why the kernel cannot enforce a sandbox, in the interface language.
[[nodiscard]] std::string SandboxGapReason(const proctree::SandboxGap& gap);
/// The notice for workspace settings that could not be loaded: the path the
/// error names (".pelk" when none) and a reason chosen by its kind.
[[nodiscard]] std::string WorkspaceSettingsNotice(const workspaceconfig::LoadError& error);
/// A chat client from the effective configuration; CODE3-0001 without a token.
[[nodiscard]] Result<std::unique_ptr<api::Client>> RequireToken(const config::Config& cfg);

}  // namespace pelk::runtime
