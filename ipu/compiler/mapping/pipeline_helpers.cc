#include "ipu/compiler/mapping/pipeline_helpers.h"

#include "ipu/compiler/representation/pipeline.h"

namespace mapping {

std::unique_ptr<analysis::Graph<PipelineStage*>> CreateStageGraph(const Pipeline* pipeline) {
  auto graph = std::make_unique<analysis::Graph<PipelineStage*>>(pipeline->stages());
  for (PipelineStage* stage : pipeline->stages()) {
    for (PipelineStage* consumer : stage->GetConsumerStages()) graph->AddEdge(stage, consumer);
  }
  return graph;
}

}  // namespace mapping
