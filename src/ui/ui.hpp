#pragma once
// The seam between the agent and whatever shows its work: a UI either forwards
// each call to a Backend or writes plain lines to the terminal itself.

#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "errdefs/errdefs.hpp"

namespace pelk::ui {

class LineRenderer;
class Spinner;

/// The user's answer to a confirmation.
enum Answer : int {
  kAnswerNo = 0,      ///< declined; also empty input, end of input, cancellation, a backend that cannot ask
  kAnswerYes = 1,     ///< approved this once
  kAnswerAlways = 2,  ///< approved; the caller may remember it for the rest of the run
};

/// Whatever shows the agent's work instead of the line output (the full-screen
/// interface, the exec writer, the sub-agent forwarder). The UI forwards each
/// call as it comes, texts unfiltered: a backend makes them safe for its own
/// medium. Calls come from the thread running the agent's turn; a backend
/// reachable from several agents does its own locking.
class Backend {
 public:
  virtual ~Backend() = default;
  /// Asks for approval of an action; `detail` is a preview and may be empty.
  virtual Answer Confirm(std::string_view question, std::string_view detail) = 0;
  /// The streamed answer of one request has ended.
  virtual void EndStream() = 0;
  /// An error to show.
  virtual void Error(const ::pelk::Error& err) = 0;
  /// A plain informational line.
  virtual void Info(std::string_view text) = 0;
  /// A secondary line: warnings, reasoning summaries, sources.
  virtual void Notice(std::string_view text) = 0;
  /// The agent starts waiting for the model.
  virtual void StartSpinner(std::string_view label) = 0;
  /// The wait has ended.
  virtual void StopSpinner() = 0;
  /// A chunk of the model's answer; chunks split lines anywhere.
  virtual void StreamText(std::string_view text) = 0;
  /// A tool finished; `summary` may be empty.
  virtual void ToolDone(std::string_view summary) = 0;
  /// A tool failed, was declined or was blocked.
  virtual void ToolError(std::string_view message) = 0;
  /// A mutating tool's preview (diff or command) before approval; never empty.
  virtual void ToolPreview(std::string_view preview) = 0;
  /// A tool call begins; `detail` summarises its arguments on one line, may be empty.
  virtual void ToolStart(std::string_view name, std::string_view detail) = 0;
};

/// Also implemented by a backend that shows the model's reasoning as it
/// streams. Without it, the UI collects the reasoning and hands it over as one
/// Notice when the answer text starts or the stream ends.
class ReasoningBackend {
 public:
  virtual ~ReasoningBackend() = default;
  virtual void StreamReasoning(std::string_view text) = 0;
};

/// Also implemented by a backend whose confirmation can be abandoned: it must
/// answer AnswerNo once `stop` is requested.
class ContextBackend {
 public:
  virtual ~ContextBackend() = default;
  virtual Answer ConfirmContext(std::stop_token stop, std::string_view question, std::string_view detail) = 0;
};

/// The descriptors a line-mode UI reads answers from and writes to. Not owned.
struct LineStreams {
  int input = 0;
  int output = 1;
  int error = 2;
  bool output_is_terminal = false;  ///< draws the spinner
};

/// What the agent calls to show its work. Shared: the agent, the reasoning
/// sink and sub-agents' forwarders hold the same one. Not thread-safe: one
/// agent's turn thread calls it. Without a backend every text is stripped of
/// unsafe terminal characters before it is written, unbuffered; write errors
/// are ignored.
class UI {
 public:
  /// Line output on the standard streams. Interactive exactly when standard
  /// input and standard output are both terminals.
  [[nodiscard]] static std::shared_ptr<UI> New();
  /// Line output on `streams`, whose descriptors stay open while the UI lives.
  /// Interactive when the input is a terminal and `streams.output_is_terminal`.
  [[nodiscard]] static std::shared_ptr<UI> New(LineStreams streams);
  /// Forwards to `backend` (not null); Interactive.
  [[nodiscard]] static std::shared_ptr<UI> NewWithBackend(std::shared_ptr<Backend> backend);
  /// Forwards to `backend` (not null); not Interactive, so the agent declines
  /// instead of asking.
  [[nodiscard]] static std::shared_ptr<UI> NewHeadless(std::shared_ptr<Backend> backend);

  /// Stops the spinner, erasing its line.
  ~UI();
  UI(const UI&) = delete;
  UI& operator=(const UI&) = delete;

  /// A user can answer confirmations. The sub-agent forwarder copies it from
  /// its parent after construction.
  bool interactive = false;

  void StartSpinner(std::string_view label);
  void StopSpinner();
  /// A chunk of reasoning. Line mode: a dimmed "Reasoning" header once, then
  /// the dimmed text as it comes.
  void StreamReasoning(std::string_view text);
  /// A chunk of the answer. Line mode: styled a completed line at a time.
  void StreamText(std::string_view text);
  /// Ends the answer: writes its held-back last line; the next StreamText
  /// starts a fresh answer.
  void EndStream();
  void Info(std::string_view text);
  /// Line mode: dimmed.
  void Notice(std::string_view text);
  /// Line mode: a red mark and the error's text on the error stream.
  void Error(const ::pelk::Error& err);
  void ToolStart(std::string_view name, std::string_view detail);
  /// Line mode shows nothing: the preview appears inside the confirmation.
  void ToolPreview(std::string_view preview);
  void ToolDone(std::string_view summary);
  void ToolError(std::string_view message);
  /// Line mode: prints the indented detail and the question, then reads one
  /// line from the input a byte at a time (nothing after it is consumed).
  /// "y", "yes", "o", "oui" are AnswerYes; "a", "always", "t", "toujours"
  /// AnswerAlways, in any case and language; anything else, end of input
  /// included, AnswerNo.
  [[nodiscard]] Answer Confirm(std::string_view question, std::string_view detail);
  /// As Confirm, but AnswerNo without asking when `stop` is already requested;
  /// a backend implementing ContextBackend also ends the question on a later
  /// request.
  [[nodiscard]] Answer ConfirmContext(std::stop_token stop, std::string_view question, std::string_view detail);

 private:
  UI(LineStreams streams, std::shared_ptr<Backend> backend, bool is_interactive);
  void FlushReasoning();
  void Write(std::string_view text) const;

  LineStreams streams_;
  std::unique_ptr<Spinner> spinner_;
  std::unique_ptr<LineRenderer> renderer_;  // one per streamed answer
  std::shared_ptr<Backend> backend_;
  std::string reasoning_buffer_;  // for a backend without StreamReasoning
  bool reasoning_open_ = false;   // line mode: the header is out, reasoning text is running
};

/// The width of standard output in columns; 80 when it cannot be measured.
[[nodiscard]] int Width();
/// The horizontal rule for standard output's width.
[[nodiscard]] std::string Rule();
/// A dimmed rule exactly `columns` wide (clamped to 8–72) with an amber mark
/// one sixth of the way along.
[[nodiscard]] std::string Rule(int columns);

}  // namespace pelk::ui
