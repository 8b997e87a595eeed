// The coprocessor chip's IPU nodes behind the device-file seam: "/dev/ipu", the chip's IPU, and
// "/dev/vp_sm", its state manager.
//
// The state manager is there whenever the chip is; the IPU node only while the chip is powered on, so
// that a program can tell a powered-down chip (state manager present, IPU node missing) from a
// system without the chip. The IPU node serves a SimulatedIpu as the chip's driver does: its
// capability request is kGetCapabilitiesChip ('i' 1); the platform IPU's kGetCapabilities ('p' 1)
// answers ENOTTY there. Every other request goes to the SimulatedIpu unchanged. The state manager
// is only looked at: opening it works, and its requests answer ENOTTY.
#ifndef PLATFORM_IPU_SIMULATED_CHIP_IPU_H_
#define PLATFORM_IPU_SIMULATED_CHIP_IPU_H_

#include <memory>
#include <mutex>

#include "platform/device_files.h"
#include "platform/ipu/simulated_ipu.h"

namespace platform {

inline constexpr char kChipIpuDevicePath[] = "/dev/ipu";
inline constexpr char kChipStateManagerPath[] = "/dev/vp_sm";

// "/dev/ipu": a SimulatedIpu seen through the chip driver's capability request.
class SimulatedChipIpuNode : public SimulatedDevice {
 public:
  explicit SimulatedChipIpuNode(std::shared_ptr<SimulatedIpu> ipu) : ipu_(std::move(ipu)) {}
  std::unique_ptr<DeviceFile> Open(int flags) override;

 private:
  std::shared_ptr<SimulatedIpu> ipu_;
};

// "/dev/vp_sm".
class SimulatedStateManager : public SimulatedDevice {
 public:
  std::unique_ptr<DeviceFile> Open(int flags) override;
};

// The chip: claims "/dev/vp_sm" for its lifetime and "/dev/ipu" while powered on. Files opened on
// the IPU node stay with the SimulatedIpu when the chip powers off.
class SimulatedChip {
 public:
  explicit SimulatedChip(std::shared_ptr<SimulatedIpu> ipu, bool powered_on = true);
  ~SimulatedChip();
  SimulatedChip(const SimulatedChip&) = delete;
  SimulatedChip& operator=(const SimulatedChip&) = delete;

  void PowerOn();
  void PowerOff();
  bool powered_on() const;
  const std::shared_ptr<SimulatedIpu>& ipu() const { return ipu_; }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<SimulatedIpu> ipu_;
  bool powered_on_ = false;
};

// For the command processor's start-up: when the system has neither "/dev/tessarel" nor
// "/dev/vp_sm", puts a powered-on SimulatedChip with a SimulatedIpu of the default capabilities and
// the steady clock in their place and returns its IPU. Returns the chip's IPU when one was installed
// before, and null when a real IPU node or state manager is there (or another simulated device has
// claimed one of the paths).
std::shared_ptr<SimulatedIpu> InstallSimulatedChipIpuIfAbsent();

}  // namespace platform

#endif  // PLATFORM_IPU_SIMULATED_CHIP_IPU_H_
