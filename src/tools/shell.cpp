/*
 * Runs one command line and turns the way it ended into a ToolOutput or an error. The caller's
 * stop token and the time limit are joined in a Deadline, whose token RunShell watches; afterwards
 * the two causes are told apart, since a time-out is a result and a cancellation is an error.
 */
#include "tools/shell.hpp"

#include <algorithm>
#include <utility>

#include "i18n/i18n.hpp"
#include "proctree/bounded_buffer.hpp"
#include "proctree/deadline.hpp"
#include "proctree/shell_run.hpp"

namespace pelk::tools {
namespace {

constexpr std::int64_t kDefaultTimeoutSeconds = 120;
constexpr std::int64_t kMaxTimeoutSeconds = 600;

constexpr std::string_view kRefusedOutside =
    "\n(the sandbox refused a write outside the workspace and the temporary directory; commands may change files "
    "only there)";
constexpr std::string_view kRefusedReadOnly =
    "\n(the sandbox refused a write: commands run read-only and may change no file)";

}  // namespace

std::chrono::seconds ShellTimeout(const Args& args) {
  std::int64_t seconds = kDefaultTimeoutSeconds;
  // Zero, negative and fractional values below 1 keep the default, because Integer cuts toward
  // zero: 0.5 gives 120, 1.9 gives 1 and 601 gives 600.
  if (auto given = args.Integer("timeout_seconds"); given && *given > 0) seconds = std::min(*given, kMaxTimeoutSeconds);
  return std::chrono::seconds(seconds);
}

pelk::Result<ToolOutput> Shell(const Workspace& workspace, const ShellSandbox& shell, std::stop_token stop,
                               const Args& args) {
  auto command = StringArg(args, "command");
  if (!command) return std::unexpected(std::move(command).error());
  if (shell.refusal) return std::unexpected(*shell.refusal);
  const proctree::Sandbox* sandbox = shell.sandbox.Enabled() ? &shell.sandbox : nullptr;
  std::chrono::seconds timeout = ShellTimeout(args);
  proctree::Deadline deadline(stop, timeout);
  proctree::ShellRun run = proctree::RunShell(deadline.token(), workspace.root, *command, sandbox);
  // Cancellation wins when both have fired, so a cancelled command is not reported as timed out.
  bool timed_out = deadline.Expired() && !stop.stop_requested();
  // The command fought its own containment: never reported as its normal end.
  if (run.error && errdefs::CodeOf(*run.error) == errdefs::codes::kJobSupervisorLost) {
    return std::unexpected(*run.error);
  }
  if (stop.stop_requested()) {
    return std::unexpected(errdefs::Wrap(errdefs::codes::kInterrupted, T("api.interrupted"),
                                         errdefs::Plain("command cancelled", errdefs::kind::kCancelled)));
  }

  // A command that could not be started also arrives here: with a missing root the status is
  // "(exit 1)".
  std::string status = timed_out ? i18n::Format("(timed out after %s)", i18n::Duration(timeout))
                                 : i18n::Format("(exit %d)", run.exit_code);
  // Capped before the status is added, so the status line is never cut off.
  std::string content = proctree::CapOutput(run.output);
  content = content.empty() ? status : content + "\n" + status;
  std::string summary = timed_out            ? T("tools.shell_timeout")
                        : run.exit_code != 0 ? T("tools.shell_failed", run.exit_code)
                                             : T("tools.shell_ok");
  ToolOutput out{std::move(content), std::move(summary)};
  if (sandbox != nullptr && run.exit_code != 0 && proctree::ShowsRefusedWrite(run.output, *sandbox, workspace.root)) {
    // Said plainly, so that the model does not try the same write again and
    // again in other forms.
    out.content += sandbox->mode == proctree::SandboxMode::kReadOnly ? kRefusedReadOnly : kRefusedOutside;
    out.summary = T("sandbox.write_refused");
    // Holds copies, because the closure may run after the references passed to this call are gone.
    // It takes a new stop token and gets a full time limit of its own.
    out.retry_unconfined = [ws = workspace, args](std::stop_token again) {
      return Shell(ws, ShellSandbox{}, std::move(again), args);
    };
  }
  return out;
}

}  // namespace pelk::tools
