#pragma once
// `pelk sessions`, which lists this workspace's saved sessions.

#include <string>
#include <vector>

#include "cli/options.hpp"
#include "errdefs/errdefs.hpp"
#include "tools/workspace.hpp"

namespace pelk::cli {

/// The state directory and the workspace of the current directory, for the
/// commands that read what earlier runs left there.
struct Here {
  std::string state_dir;
  tools::Workspace workspace;
};
[[nodiscard]] Result<Here> StateAndWorkspace(bool anywhere);

/// `pelk sessions`, `pelk sessions list` and `ls`: 0, 1 on a failure, 2 for
/// another sub-command.
[[nodiscard]] int CommandSessions(const std::vector<std::string>& args, const Options& options);

}  // namespace pelk::cli
