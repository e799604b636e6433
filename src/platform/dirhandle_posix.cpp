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

using errdefs::ErrnoFailure;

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

Result<FileInfo> StatFd(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return ErrnoFailure("fstat", errno);
  return InfoOf(st);
}

// The components of a path that must stay beneath the directory; none for a
// path made only of "." and separators. Refusing ".." outright (rather than
// tracking depth) keeps the openat2 and the component-wise paths in exact
// agreement.
Result<std::vector<std::string>> ComponentsOf(std::string_view relative) {
  if (relative.empty()) return ErrnoFailure(relative, ENOENT);
  if (relative.front() == '/') return ErrnoFailure(relative, EXDEV);
  std::vector<std::string> parts;
  for (std::string_view rest = relative; !rest.empty();) {
    auto slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") return ErrnoFailure(relative, EXDEV);
    parts.emplace_back(part);
  }
  return parts;
}

// Walks every component but the last, refusing links; the result is an
// O_PATH descriptor of the parent directory, or `base` itself when there is
// no intermediate component (then the returned Fd is empty).
Result<Fd> OpenParent(int base, const std::vector<std::string>& parts) {
  Fd current;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    int at = current ? current.get() : base;
    // O_PATH with O_NOFOLLOW yields a descriptor of a link itself instead of
    // failing, so the type is checked afterwards.
    Fd next(::openat(at, parts[i].c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return ErrnoFailure(parts[i], errno);
    PELK_ASSIGN_OR_RETURN(FileInfo info, StatFd(next.get()));
    if (info.type == FileType::kSymlink) return ErrnoFailure(parts[i], ELOOP);
    if (info.type != FileType::kDirectory) return ErrnoFailure(parts[i], ENOTDIR);
    current = std::move(next);
  }
  return current;
}

constexpr int kReadFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW;

// Set once a kernel (or a seccomp filter) has said openat2 does not exist, so
// the fallback is taken directly afterwards.
std::atomic<bool> g_no_openat2{false};

}  // namespace

Result<FileInfo> ReadOnlyFile::Info() const { return StatFd(fd_.get()); }

Result<std::string> ReadOnlyFile::ReadUpTo(std::size_t limit) { return ReadBounded(fd_.get(), limit); }

Result<DirHandle> DirHandle::Open(const std::string& path) {
  // O_PATH needs only search permission, which is all that lookups beneath need.
  Fd fd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    // A link named with O_DIRECTORY|O_NOFOLLOW reports ENOTDIR; say ELOOP so
    // callers can tell a planted link from a plain file.
    int e = errno;
    struct stat st{};
    if (e == ENOTDIR && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) e = ELOOP;
    return ErrnoFailure(path, e);
  }
  return DirHandle(std::move(fd));
}

Result<FileInfo> DirHandle::Info() const { return StatFd(fd_.get()); }

Result<FileInfo> DirHandle::Lookup(std::string_view relative) const {
  PELK_ASSIGN_OR_RETURN(auto parts, ComponentsOf(relative));
  if (parts.empty()) return Info();
  PELK_ASSIGN_OR_RETURN(Fd parent, OpenParent(fd_.get(), parts));
  struct stat st{};
  if (::fstatat(parent ? parent.get() : fd_.get(), parts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return ErrnoFailure(relative, errno);
  }
  return InfoOf(st);
}

Result<ReadOnlyFile> DirHandle::OpenFile(std::string_view relative) const {
  PELK_ASSIGN_OR_RETURN(auto parts, ComponentsOf(relative));
  if (parts.empty()) return ErrnoFailure(relative, EISDIR);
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
      return ErrnoFailure(relative, errno);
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

Result<Placement> Place(int base, std::string_view relative) {
  PELK_ASSIGN_OR_RETURN(auto parts, ComponentsOf(relative));
  if (parts.empty()) return ErrnoFailure(relative, EEXIST);
  PELK_ASSIGN_OR_RETURN(Fd parent, OpenParent(base, parts));
  return Placement{std::move(parent), parts.back()};
}

}  // namespace

Result<void> DirHandle::MakeDirectory(std::string_view relative, unsigned mode) const {
  PELK_ASSIGN_OR_RETURN(Placement place, Place(fd_.get(), relative));
  int at = place.parent ? place.parent.get() : fd_.get();
  if (::mkdirat(at, place.name.c_str(), static_cast<mode_t>(mode)) != 0) return ErrnoFailure(relative, errno);
  return {};
}

Result<Fd> DirHandle::CreateFile(std::string_view relative, unsigned mode) const {
  PELK_ASSIGN_OR_RETURN(Placement place, Place(fd_.get(), relative));
  int at = place.parent ? place.parent.get() : fd_.get();
  Fd fd(::openat(at, place.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
                 static_cast<mode_t>(mode)));
  if (!fd) return ErrnoFailure(relative, errno);
  return fd;
}

Result<void> DirHandle::RemoveFile(std::string_view relative) const {
  PELK_ASSIGN_OR_RETURN(Placement place, Place(fd_.get(), relative));
  int at = place.parent ? place.parent.get() : fd_.get();
  if (::unlinkat(at, place.name.c_str(), 0) != 0) return ErrnoFailure(relative, errno);
  return {};
}

namespace detail {

Result<ReadOnlyFile> OpenBeneathByComponents(const DirHandle& dir, std::string_view relative) {
  PELK_ASSIGN_OR_RETURN(auto parts, ComponentsOf(relative));
  if (parts.empty()) return ErrnoFailure(relative, EISDIR);
  PELK_ASSIGN_OR_RETURN(Fd parent, OpenParent(dir.fd_.get(), parts));
  Fd fd(::openat(parent ? parent.get() : dir.fd_.get(), parts.back().c_str(), kReadFlags));
  if (!fd) return ErrnoFailure(relative, errno);
  return ReadOnlyFile(std::move(fd));
}

}  // namespace detail

}  // namespace pelk::platform
