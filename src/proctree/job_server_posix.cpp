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
// A fork takes well under a millisecond; a server that has not answered in
// this long was stopped (a job can signal it) and is given up.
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

struct Supervised {
  pid_t pid = 0;
  int status = -1;  // our duplicate of the job's status pipe, for kEnded
  bool stopped = false;
};

class Server {
 public:
  explicit Server(int sock) : sock_(sock), self_(::getpid()) {}
  [[noreturn]] void Run();

 private:
  bool Serve();
  void Fork(int* fds, int nfds, std::string& strings, const RequestHeader& header);
  [[noreturn]] void BecomeSupervisor(const int* fds, int nfds, std::vector<char*>& argv, std::vector<char*>& envp,
                                     const char* dir, const char* path);
  void Reap();
  void SweepOrphans();
  bool IsSupervisor(pid_t pid) const {
    return std::ranges::any_of(jobs_, [&](const Supervised& s) { return s.pid == pid; });
  }

  int sock_;
  pid_t self_;
  std::vector<Supervised> jobs_;
};

void Server::Run() {
  // Orphans of a supervisor that was killed come to us, whatever session or
  // group they moved to; nobody of the jobs may trace us.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  // Every signal stays blocked (the terminal's SIGINT, SIGTSTP and SIGHUP reach
  // our process group too); SIGCHLD, also for stops, arrives on a signalfd.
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

  for (bool open = true;;) {
    if (!open && jobs_.empty()) {
      SweepOrphans();
      ::_exit(0);
    }
    pollfd fds[2] = {{open ? sock_ : -1, POLLIN, 0}, {signals, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) ::_exit(1);
    if (fds[1].revents != 0) {
      signalfd_siginfo info{};
      while (::read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      }
    }
    Reap();
    // pelk is gone: the supervisors end their jobs by themselves (their
    // control pipes closed with it); we stay until they have.
    if (fds[0].revents != 0 && !Serve()) {
      open = false;
      ::close(sock_);
    }
  }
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
  Fork(fds, nfds, strings, header);
  drop();
  return true;
}

void Server::Fork(int* fds, int nfds, std::string& strings, const RequestHeader& header) {
  Reply reply;
  std::vector<char*> pieces;
  for (std::size_t at = 0; at < strings.size();) {
    std::size_t end = strings.find('\0', at);
    if (end == std::string::npos) break;
    pieces.push_back(strings.data() + at);
    at = end + 1;
  }
  const std::size_t wanted = 2 + static_cast<std::size_t>(header.args) + header.env;
  if (pieces.size() != wanted || header.args < 1) {
    reply.err = EINVAL;
    (void)WriteAll(sock_, &reply, sizeof reply);
    return;
  }
  std::vector<char*> argv(pieces.begin() + 2, pieces.begin() + 2 + header.args);
  argv.push_back(nullptr);
  std::vector<char*> envp(pieces.begin() + 2 + header.args, pieces.end());
  envp.push_back(nullptr);

  const int status = ::fcntl(fds[4], F_DUPFD_CLOEXEC, 3);
  pid_t pid = status < 0 ? -1 : ::fork();
  if (pid == 0) BecomeSupervisor(fds, nfds, argv, envp, pieces[0], pieces[1]);
  int pidfd = -1;
  if (pid < 0) {
    reply.err = errno;
    if (status >= 0) ::close(status);
  } else {
    jobs_.push_back(Supervised{.pid = pid, .status = status});
    reply.pid = pid;
    // Ours is race-free: the child cannot be collected before we are asked.
    pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) {
      // pelk cannot hold it: the supervisor ends the job when its control
      // pipe closes, as pelk closes it on this error.
      reply.pid = 0;
      reply.err = errno;
    }
  }
  (void)SendWithFds(sock_, &reply, sizeof reply, &pidfd, pidfd >= 0 ? 1 : 0);
  if (pidfd >= 0) ::close(pidfd);
}

void Server::BecomeSupervisor(const int* fds, int nfds, std::vector<char*>& argv, std::vector<char*>& envp,
                              const char* dir, const char* path) {
  // The job's descriptors go to fixed numbers (standard streams, then control
  // 3, status 4, ruleset 5) and nothing else of ours stays open: another job's
  // status pipe held here would keep that job from ending.
  int above = kMaxFds;
  for (int i = 0; i < nfds; ++i) above = std::max(above, fds[i] + 1);
  int moved[kMaxFds];
  for (int i = 0; i < nfds; ++i) {
    moved[i] = ::fcntl(fds[i], F_DUPFD, above);
    if (moved[i] < 0) ::_exit(127);
  }
  for (int i = 0; i < nfds; ++i) {
    if (::dup2(moved[i], i) < 0) ::_exit(127);
  }
  ::close_range(static_cast<unsigned>(nfds), ~0U, 0);
  supervisor::Supervise(supervisor::Plan{.parent = self_,
                                         .control = 3,
                                         .status = 4,
                                         .ruleset = nfds == 6 ? 5 : -1,
                                         .dir = dir,
                                         .path = path,
                                         .argv = argv.data(),
                                         .envp = envp.data()});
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
    auto it = std::ranges::find_if(jobs_, [&](const Supervised& s) { return s.pid == info.si_pid; });
    if (it == jobs_.end()) {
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
    supervisor::Ending how = supervisor::kEndedKilled;
    if (it->stopped) {
      how = supervisor::kEndedStopped;
    } else if (info.si_code == CLD_EXITED) {
      how = info.si_status == 0 ? supervisor::kEndedClean : supervisor::kEndedIncomplete;
    }
    ended.emplace_back(it->status, how);
    jobs_.erase(it);
    sweep = true;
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
    std::erase_if(children, [&](pid_t p) { return IsSupervisor(p); });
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
