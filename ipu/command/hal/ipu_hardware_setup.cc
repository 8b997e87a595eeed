/*
 * Turns an IPU device node into a configured setup and opens that node again for each hardware
 * abstraction. ConfigureHardware settles device_path_, opens it, reads the driver's capability
 * record, lays the reported counts over the built-in configuration and stores the result after the
 * last check. CreateHal relies on the stored device_path_ and ipu_desc_, so a successful
 * ConfigureHardware has to come first. Failures travel as return values, mostly negated errno,
 * which is why errno is copied before anything can overwrite it.
 */
#include "ipu/command/hal/ipu_hardware_setup.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>

#include <utility>

#include "absl/time/clock.h"
#include "base/logging.h"
#include "ipu/command/hal/ipu_runtime_hwcfg.h"
#include "ipu/hal/ipu_hardware_hal.h"
#include "platform/device_files.h"
#include "platform/ipu/ipu_driver_interface.h"

namespace {

// Retries come on top of the first open: at most four opens and 3 * 15 = 45 ms of waiting.
constexpr int kOpenRetries = 3;
constexpr absl::Duration kOpenRetryInterval = absl::Milliseconds(15);

using IpuCapabilities = platform::ipu_driver::Capabilities;

// An ERROR message that ends with the system's text for `error` and its number (the append-errno
// form): errno is set to `error` before the message saves it.
struct ErrnoSetter {
  explicit ErrnoSetter(int error) { errno = error; }
};
// Bases are constructed in the order listed, so ErrnoSetter has to stay ahead of LogMessage for
// errno to be set in time.
class ErrnoErrorMessage : private ErrnoSetter, public base_logging::LogMessage {
 public:
  ErrnoErrorMessage(const char* file, int line, int error)
      : ErrnoSetter(error), LogMessage(file, line, base_logging::ERROR) {
    AppendErrno();
  }
};
#define LOG_ERROR_ERRNO(error) ErrnoErrorMessage(__FILE__, __LINE__, (error)).stream()

// Whole strings are compared with no normalising, so "/dev/ipu/../tessarel" is refused. An empty
// path passes because SetDevicePath then chooses the node.
bool IsAllowedDevicePath(const std::string& path) {
  return path.empty() || path == IpuHardwareSetup::kTessarelDevicePath ||
         path == IpuHardwareSetup::kIpuDevicePath;
}

// Closes the descriptor when it goes out of scope.
class DescriptorCloser {
 public:
  // Takes over fd, which must be open; copying is deleted so that it is closed once.
  explicit DescriptorCloser(int fd) : fd_(fd) {}
  ~DescriptorCloser() { platform::Close(fd_); }
  DescriptorCloser(const DescriptorCloser&) = delete;
  DescriptorCloser& operator=(const DescriptorCloser&) = delete;

 private:
  int fd_;
};

}  // namespace

IpuHardwareSetup::IpuHardwareSetup()
    : IpuHardwareSetup([](absl::Duration duration) { absl::SleepFor(duration); }) {}

IpuHardwareSetup::IpuHardwareSetup(Sleeper sleeper) : sleeper_(std::move(sleeper)) {}

IpuHardwareSetup::~IpuHardwareSetup() = default;

bool IpuHardwareSetup::DeviceExists(const std::string& path) {
  struct stat status;
  return platform::Stat(path.c_str(), &status) == 0;
}

int IpuHardwareSetup::SetDevicePath(const std::string& path) {
  if (!path.empty()) {
    device_path_ = path;
    return 0;
  }
  if (DeviceExists(kTessarelDevicePath)) {
    device_path_ = kTessarelDevicePath;
    return 0;
  }
  if (DeviceExists(kStateManagerPath)) {
    device_path_ = kIpuDevicePath;
    return 0;
  }
  LOG(ERROR) << "No valid tessarel/ipu device.";
  return -1;
}

int IpuHardwareSetup::OpenDevice() {
  CHECK(!device_path_.empty())
      << "SetDevicePath() should be called prior to OpenDevice() to set the device path to be "
         "opened.";
  return platform::Open(device_path_.c_str(), O_RDWR);
}

int IpuHardwareSetup::OpenDeviceForConfiguration() {
  int fd = OpenDevice();
  if (fd >= 0) return fd;
  // Saved at once, since the stat in DeviceExists and the logging can change errno.
  int error = errno;
  // A chip that is powered down has no IPU node yet: wait for it to come up.
  if (device_path_ == kIpuDevicePath && error == ENOENT && DeviceExists(kStateManagerPath)) {
    // Each round waits before it opens. An error other than ENOENT ends the loop early, since the
    // waiting is meant for a missing node.
    for (int attempt = 1; attempt <= kOpenRetries && error == ENOENT; ++attempt) {
      sleeper_(kOpenRetryInterval);
      LOG(INFO) << "Retrying open of /dev/ipu: Attempt #" << attempt;
      fd = OpenDevice();
      if (fd >= 0) return fd;
      error = errno;
    }
    if (error == ENOENT) {
      LOG_ERROR_ERRNO(error) << "Attempt to use Vapora IPU while powered off";
    } else {
      LOG_ERROR_ERRNO(error) << "Failed to open Vapora IPU device";
    }
    return -error;
  }
  LOG_ERROR_ERRNO(error) << "Failed to open IPU device. File: " << device_path_;
  return -error;
}

