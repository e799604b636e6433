#pragma once
// The line editor of the interactive line mode.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errdefs/errdefs.hpp"

namespace pelk::ui::term {

/// Reads lines from a terminal with editing and an in-memory history.
///
/// Keys: Left/Right and Ctrl+B/F move; Home/End and Ctrl+A/E go to the start
/// and end of the line; Alt+B/F and Ctrl+Left/Right move by words; Backspace,
/// Delete and Ctrl+D (on a non-empty line) delete a character; Ctrl+K/U delete
/// to the end/start of the line, Ctrl+W and Alt+Backspace the word before the
/// cursor, Alt+D the word after; Up/Down and Ctrl+P/N walk the history (or move
/// between the lines of a multi-line entry); Ctrl+L clears the screen.
///
/// Multi-line input: a paste is inserted as it is, newlines included; Enter on
/// a line ending in a backslash replaces the backslash with a newline and
/// goes on; Alt+Enter inserts a newline. Characters move as grapheme clusters
/// and take their terminal width (wide characters 2 columns, combining marks
/// 0); long lines wrap at the terminal width, read on every redraw (80 when it
/// cannot be read). Control characters, typed or pasted, never reach the
/// buffer or the screen; tabs are kept and shown as spaces.
///
/// Neither descriptor is owned. One thread at a time.
class LineEditor {
 public:
  /// `input` is the terminal to read keys from, `output` where the line is
  /// drawn (usually the same terminal); `prompt` starts the first line.
  LineEditor(int input, int output, std::string prompt = "\u203a ");
  ~LineEditor();
  LineEditor(LineEditor&&) noexcept;
  LineEditor& operator=(LineEditor&&) noexcept;

  /// Shows the prompt and reads one line, with the terminal in raw mode and
  /// bracketed paste on for just this call; both are put back on every way
  /// out. The prompt is drawn from the start of the cursor's row, so the
  /// output before it should end with a newline.
  ///
  /// Returns the line without its final newline when Enter is pressed, and
  /// adds it to the history unless blank or equal to the previous entry.
  /// Returns nullopt for end of input: Ctrl+D on an empty line, Ctrl+C at any
  /// time, or end of file. Keys typed after Enter are kept for the next call,
  /// and so are keys typed between calls, Ctrl+D included.
  /// Errors: CODE1-0003 (repl.no_tty) when the terminal cannot be put in raw
  /// mode, `input` not being a terminal included, and (term.read_failed)
  /// when reading it fails.
  [[nodiscard]] Result<std::optional<std::string>> ReadLine();

  /// The history, oldest first.
  [[nodiscard]] const std::vector<std::string>& History() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pelk::ui::term
