#include "api/client.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "api/sse.hpp"
#include "i18n/i18n.hpp"
#include "i18n/utf8.hpp"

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
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  (void)cv.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace

void ToJson(json& out, const Message& m) {
  out = json::object();
  out["role"] = m.role;
  out["content"] = m.content ? json(*m.content) : json(nullptr);
  if (!m.tool_calls.empty()) {
    json calls = json::array();
    for (const ToolCall& c : m.tool_calls) {
      calls.push_back({{"id", c.id},
                       {"type", c.type},
                       {"function", {{"name", c.function.name}, {"arguments", c.function.arguments}}}});
    }
    out["tool_calls"] = std::move(calls);
  }
  if (!m.tool_call_id.empty()) out["tool_call_id"] = m.tool_call_id;
}

void ToJson(json& out, const ToolDef& t) {
  json params = json::parse(t.parameters, nullptr, false);
  if (params.is_discarded()) params = json::object();
  out = {{"type", "function"},
         {"function", {{"name", t.name}, {"description", t.description}, {"parameters", std::move(params)}}}};
}

Result<Message> MessageFromJson(const json& j) {
  try {
    if (!j.is_object()) throw std::runtime_error("a message is not a JSON object");
    auto text = [&](const json& obj, const char* key) -> std::string {
      auto it = obj.find(key);
      return it == obj.end() || it->is_null() ? std::string() : it->get<std::string>();
    };
    Message m;
    m.role = text(j, "role");
    if (auto c = j.find("content"); c != j.end() && !c->is_null()) m.content = c->get<std::string>();
    m.tool_call_id = text(j, "tool_call_id");
    if (auto calls = j.find("tool_calls"); calls != j.end() && !calls->is_null()) {
      for (const json& c : calls->get_ref<const json::array_t&>()) {
        ToolCall call{.id = text(c, "id"), .type = text(c, "type")};
        if (auto fn = c.find("function"); fn != c.end() && !fn->is_null()) {
          call.function = {text(*fn, "name"), text(*fn, "arguments")};
        }
        m.tool_calls.push_back(std::move(call));
      }
    }
    return m;
  } catch (const std::exception& e) {
    return std::unexpected(errdefs::Plain(e.what()));
  }
}

Client::Client(std::string base, std::string bearer, std::string model_name, std::shared_ptr<HttpTransport> transport)
    : base_url(std::move(base)), token(std::move(bearer)), model(std::move(model_name)), http(std::move(transport)) {
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  if (!http) http = std::make_shared<HttpTransport>();
}

bool Client::ConsumeEffortFallback() { return effort_fallback_.exchange(false); }

Result<HttpRequest> Client::Request(std::string_view method, std::string_view path, const json* body) const {
  HttpRequest req;
  req.method = std::string(method);
  req.url = base_url + std::string(path);
  if (body != nullptr) {
    try {
      req.body = Encode(*body);
    } catch (const json::exception& e) {
      return std::unexpected(errdefs::Wrap(codes::kInternal, T("api.encode_failed"), errdefs::Plain(e.what())));
    }
    req.has_body = true;
  }
  req.headers = {{"Authorization", "Bearer " + token},
                 {"User-Agent", "pelk-code/" + std::string(kVersion) + " (" + std::string(i18n::Lang()) + ")"}};
  if (body != nullptr) req.headers.emplace_back("Content-Type", "application/json");
  return req;
}

Result<HttpResponse> Client::Do(std::stop_token stop, std::string_view method, std::string_view path,
                                const json* body) const {
  Error last;
  for (int attempt = 1;; ++attempt) {
    auto req = Request(method, path, body);
    if (!req) return std::unexpected(std::move(req).error());
    auto resp = http->Send(*req, stop);
    if (resp) return resp;
    last = std::move(resp).error();
    if (stop.stop_requested()) return std::unexpected(errdefs::Wrap(codes::kInterrupted, T("api.interrupted"), last));
    if (attempt >= kAttempts) break;
    if (!SleepFor(stop, kRetryStep * attempt)) {
      return std::unexpected(errdefs::Wrap(codes::kInterrupted, T("api.interrupted"),
                                           errdefs::Plain("request cancelled", kind::kCancelled)));
    }
  }
  return std::unexpected(errdefs::Wrap(codes::kUnreachable, T("api.unreachable", HostOf(base_url)), std::move(last)));
}

TurnResult Client::StreamChat(std::stop_token stop, const std::vector<Message>& messages,
                              const std::vector<ToolDef>& tools, const TextCallback& on_text) {
  json body = json::object();
  body["model"] = model;
  json& msgs = body["messages"] = json::array();
  for (const Message& m : messages) ToJson(msgs.emplace_back(), m);
  body["stream"] = true;
  body["stream_options"] = {{"include_usage", true}};
  bool with_effort = !reasoning_effort.empty() && !effort_unsupported_.load();
  if (with_effort) body["reasoning_effort"] = reasoning_effort;
  if (!web_search.empty() && web_search != "off") body["web_search"] = web_search;
  if (show_reasoning) body["show_reasoning"] = true;
  if (!tools.empty()) {
    json& defs = body["tools"] = json::array();
    for (const ToolDef& t : tools) ToJson(defs.emplace_back(), t);
    body["tool_choice"] = "auto";
  }

  auto resp = Do(stop, "POST", "/chat/completions", &body);
  if (!resp) return {.error = std::move(resp).error()};
  if (resp->status() == 200) return ReadStream(stop, *resp, on_text);

  const int status = resp->status();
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
  bool expected = false;
  if (effort_unsupported_.compare_exchange_strong(expected, true)) effort_fallback_.store(true);
  return ReadStream(stop, *retry, on_text);
}

TurnResult Client::ReadStream(std::stop_token stop, HttpResponse& response, const TextCallback& on_text) {
  const bool watch = stream_idle_timeout.count() > 0;
  Clock::time_point deadline = Clock::now() + stream_idle_timeout;
  StreamReader::Callbacks cb;
  cb.text = on_text;
  cb.reasoning = reasoning_sink;
  if (watch) cb.activity = [&] { deadline = Clock::now() + stream_idle_timeout; };
  StreamReader reader(std::move(cb));

  auto read =
      response.Read([&](std::string_view bytes) { return reader.Feed(bytes); }, stop, watch ? &deadline : nullptr);
  std::optional<Error> idle;
  if (!read) {
    Error err = std::move(read).error();
    if (watch && errdefs::HasKind(err, kind::kTimeout))
      idle = errdefs::Wrap(codes::kInterrupted, T("api.stream_idle"), err);
    reader.Fail(std::move(err));
  } else {
    reader.Finish();
  }
  TurnResult out{.turn = reader.TakeTurn(), .error = idle ? idle : reader.error()};
  if (out.error && stop.stop_requested()) {
    out.error =
        errdefs::Wrap(codes::kInterrupted, T("api.interrupted"), errdefs::Plain("request cancelled", kind::kCancelled));
  }
  return out;
}

bool RejectsReasoningEffort(int status, std::string_view body) {
  if (status != 400 && status != 422) return false;
  ServiceError e = DecodeServiceError(body);
  return i18n::ToLowerASCII(i18n::TrimSpace(e.param)) == "reasoning_effort" ||
         i18n::ToLowerASCII(e.message).find("reasoning_effort") != std::string::npos;
}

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
