/*
 * Sends one request through the client and reduces the answer to its status and bounded body,
 * leaving the status for the caller to judge.
 */
#include "api/exchange.hpp"

#include <nlohmann/json.hpp>

#include "i18n/i18n.hpp"

namespace pelk::api::detail {

namespace codes = errdefs::codes;

Error BadResponse() { return errdefs::New(codes::kBadResponse, T("api.bad_response")); }
Error BadResponse(Error cause) { return errdefs::Wrap(codes::kBadResponse, T("api.bad_response"), std::move(cause)); }
Error BadResponse(const std::exception& e) { return BadResponse(errdefs::Plain(e.what())); }

Result<Answer> Exchange(std::stop_token stop, const Client& client, std::string_view method, std::string_view path,
                        const nlohmann::json* body, std::size_t limit, bool strict_read) {
  auto response = client.Do(stop, method, path, body);
  if (!response) return std::unexpected(std::move(response).error());
  auto bytes = response->ReadAll(limit, stop);
  // Without strict_read a failed read still returns the status, with an empty body: bytes received
  // before the failure are dropped.
  if (!bytes && strict_read) return std::unexpected(BadResponse(std::move(bytes).error()));
  return Answer{response->status(), bytes ? std::move(*bytes) : std::string()};
}

}  // namespace pelk::api::detail
