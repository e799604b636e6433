#pragma once
// Internal to pelk_skills: opening skill files and reading their frontmatter.

#include <functional>
#include <memory>
#include <optional>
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
class HandleCache {
 public:
  [[nodiscard]] Result<std::shared_ptr<const platform::DirHandle>> Open(const std::string& root);

 private:
  std::string root_;
  std::shared_ptr<const platform::DirHandle> handle_;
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
