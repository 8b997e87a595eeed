// Test support of the command processor's hardware setup and hardware abstraction tests: the IPU
// nodes "/dev/tessarel", "/dev/ipu" and "/dev/vp_sm" on simulated devices whose open files are
// counted, and the log lines written since the last call.
#ifndef IPU_COMMAND_HAL_HAL_TEST_DEVICES_H_
#define IPU_COMMAND_HAL_HAL_TEST_DEVICES_H_

#include <string.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "ipu/command/hal/ipu_hardware_setup.h"
#include "ipu/command/hal/ipu_runtime_hwcfg.h"
#include "ipu/hal/hal_test_util.h"
#include "platform/device_files.h"
#include "platform/ipu/simulated_chip_ipu.h"
#include "platform/ipu/simulated_ipu.h"

namespace cmdrunner_hal_testing {

inline constexpr int kInfo = 4;
inline constexpr int kWarning = 5;
inline constexpr int kError = 6;

using ipu_hal_testing::LogLine;
using ipu_hal_testing::TakeLog;

// A record of `size` zero bytes with little-endian fields written in.
class Golden {
 public:
  // Bytes that no setter touches stay zero, so comparing whole records also checks padding and
  // fields the code under test should leave empty.
  explicit Golden(size_t size) : bytes_(size, 0) {}
  Golden& U8(size_t offset, uint8_t value) { return Put(offset, &value, 1); }
  Golden& U16(size_t offset, uint16_t value) { return Put(offset, &value, 2); }
  Golden& U32(size_t offset, uint32_t value) { return Put(offset, &value, 4); }
  Golden& I32(size_t offset, int32_t value) { return Put(offset, &value, 4); }
  Golden& U64(size_t offset, uint64_t value) { return Put(offset, &value, 8); }
  Golden& Ptr(size_t offset, const void* pointer) {
    // Widened to 8 bytes, so a pointer takes the same room in the record on a 32-bit host.
    return U64(offset, reinterpret_cast<uintptr_t>(pointer));
  }
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  Golden& Put(size_t offset, const void* value, size_t size) {
    // A field beyond the end is reported as a test failure and then skipped, so memory stays
    // intact. With 16 bytes, U64(8, v) ends at 16 and fits, while U64(12, v) would end at 20 and
    // is refused.
    EXPECT_LE(offset + size, bytes_.size());
    if (offset + size <= bytes_.size()) memcpy(bytes_.data() + offset, value, size);
    return *this;
  }
  std::vector<uint8_t> bytes_;
};

// A node that counts the opens of another and the files still open.
class CountingNode : public platform::SimulatedDevice {
 public:
  explicit CountingNode(std::shared_ptr<platform::SimulatedDevice> inner)
      : inner_(std::move(inner)), live_(std::make_shared<std::atomic<int>>(0)) {}

  std::unique_ptr<platform::DeviceFile> Open(int flags) override {
    // Counted before the wrapped node is asked, so a failed attempt raises opens() but not
    // live_files().
    ++opens_;
    std::unique_ptr<platform::DeviceFile> file = inner_->Open(flags);
    // Returns at once, leaving errno as the wrapped node set it.
    if (file == nullptr) return nullptr;
    return std::make_unique<CountedFile>(std::move(file), live_);
  }
  int opens() const { return opens_; }
  int live_files() const { return *live_; }

 private:
  // Holds its own share of the counter, so a file that outlives its node can still count itself
  // down.
  class CountedFile : public platform::DeviceFile {
   public:
    CountedFile(std::unique_ptr<platform::DeviceFile> file,
                std::shared_ptr<std::atomic<int>> live)
        : file_(std::move(file)), live_(std::move(live)) {
      ++*live_;
    }
    ~CountedFile() override { --*live_; }
    int Ioctl(unsigned long request, void* arg) override { return file_->Ioctl(request, arg); }
    // Taking the descriptor does not lower the count; the file stays live until this object is
    // destroyed.
    int TakeDescriptor() override { return file_->TakeDescriptor(); }

   private:
    std::unique_ptr<platform::DeviceFile> file_;
    std::shared_ptr<std::atomic<int>> live_;
  };

  std::shared_ptr<platform::SimulatedDevice> inner_;
  std::shared_ptr<std::atomic<int>> live_;
  std::atomic<int> opens_{0};
};

// A node whose opens fail with an error.
class FailingNode : public platform::SimulatedDevice {
 public:
  explicit FailingNode(int error) : error_(error) {}
  std::unique_ptr<platform::DeviceFile> Open(int /*flags*/) override {
    // Follows the open() convention of a failure result with the reason in errno, so
    // FailingNode(ENOENT) acts like a path that does not exist.
    errno = error_;
    return nullptr;
  }

