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
/// A parameter of Install so that a test can make the step fail or look at
/// the files around it.
using Renamer = std::function<int(const std::string& from, const std::string& to)>;

/// True when `bytes` begin as an ELF executable this machine runs: the
/// build's word size, byte order and machine, a program or position-
/// independent executable (not a relocatable object or a core file).
[[nodiscard]] bool IsNativeExecutable(std::string_view bytes);

/// A new build written beside the executable at `path`, as `path`.new, to be
/// looked at (run, say) before it is installed. Move-only: the staged file is
/// removed unless Install completed.
class StagedExecutable {
 public:
  /// Writes `content` to `path`.new: created exclusively with mode 0755
  /// (less the umask), after removing a stale entry of that name, so that a
  /// link planted there is never followed; written and flushed to disk.
  [[nodiscard]] static Result<StagedExecutable> Write(const std::string& path, std::string_view content);
  ~StagedExecutable();
  StagedExecutable(StagedExecutable&& other) noexcept;
  StagedExecutable& operator=(StagedExecutable&&) = delete;
  StagedExecutable(const StagedExecutable&) = delete;
  StagedExecutable& operator=(const StagedExecutable&) = delete;

  /// Where the new build is.
  [[nodiscard]] const std::string& staged() const { return staged_; }

  /// Swaps the new build in so that `path` names a complete program at every
  /// moment, whatever kills the process when: `path`.old is deleted (failure
  /// ignored) and made a second name of the current executable (a hard link),
  /// then one rename(2) puts the new build over `path`, and the directory is
  /// flushed so the swap survives a crash. On failure `path` is untouched and
  /// the `.old` name just made is removed again. Errors are plain ones naming
  /// the step that failed and its paths ("rename A B: …"), with its errno.
  [[nodiscard]] Result<void> Install(const Renamer& rename = {});

 private:
  StagedExecutable(std::string target, std::string staged);
  std::string target_;
  std::string staged_;  // empty once installed or moved from
};

/// StagedExecutable::Write then Install, with nothing looked at in between.
[[nodiscard]] Result<void> ReplaceExecutable(const std::string& path, std::string_view content,
                                             const Renamer& rename = {});

}  // namespace pelk::platform
