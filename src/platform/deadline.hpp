#pragma once
// Time limits as cancellation tokens.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

namespace pelk::platform {

/// A cancellation token that fires when `parent` fires or when `timeout` has
/// passed, whichever comes first. Every deadline of the process shares one
/// timer thread, started on first use, so a deadline costs no thread of its
/// own. Not movable; token() may be handed to any thread.
class Deadline {
 public:
  Deadline(std::stop_token parent, std::chrono::nanoseconds timeout);
  /// Withdraws the deadline from the timer.
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  [[nodiscard]] std::stop_token token() const { return source_.get_token(); }

  /// True when the token fired because the time-out passed. Withdraws the
  /// deadline first, so the answer no longer changes afterwards.
  [[nodiscard]] bool Expired();

  struct State;

 private:
  std::stop_source source_;
  std::shared_ptr<State> state_;
  // Last, so it is unregistered before the members it touches are destroyed.
  std::optional<std::stop_callback<std::function<void()>>> forward_;
};

}  // namespace pelk::platform
