/*
 * Adjusts the image regions of pipeline stages in place, with Transform fixing the order of the
 * passes. Shifting comes first and moves a stage at most once, which shifted_stages_ records. The
 * pass that derives regions from outputs then keeps the remainder of each start modulo the
 * traversal stride, so the shift survives it. Growing comes last and works through cursors built
 * from the stage's current region, so each extension is stored in the stage before coverage is
 * tested again.
 */
#include "ipu/compiler/mapping/access_boundary_matcher.h"

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "base/logging.h"
#include "ipu/compiler/mapping/image_region_calculator.h"
#include "ipu/compiler/mapping/stage_cursor.h"
#include "ipu/compiler/representation/pipeline.h"
#include "ipu/compiler/representation/pipeline_helpers.h"
#include "ipu/compiler/representation/pipeline_utils.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/translation/kernel_fusion.h"
#include "ipu/hal/buffer_description.h"

namespace mapping {
namespace {

// Buffers of other kinds take no part in shift computation or in the coverage tests.
bool IsImageBuffer(const PipelineBuffer* buffer) {
  return buffer->kind() == PipelineBuffer::INPUT_OUTPUT || buffer->kind() == PipelineBuffer::ACCUMULATOR;
}

// Rounds towards plus infinity by rounding the negated value down: for a = 5 and b = 4, -5 becomes
// -8 and the result is 2, where plain division would give 1.
int64_t CeilDivide(int64_t a, int64_t b) { return -base::round_down_to_multiple(-a, b, 0) / b; }

std::string AlignmentText(const StartAddressAlignment& alignment) {
  std::ostringstream os;
  translation::operator<<(os, alignment);
  return os.str();
}

// A DMA stage counts as type 0, so it can only be matched with a compute stage whose traversal
// type is also 0.
int32_t TraversalType(const PipelineStage* stage) {
  return stage->IsDmaStage() ? 0 : stage->GetTraversalMethod().type;
}

// The first and last coordinates of a region along one dimension.
int64_t Start(const base::ImageRegion& region, bool is_x) { return is_x ? region.left : region.top; }
int64_t End(const base::ImageRegion& region, bool is_x) { return is_x ? region.right : region.bottom; }

}  // namespace

// Rounding comes before the remainder: 17 with stride 16 becomes 20 and then 4, and -5 becomes -4
// and then 12. The result is never negative, so a consumer only moves towards the top-left. A
// stride that is not a multiple of 4 can leave an unrounded remainder (5 with stride 6 gives 8,
// then 2), which is why RoundTotalShift rounds again.
int64_t NormalizeBoundaryShift(int64_t raw_shift, int32_t stride) {
  CHECK(stride > 0) << "Traversal stride must be positive: " << stride;
  return base::remainder_round_minus_inf(base::round_up_to_multiple(raw_shift, 4, 0), int64_t{stride});
}

// The kernel factor is applied last and decides the final multiple: y = 5 with a factor of 3 goes
// to 8 and then to 9.
translation::ShiftAmount RoundTotalShift(translation::ShiftAmount total, const StartAddressAlignment* alignment) {
  total.x = static_cast<int32_t>(base::round_up_to_multiple(total.x, 4, 0));
  total.y = static_cast<int32_t>(base::round_up_to_multiple(total.y, 4, 0));
  if (alignment != nullptr) {
    total.x = static_cast<int32_t>(base::round_up_to_multiple(total.x, alignment->x_factor, 0));
    total.y = static_cast<int32_t>(base::round_up_to_multiple(total.y, alignment->y_factor, 0));
  }
  return total;
}

void AccessBoundaryMatcher::Transform() {
  // Must run first, because both the checks and the rounding in AlignConsumer look stages up in
  // this map.
  start_address_alignments_ = CollectStartAddressAlignments(pipeline_);
  VerifyAlignments();
  if (match_boundaries_) MatchBoundaries();
  // Runs even when matching is off, so regions follow their outputs either way.
  UpdateStageRegionsFromOutputs();
  if (cover_input_regions_) CoverInputRegions();
  // The second check is needed because the passes in between rewrite region starts; a misaligned
  // start ends in a fatal CHECK.
  VerifyAlignments();
  VLOG(2) << "After access boundary matcher: " << pipeline_->ToString();
}

void AccessBoundaryMatcher::VerifyAlignments() const {
  for (const auto& entry : start_address_alignments_) {
    const PipelineStage* stage = entry.first;
    const StartAddressAlignment& alignment = entry.second;
    CHECK(IsRegionStartAligned(alignment, stage->image_region()))
        << "Kernel " << stage->program()->name() << " start address not aligned: "
        << " alu_region " << stage->image_region() << ", alignment " << AlignmentText(alignment);
  }
}

// Visits consumers in topological order, so a stage has had its own chance to shift before the
// stages that read from it are aligned. The distances must be computed beforehand, since
// AlignConsumer queries them.
void AccessBoundaryMatcher::MatchBoundaries() {
  stage_graph_ = CreateStageGraph(pipeline_);
  stage_graph_->ComputeMaxDistances();
  std::map<const PipelineStage*, size_t> position;
  const std::vector<PipelineStage*>& order = pipeline_->topological_order();
  for (size_t i = 0; i < order.size(); ++i) position[order[i]] = i;
  for (PipelineStage* consumer : order) {
    std::vector<PipelineStage*> producers = consumer->GetProducerStages();
    // Producer order matters: the first producer that leads to a shift settles the consumer, and
    // later ones are skipped. A DMA producer also suppresses the x part, so a different order
    // could give a different region.
    std::stable_sort(producers.begin(), producers.end(), [&position](const PipelineStage* a, const PipelineStage* b) {
      return position[a] < position[b];
    });
    for (PipelineStage* producer : producers) AlignConsumer(producer, consumer);
  }
}

// The producer decides whether the consumer is considered and whether x may shift. The amount
// itself is gathered from all candidate inputs of the consumer, including those written by other
// stages.
void AccessBoundaryMatcher::AlignConsumer(PipelineStage* producer, PipelineStage* consumer) {
  if (consumer->IsDmaStage() && !allow_shifted_dma_stages_) return;
  const auto skip = [&](const char* why) {
    VLOG(2) << why << " producer " << producer->name() << ", consumer " << consumer->name();
  };
  // One buffer that requires mapping is enough to go on.
  bool needs_mapping = false;
  for (const PipelineBuffer* buffer : producer->GetOutputBuffersReadBy(consumer)) {
    needs_mapping = needs_mapping || DoesRequireMapping(buffer);
  }
  if (!needs_mapping) return skip("SKipping since buffers in-between don't require mapping: ");
  if (shifted_stages_.count(consumer) != 0) return skip("Skipping since consumer was already shifted: ");
  if (TraversalType(producer) != TraversalType(consumer)) return skip("Skipping since traversal doesn't match: ");
  if (HasSelfReadPaddedOutput(consumer)) return skip("Skipping since consumer has padded accumulator buffer: ");

  std::vector<PipelineBuffer*> candidates;
  for (PipelineBuffer* buffer : consumer->input_buffers()) {
    if (!IsImageBuffer(buffer)) continue;
    // Inputs whose writer is more than one edge away by maximum distance do not influence the
    // shift.
    const int distance = stage_graph_->GetMaxDistance(buffer->GetUniqueWriter(), consumer);
    if (distance <= 1) candidates.push_back(buffer);
  }
  VLOG(2) << "Aligning consumer " << consumer->name() << " to producer " << producer->name();

  translation::ShiftAmount total;
  for (PipelineBuffer* buffer : candidates) {
    const PipelineStage* writer = buffer->GetUniqueWriter();
    const std::pair<int32_t, int32_t> stride = writer->GetBufferTraversalStride(buffer);
    int64_t shift[2] = {0, 0};
    std::unique_ptr<StageCursor> writers[2];
    std::unique_ptr<StageCursor> readers[2];
    for (int d = 0; d < 2; ++d) {
      const bool is_x = d == 0;
      writers[d] = StageCursor::CreateWriteCursor(is_x, writer, buffer, false);
      readers[d] = StageCursor::CreateReadCursor(is_x, consumer, buffer, false);
      readers[d]->SyncTo(*writers[d]);
      // Equal last coordinates after the sync mean no shift. Otherwise the reader takes one more
      // step and the gap between the two ends is the raw shift: a reader ending at 19 against a
      // writer ending at 15 gives 4, which stays 4 with a stride of 16.
      if (readers[d]->buffer_range().last != writers[d]->buffer_range().last) {
        readers[d]->Advance();
        shift[d] = int64_t{readers[d]->buffer_range().last} - writers[d]->buffer_range().last;
      }
      shift[d] = NormalizeBoundaryShift(shift[d], is_x ? stride.first : stride.second);
    }
    translation::ShiftAmount amount;
    if (consumer->IsComputeStage()) {
      // The shift is in buffer coordinates, while a compute stage's region is in execution
      // coordinates. Division by the scale rounds up so that the converted shift does not fall
      // short: a shift of 4 with scale 3 and divisor 2 gives 2 * 2 = 4.
      const InputOutputBuffer* record = buffer->GetReaderProgramBuffer(consumer);
      amount.x = static_cast<int32_t>(CeilDivide(shift[0], record->scale_x_) * record->divisor_x_);
      amount.y = static_cast<int32_t>(CeilDivide(shift[1], record->scale_y_) * record->divisor_y_);
    } else {
      amount.x = static_cast<int32_t>(shift[0]);
      amount.y = static_cast<int32_t>(shift[1]);
    }
    VLOG(2) << "Shift amount for " << buffer->name() << ": " << amount << " writer x " << *writers[0] << ", reader x "
            << *readers[0] << ", writer y " << *writers[1] << ", reader y " << *readers[1];
    total.Merge(amount);
  }
  // With a DMA stage on either side only y may shift.
  if (producer->IsDmaStage() || consumer->IsDmaStage()) total.x = 0;
  // With a zero total the consumer is not marked as shifted, so a later producer can still align
  // it.
  if (total.x > 0 || total.y > 0) {
    const auto alignment = start_address_alignments_.find(consumer);
    const bool aligned = consumer->IsComputeStage() && alignment != start_address_alignments_.end();
    // Moving by a multiple of the kernel's factors leaves the start's remainder unchanged, so a
    // start that was aligned stays aligned.
    total = RoundTotalShift(total, aligned ? &alignment->second : nullptr);
    VLOG(1) << "Aligning " << producer->name() << " & " << consumer->name() << ": " << producer->image_region() << " "
            << consumer->image_region() << ", shift by " << total;
    ShiftStage(consumer, total);
  }
}

// Only the left and top edges move, so the region grows instead of sliding: (0,31:0,15) shifted by
// 4 in y becomes (0,31:-4,15).
void AccessBoundaryMatcher::ShiftStage(PipelineStage* stage, const translation::ShiftAmount& shift) {
  base::ImageRegion region = stage->image_region();
  region.left -= shift.x;
  region.top -= shift.y;
  stage->set_image_region(region);
  VLOG(1) << "Shifting stage to top-left: " << stage->name() << " by " << shift;
  shifted_stages_.insert(stage);
}

// Derives left, top and right from what the stage writes; bottom is left as it was. Stages with an
// invalid region, with global reductions or without a valid output extent keep their region.
void AccessBoundaryMatcher::UpdateStageRegionsFromOutputs() {
  for (PipelineStage* stage : pipeline_->stages()) {
    if (!stage->image_region().IsValid() || HasGlobalReductions(stage)) continue;
    base::ImageRegion outputs;
    if (stage->IsOutputDmaStage()) {
      const DmaOperation* operation = stage->dma_operation();
      if (operation->buffer == nullptr) continue;
      // Left and top are rounded down to multiples of 4, but right is counted from the unrounded
      // origin: origin 6 with width 32 gives 4 to 37.
      outputs = base::ImageRegion(base::round_down_to_multiple(operation->origin_x, 4, 0),
                                  int64_t{operation->origin_x} + operation->buffer->width_ - 1,
                                  base::round_down_to_multiple(operation->origin_y, 4, 0), stage->image_region().bottom);
    } else {
      for (PipelineBuffer* output : stage->output_buffers()) {
        if (!output->image_region().IsValid()) continue;
        // A compute stage's output region is mapped back through its write offsets, because the
        // union has to be in execution coordinates; other stages use the buffer region directly.
        outputs = UnionRegions(outputs, stage->IsComputeStage()
                                            ? output->GetWriterProgramBuffer(stage)
                                                  ->MapBufferToExecutionRegionByWriteOffsets(output->image_region())
                                            : output->image_region());
      }
    }
    if (!outputs.IsValid()) continue;
    const std::pair<int32_t, int32_t> stride = stage->GetTraversalStride();
    base::ImageRegion region = stage->image_region();
    // Picks the nearest start at or before the outputs that has the same remainder modulo the
    // stride as the current start. With a stride of 16, a top of -4 has remainder 12, so outputs
    // starting at row 0 give -4 again; rounding to a plain multiple would give 0 and undo the
    // shift.
    region.left = base::round_down_to_multiple(outputs.left, stride.first,
                                               base::remainder_round_minus_inf(region.left, int64_t{stride.first}));
    region.top = base::round_down_to_multiple(outputs.top, stride.second,
                                              base::remainder_round_minus_inf(region.top, int64_t{stride.second}));
    region.right = outputs.right;
    stage->set_image_region(region);
  }
}

// Extends each edge by whole traversal strides, so a moved start keeps its remainder modulo the
// stride and with it the boundary match. With a stride of 16, an end at -1 moves to 15.
void AccessBoundaryMatcher::CoverInputRegions() {
  for (PipelineStage* stage : pipeline_->stages()) {
    if (!stage->image_region().IsValid()) continue;
    const std::pair<int32_t, int32_t> stride = stage->GetTraversalStride();
    const base::ImageRegion old_region = stage->image_region();
    base::ImageRegion region = old_region;
    const auto grow = [&](bool is_x) {
      int64_t& start = is_x ? region.left : region.top;
      int64_t& end = is_x ? region.right : region.bottom;
      const int64_t step = is_x ? stride.first : stride.second;
      while (!StartCovered(stage, is_x)) {
        start -= step;
        // The coverage test reads the region from the stage, not from the local copy, so without
        // this store the loop would see no progress.
        stage->set_image_region(region);
      }
      while (!EndCovered(stage, is_x)) {
        end += step;
        stage->set_image_region(region);
      }
    };
    grow(kX);
    grow(kY);
    if (region != old_region) {
      CHECK(stage->image_region().IsValid());
      VLOG(1) << "Cover input region: extend " << stage->name() << " " << old_region << " to " << region;
    }
  }
}

bool AccessBoundaryMatcher::StartCovered(const PipelineStage* stage, bool is_x) const {
  // An input DMA stage is judged by its transfer origin, which must not lie before the start of
  // its origin step region.
  if (stage->IsInputDmaStage()) {
    const DmaOperation* operation = stage->dma_operation();
    const int64_t origin = is_x ? operation->origin_x : operation->origin_y;
    return origin >= Start(stage->GetOriginStepRegion(), is_x);
  }
  for (const PipelineBuffer* buffer : stage->input_buffers()) {
    // A buffer that the stage also writes is left out, so its own output cannot make it grow.
    if (!IsImageBuffer(buffer) || stage->HasOutputBuffer(buffer)) continue;
    std::unique_ptr<StageCursor> reader = StageCursor::CreateReadCursor(is_x, stage, buffer, false);
    // The new cursor stands at the first step, whose read range must begin at or before the
    // buffer's region.
    if (reader->buffer_range().first > Start(buffer->image_region(), is_x)) return false;
  }
  return true;
}

// Tests the last step of the traversal, so the result depends on the step count of the stage's
// current region. Without image inputs to check, the stage counts as covered.
bool AccessBoundaryMatcher::EndCovered(const PipelineStage* stage, bool is_x) const {
  if (stage->input_buffers().empty()) return true;
  const std::pair<int32_t, int32_t> steps = stage->GetTraversalSteps();
  const int32_t num_iterations = is_x ? steps.first : steps.second;
  for (const PipelineBuffer* buffer : stage->input_buffers()) {
    if (!IsImageBuffer(buffer) || stage->HasOutputBuffer(buffer)) continue;
    std::unique_ptr<StageCursor> reader = StageCursor::CreateReadCursor(is_x, stage, buffer, false);
    // The cursor must start inside the traversal; it is then advanced to the last iteration, which
    // is index 3 for 4 iterations.
    CHECK(reader->iteration() < num_iterations);
    while (reader->iteration() < num_iterations - 1) reader->Advance();
    // Reading beyond the buffer's end is accepted; only falling short of it asks for growth.
    if (reader->buffer_range().last < End(buffer->image_region(), is_x)) return false;
  }
  return true;
}

}  // namespace mapping
