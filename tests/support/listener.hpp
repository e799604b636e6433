#pragma once
// A TCP socket listening on 127.0.0.1 with no server behind it: connections
// to it complete (the kernel's backlog accepts them) and then nothing answers.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "platform/fd.hpp"

namespace pelk::testing {

class LoopbackListener {
 public:
  /// Listens on a free port; `port()` is 0 when that failed.
  LoopbackListener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (!fd_ || ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_.get(), 8) != 0 || ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
  }

  [[nodiscard]] int port() const { return port_; }
  /// The listening descriptor, still owned.
  [[nodiscard]] int get() const { return fd_.get(); }

 private:
  platform::Fd fd_;
  int port_ = 0;
};

}  // namespace pelk::testing
