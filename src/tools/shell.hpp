#pragma once
// The shell tool.

#include <chrono>
#include <stop_token>

#include "errdefs/errdefs.hpp"
#include "tools/tools.hpp"
#include "tools/workspace.hpp"

namespace pelk::tools {

/// The shell tool's time-out: `timeout_seconds` when it is a JSON number
/// whose integer part (toward zero) is positive, at most 600; otherwise 120.
[[nodiscard]] std::chrono::seconds ShellTimeout(const Args& args);

/// The shell tool. Arguments: `command` (required); `timeout_seconds` (see
/// ShellTimeout). Runs the command in the workspace root through
/// proctree::RunShell. Content: the output through CapOutput, then a status
/// line, "(timed out after 2m0s)" or "(exit N)"; the status line alone when
/// the output is empty. Summary: tools.shell_timeout, tools.shell_failed (exit
/// code) or tools.shell_ok. A non-zero exit is a result, not an error.
/// Errors: CODE1-0004 (tools.missing_arg); CODE9-0003 (api.interrupted) when
/// `stop` fires, after the process tree has been ended.
///
/// Under `shell.sandbox` the command runs confined; when its output shows a
/// write the sandbox refused, the content ends with a line saying so and the
/// result offers `retry_unconfined`. With `shell.refusal` nothing runs and
/// that error is returned.
[[nodiscard]] pelk::Result<ToolOutput> Shell(const Workspace& workspace, const ShellSandbox& shell,
                                             std::stop_token stop, const Args& args);

}  // namespace pelk::tools
