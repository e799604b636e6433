#pragma once
// A presentation backend for tests: answers every question with a fixed
// answer and writes down everything it is shown, in order.

#include <string>
#include <string_view>
#include <vector>

#include "ui/ui.hpp"

namespace pelk::testing {

class RecordingBackend : public ui::Backend {
 public:
  explicit RecordingBackend(ui::Answer given = ui::Answer::kNo) : answer(given) {}

  ui::Answer answer;
  int questions = 0;
  std::vector<std::string> calls;  ///< every call but streamed text, as "kind text"
  std::vector<std::string> notices, tool_errors, previews;
  std::string streamed, reasoning;

  ui::Answer Confirm(std::string_view q, std::string_view) override {
    ++questions;
    Log("confirm ", q);
    return answer;
  }
  void EndStream() override { calls.emplace_back("end"); }
  void Error(const ::pelk::Error& e) override { Log("error ", e.text()); }
  void Info(std::string_view t) override { Log("info ", t); }
  void Notice(std::string_view t) override {
    notices.emplace_back(t);
    Log("notice ", t);
  }
  void StartSpinner(std::string_view) override { calls.emplace_back("spin"); }
  void StopSpinner() override { calls.emplace_back("stop"); }
  void StreamText(std::string_view t) override { streamed += t; }
  bool StreamReasoning(std::string_view t) override {
    reasoning += t;
    return true;
  }
  void ToolDone(std::string_view s) override { Log("done ", s); }
  void ToolError(std::string_view m) override {
    tool_errors.emplace_back(m);
    Log("toolerror ", m);
  }
  void ToolPreview(std::string_view p) override {
    previews.emplace_back(p);
    Log("preview ", p);
  }
  void ToolStart(std::string_view n, std::string_view d) override {
    Log("start ", std::string(n) + " " + std::string(d));
  }

 private:
  void Log(std::string_view kind, std::string_view text) { calls.push_back(std::string(kind) + std::string(text)); }
};

}  // namespace pelk::testing
