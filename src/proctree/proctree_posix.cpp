// Linux process trees: a session per job, a parent-death signal on the direct
// child, pelk a child subreaper, and a sweep of re-parented orphans.
//
// Which orphans belong to which job. Every process of a job is in the job's
// session (session id = process group id = the direct child's pid), unless it
// left it with setsid(), and carries the job's marker variable unless it
// rewrote its environment. An orphan re-parented to pelk is taken as the job's
// when its session is the job's or one the sweep already took for the job, or
// when /proc/<pid>/environ holds the job's marker (pelk's pid and a counter, so
// a nested pelk's jobs are told apart). Sessions other than the job's own are
// learnt from the tree before it is killed and from each orphan ended. A
// session id cannot be reused while any process of the session exists, and the
// job's own id stays reserved until the destructor collects the direct child,
// which happens only after the sweep. Never attributed: a process that both
// left the session and dropped the marker after its ancestors in the job had
// died; it lives on as an ordinary orphan of pelk.
//
// Nothing here waits for "any child": other code of the process (and other
// jobs) collect their own children, so every waitpid names its pid.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "proctree/proctree.hpp"

#include "platform/cleanup.hpp"
#include "platform/fd.hpp"

namespace pelk::proctree {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kDefaultOutputWait{2000};
// How long the sweep waits for the killed direct child to die before looking
// for its orphans; SIGKILL is only ever delayed by uninterruptible sleep.
constexpr int kLeaderDeathWaitMs = 5000;
// Each sweep round ends one generation of re-parented processes.
constexpr int kMaxSweepRounds = 1000;
// A tree walk stops here so that a fork bomb cannot keep it busy.
constexpr std::size_t kMaxTreeWalk = 100000;

using platform::Fd;

pelk::Error Errno(std::string_view context, int err = errno) { return errdefs::FromErrno(context, err); }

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

void BecomeSubreaper() {
  static std::once_flag once;
  // Orphans of a job are then re-parented to pelk rather than to init, where
  // the sweep can still find, end and collect them.
  std::call_once(once, [] { ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0); });
}

// --- /proc --------------------------------------------------------------

pelk::Result<std::string> ReadProcFile(const std::string& path, std::size_t limit) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(Errno("open " + path));
  auto text = platform::ReadBounded(fd.get(), limit);
  if (!text) return std::unexpected(Errno("read " + path, text.error().errnum));
  return text;
}

void ParsePids(std::string_view text, std::vector<pid_t>& out) {
  while (!text.empty()) {
    std::size_t start = text.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    text.remove_prefix(start);
    pid_t pid = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
    if (ec != std::errc() || end == text.data()) break;
    out.push_back(pid);
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  }
}

// The children of every thread of `pid` ("self" for pelk): an orphan is
// re-parented to whichever thread of the subreaper the kernel picks.
pelk::Result<std::vector<pid_t>> ChildrenOf(const std::string& pid) {
  std::string dir = "/proc/" + pid + "/task";
  std::vector<std::string> tids;
  {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return std::unexpected(Errno("open " + dir));
    platform::Cleanup close_dir([d] { ::closedir(d); });
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') tids.emplace_back(e->d_name);
    }
  }
  std::vector<pid_t> children;
  for (const std::string& tid : tids) {
    auto text = ReadProcFile(dir + "/" + tid + "/children", 1 << 20);
    if (!text) {
      if (errdefs::ErrnoOf(text.error()) == ENOENT) continue;  // the thread ended
      return std::unexpected(text.error());
    }
    ParsePids(*text, children);
  }
  return children;
}

struct ProcStat {
  pid_t pgrp = 0;
  pid_t session = 0;
};

// Group and session of a process, zombies included (their environment is gone
// but these fields stay until the process is collected).
std::optional<ProcStat> ReadStat(pid_t pid) {
  auto text = ReadProcFile("/proc/" + std::to_string(pid) + "/stat", 4096);
  if (!text) return std::nullopt;
  // The command name is in parentheses and may hold anything, ')' included.
  std::size_t close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(*text).substr(close + 1);
  // After the name: state, ppid, pgrp, session.
  long fields[3] = {0, 0, 0};
  std::size_t pos = rest.find_first_not_of(' ');
  if (pos == std::string_view::npos) return std::nullopt;
  pos = rest.find(' ', pos);  // skip the state letter
  for (long& field : fields) {
    if (pos == std::string_view::npos) return std::nullopt;
    pos = rest.find_first_not_of(' ', pos);
    if (pos == std::string_view::npos) return std::nullopt;
    auto [end, ec] = std::from_chars(rest.data() + pos, rest.data() + rest.size(), field);
    if (ec != std::errc()) return std::nullopt;
    pos = static_cast<std::size_t>(end - rest.data());
  }
  return ProcStat{static_cast<pid_t>(fields[1]), static_cast<pid_t>(fields[2])};
}

