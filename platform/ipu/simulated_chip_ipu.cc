/*
 * Puts a SimulatedIpu behind the chip's device paths. SimulatedChip registers the state manager
 * for its whole life and the IPU node only between PowerOn and PowerOff; opening that node wraps
 * the SimulatedIpu's own file in a filter that refuses one request and forwards the others. The
 * installer creates at most one such chip per process.
 */
#include "platform/ipu/simulated_chip_ipu.h"

#include <errno.h>
#include <sys/stat.h>

#include <utility>

#include "platform/ipu/ipu_driver_interface.h"

namespace platform {
namespace {

// A file of the IPU node: the SimulatedIpu's file without the platform node's capability request.
class ChipIpuFile : public DeviceFile {
 public:
  explicit ChipIpuFile(std::unique_ptr<DeviceFile> file) : file_(std::move(file)) {}
  int Ioctl(unsigned long request, void* arg) override {
    // Refused here because the SimulatedIpu itself answers both capability requests.
    if (request == ipu_driver::kGetCapabilities) {
      errno = ENOTTY;
      return -1;
    }
    return file_->Ioctl(request, arg);
  }
  void* Mmap(void* address, size_t length, int protection, int flags, off_t offset) override {
    return file_->Mmap(address, length, protection, flags, offset);
  }
  int TakeDescriptor() override { return file_->TakeDescriptor(); }

 private:
  std::unique_ptr<DeviceFile> file_;
};

class StateManagerFile : public DeviceFile {
 public:
  int Ioctl(unsigned long /*request*/, void* /*arg*/) override {
    errno = ENOTTY;
    return -1;
  }
};

}  // namespace

std::unique_ptr<DeviceFile> SimulatedChipIpuNode::Open(int flags) {
  std::unique_ptr<DeviceFile> file = ipu_->Open(flags);
  // Keeps the filter from wrapping null, which its calls would dereference.
  if (file == nullptr) return nullptr;
  return std::make_unique<ChipIpuFile>(std::move(file));
}

std::unique_ptr<DeviceFile> SimulatedStateManager::Open(int /*flags*/) {
  return std::make_unique<StateManagerFile>();
}

SimulatedChip::SimulatedChip(std::shared_ptr<SimulatedIpu> ipu, bool powered_on)
    : ipu_(std::move(ipu)) {
  RegisterDevice(kChipStateManagerPath, std::make_shared<SimulatedStateManager>());
  if (powered_on) PowerOn();
}

SimulatedChip::~SimulatedChip() {
  // Returns at once when the chip is already off; otherwise the IPU node goes before the state
  // manager does.
  PowerOff();
  UnregisterDevice(kChipStateManagerPath);
}

void SimulatedChip::PowerOn() {
  std::lock_guard<std::mutex> lock(mutex_);
  // The flag mirrors the registration, so a repeated call does not register the path twice.
  if (powered_on_) return;
  RegisterDevice(kChipIpuDevicePath, std::make_shared<SimulatedChipIpuNode>(ipu_));
  powered_on_ = true;
}

void SimulatedChip::PowerOff() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!powered_on_) return;
  UnregisterDevice(kChipIpuDevicePath);
  powered_on_ = false;
}

bool SimulatedChip::powered_on() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return powered_on_;
}

std::shared_ptr<SimulatedIpu> InstallSimulatedChipIpuIfAbsent() {
  static std::mutex install_mutex;
  static SimulatedChip* installed = nullptr;  // lives as long as the program
  std::lock_guard<std::mutex> lock(install_mutex);
  // Must come before the Stat calls: once the chip is installed they would find its own nodes and
  // return null.
  if (installed != nullptr) return installed->ipu();
  struct stat status;
  if (Stat(kIpuDevicePath, &status) == 0 || Stat(kChipStateManagerPath, &status) == 0 ||
      Stat(kChipIpuDevicePath, &status) == 0) {
    return nullptr;
  }
  installed = new SimulatedChip(std::make_shared<SimulatedIpu>());
  return installed->ipu();
}

}  // namespace platform
