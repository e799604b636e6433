#pragma once
// The global server table as `pelk mcp` changes it: add and remove in
// config.json (every other key of the file kept), and the configured servers'
// statuses for list and get.

#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "errdefs/errdefs.hpp"
#include "mcp/config.hpp"

namespace pelk::mcp {

/// The global servers of the configuration. CODE1-0002 (config.corrupt) when
/// the table does not decode.
[[nodiscard]] Result<ServerTable> GlobalServers(const config::Config& cfg);

/// Adds a global server and saves the configuration; on a failed save the
/// server is taken out again. Errors: CODE1-0020 mcp.server_exists (a global
/// server of that name), mcp.project_readonly (a project server of that
/// name), the project file's errors, and the save's.
[[nodiscard]] Result<void> AddServer(config::Config& cfg, const std::string& name, const ServerConfig& server,
                                     std::string_view workspace);

/// Removes a global server and saves the configuration. A name only the
/// project file has gives mcp.project_readonly; an unknown one
/// mcp.server_not_found (both CODE1-0020).
[[nodiscard]] Result<void> RemoveServer(config::Config& cfg, const std::string& name, std::string_view workspace);

/// The statuses of every configured server, global and project, by name,
/// from the configuration alone: no server is contacted.
[[nodiscard]] Result<std::vector<Status>> ConfiguredStatuses(const config::Config& cfg, std::string_view workspace);

}  // namespace pelk::mcp
