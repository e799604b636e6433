#pragma once
// A scope guard: clean-up that runs on every way out of a scope.

#include <utility>

namespace pelk::platform {

/// Calls `f` when the guard goes, unless Cancel was called first. Move-only.
/// `f` must not throw.
template <typename F>
class [[nodiscard]] Cleanup {
 public:
  explicit Cleanup(F f) : f_(std::move(f)) {}
  Cleanup(Cleanup&& other) noexcept : f_(std::move(other.f_)), armed_(std::exchange(other.armed_, false)) {}
  Cleanup(const Cleanup&) = delete;
  Cleanup& operator=(const Cleanup&) = delete;
  Cleanup& operator=(Cleanup&&) = delete;
  ~Cleanup() {
    if (armed_) f_();
  }

  /// The clean-up will not run.
  void Cancel() { armed_ = false; }

 private:
  F f_;
  bool armed_ = true;
};

}  // namespace pelk::platform
