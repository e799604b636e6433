#pragma once
// The conversation and its turn loop: send the conversation, stream the answer,
// run the tool calls, feed the results back, until the model answers without
// tool calls, the turn limit is reached or the user interrupts.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "api/chat.hpp"
#include "api/client.hpp"
#include "errdefs/errdefs.hpp"
#include "permissions/permissions.hpp"
#include "plan/plan.hpp"
#include "tools/tools.hpp"
#include "ui/ui.hpp"

namespace pelk::agent {

/// Approval mode: what the tool pipeline may run without asking.
enum class Mode { kAsk = 0, kAutoEdits = 1, kAutoAll = 2, kBypassAsking = 3 };
/// The catalogue label of a mode.
[[nodiscard]] std::string ModeString(Mode m);

/// The most bytes of conversation sent in one request; older messages go first.
inline constexpr std::size_t kContextBudget = 240'000;
inline constexpr int kDefaultMaxTurns = 40;

/// One conversation. Assembled once per run mode; `Run` is the only operation
/// that sends requests, and only one runs at a time.
class Agent {
 public:
  std::shared_ptr<api::Client> client;
  std::vector<tools::Tool> tools;
  std::shared_ptr<ui::UI> ui;
  Mode mode = Mode::kAsk;
  int max_turns = kDefaultMaxTurns;
  /// Element 0 is always the system message.
  std::vector<api::Message> messages;
  /// Persists the whole conversation; called after every appended message.
  std::function<void(const std::vector<api::Message>&)> save;
  /// Releases what the run started (MCP servers); run once when the run mode ends.
  std::function<Result<void>()> shutdown;
  /// Plan mode; may be absent.
  std::shared_ptr<plan::Controller> plan;
  /// The workspace's saved rules. Replaced as a whole when an "always" answer
  /// is saved; read and replaced only on the thread running `Run`.
  std::optional<permissions::Policy> permissions;
  /// Deny rules of the organisation policy; may be absent.
  std::optional<permissions::Policy> org_permissions;
  /// Allow rules from --allowed-tools; may be absent.
  std::optional<permissions::Policy> runtime_permissions;
  /// Writes the workspace policy file; absent when this run must not write it.
  std::function<Result<void>(const permissions::Policy&)> save_permissions;
  /// Citations of the last answer that had any.
  std::vector<std::string> last_citations;

  /// Handles one user request. Interruptions end successfully with the partial
  /// answer kept; a second concurrent call fails with CODE1-0001.
  [[nodiscard]] Result<void> Run(std::stop_token stop, const std::string& request);

  /// Appends a "user" message with `text` unless it is blank.
  void AddContext(const std::string& text);
  /// Replaces the conversation after the system message (a leading system
  /// message in `messages` is skipped). Waits for a running request.
  void Resume(const std::vector<api::Message>& messages);

  void MergeUsage(const api::Usage& usage, std::int64_t requests);
  [[nodiscard]] std::pair<api::Usage, std::int64_t> UsageSnapshot() const;

 private:
  void Append(api::Message m);
  void RecordRequest();
  void Trim();
  [[nodiscard]] std::vector<api::ToolDef> Defs() const;
  [[nodiscard]] api::Message ExecuteTool(std::stop_token stop, const api::ToolCall& call);
  [[nodiscard]] bool PlanBlocks(const tools::Tool& tool) const;
  /// After a planning answer: true when the plan was approved and the loop goes on.
  [[nodiscard]] Result<bool> ApprovalGate(std::stop_token stop, const std::string& plan_text);

  enum class Decision { kNone, kAllow, kDeny };
  struct Evaluation {
    Decision decision = Decision::kNone;
    bool must_ask = false;  ///< a destructive command: always asked
  };
  [[nodiscard]] Evaluation EvaluatePermissions(std::string_view tool, std::string_view command, bool mutating) const;
  [[nodiscard]] bool ApprovalNeeded(const tools::Tool& tool, const Evaluation& eval) const;
  /// Empty when approved; otherwise the text the model receives instead.
  [[nodiscard]] std::optional<std::string> ApproveContext(std::stop_token stop, const tools::Tool& tool,
                                                          const std::string& preview);

  std::set<std::string, std::less<>> always_approved_;  // tool names answered "always" in this process

  std::mutex run_mu_;            // held for the whole of a Run
  mutable std::mutex usage_mu_;  // guards usage_ and requests_
  api::Usage usage_;
  std::int64_t requests_ = 0;
};

/// The notice shown after an answer with citations.
[[nodiscard]] std::string FormatSources(const std::vector<std::string>& citations);

}  // namespace pelk::agent
