/*
 * Runs sub-agent tasks for a caller that blocks until its task ends, with limits on concurrency,
 * count, depth and time. RunAgent validates the request, records a Job, waits for a slot and
 * starts a worker thread; the worker hands its result back through an Outcome and frees the slot
 * itself. Job snapshots, closed_ and the task order are shared under mu_, the threads under
 * workers_mu_. A cancelled state is final, whichever side finishes later. Close stops new tasks
 * and Shutdown also joins the workers. A separate table maps agents to their managers.
 */
#include "subagent/manager.hpp"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <utility>

#include "i18n/gofmt.hpp"
#include "i18n/i18n.hpp"
#include "i18n/utf8.hpp"
#include "platform/deadline.hpp"

namespace pelk::subagent {
namespace {

Error KindError(std::string_view kind, std::string message, std::optional<Error> cause = std::nullopt) {
  Error e = errdefs::Plain(std::move(message), kind);
  if (cause) e.cause = std::make_shared<const Error>(std::move(*cause));
  return e;
}

std::unexpected<Error> Invalid(std::string message) {
  return std::unexpected(KindError(kind::kInvalidTask, std::move(message)));
}

// Zero and negative values both mean the default, so no option can be used to switch a limit off.
Options WithDefaults(Options o) {
  if (o.max_concurrent <= 0) o.max_concurrent = kDefaultMaxConcurrent;
  if (o.max_tasks <= 0) o.max_tasks = kDefaultMaxTasks;
  if (o.max_depth <= 0) o.max_depth = kDefaultMaxDepth;
  if (o.timeout <= std::chrono::milliseconds::zero()) o.timeout = kDefaultTimeout;
  if (o.max_prompt <= 0) o.max_prompt = kDefaultMaxPrompt;
  if (o.max_summary <= 0) o.max_summary = kDefaultMaxSummary;
  return o;
}

std::string Trimmed(std::string_view s) { return std::string(i18n::TrimUnicodeSpace(s)); }

// `t*`, `ta*`, `tas*`, `task*`, `*` and `task` itself would all hand the
// child the power to delegate again.
bool NamesTaskTool(std::string_view name) {
  if (name == "task" || name == "*") return true;
  if (!name.ends_with('*')) return false;
  const std::string_view stem = name.substr(0, name.size() - 1);
  // The stem has to be a beginning of "task": "ta*" has the stem "ta" and matches, while "tasks*"
  // and "read*" do not.
  return std::string_view("task").starts_with(stem);
}

std::mutex registry_mu;  // guards Registry()
std::map<const agent::Agent*, std::shared_ptr<Manager>>& Registry() {
  // Allocated once and never freed, so the table is still usable by code that runs during static
  // destruction.
  static auto* table = new std::map<const agent::Agent*, std::shared_ptr<Manager>>;
  return *table;
}

}  // namespace

std::string_view StateName(State state) {
  switch (state) {
    case State::kQueued:
      return "queued";
    case State::kRunning:
      return "running";
    case State::kSucceeded:
      return "succeeded";
    case State::kFailed:
      return "failed";
    case State::kCancelled:
      return "cancelled";
  }
  // Reached only by a value outside the enumerators. The switch has no default, which lets the
  // compiler warn when a new state is not handled.
  return "failed";
}

// The slot pool: a counter bounded by the concurrency limit.
struct Manager::Slots {
  explicit Slots(int count) : limit(count) {}
  // False when `stop` ended the wait first.
  bool Acquire(const std::stop_token& stop) {
    std::unique_lock lock(mu);
    // The wait returns the predicate's value once `stop` is requested, so a free slot is taken
    // even with a stopped token. RunAgent therefore checks the token again after acquiring.
    if (!freed.wait(lock, stop, [this] { return taken < limit; })) return false;
    ++taken;
    return true;
  }
  void Release() {
    {
      std::lock_guard lock(mu);
      --taken;
    }
    // One slot came free, so waking one waiter is enough.
    freed.notify_one();
  }

