// Opening skill files and reading, decoding and validating their frontmatter.

#include "skills/read.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include "i18n/gofmt.hpp"
#include "i18n/i18n.hpp"
#include "i18n/utf8.hpp"
#include "platform/paths.hpp"

namespace pelk::skills::detail {
namespace {

namespace codes = errdefs::codes;
using platform::FileInfo;
using platform::FileType;

Error Invalid(std::string_view key, const std::string& path) {
  return errdefs::New(codes::kSkillInvalid, T(key, path));
}
Error ReadFailed(const std::string& path, Error cause) {
  return errdefs::Wrap(codes::kSkillRead, T("skills.read_failed", path), std::move(cause));
}

// Brings an lstat result into the form that open files report, so that SameFile can compare the
// two.
FileInfo InfoOf(const struct stat& st) {
  FileType type = FileType::kOther;
  if (S_ISREG(st.st_mode)) type = FileType::kRegular;
  if (S_ISDIR(st.st_mode)) type = FileType::kDirectory;
  if (S_ISLNK(st.st_mode)) type = FileType::kSymlink;
  if (S_ISFIFO(st.st_mode)) type = FileType::kFifo;
  return FileInfo{.type = type,
                  .device = st.st_dev,
                  .inode = st.st_ino,
                  .size = st.st_size,
                  .mtime_sec = st.st_mtim.tv_sec,
                  .mtime_nsec = st.st_mtim.tv_nsec};
}

// The workspace root and the part below it of a path under ".pelk/skills"
// (the last such pair of components, never at the very start).
std::optional<std::pair<std::string, std::string>> SplitProjectPath(const std::string& path) {
  constexpr std::string_view kMark = "/.pelk/skills/";
  // "/w/.pelk/skills/foo/SKILL.md" splits into "/w" and ".pelk/skills/foo/SKILL.md". A match at
  // the very start would leave an empty root, so such a path is opened the ordinary way.
  const std::size_t at = path.rfind(kMark);
  if (at == std::string::npos || at == 0) return std::nullopt;
  return std::pair{path.substr(0, at), path.substr(at + 1)};
}

// Walks down from the workspace root through directory handles instead of trusting the full path
// at once. Without a cache a local one is used, so the steps are the same but nothing is kept
// after the call.
Result<platform::ReadOnlyFile> OpenProjectRegular(const std::string& root, const std::string& relative, FileInfo* seen,
                                                  HandleCache* cache) {
  HandleCache local;
  HandleCache& held = cache != nullptr ? *cache : local;
  auto handle = held.Open(root);
  if (!handle) return std::unexpected(ReadFailed(root + "/" + relative, std::move(handle).error()));
  // Each directory on the way, then the file, examined without following
  // links: ".pelk" and "skills" through the workspace handle, the rest
  // through a handle on the skills directory itself.
  std::string sofar;
  // For a skill "foo" the parts are ".pelk", "skills", "foo" and "SKILL.md". The first two are
  // certain, because SplitProjectPath matched them.
  const std::vector<std::string_view> parts = platform::PathComponents(relative);
  std::shared_ptr<const platform::DirHandle> dir = *handle;
  std::string below;  // `relative` as `dir` sees it
  // Stops before the last part, which is the file. `sofar` counts from the workspace root and
  // serves as the cache key and in messages; `here` is the same place as seen from `dir`.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    sofar += (sofar.empty() ? "" : "/") + std::string(parts[i]);
    const std::string here = below.empty() ? std::string(parts[i]) : below + "/" + std::string(parts[i]);
    // With a shared cache, a directory that passed once is not looked up again for the next skill;
    // one that failed is not marked and gets looked up anew.
    if (!held.Examined(sofar)) {
      auto info = dir->Lookup(here);
      if (!info) return std::unexpected(ReadFailed(root + "/" + sofar, std::move(info).error()));
      if (info->type != FileType::kDirectory) {
        return std::unexpected(Invalid("skills.symlink_rejected", root + "/" + sofar));
      }
      held.MarkExamined(sofar);
    }
    below = here;
    // Index 1 is "skills". From here on names are relative to that directory, so `below` starts
    // again empty and the file is later looked up as "foo/SKILL.md".
    if (i == 1) {
      auto skills = held.OpenBelow(root, sofar);
      if (!skills) return std::unexpected(ReadFailed(root + "/" + sofar, std::move(skills).error()));
      dir = std::move(*skills);
      below.clear();
    }
  }
  const std::string name = below.empty() ? std::string(parts.back()) : below + "/" + std::string(parts.back());
  const std::string display = root + "/" + relative;
  auto before = dir->Lookup(name);
  if (!before) return std::unexpected(ReadFailed(display, std::move(before).error()));
  if (before->type == FileType::kSymlink) return std::unexpected(Invalid("skills.symlink_rejected", display));
  if (before->type != FileType::kRegular) return std::unexpected(Invalid("skills.special_file_rejected", display));
  auto file = dir->OpenFile(name);
  if (!file) return std::unexpected(Invalid("skills.source_invalid", display));
  auto opened = file->Info();
  // The name is looked up before and after the open, and both results must be the same file as the
  // one opened. A file exchanged at either moment is refused.
  auto after = dir->Lookup(name);
  if (!opened || !after || opened->type != FileType::kRegular || after->type == FileType::kSymlink ||
      !opened->SameFile(*before) || !after->SameFile(*before)) {
    return std::unexpected(Invalid("skills.source_invalid", display));
  }
  if (seen != nullptr) *seen = *opened;
  return std::move(*file);
}

std::size_t CodePoints(std::string_view s) {
  std::size_t n = 0;
  while (!s.empty()) {
    s.remove_prefix(i18n::DecodeOne(s).len);
    ++n;
  }
  return n;
}

// Covers 0x00 to 0x1F, which includes tab and newline, and 0x7F to 0x9F. Bytes that are not valid
// UTF-8 do not count as control characters.
bool HasControl(std::string_view s) {
  while (!s.empty()) {
    const i18n::Decoded d = i18n::DecodeOne(s);
    if (d.valid && (d.cp <= 0x1f || (d.cp >= 0x7f && d.cp <= 0x9f))) return true;
    s.remove_prefix(d.len);
  }
  return false;
}

std::string Trimmed(std::string_view s) { return std::string(i18n::TrimUnicodeSpace(s)); }

// A key with no value reads as an empty string, the same as a key left out. Other kinds are
// refused, not converted.
Result<std::string> StringField(const yaml::Value& v, std::string_view key) {
  if (v.kind == yaml::Kind::kNull) return std::string();
  if (v.kind != yaml::Kind::kString) return std::unexpected(errdefs::Plain(std::string(key) + " must be a string"));
  return v.text;
}

Result<bool> BoolField(const yaml::Value& v, std::string_view key) {
  if (v.kind == yaml::Kind::kNull) return false;
  if (v.kind != yaml::Kind::kBool) return std::unexpected(errdefs::Plain(std::string(key) + " must be a boolean"));
  return v.boolean;
}

// The allowed-tools value: a list of strings or one string split at blanks
// and commas outside parentheses; every entry a valid pattern.
Result<std::vector<std::string>> AllowedTools(const yaml::Value& v) {
  std::vector<std::string> entries;
  // Aliases are refused whatever they point to, here for the whole value and below for single
  // entries.
  if (v.alias || v.kind == yaml::Kind::kMapping) {
    return std::unexpected(errdefs::Plain("allowed-tools must be a string or a list of strings"));
  }
  if (v.kind == yaml::Kind::kSequence) {
    for (const yaml::Value& item : v.items) {
      // Scalars other than strings, such as numbers, pass and are taken by their text, which is
      // looser than StringField.
      if (!item.IsScalar() || item.kind == yaml::Kind::kNull || item.alias) {
        return std::unexpected(errdefs::Plain("allowed-tools entries must be strings"));
      }
      std::string entry = Trimmed(item.text);
      if (entry.empty()) return std::unexpected(errdefs::Plain("allowed-tools entries cannot be empty"));
      entries.push_back(std::move(entry));
    }
  } else if (v.kind == yaml::Kind::kNull) {
    return std::unexpected(errdefs::Plain("allowed-tools cannot be null"));
  } else {
    entries = toolscope::SplitAllowedTools(v.text);
  }
  // Runs over both forms, so entries from a list and from a split string meet the same rules. The
  // first bad one fails the whole value.
  for (const std::string& entry : entries) {
    if (auto problem = toolscope::ValidateAllowedTool(entry)) return std::unexpected(errdefs::Plain(*problem));
  }
  return toolscope::UniqueStrings(entries);
}

// The values as the frontmatter gives them, before trimming and before the rules of DecodeSkill.
// `has_allowed_tools` records that the key was present, which an empty list cannot show.
struct Fields {
  std::string name, description, license, compatibility, context;
  std::vector<std::string> allowed_tools;
  bool has_allowed_tools = false;
  std::vector<std::pair<std::string, yaml::Value>> metadata;
  bool subagent = false;
};

// Stops at the first bad value. An unknown key is an error too, so a misspelt "allowed-tool" is
// reported and does not silently leave the skill unrestricted.
Result<Fields> DecodeFields(std::string_view frontmatter) {
  PELK_ASSIGN_OR_RETURN(yaml::Value doc, yaml::ParseFrontmatterMapping(frontmatter));
  Fields f;
  for (auto& [key, value] : doc.entries) {
    if (key == "name") {
      PELK_ASSIGN_OR_RETURN(f.name, StringField(value, key));
    } else if (key == "description") {
      PELK_ASSIGN_OR_RETURN(f.description, StringField(value, key));
    } else if (key == "license") {
      PELK_ASSIGN_OR_RETURN(f.license, StringField(value, key));
    } else if (key == "compatibility") {
      PELK_ASSIGN_OR_RETURN(f.compatibility, StringField(value, key));
    } else if (key == "context") {
      PELK_ASSIGN_OR_RETURN(f.context, StringField(value, key));
    } else if (key == "allowed-tools") {
      // Set for an empty list as well: "allowed-tools: []" means no tools, while a missing key
      // means no restriction.
      f.has_allowed_tools = true;
      PELK_ASSIGN_OR_RETURN(f.allowed_tools, AllowedTools(value));
    } else if (key == "metadata") {
      if (value.kind == yaml::Kind::kMapping) {
        f.metadata = std::move(value.entries);
      } else if (value.kind != yaml::Kind::kNull) {
        return std::unexpected(errdefs::Plain("metadata must be a mapping"));
      }
    } else if (key == "subagent" || key == "run-in-subagent") {
      PELK_ASSIGN_OR_RETURN(bool on, BoolField(value, key));
      // The two spellings are combined: one true value is enough, and a false under the other key
      // does not undo it.
      f.subagent = f.subagent || on;
    } else {
      return std::unexpected(errdefs::Plain("unknown frontmatter key " + i18n::Quote(key)));
    }
  }
  return f;
}

}  // namespace

