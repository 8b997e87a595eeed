// stats_service as a child process: found by name, and every report reaches its record file in order.
#include <android/frameworks/stats/1.0/IStats.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/hidl/testing/echo_service.h"

#include "platform/temp_folder.h"
namespace {

using ::android::sp;
using ::android::frameworks::stats::V1_0::HardwareFailed;
using ::android::frameworks::stats::V1_0::IStats;

std::vector<std::string> Lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(StatsServiceProcessTest, RecordsEveryReportItReceives) {
  // mkdtemp fills in the X's in place, so the pattern lives in this string and dir points into it
  // for the whole test.
  std::string dir_path = platform_testing::TempPath("stats-test.XXXXXX");
  char* dir = dir_path.data();
  ASSERT_NE(mkdtemp(dir), nullptr);
  // Set before the child is spawned and before the first lookup, so that both work with the same
  // folder.
  setenv("VENDOR_HIDL_RUN_DIR", dir, 1);
  const std::string record = std::string(dir) + "/reports";
  const pid_t pid = hidl_testing::SpawnProgram({STATS_SERVICE_PATH, record});
  ASSERT_GT(pid, 0);
  sp<IStats> stats;
  // The child needs time to register, so the lookup is retried: 500 tries with 10 ms sleeps give
  // it about five seconds.
  for (int i = 0; i < 500 && stats == nullptr; ++i) {
    stats = IStats::tryGetService("default");
    if (stats == nullptr) usleep(10000);
  }
  ASSERT_NE(stats, nullptr);
  // A local object would pass the later checks without any call crossing to the child.
  ASSERT_TRUE(stats->isRemote());
  for (auto code : {HardwareFailed::HardwareErrorCode::FINGERPRINT_SENSOR_BROKEN,
                    HardwareFailed::HardwareErrorCode::FINGERPRINT_TOO_MANY_DEAD_PIXELS}) {
    HardwareFailed report;
    report.hardwareType = HardwareFailed::HardwareType::FINGERPRINT;
    report.errorCode = code;
    ASSERT_TRUE(stats->reportHardwareFailed(report).isOk());
  }
  // Nothing waits before this read, so each line must be in the file by the time its call returns.
  EXPECT_EQ(Lines(record), (std::vector<std::string>{"hardwareFailed 4 0 4", "hardwareFailed 4 0 5"}));
  stats = nullptr;
  kill(pid, SIGKILL);
  // Reaps the killed child so that no zombie stays behind.
  waitpid(pid, nullptr, 0);
  unsetenv("VENDOR_HIDL_RUN_DIR");
  ASSERT_EQ(system((std::string("rm -rf ") + dir).c_str()), 0);
}

}  // namespace
