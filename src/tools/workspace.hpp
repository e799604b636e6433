#pragma once
// The workspace boundary: which paths the model may name.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "errdefs/errdefs.hpp"
#include "platform/dirhandle.hpp"
#include "platform/paths.hpp"

namespace pelk::tools {

/// The directory tools work in. Immutable once made, so any number of tools
/// and agents may read it at once.
struct Workspace {
  /// Absolute, '/'-separated, with every symbolic link resolved ("/" allowed).
  std::string root;
  /// Accept any path unchecked (the --anywhere option).
  bool allow_outside = false;
  /// The root held open (NewWorkspace opens it): every open below goes
  /// through it. A workspace made without one opens its root on each use.
  std::shared_ptr<const platform::DirHandle> dir;

  /// The absolute, lexically cleaned form of `path` (a relative path is taken
  /// from `root`) when it lies inside the workspace. Inside means: the path,
  /// with every symbolic link on it followed, is `root` or below it, and every
  /// link that lies inside the workspace leads inside too, even when its target
  /// does not exist yet. The cleaned path is returned, not the resolved one.
  /// Errors: CODE1-0004 (tools.path_required) for the empty path; CODE1-0104
  /// (tools.outside_workspace) naming `path` as given; CODE2-0001
  /// (tools.workspace_failed) when a component cannot be examined, a regular
  /// file is used as a directory, or links loop. With `allow_outside` only the
  /// empty path is refused.
  [[nodiscard]] pelk::Result<std::string> Resolve(std::string_view path) const;

  /// Opens `resolved` (a path Resolve returned) with the open(2) `flags`,
  /// resolved by the kernel beneath the root: links are followed while they
  /// stay inside, so a directory swapped for a link after Resolve cannot
  /// redirect the open. With `allow_outside`, opened as it is. Errors are
  /// plain with the errno: EXDEV when the path now leads out of the
  /// workspace, ELOOP for a link of the /proc kind.
  [[nodiscard]] pelk::Result<platform::Fd> Open(const std::string& resolved, int flags) const;

  /// The directory that holds `resolved` (a path Resolve returned), held open,
  /// and the entry's name there, for creating and replacing with *at() calls;
  /// see platform::DirHandle::Locate for `follow_last` and `make_dirs`. The
  /// same confinement and errors as Open.
  [[nodiscard]] pelk::Result<platform::Placement> Locate(const std::string& resolved, bool follow_last,
                                                         std::optional<unsigned> make_dirs = std::nullopt) const;

  /// `path` relative to `root` for display: "." for the root itself, the part
  /// below the root for a path inside it. A relative path, a path outside the
  /// root, or one whose relative form begins with ".." comes back unchanged.
  [[nodiscard]] std::string Rel(std::string_view path) const;

 private:
  [[nodiscard]] pelk::Result<std::shared_ptr<const platform::DirHandle>> Handle() const;
  // `resolved` as the handle takes it: relative to the root, or as it is
  // with `allow_outside`.
  [[nodiscard]] pelk::Result<std::string> Below(const std::string& resolved) const;
};

/// A workspace rooted at `dir` (relative to the current directory; empty is
/// the current directory) with every symbolic link resolved, and held open.
/// The directory must exist. Errors: CODE2-0001 (tools.workspace_failed) with the cause.
[[nodiscard]] pelk::Result<Workspace> NewWorkspace(std::string_view dir, bool allow_outside);

/// The trimmed content of `.git/HEAD` under `root`, read only as a regular
/// file inside it (no link on the way, nothing that blocks), at most 4 KiB;
/// nullopt otherwise.
[[nodiscard]] std::optional<std::string> ReadGitHead(const std::string& root);

/// `path` cleaned lexically (the platform's rule).
using platform::CleanPath;

}  // namespace pelk::tools
