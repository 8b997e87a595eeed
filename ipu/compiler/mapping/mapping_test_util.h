// Test support of the mapping tests: IPU descriptions of a chosen size, as a device would describe
// them.
#ifndef IPU_COMPILER_MAPPING_MAPPING_TEST_UTIL_H_
#define IPU_COMPILER_MAPPING_MAPPING_TEST_UTIL_H_

#include <algorithm>
#include <cstdint>

#include "ipu/hal/hardware_setup.h"

namespace mapping_testing {

// `stps` stencil processors (ids from 1), `lbps` pools, 16 DMA channels, 48 interrupts and a ring
// (`ring`) or wide-mesh network; no MIPI interfaces.
inline IpuDescription MakeTestIpuDescription(int32_t stps, int32_t lbps, bool ring) {
  IpuDescription desc;
  desc.num_stps = stps;
  desc.num_lbps = lbps;
  desc.lbp_desc.max_num_line_buffers = 15;
  desc.dma_desc.num_channels = 16;
  desc.num_interrupts = 48;
  if (ring) {
    desc.SetNocDescription(BidirRingNocDescription());
  } else {
    desc.SetNocDescription(WideMeshNocDescription());
  }
  desc.noc_desc->set_num_noc_nodes(std::max(lbps, stps + 1));
  desc.noc_desc->InitializeClockwiseIds();
  return desc;
}

}  // namespace mapping_testing

#endif  // IPU_COMPILER_MAPPING_MAPPING_TEST_UTIL_H_
