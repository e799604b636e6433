#include "platform/interrupt.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/fd.hpp"

namespace pelk::platform {
namespace {

// The handler may only do async-signal-safe work, so it writes one byte to a
// pipe and a watcher thread turns that into a stop request. The pipe lives as
// long as the process: a handler still running on another thread while a
// watch ends can never write into a closed or reused descriptor.
int g_signal_pipe[2] = {-1, -1};

bool SignalPipe() {
  static const bool kOk = ::pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) == 0;
  return kOk;
}

void DrainSignals() {
  char buf[64];
  while (::read(g_signal_pipe[0], buf, sizeof buf) > 0) {
  }
}

extern "C" void OnInterrupt(int) {
  int saved = errno;
  char byte = 1;
  [[maybe_unused]] ssize_t n = ::write(g_signal_pipe[1], &byte, 1);
  errno = saved;
}

}  // namespace

struct InterruptWatch::Impl {
  std::stop_source source;
  Fd quit_read, quit_write;  // the destructor writes to quit_write
  struct sigaction previous{};
  bool installed = false;
  std::thread watcher;

  void Watch() {
    pollfd fds[2] = {{g_signal_pipe[0], POLLIN, 0}, {quit_read.get(), POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      if (fds[0].revents != 0) {
        DrainSignals();
        source.request_stop();
      }
    }
  }
};

InterruptWatch::InterruptWatch() : impl_(std::make_unique<Impl>()) {
  int quit[2];
  if (!SignalPipe() || ::pipe2(quit, O_CLOEXEC) != 0) {
    return;  // Without pipes Ctrl+C keeps its default effect: the process ends.
  }
  impl_->quit_read.reset(quit[0]);
  impl_->quit_write.reset(quit[1]);
  DrainSignals();  // a late byte meant for an earlier watch must not cancel this one
  struct sigaction sa{};
  sa.sa_handler = OnInterrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  impl_->installed = ::sigaction(SIGINT, &sa, &impl_->previous) == 0;
  impl_->watcher = std::thread([impl = impl_.get()] { impl->Watch(); });
}

InterruptWatch::~InterruptWatch() {
  if (impl_->installed) ::sigaction(SIGINT, &impl_->previous, nullptr);
  if (impl_->watcher.joinable()) {
    char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(impl_->quit_write.get(), &byte, 1);
    impl_->watcher.join();
  }
}

std::stop_token InterruptWatch::token() const { return impl_->source.get_token(); }

}  // namespace pelk::platform