int IpuHardwareSetup::ConfigureHardware(const std::string& cfg_or_dev_path) {
  // The path comes from a client's command: only the IPU nodes may be opened.
  if (!IsAllowedDevicePath(cfg_or_dev_path)) {
    LOG(ERROR) << "Invalid tessarel/ipu device path: " << cfg_or_dev_path;
    return -EINVAL;
  }
  const int set_result = SetDevicePath(cfg_or_dev_path);
  if (set_result != 0) return set_result;

  const int fd = OpenDeviceForConfiguration();
  if (fd < 0) return fd;
  // Closes fd on every return from here on, success included: the one capability request is all it
  // is needed for.
  DescriptorCloser closer(fd);

  const bool tessarel = device_path_ == kTessarelDevicePath;
  if (!tessarel && device_path_ != kIpuDevicePath) {
    LOG(ERROR) << "Invalid tessarel/ipu device path: " << device_path_;
    return -EINVAL;
  }
  IpuCapabilities capabilities;
  // Fields that the driver leaves unwritten then read as 0.
  memset(&capabilities, 0, sizeof(capabilities));
  if (platform::Ioctl(fd, tessarel ? kTessarelCapabilitiesRequest : kIpuCapabilitiesRequest,
                      &capabilities) < 0) {
    const int error = errno;
    LOG(ERROR) << (tessarel ? "Failed to get Tessarel capabilities. Error: "
                            : "Failed to get IPU capabilities. Error: ")
               << base_logging::StrError(error);
    return -error;
  }
  VLOG(1) << "version = " << capabilities.version_major << "." << capabilities.version_minor << "."
          << capabilities.version_build << " running on QEMU = " << std::boolalpha
          << (capabilities.on_qemu != 0) << " hardware id = " << capabilities.hardware_id;

  // The device's answer is input from outside: an IPU without a configuration here, or with fewer
  // DMA channels than its MIPI interfaces use, fails the configuration.
  if (!HasRuntimeHardwareConfig(capabilities.hardware_id)) {
    LOG(ERROR) << "invalid hardware id " << capabilities.hardware_id;
    return -EINVAL;
  }
  // Ends the process on an unknown id, so the check above has to come first.
  RuntimeHardwareConfig config = GetRuntimeHardwareConfig(capabilities.hardware_id);
  // The driver's counts replace the built-in ones: id 11 starts with 14 stencil processors, and a
  // device that reports 4 makes it 4.
  config.num_stencil_processors = static_cast<int32_t>(capabilities.num_stps);
  config.num_line_buffer_pools = static_cast<int32_t>(capabilities.num_lbps);
  config.interrupt_controller_config.num_interrupts =
      static_cast<int32_t>(capabilities.num_interrupts);
  config.dma_config.num_channels = static_cast<int32_t>(capabilities.num_dma_channels);
  // QEMU is tested first and so wins when both flags are set.
  if (capabilities.on_qemu) {
    config.execution_platform = proto::HardwareConfig::EMULATION;
  } else if (capabilities.on_fpga) {
    config.execution_platform = proto::HardwareConfig::FPGA;
  } else {
    config.execution_platform = proto::HardwareConfig::DEVICE;
  }
  const int32_t max_mipi_dma_channel_id = GetMaxMipiDmaChannelId(config);
  // Channel ids start at 0, so the count must exceed the highest id: with a highest id of 15, 15
  // channels are refused and 16 pass. The comparison needs the reported count, written above.
  if (config.dma_config.num_channels <= max_mipi_dma_channel_id) {
    LOG(ERROR) << "IPU hardware id " << capabilities.hardware_id << " reports "
               << config.dma_config.num_channels << " DMA channels; its MIPI interfaces need "
               << max_mipi_dma_channel_id + 1;
    return -EINVAL;
  }

  // Built in locals so that the members below are written together, after the last error return.
  // FillIpuDescription reads config and so must run before config is moved from.
  IpuDescription description;
  CompilerConfiguration compiler_config;
  FillIpuDescription(config, &compiler_config, &description);
  version_major_ = static_cast<int32_t>(capabilities.version_major);
  version_minor_ = static_cast<int32_t>(capabilities.version_minor);
  version_build_ = static_cast<int32_t>(capabilities.version_build);
  hw_config_ = std::move(config);
  compiler_config_ = compiler_config;
  ipu_desc_ = std::move(description);
  return 0;
}

std::unique_ptr<HalInterface> IpuHardwareSetup::CreateHal() {
  // Stays 0 until ConfigureHardware has stored a description, so it stands for a configured setup.
  CHECK(ipu_desc_.stp_desc.scalar_memory_entries_ > 0);
  const int fd = OpenDevice();
  if (fd < 0) return nullptr;
  const unsigned long capabilities_request = device_path_ == kIpuDevicePath
                                                 ? kIpuCapabilitiesRequest
                                                 : kTessarelCapabilitiesRequest;
  // The new object takes over fd. It also gets the address of the member ipu_desc_, which is valid
  // only while this setup exists.
  return std::make_unique<IpuHardwareHal>(fd, &ipu_desc_, capabilities_request);
}
