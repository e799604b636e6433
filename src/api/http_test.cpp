#include "api/http.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include "platform/cleanup.hpp"
#include "platform/fd.hpp"

namespace pelk::api {
namespace {

using namespace std::chrono_literals;

// A poll that fails at once (here: asked to watch more descriptors than the
// process may hold) ends the transfer with that failure; retried, it would
// spin until the response-header deadline.
TEST(HttpTransport, AFailingPollEndsTheTransfer) {
  // A listening socket completes the connection without any server behind it.
  platform::Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(listener);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener.get(), 1), 0);
  ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);

  HttpTransport transport(HttpSettings{.connect_timeout = 20s, .header_timeout = 60s});
  HttpRequest request;
  request.url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";
  auto sent = std::async(std::launch::async, [&] { return transport.Send(request, {}); });

  // Once the whole request has arrived, the transfer waits in its poll.
  platform::Fd peer(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(peer);
  std::string received;
  while (received.find("\r\n\r\n") == std::string::npos) {
    char buf[512];
    ssize_t n = ::read(peer.get(), buf, sizeof buf);
    ASSERT_GT(n, 0);
    received.append(buf, static_cast<std::size_t>(n));
  }
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit one = saved;
  one.rlim_cur = 1;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &one), 0);
  platform::Cleanup restore([&] { ::setrlimit(RLIMIT_NOFILE, &saved); });

  auto got = sent.get();
  ASSERT_FALSE(got);
  EXPECT_FALSE(errdefs::HasKind(got.error(), errdefs::kind::kTimeout)) << got.error().message;
  EXPECT_TRUE(got.error().message.starts_with("curl_multi_poll: ")) << got.error().message;
}

}  // namespace
}  // namespace pelk::api
