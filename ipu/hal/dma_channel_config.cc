/*
 * Turns a DMA channel configuration into one line of text for logs and other streams, with its two
 * terminals shown by name.
 */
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
    // DMA_CHANNEL_TERMINAL_INTERNAL has no case of its own and ends here, as does a number outside
    // the enum.
    default:
      return "UNKNOWN";
  }
}

std::ostream& operator<<(std::ostream& os, const DmaChannelConfig& config) {
  // The terminals go through the name function because streaming the unscoped enum would print its
  // number. The text starts with a blank, so it can follow a caller's prefix directly.
  return os << " src: " << DmaChannelTerminalName(config.source_terminal)
            << " dst: " << DmaChannelTerminalName(config.destination_terminal) << " lb_address: " << config.lb_address
            << " buffer: " << config.buffer_description << " lb offset: " << config.lb_offset.x << ","
            << config.lb_offset.y << " image offset: " << config.image_offset.x << "," << config.image_offset.y
            << " sheet_size: " << config.sheet_size.x << "," << config.sheet_size.y
            << " stripe height: " << config.stripe_height << " gather_mode: " << config.gather_mode
            << " length_in_bytes: " << config.length_in_bytes << " noc_outstanding: " << config.noc_outstanding
            << " retry_interval: " << config.retry_interval << " noc_terminal_index: " << config.noc_terminal_index;
}

}  // namespace ulx_hal
