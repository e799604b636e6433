#pragma once
// `pelk sessions`, which lists this workspace's saved sessions.

#include <string>
#include <vector>

#include "cli/options.hpp"

namespace pelk::cli {

/// `pelk sessions`, `pelk sessions list` and `ls`: 0, 1 on a failure, 2 for
/// another sub-command.
[[nodiscard]] int CommandSessions(const std::vector<std::string>& args, const Options& options);

}  // namespace pelk::cli
