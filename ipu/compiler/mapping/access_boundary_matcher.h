// Access-boundary matching: consumer stages are shifted to the top-left so that the place within a
// traversal step where they read a buffer lines up with where its producer writes it; every stage's
// extent is then re-derived from its outputs, stages are optionally grown until they cover their
// input buffers, and the start-address alignment that kernels demand is checked.
#ifndef IPU_COMPILER_MAPPING_ACCESS_BOUNDARY_MATCHER_H_
#define IPU_COMPILER_MAPPING_ACCESS_BOUNDARY_MATCHER_H_

#include <map>
#include <memory>
#include <set>

#include "ipu/compiler/analysis/graph.h"
#include "ipu/compiler/mapping/base_transformation.h"
#include "ipu/compiler/representation/input_output_buffer.h"
#include "ipu/compiler/translation/shift_amount.h"

class PipelineStage;

namespace mapping {

// The shift of one buffer along one dimension: the raw shift rounded up to a multiple of 4, then its
// remainder modulo the writer's stride in the buffer (0 to stride - 1).
int64_t NormalizeBoundaryShift(int64_t raw_shift, int32_t stride);
// A positive total shift rounded up to multiples of 4 and, when `alignment` is given (a compute
// consumer that demands one), to multiples of its factors.
translation::ShiftAmount RoundTotalShift(translation::ShiftAmount total, const StartAddressAlignment* alignment);

class AccessBoundaryMatcher : public BaseTransformation {
 public:
  AccessBoundaryMatcher(Pipeline* pipeline, bool match_boundaries, bool allow_shifted_dma_stages,
                        bool cover_input_regions)
      : BaseTransformation(pipeline),
        match_boundaries_(match_boundaries),
        allow_shifted_dma_stages_(allow_shifted_dma_stages),
        cover_input_regions_(cover_input_regions) {}

  void Transform() override;

  void VerifyAlignments() const;
  void MatchBoundaries();
  void AlignConsumer(PipelineStage* producer, PipelineStage* consumer);
  void ShiftStage(PipelineStage* stage, const translation::ShiftAmount& shift);
  void UpdateStageRegionsFromOutputs();
  void CoverInputRegions();
  bool StartCovered(const PipelineStage* stage, bool is_x) const;
  bool EndCovered(const PipelineStage* stage, bool is_x) const;

 private:
  static constexpr bool kX = true;
  static constexpr bool kY = false;

  bool match_boundaries_;
  bool allow_shifted_dma_stages_;
  bool cover_input_regions_;
  std::set<PipelineStage*> shifted_stages_;
  std::unique_ptr<analysis::Graph<PipelineStage*>> stage_graph_;
  std::map<PipelineStage*, StartAddressAlignment> start_address_alignments_;
};

}  // namespace mapping

#endif  // IPU_COMPILER_MAPPING_ACCESS_BOUNDARY_MATCHER_H_
