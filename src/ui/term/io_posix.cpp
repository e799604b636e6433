#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "ui/term/io.hpp"

namespace pelk::ui::term::detail {

std::expected<Input, std::error_code> ReadInput(int fd, int timeout_ms) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, timeout_ms);
    if (ready < 0) {
      // A signal with a handler (a resize watcher, say) lands here; the
      // wait goes on and the next drawing reads the new width.
      if (errno == EINTR) continue;
      return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    if (ready == 0) return Input{.status = ReadStatus::kTimeout};
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    if (n == 0) return Input{.status = ReadStatus::kEnd};
    return Input{.status = ReadStatus::kData, .bytes = std::string(buf, static_cast<std::size_t>(n))};
  }
}

}  // namespace pelk::ui::term::detail
