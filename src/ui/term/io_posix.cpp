#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "ui/term/io.hpp"

namespace pelk::ui::term::detail {

Result<Input> ReadInput(int fd, int timeout_ms) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, timeout_ms);
    if (ready < 0) {
      // A signal with a handler (a resize watcher, say) lands here; the
      // wait goes on and the next drawing reads the new width.
      if (errno == EINTR) continue;
      return errdefs::ErrnoFailure("wait for the terminal");
    }
    if (ready == 0) return Input{.status = ReadStatus::kTimeout};
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return errdefs::ErrnoFailure("read the terminal");
    }
    if (n == 0) return Input{.status = ReadStatus::kEnd};
    return Input{.status = ReadStatus::kData, .bytes = std::string(buf, static_cast<std::size_t>(n))};
  }
}

Result<std::vector<CookedLine>> TakeCookedLines(int fd) {
  std::vector<CookedLine> lines;
  termios mode{};
  if (::tcgetattr(fd, &mode) != 0) return errdefs::ErrnoFailure("read the terminal mode");
  if ((mode.c_lflag & ICANON) == 0) return lines;
  // In canonical mode the descriptor is readable only when a whole line is
  // there, and each read returns at most one line; an empty read is the
  // end-of-file key on an empty line. The bound only guards against a
  // terminal that keeps answering.
  for (int i = 0; i < 1024; ++i) {
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, 0);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return errdefs::ErrnoFailure("wait for the terminal");
    }
    // A hung-up terminal reads as empty too; that end is left to the reader.
    if (ready == 0 || (p.revents & POLLIN) == 0 || (p.revents & POLLHUP) != 0) break;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) break;
      return errdefs::ErrnoFailure("read the terminal");
    }
    // Only the empty read is surely the end-of-file key: bytes left over
    // from raw mode also come out as a line, whatever their last byte, and
    // the key pushing out a line that has text deletes nothing at its end.
    lines.push_back(CookedLine{.bytes = std::string(buf, static_cast<std::size_t>(n)), .eof = n == 0});
  }
  return lines;
}

}  // namespace pelk::ui::term::detail
