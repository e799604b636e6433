#pragma once
// Internal to pelk_mcp: the HTTP transport, one POST per message with the
// answer as JSON or as an event stream.

#include <memory>
#include <string_view>

#include "mcp/config.hpp"
#include "mcp/transport.hpp"

namespace pelk::mcp::detail {

/// A transport to `config.url`; contacts nothing yet.
[[nodiscard]] Result<std::unique_ptr<Transport>> OpenHttp(std::string_view server, const ServerConfig& config);

/// The media type of a Content-Type value, lower-cased, without parameters;
/// nullopt when the value does not parse.
[[nodiscard]] std::optional<std::string> MediaType(std::string_view content_type);

}  // namespace pelk::mcp::detail
