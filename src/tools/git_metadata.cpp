#include "tools/git_metadata.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "platform/paths.hpp"

namespace pelk::tools {
namespace {

namespace fs = std::filesystem;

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
    if (platform::HasGitComponent(at.native())) return true;
    std::error_code ec;
    const fs::path parent = fs::weakly_canonical(at.parent_path(), ec);
    if (ec) return false;
    at = parent / at.filename();
    if (platform::HasGitComponent(at.native())) return true;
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
