#pragma once
// Running one shell command line to its end, its whole process tree
// contained: shared by the shell tool, "!command" and the tool hooks.

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "errdefs/errdefs.hpp"
#include "proctree/sandbox.hpp"

namespace pelk::proctree {

/// What a command run by RunShell gave.
struct ShellRun {
  std::string output;  ///< standard output and standard error as they came, bounded to 102400 bytes
  int exit_code = 0;   ///< the exit status, 128 + signal when a signal ended it, 1 when it could not start
  /// Start failure, output left open 2 s after the end, or (coded
  /// kJobSupervisorLost) the command stopped or killed its supervisor.
  std::optional<pelk::Error> error;
};

/// Runs `command` with `SHELL -c` in `dir`, SHELL being
/// platform::CommandShellInUse() (bash where installed, else /bin/sh),, standard input from /dev/null,
/// the environment inherited without PELK_API_KEY, until it ends or `stop`
/// fires; standard output and standard error share one BoundedBuffer of
/// 102400 bytes. On `stop` the whole process tree is killed and its status
/// still collected. Whatever happens, every process the command started is
/// ended before this returns. A command that cannot start gives empty output,
/// exit code 1 and the error. Blocks the calling thread. With `sandbox`, the
/// command runs confined by it (see sandbox.hpp).
[[nodiscard]] ShellRun RunShell(std::stop_token stop, const std::string& dir, std::string_view command,
                                const Sandbox* sandbox = nullptr);

}  // namespace pelk::proctree
