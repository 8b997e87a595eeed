// IpuHardwareSetup: the command processor's hardware setup over the IPU device.
//
// Two device nodes can carry the IPU: "/dev/tessarel", the platform's IPU, and "/dev/ipu", the IPU of
// the coprocessor chip, whose state-manager node "/dev/vp_sm" shows that the chip is there even while
// it is powered down and "/dev/ipu" is missing. The setup picks the node, opens it (retrying "/dev/ipu"
// while the chip powers up), asks the driver for the IPU's capabilities with the request of that node,
// takes the built-in configuration of the reported hardware id, writes the reported counts into it and
// fills the IPU description. It keeps no descriptor open: every hardware abstraction it creates gets
// a descriptor of its own.
#ifndef IPU_COMMAND_HAL_IPU_HARDWARE_SETUP_H_
#define IPU_COMMAND_HAL_IPU_HARDWARE_SETUP_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "absl/time/time.h"
#include "ipu/command/hal/hardware_setup.h"
#include "platform/ipu/ipu_driver_interface.h"

class IpuHardwareSetup : public HardwareSetup {
 public:
  static constexpr char kTessarelDevicePath[] = "/dev/tessarel";
  static constexpr char kIpuDevicePath[] = "/dev/ipu";
  static constexpr char kStateManagerPath[] = "/dev/vp_sm";
  // Capability requests of the two nodes (36-byte record, read).
  static constexpr unsigned long kTessarelCapabilitiesRequest = platform::ipu_driver::kGetCapabilities;
  static constexpr unsigned long kIpuCapabilitiesRequest = platform::ipu_driver::kGetCapabilitiesChip;

  // Waits between the retries of opening "/dev/ipu".
  using Sleeper = std::function<void(absl::Duration)>;

  IpuHardwareSetup();
  explicit IpuHardwareSetup(Sleeper sleeper);
  ~IpuHardwareSetup() override;

  // Needs a configured setup (a fatal check otherwise). Null when the device cannot be opened.
  std::unique_ptr<HalInterface> CreateHal() override;
  // `cfg_or_dev_path` is "" (choose the node), "/dev/tessarel" or "/dev/ipu"; any other path is
  // refused with -EINVAL before anything is opened. Returns 0; -1 when no node is found; the negated
  // errno of a failed open or capability request; -EINVAL when the device reports a hardware id
  // without a built-in configuration or fewer DMA channels than its MIPI interfaces use. A failed
  // configuration changes nothing and may be tried again.
  int ConfigureHardware(const std::string& cfg_or_dev_path) override;
  int32_t GetHardwareVersionMajor() const override { return version_major_; }
  int32_t GetHardwareVersionMinor() const override { return version_minor_; }
  int32_t GetHardwareVersionBuild() const override { return version_build_; }

  // A non-empty path is taken as it is. An empty one chooses "/dev/tessarel" when it exists, else
  // "/dev/ipu" when "/dev/vp_sm" exists (the IPU node may be absent while the chip is powered
  // down); else -1 after an ERROR log, the path unchanged.
  int SetDevicePath(const std::string& path);
  const std::string& device_path() const { return device_path_; }
  // Opens the device path read-write: the descriptor, or -1 with errno set. Logs nothing.
  int OpenDevice();
  static bool DeviceExists(const std::string& path);

 private:
  // Opens the device, retrying "/dev/ipu" while the chip powers up: the descriptor, or the negated
  // errno after an ERROR log.
  int OpenDeviceForConfiguration();

  Sleeper sleeper_;
  std::string device_path_ = kTessarelDevicePath;
  int32_t version_major_ = 0;
  int32_t version_minor_ = 0;
  int32_t version_build_ = 0;
};

#endif  // IPU_COMMAND_HAL_IPU_HARDWARE_SETUP_H_
