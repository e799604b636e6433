#pragma once
// The user configuration (config.json in the user's configuration directory),
// its PELK_* environment overrides, and the effort and web-search values.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "errdefs/errdefs.hpp"

namespace pelk::config {

/// The model requested when none is configured.
inline constexpr std::string_view kDefaultModel = "pelk";
/// Every API token of the service begins with this.
inline constexpr std::string_view kTokenPrefix = "ts_";
/// The longer prefix of organisation tokens: their runs fetch and apply the
/// organisation's policy.
inline constexpr std::string_view kOrgTokenPrefix = "ts_o_";
/// Where users create API tokens.
inline constexpr std::string_view kTokenPage = "https://my.tessoly.dev/account/tokens";
/// The service base URL used when none is configured (a build setting).
[[nodiscard]] std::string_view DefaultBaseURL();

/// The in-memory configuration. Values from the environment are used for the
/// run but never written back.
struct Config {
  std::string token;
  std::string base_url;
  std::string language;
  std::string model;
  std::string reasoning_effort;
  std::string web_search;
  bool show_reasoning = false;
  std::string theme;
  /// The shell sandbox: "workspace-write", "read-only", "off", or empty for
  /// the default. Checked when loaded.
  std::string sandbox;
  /// Further absolute directories sandboxed commands may change.
  std::vector<std::string> sandbox_writable_roots;
  /// Outgoing TCP allowed to sandboxed commands; unset means allowed.
  std::optional<bool> sandbox_network;
  /// Checkpoints before the agent's changes (/undo); unset means on.
  std::optional<bool> checkpoints;
  /// The `mcpServers` section as JSON text, kept whole so that a save never
  /// loses it, and the `hooks` section as JSON text in its own encoding (see
  /// Save). Empty: absent.
  std::string mcp_servers_json;
  std::string hooks_json;

  /// The six overridable values as the file holds them.
  struct DiskValues {
    std::string token, base_url, language, model, reasoning_effort, theme;
  } disk;
  /// JSON keys whose value came from the environment for this process.
  std::set<std::string, std::less<>> environment;

  [[nodiscard]] bool EnvironmentOverride(std::string_view key) const { return environment.contains(key); }
  [[nodiscard]] bool ThemeFromEnvironment() const { return EnvironmentOverride("theme"); }
  void SetPersistedToken(std::string value);
  void ClearPersistedToken();
  void SetPersistedTheme(std::string value);
};

/// The configuration directory (…/pelk-code), created 0700 when missing.
[[nodiscard]] Result<std::string> Dir();
/// The state directory (…/pelk-code/state), created 0700 when missing.
[[nodiscard]] Result<std::string> DataDir();

/// Reads config.json (a missing file is an empty one), applies the PELK_*
/// overrides and the defaults, and normalises effort and web search. Errors:
/// CODE1-0002 for an unreadable file or a key of the wrong type, the hooks
/// section included; CODE1-0040 and CODE1-0041 for bad effort and web search.
[[nodiscard]] Result<Config> Load();
/// Writes the configuration atomically (mode 0600), with the file's own values
/// for every setting the environment overrides and without the defaults. The
/// hooks section is always written, in its own encoding: empty phase lists
/// left out; in each hook `name`, `command` and `enabled` always, an empty
/// `tool`, a zero `timeout_seconds` and a false `block_on_failure` left out.
[[nodiscard]] Result<void> Save(Config& cfg);

/// Trimmed, lower-cased; "plan", "default" and "auto" become empty. Invalid
/// values fail with CODE1-0040.
[[nodiscard]] Result<std::string> NormalizeEffort(std::string_view value, bool empty_allowed = true);
/// Trimmed, lower-cased; empty, "off", "auto" or "on". Invalid values fail with
/// CODE1-0041.
[[nodiscard]] Result<std::string> NormalizeWebSearch(std::string_view value);

}  // namespace pelk::config
