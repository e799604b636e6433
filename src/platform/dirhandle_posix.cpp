#include "platform/dirhandle.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <vector>

namespace pelk::platform {
namespace {

std::error_code ErrnoCode(int e) { return {e, std::generic_category()}; }
std::unexpected<std::error_code> Failure(int e) { return std::unexpected(ErrnoCode(e)); }

FileInfo InfoOf(const struct stat& st) {
  FileInfo info;
  if (S_ISREG(st.st_mode)) {
    info.type = FileType::kRegular;
  } else if (S_ISDIR(st.st_mode)) {
    info.type = FileType::kDirectory;
  } else if (S_ISLNK(st.st_mode)) {
    info.type = FileType::kSymlink;
  } else if (S_ISFIFO(st.st_mode)) {
    info.type = FileType::kFifo;
  }
  info.device = static_cast<std::uint64_t>(st.st_dev);
  info.inode = static_cast<std::uint64_t>(st.st_ino);
  info.size = static_cast<std::int64_t>(st.st_size);
  info.mtime_sec = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  info.mtime_nsec = static_cast<std::int64_t>(st.st_mtim.tv_nsec);
  return info;
}

std::expected<FileInfo, std::error_code> StatFd(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return Failure(errno);
  return InfoOf(st);
}

// The components of a path that must stay beneath the directory; none for a
// path made only of "." and separators. Refusing ".." outright (rather than
// tracking depth) keeps the openat2 and the component-wise paths in exact
// agreement.
std::expected<std::vector<std::string>, std::error_code> ComponentsOf(std::string_view relative) {
  if (relative.empty()) return Failure(ENOENT);
  if (relative.front() == '/') return Failure(EXDEV);
  std::vector<std::string> parts;
  while (!relative.empty()) {
    auto slash = relative.find('/');
    std::string_view part = relative.substr(0, slash);
    relative = slash == std::string_view::npos ? std::string_view{} : relative.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") return Failure(EXDEV);
    parts.emplace_back(part);
  }
  return parts;
}

// Walks every component but the last, refusing links; the result is an
// O_PATH descriptor of the parent directory, or `base` itself when there is
// no intermediate component (then the returned Fd is empty).
std::expected<Fd, std::error_code> OpenParent(int base, const std::vector<std::string>& parts) {
  Fd current;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    int at = current ? current.get() : base;
    // O_PATH with O_NOFOLLOW yields a descriptor of a link itself instead of
    // failing, so the type is checked afterwards.
    Fd next(::openat(at, parts[i].c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return Failure(errno);
    auto info = StatFd(next.get());
    if (!info) return std::unexpected(info.error());
    if (info->type == FileType::kSymlink) return Failure(ELOOP);
    if (info->type != FileType::kDirectory) return Failure(ENOTDIR);
    current = std::move(next);
  }
  return current;
}

constexpr int kReadFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW;

// Set once a kernel (or a seccomp filter) has said openat2 does not exist, so
// the fallback is taken directly afterwards.
std::atomic<bool> g_no_openat2{false};

}  // namespace

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

std::expected<FileInfo, std::error_code> ReadOnlyFile::Info() const { return StatFd(fd_.get()); }

std::expected<std::string, std::error_code> ReadOnlyFile::ReadUpTo(std::size_t limit) {
  std::string out;
  char buf[16384];
  while (out.size() < limit) {
    std::size_t want = std::min(sizeof buf, limit - out.size());
    ssize_t n = ::read(fd_.get(), buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Failure(errno);
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::expected<DirHandle, std::error_code> DirHandle::Open(const std::string& path) {
  // O_PATH needs only search permission, which is all that lookups beneath need.
  Fd fd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    // A link named with O_DIRECTORY|O_NOFOLLOW reports ENOTDIR; say ELOOP so
    // callers can tell a planted link from a plain file.
    int e = errno;
    struct stat st{};
    if (e == ENOTDIR && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) e = ELOOP;
    return Failure(e);
  }
  return DirHandle(std::move(fd));
}

std::expected<FileInfo, std::error_code> DirHandle::Info() const { return StatFd(fd_.get()); }

std::expected<FileInfo, std::error_code> DirHandle::Lookup(std::string_view relative) const {
  auto parts = ComponentsOf(relative);
  if (!parts) return std::unexpected(parts.error());
  if (parts->empty()) return Info();
  auto parent = OpenParent(fd_.get(), *parts);
  if (!parent) return std::unexpected(parent.error());
  int at = *parent ? parent->get() : fd_.get();
  struct stat st{};
  if (::fstatat(at, parts->back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Failure(errno);
  return InfoOf(st);
}

std::expected<ReadOnlyFile, std::error_code> DirHandle::OpenFile(std::string_view relative) const {
  auto parts = ComponentsOf(relative);
  if (!parts) return std::unexpected(parts.error());
  if (parts->empty()) return Failure(EISDIR);
  if (!g_no_openat2.load(std::memory_order_relaxed)) {
    std::string path(relative);
    struct open_how how{};
    how.flags = kReadFlags;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    long fd = ::syscall(SYS_openat2, fd_.get(), path.c_str(), &how, sizeof how);
    if (fd >= 0) return ReadOnlyFile(Fd(static_cast<int>(fd)));
    // Older container seccomp profiles refuse syscalls they do not know with
    // EPERM rather than ENOSYS. The fallback is just as strict, so trying it
    // costs nothing; only ENOSYS is remembered, as EPERM can be genuine.
    if (errno == ENOSYS) {
      g_no_openat2.store(true, std::memory_order_relaxed);
    } else if (errno != EPERM) {
      return Failure(errno);
    }
  }
  return detail::OpenBeneathByComponents(*this, relative);
}

namespace {

// The directory a new entry goes into and the entry's name: the parents are
// walked as every lookup is, refusing links and ".." on the way.
struct Placement {
  Fd parent;  // empty: the handle's own directory
  std::string name;
};

std::expected<Placement, std::error_code> Place(int base, std::string_view relative) {
  auto parts = ComponentsOf(relative);
  if (!parts) return std::unexpected(parts.error());
  if (parts->empty()) return Failure(EEXIST);
  auto parent = OpenParent(base, *parts);
  if (!parent) return std::unexpected(parent.error());
  return Placement{std::move(*parent), parts->back()};
}

}  // namespace

std::expected<void, std::error_code> DirHandle::MakeDirectory(std::string_view relative, unsigned mode) const {
  auto place = Place(fd_.get(), relative);
  if (!place) return std::unexpected(place.error());
  int at = place->parent ? place->parent.get() : fd_.get();
  if (::mkdirat(at, place->name.c_str(), static_cast<mode_t>(mode)) != 0) return Failure(errno);
  return {};
}

std::expected<Fd, std::error_code> DirHandle::CreateFile(std::string_view relative, unsigned mode) const {
  auto place = Place(fd_.get(), relative);
  if (!place) return std::unexpected(place.error());
  int at = place->parent ? place->parent.get() : fd_.get();
  Fd fd(::openat(at, place->name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
                 static_cast<mode_t>(mode)));
  if (!fd) return Failure(errno);
  return fd;
}

std::expected<void, std::error_code> DirHandle::RemoveFile(std::string_view relative) const {
  auto place = Place(fd_.get(), relative);
  if (!place) return std::unexpected(place.error());
  int at = place->parent ? place->parent.get() : fd_.get();
  if (::unlinkat(at, place->name.c_str(), 0) != 0) return Failure(errno);
  return {};
}

namespace detail {

std::expected<ReadOnlyFile, std::error_code> OpenBeneathByComponents(const DirHandle& dir, std::string_view relative) {
  auto parts = ComponentsOf(relative);
  if (!parts) return std::unexpected(parts.error());
  if (parts->empty()) return Failure(EISDIR);
  auto parent = OpenParent(dir.fd_.get(), *parts);
  if (!parent) return std::unexpected(parent.error());
  int at = *parent ? parent->get() : dir.fd_.get();
  Fd fd(::openat(at, parts->back().c_str(), kReadFlags));
  if (!fd) return Failure(errno);
  return ReadOnlyFile(std::move(fd));
}

}  // namespace detail

}  // namespace pelk::platform
