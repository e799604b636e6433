#pragma once
// The plain line output of the interactive line mode and the one-shot mode.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "ui/ui.hpp"

namespace pelk::ui {

class LineRenderer;
class Spinner;

/// Writes an agent's work as lines: a spinner while the model thinks, the
/// answer styled a completed line at a time, tool lines, notices, errors on
/// the error stream, and confirmations read from the input. Every text is
/// stripped of unsafe terminal characters and written unbuffered; write
/// errors are ignored. Calls from several threads are serialised, and a line
/// written while the spinner runs (an information, a notice, a tool's end)
/// erases the spinner's line first; the spinner then resumes below it. The
/// source of a call is not shown: the line output has one agent at a time.
class LineBackend : public Backend {
 public:
  explicit LineBackend(LineStreams streams);
  /// Stops the spinner, erasing its line.
  ~LineBackend() override;

  /// Prints the indented detail and the question, then reads one line from
  /// the input a byte at a time (nothing after it is consumed). "y", "yes",
  /// "o", "oui" are Answer::kYes; "a", "always", "t", "toujours"
  /// Answer::kAlways, in any case and language; anything else, end of input
  /// included, Answer::kNo.
  Answer Confirm(const Source& from, std::string_view question, std::string_view detail) override;
  /// As Confirm; when `stop` fires (Ctrl+C) the question ends at once with
  /// Answer::kNo, and what was typed so far is discarded.
  Answer ConfirmContext(const Source& from, std::stop_token stop, std::string_view question,
                        std::string_view detail) override;
  /// Ends the answer: writes its held-back last line; the next StreamText
  /// starts a fresh answer.
  void EndStream(const Source& from) override;
  /// A red mark and the error's text on the error stream.
  void Error(const Source& from, const ::pelk::Error& err) override;
  void Info(const Source& from, std::string_view text) override;
  /// Dimmed.
  void Notice(const Source& from, std::string_view text) override;
  /// Amber.
  void Warning(const Source& from, std::string_view text) override;
  void StartSpinner(const Source& from, std::string_view label) override;
  void StopSpinner(const Source& from) override;
  /// Styled a completed line at a time.
  void StreamText(const Source& from, std::string_view text) override;
  /// A dimmed "Reasoning" header once, then the dimmed text as it comes.
  bool StreamReasoning(const Source& from, std::string_view text) override;
  void ToolDone(const Source& from, std::string_view summary) override;
  void ToolError(const Source& from, std::string_view message) override;
  /// Shows nothing: the preview appears inside the confirmation.
  void ToolPreview(const Source& from, std::string_view preview) override;
  void ToolStart(const Source& from, std::string_view name, std::string_view detail) override;

 private:
  void Write(std::string_view text) const;
  /// Writes `text` with the spinner's line out of the way. Called with mu_ held.
  void WriteAboveSpinner(std::string_view text);

  const LineStreams streams_;
  std::mutex mu_;  // guards renderer_, reasoning_open_, spinner_label_ and the spinner's state; keeps each call's lines
                   // together
  std::unique_ptr<Spinner> spinner_;
  std::string spinner_label_;               // the label the spinner resumes with
  std::unique_ptr<LineRenderer> renderer_;  // one per streamed answer
  bool reasoning_open_ = false;             // the header is out, reasoning text is running
};

}  // namespace pelk::ui
