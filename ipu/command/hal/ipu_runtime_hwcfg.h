// The command processor's built-in hardware configurations: one for every IPU variant it knows, by
// the hardware id the device reports (3, 5 to 9, 11, 13 to 16 and 18 to 24).
#ifndef IPU_COMMAND_HAL_IPU_RUNTIME_HWCFG_H_
#define IPU_COMMAND_HAL_IPU_RUNTIME_HWCFG_H_

#include "ipu/command/hal/hardware_setup.h"

// Whether a built-in configuration exists for the hardware id.
bool HasRuntimeHardwareConfig(unsigned hardware_id);

// The schema's defaults, then the settings of the hardware id. An id without a configuration is a
// broken invariant of the caller ("invalid hardware id"): ask HasRuntimeHardwareConfig first.
RuntimeHardwareConfig GetRuntimeHardwareConfig(unsigned hardware_id);

#endif  // IPU_COMMAND_HAL_IPU_RUNTIME_HWCFG_H_
