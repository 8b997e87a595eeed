// IpuHardwareSetup: the hardware setup over the IPU device node. It asks the driver for the IPU's
// capabilities, takes the built-in hardware configuration of the reported hardware id, corrects it
// with the reported counts, fills the IPU description, and creates hardware abstractions on freshly
// opened descriptors of the same device.
#ifndef IPU_HAL_IPU_HARDWARE_SETUP_H_
#define IPU_HAL_IPU_HARDWARE_SETUP_H_

#include <cstdint>
#include <memory>
#include <string>

#include "ipu/hal/hardware_setup.h"

class IpuHardwareSetup : public HardwareSetup {
 public:
  static constexpr char kDefaultDevicePath[] = "/dev/tessarel";

  IpuHardwareSetup() = default;
  ~IpuHardwareSetup() override;

  // Needs a configured setup (a fatal check otherwise); null when the device cannot be opened.
  std::unique_ptr<HalInterface> CreateHal() override;
  // 0; -1 when the device cannot be opened; -errno of the capabilities request; -EINVAL when the
  // device reports a hardware id without a built-in configuration. With a hardware configuration
  // file set, the file's configuration replaces the built-in one: the errors of its reader, and
  // -EINVAL when it describes another hardware id or more processors, pools, DMA channels or
  // interrupts than the device reports.
  int ConfigureHardware(const std::string& device_path) override;
  int32_t GetHardwareVersionMajor() const override { return version_major_; }
  int32_t GetHardwareVersionMinor() const override { return version_minor_; }
  int32_t GetHardwareVersionBuild() const override { return version_build_; }

  // An empty path selects the default device.
  void SetDevicePath(const std::string& device_path);
  const std::string& device_path() const { return device_path_; }
  // The hardware configuration file ConfigureHardware reads; empty (the default) for none.
  void SetHardwareConfigPath(const std::string& path) { hardware_config_path_ = path; }
  // Opens the device read-write: the descriptor, or -1 after an ERROR log.
  int OpenDevice();

 private:
  std::string device_path_ = kDefaultDevicePath;
  std::string hardware_config_path_;
  int32_t version_major_ = 0;
  int32_t version_minor_ = 0;
  int32_t version_build_ = 0;
};

#endif  // IPU_HAL_IPU_HARDWARE_SETUP_H_