  const int limit;
  std::mutex mu;  // guards taken
  std::condition_variable_any freed;
  int taken = 0;
};

// The one-place queue between a worker and the caller waiting for it: the
// worker never waits to hand its outcome over, so a worker whose caller gave
// up ends as soon as its runner does.
struct Manager::Outcome {
  void Put(Result<std::string> r) {
    {
      std::lock_guard lock(mu);
      result = std::move(r);
    }
    ready.notify_all();
  }
  // Absent when `stop` ended the wait first.
  std::optional<Result<std::string>> Wait(const std::stop_token& stop) {
    std::unique_lock lock(mu);
    // A result that is already there wins over a stop request, because the predicate is evaluated
    // once more before the wait gives up.
    if (!ready.wait(lock, stop, [this] { return result.has_value(); })) return std::nullopt;
    // Moves the value out but leaves `result` engaged, so Wait is good for one call per Outcome.
    return std::move(result);
  }

  std::mutex mu;  // guards result
  std::condition_variable_any ready;
  std::optional<Result<std::string>> result;
};

// The record of one task, held by jobs_ and by the RunAgent call that made it. Once it is in
// jobs_, changes to snap are made under mu_.
struct Manager::Job {
  Snapshot snap;
  std::stop_source cancel;  // Cancel and Close request it; the task's token follows
};

Result<std::shared_ptr<Manager>> Manager::New(Runner runner, Options options) {
  if (!runner) return Invalid("sub-agent runner is required");
  return std::shared_ptr<Manager>(new Manager(std::move(runner), options));
}

// slots_ is sized from options_ after the defaults are filled in, so options_ has to be declared
// before slots_ in the class.
Manager::Manager(Runner runner, Options options)
    : runner_(std::move(runner)),
      options_(WithDefaults(options)),
      slots_(std::make_shared<Slots>(options_.max_concurrent)) {}

Manager::~Manager() { Shutdown(); }

// Can be called again, as the destructor does: Close returns early and the list of workers is then
// empty. The threads are swapped out first so that the join happens without workers_mu_ held.
void Manager::Shutdown() {
  Close();
  std::vector<std::jthread> workers;
  {
    std::lock_guard lock(workers_mu_);
    workers.swap(workers_);
  }
  // Joined as `workers` goes: a worker's runner uses what the manager's
  // owner lent it.
}

// Returns a copy of the snapshot as it stands afterwards, which may not be the state asked for. A
// caller that reports success has to look at the returned state. Takes mu_, so it must not be
// called with it held.
Snapshot Manager::Finish(Job& job, State state, std::string summary, std::string error) {
  std::unique_lock lock(mu_);
  // Cancel and Close have the last word.
  if (job.snap.state != State::kCancelled) {
    job.snap.state = state;
    job.snap.summary = std::move(summary);
    job.snap.error = std::move(error);
    job.snap.finished_at = std::chrono::system_clock::now();
  }
  return job.snap;
}

// Ends a task whose token was stopped. A timeout is recorded as failed and any other stop as
// cancelled; the returned error carries the matching cause. If Cancel or Close got there first,
// the snapshot keeps their message, such as "sub-agent manager closed".
Error Manager::FinishByToken(Job& job, bool expired) {
  const std::string message = expired ? "sub-agent timed out" : "sub-agent cancelled";
  (void)Finish(job, expired ? State::kFailed : State::kCancelled, {}, message);
  return KindError(kind::kTaskRunFailed, message,
                   errdefs::Plain(expired ? "deadline exceeded" : "context canceled",
                                  expired ? errdefs::kind::kTimeout : errdefs::kind::kCancelled));
}

void Manager::Report(const std::string& id, const protocol::Usage& usage, std::int64_t requests) {
  std::unique_lock lock(mu_);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return;
  it->second->snap.usage = usage;
  it->second->snap.requests = requests;
}

// Blocks until the task has ended or its token stops. A request refused before the Job is stored
// leaves no trace in List; from then on each return leaves the snapshot in a final state.
Result<Snapshot> Manager::RunAgent(std::stop_token stop, int depth, std::string_view description_in,
                                   std::string_view prompt_in, std::string_view agent,
                                   std::optional<std::vector<std::string>> allowed_tools,
                                   const std::function<void(const std::string& id)>& on_created) {
  const std::string prompt = Trimmed(prompt_in);
  std::string description = Trimmed(description_in);
  if (prompt.empty()) return Invalid("task prompt is required");
  if (std::cmp_greater(prompt.size(), options_.max_prompt)) {
    return Invalid(i18n::Format("task prompt exceeds %d bytes", options_.max_prompt));
  }
  // A description made here is cut to 100 bytes and so passes the check below; one given by the
  // caller is refused when too long, not shortened.
  if (description.empty()) description = SummarizeLine(prompt, 100);
  if (description.size() > kMaxDescription) return Invalid("task description exceeds 200 bytes");
  auto tools = NormalizeAllowedTools(allowed_tools);
  if (!tools) return std::unexpected(std::move(tools).error());
  // With max_depth 1, a call at depth 0 passes and its task runs at depth 1, from where a further
  // call is refused.
  if (depth >= options_.max_depth) {
    return std::unexpected(KindError(kind::kDepthLimit, "sub-agent delegation depth limit reached"));
  }

  auto job = std::make_shared<Job>();
  {
    std::unique_lock lock(mu_);
    // Tested under the same lock that stores the job, so a job is either seen and cancelled by
    // Close or not created at all.
    if (closed_) return std::unexpected(KindError(kind::kManagerClosed, "sub-agent manager is closed"));
    // order_ keeps finished tasks as well, so this limits the tasks created, not those still
    // active.
    if (std::cmp_greater_equal(order_.size(), options_.max_tasks)) {
      return std::unexpected(KindError(kind::kTaskLimitReached, "sub-agent task limit reached for this session"));
    }
    // The number is padded to three digits but not cut: 7 gives "agent-007" and 1000 gives
    // "agent-1000".
    job->snap = Snapshot{.id = i18n::Format("agent-%03d", ++next_id_),
                         .description = description,
                         .allowed_tools = *tools,
                         .state = State::kQueued};
    jobs_.emplace(job->snap.id, job);
    order_.push_back(job->snap.id);
  }
  const std::string id = job->snap.id;
  // Called before the wait for a slot and without mu_, so the receiver can already use the id with
  // Get or Cancel while the task is queued.
  if (on_created) on_created(id);

  // The task's token: the caller's, the task's own cancel and its time limit
  // counted from now. Cancelled on every way out, so nothing of the task
  // outlives this call for long.
  std::stop_callback by_caller(stop, [cancel = job->cancel]() mutable { cancel.request_stop(); });
  // The clock starts before a slot is free, so time spent queued counts against the timeout.
  platform::Deadline deadline(job->cancel.get_token(), options_.timeout);
  struct CancelOnExit {
    std::stop_source source;
    ~CancelOnExit() { source.request_stop(); }
  } cancel_on_exit{job->cancel};
  const std::stop_token token = deadline.token();

  if (!slots_->Acquire(token)) return std::unexpected(FinishByToken(*job, deadline.Expired()));
  {
    std::unique_lock lock(mu_);
    // Cancel or Close may have come between getting the slot and taking mu_. Without this check
    // the state would go from cancelled back to running. The slot must be given back here, since
    // no worker exists to do it.
    if (job->snap.state == State::kCancelled) {
      lock.unlock();
      slots_->Release();
      return std::unexpected(KindError(kind::kTaskRunFailed, "sub-agent cancelled",
                                       errdefs::Plain("context canceled", errdefs::kind::kCancelled)));
    }
    if (token.stop_requested()) {
      // Unlocked first because FinishByToken takes mu_ again through Finish, and the mutex is not
      // recursive.
      lock.unlock();
      slots_->Release();
      return std::unexpected(FinishByToken(*job, deadline.Expired()));
    }
    job->snap.state = State::kRunning;
    job->snap.started_at = std::chrono::system_clock::now();
  }

  // report_usage holds a plain `this`, which is one reason the workers must be joined before the
  // manager goes.
  Task task{.id = id,
            .description = description,
            .prompt = prompt,
            .allowed_tools = std::move(*tools),
            .agent = Trimmed(agent),
            .depth = depth + 1,
            .report_usage = [this, id](const protocol::Usage& u, std::int64_t r) { Report(id, u, r); }};
  auto outcome = std::make_shared<Outcome>();
  {
    std::lock_guard lock(workers_mu_);
    // The worker owns copies of what it uses and nothing from this stack frame, because RunAgent
    // may return on a stop while the runner is still busy.
    workers_.emplace_back([runner = runner_, slots = slots_, outcome, token, task = std::move(task)] {
      Result<std::string> r = std::unexpected(errdefs::Plain("sub-agent did not run"));
      // An exception leaving a thread's function would end the process, so it is turned into an
      // ordinary error result.
      try {
        r = runner(token, task);
      } catch (const std::exception& e) {
        r = std::unexpected(errdefs::Plain(std::string("panic: ") + e.what()));
      } catch (...) {
        r = std::unexpected(errdefs::Plain("panic: unknown exception"));
      }
      outcome->Put(std::move(r));
      // Released when the runner has really ended, not when the caller gives up, so abandoned
      // runners still count against max_concurrent.
      slots->Release();
    });
  }

  std::optional<Result<std::string>> done = outcome->Wait(token);
  if (!done) return std::unexpected(FinishByToken(*job, deadline.Expired()));
  if (!*done) {
    // A runner that fails after a stop is most often reporting the stop itself, so the task is
    // recorded as timed out or cancelled, not as a failure of the runner.
    if (token.stop_requested()) return std::unexpected(FinishByToken(*job, deadline.Expired()));
    const std::string message = "sub-agent failed: " + done->error().text();
    (void)Finish(*job, State::kFailed, {}, message);
    return std::unexpected(KindError(kind::kTaskRunFailed, message, std::move(*done).error()));
  }
  const std::string summary = Trimmed(**done);
  if (summary.empty()) {
    (void)Finish(*job, State::kFailed, {}, "sub-agent returned no summary");
    return std::unexpected(KindError(kind::kTaskRunFailed, "sub-agent returned no summary"));
  }
  Snapshot finished = Finish(*job, State::kSucceeded, TruncateUtf8(summary, options_.max_summary), {});
  // Cancel or Close can arrive after the runner succeeded; Finish then kept the cancelled state
  // and the summary was dropped.
  if (finished.state == State::kCancelled) {
    return std::unexpected(KindError(kind::kTaskRunFailed, "sub-agent cancelled",
                                     errdefs::Plain("context canceled", errdefs::kind::kCancelled)));
  }
  return finished;
}

std::vector<Snapshot> Manager::List() const {
  std::shared_lock lock(mu_);
  std::vector<Snapshot> out;
  out.reserve(order_.size());
  // The find needs no check: an id enters jobs_ and order_ under one lock. Going by order_ lists
  // the tasks in order of creation.
  for (const std::string& id : order_) out.push_back(jobs_.find(id)->second->snap);
  return out;
}

std::optional<Snapshot> Manager::Get(std::string_view id) const {
  std::shared_lock lock(mu_);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return std::nullopt;
  return it->second->snap;
}

// False for an unknown id and for a task that has already ended. The state is set here at once,
// before the runner reacts to the stop.
bool Manager::Cancel(std::string_view id) {
  std::unique_lock lock(mu_);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return false;
  Job& job = *it->second;
  if (job.snap.state != State::kQueued && job.snap.state != State::kRunning) return false;
  job.snap.state = State::kCancelled;
  job.snap.error = "sub-agent cancelled";
  job.snap.finished_at = std::chrono::system_clock::now();
  // Stop callbacks run inside request_stop, on this thread and with mu_ held, so such a callback
  // must not take mu_.
  job.cancel.request_stop();
  return true;
}

// Asks the workers to stop but does not wait for them. Tasks that have already ended keep their
// state.
void Manager::Close() {
  std::unique_lock lock(mu_);
  if (closed_) return;
  closed_ = true;
  for (auto& [id, job] : jobs_) {
    if (job->snap.state != State::kQueued && job->snap.state != State::kRunning) continue;
    job->snap.state = State::kCancelled;
    job->snap.error = "sub-agent manager closed";
    job->snap.finished_at = std::chrono::system_clock::now();
    job->cancel.request_stop();
  }
}

// An absent list means the defaults, while an empty list stays empty. Entries are trimmed, sorted
// and freed of exact duplicates, so the caller's order is lost; one bad entry refuses the whole
// list.
Result<std::vector<std::string>> NormalizeAllowedTools(const std::optional<std::vector<std::string>>& tools) {
  if (!tools) return std::vector<std::string>(std::begin(kDefaultTools), std::end(kDefaultTools));
  if (tools->size() > kMaxAllowedTools) return Invalid("allowed_tools exceeds 32 entries");
  std::vector<std::string> out;
  for (const std::string& raw : *tools) {
    const std::string entry = Trimmed(raw);
    if (entry.empty() || entry.size() > 128 ||
        entry.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return Invalid("allowed_tools contains an invalid tool pattern");
    }
    std::string_view name = entry;
    const std::size_t opening = entry.find('(');
    if (opening != std::string::npos || entry.find(')') != std::string::npos) {
      const std::size_t closing = entry.find(')');
      const bool one_each =
          std::count(entry.begin(), entry.end(), '(') == 1 && std::count(entry.begin(), entry.end(), ')') == 1;
      // In "bash(git *)" the brackets are at 4 and 10 of 11 bytes, so the closing one is last and
      // both parts have text. A lone ")", nested brackets or text after the end are refused.
      if (!one_each || opening == std::string::npos || closing != entry.size() - 1 || closing < opening ||
          i18n::TrimUnicodeSpace(std::string_view(entry).substr(opening + 1, closing - opening - 1)).empty() ||
          i18n::TrimUnicodeSpace(std::string_view(entry).substr(0, opening)).empty()) {
        return Invalid("allowed_tools contains an invalid tool constraint");
      }
      name = i18n::TrimUnicodeSpace(std::string_view(entry).substr(0, opening));
    }
    // Tests the name without its constraint, so "task(x)" is refused like "task".
    if (NamesTaskTool(name)) return Invalid("the task tool cannot be delegated to a sub-agent");
    out.push_back(entry);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::string TruncateUtf8(std::string_view text, std::int64_t limit) {
  if (std::cmp_less_equal(text.size(), limit) && limit >= 0) return std::string(text);
  if (limit < 1) return {};
  if (limit < 3) return std::string(static_cast<std::size_t>(limit), '.');
  // Leaves room for the ellipsis, three bytes in UTF-8: a limit of 10 keeps at most 7 bytes of
  // text. Limits of 1 and 2 cannot hold it and give dots instead.
  const std::size_t cut = i18n::Utf8CutBefore(text, static_cast<std::size_t>(limit - 3));
  return std::string(text.substr(0, cut)) + "\u2026";
}

std::string SummarizeLine(std::string_view text, std::int64_t limit) {
  std::string collapsed;
  bool blank = false;
  for (std::size_t i = 0; i < text.size();) {
    if (const std::size_t n = i18n::SpaceLength(text.substr(i)); n > 0) {
      blank = true;
      i += n;
      continue;
    }
    // A blank run is written only when more text follows, so "  a \n b " becomes "a b" with
    // nothing at either end.
    if (blank && !collapsed.empty()) collapsed += ' ';
    blank = false;
    collapsed += text[i++];
  }
  return TruncateUtf8(collapsed, limit);
}

// Replaces an earlier entry for the same agent. The key is the bare address, so unregister an
// agent before it is destroyed, or a later one at that address would find its manager.
void RegisterManager(const agent::Agent* agent, std::shared_ptr<Manager> manager) {
  std::lock_guard lock(registry_mu);
  Registry()[agent] = std::move(manager);
}

void UnregisterManager(const agent::Agent* agent) {
  std::lock_guard lock(registry_mu);
  Registry().erase(agent);
}

// The returned pointer shares ownership, so the manager stays alive for the caller even if it is
// unregistered meanwhile.
std::shared_ptr<Manager> ManagerFor(const agent::Agent* agent) {
  std::lock_guard lock(registry_mu);
  auto it = Registry().find(agent);
  return it == Registry().end() ? nullptr : it->second;
}

}  // namespace pelk::subagent
