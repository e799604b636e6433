#pragma once
// The kernel sandbox of shell jobs: what a job may change, enforced with
// Landlock in the job's program before it executes, so that neither the
// program nor anything it starts (set-uid programs included) can widen it.
// Reading and executing stay allowed everywhere.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelk::proctree {

/// How far a sandboxed job may write.
enum class SandboxMode {
  kOff,             ///< no sandbox
  kWorkspaceWrite,  ///< beneath the writable roots and the terminal devices
  kReadOnly,        ///< the terminal devices only
};

/// "off", "workspace-write" or "read-only".
[[nodiscard]] std::string_view Name(SandboxMode mode);
/// The mode a setting names (exactly as `Name` spells it), or nullopt.
[[nodiscard]] std::optional<SandboxMode> ParseSandboxMode(std::string_view text);
/// True when `a` confines at least as much as `b` (off < workspace-write < read-only).
[[nodiscard]] bool AtLeastAsStrict(SandboxMode a, SandboxMode b);

/// What a sandboxed job may do. Besides `writable`, a job may always write to
/// /dev/null, /dev/zero, /dev/tty and the pseudo-terminals under /dev/pts.
struct Sandbox {
  SandboxMode mode = SandboxMode::kOff;
  /// Absolute directories beneath which the job may create, change, rename
  /// and remove files (kWorkspaceWrite only; ignored otherwise).
  std::vector<std::string> writable;
  /// Outgoing TCP connections allowed.
  bool network = true;

  [[nodiscard]] bool Enabled() const { return mode != SandboxMode::kOff; }
};

/// The kernel's support, read once per process.
struct SandboxSupport {
  /// The Landlock ABI version; 0 when the kernel has none.
  int abi = 0;
  /// Catalogue key saying why there is none ("sandbox.reason_no_landlock",
  /// "sandbox.reason_disabled"); empty when abi > 0.
  std::string_view reason;
};

/// The Landlock ABI of this kernel. An integer in PELK_TEST_LANDLOCK_ABI
/// lowers it (never raises it): tests stand for an older kernel that way.
[[nodiscard]] SandboxSupport ProbeSandbox();

/// Why `sandbox` cannot be enforced on a kernel with `support`, as a catalogue
/// key with its one argument (the ABI found), or nullopt when it can. The
/// writable set needs ABI 3 (truncation is a right of its own from 3 on);
/// turning the network off needs ABI 4. Signal and abstract-socket scoping
/// (ABI 6) are added where the kernel has them and are not required.
struct SandboxGap {
  std::string_view key;
  int abi = 0;
};
[[nodiscard]] std::optional<SandboxGap> SandboxUnsupported(const Sandbox& sandbox, const SandboxSupport& support);

/// True when `output` of a job that ran in `dir` under `sandbox` shows a
/// write the sandbox refused: a line that holds the system's text for EACCES
/// or EPERM ("Permission denied", "Operation not permitted") and names a path,
/// quoted or starting with '/', that lies outside every writable directory of
/// the sandbox (relative paths are taken from `dir`).
[[nodiscard]] bool ShowsRefusedWrite(std::string_view output, const Sandbox& sandbox, std::string_view dir);

}  // namespace pelk::proctree
