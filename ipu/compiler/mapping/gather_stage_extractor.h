// Gather-stage extraction: every compute stage whose program reads image data at computed
// coordinates (a gather) gets a coordinate kernel in a stage of its own, which writes the
// coordinates to a new coordinate buffer; a new DMA stage sends that buffer to the DMA engine, and
// the DMA stage that delivers the gathered data is flagged as the data side of the same gather.
// The buffer connections of every stage touched are then rebuilt from the stages' programs.
#ifndef IPU_COMPILER_MAPPING_GATHER_STAGE_EXTRACTOR_H_
#define IPU_COMPILER_MAPPING_GATHER_STAGE_EXTRACTOR_H_

#include <memory>
#include <string>
#include <vector>

#include "ipu/compiler/mapping/base_transformation.h"
#include "ipu/compiler/representation/pipeline.h"
#include "ipu/hal/hardware_setup.h"

class PipelineStage;
class Program;

namespace mapping {

class GatherStageExtractor : public BaseTransformation {
 public:
  // The description is the compiler's (not copied, not owned). New programs join the pipeline's
  // programs; the new DMA operations belong to the pipeline.
  GatherStageExtractor(Pipeline* pipeline, const StencilProcessorDescription* stp_desc)
      : BaseTransformation(pipeline), stp_desc_(stp_desc) {}

  void Transform() override;

  // A coordinate DMA stage reads the buffer its transfer names.
  void ResolveOutputDmaBuffers(PipelineStage* stage);
  // A compute stage is connected exactly to the buffers its program declares.
  void ResolveComputeBuffers(PipelineStage* stage);

 private:
  // The DMA stage that delivers `data_buffer_name`; fatal when there is none.
  PipelineStage* FindDataDmaStage(const std::string& data_buffer_name) const;

  const StencilProcessorDescription* stp_desc_;
  std::vector<Program*> kernels_;
  std::vector<std::unique_ptr<DmaOperation>> coordinate_dma_operations_;
  std::vector<PipelineStage*> stages_to_resolve_;
  std::vector<std::string> coordinate_buffer_names_;
};

}  // namespace mapping

#endif  // IPU_COMPILER_MAPPING_GATHER_STAGE_EXTRACTOR_H_
