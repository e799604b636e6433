#pragma once
// Internal to pelk_ui: unbuffered writes to the standard streams.

#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace pelk::ui::detail {

// Writes everything or gives up silently: a closed or full terminal must not
// stop the agent, and there is nowhere left to report the failure.
inline void WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace pelk::ui::detail
