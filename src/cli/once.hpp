#pragma once
// The one-shot mode (`pelk -p PROMPT`, or a prompt without a terminal).

#include <string>

#include "cli/options.hpp"
#include "config/config.hpp"

namespace pelk::cli {

/// The one-shot mode: the prompt (and piped input) as one request, the answer
/// on standard output. Returns the exit status.
[[nodiscard]] int RunOnce(config::Config& cfg, const std::string& prompt, const Options& options);

}  // namespace pelk::cli
