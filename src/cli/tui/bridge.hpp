#pragma once
// The bridge between an agent's worker thread and the full-screen loop: each
// Backend call becomes an event that the loop applies to its model.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ui/term/program.hpp"
#include "ui/ui.hpp"

namespace pelk::cli::tui {

/// A confirmation's answer slot: room for one answer, so the loop never
/// blocks answering and a second answer to the same question is dropped.
class AnswerSlot {
 public:
  /// Stores the answer unless one is there; never blocks.
  void Offer(ui::Answer answer);
  /// Waits for the answer, `stop`, or `done`; Answer::kNo for the last two.
  [[nodiscard]] ui::Answer Wait(std::stop_token stop, const std::stop_token& done);

 private:
  std::mutex mu_;  // guards answer_
  std::condition_variable_any ready_;
  std::optional<ui::Answer> answer_;
};

/// One Backend call in transit.
struct Event {
  enum class Kind : std::uint8_t {
    kSpinnerStart,
    kSpinnerStop,
    kStreamText,
    kEndStream,
    kInfo,
    kNotice,
    kError,
    kToolStart,
    kToolPreview,
    kToolDone,
    kToolError,
    kConfirm,
    kWithdraw,  ///< the question with this `response` was abandoned: its source was cancelled
    kToolTask,  ///< the running tool of `source` stands for the delegated task named by `text`
  };
  Kind kind = Kind::kInfo;
  ui::Source source;    ///< the agent the call came from
  std::string text;     ///< label, chunk, message or question
  std::string name;     ///< tool name
  std::string summary;  ///< argument summary, or result summary
  std::string preview;  ///< tool preview, or confirmation detail
  std::chrono::steady_clock::time_point started{};
  std::shared_ptr<AnswerSlot> response;  ///< for kConfirm and kWithdraw
};

/// The loop is ready: events are taken and later ones wake it.
struct BridgeReadyMsg {};
/// Events are waiting in the bridge.
struct BridgeWakeMsg {};

/// The Backend of the full-screen interface. Calls come from any thread;
/// events wait in a list, in order, each with its source, until the loop
/// takes them. Before the loop is ready a confirmation is declined; after
/// Close everything is refused and every waiting confirmation is answered
/// Answer::kNo. A confirmation whose stop token fires is answered
/// Answer::kNo and withdrawn with a kWithdraw event.
class Bridge : public ui::Backend {
 public:
  /// The program events wake; set once it exists.
  void SetProgram(ui::term::Program* program);
  /// Queues an event, waking the loop when it is ready. False when refused.
  bool Send(Event event);
  /// Marks the loop ready and takes the waiting events (none after Close).
  [[nodiscard]] std::vector<Event> ActivateAndDrain();
  /// Takes the waiting events.
  [[nodiscard]] std::vector<Event> Drain();
  /// Refuses everything from now on; idempotent.
  void Close();

  ui::Answer Confirm(const ui::Source& from, std::string_view question, std::string_view detail) override;
  ui::Answer ConfirmContext(const ui::Source& from, std::stop_token stop, std::string_view question,
                            std::string_view detail) override;
  void EndStream(const ui::Source& from) override;
  void Error(const ui::Source& from, const ::pelk::Error& err) override;
  void Info(const ui::Source& from, std::string_view text) override;
  void Notice(const ui::Source& from, std::string_view text) override;
  void StartSpinner(const ui::Source& from, std::string_view label) override;
  void StopSpinner(const ui::Source& from) override;
  void StreamText(const ui::Source& from, std::string_view text) override;
  void ToolDone(const ui::Source& from, std::string_view summary) override;
  void ToolError(const ui::Source& from, std::string_view message) override;
  void ToolPreview(const ui::Source& from, std::string_view preview) override;
  void ToolStart(const ui::Source& from, std::string_view name, std::string_view detail) override;
  void ToolTask(const ui::Source& from, std::string_view task_id) override;

 private:
  std::mutex mu_;  // guards program_, pending_, active_ and closed_
  ui::term::Program* program_ = nullptr;
  std::vector<Event> pending_;
  bool active_ = false;
  bool closed_ = false;
  std::stop_source done_;  // requested by Close
};

}  // namespace pelk::cli::tui
