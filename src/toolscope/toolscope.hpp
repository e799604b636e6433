#pragma once
// Tool scopes: which tools a run may see and call, and with which `path` or
// `command` arguments. Every allowed-tools list (the organisation policy, a
// skill, a project command or agent, a delegated task) becomes a ToolScope.

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelk::toolscope {

/// What a scope reads of a tool: its name, and which of its arguments holds a
/// command line or a path (the tool record's own traits, so no scope names a
/// tool or an argument key itself). Views borrowed for one call.
struct ToolTraits {
  std::string_view name;
  std::string_view command_argument;  ///< empty: the tool runs no command line
  std::string_view path_argument;     ///< empty: the tool takes no workspace path
};

/// A restriction of the tools a run may use. A plain value: every operation
/// returns fresh lists, so scopes never share storage and may be read from
/// any thread.
///
/// Patterns are a tool name, optionally followed by a constraint in
/// parentheses: `read_file`, `read_file(src/*)`, `shell(git log:*)`. A name
/// `*` matches every tool, a name ending in `*` every tool it begins; the
/// constraint limits the command-line argument of a tool that has one and the
/// path argument of any other (`*` anything; "P:*" the command P or P followed
/// by a blank; "P*" values beginning with P; otherwise the value exactly). A
/// tool with neither refuses every constrained pattern.
class ToolScope {
 public:
  /// Admits everything.
  ToolScope() = default;
  /// A restricted scope of `patterns` (blank and repeated ones dropped), taken
  /// as written. An empty list admits nothing.
  [[nodiscard]] static ToolScope Restricted(std::vector<std::string> patterns, std::string resource_root = {});
  /// A scope that admits everything but names the directory whose files
  /// read_file may read (a skill without allowed-tools).
  [[nodiscard]] static ToolScope Unrestricted(std::string resource_root);

  [[nodiscard]] bool restricted() const { return restricted_; }
  [[nodiscard]] const std::vector<std::string>& patterns() const { return patterns_; }
  /// The directory of the skill whose files read_file may read while the
  /// scope is active; empty when none.
  [[nodiscard]] const std::string& resource_root() const { return resource_root_; }

  /// Whether the tool may be offered to the model at all (constraints are
  /// not consulted).
  [[nodiscard]] bool IncludesTool(std::string_view tool) const;
  /// Whether one call of `tool` with the decoded `arguments` (a JSON object) is
  /// admitted. A missing, non-text, unsafe or non-canonical argument only
  /// makes a constrained pattern refuse.
  [[nodiscard]] bool AllowsCall(const ToolTraits& tool, const nlohmann::json& arguments) const;
  /// What both this scope and the newer `other` admit; the patterns of both
  /// are kept for display, the newer resource root wins when it is not empty.
  [[nodiscard]] ToolScope Intersect(const ToolScope& other) const;

  friend bool operator==(const ToolScope&, const ToolScope&) = default;

 private:
  [[nodiscard]] std::vector<std::vector<std::string>> EffectiveClauses() const;

  bool restricted_ = false;
  std::vector<std::string> patterns_;
  std::vector<std::vector<std::string>> clauses_;  // a conjunction; empty for a simple scope
  std::string resource_root_;
};

/// The canonical tool name for an alias written in any case ("Read", "bash" →
/// "read_file", "shell"), the constraint kept; other names stay as written.
[[nodiscard]] std::string NormalizeToolName(std::string_view pattern);
/// The name part and the constraint of a pattern; neither is trimmed.
[[nodiscard]] std::pair<std::string, std::string> SplitToolConstraint(std::string_view pattern);
/// The path as constraints compare it: trimmed, '\' as '/', cleaned
/// lexically; nullopt for an empty path, a NUL, or a ".." segment.
[[nodiscard]] std::optional<std::string> CanonicalConstrainedPath(std::string_view path);
/// A command text with nothing that chains, redirects or substitutes: not
/// blank, no NUL, CR, LF, ';', '&', '|', '`', '<', '>', '$', no control character.
[[nodiscard]] bool SafeConstrainedShell(std::string_view command);
/// Checks one allowed-tools entry; nullopt when valid, else the message.
[[nodiscard]] std::optional<std::string> ValidateAllowedTool(std::string_view entry);
/// ValidateAllowedTool of the trimmed entry.
[[nodiscard]] std::optional<std::string> ValidateToolPattern(std::string_view entry);
/// Splits an allowed-tools text at blanks and commas outside parentheses.
[[nodiscard]] std::vector<std::string> SplitAllowedTools(std::string_view text);
/// Trimmed items without blanks and repeats, in order of first occurrence.
[[nodiscard]] std::vector<std::string> UniqueStrings(const std::vector<std::string>& items);

}  // namespace pelk::toolscope
