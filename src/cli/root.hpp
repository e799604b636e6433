#pragma once
// The program's entry: language, options, validation, dispatch.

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
[[nodiscard]] int runOnce(config::Config& cfg, const std::string& prompt, const Options& options);

/// The third-party notices document.
[[nodiscard]] std::string_view LicenseNotices();

}  // namespace pelk::cli
