#pragma once
// Looks at processes through /proc, for tests that check that a process tree
// is really gone.

#include <sys/syscall.h>
#include <sys/types.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/wait.hpp"

namespace pelk::testing {

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

/// The state letter of a process ("R", "S", "Z" …); empty once it has been
/// collected (or never existed).
inline std::string ProcState(pid_t pid) {
  std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? "" : stat.substr(close + 2, 1);
}

/// Running or sleeping: neither collected nor a zombie.
inline bool ProcAlive(pid_t pid) {
  std::string state = ProcState(pid);
  return !state.empty() && state != "Z";
}

/// A field of /proc/<pid>/stat after the state: 0 ppid, 1 process group,
/// 2 session; -1 when the process is gone.
inline pid_t ProcField(pid_t pid, int index) {
  std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(stat.substr(close + 1));
  std::string state;
  long value[3] = {-1, -1, -1};
  rest >> state >> value[0] >> value[1] >> value[2];
  return static_cast<pid_t>(value[index]);
}

/// True when process `pid` has a signal waiting to be delivered or taken, to
/// any of its threads; false when it has none or is gone.
inline bool SignalPending(pid_t pid) {
  std::istringstream status(ReadText("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("SigPnd:") || line.starts_with("ShdPnd:")) {
      if (line.find_first_not_of("0\t ", line.find(':') + 1) != std::string::npos) return true;
    }
  }
  return false;
}

/// Our children, zombies included, from every thread's list.
inline std::vector<pid_t> OurChildren() {
  std::vector<pid_t> pids;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::istringstream in(ReadText(task.path().string() + "/children"));
    for (pid_t p; in >> p;) pids.push_back(p);
  }
  return pids;
}

/// The system call that thread `tid` of this process is blocked in, -1 while
/// it runs, -2 when the kernel does not tell.
inline long BlockedIn(pid_t tid) {
  std::string text = ReadText("/proc/self/task/" + std::to_string(tid) + "/syscall");
  if (text.empty()) return -2;
  if (!std::isdigit(static_cast<unsigned char>(text[0]))) return -1;
  return std::stol(text);
}

/// Waits until thread `tid` of this process sleeps on a futex (a condition
/// variable's wait, say), so that an event sent next finds it waiting. Only a
/// state to look at: false when it was not seen in time or cannot be seen,
/// and callers must be correct either way.
inline bool WaitUntilWaiting(pid_t tid, std::chrono::milliseconds timeout = kPatience) {
  for (auto until = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < until;) {
    long call = BlockedIn(tid);
    if (call == SYS_futex) return true;
    if (call == -2) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

/// Live (not zombie) processes whose process group is `pgid`.
inline std::vector<pid_t> LiveInGroup(pid_t pgid) {
  std::vector<pid_t> pids;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    std::string name = entry.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = static_cast<pid_t>(std::stol(name));
    if (ProcAlive(pid) && ProcField(pid, 1) == pgid) pids.push_back(pid);
  }
  return pids;
}

}  // namespace pelk::testing
