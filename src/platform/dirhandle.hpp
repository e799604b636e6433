#pragma once
// A handle on a directory through which files are examined and opened without
// ever leaving it: no ".." above it, no absolute paths, no symbolic links on
// the way. Used to read files that the user's checkout supplies (workspace
// settings), where a planted link must not redirect the read.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace pelk::platform {

/// An owned file descriptor, closed when the owner goes. Move-only.
class Fd {
 public:
  Fd() = default;
  /// Takes ownership of `fd` (-1: none).
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd();
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  /// The descriptor, still owned; -1 when none.
  [[nodiscard]] int get() const { return fd_; }
  /// True when a descriptor is owned.
  [[nodiscard]] explicit operator bool() const { return fd_ >= 0; }
  /// Gives up ownership: the caller closes the returned descriptor.
  [[nodiscard]] int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

/// What a directory entry is, as seen without following a link.
enum class FileType { kRegular, kDirectory, kSymlink, kFifo, kOther };

/// The metadata that identity and change checks compare.
struct FileInfo {
  FileType type = FileType::kOther;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t mtime_sec = 0;
  std::int64_t mtime_nsec = 0;

  /// The same file system object (device and inode), whatever its content.
  [[nodiscard]] bool SameFile(const FileInfo& other) const { return device == other.device && inode == other.inode; }
  /// The same object with the same size and modification time: nothing seen
  /// changed between the two observations.
  [[nodiscard]] bool Unchanged(const FileInfo& other) const {
    return SameFile(other) && size == other.size && mtime_sec == other.mtime_sec && mtime_nsec == other.mtime_nsec;
  }
};

/// A file opened for reading through a DirHandle. Move-only; closed on destruction.
class ReadOnlyFile {
 public:
  /// Takes ownership of an open, readable descriptor.
  explicit ReadOnlyFile(Fd fd) : fd_(std::move(fd)) {}

  /// The metadata of the open file (fstat), so it describes what is being read
  /// even when the directory entry is replaced meanwhile.
  [[nodiscard]] std::expected<FileInfo, std::error_code> Info() const;
  /// Reads from the current position until end of file or until `limit` bytes
  /// were read, whichever comes first. A FIFO without a writer reports end of
  /// file or EAGAIN rather than blocking (the file was opened non-blocking).
  [[nodiscard]] std::expected<std::string, std::error_code> ReadUpTo(std::size_t limit);

 private:
  Fd fd_;
};

/// A directory that lookups and opens cannot leave. Move-only; the descriptor
/// is closed on destruction. Safe to use from several threads at once (every
/// operation is relative to a descriptor that never changes).
///
/// Relative paths are '/'-separated; "." components are skipped, so "." is the
/// directory itself; the empty path fails with ENOENT. A ".." component or an
/// absolute path fails with EXDEV, a symbolic link on any component fails with
/// ELOOP (for Lookup, only links before the last component; the last one is
/// reported as kSymlink).
class DirHandle;
namespace detail {
[[nodiscard]] std::expected<ReadOnlyFile, std::error_code> OpenBeneathByComponents(const DirHandle& dir,
                                                                                   std::string_view relative);
}  // namespace detail

class DirHandle {
 public:
  /// Opens `path` (which must not itself be a symbolic link: ELOOP) as a
  /// directory handle (ENOTDIR for anything else). Only search permission on
  /// the directory is needed.
  [[nodiscard]] static std::expected<DirHandle, std::error_code> Open(const std::string& path);

  /// The metadata of the directory the handle refers to.
  [[nodiscard]] std::expected<FileInfo, std::error_code> Info() const;
  /// The metadata of `relative` beneath the directory without following a link
  /// in its last component. ENOENT when it does not exist.
  [[nodiscard]] std::expected<FileInfo, std::error_code> Lookup(std::string_view relative) const;
  /// Opens `relative` for reading, never following a link on any component and
  /// never resolving outside the directory. Non-blocking, so a FIFO or device
  /// cannot stall the open; no controlling terminal is acquired. EISDIR for ".".
  [[nodiscard]] std::expected<ReadOnlyFile, std::error_code> OpenFile(std::string_view relative) const;
  /// Creates the directory `relative` with `mode` (its parents looked up as
  /// above). EEXIST when anything, a link included, is there already.
  [[nodiscard]] std::expected<void, std::error_code> MakeDirectory(std::string_view relative, unsigned mode) const;
  /// Creates `relative` as a new, empty file open for writing. EEXIST when
  /// anything is there already: a link planted at the name is never followed.
  [[nodiscard]] std::expected<Fd, std::error_code> CreateFile(std::string_view relative, unsigned mode) const;
  /// Removes the file (not a directory) `relative`; a link is removed, not followed.
  [[nodiscard]] std::expected<void, std::error_code> RemoveFile(std::string_view relative) const;

 private:
  explicit DirHandle(Fd fd) : fd_(std::move(fd)) {}
  friend std::expected<ReadOnlyFile, std::error_code> detail::OpenBeneathByComponents(const DirHandle&,
                                                                                      std::string_view);
  Fd fd_;
};

namespace detail {
/// The fallback that OpenFile uses on kernels without openat2: each directory
/// component opened in turn with O_NOFOLLOW. Exposed so tests can run it on
/// kernels that do have openat2.
[[nodiscard]] std::expected<ReadOnlyFile, std::error_code> OpenBeneathByComponents(const DirHandle& dir,
                                                                                   std::string_view relative);
}  // namespace detail

}  // namespace pelk::platform
