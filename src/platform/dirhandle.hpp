#pragma once
// A handle on a directory through which files are examined and opened without
// ever leaving it. Two confinements: the strict one refuses ".." and every
// symbolic link (workspace settings, where a planted link must not redirect
// the read); the other follows links as long as they stay beneath the
// directory (the workspace the tools work in, where a link to a sibling
// directory is ordinary but one leading out is not). Every open is resolved
// by the kernel relative to the held descriptor, so swapping a directory for
// a link between a check and the open cannot redirect it.

#include <cstddef>
#include <cstdint>
#include <optional>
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

/// How a DirHandle treats symbolic links and "..".
enum class Links {
  /// No link on any component, no ".." (EXDEV): the strict confinement.
  kRefused,
  /// Links and ".." are followed while they stay beneath the directory;
  /// leaving it fails with EXDEV, a link of the /proc kind (one that names an
  /// object rather than a path) with ELOOP. An absolute link is followed when
  /// its text names a place beneath the directory's own path.
  kBeneath,
  /// No confinement at all: paths, absolute ones included, are opened as they
  /// are (the --anywhere case, so the callers need only one way of opening).
  kUnconfined,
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
///
/// With Links::kBeneath the same rules hold except that links and ".." are
/// followed as described there; with Links::kUnconfined nothing is refused.
/// Lookup, MakeDirectory, CreateFile and RemoveFile refuse links before the
/// last component whatever the mode.
class DirHandle;
namespace detail {
[[nodiscard]] Result<ReadOnlyFile> OpenBeneathByComponents(const DirHandle& dir, std::string_view relative);
[[nodiscard]] Result<Fd> WalkBeneath(const DirHandle& dir, std::string_view relative, int flags);
}  // namespace detail

/// Where an entry lives: an O_PATH descriptor of the directory that holds it
/// and its name there, for the *at() calls that create, replace or examine it.
struct Placement {
  Fd dir;
  std::string name;
};

class DirHandle {
 public:
  /// Opens `path` (which must not itself be a symbolic link: ELOOP) as a
  /// directory handle (ENOTDIR for anything else). Only search permission on
  /// the directory is needed. With Links::kBeneath, `path` should be absolute
  /// and free of links, as absolute links are judged against it.
  [[nodiscard]] static Result<DirHandle> Open(const std::string& path, Links links = Links::kRefused);

  /// The mode the handle was opened with, and the path it was opened at.
  [[nodiscard]] Links links() const { return links_; }
  [[nodiscard]] const std::string& path() const { return path_; }

  /// The metadata of the directory the handle refers to.
  [[nodiscard]] Result<FileInfo> Info() const;
  /// The metadata of `relative` beneath the directory without following a link
  /// in its last component. ENOENT when it does not exist.
  [[nodiscard]] Result<FileInfo> Lookup(std::string_view relative) const;
  /// Opens `relative` for reading, never following a link on any component and
  /// never resolving outside the directory. Non-blocking, so a FIFO or device
  /// cannot stall the open; no controlling terminal is acquired. EISDIR for ".".
  /// With Links::kBeneath, links are followed beneath the directory.
  [[nodiscard]] Result<ReadOnlyFile> OpenFile(std::string_view relative) const;
  /// Opens `relative` with the open(2) `flags` (O_CLOEXEC and O_NOCTTY are
  /// added; O_NOFOLLOW keeps its meaning for the last component), resolved as
  /// the mode says; "." is the directory itself. Uses openat2 where the kernel
  /// has it, else a walk of one component at a time that is just as strict.
  /// Creating (O_CREAT) is for the *at() calls on a Placement instead.
  [[nodiscard]] Result<Fd> OpenAt(std::string_view relative, int flags) const;
  /// The directory holding `relative`'s last component and that component's
  /// name. With `follow_last`, a link there is followed to the end of its
  /// chain (40 links at most: ELOOP), so what is placed is the file a write
  /// through the link would change; a dangling link places its target. With
  /// `make_dirs`, missing directories on the way are created with that mode.
  /// EISDIR when the last component is "." or "..". Not for Links::kRefused.
  [[nodiscard]] Result<Placement> Locate(std::string_view relative, bool follow_last,
                                         std::optional<unsigned> make_dirs = std::nullopt) const;
  /// Creates the directory `relative` with `mode` (its parents looked up as
  /// above). EEXIST when anything, a link included, is there already.
  [[nodiscard]] Result<void> MakeDirectory(std::string_view relative, unsigned mode) const;
  /// Creates `relative` as a new, empty file open for writing. EEXIST when
  /// anything is there already: a link planted at the name is never followed.
  [[nodiscard]] Result<Fd> CreateFile(std::string_view relative, unsigned mode) const;
  /// Removes the file (not a directory) `relative`; a link is removed, not followed.
  [[nodiscard]] Result<void> RemoveFile(std::string_view relative) const;

 private:
  DirHandle(Fd fd, Links links, std::string path) : fd_(std::move(fd)), links_(links), path_(std::move(path)) {}
  [[nodiscard]] Result<Fd> OpenDirectory(const std::string& relative, std::optional<unsigned> make_dirs) const;
  friend Result<ReadOnlyFile> detail::OpenBeneathByComponents(const DirHandle&, std::string_view);
  friend Result<Fd> detail::WalkBeneath(const DirHandle&, std::string_view, int);
  Fd fd_;
  Links links_ = Links::kRefused;
  std::string path_;
};

namespace detail {
/// The fallback that OpenFile uses on kernels without openat2: each directory
/// component opened in turn with O_NOFOLLOW. Exposed so tests can run it on
/// kernels that do have openat2.
[[nodiscard]] Result<ReadOnlyFile> OpenBeneathByComponents(const DirHandle& dir, std::string_view relative);
/// The fallback of Links::kBeneath: links followed in user space, one
/// component at a time, each opened with O_NOFOLLOW relative to a directory
/// already held, ".." taken back along the directories walked. Used where
/// openat2 is missing, and where it refuses an absolute link that the rules
/// above accept. Exposed so tests can run it directly.
[[nodiscard]] Result<Fd> WalkBeneath(const DirHandle& dir, std::string_view relative, int flags);
}  // namespace detail

}  // namespace pelk::platform
