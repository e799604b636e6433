#include "platform/command_shell.hpp"

#include <unistd.h>

#include <array>
#include <string_view>

namespace pelk::platform {

const CommandShell& CommandShellInUse() {
  // Fixed places rather than a search of PATH: the workspace may put a program
  // called bash on the path, and the choice must not move between the check
  // of a command and its run.
  static const CommandShell kShell = [] {
    static constexpr std::array<std::string_view, 2> kBash = {"/bin/bash", "/usr/bin/bash"};
    for (std::string_view p : kBash) {
      if (::access(std::string(p).c_str(), X_OK) == 0) return CommandShell{std::string(p), ShellDialect::kBash};
    }
    return CommandShell{"/bin/sh", ShellDialect::kPosix};
  }();
  return kShell;
}

}  // namespace pelk::platform
