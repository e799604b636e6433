#pragma once
// Delivery of the interrupt signal (Ctrl+C) to a cancellation token.

#include <memory>
#include <stop_token>

namespace pelk::platform {

/// While alive, SIGINT no longer ends the process: the first one requests a
/// stop on the token; later ones are swallowed. The destructor restores the
/// previous disposition. One instance at a time per process; move-only.
class InterruptWatch {
 public:
  InterruptWatch();
  ~InterruptWatch();
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

  /// The token cancelled by the first interrupt.
  [[nodiscard]] std::stop_token token() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pelk::platform
