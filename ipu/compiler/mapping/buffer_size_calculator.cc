/*
 * Chooses the storage size of the pipeline's buffers and records it as each one's preferred
 * mapping. Line buffers come first: a pipeline runner gathers row statistics, and column
 * statistics when sliding buffers are enabled, and a first sizing pass finds which buffers could
 * slide. The runners are then rebuilt with those candidates and the sizes computed again, since
 * the constraint can change the statistics. Constant and local buffers need no statistics and are
 * sized from their dimensions. Alignment, if requested, comes last because it works on finished
 * mappings.
 */
#include "ipu/compiler/mapping/buffer_size_calculator.h"

#include <algorithm>
#include <sstream>
#include <vector>

#include "base/logging.h"
#include "ipu/compiler/mapping/buffer_sizing_messages.h"
#include "ipu/compiler/mapping/image_region_calculator.h"
#include "ipu/compiler/mapping/stage_cursor.h"
#include "ipu/compiler/representation/line_buffer_mapping.h"
#include "ipu/compiler/representation/pipeline_utils.h"
#include "ipu/compiler/representation/program_properties.h"
#include "ipu/compiler/representation/text_helpers.h"

namespace mapping {

namespace {

constexpr int32_t NOC_DATA_BLOCK_HEIGHT = common::hardware::kNocDataBlockHeight;
constexpr int32_t NOC_DATA_BLOCK_WIDTH = common::hardware::kNocDataBlockWidth;
// The most extra rows an entry may ask for.
constexpr int64_t kMaxFbExtraRows = 65536;

// The result is narrowed to 32 bits, so the rounded value has to fit. For example, 13 with modulo
// 4 gives 16.
int32_t RoundUp(int64_t value, int64_t modulo) {
  return static_cast<int32_t>(base::round_up_to_multiple(value, modulo, 0));
}

std::string SizeText(const LineBufferSize& size) {
  std::ostringstream os;
  PrintBufferMapping(os, size);
  return os.str();
}

// Both the scale and the divisor of y differ from 1.
bool ResamplesFractionallyInY(const InputOutputBuffer* record) {
  return record->scale_y_ != 1 && record->divisor_y_ != 1;
}

// The first compute reader whose program consumes and commits its inputs, or null.
const PipelineStage* FirstConsumeAndCommitReader(const PipelineBuffer* buffer) {
  for (const PipelineStage* reader : buffer->readers()) {
    if (reader->IsComputeStage() && reader->program()->IsOptionSet(representation::kOptionConsumeAndCommit)) {
      return reader;
    }
  }
  return nullptr;
}

}  // namespace

// Checks the form of the entry and its row count; the buffer half is not looked at here. On
// failure rows is left untouched and error, which may be null, receives the reason.
bool ParseFbExtraRows(const std::string& entry, int32_t* rows, std::string* error) {
  const std::vector<std::string> tokens = SplitString(entry, ':', true);
  auto refuse = [&](const char* why) {
    if (error != nullptr) {
      *error = std::string("Invalid value '") + entry + "' for program property " + kFbExtraRowsOption + ": " + why;
    }
    return false;
  };
  if (tokens.size() != 2) return refuse("expected buffer:rows");
  const std::string text = TrimString(tokens[1], " \t\n\r");
  // The length limit keeps the value at 999999 or less, so the loop below cannot overflow. It
  // counts leading zeros too: "0000001" is refused although its value is small.
  if (text.empty() || text.size() > 6) return refuse("expected a row count from 0 to 65536");
  int64_t value = 0;
  for (const char c : text) {
    // Signs are refused as well, so neither "-1" nor "+4" passes.
    if (c < '0' || c > '9') return refuse("expected a row count from 0 to 65536");
    value = value * 10 + (c - '0');
  }
  if (value > kMaxFbExtraRows) return refuse("expected a row count from 0 to 65536");
  *rows = static_cast<int32_t>(value);
  return true;
}

BufferSizeCalculator::BufferSizeCalculator(Pipeline* pipeline, const StencilProcessorDescription& stp_desc,
                                           const translation::TranslatorOptions& options)
    : pipeline_(pipeline), stp_desc_(stp_desc), options_(options) {}

// Line buffers, then constants, then alignment: AlignLineBufferParams reads the mappings that the
// first two steps write.
void BufferSizeCalculator::Calculate() {
  SizeLineBuffers();
  for (PipelineBuffer* buffer : pipeline_->buffers()) {
    switch (buffer->kind()) {
      case PipelineBuffer::CONSTANTS:
      case PipelineBuffer::LOCAL:
      case PipelineBuffer::BLOCK_CONSTANTS:
      case PipelineBuffer::GROUP_LOCAL:
        SizeConstantBuffer(buffer);
        break;
      case PipelineBuffer::INSTRUCTIONS:
        LOG(FATAL) << "Unimplemented code ";
        break;
      default:
        break;
    }
  }
  // This covers all of the pipeline's buffers, including those whose mapping was already valid
  // before Calculate and which the sizing pass left alone.
  if (options_.align_linebuffer_params_) {
    for (PipelineBuffer* buffer : pipeline_->buffers()) AlignLineBufferParams(buffer);
  }
}

// Replaces the statistics of the previous pass. x_runner_ is built only when sliding buffers are
// enabled, so code that reads it must be reached only under that option, as
// ComputeSlidingBufferSize is.
void BufferSizeCalculator::RunPipelineRunners(const std::set<PipelineBuffer*>& candidates) {
  y_runner_ = BuildPipelineRunner(pipeline_, candidates, false);
  y_runner_->Run();
  if (options_.enable_sliding_buffer_) {
    x_runner_ = BuildPipelineRunner(pipeline_, candidates, true);
    x_runner_->Run();
  }
}

void BufferSizeCalculator::SizeLineBuffers() {
  std::vector<PipelineBuffer*> line_buffers;
  for (PipelineBuffer* buffer : pipeline_->buffers()) {
    const bool is_line_buffer =
        buffer->kind() == PipelineBuffer::INPUT_OUTPUT || buffer->kind() == PipelineBuffer::ACCUMULATOR;
    // A mapping that is already valid is a decision made earlier and is kept.
    if (is_line_buffer && !buffer->preferred_mapping().mapping.IsValid()) line_buffers.push_back(buffer);
  }
  VLOG(2) << "Build and run pipeline runner: first pass";
  // With no candidates given, this pass shows what the buffers need before any sliding constraint
  // applies.
  RunPipelineRunners({});
  std::vector<LineBufferSize> first_sizes;
  std::set<PipelineBuffer*> candidates;
  for (PipelineBuffer* buffer : line_buffers) {
    first_sizes.push_back(CalculateLineBufferSize(buffer));
    // first_sizes stays parallel to line_buffers, which lets the second pass compare the two
    // results by index.
    if (first_sizes.back().IsSlidingBufferSize()) candidates.insert(buffer);
  }
  VLOG(2) << "Build and run pipeline runner: second pass";
  RunPipelineRunners(candidates);
  for (size_t i = 0; i < line_buffers.size(); ++i) {
    PipelineBuffer* buffer = line_buffers[i];
    // The first pass may already have stored a fallback mapping in CalculateLineBufferSize. Sizing
    // such a buffer again would fail that method's check for an unknown size.
    if (buffer->preferred_mapping().mapping.IsValid()) continue;
    const LineBufferSize size = CalculateLineBufferSize(buffer);
    buffer->preferred_mapping().mapping = size;
    if (size != first_sizes[i]) {
      VLOG(1) << "LB size changed after SB constraint for " << buffer->label() << "(" << buffer->name() << ")"
              << ": before: " << SizeText(first_sizes[i]) << ", after: " << SizeText(size);
    }
  }
}

// Tries a sliding buffer where options, padding and readers permit it, and otherwise takes a
// full-width one with the rows that reuse, periodic padding or a row-split writer call for. It
// reads the statistics of the latest runner pass, so RunPipelineRunners must come first.
LineBufferSize BufferSizeCalculator::CalculateLineBufferSize(PipelineBuffer* buffer) {
  CHECK(buffer->preferred_mapping().mapping.IsUnknownSize());
  const BufferStats& stats = y_runner_->GetBufferStats(buffer);
  VLOG(2) << "Buffer statistics on y for " << buffer->label() << ": write lines " << stats.write_lines
          << ", lines from prev " << stats.lines_from_prev << ", lines from current " << stats.lines_from_current
          << ", reuse lines " << stats.reuse_lines << ", min required lines " << stats.min_required_lines
          << ", enable sb " << options_.enable_sliding_buffer_;
  int32_t rows = stats.min_required_lines;
  LineBufferSize lb_size;
  std::string entry;
  // An entry for extra rows also settles the buffer type: this branch never tries a sliding
  // buffer, so the result is full width.
  if (buffer->FindProgramPropertyEntry(kFbExtraRowsOption, &entry)) {
    int32_t extra_rows = 0;
    std::string error;
    CHECK(ParseFbExtraRows(entry, &extra_rows, &error)) << error;
    rows += extra_rows;
    VLOG(1) << "Adding extra fb rows specified in option: " << "buffer " << buffer->name() << ", extra rows "
            << extra_rows;
    rows = ForceFractionalRows(buffer, rows);
  } else if (options_.enable_sliding_buffer_ && RowWriterBlockRows(buffer) == 0 &&
             (buffer->kind() != PipelineBuffer::ACCUMULATOR || options_.enable_sliding_buffer_for_accumulator_) &&
             (buffer->padding().method != PADDING_CONSTANT ||
              options_.enable_sliding_buffer_for_const_padded_buffers_)) {
    const bool ok = sliding_buffer_analyzer_.CanUseSlidingBuffer(buffer);
    rows = ForceFractionalRows(buffer, rows);
    // Without a sliding size lb_size keeps its default value, which the test below takes as the
    // sign to build a full-width buffer.
    if (ok) lb_size = ComputeSlidingBufferSize(buffer);
  } else {
    rows = ForceFractionalRows(buffer, rows);
  }
  if (!lb_size.IsSlidingBufferSize()) {
    int32_t reuse = 0;
    if (FirstConsumeAndCommitReader(buffer) != nullptr && RequiresReuseRows(buffer)) reuse = stats.reuse_lines.last;
    // Periodic padding reads rows the windows have left (below the image) or not reached yet
    // (above it): the buffer keeps a period of rows more.
    const int64_t periodic_rows = PeriodicPaddingRows(buffer, rows);
    if (periodic_rows > 0) {
      VLOG(1) << "Buffer " << buffer->name() << " keeps " << periodic_rows << " more rows for its periodic padding";
      // The sum is formed in 64 bits and capped, so a very long period gives INT32_MAX rows rather
      // than a negative count.
      rows = static_cast<int32_t>(std::min<int64_t>(int64_t{rows} + periodic_rows, INT32_MAX));
    }
    // A writer of its own rows of an output whose writers share one DMA channel keeps its whole
    // block: the channel moves the writers' rows one after another, and a writer whose rows wait
    // for the channel to come to it must not stall (it could hold back an input it shares with a
    // writer before it, which that writer needs to end). A block too large for its pool leaves the
    // graph without a mapping.
    const int64_t block_rows = RowWriterBlockRows(buffer);
    if (block_rows > rows) {
      VLOG(1) << "Buffer " << buffer->name() << " keeps its whole block of " << block_rows << " rows";
      rows = static_cast<int32_t>(std::min<int64_t>(block_rows, INT32_MAX));
    }
    lb_size = LineBufferSize::FullWidth(rows, reuse);
  }
  if (lb_size.IsValid()) return lb_size;
  // An invalid size is tolerated only when the pipeline is not pruned. It is then patched to a
  // small usable one: a full-width buffer of 0 rows gets 4, and a sliding buffer of 0 columns gets
  // 4 columns.
  CHECK(!options_.prune_pipeline_);
  if (lb_size.IsFullWidthBufferSize()) {
    CHECK(lb_size.fb_rows() == 0);
    lb_size.params[0] = 4;
  } else {
    CHECK(lb_size.sb_rows() + lb_size.fb_rows() > 0);
    CHECK(lb_size.sb_cols() == 0);
    lb_size.params[2] = 4;
  }
  // Stored at once rather than by the caller, so a buffer patched in the first pass is skipped in
  // the second.
  buffer->preferred_mapping().mapping = lb_size;
  CHECK(lb_size.IsValid());
  return lb_size;
}

// Returns the full height of the buffer's image when an output DMA stage split by rows reads it,
// or 0 when none does. Callers use 0 both to permit a sliding buffer and to leave the row count
// alone. Bounds are inclusive: rows 0 to 1079 give 1080.
int64_t BufferSizeCalculator::RowWriterBlockRows(const PipelineBuffer* buffer) const {
  for (const PipelineStage* reader : buffer->readers()) {
    if (!reader->IsDmaStage() || !reader->IsOutputDmaStage() || !IsSplitByRows(reader)) continue;
    const base::ImageRegion& region = buffer->image_region();
    return region.bottom - region.top + 1;
  }
  return 0;
}

// Returns rows unchanged unless a compute reader resamples fractionally in y. In that case the
// count is replaced, not raised, so rows added earlier for an extra-rows entry do not carry over.
int32_t BufferSizeCalculator::ForceFractionalRows(const PipelineBuffer* buffer, int32_t rows) const {
  for (const PipelineStage* reader : buffer->readers()) {
    if (reader->IsDmaStage()) continue;
    const InputOutputBuffer* record = buffer->GetReaderProgramBuffer(reader);
    if (!ResamplesFractionallyInY(record)) continue;
    // The cursors below are made for the unique writer and the unique reader, so a second reader
    // cannot be handled.
    CHECK(buffer->readers().size() == 1) << "Multi-reader is not currently supported with fractional resampling";
    const int64_t write_lines =
        StageCursor::CreateWriteCursor(false, buffer->GetUniqueWriter(), buffer, false)->buffer_range().GetLength();
    const int64_t read_lines =
        StageCursor::CreateReadCursor(false, buffer->GetUniqueReader(), buffer, false)->buffer_range().GetLength();
    CHECK(write_lines > 0);
    // Whole write blocks are kept, enough for a read window that starts on the last row of a
    // block. Reading 6 lines with writes of 4 gives RoundUp(5, 4) + 4 = 12; reading 1 line gives 0
    // + 4 = 4.
    rows = RoundUp(read_lines - 1, write_lines) + static_cast<int32_t>(write_lines);
    VLOG(1) << "Forcing row = " << rows << " for " << record->name_;
  }
  return rows;
}

// The answer holds for the buffer as a whole, so its readers must agree; a mix fails the CHECK. A
// buffer without readers gives false.
bool BufferSizeCalculator::RequiresReuseRows(const PipelineBuffer* buffer) const {
  bool first = true;
  bool require_reuse_rows = false;
  for (const PipelineStage* reader : buffer->readers()) {
    const bool temp_reuse_rows = reader->IsComputeStage() && reader->IsImplicitlyUpdatedInput(buffer);
    if (first) {
      require_reuse_rows = temp_reuse_rows;
      first = false;
    }
    CHECK(require_reuse_rows == temp_reuse_rows);
  }
  return require_reuse_rows;
}

// Derives the sliding parameters from the column and row statistics and returns a default
// LineBufferSize whenever a constraint fails, which makes the caller fall back to full width. The
// parameters are computed before most of the tests so that the log shows them even for a refused
// buffer.
LineBufferSize BufferSizeCalculator::ComputeSlidingBufferSize(PipelineBuffer* buffer) {
  const BufferStats& x = x_runner_->GetBufferStats(buffer);
  const BufferStats& y = y_runner_->GetBufferStats(buffer);
  const std::string& label = buffer->label();
  if (x.sliding_buffer_disabled || y.sliding_buffer_disabled) {
    VLOG(2) << "Disabling sliding buffer for " << label << messages::kSlidingBufferConstraintsFailed;
    return LineBufferSize();
  }
  const int32_t stride = buffer->GetUniqueWriter()->GetBufferTraversalStride(buffer).second;
  // sb_rows is the stride less fb_rows, and fb_rows gets rounded to the block height. Only a
  // stride that is itself a multiple leaves sb_rows aligned, which AlignLineBufferParams later
  // insists on.
  if (options_.align_linebuffer_params_ && base::remainder_round_minus_inf(stride, NOC_DATA_BLOCK_HEIGHT) != 0) {
    VLOG(2) << "Disabling sliding buffer for " << label << ": write slide is not multiple of NoC height. [" << stride
            << "]";
    return LineBufferSize();
  }
  // The columns must hold the required window plus the larger of one write and the last read: 20
  // required, writes of 16 and reads of 18 give 38.
  int32_t sb_cols = x.min_required_lines + std::max(x.write_lines, x.read_lines.last);
  int32_t fb_rows = y.lines_from_prev.last;
  if (options_.align_linebuffer_params_) {
    sb_cols = RoundUp(sb_cols, NOC_DATA_BLOCK_WIDTH);
    fb_rows = RoundUp(fb_rows, NOC_DATA_BLOCK_HEIGHT);
  }
  // Full-width and sliding rows together make up one vertical write stride: a stride of 16 with 4
  // full-width rows leaves 12 sliding rows.
  const int32_t sb_rows = stride - fb_rows;
  int32_t reuse = 0;
  if (FirstConsumeAndCommitReader(buffer) != nullptr && RequiresReuseRows(buffer)) {
    // Rows of the current write that the sliding part does not cover have to be reused: 14 lines
    // with 12 sliding rows give 2. A negative result is refused further down.
    reuse = y.lines_from_current.last - sb_rows;
  }
  VLOG(2) << "Buffer statistics on x for " << label << ": write lines " << x.write_lines << ", lines from prev "
          << x.lines_from_prev << ", lines from current " << x.lines_from_current << ", reuse lines "
          << x.reuse_lines;
  VLOG(2) << "Sliding buffer params: fb_rows " << fb_rows << ", sb_rows " << sb_rows << ", sb_cols " << sb_cols
          << ", reuse rows " << reuse;
  const base::ImageRegion& image = buffer->image_region();
  const int64_t image_width = image.right - image.left + 1;
  const int64_t image_height = image.bottom - image.top + 1;
  // The image must be taller than two processor heights: with a height of 16, 32 rows are refused
  // and 33 pass.
  if (image_height <= 2 * int64_t{stp_desc_.simd_height_}) {
    VLOG(2) << "Disabling sliding buffer for " << label << ": image is too small. " << image;
    return LineBufferSize();
  }
  // One set of parameters serves the whole image, so the first and last values must agree; the
  // same goes for the reuse lines below.
  if (y.lines_from_current.first != y.lines_from_current.last) {
    VLOG(2) << "Disabling sliding buffer for " << label << ": non-uniform lines from current write. ["
            << y.lines_from_current << "]";
    return LineBufferSize();
  }
  if (y.reuse_lines.first != y.reuse_lines.last) {
    VLOG(2) << "Disabling sliding buffer for " << label << ": non-uniform reuse lines. [" << y.reuse_lines << "]";
    return LineBufferSize();
  }
  if (reuse < 0) {
    VLOG(2) << "Disabling sliding buffer for " << label << ": reuse_rows is negative. [" << reuse << "]";
    return LineBufferSize();
  }
  // Happens when fb_rows, possibly after rounding, exceeds the write stride.
  if (sb_rows < 0) {
    VLOG(2) << "Disabling sliding buffer for " << label << ": sb_rows is negative. [" << sb_rows << "]";
    return LineBufferSize();
  }
  // Sliding columns as wide as the image would save nothing over full-width rows.
  if (sb_cols >= image_width) {
    VLOG(2) << "Disabling sliding buffer for " << label << ": image is too small. [sb_cols " << sb_cols
            << ", image width " << image_width << "]";
    return LineBufferSize();
  }
  if (y.lines_from_current.first < reuse) {
    VLOG(2) << "Disabling sliding buffer for " << label << ": pointer update will fail due to reuse rows."
            << ", lines from current write " << y.lines_from_current << ", reuse_rows " << y.reuse_lines;
    return LineBufferSize();
  }
  const int32_t fb_offset = sliding_buffer_analyzer_.CalculateFbOffset(buffer, sb_rows);
  CHECK(fb_offset <= 0);
  // Tested whether or not alignment was requested. The offset is zero or negative, hence the
  // remainder that rounds toward minus infinity.
  if (base::remainder_round_minus_inf(fb_offset, NOC_DATA_BLOCK_HEIGHT) != 0) {
    VLOG(2) << "Disabling sliding buffer for " << label << " due to unaligned fb_offset: " << fb_offset;
    return LineBufferSize();
  }
  return LineBufferSize::Sliding(fb_rows, sb_rows, sb_cols, fb_offset, reuse);
}

// Sizes a buffer by its number of entries, from the processor or image dimensions and the
// component count n, without using runner statistics.
void BufferSizeCalculator::SizeConstantBuffer(PipelineBuffer* buffer) {
  CHECK(buffer->readers().size() > 0);
  const int64_t n = buffer->component_range().GetLength();
  int64_t num_entries = 0;
  switch (buffer->kind()) {
    case PipelineBuffer::LOCAL:
    case PipelineBuffer::BLOCK_CONSTANTS:
      // Each lane holds all n components: a 16 x 16 processor with n = 3 needs 768 entries.
      num_entries = int64_t{stp_desc_.simd_width_} * n * stp_desc_.simd_height_;
      break;
    case PipelineBuffer::GROUP_LOCAL: {
      const int64_t groups = NumLaneGroups(false);
      // The components are spread over the lane groups, rounded up so that a remainder still gets
      // a place: 10 components over 4 groups take 3 per lane.
      num_entries = int64_t{stp_desc_.simd_width_} * ((n + groups - 1) / groups) * stp_desc_.simd_height_;
      break;
    }
    // Of the kinds Calculate passes in, only CONSTANTS lands here; it is sized by its own image
    // rather than by the lanes.
    default: {
      const base::ImageRegion& image = buffer->image_region();
      num_entries = (image.right - image.left + 1) * (image.bottom - image.top + 1) * n;
      break;
    }
  }
  // The product is formed in 64 bits and checked here, because the mapping takes a 32-bit count.
  CHECK(num_entries >= 0 && num_entries <= INT32_MAX) << buffer->ToString();
  buffer->preferred_mapping().mapping = LineBufferSize::Constant(static_cast<int32_t>(num_entries));
}

// Counts the groups that tile the lane array, with the halo added to both dimensions on request. A
// 16 x 16 array in 4 x 4 groups gives 16; with a halo of 4 each way it is 20 x 20 and gives 25.
int32_t BufferSizeCalculator::NumLaneGroups(bool with_halo) const {
  const int32_t width = stp_desc_.simd_width_ + (with_halo ? stp_desc_.halo_width_ : 0);
  const int32_t height = stp_desc_.simd_height_ + (with_halo ? stp_desc_.halo_height_ : 0);
  // Checked first because the sizes are divisors below. Dimensions that do not divide evenly are
  // refused, so no partial group is dropped from the count.
  CHECK(stp_desc_.lane_group_width_ > 0 && stp_desc_.lane_group_height_ > 0);
  CHECK_EQ(0, width % stp_desc_.lane_group_width_);
  CHECK_EQ(0, height % stp_desc_.lane_group_height_);
  return (width / stp_desc_.lane_group_width_) * (height / stp_desc_.lane_group_height_);
}

void BufferSizeCalculator::AlignLineBufferParams(PipelineBuffer* buffer) const {
  // A reference, so the assignments below change the buffer's mapping in place.
  LineBufferSize& lb_size = buffer->preferred_mapping().mapping;
  switch (lb_size.type) {
    case MAPPING_CONSTANT:
      lb_size = LineBufferSize::Constant(RoundUp(lb_size.num_entries(), 4));
      break;
    case MAPPING_FULLWIDTH:
      // Only the row count grows, for example from 13 to 16; the reuse rows are carried over
      // unchanged.
      lb_size = LineBufferSize::FullWidth(RoundUp(lb_size.fb_rows(), 4), lb_size.reuse_rows());
      break;
    case MAPPING_SLIDING:
      // Sliding sizes are checked rather than rounded: their parameters depend on each other, and
      // ComputeSlidingBufferSize has already rounded them under the same option. A mapping set
      // before Calculate has to meet these multiples too.
      CHECK(base::remainder_round_minus_inf(lb_size.fb_rows(), NOC_DATA_BLOCK_HEIGHT) == 0) << buffer->ToString();
      CHECK(base::remainder_round_minus_inf(lb_size.sb_rows(), NOC_DATA_BLOCK_HEIGHT) == 0) << buffer->ToString();
      CHECK(base::remainder_round_minus_inf(lb_size.sb_cols(), NOC_DATA_BLOCK_WIDTH) == 0) << buffer->ToString();
      CHECK(base::remainder_round_minus_inf(lb_size.fb_offset(), NOC_DATA_BLOCK_HEIGHT) == 0) << buffer->ToString();
      break;
    default:
      break;
  }
}

}  // namespace mapping
