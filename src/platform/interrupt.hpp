#pragma once
// Delivery of the interrupt signal (Ctrl+C) to cancellation tokens, and the
// orderly end of the process on SIGTERM and SIGHUP.

#include <stop_token>

namespace pelk::platform {

/// One registration with the process-wide interrupt dispatcher: a request, a
/// login wait, a sub-agent. While at least one scope is alive, SIGINT no
/// longer ends the process; each SIGINT requests a stop on every scope alive
/// at that moment, each with a stop source of its own. When the last scope
/// goes, the previous disposition is restored. Scopes may be made and
/// destroyed on any thread; move-only in spirit (neither copyable nor movable).
class InterruptScope {
 public:
  InterruptScope();
  ~InterruptScope();
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;

  /// The token cancelled by the first interrupt while this scope lives.
  [[nodiscard]] std::stop_token token() const { return source_.get_token(); }

 private:
  std::stop_source source_;
};

/// From now on SIGTERM and SIGHUP end the process as an interrupt ends a
/// request, wherever the process is: the termination steps run (ending every
/// live job), the terminal guards put their saved modes back (RawMode), and
/// the process exits with status 128 + the signal number, without running
/// exit handlers. A signal whose disposition is "ignore" (a program started
/// under nohup) stays ignored. Call once, early in main.
void HandleTermination();

/// Adds a step to run when a termination signal arrives; at most 4. It runs
/// inside the signal handler, on any thread, while other threads go on: it
/// must be async-signal-safe and must not wait without a bound.
void AtTermination(void (*step)());

}  // namespace pelk::platform
