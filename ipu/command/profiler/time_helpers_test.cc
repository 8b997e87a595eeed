/*
 * Drives Timer with a settable clock to check its arithmetic, and with the real clock to check the
 * default. Timer's order rules, Start before Snapshot and Snapshot before reading, are checked in
 * forked children, where breaking them ends the process with a logged message.
 */
#include "ipu/command/profiler/time_helpers.h"

#include <atomic>
#include <string>

#include "base/testing/log_capture.h"
#include "gtest/gtest.h"

namespace {

std::atomic<int64_t> fake_now{0};
int64_t FakeNow() { return fake_now.load(); }

// The Android-log line of a fatal check in time_helpers.cc, as the log capture echoes it.
std::string FatalLine(const std::string& text) {
  const std::string exact = base_testing::ExactRegex(text + "\n");
  return "\\[android 7 native\\] time_helpers\\.cc:[0-9]+ " + exact.substr(1, exact.size() - 2);
}

class CmdrunnerTimerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    GTEST_FLAG_SET(death_test_style, "fast");
    base_testing::InstallAndroidLogCapture();
  }
};

TEST_F(CmdrunnerTimerTest, SnapshotsMeasureFromTheSameStartAndAccumulate) {
  Timer timer(&FakeNow);
  fake_now = 1'000'000;
  timer.Start();
  fake_now = 1'002'999;
  // 2999 ns have passed since the start, which is 2 whole microseconds.
  timer.Snapshot();
  EXPECT_EQ(timer.GetElapsedTimeNs(), 2999);
  EXPECT_EQ(timer.GetElapsedTimeUs(), 2);
  fake_now = 1'010'000;
  timer.Snapshot();  // still running
  EXPECT_EQ(timer.GetElapsedTimeNs(), 10'000);
  EXPECT_EQ(timer.GetElapsedTimeUs(), 10);

  EXPECT_EQ(timer.SnapshotAndAccumulate(), 10'000);
  fake_now = 1'015'000;
  // The second amount runs from the same start, so it contains the first 10,000 again.
  EXPECT_EQ(timer.SnapshotAndAccumulate(), 10'000 + 15'000);
  timer.Start();  // a restart keeps the accumulated time
  fake_now = 1'016'000;
  // The restart moved the start to 1,015,000, so this adds 1,000 to the 25,000 already held.
  EXPECT_EQ(timer.SnapshotAndAccumulate(), 26'000);
  EXPECT_EQ(timer.accumulated_time_ns(), 26'000);
}

TEST_F(CmdrunnerTimerTest, MonotonicClockIsTheDefault) {
  // Taken before the timer exists, so a later reading of the same clock cannot be smaller.
  struct timespec before;
  clock_gettime(CLOCK_MONOTONIC, &before);
  Timer timer;
  timer.Start();
  timer.Snapshot();
  EXPECT_GE(timer.GetElapsedTimeNs(), 0);
  EXPECT_GE(Timer::MonotonicNowNs(), before.tv_sec * 1'000'000'000LL + before.tv_nsec);
}

TEST_F(CmdrunnerTimerTest, FatalChecks) {
  EXPECT_DEATH(Timer(&FakeNow).Snapshot(),
               FatalLine("Check failed: start_time_valid_ Timer: Start was not called before "
                         "Snapshot"));
  // SnapshotAndAccumulate has no start check of its own; it fails in the Snapshot it calls.
  EXPECT_DEATH(Timer(&FakeNow).SnapshotAndAccumulate(),
               FatalLine("Check failed: start_time_valid_ Timer: Start was not called before "
                         "Snapshot"));
  EXPECT_DEATH(Timer(&FakeNow).GetElapsedTimeNs(),
               FatalLine("Check failed: stop_time_valid_ Timer: Snapshot was not called before "
                         "GetElapsedTimeNs"));
  // Start clears stop_time_valid_, so a stale snapshot cannot be combined with the new start time.
  EXPECT_DEATH(
      {
        Timer timer(&FakeNow);
        timer.Start();
        timer.Snapshot();
        timer.Start();  // forgets the snapshot
        timer.GetElapsedTimeUs();
      },
      FatalLine("Check failed: stop_time_valid_ Timer: Snapshot was not called before "
                "GetElapsedTimeUs"));
}

}  // namespace
