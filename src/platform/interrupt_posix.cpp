#include "platform/interrupt.hpp"
#include "platform/rawmode.hpp"
#include "platform/signal_pipe.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>
#include <vector>

namespace pelk::platform {
namespace {

// The handler writes to this pipe and the dispatcher's thread turns that into
// stop requests. It lives as long as the process, so a handler still running
// on another thread while the last scope ends never writes into a closed
// descriptor.
constinit SignalPipe g_interrupts;

extern "C" void OnInterrupt(int sig) { g_interrupts.Notify(sig); }

// The registered scopes and the thread that serves them. Made on first use and
// kept for the process; its thread is stopped when the process exits.
class Dispatcher {
 public:
  static Dispatcher& Instance() {
    static Dispatcher dispatcher;
    return dispatcher;
  }

  void Register(const std::stop_source& source) {
    std::lock_guard lock(mu_);
    if (!ready_) return;  // without pipes Ctrl+C keeps its default effect: the process ends
    if (scopes_.empty()) {
      // A byte left from before the first scope must not cancel it.
      (void)g_interrupts.Drain();
      struct sigaction sa{};
      sa.sa_handler = OnInterrupt;
      sigemptyset(&sa.sa_mask);
      sa.sa_flags = SA_RESTART;
      installed_ = ::sigaction(SIGINT, &sa, &previous_) == 0;
    }
    scopes_.push_back(source);
    if (!thread_.joinable()) thread_ = std::thread([this] { Serve(); });
  }

  void Unregister(const std::stop_source& source) {
    std::lock_guard lock(mu_);
    auto it = std::find(scopes_.begin(), scopes_.end(), source);
    if (it == scopes_.end()) return;
    scopes_.erase(it);
    if (scopes_.empty() && installed_) {
      ::sigaction(SIGINT, &previous_, nullptr);
      installed_ = false;
    }
  }

 private:
  Dispatcher() { ready_ = g_interrupts.Open() && ::pipe2(quit_pipe_, O_CLOEXEC) == 0; }

  ~Dispatcher() {
    if (thread_.joinable()) {
      char byte = 1;
      [[maybe_unused]] ssize_t n = ::write(quit_pipe_[1], &byte, 1);
      thread_.join();
    }
    for (int fd : quit_pipe_) {
      if (fd >= 0) ::close(fd);
    }
  }

  void Serve() {
    pollfd fds[2] = {{g_interrupts.ReadFd(), POLLIN, 0}, {quit_pipe_[0], POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      if (fds[0].revents == 0) continue;
      (void)g_interrupts.Drain();
      std::vector<std::stop_source> due;
      {
        std::lock_guard lock(mu_);
        due = scopes_;
      }
      // Stop callbacks may take locks of their own: never under ours.
      for (std::stop_source& source : due) source.request_stop();
    }
  }

  std::mutex mu_;  // guards scopes_, installed_, previous_ and the start of thread_
  bool ready_ = false;
  int quit_pipe_[2] = {-1, -1};  // the destructor writes [1]
  std::vector<std::stop_source> scopes_;
  bool installed_ = false;
  struct sigaction previous_{};
  std::thread thread_;
};

// --- termination ----------------------------------------------------------

constexpr int kMaxTerminationSteps = 4;
std::atomic<void (*)()> g_steps[kMaxTerminationSteps] = {};
std::atomic<bool> g_terminating{false};

extern "C" void OnTermination(int sig) {
  // The other termination signal may reach another thread meanwhile: the
  // first one does the work and ends the process, later ones wait for that.
  if (g_terminating.exchange(true)) {
    for (;;) ::pause();
  }
  for (auto& slot : g_steps) {
    if (void (*step)() = slot.load()) step();
  }
  RestoreTerminalsForGood();
  ::_exit(128 + sig);
}

}  // namespace

void HandleTermination() {
  for (int sig : {SIGTERM, SIGHUP}) {
    struct sigaction current{};
    if (::sigaction(sig, nullptr, &current) != 0) continue;
    if ((current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_IGN) continue;
    struct sigaction sa{};
    sa.sa_handler = OnTermination;
    sigemptyset(&sa.sa_mask);
    sigaddset(&sa.sa_mask, SIGTERM);
    sigaddset(&sa.sa_mask, SIGHUP);
    ::sigaction(sig, &sa, nullptr);
  }
}

void AtTermination(void (*step)()) {
  for (auto& slot : g_steps) {
    void (*empty)() = nullptr;
    if (slot.load() == step || slot.compare_exchange_strong(empty, step)) return;
  }
}

InterruptScope::InterruptScope() { Dispatcher::Instance().Register(source_); }

InterruptScope::~InterruptScope() { Dispatcher::Instance().Unregister(source_); }

}  // namespace pelk::platform
