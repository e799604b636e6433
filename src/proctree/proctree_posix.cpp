// Linux process trees: each job has a supervisor process of its own between
// pelk and the program (see supervisor.hpp). The supervisor is a child
// subreaper, so every process the program leaves behind, whatever session,
// group or environment it moved to, is re-parented to it and ended with the
// rest; and it ends the job by itself when pelk dies, SIGKILL included (a
// parent-death signal, and the end of file on the control pipe).
//
// pelk's side: a thread per job that starts the supervisor (so that the
// supervisor's parent-death signal follows a thread that outlives the job),
// reads the program's output and the supervisor's status messages; ending the
// job closes the control pipe and collects the supervisor once everything is
// gone. Nothing here waits for "any child": other code of the process (and
// other jobs) collect their own children, so every waitpid names its pid.
//
// On SIGTERM or SIGHUP (platform::HandleTermination) the termination step
// here asks every live supervisor to end its job and waits for them, from the
// signal handler: the jobs are registered in a fixed table of slots that the
// handler claims without locks.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "proctree/proctree.hpp"

#include "i18n/i18n.hpp"
#include "platform/fd.hpp"
#include "platform/interrupt.hpp"
#include "proctree/job_server.hpp"
#include "proctree/landlock.hpp"
#include "proctree/supervisor.hpp"

namespace pelk::proctree {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kDefaultOutputWait{2000};
// How long a termination signal waits for the supervisors to report their
// jobs ended before pelk exits anyway (they still end them, pelk gone).
constexpr int kTerminationWaitMs = 5000;
// How long ending a job waits for its supervisor before killing it: it has
// been stopped, or is stuck (a job forking faster than it is swept).
constexpr std::chrono::seconds kSupervisorGrace{5};

using platform::Fd;
using supervisor::Message;

pelk::Error Errno(std::string_view context, int err = errno) { return errdefs::FromErrno(context, err); }

// A job whose supervisor its own processes stopped or killed: its end was
// not the program's, so it is never reported as a normal end.
pelk::Error SupervisorLost(supervisor::Ending how) {
  return errdefs::Wrap(errdefs::codes::kJobSupervisorLost, i18n::T("proctree.supervisor_lost"),
                       errdefs::Plain(how == supervisor::kEndedStopped ? "the job's supervisor was stopped"
                                                                       : "the job's supervisor was killed"));
}

// Descriptors 0-2 may be free in pelk (a closed standard stream), so a new pipe
// can land there; the child's dup2 onto the same number would then keep the
// close-on-exec flag and lose the stream. Everything handed to a child is moved
// above 2 first.
pelk::Result<Fd> AboveStdio(Fd fd) {
  if (fd.get() > 2) return fd;
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return std::unexpected(Errno("fcntl"));
  return Fd(moved);
}

struct Pipe {
  Fd read, write;
};

pelk::Result<Pipe> MakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(Errno("pipe"));
  Fd r(fds[0]), w(fds[1]);
  auto read = AboveStdio(std::move(r));
  if (!read) return std::unexpected(read.error());
  auto write = AboveStdio(std::move(w));
  if (!write) return std::unexpected(write.error());
  return Pipe{std::move(*read), std::move(*write)};
}

pelk::Result<Fd> OpenDevNull(int flags) {
  int fd = ::open("/dev/null", flags | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Errno("open /dev/null"));
  return AboveStdio(Fd(fd));
}

