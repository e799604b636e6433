#pragma once
// The MCP client: JSON-RPC 2.0 with one server over a child's standard I/O or
// over HTTP — the handshake, the tool list and tool calls, with every failure
// reported as one of three coded errors.

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "errdefs/errdefs.hpp"
#include "mcp/config.hpp"

namespace pelk::mcp {

namespace detail {
class Transport;
}  // namespace detail

/// The protocol version we send and require.
inline constexpr std::string_view kProtocolVersion = "2025-06-18";
/// Our name and version in the handshake.
inline constexpr std::string_view kClientName = "pelk-code";
inline constexpr std::string_view kClientVersion = "1.1";
/// Limits on one server's tool list.
inline constexpr int kMaxToolPages = 32;
inline constexpr std::size_t kMaxTools = 96;
inline constexpr std::size_t kMaxToolListBytes = 2097152;

/// A tool as a server lists it.
struct Tool {
  std::string name;
  std::string description;
  /// JSON text of the input schema: an object whose "type" is "object"
  /// (a tool listed without one gets the schema of an empty object).
  std::string input_schema;
  std::optional<bool> read_only_hint;
};

/// One block of a tool's result.
struct ContentBlock {
  std::string type;
  std::string text;
  std::string mime_type;
  std::string resource;  ///< raw JSON; empty when absent
  std::string raw;       ///< the whole block as JSON text, so unknown kinds can still be shown
};

/// What a tool call returned.
struct CallResult {
  std::vector<ContentBlock> content;
  std::string structured_content;  ///< raw JSON; empty when absent
  bool is_error = false;
};

/// One server's client. Every operation holds the client's lock for its whole
/// duration, so one client performs one exchange at a time; Close asks an
/// exchange in progress to stop before it takes the lock. A transport-level
/// failure drops the connection and the next operation connects afresh.
///
/// Errors: CODE9-0020 (mcp.unreachable, mcp.start_failed) when the server
/// cannot be reached or the exchange was cancelled, CODE9-0021
/// (mcp.protocol_error) for answers that break the protocol, CODE9-0022
/// (mcp.tool_failed) for a failed tool call; the cause says why.
class Client {
 public:
  /// `config` must be resolved (ResolveConfig); `workspace` is the working
  /// directory of a standard-I/O server. Contacts nothing.
  Client(std::string name, ServerConfig config, std::string workspace);
  /// Closes the client.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  /// Connects and performs the handshake; nothing when already initialized.
  [[nodiscard]] Result<void> Initialize(std::stop_token stop);
  /// Initializes, then reads every page of the tool list.
  [[nodiscard]] Result<std::vector<Tool>> ListTools(std::stop_token stop);
  /// Initializes, then calls `tool` with `arguments` (a JSON object; null
  /// sends the empty object).
  [[nodiscard]] Result<CallResult> CallTool(std::stop_token stop, std::string_view tool,
                                            const nlohmann::json& arguments);
  /// Closes the connection (ending a standard-I/O server) for good: later
  /// operations fail with mcp.unreachable. Idempotent.
  Result<void> Close();

  [[nodiscard]] bool IsInitialized() const;
  /// The server's name and, when it gave one, a blank and its version.
  [[nodiscard]] std::string ServerInfo() const;
  [[nodiscard]] const std::string& name() const { return name_; }

 private:
  Result<void> InitializeLocked(std::stop_token stop);
  void DropTransport();

  const std::string name_;
  const ServerConfig config_;
  const std::string workspace_;
  std::stop_source closing_;  // fired by Close so that an exchange in progress ends

  // Written under mu_, read without it: a status line must not wait for a
  // tool call in progress.
  std::atomic<bool> initialized_{false};

  mutable std::mutex mu_;  // guards everything below
  std::unique_ptr<detail::Transport> transport_;
  std::string server_info_;
  bool closed_ = false;
};

/// The client's report of a transport error: coded errors unchanged;
/// cancellation, time-outs, ended streams and network failures as
/// mcp.unreachable; anything else as mcp.protocol_error; `err` is the cause.
[[nodiscard]] Error WrapProtocol(std::string_view server, const Error& err);

}  // namespace pelk::mcp
