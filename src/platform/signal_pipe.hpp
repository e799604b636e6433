#pragma once
// The self-pipe through which signal handlers reach a thread that waits with
// poll: a handler may only do async-signal-safe work, so it writes the
// signal's number as one byte and the waiting thread reads it.

#include <mutex>
#include <vector>

namespace pelk::platform {

/// One self-pipe, opened on first use and never closed: a handler still
/// running on another thread can never write into a closed or reused
/// descriptor. Meant for a `constinit` object at namespace scope, which a
/// handler can reach without any initialisation of its own.
class SignalPipe {
 public:
  constexpr SignalPipe() = default;
  SignalPipe(const SignalPipe&) = delete;
  SignalPipe& operator=(const SignalPipe&) = delete;

  /// Makes the pipe (non-blocking, close-on-exec) the first time; later calls
  /// only tell whether that worked. Call before installing the handler.
  /// Thread-safe.
  [[nodiscard]] bool Open();
  /// The end to poll for POLLIN; -1 until Open succeeded.
  [[nodiscard]] int ReadFd() const { return fds_[0]; }
  /// For the handler: writes `sig` as one byte. Async-signal-safe; errno is
  /// kept; a full pipe drops the byte (the reader is woken already).
  void Notify(int sig) const noexcept;
  /// The signal numbers written so far and not yet taken, oldest first,
  /// without waiting.
  [[nodiscard]] std::vector<int> Drain() const;

 private:
  std::once_flag opened_;
  bool ok_ = false;
  int fds_[2] = {-1, -1};
};

}  // namespace pelk::platform
