#pragma once
// Agent Skills: directories holding a SKILL.md (YAML frontmatter, then
// Markdown instructions). This module finds them in their roots, validates
// their metadata, keeps them in a catalogue by name, lists them for the
// system prompt, installs and removes the user's global ones, and turns one
// into the text the model reads when it is invoked.
//
// Everything under a workspace is opened through a held directory handle
// that no link or ".." leads out of; everything else is opened without
// following a link and checked to be the file that was examined.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errdefs/errdefs.hpp"
#include "toolscope/toolscope.hpp"
#include "yaml/yaml.hpp"

namespace pelk::skills {

/// Where a skill came from.
enum class Source : std::uint8_t { kBundled, kGlobal, kProject };

/// "bundled", "global" or "project".
[[nodiscard]] std::string_view SourceName(Source source);
/// The label shown for a source, in the interface language.
[[nodiscard]] std::string SourceLabel(Source source);

/// A directory whose sub-directories are skills.
struct Root {
  std::string dir;
  Source source = Source::kGlobal;
};

/// One validated skill. A plain value: copies are deep.
struct Skill {
  std::string name;  ///< equal to the name of its directory
  std::string description;
  std::string license;
  std::string compatibility;
  std::vector<std::string> allowed_tools;  ///< as written, validated, without repeats
  bool has_allowed_tools = false;          ///< the key is present, even with no entry
  /// The `metadata` mapping, nested mappings and lists kept, in order.
  std::vector<std::pair<std::string, yaml::Value>> metadata;
  bool subagent = false;  ///< runs in an isolated sub-agent
  std::string dir;        ///< the directory holding SKILL.md
  std::string path;       ///< the absolute path of SKILL.md
  Source source = Source::kGlobal;
};

/// Skills by name. Built once, then only read: safe from any thread.
class Catalog {
 public:
  /// Stores `skill`, replacing one of the same name.
  void Put(Skill skill);
  /// All skills sorted by name (byte order).
  [[nodiscard]] std::vector<Skill> List() const;
  /// The skill named `name` (trimmed and lower-cased first); CODE1-0031
  /// (skills.not_found) with the lower-cased name.
  [[nodiscard]] Result<Skill> Get(std::string_view name) const;
  [[nodiscard]] std::size_t size() const { return by_name_.size(); }
  [[nodiscard]] bool empty() const { return by_name_.empty(); }

 private:
  std::map<std::string, Skill, std::less<>> by_name_;
};

/// The roots, in order of increasing precedence: each non-blank extra
/// directory ("bundled"), then `config_dir`/skills ("global") when the
/// configuration directory is not blank, then `workspace_root`/.pelk/skills
/// ("project") when the workspace root is not blank.
[[nodiscard]] std::vector<Root> Roots(std::string_view config_dir, std::string_view workspace_root,
                                      const std::vector<std::string>& extra = {});

/// What lenient discovery found.
struct Discovery {
  Catalog catalog;
  std::vector<Error> problems;  ///< one coded error per skill left out
};
/// Finds the skills of `roots`; a later root's skill replaces an earlier
/// one of the same name. Never fails as a whole: an unreadable or invalid
/// skill is one problem and is left out. Only frontmatters are read.
[[nodiscard]] Discovery DiscoverLenient(const std::vector<Root>& roots);

/// Reads and validates the frontmatter of the SKILL.md at `path` (only the
/// frontmatter is read). Errors: CODE1-0030 and CODE1-0033 skills.* codes.
[[nodiscard]] Result<Skill> Parse(const std::string& path, Source source);

/// A skill read afresh for use, with its instructions.
struct Invocation {
  Skill skill;
  std::string body;  ///< trimmed, never empty
};

/// Parse, then Invoke on a catalogue of that skill alone, so the body and the
/// size limit are checked too.
[[nodiscard]] Result<Invocation> Validate(const std::string& path, Source source);

/// Re-reads the named skill whole (at most 2 MiB) and validates it again.
/// Errors: skills.not_found, skills.too_large, skills.changed_name (the
/// name in the file changed since discovery), skills.body_required, and the
/// reading errors of Parse.
[[nodiscard]] Result<Invocation> Invoke(const Catalog& catalog, std::string_view name);

/// The text the model reads for an invoked skill: its name, directory,
/// requirements, execution mode, allowed tools, then the instructions.
[[nodiscard]] std::string Content(const Invocation& invocation);
/// The request text of a slash invocation: the protected Content, then the
/// user's trimmed arguments when there are any; for a sub-agent skill, the
/// marker line in front.
[[nodiscard]] std::string Prompt(const Invocation& invocation, std::string_view arguments);
/// The tool scope the skill runs under: restricted exactly when it has
/// allowed-tools (aliases normalised), its directory as resource root.
[[nodiscard]] toolscope::ToolScope Scope(const Invocation& invocation);
/// The allowed-tools entries with aliases normalised and repeats dropped.
[[nodiscard]] std::vector<std::string> NormalizedTools(const Skill& skill);
/// What the user confirms before a skill is delegated: its name, then the
/// tool scope the sub-agent gets.
[[nodiscard]] std::string DelegationPreview(const Invocation& invocation);

/// `text` with a backslash before every "@" that starts it or follows white
/// space, so mention expansion leaves generated text alone.
[[nodiscard]] std::string ProtectGeneratedText(std::string_view text);

/// The six-line block `pelk skill info` prints.
[[nodiscard]] std::string Describe(const Skill& skill);

/// The skills listing of the system prompt, one "- name: description" line
/// per skill, without a final line feed; empty for an empty catalogue.
[[nodiscard]] std::string PromptListing(const Catalog& catalog);

/// The most bytes the skills paragraph (its heading and hint included) adds
/// to the system prompt.
inline constexpr std::size_t kListingBudget = std::size_t{16} * 1024;
/// PromptListing kept small enough that its paragraph stays within `budget`
/// bytes: descriptions are shortened first (all to the same length), then
/// names listed alone, then the tail of the list left out with a count.
struct BoundedListing {
  std::string text;           ///< the listing; empty for an empty catalogue
  std::size_t shortened = 0;  ///< skills not listed with their whole description
};
[[nodiscard]] BoundedListing BoundedPromptListing(const Catalog& catalog, std::size_t budget = kListingBudget);

/// Installs the skill at `source` (a skill directory, or its SKILL.md) as
/// `destination`/NAME. Leaves nothing behind on failure: the copy is made in
/// a temporary directory there, renamed into place, then validated again.
[[nodiscard]] Result<Skill> Add(std::string_view source, const std::string& destination);
/// Removes the installed skill `name` from `destination`.
[[nodiscard]] Result<void> Remove(std::string_view name, const std::string& destination);

/// Runs a skill marked for sub-agents: the summary of the sub-agent's work.
using Delegate =
    std::function<Result<std::string>(std::stop_token stop, const Invocation& invocation, const std::string& request)>;

/// True for a valid skill name: lower-case letters and digits in groups
/// joined by single hyphens, at most 64 characters.
[[nodiscard]] bool ValidName(std::string_view name);

}  // namespace pelk::skills
