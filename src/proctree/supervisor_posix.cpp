// The job supervisor's side. It runs in a process forked by the job server, or
// made by executing the binary again (before main and before any other static
// constructor); either way it uses the C library and the system only: nothing
// of pelk's is initialised there.
//
// Why a process of its own: a child subreaper inherits every orphan of the
// processes below it, whatever session, group or environment they moved to, so
// the supervisor can end all of them by walking its own children; and it
// learns that pelk died (a parent-death signal and the end of file on the
// control pipe) even when pelk was killed with SIGKILL and could do nothing.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "proctree/landlock.hpp"
#include "proctree/supervisor.hpp"

namespace pelk::proctree::supervisor {
namespace {

// Each round of the sweep ends one generation of processes; a fork bomb gets
// this many before the supervisor gives up on it.
constexpr int kMaxSweepRounds = 100000;
// A sweep this long is late: pelk gives a supervisor seconds before it kills
// it as stuck (through the pidfd it holds).
constexpr long long kPromptSweepMs = 1000;

bool ParseInt(const char* text, int& out) {
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < 0 || v > 0x7fffffff) return false;
  out = static_cast<int>(v);
  return true;
}

void Send(int fd, Message::Kind kind, int value) {
  Message m{kind, value};
  // Eight bytes on a pipe are written whole or not at all. A pelk that is gone
  // gives EPIPE (SIGPIPE stays blocked here), which changes nothing.
  while (::write(fd, &m, sizeof m) < 0 && errno == EINTR) {
  }
}

int StatusCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

void AppendPids(const char* text, std::vector<pid_t>& out) {
  while (*text != '\0') {
    char* end = nullptr;
    long v = std::strtol(text, &end, 10);
    if (end == text) break;
    if (v > 0) out.push_back(static_cast<pid_t>(v));
    text = end;
  }
}

}  // namespace

// From the list of every thread: an orphan is re-parented to whichever thread
// of ours the kernel picks, and a sanitizer's runtime may have a thread of its
// own.
bool Children(std::vector<pid_t>& out) {
  out.clear();
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return false;
  bool ok = true;
  while (dirent* e = ::readdir(tasks)) {
    if (e->d_name[0] == '.') continue;
    std::string path = std::string("/proc/self/task/") + e->d_name + "/children";
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      if (errno != ENOENT) ok = false;  // ENOENT: the thread ended meanwhile
      continue;
    }
    std::string text;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) ok = false;
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    AppendPids(text.c_str(), out);
  }
  ::closedir(tasks);
  return ok;
}

namespace {

struct JobState {
  pid_t program = 0;
  bool reaped = false;    // collected: its pid, group and session ids may be reused
  bool reported = false;  // kExited sent
  int status_fd = -1;

  void Exited(int code) {
    if (!reported) Send(status_fd, Message::kExited, code);
    reported = true;
  }
};

// While the job runs: tells pelk when the program ended (leaving it a zombie,
// so that its group id stays reserved for the sweep) and collects any other
// process of the job that ended, so that zombies do not pile up.
void Collect(JobState& job) {
  if (!job.reported) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(job.program), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == job.program) {
      job.Exited(info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status);
    }
  }
  std::vector<pid_t> children;
  (void)Children(children);
  for (pid_t c : children) {
    if (c == job.program) continue;
    int status = 0;
    while (::waitpid(c, &status, WNOHANG) < 0 && errno == EINTR) {
    }
  }
}

