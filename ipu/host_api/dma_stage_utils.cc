#include "ipu/host_api/dma_stage_utils.h"

#include <limits>
#include <vector>

#include "base/logging.h"
#include "base/math_helpers.h"
#include "base/string_helpers.h"
#include "ipu/host_api/api_common.h"

namespace {

constexpr char kSplitOne[] = ".splitted_one";
constexpr char kSplitTwo[] = ".splitted_two";

// An int64 shape coordinate as the int32 of an offset; one that does not fit stops.
int32_t ToOffset(int64_t value) {
  CHECK(value >= std::numeric_limits<int32_t>::min() && value <= std::numeric_limits<int32_t>::max())
      << "offset " << value << " does not fit 32 bits";
  return static_cast<int32_t>(value);
}

}  // namespace

int32_t GetDmaStripeHeight(const PipelineStage* stage) {
  const DmaOperation* operation = stage->dma_operation();
  if (operation->gather_mode) return operation->gather_channel_info.block_height;
  if (operation->dma_stripe_height != 0) return operation->dma_stripe_height;
  return stage->GetTraversalStride().second;
}

void SplitDmaChannelOrigin(const base::ImageRegion& channel_region, const UlxShape& shape,
                           std::pair<int32_t, int32_t>* linebuffer_offset, std::pair<int32_t, int32_t>* image_offset) {
  int64_t linebuffer_x = 0, linebuffer_y = 0;
  int64_t image_x = channel_region.left, image_y = channel_region.top;
  if (shape.dimensions >= 1) {
    image_x -= shape.dim[0].min;
    linebuffer_x += shape.dim[0].min;
  }
  if (shape.dimensions >= 2) {
    image_y -= shape.dim[1].min;
    linebuffer_y += shape.dim[1].min;
  }
  *linebuffer_offset = {ToOffset(linebuffer_x), ToOffset(linebuffer_y)};
  *image_offset = {ToOffset(image_x), ToOffset(image_y)};
}

PaddingParameter GetNodePaddingParameter(const UlxNode& node) {
  if (node.IsTransferNode()) CHECK(UlxNode::kTransferRead == node.transfer_type());
  PaddingParameter padding;
  switch (node.padding_method_) {
    case 0:
      padding.method = PADDING_CONSTANT;
      padding.value_or_period = 0;
      break;
    case 1:
      padding.method = PADDING_CONSTANT;
      padding.value_or_period = node.padding_value_;
      break;
    case 2:
      padding.method = PADDING_PERIODIC;
      padding.value_or_period = 1;
      break;
    case 3:
      padding.method = PADDING_PERIODIC;
      padding.value_or_period = node.padding_period_;
      break;
    default:
      LOG(FATAL) << "Unreachable code ";
  }
  const UlxShape& shape = node.type_.shape;
  is_shape_valid(shape, ULX_MAX_SIZE);
  // Extents are uint64 from the caller; the region's right edge is computed with overflow checks.
  auto last = [](const UlxDimension& dim) {
    int64_t result = 0;
    CHECK(dim.extent <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) &&
          !__builtin_add_overflow(dim.min, static_cast<int64_t>(dim.extent) - 1, &result))
        << "padding region of extent " << dim.extent << " from " << dim.min << " does not fit 64 bits";
    return result;
  };
  padding.padding_region = base::ImageRegion(shape.dim[0].min, last(shape.dim[0]), shape.dim[1].min, last(shape.dim[1]));
  return padding;
}

std::string StripSplitSuffix(const std::string& buffer_name) {
  if (base::ends_with(buffer_name, kSplitOne)) return strip_suffix(buffer_name, kSplitOne);
  if (base::ends_with(buffer_name, kSplitTwo)) return strip_suffix(buffer_name, kSplitTwo);
  return buffer_name;
}

void ChainOversizedLinebuffers(const LbpDescription& lbp_desc, LinebufferConfigMap* linebuffer_config_map) {
  std::vector<std::pair<std::pair<int32_t, int32_t>, LinebufferConfig>> chained;
  for (auto& entry : *linebuffer_config_map) {
    LinebufferConfig& config = entry.second;
    if (config.num_consumers <= lbp_desc.max_num_line_buffer_consumers) continue;
    const int32_t lb_id = entry.first.second;
    CHECK(lb_id % 2 == 0);
    const int32_t chained_lb_id = lb_id + 1;
    CHECK(chained_lb_id < lbp_desc.max_num_line_buffers);
    CHECK(!config.enable_chaining);
    LinebufferConfig copy = config;
    copy.num_consumers = config.num_consumers - lbp_desc.max_num_line_buffer_consumers;
    copy.enable_chaining = true;
    config.num_consumers = lbp_desc.max_num_line_buffer_consumers;
    config.enable_chaining = true;
    chained.emplace_back(std::make_pair(entry.first.first, chained_lb_id), copy);
  }
  for (const auto& pair : chained) {
    CHECK(linebuffer_config_map->count(pair.first) == 0);
    linebuffer_config_map->emplace(pair);
  }
}
