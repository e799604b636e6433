#pragma once
// Internal to pelk_mcp (and its tests): the standard-I/O transport, a server
// process in a contained tree speaking one JSON message per line.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/config.hpp"
#include "mcp/transport.hpp"

namespace pelk::mcp::detail {

/// Starts `config.command` in `workspace` and returns its transport.
/// CODE9-0020 (mcp.start_failed) with the cause when it cannot be started.
[[nodiscard]] Result<std::unique_ptr<Transport>> OpenStdio(std::string_view server, const ServerConfig& config,
                                                           std::string_view workspace);

/// A server's environment: ours reduced to the allowlisted variables (PATH,
/// HOME, USER, LANG … compared in upper case), without those the server's
/// `env` names (in any letter case), then the server's `env` in key order.
[[nodiscard]] std::vector<std::string> MergedEnvironment(const std::map<std::string, std::string>& env);

}  // namespace pelk::mcp::detail
