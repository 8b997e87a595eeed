// The limits of the IPU's DMA engine, part of the IPU description.
#ifndef IPU_HAL_DMA_DESCRIPTION_H_
#define IPU_HAL_DMA_DESCRIPTION_H_

#include <cstdint>

struct DmaDescription {
  int32_t num_channels = 0;
  int32_t reserved_64 = 64;  // not filled from the hardware configuration
  bool is_storage_enabled = true;
  bool supports_multiple_linebuffers = false;
  int32_t max_components_per_plane = 4;
  int32_t max_planes = 64;
  int32_t max_noc_outstanding = 0;
  int32_t mipi_dma_sheet_height = 0;
  int32_t max_mipi_input_stripe_height = 0;
  int32_t max_mipi_output_stripe_height = 0;
  int32_t max_dram_input_stripe_height = 0;
  int32_t max_dram_output_stripe_height = 0;
  int32_t mipi_dma_retry_interval = 0;
  int32_t default_retry_interval = 0;
  int32_t mipi_input_noc_outstanding = 0;
  bool lbp_spanning_supported = false;
  // DMA offsets must be aligned to the network on chip's data blocks.
  bool aligned_offsets = true;
  bool enable_overfetch_read = false;
  bool enable_partial_write = false;
};

#endif  // IPU_HAL_DMA_DESCRIPTION_H_