// Holds one root at a time. Another root clears the examined paths and the lower handle, which are
// relative to the old one. This happens after the new root has opened, so a failed open leaves the
// cache as it was. Callers share the handle and can keep it past such a change.
Result<std::shared_ptr<const platform::DirHandle>> HandleCache::Open(const std::string& root) {
  if (handle_ && root_ == root) return handle_;
  PELK_ASSIGN_OR_RETURN(platform::DirHandle dir, platform::DirHandle::Open(root, platform::Links::kRefused));
  root_ = root;
  handle_ = std::make_shared<const platform::DirHandle>(std::move(dir));
  examined_.clear();
  below_.clear();
  below_handle_.reset();
  return handle_;
}

Result<std::shared_ptr<const platform::DirHandle>> HandleCache::OpenBelow(const std::string& root,
                                                                          const std::string& relative) {
  // Must come before the look at `below_handle_`, because a change of root clears it.
  PELK_ASSIGN_OR_RETURN(std::shared_ptr<const platform::DirHandle> top, Open(root));
  if (below_handle_ && below_ == relative) return below_handle_;
  // Opened by its path, then held only when it is the very directory the
  // confined workspace handle reaches: a link swapped in on the way would
  // show as another directory.
  PELK_ASSIGN_OR_RETURN(platform::DirHandle dir,
                        platform::DirHandle::Open(root + "/" + relative, platform::Links::kRefused));
  PELK_ASSIGN_OR_RETURN(FileInfo held, dir.Info());
  PELK_ASSIGN_OR_RETURN(FileInfo reached, top->Lookup(relative));
  if (reached.type != FileType::kDirectory || !held.SameFile(reached)) {
    // ELOOP is the system's error for an unwanted symbolic link, so the caller can treat this as
    // an ordinary open failure. Nothing has been stored in the cache yet.
    return std::unexpected(errdefs::FromErrno(root + "/" + relative, ELOOP));
  }
  below_ = relative;
  below_handle_ = std::make_shared<const platform::DirHandle>(std::move(dir));
  return below_handle_;
}

