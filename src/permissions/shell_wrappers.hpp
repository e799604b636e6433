#pragma once
// The shell reader's program table: which programs start another program
// (wrappers) and how their options are written, which are shells, which git
// settings, git options and environment variables hold a command. Data the
// grammar (shell_grammar.cpp) consults; a program added here is looked through
// without a change to the grammar. Internal to pelk_permissions.

#include <array>
#include <cstddef>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "permissions/shell_analysis.hpp"

namespace pelk::permissions::shell {

/// How a wrapper's options are written.
struct WrapperOptions {
  std::string_view with_value;  ///< short options that take a value
  std::initializer_list<std::string_view> long_with_value;
  bool assignments = false;  ///< NAME=value words may come before the program
  int operands = 0;          ///< plain arguments before the program
  int leading_operands = 0;  ///< plain arguments before the options (setarch ARCH -R …)
};

/// A program that runs the program named after its own options.
struct WrapperSpec {
  std::string_view name;
  WrapperOptions options;
};

/// The wrapper called `name` (a base name), or nullptr when it is none.
[[nodiscard]] const WrapperSpec* FindWrapper(std::string_view name);

/// The options of `watch` and `flock`, which run a command they are given.
extern const WrapperOptions kWatchOptions;
extern const WrapperOptions kFlockOptions;

/// The index of the first word after the options, assignments and operands
/// that start at `i`, read as `o` describes them.
[[nodiscard]] std::size_t SkipOptions(const std::vector<ShellWord>& words, std::size_t i, const WrapperOptions& o);
/// True when a short-option word (a cluster such as -xvf) holds `c`.
[[nodiscard]] bool ClusterHas(const ShellWord& w, char c);

/// The names of shells whose -c string and standard input are code.
[[nodiscard]] bool IsShell(std::string_view name);
/// Programs that only print or look up their operands (echo, grep, man …):
/// a command line among them is text, not something they run.
[[nodiscard]] bool OnlyShowsOperands(std::string_view name);
/// Programs worth a look when they appear among another program's operands:
/// the ones that remove, overwrite or run things.
[[nodiscard]] bool IsNotableProgram(std::string_view name);
/// A path that names standard input ("-", /dev/stdin …).
[[nodiscard]] bool IsStdinPath(std::string_view path);
/// Environment variables whose value is a command some program runs.
[[nodiscard]] bool IsCodeVariable(std::string_view name);

/// What a git configuration key holds.
enum class Setting { kPlain, kCode, kAlias, kInclude };
/// The kind of a git configuration key (lower case).
[[nodiscard]] Setting GitSettingKind(std::string_view key);

/// git's global options (before the sub-command) that take a value.
inline constexpr std::array<std::string_view, 7> kGitGlobalWithValue = {
    "-C", "-c", "--git-dir", "--work-tree", "--namespace", "--super-prefix", "--config-env"};
/// Options of git sub-commands whose value is a command (--filter only for
/// filter-repo).
inline constexpr std::array<std::string_view, 12> kGitCodeOptions = {
    "--receive-pack", "--upload-pack",   "--exec",       "--extcmd",        "--tree-filter",     "--index-filter",
    "--msg-filter",   "--commit-filter", "--env-filter", "--parent-filter", "--tag-name-filter", "--filter"};
/// Options of `git config` that take a value.
inline constexpr std::array<std::string_view, 8> kGitConfigWithValue = {"-f",        "--file",    "--blob",  "--type",
                                                                        "--default", "--comment", "--value", "--url"};

}  // namespace pelk::permissions::shell
