#include "ui/spinner.hpp"

#include <algorithm>
#include <chrono>

#include "platform/terminal.hpp"
#include "ui/ansi.hpp"

namespace pelk::ui {
namespace {

constexpr auto kTick = std::chrono::milliseconds(90);
constexpr std::string_view kFrames[] = {"\u280B", "\u2819", "\u2839", "\u2838", "\u283C",
                                        "\u2834", "\u2826", "\u2827", "\u2807", "\u280F"};
constexpr std::string_view kEraseLine = "\r\x1b[2K";

}  // namespace

Spinner::Spinner(int out_fd, bool animate) : out_fd_(out_fd), animate_(animate) {}

Spinner::~Spinner() { Stop(); }

void Spinner::Start(std::string_view label) {
  std::lock_guard lock(mu_);
  label_ = StripUnsafeTerminalRunes(label);
  if (active_ || !animate_) return;
  active_ = true;
  task_ = std::jthread([this](std::stop_token stop) { Run(stop); });
}

bool Spinner::Stop() {
  std::jthread task;
  {
    std::lock_guard lock(mu_);
    if (!active_) return false;
    active_ = false;
    task = std::move(task_);
  }
  // Joined outside the lock: the task takes mu_ at every tick.
  task.request_stop();
  task.join();
  return true;
}

void Spinner::Run(std::stop_token stop) {
  auto next = std::chrono::steady_clock::now() + kTick;
  for (std::size_t frame = 0;; ++frame) {
    std::string line;
    {
      std::unique_lock lock(mu_);
      // Deadlines from the start rather than sleeps, so slow writes do not
      // stretch the rhythm.
      tick_.wait_until(lock, stop, next, [] { return false; });
      if (stop.stop_requested()) break;
      line.append(kEraseLine).append(Amber(kFrames[frame % std::size(kFrames)])).append(" ").append(Dim(label_));
    }
    platform::WriteAll(out_fd_, line);
    // After a stall, skip the missed ticks instead of drawing them in a burst.
    next = std::max(next + kTick, std::chrono::steady_clock::now());
  }
  platform::WriteAll(out_fd_, kEraseLine);
}

}  // namespace pelk::ui
