#include "tools/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "i18n/i18n.hpp"
#include "platform/fd.hpp"
#include "platform/files.hpp"
#include "tools/git_metadata.hpp"

namespace pelk::tools {
namespace {

constexpr std::int64_t kReadLimit = 393216;  // whole-file reads and the ranged cap alike
constexpr std::size_t kListLimit = 500;
constexpr mode_t kNewFileMode = 0644;
constexpr mode_t kDirMode = 0755;
constexpr std::size_t kChunk = std::size_t{64} * 1024;
constexpr std::string_view kTempPrefix = ".pelk-write-";

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

Error NotFound(std::string_view display, Error cause) {
  return errdefs::Wrap(errdefs::codes::kNotFound, T("tools.not_found", display), std::move(cause));
}

Error WriteFailed(std::string_view display, Error cause) {
  return errdefs::Wrap(errdefs::codes::kWriteFailed, T("tools.write_failed", display), std::move(cause));
}

Error Outside(std::string_view as_given) {
  return errdefs::New(errdefs::codes::kOutsideWorkspace, T("tools.outside_workspace", as_given));
}

Error Cancelled() {
  return errdefs::Wrap(errdefs::codes::kInterrupted, T("api.interrupted"),
                       errdefs::Plain("read cancelled", errdefs::kind::kCancelled));
}

Error NotRegular(const std::string& path, mode_t mode) {
  if (S_ISDIR(mode)) return errdefs::FromErrno(path, EISDIR);
  return errdefs::Plain(path + ": not a regular file");
}

Error MissingArg(std::string_view key) { return errdefs::New(errdefs::codes::kBadArgs, T("tools.missing_arg", key)); }

// Lines are the pieces between LF characters, so the empty text is one line.
std::int64_t CountLines(std::string_view text) {
  return static_cast<std::int64_t>(std::count(text.begin(), text.end(), '\n')) + 1;
}

// A failure of a confined open or lookup. A path that leads out of the
// workspace by the time it is opened (a directory swapped for a link after
// Resolve) is refused as Resolve refuses it; anything else goes to `on_error`.
Error OpenFailed(std::string_view as_given, std::string_view display, Error cause,
                 Error (*on_error)(std::string_view, Error)) {
  if (cause.errnum == EXDEV) return Outside(as_given);
  return on_error(display, std::move(cause));
}

// Checks that `st` (just filled for `display`) is a regular file.
pelk::Result<void> Regular(const std::string& display, const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return std::unexpected(NotRegular(display, st.st_mode));
  return {};
}

// Opens a regular file for reading, inside the workspace. The metadata is
// checked first on a descriptor that cannot read (O_PATH), so a device never
// sees a real open, and again on the real one in case the name was swapped in
// between; O_NONBLOCK keeps a FIFO from waiting for a writer.
pelk::Result<platform::Fd> OpenRegular(const Workspace& ws, const std::string& path, const std::string& display,
                                       struct stat& st) {
  PELK_ASSIGN_OR_RETURN(platform::Fd probe, ws.Open(path, O_PATH));
  if (::fstat(probe.get(), &st) != 0) return std::unexpected(errdefs::FromErrno(display, errno));
  PELK_TRY(Regular(display, st));
  PELK_ASSIGN_OR_RETURN(platform::Fd fd, ws.Open(path, O_RDONLY | O_NONBLOCK));
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(errdefs::FromErrno(display, errno));
  PELK_TRY(Regular(display, st));
  return fd;
}

// The same for the entry `place` names, never following a link there.
pelk::Result<platform::Fd> OpenRegularAt(const platform::Placement& place, const std::string& display,
                                         struct stat& st) {
  if (::fstatat(place.dir.get(), place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(errdefs::FromErrno(display, errno));
  }
  PELK_TRY(Regular(display, st));
  platform::Fd fd(
      ::openat(place.dir.get(), place.name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::unexpected(errdefs::FromErrno(display, errno));
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(errdefs::FromErrno(display, errno));
  PELK_TRY(Regular(display, st));
  return fd;
}

// A failed read as the tools report it: cancellation as an interruption, any
// other failure naming the file.
Error ReadFailed(const std::string& path, const Error& e) {
  if (errdefs::HasKind(e, errdefs::kind::kCancelled)) return Cancelled();
  return errdefs::FromErrno(path, e.errnum);
}

// Feeds the file to `sink` in chunks until the end, checking `stop` between them.
template <typename Sink>
pelk::Result<void> ReadChunks(int fd, const std::string& path, std::stop_token stop, Sink&& sink) {
  std::string chunk;
  for (;;) {
    chunk.clear();
    if (auto read = platform::ReadBoundedInto(fd, kChunk, chunk, stop); !read) {
      return std::unexpected(ReadFailed(path, read.error()));
    }
    if (chunk.empty()) return {};
    sink(std::string_view(chunk));
  }
}

pelk::Result<std::string> ReadWhole(int fd, const std::string& path, std::stop_token stop) {
  auto data = platform::ReadBounded(fd, std::numeric_limits<std::size_t>::max(), std::move(stop));
  if (!data) return std::unexpected(ReadFailed(path, data.error()));
  return data;
}

// Lines [first, end) of a stream, kept to the read cap, while every line is
// counted; `end` is INT64_MAX for "to the end of the file".
class LineRange {
 public:
  LineRange(std::int64_t first, std::int64_t end) : first_(first), end_(end) {}

  void Feed(std::string_view chunk) {
    std::size_t pos = 0;
    while (pos < chunk.size()) {
      const void* lf = std::memchr(chunk.data() + pos, '\n', chunk.size() - pos);
      std::size_t next = lf ? static_cast<const char*>(lf) - chunk.data() + 1 : chunk.size();
      if (line_ >= first_ && line_ < end_) Keep(chunk.substr(pos, next - pos));
      if (lf) ++line_;
      pos = next;
    }
  }

  [[nodiscard]] std::int64_t Lines() const { return line_ + 1; }

  // The selected lines joined by LF, without the LF that ended the last one,
  // cut to the cap.
  [[nodiscard]] std::string Text() && {
    std::uint64_t length = selected_;
    // The line counter went past the last selected line only by reading its LF.
    if (length > 0 && end_ <= line_) --length;
    kept_.resize(std::min<std::uint64_t>(length, kReadLimit));
    return std::move(kept_);
  }

 private:
  void Keep(std::string_view piece) {
    selected_ += piece.size();
    // One byte beyond the cap, so that cutting off a final LF still leaves the cap full.
    std::size_t room = static_cast<std::size_t>(kReadLimit) + 1 - kept_.size();
    kept_.append(piece.substr(0, std::min(room, piece.size())));
  }

  std::int64_t first_, end_;
  std::int64_t line_ = 0;       // index of the line being read
  std::uint64_t selected_ = 0;  // bytes of the selection, kept or not
  std::string kept_;
};

}  // namespace

pelk::Result<ToolOutput> ReadFile(const Workspace& ws, std::stop_token stop, const Args& args) {
  auto as_given = StringArg(args, "path");
  if (!as_given) return std::unexpected(std::move(as_given).error());
  auto path = ws.Resolve(*as_given);
  if (!path) return std::unexpected(std::move(path).error());
  const std::string display = ws.Rel(*path);

  struct stat st{};
  auto fd = OpenRegular(ws, *path, display, st);
  if (!fd) return std::unexpected(OpenFailed(*as_given, display, std::move(fd).error(), NotFound));

  const auto offset = args.Integer("offset");
  const auto limit = args.Integer("limit");

  if (!offset && !limit) {
    auto too_large = [&](std::int64_t size) {
      return errdefs::New(errdefs::codes::kTooLarge, T("tools.too_large", display, HumanSize(size)));
    };
    if (st.st_size > kReadLimit) return std::unexpected(too_large(st.st_size));
    // The size from the metadata may be wrong (files under /proc say 0) or
    // stale, so the limit holds for what is really read; past it the bytes are
    // only counted, for the message.
    std::string data;
    std::int64_t total = 0;
    auto read = ReadChunks(fd->get(), *path, stop, [&](std::string_view chunk) {
      total += static_cast<std::int64_t>(chunk.size());
      if (total <= kReadLimit) data.append(chunk);
    });
    if (!read) {
      if (errdefs::HasKind(read.error(), errdefs::kind::kCancelled)) return std::unexpected(std::move(read).error());
      return std::unexpected(NotFound(display, std::move(read).error()));
    }
    if (total > kReadLimit) return std::unexpected(too_large(total));
    const std::int64_t n = CountLines(data);
    return ToolOutput{i18n::Format("%s (%d lines)\n", display, n) + data, T("tools.read_lines", n)};
  }

  const std::int64_t first = offset && *offset >= 2 ? *offset - 1 : 0;
  std::int64_t end = std::numeric_limits<std::int64_t>::max();
  if (limit && *limit > 0 && *limit <= end - first) end = first + *limit;
  LineRange range(first, end);
  auto read = ReadChunks(fd->get(), *path, stop, [&](std::string_view chunk) { range.Feed(chunk); });
  if (!read) {
    if (errdefs::HasKind(read.error(), errdefs::kind::kCancelled)) return std::unexpected(std::move(read).error());
    return std::unexpected(NotFound(display, std::move(read).error()));
  }
  const std::int64_t n = range.Lines();
  const std::int64_t start = std::min(first, n);
  const std::int64_t stop_line = std::min(end, n);
  std::string content = i18n::Format("%s (lines %d-%d of %d)\n", display, start + 1, stop_line, n);
  content += std::move(range).Text();
  return ToolOutput{std::move(content), T("tools.read_lines", stop_line - start)};
}

pelk::Result<ToolOutput> WriteFile(const Workspace& ws, std::stop_token /*stop*/, const Args& args) {
  auto as_given = StringArg(args, "path");
  if (!as_given) return std::unexpected(std::move(as_given).error());
  auto content = args.String("content");
  if (!content) return std::unexpected(MissingArg("content"));
  auto path = ws.Resolve(*as_given);
  if (!path) return std::unexpected(std::move(path).error());
  const std::string display = ws.Rel(*path);
  // The link at the end of the path, if any, is followed so that its target
  // is replaced and the link kept; every step stays inside the workspace.
  auto place = ws.Locate(*path, /*follow_last=*/true, kDirMode);
  if (!place) return std::unexpected(OpenFailed(*as_given, display, std::move(place).error(), WriteFailed));

  mode_t mode = kNewFileMode;
  struct stat st{};
  const bool existed = ::fstatat(place->dir.get(), place->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (existed) {
    // Renaming over a FIFO or a device would swap it for a plain file, which
    // is not what writing to it means; a directory cannot be replaced at all.
    if (!S_ISREG(st.st_mode)) return std::unexpected(WriteFailed(display, NotRegular(display, st.st_mode)));
    mode = st.st_mode & 07777;
  }
  if (auto written = platform::WriteFileAtomicAt(place->dir.get(), place->name, *content, kTempPrefix, mode);
      !written) {
    return std::unexpected(WriteFailed(display, errdefs::FromErrno(display, written.error().errnum)));
  }
  const std::int64_t lines = CountLines(*content);
  return ToolOutput{i18n::Format("Wrote %s (%d bytes).", display, content->size()),
                    T(existed ? "tools.wrote_over" : "tools.wrote_new", display, lines)};
}

pelk::Result<ToolOutput> WriteFileUnasked(const Workspace& ws, const Args& args) {
  const std::string_view path = args.String("path").value_or(std::string_view{});
  if (WritesMetadata(ws, path)) {
    auto resolved = ws.Resolve(path);
    return std::unexpected(errdefs::New(errdefs::codes::kPermissionDenied,
                                        T("tools.metadata_unasked", resolved ? ws.Rel(*resolved) : std::string(path))));
  }
  return WriteFile(ws, {}, args);
}

pelk::Result<ToolOutput> EditFile(const Workspace& ws, std::stop_token stop, const Args& args) {
  auto as_given = StringArg(args, "path");
  if (!as_given) return std::unexpected(std::move(as_given).error());
  auto old_text = StringArg(args, "old_string");
  if (!old_text) return std::unexpected(std::move(old_text).error());
  auto new_text = args.String("new_string");
  if (!new_text) return std::unexpected(MissingArg("new_string"));
  const bool replace_all = args.Bool("replace_all").value_or(false);

  auto path = ws.Resolve(*as_given);
  if (!path) return std::unexpected(std::move(path).error());
  const std::string display = ws.Rel(*path);
  auto place = ws.Locate(*path, /*follow_last=*/true);
  if (!place) return std::unexpected(OpenFailed(*as_given, display, std::move(place).error(), NotFound));

  struct stat st{};
  auto fd = OpenRegularAt(*place, display, st);
  if (!fd) return std::unexpected(NotFound(display, std::move(fd).error()));
  auto text = ReadWhole(fd->get(), display, stop);
  if (!text) {
    if (errdefs::HasKind(text.error(), errdefs::kind::kCancelled)) return std::unexpected(std::move(text).error());
    return std::unexpected(NotFound(display, std::move(text).error()));
  }

  std::vector<std::size_t> at;
  for (std::size_t pos = text->find(*old_text); pos != std::string::npos;
       pos = text->find(*old_text, pos + old_text->size())) {
    at.push_back(pos);
  }
  if (at.empty()) {
    return std::unexpected(errdefs::New(errdefs::codes::kEditNoMatch, T("tools.edit_no_match", display)));
  }
  if (at.size() > 1 && !replace_all) {
    return std::unexpected(errdefs::New(errdefs::codes::kEditAmbiguous, T("tools.edit_ambiguous", at.size(), display)));
  }

  std::string edited;
  edited.reserve(text->size() + at.size() * new_text->size());
  std::size_t from = 0;
  for (std::size_t pos : at) {
    edited.append(*text, from, pos - from);
    edited.append(*new_text);
    from = pos + old_text->size();
  }
  edited.append(*text, from, std::string::npos);

  if (auto written =
          platform::WriteFileAtomicAt(place->dir.get(), place->name, edited, kTempPrefix, st.st_mode & 07777);
      !written) {
    return std::unexpected(WriteFailed(display, errdefs::FromErrno(display, written.error().errnum)));
  }
  return ToolOutput{i18n::Format("Edited %s (%d replacement(s)).", display, at.size()),
                    T("tools.edited", display, at.size())};
}

pelk::Result<ToolOutput> ListDir(const Workspace& ws, std::stop_token /*stop*/, const Args& args) {
  std::string_view as_given = args.String("path").value_or(std::string_view{});
  if (as_given.empty()) as_given = ".";
  auto path = ws.Resolve(as_given);
  if (!path) return std::unexpected(std::move(path).error());
  const std::string display = ws.Rel(*path);

  // O_DIRECTORY refuses a FIFO before it is opened; O_NONBLOCK is the second lock.
  auto fd = ws.Open(*path, O_RDONLY | O_DIRECTORY | O_NONBLOCK);
  if (!fd) return std::unexpected(OpenFailed(as_given, display, std::move(fd).error(), NotFound));
  DirHandle dir(::fdopendir(fd->get()));
  if (!dir) return std::unexpected(NotFound(display, errdefs::FromErrno(*path, errno)));
  (void)fd->release();  // the stream owns it now
  const int dfd = ::dirfd(dir.get());

  struct Entry {
    std::string name;
    bool is_dir;
  };
  std::vector<Entry> entries;
  for (;;) {
    errno = 0;
    const dirent* d = ::readdir(dir.get());
    if (d == nullptr) {
      if (errno != 0) return std::unexpected(NotFound(display, errdefs::FromErrno(*path, errno)));
      break;
    }
    std::string_view name = d->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = d->d_type == DT_DIR;
    if (d->d_type == DT_UNKNOWN) {
      struct stat st{};
      is_dir = ::fstatat(dfd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    entries.push_back({std::string(name), is_dir});
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.is_dir != b.is_dir) return a.is_dir;
    return a.name < b.name;  // char_traits<char> compares as unsigned bytes
  });

  std::string content;
  const std::size_t shown = std::min(entries.size(), kListLimit);
  for (std::size_t i = 0; i < shown; ++i) {
    if (i > 0) content += '\n';
    const Entry& e = entries[i];
    if (e.is_dir) {
      content += e.name + "/";
      continue;
    }
    struct stat st{};
    std::int64_t size = ::fstatat(dfd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? st.st_size : 0;
    content += i18n::Format("%s  %s", e.name, HumanSize(size));
  }
  if (entries.size() > kListLimit) content += i18n::Format("\n\u2026 %d more entries", entries.size() - kListLimit);
  return ToolOutput{std::move(content), T("tools.listed", entries.size())};
}

}  // namespace pelk::tools
