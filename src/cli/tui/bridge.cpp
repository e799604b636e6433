/*
 * Carries interface calls from worker threads to the full-screen loop. The Backend methods copy
 * their arguments into an Event and pass it to Send, which queues it under the lock and wakes the
 * loop once it is active. The loop calls ActivateAndDrain once it is ready and Drain after later
 * wakes. A confirmation also carries an AnswerSlot, on which the asking thread blocks until the
 * loop offers an answer, its own stop token fires, or Close ends all waiting.
 */
#include "cli/tui/bridge.hpp"

namespace pelk::cli::tui {

void AnswerSlot::Offer(ui::Answer answer) {
  {
    std::lock_guard lock(mu_);
    // The first answer stays, so a late refusal cannot replace a yes that the waiting thread may
    // already have seen.
    if (answer_) return;
    answer_ = answer;
  }
  ready_.notify_all();
}

ui::Answer AnswerSlot::Wait(std::stop_token stop, const std::stop_token& done) {
  // Registered before the lock is taken: it may run at once, on this thread.
  std::stop_callback on_done(done, [this] {
    // Taking the lock, though nothing is changed, keeps this wake from falling between the
    // waiter's check of its condition and its going to sleep, where it would be lost.
    std::lock_guard woken(mu_);
    ready_.notify_all();
  });
  // Declared after on_done and so released before it is destroyed. That destructor waits for a
  // callback still running on another thread, and the callback needs this lock.
  std::unique_lock lock(mu_);
  // The wait itself watches only `stop`; `done` has to be part of the condition and is signalled
  // by the callback above.
  ready_.wait(lock, stop, [&] { return answer_.has_value() || done.stop_requested(); });
  // Cancellation beats an answer: a yes that arrives together with a stop still counts as kNo.
  if (answer_ && !stop.stop_requested() && !done.stop_requested()) return *answer_;
  return ui::Answer::kNo;
}

void Bridge::SetProgram(ui::term::Program* program) {
  std::lock_guard lock(mu_);
  program_ = program;
}

bool Bridge::Send(Event event) {
  ui::term::Program* wake = nullptr;
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    // A question asked before anyone can see it is declined.
    if (!active_ && event.kind == Event::Kind::kConfirm) return false;
    pending_.push_back(std::move(event));
    // Until the loop is active the event simply stays in the list, and ActivateAndDrain will
    // collect it.
    if (!active_ || program_ == nullptr) return true;
    wake = program_;
  }
  // Outside the lock: this may block until the loop takes it.
  (void)wake->Send(BridgeWakeMsg{});
  return true;
}

std::vector<Event> Bridge::ActivateAndDrain() {
  std::lock_guard lock(mu_);
  // Activation and the taking of the list share one lock, so an event is either in the returned
  // list or comes later and wakes the loop; none falls in between.
  active_ = true;
  if (closed_) return {};
  return std::exchange(pending_, {});
}

std::vector<Event> Bridge::Drain() {
  std::lock_guard lock(mu_);
  return std::exchange(pending_, {});
}

void Bridge::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    program_ = nullptr;
    pending_.clear();
  }
  // Outside the lock, because request_stop runs the callbacks of the waiting confirmations on this
  // thread, and each of them locks its own slot.
  done_.request_stop();
}

ui::Answer Bridge::Confirm(const ui::Source& from, std::string_view question, std::string_view detail) {
  return ConfirmContext(from, {}, question, detail);
}

ui::Answer Bridge::ConfirmContext(const ui::Source& from, std::stop_token stop, std::string_view question,
                                  std::string_view detail) {
  if (stop.stop_requested()) return ui::Answer::kNo;
  // Shared between this thread and the event: the loop may still hold the slot and answer it after
  // this call has returned.
  auto slot = std::make_shared<AnswerSlot>();
  if (!Send(Event{.kind = Event::Kind::kConfirm,
                  .source = from,
                  .text = std::string(question),
                  .preview = std::string(detail),
                  .response = slot})) {
    return ui::Answer::kNo;
  }
  const ui::Answer answer = slot->Wait(stop, done_.get_token());
  // Its source gave up waiting: the question leaves the screen, and the ones
  // behind it move up. An answer already given meanwhile is simply dropped.
  if (stop.stop_requested()) (void)Send(Event{.kind = Event::Kind::kWithdraw, .source = from, .response = slot});
  return answer;
}

void Bridge::EndStream(const ui::Source& from) { (void)Send({.kind = Event::Kind::kEndStream, .source = from}); }
void Bridge::Error(const ui::Source& from, const ::pelk::Error& err) {
  (void)Send({.kind = Event::Kind::kError, .source = from, .text = err.text()});
}
void Bridge::Info(const ui::Source& from, std::string_view text) {
  (void)Send({.kind = Event::Kind::kInfo, .source = from, .text = std::string(text)});
}
void Bridge::Notice(const ui::Source& from, std::string_view text) {
  (void)Send({.kind = Event::Kind::kNotice, .source = from, .text = std::string(text)});
}
void Bridge::StartSpinner(const ui::Source& from, std::string_view label) {
  (void)Send({.kind = Event::Kind::kSpinnerStart, .source = from, .text = std::string(label)});
}
void Bridge::StopSpinner(const ui::Source& from) { (void)Send({.kind = Event::Kind::kSpinnerStop, .source = from}); }
void Bridge::StreamText(const ui::Source& from, std::string_view text) {
  (void)Send({.kind = Event::Kind::kStreamText, .source = from, .text = std::string(text)});
}
void Bridge::ToolDone(const ui::Source& from, std::string_view summary) {
  (void)Send({.kind = Event::Kind::kToolDone, .source = from, .summary = std::string(summary)});
}
void Bridge::ToolError(const ui::Source& from, std::string_view message) {
  (void)Send({.kind = Event::Kind::kToolError, .source = from, .text = std::string(message)});
}
void Bridge::ToolPreview(const ui::Source& from, std::string_view preview) {
  (void)Send({.kind = Event::Kind::kToolPreview, .source = from, .preview = std::string(preview)});
}
// The start time is taken here, on the calling thread, so time the event spends in the queue
// counts towards the tool's duration.
void Bridge::ToolStart(const ui::Source& from, std::string_view name, std::string_view detail) {
  (void)Send({.kind = Event::Kind::kToolStart,
              .source = from,
              .name = std::string(name),
              .summary = std::string(detail),
              .started = std::chrono::steady_clock::now()});
}

void Bridge::ToolTask(const ui::Source& from, std::string_view task_id) {
  (void)Send({.kind = Event::Kind::kToolTask, .source = from, .text = std::string(task_id)});
}

}  // namespace pelk::cli::tui
