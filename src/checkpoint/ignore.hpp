#pragma once
// The ignore files of a repository (.gitignore), read as files: what a
// checkpoint leaves out. Patterns come from the workspace, so matching is
// linear in the path for any pattern: no backtracking that a crafted line
// could make exponential.

#include <string>
#include <string_view>
#include <vector>

namespace pelk::checkpoint {

/// What the rules of one ignore file say about a path.
enum class Verdict { kNone, kIgnored, kKept };

/// The rules of one ignore file, for the paths beneath the directory it sits in.
class IgnoreRules {
 public:
  /// Parses `text`, the content of the ignore file in the directory `base`
  /// (relative to the walk's root, "" for the root itself).
  [[nodiscard]] static IgnoreRules Parse(std::string_view base, std::string_view text);

  /// The verdict of the last rule that matches `path` (relative to the walk's
  /// root, beneath `base`); kNone when none does.
  [[nodiscard]] Verdict Match(std::string_view path, bool is_dir) const;

  [[nodiscard]] bool empty() const { return rules_.empty(); }

 private:
  struct Rule {
    std::vector<std::string> segments;  // the pattern split at '/', "**" kept as a segment
    bool negated = false;
    bool dir_only = false;
    bool anchored = false;  // matched against the whole path below base, not a last segment
  };
  std::string base_;
  std::vector<Rule> rules_;
};

/// Whether `name` matches one segment of a pattern (`*`, `?`, `[…]`, `\`
/// escapes; nothing matches '/').
[[nodiscard]] bool MatchSegment(std::string_view pattern, std::string_view name);

}  // namespace pelk::checkpoint
