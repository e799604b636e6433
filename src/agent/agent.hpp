#pragma once
// The conversation and its turn loop: send the conversation, stream the answer,
// run the tool calls, feed the results back, until the model answers without
// tool calls, the turn limit is reached or the user interrupts.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "api/client.hpp"
#include "errdefs/errdefs.hpp"
#include "hooks/hooks.hpp"
#include "permissions/permissions.hpp"
#include "plan/plan.hpp"
#include "protocol/protocol.hpp"
#include "tools/tools.hpp"
#include "toolscope/toolscope.hpp"
#include "ui/ui.hpp"

namespace pelk::agent {

/// Approval mode: what the tool pipeline may run without asking.
enum class Mode { kAsk = 0, kAutoEdits = 1, kAutoAll = 2, kBypassAsking = 3 };
/// The catalogue label of a mode.
[[nodiscard]] std::string ModeString(Mode m);

/// The most bytes of conversation sent in one request; older messages go first.
inline constexpr std::size_t kContextBudget = 240'000;
inline constexpr int kDefaultMaxTurns = 40;

/// Persists the whole conversation; called after every appended message.
using SaveFunc = std::function<void(const std::vector<protocol::Message>&)>;

/// What a dynamic tool source (MCP servers) found: its tools, and the
/// problems to show as notices.
struct LoadedTools {
  std::vector<tools::Tool> tools;
  std::vector<Error> errors;
};
/// Loads the dynamic tools; may be slow (servers start), honours `stop`.
using ToolLoader = std::function<LoadedTools(std::stop_token stop)>;

/// Everything an agent is made from. Assembly fills it once per run mode; the
/// agent owns it from then on.
struct Dependencies {
  std::shared_ptr<const api::Client> client;  ///< not null
  std::vector<tools::Tool> tools;
  std::shared_ptr<ui::UI> ui;  ///< not null
  std::string system_prompt;
  Mode mode = Mode::kAsk;
  int max_turns = kDefaultMaxTurns;
  /// Absent: the conversation is not saved.
  SaveFunc save;
  /// Releases what the run started (MCP servers); run once when the run mode ends.
  std::function<Result<void>()> shutdown;
  /// Loads dynamic tools on first use; may be absent.
  ToolLoader tool_loader;
  /// Status lines of the dynamic tool sources; may be absent.
  std::function<std::vector<std::string>()> tool_status;
  /// Plan mode; absent: a disabled controller.
  std::shared_ptr<plan::Controller> plan;
  /// The workspace's saved rules.
  std::optional<permissions::Policy> permissions;
  /// Deny rules of the organisation policy.
  std::optional<permissions::Policy> org_permissions;
  /// Allow rules from --allowed-tools.
  std::optional<permissions::Policy> runtime_permissions;
  /// The tools the organisation allows; absent: no restriction.
  std::optional<toolscope::ToolScope> org_tool_scope;
  /// Writes the workspace policy file; absent when this run must not write it.
  std::function<Result<void>(const permissions::Policy&)> save_permissions;
  /// Commands run around tool calls; may be absent. Shared with every agent
  /// the run makes, so sub-agents are bound by the same hooks.
  std::shared_ptr<const hooks::Hooks> hooks;
  /// Work the run started in the background (the organisation's audit post):
  /// asked to stop and joined when the agent ends, so none outlives the run.
  std::vector<std::jthread> background;
};

/// The choices sent with every request that the user may change between
/// requests (the slash commands). They start as the client's configuration.
struct RequestSettings {
  std::string model;
  std::string reasoning_effort;  ///< empty: the plan default
  std::string web_search;        ///< "off", "auto", "on" or empty
  bool show_reasoning = false;
};

/// Choices for one request only (a project command or skill asking for its
/// own model or effort); absent values keep the agent's settings.
struct RunOptions {
  std::optional<std::string> model;
  std::optional<std::string> reasoning_effort;
};

/// One conversation. `Run` is the only operation that sends requests, and
/// only one runs at a time. Thread-safe: the interface may read snapshots,
/// change the mode or settings, and add context from its own thread; the
/// operations that change the conversation wait for a running request.
class Agent {
 public:
  explicit Agent(Dependencies deps);
  /// Runs the shutdown action when it has not run yet.
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  /// Handles one user request. Interruptions end successfully with the partial
  /// answer kept; a second concurrent call fails with CODE1-0001 at once.
  [[nodiscard]] Result<void> Run(std::stop_token stop, const std::string& request, const RunOptions& options = {});

