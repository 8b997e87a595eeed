// Helpers of the mapping over whole pipelines.
#ifndef IPU_COMPILER_MAPPING_PIPELINE_HELPERS_H_
#define IPU_COMPILER_MAPPING_PIPELINE_HELPERS_H_

#include <memory>

#include "ipu/compiler/analysis/graph.h"

class Pipeline;
class PipelineStage;

namespace mapping {

// One vertex per stage in the pipeline's stage order and an edge from each stage to each of its
// consumer stages, in consumer order.
std::unique_ptr<analysis::Graph<PipelineStage*>> CreateStageGraph(const Pipeline* pipeline);

}  // namespace mapping

#endif  // IPU_COMPILER_MAPPING_PIPELINE_HELPERS_H_
