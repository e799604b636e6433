#pragma once
// Files the program writes for itself, and the per-user directories.

#include <sys/types.h>

#include <chrono>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "errdefs/errdefs.hpp"

namespace pelk::platform {

/// Replaces `path` with `data` so that a crash leaves either the old or the new
/// content: a temporary file "<temp_prefix>XXXXXX.tmp" beside it with `mode`,
/// written, flushed to disk, renamed over the target, then the directory
/// flushed. On failure the temporary file is removed and the target untouched.
/// Errors keep their errno.
[[nodiscard]] Result<void> WriteFileAtomic(const std::string& path, std::string_view data, std::string_view temp_prefix,
                                           mode_t mode = 0600);

/// Removes what WriteFileAtomic left in `dir` when a save was killed: regular
/// files of ours named "<temp_prefix>XXXXXX.tmp" last written at least
/// `min_age` ago. Younger ones may belong to a save under way in another
/// process; links and anything else are left alone. Best effort: failures are
/// ignored, as the leftovers only take space.
void RemoveStaleTemporaries(const std::string& dir, std::string_view temp_prefix,
                            std::chrono::seconds min_age = std::chrono::minutes(1));
/// WriteFileAtomic for the entry `name` of the directory open as `dir` (an
/// O_PATH descriptor will do): the temporary file is made, renamed and flushed
/// in that same directory, by name relative to it, so nothing lands anywhere
/// else whatever happens to the path that led there. The temporary file is
/// never opened through a link. Errors keep their errno.
[[nodiscard]] Result<void> WriteFileAtomicAt(int dir, const std::string& name, std::string_view data,
                                             std::string_view temp_prefix, mode_t mode = 0600);

/// Creates `path` and its missing parents with `mode`; existing ones are kept.
/// Errors keep their errno (ENOTDIR when `path` exists as something else).
[[nodiscard]] Result<void> MakeDirs(const std::string& path, mode_t mode = 0700);

/// The whole content of a file; errors keep their errno (ENOENT for a missing file).
[[nodiscard]] Result<std::string> ReadFile(const std::string& path);

/// At most `limit` bytes of a regular file. It is opened without blocking, so
/// a FIFO or device never stalls the caller, and with `no_follow` never
/// through a link as its last component. Errors keep their errno: the open's,
/// EINVAL for anything that is not a regular file, the read's.
[[nodiscard]] Result<std::string> ReadRegularFile(const std::string& path, std::size_t limit, bool no_follow = false);

/// At most `limit` bytes of the open file `fd`, which must be a regular file
/// (EINVAL otherwise); `stop` is checked before every read.
[[nodiscard]] Result<std::string> ReadRegular(int fd, std::size_t limit, std::stop_token stop = {});

/// $XDG_CONFIG_HOME when absolute, else $HOME/.config; empty when neither is known.
[[nodiscard]] std::string UserConfigDir();

/// The program's own directory, "pelk-code" in UserConfigDir(): its
/// configuration, permission files and state. Empty when UserConfigDir is.
[[nodiscard]] std::string ProgramDir();

/// Every place ProgramDir() may be for a later run of this user: under
/// $XDG_CONFIG_HOME and under $HOME/.config, whichever are known, without
/// repeats. What is written there is read, and some of it run, by the next
/// run, so writes there are never made without asking.
[[nodiscard]] std::vector<std::string> ProgramDirs();

}  // namespace pelk::platform
