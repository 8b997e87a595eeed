// Basic facts about a pipeline's buffers and stages that the mapping relies on.
#ifndef IPU_COMPILER_MAPPING_PIPELINE_UTILS_H_
#define IPU_COMPILER_MAPPING_PIPELINE_UTILS_H_

class PipelineBuffer;
class PipelineStage;

namespace mapping {

// Whether the buffer needs a line buffer on the IPU.
bool DoesRequireMapping(const PipelineBuffer* buffer);
// Whether the stage is placed on IPU resources.
bool DoesStageRequireMapping(const PipelineStage* stage);

}  // namespace mapping

#endif  // IPU_COMPILER_MAPPING_PIPELINE_UTILS_H_
