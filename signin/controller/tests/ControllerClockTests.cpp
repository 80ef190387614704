/*
 * Checks both clocks: the manual one with a second thread waiting while the test moves time by
 * hand, the steady one against real time.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "signin/controller/ControllerClock.h"

namespace zubro::vek {
namespace {

using namespace std::chrono_literals;

TEST(ControllerClockTest, ManualWaitEndsOnlyWhenTheClockPassesTheDeadlineOrTheConditionHolds) {
  ManualControllerClock clock;
  std::mutex mutex;
  std::condition_variable cv;
  bool flag = false;
  std::atomic<int> answer{-1};

  std::thread timed([&] {
    std::unique_lock<std::mutex> lock(mutex);
    answer = clock.WaitFor(cv, lock, 65s, [&] { return flag; }) ? 1 : 0;
  });
  // The wait must have begun before time moves; otherwise the 65 seconds would count from the
  // advanced time and the join below would hang.
  ASSERT_TRUE(clock.AwaitWaiters(1));
  clock.Advance(64s);
  ASSERT_TRUE(clock.AwaitKeptWaiting());  // the only waiter saw that time and waits on
  EXPECT_EQ(answer.load(), -1);  // still a second before its deadline
  // 64 + 1 reaches the 65 exactly, which already ends the wait.
  clock.Advance(1s);
  timed.join();
  EXPECT_EQ(answer.load(), 0);

  std::thread woken([&] {
    std::unique_lock<std::mutex> lock(mutex);
    answer = clock.WaitFor(cv, lock, 24h, [&] { return flag; }) ? 1 : 0;
  });
  ASSERT_TRUE(clock.AwaitWaiters(1));
  {
    std::lock_guard<std::mutex> guard(mutex);
    // Set under the mutex so that the waiter cannot miss it between testing the condition and
    // going to sleep.
    flag = true;
  }
  cv.notify_all();
  woken.join();
  EXPECT_EQ(answer.load(), 1);
  EXPECT_EQ(clock.Waiters(), 0);
}

TEST(ControllerClockTest, SteadyClockWaitsRealTime) {
  auto clock = ControllerClock::Steady();
  std::mutex mutex;
  std::condition_variable cv;
  std::unique_lock<std::mutex> lock(mutex);
  const auto start = clock->Now();
  EXPECT_FALSE(clock->WaitFor(cv, lock, 20ms, [] { return false; }));
  EXPECT_GE(clock->Now() - start, 20ms);
}

}  // namespace
}  // namespace zubro::vek
