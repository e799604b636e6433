#include "platform/dirhandle.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/paths.hpp"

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

// The kernel's own limit for one lookup.
constexpr int kMaxLinks = 40;

// Set once a kernel (or a seccomp filter) has said openat2 does not exist, so
// the fallback is taken directly afterwards.
std::atomic<bool> g_no_openat2{false};

// openat2, or -1 with errno set. With RESOLVE_BENEATH the kernel answers
// EAGAIN when a rename elsewhere raced a ".." step, asking to be called again.
int Openat2(int dirfd, const std::string& path, int flags, std::uint64_t resolve) {
  if (g_no_openat2.load(std::memory_order_relaxed)) {
    errno = ENOSYS;
    return -1;
  }
  struct open_how how{};
  how.flags = static_cast<std::uint64_t>(flags);
  how.resolve = resolve;
  for (int attempt = 0;; ++attempt) {
    long fd = ::syscall(SYS_openat2, dirfd, path.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno == EAGAIN && attempt < 16) continue;
    if (errno == ENOSYS) g_no_openat2.store(true, std::memory_order_relaxed);
    return -1;
  }
}

// O_CLOEXEC always, O_NOCTTY where it is allowed: openat2 refuses O_PATH
// with any flag that has no meaning for it.
int WithDefaults(int flags) { return flags | O_CLOEXEC | ((flags & O_PATH) != 0 ? 0 : O_NOCTTY); }

// Whether openat2's failure leaves the component-wise walk to decide. Older
// container seccomp profiles refuse syscalls they do not know with EPERM
// rather than ENOSYS; the fallback is just as strict, so trying it costs
// nothing.
bool TryFallback(int err) { return err == ENOSYS || err == EPERM; }

// Links inside /proc name kernel objects (a process's root, an open file)
// rather than paths, so their text says nothing about where they lead.
bool OnProc(int dirfd) {
  struct statfs fs{};
  return ::fstatfs(dirfd, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

// The part of the clean absolute `path` below `base`: "" for `base` itself,
// nullopt when `path` lies elsewhere.
std::optional<std::string> Below(const std::string& path, const std::string& base) {
  if (base == "/") return path.substr(1);
  if (path == base) return std::string();
  if (path.starts_with(base) && path.size() > base.size() && path[base.size()] == '/') {
    return path.substr(base.size() + 1);
  }
  return std::nullopt;
}

// Pushes the components of `text` onto `pending` so that the first comes out
// first; empty and "." components are dropped.
void PushComponents(std::vector<std::string>& pending, std::string_view text) {
  std::vector<std::string_view> parts;
  for (std::string_view rest = text; !rest.empty();) {
    auto slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (!part.empty() && part != ".") parts.push_back(part);
  }
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) pending.emplace_back(*it);
}

// The target of the link `name` in `dirfd`; nullopt with errno set otherwise
// (EINVAL: not a link).
std::optional<std::string> LinkTarget(int dirfd, const std::string& name) {
  std::string target(PATH_MAX, '\0');
  ssize_t n = ::readlinkat(dirfd, name.c_str(), target.data(), target.size());
  if (n < 0) return std::nullopt;
  target.resize(static_cast<std::size_t>(n));
  return target;
}

// Splits `path` at its last separator: the directory ("." when there is none)
// and the last component.
std::pair<std::string, std::string> SplitLast(std::string path) {
  while (path.size() > 1 && path.ends_with('/')) path.pop_back();
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? std::string("/") : path.substr(0, slash), path.substr(slash + 1)};
}

}  // namespace

Result<FileInfo> ReadOnlyFile::Info() const { return StatFd(fd_.get()); }

Result<std::string> ReadOnlyFile::ReadUpTo(std::size_t limit) { return ReadBounded(fd_.get(), limit); }

