#pragma once
// The rules of one run, shared by every agent the run makes: the workspace's
// saved rules, the organisation's deny rules, the --allowed-tools rules, and
// the tools answered "always" while the process lives.

#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "errdefs/errdefs.hpp"
#include "permissions/permissions.hpp"

namespace pelk::permissions {

/// One locked store per run. An "always" answer given to any agent is seen by
/// every other at once and written through the one saver, so two agents never
/// race on the permissions file. Thread-safe.
class Store {
 public:
  /// Writes the workspace policy (atomically, as Save does).
  using Saver = std::function<Result<void>(const Policy&)>;

  struct Parts {
    /// The workspace's saved rules; absent: none (destructive commands are
    /// still recognised and asked about).
    std::optional<Policy> workspace;
    /// Absent when this run must not write the file (it could not be read,
    /// and writing over it would drop its deny rules).
    Saver save;
    /// Only its refusals count: what else it says is left to the others.
    std::optional<Policy> organisation;
    /// The --allowed-tools rules.
    std::optional<Policy> allowed;
  };

  /// Admits what the rules of an empty policy admit.
  Store() = default;
  explicit Store(Parts parts);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  /// The verdict of all the rules together: the organisation's refusal first,
  /// then the workspace's rules, then --allowed-tools where the workspace
  /// neither refuses nor finds the command destructive.
  [[nodiscard]] Evaluation Evaluate(std::string_view tool, std::string_view command, bool mutating) const;

  /// The workspace's rules as they stand (an "always" answer adds to them).
  [[nodiscard]] std::optional<Policy> Workspace() const;
  [[nodiscard]] const std::optional<Policy>& organisation() const { return organisation_; }
  [[nodiscard]] const std::optional<Policy>& allowed() const { return allowed_; }
  /// Whether an "always" answer is written to the workspace's file.
  [[nodiscard]] bool saves() const { return static_cast<bool>(save_); }

  /// Whether `tool` was answered "always" in this process.
  [[nodiscard]] bool RememberedAlways(std::string_view tool) const;
  /// Remembers an "always" answer for every call of `tool`: for the process,
  /// and, where there are workspace rules and a saver, as an allow rule saved
  /// to the file (once: a rule already there is not written again). When the
  /// save fails the process still remembers, the rules stay as they were and
  /// the saver's error is returned.
  [[nodiscard]] Result<void> RememberAlways(std::string_view tool);

 private:
  const Saver save_;
  const std::optional<Policy> organisation_;
  const std::optional<Policy> allowed_;

  mutable std::mutex mu_;  // guards workspace_ and always_; held across a save so answers are written in turn
  std::optional<Policy> workspace_;
  std::set<std::string, std::less<>> always_;
};

}  // namespace pelk::permissions
