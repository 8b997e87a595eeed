#include "ipu/hal/dma_channel_config.h"

namespace ulx_hal {

const char* DmaChannelTerminalName(DmaChannelTerminal terminal) {
  switch (terminal) {
    case DMA_CHANNEL_TERMINAL_LBP:
      return "LBP";
    case DMA_CHANNEL_TERMINAL_STP:
      return "STP";
    case DMA_CHANNEL_TERMINAL_DRAM:
      return "DRAM";
    case DMA_CHANNEL_TERMINAL_MIPI:
      return "MIPI";
    default:
      return "UNKNOWN";
  }
}

}  // namespace ulx_hal