bool HasMarker(pid_t pid, std::string_view marker) {
  std::string path = "/proc/" + std::to_string(pid) + "/environ";
  auto env = ReadProcFile(path, 4 << 20);
  // A process in the middle of execve shows an empty environment for a moment,
  // so an empty one is read again before it counts.
  for (int retry = 0; retry < 3 && env && env->empty(); ++retry) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    env = ReadProcFile(path, 4 << 20);
  }
  if (!env) return false;
  std::string_view rest = *env;
  while (!rest.empty()) {
    std::size_t nul = rest.find('\0');
    if (rest.substr(0, nul) == marker) return true;
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  return false;
}

// A process of the job: in one of its sessions, or carrying its marker.
bool Belongs(pid_t pid, const ProcStat& st, const std::set<pid_t>& sessions, std::string_view marker) {
  return sessions.contains(st.session) || HasMarker(pid, marker);
}

// Adds the sessions of every descendant of `roots` to `sessions`, while the
// tree is still whole: a member that left the job's session (setsid) is still
// known by its new session once its parent has been killed.
void LearnSessions(std::vector<pid_t> pending, std::set<pid_t>& sessions) {
  std::size_t visited = 0;
  while (!pending.empty() && visited < kMaxTreeWalk) {
    pid_t pid = pending.back();
    pending.pop_back();
    ++visited;
    if (auto st = ReadStat(pid)) sessions.insert(st->session);
    if (auto kids = ChildrenOf(std::to_string(pid))) pending.insert(pending.end(), kids->begin(), kids->end());
  }
}

void WaitForPid(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// --- the child side of the fork ---------------------------------------------

// What the child runs. Everything it needs is prepared before the fork: after
// it only plain system calls are allowed (it shares pelk's memory).
struct ChildPlan {
  std::string path;
  std::vector<std::string> argv, env;
  std::string dir;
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

[[noreturn]] void ChildFail(int report_fd, int err) {
  [[maybe_unused]] ssize_t n = ::write(report_fd, &err, sizeof err);
  ::_exit(127);
}

[[noreturn]] void RunChild(const ChildPlan& plan, char* const* argv, char* const* envp, pid_t parent, int in, int out,
                           int err, int report_fd) {
  // The death signal is tied to the thread that forked, which lives as long as
  // the job; a parent that died before the call would never send it.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) ChildFail(report_fd, errno);
  if (::getppid() != parent) ::_exit(127);
  if (::setsid() < 0) ChildFail(report_fd, errno);
  // Ignored signals and the blocked mask survive exec; pelk's must not reach
  // the command (SIGPIPE ignored would change how pipelines end).
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ChildFail(report_fd, errno);
  if (!plan.dir.empty() && ::chdir(plan.dir.c_str()) != 0) ChildFail(report_fd, errno);
  // A descriptor some library opened without close-on-exec must not leak into
  // the command (it could hold another job's pipe open).
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  ::execve(plan.path.c_str(), argv, envp);
  ChildFail(report_fd, errno);
}

}  // namespace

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
  pid_t pid = 0;
  Fd pidfd;  // readable once the direct child has ended
  std::string marker;
  std::chrono::milliseconds output_wait{kDefaultOutputWait};
  Sink out, err;

  // Owned by the job thread after the fork.
  Fd out_read, err_read;
  Fd wake;  // eventfd: the destructor asks the job thread to stop reading

  std::mutex mu;  // guards done and exit
  std::condition_variable_any cv;
  bool done = false;
  Exit exit;

  std::mutex stdin_mu;  // guards stdin_write
  Fd stdin_write;       // non-blocking; -1 once closed
  Fd stdin_wake;        // eventfd: CloseStdin wakes a blocked WriteStdin

  std::once_flag end_once;
  std::jthread thread;

  // The job thread: forks the child (so that the child's death signal follows
  // this thread, which outlives the child), then copies its output until it
  // has ended and its output is drained or cut off.
  void Run(ChildPlan plan, Fd child_in, Fd child_out, Fd child_err, std::promise<std::optional<pelk::Error>> started);
  void CopyOutput();
  void Finish(Exit result);
  pelk::Result<void> EndTree();
  void CloseStdin();
};

