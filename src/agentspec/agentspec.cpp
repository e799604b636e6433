/*
 * Finds agent definitions, Markdown files with frontmatter under .pelk/agents in a workspace, and
 * turns them into a catalog. Catalog::Discover resolves the root, checks each directory on the way
 * down, parses the .md files and keeps only their metadata; a bad file is recorded as a problem
 * while the others still load. Catalog::Select later repeats the checks and reads the chosen file
 * again to obtain its instructions, and Narrow combines a definition's tool patterns with the
 * current scope. File access goes through a directory handle, with identity compared before and
 * after opening, so that a path swapped midway is refused.
 */
#include "agentspec/agentspec.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <optional>

#include "i18n/gofmt.hpp"
#include "i18n/utf8.hpp"
#include "platform/dirhandle.hpp"

namespace pelk::agentspec {
namespace {

constexpr std::string_view kRelativeDir = ".pelk/agents";

// The message reads "kind: path: detail", and the kind is also passed separately so that callers
// can branch on it without parsing text. The cause is kept because Absent needs the errno it
// carries.
Error Problem(std::string_view kind, std::string_view path, std::string detail,
              std::optional<Error> cause = std::nullopt) {
  Error e = errdefs::Plain(std::string(kind) + ": " + std::string(path) + ": " + detail, kind);
  if (cause) e.cause = std::make_shared<const Error>(std::move(*cause));
  return e;
}

std::unexpected<Error> Fail(std::string_view kind, std::string_view path, std::string detail,
                            std::optional<Error> cause = std::nullopt) {
  return std::unexpected(Problem(kind, path, std::move(detail), std::move(cause)));
}

std::unexpected<Error> ReadFailed(std::string_view path, Error cause) {
  // The message is copied before the call because cause is moved into the same argument list,
  // where evaluation order is not fixed.
  std::string detail = cause.message;
  return Fail(kind::kReadFailed, path, std::move(detail), std::move(cause));
}

std::string Join(const std::string& root, std::string_view relative) {
  return relative.empty() ? root : root + "/" + std::string(relative);
}

// Opens the workspace root and makes sure the handle, its "." and the path
// examined again all name the same real directory: a root swapped for a link
// while it was being opened is refused.
Result<platform::DirHandle> OpenStableRoot(const std::string& root) {
  struct stat before{};
  // lstat does not follow a final link, so a root that is itself a link fails the directory check
  // below instead of being resolved.
  if (::lstat(root.c_str(), &before) != 0) return ReadFailed(root, errdefs::FromErrno("lstat " + root, errno));
  if (!S_ISDIR(before.st_mode)) return Fail(kind::kInvalid, root, "expected a non-symlink directory");
  auto handle = platform::DirHandle::Open(root);
  if (!handle) return ReadFailed(root, std::move(handle).error());
  auto inside = handle->Info();
  struct stat after{};
  const bool examined = inside && ::lstat(root.c_str(), &after) == 0;
  // Device and inode together identify a directory. All three views must agree: the path before,
  // the open handle, and the path afterwards. If the path showed inode 10 and the handle shows 22,
  // the root was replaced in between. The examined test comes first because the later terms read
  // values that are only filled in when it holds.
  if (!examined || inside->type != platform::FileType::kDirectory || !S_ISDIR(after.st_mode) ||
      inside->device != before.st_dev || inside->inode != before.st_ino || after.st_dev != before.st_dev ||
      after.st_ino != before.st_ino) {
    return Fail(kind::kInvalid, root, "directory changed while opening");
  }
  return std::move(*handle);
}

// A directory beneath the root that must be real; a missing one keeps its
// errno in the cause, so callers can tell "absent".
Result<void> RequireDirectory(const platform::DirHandle& dir, const std::string& root, std::string_view relative) {
  auto info = dir.Lookup(relative);
  if (!info) return ReadFailed(Join(root, relative), std::move(info).error());
  // Something that exists but is not a directory is kInvalid, whereas a failed lookup is
  // kReadFailed. Discover depends on that difference, treating only an absent directory as an
  // empty catalog.
  if (info->type != platform::FileType::kDirectory) {
    return Fail(kind::kInvalid, Join(root, relative), "expected a non-symlink directory");
  }
  return {};
}

// Only ENOENT counts as absent; a permission failure, for example, stays an error.
bool Absent(const Error& e) { return errdefs::ErrnoOf(e) == ENOENT; }

// Reads one file through the handle, checking that what was opened is what
// was examined, and that it did not change while it was read.
Result<std::string> ReadRegularFileAt(const platform::DirHandle& dir, std::string_view relative,
                                      const std::string& path) {
  auto seen = dir.Lookup(relative);
  if (!seen) return ReadFailed(path, std::move(seen).error());
  // Type and size are checked before opening, so a FIFO, device or oversized file is turned away
  // without being opened.
  if (seen->type != platform::FileType::kRegular || seen->size > static_cast<std::int64_t>(kMaxFileBytes)) {
    return Fail(kind::kInvalid, path, "expected a bounded regular file");
  }
  auto file = dir.OpenFile(relative);
  if (!file) return ReadFailed(path, std::move(file).error());
  auto opened = file->Info();
  auto again = dir.Lookup(relative);
  // Both the open file and a second lookup of the name must match the first look. The former
  // catches a swap before the open, the latter one just after it.
  if (!opened || !again || !opened->Unchanged(*seen) || !again->Unchanged(*seen) ||
      opened->type != platform::FileType::kRegular) {
    return Fail(kind::kInvalid, path, "filesystem object changed while opening");
  }
  // Asking for one byte beyond the limit makes growth visible: a file of exactly kMaxFileBytes
  // passes, while one more byte trips the size check below.
  auto data = file->ReadUpTo(kMaxFileBytes + 1);
  if (!data) return ReadFailed(path, std::move(data).error());
  auto after = file->Info();
  if (data->size() > kMaxFileBytes || !after || !after->Unchanged(*seen)) {
    return Fail(kind::kInvalid, path, "file changed while reading");
  }
  // Validity is settled here for the whole file, before any splitting, which is why the body loop
  // in ParseAt doesn't test it again.
  if (!i18n::ValidUtf8(*data)) return Fail(kind::kInvalid, path, "file is not valid UTF-8");
  return std::move(*data);
}

// Covers the C0 range, DEL and the C1 range. Tab and newline are included, so a caller that
// accepts them must exempt them itself.
bool ControlChar(char32_t c) { return c <= 0x1f || (c >= 0x7f && c <= 0x9f); }

// Accepts 1 to 64 bytes of lowercase ASCII letters, digits and single inner hyphens: "code-review"
// passes; "-review", "code--review" and "Review" do not. Get relies on names being lowercase.
bool KebabName(std::string_view name) {
  if (name.empty() || name.size() > 64 || name.front() == '-' || name.back() == '-') return false;
  char prev = 0;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok || (c == '-' && prev == '-')) return false;
    prev = c;
  }
  return true;
}

