/*
 * Names the platform of this build, recognises executables that fit it, and replaces a program on
 * disk by way of a staged copy. Write creates the new build beside the target and returns an
 * object that owns that file; Install gives the current program a second name, then renames the
 * staged file over the target. staged_ carries the ownership: while it holds a path the destructor
 * unlinks that file, and once it is empty there is nothing to remove.
 */
#include "platform/executable.hpp"

#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <type_traits>
#include <utility>

namespace pelk::platform {
namespace {

#if defined(__x86_64__)
// Each branch sets a pair: kArch goes into BuildPlatform and kElfMachine is compared with
// e_machine, so a new architecture needs both.
constexpr std::string_view kArch = "amd64";
constexpr int kElfMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr std::string_view kArch = "arm64";
constexpr int kElfMachine = EM_AARCH64;
#elif defined(__i386__)
constexpr std::string_view kArch = "386";
constexpr int kElfMachine = EM_386;
#elif defined(__arm__)
constexpr std::string_view kArch = "arm";
constexpr int kElfMachine = EM_ARM;
#elif defined(__riscv) && __riscv_xlen == 64
constexpr std::string_view kArch = "riscv64";
constexpr int kElfMachine = EM_RISCV;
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

// "/usr/bin/x" gives "/usr/bin", "/x" gives "/" and a bare "x" gives ".", so the result can always
// be opened as a directory name.
std::string DirOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// 0 or the errno of the failed write or flush.
int WriteAllAndSync(int fd, std::string_view content) {
  // write may take only part of the content, so the view shrinks by what was taken; an interrupted
  // call took nothing and is repeated.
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
  // Static because the caller gets a view, which must outlive this call.
  static const std::string kKey = std::string(kOs) + "/" + std::string(kArch);
  return kKey;
}

Result<std::string> ExecutablePath() {
  std::string buf(4096, '\0');
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return errdefs::ErrnoFailure("locate the running executable");
    // readlink cuts a long path without saying so, so a result that fills the buffer counts as
    // cut: 4096 bytes in a 4096-byte buffer means another try with 8192.
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

bool IsNativeExecutable(std::string_view bytes) {
  using Header = std::conditional_t<sizeof(void*) == 8, Elf64_Ehdr, Elf32_Ehdr>;
  constexpr unsigned char kClass = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
  constexpr unsigned char kData = std::endian::native == std::endian::little ? ELFDATA2LSB : ELFDATA2MSB;
  Header h;
  if (bytes.size() < sizeof h) return false;
  // Copied out because the bytes need not be aligned for a header.
  std::memcpy(&h, bytes.data(), sizeof h);
  // The identification bytes come first: the wider fields after them can be read as this struct
  // only when word size and byte order match.
  return std::memcmp(h.e_ident, ELFMAG, SELFMAG) == 0 && h.e_ident[EI_CLASS] == kClass && h.e_ident[EI_DATA] == kData &&
         h.e_ident[EI_VERSION] == EV_CURRENT && h.e_version == EV_CURRENT &&
         (h.e_type == ET_EXEC || h.e_type == ET_DYN) && h.e_machine == kElfMachine && h.e_phnum > 0;
}

StagedExecutable::StagedExecutable(std::string target, std::string staged)
    : target_(std::move(target)), staged_(std::move(staged)) {}

// A plain move may leave any value in the source string; the exchange empties it, so the
// moved-from object's destructor cannot unlink the file now owned here.
StagedExecutable::StagedExecutable(StagedExecutable&& other) noexcept
    : target_(std::move(other.target_)), staged_(std::exchange(other.staged_, std::string())) {}

StagedExecutable::~StagedExecutable() {
  if (!staged_.empty()) ::unlink(staged_.c_str());
}

Result<StagedExecutable> StagedExecutable::Write(const std::string& path, std::string_view content) {
  const std::string new_path = path + ".new";
  // A leftover of an interrupted upgrade, or a link someone planted: removing
  // the name removes the link itself, and the exclusive creation below fails
  // rather than follow one planted again in between.
  if (::unlink(new_path.c_str()) != 0 && errno != ENOENT) return errdefs::ErrnoFailure("remove " + new_path);
  int fd = ::open(new_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755);
  if (fd < 0) return errdefs::ErrnoFailure("create " + new_path);
  // Owned before the first byte is written, so each failure below removes the partial file on
  // return.
  StagedExecutable staged(path, new_path);
  int written = WriteAllAndSync(fd, content);
  // close can report a late write error, but an earlier one is kept. The file must be closed
  // before it is run: Linux refuses to execute a file open for writing.
  if (::close(fd) != 0 && written == 0) written = errno;
  if (written != 0) return errdefs::ErrnoFailure("write " + new_path, written);
  return staged;
}

Result<void> StagedExecutable::Install(const Renamer& rename) {
  // Reached on a second Install after a successful one, or on a moved-from object.
  if (staged_.empty()) return errdefs::ErrnoFailure("install " + target_, EINVAL);
  const Renamer do_rename = rename ? rename : Renamer([](const std::string& from, const std::string& to) {
    return ::rename(from.c_str(), to.c_str());
  });
  const std::string old_path = target_ + ".old";
  // The previous build keeps its name while it gains a second one: a kill at
  // any point leaves a complete program at the path, never a gap between two
  // renames.
  ::unlink(old_path.c_str());
  // link never replaces an existing name, hence the unlink before it. A failure here leaves the
  // target as it was.
  if (::link(target_.c_str(), old_path.c_str()) != 0) {
    return errdefs::ErrnoFailure("link " + target_ + " " + old_path);
  }
  if (do_rename(staged_, target_) != 0) {
    // Saved first, as the unlink may overwrite errno.
    const int error = errno;
    ::unlink(old_path.c_str());
    return errdefs::ErrnoFailure("rename " + staged_ + " " + target_, error);
  }
  // The staged name is gone after the rename; clearing it keeps the destructor from removing a
  // later file of that name.
  staged_.clear();
  // The swap has already happened, so a directory that cannot be opened or flushed is not reported
  // as a failure.
  int dir = ::open(DirOf(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

Result<void> ReplaceExecutable(const std::string& path, std::string_view content, const Renamer& rename) {
  auto staged = StagedExecutable::Write(path, content);
  if (!staged) return std::unexpected(std::move(staged).error());
  // If this fails, the local owner removes the staged file on the way out.
  return staged->Install(rename);
}

}  // namespace pelk::platform
