#pragma once
// MCP server configuration: the server record, the global table (the
// `mcpServers` section of config.json) merged with the project's
// .pelk/mcp.json, the rules every server passes before it is contacted, and
// the descriptions shown to the user, which never reveal a secret value.

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errdefs/errdefs.hpp"

namespace pelk::mcp {

/// One server. Either a standard-I/O server (`command` set) or an HTTP server
/// (`url` set); the rules below refuse both and neither.
struct ServerConfig {
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::string url;
  std::map<std::string, std::string> headers;

  bool operator==(const ServerConfig&) const = default;
};

/// Servers by name, in ascending byte order of the names.
using ServerTable = std::map<std::string, ServerConfig>;

enum class Source { kGlobal, kProject };

/// "global" or "project".
[[nodiscard]] std::string_view SourceName(Source source);

/// One entry of the merged list.
struct ConfiguredServer {
  std::string name;
  ServerConfig config;
  Source source = Source::kGlobal;
  /// A project server that replaces a global server of the same name.
  bool overrides_global = false;
};

/// The largest project file read, in bytes.
inline constexpr std::size_t kMaxProjectFileBytes = 1048576;

/// Decodes a server table from JSON text (the `mcpServers` object; empty text
/// is the empty table). Missing and null keys are empty; a key of the wrong
/// type fails with a plain error. Unknown keys are ignored.
[[nodiscard]] Result<ServerTable> ParseServerTable(std::string_view json_text);
/// The JSON text of one server, with empty keys omitted.
[[nodiscard]] std::string EncodeServer(const ServerConfig& config);

/// The server-name rule; CODE1-0020 (mcp.invalid_name) when broken.
[[nodiscard]] Result<void> ValidateName(std::string_view name);

/// The global servers and those of `workspace`/.pelk/mcp.json (read confined
/// to the workspace, never through a link), a project server replacing a
/// global one of the same name; sorted by name. A missing .pelk or file means
/// no project servers. Errors: CODE1-0020 with config.read_failed (the file
/// cannot be read) or mcp.project_corrupt (unsafe, too large, not the
/// expected JSON).
[[nodiscard]] Result<std::vector<ConfiguredServer>> LoadConfigured(const ServerTable& global,
                                                                   std::string_view workspace);

/// Checks the transport rules and expands variable references (from our
/// environment). Errors: CODE1-0020 with mcp.invalid_name, mcp.invalid_config
/// or mcp.env_missing.
[[nodiscard]] Result<ServerConfig> ResolveConfig(std::string_view name, const ServerConfig& config);

/// A project server may use variable references only in `env` and `headers`
/// values: it cannot choose the program or the address from the user's
/// environment. CODE1-0020 (mcp.invalid_config) otherwise.
[[nodiscard]] Result<void> ValidateProjectInterpolation(std::string_view name, const ServerConfig& config);

/// `text` with every ${NAME} replaced by the environment variable NAME (an
/// empty value counts as defined). CODE1-0020 (mcp.env_missing) naming the
/// server and the first undefined variable.
[[nodiscard]] Result<std::string> Expand(std::string_view server, std::string_view text);

/// localhost, *.localhost, 127.0.0.0/8 and ::1 (by address, never by name
/// resolution); one trailing dot and letter case do not matter.
[[nodiscard]] bool IsLoopbackHost(std::string_view host);

/// The one-line description: the executable and the numbers of arguments
/// and environment values, or the URL's scheme, host and port and the number
/// of headers. Never a secret value. The executable is cut as SafeLabel cuts,
/// or with `whole` shown whole as WholeLabel shows it (for a question).
[[nodiscard]] std::string SafeDescription(const ServerConfig& config, bool whole = false);

/// Trimmed, control characters replaced by U+FFFD, cut to 120 characters
/// followed by "…"; "?" when empty.
[[nodiscard]] std::string SafeLabel(std::string_view text);

/// `text` whole, however long, for a question the user answers: what the
/// user reads is what runs. Nothing is cut or trimmed. A single plain space
/// stays; a run of them shows as "␣" each, or "␣×<n>" from four on. Tabs and
/// line feeds show as "⇥" and "↵"; every other character a terminal would
/// not show (controls, other spaces, bidirectional and zero-width format
/// characters) as "⟨U+XXXX⟩", an invalid byte as "⟨0xXX⟩", runs of the same
/// one counted like spaces. Safe for the terminal; the caller wraps.
[[nodiscard]] std::string WholeLabel(std::string_view text);

/// The keys of `env` and of `headers`, each sorted; never their values.
struct SecretKeyLists {
  std::vector<std::string> environment;
  std::vector<std::string> headers;
};
[[nodiscard]] SecretKeyLists SecretKeys(const ServerConfig& config);

/// Every distinct variable referenced in `command`, `url`, `args` and the
/// values of `env` and `headers`, sorted.
[[nodiscard]] std::vector<std::string> InterpolationKeys(const ServerConfig& config);

/// The web addresses found in `args`, without user information, query and
/// fragment, as safe labels, de-duplicated and sorted.
[[nodiscard]] std::vector<std::string> ProjectDestinations(const ServerConfig& config);

/// `pelk mcp add` arguments: NAME, then --env KEY=VALUE, --header KEY=VALUE,
/// --url URL and `-- COMMAND ARG…` in any order. Usage errors are CODE1-0001
/// (mcp.add_usage); a bad name or an HTTP configuration that could never be
/// valid are CODE1-0020. Values are stored as given, references unexpanded.
[[nodiscard]] Result<std::pair<std::string, ServerConfig>> ParseAddArgs(const std::vector<std::string>& args);

/// What the interface shows about one configured server. The manager fills
/// the connection fields; the configuration alone gives the others.
struct Status {
  std::string name;  ///< mcp.invalid_server_name for a name that breaks the rule
  Source source = Source::kGlobal;
  std::string description;
  bool connected = false;
  std::vector<std::string> tool_names;
  std::string error;  ///< already made safe; empty when none
  std::vector<std::string> environment_keys;
  std::vector<std::string> header_keys;
};

/// The configuration part of a server's status.
[[nodiscard]] Status ConfiguredStatus(const ConfiguredServer& server);

/// "name · source · description" (mcp.configured_summary).
[[nodiscard]] std::string FormatConfigured(const Status& status);

}  // namespace pelk::mcp
