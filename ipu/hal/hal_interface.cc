/*
 * Guards the set-up of a DMA channel with a chain of fatal checks on its image and line-buffer
 * offsets, in which the first failure ends the program.
 */
#include "ipu/hal/hal_interface.h"

#include "base/logging.h"

using ulx_hal::DMA_CHANNEL_TERMINAL_INTERNAL;
using ulx_hal::DMA_CHANNEL_TERMINAL_MIPI;

void CheckDmaChannelOffsets(const ulx_hal::DmaChannelConfig& config,
                            const DmaDescription& dma_description) {
  const ulx_hal::DmaOffset& image_offset = config.image_offset;
  const ulx_hal::DmaOffset& linebuffer_offset = config.lb_offset;
  const BufferDescription& buffer_description = config.buffer_description;
  // One reason is enough. With none of them the line-buffer offset goes unchecked, and the image
  // offset has only the byte check to pass.
  const bool noc_alignment = dma_description.aligned_offsets ||
                             buffer_description.layout_ == BUFFER_LAYOUT_TILED ||
                             config.gather_mode ||
                             config.source_terminal == DMA_CHANNEL_TERMINAL_MIPI ||
                             config.destination_terminal == DMA_CHANNEL_TERMINAL_MIPI ||
                             config.source_terminal == DMA_CHANNEL_TERMINAL_INTERNAL ||
                             config.destination_terminal == DMA_CHANNEL_TERMINAL_INTERNAL;
  if (noc_alignment) {
    CHECK(IsAlignedToNocWidth(image_offset.x));
    CHECK(IsAlignedToNocHeight(image_offset.y));
    CHECK(IsAlignedToNocWidth(linebuffer_offset.x));
    CHECK(IsAlignedToNocHeight(linebuffer_offset.y));
  }
  // Still needed after the checks above: at 1 bit per component, x = 4 passes them, yet 4 % 8 is
  // not 0.
  CHECK_EQ((image_offset.x * buffer_description.bits_per_component_) % 8, 0)
      << "Image offset must align to byte boundary";
}
