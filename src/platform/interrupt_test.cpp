#include "platform/interrupt.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

namespace pelk::platform {
namespace {

bool WaitForStop(const std::stop_token& token) {
  for (int i = 0; i < 200 && !token.stop_requested(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return token.stop_requested();
}

TEST(InterruptWatch, FirstInterruptCancelsAndLaterOnesAreSwallowed) {
  InterruptWatch watch;
  auto token = watch.token();
  EXPECT_FALSE(token.stop_requested());
  ASSERT_EQ(::raise(SIGINT), 0);
  EXPECT_TRUE(WaitForStop(token));
  ASSERT_EQ(::raise(SIGINT), 0);  // would end the test binary if not swallowed
}

TEST(InterruptWatch, RestoresThePreviousDisposition) {
  struct sigaction before{};
  ::sigaction(SIGINT, nullptr, &before);
  {
    InterruptWatch watch;
  }
  struct sigaction after{};
  ::sigaction(SIGINT, nullptr, &after);
  EXPECT_EQ(before.sa_handler, after.sa_handler);
}

}  // namespace
}  // namespace pelk::platform
