/*
 * Follows one stage's accesses to one line buffer along a single axis, keeping the execution range
 * of the current step and the buffer range it touches in agreement. Both factories go through
 * Create, which takes the stride and first position from the program for a compute stage, or from
 * the stage itself for a DMA stage, and then walks to the starting step. Advance and Retreat shift
 * the position by one stride and call Update, which derives the buffer range afresh. SyncTo lines
 * one cursor up with another by comparing the ends of their buffer ranges.
 */
#include "ipu/compiler/mapping/stage_cursor.h"

#include "base/logging.h"
#include "ipu/compiler/representation/program.h"

namespace mapping {
namespace {

base::ImageRegion ToImageRegion(const BufferAccessRegion& access) {
  return base::ImageRegion(access.x_low, access.x_high, access.y_low, access.y_high);
}

}  // namespace

std::unique_ptr<StageCursor> StageCursor::CreateWriteCursor(bool is_x, const PipelineStage* writer,
                                                            const PipelineBuffer* buffer, bool advance_to_buffer) {
  return Create(is_x, false, writer, buffer, advance_to_buffer);
}

std::unique_ptr<StageCursor> StageCursor::CreateReadCursor(bool is_x, const PipelineStage* reader,
                                                           const PipelineBuffer* buffer, bool advance_to_buffer) {
  return Create(is_x, true, reader, buffer, advance_to_buffer);
}

std::unique_ptr<StageCursor> StageCursor::Create(bool is_x, bool is_read, const PipelineStage* stage,
                                                 const PipelineBuffer* buffer, bool advance_to_buffer) {
  // The constructor is private, so std::make_unique cannot be used here.
  std::unique_ptr<StageCursor> cursor(new StageCursor());
  cursor->stage_ = stage;
  cursor->is_x_ = is_x;
  cursor->is_read_ = is_read;
  int32_t access_iteration = 0;
  if (stage->IsComputeStage()) {
    cursor->program_buffer_ =
        is_read ? buffer->GetReaderProgramBuffer(stage) : buffer->GetWriterProgramBuffer(stage);
    // Update and StrideInBuffer take a null program buffer to mean a DMA stage, so a compute stage
    // without one must stop here or it would be followed with unmapped coordinates.
    CHECK(cursor->program_buffer_ != nullptr) << "No program buffer " << buffer->name() << " in " << stage->name();
    const auto [sx, sy] = stage->program()->GetTraversalStride();
    cursor->stride_ = is_x ? sx : sy;
    const base::ImageRegion origin = stage->GetOriginStepRegion();
    cursor->position_ = is_x ? base::Range(static_cast<int32_t>(origin.left), static_cast<int32_t>(origin.right))
                             : base::Range(static_cast<int32_t>(origin.top), static_cast<int32_t>(origin.bottom));
    if (is_x) {
      access_iteration = is_read ? cursor->program_buffer_->input_access_iteration_
                                 : cursor->program_buffer_->output_access_iteration_;
    }
  } else {
    const auto [sx, sy] = stage->GetTraversalStride();
    cursor->stride_ = is_x ? sx : sy;
    const base::ImageRegion& region = stage->image_region();
    const int32_t first = static_cast<int32_t>(is_x ? region.left : region.top);
    // Ranges include both ends: a region starting at 0 with stride 32 gives 0..31.
    cursor->position_ = base::Range(first, first + cursor->stride_ - 1);
  }
  // Every walk below, and the callers' syncing, relies on steps that move forward.
  // Open: a client graph's DMA stride is refused only by this stop.
  CHECK(cursor->stride_ > 0) << "Stage " << stage->name() << " has the traversal stride " << cursor->stride_
                             << " in " << (is_x ? "x" : "y");
  // Fills the buffer range for the first step; with no access iteration and no advance to the
  // buffer, nothing else would.
  cursor->Update();
  // Walking, rather than setting the position, keeps iteration_ in line: an access iteration of 2
  // leaves the cursor at iteration 2, and a negative one goes back before the origin.
  for (; access_iteration > 0; --access_iteration) cursor->Advance();
  for (; access_iteration < 0; ++access_iteration) cursor->Retreat();
  if (advance_to_buffer) {
    const base::ImageRegion& image = buffer->image_region();
    // Compares the end of the range, so the walk stops at the first step that touches the region,
    // which may begin before it.
    const int64_t start = is_x ? image.left : image.top;
    while (cursor->buffer_range_.last < start) cursor->Advance();
  }
  return cursor;
}

// A DMA stage accesses exactly its position. A compute stage uses its declared access region,
// moved by the step's start, or, if none is set, the mapping of the whole step.
void StageCursor::Update() {
  if (program_buffer_ == nullptr) {
    buffer_range_ = position_;
  } else {
    const base::ImageRegion access_region =
        ToImageRegion(is_read_ ? program_buffer_->in_access_ : program_buffer_->out_access_);
    if (access_region.IsValid()) {
      // The shift is added to both axes, but only the result along the cursor's own axis is used.
      const int64_t shift = position_.first;
      const auto corner = program_buffer_->MapExecutionToBufferCoord(access_region.left + shift,
                                                                     access_region.top + shift);
      BufferRect size;
      size.width = static_cast<int32_t>(access_region.right - access_region.left + 1);
      size.height = static_cast<int32_t>(access_region.bottom - access_region.top + 1);
      // A fractional buffer keeps the access region's size as it is; for others the size is scaled
      // to buffer units like the corner.
      if (!program_buffer_->IsFractional()) size = program_buffer_->MapExecutionToBufferSize(size);
      buffer_range_ = is_x_ ? base::Range(corner.first, corner.first + size.width - 1)
                            : base::Range(corner.second, corner.second + size.height - 1);
    } else {
      // Only 0..-1 on both axes counts as unset; a region that is empty on one axis alone stops.
      CHECK(access_region == base::ImageRegion(0, -1, 0, -1)) << "Access region partially set: " << access_region;
      const base::ImageRegion step(position_.first, position_.last, position_.first, position_.last);
      const base::ImageRegion mapped = is_read_ ? program_buffer_->MapExecutionToBufferRegion(step)
                                                : program_buffer_->MapExecutionToBufferRegionByWriteOffsets(step);
      buffer_range_ = is_x_ ? base::Range(static_cast<int32_t>(mapped.left), static_cast<int32_t>(mapped.right))
                            : base::Range(static_cast<int32_t>(mapped.top), static_cast<int32_t>(mapped.bottom));
    }
  }
  CHECK(buffer_range_.IsValid()) << buffer_range_;
}

void StageCursor::Advance() {
  ++iteration_;
  position_.first += stride_;
  position_.last += stride_;
  Update();
}

void StageCursor::Retreat() {
  --iteration_;
  position_.first -= stride_;
  position_.last -= stride_;
  Update();
}

// Steps a copy, so the checks in Update apply to a peeked step too.
base::Range StageCursor::PeekNext() const {
  StageCursor copy = *this;
  copy.Advance();
  return copy.buffer_range_;
}

base::Range StageCursor::PeekPrevious() const {
  StageCursor copy = *this;
  copy.Retreat();
  return copy.buffer_range_;
}

int32_t StageCursor::StrideInBuffer() const {
  if (program_buffer_ == nullptr) return stride_;
  BufferRect rect;
  // The other axis stays 0 because only the mapped size along this axis is returned.
  rect.width = is_x_ ? stride_ : 0;
  rect.height = is_x_ ? 0 : stride_;
  const BufferRect mapped = program_buffer_->MapExecutionToBufferSize(rect);
  return is_x_ ? mapped.width : mapped.height;
}

// Overshoots first, then steps back, so it works from either side and equal ends count as in sync.
// Both cursors must run along the same axis of the same buffer for the comparison to mean
// anything.
void StageCursor::SyncTo(const StageCursor& other) {
  while (buffer_range_.last <= other.buffer_range_.last) Advance();
  while (buffer_range_.last > other.buffer_range_.last) Retreat();
}

std::ostream& operator<<(std::ostream& os, const StageCursor& cursor) {
  return os << "s(" << cursor.position().first << ":" << cursor.position().last << "),b("
            << cursor.buffer_range().first << ":" << cursor.buffer_range().last << ")[" << cursor.stride() << "]";
}

}  // namespace mapping
