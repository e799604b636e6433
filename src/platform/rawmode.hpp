#pragma once
// Raw keyboard input on a terminal, with the previous mode put back on every
// way out of the process that can be caught.

#include <string_view>

#include "errdefs/errdefs.hpp"

namespace pelk::platform {

/// Holds a terminal in raw input mode for as long as it lives: no echo, no line
/// editing, no signal keys (Ctrl+C, Ctrl+Z and Ctrl+\ arrive as bytes), no
/// flow control; output processing is kept, so "\n" still starts a new line.
///
/// The saved mode is put back, after writing the restore sequence, when the
/// guard is destroyed or Restore is called, when the process calls exit(), and
/// when SIGTERM, SIGHUP, SIGQUIT or SIGINT arrives while that signal has its
/// default action (the process still ends by that signal afterwards). Signals
/// with a handler of their own are left alone: they do not end the process.
///
/// Move-only. Guards may be used from several threads, each guard by one
/// thread at a time; at most 8 may be alive at once.
class RawMode {
 public:
  /// What the guard switches the terminal to.
  enum class Input {
    kRaw,         ///< raw keys, as described above
    kHiddenLine,  ///< line editing and signal keys as before, but no echo (a password prompt)
  };

  /// Saves the mode of the terminal `fd` and switches it to raw input.
  /// `restore_sequence` (at most 128 bytes; empty for none) is written to
  /// `out_fd` just before the mode is put back — for undoing terminal modes
  /// the caller turned on with escape sequences.
  /// Errors (plain, errno in Error::errnum): the errno of tcgetattr or
  /// tcsetattr (ENOTTY when `fd` is not a terminal), EINVAL for a longer
  /// restore sequence, EBUSY when 8 guards are alive.
  [[nodiscard]] static Result<RawMode> Enter(int fd, int out_fd = -1, std::string_view restore_sequence = {},
                                             Input input = Input::kRaw);

  RawMode(RawMode&& other) noexcept;
  RawMode& operator=(RawMode&& other) noexcept;
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;
  /// Restores as Restore does, ignoring its error.
  ~RawMode();

  /// Writes the restore sequence and puts the saved mode back now; each step is
  /// tried even when the other fails. Later calls do nothing. Errors: the errno
  /// of tcsetattr.
  [[nodiscard]] Result<void> Restore();

 private:
  explicit RawMode(int slot) : slot_(slot) {}
  int slot_ = -1;  ///< index in the process-wide table the signal handler reads; -1 when restored
};

/// Puts every live guard's saved mode back for good, newest first, as the
/// handlers above do: for a process about to end by other means (a handler of
/// its own). Later Restore calls on those guards do nothing. Async-signal-safe.
void RestoreTerminalsForGood();

}  // namespace pelk::platform
