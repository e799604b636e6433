/*
 * Runs the login, logout and doctor commands and turns their outcomes into exit statuses. Both
 * logins obtain a token, by polling the service after the user approves a code or by reading a
 * pasted line, then put it in the configuration and save it. Logout clears the stored token by the
 * same route. Doctor prints its checks one after another and carries on past failures, so one run
 * shows them all. Text from the service is stripped of control characters before these commands
 * print it to standard output.
 */
#include "cli/account.hpp"

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "api/account.hpp"
#include "api/client.hpp"
#include "checkpoint/checkpoint.hpp"
#include "cli/run.hpp"
#include "i18n/i18n.hpp"
#include "i18n/utf8.hpp"
#include "pelk/version.hpp"
#include "platform/browser.hpp"
#include "platform/interrupt.hpp"
#include "platform/rawmode.hpp"
#include "platform/terminal.hpp"
#include "proctree/deadline.hpp"
#include "proctree/sandbox.hpp"
#include "tools/tools.hpp"
#include "ui/ansi.hpp"
#include "ui/spinner.hpp"
#include "ui/text.hpp"
#include "update/update.hpp"

namespace pelk::cli {
namespace {

namespace codes = errdefs::codes;
using namespace std::chrono_literals;

constexpr auto kVerifyTimeout = 20s;
constexpr auto kUpdateCheckTimeout = 10s;
constexpr std::size_t kTokenLineLimit = 64u << 10;
constexpr int kDoctorLabelWidth = 14;

void Out(std::string_view text) { platform::WriteAll(STDOUT_FILENO, text); }

// Service-supplied text reaches the terminal only without control characters.
std::string Safe(std::string_view text) { return ui::StripUnsafeTerminalRunes(text); }

// The predicate is constantly false, so a spurious wake-up goes back to waiting and only the time
// or the stop token ends it. The last test makes a stop that arrives just as the time runs out
// count as stopped.
bool RealWait(std::stop_token stop, std::chrono::seconds wait) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  return !cv.wait_for(lock, stop, wait, [] { return false; }) && !stop.stop_requested();
}

api::Client ClientFor(const config::Config& cfg, std::string token) {
  return api::Client(api::ClientConfig{.base_url = cfg.base_url, .token = std::move(token), .model = cfg.model});
}

std::string Joined(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) out += (out.empty() ? "" : ", ") + Safe(item);
  return out;
}

// One line from the input, at most `limit` bytes, read a byte at a time so
// nothing after it is consumed. nullopt on a read error before any byte.
std::optional<std::string> ReadLine(int fd, std::size_t limit) {
  // End of input before any byte gives an empty line, not nullopt. A read error after some bytes
  // returns those bytes.
  std::string line;
  for (;;) {
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return line.empty() ? std::nullopt : std::optional(line);
    if (n == 0 || c == '\n') return line;
    // Bytes past the limit are still read but dropped, so the tail of a long line is not left for
    // the next reader: with a limit of 65536, a line of 70000 bytes returns its first 65536.
    if (line.size() < limit) line += c;
  }
}

// A pasted token, read without echo on a terminal. Echo comes back on every
// way out, Ctrl+C and fatal signals included (the guard's own handlers).
// The prompt is written once echo is off, so nothing typed after it shows.
Result<std::string> ReadToken(std::string_view prompt) {
  // Without a terminal there is no echo to hide. A read error becomes an empty token here, which
  // the caller reports as such.
  if (!platform::IsTerminal(STDIN_FILENO)) {
    Out(prompt);
    return std::string(i18n::TrimSpace(ReadLine(STDIN_FILENO, kTokenLineLimit).value_or("")));
  }
  auto hidden = platform::RawMode::Enter(STDIN_FILENO, -1, {}, platform::RawMode::Input::kHiddenLine);
  if (!hidden) return std::unexpected(errdefs::FromErrno("terminal", hidden.error().errnum));
  Out(prompt);
  std::optional<std::string> line = ReadLine(STDIN_FILENO, kTokenLineLimit);
  // Saved at once, because restoring the terminal and writing the newline can both change errno.
  int err = errno;
  (void)hidden->Restore();
  // The user's Enter was not echoed, so the cursor is still on the prompt's line.
  Out("\n");
  if (!line) return std::unexpected(errdefs::FromErrno("read", err));
  return std::string(i18n::TrimSpace(*line));
}

