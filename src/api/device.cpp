/*
 * Starts a browser login and then polls until the service gives a final answer. PollDeviceToken
 * repeats DeviceTokenPoll with the device code that DeviceAuthorize returned, and both requests go
 * through PostPelk, which reduces an HTTP answer to data, status and reason. PostPelk fails only
 * when sending fails, so judging the status or the reason is left to its callers. The login's
 * texts and the token are checked before they are returned, and no state is kept here between
 * calls.
 */
#include "api/device.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>

#include "api/client.hpp"
#include "api/json_fields.hpp"
#include "i18n/i18n.hpp"
#include "i18n/utf8.hpp"
#include "pelk/version.hpp"
#include "platform/deadline.hpp"

namespace pelk::api {
namespace {

using nlohmann::json;
namespace codes = errdefs::codes;

// One budget for sending and reading together: 15 s spent waiting for headers leave 5 s for the
// body.
constexpr std::chrono::seconds kEnvelopeTimeout{20};
constexpr std::size_t kEnvelopeLimit = 1u << 20;
constexpr std::chrono::seconds kDefaultPollInterval{5};
constexpr std::chrono::seconds kSlowDownStep{2};

Error BadResponse(std::string cause) {
  return errdefs::Wrap(codes::kBadResponse, T("api.bad_response"), errdefs::Plain(std::move(cause)));
}

// Printable ASCII without blanks: all a URL, a device code or a token needs,
// and nothing a terminal, a browser's command line or a header line acts on.
bool Visible(std::string_view text) {
  // A byte above 0x7F fails whether char is signed (it is negative) or unsigned (it is too large).
  // Empty text passes, so a caller that needs a value tests for that itself.
  return std::all_of(text.begin(), text.end(), [](char c) { return c > 0x20 && c < 0x7F; });
}

// The authorisation's texts are printed and handed to the browser: each is
// bounded and made only of characters that show as themselves. A user code
// may hold blanks between its groups.
std::optional<std::string> Unfit(const DeviceAuth& auth) {
  struct Field {
    std::string_view name, value;
    std::size_t limit;
    bool blanks;
  };
  const Field fields[] = {
      {"device_code", auth.device_code, kMaxDeviceCode, false},
      {"user_code", auth.user_code, kMaxUserCode, true},
      {"verification_uri", auth.verification_uri, kMaxVerificationUri, false},
      {"verification_uri_complete", auth.verification_uri_complete, kMaxVerificationUri, false},
  };
  for (const Field& f : fields) {
    // The limit is inclusive: a user code of 64 bytes passes and one of 65 is refused, before
    // anything is copied.
    if (f.value.size() > f.limit) return std::string(f.name) + " longer than " + std::to_string(f.limit) + " bytes";
    std::string value(f.value);
    // Blanks are swapped in the copy only, so one test serves both kinds of field: "AB CD" is
    // judged as "AB-CD" and auth keeps its blank. A tab is still refused.
    if (f.blanks) std::replace(value.begin(), value.end(), ' ', '-');
    if (!Visible(value)) return std::string(f.name) + " holds a character that is not printable ASCII";
  }
  return std::nullopt;
}

std::string WithReason(std::string message, std::string_view reason) {
  if (!reason.empty()) message += " (" + std::string(reason) + ")";
  return message;
}

}  // namespace

Result<EnvelopeReply> PostPelk(std::stop_token stop, HttpTransport& http, std::string_view base_url,
                               std::string_view path, std::string_view body) {
  std::string base(base_url);
  while (!base.empty() && base.back() == '/') base.pop_back();
  HttpRequest request{.method = "POST",
                      .url = base + std::string(path),
                      .headers = {{"Content-Type", "application/json"}, {"User-Agent", std::string(kUserAgent)}},
                      .body = std::string(body),
                      .has_body = true};
  platform::Deadline deadline(std::move(stop), kEnvelopeTimeout);
  auto response = http.Send(request, deadline.token());
  if (!response) {
    return std::unexpected(
        errdefs::Wrap(codes::kUnreachable, T("api.unreachable", HostOf(base)), std::move(response).error()));
  }
  // A read error keeps what arrived; the envelope then decides.
  auto bytes = response->ReadAll(kEnvelopeLimit, deadline.token());
  EnvelopeReply reply{.status = response->status()};
  // With exceptions off, text that is not JSON gives a discarded value, which is no object; the
  // reply then holds the status alone.
  json envelope = json::parse(bytes ? *bytes : std::string(), nullptr, false);
  if (envelope.is_object()) {
    if (auto data = envelope.find("data"); data != envelope.end() && !data->is_null()) {
      reply.data = data->dump(-1, ' ', false, json::error_handler_t::replace);
    }
    if (auto err = envelope.find("error"); err != envelope.end() && err->is_object()) {
      if (auto reason = err->find("reason"); reason != err->end() && reason->is_string()) {
        reply.reason = reason->get<std::string>();
      }
    }
  }
  return reply;
}

Result<DeviceAuth> DeviceAuthorize(std::stop_token stop, HttpTransport& http, std::string_view base_url,
                                   std::string_view client_id) {
  const std::string body = json{{"client_id", client_id}}.dump(-1, ' ', false, json::error_handler_t::replace);
  auto reply = PostPelk(std::move(stop), http, base_url, "/auth/device/authorize", body);
  if (!reply) return std::unexpected(std::move(reply).error());
  // The status is tested before data is parsed, so a refusal is reported with the service's reason
  // and not as an unreadable answer.
  if (reply->status != 201) {
    return std::unexpected(
        errdefs::New(codes::kAuthInvalid, WithReason(T("login.device_start_failed"), reply->reason)));
  }
  try {
    // Absent data is an empty text, which parse rejects by throwing; the handler below turns that
    // into a bad response.
    const json data = json::parse(reply->data);
    DeviceAuth auth{.device_code = detail::TextField(data, "device_code"),
                    .user_code = detail::TextField(data, "user_code"),
                    .verification_uri = detail::TextField(data, "verification_uri"),
                    .verification_uri_complete = detail::TextField(data, "verification_uri_complete"),
                    .expires_in = detail::IntegerField(data, "expires_in").value_or(0),
                    .interval = detail::IntegerField(data, "interval").value_or(0)};
    if (auto unfit = Unfit(auth)) return std::unexpected(BadResponse(std::move(*unfit)));
    return auth;
  } catch (const json::exception& e) {
    return std::unexpected(BadResponse(e.what()));
  }
}

Result<DeviceToken> DeviceTokenPoll(std::stop_token stop, HttpTransport& http, std::string_view base_url,
                                    std::string_view client_id, std::string_view device_code) {
  const std::string body =
      json{{"client_id", client_id}, {"device_code", device_code}}.dump(-1, ' ', false, json::error_handler_t::replace);
  auto reply = PostPelk(std::move(stop), http, base_url, "/auth/device/token", body);
  if (!reply) return std::unexpected(std::move(reply).error());
  if (reply->status == 200) {
    try {
      const json data = json::parse(reply->data);
      DeviceToken token{.access_token = detail::TextField(data, "access_token")};
      // Scopes may be missing; when Field finds them, anything but a list of strings throws and
      // makes the whole answer unreadable.
      if (const json* scopes = detail::Field(data, "scopes")) token.scopes = scopes->get<std::vector<std::string>>();
      // An approval without a token would replace the stored one with
      // nothing: it is as unreadable as a malformed answer.
      if (i18n::TrimSpace(token.access_token).empty()) return std::unexpected(BadResponse("no access_token"));
      // The token goes into the configuration file and into a header line:
      // a line break or a control character there is refused, never stored.
      if (!Visible(token.access_token)) {
        return std::unexpected(BadResponse("access_token holds a character that is not printable ASCII"));
      }
      return token;
    } catch (const json::exception& e) {
      return std::unexpected(BadResponse(e.what()));
    }
  }
  // An answer with a status other than 200 ends up here, and the reason alone picks the error. The
  // kind is taken from the constants, not from reply, so its view stays valid after reply is gone.
  for (std::string_view kind : {device_kind::kSlowDown, device_kind::kAccessDenied, device_kind::kDeviceCodeExpired,
                                device_kind::kAuthorizationPending}) {
    if (reply->reason == kind) return std::unexpected(errdefs::Plain(std::string(kind), kind));
  }
  return std::unexpected(errdefs::New(codes::kAuthInvalid, WithReason(T("login.device_failed"), reply->reason)));
}

Result<DeviceToken> PollDeviceToken(std::stop_token stop, HttpTransport& http, std::string_view base_url,
                                    std::string_view client_id, const DeviceAuth& auth, const PollWaiter& wait) {
  // An interval of 0 or less, which is also what DeviceAuthorize stores for a missing one, takes
  // the default of 5 s; 1 is used as given.
  std::chrono::seconds interval = auth.interval >= 1 ? std::chrono::seconds(auth.interval) : kDefaultPollInterval;
  auto cancelled = [] {
    return std::unexpected(errdefs::Plain(std::string(device_kind::kCancelled), device_kind::kCancelled));
  };
  for (;;) {
    if (!wait(stop, interval)) return cancelled();
    auto polled = DeviceTokenPoll(stop, http, base_url, client_id, auth.device_code);
    // An approval is returned even when stop fired during the poll.
    if (polled) return polled;
    const Error& last = polled.error();
    if (last.kind == device_kind::kAuthorizationPending) continue;
    if (last.kind == device_kind::kSlowDown) {
      // The longer interval holds for the rest of the login: two such answers turn 5 s into 7 and
      // then 9.
      interval += kSlowDownStep;
      continue;
    }
    // A stop during the request surfaces as a failed send, so it is renamed to cancelled here. A
    // refusal or an expiry is the service's final word and is kept even if stop has fired.
    if (last.kind != device_kind::kAccessDenied && last.kind != device_kind::kDeviceCodeExpired &&
        stop.stop_requested()) {
      return cancelled();
    }
    return polled;
  }
}

}  // namespace pelk::api
