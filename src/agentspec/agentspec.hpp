#pragma once
// Project agents: Markdown files in the workspace's .pelk/agents directory
// that describe specialised sub-agents. Discovery keeps only names,
// descriptions and tool lists, reading a bounded amount through a directory
// handle that a changing workspace cannot redirect; the instructions are read
// again only when an agent is selected, and can only narrow its tools.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "errdefs/errdefs.hpp"
#include "toolscope/toolscope.hpp"

namespace pelk::agentspec {

/// The kinds of this module's errors (Error::kind); each error's message is
/// "<kind>: <path>: <detail>".
namespace kind {
/// A file or directory that breaks the format or the rules; from Discover,
/// Select and the problems of a catalogue.
inline constexpr std::string_view kInvalid = "invalid custom agent";
/// No agent of that name; from Get and Select.
inline constexpr std::string_view kNotFound = "custom agent not found";
/// The file system refused a read; from Discover and Select.
inline constexpr std::string_view kReadFailed = "custom agent read failed";
}  // namespace kind

inline constexpr std::size_t kMaxEntries = 4096;
inline constexpr std::size_t kMaxFiles = 128;
inline constexpr std::size_t kMaxFileBytes = 65'536;
inline constexpr std::size_t kMaxListingBytes = 65'536;
inline constexpr std::size_t kMaxDescription = 1024;

/// What discovery keeps of one valid file.
struct Metadata {
  std::string name;  ///< the file name without ".md"
  std::string description;
  std::vector<std::string> allowed_tools;  ///< as written, validated and de-duplicated
  bool has_allowed_tools = false;
  std::string path;  ///< the resolved workspace root, ".pelk/agents" and the file name
};

/// An agent read again at selection, with its instructions.
struct Definition : Metadata {
  std::string instructions;  ///< the trimmed body
};

/// What the frontmatter of one file says.
struct Frontmatter {
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::vector<std::string>> allowed_tools;  ///< absent: no key
};

/// Decodes one frontmatter document strictly: a single YAML document holding
/// a mapping of `name`, `description` and `allowed-tools` (a string split as
/// a skill's, or a list of strings), each at most once, no other key, no
/// non-string scalar where a string is wanted, no NUL. The error's message is
/// the detail the catalogue reports after "invalid frontmatter: ".
[[nodiscard]] Result<Frontmatter> DecodeFrontmatter(std::string_view yaml);

/// The agents of one workspace. Built once, then only read; Select opens the
/// directory again on every call. Thread-safe for reading.
class Catalog {
 public:
  /// An empty catalogue.
  Catalog() = default;

  /// Reads the workspace's .pelk/agents. A missing .pelk or .pelk/agents is an
  /// empty catalogue; a directory that cannot be opened safely, more than
  /// 4,096 entries, more than 128 agent files or more than 64 KiB of listed
  /// metadata fail the whole discovery; a bad file becomes a problem.
  [[nodiscard]] static Result<Catalog> Discover(const std::string& workspace_root);

  /// Every agent, sorted by name.
  [[nodiscard]] std::vector<Metadata> List() const;
  /// The agent named `name` (trimmed, lower-cased), else kind::kNotFound.
  [[nodiscard]] Result<Metadata> Get(std::string_view name) const;
  /// Reads the agent's file again, with its instructions.
  [[nodiscard]] Result<Definition> Select(std::string_view name) const;
  /// "- name: description" per agent, joined by line feeds; empty without any.
  [[nodiscard]] std::string PromptListing() const;
  [[nodiscard]] const std::vector<Error>& Problems() const { return problems_; }
  [[nodiscard]] const std::vector<std::string>& ProblemPaths() const { return problem_paths_; }
  [[nodiscard]] bool empty() const { return agents_.empty(); }

 private:
  std::vector<Metadata> agents_;  // sorted by name
  std::vector<Error> problems_;
  std::vector<std::string> problem_paths_;
  std::string root_;
};

/// `current` narrowed by the definition: its tools when it lists any (none
/// when its list is empty), else `defaults`. `current`'s resource root stays.
[[nodiscard]] toolscope::ToolScope Narrow(const Definition& def, const toolscope::ToolScope& current,
                                          std::span<const std::string_view> defaults);

}  // namespace pelk::agentspec
