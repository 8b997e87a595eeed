/*
 * Runs LogDeviceConfigurationTimers at levels 0, 1 and 2 and compares the captured INFO lines, in
 * text and order, with the expected ones. A stepping clock makes the measured times exact. Reading
 * the lines also removes them from the capture, so a second call in the same test is compared on
 * its own.
 */
#include "ipu/host_api/device_configuration_timers.h"

#include <string>
#include <vector>

#include "base/testing/log_capture.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "ipu/host_api/log_lines_test_util.h"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// A clock that advances 3000 ns per reading: every started and stopped timer shows 3 us.
int64_t g_now = 0;
// g_now runs on from test to test without harm, since a timer shows the difference of two
// neighbouring readings, such as 6000 - 3000 = 3000 ns.
int64_t SteppingClock() { return g_now += 3000; }

Timer Stopped() {
  Timer timer(&SteppingClock);
  timer.Start();
  timer.Stop();
  return timer;
}

std::vector<std::string> InfoLines() {
  return host_api_testing::TakeLogLines(host_api_testing::kLogInfo);
}

class TimersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_testing::InstallAndroidLogCapture();
    // Drops what was logged before the test, so that the first InfoLines() returns only lines of
    // the call under test.
    base_testing::TakeAndroidLog();
  }
  // The flag belongs to the whole process; without this a level set by one test would carry over
  // into the next.
  void TearDown() override { FLAGS_runtime_timing_info_log_level = 0; }
  // The overall timers a job always stops.
  static DeviceConfigurationTimers Overall() {
    // The device and interrupt timers stay untouched, so their lines are left out. wait_for_idle
    // is not stopped either, so a test at level 2 has to do that itself.
    DeviceConfigurationTimers t;
    t.linebuffer_configuration = Stopped();
    t.dma_configuration = Stopped();
    t.stp_configuration = Stopped();
    return t;
  }
};

TEST_F(TimersTest, LevelZeroLogsNothingEvenForUnstoppedTimers) {
  DeviceConfigurationTimers t;
  // Both timers are running. Reading either one would fail its stop check, so this also shows that
  // the level is tested before any timer is looked at.
  t.device_configuration.Start();
  t.dma_channels[3].Start();
  LogDeviceConfigurationTimers(t);
  EXPECT_THAT(InfoLines(), IsEmpty());
}

TEST_F(TimersTest, LevelOneWritesTheOverallLines) {
  FLAGS_runtime_timing_info_log_level = 1;
  DeviceConfigurationTimers t = Overall();
  t.dma_channels[3].Start();  // detail timers are not read at level 1
  LogDeviceConfigurationTimers(t);
  EXPECT_THAT(InfoLines(), ElementsAre("Overall Linebuffer Configuration time (us): 3",
                                       "Overall Dma Configuration time (us): 3",
                                       "Overall Stp Configuration time (us): 3"));
  // Once these two are stopped, their lines appear in first and last place around the same three
  // lines as before.
  t.device_configuration = Stopped();
  t.interrupt_configuration = Stopped();
  LogDeviceConfigurationTimers(t);
  EXPECT_THAT(InfoLines(), ElementsAre("Overall Device Configuration time (us): 3",
                                       "Overall Linebuffer Configuration time (us): 3",
                                       "Overall Dma Configuration time (us): 3",
                                       "Overall Stp Configuration time (us): 3",
                                       "Overall Interrupt Configuration time (us): 3"));
}

TEST_F(TimersTest, LevelTwoWritesEveryMapInKeyOrder) {
  FLAGS_runtime_timing_info_log_level = 2;
  DeviceConfigurationTimers t = Overall();
  // Needed even though the maps are empty, because level 2 reads this timer without asking whether
  // it was used.
  t.wait_for_idle = Stopped();
  LogDeviceConfigurationTimers(t);
  EXPECT_THAT(InfoLines(), ElementsAre("Overall Linebuffer Configuration time (us): 3",
                                       "Overall Dma Configuration time (us): 3",
                                       "Overall Stp Configuration time (us): 3",
                                       "Wait for idle time (us): 3",
                                       "No linebuffers were configured!",
                                       "No mipi streams were configured!",
                                       "No dma channels were configured!",
                                       "No STP programs uploaded!", "No STP parameters uploaded!",
                                       "No STP interrupts configured!"));

  // The keys go in out of order; the lines must come out sorted, by pool id first, so {0, 5} comes
  // before {1, 2}.
  t.linebuffers[{1, 2}] = Stopped();
  t.linebuffers[{0, 5}] = Stopped();
  t.dma_channels[7] = Stopped();
  t.dma_channels[2] = Stopped();
  t.stp_programs[3] = Stopped();
  t.stp_parameters[1] = Stopped();
  t.stp_interrupts[4] = Stopped();
  LogDeviceConfigurationTimers(t);
  const std::vector<std::string> detail = {
      "Wait for idle time (us): 3",
      "Lbp Id: 0 Lb Id: 5 Configuration time (us): 3",
      "Lbp Id: 1 Lb Id: 2 Configuration time (us): 3",
      "No mipi streams were configured!",  // DMA channels were timed, MIPI streams were not
      "Dma Channel Id: 2 Configuration time (us): 3",
      "Dma Channel Id: 7 Configuration time (us): 3",
      "Stp Id: 3 Program Configuration time (us): 3",
      "Stp Id: 1 Parameters Configuration time (us): 3",
      "Stp Id: 4 Interrupt Configuration time (us): 3"};
  std::vector<std::string> lines = InfoLines();
  // The first three lines are the overall ones, already compared above. This has to be an
  // assertion, since begin() + 3 below needs at least that many.
  ASSERT_EQ(lines.size(), 3 + detail.size());
  EXPECT_THAT(std::vector<std::string>(lines.begin() + 3, lines.end()), ElementsAreArray(detail));

  // The new entry's line takes the place of the "No mipi streams" line, so the count stays at 12.
  // Index 6 follows from 3 overall lines, 1 idle wait and 2 line buffers before it.
  t.mipi_dma_channels[12] = Stopped();
  LogDeviceConfigurationTimers(t);
  lines = InfoLines();
  ASSERT_EQ(lines.size(), 3 + detail.size());
  EXPECT_EQ(lines[6], "Mipi Dma Channel Id: 12 Configuration time (us): 3");
}

TEST_F(TimersTest, AnUnstoppedTimerThatIsWrittenStopsTheProgram) {
  FLAGS_runtime_timing_info_log_level = 1;
  DeviceConfigurationTimers t = Overall();
  // The STP timer is read at level 1 without a Touched test, so a start without a stop runs into
  // the timer's own check. The death test runs the call in a child process, so the test itself
  // goes on.
  t.stp_configuration = Timer(&SteppingClock);
  t.stp_configuration.Start();
  EXPECT_DEATH(LogDeviceConfigurationTimers(t),
               "Check failed: stop_time_valid_ Timer: Stop was not called before GetElapsedTimeUs");
}

}  // namespace