// Empty when the path is relative and the current directory cannot be found out; an absolute path
// does not need it.
std::optional<std::string> Absolute(std::string_view path) {
  if (path.starts_with('/')) return platform::CleanPath(path);
  auto cwd = platform::CurrentDirectory();
  if (!cwd) return std::nullopt;
  return platform::CleanPath(*cwd + "/" + std::string(path));
}

// Paths below a ".pelk/skills" go through the directory handles, so links on the way are refused
// too. For other paths just the last component is examined, and `cache` is not used. `seen` may be
// null and is filled in on success alone.
Result<platform::ReadOnlyFile> OpenRegular(const std::string& path, FileInfo* seen, HandleCache* cache) {
  if (auto project = SplitProjectPath(path)) return OpenProjectRegular(project->first, project->second, seen, cache);
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(ReadFailed(path, errdefs::FromErrno(path, errno)));
  const FileInfo before = InfoOf(st);
  if (before.type == FileType::kSymlink) return std::unexpected(Invalid("skills.symlink_rejected", path));
  if (before.type != FileType::kRegular) return std::unexpected(Invalid("skills.special_file_rejected", path));
  // O_NOFOLLOW refuses a link put in place since the lstat. O_NONBLOCK keeps the open from waiting
  // for a writer if a FIFO has taken the file's place, and the type test below then rejects it.
  platform::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) return std::unexpected(ReadFailed(path, errdefs::FromErrno(path, errno)));
  platform::ReadOnlyFile file(std::move(fd));
  auto opened = file.Info();
  if (!opened) return std::unexpected(ReadFailed(path, std::move(opened).error()));
  if (opened->type != FileType::kRegular || !opened->SameFile(before)) {
    return std::unexpected(Invalid("skills.source_invalid", path));
  }
  if (seen != nullptr) *seen = *opened;
  return file;
}

