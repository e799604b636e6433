/*
 * Carries signal numbers from handlers to a polling thread as single bytes in a non-blocking pipe.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/signal_pipe.hpp"

namespace pelk::platform {

bool SignalPipe::Open() {
  std::call_once(opened_, [this] { ok_ = ::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) == 0; });
  return ok_;
}

void SignalPipe::Notify(int sig) const noexcept {
  const int saved = errno;
  const char byte = static_cast<char>(sig);
  [[maybe_unused]] ssize_t n = ::write(fds_[1], &byte, 1);
  errno = saved;
}

std::vector<int> SignalPipe::Drain() const {
  std::vector<int> signals;
  char buf[64];
  for (;;) {
    const ssize_t n = ::read(fds_[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // An empty pipe gives EAGAIN, since its ends are non-blocking, and that ends the loop.
    if (n <= 0) return signals;
    signals.insert(signals.end(), buf, buf + n);
  }
}

}  // namespace pelk::platform
