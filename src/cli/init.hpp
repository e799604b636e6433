#pragma once
// `pelk init`, which makes the project's .pelk directory.

#include <string>
#include <vector>

#include "config/config.hpp"
#include "errdefs/errdefs.hpp"

namespace pelk::cli {

/// `pelk init`: 0 also when nothing had to be made, 2 with any argument, 1 on
/// a failure.
[[nodiscard]] int CommandInit(const std::vector<std::string>& args);
/// Makes .pelk, its agents, commands and skills directories, settings.json
/// and .gitignore in `dir`, without following, replacing or truncating
/// anything already there. The paths made, relative, directories with a
/// final "/". Entries of the wrong kind (a link, a file where a directory
/// belongs) fail with CODE1-0002; what was made before stays.
[[nodiscard]] Result<std::vector<std::string>> InitPelkDirectory(const std::string& dir);

}  // namespace pelk::cli
