#pragma once
// Terminal facts about the standard streams.

#include <string_view>

namespace pelk::platform {

/// True when the descriptor is a terminal.
[[nodiscard]] bool IsTerminal(int fd);
/// Writes all of `text` to `fd`, retrying interrupted and would-block writes,
/// or gives up silently: a closed or full terminal must not stop the agent,
/// and there is nowhere left to report the failure.
void WriteAll(int fd, std::string_view text);

/// The width of the terminal on `fd` in columns, or 0 when it cannot be measured.
[[nodiscard]] int TerminalColumns(int fd);

}  // namespace pelk::platform
