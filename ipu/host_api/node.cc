// Node creation and deletion. Node descriptions are the caller's invariants: a description out of
// range stops the program.
#include "ipu/host_api/node.h"

#include "base/logging.h"

namespace {

// Turns caller-filled info structs into heap-allocated UlxNode objects and frees them again. A
// transfer description usually starts from the defaults, is narrowed to an image, then is checked
// and copied field by field into a new node; the gather variant builds on that same path and adds
// its channel settings afterwards. Internal nodes take a shorter path that stores just a shape and
// padding. The checks run before the allocation, and the mode table below splits a transfer mode
// into the node's kind and direction.
struct TransferModeEntry {
  int32_t kind;
  int32_t transfer_type;
};

// Indexed directly by UlxTransferMode, so the row order must follow the enum values:
// ULX_TRANSFER_MIPI_INPUT is 2 and picks the third row, kTransferMipi with kTransferRead.
constexpr TransferModeEntry kTransferModes[] = {
    {UlxNode::kTransferDram, UlxNode::kTransferRead},
    {UlxNode::kTransferDram, UlxNode::kTransferWrite},
    {UlxNode::kTransferMipi, UlxNode::kTransferRead},
    {UlxNode::kTransferMipi, UlxNode::kTransferWrite},
};

// Methods 0 to 3; 3 is periodic padding with the node's own period, which the graph executor asks
// for.
constexpr int32_t kMaxPaddingMethod = 3;

}  // namespace

const UlxTransferNodeOverrides& UlxNode::transfer_node_overrides() const {
  // Internal nodes are created without setting the overrides, so their zeroed field would
  // otherwise pass for real settings.
  CHECK(kind_ != kInternal) << "UlxNode::transfer_node_overrides() is invalid data for InternalNodes";
  return transfer_node_overrides_;
}

UlxError UlxDefaultCreateTransferNodeInfo(UlxTransferNodeInfo* info) {
  CHECK(info != nullptr);
  *info = UlxTransferNodeInfo{};
  info->transfer_mode = ULX_TRANSFER_DRAM_INPUT;
  // Starts at the maximum rank with every extent 0; callers set the real rank and extents, as
  // ImageTransferNodeInfo does with 2.
  info->type.shape.dimensions = kUlxMaxDimensions;
  for (UlxDimension& dim : info->type.shape.dim) dim = UlxDimension{ULX_ACTUAL_SIZE, 0, 0};
  info->type.element_type = ULX_UINT16;
  info->storage_element_type = ULX_UINT16;
  info->layout = ULX_LAYOUT_LINEAR;
  info->conversion = ULX_CONVERT_NONE;
  // No line buffer consumer count is given: the has flag is 0 and the count is -1.
  info->transfer_node_overrides = UlxTransferNodeOverrides{0, 0, 0, -1};
  return ULX_SUCCESS;
}

UlxTransferNodeInfo ImageTransferNodeInfo(int32_t mode, uint64_t width, uint64_t height, UlxNumericType type) {
  UlxTransferNodeInfo info;
  UlxDefaultCreateTransferNodeInfo(&info);
  info.transfer_mode = mode;
  info.type.shape.dimensions = 2;
  // Dimension 0 is the width and dimension 1 the height; the entries past these two keep their
  // defaults.
  info.type.shape.dim[0] = UlxDimension{ULX_ACTUAL_SIZE, width, 0};
  info.type.shape.dim[1] = UlxDimension{ULX_ACTUAL_SIZE, height, 0};
  info.type.element_type = type;
  info.storage_element_type = type;
  return info;
}

UlxError UlxCreateTransferNode(const UlxTransferNodeInfo* info, UlxNode** node) {
  CHECK(info != nullptr);
  CheckTransferParameterType(info->type, ULX_ACTUAL_SIZE);
  if (!IsValidStorageElementType(static_cast<UlxNumericType>(info->storage_element_type), info->layout,
                                 info->type.shape)) {
    CHECK(false);
  }
  if (info->conversion < 0 || info->conversion > ULX_CONVERT_LOWBITS) CHECK(false);
  if (info->padding_method < 0 || info->padding_method > kMaxPaddingMethod) CHECK(false);
  // This range check also guards the kTransferModes lookup below, so a new mode needs both this
  // bound and the table extended.
  if (info->transfer_mode < 0 || info->transfer_mode > ULX_TRANSFER_MIPI_OUTPUT) CHECK(false);
  CHECK(info->dma_stripe_height >= 0);

  auto* created = new UlxNode();
  const TransferModeEntry& mode = kTransferModes[info->transfer_mode];
  created->kind_ = mode.kind;
  created->transfer_type_ = mode.transfer_type;
  created->type_ = info->type;
  created->storage_element_type_ = info->storage_element_type;
  created->layout_ = info->layout;
  created->conversion_ = info->conversion;
  created->padding_method_ = info->padding_method;
  created->padding_value_ = info->padding_value;
  created->padding_period_ = info->padding_period;
  created->stripe_width_ = info->stripe_width;
  created->dma_stripe_height_ = info->dma_stripe_height;
  created->transfer_node_overrides_ = info->transfer_node_overrides;
  created->gather_mode_ = false;
  // DRAM nodes ignore any MIPI ids in the description and keep the zeros from the class
  // initializers.
  if (created->kind_ == UlxNode::kTransferMipi) {
    created->mipi_link_id_ = info->mipi_link_id;
    created->mipi_virtual_channel_id_ = info->mipi_virtual_channel_id;
    created->mipi_data_type_ = info->mipi_data_type;
  }
  *node = created;
  return ULX_SUCCESS;
}

UlxError UlxCreateTransferNodeWithGatherInfo(const UlxTransferNodeInfo* info, const UlxGatherInfo* gather_info,
                                             UlxNode** node) {
  const UlxError status = UlxCreateTransferNode(info, node);
  if (status != ULX_SUCCESS) return status;
  if (gather_info->type < GatherChannelInfo::kGatherCoordinate ||
      gather_info->type > GatherChannelInfo::kGatherData) {
    CHECK(false) << "gather_info->type is not a valid enum!";
  }
  UlxNode* created = *node;
  created->gather_mode_ = true;
  // The sheet size of the description becomes the block size of the channel.
  created->gather_channel_info_.type = gather_info->type;
  created->gather_channel_info_.block_width = gather_info->sheet_width;
  created->gather_channel_info_.block_height = gather_info->sheet_height;
  created->gather_channel_info_.fifo_id = gather_info->fifo_id;
  return ULX_SUCCESS;
}

UlxError UlxCreateInternalNode(const UlxInternalNodeInfo* info, UlxNode** node) {
  CHECK(info != nullptr);
  if (!IsValidInternalShape(info->shape)) CHECK(false);
  if (info->padding_method < 0 || info->padding_method > kMaxPaddingMethod) CHECK(false);
  auto* created = new UlxNode();
  // Must be set explicitly, since the initial kind_ of 0 equals kTransferDram.
  created->kind_ = UlxNode::kInternal;
  created->type_.shape = info->shape;
  created->padding_method_ = info->padding_method;
  created->padding_value_ = info->padding_value;
  created->padding_period_ = info->padding_period;
  *node = created;
  return ULX_SUCCESS;
}

UlxError UlxDeleteNode(UlxNode* node) {
  // Deleting a null node does nothing and still reports success.
  delete node;
  return ULX_SUCCESS;
}
