// Test support of the host API's memory tests: a simulated ION device and a simulated IPU at a path of
// their own, with a device (UlxDevice) initialised on the IPU on first use.
#ifndef IPU_HOST_API_HOST_API_TEST_ENV_H_
#define IPU_HOST_API_HOST_API_TEST_ENV_H_

#include <memory>
#include <vector>

#include "gtest/gtest.h"
#include "ipu/hal/ion/ion.h"
#include "ipu/host_api/device.h"
#include "ipu/host_api/memory_allocator.h"
#include "platform/ion/simulated_ion.h"
#include "platform/ipu/simulated_ipu.h"

namespace host_api_testing {

class HostApiMemoryTest : public ::testing::Test {
 public:
  static constexpr char kIpuPath[] = "/dev/tessarel-host-api-test";

  // Heap ids that differ from their types, and one id past the heap count that never takes part.
  static std::vector<platform::IonHeap> TestHeaps() {
    return {{"system", platform::kIonHeapTypeSystem, 0},
            {"dma", platform::kIonHeapTypeDma, 1},
            {"carveout", platform::kIonHeapTypeCarveout, 2},
            {"carveout-b", platform::kIonHeapTypeCarveout, 3},
            {"system-contig", platform::kIonHeapTypeSystemContig, 4},
            {"carveout-far", platform::kIonHeapTypeCarveout, 9}};
  }


 protected:
  void SetUp() override {
    ion_ = std::make_shared<platform::SimulatedIon>(platform::IonInterface::kLegacy, TestHeaps());
    platform::RegisterDevice(platform::kIonDevicePath, ion_);
    ipu_ = std::make_shared<platform::SimulatedIpu>();
    platform::RegisterDevice(kIpuPath, ipu_);
    ion_fd_ = ion_open();
    ASSERT_GE(ion_fd_, 0);
    // The session's allocator lives as long as the process: made here, on these heaps and with
    // ulx_force_malloc off, it is an ION allocator whatever order the tests run in.
    if (!FLAGS_ulx_force_malloc) {
      ASSERT_NE(UlxOskelGetMemoryAllocator(), nullptr);
    }
  }
  void TearDown() override {
    device_.reset();
    ion_close(ion_fd_);
    platform::UnregisterDevice(kIpuPath);
    platform::UnregisterDevice(platform::kIonDevicePath);
  }
  UlxDevice* Device() {
    if (device_ == nullptr) {
      // Buffers need the HAL only: a strict request for no core resource and no stream.
      UlxDeviceDescription description = {};
      description.resource_description_mode = ULX_NUMBER_OF_RESOURCES_DESCRIPTION;
      description.io_resource_description_mode = ULX_NO_RESOURCES_DESCRIPTION;
      description.device_path = kIpuPath;
      device_ = std::make_unique<UlxDevice>();
      EXPECT_EQ(device_->Initialize(description, absl::Seconds(1)), ULX_SUCCESS);
    }
    return device_.get();
  }

  std::shared_ptr<platform::SimulatedIon> ion_;
  std::shared_ptr<platform::SimulatedIpu> ipu_;
  std::unique_ptr<UlxDevice> device_;
  int ion_fd_ = -1;
};

}  // namespace host_api_testing

#endif  // IPU_HOST_API_HOST_API_TEST_ENV_H_
