// Basic facts about a pipeline's buffers and stages that the mapping relies on.
#ifndef IPU_COMPILER_MAPPING_PIPELINE_UTILS_H_
#define IPU_COMPILER_MAPPING_PIPELINE_UTILS_H_

#include <cstdint>
#include <string>

#include "ipu/hal/common.h"

class Pipeline;
class PipelineBuffer;
class PipelineStage;
struct DmaOperation;

namespace mapping {

// What the host API needs of a DMA stage to make a transfer node of it.
struct DmaTransferInfo {
  std::string name;
  // The transfer writes into the pipeline (the operation has an output name).
  bool is_input_transfer = false;
  base::ImageRegion image_region;
  int32_t id = 0;
};

// Whether the buffer needs a line buffer on the IPU.
bool DoesRequireMapping(const PipelineBuffer* buffer);
// Whether the stage is placed on IPU resources.
bool DoesStageRequireMapping(const PipelineStage* stage);
// Stops the program when a stage lacks the buffers its kind demands, or a buffer's writer or readers
// record it with the wrong program-buffer type.
void VerifyStageBuffers(const Pipeline* pipeline);
// The stage names the buffer `buffer_name` (a DMA stage as its transfer name, a compute stage as a
// buffer record of type `type`).
void VerifyBufferType(PipelineStage* stage, const std::string& buffer_name, int32_t type);
// The program property that overrides the padding of input buffers: values "prefix:method", method
// one of none, zero, repeat, repeat_image, mirror_image, mirror_interior.
constexpr char kEnforcePaddingMethodOption[] = "__translator_option_enforce_padding_method";
// Applies the overrides of every compute stage to its input buffers whose names begin with the
// prefix. The values come from a client's programs: a value that is not two tokens or names an
// unknown method gives false and a message naming the option and the value, and nothing is changed.
bool ApplyPaddingMethodOverrides(Pipeline* pipeline, std::string* error);
// The first and last plane of the pipeline buffer as its unique writer produces it: a compute
// writer's program-buffer plane range; for a DMA writer with a buffer description its planes times
// components (doubled for 32-bit components when `double_32bit`, which needs a linear layout); for
// a DMA writer without one the union of the readers' program-buffer plane ranges, which must all
// start at 0.
base::Range GetBufferPlaneRange(const PipelineBuffer* buffer, bool double_32bit);
// Sets every pipeline buffer's component range to its GetBufferPlaneRange.
void UpdateBufferPlaneRanges(Pipeline* pipeline, bool double_32bit);

// The transfer of a DMA operation: exactly one of its transfer names must be set.
DmaTransferInfo MakeDmaTransferInfo(const DmaOperation& dma_operation, int32_t id);

}  // namespace mapping

#endif  // IPU_COMPILER_MAPPING_PIPELINE_UTILS_H_
