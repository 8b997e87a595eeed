// Removes pipeline edges that the stage programs no longer use (after merging, promotion to local
// storage or dead-output removal), and buffer nodes left with neither writer nor reader.
#ifndef IPU_COMPILER_MAPPING_PIPELINE_PRUNER_H_
#define IPU_COMPILER_MAPPING_PIPELINE_PRUNER_H_

#include <string>
#include <vector>

#include "ipu/compiler/mapping/base_transformation.h"

class PipelineBuffer;

namespace mapping {

class PipelinePruner : public BaseTransformation {
 public:
  explicit PipelinePruner(Pipeline* pipeline) : BaseTransformation(pipeline) {}

  void Transform() override;
  // Disconnects the compute writer and the compute readers of an image or accumulator buffer whose
  // programs no longer write or read it; DMA stages keep their edges.
  void PruneBuffer(PipelineBuffer* buffer);
  // A program may declare an input that none of its instructions reads; its buffer records then do
  // not name it. Disconnects every compute stage from the image and table buffers (lookup tables,
  // constants) its program has no record of, then removes the input transfers and table preloads
  // (DMA stages without inputs) whose buffers are left without readers, with those buffers. Returns the removed buffers' names, in pipeline order.
  std::vector<std::string> DropUnreadInputs();
};

}  // namespace mapping

#endif  // IPU_COMPILER_MAPPING_PIPELINE_PRUNER_H_
