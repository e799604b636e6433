#pragma once
// Internal to pelk_mcp: the seam between the client and its two transports,
// and the JSON-RPC message rules both transports share.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "errdefs/errdefs.hpp"

namespace pelk::mcp::detail {

using nlohmann::json;

/// Tags of the plain errors the transports return, which decide how the
/// client reports them.
namespace kind {
/// The server answered with a JSON-RPC error object: the exchange failed, the
/// connection is fine.
inline constexpr std::string_view kRpc = "mcp-rpc";
/// The server's output or answer ended before the awaited message.
inline constexpr std::string_view kEndOfStream = "mcp-eof";
/// A transfer or a pipe failed.
inline constexpr std::string_view kNetwork = "mcp-network";
}  // namespace kind

/// Largest line of a server's output, largest HTTP body or event stream.
inline constexpr std::size_t kMaxMessageBytes = 4194304;

/// One exchange channel with a server. Implementations are safe to use from
/// several threads, though the client keeps one exchange at a time.
class Transport {
 public:
  virtual ~Transport() = default;
  /// Sends a request and waits for its answer: the `result` member, or an
  /// error (kind kRpc for the server's error object; kCancelled when `stop`
  /// fired).
  [[nodiscard]] virtual Result<json> Call(std::stop_token stop, std::string_view method, const json& params) = 0;
  /// Ends the transport; later calls fail. Never blocks for long.
  [[nodiscard]] virtual Result<void> Close() = 0;
  /// Sends a notification (no answer awaited).
  [[nodiscard]] virtual Result<void> Notify(std::stop_token stop, std::string_view method, const json& params) = 0;
  /// The protocol version agreed in the handshake, for transports that send it.
  virtual void SetProtocolVersion(std::string_view /*version*/) {}
};

/// A message received from a server, type-checked.
struct Message {
  json id;  ///< null when absent
  std::string jsonrpc;
  std::string method;  ///< empty for responses
  std::optional<json> result;
  struct ErrorObject {
    std::int64_t code = 0;
    std::string message;
  };
  std::optional<ErrorObject> error;

  /// A request from the server to us: a method and an id.
  [[nodiscard]] bool IsServerRequest() const { return !method.empty() && !id.is_null(); }
};

/// Decodes one received message; a decoding error or a member of the wrong
/// type is a plain error.
[[nodiscard]] Result<Message> DecodeMessage(const json& value);
/// Parses `text` (one JSON value; `lenient`: anything after it is ignored)
/// and decodes it.
[[nodiscard]] Result<Message> ParseMessage(std::string_view text, bool lenient = false);

/// The compact JSON text of a request or, with id 0, a notification.
[[nodiscard]] std::string EncodeRequest(std::int64_t id, std::string_view method, const json& params);

/// Our answer to a server request: the empty result for ping, "Method not
/// found" for anything else, "Invalid Request" when the request's version is
/// not 2.0.
[[nodiscard]] std::string AnswerServerRequest(const Message& request);

/// True when `id` is the integer `want`.
[[nodiscard]] bool IdIs(const json& id, std::int64_t want);

/// Checks a response to the call with id `want`: the version, then the
/// server's error object (kind kRpc), then the result.
[[nodiscard]] Result<json> ResponseResult(const Message& response, std::int64_t want);

/// An error tagged `kind`.
[[nodiscard]] Error Tagged(std::string message, std::string_view kind);

}  // namespace pelk::mcp::detail
