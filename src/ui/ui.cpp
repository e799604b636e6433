/*
 * Forwards each agent's calls to its backend with the agent's source attached, and holds back
 * reasoning that the backend does not show as it streams. Such reasoning gathers in a buffer until
 * answer text arrives or the stream ends, then goes out as one notice ahead of that call. The
 * factories all end in one private constructor and differ in the backend they supply and in how
 * they settle whether a user can answer. The terminal width and the horizontal rule are worked out
 * here too.
 */
#include "ui/ui.hpp"

#include <unistd.h>

#include <algorithm>

#include "i18n/i18n.hpp"
#include "i18n/utf8.hpp"
#include "platform/terminal.hpp"
#include "ui/ansi.hpp"
#include "ui/line_backend.hpp"

namespace pelk::ui {

Answer Backend::ConfirmContext(const Source& from, std::stop_token stop, std::string_view question,
                               std::string_view detail) {
  // The token is looked at only once, before asking. A stop that fires while Confirm is waiting
  // has no effect here, so a backend that can withdraw a question must override this method.
  if (stop.stop_requested()) return Answer::kNo;
  return Confirm(from, question, detail);
}

bool Backend::StreamReasoning(const Source&, std::string_view) { return false; }

void Backend::Warning(const Source& from, std::string_view text) { Info(from, text); }

void Backend::ToolTask(const Source&, std::string_view) {}

UI::UI(std::shared_ptr<Backend> backend, bool interactive, Source source)
    : backend_(std::move(backend)), interactive_(interactive), source_(std::move(source)) {}

std::shared_ptr<UI> UI::New() { return New(LineStreams{.output_is_terminal = platform::IsTerminal(STDOUT_FILENO)}); }

std::shared_ptr<UI> UI::New(LineStreams streams) {
  const bool interactive = streams.output_is_terminal && platform::IsTerminal(streams.input);
  return New(std::make_shared<LineBackend>(streams), interactive);
}

std::shared_ptr<UI> UI::New(std::shared_ptr<Backend> backend, bool interactive, Source source) {
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<UI>(new UI(std::move(backend), interactive, std::move(source)));
}

// The new UI starts with an empty reasoning buffer and a mutex of its own; reasoning already
// collected stays with this one.
std::shared_ptr<UI> UI::WithLane(std::string lane) const {
  Source source = source_;
  source.lane = std::move(lane);
  return New(backend_, interactive_, std::move(source));
}

std::shared_ptr<UI> UI::NewWithBackend(std::shared_ptr<Backend> backend) { return New(std::move(backend), true); }

std::shared_ptr<UI> UI::NewHeadless(std::shared_ptr<Backend> backend) { return New(std::move(backend), false); }

void UI::StartSpinner(std::string_view label) { backend_->StartSpinner(source_, label); }

void UI::StopSpinner() { backend_->StopSpinner(source_); }

void UI::StreamReasoning(std::string_view text) {
  // The backend is called before mu_ is taken, so a slow backend does not hold the lock.
  if (backend_->StreamReasoning(source_, text)) return;
  std::lock_guard lock(mu_);
  reasoning_buffer_.append(text);
}

void UI::FlushReasoning() {
  std::string text;
  {
    // The text is moved out under the lock and shown after its release, so Notice runs without mu_
    // held. Reasoning made only of white space is cleared and produces no notice.
    std::lock_guard lock(mu_);
    if (reasoning_buffer_.empty()) return;
    text = std::string(i18n::TrimSpace(reasoning_buffer_));
    reasoning_buffer_.clear();
  }
  if (!text.empty()) backend_->Notice(source_, T("reasoning.header") + "\n" + text);
}

void UI::StreamText(std::string_view text) {
  // Flushing first puts the reasoning notice above the answer; for later chunks the buffer is
  // normally empty and this does nothing.
  FlushReasoning();
  backend_->StreamText(source_, text);
}

void UI::EndStream() {
  FlushReasoning();
  backend_->EndStream(source_);
}

void UI::Info(std::string_view text) { backend_->Info(source_, text); }

void UI::Notice(std::string_view text) { backend_->Notice(source_, text); }

void UI::Warning(std::string_view text) { backend_->Warning(source_, text); }

void UI::Error(const ::pelk::Error& err) { backend_->Error(source_, err); }

void UI::ToolStart(std::string_view name, std::string_view detail) { backend_->ToolStart(source_, name, detail); }

void UI::ToolPreview(std::string_view preview) {
  if (!preview.empty()) backend_->ToolPreview(source_, preview);
}

void UI::ToolDone(std::string_view summary) { backend_->ToolDone(source_, summary); }

void UI::ToolError(std::string_view message) { backend_->ToolError(source_, message); }

void UI::ToolTask(std::string_view task_id) { backend_->ToolTask(source_, task_id); }

Answer UI::Confirm(std::string_view question, std::string_view detail) {
  return backend_->Confirm(source_, question, detail);
}

Answer UI::ConfirmContext(std::stop_token stop, std::string_view question, std::string_view detail) {
  return backend_->ConfirmContext(source_, std::move(stop), question, detail);
}

int Width() {
  int columns = platform::TerminalColumns(STDOUT_FILENO);
  return columns < 1 ? 80 : columns;
}

std::string Rule() { return Rule(Width()); }

std::string Rule(int columns) {
  const int w = std::clamp(columns, 8, 72);
  // For 48 columns this gives 8 dashes, the mark and 39 more dashes. The lower clamp of 8 leaves 1
  // dash before the mark and 6 after it.
  const int left = w / 6;
  auto dashes = [](int n) {
    std::string s;
    // The dash is several bytes in UTF-8, so it is appended as a string and not repeated as a
    // single char.
    for (int i = 0; i < n; ++i) s += "\u2500";
    return s;
  };
  return Dim(dashes(left)) + Amber("\u2578") + Dim(dashes(w - left - 1));
}

}  // namespace pelk::ui