// One parsed file. Discover keeps only meta, while Select needs both halves.
struct Parsed {
  Metadata meta;
  std::string body;
};

// The document split into frontmatter and body: line endings unified, an
// optional byte-order mark skipped, the first line exactly "---".
struct Split {
  std::string frontmatter, body;
};
Result<Split> SplitDocument(std::string text, const std::string& path) {
  if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
  std::string unified;
  unified.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // CRLF becomes one newline and so does a lone CR, so "a\r\nb\rc" turns into three lines. This
    // must precede the split, or a "---\r" line would not equal the delimiter.
    if (text[i] == '\r') {
      unified += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      unified += text[i];
    }
  }
  std::vector<std::string> lines = i18n::SplitLines(unified);
  if (lines.empty() || lines[0] != "---") return Fail(kind::kInvalid, path, "frontmatter must start with ---");
  std::size_t total = 0;
  Split out;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    // The first later line that is exactly "---" closes the frontmatter. Further "---" lines
    // belong to the body, where they can serve as Markdown rules.
    if (lines[i] == "---") {
      for (std::size_t j = i + 1; j < lines.size(); ++j) out.body += (j > i + 1 ? "\n" : "") + lines[j];
      return out;
    }
    // The extra 1 counts the newline that is appended to each frontmatter line.
    total += lines[i].size() + 1;
    if (total > kMaxFileBytes)
      return Fail(kind::kInvalid, path, i18n::Format("frontmatter exceeds %d bytes", kMaxFileBytes));
    out.frontmatter += lines[i] + "\n";
  }
  return Fail(kind::kInvalid, path, "frontmatter is not closed");
}

