/*
 * Runs the attribute helpers and the interrupt handle against a simulated sensor whose files
 * appear under a temporary path root. The root is set during static initialisation, before a test
 * can use a path. Tests change the sensor's state, for example by placing or lifting a finger,
 * then compare return values, the sensor's counters and the captured log lines. Blocking waits run
 * on their own threads, and the sensor's read counter tells when such a wait has got as far as its
 * first read.
 */
#include "security/fingerprint/ridgel_sysfs.h"

#include <android/log.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/log_capture.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/device_files.h"
#include "platform/fingerprint_sensor/simulated_fingerprint_sensor.h"
#include "platform/path_root.h"
#include "platform/path_root_test_support.h"

#include "platform/temp_folder.h"
namespace {

using base_testing::AndroidLogEntry;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The path root is read once per process: point it at a folder of this test before anything uses it.
const std::string& TestRoot() {
  // Initialised once and never deleted, so the returned reference stays valid even for code that
  // runs at exit.
  static const std::string* root = [] {
    std::string folder_path = platform_testing::TempPath("ridgel_sysfs_test.XXXXXX");
    char* folder = folder_path.data();
    if (mkdtemp(folder) == nullptr) abort();
    setenv(platform::kPathRootVariable, folder, 1);
    platform_testing::RemoveAtExit(folder);
    return new std::string(folder);
  }();
  return *root;
}
const bool root_set = !TestRoot().empty();

AndroidLogEntry E(const std::string& text) { return {ANDROID_LOG_ERROR, "ridgel_tac", text}; }

std::string DevicePath() { return TestRoot() + kRidgelSysfsDevice; }

// Waits (bounded) until `condition` holds.
bool Eventually(const std::function<bool()>& condition) {
  // The bound turns a condition that never comes true into a failed expectation instead of a hung
  // test.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class RidgelSysfsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_set);
    base_testing::InstallAndroidLogCapture();
    // Drops lines logged before the test, since the tests compare the whole captured log.
    base_testing::TakeAndroidLog();
  }
};

