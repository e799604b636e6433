#include "tools/git_metadata.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace pelk::tools {
namespace {

namespace fs = std::filesystem;

// A component named .git in any letter case: on a case-insensitive file
// system git reads ".GIT" as its own directory.
bool HasGitComponent(std::string_view path) {
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view part = path.substr(start, slash - start);
    if (part.size() == 4 && part[0] == '.' && (part[1] | 0x20) == 'g' && (part[2] | 0x20) == 'i' &&
        (part[3] | 0x20) == 't') {
      return true;
    }
    start = slash + 1;
  }
  return false;
}

// A repository's metadata directory under another name (a bare repository,
// or one made with --separate-git-dir): it holds HEAD, objects/ and refs/.
bool IsGitDirectory(const fs::path& dir) {
  struct stat st{};
  return ::stat((dir / "HEAD").c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         ::stat((dir / "objects").c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
         ::stat((dir / "refs").c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

bool WritesRepositoryMetadata(const Workspace& ws, std::string_view path) {
  if (path.empty()) return false;
  auto cleaned = ws.Resolve(path);
  if (!cleaned) return false;
  // A write replaces the last link's target, so every step of the chain is
  // looked at; a dangling link counts by the name it points to.
  fs::path at = *cleaned;
  constexpr int kMaxLinks = 40;
  for (int hops = 0; hops <= kMaxLinks; ++hops) {
    if (HasGitComponent(at.native())) return true;
    std::error_code ec;
    const fs::path parent = fs::weakly_canonical(at.parent_path(), ec);
    if (ec) return false;
    at = parent / at.filename();
    if (HasGitComponent(at.native())) return true;
    if (!fs::is_symlink(fs::symlink_status(at, ec))) break;
    const fs::path target = fs::read_symlink(at, ec);
    if (ec) break;
    at = (target.is_absolute() ? target : parent / target).lexically_normal();
  }
  for (fs::path dir = at.parent_path(); !dir.empty(); dir = dir.parent_path()) {
    if (IsGitDirectory(dir)) return true;
    if (dir == dir.root_path()) break;
  }
  return false;
}

}  // namespace pelk::tools
