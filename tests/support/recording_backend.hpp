#pragma once
// A presentation backend for tests: answers every question with a fixed
// answer and writes down everything it is shown, in order.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "support/wait.hpp"
#include "ui/ui.hpp"

namespace pelk::testing {

class RecordingBackend : public ui::Backend {
 public:
  explicit RecordingBackend(ui::Answer given = ui::Answer::kNo) : answer(given) {}

  ui::Answer answer;
  int questions = 0;
  std::vector<std::string> calls;  ///< every call but streamed text, as "kind text"
  std::vector<std::string> notices, tool_errors, previews;
  std::string streamed, reasoning;  ///< read once the agent's run has returned, or through WaitForStreamed

  /// From another thread than the agent's: waits until the streamed answer
  /// contains `text`. False after `timeout`.
  [[nodiscard]] bool WaitForStreamed(std::string_view text, std::chrono::milliseconds timeout = kPatience) {
    std::unique_lock lock(stream_mu_);
    return stream_changed_.wait_for(lock, timeout, [&] { return streamed.find(text) != std::string::npos; });
  }

  ui::Answer Confirm(const ui::Source&, std::string_view q, std::string_view) override {
    ++questions;
    Log("confirm ", q);
    return answer;
  }
  void EndStream(const ui::Source&) override { calls.emplace_back("end"); }
  void Error(const ui::Source&, const ::pelk::Error& e) override { Log("error ", e.text()); }
  void Info(const ui::Source&, std::string_view t) override { Log("info ", t); }
  void Notice(const ui::Source&, std::string_view t) override {
    notices.emplace_back(t);
    Log("notice ", t);
  }
  void StartSpinner(const ui::Source&, std::string_view) override { calls.emplace_back("spin"); }
  void StopSpinner(const ui::Source&) override { calls.emplace_back("stop"); }
  void StreamText(const ui::Source&, std::string_view t) override {
    std::lock_guard lock(stream_mu_);
    streamed += t;
    stream_changed_.notify_all();
  }
  bool StreamReasoning(const ui::Source&, std::string_view t) override {
    reasoning += t;
    return true;
  }
  void ToolDone(const ui::Source&, std::string_view s) override { Log("done ", s); }
  void ToolError(const ui::Source&, std::string_view m) override {
    tool_errors.emplace_back(m);
    Log("toolerror ", m);
  }
  void ToolPreview(const ui::Source&, std::string_view p) override {
    previews.emplace_back(p);
    Log("preview ", p);
  }
  void ToolStart(const ui::Source&, std::string_view n, std::string_view d) override {
    Log("start ", std::string(n) + " " + std::string(d));
  }

 private:
  std::mutex stream_mu_;  // guards streamed while a run is going
  std::condition_variable stream_changed_;

  void Log(std::string_view kind, std::string_view text) { calls.push_back(std::string(kind) + std::string(text)); }
};

}  // namespace pelk::testing
