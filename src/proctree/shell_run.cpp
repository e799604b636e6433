#include "proctree/shell_run.hpp"

#include "platform/command_shell.hpp"
#include "proctree/bounded_buffer.hpp"
#include "proctree/proctree.hpp"

namespace pelk::proctree {
namespace {

constexpr std::int64_t kOutputLimit = 102400;

}  // namespace

ShellRun RunShell(std::stop_token stop, const std::string& dir, std::string_view command, const Sandbox* sandbox) {
  // Declared before the job: its sink writes here until the job is gone.
  BoundedBuffer buffer(kOutputLimit);
  Command cmd;
  // The shell the command reader models: bash where installed, else sh.
  cmd.program = platform::CommandShellInUse().path;
  cmd.args = {"-c", std::string(command)};
  cmd.dir = dir;
  cmd.out = [&buffer](std::string_view piece) { buffer.Write(piece); };
  cmd.merge_err = true;
  if (sandbox != nullptr) cmd.sandbox = *sandbox;
  auto job = Job::Start(std::move(cmd));
  if (!job) return ShellRun{"", 1, std::move(job).error()};

  auto exit = job->Wait(stop);
  if (!exit) {
    job->Terminate();
    exit = job->Wait();
  }
  // Background processes the command left behind end here. A supervisor the
  // command stopped or killed is a failure, whenever it happened.
  auto closed = job->Close();
  std::optional<pelk::Error> error = std::move(exit->error);
  if (!closed && errdefs::CodeOf(closed.error()) == errdefs::codes::kJobSupervisorLost &&
      (!error || errdefs::CodeOf(*error) != errdefs::codes::kJobSupervisorLost)) {
    error = std::move(closed).error();
  }
  return ShellRun{buffer.Text(), exit->code, std::move(error)};
}

}  // namespace pelk::proctree