bool IsExecutableFile(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The program's path: as given when it holds a '/', else the first executable
// of that name along PATH. Looked up before the fork, where allocation is safe.
pelk::Result<std::string> FindProgram(const std::string& program) {
  if (program.empty()) return std::unexpected(errdefs::Plain("no program to start"));
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr && *path != '\0' ? path : "/usr/local/bin:/usr/bin:/bin";
  for (;;) {
    std::size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    std::string candidate = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + program;
    if (IsExecutableFile(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return std::unexpected(errdefs::FromErrno("start " + program, ENOENT));
}

bool IsReserved(std::string_view entry) {
  auto named = [&](std::string_view name) {
    return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
  };
  return named("PELK_API_KEY") || named(kJobMarker);
}

std::string NextMarker() {
  static std::atomic<std::uint64_t> counter{0};
  return std::string(kJobMarker) + "=" + std::to_string(::getpid()) + "." +
         std::to_string(counter.fetch_add(1, std::memory_order_relaxed) + 1);
}

void WaitForPid(pid_t pid, int* status = nullptr) {
  int ignored = 0;
  while (::waitpid(pid, status != nullptr ? status : &ignored, 0) < 0 && errno == EINTR) {
  }
}

// --- the child side of the fork ---------------------------------------------

// What the child runs. Everything it needs is prepared before the fork: after
// it only plain system calls are allowed (it shares pelk's memory).
struct ChildPlan {
  std::string path;
  std::vector<std::string> argv, env;
  std::string dir;
  // The supervisor itself runs in pelk's environment (without the key): the
  // command's may lack what loading pelk's binary needs.
  std::vector<std::string> supervisor_env;
  // The sandbox's Landlock ruleset, which the program enforces on itself; -1
  // without a sandbox.
  Fd ruleset;
};

// The null-terminated pointer array execve wants; valid while `texts` lives
// unchanged.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// --- live jobs, for a termination signal ----------------------------------

// A slot's pidfd is written only by the thread that moved it to kFilling, and
// used only by whoever wins the move out of kActive: the job ending normally
// (to kFree, and it then closes the pidfd) or the signal handler (to kTaken,
// for good, since the process is ending).
enum SlotState : int { kFree, kFilling, kActive, kTaken };
static_assert(std::atomic<int>::is_always_lock_free, "slot states are read in a signal handler");

constexpr int kLiveSlots = 64;

struct LiveSlot {
  std::atomic<int> state{kFree};
  int pidfd = -1;
};

LiveSlot g_live[kLiveSlots];

// Async-signal-safe: asks every live supervisor to end its job, then waits,
// bounded, until they have (their pidfds turn readable when they exit).
void EndLiveJobs() {
  pollfd waits[kLiveSlots];
  int n = 0;
  for (LiveSlot& slot : g_live) {
    int expected = kActive;
    if (!slot.state.compare_exchange_strong(expected, kTaken, std::memory_order_acq_rel)) continue;
    ::syscall(SYS_pidfd_send_signal, slot.pidfd, SIGTERM, nullptr, 0);
    waits[n++] = pollfd{slot.pidfd, POLLIN, 0};
  }
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const long long until = now.tv_sec * 1000LL + now.tv_nsec / 1000000 + kTerminationWaitMs;
  for (int done = 0; done < n;) {
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    long long left = until - (now.tv_sec * 1000LL + now.tv_nsec / 1000000);
    if (left <= 0) return;
    if (::poll(waits, static_cast<nfds_t>(n), static_cast<int>(left)) < 0 && errno != EINTR) return;
    done = 0;
    for (int i = 0; i < n; ++i) {
      if (waits[i].revents != 0) {
        waits[i].fd = -1;  // poll skips it from now on
        waits[i].revents = 0;
      }
      if (waits[i].fd < 0) ++done;
    }
  }
}

// The slot the job holds, or -1 when all are taken: such a job is still ended
// when pelk dies, by its supervisor, only not before pelk exits.
int RegisterLive(int pidfd) {
  static std::once_flag once;
  std::call_once(once, [] { platform::AtTermination(EndLiveJobs); });
  for (int i = 0; i < kLiveSlots; ++i) {
    int expected = kFree;
    if (g_live[i].state.compare_exchange_strong(expected, kFilling, std::memory_order_acquire)) {
      g_live[i].pidfd = pidfd;
      g_live[i].state.store(kActive, std::memory_order_release);
      return i;
    }
  }
  return -1;
}

// Gives the slot back before its pidfd is closed. A slot the handler took is
// in use until the process ends, which the handler is about to do: this thread
// then waits for that.
void ReleaseLive(int slot) {
  if (slot < 0) return;
  int expected = kActive;
  if (g_live[slot].state.compare_exchange_strong(expected, kFree, std::memory_order_acq_rel)) return;
  for (;;) ::pause();
}

// Reads one whole message; false at end of file or on an error.
bool ReadMessage(int fd, Message& m) {
  auto* bytes = reinterpret_cast<char*>(&m);
  std::size_t got = 0;
  while (got < sizeof m) {
    ssize_t n = ::read(fd, bytes + got, sizeof m - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

pelk::Result<void> StartJobServer() { return jobserver::Start(); }

std::vector<std::string> ChildEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (!IsReserved(*e)) env.emplace_back(*e);
  }
  return env;
}

// --- the job ------------------------------------------------------------------

struct Job::State {
  // Fixed once Start returns.
  pid_t pid = 0;         // the program
  pid_t supervisor = 0;  // its supervisor, our child
  Fd supervisor_pidfd;   // readable once the supervisor has exited
  int live_slot = -1;
  std::string marker;
  std::chrono::milliseconds output_wait{kDefaultOutputWait};
  Sink out, err;

  // Owned by the job thread after the start.
  Fd out_read, err_read;
  Fd status_read;  // the supervisor's messages
  Fd wake;         // eventfd: the destructor asks the job thread to stop reading

  Fd control;               // its end of file tells the supervisor to end the job; closed by EndTree
  bool via_server = false;  // the job server made the supervisor (not our child)

  std::mutex mu;  // guards done, exit and ending
  std::condition_variable_any cv;
  bool done = false;
  Exit exit;
  // From the job server: how the supervisor ended, once it and the job are gone.
  std::optional<supervisor::Ending> ending;

  std::mutex stdin_mu;  // guards stdin_write
  Fd stdin_write;       // non-blocking; -1 once closed
  Fd stdin_wake;        // eventfd: CloseStdin wakes a blocked WriteStdin

  std::once_flag end_once;
  std::jthread thread;

  // The job thread: starts the supervisor (so that the supervisor's death
  // signal follows this thread, which outlives the job), then copies the
  // program's output until it has ended and its output is drained or cut off,
  // then waits for the end of the job.
  void Run(ChildPlan plan, Fd child_in, Fd child_out, Fd child_err, std::promise<std::optional<pelk::Error>> started);
  pid_t StartSupervisor(ChildPlan& plan, int in, int out_fd, int err_fd, int control_read, int status_write,
                        std::optional<pelk::Error>& failed);
  void CopyOutput();
  void AwaitEnding();
  void Ended(supervisor::Ending how);
  void Finish(Exit result);
  pelk::Result<void> EndTree();
  pelk::Result<void> EndServedTree();
  pelk::Result<void> EndChildTree();
  void CloseStdin();
};

void Job::State::Run(ChildPlan plan, Fd child_in, Fd child_out, Fd child_err,
                     std::promise<std::optional<pelk::Error>> started) {
  auto status = MakePipe();
  if (!status) {
    started.set_value(status.error());
    return;
  }
  auto control_pipe = MakePipe();
  if (!control_pipe) {
    started.set_value(control_pipe.error());
    return;
  }
  std::optional<pelk::Error> failed;
  pid_t child = StartSupervisor(plan, child_in.get(), child_out.get(), child_err.get(), control_pipe->read.get(),
                                status->write.get(), failed);
  if (child <= 0) {
    started.set_value(std::move(failed));
    return;
  }
  status->write.reset();
  control_pipe->read.reset();
  plan.ruleset.reset();
  child_in.reset();
  child_out.reset();
  child_err.reset();
  control = std::move(control_pipe->write);
  status_read = std::move(status->read);
  Message first;
  bool told = ReadMessage(status_read.get(), first);
  if (!told || first.kind != Message::kStarted) {
    control.reset();
    // The job server collects what it made.
    if (!via_server) WaitForPid(child);
    started.set_value(told && first.kind == Message::kStartFailed
                          ? Errno("start " + plan.path, first.value)
                          : errdefs::Plain("the job's supervisor ended before starting " + plan.path));
    return;
  }
  if (!via_server) {
    int pfd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
    if (pfd < 0) {
      int e = errno;
      control.reset();
      WaitForPid(child);
      started.set_value(Errno("pidfd_open", e));
      return;
    }
    supervisor_pidfd.reset(pfd);
  }
  supervisor = child;
  pid = first.value;
  live_slot = RegisterLive(supervisor_pidfd.get());
  started.set_value(std::nullopt);
  CopyOutput();
  if (via_server) {
    AwaitEnding();
    return;
  }
  // The supervisor's death signal fires when this thread ends: it stays until
  // the supervisor has exited (the job was ended) or the destructor runs.
  pollfd fds[2] = {{wake.get(), POLLIN, 0}, {supervisor_pidfd.get(), POLLIN, 0}};
  while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
  }
}

// Returns the supervisor's pid, or 0 with `failed` set. The descriptors are
// the job's ends, still open in this process.
pid_t Job::State::StartSupervisor(ChildPlan& plan, int in, int out_fd, int err_fd, int control_read, int status_write,
                                  std::optional<pelk::Error>& failed) {
  if (jobserver::Running()) {
    auto spawned = jobserver::Spawn(jobserver::Request{.in = in,
                                                       .out = out_fd,
                                                       .err = err_fd,
                                                       .control = control_read,
                                                       .status = status_write,
                                                       .ruleset = plan.ruleset.get(),
                                                       .dir = &plan.dir,
                                                       .path = &plan.path,
                                                       .argv = &plan.argv,
                                                       .env = &plan.env});
    if (spawned) {
      via_server = true;
      supervisor_pidfd = std::move(spawned->pidfd);
      return spawned->pid;
    }
    // A server that is gone leaves the slower way, which works all the same.
    if (jobserver::Running()) {
      failed = std::move(spawned).error();
      return 0;
    }
  }
  // The supervisor's command line (supervisor.hpp); the descriptor numbers are
  // the same in the child.
  std::vector<std::string> args = {"/proc/self/exe",
                                   supervisor::kSupervisorArg,
                                   std::to_string(::getpid()),
                                   std::to_string(control_read),
                                   std::to_string(status_write),
                                   std::to_string(plan.ruleset.get()),
                                   plan.dir,
                                   plan.path,
                                   std::to_string(plan.argv.size())};
  args.insert(args.end(), plan.argv.begin(), plan.argv.end());
  args.insert(args.end(), plan.env.begin(), plan.env.end());
  std::vector<char*> argv = Pointers(args);
  std::vector<char*> envp = Pointers(plan.supervisor_env);
  const int keep[3] = {control_read, status_write, plan.ruleset.get()};
  const int report = status_write;
  // vfork: no copy of pelk's page tables, which costs milliseconds in a big
  // process. The child borrows this thread's memory until execve, so no
  // handler of pelk's may run in it: every signal stays blocked, through the
  // exec too (the supervisor unblocks what it wants).
  sigset_t all, old;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t child = ::vfork();
  if (child == 0) {
    if (::dup2(in, 0) >= 0 && ::dup2(out_fd, 1) >= 0 && ::dup2(err_fd, 2) >= 0) {
      // A descriptor some library opened without close-on-exec must not leak
      // into the job (it could hold another job's pipe open).
      ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
      for (int fd : keep) {
        if (fd >= 0) ::fcntl(fd, F_SETFD, 0);
      }
      ::execve(argv[0], argv.data(), envp.data());
    }
    Message failed_start{Message::kStartFailed, errno};
    [[maybe_unused]] ssize_t n = ::write(report, &failed_start, sizeof failed_start);
    ::_exit(127);
  }
  int fork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (child < 0) {
    failed = Errno("vfork", fork_errno);
    return 0;
  }
  return child;
}

// Reads the status pipe to its end (the job server's kEnded, then end of
// file), or until the destructor asks this thread to stop.
void Job::State::AwaitEnding() {
  for (;;) {
    {
      std::lock_guard lock(mu);
      if (ending) return;
    }
    pollfd fds[2] = {{wake.get(), POLLIN, 0}, {status_read.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      Ended(supervisor::kEndedKilled);
      return;
    }
    if (fds[0].revents != 0) return;
    Message m;
    if (!ReadMessage(status_read.get(), m)) {
      // The server itself is gone: nobody saw the supervisor end.
      Ended(supervisor::kEndedKilled);
      return;
    }
    if (m.kind == Message::kEnded) Ended(static_cast<supervisor::Ending>(m.value));
  }
}

void Job::State::Ended(supervisor::Ending how) {
  {
    std::lock_guard lock(mu);
    if (!ending) ending = how;
  }
  cv.notify_all();
}

void Job::State::CopyOutput() {
  Exit result{1, errdefs::Plain("the job was stopped before its program ended")};
  bool exited = false;
  Clock::time_point cut_off{};
  char buf[65536];
  for (;;) {
    if (exited && !out_read && !err_read) break;
    // poll skips negative descriptors: closed pipes and, once the program's
    // end is known, the status pipe.
    pollfd fds[4] = {{wake.get(), POLLIN, 0},
                     {exited ? -1 : status_read.get(), POLLIN, 0},
                     {out_read.get(), POLLIN, 0},
                     {err_read.get(), POLLIN, 0}};
    int timeout = -1;
    if (exited) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(cut_off - Clock::now()).count();
      timeout = static_cast<int>(std::max<long>(left, 0));
    }
    int ready = ::poll(fds, 4, timeout);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      result = Exit{1, Errno("poll")};
      break;
    }
    if (fds[0].revents != 0) break;  // the destructor is running
    if (fds[1].revents != 0) {
      Message m;
      if (!ReadMessage(status_read.get(), m)) {
        result = Exit{1, errdefs::Plain("the job's supervisor ended without the program's status")};
        if (via_server) Ended(supervisor::kEndedKilled);
      } else if (m.kind == Message::kExited) {
        result = Exit{m.value, std::nullopt};
      } else if (m.kind == Message::kEnded) {
        auto how = static_cast<supervisor::Ending>(m.value);
        result = Exit{1, how == supervisor::kEndedKilled || how == supervisor::kEndedStopped
                             ? SupervisorLost(how)
                             : errdefs::Plain("the job's supervisor ended without the program's status")};
        Ended(how);
      } else {
        continue;
      }
      exited = true;
      cut_off = Clock::now() + output_wait;
    }
    for (int i : {2, 3}) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      Fd& fd = i == 2 ? out_read : err_read;
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        fd.reset();
        continue;
      }
      const Sink& sink = i == 2 ? out : err;
      if (sink) sink(std::string_view(buf, static_cast<std::size_t>(n)));
    }
    if (exited && (out_read || err_read) && Clock::now() >= cut_off) {
      if (!result.error) {
        result.error =
            errdefs::Plain("output still open " + std::to_string(output_wait.count()) + " ms after the program ended");
      }
      break;
    }
  }
  out_read.reset();
  err_read.reset();
  Finish(std::move(result));
}

void Job::State::Finish(Exit result) {
  {
    std::lock_guard lock(mu);
    exit = std::move(result);
    done = true;
  }
  cv.notify_all();
}

void Job::State::CloseStdin() {
  if (stdin_wake) {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(stdin_wake.get(), &one, sizeof one);
  }
  std::lock_guard lock(stdin_mu);
  stdin_write.reset();
}

pelk::Result<void> Job::State::EndTree() {
  pelk::Result<void> outcome;
  if (supervisor > 0) {
    ReleaseLive(std::exchange(live_slot, -1));
    // The supervisor ends every process it holds, then says so (the job
    // server's) or exits (ours).
    control.reset();
    outcome = via_server ? EndServedTree() : EndChildTree();
  }
  CloseStdin();
  return outcome;
}

pelk::Result<void> Job::State::EndServedTree() {
  std::unique_lock lock(mu);
  if (!cv.wait_for(lock, kSupervisorGrace, [&] { return ending.has_value(); })) {
    // Killed, its job is the server's to end; it tells us once it has. A
    // server that does not (stopped itself) is not waited for any longer.
    lock.unlock();
    ::syscall(SYS_pidfd_send_signal, supervisor_pidfd.get(), SIGKILL, nullptr, 0);
    lock.lock();
    if (!cv.wait_for(lock, kSupervisorGrace, [&] { return ending.has_value(); })) {
      return std::unexpected(SupervisorLost(supervisor::kEndedStopped));
    }
  }
  switch (*ending) {
    case supervisor::kEndedClean:
      return {};
    case supervisor::kEndedIncomplete:
      return std::unexpected(errdefs::Plain("the job's processes could not all be found to end them"));
    case supervisor::kEndedKilled:
    case supervisor::kEndedStopped:
      break;
  }
  return std::unexpected(SupervisorLost(*ending));
}

// Without the server the supervisor is our child: a stopped or stuck one is
// killed after the grace, and what its job left behind can then only be ended
// by the parent-death signal of the program.
pelk::Result<void> Job::State::EndChildTree() {
  std::optional<supervisor::Ending> lost;
  const auto until = Clock::now() + kSupervisorGrace;
  for (;;) {
    pollfd exited{supervisor_pidfd.get(), POLLIN, 0};
    if (::poll(&exited, 1, 100) > 0) break;
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(supervisor), &info, WSTOPPED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == supervisor) {
      lost = supervisor::kEndedStopped;
    } else if (Clock::now() >= until) {
      lost = supervisor::kEndedKilled;
    }
    if (lost) {
      ::kill(supervisor, SIGKILL);
      break;
    }
  }
  int status = 0;
  WaitForPid(supervisor, &status);
  if (lost || WIFSIGNALED(status)) return std::unexpected(SupervisorLost(lost.value_or(supervisor::kEndedKilled)));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return std::unexpected(errdefs::Plain("the job's processes could not all be found to end them"));
  }
  return {};
}

