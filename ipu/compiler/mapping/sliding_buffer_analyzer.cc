/*
 * Decides whether a line buffer can slide along with its writer, and computes the row offset for
 * one that does. Both answers come from StageCursor objects, which give the lines a stage covers
 * in one step and its stride, in the dimension picked by is_x_. CanUseSlidingBuffer tests its
 * conditions in turn and stops at the first that fails. CalculateFbOffset does not repeat those
 * tests.
 */
#include "ipu/compiler/mapping/sliding_buffer_analyzer.h"

#include <memory>

#include "base/logging.h"
#include "ipu/compiler/mapping/buffer_sizing_messages.h"
#include "ipu/compiler/mapping/stage_cursor.h"
#include "ipu/hal/linebuffer_size.h"

namespace analysis {
namespace {

namespace messages = mapping::messages;
using mapping::StageCursor;

constexpr int32_t NOC_DATA_BLOCK_HEIGHT = common::hardware::kNocDataBlockHeight;

// Both the scale and the divisor of x differ from 1: the reader resamples the buffer by a
// fractional ratio along x.
bool ResamplesFractionallyInX(const InputOutputBuffer* record) {
  // The ratio is not reduced first: 2/3 counts, 2/1 and 1/2 do not, and 2/2 would.
  return record->scale_x_ != 1 && record->divisor_x_ != 1;
}

}  // namespace

bool SlidingBufferAnalyzer::AccessPatternsMatch(const PipelineBuffer* buffer) const {
  const std::unique_ptr<StageCursor> writer =
      StageCursor::CreateWriteCursor(is_x_, buffer->GetUniqueWriter(), buffer, false);
  for (const PipelineStage* reader_stage : buffer->readers()) {
    const std::unique_ptr<StageCursor> reader = StageCursor::CreateReadCursor(is_x_, reader_stage, buffer, false);
    if (writer->StrideInBuffer() != reader->StrideInBuffer()) {
      VLOG(2) << messages::kStrideMismatch << *writer << " " << *reader;
      return false;
    }
    reader->SyncTo(*writer);
    // Stepping back a copy leaves the writer in place for the check below and for the next reader.
    // For a writer on rows 0..3 with stride 4 the previous step is -4..-1, so a reader starting at
    // -4 passes and one starting at -6 does not.
    StageCursor previous = *writer;
    previous.Retreat();
    if (reader->buffer_range().first < previous.buffer_range().first) {
      VLOG(2) << messages::kEarlyReadStart << *writer << " " << *reader;
      return false;
    }
    // A reader may not need lines the writer has yet to produce: against a writer on 0..3, a
    // synced reader ending at 3 passes and one ending at 4 does not.
    if (writer->buffer_range().last < reader->buffer_range().last) {
      VLOG(2) << messages::kLateReadStart << *writer << " " << *reader;
      return false;
    }
  }
  return true;
}

bool SlidingBufferAnalyzer::CanUseSlidingBuffer(const PipelineBuffer* buffer) const {
  const std::string& label = buffer->label();
  for (const PipelineStage* reader : buffer->readers()) {
    // Only compute stages have their program's buffer record looked up, and this refusal returns
    // without logging a reason.
    if (reader->IsComputeStage() && ResamplesFractionallyInX(buffer->GetReaderProgramBuffer(reader))) return false;
  }
  if (!AccessPatternsMatch(buffer)) {
    VLOG(2) << messages::kNoSlidingBufferFor << label << messages::kAccessPatternMismatch;
    return false;
  }
  const base::ImageRegion& image = buffer->image_region();
  const int64_t image_start = is_x_ ? image.left : image.top;
  for (const PipelineStage* reader : buffer->readers()) {
    // A fresh cursor is used, not one synced to the writer, so this looks at the reader's own
    // first step. For an image starting at 0, a first read at 0 or -2 passes and one at 2 is
    // refused.
    if (StageCursor::CreateReadCursor(is_x_, reader, buffer, false)->buffer_range().first > image_start) {
      VLOG(2) << messages::kNoSlidingBufferFor << label << messages::kInputRegionNotCovering;
      return false;
    }
  }
  // An ordered comparison: it refuses PADDING_PERIODIC and every method numbered above it, so the
  // result depends on the order of the enumerators.
  if (buffer->padding().method >= PADDING_PERIODIC) {
    VLOG(2) << messages::kNoSlidingBufferFor << label << messages::kPaddingConstraintViolated;
    return false;
  }
  if (buffer->GetUniqueWriter()->IsMipiDmaStage()) {
    VLOG(2) << messages::kNoSlidingBufferFor << label << messages::kMipiInput;
    return false;
  }
  if (buffer->readers().size() >= 2) {
    VLOG(2) << messages::kDisablingSlidingBufferFor << label << messages::kDagConstraints;
    return false;
  }
  VLOG(2) << messages::kCanUseSlidingBuffer << label;
  return true;
}

int32_t SlidingBufferAnalyzer::CalculateFbOffset(const PipelineBuffer* buffer, int32_t sb_rows) const {
  const std::unique_ptr<StageCursor> writer =
      StageCursor::CreateWriteCursor(is_x_, buffer->GetUniqueWriter(), buffer, true);
  const int64_t buffer_top = buffer->image_region().top;
  CHECK(base::remainder_round_minus_inf(buffer_top, NOC_DATA_BLOCK_HEIGHT) == 0);
  VLOG(2) << messages::kCalculatingFbOffset << buffer->ToString();
  VLOG(2) << messages::kInitialWriterCursor << *writer;
  // For 2 sliding rows, a buffer top of 8 and a writer starting at row 0, d is 2 - 8 + 0 = -6,
  // which is returned as it is.
  const int64_t d = int64_t{sb_rows} - buffer_top + writer->buffer_range().first;
  int64_t fb_offset = d;
  if (d > 0) {
    fb_offset = d - writer->StrideInBuffer();
  } else if (d == 0) {
    const std::unique_ptr<StageCursor> reader =
        StageCursor::CreateReadCursor(is_x_, buffer->GetUniqueReader(), buffer, true);
    fb_offset = reader->buffer_range().first < buffer_top ? -writer->StrideInBuffer() : 0;
  }
  // A positive d may be at most one writer stride: with stride 8, d = 4 gives -4, but d = 12 would
  // give 4 and stop here.
  CHECK(fb_offset <= 0);
  VLOG(1) << messages::kFbOffset << fb_offset;
  return static_cast<int32_t>(fb_offset);
}

}  // namespace analysis
