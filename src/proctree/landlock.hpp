#pragma once
// The Landlock ruleset of a sandboxed job. Internal to proctree.

#include "errdefs/errdefs.hpp"
#include "platform/fd.hpp"
#include "proctree/sandbox.hpp"

namespace pelk::proctree::landlock {

/// A ruleset descriptor (close-on-exec) for `sandbox`, which must be enabled
/// and supported (SandboxUnsupported gave nullopt): the supervisor's program
/// child enforces it on itself right before it executes. Directories and
/// devices that do not exist are left out. Errors are plain with the errno.
[[nodiscard]] pelk::Result<platform::Fd> MakeRuleset(const Sandbox& sandbox);

/// Enforces `ruleset` on the calling thread, for good: no new privileges,
/// then the ruleset. Only plain system calls, so a vfork child may call it.
/// Returns 0 or an errno.
int RestrictSelf(int ruleset);

}  // namespace pelk::proctree::landlock