  /// Appends a "user" message with `text` unless it is blank. Waits for a
  /// running request.
  void AddContext(const std::string& text);
  /// Replaces the conversation after the system message (a leading system
  /// message in `history` is skipped). Waits for a running request.
  void Resume(const std::vector<protocol::Message>& history);
  /// Keeps only the system message (/new). Waits for a running request.
  void Reset();

  /// Loads the dynamic tools unless they were loaded already (or always, with
  /// `force`: the earlier dynamic tools are then replaced). Built-in tools win
  /// a name clash. Returns the loader's problems. Any thread may call it.
  [[nodiscard]] std::vector<Error> LoadDynamicTools(std::stop_token stop, bool force);
  /// Status lines of the dynamic tool sources; empty without any.
  [[nodiscard]] std::vector<std::string> ToolStatus() const;

  /// The theme the user asked for ("auto" or a palette name) and the palette
  /// actually rendered.
  void SetThemeState(std::string preference, std::string theme);
  [[nodiscard]] std::pair<std::string, std::string> ThemeState() const;

  /// Narrows what the current request may see and call (a skill's scope).
  /// An active scope is intersected with the new one, so a scope only
  /// narrows while a request lasts; the scope ends with the request.
  void SetToolScope(const toolscope::ToolScope& scope);
  /// The scope of the current request, when one is active.
  [[nodiscard]] std::optional<toolscope::ToolScope> ActiveToolScope() const;

  [[nodiscard]] Mode mode() const { return mode_.load(); }
  void SetMode(Mode mode) { mode_.store(mode); }
  [[nodiscard]] int max_turns() const { return max_turns_; }

  [[nodiscard]] RequestSettings Settings() const;
  void SetModel(std::string model);
  void SetReasoningEffort(std::string effort);
  void SetWebSearch(std::string web_search);
  void SetShowReasoning(bool on);

  /// A copy of the conversation; element 0 is always the system message.
  [[nodiscard]] std::vector<protocol::Message> Messages() const;
  /// The number of messages in the conversation.
  [[nodiscard]] std::size_t MessageCount() const;
  /// Citations of the last answer that had any.
  [[nodiscard]] std::vector<std::string> LastCitations() const;
  /// The workspace's saved rules as they stand (an "always" answer adds to them).
  [[nodiscard]] std::optional<permissions::Policy> Permissions() const;
  /// The names of the tools, in list order, each followed by its note in
  /// parentheses where it has one ("shell (sandbox: workspace-write)").
  [[nodiscard]] std::vector<std::string> ToolNames() const;

  [[nodiscard]] const std::shared_ptr<const api::Client>& client() const { return client_; }
  [[nodiscard]] const std::shared_ptr<ui::UI>& ui() const { return ui_; }
  /// Never null.
  [[nodiscard]] const std::shared_ptr<plan::Controller>& plan() const { return plan_; }
  /// The hooks every agent of this run is bound by; may be null.
  [[nodiscard]] const std::shared_ptr<const hooks::Hooks>& hooks() const { return hooks_; }

  /// Adds a finished sub-agent's counts (or one answer's usage with 0 requests).
  void MergeUsage(const protocol::Usage& usage, std::int64_t requests);
  [[nodiscard]] std::pair<protocol::Usage, std::int64_t> UsageSnapshot() const;

  /// Runs the shutdown action (closing what the run started) once; later
  /// calls, and the destructor, do nothing more.
  Result<void> Shutdown();

 private:
  enum class Decision { kNone, kAllow, kDeny };
  struct Evaluation {
    Decision decision = Decision::kNone;
    bool must_ask = false;  ///< a destructive command: always asked
  };
  struct Call;
  /// One step of the tool pipeline. Returning a message ends the call with it.
  using Stage = std::optional<protocol::Message> (Agent::*)(Call&);

  void Append(protocol::Message m);
  void RecordRequest();
  void Trim();
  [[nodiscard]] bool PlanBlocks(const tools::Tool& tool) const;
  /// The organisation's and the active scope both include the tool.
  [[nodiscard]] bool ScopesInclude(std::string_view tool) const;
  [[nodiscard]] std::vector<protocol::ToolDef> Defs(const std::vector<tools::Tool>& tools) const;
  /// The tool list as it stands; a reload replaces the list, never a tool in it.
  [[nodiscard]] std::shared_ptr<const std::vector<tools::Tool>> Tools() const;
  /// Loads dynamic tools and shows their problems, unless plan mode is read-only.
  void LoadDynamicToolsQuietly(std::stop_token stop);
  [[nodiscard]] api::ChatOptions ChatOptionsFor(const RunOptions& options) const;
  /// After a planning answer: true when the plan was approved and the loop goes on.
  [[nodiscard]] Result<bool> ApprovalGate(std::stop_token stop, const std::string& plan_text);

