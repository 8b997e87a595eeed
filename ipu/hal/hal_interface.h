// Checks shared by the hardware abstraction's line-buffer and DMA set-up.
#ifndef IPU_HAL_HAL_INTERFACE_H_
#define IPU_HAL_HAL_INTERFACE_H_

#include <cstdint>

#include "ipu/hal/dma_channel_config.h"
#include "ipu/hal/dma_description.h"

// The network on chip moves blocks of 4 x 4 entries.
inline bool IsAlignedToNocWidth(int64_t value) { return value % 4 == 0; }
inline bool IsAlignedToNocHeight(int64_t value) { return value % 4 == 0; }

// Stops the program when the offsets of the channel are not aligned as the DMA engine needs: to
// the network on chip's blocks where that applies, and the image offset to whole bytes always.
void CheckDmaChannelOffsets(const ulx_hal::DmaChannelConfig& config,
                            const DmaDescription& dma_description);

#endif  // IPU_HAL_HAL_INTERFACE_H_
