#include "ipu/compiler/mapping/linebuffer_utils.h"

#include "base/logging.h"
#include "ipu/compiler/mapping/ipu_components.h"
#include "ipu/compiler/representation/pipeline.h"

namespace {

int32_t CeilDiv(int32_t a, int32_t b) { return (a + b - 1) / b; }

// The configuration as the limits name its fields.
struct ValidatedConfig {
  int32_t fb_base_address;
  int32_t sb_base_address;
  int32_t fb_rows;
  int32_t sb_rows;
  int32_t fb_offset;
  int32_t sb_cols;
  int32_t num_reuse_rows;
  LinebufferImageOffset image_offset;
  int32_t stored_image_height;
  int32_t stored_image_width;
};

void ValidateLinebufferConfig(const LinebufferConfig& linebuffer_config) {
  constexpr int32_t max_buffer_rows = 4096;
  constexpr int32_t max_total_rows = 32768;
  constexpr int32_t max_total_columns = 32768;
  const ValidatedConfig config{linebuffer_config.fb_base_addr, linebuffer_config.sb_base_addr,
                               linebuffer_config.fb_rows,      linebuffer_config.sb_rows,
                               linebuffer_config.fb_offset,    linebuffer_config.sb_cols,
                               linebuffer_config.num_reuse_rows, linebuffer_config.image_offset,
                               linebuffer_config.image_height, linebuffer_config.image_width};
  CHECK_EQ(0, config.fb_base_address % common::hardware::kLinebufferAlignment) << linebuffer_config;
  CHECK_EQ(0, config.sb_base_address % common::hardware::kLinebufferAlignment) << linebuffer_config;
  CHECK(IsAlignedToNocHeight(config.fb_rows)) << linebuffer_config;
  CHECK(IsAlignedToNocHeight(config.sb_rows)) << linebuffer_config;
  CHECK(IsAlignedToNocHeight(config.fb_offset)) << linebuffer_config;
  CHECK(IsAlignedToNocWidth(config.sb_cols)) << linebuffer_config;
  CHECK_GE(config.num_reuse_rows, 0) << linebuffer_config;
  CHECK(IsAlignedToNocWidth(config.image_offset.x)) << linebuffer_config;
  CHECK(IsAlignedToNocHeight(config.image_offset.y)) << linebuffer_config;
  if (linebuffer_config.sb_enable) {
    CHECK_GT(config.sb_cols, 0) << linebuffer_config;
  } else {
    CHECK_EQ(config.sb_rows, 0) << linebuffer_config;
    CHECK_EQ(config.sb_cols, 0) << linebuffer_config;
  }
  const int32_t buffer_rows =
      linebuffer_config.sb_enable ? config.sb_rows + 2 * config.fb_rows : config.fb_rows;
  CHECK_LT(buffer_rows, max_buffer_rows) << linebuffer_config;
  CHECK_LT(buffer_rows + config.stored_image_height, max_total_rows) << linebuffer_config;
  CHECK_LT(config.stored_image_width + config.sb_cols, max_total_columns) << linebuffer_config;
}

}  // namespace

std::pair<int32_t, int32_t> GetLinebufferBaseAddresses(const PipelineBuffer* buffer, int32_t slice_id) {
  CHECK(buffer->HasMappedIpuNode());
  auto num_slices = [buffer] { return buffer->num_slices(); };
  CHECK(slice_id < num_slices());
  const mapping::StorageNode* storage = buffer->GetMappedStorageNode(slice_id);
  PipelineBuffer* key = const_cast<PipelineBuffer*>(buffer);
  const int32_t fb_base = storage->GetLineBufferBaseAddress(key, slice_id);
  const int32_t sb_base =
      buffer->preferred_mapping().mapping.IsSlidingBufferSize() ? fb_base + buffer->GetSliceFrameBufferSize(slice_id) : 0;
  return {fb_base, sb_base};
}

LinebufferConfig ComputeLinebufferConfig(const PipelineBuffer* buffer, int32_t slice_id) {
  const std::pair<int32_t, int32_t> bases = GetLinebufferBaseAddresses(buffer, slice_id);
  return BuildLinebufferConfig(buffer, slice_id, bases.first, bases.second);
}

LinebufferConfig BuildLinebufferConfig(const PipelineBuffer* buffer, int32_t slice_id, int32_t fb_base_addr,
                                       int32_t sb_base_addr) {
  LinebufferConfig linebuffer_config;
  const base::ImageRegion region =
      ConvertAbstractRegionToBufferRegion(buffer->GetAbstractAddressing(), buffer->image_region(), slice_id);
  const base::Range& components = buffer->component_range();
  linebuffer_config.image_width = static_cast<int32_t>(region.right - region.left + 1);
  linebuffer_config.image_height = static_cast<int32_t>(region.bottom - region.top + 1);
  linebuffer_config.num_components = components.GetLength();
  linebuffer_config.image_offset.x = static_cast<int32_t>(-region.left);
  linebuffer_config.image_offset.y = static_cast<int32_t>(-region.top);
  linebuffer_config.image_offset.z = -components.first;
  linebuffer_config.num_consumers = buffer->GetNumConsumers();
  linebuffer_config.padding = buffer->padding();

  const LineBufferSize& size = buffer->preferred_mapping().mapping;
  switch (size.type) {
    case MAPPING_FULLWIDTH:
      linebuffer_config.fb_rows = size.fb_rows();
      linebuffer_config.num_reuse_rows = size.reuse_rows();
      break;
    case MAPPING_SLIDING:
      linebuffer_config.fb_rows = size.fb_rows();
      linebuffer_config.sb_enable = true;
      linebuffer_config.sb_rows = size.sb_rows();
      linebuffer_config.sb_cols = size.sb_cols();
      linebuffer_config.fb_offset = size.fb_offset();
      linebuffer_config.num_reuse_rows = size.reuse_rows();
      CHECK_GE(linebuffer_config.sb_rows, 0);
      break;
    case MAPPING_CONSTANT:
      linebuffer_config.fb_rows = 4;
      linebuffer_config.num_reuse_rows = 0;
      linebuffer_config.image_width = CeilDiv(CeilDiv(size.num_entries(), 4), 4) * 4;
      linebuffer_config.image_height = 256;
      linebuffer_config.num_components = 1;
      break;
    default:
      break;
  }
  CHECK_GE(linebuffer_config.fb_rows, 0);
  linebuffer_config.fb_base_addr = fb_base_addr;
  linebuffer_config.sb_base_addr = sb_base_addr;

  // Padding the line buffer does not perform reads as constant 0.
  PaddingParameter& padding = linebuffer_config.padding;
  if (padding.method == PADDING_NO_PAD || padding.method == PADDING_MIRROR_IMAGE ||
      padding.method == PADDING_MIRROR_INTERIOR || (padding.method == PADDING_PERIODIC && padding.value_or_period == 0)) {
    padding.method = PADDING_CONSTANT;
    padding.value_or_period = 0;
  }
  linebuffer_config.addr_mode =
      buffer->HasPhysicalAddressing() ? LinebufferAddrMode::kPhysical : LinebufferAddrMode::kAbstract;
  ValidateLinebufferConfig(linebuffer_config);
  return linebuffer_config;
}