// A check's row: a mark, the label padded to 14 columns and the value.
std::string DoctorRow(bool passed, std::string_view label, std::string_view value) {
  std::string row = passed ? ui::Green("\u2713") : ui::Red("\u2717");
  row += " ";
  row += label;
  // Padding goes by display width, not bytes, so translated labels line up: a label 10 columns
  // wide gets 4 spaces. One wider than 14 gets none; without the max, the negative difference
  // would become a huge count in the cast.
  row.append(static_cast<std::size_t>(std::max(0, kDoctorLabelWidth - ui::DisplayWidth(label))), ' ');
  row += " ";
  row += Safe(value);
  return row + "\n";
}

}  // namespace

bool OpenableLoginPage(std::string_view url) {
  std::string lowered = i18n::ToLowerASCII(url);
  // The scheme alone is 8 characters, so a URL with nothing after it is refused. The test uses the
  // lowered copy, so capitals in the scheme do not matter.
  if (lowered.starts_with("https://")) return url.size() > 8;
  if (!lowered.starts_with("http://")) return false;
  std::string host = api::HostOf(url);
  // The IPv6 loopback is accepted with or without its brackets.
  return host == "localhost" || host.starts_with("127.") || host == "[::1]" || host == "::1";
}

std::string UpdateNotice(std::stop_token stop, const std::string& data_dir) {
  return update::NotifyIfNewer(stop, data_dir);
}

int CommandLogin(config::Config& cfg, const std::vector<std::string>& args, const Options& options) {
  bool with_token = options.with_token;
  const Flag flags[] = {{"with-token", &with_token}};
  FlagParse parsed = ParseFlags(args, flags);
  // A usage mistake exits with 2, so a script can tell it from a login that failed with 1.
  if (parsed.status == FlagParse::Status::kError) {
    ui::Errorf(errdefs::New(codes::kUsage, parsed.diagnostic).text());
    return 2;
  }
  if (with_token || !platform::IsTerminal(STDIN_FILENO)) return CommandLoginWithToken(cfg);
  return CommandLoginBrowser(cfg);
}

int CommandLoginBrowser(config::Config& cfg, const DeviceLoginHooks& hooks) {
  // An empty hook falls back to the real action, so a caller may replace one and leave the other.
  const Waiter wait = hooks.wait ? hooks.wait : Waiter(RealWait);
  const BrowserOpener open = hooks.open_browser ? hooks.open_browser : BrowserOpener(platform::OpenBrowser);
  // Its token goes to both the authorization request and the polling, so one interrupt covers the
  // whole exchange.
  platform::InterruptScope interrupt;
  Out(ui::Bold(T("login.title")) + "\n");
  api::HttpTransport http;
  auto auth = api::DeviceAuthorize(interrupt.token(), http, cfg.base_url, api::kClientId);
  if (!auth) {
    ui::Errorf(auth.error().message);
    return 1;
  }
  // The address and code are printed before a browser is tried, so the login can be finished by
  // hand or on another device.
  Out("\n  " + T("login.device_open") + "\n  " + ui::Bold(Safe(auth->verification_uri)) + "\n  " +
      T("login.device_code") + "  " + ui::Amber(Safe(auth->user_code)) + "\n\n");
  // Only a web page is handed to the browser: anything else the service sent
  // stays on screen for the user to judge.
  if (OpenableLoginPage(auth->verification_uri_complete) && open(auth->verification_uri_complete)) {
    // Printed only when the opener reports success. A failure is passed over, since the user
    // already has the address and code.
    Out(ui::Dim("  " + T("login.device_opened")) + "\n");
  }
  std::optional<api::DeviceToken> token = PollDeviceToken(interrupt.token(), cfg, *auth, wait);
  if (!token) return 1;
  cfg.SetPersistedToken(token->access_token);
  if (auto saved = config::Save(cfg); !saved) {
    ui::Errorf(saved.error().message);
    return 1;
  }
  Out(ui::Green("\u2713 ") + T("login.device_done") + "\n");
  return 0;
}

