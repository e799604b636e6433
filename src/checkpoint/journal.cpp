/*
 * Overlapping calls are folded into one checkpoint by a counter under one mutex: the Begin that
 * lifts it from zero runs the recorder's Before, and the End that returns it to zero runs After
 * with the gathered names and summaries. The plans and Apply go ahead only while the counter is
 * zero. The methods that need a recorder get it through Opened, which keeps it for later use.
 */
#include "checkpoint/journal.hpp"

#include <utility>

#include "i18n/i18n.hpp"

namespace pelk::checkpoint {
namespace {

namespace codes = errdefs::codes;

// Several calls that end up in one checkpoint are named together.
std::string Joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (const std::string& p : parts) {
    if (p.empty()) continue;
    if (!out.empty()) out += separator;
    out += p;
  }
  return out;
}

}  // namespace

Journal::Journal(Opener open) : open_recorder_(std::move(open)) {}

Journal::Journal(std::unique_ptr<Recorder> recorder) : recorder_(std::move(recorder)) {}

Result<Recorder*> Journal::Opened() {
  if (recorder_) return recorder_.get();
  // A journal with neither recorder nor opener reports checkpoints as off. An opener that fails is
  // not remembered, so the next call tries again.
  if (!open_recorder_) return std::unexpected(errdefs::New(codes::kCheckpointFailed, T("checkpoint.off")));
  auto opened = open_recorder_();
  if (!opened) return std::unexpected(std::move(opened).error());
  recorder_ = std::move(*opened);
  return recorder_.get();
}

Result<void> Journal::Begin(std::stop_token stop) {
  std::lock_guard lock(mu_);
  if (open_++ > 0) return {};
  tools_.clear();
  summaries_.clear();
  auto recorder = Opened();
  if (!recorder) {
    // Gives the count back, so a failed opening leaves the journal idle.
    --open_;
    return std::unexpected(std::move(recorder).error());
  }
  Result<void> before = (*recorder)->Before(std::move(stop));
  // If Before fails, the count stays raised for End to lower, and End then returns no checkpoint.
  recorded_ = before.has_value();
  return before;
}

Result<std::optional<Checkpoint>> Journal::End(std::string_view tool, std::string_view summary, std::stop_token stop) {
  std::lock_guard lock(mu_);
  if (open_ == 0) return std::optional<Checkpoint>();
  tools_.emplace_back(tool);
  summaries_.emplace_back(summary);
  // The count drops first, whatever was recorded: of two calls, the first End goes from 2 to 1 and
  // returns empty, the second reaches 0 and goes on.
  if (--open_ > 0 || !recorded_) return std::optional<Checkpoint>();
  recorded_ = false;
  return recorder_->After(Joined(tools_, ", "), Joined(summaries_, "; "), std::move(stop));  // opened by Begin
}

// Reads open_ without locking: callers already hold mu_, which is not recursive.
Result<void> Journal::Idle() const {
  if (open_ == 0) return {};
  return std::unexpected(errdefs::New(codes::kCheckpointFailed, T("checkpoint.busy")));
}

Result<std::vector<Checkpoint>> Journal::List() {
  std::lock_guard lock(mu_);
  PELK_ASSIGN_OR_RETURN(Recorder * recorder, Opened());
  return recorder->List();
}

Result<RestorePlan> Journal::PlanUndo(int count) {
  std::lock_guard lock(mu_);
  if (auto idle = Idle(); !idle) return std::unexpected(std::move(idle).error());
  PELK_ASSIGN_OR_RETURN(Recorder * recorder, Opened());
  return recorder->PlanUndo(count);
}

Result<RestorePlan> Journal::PlanRedo() {
  std::lock_guard lock(mu_);
  if (auto idle = Idle(); !idle) return std::unexpected(std::move(idle).error());
  PELK_ASSIGN_OR_RETURN(Recorder * recorder, Opened());
  return recorder->PlanRedo();
}

Result<RestorePlan> Journal::PlanBackTo(std::uint64_t id) {
  std::lock_guard lock(mu_);
  if (auto idle = Idle(); !idle) return std::unexpected(std::move(idle).error());
  PELK_ASSIGN_OR_RETURN(Recorder * recorder, Opened());
  return recorder->PlanBackTo(id);
}

Result<RestoreReport> Journal::Apply(const RestorePlan& plan, bool overwrite_conflicts) {
  std::lock_guard lock(mu_);
  if (auto idle = Idle(); !idle) return std::unexpected(std::move(idle).error());
  PELK_ASSIGN_OR_RETURN(Recorder * recorder, Opened());
  return recorder->Apply(plan, overwrite_conflicts);
}

Result<std::uint64_t> Journal::StoreBytes() {
  std::lock_guard lock(mu_);
  PELK_ASSIGN_OR_RETURN(Recorder * recorder, Opened());
  return recorder->StoreBytes();
}

}  // namespace pelk::checkpoint
