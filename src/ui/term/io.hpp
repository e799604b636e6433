#pragma once
// Internal to pelk_term: reading and writing terminal descriptors.

#include <expected>
#include <string>
#include <string_view>
#include <system_error>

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
/// reads what is available. Interrupted waits are resumed. Errors: errno of
/// poll or read.
[[nodiscard]] std::expected<Input, std::error_code> ReadInput(int fd, int timeout_ms);

}  // namespace pelk::ui::term::detail
