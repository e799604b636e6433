#pragma once
// Internal to pelk_term: reading and writing terminal descriptors.

#include <string>
#include <string_view>
#include <vector>

#include "errdefs/errdefs.hpp"

namespace pelk::ui::term::detail {

enum class ReadStatus {
  kData,     ///< bytes arrived
  kTimeout,  ///< none within the time allowed
  kEnd,      ///< end of file
};

struct Input {
  ReadStatus status = ReadStatus::kData;
  std::string bytes;
};

/// Waits up to `timeout_ms` (negative: without limit) for input on `fd` and
/// reads what is available. Interrupted waits are resumed. Errors: a plain
/// error with the errno of poll or read.
[[nodiscard]] Result<Input> ReadInput(int fd, int timeout_ms);

/// One line the terminal's own line editing has completed.
struct CookedLine {
  std::string bytes;  ///< as the terminal delivered it, its line feed included
  bool eof = false;   ///< the end-of-file key (Ctrl+D) on an empty line: `bytes` is empty
};

/// The lines already completed on `fd` while it is in canonical (cooked)
/// mode, taken without waiting; none when it is in another mode. Keys typed
/// while nobody reads would otherwise change meaning at the switch to raw
/// mode: the end-of-file key in particular is then read as a NUL byte.
/// Errors: a plain error with the errno of tcgetattr, poll or read.
[[nodiscard]] Result<std::vector<CookedLine>> TakeCookedLines(int fd);

}  // namespace pelk::ui::term::detail
