#pragma once
// Delegated tasks: the manager that runs each on a fresh sub-agent within a
// small pool of slots, a time limit and a task budget, and keeps a record of
// every task for /agents. What runs a task (building the child agent) is a
// Runner the caller supplies, so this module never reaches up to the runtime.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "errdefs/errdefs.hpp"
#include "protocol/protocol.hpp"

namespace pelk::agent {
class Agent;
}

namespace pelk::subagent {

/// Limits of one manager. Zero or negative fields take the default.
struct Options {
  int max_concurrent = 0;                ///< tasks running at once; default 2
  int max_tasks = 0;                     ///< tasks a manager may ever create; default 12
  int max_depth = 0;                     ///< nesting depth at which delegation is refused; default 1
  std::chrono::milliseconds timeout{0};  ///< per task, from its creation (queueing included); default 300 s
  std::int64_t max_prompt = 0;           ///< bytes of the trimmed prompt; default 32,768
  std::int64_t max_summary = 0;          ///< bytes of the returned summary; default 65,536
};

inline constexpr int kDefaultMaxConcurrent = 2;
inline constexpr int kDefaultMaxTasks = 12;
inline constexpr int kDefaultMaxDepth = 1;
inline constexpr std::chrono::milliseconds kDefaultTimeout{300'000};
inline constexpr std::int64_t kDefaultMaxPrompt = 32'768;
inline constexpr std::int64_t kDefaultMaxSummary = 65'536;
inline constexpr std::size_t kMaxDescription = 200;
inline constexpr std::size_t kMaxAllowedTools = 32;

/// The tools a task gets when it names none: read-only workspace tools.
inline constexpr std::string_view kDefaultTools[] = {"read_file", "list_dir", "glob", "grep"};

/// The manager's error kinds (Error::kind), each with who returns it:
namespace kind {
/// A malformed task (prompt, description, tool list); from RunAgent and New.
inline constexpr std::string_view kInvalidTask = "invalid_task";
/// The caller is itself a sub-agent at the depth limit; from RunAgent.
inline constexpr std::string_view kDepthLimit = "depth_limit";
/// Close was called; from RunAgent.
inline constexpr std::string_view kManagerClosed = "manager_closed";
/// The manager already created its last task; from RunAgent.
inline constexpr std::string_view kTaskLimitReached = "task_limit_reached";
/// The task ran and failed, timed out or was cancelled; from RunAgent.
inline constexpr std::string_view kTaskRunFailed = "task_run_failed";
}  // namespace kind

enum class State : std::uint8_t { kQueued, kRunning, kSucceeded, kFailed, kCancelled };
/// "queued", "running", "succeeded", "failed" or "cancelled".
[[nodiscard]] std::string_view StateName(State state);

/// What a Runner receives.
struct Task {
  std::string id;
  std::string description;
  std::string prompt;
  std::vector<std::string> allowed_tools;  ///< checked patterns, as written
  std::string agent;                       ///< a project agent's name, or empty
  int depth = 0;                           ///< the child's nesting depth, 1 for a first-level child
  /// Reports the child's usage so far; the task's record shows it. Any thread.
  std::function<void(const protocol::Usage& usage, std::int64_t requests)> report_usage;
};

/// Runs one task to its end and returns the child's summary. Honours `stop`
/// (the task's token: the caller's, the task's cancel and its time limit).
using Runner = std::function<Result<std::string>(std::stop_token stop, const Task& task)>;

/// A copy of one task's record.
struct Snapshot {
  std::string id;  ///< "agent-001", "agent-002", …
  std::string description;
  std::vector<std::string> allowed_tools;
  State state = State::kQueued;
  std::string summary;                                                ///< succeeded only
  std::string error;                                                  ///< why it failed or was cancelled
  std::chrono::system_clock::time_point started_at{}, finished_at{};  ///< zero until then
  protocol::Usage usage;                                              ///< the child's, as last reported
  std::int64_t requests = 0;
};

/// Owns the records of every task it created and the workers that run them.
/// Thread-safe. Destroying it closes it and waits for its workers, whose
/// runners end once their tokens are cancelled.
class Manager {
 public:
  /// Fails with kind::kInvalidTask "sub-agent runner is required" without a runner.
  [[nodiscard]] static Result<std::shared_ptr<Manager>> New(Runner runner, Options options = {});
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  /// Runs one task to its end on a worker, waiting first for a free slot.
  /// `depth` is the caller's nesting depth. `allowed_tools` absent: the
  /// default tools; present and empty: no tool. `on_created` is told the new
  /// task's id before it waits for a slot. Errors are the kinds above;
  /// a task that ran and did not succeed is kind::kTaskRunFailed.
  [[nodiscard]] Result<Snapshot> RunAgent(std::stop_token stop, int depth, std::string_view description,
                                          std::string_view prompt, std::string_view agent,
                                          std::optional<std::vector<std::string>> allowed_tools,
                                          const std::function<void(const std::string& id)>& on_created = {});

  /// Every task in creation order.
  [[nodiscard]] std::vector<Snapshot> List() const;
  [[nodiscard]] std::optional<Snapshot> Get(std::string_view id) const;
  /// Cancels a queued or running task: true when it was one.
  bool Cancel(std::string_view id);
  /// Refuses new tasks and cancels every queued or running one; once.
  void Close();
  /// Close, then waits for every worker to end. The owner of what the runner
  /// uses calls it before that goes; the destructor calls it too.
  void Shutdown();

 private:
  struct Job;
  struct Slots;
  struct Outcome;
  Manager(Runner runner, Options options);

  Snapshot Finish(Job& job, State state, std::string summary, std::string error);
  /// Finishes by the end of the task's token: a time-out fails the task, any
  /// other end cancels it.
  Error FinishByToken(Job& job, bool expired);
  void Report(const std::string& id, const protocol::Usage& usage, std::int64_t requests);

  const Runner runner_;
  const Options options_;
  const std::shared_ptr<Slots> slots_;

  mutable std::shared_mutex mu_;  // guards jobs_, order_ and closed_
  std::map<std::string, std::shared_ptr<Job>, std::less<>> jobs_;
  std::vector<std::string> order_;
  bool closed_ = false;
  int next_id_ = 0;

  std::mutex workers_mu_;  // guards workers_
  std::vector<std::jthread> workers_;
};

/// Normalises a task's tool grants: absent gives the default tools, present
/// and empty gives none; entries are trimmed, de-duplicated and sorted. The
/// task tool itself is never grantable. Fails with kind::kInvalidTask.
[[nodiscard]] Result<std::vector<std::string>> NormalizeAllowedTools(
    const std::optional<std::vector<std::string>>& tools);
/// `text` whole within `limit` bytes; otherwise cut on a character boundary
/// with "…" appended, the whole at most `limit` bytes ("." or ".." below 3).
[[nodiscard]] std::string TruncateUtf8(std::string_view text, std::int64_t limit);
/// White-space runs collapsed to one blank, trimmed, then TruncateUtf8.
[[nodiscard]] std::string SummarizeLine(std::string_view text, std::int64_t limit);

/// The process-wide table from an agent to its manager, which /agents reads.
void RegisterManager(const agent::Agent* agent, std::shared_ptr<Manager> manager);
void UnregisterManager(const agent::Agent* agent);
/// The agent's manager; null when it has none.
[[nodiscard]] std::shared_ptr<Manager> ManagerFor(const agent::Agent* agent);

}  // namespace pelk::subagent
