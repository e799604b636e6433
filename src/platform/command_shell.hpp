#pragma once
// The shell that runs command lines (the shell tool, `!command`, tool hooks),
// and the language the command reader must read them in. Both come from here
// so that what is judged is what runs.

#include <string>

namespace pelk::platform {

/// The language a command shell reads.
enum class ShellDialect {
  kBash,   ///< bash: $'…', [[ ]], brace patterns, process substitution …
  kPosix,  ///< a POSIX sh (dash, busybox sh): none of those
};

/// A shell program and its language.
struct CommandShell {
  std::string path;
  ShellDialect dialect = ShellDialect::kPosix;
};

/// bash where it is installed (/bin/bash or /usr/bin/bash), otherwise
/// /bin/sh read as POSIX sh. Looked up once; thread-safe.
[[nodiscard]] const CommandShell& CommandShellInUse();

}  // namespace pelk::platform
