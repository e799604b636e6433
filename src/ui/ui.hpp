#pragma once
// The seam between an agent and whatever shows its work. The agent calls a
// UI; the UI forwards each call to a Backend: the line output, the exec
// writer, the full-screen bridge or a sub-agent's forwarder.

#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "errdefs/errdefs.hpp"

namespace pelk::ui {

/// The user's answer to a confirmation.
enum class Answer : int {
  kNo = 0,      ///< declined; also empty input, end of input, cancellation, a backend that cannot ask
  kYes = 1,     ///< approved this once
  kAlways = 2,  ///< approved; the caller may remember it for the rest of the run
};

/// Where a call comes from: the top-level agent (the empty id) or a child
/// agent, by its id. Several agents may run at once behind one backend; the
/// source is what keeps their streams, tools and questions apart.
struct Source {
  std::string id;
  /// Set on one of several tool calls of the same agent that run at once
  /// (delegated tasks side by side): keeps their tool lines apart. Empty
  /// otherwise; never shown.
  std::string lane;

  [[nodiscard]] bool TopLevel() const { return id.empty(); }
  friend bool operator==(const Source&, const Source&) = default;
};

/// Whatever shows an agent's work. Texts arrive unfiltered: a backend makes
/// them safe for its own medium. Calls may come from any thread (several
/// agents may share one backend, and a sub-agent asks through its parent's):
/// a backend serialises whatever it must. Every call names its `from`.
class Backend {
 public:
  virtual ~Backend() = default;
  /// Asks for approval of an action; `detail` is a preview and may be empty.
  virtual Answer Confirm(const Source& from, std::string_view question, std::string_view detail) = 0;
  /// As Confirm, but the question is abandoned with Answer::kNo once `stop`
  /// fires (a backend that can show several questions withdraws it). This
  /// default declines without asking when `stop` has already fired and
  /// otherwise asks with Confirm.
  virtual Answer ConfirmContext(const Source& from, std::stop_token stop, std::string_view question,
                                std::string_view detail);
  /// The streamed answer of one request has ended.
  virtual void EndStream(const Source& from) = 0;
  /// An error to show.
  virtual void Error(const Source& from, const ::pelk::Error& err) = 0;
  /// A plain informational line.
  virtual void Info(const Source& from, std::string_view text) = 0;
  /// A secondary line: warnings, reasoning summaries, sources.
  virtual void Notice(const Source& from, std::string_view text) = 0;
  /// An informational line that needs attention (a credit window nearly used
  /// up). This default shows it as Info.
  virtual void Warning(const Source& from, std::string_view text);
  /// The agent starts waiting for the model.
  virtual void StartSpinner(const Source& from, std::string_view label) = 0;
  /// The wait has ended.
  virtual void StopSpinner(const Source& from) = 0;
  /// A chunk of the model's answer; chunks split lines anywhere.
  virtual void StreamText(const Source& from, std::string_view text) = 0;
  /// A chunk of the model's reasoning. Returns false when this backend does
  /// not show reasoning as it streams (the default): the UI then collects it
  /// and hands it over as one Notice when the answer text starts or the
  /// stream ends.
  virtual bool StreamReasoning(const Source& from, std::string_view text);
  /// A tool finished; `summary` may be empty.
  virtual void ToolDone(const Source& from, std::string_view summary) = 0;
  /// A tool failed, was declined or was blocked.
  virtual void ToolError(const Source& from, std::string_view message) = 0;
  /// A mutating tool's preview (diff or command) before approval; never empty.
  virtual void ToolPreview(const Source& from, std::string_view preview) = 0;
  /// A tool call begins; `detail` summarises its arguments on one line, may be empty.
  virtual void ToolStart(const Source& from, std::string_view name, std::string_view detail) = 0;
  /// The running tool call of `from` now stands for the delegated task
  /// `task_id`, whose state a backend may show beside it. This default
  /// ignores it.
  virtual void ToolTask(const Source& from, std::string_view task_id);
};

/// The descriptors the line output reads answers from and writes to. Not owned.
struct LineStreams {
  int input = 0;
  int output = 1;
  int error = 2;
  bool output_is_terminal = false;  ///< draws the spinner
};

/// What one agent calls to show its work. Each agent has its own UI (the
/// reasoning of its current answer is collected here), which names the
/// agent as the source of every call; the backend behind it may be shared.
/// Thread-safe.
class UI {
 public:
  /// The line output on the standard streams. Interactive exactly when
  /// standard input and standard output are both terminals.
  [[nodiscard]] static std::shared_ptr<UI> New();
  /// The line output on `streams`, whose descriptors stay open while the UI
  /// lives. Interactive when the input is a terminal and
  /// `streams.output_is_terminal`.
  [[nodiscard]] static std::shared_ptr<UI> New(LineStreams streams);
  /// Forwards to `backend` (not null) as `source`. `interactive`: a user can
  /// answer confirmations; otherwise the agent declines instead of asking.
  [[nodiscard]] static std::shared_ptr<UI> New(std::shared_ptr<Backend> backend, bool interactive, Source source = {});
  /// New(backend, true).
  [[nodiscard]] static std::shared_ptr<UI> NewWithBackend(std::shared_ptr<Backend> backend);
  /// New(backend, false).
  [[nodiscard]] static std::shared_ptr<UI> NewHeadless(std::shared_ptr<Backend> backend);

  UI(const UI&) = delete;
  UI& operator=(const UI&) = delete;

  /// A user can answer confirmations.
  [[nodiscard]] bool Interactive() const { return interactive_; }
  /// The backend calls are forwarded to.
  [[nodiscard]] const std::shared_ptr<Backend>& backend() const { return backend_; }
  /// The source every call names.
  [[nodiscard]] const Source& source() const { return source_; }
  /// A UI on the same backend for one of several tool calls running at once:
  /// same source, with `lane` set.
  [[nodiscard]] std::shared_ptr<UI> WithLane(std::string lane) const;

  void StartSpinner(std::string_view label);
  void StopSpinner();
  void StreamReasoning(std::string_view text);
  void StreamText(std::string_view text);
  void EndStream();
  void Info(std::string_view text);
  void Notice(std::string_view text);
  void Warning(std::string_view text);
  void Error(const ::pelk::Error& err);
  void ToolStart(std::string_view name, std::string_view detail);
  /// Forwarded only when `preview` is not empty.
  void ToolPreview(std::string_view preview);
  void ToolDone(std::string_view summary);
  void ToolError(std::string_view message);
  void ToolTask(std::string_view task_id);
  [[nodiscard]] Answer Confirm(std::string_view question, std::string_view detail);
  [[nodiscard]] Answer ConfirmContext(std::stop_token stop, std::string_view question, std::string_view detail);

 private:
  UI(std::shared_ptr<Backend> backend, bool interactive, Source source);
  void FlushReasoning();

  const std::shared_ptr<Backend> backend_;
  const bool interactive_;
  const Source source_;
  std::mutex mu_;                 // guards reasoning_buffer_
  std::string reasoning_buffer_;  // reasoning of a backend that does not stream it
};

/// The width of standard output in columns; 80 when it cannot be measured.
[[nodiscard]] int Width();
/// The horizontal rule for standard output's width.
[[nodiscard]] std::string Rule();
/// A dimmed rule exactly `columns` wide (clamped to 8–72) with an amber mark
/// one sixth of the way along.
[[nodiscard]] std::string Rule(int columns);

}  // namespace pelk::ui
