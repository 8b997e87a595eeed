// The built-in hardware configurations: one for every IPU variant the system knows, by the hardware
// id its device driver reports.
#ifndef IPU_HAL_IPU_RUNTIME_HWCFG_H_
#define IPU_HAL_IPU_RUNTIME_HWCFG_H_

#include <cstdint>

#include "ipu/hal/hardware_setup.h"

// Whether a built-in configuration exists for the hardware id (3 and 5 to 22).
bool HasIpuRuntimeHwConfig(int32_t hardware_id);

// The configuration of the hardware id. An id without one stops the program.
hwcfg::HardwareConfig GetIpuRuntimeHwConfig(int32_t hardware_id);

#endif  // IPU_HAL_IPU_RUNTIME_HWCFG_H_
