/*
 * Turns a conversation into a streamed HTTP call, and its outcome into a turn plus an optional
 * coded error. StreamChat builds the JSON body, Do sends it and repeats transport failures, and
 * ReadStream passes a 200 answer through the stream reader; other statuses go to MapHTTPError. A
 * rejected reasoning effort leads to one more send without that field, and an atomic flag shared
 * by the client's calls makes later ones leave it out from the start. The stop token goes into
 * each send, read and retry wait.
 */
#include "api/client.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "api/sse.hpp"
#include "i18n/i18n.hpp"
#include "i18n/utf8.hpp"
#include "pelk/version.hpp"
#include "protocol/protocol_json.hpp"

namespace pelk::api {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace codes = errdefs::codes;
namespace kind = errdefs::kind;

constexpr int kAttempts = 3;
constexpr std::chrono::milliseconds kRetryStep{700};
constexpr std::size_t kErrorBodyLimit = 1u << 20;

// Text from files, processes and the network may hold invalid UTF-8; it is
// repaired to U+FFFD rather than refused.
std::string Encode(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

struct ServiceError {
  std::string message, type, code, param;
};

// Any field of an unexpected type is treated as empty; a body that is not an
// error object leaves everything empty.
ServiceError DecodeServiceError(std::string_view body) {
  ServiceError out;
  // With exceptions off, unparsable text gives a discarded value, which is not an object, so the
  // next check covers it along with valid JSON such as an array.
  json j = json::parse(body, nullptr, false);
  if (!j.is_object()) return out;
  auto err = j.find("error");
  if (err == j.end() || !err->is_object()) return out;
  auto get = [&](const char* key) -> std::string {
    auto it = err->find(key);
    return it != err->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  return {get("message"), get("type"), get("code"), get("param")};
}

// Waits for `d` unless `stop` fires first; false when it fired.
bool SleepFor(std::stop_token stop, std::chrono::milliseconds d) {
  // Nothing ever notifies this condition variable and its predicate stays false, so the wait ends
  // either by timeout or through the stop token, which wakes it at once.
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  (void)cv.wait_for(lock, stop, d, [] { return false; });
  // A stop that arrives just as the time runs out still counts as fired.
  return !stop.stop_requested();
}

}  // namespace

Client::Client(ClientConfig config, std::shared_ptr<HttpTransport> transport)
    : config_([&] {
        while (!config.base_url.empty() && config.base_url.back() == '/') config.base_url.pop_back();
        return std::move(config);
      }()),
      http_(transport ? std::move(transport) : std::make_shared<HttpTransport>()) {}

Result<HttpRequest> Client::Request(std::string_view method, std::string_view path, const json* body) const {
  HttpRequest req;
  req.method = std::string(method);
  req.url = config_.base_url + std::string(path);
  if (body != nullptr) {
    try {
      req.body = Encode(*body);
    } catch (const json::exception& e) {
      return std::unexpected(errdefs::Wrap(codes::kInternal, T("api.encode_failed"), errdefs::Plain(e.what())));
    }
    req.has_body = true;
  }
  req.headers = {{"Authorization", "Bearer " + config_.token},
                 {"User-Agent", std::string(kUserAgent) + " (" + std::string(i18n::Lang()) + ")"}};
  if (body != nullptr) req.headers.emplace_back("Content-Type", "application/json");
  return req;
}

Result<HttpResponse> Client::Do(std::stop_token stop, std::string_view method, std::string_view path,
                                const json* body) const {
  Error last;
  for (int attempt = 1;; ++attempt) {
    // The request is built again for each attempt from the same inputs. An encoding failure
    // returns at once, since repeating it would give the same result.
    auto req = Request(method, path, body);
    if (!req) return std::unexpected(std::move(req).error());
    auto resp = http_->Send(*req, stop);
    if (resp) return resp;
    last = std::move(resp).error();
    // Checked before the attempt count, so a stop during the last attempt is reported as an
    // interruption and not as an unreachable service.
    if (stop.stop_requested()) return std::unexpected(errdefs::Wrap(codes::kInterrupted, T("api.interrupted"), last));
    if (attempt >= kAttempts) break;
    if (!SleepFor(stop, kRetryStep * attempt)) {
      return std::unexpected(errdefs::Wrap(codes::kInterrupted, T("api.interrupted"),
                                           errdefs::Plain("request cancelled", kind::kCancelled)));
    }
  }
  return std::unexpected(
      errdefs::Wrap(codes::kUnreachable, T("api.unreachable", HostOf(config_.base_url)), std::move(last)));
}

TurnResult Client::StreamChat(std::stop_token stop, const std::vector<protocol::Message>& messages,
                              const std::vector<protocol::ToolDef>& tools, const StreamSinks& sinks,
                              const ChatOptions& options) const {
  // An option that is present but empty still replaces the configured effort, and the field is
  // then left out of the body.
  const std::string& effort = options.reasoning_effort ? *options.reasoning_effort : config_.reasoning_effort;
  json body = json::object();
  body["model"] = options.model ? *options.model : config_.model;
  json& msgs = body["messages"] = json::array();
  for (const protocol::Message& m : messages) protocol::ToJson(msgs.emplace_back(), m);
  body["stream"] = true;
  body["stream_options"] = {{"include_usage", true}};
  const std::string& web = options.web_search ? *options.web_search : config_.web_search;
  // Records whether this call really sends the effort, because only then can dropping it answer a
  // rejection. The local copy stays fixed even if another call sets the flag meanwhile.
  bool with_effort = !effort.empty() && !effort_unsupported_.load();
  if (with_effort) body["reasoning_effort"] = effort;
  if (!web.empty() && web != "off") body["web_search"] = web;
  if (options.show_reasoning.value_or(config_.show_reasoning)) body["show_reasoning"] = true;
  if (!tools.empty()) {
    json& defs = body["tools"] = json::array();
    for (const protocol::ToolDef& t : tools) protocol::ToJson(defs.emplace_back(), t);
    body["tool_choice"] = "auto";
  }

  auto resp = Do(stop, "POST", "/chat/completions", &body);
  if (!resp) return {.error = std::move(resp).error()};
  // Only 200 is read as a stream; even a 204 goes on to the error mapping.
  if (resp->status() == 200) return ReadStream(stop, *resp, sinks);

  const int status = resp->status();
  // A body that cannot be read counts as empty, and the error is then mapped from the status
  // alone.
  auto first = resp->ReadAll(kErrorBodyLimit, stop);
  std::string first_body = first ? *first : std::string();
  if (!with_effort || !RejectsReasoningEffort(status, first_body)) {
    return {.error = MapHTTPError(status, first_body)};
  }
  {
    HttpResponse closing = std::move(*resp);
  }  // the first response is closed before the retry
  body.erase("reasoning_effort");
  auto retry = Do(stop, "POST", "/chat/completions", &body);
  if (!retry) return {.error = std::move(retry).error()};
  if (retry->status() != 200) {
    auto bytes = retry->ReadAll(kErrorBodyLimit, stop);
    return {.error = MapHTTPError(retry->status(), bytes ? *bytes : std::string())};
  }
  // The exchange succeeds for exactly one call, even when several meet the rejection at the same
  // time. It runs only after the retry got a 200, so a failed retry leaves the flag unset and the
  // next call sends the effort again.
  bool expected = false;
  const bool first_to_learn = effort_unsupported_.compare_exchange_strong(expected, true);
  TurnResult out = ReadStream(stop, *retry, sinks);
  out.effort_fallback = first_to_learn;
  return out;
}

TurnResult Client::ReadStream(std::stop_token stop, HttpResponse& response, const StreamSinks& sinks) const {
  const auto idle_limit = config_.stream_idle_timeout;
  const bool watch = idle_limit.count() > 0;
  Clock::time_point deadline = Clock::now() + idle_limit;
  StreamReader::Callbacks cb;
  cb.text = sinks.text;
  cb.reasoning = sinks.reasoning;
  // Read watches the deadline through a pointer, so moving it here limits silence and not total
  // length: with a 120 s limit, activity at 100 s puts the deadline at 220 s.
  if (watch) cb.activity = [&] { deadline = Clock::now() + idle_limit; };
  StreamReader reader(std::move(cb));

  auto read =
      response.Read([&](std::string_view bytes) { return reader.Feed(bytes); }, stop, watch ? &deadline : nullptr);
  std::optional<Error> idle;
  if (!read) {
    Error err = std::move(read).error();
    // The idle error is kept apart so that it takes precedence below over the error the reader
    // holds.
    if (watch && errdefs::HasKind(err, kind::kTimeout)) {
      idle = errdefs::Wrap(codes::kInterrupted, T("api.stream_idle"), err);
    }
    reader.Fail(std::move(err));
  } else {
    reader.Finish();
  }
  TurnResult out{.turn = reader.TakeTurn(), .error = idle ? idle : reader.error()};
  // Cancellation replaces whatever error the broken read left, the idle one included. A turn that
  // finished without an error stays a success even if the stop came late.
  if (out.error && stop.stop_requested()) {
    out.error =
        errdefs::Wrap(codes::kInterrupted, T("api.interrupted"), errdefs::Plain("request cancelled", kind::kCancelled));
  }
  return out;
}

bool RejectsReasoningEffort(int status, std::string_view body) {
  if (status != 400 && status != 422) return false;
  ServiceError e = DecodeServiceError(body);
  // Either the named parameter or the message is enough: a param of " Reasoning_Effort " matches
  // after trimming and lower-casing.
  return i18n::ToLowerASCII(i18n::TrimSpace(e.param)) == "reasoning_effort" ||
         i18n::ToLowerASCII(e.message).find("reasoning_effort") != std::string::npos;
}

// The service's own wording is shown for 403 and for statuses with no rule below; the others get a
// translated text.
Error MapHTTPError(int status, std::string_view body) {
  ServiceError e = DecodeServiceError(body);
  std::string msg(i18n::TrimSpace(e.message));
  switch (status) {
    case 401:
      return errdefs::New(codes::kAuthInvalid, T("api.auth_invalid"));
    case 403:
      if (!msg.empty()) return errdefs::New(codes::kRestricted, msg);
      return errdefs::New(codes::kRestricted, T(e.code == "access_blocked" ? "api.restricted" : "api.forbidden"));
    case 429:
      // Exhausted quota and plain rate limiting share status 429, so the code or type field has to
      // tell them apart.
      if (e.code == "insufficient_quota" || e.type == "insufficient_quota") {
        return errdefs::New(codes::kQuota, T("api.quota"));
      }
      return errdefs::New(codes::kRateLimited, T("api.rate_limited"));
    case 503:
      return errdefs::New(codes::kMaintenance, T("api.maintenance"));
    default:
      break;
  }
  if (status >= 500 && status <= 599) return errdefs::New(codes::kBadResponse, T("api.upstream"));
  return errdefs::New(codes::kBadResponse,
                      T("api.request_failed", msg.empty() ? "HTTP " + std::to_string(status) : msg));
}

}  // namespace pelk::api