TEST_F(RidgelSysfsTest, DeviceLookup) {
  const std::string modalias = DevicePath() + "/modalias";
  struct Case {
    const char* name;
    bool install;
    bool modalias_present;
    std::string modalias_text;
    size_t buffer_size;
    int result;
    std::string path;  // when found
    std::vector<AndroidLogEntry> lines;
  };
  // The pattern has 10 characters: after 20 letters it ends at byte 30, within the 31 that are
  // read; after 22 it would end at byte 32, so its last character is cut off.
  const std::string long_with_pattern = std::string(20, 'a') + "ridgel1020" + std::string(500, 'b');
  const std::string long_pattern_late = std::string(22, 'a') + "ridgel1020" + std::string(500, 'b');
  // The last two rows differ by one byte: the path needs its size plus one for the terminator, and
  // a buffer of just its size fails before a file is opened, hence without a log line. Foreign and
  // empty texts also fail silently, because opening and reading them worked.
  const Case cases[] = {
      {"present", true, true, platform::kFingerprintModalias, 4096, 1, DevicePath() + "/", {}},
      {"absent", false, true, "", 4096, 0, "", {E("Unable to open '" + modalias + "'")}},
      {"no modalias", true, false, "", 4096, 0, "", {E("Unable to open '" + modalias + "'")}},
      {"foreign modalias", true, true, "platform:other2040\n", 4096, 0, "", {}},
      {"empty modalias", true, true, "", 4096, 0, "", {}},
      {"pattern within 31 bytes of a long text", true, true, long_with_pattern, 4096, 1, DevicePath() + "/", {}},
      {"pattern past 31 bytes", true, true, long_pattern_late, 4096, 0, "", {}},
      {"path just fits", true, true, platform::kFingerprintModalias, modalias.size() + 1, 1, DevicePath() + "/", {}},
      {"path too long for the buffer", true, true, platform::kFingerprintModalias, modalias.size(), 0, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Lives for one row only, so the row without a device does not find the one installed by the
    // row before.
    std::unique_ptr<platform::SimulatedFingerprintSensor> sensor;
    if (c.install) {
      sensor = std::make_unique<platform::SimulatedFingerprintSensor>();
      sensor->SetModalias(c.modalias_text);
      sensor->SetModaliasPresent(c.modalias_present);
    }
    std::vector<char> buffer(c.buffer_size, '#');
    EXPECT_EQ(ridgel_sysfs_path_by_attr("modalias", "ridgel1020", kRidgelSysfsDevice, buffer.data(), buffer.size()),
              c.result);
    if (c.result == 1) {
      EXPECT_EQ(std::string(buffer.data()), c.path);
    }
    EXPECT_EQ(base_testing::TakeAndroidLog(), c.lines);
  }
}

TEST_F(RidgelSysfsTest, UnreadableAttributeIsReported) {
  // A directory in the attribute's place opens but cannot be read.
  const std::string folder = TestRoot() + "/unreadable";
  std::filesystem::create_directories(folder + "/modalias");
  char buffer[4096];
  EXPECT_EQ(ridgel_sysfs_path_by_attr("modalias", "ridgel1020", "/unreadable", buffer, sizeof(buffer)), 0);
  EXPECT_THAT(base_testing::TakeAndroidLog(), ElementsAre(E("Unable to read '" + folder + "/modalias'")));
}

TEST_F(RidgelSysfsTest, AttributeWrites) {
  platform::SimulatedFingerprintSensor sensor;
  const int dir = platform::Open(DevicePath().c_str(), O_RDONLY);
  ASSERT_GE(dir, 0);
  EXPECT_EQ(ridgel_sysfs_node_write(dir, "wakeup_enable", "enable"), 0);
  EXPECT_THAT(sensor.WakeupWrites(), ElementsAre("enable"));
  EXPECT_THAT(base_testing::TakeAndroidLog(), IsEmpty());

  sensor.FailWakeupWrites(EIO);
  EXPECT_EQ(ridgel_sysfs_node_write(dir, "wakeup_enable", "disable"), -206);
  EXPECT_THAT(base_testing::TakeAndroidLog(), ElementsAre(E("ridgel_sysfs_node_write write failed 5")));

  EXPECT_EQ(ridgel_sysfs_node_write(dir, "missing", "1"), -206);
  EXPECT_THAT(base_testing::TakeAndroidLog(),
              ElementsAre(E("ridgel_sysfs_node_write openat: missing failed, No such file or directory")));
  EXPECT_EQ(ridgel_sysfs_node_write(dir, "irq", "2"), -206);  // the driver refuses anything but "1"
  EXPECT_THAT(base_testing::TakeAndroidLog(), ElementsAre(E("ridgel_sysfs_node_write write failed 22")));
  platform::Close(dir);
}

class RidgelIrqTest : public RidgelSysfsTest {
 protected:
  // The sensor comes first because ridgel_irq_init looks up the device directory and fails without
  // it.
  void SetUp() override {
    RidgelSysfsTest::SetUp();
    sensor_ = std::make_unique<platform::SimulatedFingerprintSensor>();
    irq_ = ridgel_irq_init();
    ASSERT_NE(irq_, nullptr);
  }
  void TearDown() override {
    ridgel_irq_release(irq_);
    sensor_.reset();
  }
  // Starts a wait for `level` on `irq` and returns once it has read the other level, so that it
  // is (about to be) polling.
  std::future<int> StartBlockedWait(ridgel_irq* irq, int level) {
    // Taken before the thread starts; read any later, the count could already include the wait's
    // first read, and the check below would not see it rise.
    const int reads = sensor_->IrqReads();
    // The async policy forces a separate thread; a deferred call would not run before get(), and
    // no read would be seen.
    auto wait = std::async(std::launch::async, [irq, level] { return ridgel_irq_wait(irq, level); });
    EXPECT_TRUE(Eventually([&] { return sensor_->IrqReads() > reads; }));
    return wait;
  }
  // Whether `line` is the information line of a cancelled wait on `irq`: the "irq" entry (any
  // descriptor) asked for priority and error events and got none, the pipe entry got input.
  static bool IsCancelLine(const std::string& line, ridgel_irq* irq) {
    int irq_fd = -1;
    char rest[64] = {};
    // POLLPRI (2) and POLLERR (8) make the 10, printed in decimal. With descriptors 7 and 5 the
    // line is "ridgel_irq_wait {{7,10,0},{5,1,1}}", which leaves "5,1,1}}" in rest, where both
    // ones are POLLIN.
    if (sscanf(line.c_str(), "ridgel_irq_wait {{%d,10,0},{%63s", &irq_fd, rest) != 2) return false;
    return irq_fd >= 0 && std::string(rest) == std::to_string(irq->cancel_read_fd) + ",1,1}}";
  }
  void ExpectCancelledLines(ridgel_irq* irq) {
    const auto lines = base_testing::TakeAndroidLog();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].priority, ANDROID_LOG_INFO);
    EXPECT_EQ(lines[0].tag, "ridgel_tac");
    EXPECT_TRUE(IsCancelLine(lines[0].text, irq)) << lines[0].text;
    EXPECT_EQ(lines[1], E("ridgel_irq_wait error RIDGEL_ERROR_CANCELLED"));
  }

  std::unique_ptr<platform::SimulatedFingerprintSensor> sensor_;
  ridgel_irq* irq_ = nullptr;
};

// Without a poll there is no re-arm, so the count stays at 0 although two waits ran.
TEST_F(RidgelIrqTest, LevelAlreadyThereReturnsWithoutPolling) {
  sensor_->PlaceFinger();
  EXPECT_EQ(ridgel_irq_wait(irq_, 1), 0);
  sensor_->LiftFinger();
  EXPECT_EQ(ridgel_irq_wait(irq_, 0), 0);
  EXPECT_EQ(sensor_->RearmCount(), 0);
  EXPECT_EQ(sensor_->OpenIrqFiles(), 0);
  EXPECT_THAT(base_testing::TakeAndroidLog(), IsEmpty());
}

