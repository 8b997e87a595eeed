// The configuration of one DMA channel.
#ifndef IPU_HAL_DMA_CHANNEL_CONFIG_H_
#define IPU_HAL_DMA_CHANNEL_CONFIG_H_

#include <cstdint>
#include <ostream>

#include "ipu/hal/buffer_description.h"
#include "ipu/hal/linebuffer_config.h"

namespace ulx_hal {

enum DmaChannelTerminal : int32_t {
  DMA_CHANNEL_TERMINAL_LBP = 0,
  DMA_CHANNEL_TERMINAL_STP = 1,
  DMA_CHANNEL_TERMINAL_DRAM = 2,
  DMA_CHANNEL_TERMINAL_MIPI = 3,
  DMA_CHANNEL_TERMINAL_INTERNAL = 4,
};

// "LBP", "STP", "DRAM", "MIPI"; "UNKNOWN" for any other value.
const char* DmaChannelTerminalName(DmaChannelTerminal terminal);

struct DmaOffset {
  int32_t x = 0;
  int32_t y = 0;
};

struct DmaChannelConfig {
  DmaChannelTerminal source_terminal = DMA_CHANNEL_TERMINAL_LBP;
  DmaChannelTerminal destination_terminal = DMA_CHANNEL_TERMINAL_LBP;
  // The line buffer read or written; pool_id is the processor id for a stencil-processor terminal.
  LinebufferAddress lb_address;
  // The DRAM buffer.
  BufferDescription buffer_description;
  // Line-buffer offset; for a stencil-processor terminal x is the SRAM address and y encodes the
  // SRAM kind.
  DmaOffset lb_offset;
  DmaOffset image_offset;  // offset in the buffer
  DmaOffset sheet_size;
  int32_t stripe_height = 0;
  bool gather_mode = false;
  int64_t length_in_bytes = 0;  // DRAM transfer length; 0 means the buffer's computed size
  int32_t noc_outstanding = 0;
  int32_t retry_interval = 0;
  int32_t noc_terminal_index = 0;
};

// " src: " terminal " dst: " terminal " lb_address: " address " buffer: " description " lb offset: "
// x "," y " image offset: " x "," y " sheet_size: " w "," h " stripe height: " n " gather_mode: " b
// " length_in_bytes: " n " noc_outstanding: " n " retry_interval: " n " noc_terminal_index: " n.
std::ostream& operator<<(std::ostream& os, const DmaChannelConfig& config);

}  // namespace ulx_hal

#endif  // IPU_HAL_DMA_CHANNEL_CONFIG_H_
