/*
 * Sets a pipeline's image regions from overrides written in its stage programs. Calculate clears
 * the old regions, applies the overrides of the compute stages to their buffers, and then has the
 * DMA stages fill in buffers without a region or confirm those that have one. A valid region on a
 * buffer means that an earlier step has set it, so later sources must agree with it exactly. A
 * missing or conflicting override stops the process.
 */
#include "ipu/compiler/mapping/manual_image_regions.h"

#include "base/logging.h"
#include "ipu/compiler/representation/pipeline.h"
#include "ipu/compiler/representation/pipeline_utils.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/hal/buffer_description.h"
#include "ipu/hal/common.h"

namespace mapping {

void CalculateManualImageRegions(Pipeline* pipeline, const translation::TranslatorOptions& options) {
  ManualImageRegionCalculator(pipeline, options).Calculate();
}

void ManualImageRegionCalculator::Calculate() {
  const base::ImageRegion invalid;
  // Regions left from an earlier run would pass for overrides already applied and be compared with
  // the new ones.
  for (PipelineStage* stage : pipeline_->stages()) stage->set_image_region(invalid);
  for (PipelineBuffer* buffer : pipeline_->buffers()) buffer->set_image_region(invalid);

  dma_buffers_.clear();
  // Collected before the overrides are applied, because ApplyBufferOverride accepts a buffer
  // without one only if a DMA stage will supply its region. Stages without a DMA buffer supply
  // none and are skipped here as in ApplyDmaRegions.
  for (const PipelineStage* stage : pipeline_->dma_stages()) {
    if (stage->dma_operation()->buffer == nullptr) continue;
    for (const PipelineBuffer* buffer : stage->input_buffers()) dma_buffers_.insert(buffer->name());
    for (const PipelineBuffer* buffer : stage->output_buffers()) dma_buffers_.insert(buffer->name());
  }

  for (PipelineStage* stage : pipeline_->compute_stages()) {
    CHECK(stage->program()->HasManualBufferImageRegionOverrides())
        << "Stage program does not have buffer region override: " << stage->ToString();
    for (PipelineBuffer* buffer : stage->input_buffers()) ApplyBufferOverride(stage, buffer);
    for (PipelineBuffer* buffer : stage->output_buffers()) ApplyBufferOverride(stage, buffer);
  }
  // The bounds are inclusive, so this is a region of one pixel.
  for (PipelineStage* stage : pipeline_->compute_stages()) stage->set_image_region(base::ImageRegion(0, 0, 0, 0));

  UpdateBufferPlaneRanges(pipeline_, options_.emulate_32bit_);
  ApplyDmaRegions();
}

void ManualImageRegionCalculator::ApplyBufferOverride(PipelineStage* stage, PipelineBuffer* buffer) {
  // Other kinds need no override; their region stays invalid unless a DMA stage sets it.
  if (buffer->kind() != PipelineBuffer::INPUT_OUTPUT && buffer->kind() != PipelineBuffer::ACCUMULATOR) return;
  const std::string& name = buffer->name();
  const Program* program = stage->program();
  if (program->HasManualBufferImageRegion(name)) {
    const base::ImageRegion& manual_override = program->GetManualBufferImageRegion(name);
    CHECK(manual_override.IsValid()) << "Invalid manual image region for buffer: " << name << ": " << manual_override;
    const base::ImageRegion& current_region = buffer->image_region();
    if (current_region.IsValid()) {
      // A buffer that one stage writes and another reads is visited for both, so their overrides
      // must be equal.
      CHECK(manual_override == current_region) << "Inconsistent manual image region override found for " << name
                                               << ": " << current_region << " vs " << manual_override;
    } else {
      buffer->set_image_region(manual_override);
    }
    return;
  }
  // Asked for each stage separately: a region already set through another stage's program does not
  // excuse this one.
  CHECK(dma_buffers_.find(buffer->name()) != dma_buffers_.end())
      << "If any buffer specifies a manual buffer image region, "
      << "all buffers must specify a manual buffer image region. " << name << " does not have one.";
}

void ManualImageRegionCalculator::ApplyDmaRegions() {
  for (PipelineStage* stage : pipeline_->dma_stages()) {
    CHECK(stage->IsDmaStage());
    const DmaOperation* operation = stage->dma_operation();
    if (operation->buffer == nullptr) continue;
    const int64_t x = operation->origin_x;
    const int64_t y = operation->origin_y;
    // Only the left and top edges are rounded; right and bottom follow from the unrounded origin.
    // With x = 6 and width_ = 10 the columns are 4 to 15.
    const base::ImageRegion dma_region(base::round_down_to_multiple(x, 4, 0), x + operation->buffer->width_ - 1,
                                       base::round_down_to_multiple(y, 4, 0), y + operation->buffer->height_ - 1);
    stage->set_image_region(dma_region);
    for (PipelineBuffer* input : stage->input_buffers()) {
      if (!input->image_region().IsValid()) {
        input->set_image_region(dma_region);
      } else {
        // An override must match the rounded region, and DMA stages that share a buffer must have
        // equal regions.
        CHECK(input->image_region() == dma_region) << "Found inconsistent manual region override for " << input->name()
                                                   << ": " << input->image_region() << " and " << dma_region;
      }
    }
    for (PipelineBuffer* output : stage->output_buffers()) {
      if (!output->image_region().IsValid()) {
        output->set_image_region(dma_region);
      } else {
        CHECK(output->image_region() == dma_region) << "Found inconsistent manual region override for "
                                                    << output->name() << ": " << output->image_region() << " and "
                                                    << dma_region;
      }
    }
  }
}

}  // namespace mapping