// Each wait here polls once, re-arms once and then reads the wanted level from the reopened file,
// so the count goes from 1 to 2.
TEST_F(RidgelIrqTest, LevelChangeWakesTheWaitAndRearms) {
  auto down = StartBlockedWait(irq_, 1);
  sensor_->PlaceFinger();
  EXPECT_EQ(down.get(), 0);
  EXPECT_EQ(sensor_->RearmCount(), 1);
  auto up = StartBlockedWait(irq_, 0);
  sensor_->LiftFinger();
  EXPECT_EQ(up.get(), 0);
  EXPECT_EQ(sensor_->RearmCount(), 2);
  EXPECT_EQ(sensor_->OpenIrqFiles(), 0);
  EXPECT_THAT(base_testing::TakeAndroidLog(), IsEmpty());
}

TEST_F(RidgelIrqTest, CancelBeforeOrDuringAWaitEndsItUntilCleared) {
  ASSERT_EQ(ridgel_irq_set_cancel(irq_), 0);
  // The level is still 0, so the wait reaches the poll, which returns at once on the byte already
  // in the pipe.
  EXPECT_EQ(ridgel_irq_wait(irq_, 1), -207);
  ExpectCancelledLines(irq_);
  EXPECT_EQ(ridgel_irq_wait(irq_, 1), -207);  // the cancel holds until cleared
  ExpectCancelledLines(irq_);
  ASSERT_EQ(ridgel_irq_clear_cancel(irq_), 0);

  auto during = StartBlockedWait(irq_, 1);
  ASSERT_EQ(ridgel_irq_set_cancel(irq_), 0);
  EXPECT_EQ(during.get(), -207);
  ExpectCancelledLines(irq_);
  ASSERT_EQ(ridgel_irq_clear_cancel(irq_), 0);

  // Cleared: the next wait blocks again until the level comes.
  auto next = StartBlockedWait(irq_, 1);
  // A byte left over in the pipe would have ended this wait at once, so still blocking after 50 ms
  // shows that the clear consumed it.
  EXPECT_EQ(next.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  sensor_->PlaceFinger();
  EXPECT_EQ(next.get(), 0);
  EXPECT_THAT(base_testing::TakeAndroidLog(), IsEmpty());
}

// Each handle has its own pipe, so the cancel ends only the first wait, while the finger's level
// change reaches the second through the shared attribute.
TEST_F(RidgelIrqTest, TwoHandlesWaitIndependently) {
  ridgel_irq* other = ridgel_irq_init();
  ASSERT_NE(other, nullptr);
  auto first = StartBlockedWait(irq_, 1);
  auto second = StartBlockedWait(other, 1);
  ASSERT_EQ(ridgel_irq_set_cancel(irq_), 0);
  EXPECT_EQ(first.get(), -207);
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  sensor_->PlaceFinger();
  EXPECT_EQ(second.get(), 0);
  ASSERT_EQ(ridgel_irq_clear_cancel(irq_), 0);
  ridgel_irq_release(other);
}

TEST_F(RidgelIrqTest, WakeupEnableAndDisableWriteTheirTexts) {
  EXPECT_EQ(ridgel_irq_wakeup_enable(irq_), 0);
  EXPECT_EQ(ridgel_irq_wakeup_disable(irq_), 0);
  EXPECT_THAT(sensor_->WakeupWrites(), ElementsAre("enable", "disable"));
  sensor_->FailWakeupWrites(EPERM);
  EXPECT_EQ(ridgel_irq_wakeup_enable(irq_), -206);
  EXPECT_THAT(base_testing::TakeAndroidLog(), ElementsAre(E("ridgel_sysfs_node_write write failed 1")));
}

// The handle's directory descriptor is still open, so the failure comes from opening "irq" in it:
// ENOENT is 2 and the log prints it negated. The second line comes from the wait's common exit.
TEST_F(RidgelIrqTest, VanishedAttributeFailsTheWait) {
  sensor_.reset();  // the driver goes away: "irq" no longer opens
  EXPECT_EQ(ridgel_irq_wait(irq_, 1), -206);
  EXPECT_THAT(base_testing::TakeAndroidLog(),
              ElementsAre(E("ridgel_irq_wait openat failed with error -2"), E("ridgel_irq_wait error RIDGEL_ERROR_IO")));
}

// Uses the plain fixture because the other one's SetUp requires a handle. The foreign modalias is
// readable, so the lookup itself logs nothing and the one line is from ridgel_irq_init. Releasing
// null must simply return.
TEST_F(RidgelSysfsTest, InitFailsWithoutTheDevice) {
  {
    platform::SimulatedFingerprintSensor sensor;
    sensor.SetModalias("platform:other\n");
    EXPECT_EQ(ridgel_irq_init(), nullptr);
  }
  EXPECT_THAT(base_testing::TakeAndroidLog(), ElementsAre(E("ridgel_irq_init Error didn't find phys path device")));
  ridgel_irq_release(nullptr);
}

}  // namespace
