/*
 * Tests the stopwatch's arithmetic with a hand-set clock, its default clock against
 * CLOCK_MONOTONIC, and its fatal checks on calls made out of order. Timer takes a plain function
 * pointer, which can carry no state, so the fake time lives in a global. Two helpers build the
 * expressions that the death tests match against standard error.
 */
#include "base/time_helpers.h"

#include <time.h>

#include <atomic>
#include <string>

#include "base/testing/log_capture.h"
#include "gtest/gtest.h"

namespace {

std::atomic<int64_t> fake_now{0};
int64_t FakeNow() { return fake_now.load(); }

std::string Escaped(const std::string& text) {
  const std::string anchored = base_testing::ExactRegex(text);
  // Removes the added ^ and $ so the escaped piece can be joined with others: "a.b" becomes
  // "^a\.b$" and then "a\.b".
  return anchored.substr(1, anchored.size() - 2);
}

// The standard-error line of a fatal check in time_helpers.cc.
std::string FatalLine(const std::string& text) {
  // Allows earlier lines and any line number, so edits that shift time_helpers.cc do not break the
  // match.
  return "(^|\n)" + Escaped("native : time_helpers.cc:") + "[0-9]+ " + Escaped(text + "\n");
}

class TimeHelpersTest : public ::testing::Test {
 protected:
  // This style re-executes the binary for each death test, so the child does not inherit locks
  // held by other threads at a fork.
  static void SetUpTestSuite() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(TimeHelpersTest, ElapsedMicrosecondsTruncateTowardZero) {
  struct Case {
    int64_t start_ns;
    int64_t stop_ns;
    int64_t expected_us;
  };
  // A difference of 999 ns gives 0 and 1000 ns gives 1. The last case is -1500 ns, where rounding
  // down would give -2.
  const Case cases[] = {
      {0, 0, 0},
      {1000, 1999, 0},
      {1000, 2000, 1},
      {5'000'000'000, 5'000'250'999, 250},
      {10'000, 8'500, -1},  // a clock that went back: still truncated toward zero
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.start_ns << " -> " << c.stop_ns);
    Timer timer(&FakeNow);
    fake_now = c.start_ns;
    timer.Start();
    fake_now = c.stop_ns;
    timer.Stop();
    EXPECT_EQ(timer.GetElapsedTimeUs(), c.expected_us);
  }
}

TEST_F(TimeHelpersTest, LaterStopMeasuresFromTheSameStart) {
  Timer timer(&FakeNow);
  fake_now = 1'000'000;
  timer.Start();
  fake_now = 3'000'000;
  timer.Stop();
  fake_now = 7'000'000;
  timer.Stop();
  // The second Stop replaces the first: (7,000,000 - 1,000,000) / 1000 = 6000.
  EXPECT_EQ(timer.GetElapsedTimeUs(), 6000);
}

TEST_F(TimeHelpersTest, MonotonicClockIsTheDefault) {
  struct timespec before, after;
  clock_gettime(CLOCK_MONOTONIC, &before);
  // Taken between two direct readings of the same clock, so it must lie within them.
  const int64_t now = Timer::MonotonicNowNs();
  clock_gettime(CLOCK_MONOTONIC, &after);
  EXPECT_GE(now, before.tv_sec * 1'000'000'000LL + before.tv_nsec);
  EXPECT_LE(now, after.tv_sec * 1'000'000'000LL + after.tv_nsec);

  Timer timer;
  timer.Start();
  timer.Stop();
  EXPECT_GE(timer.GetElapsedTimeUs(), 0);
}

TEST_F(TimeHelpersTest, StopBeforeStartIsFatal) {
  EXPECT_DEATH(
      {
        Timer timer(&FakeNow);
        timer.Stop();
      },
      FatalLine("Check failed: start_time_valid_ Timer: Start was not called before Stop"));
}

TEST_F(TimeHelpersTest, ElapsedBeforeStopIsFatal) {
  const std::string expected =
      FatalLine("Check failed: stop_time_valid_ Timer: Stop was not called before GetElapsedTimeUs");
  EXPECT_DEATH({ Timer(&FakeNow).GetElapsedTimeUs(); }, expected);
  // A restart forgets the earlier stop.
  EXPECT_DEATH(
      {
        Timer timer(&FakeNow);
        timer.Start();
        timer.Stop();
        timer.Start();
        timer.GetElapsedTimeUs();
      },
      expected);
}

}  // namespace
