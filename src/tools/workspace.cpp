#include "tools/workspace.hpp"

#include <cerrno>
#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include "i18n/i18n.hpp"
#include "i18n/utf8.hpp"
#include "platform/dirhandle.hpp"
#include "platform/paths.hpp"

namespace pelk::tools {
namespace {

namespace fs = std::filesystem;

// The kernel's own limit: a chain longer than this could not be opened anyway.
constexpr int kMaxLinks = 40;

std::string Join(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (!out.ends_with('/')) out += '/';
  out += name;
  return out;
}

Error WorkspaceFailed(Error cause) {
  return errdefs::Wrap(errdefs::codes::kInternal, T("tools.workspace_failed"), std::move(cause));
}

// Follows `path` (absolute and clean) one component at a time, as the kernel
// would, and tells whether it stays in the workspace. Resolving only the
// longest existing prefix is not enough: a dangling link inside the workspace
// does not exist, yet writing through it creates its target, wherever that
// is. So a link's target text is followed whether or not it exists, and a
// component that does not exist yet is taken as the plain directory or file
// that a write would create.
pelk::Result<bool> StaysInside(const std::string& path, const std::string& root) {
  // Components still to visit, the next one last, so a link's target is
  // spliced in by pushing.
  std::vector<std::string> pending;
  auto push = [&pending](std::string_view text) {
    auto parts = platform::PathComponents(text);
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) pending.emplace_back(*it);
  };
  push(path);
  // For each link inside the workspace still being followed: the size `pending`
  // returns to once its whole target has been visited.
  std::vector<std::size_t> open_links;
  std::string resolved = "/";
  bool resolved_is_file = false;
  int links = 0;

  while (!pending.empty()) {
    std::string comp = std::move(pending.back());
    pending.pop_back();
    if (resolved_is_file) return std::unexpected(errdefs::FromErrno(resolved, ENOTDIR));
    if (comp == "..") {
      // `resolved` holds no links, so going up is lexical. Above a missing
      // component this matches what happens once the write has created it.
      resolved = platform::DirName(resolved);
    } else if (comp != ".") {
      std::string next = Join(resolved, comp);
      std::error_code ec;
      fs::file_status st = fs::symlink_status(next, ec);
      if (ec && ec.value() != ENOENT) return std::unexpected(errdefs::FromErrno(next, ec.value()));
      if (fs::is_symlink(st)) {
        if (++links > kMaxLinks) return std::unexpected(errdefs::FromErrno(next, ELOOP));
        fs::path target = fs::read_symlink(next, ec);
        if (ec) return std::unexpected(errdefs::FromErrno(next, ec.value()));
        // Links beside or above the root (a linked home directory, say) are
        // judged only by where the whole path ends up.
        if (platform::IsBeneath(next, root)) open_links.push_back(pending.size());
        if (target.native().starts_with('/')) resolved = "/";
        push(target.native());
      } else {
        resolved = std::move(next);
        resolved_is_file = fs::exists(st) && !fs::is_directory(st);
      }
    }
    while (!open_links.empty() && pending.size() <= open_links.back()) {
      if (!platform::IsBeneath(resolved, root)) return false;
      open_links.pop_back();
    }
  }
  return platform::IsBeneath(resolved, root);
}

platform::Links LinksFor(bool allow_outside) {
  return allow_outside ? platform::Links::kUnconfined : platform::Links::kBeneath;
}

pelk::Result<std::shared_ptr<const platform::DirHandle>> OpenRoot(const std::string& root, bool allow_outside) {
  auto dir = platform::DirHandle::Open(root, LinksFor(allow_outside));
  if (!dir) return std::unexpected(std::move(dir).error());
  return std::make_shared<const platform::DirHandle>(std::move(*dir));
}

}  // namespace

pelk::Result<platform::Fd> Workspace::Open(const std::string& resolved, int flags) const {
  PELK_ASSIGN_OR_RETURN(auto handle, Handle());
  PELK_ASSIGN_OR_RETURN(std::string below, Below(resolved));
  return handle->OpenAt(below, flags);
}

