/*
 * Saves files through a temporary name and a rename, clears leftovers of killed saves, reads files
 * whole or up to a limit, and works out the per-user directories. WriteFileAtomic opens the parent
 * directory and hands it to WriteFileAtomicAt, which does its work relative to that descriptor.
 * RemoveStaleTemporaries recognises leftovers by the shape of the names TempName makes, so the two
 * must change together. Both file readers end in ReadBounded, and Fd closes their descriptors on
 * early returns.
 */
#include "platform/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <memory>

#include "platform/cleanup.hpp"
#include "platform/fd.hpp"
#include "platform/paths.hpp"

namespace pelk::platform {

using errdefs::ErrnoFailure;

namespace {

// A name for a temporary file that no one can guess in advance, so a link
// planted at it ahead of time is unlikely; O_EXCL|O_NOFOLLOW refuse it anyway.
std::string TempName(std::string_view prefix) {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[6] = {};
  // GRND_NONBLOCK fails rather than waits when the system has no randomness ready yet. The
  // fallback only has to vary the name between calls and processes, as a clash is met by another
  // attempt.
  if (::getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
    static std::atomic<unsigned> counter{0};
    unsigned seed = static_cast<unsigned>(::getpid()) * 2654435761u + counter.fetch_add(1) * 40503u;
    for (unsigned char& b : bytes) b = static_cast<unsigned char>(seed >>= 3);
  }
  std::string name(prefix);
  // sizeof counts the terminating NUL, so the divisor is 62: byte 200 gives index 14, 'O'.
  for (unsigned char b : bytes) name += kChars[b % (sizeof kChars - 1)];
  return name + ".tmp";
}

}  // namespace

Result<void> WriteFileAtomicAt(int dir, const std::string& name, std::string_view data, std::string_view temp_prefix,
                               mode_t mode) {
  std::string tmp;
  Fd fd;
  // Only a name already taken is worth another try; any other error returns at once, and the 101st
  // clash gives up.
  for (int attempt = 0; !fd; ++attempt) {
    tmp = TempName(temp_prefix);
    fd.reset(::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600));
    if (!fd && (errno != EEXIST || attempt >= 100)) return ErrnoFailure(tmp);
  }
  // Set up only once the file exists, so it removes nothing of anyone else's. The returned error
  // is built before this runs, so the unlink cannot disturb its errno.
  Cleanup remove([&] { ::unlinkat(dir, tmp.c_str(), 0); });
  // Unlike the mode given to openat, this one is not reduced by the umask.
  if (::fchmod(fd.get(), mode) != 0) return ErrnoFailure(tmp);
  for (std::string_view rest = data; !rest.empty();) {
    ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes written counts as a failure too, otherwise the loop might never end.
    if (n <= 0) return ErrnoFailure(tmp);
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // Must come before the rename, or a crash could leave the final name on incomplete content.
  if (::fsync(fd.get()) != 0) return ErrnoFailure(tmp);
  // Released first so that Fd does not close the number a second time; the result is checked
  // because close can report a late write error.
  if (::close(fd.release()) != 0) return ErrnoFailure(tmp);
  if (::renameat(dir, tmp.c_str(), dir, name.c_str()) != 0) return ErrnoFailure(name);
  // The temporary name no longer exists, and another save could come to use it.
  remove.Cancel();
  // The rename is durable only once the directory entry reaches the disk;
  // `dir` may be an O_PATH descriptor, which fsync refuses.
  if (Fd dir_fd(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir_fd) ::fsync(dir_fd.get());
  return {};
}

void RemoveStaleTemporaries(const std::string& dir, std::string_view temp_prefix, std::chrono::seconds min_age) {
  Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir_fd) return;
  // fdopendir takes the descriptor it is given; ours stays for the *at calls.
  Fd listed(::fcntl(dir_fd.get(), F_DUPFD_CLOEXEC, 0));
  if (!listed) return;
  // closedir also closes the descriptor the stream took over, so `listed` gives it up only after
  // fdopendir succeeded; until then Fd closes it.
  std::unique_ptr<DIR, int (*)(DIR*)> entries(::fdopendir(listed.get()), ::closedir);
  if (!entries) return;
  (void)listed.release();
  // Only the length matters, the X's standing for the six varying characters: with the prefix
  // ".t-" a name must have 3 + 10 = 13 characters.
  constexpr std::string_view kSuffix = "XXXXXX.tmp";
  const std::time_t before = std::time(nullptr) - static_cast<std::time_t>(min_age.count());
  while (const dirent* entry = ::readdir(entries.get())) {
    const std::string_view name = entry->d_name;
    if (name.size() != temp_prefix.size() + kSuffix.size() || !name.starts_with(temp_prefix) ||
        !name.ends_with(".tmp")) {
      continue;
    }
    struct stat st{};
    // Looks at a link itself, not its target, so the regular-file test below skips links.
    if (::fstatat(dir_fd.get(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_mtim.tv_sec > before) continue;
    (void)::unlinkat(dir_fd.get(), entry->d_name, 0);
  }
}

Result<void> WriteFileAtomic(const std::string& path, std::string_view data, std::string_view temp_prefix,
                             mode_t mode) {
  const std::string dir = DirName(path);
  // O_PATH needs no read permission on the directory, and it is enough for the calls made relative
  // to it.
  Fd dir_fd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd) return ErrnoFailure(dir);
  // rfind gives npos for a bare name, and npos + 1 is 0.
  return WriteFileAtomicAt(dir_fd.get(), path.substr(path.rfind('/') + 1), data, temp_prefix, mode);
}

Result<void> MakeDirs(const std::string& path, mode_t mode) {
  if (path.empty()) return ErrnoFailure(path, EINVAL);
  // Starting at 1 skips a leading slash: "/a/b" makes "/a", then "/a/b". At the last part `pos` is
  // npos, which takes the whole path and ends the loop before the increment could wrap.
  for (std::size_t pos = 1;; ++pos) {
    pos = path.find('/', pos);
    std::string prefix = path.substr(0, pos);
    if (!prefix.empty() && ::mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) return ErrnoFailure(prefix);
    if (pos == std::string::npos) break;
  }
  // EEXIST was accepted above whatever the entry is, so the type of the final one is checked here;
  // stat follows links, so a link to a directory passes.
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return ErrnoFailure(path);
  if (!S_ISDIR(st.st_mode)) return ErrnoFailure(path, ENOTDIR);
  return {};
}

Result<std::string> ReadFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return ErrnoFailure(path);
  // With the largest possible limit, in practice only end of file or an error ends the read.
  PELK_ASSIGN_OR_RETURN(std::string text, ReadBounded(fd.get(), std::numeric_limits<std::size_t>::max()), path);
  return text;
}

Result<std::string> ReadRegularFile(const std::string& path, std::size_t limit, bool no_follow) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | (no_follow ? O_NOFOLLOW : 0)));
  if (!fd) return ErrnoFailure(path);
  PELK_ASSIGN_OR_RETURN(std::string text, ReadRegular(fd.get(), limit), path);
  return text;
}

