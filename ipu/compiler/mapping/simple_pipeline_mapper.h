// The simple mapper: compute stages on the target's compute nodes in topological order, buffers in
// the pool beside their writer. It does not check capacity; validating the target finds overflows.
#ifndef IPU_COMPILER_MAPPING_SIMPLE_PIPELINE_MAPPER_H_
#define IPU_COMPILER_MAPPING_SIMPLE_PIPELINE_MAPPER_H_

#include "ipu/compiler/mapping/pipeline_mapper.h"

namespace mapping {

class SimplePipelineMapper : public PipelineMapper {
 public:
  using PipelineMapper::PipelineMapper;

  void MapPipeline() override;
  MappingStatus TryMapPipeline() override;

 private:
  MappingStatus MapStages();
  MappingStatus MapBuffers();
};

}  // namespace mapping

#endif  // IPU_COMPILER_MAPPING_SIMPLE_PIPELINE_MAPPER_H_