// Ends every process the supervisor holds. SIGKILL to each child, then the
// child is collected, which re-parents its own children to us for the next
// round; nothing is left once we have no child. A child is never collected
// before it is killed, so a pid signalled here cannot have been reused.
bool Sweep(JobState& job) {
  // The program's group first, in one call, while its unreaped leader keeps
  // the id reserved.
  if (!job.reaped) ::kill(-job.program, SIGKILL);
  std::vector<pid_t> children;
  bool ok = true;
  for (int round = 0; round < kMaxSweepRounds; ++round) {
    if (!Children(children)) ok = false;
    if (children.empty()) {
      int status = 0;
      pid_t r = ::waitpid(-1, &status, WNOHANG);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return ok;  // ECHILD: nothing is left
      if (r == job.program) job.Exited(StatusCode(status));
      if (r > 0) continue;
      // A child /proc did not list (only where it cannot list them): without
      // its pid it cannot be signalled; wait for it to end on its own.
      if (!ok) {
        while ((r = ::waitpid(-1, &status, 0)) < 0 && errno == EINTR) {
        }
        if (r == job.program) job.Exited(StatusCode(status));
        continue;
      }
      timespec pause{0, 1'000'000};
      ::nanosleep(&pause, nullptr);
      continue;
    }
    for (pid_t c : children) ::kill(c, SIGKILL);
    for (pid_t c : children) {
      int status = 0;
      pid_t r;
      while ((r = ::waitpid(c, &status, 0)) < 0 && errno == EINTR) {
      }
      if (r == job.program) {
        job.reaped = true;
        job.Exited(StatusCode(status));
      }
    }
  }
  return false;
}

[[noreturn]] void Fail(int status_fd, int err) {
  Send(status_fd, Message::kStartFailed, err);
  ::_exit(1);
}

[[noreturn]] void FromCommandLine(int argc, char** argv) {
  int parent = 0, control = -1, status_fd = -1, ruleset = -1, nargs = 0;
  if (argc < 10) ::_exit(127);
  const bool sandboxed = std::strcmp(argv[5], "-1") != 0;
  if (!ParseInt(argv[2], parent) || !ParseInt(argv[3], control) || !ParseInt(argv[4], status_fd) ||
      (sandboxed && !ParseInt(argv[5], ruleset)) || !ParseInt(argv[8], nargs) || nargs < 1 || nargs > argc - 9) {
    ::_exit(127);
  }
  std::vector<char*> program_argv(argv + 9, argv + 9 + nargs);
  program_argv.push_back(nullptr);
  std::vector<char*> envp(argv + 9 + nargs, argv + argc);
  envp.push_back(nullptr);
  const Plan plan{.control = control,
                  .status = status_fd,
                  .ruleset = ruleset,
                  .dir = argv[6],
                  .path = argv[7],
                  .argv = program_argv.data(),
                  .envp = envp.data()};
  ::_exit(Supervise(plan, Prepare(parent, true)) == Ended::kIncomplete ? 1 : 0);
}

}  // namespace

Prepared Prepare(pid_t parent, bool reset_dispositions) {
  Prepared p;
  auto failed = [&] {
    if (p.err == 0) p.err = errno;
  };
  // Told when our parent ends (pelk's thread that started us, pelk itself
  // included, or the job server); a parent that died before the call is
  // caught by the check after it.
  if (::prctl(PR_SET_PDEATHSIG, SIGTERM, 0, 0, 0) != 0) failed();
  if (::getppid() != parent) ::_exit(1);
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) failed();
  // The job's processes may signal us (same user); they are not to trace us.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);

  // Every signal stays blocked: the ones we act on arrive through a signalfd,
  // the rest (the terminal's SIGINT, which pelk handles for the job, SIGPIPE)
  // wait unseen. Ignored signals survive exec, and ours must not reach the
  // command (SIGPIPE ignored would change how pipelines end); SIGCHLD must
  // not be ignored, or the kernel would collect the children for us.
  sigset_t all;
  ::sigfillset(&all);
  ::sigprocmask(SIG_SETMASK, &all, nullptr);
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  if (reset_dispositions) {
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  } else {
    ::sigaction(SIGCHLD, &dfl, nullptr);
  }
  sigset_t wanted;
  ::sigemptyset(&wanted);
  for (int sig : {SIGCHLD, SIGTERM, SIGHUP}) ::sigaddset(&wanted, sig);
  p.signals = ::signalfd(-1, &wanted, SFD_CLOEXEC | SFD_NONBLOCK);
  if (p.signals < 0) failed();
  return p;
}

