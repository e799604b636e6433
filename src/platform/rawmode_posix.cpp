#include "platform/rawmode.hpp"

#include <signal.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <utility>

namespace pelk::platform {
namespace {

constexpr int kSlots = 8;
constexpr std::size_t kMaxSequence = 128;
constexpr int kFatalSignals[] = {SIGTERM, SIGHUP, SIGQUIT, SIGINT};

// A slot's fields are written only by the thread that moved it to kFilling,
// and read only by whoever wins the move out of kActive: its owner (to
// kRestoring) or a signal handler or the exit hook (to kTaken, for good, since
// the process is ending). Whoever wins is the one that restores.
enum SlotState : int { kFree, kFilling, kActive, kRestoring, kTaken };
static_assert(std::atomic<int>::is_always_lock_free, "slot states are read in a signal handler");

struct Slot {
  std::atomic<int> state{kFree};
  unsigned order = 0;  // newer guards restore first, so that nested guards end with the oldest mode
  int fd = -1;
  int out_fd = -1;
  termios saved{};
  char sequence[kMaxSequence]{};
  std::size_t sequence_len = 0;
};

Slot g_slots[kSlots];
std::atomic<unsigned> g_next_order{1};

std::mutex g_handlers_mu;  // guards g_live and g_ours
int g_live = 0;            // guards alive, restored or not
bool g_ours[std::size(kFatalSignals)] = {};

std::once_flag g_exit_hook_once;

// Async-signal-safe: write and tcsetattr only. Every step is tried.
int RestoreSlot(const Slot& s, bool write_sequence) {
  if (write_sequence && s.out_fd >= 0) {
    std::size_t done = 0;
    while (done < s.sequence_len) {
      ssize_t n = ::write(s.out_fd, s.sequence + done, s.sequence_len - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
  }
  int rc;
  do {
    rc = ::tcsetattr(s.fd, TCSANOW, &s.saved);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : errno;
}

// Restores every live guard for a process that is about to end. Async-signal-safe.
void RestoreAllForGood() {
  int claimed[kSlots];
  int n = 0;
  for (int i = 0; i < kSlots; ++i) {
    // An owner in the middle of Restore runs on another thread (it blocks these
    // signals on its own), so it finishes soon; wait for it rather than let the
    // process die under it.
    for (int tries = 0;; ++tries) {
      int expected = kActive;
      if (g_slots[i].state.compare_exchange_strong(expected, kTaken, std::memory_order_acq_rel)) {
        claimed[n++] = i;
        break;
      }
      if (expected != kRestoring || tries >= 200) break;
      timespec pause{0, 1'000'000};
      ::nanosleep(&pause, nullptr);
    }
  }
  for (int a = 1; a < n; ++a) {
    for (int b = a; b > 0 && g_slots[claimed[b]].order > g_slots[claimed[b - 1]].order; --b) {
      std::swap(claimed[b], claimed[b - 1]);
    }
  }
  for (int k = 0; k < n; ++k) RestoreSlot(g_slots[claimed[k]], true);
}

extern "C" void OnFatalSignal(int sig) {
  int saved_errno = errno;
  RestoreAllForGood();
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  // The signal stays blocked until this handler returns; then its default
  // action ends the process, with the status a caller expects.
  ::raise(sig);
  errno = saved_errno;
}

extern "C" void OnExit() { RestoreAllForGood(); }

// Takes over each fatal signal that would end the process right now. Called
// on every Enter, so a signal whose handler went away since is covered too.
void InstallHandlersLocked() {
  for (std::size_t i = 0; i < std::size(kFatalSignals); ++i) {
    struct sigaction current{};
    if (::sigaction(kFatalSignals[i], nullptr, &current) != 0) continue;
    if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL) continue;
    struct sigaction sa{};
    sa.sa_handler = OnFatalSignal;
    sigemptyset(&sa.sa_mask);
    for (int other : kFatalSignals) sigaddset(&sa.sa_mask, other);
    if (::sigaction(kFatalSignals[i], &sa, nullptr) == 0) g_ours[i] = true;
  }
}

void UninstallHandlersLocked() {
  for (std::size_t i = 0; i < std::size(kFatalSignals); ++i) {
    if (!g_ours[i]) continue;
    g_ours[i] = false;
    struct sigaction current{};
    if (::sigaction(kFatalSignals[i], nullptr, &current) != 0) continue;
    // Someone installed a handler of their own after us: theirs stays.
    if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != OnFatalSignal) continue;
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(kFatalSignals[i], &dfl, nullptr);
  }
}

void ReleaseLive() {
  std::lock_guard lock(g_handlers_mu);
  if (--g_live == 0) UninstallHandlersLocked();
}

using errdefs::ErrnoFailure;

// Puts a slot back to the saved mode unless a handler took it; frees it.
int RestoreOwned(int slot, bool write_sequence) {
  // Blocked so that a fatal signal cannot interrupt this thread between the
  // claim and the restore: the handler would wait for a restore that cannot
  // resume. Delivered, if pending, when the mask is put back below.
  sigset_t block, old;
  sigemptyset(&block);
  for (int sig : kFatalSignals) sigaddset(&block, sig);
  bool masked = ::pthread_sigmask(SIG_BLOCK, &block, &old) == 0;

  int err = 0;
  Slot& s = g_slots[slot];
  int expected = kActive;
  if (s.state.compare_exchange_strong(expected, kRestoring, std::memory_order_acq_rel)) {
    err = RestoreSlot(s, write_sequence);
    s.state.store(kFree, std::memory_order_release);
  }
  ReleaseLive();
  if (masked) ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return err;
}

}  // namespace

Result<RawMode> RawMode::Enter(int fd, int out_fd, std::string_view restore_sequence, Input input) {
  if (restore_sequence.size() > kMaxSequence) return ErrnoFailure("restore sequence", EINVAL);
  termios saved{};
  if (::tcgetattr(fd, &saved) != 0) return ErrnoFailure("tcgetattr", errno);

  int slot = -1;
  for (int i = 0; i < kSlots && slot < 0; ++i) {
    int expected = kFree;
    if (g_slots[i].state.compare_exchange_strong(expected, kFilling, std::memory_order_acquire)) slot = i;
  }
  if (slot < 0) return ErrnoFailure("raw mode guards", EBUSY);
  Slot& s = g_slots[slot];
  s.order = g_next_order.fetch_add(1, std::memory_order_relaxed);
  s.fd = fd;
  s.out_fd = out_fd;
  s.saved = saved;
  restore_sequence.copy(s.sequence, restore_sequence.size());
  s.sequence_len = restore_sequence.size();

  std::call_once(g_exit_hook_once, [] { std::atexit(OnExit); });
  {
    std::lock_guard lock(g_handlers_mu);
    ++g_live;
    InstallHandlersLocked();
  }
  // Published before the mode changes, so a signal from here on restores it.
  s.state.store(kActive, std::memory_order_release);

  termios raw = saved;
  if (input == Input::kHiddenLine) {
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
  } else {
    raw.c_iflag &= ~static_cast<tcflag_t>(BRKINT | ICRNL | INPCK | ISTRIP | IXON);
    raw.c_cflag = (raw.c_cflag & ~static_cast<tcflag_t>(CSIZE)) | CS8;
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | IEXTEN | ISIG);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
  }
  int rc;
  do {
    rc = ::tcsetattr(fd, TCSANOW, &raw);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int err = errno;
    // tcsetattr reports success when any change took; a failure may still
    // have changed something, so the saved mode goes back regardless.
    (void)RestoreOwned(slot, false);
    return ErrnoFailure("tcsetattr", err);
  }
  return RawMode(slot);
}

void RestoreTerminalsForGood() { RestoreAllForGood(); }

RawMode::RawMode(RawMode&& other) noexcept : slot_(std::exchange(other.slot_, -1)) {}

RawMode& RawMode::operator=(RawMode&& other) noexcept {
  if (this != &other) {
    (void)Restore();
    slot_ = std::exchange(other.slot_, -1);
  }
  return *this;
}

RawMode::~RawMode() { (void)Restore(); }

Result<void> RawMode::Restore() {
  if (slot_ < 0) return {};
  int err = RestoreOwned(std::exchange(slot_, -1), true);
  if (err != 0) return ErrnoFailure("tcsetattr", err);
  return {};
}

}  // namespace pelk::platform