 private:
  int error_;
};

// The capabilities a device of a built-in configuration reports.
inline platform::IpuCapabilities CapabilitiesOf(unsigned hardware_id) {
  // Taking the numbers from the built-in configuration keeps the simulated device consistent with
  // what is looked up for the same id.
  const RuntimeHardwareConfig config = GetRuntimeHardwareConfig(hardware_id);
  platform::IpuCapabilities caps;
  caps.hardware_id = hardware_id;
  caps.version_major = static_cast<uint32_t>(config.hardware_version_major);
  caps.version_minor = static_cast<uint32_t>(config.hardware_version_minor);
  caps.num_stps = static_cast<uint32_t>(config.num_stencil_processors);
  caps.num_lbps = static_cast<uint32_t>(config.num_line_buffer_pools);
  caps.num_interrupts = static_cast<uint32_t>(config.interrupt_controller_config.num_interrupts);
  caps.num_dma_channels = static_cast<uint32_t>(config.dma_config.num_channels);
  return caps;
}

// The IPU nodes of a test, released at the end of the test.
class IpuNodes {
 public:
  IpuNodes() = default;
  IpuNodes(const IpuNodes&) = delete;
  IpuNodes& operator=(const IpuNodes&) = delete;
  ~IpuNodes() {
    // The registrations live outside this object, so all three paths are released whichever of
    // them the test added, and the next test starts without nodes.
    platform::UnregisterDevice(IpuHardwareSetup::kTessarelDevicePath);
    platform::UnregisterDevice(IpuHardwareSetup::kIpuDevicePath);
    platform::UnregisterDevice(IpuHardwareSetup::kStateManagerPath);
  }

  // "/dev/tessarel" on a simulated device.
  std::shared_ptr<platform::SimulatedIpu> AddTessarel(
      const platform::IpuCapabilities& caps,
      std::shared_ptr<platform::DeviceClock> clock = std::make_shared<platform::ManualDeviceClock>()) {
    // The device and its counting wrapper are both kept, so a test can drive the one and count
    // files on the other. A second call replaces both, and LiveFiles() then covers the newer node
    // alone. Unless the caller passes a clock, each call creates a new manual one.
    tessarel_ipu = std::make_shared<platform::SimulatedIpu>(caps, clock);
    tessarel = std::make_shared<CountingNode>(tessarel_ipu);
    platform::RegisterDevice(IpuHardwareSetup::kTessarelDevicePath, tessarel);
    return tessarel_ipu;
  }
  // The chip's state manager, and its IPU node when `powered_on`.
  std::shared_ptr<platform::SimulatedIpu> AddChip(
      const platform::IpuCapabilities& caps, bool powered_on,
      std::shared_ptr<platform::DeviceClock> clock = std::make_shared<platform::ManualDeviceClock>()) {
    platform::RegisterDevice(IpuHardwareSetup::kStateManagerPath,
                             std::make_shared<platform::SimulatedStateManager>());
    chip_ipu = std::make_shared<platform::SimulatedIpu>(caps, clock);
    // The node is built even when the chip is off, but not registered, so opening the IPU path
    // fails until PowerOnChip() publishes it.
    chip = std::make_shared<CountingNode>(std::make_shared<platform::SimulatedChipIpuNode>(chip_ipu));
    if (powered_on) PowerOnChip();
    return chip_ipu;
  }
  // Needs an earlier AddChip(), which creates `chip`; calling it later in a test makes the node
  // appear while the code under test is already running.
  void PowerOnChip() { platform::RegisterDevice(IpuHardwareSetup::kIpuDevicePath, chip); }

  int LiveFiles() const {
    // A node that was not added has a null pointer and counts as zero files.
    return (tessarel ? tessarel->live_files() : 0) + (chip ? chip->live_files() : 0);
  }

  std::shared_ptr<platform::SimulatedIpu> tessarel_ipu;
  std::shared_ptr<CountingNode> tessarel;
  std::shared_ptr<platform::SimulatedIpu> chip_ipu;
  std::shared_ptr<CountingNode> chip;
};

}  // namespace cmdrunner_hal_testing

#endif  // IPU_COMMAND_HAL_HAL_TEST_DEVICES_H_
