// The stage merger: fuses pairs of compute stages into one stage whose program does the work of
// both, vertically (a producer and its consumer, the buffers between them promoted into the merged
// program where possible) or horizontally (two stages that share input data or that the programs ask
// to merge). Merge hints of the programs ("__hint_stage_merge_group") must all be honoured.
#ifndef IPU_COMPILER_MAPPING_PIPELINE_STAGE_MERGER_H_
#define IPU_COMPILER_MAPPING_PIPELINE_STAGE_MERGER_H_

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ipu/compiler/mapping/base_transformation.h"
#include "ipu/compiler/representation/pipeline.h"
#include "ipu/compiler/translation/translator_options.h"
#include "ipu/hal/hardware_setup.h"

namespace mapping {

// Checks the merge-hint groups of a program as a client hands them over: every name non-empty,
// without '.', and no name twice in a group. False, with `error` naming the property and the value,
// otherwise.
bool ValidateMergeHints(const Program& program, std::string* error);

class PipelineStageMerger : public BaseTransformation {
 public:
  enum Strategy : int32_t { NO_MERGE = 0, CONSERVATIVE_MERGE = 1, AGGRESSIVE_MERGE = 2 };
  enum MergeType : int32_t { VERTICAL_MERGE = 0, HORIZONTAL_MERGE = 1 };

  class MergeGroup {
   public:
    MergeGroup(MergeType type, PipelineStage* first, PipelineStage* second) : type_(type), stages_{first, second} {}
    MergeType type() const { return type_; }
    const std::vector<PipelineStage*>& stages() const { return stages_; }

   private:
    MergeType type_;
    std::vector<PipelineStage*> stages_;
  };

  // `strategy` must be 0, 1 or 2.
  PipelineStageMerger(Pipeline* pipeline, const StencilProcessorDescription& stp_desc,
                      const translation::TranslatorOptions& options, int32_t strategy);

  void Transform() override;

  // The first compute stage one of whose program-name components is `name`.
  PipelineStage* FindStageByName(const std::string& name) const;
  bool CanMergeVertically(PipelineStage* a, PipelineStage* b) const;
  bool CanMergeHorizontally(PipelineStage* s, PipelineStage* t) const;
  const std::map<std::string, std::set<std::string>>& merge_hints() const { return merge_hints_; }

 private:
  void ReadMergeHints();
  bool MergeToFixpoint(bool horizontal);
  void FindVerticalCandidates();
  void FindHorizontalCandidates();
  bool IsMergeHinted(const PipelineStage* s, const PipelineStage* t) const;
  void DropOverlappingCandidates(const MergeGroup* group);
  void MergeVertically(const MergeGroup* group);
  void MergeHorizontally(const MergeGroup* group);
  // The surviving stage takes the other's program name, flag and buffers; the other goes.
  void AbsorbStage(PipelineStage* one, PipelineStage* two);
  void MoveStageBuffers(PipelineStage* from, PipelineStage* to);
  void InsertDivisorBroadcasts(Program* program);
  void ResolvePromotedBuffer(PipelineBuffer* buffer);
  void AddLocalizedBuffers(PipelineStage* stage, const std::string& name);
  void VerifyMergeHints() const;

  StencilProcessorDescription stp_desc_;
  translation::TranslatorOptions options_;
  int32_t strategy_;
  std::list<std::unique_ptr<MergeGroup>> candidates_;
  std::map<std::string, std::set<std::string>> merge_hints_;
};

// Whether neither program has a start-address alignment, or both alignments have zero offsets.
bool CheckStartAddressAlignment(const PipelineStage* one, const PipelineStage* two);
// With both aligned: both get the least common multiples of the factors and zero offsets.
void MergeStartAddressAlignment(PipelineStage* one, PipelineStage* two);

}  // namespace mapping

#endif  // IPU_COMPILER_MAPPING_PIPELINE_STAGE_MERGER_H_
