#include "platform/fd.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace pelk::platform {

void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Result<void> ReadBoundedInto(int fd, std::size_t limit, std::string& out, std::stop_token stop) {
  constexpr std::size_t kChunk = 65536;
  const std::size_t start = out.size();
  while (out.size() - start < limit) {
    if (stop.stop_requested()) return std::unexpected(errdefs::Plain("read cancelled", errdefs::kind::kCancelled));
    // Room the caller reserved is filled first, so a buffer sized to the
    // file takes it in one read.
    const std::size_t room = std::max(kChunk, out.capacity() - out.size());
    const std::size_t want = std::min(room, limit - (out.size() - start));
    const std::size_t have = out.size();
    ssize_t n = 0;
    int err = 0;
    // Straight into the string, so a reused buffer costs no copy.
    out.resize_and_overwrite(have + want, [&](char* data, std::size_t) {
      n = ::read(fd, data + have, want);
      err = errno;
      return have + static_cast<std::size_t>(std::max<ssize_t>(n, 0));
    });
    if (n < 0 && err == EINTR) continue;
    if (n < 0) return errdefs::ErrnoFailure("read", err);
    if (n == 0) break;
  }
  return {};
}

Result<std::string> ReadBounded(int fd, std::size_t limit, std::stop_token stop) {
  std::string out;
  PELK_TRY(ReadBoundedInto(fd, limit, out, std::move(stop)));
  return out;
}

}  // namespace pelk::platform
