#pragma once
// The program's entry: language, options, validation, dispatch.

#include <optional>
#include <string>
#include <vector>

#include "cli/options.hpp"
#include "config/config.hpp"

namespace pelk::cli {

/// Runs the whole command line (without the program name) and returns the
/// process exit status.
[[nodiscard]] int Main(const std::vector<std::string>& args);

/// The one-shot mode: the prompt (and piped input) as one request, the answer
/// on standard output. Returns the exit status.
[[nodiscard]] int RunOnce(config::Config& cfg, const std::string& prompt, const Options& options);

/// `pelk exec [--json] PROMPT`: one request for scripts, with an exit status
/// by failure class and, with --json, one JSON report line on standard output.
[[nodiscard]] int CommandExec(config::Config& cfg, const std::vector<std::string>& args, const Options& options);
/// 0 without error, 4 for class-3 codes, 3 for class-4 codes, 1 otherwise.
[[nodiscard]] int ExecExitCode(const std::optional<Error>& error);

/// The third-party notices document.
[[nodiscard]] std::string_view LicenseNotices();

}  // namespace pelk::cli
