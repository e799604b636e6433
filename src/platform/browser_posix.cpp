#include "platform/browser.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

extern char** environ;

namespace pelk::platform {
namespace {

// The program's path as execvp would find it, looked up here because only
// async-signal-safe calls may follow fork in a threaded process.
std::string FindProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr && *path != '\0' ? path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return {};
}

}  // namespace

Result<void> OpenBrowser(const std::string& url) {
  const char* browser = std::getenv("BROWSER");
  const std::string name = browser != nullptr && *browser != '\0' ? browser : "xdg-open";
  const std::string program = FindProgram(name);
  if (program.empty()) return errdefs::ErrnoFailure("find the browser " + name, ENOENT);

  std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>(url.c_str()), nullptr};
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "PELK_API_KEY=", 13) != 0) envp.push_back(*e);
  }
  envp.push_back(nullptr);

  // The exec's errno comes back through a close-on-exec pipe: end of file
  // without a byte means the program started.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return errdefs::ErrnoFailure("start the browser " + program);
  pid_t child = ::fork();
  if (child < 0) {
    int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return errdefs::ErrnoFailure("start the browser " + program, err);
  }
  if (child == 0) {
    // The intermediate process ends at once, so the browser is nobody's
    // child here and never becomes a zombie of ours.
    ::close(report[0]);
    ::setsid();
    pid_t grandchild = ::fork();
    if (grandchild == 0) {
      int devnull = ::open("/dev/null", O_RDWR);
      if (devnull >= 0) {
        ::dup2(devnull, STDIN_FILENO);
        ::dup2(devnull, STDOUT_FILENO);
        ::dup2(devnull, STDERR_FILENO);
      }
      ::execve(argv[0], argv.data(), envp.data());
      int err = errno;
      [[maybe_unused]] ssize_t n = ::write(report[1], &err, sizeof err);
      ::_exit(127);
    }
    if (grandchild < 0) {
      int err = errno;
      [[maybe_unused]] ssize_t n = ::write(report[1], &err, sizeof err);
    }
    ::_exit(0);
  }
  ::close(report[1]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int err = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof err)) return errdefs::ErrnoFailure("start the browser " + program, err);
  return {};
}

}  // namespace pelk::platform
