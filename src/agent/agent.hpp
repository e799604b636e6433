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
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/client.hpp"
#include "checkpoint/journal.hpp"
#include "errdefs/errdefs.hpp"
#include "hooks/hooks.hpp"
#include "permissions/permissions.hpp"
#include "permissions/store.hpp"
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

/// Persists the whole conversation and where the run's checkpoints fall in
/// it; called after every appended message.
using SaveFunc =
    std::function<void(const std::vector<protocol::Message>&, const std::vector<checkpoint::Mark>& checkpoints)>;

/// What a dynamic tool source (MCP servers) found: its tools, and the
/// problems to show as notices.
struct LoadedTools {
  std::vector<tools::Tool> tools;
  std::vector<Error> errors;
};
/// Loads the dynamic tools; may be slow (servers start), honours `stop`.
using ToolLoader = std::function<LoadedTools(std::stop_token stop)>;

class Agent;

/// The marker that opens a request asking for a skill to run in a sub-agent:
/// the record separator U+001E and "PELK_SKILL_SUBAGENT:", then the skill's
/// name, a line feed and the request. Only the slash invocation of a skill
/// marked for sub-agents writes it.
inline constexpr std::string_view kSubagentMarker = "\x1ePELK_SKILL_SUBAGENT:";

/// A marker request taken apart.
struct SubagentPrompt {
  std::string skill;    ///< trimmed, never blank
  std::string request;  ///< everything after the first line feed
};
/// The skill and request of a text that begins with kSubagentMarker and has a
/// line feed after a non-blank name; nullopt for any other text.
[[nodiscard]] std::optional<SubagentPrompt> ParseSubagentPrompt(std::string_view text);

/// A checked delegation of a marker request: what the user is shown when it
/// is confirmed, and the work that returns the summary.
struct SkillDelegation {
  std::string preview;
  std::function<Result<std::string>(std::stop_token stop)> run;
};
/// Checks the named skill of a marker request for `agent` (it exists and is
/// marked for sub-agents) and prepares its delegation. Owned by the module
/// that knows skills; the agent only calls it.
using SkillRequestHandler =
    std::function<Result<SkillDelegation>(Agent& agent, std::string_view skill, const std::string& request)>;

/// Everything an agent is made from. The runtime's factory fills it for every
/// agent of a run (tests fill it by hand); the agent owns it from then on.
struct Dependencies {
  std::shared_ptr<const api::Client> client;  ///< not null
  std::vector<tools::Tool> tools;
  std::shared_ptr<ui::UI> ui;  ///< not null
  std::string system_prompt;
  Mode mode = Mode::kAsk;
  int max_turns = kDefaultMaxTurns;
  /// 0 for the run's top-level agent, one more for each level of delegation.
  int depth = 0;
  /// Absent: the conversation is not saved.
  SaveFunc save;
  /// Loads dynamic tools on first use; may be absent.
  ToolLoader tool_loader;
  /// Plan mode; absent: a disabled controller.
  std::shared_ptr<plan::Controller> plan;
  /// The run's rules, shared with every agent of the run; absent: a store of
  /// this agent's own with no rules.
  std::shared_ptr<permissions::Store> permissions;
  /// The tools the organisation allows; absent: no restriction.
  std::optional<toolscope::ToolScope> org_tool_scope;
  /// A scope the agent is bound by for its whole life (a child's); a
  /// request's scope only narrows it further.
  std::optional<toolscope::ToolScope> fixed_tool_scope;
  /// Commands run around tool calls; may be absent. Shared with every agent
  /// the run makes, so sub-agents are bound by the same hooks.
  std::shared_ptr<const hooks::Hooks> hooks;
  /// The run's stop: once requested, every request of this agent ends as if
  /// interrupted (the runtime stopping all its agents at once).
  std::stop_token run_stop;
  /// The run's checkpoints, taken around every call that may change the
  /// workspace; absent: none are taken.
  std::shared_ptr<checkpoint::Journal> checkpoints;
  /// Takes marker requests (a skill for a sub-agent); absent: the agent knows
  /// no skill and refuses them as not found.
  SkillRequestHandler skill_requests;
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
/// operations that change the conversation wait for a running request. What
/// the run shares (MCP servers, theme, audit posts) belongs to the runtime,
/// never to an agent, so any number of agents may live side by side.
class Agent {
 public:
  explicit Agent(Dependencies deps);
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  /// Handles one user request. It ends when `stop`, the agent's own stop
  /// (Stop) or the run's stop is requested. Interruptions end successfully
  /// with the partial answer kept; a second concurrent call fails with
  /// CODE1-0001 at once.
  [[nodiscard]] Result<void> Run(std::stop_token stop, const std::string& request, const RunOptions& options = {});
  /// Stops this agent for good: the running request ends as if interrupted,
  /// and so does every later one. Other agents of the run go on. Any thread.
  void Stop();
  /// Runs `fn` when the agent is destroyed, before anything of it goes;
  /// the newest first. For what was attached to the agent after it was made
  /// (its delegated tasks' manager) and must end with it.
  void OnShutdown(std::function<void()> fn);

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
  /// Adds tools after the agent was made (a skill or task tool the runtime
  /// offers once the agent exists). A name already in the list keeps its
  /// first tool. Any thread, a running tool's too; the next turn offers them.
  void AddTools(std::vector<tools::Tool> tools);

