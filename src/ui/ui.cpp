#include "ui/ui.hpp"

#include <unistd.h>

#include <algorithm>

#include "i18n/i18n.hpp"
#include "i18n/utf8.hpp"
#include "platform/terminal.hpp"
#include "ui/ansi.hpp"
#include "ui/line_backend.hpp"

namespace pelk::ui {

Answer Backend::ConfirmContext(std::stop_token stop, std::string_view question, std::string_view detail) {
  if (stop.stop_requested()) return Answer::kNo;
  return Confirm(question, detail);
}

bool Backend::StreamReasoning(std::string_view) { return false; }

void Backend::Warning(std::string_view text) { Info(text); }

UI::UI(std::shared_ptr<Backend> backend, bool interactive) : backend_(std::move(backend)), interactive_(interactive) {}

std::shared_ptr<UI> UI::New() { return New(LineStreams{.output_is_terminal = platform::IsTerminal(STDOUT_FILENO)}); }

std::shared_ptr<UI> UI::New(LineStreams streams) {
  const bool interactive = streams.output_is_terminal && platform::IsTerminal(streams.input);
  return New(std::make_shared<LineBackend>(streams), interactive);
}

std::shared_ptr<UI> UI::New(std::shared_ptr<Backend> backend, bool interactive) {
  return std::shared_ptr<UI>(new UI(std::move(backend), interactive));
}

std::shared_ptr<UI> UI::NewWithBackend(std::shared_ptr<Backend> backend) { return New(std::move(backend), true); }

std::shared_ptr<UI> UI::NewHeadless(std::shared_ptr<Backend> backend) { return New(std::move(backend), false); }

void UI::StartSpinner(std::string_view label) { backend_->StartSpinner(label); }

void UI::StopSpinner() { backend_->StopSpinner(); }

void UI::StreamReasoning(std::string_view text) {
  if (backend_->StreamReasoning(text)) return;
  std::lock_guard lock(mu_);
  reasoning_buffer_.append(text);
}

void UI::FlushReasoning() {
  std::string text;
  {
    std::lock_guard lock(mu_);
    if (reasoning_buffer_.empty()) return;
    text = std::string(i18n::TrimSpace(reasoning_buffer_));
    reasoning_buffer_.clear();
  }
  if (!text.empty()) backend_->Notice(T("reasoning.header") + "\n" + text);
}

void UI::StreamText(std::string_view text) {
  FlushReasoning();
  backend_->StreamText(text);
}

void UI::EndStream() {
  FlushReasoning();
  backend_->EndStream();
}

void UI::Info(std::string_view text) { backend_->Info(text); }

void UI::Notice(std::string_view text) { backend_->Notice(text); }

void UI::Warning(std::string_view text) { backend_->Warning(text); }

void UI::Error(const ::pelk::Error& err) { backend_->Error(err); }

void UI::ToolStart(std::string_view name, std::string_view detail) { backend_->ToolStart(name, detail); }

void UI::ToolPreview(std::string_view preview) {
  if (!preview.empty()) backend_->ToolPreview(preview);
}

void UI::ToolDone(std::string_view summary) { backend_->ToolDone(summary); }

void UI::ToolError(std::string_view message) { backend_->ToolError(message); }

Answer UI::Confirm(std::string_view question, std::string_view detail) { return backend_->Confirm(question, detail); }

Answer UI::ConfirmContext(std::stop_token stop, std::string_view question, std::string_view detail) {
  return backend_->ConfirmContext(std::move(stop), question, detail);
}

int Width() {
  int columns = platform::TerminalColumns(STDOUT_FILENO);
  return columns < 1 ? 80 : columns;
}

std::string Rule() { return Rule(Width()); }

std::string Rule(int columns) {
  const int w = std::clamp(columns, 8, 72);
  const int left = w / 6;
  auto dashes = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "\u2500";
    return s;
  };
  return Dim(dashes(left)) + Amber("\u2578") + Dim(dashes(w - left - 1));
}

}  // namespace pelk::ui
