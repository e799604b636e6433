#pragma once
// The line-mode spinner shown while the agent waits for the model.

#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace pelk::ui {

/// A one-line animation: every 90 ms, the line is redrawn with the next braille
/// frame and the label. Idle, or active with exactly one animation thread.
/// Start and Stop may be called from any thread; the animation reads the label
/// at each tick, so a new label shows at the next frame.
class Spinner {
 public:
  /// Draws on `out_fd` (not owned; must outlive the spinner) when `animate`,
  /// which callers set only when that descriptor is a terminal. Without
  /// `animate`, Start records the label and nothing is ever written.
  explicit Spinner(int out_fd = 1, bool animate = false);
  /// Stops the animation, erasing its line.
  ~Spinner();
  Spinner(const Spinner&) = delete;
  Spinner& operator=(const Spinner&) = delete;

  /// Starts the animation with `label`, or, when already running or not
  /// animating, only replaces the label. The first frame comes 90 ms later, so
  /// a shorter wait draws nothing.
  void Start(std::string_view label);
  /// Ends the animation; returns only after its line was erased, so later
  /// output never mixes with a frame. Does nothing when idle. True when an
  /// animation was running.
  bool Stop();

 private:
  void Run(std::stop_token stop);

  const int out_fd_;
  const bool animate_;
  std::mutex mu_;  // guards label_, active_ and task_
  std::condition_variable_any tick_;
  std::string label_;
  bool active_ = false;
  std::jthread task_;
};

}  // namespace pelk::ui