  /// Narrows what the current request may see and call (a skill's scope).
  /// An active scope is intersected with the new one, so a scope only
  /// narrows while a request lasts; the scope ends with the request. The
  /// agent's fixed scope applies under it whatever it says.
  void SetToolScope(const toolscope::ToolScope& scope);
  /// The scope the agent is bound by now: its fixed scope and the current
  /// request's, both applied; absent when neither is.
  [[nodiscard]] std::optional<toolscope::ToolScope> ActiveToolScope() const;

  /// Confirms handing work to a sub-agent as a call of the tool `task`, by
  /// the rules every such call meets: plan mode blocks it (CODE3-0003), a
  /// deny rule or a declined question refuses it (CODE3-0060), the approval
  /// mode decides whether the user is asked; `preview` is what they see.
  /// Called from a running request (a tool, or the marker path of Run).
  [[nodiscard]] Result<void> ConfirmDelegation(std::stop_token stop, const std::string& preview);

  [[nodiscard]] Mode mode() const { return mode_.load(); }
  void SetMode(Mode mode) { mode_.store(mode); }
  [[nodiscard]] int max_turns() const { return max_turns_; }
  /// 0 for the run's top-level agent, one more per level of delegation.
  [[nodiscard]] int depth() const { return depth_; }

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
  /// The tools as they stand now, in list order.
  [[nodiscard]] std::vector<tools::Tool> CurrentTools() const;
  /// The names of the tools, in list order, each followed by its note in
  /// parentheses where it has one ("shell (sandbox: workspace-write)").
  [[nodiscard]] std::vector<std::string> ToolNames() const;

  [[nodiscard]] const std::shared_ptr<const api::Client>& client() const { return client_; }
  [[nodiscard]] const std::shared_ptr<ui::UI>& ui() const { return ui_; }
  /// Never null.
  [[nodiscard]] const std::shared_ptr<plan::Controller>& plan() const { return plan_; }

  /// The run's checkpoints; null when they are off.
  [[nodiscard]] const std::shared_ptr<checkpoint::Journal>& checkpoints() const { return checkpoints_; }
  /// Notes that checkpoint `id` follows the conversation as it stands (a
  /// change made outside a tool call, such as a bang command).
  void MarkCheckpoint(std::uint64_t id);
  /// Drops the conversation from the point checkpoint `id` was taken, so that
  /// the model does not count on changes that were undone. False when the
  /// conversation holds no such point (made by another agent, or trimmed).
  bool DropAfterCheckpoint(std::uint64_t id);

  /// Adds a finished sub-agent's counts (or one answer's usage with 0 requests).
  void MergeUsage(const protocol::Usage& usage, std::int64_t requests);
  [[nodiscard]] std::pair<protocol::Usage, std::int64_t> UsageSnapshot() const;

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
  /// Saves the conversation, when it is recorded. Under run_mu_.
  void Save();
  void RecordRequest();
  void Trim();
  [[nodiscard]] bool PlanBlocks(const tools::Tool& tool) const;
  /// The organisation's, the fixed and the request's scope all include the tool.
  [[nodiscard]] bool ScopesInclude(std::string_view tool) const;
  [[nodiscard]] std::vector<protocol::ToolDef> Defs(const std::vector<tools::Tool>& tools) const;
  /// The tool list as it stands; a reload replaces the list, never a tool in it.
  [[nodiscard]] std::shared_ptr<const std::vector<tools::Tool>> Tools() const;
  /// Loads dynamic tools and shows their problems, unless plan mode is read-only.
  void LoadDynamicToolsQuietly(std::stop_token stop);
  [[nodiscard]] api::ChatOptions ChatOptionsFor(const RunOptions& options) const;
  /// A marker request: checked, confirmed, delegated; the summary is the answer.
  [[nodiscard]] Result<void> RunDelegated(std::stop_token stop, const SubagentPrompt& prompt);
  /// After a planning answer: true when the plan was approved and the loop goes on.
  [[nodiscard]] Result<bool> ApprovalGate(std::stop_token stop, const std::string& plan_text);

