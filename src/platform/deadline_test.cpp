#include "platform/deadline.hpp"
#include "support/threaded.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

namespace pelk::platform {
namespace {

using namespace std::chrono_literals;

// Waits until `token` fires, at most `limit` (a generous bound: the test waits
// for the event, the bound only keeps a broken build from hanging).
bool Fires(std::stop_token token, std::chrono::seconds limit = 30s) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  return cv.wait_for(lock, token, limit, [] { return false; }) || token.stop_requested();
}

std::size_t ThreadCount() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

PELK_THREADED_SUITE(Deadline);
TEST(Deadline, FiresWhenItsTimeHasPassed) {
  Deadline deadline({}, 20ms);
  EXPECT_TRUE(Fires(deadline.token()));
  EXPECT_TRUE(deadline.Expired());
  EXPECT_TRUE(deadline.Expired()) << "the answer no longer changes";
}

TEST(Deadline, TheParentFiringIsNotAnExpiry) {
  std::stop_source parent;
  Deadline deadline(parent.get_token(), 1h);
  parent.request_stop();
  EXPECT_TRUE(deadline.token().stop_requested());
  EXPECT_FALSE(deadline.Expired());
}

TEST(Deadline, AnAlreadyCancelledParentFiresAtOnce) {
  std::stop_source parent;
  parent.request_stop();
  Deadline deadline(parent.get_token(), 1h);
  EXPECT_TRUE(deadline.token().stop_requested());
  EXPECT_FALSE(deadline.Expired());
}

TEST(Deadline, AWithdrawnDeadlineNeverFires) {
  Deadline early({}, 200ms);
  bool withdrawn = false;
  auto token = [&] {
    Deadline late({}, 50ms);
    withdrawn = !late.Expired();
    return late.token();
  }();
  // Deadlines fire in time order: once `early` has fired, `late` would have
  // fired too. (On a machine stalled for 50 ms it may have expired before it
  // was withdrawn; then there is nothing to check.)
  ASSERT_TRUE(Fires(early.token()));
  if (withdrawn) {
    EXPECT_FALSE(token.stop_requested());
  }
}

TEST(Deadline, ManyDeadlinesShareOneTimerThread) {
  {
    Deadline warm({}, 1ms);
  }  // the timer thread exists from here on
  const std::size_t before = ThreadCount();
  std::vector<std::unique_ptr<Deadline>> many;
  for (int i = 0; i < 50; ++i) many.push_back(std::make_unique<Deadline>(std::stop_token{}, 1h - i * 1s));
  EXPECT_EQ(ThreadCount(), before);
}

}  // namespace
}  // namespace pelk::platform
