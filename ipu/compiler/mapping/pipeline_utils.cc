#include "ipu/compiler/mapping/pipeline_utils.h"

#include "base/logging.h"
#include "ipu/compiler/representation/pipeline.h"

namespace mapping {

namespace {

int64_t GetNumPlanes(const InputOutputBuffer& buffer) {
  const int64_t length = buffer.max_z_ - buffer.min_z_ + 1;
  CHECK_GE(length, 0);
  return length;
}

}  // namespace

bool DoesRequireMapping(const PipelineBuffer* buffer) {
  switch (buffer->kind()) {
    case PipelineBuffer::INPUT_OUTPUT:
      // Two combined stages hand the data over directly.
      return !buffer->IsCombinedPassThrough();
    case PipelineBuffer::ACCUMULATOR:
    case PipelineBuffer::GROUP_LOCAL:
      return true;
    case PipelineBuffer::LUT:
    case PipelineBuffer::CONSTANTS:
    case PipelineBuffer::BLOCK_CONSTANTS:
      return !buffer->writers().empty() && !buffer->IsPreloadedByDma();
    case PipelineBuffer::LOCAL:
      for (PipelineStage* reader : buffer->readers()) {
        const InputOutputBuffer* record = buffer->GetReaderProgramBuffer(reader);
        if (record->core_memory_size_ == 0 && record->scale_x_ * GetNumPlanes(*record) * record->scale_y_ > 0) {
          return true;
        }
      }
      return false;
    case PipelineBuffer::INSTRUCTIONS:
      return false;
  }
  LOG(FATAL) << "Unreachable code ";
  return false;
}

bool DoesStageRequireMapping(const PipelineStage* stage) {
  if (stage->IsComputeStage() || stage->IsMipiStage()) return true;
  if (!stage->GetProducerStages().empty()) {
    if (!stage->combined_stages().empty()) return true;
    for (PipelineBuffer* buffer : stage->input_buffers()) CHECK(DoesRequireMapping(buffer));
    return true;
  }
  bool first = true;
  bool require_line_buffer = false;
  for (PipelineBuffer* buffer : stage->output_buffers()) {
    if (first) {
      require_line_buffer = DoesRequireMapping(buffer);
      first = false;
    } else {
      CHECK_EQ(require_line_buffer, DoesRequireMapping(buffer));
    }
  }
  return require_line_buffer;
}

}  // namespace mapping