// Checks run from cheap to detailed: extension, file read, split, frontmatter, then the individual
// fields. The first failure is returned, so a file with several faults reports one at a time.
Result<Parsed> ParseAt(const platform::DirHandle& dir, const std::string& root, const std::string& file_name) {
  const std::string path = Join(root, std::string(kRelativeDir) + "/" + file_name);
  // The length test rejects a file called just ".md", whose stem would be empty.
  if (!file_name.ends_with(".md") || file_name.size() <= 3) {
    return Fail(kind::kInvalid, path, "agent definitions must use the .md extension");
  }
  auto text = ReadRegularFileAt(dir, std::string(kRelativeDir) + "/" + file_name, path);
  if (!text) return std::unexpected(std::move(text).error());
  auto split = SplitDocument(std::move(*text), path);
  if (!split) return std::unexpected(std::move(split).error());
  auto front = DecodeFrontmatter(split->frontmatter);
  if (!front) return Fail(kind::kInvalid, path, "invalid frontmatter: " + front.error().message, front.error());

  const std::string stem = file_name.substr(0, file_name.size() - 3);
  if (!KebabName(stem)) return Fail(kind::kInvalid, path, i18n::Format("filename %q must be kebab-case", stem));
  // The declared name is optional, but when present it must equal the filename stem after
  // trimming: review.md may say "review" or nothing. The catalog name is therefore the stem in
  // either case.
  if (front->name) {
    const std::string declared(i18n::TrimUnicodeSpace(*front->name));
    if (declared.empty()) return Fail(kind::kInvalid, path, "declared name cannot be empty");
    if (declared != stem) {
      return Fail(kind::kInvalid, path, i18n::Format("frontmatter name %q must match filename %q", declared, stem));
    }
  }
  // A missing description and a blank one end in the same error.
  const std::string description(i18n::TrimUnicodeSpace(front->description.value_or("")));
  if (description.empty()) return Fail(kind::kInvalid, path, "description is required");
  // The limit counts decoded characters, not bytes, so "é" counts as 1 although it takes 2 bytes.
  std::size_t chars = 0;
  bool clean = true;
  for (std::size_t i = 0; i < description.size();) {
    const i18n::Decoded d = i18n::DecodeOne(std::string_view(description).substr(i));
    // Newlines, tabs and the Unicode line and paragraph separators are refused because
    // PromptListing gives each agent a single line.
    if (!d.valid || ControlChar(d.cp) || d.cp == 0x2028 || d.cp == 0x2029) clean = false;
    ++chars;
    i += d.len;
  }
  if (!clean || chars > kMaxDescription) {
    return Fail(kind::kInvalid, path,
                i18n::Format("description must be one control-free line of at most %d characters", kMaxDescription));
  }
  const std::string body(i18n::TrimUnicodeSpace(split->body));
  if (body.empty()) return Fail(kind::kInvalid, path, "instruction body is required");
  for (std::size_t i = 0; i < body.size();) {
    const i18n::Decoded d = i18n::DecodeOne(std::string_view(body).substr(i));
    // Newline and tab are normal in instructions. Carriage returns were already converted by
    // SplitDocument, so CRLF files don't fail here.
    if (ControlChar(d.cp) && d.cp != '\n' && d.cp != '\t') {
      return Fail(kind::kInvalid, path, "instruction body contains unsupported control characters");
    }
    i += d.len;
  }
  // has_allowed_tools keeps "no list given" apart from "an empty list given"; Narrow treats the
  // two differently.
  Parsed out{.meta = {.name = stem,
                      .description = description,
                      .has_allowed_tools = front->allowed_tools.has_value(),
                      .path = path},
             .body = body};
  if (front->allowed_tools) out.meta.allowed_tools = *front->allowed_tools;
  return out;
}

