// The job server (job_server.hpp): its own loop, which runs in the forked
// child and uses the C library and the system only, and pelk's side of the
// socket.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "proctree/job_server.hpp"
#include "proctree/supervisor.hpp"

namespace pelk::proctree::jobserver {
namespace {

using supervisor::Message;

constexpr int kMaxFds = 6;
// Far above any command line and environment the kernel would execute.
constexpr std::uint64_t kMaxRequestBytes = 64ULL << 20;
// The server answers at once (at worst after a fork); one that has not
// answered in this long was stopped (a job can signal it) and is given up.
constexpr int kReplyWaitMs = 5000;
// Each round of an orphan sweep ends one generation of processes.
constexpr int kMaxSweepRounds = 100000;

bool ReadAll(int fd, void* data, std::size_t size) {
  auto* bytes = static_cast<char*>(data);
  while (size > 0) {
    ssize_t n = ::recv(fd, bytes, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool WriteAll(int fd, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::send(fd, bytes, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Sends `size` bytes with `fds` attached to the first of them.
bool SendWithFds(int sock, const void* data, std::size_t size, const int* fds, int nfds) {
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFds)] = {};
  iovec iov{const_cast<void*>(data), size};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  if (nfds > 0) {
    msg.msg_control = control;
    msg.msg_controllen = CMSG_SPACE(sizeof(int) * static_cast<std::size_t>(nfds));
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * static_cast<std::size_t>(nfds));
    std::memcpy(CMSG_DATA(c), fds, sizeof(int) * static_cast<std::size_t>(nfds));
  }
  ssize_t n;
  while ((n = ::sendmsg(sock, &msg, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
  }
  if (n <= 0) return false;
  const auto* bytes = static_cast<const char*>(data);
  return WriteAll(sock, bytes + n, size - static_cast<std::size_t>(n));
}

// Receives `size` bytes and the descriptors attached to them (close-on-exec),
// at most kMaxFds; a truncated set counts as none and is an error.
bool ReceiveWithFds(int sock, void* data, std::size_t size, int* fds, int& nfds) {
  nfds = 0;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFds)] = {};
  iovec iov{data, size};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  while ((n = ::recvmsg(sock, &msg, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
  }
  if (n <= 0) return false;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    int count = static_cast<int>((c->cmsg_len - CMSG_LEN(0)) / sizeof(int));
    for (int i = 0; i < count; ++i) {
      int fd = -1;
      std::memcpy(&fd, CMSG_DATA(c) + sizeof(int) * static_cast<std::size_t>(i), sizeof fd);
      if (nfds < kMaxFds) {
        fds[nfds++] = fd;
      } else {
        ::close(fd);
      }
    }
  }
  bool whole = (msg.msg_flags & MSG_CTRUNC) == 0;
  auto* bytes = static_cast<char*>(data);
  return ReadAll(sock, bytes + n, size - static_cast<std::size_t>(n)) && whole;
}

// --- the server ---------------------------------------------------------------

// Descriptor numbers in a supervisor the server made: a job's go to 0 up to
// kMaxFds - 1 when it comes, the signalfd sits just above them, and the socket
// to the server above that.
constexpr int kSupervisorSignals = kMaxFds;
constexpr int kSupervisorSocket = kMaxFds + 1;
// Of a job's strings: touched ahead, so that a job does not wait for pages
// copied on write. More is allocated when a job needs it.
constexpr std::size_t kStringsAhead = std::size_t{64} * 1024;
constexpr std::size_t kPointersAhead = 512;
// Supervisors kept waiting once jobs side by side have ended; past that they
// are ended.
constexpr std::size_t kMaxIdle = 4;
// What a supervisor writes to the server once it has ended every process of
// its job and waits for another.
constexpr char kIdle = 'i';

// A supervisor the server made. It waits for a job on its socket, runs it, and
// once it has ended every process of that job, waits for the next: a fork
// costs milliseconds on some virtual machines, and a job should not wait for
// one.
struct Supervisor {
  pid_t pid = 0;
  int sock = -1;    // jobs go this way; kIdle comes back; -1 once it closed
  int pidfd = -1;   // a duplicate goes to pelk with each job
  int status = -1;  // while it has a job: our duplicate of the job's status pipe
  bool stopped = false;
  [[nodiscard]] bool Idle() const { return status < 0 && sock >= 0 && !stopped; }
};

class Server {
 public:
  explicit Server(int sock) : sock_(sock), self_(::getpid()) {}
  [[noreturn]] void Run();

 private:
  bool Serve();
  void Start(const int* fds, int nfds, const std::string& strings, const RequestHeader& header);
  void Heard(Supervisor& s);
  Supervisor* Fork();
  void Release(Supervisor& s);
  [[noreturn]] void SuperviseJobs();
  void Reap();
  void SweepOrphans();
  [[nodiscard]] std::size_t IdleCount() const {
    return static_cast<std::size_t>(std::ranges::count_if(supervisors_, &Supervisor::Idle));
  }
  [[nodiscard]] bool IsOurs(pid_t pid) const {
    return std::ranges::any_of(supervisors_, [&](const Supervisor& s) { return s.pid == pid; });
  }

  int sock_;
  pid_t self_;
  bool open_ = true;  // pelk's end of the socket
  std::vector<Supervisor> supervisors_;
};

std::size_t Expected(const RequestHeader& h) { return 2 + static_cast<std::size_t>(h.args) + h.env; }

void Server::Run() {
  // Orphans of a supervisor that was killed come to us, whatever session or
  // group they moved to; nobody of the jobs may trace us.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  // Every signal stays blocked (the terminal's SIGINT, SIGTSTP and SIGHUP reach
  // our process group too); SIGCHLD, also for stops, arrives on a signalfd.
  // The supervisors we fork inherit both.
  sigset_t all;
  ::sigfillset(&all);
  ::sigprocmask(SIG_SETMASK, &all, nullptr);
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t child;
  ::sigemptyset(&child);
  ::sigaddset(&child, SIGCHLD);
  const int signals = ::signalfd(-1, &child, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signals < 0) ::_exit(1);
  (void)Fork();

  std::vector<pollfd> fds;
  for (;;) {
    if (!open_ && supervisors_.empty()) {
      SweepOrphans();
      ::_exit(0);
    }
    fds.assign({{open_ ? sock_ : -1, POLLIN, 0}, {signals, POLLIN, 0}});
    for (const Supervisor& s : supervisors_) fds.push_back({s.sock, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) ::_exit(1);
    if (fds[1].revents != 0) {
      signalfd_siginfo info{};
      while (::read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      }
    }
    // Before Reap, which may remove some: the order is the poll's.
    std::vector<pid_t> heard;
    for (std::size_t i = 2; i < fds.size(); ++i) {
      if (fds[i].fd >= 0 && fds[i].revents != 0) heard.push_back(supervisors_[i - 2].pid);
    }
    for (pid_t pid : heard) {
      auto it = std::ranges::find(supervisors_, pid, &Supervisor::pid);
      if (it != supervisors_.end()) Heard(*it);
    }
    Reap();
    // pelk is gone: the supervisors end their jobs by themselves (their
    // control pipes closed with it); we stay until they have.
    if (fds[0].revents != 0 && !Serve()) {
      open_ = false;
      ::close(sock_);
      for (Supervisor& s : supervisors_) {
        if (s.Idle()) Release(s);
      }
    }
  }
}

// The supervisor wrote (it ended its job: the job is pelk's to hear of, on the
// status pipe) or closed its socket (it is ending; collected by Reap).
void Server::Heard(Supervisor& s) {
  char byte = 0;
  ssize_t n;
  while ((n = ::recv(s.sock, &byte, 1, MSG_DONTWAIT)) < 0 && errno == EINTR) {
  }
  if (n < 0 && errno == EAGAIN) return;
  if (n != 1 || byte != kIdle) {
    ::close(std::exchange(s.sock, -1));
    return;
  }
  if (s.status >= 0) ::close(std::exchange(s.status, -1));
  if (!open_ || IdleCount() > kMaxIdle) Release(s);
}

bool Server::Serve() {
  RequestHeader header;
  int fds[kMaxFds];
  int nfds = 0;
  bool whole = ReceiveWithFds(sock_, &header, sizeof header, fds, nfds);
  auto drop = [&] {
    for (int i = 0; i < nfds; ++i) ::close(fds[i]);
  };
  if (!whole) {
    drop();
    return false;
  }
  if (header.bytes > kMaxRequestBytes || (header.fds != 5 && header.fds != 6) || static_cast<int>(header.fds) != nfds) {
    // pelk sent something we cannot read to its end: the stream is lost.
    drop();
    return false;
  }
  std::string strings(header.bytes, '\0');
  if (!ReadAll(sock_, strings.data(), strings.size())) {
    drop();
    return false;
  }
  Start(fds, nfds, strings, header);
  drop();
  // One waits for the next job, forked while pelk goes on with this one. Only
  // when every supervisor has a job: the others come back when theirs end.
  if (IdleCount() == 0) (void)Fork();
  return true;
}

void Server::Start(const int* fds, int nfds, const std::string& strings, const RequestHeader& header) {
  Reply reply;
  // Each NUL ends one string: the supervisor splits them the same way.
  if (static_cast<std::size_t>(std::ranges::count(strings, '\0')) != Expected(header) || header.args < 1) {
    reply.err = EINVAL;
    (void)WriteAll(sock_, &reply, sizeof reply);
    return;
  }
  int pidfd = -1;
  const int status = ::fcntl(fds[4], F_DUPFD_CLOEXEC, 3);
  if (status < 0) reply.err = errno;
  // One that died meanwhile is replaced by a new one, once.
  for (int attempt = 0; status >= 0 && attempt < 2 && reply.pid == 0; ++attempt) {
    auto it = attempt == 0 ? std::ranges::find_if(supervisors_, &Supervisor::Idle) : supervisors_.end();
    Supervisor* s = it != supervisors_.end() ? &*it : Fork();
    if (s == nullptr) {
      reply.err = errno != 0 ? errno : EAGAIN;
      break;
    }
    if (!SendWithFds(s->sock, &header, sizeof header, fds, nfds) ||
        !WriteAll(s->sock, strings.data(), strings.size())) {
      // Not EPIPE: that would tell pelk the server itself is gone.
      reply.err = EAGAIN;
      Release(*s);
      continue;
    }
    s->status = status;
    reply.pid = s->pid;
    reply.err = 0;
    pidfd = s->pidfd;
  }
  if (reply.pid == 0 && status >= 0) ::close(status);
  (void)SendWithFds(sock_, &reply, sizeof reply, &pidfd, pidfd >= 0 ? 1 : 0);
}

// Ours is race-free: a child cannot be collected before we are asked. One we
// could not hold a pidfd of could not be held by pelk either: it is given up.
Supervisor* Server::Fork() {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return nullptr;
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Nothing else of ours stays open here: another job's status pipe held
    // by this process would keep that job from ending.
    if (sv[1] != kSupervisorSocket && ::dup3(sv[1], kSupervisorSocket, O_CLOEXEC) < 0) ::_exit(1);
    ::close_range(3, kSupervisorSocket - 1, 0);
    ::close_range(kSupervisorSocket + 1, ~0U, 0);
    SuperviseJobs();
  }
  int err = errno;
  ::close(sv[1]);
  if (pid < 0) {
    ::close(sv[0]);
    errno = err;
    return nullptr;
  }
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    err = errno;
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    ::close(sv[0]);
    errno = err;
    return nullptr;
  }
  return &supervisors_.emplace_back(Supervisor{.pid = pid, .sock = sv[0], .pidfd = pidfd});
}

// Lets one go: it leaves once it sees its socket closed (after telling pelk
// of its last job's end, which it may not have done yet), and is collected
// like any other.
void Server::Release(Supervisor& s) {
  if (s.sock >= 0) ::close(std::exchange(s.sock, -1));
}

// A supervisor's life, in the forked child: readied before it has a job, with
// its memory touched so that copying it on write is behind it too; then each
// job's descriptors go to fixed numbers (standard streams, then control 3,
// status 4, ruleset 5) and it supervises the job. One that ended every process
// of its job says so on the job's status pipe (pelk's sign that Close is
// done) and to us, and waits for the next.
void Server::SuperviseJobs() {
  supervisor::Prepared prepared = supervisor::Prepare(self_, false);
  if (prepared.signals >= 0 && prepared.signals != kSupervisorSignals) {
    if (::dup3(prepared.signals, kSupervisorSignals, O_CLOEXEC) < 0 && prepared.err == 0) prepared.err = errno;
    ::close(std::exchange(prepared.signals, kSupervisorSignals));
  }
  std::string strings(kStringsAhead, '\0');
  std::vector<char*> pieces, argv, envp;
  pieces.reserve(kPointersAhead);
  argv.reserve(kPointersAhead);
  envp.reserve(kPointersAhead);

  for (;;) {
    RequestHeader header;
    int fds[kMaxFds];
    int nfds = 0;
    // The server gone, or done with us.
    if (!ReceiveWithFds(kSupervisorSocket, &header, sizeof header, fds, nfds)) ::_exit(0);
    strings.resize(header.bytes);
    if (!ReadAll(kSupervisorSocket, strings.data(), strings.size()) || nfds < 5) ::_exit(1);
    pieces.clear();
    for (std::size_t at = 0; at < strings.size();) {
      std::size_t end = strings.find('\0', at);
      if (end == std::string::npos) break;
      pieces.push_back(strings.data() + at);
      at = end + 1;
    }
    if (pieces.size() != Expected(header)) ::_exit(1);
    argv.assign(pieces.begin() + 2, pieces.begin() + 2 + header.args);
    argv.push_back(nullptr);
    envp.assign(pieces.begin() + 2 + header.args, pieces.end());
    envp.push_back(nullptr);

    int above = kSupervisorSocket + 1;
    for (int i = 0; i < nfds; ++i) above = std::max(above, fds[i] + 1);
    int moved[kMaxFds];
    for (int i = 0; i < nfds; ++i) {
      moved[i] = ::fcntl(fds[i], F_DUPFD, above);
      if (moved[i] < 0) ::_exit(127);
    }
    for (int i = 0; i < nfds; ++i) {
      if (::dup2(moved[i], i) < 0) ::_exit(127);
    }
    if (nfds < kMaxFds) ::close_range(static_cast<unsigned>(nfds), kMaxFds - 1, 0);
    ::close_range(kSupervisorSocket + 1, ~0U, 0);
    const supervisor::Ended ended = supervisor::Supervise(supervisor::Plan{.control = 3,
                                                                           .status = 4,
                                                                           .ruleset = nfds == 6 ? 5 : -1,
                                                                           .dir = pieces[0],
                                                                           .path = pieces[1],
                                                                           .argv = argv.data(),
                                                                           .envp = envp.data()},
                                                          prepared);
    // Some of the job may be left: we are not fit for another (the server
    // tells pelk, and ends what it finds).
    if (ended == supervisor::Ended::kIncomplete) ::_exit(1);
    // pelk, ending, waits for its supervisors to exit (their pidfds), and a
    // server that is gone has no job for us: either way we leave. After a
    // late sweep too: pelk may be about to kill us through its pidfd for this
    // job, and must not hit the next one.
    if (ended != supervisor::Ended::kSwept) ::_exit(0);
    // The server first: a caller that waits for this job's end before it
    // asks for the next (the shell tool does) finds us free, not a fork.
    while (::send(kSupervisorSocket, &kIdle, 1, MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
    Message m{Message::kEnded, supervisor::kEndedClean};
    while (::write(4, &m, sizeof m) < 0 && errno == EINTR) {
    }
    ::close_range(3, kMaxFds - 1, 0);
  }
}

void Server::Reap() {
  std::vector<std::pair<int, supervisor::Ending>> ended;
  bool sweep = false;
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_ALL, 0, &info, WEXITED | WSTOPPED | WNOHANG) != 0) {
      if (errno == EINTR) continue;
      break;  // ECHILD
    }
    if (info.si_pid == 0) break;
    const bool stop = info.si_code == CLD_STOPPED || info.si_code == CLD_TRAPPED;
    auto it = std::ranges::find(supervisors_, info.si_pid, &Supervisor::pid);
    if (it == supervisors_.end()) {
      // An orphan of a job: it has no business here.
      if (stop) ::kill(info.si_pid, SIGKILL);
      sweep = true;
      continue;
    }
    if (stop) {
      // A stopped supervisor can neither end its job nor answer pelk: it is
      // ended, and its job with it below.
      it->stopped = true;
      ::kill(it->pid, SIGKILL);
      continue;
    }
    if (it->status >= 0) {
      // It had a job, and never said it ended it.
      supervisor::Ending how = supervisor::kEndedKilled;
      if (it->stopped) {
        how = supervisor::kEndedStopped;
      } else if (info.si_code == CLD_EXITED) {
        how = info.si_status == 0 ? supervisor::kEndedClean : supervisor::kEndedIncomplete;
      }
      ended.emplace_back(it->status, how);
      // What it left, if it did not end every process of its job.
      if (how != supervisor::kEndedClean) sweep = true;
    }
    if (it->sock >= 0) ::close(it->sock);
    ::close(it->pidfd);
    supervisors_.erase(it);
  }
  if (sweep) SweepOrphans();
  // Told only now, so that pelk hears of the end once the job is gone.
  for (auto [fd, how] : ended) {
    Message m{Message::kEnded, how};
    while (::write(fd, &m, sizeof m) < 0 && errno == EINTR) {
    }
    ::close(fd);
  }
}

// Every child that is not a supervisor was left to us by a job whose
// supervisor is gone: SIGKILL, then collected, which hands us its own children
// for the next round.
void Server::SweepOrphans() {
  std::vector<pid_t> children;
  for (int round = 0; round < kMaxSweepRounds; ++round) {
    (void)supervisor::Children(children);
    std::erase_if(children, [&](pid_t p) { return IsOurs(p); });
    if (children.empty()) return;
    for (pid_t c : children) ::kill(c, SIGKILL);
    for (pid_t c : children) {
      while (::waitpid(c, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }
}

// --- pelk's side --------------------------------------------------------------

struct Client {
  std::mutex mu;  // one request at a time on the socket
  int sock = -1;
  pid_t pid = 0;
  std::atomic<bool> running{false};
};

Client& TheClient() {
  static Client client;
  return client;
}

// The server is gone, or stopped listening: never asked again. Collected when
// it has exited; one that still waits for its supervisors is left to end with
// them (it cannot be waited for here: pelk holds their control pipes). Called
// with the client's lock held.
void Lost(Client& c) {
  c.running.store(false, std::memory_order_release);
  ::close(std::exchange(c.sock, -1));
  (void)::waitpid(c.pid, nullptr, WNOHANG);
}

}  // namespace

pelk::Result<void> Start() {
  Client& c = TheClient();
  std::lock_guard lock(c.mu);
  if (c.running.load(std::memory_order_acquire)) return {};
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return errdefs::ErrnoFailure("socketpair");
  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    ::close(sv[0]);
    ::close(sv[1]);
    return errdefs::ErrnoFailure("fork the job server", e);
  }
  if (pid == 0) {
    // Nothing of pelk's stays open here (a terminal, a pipe someone waits to
    // see closed): the standard streams become /dev/null, the socket 3.
    int null = ::open("/dev/null", O_RDWR);
    if (null < 0 || ::dup2(sv[1], 3) < 0) ::_exit(1);
    for (int fd = 0; fd < 3; ++fd) {
      if (null != fd) ::dup2(null, fd);
    }
    ::close_range(4, ~0U, 0);
    ::fcntl(3, F_SETFD, FD_CLOEXEC);
    // The supervisors are forks of us: the key must not be in their memory.
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      if (std::strncmp(*e, "PELK_API_KEY=", 13) == 0) std::memset(*e + 13, 0, std::strlen(*e + 13));
    }
    ::unsetenv("PELK_API_KEY");
    Server(3).Run();
  }
  ::close(sv[1]);
  c.sock = sv[0];
  c.pid = pid;
  c.running.store(true, std::memory_order_release);
  return {};
}

bool Running() { return TheClient().running.load(std::memory_order_acquire); }

pelk::Result<Spawned> Spawn(const Request& r) {
  std::string strings;
  auto add = [&](const std::string& s) {
    strings += s;
    strings += '\0';
  };
  add(*r.dir);
  add(*r.path);
  for (const auto& a : *r.argv) add(a);
  for (const auto& e : *r.env) add(e);
  RequestHeader header{.fds = r.ruleset >= 0 ? 6U : 5U,
                       .args = static_cast<std::uint32_t>(r.argv->size()),
                       .env = static_cast<std::uint32_t>(r.env->size()),
                       .bytes = strings.size()};
  const int fds[kMaxFds] = {r.in, r.out, r.err, r.control, r.status, r.ruleset};

  Client& c = TheClient();
  std::lock_guard lock(c.mu);
  if (!c.running.load(std::memory_order_acquire)) return errdefs::ErrnoFailure("job server", EPIPE);
  Reply reply;
  int got[kMaxFds];
  int ngot = 0;
  auto answered = [&] {
    pollfd p{c.sock, POLLIN, 0};
    int ready;
    while ((ready = ::poll(&p, 1, kReplyWaitMs)) < 0 && errno == EINTR) {
    }
    if (ready > 0) return true;
    ::kill(c.pid, SIGKILL);
    return false;
  };
  if (!SendWithFds(c.sock, &header, sizeof header, fds, static_cast<int>(header.fds)) ||
      !WriteAll(c.sock, strings.data(), strings.size()) || !answered() ||
      !ReceiveWithFds(c.sock, &reply, sizeof reply, got, ngot)) {
    for (int i = 0; i < ngot; ++i) ::close(got[i]);
    Lost(c);
    return errdefs::ErrnoFailure("job server", EPIPE);
  }
  Spawned out;
  for (int i = 0; i < ngot; ++i) {
    if (i == 0 && reply.pid > 0) {
      out.pidfd.reset(got[i]);
    } else {
      ::close(got[i]);
    }
  }
  if (reply.pid <= 0 || !out.pidfd) return errdefs::ErrnoFailure("start the job's supervisor", reply.err);
  out.pid = reply.pid;
  return out;
}

}  // namespace pelk::proctree::jobserver
