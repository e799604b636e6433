#pragma once
// Project slash commands: Markdown files in the workspace's .pelk/commands.
// Typing "/NAME arguments" runs the file's body as the request, with
// $ARGUMENTS replaced, optionally under a tool scope and with its own model
// for that turn. The files have a small frontmatter of "key: value" lines,
// read here by a parser of its own (no YAML). Everything read from the
// workspace goes through a held directory handle and is bounded.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errdefs/errdefs.hpp"
#include "toolscope/toolscope.hpp"

namespace pelk::customcmd {

/// The kinds of this module's plain errors (Error::kind), which callers test.
inline constexpr std::string_view kInvalid = "invalid custom command";
inline constexpr std::string_view kNotFound = "custom command not found";
inline constexpr std::string_view kReadFailed = "custom command read failed";

inline constexpr std::size_t kMaxEntries = 4096;
inline constexpr std::size_t kMaxFileBytes = 1'048'576;
inline constexpr std::size_t kMaxFrontmatterBytes = 65'536;

/// One valid command. A plain value.
struct Command {
  std::string name;  ///< the file name without its extension; kebab-case
  std::string description;
  std::string argument_hint;
  std::vector<std::string> allowed_tools;  ///< as written, validated, without repeats
  bool has_allowed_tools = false;
  std::string model;  ///< empty: the session's model
  std::string body;   ///< trimmed, never empty
  std::string path;   ///< absolute
};

/// The commands of a workspace, and the files rejected. Built once, then
/// only read: safe from any thread.
class Catalog {
 public:
  /// The command named `name` (trimmed, one leading "/" removed; exact and
  /// case-sensitive); a kNotFound error naming it otherwise.
  [[nodiscard]] Result<Command> Get(std::string_view name) const;
  /// All commands sorted by name.
  [[nodiscard]] std::vector<Command> List() const;
  /// One error per rejected file, in name order.
  [[nodiscard]] const std::vector<Error>& Problems() const { return problems_; }

 private:
  friend Result<Catalog> Discover(const std::string& workspace_root);
  std::map<std::string, Command, std::less<>> by_name_;
  std::vector<Error> problems_;
};

/// Reads the commands of `workspace_root`/.pelk/commands. A missing .pelk or
/// commands directory is an empty catalogue; a failure of the directory
/// itself (unreadable, a link, more than 4,096 entries) is an error; a bad
/// file is a problem in the catalogue.
[[nodiscard]] Result<Catalog> Discover(const std::string& workspace_root);

/// Parses the text of one command file at the absolute `path`.
[[nodiscard]] Result<Command> ParseCommand(std::string_view text, const std::string& path);

/// The request a command line runs: a header line naming the command, an
/// empty line, then the body with mentions protected and every $ARGUMENTS
/// replaced by the trimmed arguments.
[[nodiscard]] std::string Request(const Command& command, std::string_view arguments);
/// The scope a command runs under: its entries exactly as written (no alias
/// mapping), when it has allowed-tools.
[[nodiscard]] std::optional<toolscope::ToolScope> Scope(const Command& command);

}  // namespace pelk::customcmd
