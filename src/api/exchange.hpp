#pragma once
// What the service's account and tool endpoints share: one exchange read up
// to a limit, and the error for an answer that cannot be used. Internal to api.

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <exception>
#include <stop_token>
#include <string>
#include <string_view>

#include "api/client.hpp"
#include "errdefs/errdefs.hpp"

namespace pelk::api::detail {

/// CODE9-0002: the answer cannot be used, with the cause when there is one.
[[nodiscard]] Error BadResponse();
[[nodiscard]] Error BadResponse(Error cause);
[[nodiscard]] Error BadResponse(const std::exception& e);

struct Answer {
  int status = 0;
  std::string body;
};

/// One exchange through the client: sending errors as they are, the body read
/// up to `limit` bytes. A read error fails (CODE9-0002) only when `strict_read`.
[[nodiscard]] Result<Answer> Exchange(std::stop_token stop, const Client& client, std::string_view method,
                                      std::string_view path, const nlohmann::json* body, std::size_t limit,
                                      bool strict_read);

}  // namespace pelk::api::detail
