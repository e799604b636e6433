#include "ui/line_backend.hpp"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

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
// or a read error; carriage returns are dropped. nullopt when `stop` fired
// first: the question is abandoned at once, not at the next Enter.
std::optional<std::string> ReadRawLine(int fd, std::stop_token stop) {
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) wake[0] = wake[1] = -1;
  struct Closer {
    int* fds;
    ~Closer() {
      for (int i = 0; i < 2; ++i) {
        if (fds[i] >= 0) ::close(fds[i]);
      }
    }
  } closer{wake};
  std::stop_callback on_stop(stop, [&] {
    char byte = 1;
    if (wake[1] >= 0) [[maybe_unused]]
      ssize_t n = ::write(wake[1], &byte, 1);
  });
  std::string line;
  for (;;) {
    if (stop.stop_requested()) return std::nullopt;
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
    if (::poll(fds, wake[0] >= 0 ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      return line;
    }
    if (stop.stop_requested()) return std::nullopt;
    if (fds[0].revents == 0) continue;
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0 || c == '\n') return line;
    if (c != '\r') line += c;
  }
}

Answer ParseAnswer(std::string_view raw) {
  const std::string answer = i18n::ToLowerASCII(i18n::TrimSpace(raw));
  // Both languages' answers are accepted whatever the interface language: a
  // user's habit should not decline by surprise after a language switch.
  if (answer == "y" || answer == "yes" || answer == "o" || answer == "oui") return Answer::kYes;
  if (answer == "a" || answer == "always" || answer == "t" || answer == "toujours") return Answer::kAlways;
  return Answer::kNo;
}

}  // namespace

LineBackend::LineBackend(LineStreams streams)
    : streams_(streams), spinner_(std::make_unique<Spinner>(streams.output, streams.output_is_terminal)) {}

LineBackend::~LineBackend() = default;

void LineBackend::Write(std::string_view text) const { platform::WriteAll(streams_.output, text); }

void LineBackend::StartSpinner(const Source&, std::string_view label) {
  std::lock_guard lock(mu_);
  spinner_label_ = label;
  spinner_->Start(label);
}

void LineBackend::StopSpinner(const Source&) {
  std::lock_guard lock(mu_);
  spinner_->Stop();
}

void LineBackend::WriteAboveSpinner(std::string_view text) {
  // Another thread's line would otherwise land in the middle of a frame: the
  // spinner's line is erased first and the animation resumes below the text.
  const bool spinning = spinner_->Stop();
  Write(text);
  if (spinning) spinner_->Start(spinner_label_);
}

bool LineBackend::StreamReasoning(const Source&, std::string_view text) {
  std::lock_guard lock(mu_);
  spinner_->Stop();
  std::string out;
  if (!reasoning_open_) {
    reasoning_open_ = true;
    out += Dim(T("reasoning.header"));
    out += '\n';
  }
  out += Dim(StripUnsafeTerminalRunes(text));
  Write(out);
  return true;
}

void LineBackend::StreamText(const Source&, std::string_view text) {
  std::lock_guard lock(mu_);
  if (reasoning_open_) {
    reasoning_open_ = false;
    Write("\n\n");
  }
  spinner_->Stop();
  if (!renderer_) renderer_ = std::make_unique<LineRenderer>();
  Write(renderer_->Feed(text));
}

void LineBackend::EndStream(const Source&) {
  std::lock_guard lock(mu_);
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

void LineBackend::Info(const Source&, std::string_view text) {
  std::lock_guard lock(mu_);
  WriteAboveSpinner(StripUnsafeTerminalRunes(text) + "\n");
}

void LineBackend::Notice(const Source&, std::string_view text) {
  std::lock_guard lock(mu_);
  WriteAboveSpinner(Dim(StripUnsafeTerminalRunes(text)) + "\n");
}

void LineBackend::Warning(const Source&, std::string_view text) {
  std::lock_guard lock(mu_);
  WriteAboveSpinner(Amber(StripUnsafeTerminalRunes(text)) + "\n");
}

void LineBackend::Error(const Source&, const ::pelk::Error& err) {
  std::lock_guard lock(mu_);
  spinner_->Stop();
  platform::WriteAll(streams_.error, Red("\u2717 ") + StripUnsafeTerminalRunes(err.text()) + "\n");
}

void LineBackend::ToolStart(const Source&, std::string_view name, std::string_view detail) {
  std::lock_guard lock(mu_);
  spinner_->Stop();
  std::string out = Amber("\u25B8 ") + Bold(StripUnsafeTerminalRunes(name));
  if (std::string safe = StripUnsafeTerminalRunes(detail); !safe.empty()) out += " " + Dim(safe);
  Write(out + "\n");
}

void LineBackend::ToolPreview(const Source&, std::string_view) {}

void LineBackend::ToolDone(const Source&, std::string_view summary) {
  std::lock_guard lock(mu_);
  if (std::string safe = StripUnsafeTerminalRunes(summary); !safe.empty()) {
    WriteAboveSpinner(Dim("  \u00B7 " + safe) + "\n");
  }
}

void LineBackend::ToolError(const Source&, std::string_view message) {
  std::lock_guard lock(mu_);
  WriteAboveSpinner(Red("  \u2717 ") + StripUnsafeTerminalRunes(message) + "\n");
}

Answer LineBackend::Confirm(const Source& from, std::string_view question, std::string_view detail) {
  return ConfirmContext(from, {}, question, detail);
}

Answer LineBackend::ConfirmContext(const Source& from, std::stop_token stop, std::string_view question,
                                   std::string_view detail) {
  if (stop.stop_requested()) return Answer::kNo;
  std::lock_guard lock(mu_);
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
  // A child agent's question says whose it is.
  if (!from.TopLevel()) out += Dim("[" + StripUnsafeTerminalRunes(from.id) + "] ");
  out += Bold(StripUnsafeTerminalRunes(question)) + " " + Dim(T("confirm.options")) + " ";
  Write(out);
  std::optional<std::string> line = ReadRawLine(streams_.input, stop);
  Write("\n");
  if (!line) {
    // Whatever was typed before Ctrl+C must not become the next request.
    if (::isatty(streams_.input)) ::tcflush(streams_.input, TCIFLUSH);
    return Answer::kNo;
  }
  return ParseAnswer(*line);
}

}  // namespace pelk::ui