// The line handed out keeps its newline, and `limit` counts it: "---\n" fits a limit of 4 but not
// of 3. Last text without a newline is still a line. On kTooLong nothing is consumed and `line` is
// left alone.
Result<LineReader::Status> LineReader::Next(std::size_t limit, std::string& line) {
  for (;;) {
    const std::size_t newline = buf_.find('\n', pos_);
    if (newline != std::string::npos) {
      if (newline + 1 - pos_ > limit) return Status::kTooLong;
      line.assign(buf_, pos_, newline + 1 - pos_);
      pos_ = newline + 1;
      return Status::kLine;
    }
    // Checked before more is read, so a file without newlines cannot fill memory: about one limit
    // and one piece are held at most.
    if (buf_.size() - pos_ > limit) return Status::kTooLong;
    if (end_) {
      if (pos_ == buf_.size()) return Status::kEnd;
      line.assign(buf_, pos_);
      pos_ = buf_.size();
      return Status::kLine;
    }
    PELK_ASSIGN_OR_RETURN(std::string piece, more_());
    // The end is noted and the loop goes round once more, so that text still in the buffer comes
    // out as the last line before kEnd.
    if (piece.empty()) {
      end_ = true;
      continue;
    }
    // Drops the lines already handed out, which keeps the buffer from growing with the file.
    buf_.erase(0, pos_);
    pos_ = 0;
    buf_ += piece;
  }
}

// Starts with what is buffered behind the last line, then reads to the end. It sets no limit of
// its own; Invoke bounds the size before it gets here.
Result<std::string> LineReader::Rest() {
  std::string out = buf_.substr(pos_);
  pos_ = buf_.size();
  while (!end_) {
    PELK_ASSIGN_OR_RETURN(std::string piece, more_());
    if (piece.empty()) end_ = true;
    out += piece;
  }
  return out;
}

