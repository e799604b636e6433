#pragma once
// The job server: a small single-threaded process forked from pelk that makes
// each job's supervisor, so that a job no longer costs an execution of pelk's
// whole binary. Its supervisors are forked ahead of any job and kept: one
// that ended every process of its job waits for the next (at most four
// wait once jobs side by side have ended), so a job costs neither a fork nor
// an exit. Internal to proctree; started by StartJobServer (proctree.hpp).
//
// It is the supervisors' parent and a child subreaper, which makes it the one
// process that sees a supervisor stop or die whatever the job did to it: it
// kills a stopped supervisor, ends every process the job left to it, and tells
// pelk on the job's status pipe (Message::kEnded) once the supervisor is
// collected and the job is gone. A supervisor that ended its job itself says
// kEnded on its own.
//
// pelk talks to it over a stream socket, one request at a time: a
// RequestHeader carrying the job's descriptors (SCM_RIGHTS: standard input,
// output, error, the control pipe's read end, the status pipe's write end and
// the ruleset when there is one), then the strings: dir, path, the arguments,
// the environment, each NUL-terminated. The answer is a Reply, with the
// supervisor's pidfd attached when it started. The server leaves when pelk's
// end of the socket closes and no supervisor of its own is left.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "errdefs/errdefs.hpp"
#include "platform/fd.hpp"

namespace pelk::proctree::jobserver {

struct RequestHeader {
  std::uint32_t fds = 0;  ///< 5, or 6 with a ruleset
  std::uint32_t args = 0;
  std::uint32_t env = 0;
  std::uint32_t reserved = 0;
  std::uint64_t bytes = 0;  ///< of the strings that follow
};

struct Reply {
  std::int32_t pid = 0;  ///< the supervisor; 0 when it could not be made
  std::int32_t err = 0;  ///< the errno then
};

/// The job a supervisor is to run. The descriptors stay the caller's.
struct Request {
  int in = -1, out = -1, err = -1, control = -1, status = -1, ruleset = -1;
  const std::string* dir = nullptr;
  const std::string* path = nullptr;
  const std::vector<std::string>* argv = nullptr;
  const std::vector<std::string>* env = nullptr;
};

struct Spawned {
  pid_t pid = 0;
  platform::Fd pidfd;
};

/// Forks the server from the calling process, which should have no other
/// thread yet (it goes on using the C library in the child). Once is enough:
/// later calls do nothing.
[[nodiscard]] pelk::Result<void> Start();

/// True when a server was started and has not been found gone.
[[nodiscard]] bool Running();

/// Asks the server for a supervisor. An error whose errno is EPIPE or
/// ECONNRESET means the server is gone (Running turns false): the caller
/// starts the supervisor another way.
[[nodiscard]] pelk::Result<Spawned> Spawn(const Request& request);

}  // namespace pelk::proctree::jobserver
