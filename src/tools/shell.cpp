#include "tools/shell.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "i18n/i18n.hpp"
#include "proctree/proctree.hpp"
#include "tools/bounded_buffer.hpp"

namespace pelk::tools {
namespace {

constexpr std::int64_t kOutputLimit = 102400;
constexpr std::int64_t kDefaultTimeoutSeconds = 120;
constexpr std::int64_t kMaxTimeoutSeconds = 600;

}  // namespace

ShellRun RunShell(std::stop_token stop, const std::string& dir, std::string_view command) {
  // Declared before the job: its sink writes here until the job is gone.
  BoundedBuffer buffer(kOutputLimit);
  proctree::Command cmd;
  cmd.program = "/bin/sh";
  cmd.args = {"-c", std::string(command)};
  cmd.dir = dir;
  cmd.out = [&buffer](std::string_view piece) { buffer.Write(piece); };
  cmd.merge_err = true;
  auto job = proctree::Job::Start(std::move(cmd));
  if (!job) return ShellRun{"", 1, std::move(job).error()};

  auto exit = job->Wait(stop);
  if (!exit) {
    job->Terminate();
    exit = job->Wait();
  }
  // Background processes the command left behind end here.
  (void)job->Close();
  return ShellRun{buffer.Text(), exit->code, std::move(exit->error)};
}

Deadline::Deadline(std::stop_token parent, std::chrono::nanoseconds timeout) {
  timer_ = std::jthread([this, timeout](std::stop_token own) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait_for(lock, own, timeout, [] { return false; });
    if (own.stop_requested()) return;
    expired_ = true;
    source_.request_stop();
  });
  // Registered after the timer exists: the callback may run at once, here, or
  // later on the parent's thread, and only asks the timer to stop.
  forward_.emplace(std::move(parent), [this] {
    source_.request_stop();
    timer_.request_stop();
  });
}

bool Deadline::Expired() {
  timer_.request_stop();
  if (timer_.joinable()) timer_.join();
  return expired_;
}

std::chrono::seconds ShellTimeout(const Args& args) {
  std::int64_t seconds = kDefaultTimeoutSeconds;
  if (auto given = args.Integer("timeout_seconds"); given && *given > 0) seconds = std::min(*given, kMaxTimeoutSeconds);
  return std::chrono::seconds(seconds);
}

pelk::Result<Result> Shell(const Workspace& workspace, std::stop_token stop, const Args& args) {
  auto command = StringArg(args, "command");
  if (!command) return std::unexpected(std::move(command).error());
  std::chrono::seconds timeout = ShellTimeout(args);
  Deadline deadline(stop, timeout);
  ShellRun run = RunShell(deadline.token(), workspace.root, *command);
  bool timed_out = deadline.Expired() && !stop.stop_requested();
  if (stop.stop_requested()) {
    return std::unexpected(errdefs::Wrap(errdefs::codes::kInterrupted, T("api.interrupted"),
                                         errdefs::Plain("command cancelled", errdefs::kind::kCancelled)));
  }

  std::string status = timed_out ? i18n::Format("(timed out after %s)", i18n::Duration(timeout))
                                 : i18n::Format("(exit %d)", run.exit_code);
  std::string content = CapOutput(run.output);
  content = content.empty() ? status : content + "\n" + status;
  std::string summary = timed_out            ? T("tools.shell_timeout")
                        : run.exit_code != 0 ? T("tools.shell_failed", run.exit_code)
                                             : T("tools.shell_ok");
  return Result{std::move(content), std::move(summary)};
}

}  // namespace pelk::tools
