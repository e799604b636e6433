#pragma once
// The checkpoints of one run, shared by every agent of it. Tool calls that may
// change the workspace can overlap (sub-agents working side by side); calls
// that overlap share one checkpoint: the first to begin records what the
// workspace held, the last to end records what they changed together.
// Restores and listings wait for no call and are refused while one is under
// way, so a restore never races a tool.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "checkpoint/checkpoint.hpp"
#include "errdefs/errdefs.hpp"

namespace pelk::checkpoint {

class Journal {
 public:
  /// Opens the recorder when first needed, so that making a journal costs
  /// nothing at start-up (the digest library loads on first use).
  using Opener = std::function<Result<std::unique_ptr<Recorder>>()>;
  explicit Journal(Opener open);
  explicit Journal(std::unique_ptr<Recorder> recorder);

  /// Marks the start of a call that may change the workspace. A failure is
  /// worth a notice; the call goes on without a checkpoint.
  [[nodiscard]] Result<void> Begin(std::stop_token stop = {});
  /// Marks its end. The checkpoint is returned to the call that ends the
  /// last overlapping call, when the calls changed anything.
  [[nodiscard]] Result<std::optional<Checkpoint>> End(std::string_view tool, std::string_view summary,
                                                      std::stop_token stop = {});

  [[nodiscard]] Result<std::vector<Checkpoint>> List();
  [[nodiscard]] Result<RestorePlan> PlanUndo(int count);
  [[nodiscard]] Result<RestorePlan> PlanRedo();
  [[nodiscard]] Result<RestorePlan> PlanBackTo(std::uint64_t id);
  [[nodiscard]] Result<RestoreReport> Apply(const RestorePlan& plan, bool overwrite_conflicts);
  [[nodiscard]] Result<std::uint64_t> StoreBytes();

 private:
  [[nodiscard]] Result<void> Idle() const;
  /// The recorder, opened on first use; under mu_.
  [[nodiscard]] Result<Recorder*> Opened();

  std::mutex mu_;  // guards everything below; held across the recorder's walks
  Opener open_recorder_;
  std::unique_ptr<Recorder> recorder_;
  int open_ = 0;           // calls begun and not ended
  bool recorded_ = false;  // the first of them recorded the before
  std::vector<std::string> tools_;
  std::vector<std::string> summaries_;
};

}  // namespace pelk::checkpoint
