#pragma once
// Starting the in-process HTTP servers the tests talk to.

#include <httplib.h>

#include <stdexcept>
#include <thread>

#include "support/wait.hpp"

namespace pelk::testing {

/// Binds `server` to a free port of 127.0.0.1 and serves it on `thread`,
/// returning the port once the loop runs: stop() only ends a loop that runs,
/// so a server stopped earlier would wait in accept for good. The caller
/// stops the server and joins `thread`. Throws std::runtime_error when the
/// server cannot listen or does not start.
inline int ServeInBackground(httplib::Server& server, std::thread& thread) {
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) throw std::runtime_error("a test server cannot listen");
  thread = std::thread([&server] { server.listen_after_bind(); });
  if (!Eventually([&] { return server.is_running(); })) {
    server.stop();
    thread.join();
    throw std::runtime_error("a test server did not start");
  }
  return port;
}

}  // namespace pelk::testing