pelk::Result<platform::Placement> Workspace::Locate(const std::string& resolved, bool follow_last,
                                                    std::optional<unsigned> make_dirs) const {
  PELK_ASSIGN_OR_RETURN(auto handle, Handle());
  PELK_ASSIGN_OR_RETURN(std::string below, Below(resolved));
  return handle->Locate(below, follow_last, make_dirs);
}

pelk::Result<std::shared_ptr<const platform::DirHandle>> Workspace::Handle() const {
  // A copy whose fields were changed afterwards must not use a handle that
  // no longer matches them.
  if (dir && dir->path() == root && dir->links() == LinksFor(allow_outside)) return dir;
  return OpenRoot(root, allow_outside);
}

pelk::Result<std::string> Workspace::Below(const std::string& resolved) const {
  if (allow_outside) return resolved;
  std::string path = resolved;
  if (!platform::IsBeneath(path, root)) {
    // Resolve accepts a path named through a link elsewhere that leads back
    // in; where it lands is found by name here, and the open that follows is
    // confined all the same.
    std::error_code ec;
    path = fs::weakly_canonical(fs::path(resolved), ec).native();
    if (ec) return std::unexpected(errdefs::FromErrno(resolved, ec.value()));
    if (!platform::IsBeneath(path, root)) return std::unexpected(errdefs::FromErrno(resolved, EXDEV));
  }
  if (path == root) return std::string(".");
  return path.substr(root.ends_with('/') ? root.size() : root.size() + 1);
}

pelk::Result<std::string> Workspace::Resolve(std::string_view path) const {
  if (path.empty()) {
    return std::unexpected(errdefs::New(errdefs::codes::kBadArgs, T("tools.path_required")));
  }
  std::string cleaned = path.starts_with('/') ? CleanPath(path) : CleanPath(Join(root, path));
  if (allow_outside) return cleaned;
  auto inside = StaysInside(cleaned, root);
  if (!inside) return std::unexpected(WorkspaceFailed(std::move(inside).error()));
  if (!*inside) {
    return std::unexpected(errdefs::New(errdefs::codes::kOutsideWorkspace, T("tools.outside_workspace", path)));
  }
  return cleaned;
}

std::string Workspace::Rel(std::string_view path) const {
  if (!path.starts_with('/')) return std::string(path);
  std::string cleaned = CleanPath(path);
  std::string base = CleanPath(root);
  if (cleaned == base) return ".";
  if (!platform::IsBeneath(cleaned, base)) return std::string(path);
  std::string rel = cleaned.substr(base.ends_with('/') ? base.size() : base.size() + 1);
  return rel.starts_with("..") ? std::string(path) : rel;
}

pelk::Result<Workspace> NewWorkspace(std::string_view dir, bool allow_outside) {
  std::error_code ec;
  fs::path absolute = dir.empty() ? fs::current_path(ec) : fs::absolute(fs::path(dir), ec);
  if (ec) return std::unexpected(WorkspaceFailed(errdefs::FromErrno("current directory", ec.value())));
  fs::path real = fs::canonical(absolute, ec);
  if (ec) return std::unexpected(WorkspaceFailed(errdefs::FromErrno(absolute.native(), ec.value())));
  auto handle = OpenRoot(real.native(), allow_outside);
  if (!handle) return std::unexpected(WorkspaceFailed(std::move(handle).error()));
  return Workspace{real.native(), allow_outside, std::move(*handle)};
}

std::optional<std::string> ReadGitHead(const std::string& root) {
  // A FIFO, a device or a link to a file elsewhere planted at .git/HEAD must
  // neither hang start-up, nor exhaust memory, nor leak a line to the service.
  auto dir = platform::DirHandle::Open(root);
  if (!dir) return std::nullopt;
  auto file = dir->OpenFile(".git/HEAD");
  if (!file) return std::nullopt;
  auto info = file->Info();
  if (!info || info->type != platform::FileType::kRegular) return std::nullopt;
  auto text = file->ReadUpTo(4096);
  if (!text) return std::nullopt;
  return std::string(i18n::TrimSpace(*text));
}

}  // namespace pelk::tools