void Job::State::Run(ChildPlan plan, Fd child_in, Fd child_out, Fd child_err,
                     std::promise<std::optional<pelk::Error>> started) {
  auto report = MakePipe();
  if (!report) {
    started.set_value(report.error());
    return;
  }
  std::vector<char*> argv = Pointers(plan.argv);
  std::vector<char*> envp = Pointers(plan.env);
  pid_t parent = ::getpid();
  // vfork: no copy of pelk's page tables, which costs milliseconds in a big
  // process. The child borrows this thread's memory until execve, so no
  // handler of pelk's may run in it: every signal stays blocked until the
  // child has reset the dispositions.
  sigset_t all, old;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t child = ::vfork();
  if (child == 0) {
    RunChild(plan, argv.data(), envp.data(), parent, child_in.get(), child_out.get(), child_err.get(),
             report->write.get());
  }
  int fork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (child < 0) {
    started.set_value(Errno("vfork", fork_errno));
    return;
  }
  report->write.reset();
  child_in.reset();
  child_out.reset();
  child_err.reset();
  // The child writes its errno here when it cannot exec; end of file means it did.
  auto report_bytes = platform::ReadBounded(report->read.get(), sizeof(int));
  if (report_bytes && !report_bytes->empty()) {
    int child_errno = 0;
    std::memcpy(&child_errno, report_bytes->data(), report_bytes->size());
    WaitForPid(child);
    started.set_value(Errno("start " + plan.path, child_errno));
    return;
  }
  int pfd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
  if (pfd < 0) {
    int e = errno;
    ::kill(-child, SIGKILL);
    WaitForPid(child);
    started.set_value(Errno("pidfd_open", e));
    return;
  }
  pidfd.reset(pfd);
  pid = child;
  started.set_value(std::nullopt);
  CopyOutput();
}

void Job::State::CopyOutput() {
  Exit result{1, errdefs::Plain("the job was stopped before its program ended")};
  bool exited = false;
  Clock::time_point cut_off{};
  char buf[65536];
  for (;;) {
    if (exited && !out_read && !err_read) break;
    // poll skips negative descriptors: closed pipes and, once collected, the pidfd.
    pollfd fds[4] = {{wake.get(), POLLIN, 0},
                     {exited ? -1 : pidfd.get(), POLLIN, 0},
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
      siginfo_t info{};
      // WNOWAIT leaves the zombie in place: it keeps the group id reserved
      // until the tree has been ended.
      if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) {
        result = Exit{1, Errno("wait")};
      } else if (info.si_code == CLD_EXITED) {
        result = Exit{info.si_status, std::nullopt};
      } else {
        result = Exit{128 + info.si_status, std::nullopt};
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
  std::set<pid_t> sessions{pid};
  // The tree hangs from the direct child and, once processes in between have
  // ended, from orphans already re-parented to pelk.
  std::vector<pid_t> roots{pid};
  if (auto children = ChildrenOf("self")) {
    for (pid_t c : *children) {
      auto st = c == pid ? std::nullopt : ReadStat(c);
      if (st && Belongs(c, *st, sessions, marker)) roots.push_back(c);
    }
  }
  LearnSessions(std::move(roots), sessions);
  // The direct child is not collected before the destructor, so its id, which
  // is the group's and the session's, cannot have been reused here.
  ::kill(-pid, SIGKILL);
  // Its children are re-parented to pelk only once it is gone.
  pollfd death{pidfd.get(), POLLIN, 0};
  for (auto until = Clock::now() + std::chrono::milliseconds(kLeaderDeathWaitMs);;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    int r = ::poll(&death, 1, static_cast<int>(std::max<long>(left, 0)));
    if (r >= 0 || errno != EINTR) break;
  }
  pelk::Result<void> outcome;
  for (int round = 0; round < kMaxSweepRounds; ++round) {
    auto children = ChildrenOf("self");
    if (!children) {
      outcome = std::unexpected(children.error());
      break;
    }
    bool found = false;
    for (pid_t c : *children) {
      if (c == pid) continue;
      auto st = ReadStat(c);
      if (!st) continue;
      if (!Belongs(c, *st, sessions, marker)) continue;
      found = true;
      sessions.insert(st->session);
      // An unreaped leader keeps its group id reserved, so this reaches only
      // its own group.
      if (st->pgrp == c) ::kill(-c, SIGKILL);
      ::kill(c, SIGKILL);
      // Collecting it re-parents its children to pelk for the next round.
      WaitForPid(c);
    }
    if (!found) break;
  }
  CloseStdin();
  return outcome;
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
  // Only now: until here the zombie kept the group and session ids reserved.
  if (state_->pid > 0) WaitForPid(state_->pid);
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
  BecomeSubreaper();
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
  std::vector<std::string> env = command.env ? std::move(*command.env) : ChildEnvironment();
  for (auto& e : env) {
    if (!IsReserved(e)) plan.env.push_back(std::move(e));
  }
  plan.env.push_back(state->marker);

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
