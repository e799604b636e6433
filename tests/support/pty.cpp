/*
 * Runs a program on a pseudo-terminal and lets a test type keys, resize the screen and wait for
 * output. A drain thread reads the master side into one buffer, guarded by a mutex, and wakes the
 * waiting methods whenever text arrives or the terminal hangs up. PtyProcess builds the terminal
 * first, forks the program onto it, and then closes the parent's copy of the terminal side so that
 * the program's end can show up as a hangup. It reaps the child once and remembers the status.
 */
#include "support/pty.hpp"
#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace pelk::testing {
namespace {

// The message is taken from errno, so the failed call must be the last one to have set it.
[[noreturn]] void Fail(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

void SetCloexec(int fd) { ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC); }

}  // namespace

bool TerminalAttributes::Echo() const { return (lflag & ECHO) != 0; }
bool TerminalAttributes::Canonical() const { return (lflag & ICANON) != 0; }
bool TerminalAttributes::signal_keys() const { return (lflag & ISIG) != 0; }
bool TerminalAttributes::output_processing() const { return (oflag & OPOST) != 0; }

Pty::Pty(int rows, int cols) {
  winsize ws{};
  ws.ws_row = static_cast<unsigned short>(rows);
  ws.ws_col = static_cast<unsigned short>(cols);
  int master = -1, slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, &ws) != 0) Fail("openpty");
  master_.reset(master);
  slave_.reset(slave);
  // Other tests start children too; they must not keep this terminal open.
  SetCloexec(master_.get());
  SetCloexec(slave_.get());
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) Fail("pipe2");
  wake_read_.reset(wake[0]);
  wake_write_.reset(wake[1]);
  // The thread starts last because it immediately uses the descriptors set up above.
  drainer_ = std::thread([this] { Drain(); });
}

Pty::~Pty() {
  if (!drainer_.joinable()) return;
  char byte = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_write_.get(), &byte, 1);
  drainer_.join();
}

// The drain thread is stopped before the master is closed, so it cannot poll or read a descriptor
// number that has been closed and reused. Setting the flag under the lock releases waiters, which
// would otherwise sit out their timeout.
void Pty::Hangup() {
  if (drainer_.joinable()) {
    char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_write_.get(), &byte, 1);
    drainer_.join();
  }
  {
    std::lock_guard lock(mu_);
    hung_up_ = true;
    changed_.notify_all();
  }
  master_.reset();
}

