#pragma once
// The per-job supervisor: a small process between pelk and a job's program
// that holds every process of the job, whatever happens to pelk. Internal to
// proctree.
//
// It is made one of two ways. With the job server running (job_server.hpp),
// the server forks it and it runs Supervise at once. Otherwise pelk executes
// its own binary again with kSupervisorArg as the first argument; the
// supervisor takes over before main (and before the program's other static
// constructors) and never returns. That command line:
//
//   <self> kSupervisorArg <parent pid> <control fd> <status fd> <ruleset fd>
//          <dir> <path> <number of arguments> <argv0> <args...>
//          <environment entries...>
//
// The ruleset fd is -1 without a sandbox; otherwise the program enforces that
// Landlock ruleset on itself just before it executes.
//
// Standard input, output and error are the program's; the supervisor's own
// environment is pelk's, without the key. The supervisor reads nothing from the control pipe: its end of
// file (pelk closed it, or pelk died) means "end the job". On the status pipe
// it writes Messages: kStarted or kStartFailed once, then kExited when the
// program has ended. It then exits with status 0 once every process of the job
// is gone, or 1 when it could not look for them.

#include <sys/types.h>

#include <cstdint>
#include <vector>

namespace pelk::proctree::supervisor {

/// The first argument that turns the binary into a supervisor. Never shown in
/// any help: not meant for people.
inline constexpr char kSupervisorArg[] = "\x1fpelk-job-supervisor";

/// One message on the status pipe.
struct Message {
  /// kEnded comes from the job server alone, once it has collected the
  /// supervisor and ended whatever the job left to it.
  enum Kind : std::int32_t { kStarted = 1, kStartFailed = 2, kExited = 3, kEnded = 4 };
  std::int32_t kind = 0;
  /// kStarted: the program's pid; kStartFailed: the errno of the start;
  /// kExited: the exit status, or 128 + the signal that ended the program;
  /// kEnded: an Ending.
  std::int32_t value = 0;
};

/// How a supervisor ended, as the job server saw it.
enum Ending : std::int32_t {
  kEndedClean = 0,       ///< exited 0: every process of the job was ended
  kEndedIncomplete = 1,  ///< exited 1: it could not look for all of them
  kEndedKilled = 2,      ///< a signal ended it before it could end the job
  kEndedStopped = 3,     ///< it was stopped, so the server killed it
};

/// What a supervisor needs; every descriptor is already its own.
struct Plan {
  pid_t parent = 0;  ///< the process that made it: it must still be there
  int control = -1, status = -1, ruleset = -1;
  const char* dir = "";
  const char* path = "";
  /// Null-terminated, as execve wants them.
  char** argv = nullptr;
  char** envp = nullptr;
};

/// Runs the supervisor in the calling process, which must be single-threaded
/// and have the program's standard streams as 0-2. Never returns.
[[noreturn]] void Supervise(const Plan& plan);

/// The calling process's children (every thread's), read from /proc. False
/// when /proc could not tell them all.
bool Children(std::vector<pid_t>& out);

/// Makes sure the supervisor's entry point is linked into every binary that
/// starts jobs: calling it does nothing.
void Linked();

}  // namespace pelk::proctree::supervisor