Result<DirHandle> DirHandle::Open(const std::string& path, Links links) {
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
  return DirHandle(std::move(fd), links, path);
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
  if (links_ != Links::kRefused) {
    std::vector<std::string> parts;
    PushComponents(parts, relative);
    if (!relative.empty() && parts.empty()) return ErrnoFailure(relative, EISDIR);
    PELK_ASSIGN_OR_RETURN(Fd fd, OpenAt(relative, kReadFlags & ~O_NOFOLLOW));
    return ReadOnlyFile(std::move(fd));
  }
  PELK_ASSIGN_OR_RETURN(auto parts, ComponentsOf(relative));
  if (parts.empty()) return ErrnoFailure(relative, EISDIR);
  std::string path(relative);
  int fd = Openat2(fd_.get(), path, kReadFlags, RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
  if (fd >= 0) return ReadOnlyFile(Fd(fd));
  if (!TryFallback(errno)) return ErrnoFailure(relative, errno);
  return detail::OpenBeneathByComponents(*this, relative);
}

Result<Fd> DirHandle::OpenAt(std::string_view relative, int flags) const {
  flags = WithDefaults(flags);
  if (relative.empty()) return ErrnoFailure(relative, ENOENT);
  std::string path(relative);
  switch (links_) {
    case Links::kUnconfined: {
      Fd fd(::openat(fd_.get(), path.c_str(), flags));
      if (!fd) return ErrnoFailure(relative, errno);
      return fd;
    }
    case Links::kBeneath: {
      if (relative.front() == '/') return ErrnoFailure(relative, EXDEV);
      int fd = Openat2(fd_.get(), path, flags, RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS);
      if (fd >= 0) return Fd(fd);
      // EXDEV also answers an absolute link, which the walk follows when its
      // text names a place beneath; a real escape fails there just the same.
      if (!TryFallback(errno) && errno != EXDEV) return ErrnoFailure(relative, errno);
      return detail::WalkBeneath(*this, relative, flags);
    }
    case Links::kRefused:
      break;
  }
  PELK_ASSIGN_OR_RETURN(auto parts, ComponentsOf(relative));
  if (parts.empty()) {
    Fd fd(::openat(fd_.get(), ".", flags));
    if (!fd) return ErrnoFailure(relative, errno);
    return fd;
  }
  int fd = Openat2(fd_.get(), path, flags, RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
  if (fd >= 0) return Fd(fd);
  if (!TryFallback(errno)) return ErrnoFailure(relative, errno);
  PELK_ASSIGN_OR_RETURN(Fd parent, OpenParent(fd_.get(), parts));
  Fd opened(::openat(parent ? parent.get() : fd_.get(), parts.back().c_str(), flags | O_NOFOLLOW));
  if (!opened) return ErrnoFailure(relative, errno);
  return opened;
}

Result<Fd> DirHandle::OpenDirectory(const std::string& relative, std::optional<unsigned> make_dirs) const {
  auto opened = OpenAt(relative, O_PATH | O_DIRECTORY);
  if (opened || !make_dirs || opened.error().errnum != ENOENT) return opened;
  // Missing ancestors first, then this one, each made in a directory already
  // held so that nothing is created by a name that could be redirected.
  auto [parent, name] = SplitLast(relative);
  if (name.empty() || name == "." || name == ".." || name == "/") return opened;
  PELK_ASSIGN_OR_RETURN(Fd up, OpenDirectory(parent, make_dirs));
  if (::mkdirat(up.get(), name.c_str(), static_cast<mode_t>(*make_dirs)) != 0) {
    if (errno != EEXIST) return ErrnoFailure(relative, errno);
    // Made meanwhile, or a link: resolved as every other lookup is.
    return OpenAt(relative, O_PATH | O_DIRECTORY);
  }
  Fd made(::openat(up.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!made) return ErrnoFailure(relative, errno);
  return made;
}

Result<Placement> DirHandle::Locate(std::string_view relative, bool follow_last,
                                    std::optional<unsigned> make_dirs) const {
  if (links_ == Links::kRefused) return ErrnoFailure(relative, EINVAL);
  if (relative.empty()) return ErrnoFailure(relative, ENOENT);
  std::string path(relative);
  for (int hops = 0;; ++hops) {
    auto [dir_part, name] = SplitLast(path);
    if (name.empty() || name == "." || name == ".." || name == "/") return ErrnoFailure(relative, EISDIR);
    PELK_ASSIGN_OR_RETURN(Fd dir, OpenDirectory(dir_part, make_dirs));
    if (!follow_last) return Placement{std::move(dir), std::move(name)};
    auto target = LinkTarget(dir.get(), name);
    if (!target) {
      if (errno == EINVAL || errno == ENOENT) return Placement{std::move(dir), std::move(name)};
      return ErrnoFailure(relative, errno);
    }
    if (hops >= kMaxLinks) return ErrnoFailure(relative, ELOOP);
    if (links_ == Links::kBeneath && OnProc(dir.get())) return ErrnoFailure(relative, ELOOP);
    if (!target->starts_with('/')) {
      // Kept unresolved: the next lookup takes ".." from the link's real
      // directory, as following the link does.
      path = dir_part + "/" + *target;
    } else if (links_ == Links::kUnconfined) {
      path = std::move(*target);
    } else {
      auto below = Below(CleanPath(*target), path_);
      if (!below) return ErrnoFailure(relative, EXDEV);
      path = below->empty() ? std::string(".") : std::move(*below);
    }
  }
}

namespace {

// The directory a new entry goes into (an empty Fd: the handle's own) and the
// entry's name: the parents are walked as every lookup is, refusing links and
// ".." on the way.
Result<Placement> Place(int base, std::string_view relative) {
  PELK_ASSIGN_OR_RETURN(auto parts, ComponentsOf(relative));
  if (parts.empty()) return ErrnoFailure(relative, EEXIST);
  PELK_ASSIGN_OR_RETURN(Fd parent, OpenParent(base, parts));
  return Placement{std::move(parent), parts.back()};
}

}  // namespace

Result<void> DirHandle::MakeDirectory(std::string_view relative, unsigned mode) const {
  PELK_ASSIGN_OR_RETURN(Placement place, Place(fd_.get(), relative));
  int at = place.dir ? place.dir.get() : fd_.get();
  if (::mkdirat(at, place.name.c_str(), static_cast<mode_t>(mode)) != 0) return ErrnoFailure(relative, errno);
  return {};
}

Result<Fd> DirHandle::CreateFile(std::string_view relative, unsigned mode) const {
  PELK_ASSIGN_OR_RETURN(Placement place, Place(fd_.get(), relative));
  int at = place.dir ? place.dir.get() : fd_.get();
  Fd fd(::openat(at, place.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
                 static_cast<mode_t>(mode)));
  if (!fd) return ErrnoFailure(relative, errno);
  return fd;
}

Result<void> DirHandle::RemoveFile(std::string_view relative) const {
  PELK_ASSIGN_OR_RETURN(Placement place, Place(fd_.get(), relative));
  int at = place.dir ? place.dir.get() : fd_.get();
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

Result<Fd> WalkBeneath(const DirHandle& dir, std::string_view relative, int flags) {
  flags = WithDefaults(flags);
  if (relative.empty()) return ErrnoFailure(relative, ENOENT);
  if (relative.front() == '/') return ErrnoFailure(relative, EXDEV);
  std::vector<std::string> pending;  // the next component last
  PushComponents(pending, relative);
  // The directories entered below the handle's, innermost last: ".." goes
  // back along them, never above the first.
  std::vector<Fd> held;
  auto current = [&] { return held.empty() ? dir.fd_.get() : held.back().get(); };
  const bool follow_last = (flags & O_NOFOLLOW) == 0;
  int links = 0;
  for (;;) {
    if (pending.empty()) {
      // The path ends on a directory already held ("x/..", a link to one).
      Fd fd(::openat(current(), ".", flags));
      if (!fd) return ErrnoFailure(relative, errno);
      return fd;
    }
    std::string comp = std::move(pending.back());
    pending.pop_back();
    if (comp == "..") {
      if (held.empty()) return ErrnoFailure(relative, EXDEV);
      held.pop_back();
      continue;
    }
    const bool last = pending.empty();
    if (!last || follow_last) {
      if (auto target = LinkTarget(current(), comp)) {
        if (OnProc(current()) || ++links > kMaxLinks) return ErrnoFailure(relative, ELOOP);
        if (target->starts_with('/')) {
          auto below = Below(CleanPath(*target), dir.path_);
          if (!below) return ErrnoFailure(relative, EXDEV);
          held.clear();
          PushComponents(pending, *below);
        } else {
          PushComponents(pending, *target);
        }
        continue;
      }
      if (errno != EINVAL && errno != ENOENT) return ErrnoFailure(relative, errno);
    }
    // Each step is one name, opened without following it, relative to a
    // directory already held: a link swapped in meanwhile fails the step
    // rather than redirecting it.
    if (last) {
      Fd fd(::openat(current(), comp.c_str(), flags | O_NOFOLLOW));
      if (!fd) return ErrnoFailure(relative, errno);
      return fd;
    }
    Fd next(::openat(current(), comp.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return ErrnoFailure(relative, errno);
    held.push_back(std::move(next));
  }
}

}  // namespace detail

}  // namespace pelk::platform
