#pragma once
// Terminal facts about the standard streams.

namespace pelk::platform {

/// True when the descriptor is a terminal.
[[nodiscard]] bool IsTerminal(int fd);
/// The width of the terminal on `fd` in columns, or 0 when it cannot be measured.
[[nodiscard]] int TerminalColumns(int fd);

}  // namespace pelk::platform
