#pragma once
// Delivery of the interrupt signal (Ctrl+C) to cancellation tokens.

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

}  // namespace pelk::platform
