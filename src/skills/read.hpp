#pragma once
// Internal to pelk_skills: opening skill files and reading their frontmatter.

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "errdefs/errdefs.hpp"
#include "platform/dirhandle.hpp"
#include "skills/skills.hpp"

namespace pelk::skills::detail {

inline constexpr std::size_t kFrontmatterLimit = 65'536;
inline constexpr std::size_t kSkillFileLimit = 2'097'152;

/// The workspace handles opened while reading several files (discovery, an
/// install): one per workspace root instead of one per file.
/// The directories on the way that were examined already are remembered
/// too: every open still goes through a held handle that no link or ".."
/// leads out of, so a directory swapped after its examination cannot
/// redirect a read; the examination only names the problem.
class HandleCache {
 public:
  /// The workspace `root`, held open.
  [[nodiscard]] Result<std::shared_ptr<const platform::DirHandle>> Open(const std::string& root);
  /// The directory `relative` below the workspace `root`, held open as a
  /// handle of its own once it is known to be the directory the workspace
  /// handle reaches there (so lookups below it need not walk from the root).
  [[nodiscard]] Result<std::shared_ptr<const platform::DirHandle>> OpenBelow(const std::string& root,
                                                                             const std::string& relative);
  /// Whether `relative` (below the workspace root) was examined as a directory.
  [[nodiscard]] bool Examined(const std::string& relative) const { return examined_.contains(relative); }
  void MarkExamined(std::string relative) { examined_.insert(std::move(relative)); }

 private:
  std::string root_;
  std::shared_ptr<const platform::DirHandle> handle_;
  std::string below_;
  std::shared_ptr<const platform::DirHandle> below_handle_;
  std::set<std::string, std::less<>> examined_;
};

/// Opens the absolute `path` as a regular file: beneath its workspace when
/// it lies under ".pelk/skills", else without following a link and checked
/// against what was examined. `seen` receives the open file's metadata.
[[nodiscard]] Result<platform::ReadOnlyFile> OpenRegular(const std::string& path, platform::FileInfo* seen = nullptr,
                                                         HandleCache* cache = nullptr);

/// Lines of a byte source with a bound on each line (the line feed counted).
class LineReader {
 public:
  /// `more` yields the next piece of input; an empty piece ends it.
  explicit LineReader(std::function<Result<std::string>()> more) : more_(std::move(more)) {}
  enum class Status { kLine, kEnd, kTooLong };
  /// The next line with its line feed (none on the last line of an input that
  /// lacks one), kEnd at the end, kTooLong when it would pass `limit` bytes.
  [[nodiscard]] Result<Status> Next(std::size_t limit, std::string& line);
  /// What follows the lines read so far, up to the end of the input.
  [[nodiscard]] Result<std::string> Rest();

 private:
  std::function<Result<std::string>()> more_;
  std::string buf_;
  std::size_t pos_ = 0;
  bool end_ = false;
};

/// Reads the frontmatter (the lines between the two "---" markers, each
/// ending in one line feed); `reader` is left at the first body line.
[[nodiscard]] Result<std::string> ReadFrontmatter(LineReader& reader, const std::string& path);

/// Decodes and validates a frontmatter into a skill at the absolute `path`.
[[nodiscard]] Result<Skill> DecodeSkill(std::string_view frontmatter, const std::string& path, Source source);

/// `path` made absolute and cleaned; nullopt when the working directory is unknown.
[[nodiscard]] std::optional<std::string> Absolute(std::string_view path);

}  // namespace pelk::skills::detail
