/*
 * Runs the boot clock, the manual clock and the mutex against real threads. The manual clock tests
 * call WaitForSleepers before they move or remove the clock, so the sleeper is known to be
 * waiting.
 */
#include "platform/android/system_clock.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "platform/android/mutex.h"

namespace android {
namespace {

TEST(SystemClockTest, BootClockMovesForwardAndSleepsTakeTheirTime) {
  const int64_t before = elapsedRealtimeNano();
  SleepMicros(2000);
  const int64_t after = elapsedRealtimeNano();
  EXPECT_GT(before, 0);
  // Only a lower bound, as a sleep may overrun: 2000 microseconds are 2000000 ns.
  EXPECT_GE(after - before, 2000000);
}

TEST(SystemClockTest, ManualClockAnswersItsTimeAndHoldsSleepsUntilAdvancedPastTheirEnd) {
  ManualClock clock(1000);
  EXPECT_EQ(elapsedRealtimeNano(), 1000);
  std::atomic<bool> woke{false};
  std::thread sleeper([&] {
    SleepNanos(10000000);
    woke = true;
  });
  // Advancing before the sleeper has read the time would push its end later, and the final Advance
  // would not release it.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(9999999);
  // One nanosecond short of the end: the sleeper is still there.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  EXPECT_FALSE(woke);
  // 1000 + 9999999; the sleep ends at 10001000.
  EXPECT_EQ(elapsedRealtimeNano(), 10000999);
  clock.Advance(1);
  sleeper.join();
  EXPECT_TRUE(woke);
  EXPECT_EQ(clock.Sleepers(), 0);
  SleepNanos(0);  // a zero sleep returns at once even on a manual clock
}

TEST(SystemClockTest, RemovingTheManualClockWakesSleepersAndRestoresBootTime) {
  std::thread sleeper;
  {
    ManualClock clock(5);
    sleeper = std::thread([] { SleepNanos(1000000000); });
    ASSERT_TRUE(clock.WaitForSleepers(1));
  }
  sleeper.join();
  EXPECT_GT(elapsedRealtimeNano(), 5);
}

TEST(MutexTest, AutolockHoldsTheMutexForItsScope) {
  Mutex mutex;
  {
    Mutex::Autolock lock(mutex);
    // Tried from a second thread because try_lock on a std::mutex the caller already holds is
    // undefined.
    std::thread other([&] { EXPECT_EQ(mutex.tryLock(), -16); });
    other.join();
  }
  EXPECT_EQ(mutex.tryLock(), 0);
  mutex.unlock();
}

}  // namespace
}  // namespace android
