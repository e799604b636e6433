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
  [[nodiscard]] bool ok() const { return !error.has_value(); }
};

using TextCallback = std::function<void(std::string_view)>;

/// One client per run. The public fields are set during assembly and left
/// alone afterwards; StreamChat may then be called from one thread at a time.
class Client {
 public:
  Client(std::string base, std::string bearer, std::string model_name,
         std::shared_ptr<HttpTransport> transport = nullptr);

  std::string base_url;  ///< stored without trailing "/"
  std::string token;
  std::string model;
  std::string reasoning_effort;                            ///< empty: the plan default
  std::string web_search;                                  ///< "off", "auto", "on" or empty
  std::chrono::milliseconds stream_idle_timeout{120'000};  ///< 0 or less: no watchdog
  std::shared_ptr<HttpTransport> http;
  bool show_reasoning = false;
  std::function<void(std::string_view)> reasoning_sink;

  /// Sends the conversation and streams the answer; `on_text` receives each
  /// content fragment on this thread as it arrives.
  [[nodiscard]] TurnResult StreamChat(std::stop_token stop, const std::vector<Message>& messages,
                                      const std::vector<ToolDef>& tools, const TextCallback& on_text = {});

  /// True exactly once after a request had to be repeated without the effort.
  [[nodiscard]] bool ConsumeEffortFallback();

  /// Builds a request for BaseURL + path with the bearer token, user agent and,
  /// when `body` is given, its JSON encoding.
  [[nodiscard]] Result<HttpRequest> Request(std::string_view method, std::string_view path,
                                            const nlohmann::json* body) const;
  /// Sends with up to three attempts, waiting 700 ms and then 1,400 ms after
  /// transport failures. A response of any status is a success.
  [[nodiscard]] Result<HttpResponse> Do(std::stop_token stop, std::string_view method, std::string_view path,
                                        const nlohmann::json* body) const;

 private:
  TurnResult ReadStream(std::stop_token stop, HttpResponse& response, const TextCallback& on_text);

  std::atomic<bool> effort_fallback_{false};
  std::atomic<bool> effort_unsupported_{false};
};

/// The coded error for a non-200 response.
[[nodiscard]] Error MapHTTPError(int status, std::string_view body);

/// Whether a 400/422 answer says the service does not know reasoning_effort.
[[nodiscard]] bool RejectsReasoningEffort(int status, std::string_view body);

/// The JSON wire form of a message and of a tool definition.
void ToJson(nlohmann::json& out, const Message& m);
void ToJson(nlohmann::json& out, const ToolDef& t);
/// A message from its JSON form: missing or null keys are empty, keys of the
/// wrong type fail, unknown keys are ignored.
[[nodiscard]] Result<Message> MessageFromJson(const nlohmann::json& j);

}  // namespace pelk::api
