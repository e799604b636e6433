#pragma once
// A handle on a directory through which files are examined and opened without
// ever leaving it: no ".." above it, no absolute paths, no symbolic links on
// the way. Used to read files that the user's checkout supplies (workspace
// settings), where a planted link must not redirect the read.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "errdefs/errdefs.hpp"
#include "platform/fd.hpp"

namespace pelk::platform {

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
  [[nodiscard]] Result<FileInfo> Info() const;
  /// Reads from the current position until end of file or until `limit` bytes
  /// were read, whichever comes first. A FIFO without a writer reports end of
  /// file or EAGAIN rather than blocking (the file was opened non-blocking).
  [[nodiscard]] Result<std::string> ReadUpTo(std::size_t limit);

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
/// reported as kSymlink). Errors are plain, with the errno in Error::errnum
/// and the path concerned before strerror's text.
class DirHandle;
namespace detail {
[[nodiscard]] Result<ReadOnlyFile> OpenBeneathByComponents(const DirHandle& dir, std::string_view relative);
}  // namespace detail

class DirHandle {
 public:
  /// Opens `path` (which must not itself be a symbolic link: ELOOP) as a
  /// directory handle (ENOTDIR for anything else). Only search permission on
  /// the directory is needed.
  [[nodiscard]] static Result<DirHandle> Open(const std::string& path);

  /// The metadata of the directory the handle refers to.
  [[nodiscard]] Result<FileInfo> Info() const;
  /// The metadata of `relative` beneath the directory without following a link
  /// in its last component. ENOENT when it does not exist.
  [[nodiscard]] Result<FileInfo> Lookup(std::string_view relative) const;
  /// Opens `relative` for reading, never following a link on any component and
  /// never resolving outside the directory. Non-blocking, so a FIFO or device
  /// cannot stall the open; no controlling terminal is acquired. EISDIR for ".".
  [[nodiscard]] Result<ReadOnlyFile> OpenFile(std::string_view relative) const;
  /// Creates the directory `relative` with `mode` (its parents looked up as
  /// above). EEXIST when anything, a link included, is there already.
  [[nodiscard]] Result<void> MakeDirectory(std::string_view relative, unsigned mode) const;
  /// Creates `relative` as a new, empty file open for writing. EEXIST when
  /// anything is there already: a link planted at the name is never followed.
  [[nodiscard]] Result<Fd> CreateFile(std::string_view relative, unsigned mode) const;
  /// Removes the file (not a directory) `relative`; a link is removed, not followed.
  [[nodiscard]] Result<void> RemoveFile(std::string_view relative) const;

 private:
  explicit DirHandle(Fd fd) : fd_(std::move(fd)) {}
  friend Result<ReadOnlyFile> detail::OpenBeneathByComponents(const DirHandle&, std::string_view);
  Fd fd_;
};

namespace detail {
/// The fallback that OpenFile uses on kernels without openat2: each directory
/// component opened in turn with O_NOFOLLOW. Exposed so tests can run it on
/// kernels that do have openat2.
[[nodiscard]] Result<ReadOnlyFile> OpenBeneathByComponents(const DirHandle& dir, std::string_view relative);
}  // namespace detail

}  // namespace pelk::platform
