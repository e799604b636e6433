#pragma once
// `pelk exec`: one request for scripts.

#include <optional>
#include <string>
#include <vector>

#include "cli/options.hpp"
#include "config/config.hpp"

namespace pelk::cli {

/// `pelk exec [--json] PROMPT`: one request for scripts, with an exit status
/// by failure class and, with --json, one JSON report line on standard output.
[[nodiscard]] int CommandExec(config::Config& cfg, const std::vector<std::string>& args, const Options& options);
/// 0 without error, 4 for class-3 codes, 3 for class-4 codes, 1 otherwise.
[[nodiscard]] int ExecExitCode(const std::optional<Error>& error);

}  // namespace pelk::cli
