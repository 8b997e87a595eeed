// The parts of the mapping result that read the mappers' placements and the line-buffer sizing:
// declared with the shape and mapping types in pipeline_utils.h.
#include <cstdint>
#include <utility>

#include "base/logging.h"
#include "ipu/compiler/mapping/buffer_size_calculator.h"
#include "ipu/compiler/mapping/ipu_target.h"
#include "ipu/compiler/mapping/linebuffer_utils.h"
#include "ipu/compiler/mapping/sliding_buffer_analyzer.h"
#include "ipu/compiler/representation/ipu_components.h"
#include "ipu/compiler/representation/pipeline.h"
#include "ipu/compiler/representation/pipeline_utils.h"

namespace mapping {

// Reads the result of a finished mapper run, stages first and then buffers, without changing any
// placement. Apart from DMA stages that have no buffer description, a stage with no node stops the
// program.
PipelineMapping CreatePipelineMapping(const Pipeline& pipeline) {
  PipelineMapping mapping;
  for (PipelineStage* stage : pipeline.stages()) {
    // Tested before the CHECK below, so a DMA stage without a description may be unplaced and
    // simply gets no entry.
    if (stage->IsDmaStage() && stage->dma_operation()->buffer == nullptr) continue;
    CHECK(stage->HasMappedIpuNode());
    IpuNode* node = stage->GetMappedIpuNode();
    if (stage->IsDmaStage()) {
      // Such a stage must still have a node, but its channel ids are not recorded.
      if (stage->IsSkipConfigureDmaStage()) continue;
      mapping.AddDmaStageMapping(stage->stage_id(), node->AsDmaNode()->GetChannelIds(stage));
    } else if (stage->IsComputeStage()) {
      mapping.AddComputeStageMapping(stage->stage_id(), node->AsComputeNode()->GetComputeNodeId());
    } else {
      LOG(FATAL) << "Unreachable code ";
    }
  }
  for (PipelineBuffer* buffer : pipeline.buffers()) {
    const int32_t slice_id_width = buffer->preferred_mapping().address.slice_id_width;
    // A width of 31 means there are no slices to list, so the buffer gets no entry. The CHECK
    // below rejects any other width outside 0 to 30.
    if (slice_id_width == 31) continue;
    CHECK(slice_id_width >= 0 && slice_id_width < 31) << buffer->ToString();
    const int64_t num_slices = int64_t{1} << slice_id_width;
    for (int64_t slice = 0; slice < num_slices; ++slice) {
      const int32_t slice_id = static_cast<int32_t>(slice);
      // The width can allow more slices than there are nodes: width 2 gives slices 0 to 3, and
      // with three nodes slice 3 is passed over. The size test comes first so that no slice beyond
      // the node list is looked up.
      if (slice_id >= static_cast<int32_t>(buffer->ipu_nodes().size()) || !buffer->HasMappedIpuNode(slice_id)) {
        continue;
      }
      StorageNode* storage = buffer->GetMappedStorageNode(slice_id);
      const std::pair<int32_t, int32_t> bases = GetLinebufferBaseAddresses(buffer, slice_id);
      mapping.AddBufferMapping(buffer->buffer_id(), slice_id, storage->GetStorageNodeId(),
                               storage->GetLineBufferId(buffer, slice_id), bases.first, bases.second,
                               buffer->GetSliceLineBufferSize(slice_id));
    }
  }
  return mapping;
}

void CalculatePipelineBufferSizes(Pipeline* pipeline, const IpuTarget& target,
                                  const translation::TranslatorOptions& options) {
  CalculatePipelineBufferSizes(pipeline, target.ipu_desc(), options);
}

void CalculatePipelineBufferSizes(Pipeline* pipeline, const IpuDescription& ipu_desc,
                                  const translation::TranslatorOptions& options) {
  VLOG(1) << "Calculating pipeline buffer sizes";
  BufferSizeCalculator calculator(pipeline, ipu_desc.stp_desc, options);
  calculator.Calculate();
}

// Takes sizes from a shape instead of calculating them, matching by buffer id. Buffers that need
// no line buffer keep their mapping, while one that needs it and is absent from the shape stops
// the program.
void ApplyLineBufferSizes(Pipeline* pipeline, const PipelineShape& shape) {
  const PipelineShape::BufferShapeMap& buffer_map = shape.buffer_shape_map();
  const analysis::SlidingBufferAnalyzer analyzer(false);
  for (PipelineBuffer* buffer : pipeline->buffers()) {
    if (!DoesRequireMapping(buffer)) continue;
    CHECK(buffer_map.count(buffer->buffer_id()) > 0) << buffer->ToString();
    LineBufferSize lb_size = buffer_map.at(buffer->buffer_id()).line_buffer_size;
    CHECK(lb_size.IsValid());
    // The fourth parameter of a sliding buffer depends on this pipeline's buffer and the row
    // count, so it is recomputed here. The change goes into the local copy, and the shape keeps
    // its own value.
    if (lb_size.IsSlidingBufferSize()) lb_size.params[3] = analyzer.CalculateFbOffset(buffer, lb_size.sb_rows());
    buffer->preferred_mapping().mapping = lb_size;
  }
}

}  // namespace mapping