// Returns the lines between the two "---" lines, without the markers and with each line ending in
// a plain newline. The reader is left at the first byte of the body.
Result<std::string> ReadFrontmatter(LineReader& reader, const std::string& path) {
  auto strip = [](std::string& s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  };
  std::string line;
  auto first = reader.Next(kFrontmatterLimit, line);
  if (!first) return std::unexpected(ReadFailed(path, std::move(first).error()));
  if (*first == LineReader::Status::kTooLong) return std::unexpected(Invalid("skills.frontmatter_too_large", path));
  if (*first == LineReader::Status::kEnd) return std::unexpected(Invalid("skills.frontmatter_required", path));
  // A UTF-8 byte order mark would keep the first line from equaling "---". Line ends are stripped
  // next, so files with "\r\n" are accepted; other trailing blanks are not.
  if (line.starts_with("\xEF\xBB\xBF")) line.erase(0, 3);
  strip(line);
  if (line != "---") return std::unexpected(Invalid("skills.frontmatter_required", path));
  std::string frontmatter;
  for (;;) {
    // The room shrinks with the text collected, so many short lines meet the same limit as one
    // long line. It cannot wrap below zero, since the loop returns once the limit is reached.
    auto next = reader.Next(kFrontmatterLimit - frontmatter.size(), line);
    if (!next) return std::unexpected(ReadFailed(path, std::move(next).error()));
    if (*next == LineReader::Status::kTooLong) return std::unexpected(Invalid("skills.frontmatter_too_large", path));
    if (*next == LineReader::Status::kEnd) return std::unexpected(Invalid("skills.frontmatter_unclosed", path));
    strip(line);
    if (line == "---") return frontmatter;
    frontmatter += line;
    frontmatter += '\n';
    if (frontmatter.size() >= kFrontmatterLimit) return std::unexpected(Invalid("skills.frontmatter_too_large", path));
  }
}

// Trims the texts first, then applies the rules one by one and returns the first that fails.
// `path` must be absolute, since the directory's name is taken from it.
Result<Skill> DecodeSkill(std::string_view frontmatter, const std::string& path, Source source) {
  auto decoded = DecodeFields(frontmatter);
  if (!decoded) {
    return std::unexpected(
        errdefs::Wrap(codes::kSkillInvalid, T("skills.frontmatter_invalid", path), std::move(decoded).error()));
  }
  Fields& f = *decoded;
  Skill s;
  s.name = Trimmed(f.name);
  s.description = Trimmed(f.description);
  s.license = Trimmed(f.license);
  s.compatibility = Trimmed(f.compatibility);
  const std::string context = i18n::ToLowerASCII(Trimmed(f.context));
  const std::string dir = platform::DirName(path);
  const std::string dir_name = dir.substr(dir.rfind('/') + 1);
  if (s.name.empty()) return std::unexpected(Invalid("skills.name_required", path));
  if (!ValidName(s.name)) {
    return std::unexpected(errdefs::New(codes::kSkillInvalid, T("skills.name_invalid", path, s.name)));
  }
  // For ".../foo/SKILL.md" the name has to be "foo". Two skills in one root thus cannot share a
  // name, and an installed skill is found again by its name.
  if (s.name != dir_name) {
    return std::unexpected(errdefs::New(codes::kSkillInvalid, T("skills.name_mismatch", path, s.name, dir_name)));
  }
  if (s.description.empty()) return std::unexpected(Invalid("skills.description_required", path));
  // Lengths count code points, not bytes: 1024 two-byte letters pass though they take 2048 bytes.
  // Newlines are control characters, so a description stays on one line in the listings.
  if (HasControl(s.description) || CodePoints(s.description) > 1024) {
    return std::unexpected(Invalid("skills.description_invalid", path));
  }
  if (CodePoints(s.compatibility) > 500) return std::unexpected(Invalid("skills.compatibility_invalid", path));
  if (!context.empty() && context != "fork" && context != "subagent") {
    return std::unexpected(Invalid("skills.context_invalid", path));
  }
  s.allowed_tools = std::move(f.allowed_tools);
  s.has_allowed_tools = f.has_allowed_tools;
  s.metadata = std::move(f.metadata);
  bool metadata_subagent = false;
  // A true boolean alone counts here; any other value under this key is kept as metadata and
  // raises no error.
  for (const auto& [key, value] : s.metadata) {
    if (key == "subagent" && value.kind == yaml::Kind::kBool && value.boolean) metadata_subagent = true;
  }
  // Any of the three ways is enough. After the test above a context that is not empty is "fork" or
  // "subagent", and both mean the same.
  s.subagent = f.subagent || !context.empty() || metadata_subagent;
  s.dir = dir;
  s.path = path;
  s.source = source;
  return s;
}

}  // namespace pelk::skills::detail
