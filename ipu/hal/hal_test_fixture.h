// Test support of the hardware abstraction tests: a simulated IPU device with the counts of a
// built-in hardware configuration and a manual clock, a configured setup and a HAL on it, and
// golden driver records.
#ifndef IPU_HAL_HAL_TEST_FIXTURE_H_
#define IPU_HAL_HAL_TEST_FIXTURE_H_

#include <string.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "absl/time/time.h"
#include "gtest/gtest.h"
#include "ipu/hal/hal.h"
#include "ipu/hal/hal_test_util.h"
#include "ipu/hal/interrupt_config.h"
#include "ipu/hal/ipu_hardware_setup.h"
#include "ipu/hal/ipu_runtime_hwcfg.h"
#include "ipu/hal/simulated_ipu_capabilities.h"
#include "platform/device_files.h"
#include "platform/ipu/simulated_ipu.h"

namespace ipu_hal_testing {

using Request = platform::SimulatedIpu::Request;

inline constexpr char kPath[] = "/dev/tessarel-hal-test";
inline constexpr char kHal[] = "ipu_hardware_hal.cc";
inline constexpr int kWarning = 5;
inline constexpr int kError = 6;

template <typename T>
T Get(const std::vector<uint8_t>& record, size_t offset) {
  T value;
  memcpy(&value, record.data() + offset, sizeof(value));
  return value;
}

// A record of `size` zero bytes with little-endian fields written in.
class Golden {
 public:
  explicit Golden(size_t size) : bytes_(size, 0) {}
  Golden& U8(size_t offset, uint8_t value) {
    bytes_.at(offset) = value;
    return *this;
  }
  Golden& U16(size_t offset, uint16_t value) { return Put(offset, &value, 2); }
  Golden& U32(size_t offset, uint32_t value) { return Put(offset, &value, 4); }
  Golden& I32(size_t offset, int32_t value) { return Put(offset, &value, 4); }
  Golden& U64(size_t offset, uint64_t value) { return Put(offset, &value, 8); }
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  Golden& Put(size_t offset, const void* value, size_t size) {
    EXPECT_LE(offset + size, bytes_.size());
    memcpy(bytes_.data() + offset, value, size);
    return *this;
  }
  std::vector<uint8_t> bytes_;
};

// The last request of a kind that the device received.
inline const Request* Last(const std::vector<Request>& requests, unsigned long request) {
  for (auto it = requests.rbegin(); it != requests.rend(); ++it) {
    if (it->request == request) return &*it;
  }
  return nullptr;
}

inline int Count(const std::vector<Request>& requests, unsigned long request) {
  int n = 0;
  for (const Request& r : requests) n += r.request == request;
  return n;
}

// A simulated device with the counts of a built-in configuration, a manual clock, and a configured
// setup on it.
class HalTest : public ::testing::Test {
 protected:
  void SetUpDevice(int hardware_id) {
    const platform::IpuCapabilities caps = SimulatedIpuCapabilities(hardware_id);
    clock_ = std::make_shared<platform::ManualDeviceClock>(1000000);
    device_ = std::make_shared<platform::SimulatedIpu>(caps, clock_);
    platform::RegisterDevice(kPath, device_);
    ASSERT_EQ(setup_.ConfigureHardware(kPath), 0);
    hal_ = NewHal();
    device_->TakeRequests();
    TakeLog();
  }
  void SetUp() override { SetUpDevice(8); }
  void TearDown() override {
    hal_.reset();
    platform::UnregisterDevice(kPath);
  }

  std::unique_ptr<HalInterface> NewHal() {
    std::unique_ptr<HalInterface> hal = setup_.CreateHal();
    EXPECT_NE(hal, nullptr);
    EXPECT_EQ(hal->Initialize(), 0);
    return hal;
  }

  const IpuDescription& desc() const { return *setup_.GetIpuDescription(); }
  int64_t Now() const { return clock_->NowNs(); }

  // A wait set of the given {interrupt id, count, priority} entries.
  ulx_hal::WaitInterrupts WaitSet(std::vector<ulx_hal::WaitInterrupts::Entry> entries,
                                  absl::Duration timeout) const {
    ulx_hal::WaitInterrupts wait(&desc().interrupt_desc);
    for (const auto& entry : entries) {
      wait.AddWaitInterrupt(entry.interrupt_id, entry.count, entry.priority);
    }
    wait.set_timeout(timeout);
    wait.set_initialized(true);
    return wait;
  }

  IpuHardwareSetup setup_;
  std::shared_ptr<platform::ManualDeviceClock> clock_;
  std::shared_ptr<platform::SimulatedIpu> device_;
  std::unique_ptr<HalInterface> hal_;
};

}  // namespace ipu_hal_testing

#endif  // IPU_HAL_HAL_TEST_FIXTURE_H_