  // The tool pipeline (pipeline.cpp), in the order of kStages.
  [[nodiscard]] protocol::Message ExecuteTool(std::stop_token stop, const protocol::ToolCall& call);
  std::optional<protocol::Message> LookUp(Call& call);
  std::optional<protocol::Message> DecodeArguments(Call& call);
  std::optional<protocol::Message> CheckScope(Call& call);
  std::optional<protocol::Message> CheckPlan(Call& call);
  std::optional<protocol::Message> CheckPermissions(Call& call);
  std::optional<protocol::Message> Announce(Call& call);
  std::optional<protocol::Message> Approve(Call& call);
  std::optional<protocol::Message> RunPreHooks(Call& call);
  /// Runs the hooks of `phase`; the text that blocks the call, when one does.
  std::optional<std::string> RunHooks(std::stop_token stop, hooks::Phase phase, const std::string& tool);
  std::optional<protocol::Message> RunTool(Call& call);
  static const Stage kStages[];

  [[nodiscard]] Evaluation EvaluatePermissions(std::string_view tool, std::string_view command, bool mutating) const;
  [[nodiscard]] bool ApprovalNeeded(const tools::Tool& tool, const Evaluation& eval) const;
  // Whether a call a restriction stopped may be offered again without it:
  // only where the user is asked anyway (an interface that can ask, an
  // asking mode).
  [[nodiscard]] bool MayOfferUnconfinedRetry() const;
  /// Empty when approved; otherwise the text the model receives instead. An
  /// "always" answer is remembered only when `rememberable`.
  [[nodiscard]] std::optional<std::string> ApproveContext(std::stop_token stop, const tools::Tool& tool,
                                                          const std::string& preview, bool rememberable);

  // Fixed at construction.
  const std::shared_ptr<const api::Client> client_;
  const std::shared_ptr<ui::UI> ui_;
  const int max_turns_;
  const SaveFunc save_;
  const std::shared_ptr<plan::Controller> plan_;
  const std::optional<permissions::Policy> org_permissions_;
  const std::optional<permissions::Policy> runtime_permissions_;
  const std::function<Result<void>(const permissions::Policy&)> save_permissions_;
  const std::shared_ptr<const hooks::Hooks> hooks_;
  const std::optional<toolscope::ToolScope> org_tool_scope_;
  const ToolLoader tool_loader_;
  const std::function<std::vector<std::string>()> tool_status_;
  std::function<Result<void>()> shutdown_;  // cleared once run

  std::atomic<Mode> mode_;

  std::mutex run_mu_;  // held for the whole of a Run, and by every operation that changes messages_
  // Changed only by the holder of run_mu_, which also reads them without
  // state_mu_; any other reader takes state_mu_.
  mutable std::mutex state_mu_;  // guards messages_, tools_, last_citations_ and permissions_
  std::vector<protocol::Message> messages_;
  std::shared_ptr<const std::vector<tools::Tool>> tools_;
  std::vector<std::string> last_citations_;
  std::optional<permissions::Policy> permissions_;  // replaced as a whole when an "always" answer is saved
  // Touched only by the holder of run_mu_.
  std::set<std::string, std::less<>> always_approved_;  // tool names answered "always" in this process

  std::mutex loader_mu_;  // serialises dynamic tool loading; guards tools_loaded_ and dynamic_names_
  bool tools_loaded_ = false;
  std::set<std::string, std::less<>> dynamic_names_;

  mutable std::mutex theme_mu_;  // guards theme_preference_ and theme_
  std::string theme_preference_;
  std::string theme_;

  mutable std::mutex scope_mu_;  // guards tool_scope_
  std::optional<toolscope::ToolScope> tool_scope_;

  mutable std::mutex settings_mu_;  // guards settings_
  RequestSettings settings_;

  mutable std::mutex usage_mu_;  // guards usage_ and requests_
  protocol::Usage usage_;
  std::int64_t requests_ = 0;

  // Last, so it is stopped and joined before anything it may use goes.
  std::vector<std::jthread> background_;
};

/// The notice shown after an answer with citations.
[[nodiscard]] std::string FormatSources(const std::vector<std::string>& citations);

}  // namespace pelk::agent