Ended Supervise(const Plan& plan, const Prepared& prepared) {
  const int control = plan.control, status_fd = plan.status, ruleset = plan.ruleset;
  const char* dir = plan.dir;
  const char* path = plan.path;
  if (prepared.err != 0) Fail(status_fd, prepared.err);
  ::fcntl(control, F_SETFD, FD_CLOEXEC);
  ::fcntl(status_fd, F_SETFD, FD_CLOEXEC);
  if (ruleset >= 0) ::fcntl(ruleset, F_SETFD, FD_CLOEXEC);
  const int signals = prepared.signals;
  // A signal that came before this job (a SIGTERM meant for the one before,
  // the SIGCHLDs of its processes) is not about this one.
  signalfd_siginfo stale{};
  while (::read(signals, &stale, sizeof stale) == static_cast<ssize_t>(sizeof stale)) {
  }
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) Fail(status_fd, errno);
  const pid_t self = ::getpid();
  pid_t program = ::vfork();
  if (program == 0) {
    auto fail = [&] {
      int e = errno;
      [[maybe_unused]] ssize_t n = ::write(report[1], &e, sizeof e);
      ::_exit(127);
    };
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) fail();
    if (::getppid() != self) ::_exit(127);
    if (::setsid() < 0) fail();
    // The blocked mask survives exec (the dispositions are the default).
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (dir[0] != '\0' && ::chdir(dir) != 0) fail();
    // The sandbox binds the program alone: the supervisor stays outside it,
    // so the job can neither signal nor trace it (nor pelk).
    if (ruleset >= 0) {
      if (int err = landlock::RestrictSelf(ruleset); err != 0) {
        errno = err;
        fail();
      }
    }
    ::execve(path, plan.argv, plan.envp);
    fail();
  }
  if (program < 0) Fail(status_fd, errno);
  ::close(report[1]);
  int child_errno = 0;
  ssize_t got;
  while ((got = ::read(report[0], &child_errno, sizeof child_errno)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (got > 0) {
    int status = 0;
    while (::waitpid(program, &status, 0) < 0 && errno == EINTR) {
    }
    Fail(status_fd, child_errno);
  }
  // The program's pipes are held by its processes only, from before pelk
  // hears of the start: their end of file is pelk's sign that the output is
  // complete, and a closed standard input must give the writer EPIPE.
  int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
    if (null > 2) ::close(null);
  } else {
    ::close_range(0, 2, 0);
  }
  JobState job{.program = program, .status_fd = status_fd};
  Send(status_fd, Message::kStarted, program);

  bool signalled = false;
  timespec asked{};
  for (bool ending = false; !ending;) {
    pollfd fds[2] = {{control, POLLIN, 0}, {signals, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) ending = true;  // pelk closed it, or is gone
    if (fds[1].revents != 0) {
      signalfd_siginfo info{};
      while (::read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        if (info.ssi_signo != SIGCHLD) ending = signalled = true;
      }
    }
    if (!ending) Collect(job);
  }
  ::clock_gettime(CLOCK_MONOTONIC, &asked);
  if (!Sweep(job)) return Ended::kIncomplete;
  if (signalled) return Ended::kSweptOnSignal;
  timespec done{};
  ::clock_gettime(CLOCK_MONOTONIC, &done);
  const long long took_ms = (done.tv_sec - asked.tv_sec) * 1000LL + (done.tv_nsec - asked.tv_nsec) / 1000000;
  return took_ms < kPromptSweepMs ? Ended::kSwept : Ended::kSweptLate;
}

namespace {

// Runs before main and before the program's own static constructors (101 is
// the first priority not reserved for the implementation): the supervisor
// must not depend on anything they set up.
__attribute__((constructor(101))) void EnterIfSupervisor(int argc, char** argv, char** /*envp*/) {
  if (argc >= 2 && argv != nullptr && argv[1] != nullptr && std::strcmp(argv[1], kSupervisorArg) == 0) {
    FromCommandLine(argc, argv);
  }
}

}  // namespace

void Linked() {}

}  // namespace pelk::proctree::supervisor
