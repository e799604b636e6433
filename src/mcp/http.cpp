/*
 * Carries MCP messages over HTTP, each outgoing message as a POST of its own. Call and Notify both
 * go through Post, which adds the headers, judges the status and, when an answer is awaited, uses
 * MediaType to choose between a single JSON body and an event stream. A request from the server
 * found in such a reply is answered by a nested Post. The session id and the protocol version are
 * shared by all calls of a transport.
 */
#include "mcp/http.hpp"

#include <atomic>
#include <cctype>
#include <chrono>
#include <set>
#include <shared_mutex>

#include "api/http.hpp"
#include "i18n/gofmt.hpp"
#include "i18n/i18n.hpp"
#include "i18n/utf8.hpp"
#include "mcp/rpc.hpp"

namespace pelk::mcp::detail {
namespace {

using namespace std::chrono_literals;
namespace codes = errdefs::codes;

// Connect and TLS handshake get 10 seconds each; libcurl times them as one.
const api::HttpSettings kSettings{.connect_timeout = 20s, .header_timeout = 30s};

bool IsTokenChar(char c) {
  auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f && std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// Cuts the longest token off the front of `s`. The result is a view into the same text; it is
// empty when the first character is no token character, which MediaType treats as a syntax error.
std::string_view TakeToken(std::string_view& s) {
  std::size_t n = 0;
  while (n < s.size() && IsTokenChar(s[n])) ++n;
  std::string_view token = s.substr(0, n);
  s.remove_prefix(n);
  return token;
}

void SkipBlanks(std::string_view& s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
}

// "x-API-key" becomes "X-Api-Key": upper case at the start and after each hyphen, lower case
// elsewhere. A name with a character no token may hold is returned unchanged.
std::string CanonicalHeader(std::string_view name) {
  std::string out(name);
  if (name.empty() || !std::all_of(name.begin(), name.end(), IsTokenChar)) return out;
  bool upper = true;
  for (char& c : out) {
    c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c))
                                : std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

class HttpTransport final : public Transport {
 public:
  HttpTransport(std::string server, const ServerConfig& config)
      : server_(std::move(server)), url_(config.url), http_(kSettings) {
    for (const auto& [name, value] : config.headers) headers_.emplace_back(CanonicalHeader(name), value);
  }

  Result<json> Call(std::stop_token stop, std::string_view method, const json& params) override {
    // Ids start at 1 and the atomic counter keeps them distinct when calls run at the same time;
    // Notify passes 0 instead.
    const std::int64_t id = next_id_.fetch_add(1) + 1;
    auto answer = Post(stop, EncodeRequest(id, method, params), true);
    if (!answer) return std::unexpected(std::move(answer).error());
    // When awaiting, Post returns an error or a message, never an empty optional, so the inner
    // dereference needs no check.
    return ResponseResult(**answer, id);
  }

  Result<void> Notify(std::stop_token stop, std::string_view method, const json& params) override {
    if (stop.stop_requested()) return std::unexpected(Tagged("request cancelled", errdefs::kind::kCancelled));
    auto sent = Post(stop, EncodeRequest(0, method, params), false);
    if (!sent) return std::unexpected(std::move(sent).error());
    return {};
  }

  // No connection outlives its exchange, so there is nothing to close.
  Result<void> Close() override { return {}; }

  void SetProtocolVersion(std::string_view version) override {
    std::unique_lock lock(mu_);
    protocol_version_ = version;
  }

 private:
  // Posts one message. With `awaiting`, the server's answer to it; otherwise
  // none, once the server accepted the message.
  Result<std::optional<Message>> Post(const std::stop_token& stop, std::string body, bool awaiting) {
    api::HttpRequest req;
    req.method = "POST";
    req.url = url_;
    req.headers = headers_;
    req.headers.emplace_back("Content-Type", "application/json");
    req.headers.emplace_back("Accept", "application/json, text/event-stream");
    {
      // Held only while the headers are built: the same Post later takes this lock exclusively to
      // store a session id, which would deadlock if the shared one were still held.
      std::shared_lock lock(mu_);
      req.headers.emplace_back("MCP-Protocol-Version", protocol_version_);
      if (!session_id_.empty()) req.headers.emplace_back("Mcp-Session-Id", session_id_);
    }
    req.body = std::move(body);
    req.has_body = true;
    auto sent = http_.Send(req, stop);
    if (!sent) return std::unexpected(Network(std::move(sent).error()));
    api::HttpResponse& resp = *sent;
    if (std::string sid = resp.Header("Mcp-Session-Id"); !sid.empty()) {
      std::unique_lock lock(mu_);
      session_id_ = std::move(sid);
    }
    int status = resp.status();
    if (status < 200 || status > 299) {
      return std::unexpected(errdefs::Wrap(codes::kMcpUnreachable, T("mcp.unreachable", server_),
                                           errdefs::Plain("MCP HTTP status " + std::to_string(status))));
    }
    // For a message that awaits no answer the 2xx status decides. The body is read up to the limit
    // and dropped, a failure while reading it is ignored, and its content type is not looked at.
    if (!awaiting) {
      (void)resp.ReadAll(kMaxMessageBytes, stop);
      return std::optional<Message>{};
    }
    auto media = MediaType(resp.Header("Content-Type"));
    if (!media) return std::unexpected(errdefs::Plain("invalid MCP response content type"));
    if (*media == "application/json") {
      auto text = resp.ReadAll(kMaxMessageBytes, stop);
      if (!text) return std::unexpected(Network(std::move(text).error()));
      auto msg = ParseMessage(*text, true);
      if (!msg) return std::unexpected(std::move(msg).error());
      // This body holds a single message. If that is a request from the server, it is answered,
      // but no place is left for the awaited response, so the call fails.
      if (msg->IsServerRequest()) {
        PELK_TRY(Answer(stop, *msg));
        return std::unexpected(errdefs::Plain("MCP server request did not include the awaited response"));
      }
      return std::optional<Message>(std::move(*msg));
    }
    if (*media == "text/event-stream") return ReadEvents(stop, resp);
    return std::unexpected(errdefs::Plain("unsupported MCP response content type " + i18n::Quote(*media)));
  }

  // Posts without awaiting, so the nested Post returns before it would parse a message and the
  // recursion ends after one level.
  Result<void> Answer(const std::stop_token& stop, const Message& request) {
    auto sent = Post(stop, AnswerServerRequest(request), false);
    if (!sent) return std::unexpected(std::move(sent).error());
    return {};
  }

  // Reads events until one carries an answer; answers server requests on the
  // way and skips everything else.
  Result<std::optional<Message>> ReadEvents(const std::stop_token& stop, api::HttpResponse& resp) {
    std::string pending;  // bytes of a line not yet complete
    std::string data;     // the current event's data lines
    bool has_data = false;
    std::size_t total = 0;
    std::optional<Message> found;
    std::optional<Error> failed;

    // False when reading stops: an answer was found or the call failed.
    auto dispatch = [&]() -> bool {
      std::string event = std::move(data);
      data.clear();
      has_data = false;
      if (event.empty()) return true;
      auto msg = ParseMessage(event);
      if (!msg) {
        failed = std::move(msg).error();
        return false;
      }
      if (msg->IsServerRequest()) {
        if (auto answered = Answer(stop, *msg); !answered) {
          failed = std::move(answered).error();
          return false;
        }
        return true;
      }
      // The first message with an id that is not a server request ends the reading. The id is not
      // compared here; Call hands its own to ResponseResult.
      if (!msg->id.is_null()) {
        found = std::move(*msg);
        return false;
      }
      return true;
    };
    // Takes one line without its line feed. A blank line ends the event; of the fields only
    // "data:" is used, less one leading space, and several data lines are joined by line feeds, so
    // JSON spread over lines is parsed as one text.
    auto line = [&](std::string_view l) -> bool {
      if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
      if (l.empty()) return dispatch();
      if (l.starts_with("data:")) {
        l.remove_prefix(5);
        if (!l.empty() && l.front() == ' ') l.remove_prefix(1);
        if (has_data) data += '\n';
        data += l;
        has_data = true;
      }
      return true;
    };
    // Receives the body in pieces that may end anywhere: complete lines are handled, the rest
    // waits in `pending`. The piece that crosses the limit is cut, but lines completed before the
    // cut are still handled, so an answer in them counts.
    auto sink = [&](std::string_view bytes) -> bool {
      bool more = true;
      if (total + bytes.size() > kMaxMessageBytes) {
        bytes = bytes.substr(0, kMaxMessageBytes - total);
        more = false;  // the body is cut at the limit
      }
      total += bytes.size();
      pending.append(bytes);
      std::size_t start = 0;
      for (std::size_t lf; (lf = pending.find('\n', start)) != std::string::npos; start = lf + 1) {
        if (!line(std::string_view(pending).substr(start, lf - start))) {
          pending.clear();
          return false;
        }
      }
      pending.erase(0, start);
      return more;
    };
    auto read = resp.Read(sink, stop);
    // Both are checked before the outcome of Read, so that stopping early on purpose is not
    // reported as a transfer failure.
    if (failed) return std::unexpected(std::move(*failed));
    if (found) return found;
    if (!read) return std::unexpected(Network(std::move(read).error()));
    // The end of the body ends a pending line and event.
    if (!pending.empty() && line(pending) && has_data) dispatch();
    if (failed) return std::unexpected(std::move(*failed));
    if (found) return found;
    return std::unexpected(Tagged("unexpected EOF", kind::kEndOfStream));
  }

  // Transfer failures that carry no more specific kind count as network failures.
  static Error Network(Error e) {
    if (e.kind.empty()) e.kind = kind::kNetwork;
    return e;
  }

  const std::string server_;
  const std::string url_;
  std::vector<std::pair<std::string, std::string>> headers_;  // canonical names
  api::HttpTransport http_;
  std::atomic<std::int64_t> next_id_{0};

  std::shared_mutex mu_;  // guards session_id_ and protocol_version_
  std::string session_id_;
  std::string protocol_version_{kProtocolVersion};
};

}  // namespace

// Gives the type in lower case without its parameters, yet checks their syntax: "Application/JSON;
// charset=utf-8" gives "application/json", while "application/json; charset" gives nullopt, as
// does an empty value.
std::optional<std::string> MediaType(std::string_view value) {
  std::string_view base = value.substr(0, value.find(';'));
  std::string type = i18n::ToLowerASCII(i18n::TrimSpace(base));
  std::string_view rest = type;
  if (TakeToken(rest).empty()) return std::nullopt;
  if (!rest.empty()) {
    if (rest.front() != '/') return std::nullopt;
    rest.remove_prefix(1);
    if (TakeToken(rest).empty() || !rest.empty()) return std::nullopt;
  }
  // Parameters: "; name=token" or "; name=\"quoted\"", a trailing ";" allowed.
  std::string_view params = value.substr(std::min(value.size(), base.size()));
  // Names are compared in lower case, so "a=1; A=2" counts as a duplicate and is refused.
  std::set<std::string, std::less<>> seen;
  for (;;) {
    SkipBlanks(params);
    if (params.empty()) break;
    if (params.front() != ';') return std::nullopt;
    params.remove_prefix(1);
    SkipBlanks(params);
    if (params.empty()) break;
    std::string key = i18n::ToLowerASCII(TakeToken(params));
    if (key.empty()) return std::nullopt;
    SkipBlanks(params);
    if (params.empty() || params.front() != '=') return std::nullopt;
    params.remove_prefix(1);
    SkipBlanks(params);
    if (!params.empty() && params.front() == '"') {
      std::size_t i = 1;
      for (; i < params.size() && params[i] != '"'; ++i) {
        // A backslash hides the next character, so an escaped quote does not end the string. One
        // at the very end moves `i` past the size, which is why the check below uses >=.
        if (params[i] == '\\') ++i;
      }
      if (i >= params.size()) return std::nullopt;
      params.remove_prefix(i + 1);
    } else if (TakeToken(params).empty()) {
      return std::nullopt;
    }
    if (!seen.insert(key).second) return std::nullopt;
  }
  return type;
}

// Reports no error itself: a server that cannot be reached shows only with the first Call or
// Notify.
Result<std::unique_ptr<Transport>> OpenHttp(std::string_view server, const ServerConfig& config) {
  return std::unique_ptr<Transport>(std::make_unique<HttpTransport>(std::string(server), config));
}

}  // namespace pelk::mcp::detail