Result<std::string> ReadRegular(int fd, std::size_t limit, std::stop_token stop) {
  struct stat st{};
  // Asks the open descriptor, not a path, so the file checked is the file read.
  if (::fstat(fd, &st) != 0) return ErrnoFailure("fstat");
  if (!S_ISREG(st.st_mode)) return ErrnoFailure("not a regular file", EINVAL);
  return ReadBounded(fd, limit, std::move(stop));
}

std::string UserConfigDir() {
  // A relative or empty value is passed over and HOME decides.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') return xdg;
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return std::string(home) + "/.config";
  return {};
}

namespace {
// Starts with a slash because it is appended directly to a base directory.
constexpr std::string_view kProgramDirName = "/pelk-code";
}  // namespace

std::string ProgramDir() {
  std::string base = UserConfigDir();
  // An empty base stays empty; appending to it would name a directory at the root.
  return base.empty() ? base : base + std::string(kProgramDirName);
}

std::vector<std::string> ProgramDirs() {
  std::vector<std::string> dirs;
  if (std::string dir = ProgramDir(); !dir.empty()) dirs.push_back(std::move(dir));
  // A run with XDG_CONFIG_HOME unset, or set elsewhere, reads the default place.
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    std::string dir = std::string(home) + "/.config" + std::string(kProgramDirName);
    // With XDG_CONFIG_HOME=/x and HOME=/h the result is "/x/pelk-code" and "/h/.config/pelk-code";
    // with the first unset both steps give the latter, and it is listed once.
    if (dirs.empty() || dirs.front() != dir) dirs.push_back(std::move(dir));
  }
  return dirs;
}

}  // namespace pelk::platform
