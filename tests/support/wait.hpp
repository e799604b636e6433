#pragma once
// Waiting in tests: for events, never for a guessed stretch of time. Every
// wait still has a bound, so a broken build fails instead of hanging; the
// bound is generous because a loaded machine under sanitizers is slow, and
// nothing may depend on it being short.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

namespace pelk::testing {

/// How long a test waits for something that should happen.
inline constexpr std::chrono::milliseconds kPatience{60'000};

/// A one-shot event: one thread notifies, any number wait. Thread-safe.
class Notification {
 public:
  void Notify() {
    std::lock_guard lock(mu_);
    notified_ = true;
    cv_.notify_all();
  }
  /// True once notified; false when `timeout` passed or `stop` fired first.
  [[nodiscard]] bool WaitFor(std::chrono::milliseconds timeout = kPatience, std::stop_token stop = {}) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, stop, timeout, [this] { return notified_; });
  }
  [[nodiscard]] bool HasBeenNotified() const {
    std::lock_guard lock(mu_);
    return notified_;
  }

 private:
  mutable std::mutex mu_;  // guards notified_
  std::condition_variable_any cv_;
  bool notified_ = false;
};

/// Checks `done` until it holds, for states nothing announces (a file written
/// by another process, a process gone, a server's loop running). False when
/// `timeout` passed or `stop` fired first.
template <typename Condition>
[[nodiscard]] bool Eventually(Condition&& done, std::chrono::milliseconds timeout = kPatience,
                              std::stop_token stop = {}) {
  for (auto until = std::chrono::steady_clock::now() + timeout; !done();) {
    if (std::chrono::steady_clock::now() > until || stop.stop_requested()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace pelk::testing
