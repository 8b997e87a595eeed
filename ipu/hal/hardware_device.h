// Creation of the hardware setup of the IPU device that netrund runs on.
#ifndef IPU_HAL_HARDWARE_DEVICE_H_
#define IPU_HAL_HARDWARE_DEVICE_H_

#include <memory>
#include <string>

#include "ipu/hal/hardware_setup.h"

// A configured IpuHardwareSetup of the device at `device_path` (empty: the default device), or null
// after an ERROR log when the configuration fails. A non-empty `hardware_config_path` names the
// hardware configuration file the setup takes in place of the device's built-in configuration.
std::unique_ptr<HardwareSetup> CreateIpuHardwareSetup(const std::string& device_path,
                                                      const std::string& hardware_config_path = "");

#endif  // IPU_HAL_HARDWARE_DEVICE_H_
