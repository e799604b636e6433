#include "platform/files.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace pelk::platform {
namespace {

std::unexpected<std::error_code> LastError() {
  return std::unexpected(std::error_code(errno, std::generic_category()));
}

std::string DirOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Closes and, unless released, removes the temporary file.
struct TempFile {
  int fd = -1;
  std::string path;
  bool keep = false;
  ~TempFile() {
    if (fd >= 0) ::close(fd);
    if (!keep && !path.empty()) ::unlink(path.c_str());
  }
};

}  // namespace

std::expected<void, std::error_code> WriteFileAtomic(const std::string& path, std::string_view data,
                                                     std::string_view temp_prefix, mode_t mode) {
  const std::string dir = DirOf(path);
  std::string tmpl = dir + "/" + std::string(temp_prefix) + "XXXXXX.tmp";
  TempFile tmp;
  tmp.fd = ::mkostemps(tmpl.data(), 4, O_CLOEXEC);
  if (tmp.fd < 0) return LastError();
  tmp.path = tmpl;
  if (::fchmod(tmp.fd, mode) != 0) return LastError();
  for (std::string_view rest = data; !rest.empty();) {
    ssize_t n = ::write(tmp.fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return LastError();
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(tmp.fd) != 0) return LastError();
  int fd = tmp.fd;
  tmp.fd = -1;
  if (::close(fd) != 0) return LastError();
  if (::rename(tmp.path.c_str(), path.c_str()) != 0) return LastError();
  tmp.keep = true;
  // The rename is durable only once the directory entry reaches the disk.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

std::expected<void, std::error_code> MakeDirs(const std::string& path, mode_t mode) {
  if (path.empty()) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  for (std::size_t pos = 1;; ++pos) {
    pos = path.find('/', pos);
    std::string prefix = path.substr(0, pos);
    if (!prefix.empty() && ::mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) return LastError();
    if (pos == std::string::npos) break;
  }
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return LastError();
  if (!S_ISDIR(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::not_a_directory));
  return {};
}

std::expected<std::string, std::error_code> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return LastError();
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return std::unexpected(std::error_code(e, std::generic_category()));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::optional<std::string> ReadRegularFile(const std::string& path, std::size_t limit, bool no_follow) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | (no_follow ? O_NOFOLLOW : 0));
  if (fd < 0) return std::nullopt;
  struct stat st{};
  std::optional<std::string> out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    std::string text;
    char buf[65536];
    while (text.size() < limit) {
      ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit - text.size()));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
    out = std::move(text);
  }
  ::close(fd);
  return out;
}

std::string UserConfigDir() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') return xdg;
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return std::string(home) + "/.config";
  return {};
}

}  // namespace pelk::platform