std::optional<api::DeviceToken> PollDeviceToken(std::stop_token stop, const config::Config& cfg,
                                                const api::DeviceAuth& auth, const Waiter& wait) {
  ui::Spinner spinner(STDOUT_FILENO, platform::IsTerminal(STDOUT_FILENO));
  spinner.Start(T("login.device_waiting"));
  api::HttpTransport http;
  auto token = api::PollDeviceToken(std::move(stop), http, cfg.base_url, api::kClientId, auth, wait);
  // Stopped before any outcome is reported, so messages do not mix with the spinner's line.
  spinner.Stop();
  if (token) return std::move(*token);
  const Error& last = token.error();
  if (last.kind == api::device_kind::kAccessDenied) {
    ui::Errorf(T("login.device_denied"));
  } else if (last.kind == api::device_kind::kDeviceCodeExpired) {
    ui::Errorf(T("login.device_expired"));
  } else if (last.kind == api::device_kind::kCancelled) {
    // Cancelling is the user's own choice, so it gets a dim note on standard output instead of an
    // error. The caller still exits with 1, as for the other endings without a token.
    Out(ui::Dim(T("login.device_cancelled")) + "\n");
  } else {
    ui::Errorf(last.message);
  }
  return std::nullopt;
}

int CommandLoginWithToken(config::Config& cfg) {
  Out(ui::Bold(T("login.title")) + "\n");
  Out(T("login.instructions", config::kTokenPage) + "\n");
  auto token = ReadToken(T("login.prompt") + " ");
  if (!token) {
    ui::Errorf(token.error().message);
    return 1;
  }
  // The local checks come first, so an empty or plainly wrong paste costs no request.
  if (token->empty()) {
    ui::Errorf(T("login.empty"));
    return 1;
  }
  if (!token->starts_with(config::kTokenPrefix)) {
    ui::Errorf(T("login.not_a_token", config::kTokenPrefix));
    return 1;
  }
  // Nothing is stored for a token the service does not accept.
  proctree::Deadline deadline({}, kVerifyTimeout);
  // Listing the models doubles as the token check, and the list is shown on success. The token is
  // passed by itself because cfg does not hold it yet.
  auto models = api::Models(deadline.token(), ClientFor(cfg, *token));
  if (!models) {
    ui::Errorf(models.error().message);
    return 1;
  }
  cfg.SetPersistedToken(*token);
  if (auto saved = config::Save(cfg); !saved) {
    ui::Errorf(saved.error().message);
    return 1;
  }
  // Shows the last four characters, enough to recognize the token: "abcdefgh" gives "efgh". The
  // length test keeps the subtraction from wrapping below zero on a shorter one, which would make
  // substr throw.
  const std::string tail = token->size() < 5 ? *token : token->substr(token->size() - 4);
  Out(ui::Green("\u2713 ") + T("login.done", Safe(tail), Joined(*models)) + "\n");
  return 0;
}

int CommandLogout(config::Config& cfg) {
  const bool from_environment = cfg.EnvironmentOverride("token");
  // A token from the environment keeps logout going even when cfg.token is empty, so the stored
  // one is cleared in that case too.
  if (cfg.token.empty() && !from_environment) {
    Out(T("logout.nothing") + "\n");
    return 0;
  }
  // Clearing the stored token does not unset the user's environment variable, hence the hint.
  if (from_environment) Out(ui::Dim(T("logout.env_hint")) + "\n");
  cfg.ClearPersistedToken();
  if (auto saved = config::Save(cfg); !saved) {
    ui::Errorf(saved.error().message);
    return 1;
  }
  Out(ui::Green("\u2713 ") + T("logout.done") + "\n");
  return 0;
}

