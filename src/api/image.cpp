/*
 * Posts an image, and a prompt unless it is blank, to the vision endpoint and returns either the
 * description or an error. A 200 answer must carry non-blank text at data.text. The body of any
 * other status goes to MapHTTPError, with a service envelope first rewritten into the form that
 * names its reason as "code".
 */
#include "api/image.hpp"

#include <nlohmann/json.hpp>

#include "api/exchange.hpp"
#include "i18n/i18n.hpp"
#include "i18n/utf8.hpp"

namespace pelk::api {
namespace {

using detail::BadResponse;
using detail::Exchange;
using nlohmann::json;

constexpr std::size_t kImageAnswerLimit = 2u << 20;

}  // namespace

Result<std::string> AnalyzeImage(std::stop_token stop, const Client& client, std::string_view image,
                                 std::string_view prompt) {
  json body = {{"image", image}};
  if (!i18n::TrimSpace(prompt).empty()) body["prompt"] = prompt;
  // The cap is one byte above the limit, so that the size check below can tell an oversized body
  // from one of exactly 2097152 bytes.
  auto answer = Exchange(stop, client, "POST", "/tools/vision", &body, kImageAnswerLimit + 1, true);
  if (!answer) return std::unexpected(std::move(answer).error());
  if (answer->body.size() > kImageAnswerLimit) return std::unexpected(BadResponse());
  if (answer->status == 200) {
    std::string text;
    try {
      text = json::parse(answer->body).at("data").at("text").get<std::string>();
    } catch (const std::exception& e) {
      return std::unexpected(BadResponse(e));
    }
    if (i18n::TrimSpace(text).empty()) return std::unexpected(BadResponse());
    return text;
  }
  // The vision endpoint answers in the service envelope; its failures are
  // reported like chat failures, so an exhausted quota reads the same.
  std::string mapped = answer->body;
  // This parse does not throw: a body that is not JSON yields a non-object, and the raw body is
  // mapped as it came.
  const json envelope = json::parse(answer->body, nullptr, false);
  if (envelope.is_object()) {
    auto err = envelope.find("error");
    if (err != envelope.end() && err->is_object()) {
      std::string reason = err->value("reason", json()).is_string() ? err->at("reason").get<std::string>() : "";
      std::string message = err->value("message", json()).is_string() ? err->at("message").get<std::string>() : "";
      if (!reason.empty()) {
        if (reason == "quota_exhausted") reason = "insufficient_quota";
        mapped = json{{"error", {{"code", reason}, {"message", message}}}}.dump(-1, ' ', false,
                                                                                json::error_handler_t::replace);
      }
    }
  }
  return std::unexpected(MapHTTPError(answer->status, mapped));
}

}  // namespace pelk::api
