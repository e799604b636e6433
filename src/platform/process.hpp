#pragma once
// What the program does to its own process to keep secrets from the commands
// it runs.

#include <string_view>

namespace pelk::platform {

/// Makes this process unreadable to other processes of the same user: its
/// /proc entries (the environment among them) and ptrace. Children are not
/// affected.
void ForbidInspection();

/// Overwrites the value of the environment variable `name` where the process
/// received it (the memory /proc/<pid>/environ shows) and removes the
/// variable. Call it only once the value has been read.
void ScrubEnvironment(std::string_view name);

}  // namespace pelk::platform
