#pragma once
// HTTP transfers with streamed bodies over libcurl's multi interface, so that a
// cancellation token, the response-header time-out and an idle deadline end a
// blocked transfer at once.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errdefs/errdefs.hpp"

namespace pelk::api {

/// Transport settings shared by every request of a client (and its sub-agents).
struct HttpSettings {
  /// TCP connection and TLS handshake together.
  std::chrono::milliseconds connect_timeout{20'000};
  /// From the request being sent to the end of the response headers.
  std::chrono::milliseconds header_timeout{120'000};
  /// A PEM file of the authorities to trust; empty: $SSL_CERT_FILE when set,
  /// else the system's bundle. $SSL_CERT_DIR, when set, replaces the system's
  /// directory of authorities.
  std::string ca_file;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool has_body = false;
};

/// A response whose headers have arrived and whose body is read on demand.
/// Move-only; destroying it closes the transfer.
class HttpResponse {
 public:
  HttpResponse(HttpResponse&&) noexcept;
  HttpResponse& operator=(HttpResponse&&) noexcept;
  ~HttpResponse();

  [[nodiscard]] int status() const;
  /// The value of the first header of the final response named `name` (any
  /// letter case), without surrounding blanks; empty when there is none.
  [[nodiscard]] std::string Header(std::string_view name) const;

  /// Receives body bytes in order. Returning false stops the transfer early
  /// (not an error).
  using Sink = std::function<bool(std::string_view)>;

  /// Reads the body to its end through `sink`. `idle_deadline`, when given, is
  /// a time after which reading fails with kind kTimeout; the sink may move it
  /// forward. Cancellation fails with kind kCancelled; a broken transfer with a
  /// plain error naming the cause.
  [[nodiscard]] Result<void> Read(const Sink& sink, std::stop_token stop,
                                  const std::chrono::steady_clock::time_point* idle_deadline = nullptr);
  /// Reads at most `limit` bytes of the body; the rest is discarded.
  [[nodiscard]] Result<std::string> ReadAll(std::size_t limit, std::stop_token stop);

  struct Transfer;

 private:
  friend class HttpTransport;
  explicit HttpResponse(std::unique_ptr<Transfer> t);
  std::unique_ptr<Transfer> t_;
};

/// Owns what transfers share (the DNS and TLS-session caches; connections are
/// not shared, since libcurl cannot hand one to concurrent threads) and the
/// settings. Thread-safe: several threads may send at once.
class HttpTransport {
 public:
  explicit HttpTransport(HttpSettings settings = {});
  ~HttpTransport();
  HttpTransport(const HttpTransport&) = delete;
  HttpTransport& operator=(const HttpTransport&) = delete;

  /// Sends the request and waits for the response headers. A response of any
  /// status is a success; failures (no response) are plain errors, with kind
  /// kCancelled when `stop` fired and kTimeout when the headers were late.
  [[nodiscard]] Result<HttpResponse> Send(const HttpRequest& request, std::stop_token stop);

  [[nodiscard]] const HttpSettings& settings() const { return settings_; }

 private:
  struct Share;
  HttpSettings settings_;
  std::unique_ptr<Share> share_;
};

/// The proxy to use for `url` from the environment (HTTPS_PROXY/https_proxy or
/// HTTP_PROXY/http_proxy by scheme, NO_PROXY/no_proxy), never for loopback
/// hosts. Empty when no proxy applies.
[[nodiscard]] std::string ProxyFor(std::string_view url);

/// The host part of a URL, or the URL itself when it cannot be parsed.
[[nodiscard]] std::string HostOf(std::string_view url);

/// The parts of an absolute URL ("scheme://…"), as given except for the
/// scheme, which is lower-cased. Absent parts are empty; a URL without an
/// explicit path has the path "/".
struct UrlParts {
  std::string scheme;
  bool user_info = false;  ///< an "@" names a user (even an empty one)
  std::string host;        ///< an IPv6 address keeps its brackets
  std::string port;
  std::string path;
  std::string query;
  std::string fragment;
};
/// Parses `url` with libcurl's URL parser (any scheme, path as written);
/// nullopt when it does not parse or has no scheme.
[[nodiscard]] std::optional<UrlParts> ParseUrl(std::string_view url);

}  // namespace pelk::api
