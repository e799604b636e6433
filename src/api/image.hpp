#pragma once
// Image analysis: the service describes an image the model cannot see itself.

#include <stop_token>
#include <string>
#include <string_view>

#include "api/client.hpp"
#include "errdefs/errdefs.hpp"

namespace pelk::api {

/// The service's description of an image given as a data URL, with the
/// prompt when it is not blank. Errors: the client's, with a service envelope
/// error mapped like a chat error; CODE9-0002 for an unreadable, oversized
/// (over 2 MiB) or blank answer.
[[nodiscard]] Result<std::string> AnalyzeImage(std::stop_token stop, const Client& client, std::string_view image,
                                               std::string_view prompt);

}  // namespace pelk::api
