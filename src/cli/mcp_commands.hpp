#pragma once
// `pelk mcp add|list|remove|get`: the global MCP servers of config.json, and
// the project's .pelk/mcp.json shown beside them.

#include <string>
#include <vector>

#include "config/config.hpp"

namespace pelk::cli {

/// Runs `pelk mcp` with the arguments after "mcp", the workspace being the
/// current directory. Returns the exit status: 0 on success, 2 for usage
/// errors and invalid names (every `add` argument error), 1 otherwise.
[[nodiscard]] int CommandMcp(config::Config& cfg, const std::vector<std::string>& args);

}  // namespace pelk::cli
