#pragma once
// The shell tool and the shell runner it shares with the tool hooks.

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "errdefs/errdefs.hpp"
#include "tools/tools.hpp"
#include "tools/workspace.hpp"

namespace pelk::tools {

/// What a command run by RunShell gave.
struct ShellRun {
  std::string output;  ///< standard output and standard error as they came, bounded to 102400 bytes
  int exit_code = 0;   ///< the exit status, 128 + signal when a signal ended it, 1 when it could not start
  std::optional<pelk::Error> error;  ///< start failure, or output left open 2 s after the end
};

/// Runs `command` with /bin/sh -c in `dir`, standard input from /dev/null,
/// the environment inherited without PELK_API_KEY, until it ends or `stop`
/// fires; standard output and standard error share one BoundedBuffer of
/// 102400 bytes. On `stop` the whole process tree is killed and its status
/// still collected. Whatever happens, every process the command started is
/// ended before this returns. A command that cannot start gives empty output,
/// exit code 1 and the error. Blocks the calling thread.
[[nodiscard]] ShellRun RunShell(std::stop_token stop, const std::string& dir, std::string_view command);

/// A cancellation token that fires when `parent` fires or when `timeout` has
/// passed, whichever comes first. Owns a timer thread, stopped on destruction.
/// Not movable; token() may be handed to any thread.
class Deadline {
 public:
  Deadline(std::stop_token parent, std::chrono::nanoseconds timeout);
  ~Deadline() = default;
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  [[nodiscard]] std::stop_token token() const { return source_.get_token(); }

  /// True when the token fired because the time-out passed. Stops the timer
  /// first, so the answer no longer changes; call it from one thread.
  [[nodiscard]] bool Expired();

 private:
  std::stop_source source_;
  std::atomic<bool> expired_{false};
  std::jthread timer_;
  // Last, so it is unregistered before the members it touches are destroyed.
  std::optional<std::stop_callback<std::function<void()>>> forward_;
};

/// The shell tool's time-out: `timeout_seconds` when it is a JSON number
/// whose integer part (toward zero) is positive, at most 600; otherwise 120.
[[nodiscard]] std::chrono::seconds ShellTimeout(const Args& args);

/// The shell tool. Arguments: `command` (required); `timeout_seconds` (see
/// ShellTimeout). Runs
/// the command in the workspace root through RunShell. Content: the output
/// through CapOutput, then a status line, "(timed out after 2m0s)" or
/// "(exit N)"; the status line alone when the output is empty. Summary:
/// tools.shell_timeout, tools.shell_failed (exit code) or tools.shell_ok. A
/// non-zero exit is a result, not an error. Errors: CODE1-0004
/// (tools.missing_arg); CODE9-0003 (api.interrupted) when `stop` fires, after
/// the process tree has been ended.
[[nodiscard]] pelk::Result<Result> Shell(const Workspace& workspace, std::stop_token stop, const Args& args);

}  // namespace pelk::tools
