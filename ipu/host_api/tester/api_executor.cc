#include "ipu/host_api/tester/api_executor.h"

#include "base/logging.h"
#include "ipu/host_api/tester/api_frontend.h"

DEFINE_FLAG(bool, use_pregenerated_pcgs, true,
            "Should previous pcgs be used instead of generating new ones.");

IpuContext::~IpuContext() { UlxDeleteDevice(device_); }

std::unique_ptr<IpuContext> ApiExecutor::ObtainContext() {
  // The device reads its hardware set-up from the IPU node itself; its description carries no
  // hardware configuration file. The flag is empty in netrund.
  if (!FLAGS_hwcfg.empty()) {
    LOG(WARNING) << "Ignoring --hwcfg=" << FLAGS_hwcfg << ": the IPU describes its own hardware";
  }
  UlxDeviceDescription description = {};
  description.resource_description_mode = ULX_ALL_RESOURCES_DESCRIPTION;
  description.io_resource_description_mode = ULX_NO_RESOURCES_DESCRIPTION;
  UlxDevice* device = nullptr;
  if (UlxGetDeviceWithOptionsBlocking(&description, 0, nullptr, kObtainContextTimeoutNs,
                                      &device) != ULX_SUCCESS) {
    LOG(ERROR) << "Failed to UlxGetDevice after 2 seconds. Returning nullptr.";
    return nullptr;
  }
  UlxResetDevice(device);
  return std::unique_ptr<IpuContext>(new IpuContext(device));
}
