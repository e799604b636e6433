#pragma once
// `pelk skill`: install, remove, list and describe Agent Skills.

#include <string>
#include <vector>

namespace pelk::cli {

/// Runs `pelk skill` with the arguments after "skill". Installs into and
/// removes from the user's global skills; lists and describes those and the
/// current directory's project skills. Returns the exit status: 2 for usage
/// errors, 1 for failures and for listings that met a bad skill, else 0.
[[nodiscard]] int CommandSkill(const std::vector<std::string>& args);

}  // namespace pelk::cli
