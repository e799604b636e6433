#pragma once
// The plain line output of the interactive line mode and the one-shot mode.

#include <memory>
#include <mutex>
#include <string_view>

#include "ui/ui.hpp"

namespace pelk::ui {

class LineRenderer;
class Spinner;

/// Writes an agent's work as lines: a spinner while the model thinks, the
/// answer styled a completed line at a time, tool lines, notices, errors on
/// the error stream, and confirmations read from the input. Every text is
/// stripped of unsafe terminal characters and written unbuffered; write
/// errors are ignored. Calls from several threads are serialised.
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
  Answer Confirm(std::string_view question, std::string_view detail) override;
  /// As Confirm; when `stop` fires (Ctrl+C) the question ends at once with
  /// Answer::kNo, and what was typed so far is discarded.
  Answer ConfirmContext(std::stop_token stop, std::string_view question, std::string_view detail) override;
  /// Ends the answer: writes its held-back last line; the next StreamText
  /// starts a fresh answer.
  void EndStream() override;
  /// A red mark and the error's text on the error stream.
  void Error(const ::pelk::Error& err) override;
  void Info(std::string_view text) override;
  /// Dimmed.
  void Notice(std::string_view text) override;
  /// Amber.
  void Warning(std::string_view text) override;
  void StartSpinner(std::string_view label) override;
  void StopSpinner() override;
  /// Styled a completed line at a time.
  void StreamText(std::string_view text) override;
  /// A dimmed "Reasoning" header once, then the dimmed text as it comes.
  bool StreamReasoning(std::string_view text) override;
  void ToolDone(std::string_view summary) override;
  void ToolError(std::string_view message) override;
  /// Shows nothing: the preview appears inside the confirmation.
  void ToolPreview(std::string_view preview) override;
  void ToolStart(std::string_view name, std::string_view detail) override;

 private:
  void Write(std::string_view text) const;

  const LineStreams streams_;
  std::mutex mu_;  // guards renderer_ and reasoning_open_, and keeps each call's lines together
  std::unique_ptr<Spinner> spinner_;
  std::unique_ptr<LineRenderer> renderer_;  // one per streamed answer
  bool reasoning_open_ = false;             // the header is out, reasoning text is running
};

}  // namespace pelk::ui
