#include "cli/tui/bridge.hpp"

namespace pelk::cli::tui {

void AnswerSlot::Offer(ui::Answer answer) {
  {
    std::lock_guard lock(mu_);
    if (answer_) return;
    answer_ = answer;
  }
  ready_.notify_all();
}

ui::Answer AnswerSlot::Wait(std::stop_token stop, const std::stop_token& done) {
  // Registered before the lock is taken: it may run at once, on this thread.
  std::stop_callback on_done(done, [this] {
    std::lock_guard woken(mu_);
    ready_.notify_all();
  });
  std::unique_lock lock(mu_);
  ready_.wait(lock, stop, [&] { return answer_.has_value() || done.stop_requested(); });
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
    if (!active_ || program_ == nullptr) return true;
    wake = program_;
  }
  // Outside the lock: this may block until the loop takes it.
  (void)wake->Send(BridgeWakeMsg{});
  return true;
}

std::vector<Event> Bridge::ActivateAndDrain() {
  std::lock_guard lock(mu_);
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
  done_.request_stop();
}

ui::Answer Bridge::Confirm(std::string_view question, std::string_view detail) {
  return ConfirmContext({}, question, detail);
}

ui::Answer Bridge::ConfirmContext(std::stop_token stop, std::string_view question, std::string_view detail) {
  if (stop.stop_requested()) return ui::Answer::kNo;
  auto slot = std::make_shared<AnswerSlot>();
  if (!Send(Event{.kind = Event::Kind::kConfirm,
                  .text = std::string(question),
                  .preview = std::string(detail),
                  .response = slot})) {
    return ui::Answer::kNo;
  }
  return slot->Wait(std::move(stop), done_.get_token());
}

void Bridge::EndStream() { (void)Send({.kind = Event::Kind::kEndStream}); }
void Bridge::Error(const ::pelk::Error& err) { (void)Send({.kind = Event::Kind::kError, .text = err.text()}); }
void Bridge::Info(std::string_view text) { (void)Send({.kind = Event::Kind::kInfo, .text = std::string(text)}); }
void Bridge::Notice(std::string_view text) { (void)Send({.kind = Event::Kind::kNotice, .text = std::string(text)}); }
void Bridge::StartSpinner(std::string_view label) {
  (void)Send({.kind = Event::Kind::kSpinnerStart, .text = std::string(label)});
}
void Bridge::StopSpinner() { (void)Send({.kind = Event::Kind::kSpinnerStop}); }
void Bridge::StreamText(std::string_view text) {
  (void)Send({.kind = Event::Kind::kStreamText, .text = std::string(text)});
}
void Bridge::ToolDone(std::string_view summary) {
  (void)Send({.kind = Event::Kind::kToolDone, .summary = std::string(summary)});
}
void Bridge::ToolError(std::string_view message) {
  (void)Send({.kind = Event::Kind::kToolError, .text = std::string(message)});
}
void Bridge::ToolPreview(std::string_view preview) {
  (void)Send({.kind = Event::Kind::kToolPreview, .preview = std::string(preview)});
}
void Bridge::ToolStart(std::string_view name, std::string_view detail) {
  (void)Send({.kind = Event::Kind::kToolStart,
              .name = std::string(name),
              .summary = std::string(detail),
              .started = std::chrono::steady_clock::now()});
}

}  // namespace pelk::cli::tui
