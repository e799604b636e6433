#include "ui/ui.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "i18n/i18n.hpp"
#include "i18n/utf8.hpp"
#include "platform/terminal.hpp"
#include "ui/ansi.hpp"
#include "ui/line_renderer.hpp"
#include "ui/spinner.hpp"

namespace pelk::ui {
namespace {

// One byte per read: the line-mode prompt reads the same descriptor next, and
// any read-ahead here would steal its input. Stops at a line feed, end of input
// or a read error; carriage returns are dropped.
std::string ReadRawLine(int fd) {
  std::string line;
  for (;;) {
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') return line;
    if (c != '\r') line += c;
  }
}

Answer ParseAnswer(std::string_view raw) {
  const std::string answer = i18n::ToLowerASCII(i18n::TrimSpace(raw));
  // Both languages' answers are accepted whatever the interface language: a
  // user's habit should not decline by surprise after a language switch.
  if (answer == "y" || answer == "yes" || answer == "o" || answer == "oui") return kAnswerYes;
  if (answer == "a" || answer == "always" || answer == "t" || answer == "toujours") return kAnswerAlways;
  return kAnswerNo;
}

}  // namespace

UI::UI(LineStreams streams, std::shared_ptr<Backend> backend, bool is_interactive)
    : interactive(is_interactive),
      streams_(streams),
      spinner_(std::make_unique<Spinner>(streams.output, streams.output_is_terminal)),
      backend_(std::move(backend)) {}

UI::~UI() = default;

std::shared_ptr<UI> UI::New() {
  const bool out_tty = platform::IsTerminal(STDOUT_FILENO);
  return New(LineStreams{.output_is_terminal = out_tty});
}

std::shared_ptr<UI> UI::New(LineStreams streams) {
  const bool interactive = streams.output_is_terminal && platform::IsTerminal(streams.input);
  return std::shared_ptr<UI>(new UI(streams, nullptr, interactive));
}

std::shared_ptr<UI> UI::NewWithBackend(std::shared_ptr<Backend> backend) {
  return std::shared_ptr<UI>(new UI(LineStreams{}, std::move(backend), true));
}

std::shared_ptr<UI> UI::NewHeadless(std::shared_ptr<Backend> backend) {
  return std::shared_ptr<UI>(new UI(LineStreams{}, std::move(backend), false));
}

void UI::Write(std::string_view text) const { platform::WriteAll(streams_.output, text); }

void UI::StartSpinner(std::string_view label) {
  if (backend_)
    backend_->StartSpinner(label);
  else
    spinner_->Start(label);
}

void UI::StopSpinner() {
  if (backend_)
    backend_->StopSpinner();
  else
    spinner_->Stop();
}

void UI::StreamReasoning(std::string_view text) {
  if (backend_) {
    if (auto* reasoning = dynamic_cast<ReasoningBackend*>(backend_.get()))
      reasoning->StreamReasoning(text);
    else
      reasoning_buffer_.append(text);
    return;
  }
  spinner_->Stop();
  std::string out;
  if (!reasoning_open_) {
    reasoning_open_ = true;
    out += Dim(T("reasoning.header"));
    out += '\n';
  }
  out += Dim(StripUnsafeTerminalRunes(text));
  Write(out);
}

void UI::FlushReasoning() {
  if (reasoning_buffer_.empty()) return;
  std::string text(i18n::TrimSpace(reasoning_buffer_));
  reasoning_buffer_.clear();
  if (!text.empty()) backend_->Notice(T("reasoning.header") + "\n" + text);
}

void UI::StreamText(std::string_view text) {
  if (backend_) {
    FlushReasoning();
    backend_->StreamText(text);
    return;
  }
  if (reasoning_open_) {
    reasoning_open_ = false;
    Write("\n\n");
  }
  spinner_->Stop();
  if (!renderer_) renderer_ = std::make_unique<LineRenderer>();
  Write(renderer_->Feed(text));
}

void UI::EndStream() {
  if (backend_) {
    FlushReasoning();
    backend_->EndStream();
    return;
  }
  if (reasoning_open_) {
    reasoning_open_ = false;
    Write("\n");
  }
  if (renderer_) {
    std::string rest = renderer_->Flush();
    if (!rest.empty()) Write(rest + "\n");
    renderer_.reset();
  }
}

void UI::Info(std::string_view text) {
  if (backend_)
    backend_->Info(text);
  else
    Write(StripUnsafeTerminalRunes(text) + "\n");
}

void UI::Notice(std::string_view text) {
  if (backend_)
    backend_->Notice(text);
  else
    Write(Dim(StripUnsafeTerminalRunes(text)) + "\n");
}

void UI::Error(const ::pelk::Error& err) {
  if (backend_) {
    backend_->Error(err);
    return;
  }
  spinner_->Stop();
  platform::WriteAll(streams_.error, Red("\u2717 ") + StripUnsafeTerminalRunes(err.text()) + "\n");
}

void UI::ToolStart(std::string_view name, std::string_view detail) {
  if (backend_) {
    backend_->ToolStart(name, detail);
    return;
  }
  spinner_->Stop();
  std::string out = Amber("\u25B8 ") + Bold(StripUnsafeTerminalRunes(name));
  if (std::string safe = StripUnsafeTerminalRunes(detail); !safe.empty()) out += " " + Dim(safe);
  Write(out + "\n");
}

void UI::ToolPreview(std::string_view preview) {
  if (backend_ && !preview.empty()) backend_->ToolPreview(preview);
}

void UI::ToolDone(std::string_view summary) {
  if (backend_) {
    backend_->ToolDone(summary);
    return;
  }
  if (std::string safe = StripUnsafeTerminalRunes(summary); !safe.empty()) Write(Dim("  \u00B7 " + safe) + "\n");
}

void UI::ToolError(std::string_view message) {
  if (backend_)
    backend_->ToolError(message);
  else
    Write(Red("  \u2717 ") + StripUnsafeTerminalRunes(message) + "\n");
}

Answer UI::Confirm(std::string_view question, std::string_view detail) {
  if (backend_) return backend_->Confirm(question, detail);
  spinner_->Stop();
  std::string out;
  if (!detail.empty()) {
    std::string safe = StripUnsafeTerminalRunes(detail);
    std::string_view lines = safe;
    while (lines.ends_with('\n')) lines.remove_suffix(1);
    out += "  ";
    for (char c : lines) {
      out += c;
      if (c == '\n') out += "  ";
    }
    out += '\n';
  }
  out += Bold(StripUnsafeTerminalRunes(question)) + " " + Dim(T("confirm.options")) + " ";
  Write(out);
  std::string line = ReadRawLine(streams_.input);
  Write("\n");
  return ParseAnswer(line);
}

Answer UI::ConfirmContext(std::stop_token stop, std::string_view question, std::string_view detail) {
  if (auto* context = dynamic_cast<ContextBackend*>(backend_.get())) {
    return context->ConfirmContext(std::move(stop), question, detail);
  }
  if (stop.stop_requested()) return kAnswerNo;
  return Confirm(question, detail);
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
