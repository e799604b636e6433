#pragma once
// The program's entry: language, options, validation, dispatch to the
// sub-commands and run modes.

#include <string>
#include <vector>

#include "cli/options.hpp"
#include "config/config.hpp"

namespace pelk::cli {

/// Runs the whole command line (without the program name) and returns the
/// process exit status.
[[nodiscard]] int Main(const std::vector<std::string>& args);

/// Interactive mode: refuses without a terminal (unless there is a first
/// prompt, which then runs once), otherwise the full-screen interface where
/// it can run, else the line interface.
[[nodiscard]] int RunInteractive(config::Config& cfg, const std::string& prompt, const Options& options);

/// The third-party notices document.
[[nodiscard]] std::string_view LicenseNotices();

}  // namespace pelk::cli
