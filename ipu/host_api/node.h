// Nodes of the host API: transfer nodes (an image moved by DMA between DRAM or a MIPI interface and
// the IPU, optionally gathered) and internal nodes (a named pipeline buffer with padding and a
// declared shape). Nodes belong to the caller and outlive the graphs that point to them.
#ifndef IPU_HOST_API_NODE_H_
#define IPU_HOST_API_NODE_H_

#include <cstdint>

#include "ipu/compiler/representation/pipeline.h"
#include "ipu/host_api/api_common.h"
#include "ipu/host_api/ulx_api.h"

enum UlxTransferMode : int32_t {
  ULX_TRANSFER_DRAM_INPUT = 0,
  ULX_TRANSFER_DRAM_OUTPUT = 1,
  ULX_TRANSFER_MIPI_INPUT = 2,
  ULX_TRANSFER_MIPI_OUTPUT = 3,
};

// Settings of a transfer node that graph compilation reads.
struct UlxTransferNodeOverrides {
  int32_t skip_configure_linebuffer;
  int32_t skip_configure_dma;
  int32_t has_linebuffer_num_consumers;
  int32_t linebuffer_num_consumers;
};

struct UlxTransferNodeInfo {
  int32_t transfer_mode;  // UlxTransferMode
  UlxParameterType type;  // element type: the kernel element type (a processor type)
  int32_t storage_element_type;  // UlxNumericType, storage types allowed
  int32_t layout;                // UlxLayout
  int32_t conversion;            // UlxConversion
  int32_t padding_method;        // 0 zero, 1 constant value, 2 periodic (1), 3 periodic (period)
  int32_t padding_value;
  int32_t padding_period;
  int32_t mipi_link_id;
  int32_t mipi_virtual_channel_id;
  int32_t mipi_data_type;
  int32_t stripe_width;
  int32_t dma_stripe_height;
  UlxTransferNodeOverrides transfer_node_overrides;
};

struct UlxGatherInfo {
  int32_t type;  // 0 coordinate channel, 1 data channel
  int32_t sheet_width;
  int32_t sheet_height;
  int32_t fifo_id;
};

struct UlxInternalNodeInfo {
  UlxShape shape;
  int32_t padding_method;
  int32_t padding_value;
  int32_t padding_period;
};

// The default transfer-node settings for a `width` x `height` image of `type` (kernel and storage
// element type alike) moved in `mode` (UlxTransferMode).
UlxTransferNodeInfo ImageTransferNodeInfo(int32_t mode, uint64_t width, uint64_t height, UlxNumericType type);

class UlxNode {
 public:
  enum Kind : int32_t { kTransferDram = 0, kTransferMipi = 1, kInternal = 2 };
  enum TransferType : int32_t { kTransferRead = 0, kTransferWrite = 1, kTransferReadAndWrite = 2 };

  int32_t kind() const { return kind_; }
  int32_t transfer_type() const { return transfer_type_; }
  UlxConversion conversion() const { return static_cast<UlxConversion>(conversion_); }
  bool gather_mode() const { return gather_mode_; }
  bool IsTransferNode() const { return kind_ == kTransferDram || kind_ == kTransferMipi; }
  // Transfer nodes only: stops the program on an internal node.
  const UlxTransferNodeOverrides& transfer_node_overrides() const;

  UlxParameterType type_{};
  int32_t storage_element_type_ = 0;
  int32_t layout_ = 0;
  int32_t conversion_ = 0;
  int32_t kind_ = 0;
  int32_t padding_method_ = 0;
  int32_t padding_value_ = 0;
  int32_t padding_period_ = 0;
  int32_t stripe_width_ = 0;
  int32_t dma_stripe_height_ = 0;
  bool gather_mode_ = false;
  GatherChannelInfo gather_channel_info_;
  int32_t mipi_link_id_ = 0;
  int32_t mipi_virtual_channel_id_ = 0;
  int32_t mipi_data_type_ = 0;
  int32_t transfer_type_ = 0;
  UlxTransferNodeOverrides transfer_node_overrides_{};
};

#endif  // IPU_HOST_API_NODE_H_
