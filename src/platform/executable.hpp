#pragma once
// The program's own executable: where it is, which platform it was built for,
// and replacing it with a new build.

#include <functional>
#include <string>
#include <string_view>

#include "errdefs/errdefs.hpp"

namespace pelk::platform {

/// "os/arch" of this build in the names toolchains use, such as
/// "linux/amd64" or "linux/arm64": the build's own target, not the machine's.
[[nodiscard]] std::string_view BuildPlatform();

/// The path of the running program, links resolved. Errors: a plain error
/// with the errno of readlink.
[[nodiscard]] Result<std::string> ExecutablePath();

/// Renames `from` to `to` as rename(2) does, returning 0 or -1 with errno set.
/// A parameter of ReplaceExecutable so that a test can make one step fail.
using Renamer = std::function<int(const std::string& from, const std::string& to)>;

/// Installs `content` as the executable at `path`, keeping the previous one
/// as `path`.old until the next replacement deletes it:
///  1. `path`.new is created exclusively with mode 0755 (less the umask),
///     after removing a stale entry of that name, so that a link planted there
///     is never followed; it is written and flushed to disk.
///  2. `path`.old is deleted (failure ignored) and `path` renamed to it.
///  3. `path`.new is renamed to `path`; when that fails, the previous
///     executable is renamed back to `path`, so a failure never leaves the
///     name empty.
///  4. The directory is flushed so the swap survives a crash.
/// On any failure `path`.new is removed, and the error is a plain one
/// naming the step that failed and its paths ("rename A B: …"), with its errno.
[[nodiscard]] Result<void> ReplaceExecutable(const std::string& path, std::string_view content,
                                             const Renamer& rename = {});

}  // namespace pelk::platform