// Reading goes on whether or not a test is waiting, so the program does not stall on a full
// terminal buffer.
void Pty::Drain() {
  for (;;) {
    pollfd fds[2] = {{master_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // The wake pipe is checked first: a stop request ends the thread even if output is still
    // unread.
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    char buf[4096];
    ssize_t n = ::read(master_.get(), buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    std::lock_guard lock(mu_);
    if (n <= 0) {
      // EIO: every descriptor of the terminal side is closed.
      hung_up_ = true;
      changed_.notify_all();
      break;
    }
    output_.append(buf, static_cast<std::size_t>(n));
    changed_.notify_all();
  }
  // Wait for the destructor only, without spinning on a hung-up terminal.
  pollfd wake{wake_read_.get(), POLLIN, 0};
  while (::poll(&wake, 1, -1) < 0 && errno == EINTR) {
  }
}

void Pty::CloseTerminalSide() { slave_.reset(); }

void Pty::Write(std::string_view keys) {
  while (!keys.empty()) {
    ssize_t n = ::write(master_.get(), keys.data(), keys.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) Fail("write to terminal");
    keys.remove_prefix(static_cast<std::size_t>(n));
  }
}

// A match moves the read position past itself, so successive calls find successive occurrences.
// With the output "> a > ", waiting for "> " matches at 0 and then at 4. Failure leaves the
// position alone. After a hangup the text already collected is still searched, but no more is
// awaited.
bool Pty::WaitFor(std::string_view text, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  std::size_t at = std::string::npos;
  bool found = changed_.wait_for(lock, timeout, [&] {
    at = output_.find(text, read_pos_);
    return at != std::string::npos || hung_up_;
  });
  if (!found || at == std::string::npos) return false;
  read_pos_ = at + text.size();
  return true;
}

// `done` sees the whole output, not just the part after the last match, and the read position
// stays put. It runs with the lock held, so it must not call members that take the lock, such as
// Output.
bool Pty::WaitUntil(const std::function<bool(const std::string& output)>& done, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  bool met = false;
  changed_.wait_for(lock, timeout, [&] {
    met = done(output_);
    return met || hung_up_;
  });
  return met;
}

std::string Pty::Output() const {
  std::lock_guard lock(mu_);
  return output_;
}

// Changing the size through the master makes the kernel send SIGWINCH to the terminal's foreground
// process group.
void Pty::Resize(int rows, int cols) {
  winsize ws{};
  ws.ws_row = static_cast<unsigned short>(rows);
  ws.ws_col = static_cast<unsigned short>(cols);
  if (::ioctl(master_.get(), TIOCSWINSZ, &ws) != 0) Fail("TIOCSWINSZ");
}

TerminalAttributes Pty::Attributes() const {
  // On the master, the terminal ioctls act on the terminal side, so this works
  // after the program has closed its end too.
  termios t{};
  if (::tcgetattr(master_.get(), &t) != 0) Fail("tcgetattr");
  return TerminalAttributes{.iflag = t.c_iflag,
                            .oflag = t.c_oflag,
                            .cflag = t.c_cflag,
                            .lflag = t.c_lflag,
                            .cc = std::vector<unsigned char>(std::begin(t.c_cc), std::end(t.c_cc))};
}

PtyProcess::PtyProcess(const PtySpec& launch) : pty_(launch.rows, launch.cols) {
  if (launch.argv.empty()) throw std::runtime_error("PtyProcess: empty argv");
  // Everything the child needs is prepared before fork: after it, only
  // async-signal-safe calls are allowed (the drain thread exists).
  ExecArgs exec_args(launch.argv, launch.env);
  char** argv = exec_args.argv.data();
  char** envp = exec_args.envp.data();
  const char* cwd = launch.cwd.empty() ? nullptr : launch.cwd.c_str();
  int slave = pty_.terminal_fd();

  int report[2];  // the child writes its errno here when it cannot exec
  if (::pipe2(report, O_CLOEXEC) != 0) Fail("pipe2");
  platform::Fd report_read(report[0]), report_write(report[1]);
  pid_ = ::fork();
  if (pid_ < 0) Fail("fork");
  if (pid_ == 0) {
    auto die = [&] {
      int e = errno;
      [[maybe_unused]] ssize_t n = ::write(report_write.get(), &e, sizeof e);
      ::_exit(127);
    };
    // Only a session leader without a controlling terminal can acquire one, so setsid has to come
    // first.
    if (::setsid() < 0 || ::ioctl(slave, TIOCSCTTY, 0) != 0) die();
    for (int fd = 0; fd < 3; ++fd) {
      if (::dup2(slave, fd) < 0) die();
    }
    // Dispositions set to "ignore" and blocked signals survive exec; the
    // program must start as if from a shell.
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    // The calls for SIGKILL and SIGSTOP fail, as their dispositions cannot be changed, and the
    // result is ignored.
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (cwd != nullptr && ::chdir(cwd) != 0) die();
    ::execve(argv[0], argv, envp);
    die();
  }
  // The parent's write end must be closed before the read below, which could otherwise never see
  // end of file. A successful exec closes the child's copy and the read comes back empty; a failed
  // step delivers the child's errno instead.
  report_write.reset();
  pty_.CloseTerminalSide();
  auto reported = platform::ReadBounded(report_read.get(), sizeof(int));
  if (reported && !reported->empty()) {
    int child_errno = 0;
    std::memcpy(&child_errno, reported->data(), reported->size());
    int status = 0;
    ::waitpid(pid_, &status, 0);
    status_ = 127;
    // Fail reads errno, so the child's error is put there and the exception names the reason the
    // program did not start.
    errno = child_errno;
    Fail("start " + launch.argv[0]);
  }
  // The child has not been reaped yet, so its pid cannot have passed to another process. Where the
  // call fails, the value is -1 and Wait sleeps in short steps instead.
  pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
}

PtyProcess::~PtyProcess() {
  if (pidfd_ >= 0) ::close(pidfd_);
  // Once the status is known the child has been reaped and its pid may belong to another process,
  // so nothing is signalled.
  if (status_) return;
  // The program leads its own session and process group: end all of it.
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

void PtyProcess::Signal(int sig) {
  if (!status_) ::kill(pid_, sig);
}

// The status is kept, so later calls return it at once, and it is empty if time runs out first.
// The child is checked before the deadline, so a zero timeout still notices one that has ended.
// Death by SIGTERM, signal 15, is reported as 143.
std::optional<int> PtyProcess::Wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!status_) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (r < 0 && errno != EINTR) Fail("waitpid");
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    if (pidfd_ >= 0) {
      // Readable when the program ends: no guessing how often to look.
      pollfd p{pidfd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) Fail("poll pidfd");
    } else {
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(5)));
    }
  }
  return status_;
}

}  // namespace pelk::testing
