#pragma once
// The per-job supervisor: a small process between pelk and a job's program
// that holds every process of the job, whatever happens to pelk. Internal to
// proctree.
//
// It is made one of two ways. With the job server running (job_server.hpp),
// the server forks it ahead of any job, and it runs Prepare and waits to be
// handed one; a job it ended cleanly leaves it waiting for the next (the
// server's, not a fresh fork: a fork costs milliseconds on some virtual
// machines). Otherwise pelk executes its own binary again with kSupervisorArg
// as the first argument; the supervisor takes over before main (and before the
// program's other static constructors), runs one job and exits. That command
// line:
//
//   <self> kSupervisorArg <parent pid> <control fd> <status fd> <ruleset fd>
//          <dir> <path> <number of arguments> <argv0> <args...>
//          <environment entries...>
//
// The ruleset fd is -1 without a sandbox; otherwise the program enforces that
// Landlock ruleset on itself just before it executes. The supervisor itself is
// never confined, so one that ran a sandboxed job runs the next one as asked.
//
// Standard input, output and error are the program's; the supervisor's own
// environment is pelk's, without the key. The supervisor reads nothing from
// the control pipe: its end of file (pelk closed it, or pelk died) means "end
// the job". On the status pipe it writes Messages: kStarted or kStartFailed
// once, then kExited when the program has ended. Once every process of the
// job is gone, one the server made writes kEnded and waits for another job;
// one made from the command line exits with status 0. When it could not look
// for them all, it exits with status 1.

#include <sys/types.h>

#include <cstdint>
#include <vector>

namespace pelk::proctree::supervisor {

/// The first argument that turns the binary into a supervisor. Never shown in
/// any help: not meant for people.
inline constexpr char kSupervisorArg[] = "\x1fpelk-job-supervisor";

/// One message on the status pipe.
struct Message {
  /// kEnded comes only with the job server: from a supervisor it made, which
  /// ended every process of its job and waits for another job; otherwise from
  /// the server, once it has collected the supervisor and ended whatever the
  /// job left to it.
  enum Kind : std::int32_t { kStarted = 1, kStartFailed = 2, kExited = 3, kEnded = 4 };
  std::int32_t kind = 0;
  /// kStarted: the program's pid; kStartFailed: the errno of the start;
  /// kExited: the exit status, or 128 + the signal that ended the program;
  /// kEnded: an Ending.
  std::int32_t value = 0;
};

/// How a job's supervisor ended it.
enum Ending : std::int32_t {
  kEndedClean = 0,       ///< every process of the job was ended
  kEndedIncomplete = 1,  ///< exited 1: it could not look for all of them
  kEndedKilled = 2,      ///< a signal ended it before it could end the job
  kEndedStopped = 3,     ///< it was stopped, so the server killed it
};

/// What a supervisor needs; every descriptor is already its own.
struct Plan {
  int control = -1, status = -1, ruleset = -1;
  const char* dir = "";
  const char* path = "";
  /// Null-terminated, as execve wants them.
  char** argv = nullptr;
  char** envp = nullptr;
};

/// What the start of a supervisor that does not depend on its job set up.
struct Prepared {
  int signals = -1;  ///< signalfd: SIGCHLD, SIGTERM, SIGHUP
  int err = 0;       ///< errno of a step that failed: jobs are refused
};

/// Readies the calling process, made by `parent` (which must still be there),
/// to supervise a job: done before the job is known, so that the job server's
/// spare supervisor has it behind it when a job comes. `reset_dispositions`
/// is for a process that may have inherited ignored signals.
Prepared Prepare(pid_t parent, bool reset_dispositions);

/// How Supervise ended a job.
enum class Ended {
  kSwept,          ///< every process of the job is gone; pelk closed the control pipe
  kSweptLate,      ///< the same, but the sweep took long enough for pelk to give up on it
  kSweptOnSignal,  ///< the same, on SIGTERM or SIGHUP (pelk or the server is ending)
  kIncomplete,     ///< its processes could not all be looked for
};

/// Runs one job in the calling process, which must be single-threaded,
/// readied by Prepare and have the program's standard streams as 0-2. A job
/// that cannot start ends the process (kStartFailed). Otherwise it returns
/// once the job was ended, standard streams then on /dev/null and the plan's
/// descriptors still open.
Ended Supervise(const Plan& plan, const Prepared& prepared);

/// The calling process's children (every thread's), read from /proc. False
/// when /proc could not tell them all.
bool Children(std::vector<pid_t>& out);

/// Makes sure the supervisor's entry point is linked into every binary that
/// starts jobs: calling it does nothing.
void Linked();

}  // namespace pelk::proctree::supervisor
