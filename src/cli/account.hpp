#pragma once
// The account commands: `pelk login` (browser device login or a pasted
// token), `pelk logout` and `pelk doctor`.

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <system_error>
#include <vector>

#include "api/device.hpp"
#include "cli/options.hpp"
#include "config/config.hpp"

namespace pelk::cli {

/// Waits `wait`, or less when `stop` fires; false when it fired.
using Waiter = api::PollWaiter;
/// Starts the user's browser on a URL.
using BrowserOpener = std::function<Result<void>(const std::string& url)>;

/// What the browser login does that a test may replace.
struct DeviceLoginHooks {
  Waiter wait;                 ///< default: a real wait
  BrowserOpener open_browser;  ///< default: platform::OpenBrowser
};

/// `pelk login [--with-token]`: the token login with --with-token or when
/// standard input is not a terminal, else the browser login. Exit status.
[[nodiscard]] int CommandLogin(config::Config& cfg, const std::vector<std::string>& args, const Options& options);
/// The browser device login. Exit status.
[[nodiscard]] int CommandLoginBrowser(config::Config& cfg, const DeviceLoginHooks& hooks = {});
/// api::PollDeviceToken with a spinner while it waits; reports every ending
/// but approval itself.
[[nodiscard]] std::optional<api::DeviceToken> PollDeviceToken(std::stop_token stop, const config::Config& cfg,
                                                              const api::DeviceAuth& auth, const Waiter& wait);
/// The pasted-token login. Exit status.
[[nodiscard]] int CommandLoginWithToken(config::Config& cfg);
/// `pelk logout`. Exit status.
[[nodiscard]] int CommandLogout(config::Config& cfg);
/// `pelk doctor`: one row per check; 1 when any check failed.
[[nodiscard]] int CommandDoctor(config::Config& cfg);

/// Whether a page the service named may be opened in the browser: an https
/// URL, or http to a loopback host.
[[nodiscard]] bool OpenableLoginPage(std::string_view url);

/// The notice that a newer version exists, or empty. The self-update check
/// answers here; `data_dir` holds its once-a-day marker.
[[nodiscard]] std::string UpdateNotice(std::stop_token stop, const std::string& data_dir);

}  // namespace pelk::cli
