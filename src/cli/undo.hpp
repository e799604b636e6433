#pragma once
// `pelk undo [--session ID] [N]`: puts back what the agent changed, from the
// command line, for runs that had no one to type /undo (`exec`, `-p`).

#include <string>
#include <vector>

#include "cli/options.hpp"

namespace pelk::cli {

/// 0 when something was put back, 1 when nothing was (nothing to undo, a
/// failure, every path changed since), 2 for bad usage. Works whether or
/// not checkpoints are on now: what was recorded can still come back.
[[nodiscard]] int CommandUndo(const std::vector<std::string>& args, const Options& options);

}  // namespace pelk::cli
