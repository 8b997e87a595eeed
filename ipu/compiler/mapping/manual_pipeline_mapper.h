// The mapper of a pipeline mapped by hand: every kernel names its stencil processor
// ("__mapped_stp_id") and every buffer its line-buffer pool.
#ifndef IPU_COMPILER_MAPPING_MANUAL_PIPELINE_MAPPER_H_
#define IPU_COMPILER_MAPPING_MANUAL_PIPELINE_MAPPER_H_

#include <set>
#include <vector>

#include "ipu/compiler/mapping/pipeline_mapper.h"

namespace mapping {

class ManualPipelineMapper : public PipelineMapper {
 public:
  using PipelineMapper::PipelineMapper;

  void MapPipeline() override;
  MappingStatus TryMapPipeline() override;

 private:
  MappingStatus MapStagesManually();

  // The compute stages in topological order and the node each names.
  std::vector<PipelineStage*> compute_stages_;
  std::set<ComputeNode*> mapped_nodes_;
  std::vector<ComputeNode*> stage_nodes_;
};

}  // namespace mapping

#endif  // IPU_COMPILER_MAPPING_MANUAL_PIPELINE_MAPPER_H_
