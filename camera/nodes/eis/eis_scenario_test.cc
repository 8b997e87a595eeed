// Whole stabilisation streams through the node host with the computing stand-ins: every request
// completes, every fence is signalled and released, the grids stay inside the frame and move
// against the synthetic shake, and nothing is left behind after stream-off and destroy.
#include "camera/nodes/eis/eis_scenario.h"

#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>

#include <cmath>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing/log_capture.h"
#include "platform/properties/properties.h"

#include "platform/temp_folder.h"
namespace camera_vellor_eis {
namespace {

namespace csl = platform::camera::camsensorlink;

int Threads() {
  int count = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] != '.') ++count;
    }
    closedir(dir);
  }
  return count;
}

double Correlation(const std::vector<double>& a, const std::vector<double>& b) {
  const size_t n = a.size();
  double ma = 0, mb = 0;
  for (size_t i = 0; i < n; ++i) {
    ma += a[i] / n;
    mb += b[i] / n;
  }
  double sab = 0, saa = 0, sbb = 0;
  for (size_t i = 0; i < n; ++i) {
    sab += (a[i] - ma) * (b[i] - mb);
    saa += (a[i] - ma) * (a[i] - ma);
    sbb += (b[i] - mb) * (b[i] - mb);
  }
  return saa > 0 && sbb > 0 ? sab / std::sqrt(saa * sbb) : 0;
}

class EisScenarioTest : public ::testing::TestWithParam<bool> {
 protected:
  // The node reads its properties (all unset: the defaults) from a folder of the test's own.
  void SetUp() override {
    base_testing::InstallAndroidLogCapture();
    std::snprintf(folder_, sizeof(folder_), "%s", platform_testing::TempPath("eis_scenario_XXXXXX").c_str());
    ASSERT_NE(mkdtemp(folder_), nullptr);
    setenv(platform::kPropertyRootVariable, folder_, 1);
  }
  void TearDown() override {
    unsetenv(platform::kPropertyRootVariable);
    rmdir(folder_);
  }
  char folder_[64];
};

TEST_P(EisScenarioTest, ThreeSecondsOfFramesStabiliseAgainstTheShake) {
  const bool look_ahead = GetParam();
  EisScenarioOptions options;
  options.plugin_path = EIS_NODE_LIBRARY;
  options.frames = 90;
  options.look_ahead = look_ahead;
  options.shake = DefaultShake();
  // A thread started and joined first, so that a sanitizer runtime's own helper thread (started
  // with the process's first thread) is counted before the run.
  // A joined thread can stay listed for a moment: wait until it has left /proc.
  pid_t first_tid = 0;
  std::thread([&first_tid] { first_tid = gettid(); }).join();
  const std::string first_task = "/proc/self/task/" + std::to_string(first_tid);
  for (int i = 0; i < 200 && access(first_task.c_str(), F_OK) == 0; ++i) usleep(10000);
  const int threads_before = Threads();
  EisScenarioResult result;
  {
    // The fence checker runs on the manual clock that the run advances; without look-ahead the
    // 5 ms sleeps and the gyro wait run on the boot-time clock.
    std::unique_ptr<android::ManualClock> clock;
    if (look_ahead) clock = std::make_unique<android::ManualClock>(0);
    options.clock = clock.get();
    result = RunEisScenario(options);
  }
  ASSERT_TRUE(result.loaded) << result.error;
  EXPECT_EQ(result.error, "");
  ASSERT_EQ(result.frames.size(), 90u);
  std::vector<double> centre_x, centre_y, yaw, pitch;
  for (const auto& f : result.frames) {
    SCOPED_TRACE(f.frame);
    EXPECT_EQ(f.result, 0);
    EXPECT_EQ(f.sequences, look_ahead ? (std::vector<uint32_t>{0, 1, 2}) : (std::vector<uint32_t>{0, 1}));
    EXPECT_EQ(f.done_word, 1u);
    EXPECT_TRUE(f.grid_inside);
    EXPECT_GT(f.sample_count, 0);
    EXPECT_LE(f.sample_count, 20);
    EXPECT_EQ(std::vector<int32_t>(f.crop, f.crop + 4), (std::vector<int32_t>{400, 300, 3200, 2400}));
    centre_x.push_back(f.grid_centre[0]);
    centre_y.push_back(f.grid_centre[1]);
    // The shake's angle at the frame's newest sample: its gyro window ends 66,666,666 ns after the
    // exposure start, and the stream's windows follow one another.
    const int64_t t = f.exposure_start_ns + 66666666;
    yaw.push_back(csl::ShakeAngle(options.shake, 0, t));
    pitch.push_back(csl::ShakeAngle(options.shake, 1, t));
  }
  // The grid moves against the shake.
  EXPECT_LT(Correlation(centre_x, yaw), -0.9);
  EXPECT_LT(Correlation(centre_y, pitch), -0.9);
  // Fences: one per frame with look-ahead, each signalled and released; none left anywhere.
  EXPECT_EQ(result.fences_created, look_ahead ? 90u : 0u);
  EXPECT_EQ(result.fences_signalled, result.fences_created);
  EXPECT_EQ(result.fences_released, result.fences_created);
  EXPECT_EQ(result.live_fences_after, 0);
  EXPECT_EQ(result.live_nodes_after, 0);
  EXPECT_EQ(result.live_sensor_handles_after, 0);
  // A joined thread can stay listed in /proc for a moment after its join returns (the kernel clears
  // its id before the task leaves the group): a thread that is really left over stays listed.
  for (int i = 0; i < 200 && Threads() != threads_before; ++i) usleep(10000);
  EXPECT_EQ(Threads(), threads_before);
}

INSTANTIATE_TEST_SUITE_P(Streams, EisScenarioTest, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "LookAhead" : "WithoutLookAhead"); });

}  // namespace
}  // namespace camera_vellor_eis
