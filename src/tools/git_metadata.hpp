#pragma once
// Writes that land where a later program run reads its orders: a repository's
// metadata, and pelk's own configuration and state. Such a write is a command
// in disguise: git runs what hooks and settings such as core.fsmonitor name,
// and pelk's next run runs the hooks and honours the permissions written in
// its own files. write_file and edit_file ask for it in every mode, and
// "always" is never remembered for it.

#include <string>
#include <string_view>
#include <vector>

#include "tools/workspace.hpp"

namespace pelk::tools {

/// True when a write to `path` would land in a repository's metadata: a
/// `.git` component (in any letter case) on the path as given or anywhere
/// along the links its last component leads through, or a directory above
/// where it lands that holds HEAD, objects/ and refs/ (a bare repository, a
/// separate git directory), or a place at or below a hooks directory that
/// core.hooksPath names for the repository holding the workspace or the one
/// holding the path. The hooks path is read from the repository's config
/// files (config, config.worktree, the common directory's config), the
/// user's and the system's git config files and the files they include, as
/// text: git is never run for it. Every value found counts, whatever its
/// conditions; a relative one is taken from the repository's top, a leading
/// `~` from the home directory. False for an empty path or one the
/// workspace refuses (the write itself fails then).
[[nodiscard]] bool WritesRepositoryMetadata(const Workspace& workspace, std::string_view path);

/// True when a write to `path` would land at or below one of `program_dirs`
/// (platform::ProgramDirs() when empty), on the path as given or along the
/// links its last component leads through, the directories compared both as
/// written and with their links resolved. False for an empty path or one the
/// workspace refuses.
[[nodiscard]] bool WritesProgramFiles(const Workspace& workspace, std::string_view path,
                                      const std::vector<std::string>& program_dirs = {});

/// WritesRepositoryMetadata or WritesProgramFiles with pelk's own directories:
/// what write_file and edit_file always ask for, and what a note is never
/// written through.
[[nodiscard]] bool WritesMetadata(const Workspace& workspace, std::string_view path);

namespace detail {

/// What one git config file says that matters here, values as git reads
/// them (quotes and escapes undone), in file order.
struct GitConfigScan {
  std::vector<std::string> hooks_paths;  ///< every core.hooksPath
  std::vector<std::string> includes;     ///< every include.path and includeIf.<condition>.path
};

/// Reads git config text as git does, as far as git would accept it.
[[nodiscard]] GitConfigScan ScanGitConfig(std::string_view text);

}  // namespace detail

}  // namespace pelk::tools
