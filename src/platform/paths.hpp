#pragma once
// Paths as text, and the process's current directory.

#include <string>
#include <string_view>
#include <vector>

#include "errdefs/errdefs.hpp"

namespace pelk::platform {

/// `path` cleaned lexically: repeated separators collapsed, "." removed, ".."
/// applied to the component before it ("/.." is "/"); "." for the empty result.
[[nodiscard]] std::string CleanPath(std::string_view path);

/// The directory part of `path`: everything before the last '/', "/" for a
/// path directly under the root, "." for a path without '/'.
[[nodiscard]] std::string DirName(std::string_view path);

/// The non-empty components of `path` between its '/' separators, as views
/// into it ("a//b/" gives "a", "b").
[[nodiscard]] std::vector<std::string_view> PathComponents(std::string_view path);

/// True when `path` is `root` or lies below it, comparing the texts byte for
/// byte (both cleaned by the caller); every absolute path lies below "/".
[[nodiscard]] bool IsBeneath(std::string_view path, std::string_view root);

/// True when a component of `path` is named .git in any letter case: on a
/// case-insensitive file system git takes ".GIT" for its own directory.
[[nodiscard]] bool HasGitComponent(std::string_view path);

/// The absolute path of the current directory, however long. Errors keep
/// getcwd's errno (ENOENT when the directory was removed).
[[nodiscard]] Result<std::string> CurrentDirectory();

}  // namespace pelk::platform
