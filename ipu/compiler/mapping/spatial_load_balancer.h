// Spatial load balancing: the compute stages of a pipeline are replicated so that each copy (clone)
// processes its own vertical strip of the image on otherwise idle stencil processors. The balancer
// decides the clone factor; the cloner clones the stages and the buffers between them and wires the
// clones to the unchanged DMA stages.
#ifndef IPU_COMPILER_MAPPING_SPATIAL_LOAD_BALANCER_H_
#define IPU_COMPILER_MAPPING_SPATIAL_LOAD_BALANCER_H_

#include <cstdint>
#include <map>
#include <vector>

#include "ipu/compiler/mapping/base_transformation.h"
#include "ipu/compiler/translation/translator_options.h"

class PipelineBuffer;
class PipelineStage;

namespace mapping {

class IpuTarget;

class SpatialLoadBalancer : public BaseTransformation {
 public:
  // `clone_factor` is the requested factor (option clone_pipeline; 0 asks for the largest).
  SpatialLoadBalancer(Pipeline* pipeline, IpuTarget* target, const translation::TranslatorOptions& options,
                      int32_t clone_factor);

  void Transform() override;
  // The largest clone factor the stencil processors, the line-buffer consumers, the splitting of the
  // output transfers and the DMA channels allow.
  int32_t ComputeMaxCloneFactor(const std::vector<PipelineStage*>& stages) const;
  int32_t clone_factor() const { return clone_factor_; }

 private:
  IpuTarget* target_;  // not owned
  int32_t num_dma_channels_;
  translation::TranslatorOptions options_;
  int32_t clone_factor_;
};

class PipelineStageCloner : public BaseTransformation {
 public:
  // `num_clones` additional copies of `stages` (compute stages in the pipeline's order).
  PipelineStageCloner(Pipeline* pipeline, int32_t num_clones, const std::vector<PipelineStage*>& stages,
                      bool clone_dma_inputs)
      : BaseTransformation(pipeline), num_clones_(num_clones), stages_(stages), clone_dma_inputs_(clone_dma_inputs) {}

  void Transform() override;

  void CloneStagesAndInnerBuffers();
  void SplitInputBuffers();
  void SplitOutputBuffers();
  void ConnectClones();
  // The buffer itself when it is shared by all clones, else its copy for clone `clone_id` (0-based).
  PipelineBuffer* GetBufferClone(PipelineBuffer* buffer, int clone_id) const;

 private:
  void SplitInputBuffer(PipelineBuffer* buffer);
  void SplitOutputBuffer(PipelineBuffer* buffer);
  std::vector<PipelineBuffer*> MakeBufferClones(PipelineBuffer* buffer);
  bool IsInStages(const PipelineStage* stage) const;

  int32_t num_clones_;
  std::vector<PipelineStage*> stages_;
  bool clone_dma_inputs_;
  std::map<PipelineStage*, std::vector<PipelineStage*>> cloned_stages_;
  std::map<PipelineBuffer*, std::vector<PipelineBuffer*>> cloned_buffers_;
};

}  // namespace mapping

#endif  // IPU_COMPILER_MAPPING_SPATIAL_LOAD_BALANCER_H_