// The entries of the open directory, in batches, never more than the limit.
Result<std::vector<std::string>> ReadEntries(platform::Fd dir_fd, const std::string& path) {
  // fdopendir takes over the descriptor only on success. Releasing it after the null check means
  // dir_fd still owns it on the failure path, and exactly one owner exists afterwards.
  DIR* raw = ::fdopendir(dir_fd.get());
  if (raw == nullptr) return ReadFailed(path, errdefs::FromErrno("opendir " + path, errno));
  (void)dir_fd.release();  // the DIR owns it now
  std::unique_ptr<DIR, int (*)(DIR*)> dir(raw, ::closedir);
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure. Only an errno cleared before each call
    // tells them apart.
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return ReadFailed(path, errdefs::FromErrno("readdir " + path, errno));
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // Tested before adding, so exactly kMaxEntries names are accepted and the next one fails the
    // read. Entries of every kind count, not just .md files.
    if (names.size() >= kMaxEntries) {
      return Fail(kind::kInvalid, path, i18n::Format("directory exceeds %d entries", kMaxEntries));
    }
    names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

// A missing .pelk or .pelk/agents gives an empty catalog, and a broken file becomes an entry in
// problems_. Unreadable or unstable directories and exceeded limits fail the whole discovery.
Result<Catalog> Catalog::Discover(const std::string& workspace_root) {
  char resolved[PATH_MAX];
  std::string absolute = workspace_root;
  if (!absolute.starts_with('/')) {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) {
      return ReadFailed(workspace_root, errdefs::FromErrno("getcwd", errno));
    }
    absolute = std::string(cwd) + "/" + absolute;
  }
  // Links in the given path are resolved once here, so the caller may pass a linked workspace.
  // From then on root_ is the real path and OpenStableRoot can insist on a non-link.
  if (::realpath(absolute.c_str(), resolved) == nullptr) {
    return ReadFailed(absolute, errdefs::FromErrno("realpath " + absolute, errno));
  }
  Catalog cat;
  cat.root_ = resolved;
  auto root = OpenStableRoot(cat.root_);
  if (!root) return std::unexpected(std::move(root).error());
  // The parent is checked before the child, so a .pelk that is a link is refused before anything
  // beneath it is examined.
  for (std::string_view dir : {std::string_view(".pelk"), kRelativeDir}) {
    if (auto there = RequireDirectory(*root, cat.root_, dir); !there) {
      if (there.error().kind == kind::kReadFailed && Absent(there.error())) return cat;
      return std::unexpected(std::move(there).error());
    }
  }
  const std::string dir_path = Join(cat.root_, kRelativeDir);
  auto fd = root->OpenAt(kRelativeDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!fd) {
    // The directory can still vanish between the check and the open; that is treated like one that
    // was never there.
    if (Absent(fd.error())) return cat;
    return ReadFailed(dir_path, std::move(fd).error());
  }
  struct stat opened{};
  auto again = root->Lookup(kRelativeDir);
  // Confirms that the descriptor about to be listed and the directory now found at that path are
  // the same object.
  if (::fstat(fd->get(), &opened) != 0 || !S_ISDIR(opened.st_mode) || !again ||
      again->type != platform::FileType::kDirectory || again->device != opened.st_dev ||
      again->inode != opened.st_ino) {
    return Fail(kind::kInvalid, dir_path, "expected a stable non-symlink directory");
  }
  auto names = ReadEntries(std::move(*fd), dir_path);
  if (!names) return std::unexpected(std::move(names).error());
  std::vector<std::string> files;
  for (const std::string& name : *names) {
    if (name.ends_with(".md")) files.push_back(name);
  }
  if (files.size() > kMaxFiles) {
    return Fail(kind::kInvalid, dir_path, i18n::Format("catalog exceeds %d agent files", kMaxFiles));
  }
  std::size_t listed = 0;
  for (const std::string& file : files) {
    auto parsed = ParseAt(*root, cat.root_, file);
    const std::string path = Join(dir_path, file);
    if (!parsed) {
      // problems_ and problem_paths_ are parallel, so each push to one needs a push to the other
      // to keep the indexes aligned.
      cat.problems_.push_back(std::move(parsed).error());
      cat.problem_paths_.push_back(path);
      continue;
    }
    const bool taken = std::any_of(cat.agents_.begin(), cat.agents_.end(),
                                   [&](const Metadata& m) { return m.name == parsed->meta.name; });
    if (taken) {
      cat.problems_.push_back(
          Problem(kind::kInvalid, path, i18n::Format("duplicate agent name %q", parsed->meta.name)));
      cat.problem_paths_.push_back(path);
      continue;
    }
    // The 4 stands for the "- " and ": " that PromptListing puts around the name. A 6-byte name
    // with a 20-byte description adds 30.
    listed += parsed->meta.name.size() + parsed->meta.description.size() + 4;
    if (listed > kMaxListingBytes) {
      return Fail(kind::kInvalid, dir_path, i18n::Format("catalog metadata exceeds %d bytes", kMaxListingBytes));
    }
    cat.agents_.push_back(std::move(parsed->meta));
  }
  // The file order is not the name order: "a-b.md" sorts before "a.md" because '-' precedes '.',
  // while the name "a" sorts before "a-b". Hence the second sort.
  std::sort(cat.agents_.begin(), cat.agents_.end(),
            [](const Metadata& a, const Metadata& b) { return a.name < b.name; });
  return cat;
}

