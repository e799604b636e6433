/*
 * Decides which tools and calls a list of patterns admits. Text is split into entries, checked and
 * normalised by the free functions, then held in a ToolScope. A scope is evaluated as a
 * conjunction of clauses, each a list of alternative patterns: a call must find an admitting
 * pattern in each clause, and Intersect narrows by joining the clause lists. Aliases are not
 * resolved while matching, so patterns need NormalizeToolName before they reach Restricted.
 */
#include "toolscope/toolscope.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "i18n/gofmt.hpp"
#include "i18n/utf8.hpp"

namespace pelk::toolscope {
namespace {

struct Alias {
  std::string_view written;
  std::string_view canonical;
};

// The written forms must be lower case, because NormalizeToolName lowers the name before
// comparing. Canonical names map to themselves so that "READ_FILE" is recognised too.
constexpr Alias kAliases[] = {
    {"read", "read_file"},       {"readfile", "read_file"},    {"read_file", "read_file"}, {"write", "write_file"},
    {"writefile", "write_file"}, {"write_file", "write_file"}, {"edit", "edit_file"},      {"editfile", "edit_file"},
    {"edit_file", "edit_file"},  {"list", "list_dir"},         {"listdir", "list_dir"},    {"list_dir", "list_dir"},
    {"bash", "shell"},           {"shell", "shell"},           {"glob", "glob"},           {"grep", "grep"},
    {"skill", "skill"},
};

// Covers tab, DEL and the range 0x80 to 0x9F as well as the usual ASCII controls.
bool IsControl(char32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

// Works on decoded code points, not bytes: "À" is the bytes C3 80 in UTF-8, and a byte test would
// mistake its second byte for a control. Undecodable bytes are stepped over, not reported.
bool HasControl(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    i18n::Decoded d = i18n::DecodeOne(text.substr(i));
    if (d.valid && IsControl(d.cp)) return true;
    i += d.len;
  }
  return false;
}

bool MatchToolName(std::string_view pattern, std::string_view tool) {
  if (pattern == "*" || pattern == tool) return true;
  return pattern.ends_with('*') && tool.starts_with(pattern.substr(0, pattern.size() - 1));
}

// The ":*" test must come before the plain "*" test, since such a constraint ends in both. With
// "git status:*" the prefix is "git status": "git status --short" matches because a blank follows,
// "git statusx" does not. As a plain "*" pattern it would look for a literal colon.
bool MatchArgument(std::string_view constraint, std::string_view value) {
  if (constraint == "*") return true;
  if (constraint.ends_with(":*")) {
    std::string_view prefix = i18n::TrimSpace(constraint.substr(0, constraint.size() - 2));
    return value == prefix || (value.starts_with(prefix) && value.substr(prefix.size()).starts_with(' '));
  }
  if (constraint.ends_with('*')) return value.starts_with(constraint.substr(0, constraint.size() - 1));
  return value == constraint;
}

// Returns a view into `arguments`, which must outlive it. A missing key or a value that is not a
// string gives the empty view, which both constraint checks in Admits refuse.
std::string_view Argument(const nlohmann::json& arguments, std::string_view key) {
  if (!arguments.is_object()) return {};
  auto it = arguments.find(key);
  if (it == arguments.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

bool Admits(std::string_view pattern, const ToolTraits& tool, const nlohmann::json& arguments) {
  auto [name, constraint] = SplitToolConstraint(pattern);
  if (!MatchToolName(name, tool.name)) return false;
  if (constraint.empty()) return true;
  // The command argument takes precedence over the path argument. The text is screened before
  // matching, because a prefix match says nothing about what follows the prefix.
  if (!tool.command_argument.empty()) {
    std::string_view command = Argument(arguments, tool.command_argument);
    return SafeConstrainedShell(command) && MatchArgument(constraint, i18n::TrimSpace(command));
  }
  if (tool.path_argument.empty()) return false;
  // Both sides take the same canonical form, so the constraint "src" admits "./src" and "src/". If
  // either has none, for instance through a "..", the pattern refuses.
  auto want = CanonicalConstrainedPath(constraint);
  auto path = CanonicalConstrainedPath(Argument(arguments, tool.path_argument));
  return want && path && MatchArgument(*want, i18n::TrimSpace(*path));
}

// A star is accepted only as the last character: "mcp_*" passes, "*foo" does not.
bool ValidToolName(std::string_view name) {
  if (name == "*") return true;
  if (name.ends_with('*')) name.remove_suffix(1);
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

}  // namespace

ToolScope ToolScope::Restricted(std::vector<std::string> patterns, std::string resource_root) {
  ToolScope scope;
  scope.restricted_ = true;
  scope.patterns_ = UniqueStrings(patterns);
  scope.resource_root_ = std::move(resource_root);
  return scope;
}

ToolScope ToolScope::Unrestricted(std::string resource_root) {
  ToolScope scope;
  scope.resource_root_ = std::move(resource_root);
  return scope;
}

// A restricted scope without patterns gives one empty clause, which nothing satisfies, so it
// refuses everything. An unrestricted scope gives no clauses, so the loops in IncludesTool and
// AllowsCall finish at once and admit everything.
std::vector<std::vector<std::string>> ToolScope::EffectiveClauses() const {
  if (!clauses_.empty()) return clauses_;
  if (restricted_) return {patterns_};
  return {};
}

bool ToolScope::IncludesTool(std::string_view tool) const {
  for (const auto& clause : EffectiveClauses()) {
    bool found = std::any_of(clause.begin(), clause.end(),
                             [&](const std::string& p) { return MatchToolName(SplitToolConstraint(p).first, tool); });
    if (!found) return false;
  }
  return true;
}

bool ToolScope::AllowsCall(const ToolTraits& tool, const nlohmann::json& arguments) const {
  // Different patterns may satisfy different clauses: "git log -p" passes a clause with
  // "shell(git:*)" and another with "shell(git log:*)".
  for (const auto& clause : EffectiveClauses()) {
    bool admitted =
        std::any_of(clause.begin(), clause.end(), [&](const std::string& p) { return Admits(p, tool, arguments); });
    if (!admitted) return false;
  }
  return true;
}

ToolScope ToolScope::Intersect(const ToolScope& other) const {
  ToolScope out;
  out.clauses_ = EffectiveClauses();
  // EffectiveClauses returns fresh copies, so moving from them leaves `other` untouched.
  for (auto& clause : other.EffectiveClauses()) out.clauses_.push_back(std::move(clause));
  std::vector<std::string> patterns = patterns_;
  patterns.insert(patterns.end(), other.patterns_.begin(), other.patterns_.end());
  // Once clauses_ is filled, the merged patterns no longer decide anything; matching them directly
  // would widen the scope to a union.
  out.patterns_ = UniqueStrings(patterns);
  out.resource_root_ = other.resource_root_.empty() ? resource_root_ : other.resource_root_;
  out.restricted_ = !out.clauses_.empty();
  return out;
}

std::string NormalizeToolName(std::string_view pattern) {
  std::string_view text = i18n::TrimSpace(pattern);
  const std::size_t open = text.find('(');
  std::string_view name = text.substr(0, open);
  std::string_view suffix = open == std::string_view::npos ? std::string_view() : text.substr(open);
  const std::string lowered = i18n::ToLowerASCII(name);
  for (const Alias& alias : kAliases) {
    // Only the name is replaced; the constraint keeps its case and inner blanks.
    if (lowered == alias.written) return std::string(alias.canonical) + std::string(suffix);
  }
  return std::string(text);
}

std::pair<std::string, std::string> SplitToolConstraint(std::string_view pattern) {
  const std::size_t open = pattern.find('(');
  if (open == std::string_view::npos || !pattern.ends_with(')')) return {std::string(pattern), {}};
  // The constraint runs from the first '(' to the final ')'. For "shell(ls)" open is 5 and the
  // size 9, leaving 9 - 5 - 2 = 2 characters, "ls".
  return {std::string(pattern.substr(0, open)), std::string(pattern.substr(open + 1, pattern.size() - open - 2))};
}

std::optional<std::string> CanonicalConstrainedPath(std::string_view path) {
  std::string text(i18n::TrimSpace(path));
  std::replace(text.begin(), text.end(), '\\', '/');
  if (text.empty() || text.find('\0') != std::string::npos) return std::nullopt;
  // These views point into `text`, which must not change from here on.
  std::vector<std::string_view> kept;
  std::string_view rest = text;
  while (true) {
    const std::size_t slash = rest.find('/');
    std::string_view segment = rest.substr(0, slash);
    // Refused, not collapsed: with links on disk, "a/../b" need not mean "b".
    if (segment == "..") return std::nullopt;
    if (!segment.empty() && segment != ".") kept.push_back(segment);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  std::string out = text.starts_with('/') ? "/" : "";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '/';
    out += kept[i];
  }
  return out.empty() ? "." : out;
}

bool SafeConstrainedShell(std::string_view command) {
  if (i18n::TrimSpace(command).empty()) return false;
  // The explicit length of 10 is needed because the set begins with a NUL, which would otherwise
  // end the string.
  if (command.find_first_of(std::string_view("\0\r\n;&|`<>$", 10)) != std::string_view::npos) return false;
  return !HasControl(command);
}

std::optional<std::string> ValidateAllowedTool(std::string_view entry) {
  if (entry.empty()) return "allowed-tools entries cannot be empty";
  if (HasControl(entry)) return "allowed-tools entries cannot contain control characters";
  const std::string quoted = i18n::Quote(entry);
  const std::size_t open = entry.find('(');
  if (!ValidToolName(i18n::TrimSpace(entry.substr(0, open)))) {
    return i18n::Format("allowed-tools entry %s has an invalid tool name", quoted);
  }
  const auto opens = std::count(entry.begin(), entry.end(), '(');
  const auto closes = std::count(entry.begin(), entry.end(), ')');
  if (opens == 0 && closes == 0) return std::nullopt;
  if (opens != 1 || closes != 1 || !entry.ends_with(')') || entry.starts_with('(')) {
    return i18n::Format("allowed-tools entry %s has an invalid constraint", quoted);
  }
  if (i18n::TrimSpace(SplitToolConstraint(entry).second).empty()) {
    return i18n::Format("allowed-tools entry %s has an empty constraint", quoted);
  }
  // Normalising first sends "Bash(...)" through the command rule; any name other than "shell" has
  // its constraint checked as a path.
  auto [name, constraint] = SplitToolConstraint(NormalizeToolName(entry));
  if (name == "shell") {
    if (!SafeConstrainedShell(constraint)) {
      return i18n::Format("allowed-tools entry %s has an unsafe shell constraint", quoted);
    }
  } else if (!CanonicalConstrainedPath(constraint)) {
    return i18n::Format("allowed-tools entry %s has an unsafe path constraint", quoted);
  }
  return std::nullopt;
}

std::optional<std::string> ValidateToolPattern(std::string_view entry) {
  return ValidateAllowedTool(i18n::TrimSpace(entry));
}

std::vector<std::string> SplitAllowedTools(std::string_view text) {
  std::vector<std::string> out;
  std::string current;
  // Separators count only at depth 0, so "Bash(git log:*)" stays whole. An unclosed '(' pulls the
  // rest of the text into one entry, and a stray ')' cannot push the depth below zero.
  int depth = 0;
  auto finish = [&] {
    std::string_view trimmed = i18n::TrimSpace(current);
    if (!trimmed.empty()) out.emplace_back(trimmed);
    current.clear();
  };
  for (char c : text) {
    if (c == '(') ++depth;
    if (c == ')' && depth > 0) --depth;
    if (depth == 0 && (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',')) {
      finish();
      continue;
    }
    current += c;
  }
  // The last entry has no separator after it, so it is flushed here.
  finish();
  return out;
}

std::vector<std::string> UniqueStrings(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  for (const std::string& item : items) {
    std::string trimmed(i18n::TrimSpace(item));
    if (trimmed.empty() || std::find(out.begin(), out.end(), trimmed) != out.end()) continue;
    out.push_back(std::move(trimmed));
  }
  return out;
}

}  // namespace pelk::toolscope
