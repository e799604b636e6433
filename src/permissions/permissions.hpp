#pragma once
// Permission policies: allow and deny rules over tool names and shell command
// lines, the per-workspace permissions file, and the test for destructive
// commands that always asks before running.

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "errdefs/errdefs.hpp"

namespace pelk::permissions {

/// Kinds of the plain errors of this module; every error carries one of them,
/// and its message starts with the matching base text.
namespace kind {
/// "invalid permissions": a bad rule, a bad --allowed-tools value, a file that
/// is too large, malformed or of another version. Callers wrap it in
/// CODE1-0060; never retried.
inline constexpr std::string_view kInvalid = "permissions.invalid";
/// "permissions read failed": the file exists but cannot be opened or examined.
inline constexpr std::string_view kReadFailed = "permissions.read_failed";
/// "permissions write failed": the file or its directory cannot be written.
inline constexpr std::string_view kWriteFailed = "permissions.write_failed";
}  // namespace kind

/// The most bytes a permissions file may hold.
inline constexpr std::size_t kMaxFileSize = 1 << 20;

/// The outcome of an evaluation, and the list `Policy::With` adds to.
enum class Decision { kUndecided = 0, kAllow = 1, kDeny = 2 };

/// One rule: glob patterns over the whole tool name and a shell command.
/// "*" matches any run of characters (line breaks too), "?" one character and
/// everything else itself, case-sensitively. An empty `Command` matches any
/// call of the tool; a non-empty one never matches a call without a command.
/// A command pattern is matched against each simple command of the line (see
/// shell_analysis.hpp): a deny rule refuses the line when any of them, as
/// written or normalised, matches it, or the whole line does; allow rules
/// admit the line only when each of its commands is matched, as written, by
/// one of them, and the line holds no substitution and nothing complex.
struct Rule {
  std::string tool;
  std::string command;

  friend bool operator==(const Rule&, const Rule&) = default;
};

/// What a policy says about one call.
struct Evaluation {
  Decision decision = Decision::kUndecided;
  std::optional<Rule> rule;  ///< the rule that decided, when one did
  /// The command is destructive: the caller must ask whatever else applies.
  /// Only set with kUndecided; allow rules were not consulted.
  bool destructive = false;
};

/// An allow list and a deny list of normalised rules, each without duplicates
/// and sorted by tool then command in byte order. Immutable: every change
/// yields a new policy, so one policy may be evaluated from any number of
/// threads. Copies are cheap and share the compiled patterns.
class Policy {
 public:
  /// The empty policy.
  Policy() = default;

  /// Normalises every rule (allow list first), drops later duplicates and
  /// sorts both lists. The first bad rule fails the call with kind::kInvalid:
  /// "invalid permissions: allow rule 2: invalid tool pattern \"a b\"".
  [[nodiscard]] static Result<Policy> New(std::vector<Rule> allow, std::vector<Rule> deny);
  /// A policy with no rules.
  [[nodiscard]] static Policy Empty() { return {}; }

  [[nodiscard]] const std::vector<Rule>& Allow() const { return allow_; }
  [[nodiscard]] const std::vector<Rule>& Deny() const { return deny_; }

  /// Decides one call: a matching deny rule refuses it; otherwise a destructive
  /// or complex command is left undecided with `destructive` set; otherwise a
  /// call that does not change anything is allowed; otherwise allow rules
  /// decide (see Rule), and the first of them in list order that took part is
  /// reported. The tool name is trimmed and every command text normalised
  /// (white-space runs to one blank) before matching. An empty tool name
  /// decides nothing.
  [[nodiscard]] Evaluation Evaluate(std::string_view tool, std::string_view command, bool mutating) const;

  /// This policy plus one rule in the list named by `decision`, through New
  /// (adding an existing rule gives an equal policy). kUndecided fails with
  /// kind::kInvalid.
  [[nodiscard]] Result<Policy> With(Decision decision, std::string_view tool, std::string_view command) const;

  /// The compact JSON document of the permissions file.
  [[nodiscard]] std::string MarshalJSON() const;
  /// Decodes one JSON document strictly (no unknown or duplicate keys, nothing
  /// but white space after it, version 0 or 1) and builds the policy with New.
  /// Errors have kind::kInvalid.
  [[nodiscard]] static Result<Policy> UnmarshalJSON(std::string_view data);

  /// Equal rule lists.
  friend bool operator==(const Policy& a, const Policy& b) { return a.allow_ == b.allow_ && a.deny_ == b.deny_; }

 private:
  struct Compiled;
  std::vector<Rule> allow_, deny_;
  std::shared_ptr<const Compiled> compiled_;  // patterns of allow_ and deny_, same order; null when both are empty
};

/// The permissions file of a workspace: "<config_dir>/permissions/<key>.json",
/// the key being the first 8 bytes of the SHA-256 of the lexically cleaned
/// workspace root as 16 lower-case hexadecimal digits.
[[nodiscard]] std::string WorkspacePath(std::string_view config_dir, std::string_view workspace_root);

/// Reads a permissions file; a missing file is the empty policy. Errors:
/// kind::kReadFailed when it cannot be opened or examined; kind::kInvalid when
/// it exceeds kMaxFileSize or fails UnmarshalJSON's checks.
[[nodiscard]] Result<Policy> Load(const std::string& path);

/// Writes `policy` to `path` atomically (version 1, two-blank indentation, a
/// final line feed; mode 0600, missing directories 0700). On failure the old
/// file stays as it was and no temporary file is left. Errors: kind::kWriteFailed.
[[nodiscard]] Result<void> Save(const std::string& path, const Policy& policy);

/// The rules of --allowed-tools values: each value is split at commas and
/// white space, and each field becomes an allow rule with no command.
/// De-duplicated and sorted like a policy list. A bad field fails with
/// kind::kInvalid ("invalid permissions: --allowed-tools: …").
[[nodiscard]] Result<std::vector<Rule>> ParseAllowedTools(std::span<const std::string> values);

/// True when the command line may destroy data or stop the machine (file
/// removal, forced or discarding git operations, disk formatting, database
/// drops, an overwrite of an existing file …), judged on every command it runs
/// whatever its quoting, wrappers or chaining, or when what it runs cannot be
/// known from its text (AnalyzeShell's complex lines). A zero byte anywhere
/// makes it destructive. Relative paths are taken from the current directory,
/// which is the workspace root. Thread-safe.
[[nodiscard]] bool IsDestructive(std::string_view command);

/// The command as rules see it: every white-space run replaced by one blank,
/// none at either end.
[[nodiscard]] std::string NormalizeCommand(std::string_view command);

}  // namespace pelk::permissions
