#pragma once
// The per-job supervisor: a small process between pelk and a job's program
// that holds every process of the job, whatever happens to pelk. Internal to
// proctree.
//
// pelk starts it by executing its own binary again with kSupervisorArg as the
// first argument; the supervisor takes over before main (and before the
// program's other static constructors) and never returns. The command line:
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

#include <cstdint>

namespace pelk::proctree::supervisor {

/// The first argument that turns the binary into a supervisor. Never shown in
/// any help: not meant for people.
inline constexpr char kSupervisorArg[] = "\x1fpelk-job-supervisor";

/// One message on the status pipe.
struct Message {
  enum Kind : std::int32_t { kStarted = 1, kStartFailed = 2, kExited = 3 };
  std::int32_t kind = 0;
  /// kStarted: the program's pid; kStartFailed: the errno of the start;
  /// kExited: the exit status, or 128 + the signal that ended the program.
  std::int32_t value = 0;
};

/// Makes sure the supervisor's entry point is linked into every binary that
/// starts jobs: calling it does nothing.
void Linked();

}  // namespace pelk::proctree::supervisor
