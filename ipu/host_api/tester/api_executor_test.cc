// ApiExecutor::ObtainContext on the simulated IPU behind the real host API.
#include "ipu/host_api/tester/api_executor.h"

#include <memory>
#include <string>
#include <vector>

#include "absl/time/clock.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "ipu/host_api/log_lines_test_util.h"
#include "platform/device_files.h"
#include "platform/ion/simulated_ion.h"
#include "platform/ipu/simulated_ipu.h"

namespace {

using ::host_api_testing::kLogError;
using ::host_api_testing::TakeLogLines;
using ::testing::Contains;

class ObtainContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_testing::InstallAndroidLogCapture();
    platform::InstallSimulatedIonIfAbsent();
    ipu_ = std::make_shared<platform::SimulatedIpu>();
    platform::RegisterDevice("/dev/tessarel", ipu_);
  }
  void TearDown() override { platform::UnregisterDevice("/dev/tessarel"); }

  std::shared_ptr<platform::SimulatedIpu> ipu_;
};

TEST_F(ObtainContextTest, TakesTheFreeIpuAndGivesItBackWhenDestroyed) {
  std::unique_ptr<IpuContext> context = ApiExecutor::ObtainContext();
  ASSERT_NE(context, nullptr);
  ASSERT_NE(context->device(), nullptr);
  // The whole IPU is held: a second holder cannot have any of it.
  UlxDeviceDescription all = {};
  all.resource_description_mode = ULX_ALL_RESOURCES_DESCRIPTION;
  UlxDevice* other = nullptr;
  EXPECT_NE(UlxGetDeviceWithOptionsBlocking(&all, 0, nullptr, 1'000'000, &other), ULX_SUCCESS);
  EXPECT_EQ(other, nullptr);

  context.reset();
  context = ApiExecutor::ObtainContext();
  EXPECT_NE(context, nullptr) << "the destroyed context released the IPU";
}

TEST_F(ObtainContextTest, GivesNoneWhileAnotherHolderKeepsTheIpu) {
  UlxDeviceDescription all = {};
  all.resource_description_mode = ULX_ALL_RESOURCES_DESCRIPTION;
  UlxDevice* holder = nullptr;
  ASSERT_EQ(UlxGetDeviceWithOptionsBlocking(&all, 0, nullptr, 1'000'000'000, &holder), ULX_SUCCESS);
  base_testing::TakeAndroidLog();

  const absl::Time start = absl::Now();
  EXPECT_EQ(ApiExecutor::ObtainContext(), nullptr);
  EXPECT_GE(absl::Now() - start, absl::Nanoseconds(ApiExecutor::kObtainContextTimeoutNs));
  EXPECT_THAT(TakeLogLines(kLogError),
              Contains("Failed to UlxGetDevice after 2 seconds. Returning nullptr."));

  EXPECT_EQ(UlxDeleteDevice(holder), ULX_SUCCESS);
  EXPECT_NE(ApiExecutor::ObtainContext(), nullptr);
}

}  // namespace
