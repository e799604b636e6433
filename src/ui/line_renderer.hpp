#pragma once
// Light Markdown styling for an answer that arrives in chunks.

#include <string>
#include <string_view>

namespace pelk::ui {

/// Styles a streamed answer one completed line at a time: fenced code and its
/// fences dimmed, headings bold, and inside ordinary lines `code` dimmed,
/// **bold** and *italic*. Chunks may split lines, words and markers anywhere;
/// the unfinished last line is held back until its line feed or Flush. A line
/// that reaches 512 bytes without a line feed is written through unstyled.
/// Unsafe terminal characters are removed. One instance per answer, so fence
/// state never leaks into the next; not thread-safe.
class LineRenderer {
 public:
  /// The text to write now for `chunk`; often empty.
  [[nodiscard]] std::string Feed(std::string_view chunk);
  /// The held-back last line (styled unless it was being written through), or
  /// empty; the renderer is then empty.
  [[nodiscard]] std::string Flush();

 private:
  std::string StyleLine(std::string_view line);

  std::string buffer_;  // the current, unfinished line
  bool in_fence_ = false;
  bool flushed_ = false;  // the current line grew too long and goes out unstyled
};

}  // namespace pelk::ui
