/*
 * Exercises InterruptScope with real SIGINTs raised in the test process. A test takes a token from
 * a live scope, raises the signal and lets WaitForStop block on the token, so nothing depends on
 * the stop being visible as soon as raise returns. The signal's disposition belongs to the whole
 * process, so SIGINT is raised only while a scope is alive.
 */
#include "platform/interrupt.hpp"
#include "support/threaded.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace pelk::platform {
namespace {

using namespace std::chrono_literals;

// Waits for the stop request itself; the bound only keeps a broken build from hanging.
bool WaitForStop(const std::stop_token& token) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // The predicate never holds, so the wait ends by a stop request or the time limit; the token,
  // not the wait's result, tells which.
  cv.wait_for(lock, token, 30s, [] { return false; });
  return token.stop_requested();
}

PELK_THREADED_SUITE(InterruptScope);
TEST(InterruptScope, FirstInterruptCancelsAndLaterOnesAreSwallowed) {
  InterruptScope scope;
  auto token = scope.token();
  EXPECT_FALSE(token.stop_requested());
  ASSERT_EQ(::raise(SIGINT), 0);
  EXPECT_TRUE(WaitForStop(token));
  ASSERT_EQ(::raise(SIGINT), 0);  // would end the test binary if not swallowed
}

TEST(InterruptScope, RestoresThePreviousDispositionWhenTheLastScopeEnds) {
  struct sigaction before{};
  ::sigaction(SIGINT, nullptr, &before);
  {
    InterruptScope outer;
    {
      InterruptScope inner;
    }
    struct sigaction during{};
    ::sigaction(SIGINT, nullptr, &during);
    EXPECT_NE(during.sa_handler, before.sa_handler) << "a scope is still alive";
  }
  struct sigaction after{};
  ::sigaction(SIGINT, nullptr, &after);
  EXPECT_EQ(before.sa_handler, after.sa_handler);
}

TEST(InterruptScope, OneInterruptReachesEveryLiveScopeOnAnyThread) {
  InterruptScope request;
  std::stop_token sub_agent;
  std::mutex mu;
  std::condition_variable registered, done;
  bool ready = false, finished = false;
  std::jthread worker([&] {
    InterruptScope own;
    {
      std::lock_guard lock(mu);
      // The token is handed over under the mutex before ready is set, so the main thread reads it
      // only once it is complete.
      sub_agent = own.token();
      ready = true;
    }
    registered.notify_one();
    std::unique_lock lock(mu);
    done.wait(lock, [&] { return finished; });
  });
  {
    std::unique_lock lock(mu);
    registered.wait(lock, [&] { return ready; });
  }
  ASSERT_EQ(::raise(SIGINT), 0);
  EXPECT_TRUE(WaitForStop(request.token()));
  EXPECT_TRUE(WaitForStop(sub_agent));
  {
    // finished is set only after both waits, which keeps the worker's scope alive while the signal
    // is delivered.
    std::lock_guard lock(mu);
    finished = true;
  }
  done.notify_one();
}

TEST(InterruptScope, ALaterScopeStartsUncancelled) {
  {
    InterruptScope first;
    ASSERT_EQ(::raise(SIGINT), 0);
    ASSERT_TRUE(WaitForStop(first.token()));
  }
  InterruptScope second;
  EXPECT_FALSE(second.token().stop_requested());
}

}  // namespace
}  // namespace pelk::platform
