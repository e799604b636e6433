#pragma once
// The browser device login: two calls that happen before the user has a
// token, so they speak the service's own response envelope rather than going
// through the chat client.

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "api/http.hpp"
#include "errdefs/errdefs.hpp"

namespace pelk::api {

/// The longest texts of a device authorisation that are accepted.
inline constexpr std::size_t kMaxUserCode = 64;
inline constexpr std::size_t kMaxVerificationUri = 2048;
inline constexpr std::size_t kMaxDeviceCode = 4096;

/// The answer to a device-authorisation request.
struct DeviceAuth {
  std::string device_code;                ///< the secret the program polls with
  std::string user_code;                  ///< the short code the user confirms
  std::string verification_uri;           ///< the page the user opens
  std::string verification_uri_complete;  ///< the same page with the code filled in
  std::int64_t expires_in = 0;            ///< seconds
  std::int64_t interval = 0;              ///< seconds between polls
};

/// The answer once the login is approved.
struct DeviceToken {
  std::string access_token;
  std::vector<std::string> scopes;
};

/// The kinds of the plain errors DeviceTokenPoll gives for the expected,
/// non-final states of a login; each error's text is the same word.
namespace device_kind {
inline constexpr std::string_view kSlowDown = "slow_down";
inline constexpr std::string_view kAccessDenied = "access_denied";
inline constexpr std::string_view kDeviceCodeExpired = "device_code_expired";
inline constexpr std::string_view kAuthorizationPending = "authorization_pending";
/// PollDeviceToken only: `stop` fired before the login ended.
inline constexpr std::string_view kCancelled = "cancelled";
}  // namespace device_kind

/// What PostPelk got back.
struct EnvelopeReply {
  std::string data;    ///< the raw JSON of the envelope's `data`; empty when absent or undecodable
  int status = 0;      ///< the HTTP status
  std::string reason;  ///< the envelope's `error.reason`, empty when there is none
};

/// The client id the login command uses.
inline constexpr std::string_view kClientId = "pelkcode";

/// POSTs `body` (JSON text) to `base_url` + `path` without authorisation, with
/// a 20-second limit on the whole exchange, and decodes the service envelope
/// from at most 1 MiB of the answer. Errors: CODE2-0001 (api.encode_failed)
/// when the request cannot be built; CODE9-0001 (api.unreachable, naming the
/// host of `base_url`) when it cannot be sent.
[[nodiscard]] Result<EnvelopeReply> PostPelk(std::stop_token stop, HttpTransport& http, std::string_view base_url,
                                             std::string_view path, std::string_view body);

/// Starts a device login. The texts are safe to print and to hand to a
/// browser: the user code at most kMaxUserCode bytes, each address at most
/// kMaxVerificationUri and the device code at most kMaxDeviceCode, all
/// printable ASCII (blanks allowed in the user code). Errors: PostPelk's;
/// CODE9-0002 (api.bad_response) for an undecodable answer or one with a text
/// out of those bounds; CODE3-0002 (login.device_start_failed, with the
/// service's reason in parentheses) for any status but 201.
[[nodiscard]] Result<DeviceAuth> DeviceAuthorize(std::stop_token stop, HttpTransport& http, std::string_view base_url,
                                                 std::string_view client_id);

/// Asks once whether the login was approved. Errors: PostPelk's; CODE9-0002
/// for an undecodable answer, and for an access token that is empty or holds
/// anything but printable ASCII (a line break, a control character), which is
/// so never stored; the plain errors of `device_kind` for the service's
/// reasons "slow_down", "access_denied", "device_code_expired" and
/// "authorization_pending"; otherwise CODE3-0002 (login.device_failed, with
/// the reason in parentheses when there is one).
[[nodiscard]] Result<DeviceToken> DeviceTokenPoll(std::stop_token stop, HttpTransport& http, std::string_view base_url,
                                                  std::string_view client_id, std::string_view device_code);

/// Waits `wait`, or less when `stop` fires; false when it fired.
using PollWaiter = std::function<bool(std::stop_token stop, std::chrono::seconds wait)>;

/// Polls with DeviceTokenPoll until the login is approved, refused or
/// expired, or `stop` fires. The first poll comes after the first wait: the
/// service's interval, 5 s when below one second, 2 s more after each
/// "slow_down"; "authorization_pending" polls again. Errors: the plain errors
/// of kind device_kind::kAccessDenied, kDeviceCodeExpired and kCancelled;
/// otherwise the last poll's error.
[[nodiscard]] Result<DeviceToken> PollDeviceToken(std::stop_token stop, HttpTransport& http, std::string_view base_url,
                                                  std::string_view client_id, const DeviceAuth& auth,
                                                  const PollWaiter& wait);

}  // namespace pelk::api
