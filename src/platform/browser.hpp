#pragma once
// Opening a web page in the user's browser.

#include <string>

#include "errdefs/errdefs.hpp"

namespace pelk::platform {

/// Starts the user's browser on `url` without waiting for it: the program
/// named by $BROWSER when set, else xdg-open, with the URL as its only
/// argument (never through a shell), in a session of its own and without
/// PELK_API_KEY in its environment. The browser is not pelk's child and is
/// left running. Fails only when the program cannot be started: a plain
/// error naming it, with the errno (ENOENT when it is not found).
[[nodiscard]] Result<void> OpenBrowser(const std::string& url);

}  // namespace pelk::platform
