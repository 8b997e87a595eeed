/*
 * Tests the scoped time logger and the cycle constants. The logger tests install a fake counter
 * that moves only by hand, and read the logged lines from the captured Android log. The constants
 * must be computed before the first advance, which multiplies by the frequency. The constants
 * tests call the computation directly with chosen frequencies, one of them too low.
 */
#include "base/timer.h"

#include <math.h>

#include <atomic>
#include <string>
#include <vector>

#include "base/testing/log_capture.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace {

using base_testing::AndroidLogEntry;
using base_testing::ExactRegex;
using base_testing::TakeAndroidLog;
using ::testing::MatchesRegex;

std::string Escaped(const std::string& text) {
  const std::string anchored = ExactRegex(text);
  // Drops the anchors so escaped pieces can be joined around an unescaped number pattern.
  return anchored.substr(1, anchored.size() - 2);
}

// A cycle counter the test moves by hand, at the real counter's frequency.
std::atomic<int64_t> fake_cycles{1000000};
// The count must stay above 0: a timer started at 0 would store 0 and not count as running.
int64_t FakeCycles() { return fake_cycles.load(); }

void AdvanceSeconds(double seconds) {
  // Rounds to the nearest whole cycle. Before the constants are computed the frequency is 0, and
  // the counter would not move.
  fake_cycles += llround(seconds * GetCycleTimerConstants().cycles_per_second);
}

class TimerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    base_testing::InstallAndroidLogCapture();
    InitCycleTimerConstants();
  }
  void SetUp() override {
    SetCycleCounterForTesting(FakeCycles);
    // Called for its side effect: taking the entries empties the list, so a test sees only its own
    // lines.
    TakeAndroidLog();
  }
  // The override is process-wide, so the real cycle clock is put back for tests outside this
  // fixture.
  void TearDown() override { SetCycleCounterForTesting(nullptr); }
};

struct TimerCase {
  double threshold;
  double elapsed_seconds;
  const char* logged_ms;  // null: nothing is logged
};

TEST_F(TimerTest, LogsTheElapsedTimeWhenAboveTheThreshold) {
  // The expected text is the elapsed seconds times 1000, so 0.0015 gives "1.5" and 0.75 gives
  // "750".
  const TimerCase cases[] = {
      {0, 0.0025, "2.5"},          {0.001, 0.0004, nullptr}, {0.001, 0.0015, "1.5"},
      {0.001, 0.00099, nullptr},   // just below the threshold
      {0, 0, nullptr},             // no time at all is not above 0
      {0, 1.2345678, "1234.57"},   // six significant digits
      {0.5, 0.75, "750"},
  };
  for (const TimerCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "threshold " << c.threshold << " elapsed " << c.elapsed_seconds);
    {
      // The inner scope ends the timer's life, so its destructor has run before the log is read.
      ScopedTimeLogger timer("X", c.threshold);
      AdvanceSeconds(c.elapsed_seconds);
    }
    const std::vector<AndroidLogEntry> log = TakeAndroidLog();
    if (c.logged_ms == nullptr) {
      EXPECT_TRUE(log.empty());
      continue;
    }
    ASSERT_EQ(log.size(), 1u);
    // Priority 4 is ANDROID_LOG_INFO.
    EXPECT_EQ(log[0].priority, 4);
    EXPECT_THAT(log[0].text, MatchesRegex(Escaped("timer.cc:") + "[0-9]+" +
                                          Escaped(std::string(" X: ") + c.logged_ms +
                                                  " ms (elapsed)\n")));
  }
}

TEST_F(TimerTest, StoppedTimerKeepsItsTimeAndLogsNothing) {
  {
    ScopedTimeLogger timer("OcrDetectorIpu::Run");
    AdvanceSeconds(0.002);
    EXPECT_TRUE(timer.running());
    EXPECT_NEAR(timer.ElapsedSeconds(), 0.002, 1e-9);
    timer.Stop();
    EXPECT_FALSE(timer.running());
    AdvanceSeconds(0.003);
    // The counter moved on by 3 ms, but Stop has already turned the stored value into elapsed
    // cycles, so the result stays at 2 ms.
    EXPECT_NEAR(timer.ElapsedSeconds(), 0.002, 1e-9);
  }
  EXPECT_TRUE(TakeAndroidLog().empty());
}

TEST(CycleTimerConstantsTest, DerivedFromTheFrequency) {
  // 1e6 is the lowest accepted frequency, with 1 cycle per microsecond. 3333333 does not divide
  // evenly and truncates to 3333 per millisecond and 3 per microsecond.
  for (double frequency : {1e6, 19.2e6, 2.1e9, 3333333.0}) {
    SCOPED_TRACE(frequency);
    const CycleTimerConstants c = ComputeCycleTimerConstants(frequency);
    EXPECT_EQ(c.cycles_per_second, frequency);
    EXPECT_DOUBLE_EQ(c.seconds_per_cycle, 1 / frequency);
    EXPECT_EQ(c.cycles_per_millisecond, static_cast<int64_t>(frequency / 1000));
    EXPECT_EQ(c.cycles_per_microsecond, static_cast<int64_t>(frequency / 1000000));
    // Each reciprocal turns its whole number back into at least one unit.
    EXPECT_GE(static_cast<int64_t>(c.milliseconds_per_cycle * c.cycles_per_millisecond), 1);
    EXPECT_GE(static_cast<int64_t>(c.microseconds_per_cycle * c.cycles_per_microsecond), 1);
    EXPECT_NEAR(c.microseconds_per_cycle, 1.0 / c.cycles_per_microsecond, 1e-15);
  }
  InitCycleTimerConstants();
  EXPECT_GE(GetCycleTimerConstants().cycles_per_microsecond, 1);
}

TEST(CycleTimerConstantsTest, CounterBelowOneMegahertzIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The expected line has the capture's "[android ...]" echo format, so the capture must be
  // installed in the child, which runs this body again.
  base_testing::InstallAndroidLogCapture();
  // The millisecond count, 999, passes the check; 999999 / 1000000 then truncates to 0 and fails
  // it.
  EXPECT_DEATH(ComputeCycleTimerConstants(999999.0),
               "(^|\n)" + Escaped("[android 7 native] timer.cc:") + "[0-9]+" +
                   Escaped(" Check failed: x >= 1 (0 vs. 1) \n"));
}

}  // namespace
