#pragma once
// The MCP manager: every configured server of one run, their tools discovered
// in parallel and offered to the model as ordinary tools under qualified
// names, the trust gate for project servers, and the removal of each server's
// credentials from everything that crosses the server boundary (names,
// descriptions, schemas, previews, results and errors).

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "errdefs/errdefs.hpp"
#include "mcp/config.hpp"
#include "mcp/rpc.hpp"
#include "tools/tools.hpp"

namespace pelk::mcp {

/// The most MCP tools offered at once, over all servers.
inline constexpr std::size_t kMaxOfferedTools = 96;
/// The longest qualified tool name, in bytes.
inline constexpr std::size_t kMaxQualifiedNameBytes = 64;
/// The longest argument preview and tool result, in bytes.
inline constexpr std::size_t kMaxPreviewBytes = 8192;
inline constexpr std::size_t kMaxResultBytes = 1048576;
/// What replaces a secret value.
inline constexpr std::string_view kRedacted = "[redacted]";
/// What ends a cut text (19 bytes).
inline constexpr std::string_view kTruncationMark = "\n[output truncated]";
/// Time allowed for connecting to a server and listing its tools, and for one call.
inline constexpr std::chrono::seconds kConnectTimeout{5};
inline constexpr std::chrono::seconds kCallTimeout{60};

/// The values of one server's configuration that must never leave the server
/// boundary, longest first, and whether a credential was too short to be
/// removed reliably (a server with one is not offered).
struct SecretProfile {
  std::vector<std::string> secrets;
  bool weak = false;
};

/// The profile of a server from its configuration as written and as resolved
/// (they are the same when resolution failed): env and header values (and the
/// token after "Bearer "), the values of variables the configuration
/// references, and the URL's query values. Values of more than 3 characters
/// are secrets; a shorter non-empty one sets `weak` only when its name (the
/// environment key, header, variable or query parameter) looks sensitive.
[[nodiscard]] SecretProfile BuildSecretProfile(const ServerConfig& configured, const ServerConfig& resolved);

/// An environment key, header or parameter name that usually holds a credential.
[[nodiscard]] bool SensitiveEnvironmentKey(std::string_view key);
/// A tool argument name whose value is never shown in a preview.
[[nodiscard]] bool SensitiveArgumentKey(std::string_view key);

/// `text` with every secret of `profile` replaced by kRedacted, longest first.
[[nodiscard]] std::string RemoveSecrets(std::string_view text, const SecretProfile& profile);

/// The tool's name, or "redacted-" and 8 hexadecimal digits of its digest
/// when it holds a secret.
[[nodiscard]] std::string SafeToolName(std::string_view name, const SecretProfile& profile);
/// "mcp__server__tool" with every character outside [A-Za-z0-9_-] as "_",
/// at most kMaxQualifiedNameBytes (a longer name is cut and given 8
/// hexadecimal digits of the digest of the whole name).
[[nodiscard]] std::string QualifiedToolName(std::string_view server, std::string_view safe_tool);

/// `text` cut to at most `limit` bytes, ending with kTruncationMark when cut,
/// never inside a UTF-8 character. Below 20 bytes only part of the mark fits.
[[nodiscard]] std::string TruncateUtf8(std::string_view text, long long limit);

/// The arguments as indented JSON with secrets removed and the values of
/// sensitive argument keys replaced, at most kMaxPreviewBytes.
[[nodiscard]] std::string ToolArgsPreview(const nlohmann::json& arguments, const SecretProfile& profile);

/// The text the model reads for a tool result: text blocks as they are, any
/// other block and the structured content as JSON with secrets removed,
/// separated by empty lines. Secrets are not yet removed from text blocks.
[[nodiscard]] std::string RenderToolResult(const CallResult& result, const SecretProfile& profile);

/// An error fit to show: a coded error keeps its code, loses its cause and has
/// secrets removed from its message; any other error becomes mcp.protocol_error
/// (CODE9-0021) for `server`.
[[nodiscard]] Error SafeServerError(std::string_view server, const Error& err, const SecretProfile& profile);

/// The status line: name · source · connected or unavailable · tool count,
/// then the description and the error when there are.
[[nodiscard]] std::string FormatStatus(const Status& status);

/// The tools the servers offer and the problems met on the way; the problems
/// never stop the run.
struct DiscoveredTools {
  std::vector<tools::Tool> tools;  ///< sorted by name
  std::vector<Error> errors;       ///< sorted by text, without repeats
};

struct ManagedServer;

/// The manager's time limits; zero or less means the default.
struct ManagerLimits {
  std::chrono::milliseconds connect{0};
  std::chrono::milliseconds call{0};
};

/// The servers of one run. Owns their clients and so their processes: Close
/// (or the destructor) ends every server it started. Thread-safe.
class Manager {
 public:
  /// Loads and resolves every configured server (global and the project's
  /// .pelk/mcp.json); contacts none. A server whose configuration is refused
  /// is kept with its error. Fails with LoadConfigured's errors.
  [[nodiscard]] static Result<std::shared_ptr<Manager>> New(const ServerTable& global, std::string workspace,
                                                            ManagerLimits limits = {});
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  /// One line per project server for the trust prompt, sorted: its name,
  /// program and arguments (credentials removed), the keys it sets, the
  /// variables it reads and the addresses its arguments name.
  [[nodiscard]] std::vector<std::string> ProjectServers() const;
  /// From now on, project servers are contacted too.
  void TrustProject();
  [[nodiscard]] bool ProjectTrusted() const;

  /// Lists every server's tools at once (one thread per server) and maps
  /// them. Untrusted project servers are not contacted and give
  /// mcp.trust_required (CODE3-0020).
  [[nodiscard]] DiscoveredTools Toolset(std::stop_token stop);

  /// One status per server, in name order.
  [[nodiscard]] std::vector<Status> Statuses() const;

  /// Closes every client; the first error after all were closed. Idempotent.
  Result<void> Close();

 private:
  Manager(std::string workspace, ManagerLimits limits);

  const std::string workspace_;
  const ManagerLimits limits_;
  std::vector<std::shared_ptr<ManagedServer>> servers_;  // fixed once New returns
  std::atomic<bool> project_trusted_{false};
};

}  // namespace pelk::mcp
