// The simulated IPU's capabilities for one of the built-in hardware configurations, for tests and
// test support that put a device of that configuration behind the hardware abstraction.
#ifndef IPU_HAL_SIMULATED_IPU_CAPABILITIES_H_
#define IPU_HAL_SIMULATED_IPU_CAPABILITIES_H_

#include <cstdint>

#include "ipu/hal/ipu_runtime_hwcfg.h"
#include "platform/ipu/simulated_ipu.h"

// The hardware id and version and the processor, pool, interrupt and DMA-channel counts of the
// built-in configuration `hardware_id` (which must exist).
inline platform::IpuCapabilities SimulatedIpuCapabilities(int32_t hardware_id) {
  const hwcfg::HardwareConfig config = GetIpuRuntimeHwConfig(hardware_id);
  platform::IpuCapabilities caps;
  caps.hardware_id = static_cast<uint32_t>(hardware_id);
  caps.version_major = static_cast<uint32_t>(config.hardware_version_major);
  caps.num_stps = static_cast<uint32_t>(config.num_stencil_processors);
  caps.num_lbps = static_cast<uint32_t>(config.num_line_buffer_pools);
  caps.num_interrupts = static_cast<uint32_t>(config.interrupt_controller_config.num_interrupts);
  caps.num_dma_channels = static_cast<uint32_t>(config.dma_config.num_channels);
  return caps;
}

#endif  // IPU_HAL_SIMULATED_IPU_CAPABILITIES_H_