  // The tool pipeline (pipeline.cpp), in the order of kStages.
  [[nodiscard]] protocol::Message ExecuteTool(std::stop_token stop, const protocol::ToolCall& call);
  /// Whether the call names a tool whose neighbouring calls run at once.
  [[nodiscard]] bool RunsConcurrently(const protocol::ToolCall& call) const;
  /// Calls of concurrent tools: each asked about in order, then the approved
  /// ones run at once; the results in call order.
  [[nodiscard]] std::vector<protocol::Message> ExecuteBatch(std::stop_token stop,
                                                            std::span<const protocol::ToolCall> calls);
  /// Every stage but the last; a message when one ended the call.
  std::optional<protocol::Message> Prepare(Call& call);
  std::optional<protocol::Message> LookUp(Call& call);
  std::optional<protocol::Message> DecodeArguments(Call& call);
  std::optional<protocol::Message> CheckScope(Call& call);
  std::optional<protocol::Message> CheckPlan(Call& call);
  std::optional<protocol::Message> CheckPermissions(Call& call);
  std::optional<protocol::Message> Announce(Call& call);
  std::optional<protocol::Message> Approve(Call& call);
  std::optional<protocol::Message> RunPreHooks(Call& call);
  /// Runs the hooks of `phase`; the text that blocks the call, when one does.
  std::optional<std::string> RunHooks(ui::UI& ui, std::stop_token stop, hooks::Phase phase, const std::string& tool);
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
  [[nodiscard]] std::optional<std::string> ApproveContext(ui::UI& ui, std::stop_token stop, const tools::Tool& tool,
                                                          const std::string& preview, bool rememberable);

  // Fixed at construction.
  const std::shared_ptr<const api::Client> client_;
  const std::shared_ptr<ui::UI> ui_;
  const int max_turns_;
  const int depth_;
  const SaveFunc save_;
  const std::shared_ptr<plan::Controller> plan_;
  const std::shared_ptr<permissions::Store> permissions_;
  const std::shared_ptr<const hooks::Hooks> hooks_;
  const std::optional<toolscope::ToolScope> org_tool_scope_;
  const std::optional<toolscope::ToolScope> fixed_tool_scope_;
  const ToolLoader tool_loader_;
  const SkillRequestHandler skill_requests_;
  const std::stop_token run_stop_;
  const std::shared_ptr<checkpoint::Journal> checkpoints_;
  std::stop_source own_stop_;  // Stop(); a stop source may be asked from any thread

  std::mutex shutdown_mu_;  // guards shutdown_
  std::vector<std::function<void()>> shutdown_;

  std::atomic<Mode> mode_;

  std::mutex run_mu_;  // held for the whole of a Run, and by every operation that changes messages_
  // messages_ and last_citations_ change only under run_mu_, whose holder
  // also reads them without state_mu_; tools_ is replaced as a whole under
  // loader_mu_. Any other reader takes state_mu_.
  mutable std::mutex state_mu_;  // guards messages_, tools_ and last_citations_
  std::vector<protocol::Message> messages_;
  std::shared_ptr<const std::vector<tools::Tool>> tools_;
  std::vector<std::string> last_citations_;
  // Where each checkpoint this agent took falls in the conversation,
  // counted since the agent began (trimmed_ messages have gone from the
  // front since).
  std::vector<checkpoint::Mark> checkpoint_marks_;
  std::size_t trimmed_ = 0;

  std::mutex loader_mu_;  // serialises changes to the tool list; guards tools_loaded_ and dynamic_names_
  bool tools_loaded_ = false;
  std::set<std::string, std::less<>> dynamic_names_;

  mutable std::mutex scope_mu_;  // guards tool_scope_
  std::optional<toolscope::ToolScope> tool_scope_;

  mutable std::mutex settings_mu_;  // guards settings_
  RequestSettings settings_;

  mutable std::mutex usage_mu_;  // guards usage_ and requests_
  protocol::Usage usage_;
  std::int64_t requests_ = 0;
};

/// The notice shown after an answer with citations.
[[nodiscard]] std::string FormatSources(const std::vector<std::string>& citations);

}  // namespace pelk::agent