int CommandDoctor(config::Config& cfg) {
  bool healthy = true;
  // One failed row makes the final status 1 and no later row can undo it. Rows passed a literal
  // true are information and do not affect the status.
  auto row = [&](bool passed, std::string_view label, std::string_view value) {
    healthy = healthy && passed;
    Out(DoctorRow(passed, label, value));
  };
  Out(ui::Bold(std::string(kProduct) + " " + std::string(kVersion)) + "\n");
  auto dir = config::Dir();
  row(dir.has_value(), T("doctor.config"), dir ? *dir : std::string());
  row(true, T("doctor.language"), i18n::Lang());
  row(true, T("doctor.endpoint"), cfg.base_url);
  if (!cfg.token.empty()) {
    // A steady clock, so a change of the system time during the request does not distort the
    // duration shown.
    const auto started = std::chrono::steady_clock::now();
    proctree::Deadline deadline({}, kVerifyTimeout);
    auto models = api::Models(deadline.token(), ClientFor(cfg, cfg.token));
    if (!models) {
      row(false, T("doctor.token"), models.error().message);
    } else {
      auto elapsed = std::chrono::round<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
      row(true, T("doctor.token"), T("doctor.token_ok", i18n::Duration(elapsed)));
      row(true, T("doctor.models"), Joined(*models));
    }
  } else {
    // Having no token counts as a failure, so doctor exits with 1 before the first login.
    row(false, T("doctor.token"), T("auth.required"));
  }
  if (auto data = config::DataDir()) {
    // A fresh check every time: the once-a-day marker goes first.
    std::error_code ignored;
    // The error is ignored because the marker may not exist, and failing to remove it should not
    // end the report.
    std::filesystem::remove(*data + "/" + std::string(update::kMarkerName), ignored);
    proctree::Deadline deadline({}, kUpdateCheckTimeout);
    std::string notice = UpdateNotice(deadline.token(), *data);
    if (!notice.empty()) {
      // Written without row, so an available update does not make the report fail.
      Out(ui::Amber("\u25B8 ") + Safe(notice) + "\n");
    } else {
      row(true, T("doctor.update"), T("update.already_current", std::string(api::kVersion)));
    }
  }
  // The sandbox last, and only when it is on: with it off the report is
  // what it always was.
  {
    using proctree::SandboxMode;
    // An unrecognized mode is treated as workspace-write, and an unset network option as allowed.
    const SandboxMode mode = proctree::ParseSandboxMode(cfg.sandbox).value_or(SandboxMode::kWorkspaceWrite);
    const proctree::Sandbox sandbox{.mode = mode, .network = cfg.sandbox_network.value_or(true)};
    const proctree::SandboxSupport support = proctree::ProbeSandbox();
    // With a gap, read-only mode gives a failed row and exit status 1, while workspace-write gives
    // a passed row that still names the reason.
    if (auto gap = proctree::SandboxUnsupported(sandbox, support)) {
      // Only a read-only sandbox refuses commands here; the default runs them
      // as before, which the row says.
      row(mode != SandboxMode::kReadOnly, T("doctor.sandbox"),
          T("doctor.sandbox_missing", runtime::SandboxGapReason(*gap)));
    } else if (sandbox.Enabled()) {
      row(true, T("doctor.sandbox"), T("doctor.sandbox_on", proctree::Name(mode), support.abi));
    }
  }
  // Unset means on. If the data directory cannot be found, the row is left out and the status
  // stays as it was.
  if (!cfg.checkpoints.value_or(true)) {
    row(true, T("doctor.checkpoints"), T("doctor.checkpoints_off"));
  } else if (auto data = config::DataDir()) {
    const auto stored = static_cast<std::int64_t>(checkpoint::TotalBytes(*data + "/checkpoints"));
    // Passes whatever the size, even above the cap shown beside it.
    row(true, T("doctor.checkpoints"),
        T("doctor.checkpoints_size", tools::HumanSize(stored),
          tools::HumanSize(static_cast<std::int64_t>(checkpoint::kDefaultCapBytes))));
  }
  return healthy ? 0 : 1;
}

}  // namespace pelk::cli
