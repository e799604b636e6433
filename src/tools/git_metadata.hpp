#pragma once
// Writes that land in a repository's metadata. Such a write is a command in
// disguise: git runs what hooks and settings such as core.fsmonitor name, so
// write_file and edit_file ask for it in every mode.

#include <string_view>

#include "tools/workspace.hpp"

namespace pelk::tools {

/// True when a write to `path` would land in a repository's metadata: a
/// `.git` component (in any letter case) on the path as given or anywhere
/// along the links its last component leads through, or a directory above
/// where it lands that holds HEAD, objects/ and refs/ (a bare repository, a
/// separate git directory). False for an empty path or one the workspace
/// refuses (the write itself fails then).
[[nodiscard]] bool WritesRepositoryMetadata(const Workspace& workspace, std::string_view path);

}  // namespace pelk::tools
