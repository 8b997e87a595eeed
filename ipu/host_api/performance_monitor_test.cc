/*
 * Runs the monitor on a simulated IPU and checks both the returned statuses and what reached the
 * driver: counter contents, enable state, block ownership and the number of requests of a kind.
 * The fixture empties the request record and the log before each test, and Count empties the
 * record again, so a count covers only what happened since the last emptying. The table-driven
 * tests build a new monitor for each case, so requests left pending by one case do not reach the
 * next.
 */
#include "ipu/host_api/performance_monitor.h"

#include <string>
#include <vector>

#include "base/testing/log_capture.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "ipu/host_api/device.h"
#include "ipu/host_api/host_api_test_env.h"
#include "ipu/host_api/log_lines_test_util.h"
#include "platform/ipu/ipu_driver_interface.h"

namespace {

namespace ipu_driver = platform::ipu_driver;

using ::testing::ElementsAre;

constexpr int32_t kBif = 0, kDma = 2, kLbp = 3, kStp = 4;

std::vector<std::string> ErrorLines() {
  return host_api_testing::TakeLogLines(host_api_testing::kLogError);
}

// Mode 1 and zeros elsewhere are in range. `sel` goes to inc.sel, which keeps otherwise equal
// requests apart and sets their order.
PerformanceMonitorCounterConfig Counter(int32_t block, int32_t core, int32_t sel = 0) {
  PerformanceMonitorCounterConfig c;
  c.block = block;
  c.core_id = core;
  c.mode = 1;
  c.inc.sel = sel;
  return c;
}

// A monitor on the memory tests' device (8 STPs, 9 LBPs, 16 DMA channels).
class PerformanceMonitorTest : public host_api_testing::HostApiMemoryTest {
 protected:
  void SetUp() override {
    HostApiMemoryTest::SetUp();
    base_testing::InstallAndroidLogCapture();
    // Device() comes from the base fixture, so the base set-up has to run first.
    monitor_ = std::make_unique<PerformanceMonitor>(Device());
    // Drops whatever the set-up left in the request record, so that the counts in a test start
    // from zero.
    ipu_->TakeRequests();
    base_testing::TakeAndroidLog();
  }
  void TearDown() override {
    // The monitor holds a plain pointer to the base fixture's device, so it goes first.
    monitor_.reset();
    HostApiMemoryTest::TearDown();
  }
  // Takes the whole record, so requests of other kinds are dropped as well and a second call
  // starts from nothing. Requests that ended in an error are not counted.
  int Count(unsigned long request) {
    int n = 0;
    for (const auto& r : ipu_->TakeRequests()) n += r.request == request && r.error == 0;
    return n;
  }
  std::unique_ptr<PerformanceMonitor> monitor_;
};

// The cases sit on both sides of the limits, mostly one field changed in a valid kBif request.
// Each status is confirmed by a full cycle: an accepted request has a value after Collect, a
// refused one has none.
TEST_F(PerformanceMonitorTest, FieldRanges) {
  struct Case {
    std::string name;
    // A plain function pointer, which the lambdas below convert to because they capture nothing.
    void (*change)(PerformanceMonitorCounterConfig*);
    int32_t status;
  };
  const std::vector<Case> cases = {
      {"stp core 0", [](auto* c) { c->block = kStp; c->core_id = 0; }, 1},
      {"stp core 8", [](auto* c) { c->block = kStp; c->core_id = 8; }, 0},
      {"stp core 9", [](auto* c) { c->block = kStp; c->core_id = 9; }, 1},
      {"lbp core 0", [](auto* c) { c->block = kLbp; c->core_id = 0; }, 0},
      {"lbp core 9", [](auto* c) { c->block = kLbp; c->core_id = 9; }, 1},
      {"bif core 1", [](auto* c) { c->core_id = 1; }, 1},
      {"block 5", [](auto* c) { c->block = 5; }, 1},
      {"block -1", [](auto* c) { c->block = -1; }, 1},
      {"mode 6", [](auto* c) { c->mode = 6; }, 0},
      {"mode 7", [](auto* c) { c->mode = 7; }, 1},
      {"dec.sel 63", [](auto* c) { c->dec.sel = 63; }, 0},
      {"dec.sel 64", [](auto* c) { c->dec.sel = 64; }, 1},
      {"dec.match 16", [](auto* c) { c->dec.match = 16; }, 1},
      {"dec.mask 16", [](auto* c) { c->dec.mask = 16; }, 1},
      {"inc.sel -1", [](auto* c) { c->inc.sel = -1; }, 1},
      {"inc.match 15", [](auto* c) { c->inc.match = 15; }, 0},
      {"inc.mask 16", [](auto* c) { c->inc.mask = 16; }, 1},
      {"threshold 255", [](auto* c) { c->threshold = 255; }, 0},
      {"threshold 256", [](auto* c) { c->threshold = 256; }, 1},
      {"channel_id_0 15", [](auto* c) { c->channel_id_0 = 15; }, 0},
      {"channel_id_0 16", [](auto* c) { c->channel_id_0 = 16; }, 1},
      {"channel_id_1 -1", [](auto* c) { c->channel_id_1 = -1; }, 1},
      {"rd_pointer 256", [](auto* c) { c->rd_pointer = 256; }, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PerformanceMonitor monitor(Device());
    PerformanceMonitorCounterConfig config = Counter(kBif, 0);
    c.change(&config);
    EXPECT_EQ(monitor.AddConfig(config), c.status);
    // A refused request adds nothing: the pass has nothing to program.
    EXPECT_EQ(monitor.Configure(31), 0);
    ASSERT_EQ(monitor.Collect(), 0);
    PerformanceMonitorValue value;
    EXPECT_EQ(monitor.GetValue(config, &value), c.status == 0 ? 0 : 6);
    // Gives the block back, so that the next case's monitor can allocate it.
    monitor.Release();
  }
}

TEST_F(PerformanceMonitorTest, PackingIntoCountersPerInstance) {
  // Four DMA requests fill the DMA instance's four counters, in configuration order.
  for (int32_t sel : {9, 3, 7, 5}) ASSERT_EQ(monitor_->AddConfig(Counter(kDma, 0, sel)), 0);
  // Equal requests are one.
  ASSERT_EQ(monitor_->AddConfig(Counter(kDma, 0, 3)), 0);
  // Five AddConfig calls lead to one allocation, since the block's bit is set after the first.
  EXPECT_EQ(Count(ipu_driver::kPmonAllocate), 1);
  ASSERT_EQ(monitor_->Configure(31), 0);
  // The requests came in as 9, 3, 7, 5 and differ only in inc.sel, so the set hands them out in
  // rising order: 3 to counter 0, up to 9 to counter 3.
  const uint32_t sels[] = {3, 5, 7, 9};
  for (uint32_t i = 0; i < 4; ++i) {
    const auto counter = ipu_->GetPerformanceMonitorCounter(kDma, 0, i);
    EXPECT_TRUE(counter.configured);
    EXPECT_EQ(counter.increment.sel, sels[i]);
  }
  EXPECT_TRUE(ipu_->GetPerformanceMonitorCore(kDma, 0).enabled);
  // Counter 2 is the one that holds sel 7, the request looked up below. The values differ from one
  // another so that a mix-up of fields would show.
  ASSERT_TRUE(ipu_->SetPerformanceMonitorCounterValue(kDma, 0, 2, 77, 5, true, false, true));
  PerformanceMonitorValue value;
  EXPECT_EQ(monitor_->GetValue(Counter(kDma, 0, 7), &value), 6);  // before any Collect
  ASSERT_EQ(monitor_->Collect(), 0);
  EXPECT_FALSE(ipu_->GetPerformanceMonitorCore(kDma, 0).enabled);
  ASSERT_EQ(monitor_->GetValue(Counter(kDma, 0, 7), &value), 0);
  EXPECT_EQ(value.count, 77);
  EXPECT_EQ(value.accumulator, 5);
  EXPECT_TRUE(value.count_overflow);
  EXPECT_FALSE(value.accumulator_overflow);
  EXPECT_TRUE(value.accumulator_underflow);
  // Configure consumed the requests: a second pass programs nothing.
  ipu_->TakeRequests();
  EXPECT_EQ(monitor_->Configure(31), 0);
  // Collect emptied in_use_, so no instance is left to enable, and an empty pass still returns 0.
  EXPECT_EQ(Count(ipu_driver::kPmonEnable), 0);
}

// Each case leaves a request pending for its own reason: more requests than counters, a second
// block configuration on one instance, or a block whose mask bit is not set. Mask 1 covers block 0
// alone, so the DMA request stays behind.
TEST_F(PerformanceMonitorTest, RequestsThatDoNotFitInOnePassAreRefused) {
  struct Case {
    std::string name;
    std::vector<PerformanceMonitorCounterConfig> configs;
    int32_t mask;
  };
  PerformanceMonitorCounterConfig other_channel = Counter(kBif, 0);
  other_channel.channel_id_0 = 1;
  const std::vector<Case> cases = {
      {"three on a two-counter instance", {Counter(kStp, 2, 1), Counter(kStp, 2, 2), Counter(kStp, 2, 3)}, 31},
      {"two block configurations", {Counter(kBif, 0), other_channel}, 31},
      {"a block outside the mask", {Counter(kBif, 0), Counter(kDma, 0)}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PerformanceMonitor monitor(Device());
    for (const auto& config : c.configs) ASSERT_EQ(monitor.AddConfig(config), 0);
    ipu_->TakeRequests();
    EXPECT_EQ(monitor.Configure(c.mask), 1);
    // (The simulated IPU refuses STP counters to a client without the STP block; the pass ignores
    // the status of its writes.)
    const std::vector<std::string> errors = ErrorLines();
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.back(),
              "Specified performance monitor configs cannot be configured in a single shot.");
    // Some counters were programmed before the pass failed, but the enabling loop was not reached.
    EXPECT_EQ(Count(ipu_driver::kPmonEnable), 0);
    monitor.Release();
  }
}

TEST_F(PerformanceMonitorTest, BlocksAreAllocatedOnceAndReleased) {
  ASSERT_EQ(monitor_->AddConfig(Counter(kBif, 0, 1)), 0);
  ASSERT_EQ(monitor_->AddConfig(Counter(kBif, 0, 2)), 0);
  ASSERT_EQ(monitor_->AddConfig(Counter(kStp, 1)), 0);  // STP and LBP blocks need no allocation
  ASSERT_EQ(monitor_->AddConfig(Counter(kLbp, 1)), 0);
  EXPECT_EQ(Count(ipu_driver::kPmonAllocate), 1);
  // A positive owner shows that the block is held; after Release it must be 0 again.
  EXPECT_GT(ipu_->ResourceOwner(platform::IpuResource::kPerformanceMonitorBlock, kBif), 0);
  monitor_->Release();
  EXPECT_EQ(ipu_->ResourceOwner(platform::IpuResource::kPerformanceMonitorBlock, kBif), 0);

  // A refused allocation is logged; the request is still kept.
  ipu_->FailNextRequests(ipu_driver::kPmonAllocate, EBUSY);
  ASSERT_EQ(monitor_->AddConfig(Counter(kDma, 0)), 0);
  // The HAL reports the failure as a negative errno, which AllocateBlock negates to get this text.
  EXPECT_THAT(ErrorLines(), testing::Contains("PerformanceMonitorAllocate(2)==Device or resource busy"));
  EXPECT_EQ(monitor_->Configure(31), 0);
  monitor_->Release();
  EXPECT_EQ(monitor_->NumInstances(kStp), 8);
  EXPECT_EQ(monitor_->NumInstances(kLbp), 9);
  EXPECT_EQ(monitor_->NumInstances(kDma), 1);
}

TEST_F(PerformanceMonitorTest, AnUninitialisedDeviceStopsTheProgram) {
  // Left uninitialized, so AddConfig stops at its first statement, before the range check.
  UlxDevice device;
  PerformanceMonitor monitor(&device);
  EXPECT_DEATH(monitor.AddConfig(Counter(kBif, 0)), "Check failed: initialized_ ");
}

}  // namespace
