#pragma once
// Contained process trees: a command started so that it and everything it
// starts, daemons included, can be ended together.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "errdefs/errdefs.hpp"
#include "proctree/sandbox.hpp"

namespace pelk::proctree {

/// Receives one piece of a child's output, in arrival order. Called on the
/// job's own thread, never concurrently with itself; must not throw.
using Sink = std::function<void(std::string_view)>;

/// What to start and how to connect it.
struct Command {
  /// The program: a path, or a name without '/' looked up in PATH.
  std::string program;
  /// The arguments after the program's name.
  std::vector<std::string> args;
  /// Working directory; empty keeps ours.
  std::string dir;
  /// The whole environment as "NAME=value" entries; none inherits ours.
  /// Either way PELK_API_KEY is removed and the job's marker is added.
  std::optional<std::vector<std::string>> env;
  /// Standard input is a pipe fed by Job::WriteStdin; otherwise /dev/null.
  bool stdin_pipe = false;
  /// Standard output; an empty sink discards it (/dev/null).
  Sink out;
  /// Standard error; an empty sink discards it. Ignored with `merge_err`.
  Sink err;
  /// Standard error shares standard output's pipe and sink, so the order of
  /// their pieces is the order the program wrote them.
  bool merge_err = false;
  /// How long output is still read after the program ended (a grandchild may
  /// hold the pipes open); zero means two seconds.
  std::chrono::milliseconds output_wait{0};
  /// Confines the program and everything it starts (see sandbox.hpp); an
  /// absent or disabled sandbox confines nothing. Its mode must be supported
  /// by the kernel (SandboxUnsupported), or the start fails.
  std::optional<Sandbox> sandbox;
};

/// How a started program ended.
struct Exit {
  /// The exit status, or 128 + the signal number for a program ended by a
  /// signal (the shell's convention), or 1 when the status could not be read.
  int code = 0;
  /// Set when the status could not be read, or when output was still open
  /// `output_wait` after the end (the pipes were then closed). A program that
  /// ended with a status other than 0 is not an error.
  std::optional<pelk::Error> error;
};

/// One contained process tree. The program runs under a supervisor process
/// of its own (forked by the job server, or pelk's binary run again without
/// one), in its own session and process
/// group, with the default signal dispositions and standard input from
/// /dev/null unless piped. The supervisor is a child subreaper: whatever the
/// program starts, daemons that left its session and dropped its environment
/// included, stays below it and is ended with the job. It also ends the job
/// by itself when pelk dies, however it dies. Concurrent jobs each have their
/// own supervisor and never touch each other's processes.
///
/// Move-only. A default-made or moved-from Job is absent: every operation on
/// it does nothing. All member functions may be called from any thread;
/// Terminate and Close share a one-time guard, so whichever runs first ends
/// the tree and the other does nothing (a caller that comes second waits until
/// the first has finished). The destructor ends the tree, stops the job's
/// thread and collects the supervisor, so no process or thread outlives the
/// Job.
class Job {
 public:
  Job();
  ~Job();
  Job(Job&&) noexcept;
  Job& operator=(Job&&) noexcept;
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  /// Starts `command`. Errors (plain, with errno): the program cannot be
  /// found or executed, the directory cannot be entered, or a pipe, the
  /// process or its thread cannot be made. Nothing is left running on error.
  [[nodiscard]] static pelk::Result<Job> Start(Command command);

  /// Process id of the started program (its session and group id too, until
  /// the job ends); 0 for an absent job.
  [[nodiscard]] int pid() const;

  /// Blocks until the program has ended and its output has been read to the
  /// end (or `output_wait` has passed). Returns std::nullopt when `stop` fires
  /// first; the program is then left running. An absent job gives code 0.
  [[nodiscard]] std::optional<Exit> Wait(std::stop_token stop = {}) const;

  /// Ends the whole tree with SIGKILL, every process of it collected, before
  /// it returns. Does nothing for an absent job or after Terminate or Close.
  void Terminate();

  /// Ends the tree as Terminate does and closes standard input. The first
  /// caller gets the error of the sweep (for example /proc unreadable, so that
  /// some processes could only be waited for); later calls, and calls after
  /// Terminate, give none.
  [[nodiscard]] pelk::Result<void> Close();

  /// Writes all of `data` to the program's standard input (with
  /// `stdin_pipe`). Blocks while the pipe is full. Errors: no pipe, the pipe
  /// was closed, or the program no longer reads (EPIPE; no SIGPIPE is raised).
  [[nodiscard]] pelk::Result<void> WriteStdin(std::string_view data);

  /// Closes standard input, so the program reads end-of-file. Idempotent.
  void CloseStdin();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

/// Forks the job server, a small process that makes every later job's
/// supervisor by forking itself instead of executing pelk's binary again (a
/// fraction of the cost), and that ends a job whose supervisor its own
/// processes stopped or killed. Call it early in main, before any thread
/// starts; later calls do nothing. Without it, or once it is gone, jobs start
/// the slower way, with the same containment. Errors are plain, with errno.
[[nodiscard]] pelk::Result<void> StartJobServer();

/// The environment variable whose value marks every process of one job.
inline constexpr std::string_view kJobMarker = "PELK_JOB_ID";

/// Our environment as "NAME=value" entries without PELK_API_KEY and without
/// an inherited job marker: what a started command gets before its marker.
[[nodiscard]] std::vector<std::string> ChildEnvironment();

}  // namespace pelk::proctree
