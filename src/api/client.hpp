#pragma once
// The client of the chat-completions service: request building, the retrying
// sender, the streamed chat call and the mapping of HTTP failures to codes.

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "api/chat.hpp"
#include "api/http.hpp"
#include "errdefs/errdefs.hpp"
#include "pelk/version.hpp"

namespace pelk::api {

/// The version sent in the User-Agent header and shown by `pelk --version`.
inline constexpr std::string_view kVersion = pelk::kVersion;

/// The outcome of StreamChat: the turn read so far, and the error if any. On
/// failure after the stream started, `turn` holds the partial answer.
struct TurnResult {
  Turn turn;
  std::optional<Error> error;
  /// This call had to be repeated without the effort, which the service does
  /// not accept: true for the one call that found out, so the notice is given once.
  bool effort_fallback = false;
  [[nodiscard]] bool ok() const { return !error.has_value(); }
};

using TextCallback = std::function<void(std::string_view)>;

/// What a client is made from. Fixed for the client's life: choices for one
/// request travel with that request (ChatOptions).
struct ClientConfig {
  std::string base_url;  ///< a trailing "/" is dropped
  std::string token;
  std::string model;
  std::string reasoning_effort;  ///< empty: the plan default
  std::string web_search;        ///< "off", "auto", "on" or empty
  bool show_reasoning = false;
  std::chrono::milliseconds stream_idle_timeout{120'000};  ///< 0 or less: no watchdog
};

/// Per-request choices that differ from the client's configuration.
struct ChatOptions {
  std::optional<std::string> model;             ///< instead of the configured model
  std::optional<std::string> reasoning_effort;  ///< instead of the configured effort; empty: the plan default
  std::optional<std::string> web_search;        ///< instead of the configured web search
  std::optional<bool> show_reasoning;           ///< instead of the configured reasoning display
};

/// Where a streamed answer goes, fragment by fragment, on the calling thread.
struct StreamSinks {
  TextCallback text;
  TextCallback reasoning;
};

/// The chat service client. Immutable once made, so any number of agents and
/// threads may share one; each StreamChat call is independent.
class Client {
 public:
  /// Without `transport`, the client makes its own.
  explicit Client(ClientConfig config, std::shared_ptr<HttpTransport> transport = nullptr);

  [[nodiscard]] const ClientConfig& config() const { return config_; }
  [[nodiscard]] const std::shared_ptr<HttpTransport>& transport() const { return http_; }

  /// Sends the conversation and streams the answer into `sinks`.
  [[nodiscard]] TurnResult StreamChat(std::stop_token stop, const std::vector<protocol::Message>& messages,
                                      const std::vector<protocol::ToolDef>& tools, const StreamSinks& sinks = {},
                                      const ChatOptions& options = {}) const;

  /// Builds a request for the base URL + path with the bearer token, user
  /// agent and, when `body` is given, its JSON encoding.
  [[nodiscard]] Result<HttpRequest> Request(std::string_view method, std::string_view path,
                                            const nlohmann::json* body) const;
  /// Sends with up to three attempts, waiting 700 ms and then 1,400 ms after
  /// transport failures. A response of any status is a success.
  [[nodiscard]] Result<HttpResponse> Do(std::stop_token stop, std::string_view method, std::string_view path,
                                        const nlohmann::json* body) const;

 private:
  TurnResult ReadStream(std::stop_token stop, HttpResponse& response, const StreamSinks& sinks) const;

  const ClientConfig config_;
  const std::shared_ptr<HttpTransport> http_;
  // Shared by every request once one answer said the service does not know the field.
  mutable std::atomic<bool> effort_unsupported_{false};
};

/// The coded error for a non-200 response.
[[nodiscard]] Error MapHTTPError(int status, std::string_view body);

/// Whether a 400/422 answer says the service does not know reasoning_effort.
[[nodiscard]] bool RejectsReasoningEffort(int status, std::string_view body);

}  // namespace pelk::api
