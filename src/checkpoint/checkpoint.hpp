#pragma once
// Checkpoints: what the workspace held before each change the agent made, so
// that any such change can be put back. The store lives outside the
// workspace (under pelk's state directory, one per workspace): file contents
// deduplicated by digest and compressed, and one small index per checkpoint
// naming only the paths that change touched, with their state before and
// after. The workspace, its repository and the repository's index are only
// ever read as files.
//
// A recorder walks the workspace before and after each call. A walk compares
// each entry's metadata with the previous walk and reads only what changed,
// so the common case (nothing changed) costs one stat per entry.

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "errdefs/errdefs.hpp"

namespace pelk::checkpoint {

inline constexpr std::uint64_t kDefaultMaxFileBytes = 10ull << 20;
inline constexpr std::uint64_t kDefaultCapBytes = 1ull << 30;

struct Limits {
  /// Larger files are noted as changed but their content is not kept.
  std::uint64_t max_file_bytes = kDefaultMaxFileBytes;
  /// The store's size for this workspace; oldest checkpoints go first.
  std::uint64_t cap_bytes = kDefaultCapBytes;
};

/// Where a checkpoint falls in a conversation: it was taken after the
/// conversation's first `after` messages.
struct Mark {
  std::uint64_t checkpoint = 0;
  std::size_t after = 0;

  [[nodiscard]] bool operator==(const Mark& other) const = default;
};

/// What a path held at one moment.
struct State {
  enum class Kind : std::uint8_t { kAbsent, kFile, kLink, kDirectory, kLarge };
  Kind kind = Kind::kAbsent;
  std::uint32_t mode = 0;  ///< permission bits (files and directories)
  std::uint64_t size = 0;
  std::string digest;         ///< content (files) or target (links); empty otherwise
  std::int64_t mtime_ns = 0;  ///< kept for kLarge only: its only identity

  [[nodiscard]] bool operator==(const State& other) const = default;
  [[nodiscard]] bool Present() const { return kind != Kind::kAbsent; }
};

struct PathChange {
  std::string path;  ///< relative to the workspace, '/'-separated
  State before;
  State after;
};

/// One recorded change: a tool call, or a restore (itself undoable).
struct Checkpoint {
  enum class Kind : std::uint8_t { kTool, kUndo, kRedo };
  std::uint64_t id = 0;  ///< 1, 2, … within its session
  std::string session;
  std::int64_t time_ms = 0;  ///< wall clock, milliseconds since the epoch
  Kind kind = Kind::kTool;
  std::string tool;     ///< the tool (or command) that made the change
  std::string summary;  ///< one line saying what it was asked to do
  /// For a restore: the checkpoints it reverted.
  std::vector<std::uint64_t> reverts;
  std::vector<PathChange> paths;
};

/// A restore worked out against the workspace as it stands.
struct RestorePlan {
  Checkpoint::Kind kind = Checkpoint::Kind::kUndo;
  std::vector<std::uint64_t> reverts;  ///< the checkpoints being reverted, newest first
  /// Paths to put back: each holds what the reverted calls left.
  std::vector<PathChange> ready;
  /// Paths changed since by someone else: neither what the calls left nor
  /// what was there before. Put back only when the user says so.
  std::vector<PathChange> conflicts;
  /// Paths whose earlier content was too large to keep.
  std::vector<std::string> too_large;
};

struct RestoreReport {
  std::vector<std::string> restored;
  /// Paths that could not be put back, each with the reason.
  std::vector<std::pair<std::string, std::string>> failed;
  /// The checkpoint recording the restore itself (absent when nothing moved).
  std::optional<Checkpoint> checkpoint;
};

/// The checkpoints of one workspace, recorded for one session. A session's
/// checkpoints may be read and restored from another process later (`pelk
/// undo`). Not thread-safe: callers serialise (one tool call at a time).
class Recorder {
 public:
  /// `store_root` is the directory holding every workspace's store; the
  /// workspace is `workspace` (absolute). Nothing is read or written until
  /// the first call.
  [[nodiscard]] static Result<std::unique_ptr<Recorder>> Open(std::string store_root, std::string workspace,
                                                              std::string session, Limits limits = {});
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  /// Records what the workspace holds before a call that may change it.
  [[nodiscard]] Result<void> Before(std::stop_token stop = {});
  /// Records what the call changed since Before; nothing is written when it
  /// changed nothing. `tool` and `summary` describe the call.
  [[nodiscard]] Result<std::optional<Checkpoint>> After(std::string_view tool, std::string_view summary,
                                                        std::stop_token stop = {});

  /// This session's checkpoints, oldest first.
  [[nodiscard]] Result<std::vector<Checkpoint>> List() const;
  /// Undoes the last `count` tool checkpoints not already undone.
  [[nodiscard]] Result<RestorePlan> PlanUndo(int count);
  /// Reverts the last undo, when no tool call changed anything since.
  [[nodiscard]] Result<RestorePlan> PlanRedo();
  /// Puts back the workspace as it was before checkpoint `id`.
  [[nodiscard]] Result<RestorePlan> PlanBackTo(std::uint64_t id);
  /// Carries out a plan; conflicts are overwritten only with
  /// `overwrite_conflicts`. Each file is replaced atomically, so an
  /// interrupted restore leaves every file either as it was or as restored.
  [[nodiscard]] Result<RestoreReport> Apply(const RestorePlan& plan, bool overwrite_conflicts);

  /// The bytes the store of this workspace takes.
  [[nodiscard]] Result<std::uint64_t> StoreBytes();

  class Impl;

 private:
  explicit Recorder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

/// The directory holding the store of `workspace` under `store_root`.
[[nodiscard]] std::string StoreDir(const std::string& store_root, const std::string& workspace);

/// The sessions that recorded checkpoints of `workspace`, oldest first (a
/// session's name begins with the time it started).
[[nodiscard]] std::vector<std::string> Sessions(const std::string& store_root, const std::string& workspace);

/// The bytes every workspace's store under `store_root` takes (for doctor);
/// 0 when there is none.
[[nodiscard]] std::uint64_t TotalBytes(const std::string& store_root);

}  // namespace pelk::checkpoint