std::vector<Metadata> Catalog::List() const { return agents_; }

// Trims the request and lowercases its ASCII letters, so " Review " finds "review". An exact
// comparison is enough because KebabName admits only lowercase names.
Result<Metadata> Catalog::Get(std::string_view name) const {
  const std::string wanted = i18n::ToLowerASCII(i18n::TrimUnicodeSpace(name));
  for (const Metadata& m : agents_) {
    if (m.name == wanted) return m;
  }
  return Fail(kind::kNotFound, Join(root_, kRelativeDir), i18n::Format("%q", wanted));
}

// The file is read and validated again, so the returned metadata and instructions both reflect its
// present content, which may differ from what List shows. Unlike in Discover, a directory that has
// disappeared is an error here.
Result<Definition> Catalog::Select(std::string_view name) const {
  auto meta = Get(name);
  if (!meta) return std::unexpected(std::move(meta).error());
  auto root = OpenStableRoot(root_);
  if (!root) return std::unexpected(std::move(root).error());
  for (std::string_view dir : {std::string_view(".pelk"), kRelativeDir}) {
    if (auto there = RequireDirectory(*root, root_, dir); !there) return std::unexpected(std::move(there).error());
  }
  const std::string file = meta->path.substr(meta->path.rfind('/') + 1);
  auto parsed = ParseAt(*root, root_, file);
  if (!parsed) return std::unexpected(std::move(parsed).error());
  if (parsed->meta.name != meta->name) return Fail(kind::kInvalid, meta->path, "agent name changed after discovery");
  Definition def;
  // Assigns only the Metadata base of the definition; the instructions are filled in separately
  // from the body.
  static_cast<Metadata&>(def) = std::move(parsed->meta);
  def.instructions = std::move(parsed->body);
  return def;
}

// Lines are joined without a trailing newline, and an empty catalog gives an empty string. For
// example, "review" described as "Checks code" becomes "- review: Checks code".
std::string Catalog::PromptListing() const {
  std::string out;
  for (const Metadata& m : agents_) out += (out.empty() ? "" : "\n") + ("- " + m.name + ": " + m.description);
  return out;
}

toolscope::ToolScope Narrow(const Definition& def, const toolscope::ToolScope& current,
                            std::span<const std::string_view> defaults) {
  std::vector<std::string> patterns;
  // A definition without a list falls back to the defaults, while one with an empty list
  // contributes no patterns. The outcome is then intersected with the current scope, so the
  // definition's list does not replace the restrictions already in force.
  if (def.has_allowed_tools) {
    patterns = def.allowed_tools;
  } else {
    patterns.assign(defaults.begin(), defaults.end());
  }
  return current.Intersect(toolscope::ToolScope::Restricted(toolscope::UniqueStrings(patterns)));
}

}  // namespace pelk::agentspec
