#include "platform/executable.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace pelk::platform {
namespace {

#if defined(__x86_64__)
constexpr std::string_view kArch = "amd64";
#elif defined(__aarch64__)
constexpr std::string_view kArch = "arm64";
#elif defined(__i386__)
constexpr std::string_view kArch = "386";
#elif defined(__arm__)
constexpr std::string_view kArch = "arm";
#elif defined(__riscv) && __riscv_xlen == 64
constexpr std::string_view kArch = "riscv64";
#else
#error "unknown architecture: name it for the release manifest"
#endif

#if defined(__linux__)
constexpr std::string_view kOs = "linux";
#elif defined(__APPLE__)
constexpr std::string_view kOs = "darwin";
#elif defined(__FreeBSD__)
constexpr std::string_view kOs = "freebsd";
#else
#error "unknown operating system: name it for the release manifest"
#endif

std::string DirOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Removes the new file unless the swap completed.
struct NewFile {
  std::string path;
  bool installed = false;
  ~NewFile() {
    if (!installed) ::unlink(path.c_str());
  }
};

// 0 or the errno of the failed write or flush.
int WriteAllAndSync(int fd, std::string_view content) {
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd) != 0) return errno;
  return 0;
}

}  // namespace

std::string_view BuildPlatform() {
  static const std::string kKey = std::string(kOs) + "/" + std::string(kArch);
  return kKey;
}

Result<std::string> ExecutablePath() {
  std::string buf(4096, '\0');
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return errdefs::ErrnoFailure("locate the running executable");
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

Result<void> ReplaceExecutable(const std::string& path, std::string_view content, const Renamer& rename) {
  const Renamer do_rename = rename ? rename : Renamer([](const std::string& from, const std::string& to) {
    return ::rename(from.c_str(), to.c_str());
  });
  const std::string new_path = path + ".new";
  const std::string old_path = path + ".old";

  // A leftover of an interrupted upgrade, or a link someone planted: removing
  // the name removes the link itself, and the exclusive creation below fails
  // rather than follow one planted again in between.
  if (::unlink(new_path.c_str()) != 0 && errno != ENOENT) return errdefs::ErrnoFailure("remove " + new_path);
  int fd = ::open(new_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755);
  if (fd < 0) return errdefs::ErrnoFailure("create " + new_path);
  NewFile created{new_path};
  int written = WriteAllAndSync(fd, content);
  if (::close(fd) != 0 && written == 0) written = errno;
  if (written != 0) return errdefs::ErrnoFailure("write " + new_path, written);

  ::unlink(old_path.c_str());
  if (do_rename(path, old_path) != 0) return errdefs::ErrnoFailure("rename " + path + " " + old_path);
  if (do_rename(new_path, path) != 0) {
    const int error = errno;
    // Put the previous executable back so the user still has a pelk.
    do_rename(old_path, path);
    return errdefs::ErrnoFailure("rename " + new_path + " " + path, error);
  }
  created.installed = true;
  int dir = ::open(DirOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

}  // namespace pelk::platform
