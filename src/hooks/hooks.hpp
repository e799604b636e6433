#pragma once
// Tool hooks: commands the user configures to run before and after tool use.
// A blocking pre-use hook that fails stops the tool call.

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errdefs/errdefs.hpp"

namespace pelk::hooks {

enum class Phase { kPreToolUse, kPostToolUse };
/// "pre_tool_use" or "post_tool_use".
[[nodiscard]] std::string_view PhaseName(Phase phase);

/// The kind of every error this module makes about the configuration.
inline constexpr std::string_view kInvalid = "hooks.invalid";
/// The longest a hook may run, in seconds; 0 in a definition means 120.
inline constexpr std::int64_t kMaxTimeoutSeconds = 600;
inline constexpr std::int64_t kDefaultTimeoutSeconds = 120;

/// One configured hook.
struct Definition {
  std::string name;
  std::string tool;  ///< a tool-name pattern; empty means every tool
  std::string command;
  bool enabled = false;  ///< only enabled hooks run
  std::int64_t timeout_seconds = 0;
  bool block_on_failure = false;  ///< a failing pre-use hook stops the call
};

/// The `hooks` section of the user configuration.
struct Config {
  std::vector<Definition> pre_tool_use;
  std::vector<Definition> post_tool_use;

  /// The first bad definition, as "invalid hook configuration: <phase> hook
  /// <n>: <reason>" with kind kInvalid.
  [[nodiscard]] Result<void> Validate() const;
  /// The enabled definitions of `phase` whose pattern matches the whole tool
  /// name, in list order; the section is validated first.
  [[nodiscard]] Result<std::vector<Definition>> Select(Phase phase, std::string_view tool) const;
};

/// The section from its JSON text (the `hooks` value of config.json). Unknown
/// keys are refused; errors have kind kInvalid.
[[nodiscard]] Result<Config> Decode(std::string_view json);

/// What a runner gives back for one command.
struct RunOutput {
  std::string output;
  int exit_code = 0;
  std::optional<Error> error;
};
/// Runs one command line in a directory until it ends or `stop` fires.
using Runner = std::function<RunOutput(std::stop_token stop, const std::string& dir, const std::string& command)>;
/// The shell runner of the process-tree module: bash -c (or sh -c), standard output
/// and error combined and bounded, the whole tree ended on `stop`, the
/// environment without PELK_API_KEY.
[[nodiscard]] Runner ShellRunner();

/// What one hook run gave.
struct HookResult {
  std::string name;
  Phase phase = Phase::kPreToolUse;
  std::string output;
  bool output_truncated = false;
  int exit_code = 0;
  std::chrono::nanoseconds elapsed{0};
  std::optional<Error> error;
  bool blocking = false;  ///< a pre-use hook with block_on_failure
  [[nodiscard]] bool ok() const { return !error && exit_code == 0; }
};

struct Execution {
  std::vector<HookResult> results;
  bool blocked = false;  ///< a blocking hook failed; later hooks did not run
};

/// Runs the selected hooks of `phase` for `tool` in order, each with its own
/// time limit derived from `stop`; stops at the first blocking failure.
[[nodiscard]] Result<Execution> Execute(const Config& config, Phase phase, std::string_view tool, std::stop_token stop,
                                        const std::string& dir, const Runner& runner);

/// Hook output as shown: invalid UTF-8 repaired, trailing CR and LF removed;
/// over 102,400 bytes, the first 81,920 and last 20,480 around "\n…\n", cut on
/// character boundaries. The flag says it was cut.
[[nodiscard]] std::pair<std::string, bool> CapOutput(std::string_view text);

/// Whether `pattern` matches the whole `name`: '*' any run of characters but
/// '/', '?' one such character, "[...]" a class with ranges and '^' negation,
/// '\' escapes. nullopt for a malformed pattern (an unclosed class, a
/// trailing backslash).
[[nodiscard]] std::optional<bool> MatchPattern(std::string_view pattern, std::string_view name);

/// Everything an agent needs to run hooks; shared by every agent of the
/// process, sub-agents included.
struct Hooks {
  Config config;
  Runner runner;
  std::string workdir;  ///< the workspace root
};

}  // namespace pelk::hooks
