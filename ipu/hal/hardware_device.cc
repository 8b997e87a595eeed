/*
 * Hands the configuration file path to a new IpuHardwareSetup before ConfigureHardware runs, and
 * passes ownership on only for result 0; after a failure the unique_ptr destroys the setup on
 * return.
 */
#include "ipu/hal/hardware_device.h"

#include "base/logging.h"
#include "ipu/hal/ipu_hardware_setup.h"

std::unique_ptr<HardwareSetup> CreateIpuHardwareSetup(const std::string& device_path,
                                                      const std::string& hardware_config_path) {
  std::unique_ptr<IpuHardwareSetup> setup(new IpuHardwareSetup);
  CHECK_NOTNULL_NONNULL(setup.get());
  setup->SetHardwareConfigPath(hardware_config_path);
  const int result = setup->ConfigureHardware(device_path);
  if (result != 0) {
    LOG(ERROR) << "ConfigureHardware failed with return code " << result;
    return nullptr;
  }
  return setup;
}
