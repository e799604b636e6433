#pragma once
// Choosing and running the full-screen interface.

#include <string>

#include "cli/options.hpp"
#include "config/config.hpp"

namespace pelk::cli::tui {

/// The full-screen interface unless --plain, --no-color, NO_COLOR (any value)
/// or TERM=dumb asks for plain lines, and only when standard input and
/// output are both terminals.
[[nodiscard]] bool UseFullScreen(const Options& options);
/// Runs the full-screen interface with `prompt` as its first request; the
/// exit status.
[[nodiscard]] int RunFullScreen(config::Config& cfg, const std::string& prompt, const Options& options);

}  // namespace pelk::cli::tui
