#include "platform/deadline.hpp"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace pelk::platform {

// kPending until either the timer fires it (kExpired) or its owner withdraws
// it (kWithdrawn); whichever comes first decides, exactly once.
struct Deadline::State {
  enum : int { kPending, kExpired, kWithdrawn };
  std::stop_source source;
  std::chrono::steady_clock::time_point when;
  std::atomic<int> outcome{kPending};
};

namespace {

using Clock = std::chrono::steady_clock;

// One thread that fires every deadline of the process when its time comes.
class Timer {
 public:
  static Timer& Instance() {
    static Timer timer;
    return timer;
  }

  void Add(std::shared_ptr<Deadline::State> state) {
    std::lock_guard lock(mu_);
    if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token stop) { Loop(stop); });
    const Clock::time_point when = state->when;
    bool earliest = queue_.empty() || when < queue_.begin()->first;
    queue_.emplace(when, std::move(state));
    if (earliest) wake_.notify_one();
  }

  void Remove(const std::shared_ptr<Deadline::State>& state) {
    std::lock_guard lock(mu_);
    auto [first, last] = queue_.equal_range(state->when);
    for (auto it = first; it != last; ++it) {
      if (it->second == state) {
        queue_.erase(it);
        return;
      }
    }
  }

 private:
  Timer() = default;
  ~Timer() {
    {
      std::lock_guard lock(mu_);
      queue_.clear();
    }
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
  }

  void Loop(std::stop_token stop) {
    std::unique_lock lock(mu_);
    while (!stop.stop_requested()) {
      if (queue_.empty()) {
        wake_.wait(lock, stop, [&] { return !queue_.empty(); });
        continue;
      }
      auto next = queue_.begin()->first;
      if (Clock::now() < next) {
        wake_.wait_until(lock, stop, next, [&] { return queue_.empty() || queue_.begin()->first < next; });
        continue;
      }
      std::vector<std::shared_ptr<Deadline::State>> due;
      while (!queue_.empty() && queue_.begin()->first <= Clock::now()) {
        due.push_back(std::move(queue_.begin()->second));
        queue_.erase(queue_.begin());
      }
      // Stop callbacks run inside request_stop and may take locks of their
      // own (killing a process tree, waking a transfer): never under ours.
      lock.unlock();
      for (auto& state : due) {
        int pending = Deadline::State::kPending;
        if (state->outcome.compare_exchange_strong(pending, Deadline::State::kExpired)) state->source.request_stop();
      }
      lock.lock();
    }
  }

  std::mutex mu_;  // guards queue_ and the start of thread_
  std::condition_variable_any wake_;
  std::multimap<Clock::time_point, std::shared_ptr<Deadline::State>> queue_;
  std::jthread thread_;
};

}  // namespace

Deadline::Deadline(std::stop_token parent, std::chrono::nanoseconds timeout) : state_(std::make_shared<State>()) {
  state_->source = source_;
  state_->when = Clock::now() + std::chrono::ceil<Clock::duration>(timeout);
  Timer::Instance().Add(state_);
  // Registered last: the callback may run at once, here, or later on the
  // parent's thread.
  forward_.emplace(std::move(parent), [this] { source_.request_stop(); });
}

Deadline::~Deadline() {
  forward_.reset();
  (void)Expired();
}

bool Deadline::Expired() {
  int pending = State::kPending;
  if (state_->outcome.compare_exchange_strong(pending, State::kWithdrawn)) {
    Timer::Instance().Remove(state_);
    return false;
  }
  return state_->outcome.load() == State::kExpired;
}

}  // namespace pelk::platform
