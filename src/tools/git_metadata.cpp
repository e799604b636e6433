#include "tools/git_metadata.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "i18n/utf8.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"

namespace pelk::tools {

namespace detail {

// Git's own reading of its config syntax, kept to what finding a few keys
// needs: sections with and without subsections, a key on the header's line,
// quoted values with escapes, comments, continuation lines. Reading stops at
// the first thing git would refuse; what came before stands.
GitConfigScan ScanGitConfig(std::string_view text) {
  GitConfigScan out;
  std::size_t i = 0;
  // Git reads "\r\n" as "\n".
  auto next = [&]() -> int {
    if (i >= text.size()) return -1;
    char c = text[i++];
    if (c == '\r' && i < text.size() && text[i] == '\n') c = text[i++];
    return static_cast<unsigned char>(c);
  };
  auto peek = [&]() -> int {
    if (i >= text.size()) return -1;
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') return '\n';
    return static_cast<unsigned char>(text[i]);
  };
  auto alpha = [](int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  auto alnum = [&](int c) { return alpha(c) || (c >= '0' && c <= '9') || c == '-'; };
  auto blank = [](int c) { return c == ' ' || c == '\t'; };

  // The value after "=", to the end of its (continued) line; nullopt when git
  // would refuse it.
  auto value = [&]() -> std::optional<std::string> {
    std::string v;
    bool quoted = false, comment = false;
    int spaces = 0;
    for (;;) {
      int c = next();
      if (c == -1 || c == '\n') {
        if (quoted) return std::nullopt;
        return v;
      }
      if (comment) continue;
      if ((blank(c) || c == '\v' || c == '\f') && !quoted) {
        if (!v.empty()) ++spaces;
        continue;
      }
      if (!quoted && (c == ';' || c == '#')) {
        comment = true;
        continue;
      }
      for (; spaces > 0; --spaces) v += ' ';
      if (c == '\\') {
        c = next();
        switch (c) {
          case '\n':
            continue;
          case 't':
            c = '\t';
            break;
          case 'b':
            c = '\b';
            break;
          case 'n':
            c = '\n';
            break;
          case '\\':
          case '"':
            break;
          default:
            return std::nullopt;
        }
        v += static_cast<char>(c);
        continue;
      }
      if (c == '"') {
        quoted = !quoted;
        continue;
      }
      v += static_cast<char>(c);
    }
  };

  enum class Section { kOther, kCore, kInclude };
  Section section = Section::kOther;
  for (;;) {
    int c = next();
    if (c == -1) return out;
    if (c == '\n' || blank(c)) continue;
    if (c == '#' || c == ';') {
      while ((c = next()) != -1 && c != '\n') {
      }
      continue;
    }
    if (c == '[') {
      std::string name;
      while (alnum(peek()) || peek() == '.') name += static_cast<char>(next());
      bool sub = false;
      if (blank(peek())) {
        // [name "subsection"]
        while (blank(peek())) next();
        if (next() != '"') return out;
        for (c = next(); c != '"'; c = next()) {
          if (c == -1 || c == '\n') return out;
          if (c == '\\') {
            c = next();
            if (c == -1) return out;
          }
        }
        sub = true;
      }
      if (next() != ']') return out;
      name = i18n::ToLowerASCII(name);
      // [name.sub] is the older spelling of a subsection.
      if (auto dot = name.find('.'); dot != std::string::npos) {
        sub = true;
        name.resize(dot);
      }
      if (name == "core" && !sub) {
        section = Section::kCore;
      } else if ((name == "include" && !sub) || (name == "includeif" && sub)) {
        section = Section::kInclude;
      } else {
        section = Section::kOther;
      }
      continue;
    }
    if (!alpha(c)) return out;
    std::string key(1, static_cast<char>(c));
    while (alnum(peek())) key += static_cast<char>(next());
    key = i18n::ToLowerASCII(key);
    while (blank(peek())) next();
    std::optional<std::string> v;
    if (peek() == '=') {
      next();
      v = value();
      if (!v) return out;
    } else if (peek() == -1 || peek() == '\n' || peek() == '#' || peek() == ';') {
      // A key without a value: a boolean, nothing to collect. The rest of the
      // line is a comment or nothing.
      while ((c = next()) != -1 && c != '\n') {
      }
      continue;
    } else {
      return out;
    }
    if (section == Section::kCore && key == "hookspath" && !v->empty()) out.hooks_paths.push_back(std::move(*v));
    if (section == Section::kInclude && key == "path" && !v->empty()) out.includes.push_back(std::move(*v));
  }
}

}  // namespace detail

namespace {

namespace fs = std::filesystem;

// Bounds on what one check reads: git config files are small, and a chain of
// includes that loops or fans out must not make a write slow.
constexpr std::size_t kMaxConfigBytes = 1u << 20;
constexpr int kMaxIncludeDepth = 10;
constexpr std::size_t kMaxConfigFiles = 64;
constexpr int kMaxLinks = 40;

// A repository's metadata directory under another name (a bare repository,
// or one made with --separate-git-dir): it holds HEAD, objects/ and refs/.
bool IsGitDirectory(const fs::path& dir) {
  struct stat st{};
  return ::stat((dir / "HEAD").c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         ::stat((dir / "objects").c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
         ::stat((dir / "refs").c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string Home() {
  const char* home = std::getenv("HOME");
  return home != nullptr ? std::string(home) : std::string();
}

// Git's reading of a path in its configuration: "~/x" and "~" from $HOME,
// "~user/x" from that user's home; empty when the home is unknown.
std::string ExpandUser(const std::string& value) {
  if (!value.starts_with('~')) return value;
  const std::size_t slash = value.find('/');
  const std::string user = value.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  const std::string rest = slash == std::string::npos ? std::string() : value.substr(slash);
  if (user.empty()) {
    std::string home = Home();
    return home.empty() ? home : home + rest;
  }
  struct passwd pw{};
  struct passwd* found = nullptr;
  std::string buf(16384, '\0');
  if (::getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return {};
  return std::string(found->pw_dir) + rest;
}

std::optional<std::string> ReadSmall(const fs::path& file) {
  auto text = platform::ReadRegularFile(file.string(), kMaxConfigBytes);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// The hooks paths set in `file` and in the files it includes, as written.
void CollectHooksPaths(const fs::path& file, int depth, std::vector<fs::path>& read, std::vector<std::string>& out) {
  if (depth > kMaxIncludeDepth || read.size() >= kMaxConfigFiles) return;
  if (std::find(read.begin(), read.end(), file) != read.end()) return;
  read.push_back(file);
  auto text = ReadSmall(file);
  if (!text) return;
  detail::GitConfigScan scan = detail::ScanGitConfig(*text);
  for (std::string& value : scan.hooks_paths) out.push_back(std::move(value));
  for (const std::string& include : scan.includes) {
    std::string expanded = ExpandUser(include);
    if (expanded.empty()) continue;
    fs::path next(expanded);
    // An include is taken from the directory of the file that names it.
    if (next.is_relative()) next = file.parent_path() / next;
    CollectHooksPaths(next.lexically_normal(), depth + 1, read, out);
  }
}

// The git directory of the repository whose top is `top`: `top/.git` itself,
// or the directory a `.git` file names ("gitdir: <path>").
std::optional<fs::path> GitDirOf(const fs::path& top) {
  const fs::path dot_git = top / ".git";
  std::error_code ec;
  const fs::file_status st = fs::status(dot_git, ec);
  if (ec) return std::nullopt;
  if (fs::is_directory(st)) return dot_git;
  if (!fs::is_regular_file(st)) return std::nullopt;
  auto text = ReadSmall(dot_git);
  if (!text || !text->starts_with("gitdir:")) return std::nullopt;
  std::string named(i18n::TrimSpace(std::string_view(*text).substr(7)));
  if (named.empty()) return std::nullopt;
  fs::path dir(named);
  return (dir.is_relative() ? top / dir : dir).lexically_normal();
}

// The nearest directory at or above `start` that holds a `.git` entry.
std::optional<fs::path> RepositoryTop(fs::path start) {
  for (fs::path dir = std::move(start); !dir.empty(); dir = dir.parent_path()) {
    struct stat st{};
    if (::lstat((dir / ".git").c_str(), &st) == 0) return dir;
    if (dir == dir.root_path()) break;
  }
  return std::nullopt;
}

// Git's configuration files of every repository alike: the system's and the
// user's.
std::vector<fs::path> SharedConfigFiles() {
  std::vector<fs::path> files = {"/etc/gitconfig"};
  if (const char* global = std::getenv("GIT_CONFIG_GLOBAL"); global != nullptr && *global != '\0') {
    files.emplace_back(global);
    return files;
  }
  const std::string home = Home();
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') {
    files.emplace_back(std::string(xdg) + "/git/config");
  } else if (!home.empty()) {
    files.emplace_back(home + "/.config/git/config");
  }
  if (!home.empty()) files.emplace_back(home + "/.gitconfig");
  return files;
}

// The hooks directories of the repository whose top is `top`, absolute and
// cleaned; `shared` holds the values of SharedConfigFiles.
std::vector<fs::path> HooksDirs(const fs::path& top, const std::vector<std::string>& shared) {
  std::vector<std::string> values = shared;
  if (auto git_dir = GitDirOf(top)) {
    std::vector<fs::path> read;
    fs::path common = *git_dir;
    if (auto named = ReadSmall(*git_dir / "commondir")) {
      fs::path dir(std::string(i18n::TrimSpace(*named)));
      if (!dir.empty()) common = (dir.is_relative() ? *git_dir / dir : dir).lexically_normal();
    }
    CollectHooksPaths(common / "config", 0, read, values);
    CollectHooksPaths(*git_dir / "config.worktree", 0, read, values);
  }
  std::vector<fs::path> dirs;
  for (const std::string& value : values) {
    std::string expanded = ExpandUser(value);
    if (expanded.empty()) continue;
    fs::path dir(expanded);
    // Git runs hooks from the top of the working tree.
    if (dir.is_relative()) dir = top / dir;
    dirs.push_back(dir.lexically_normal());
  }
  return dirs;
}

// `path` cleaned, then again with its links resolved as far as it exists.
std::vector<fs::path> BothForms(const fs::path& path) {
  std::vector<fs::path> forms = {fs::path(platform::CleanPath(path.native()))};
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(path, ec);
  if (!ec) {
    resolved = platform::CleanPath(resolved.native());
    if (resolved != forms.front()) forms.push_back(std::move(resolved));
  }
  return forms;
}

bool BeneathAny(const fs::path& at, const std::vector<fs::path>& dirs) {
  const std::string where = platform::CleanPath(at.native());
  for (const fs::path& dir : dirs) {
    if (platform::IsBeneath(where, dir.native())) return true;
  }
  return false;
}

// Where a write to `path` lands, step by step: the path as given (cleaned),
// then at each link its last component leads through, the place with its
// directory's links resolved and the link's target. A write replaces the
// last link's target, so every step counts; a dangling link counts by the
// name it points to. Nothing for a path the workspace refuses.
std::vector<fs::path> Landings(const Workspace& ws, std::string_view path) {
  std::vector<fs::path> steps;
  if (path.empty()) return steps;
  auto cleaned = ws.Resolve(path);
  if (!cleaned) return steps;
  fs::path at = *cleaned;
  for (int hops = 0; hops <= kMaxLinks; ++hops) {
    steps.push_back(at);
    std::error_code ec;
    const fs::path parent = fs::weakly_canonical(at.parent_path(), ec);
    if (ec) return steps;
    at = parent / at.filename();
    steps.push_back(at);
    if (!fs::is_symlink(fs::symlink_status(at, ec))) break;
    const fs::path target = fs::read_symlink(at, ec);
    if (ec) break;
    at = (target.is_absolute() ? target : parent / target).lexically_normal();
  }
  return steps;
}

}  // namespace

bool WritesRepositoryMetadata(const Workspace& ws, std::string_view path) {
  const std::vector<fs::path> steps = Landings(ws, path);
  if (steps.empty()) return false;
  for (const fs::path& at : steps) {
    if (platform::HasGitComponent(at.native())) return true;
  }
  for (fs::path dir = steps.back().parent_path(); !dir.empty(); dir = dir.parent_path()) {
    if (IsGitDirectory(dir)) return true;
    if (dir == dir.root_path()) break;
  }
  // The repositories whose hooks could be planted: the workspace's, and the
  // one each step lands in.
  std::vector<fs::path> tops;
  auto add_top = [&tops](const fs::path& from) {
    if (auto top = RepositoryTop(from); top && std::find(tops.begin(), tops.end(), *top) == tops.end()) {
      tops.push_back(std::move(*top));
    }
  };
  add_top(fs::path(ws.root));
  for (const fs::path& at : steps) add_top(at.parent_path());
  if (tops.empty()) return false;
  std::vector<std::string> shared;
  std::vector<fs::path> read;
  for (const fs::path& file : SharedConfigFiles()) CollectHooksPaths(file, 0, read, shared);
  for (const fs::path& top : tops) {
    std::vector<fs::path> dirs;
    for (const fs::path& dir : HooksDirs(top, shared)) {
      for (fs::path& form : BothForms(dir)) dirs.push_back(std::move(form));
    }
    for (const fs::path& at : steps) {
      if (BeneathAny(at, dirs)) return true;
    }
  }
  return false;
}

bool WritesProgramFiles(const Workspace& ws, std::string_view path, const std::vector<std::string>& program_dirs) {
  const std::vector<fs::path> steps = Landings(ws, path);
  if (steps.empty()) return false;
  std::vector<fs::path> dirs;
  for (const std::string& dir : program_dirs.empty() ? platform::ProgramDirs() : program_dirs) {
    if (dir.empty()) continue;
    for (fs::path& form : BothForms(fs::path(dir))) dirs.push_back(std::move(form));
  }
  for (const fs::path& at : steps) {
    if (BeneathAny(at, dirs)) return true;
  }
  return false;
}

bool WritesMetadata(const Workspace& ws, std::string_view path) {
  return WritesRepositoryMetadata(ws, path) || WritesProgramFiles(ws, path);
}

}  // namespace pelk::tools
