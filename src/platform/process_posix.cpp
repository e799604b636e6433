#include "platform/process.hpp"

#include <sys/prctl.h>

#include <cstdlib>
#include <cstring>
#include <string>

extern char** environ;

namespace pelk::platform {

void ForbidInspection() { ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0); }

void ScrubEnvironment(std::string_view name) {
  const std::string prefix = std::string(name) + "=";
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, prefix.c_str(), prefix.size()) != 0) continue;
    // The bytes themselves: unsetenv only drops the pointer, and the original
    // block is what other processes read.
    char* value = *e + prefix.size();
    std::memset(value, 0, std::strlen(value));
  }
  ::unsetenv(prefix.substr(0, prefix.size() - 1).c_str());
}

}  // namespace pelk::platform
