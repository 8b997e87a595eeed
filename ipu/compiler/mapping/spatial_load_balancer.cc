/*
 * Spreads a pipeline over more of the chip by cloning its compute stages, so that each set of
 * copies can handle a part of the output. SpatialLoadBalancer picks how many sets the compute
 * nodes, output regions and DMA channels allow, then passes the number of extra sets to
 * PipelineStageCloner. The cloner copies stages and the buffers between them, then the buffers at
 * the DMA edges, and wires everything up last. The map from each buffer to its clones links these
 * steps: a buffer missing from it is shared by all sets.
 */
#include "ipu/compiler/mapping/spatial_load_balancer.h"

#include <algorithm>
#include <set>

#include "base/logging.h"
#include "ipu/compiler/mapping/ipu_target.h"
#include "ipu/compiler/representation/pipeline.h"
#include "ipu/compiler/representation/pipeline_utils.h"
#include "ipu/hal/buffer_description.h"

namespace mapping {
namespace {

bool Contains(const std::vector<PipelineStage*>& stages, const PipelineStage* stage) {
  return std::find(stages.begin(), stages.end(), stage) != stages.end();
}

// Whether every output transfer's region can be split into `factor` non-empty strips.
bool OutputRegionsSplit(const Pipeline* pipeline, int32_t factor, int32_t boundary_limit) {
  for (const PipelineStage* stage : pipeline->dma_stages()) {
    if (!stage->IsOutputDmaStage() || stage->dma_operation()->buffer == nullptr) continue;
    const base::ImageRegion& region = stage->image_region();
    // Region bounds are inclusive, so columns 0..63 are 64 pixels wide.
    const int64_t width = region.right - region.left + 1;
    if (width < 1) return false;
    // Rounded up so that the strips together cover the region: 64 pixels in 3 strips gives 22, and
    // 3 * 22 = 66.
    const int split_width = static_cast<int>((width + factor - 1) / factor);
    const int boundary = ComputeSplitBoundary(region, factor, split_width, boundary_limit);
    for (const base::ImageRegion& strip : SplitImageRegionVertically(region, factor, split_width, boundary, false)) {
      if (strip.left > strip.right || strip.top > strip.bottom) return false;
    }
  }
  return true;
}

}  // namespace

SpatialLoadBalancer::SpatialLoadBalancer(Pipeline* pipeline, IpuTarget* target,
                                         const translation::TranslatorOptions& options, int32_t clone_factor)
    : BaseTransformation(pipeline),
      target_(target),
      num_dma_channels_(target->GetNumDmaChannels(0)),
      options_(options),
      clone_factor_(clone_factor) {}

// A requested factor of 0 means as many as fit, and a positive one is capped: 8 with a maximum of
// 4 becomes 4. The factor counts the original set too, so a factor of 3 asks the cloner for two
// clones. The stage list is a copy taken before cloning, which keeps new stages out of it.
void SpatialLoadBalancer::Transform() {
  const std::vector<PipelineStage*> stages = pipeline_->compute_stages();
  const int32_t max_clone_factor = ComputeMaxCloneFactor(stages);
  CHECK(clone_factor_ >= 0);
  CHECK(max_clone_factor > 0);
  if (clone_factor_ != 0) {
    VLOG(1) << "Suggested clone factor of: " << clone_factor_;
    clone_factor_ = std::min(max_clone_factor, clone_factor_);
  } else {
    clone_factor_ = max_clone_factor;
  }
  VLOG(1) << "Decided clone factor of: " << clone_factor_;
  if (clone_factor_ > 1) {
    PipelineStageCloner(pipeline_, clone_factor_ - 1, stages, options_.clone_dma_inputs_).Transform();
  }
}

// Returns the smallest of the limits set by compute nodes, output strips and DMA channels, or ends
// the program when the channels do not suffice for a single set.
int32_t SpatialLoadBalancer::ComputeMaxCloneFactor(const std::vector<PipelineStage*>& stages) const {
  const int32_t num_stages = static_cast<int32_t>(stages.size());
  CHECK(num_stages > 0);
  const IpuDescription& desc = target_->ipu_desc();
  // Rounded down: 8 nodes for 3 stages allow 2 sets. With fewer nodes than stages this is 0, and
  // the caller's check on the maximum fails.
  int32_t stp_limit = target_->GetNumComputeNodes() / num_stages;
  // When inputs are not cloned, every set reads the same input buffer, so the number of consumers
  // a line buffer can serve also caps the factor.
  if (!options_.clone_dma_inputs_) stp_limit = std::min(stp_limit, desc.lbp_desc.max_num_line_buffer_consumers);

  const int32_t boundary_limit = std::max(std::max(desc.stp_desc.simd_width_, 4), desc.dma_desc.reserved_64 / 2);
  int32_t region_limit = stp_limit;
  // Counting down makes the first factor that passes the largest one.
  for (int32_t factor = stp_limit; factor >= 1; --factor) {
    if (OutputRegionsSplit(pipeline_, factor, boundary_limit)) {
      region_limit = factor;
      break;
    }
  }

  // A set, so that an input read by several stages counts once. Only buffers written from outside
  // the compute stages get in.
  std::set<const PipelineBuffer*> inputs;
  int32_t outputs = 0;
  for (const PipelineStage* stage : stages) {
    for (const PipelineBuffer* buffer : stage->input_buffers()) {
      if (buffer->kind() != PipelineBuffer::INPUT_OUTPUT) continue;
      for (const PipelineStage* writer : buffer->writers()) {
        if (!Contains(stages, writer)) inputs.insert(buffer);
      }
    }
    for (const PipelineBuffer* buffer : stage->output_buffers()) {
      if (buffer->kind() != PipelineBuffer::INPUT_OUTPUT) continue;
      bool outside = false;
      for (const PipelineStage* reader : buffer->readers()) outside = outside || !Contains(stages, reader);
      // Counted once per buffer, however many outside readers it has.
      if (outside) ++outputs;
    }
  }
  const int32_t num_inputs = static_cast<int32_t>(inputs.size());
  // With cloned inputs each set pays for its inputs and outputs; with shared ones the inputs are
  // paid for once, up front. For 16 channels, 2 inputs and 1 output that is 16 / 3 = 5 sets
  // against (16 - 2) / 1 = 14.
  const int32_t per_clone = options_.clone_dma_inputs_ ? num_inputs + outputs : outputs;
  const int32_t available = options_.clone_dma_inputs_ ? num_dma_channels_ : num_dma_channels_ - num_inputs;
  if (per_clone == 0) {
    // No clone needs a channel of its own: only the shared inputs must fit.
    CHECK(available >= 0) << "More dma channels are required by this pipeline than available.";
    return region_limit;
  }
  const int32_t max_dma_clone = available < 0 ? -1 : available / per_clone;
  CHECK(max_dma_clone > 0) << "More dma channels are required by this pipeline than available.";
  return std::min(max_dma_clone, region_limit);
}

// The order matters: the two split steps skip buffers that are already cloned, and ConnectClones
// needs the clone map complete, since it falls back to the original buffer for anything not in it.
// The topological order is refreshed once the new stages have their edges.
void PipelineStageCloner::Transform() {
  CloneStagesAndInnerBuffers();
  SplitInputBuffers();
  SplitOutputBuffers();
  ConnectClones();
  pipeline_->UpdateTopologicalOrder();
}

bool PipelineStageCloner::IsInStages(const PipelineStage* stage) const { return Contains(stages_, stage); }

// Appends to the buffer's entry, so a second call for the same buffer would double its list;
// callers test for existing clones first. The position in the list is the clone id used by
// ConnectClones.
std::vector<PipelineBuffer*> PipelineStageCloner::MakeBufferClones(PipelineBuffer* buffer) {
  std::vector<PipelineBuffer*>& clones = cloned_buffers_[buffer];
  for (int32_t i = 0; i < num_clones_; ++i) clones.push_back(pipeline_->CloneBuffer(buffer));
  return clones;
}

void PipelineStageCloner::CloneStagesAndInnerBuffers() {
  cloned_stages_.clear();
  cloned_buffers_.clear();
  for (PipelineStage* stage : stages_) {
    std::vector<PipelineStage*>& clones = cloned_stages_[stage];
    // Clone numbers passed to the pipeline start at 1, while the list is indexed from 0: clone 1
    // sits at index 0.
    for (int32_t i = 0; i < num_clones_; ++i) clones.push_back(pipeline_->CloneStage(stage, i + 1));
  }
  for (PipelineStage* stage : stages_) {
    for (PipelineBuffer* buffer : stage->output_buffers()) {
      PipelineStage* dma_stage = nullptr;
      bool inner = false;
      for (PipelineStage* reader : buffer->readers()) {
        if (reader->IsDmaStage()) {
          CHECK(!dma_stage);
          dma_stage = reader;
        }
        inner = inner || IsInStages(reader);
      }
      // A buffer counts as inner once at least one cloned stage reads it; those read only from
      // outside are left to SplitOutputBuffers. The count test keeps a buffer reached through a
      // second writer from being cloned again.
      if (!inner || cloned_buffers_.count(buffer) != 0) continue;
      for (PipelineBuffer* clone : MakeBufferClones(buffer)) {
        // ConnectClones adds only compute clones as readers, so a DMA stage that also reads this
        // buffer has to be attached to the copies here.
        if (dma_stage != nullptr) clone->AddReader(dma_stage);
      }
    }
  }
}

void PipelineStageCloner::SplitInputBuffers() {
  for (PipelineStage* stage : stages_) {
    for (PipelineBuffer* input : stage->input_buffers()) {
      if (input->is_cloned()) continue;
      if (input->kind() == PipelineBuffer::INPUT_OUTPUT) {
        const PaddingParameter& padding = input->padding();
        // An input with periodic padding and a period of 0 is never split, even when cloning
        // inputs is on; all sets then read the original.
        const bool shared_periodic = padding.method == PADDING_PERIODIC && padding.value_or_period == 0;
        if (!shared_periodic && clone_dma_inputs_) SplitInputBuffer(input);
      } else if (input->kind() == PipelineBuffer::ACCUMULATOR) {
        // Cannot hold inside this branch, so an accumulator reaching it ends the program.
        CHECK(PipelineBuffer::ACCUMULATOR != input->kind());
      }
    }
  }
}

// The one DMA stage that fills the original becomes the writer of every clone as well; no DMA
// stage is added. Stages sharing an input reach this more than once, hence the early return.
void PipelineStageCloner::SplitInputBuffer(PipelineBuffer* buffer) {
  if (cloned_buffers_.count(buffer) != 0) return;
  PipelineStage* dma_input = buffer->GetUniqueWriter();
  CHECK(dma_input->IsDmaStage()) << "SplitInputBuffers should only occur for DMA Inputs.";
  for (PipelineBuffer* clone : MakeBufferClones(buffer)) clone->AddWriter(dma_input);
}

void PipelineStageCloner::SplitOutputBuffers() {
  for (PipelineStage* stage : stages_) {
    CHECK(stage->is_cloned());
    for (PipelineBuffer* output : stage->output_buffers()) {
      if (output->is_cloned()) continue;
      if (output->kind() == PipelineBuffer::INPUT_OUTPUT) {
        SplitOutputBuffer(output);
      } else if (output->kind() == PipelineBuffer::ACCUMULATOR) {
        CHECK(PipelineBuffer::ACCUMULATOR != output->kind());
      }
    }
  }
}

// Expects a buffer whose sole reader is a DMA stage, which then reads all the clones too.
void PipelineStageCloner::SplitOutputBuffer(PipelineBuffer* buffer) {
  CHECK(1 == buffer->readers().size());
  PipelineStage* reader = buffer->readers()[0];
  CHECK(reader->IsDmaStage());
  for (PipelineBuffer* clone : MakeBufferClones(buffer)) clone->AddReader(reader);
}

// Using the same clone id for stages and buffers keeps the sets apart: if k1 feeds k2, clone 0 of
// k2 reads the buffer clone that clone 0 of k1 writes.
void PipelineStageCloner::ConnectClones() {
  for (int clone_id = 0; clone_id < num_clones_; ++clone_id) {
    for (PipelineStage* stage : stages_) {
      PipelineStage* clone = cloned_stages_.at(stage).at(clone_id);
      for (PipelineBuffer* input : stage->input_buffers()) GetBufferClone(input, clone_id)->AddReader(clone);
      for (PipelineBuffer* output : stage->output_buffers()) GetBufferClone(output, clone_id)->AddWriter(clone);
    }
  }
}

PipelineBuffer* PipelineStageCloner::GetBufferClone(PipelineBuffer* buffer, int clone_id) const {
  const auto clones = cloned_buffers_.find(buffer);
  // A buffer without clones stands for itself, which is how a shared input gains the cloned stages
  // as further readers.
  if (clones == cloned_buffers_.end()) return buffer;
  CHECK(clone_id < static_cast<int>(cloned_buffers_.at(buffer).size()));
  return clones->second[clone_id];
}

}  // namespace mapping