Job::Job() = default;

Job::~Job() {
  if (!state_) return;
  (void)Close();
  if (state_->thread.joinable()) {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(state_->wake.get(), &one, sizeof one);
    state_->thread.join();
  }
}

Job::Job(Job&& other) noexcept = default;

Job& Job::operator=(Job&& other) noexcept {
  if (this != &other) {
    Job old(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

pelk::Result<Job> Job::Start(Command command) {
  supervisor::Linked();
  auto state = std::make_unique<State>();
  state->marker = NextMarker();
  if (command.output_wait > std::chrono::milliseconds::zero()) state->output_wait = command.output_wait;

  ChildPlan plan;
  auto path = FindProgram(command.program);
  if (!path) return std::unexpected(path.error());
  plan.path = *path;
  plan.dir = command.dir;
  plan.argv.push_back(command.program);
  for (auto& a : command.args) plan.argv.push_back(std::move(a));
  plan.supervisor_env = ChildEnvironment();
  std::vector<std::string> env = command.env ? std::move(*command.env) : plan.supervisor_env;
  for (auto& e : env) {
    if (!IsReserved(e)) plan.env.push_back(std::move(e));
  }
  plan.env.push_back(state->marker);
  if (command.sandbox && command.sandbox->Enabled()) {
    if (auto gap = SandboxUnsupported(*command.sandbox, ProbeSandbox())) {
      return std::unexpected(
          errdefs::Plain("the kernel cannot enforce the sandbox (Landlock ABI " + std::to_string(gap->abi) + ")"));
    }
    auto made = landlock::MakeRuleset(*command.sandbox);
    if (!made) return std::unexpected(std::move(made).error());
    auto ruleset = AboveStdio(std::move(*made));
    if (!ruleset) return std::unexpected(std::move(ruleset).error());
    plan.ruleset = std::move(*ruleset);
  }

  Fd child_in, child_out, child_err;
  if (command.stdin_pipe) {
    auto p = MakePipe();
    if (!p) return std::unexpected(p.error());
    if (::fcntl(p->write.get(), F_SETFL, O_NONBLOCK) != 0) return std::unexpected(Errno("fcntl"));
    int ev = ::eventfd(0, EFD_CLOEXEC);
    if (ev < 0) return std::unexpected(Errno("eventfd"));
    state->stdin_wake.reset(ev);
    child_in = std::move(p->read);
    state->stdin_write = std::move(p->write);
  } else {
    auto null = OpenDevNull(O_RDONLY);
    if (!null) return std::unexpected(null.error());
    child_in = std::move(*null);
  }
  auto output = [&](const Sink& sink, Fd& ours, Fd& theirs) -> pelk::Result<void> {
    if (sink) {
      auto p = MakePipe();
      if (!p) return std::unexpected(p.error());
      ours = std::move(p->read);
      theirs = std::move(p->write);
    } else {
      auto null = OpenDevNull(O_WRONLY);
      if (!null) return std::unexpected(null.error());
      theirs = std::move(*null);
    }
    return {};
  };
  state->out = std::move(command.out);
  PELK_TRY(output(state->out, state->out_read, child_out));
  if (command.merge_err) {
    int dup = ::fcntl(child_out.get(), F_DUPFD_CLOEXEC, 3);
    if (dup < 0) return std::unexpected(Errno("fcntl"));
    child_err.reset(dup);
  } else {
    state->err = std::move(command.err);
    PELK_TRY(output(state->err, state->err_read, child_err));
  }
  int ev = ::eventfd(0, EFD_CLOEXEC);
  if (ev < 0) return std::unexpected(Errno("eventfd"));
  state->wake.reset(ev);

  std::promise<std::optional<pelk::Error>> started;
  auto result = started.get_future();
  try {
    state->thread =
        std::jthread([s = state.get(), plan = std::move(plan), in = std::move(child_in), out = std::move(child_out),
                      err = std::move(child_err), started = std::move(started)]() mutable {
          s->Run(std::move(plan), std::move(in), std::move(out), std::move(err), std::move(started));
        });
  } catch (const std::system_error& e) {
    return std::unexpected(errdefs::FromErrno("start the job thread", e.code().value()));
  }
  if (auto failed = result.get()) {
    state->thread.join();
    return std::unexpected(std::move(*failed));
  }
  Job job;
  job.state_ = std::move(state);
  return job;
}

int Job::pid() const { return state_ ? state_->pid : 0; }

std::optional<Exit> Job::Wait(std::stop_token stop) const {
  if (!state_) return Exit{};
  std::unique_lock lock(state_->mu);
  if (!state_->cv.wait(lock, stop, [&] { return state_->done; })) return std::nullopt;
  return state_->exit;
}

void Job::Terminate() {
  if (!state_) return;
  std::call_once(state_->end_once, [&] { (void)state_->EndTree(); });
}

pelk::Result<void> Job::Close() {
  if (!state_) return {};
  pelk::Result<void> outcome;
  std::call_once(state_->end_once, [&] { outcome = state_->EndTree(); });
  return outcome;
}

pelk::Result<void> Job::WriteStdin(std::string_view data) {
  if (!state_) return std::unexpected(errdefs::Plain("no process"));
  State& s = *state_;
  std::lock_guard lock(s.stdin_mu);
  if (!s.stdin_write) return std::unexpected(errdefs::FromErrno("write to standard input", EBADF));
  while (!data.empty()) {
    // A write to a pipe nobody reads raises SIGPIPE, which would end pelk
    // (MSG_NOSIGNAL is for sockets only): the signal is blocked in this thread
    // around the write and the one it raised is discarded, leaving EPIPE.
    sigset_t pipe_set, old;
    ::sigemptyset(&pipe_set);
    ::sigaddset(&pipe_set, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
    sigset_t pending;
    ::sigpending(&pending);
    bool was_pending = ::sigismember(&pending, SIGPIPE) == 1;
    ssize_t n = ::write(s.stdin_write.get(), data.data(), data.size());
    int err = errno;
    if (n < 0 && err == EPIPE && !was_pending) {
      timespec zero{};
      while (::sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && err == EINTR) continue;
    if (n < 0 && err != EAGAIN) return std::unexpected(Errno("write to standard input", err));
    pollfd fds[2] = {{s.stdin_write.get(), POLLOUT, 0}, {s.stdin_wake.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return std::unexpected(Errno("poll"));
    if (fds[1].revents != 0) return std::unexpected(errdefs::FromErrno("write to standard input", EBADF));
  }
  return {};
}

void Job::CloseStdin() {
  if (state_) state_->CloseStdin();
}

}  // namespace pelk::proctree
