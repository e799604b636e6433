/*
 * Sends signals through one pipe, from a handler and by a direct call, and checks order, errno and
 * readiness for poll.
 */
#include "platform/signal_pipe.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include <cerrno>

namespace pelk::platform {
namespace {

constinit SignalPipe g_pipe;

extern "C" void OnTestSignal(int sig) { g_pipe.Notify(sig); }

TEST(SignalPipe, HandlersReachThePollerInOrderAndErrnoIsKept) {
  ASSERT_TRUE(g_pipe.Open());
  ASSERT_TRUE(g_pipe.Open()) << "a second call reports the first";
  EXPECT_TRUE(g_pipe.Drain().empty());

  struct sigaction sa{}, old{};
  sa.sa_handler = OnTestSignal;
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);
  // Set as a marker: Notify must leave it untouched on both paths below.
  errno = EDOM;
  ::raise(SIGUSR1);
  g_pipe.Notify(SIGWINCH);
  EXPECT_EQ(errno, EDOM);
  ::sigaction(SIGUSR1, &old, nullptr);

  pollfd p{g_pipe.ReadFd(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 0), 1);
  EXPECT_EQ(g_pipe.Drain(), (std::vector<int>{SIGUSR1, SIGWINCH}));
  EXPECT_TRUE(g_pipe.Drain().empty()) << "taken once";
  // Once drained, the pipe no longer polls as readable.
  EXPECT_EQ(::poll(&p, 1, 0), 0);
}

}  // namespace
}  // namespace pelk::platform
