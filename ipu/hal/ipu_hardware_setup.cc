/*
 * Queries the IPU driver for its capabilities and turns them into a hardware configuration, from
 * which the compiler configuration and IPU description are filled. The base configuration comes
 * from the program's own set, chosen by hardware id, or from a file when hardware_config_path_ is
 * not empty. ConfigureHardware has to succeed before CreateHal, which relies on the stored device
 * path and the filled description. The two open the device separately: the first closes its
 * descriptor on success and failure alike, the second hands its own to the HAL.
 */
#include "ipu/hal/ipu_hardware_setup.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>

#include "base/logging.h"
#include "ipu/hal/hardware_config_file.h"
#include "ipu/hal/ipu_hardware_hal.h"
#include "ipu/hal/ipu_runtime_hwcfg.h"
#include "platform/device_files.h"
#include "platform/ipu/ipu_driver_interface.h"

namespace {

using platform::ipu_driver::Capabilities;
using platform::ipu_driver::kGetCapabilities;

// Returns 0, or -EINVAL with hw_config left untouched.
int TakeBuiltInConfig(const Capabilities& capabilities, hwcfg::HardwareConfig* hw_config) {
  // The driver's answer is outside input: an IPU this program has no configuration for is an
  // error of the set-up, not of the program.
  const int32_t hardware_id = static_cast<int32_t>(capabilities.hardware_id);
  if (!HasIpuRuntimeHwConfig(hardware_id)) {
    LOG(ERROR) << "No built-in hardware configuration for IPU hardware id " << capabilities.hardware_id;
    return -EINVAL;
  }
  *hw_config = GetIpuRuntimeHwConfig(hardware_id);
  // The driver's counts replace those of the built-in entry: if the entry has 8 processors and the
  // driver reports 4, the result has 4. Fields not assigned here keep the entry's values.
  hw_config->num_stencil_processors = static_cast<int32_t>(capabilities.num_stps);
  hw_config->num_line_buffer_pools = static_cast<int32_t>(capabilities.num_lbps);
  hw_config->interrupt_controller_config.num_interrupts =
      static_cast<int32_t>(capabilities.num_interrupts);
  hw_config->dma_config.num_channels = static_cast<int32_t>(capabilities.num_dma_channels);
  return 0;
}

int TakeConfigFile(const std::string& hardware_config_path, const Capabilities& capabilities,
                   hwcfg::HardwareConfig* hw_config) {
  // Reading into a local keeps hw_config unchanged until the file has passed both checks.
  hwcfg::HardwareConfig config;
  const int read = ReadHardwareConfigFile(hardware_config_path, &config);
  if (read != 0) return read;
  // The file describes the IPU the device is: the same variant, with no more of each resource than
  // the device has (fewer leaves the rest unused).
  if (config.hardware_id != static_cast<int64_t>(capabilities.hardware_id)) {
    LOG(ERROR) << "Hardware configuration file " << hardware_config_path << " describes hardware id "
               << config.hardware_id << "; the IPU reports hardware id " << capabilities.hardware_id;
    return -EINVAL;
  }
  struct Count {
    const char* name;
    int64_t file;
    uint32_t device;
  };
  // With 8 processors on the device, a file asking for 4 or 8 passes and one asking for 9 fails.
  // The comparison is done in 64 bits so that a large unsigned device count cannot turn negative.
  for (const Count& count : {
           Count{"num_stencil_processors", config.num_stencil_processors, capabilities.num_stps},
           Count{"num_line_buffer_pools", config.num_line_buffer_pools, capabilities.num_lbps},
           Count{"dma_config.num_channels", config.dma_config.num_channels,
                 capabilities.num_dma_channels},
           Count{"interrupt_controller_config.num_interrupts",
                 config.interrupt_controller_config.num_interrupts, capabilities.num_interrupts},
       }) {
    if (count.file > static_cast<int64_t>(count.device)) {
      LOG(ERROR) << "Hardware configuration file " << hardware_config_path << ": " << count.name
                 << " " << count.file << " exceeds the IPU's " << count.device;
      return -EINVAL;
    }
  }
  *hw_config = config;
  return 0;
}

}  // namespace

IpuHardwareSetup::~IpuHardwareSetup() = default;

// The path is stored because CreateHal opens the device again without being given one.
void IpuHardwareSetup::SetDevicePath(const std::string& device_path) {
  device_path_ = device_path.empty() ? kDefaultDevicePath : device_path;
}

// The caller owns the returned descriptor. Failure is reported as -1, with errno going to the log
// alone.
int IpuHardwareSetup::OpenDevice() {
  CHECK(!device_path_.empty());
  const int fd = platform::Open(device_path_.c_str(), O_RDWR);
  if (fd < 0) {
    LOG(ERROR) << "Failed to open IPU device. Error: " << base_logging::StrError(errno)
               << " File: " << device_path_;
    return -1;
  }
  return fd;
}

// Returns 0 on success, -1 if the device cannot be opened, the negated errno if the query fails,
// or the error from taking the configuration. In that last case the version fields have already
// been updated.
int IpuHardwareSetup::ConfigureHardware(const std::string& device_path) {
  SetDevicePath(device_path);
  const int fd = OpenDevice();
  if (fd == -1) return -1;

  Capabilities capabilities;
  // Any field the driver leaves unwritten then reads as 0.
  memset(&capabilities, 0, sizeof(capabilities));
  if (platform::Ioctl(fd, kGetCapabilities, &capabilities) < 0) {
    // Saved first, since logging and closing may change errno.
    const int error = errno;
    LOG(ERROR) << "Failed to get IPU capabilities. Error: " << base_logging::StrError(error);
    platform::Close(fd);
    return -error;
  }
  version_major_ = static_cast<int32_t>(capabilities.version_major);
  version_minor_ = static_cast<int32_t>(capabilities.version_minor);
  version_build_ = static_cast<int32_t>(capabilities.version_build);
  VLOG(1) << "version = " << version_major_ << "." << version_minor_ << "." << version_build_
          << " running on QEMU = " << static_cast<int>(capabilities.on_qemu)
          << " hardware id = " << capabilities.hardware_id;

  const int result = hardware_config_path_.empty()
                         ? TakeBuiltInConfig(capabilities, &hw_config_)
                         : TakeConfigFile(hardware_config_path_, capabilities, &hw_config_);
  if (result != 0) {
    platform::Close(fd);
    return result;
  }
  // Set after the configuration is taken, so it overrides any platform named there. QEMU is tested
  // first: if both flags are set, the result is EMULATION.
  if (capabilities.on_qemu) {
    hw_config_.execution_platform = proto::HardwareConfig::EMULATION;
  } else if (capabilities.on_fpga) {
    hw_config_.execution_platform = proto::HardwareConfig::FPGA;
  } else {
    hw_config_.execution_platform = proto::HardwareConfig::DEVICE;
  }

  // Has to come after the counts and platform are final, as it works from hw_config_.
  FillIpuDescription(hw_config_, &compiler_config_, &ipu_desc_);
  platform::Close(fd);
  return 0;
}

// Returns null if the device cannot be opened. The HAL receives the address of the member
// ipu_desc_, so a later ConfigureHardware on this object rewrites the description that pointer
// refers to.
std::unique_ptr<HalInterface> IpuHardwareSetup::CreateHal() {
  CHECK_GT(ipu_desc_.stp_desc.scalar_memory_entries_, 0);
  const int fd = OpenDevice();
  if (fd == -1) return nullptr;
  return std::make_unique<IpuHardwareHal>(fd, &ipu_desc_);
}
