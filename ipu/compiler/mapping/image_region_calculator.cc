/*
 * Works out which pixels each stage and image buffer of a pipeline must cover. Regions start at
 * the DMA transfers, pass to the buffers that those read, and are then followed backwards through
 * the writing stages, growing each input by what its consumers need, padding included. Gathers are
 * crossed by turning the data region into a coordinate region. Afterwards buffers written by DMA
 * are fitted to their transfers, buffer regions are aligned, and stage regions are derived from
 * them. The same propagation can run in a reporting mode, in which some problems become a text
 * through a shared refusal pointer instead of a fatal stop.
 */
#include "ipu/compiler/mapping/image_region_calculator.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <sstream>
#include <utility>
#include <vector>

#include "base/logging.h"
#include "ipu/compiler/mapping/access_boundary_matcher.h"
#include "ipu/compiler/representation/pipeline.h"
#include "ipu/compiler/representation/pipeline_helpers.h"
#include "ipu/compiler/representation/pipeline_utils.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/hal/buffer_description.h"

namespace mapping {
namespace {

constexpr char kSkipOutputPixelsOption[] = "__translator_option_skip_output_pixels";
// Counts have at most five digits, so ParseCount still has to refuse 65536 to 99999 against this
// limit.
constexpr int32_t kMaxSkipCount = 65535;

int64_t RoundDown4(int64_t v) { return base::round_down_to_multiple(v, 4, 0); }

// Buffers of other kinds, such as constants, take no part in the propagation and keep an invalid
// region.
bool IsImageBuffer(const PipelineBuffer* buffer) {
  return buffer->kind() == PipelineBuffer::INPUT_OUTPUT || buffer->kind() == PipelineBuffer::ACCUMULATOR;
}

// Region edges are inclusive, so two regions that share a single column or row are neither beside
// nor above one another; these four tests hold only for a real gap or plain adjacency.
bool IsRightOf(const base::ImageRegion& a, const base::ImageRegion& b) { return a.left > b.right; }
bool IsLeftOf(const base::ImageRegion& a, const base::ImageRegion& b) { return a.right < b.left; }
bool IsAbove(const base::ImageRegion& a, const base::ImageRegion& b) { return a.bottom < b.top; }
bool IsBelow(const base::ImageRegion& a, const base::ImageRegion& b) { return a.top > b.bottom; }

// The columns of a region of `width` columns moved flush to the left or right edge of `bounds`.
base::ImageRegion FlushLeft(int64_t width, const base::ImageRegion& bounds) {
  return base::ImageRegion(bounds.left, std::min(bounds.left + width - 1, bounds.right), 0, -1);
}
base::ImageRegion FlushRight(int64_t width, const base::ImageRegion& bounds) {
  return base::ImageRegion(std::max(bounds.left, bounds.right - width + 1), bounds.right, 0, -1);
}
// The rows of a region of `height` rows moved flush to the top or bottom edge of `bounds`.
base::ImageRegion FlushTop(int64_t height, const base::ImageRegion& bounds) {
  return base::ImageRegion(0, -1, bounds.top, std::min(bounds.top + height - 1, bounds.bottom));
}
base::ImageRegion FlushBottom(int64_t height, const base::ImageRegion& bounds) {
  return base::ImageRegion(0, -1, std::max(bounds.top, bounds.bottom - height + 1), bounds.bottom);
}

// The hull of the image positions [lo, hi] that positions [first, last] of one axis read under
// periodic padding of period p: a position below lo reads lo + ((c - lo) mod p), one above hi reads
// hi + 1 - p + ((c - hi - 1) mod p), the image's first or last p positions repeated. Positions that
// a period longer than the image would read outside it are left out; first > last when nothing of
// the image is read.
std::pair<int64_t, int64_t> PeriodicReadRange(int64_t first, int64_t last, int64_t lo, int64_t hi, int64_t p) {
  // The hull starts out empty, with low above high, so if nothing is added the result comes back
  // with first above last.
  int64_t low = std::numeric_limits<int64_t>::max();
  int64_t high = std::numeric_limits<int64_t>::min();
  const auto add = [&](int64_t a, int64_t b) {
    low = std::min(low, a);
    high = std::max(high, b);
  };
  // Positions inside the image read themselves.
  if (first <= hi && last >= lo) add(std::max(first, lo), std::min(last, hi));
  // Positions a..b of one padded side, which read base + ((c - origin) mod p).
  const auto side = [&](int64_t a, int64_t b, int64_t base, int64_t origin) {
    if (a > b) return;
    // The remainder of a negative number is negative or zero in C++; adding p and reducing again
    // brings it into 0..p-1.
    const auto mod = [p](int64_t v) { return (v % p + p) % p; };
    const int64_t from = base + mod(a - origin), to = base + mod(b - origin);
    // With lo 0 and period 4, positions -3..-2 read 1..2, a plain range. Positions -5..-3 read 3,
    // 0 and 1, which wraps, so the whole period 0..3 is taken. A run of p positions or more covers
    // the period in any case.
    if (b - a + 1 >= p || from > to) {
      add(base, base + p - 1);  // a whole period, or one wrapping round its end
    } else {
      add(from, to);
    }
  };
  // The part before the image repeats its first period, counted from lo.
  side(first, std::min(last, lo - 1), lo, lo);
  // The part after the image repeats its last period. With hi 63 and period 4 the base is 60, and
  // position 65 reads 60 + 1 = 61.
  side(std::max(first, hi + 1), last, hi + 1 - p, hi + 1);
  // Clips what a period longer than the image would take from outside. For an image 0..9 and
  // period 16, position -3 maps to 13, giving 13..9, which callers take as nothing read.
  return {std::max(low, lo), std::min(high, hi)};
}

// The region of the image that a read of a periodically padded buffer takes, its padding included;
// invalid when it takes nothing of the image.
base::ImageRegion PeriodicReadRegion(const base::ImageRegion& read, const PaddingParameter& padding) {
  const base::ImageRegion& image = padding.padding_region;
  // One period serves both axes, and each axis is treated on its own.
  const auto columns = PeriodicReadRange(read.left, read.right, image.left, image.right, padding.value_or_period);
  const auto rows = PeriodicReadRange(read.top, read.bottom, image.top, image.bottom, padding.value_or_period);
  // Nothing read along one axis means that no pixel of the image is read at all.
  if (columns.first > columns.second || rows.first > rows.second) return base::ImageRegion();
  return base::ImageRegion(columns.first, columns.second, rows.first, rows.second);
}

// The region of the image that a read of a buffer with repeat-image padding takes, its padding
// included: the image repeated, a period of the image's width along x and of its height along y.
base::ImageRegion RepeatImageReadRegion(const base::ImageRegion& read, const base::ImageRegion& image) {
  // The period equals the image's own size, so a position just left of an image 0..63 reads column
  // 63.
  const auto columns = PeriodicReadRange(read.left, read.right, image.left, image.right, image.right - image.left + 1);
  const auto rows = PeriodicReadRange(read.top, read.bottom, image.top, image.bottom, image.bottom - image.top + 1);
  if (columns.first > columns.second || rows.first > rows.second) return base::ImageRegion();
  return base::ImageRegion(columns.first, columns.second, rows.first, rows.second);
}

int64_t Width(const base::ImageRegion& region) { return region.right - region.left + 1; }
int64_t Height(const base::ImageRegion& region) { return region.bottom - region.top + 1; }

bool ParseCount(const std::string& text, int32_t* value) {
  // The length limit also keeps strtol from overflowing, as five digits fit easily in a long.
  if (text.empty() || text.size() > 5) return false;
  for (char c : text) {
    // Signs and blanks are refused here because strtol would accept them.
    if (c < '0' || c > '9') return false;
  }
  const long parsed = std::strtol(text.c_str(), nullptr, 10);
  if (parsed > kMaxSkipCount) return false;
  *value = static_cast<int32_t>(parsed);
  return true;
}

}  // namespace

namespace {

// The padding of a buffer padded periodically with a period above 0 and a padding region, or null.
const PaddingParameter* PeriodicPadding(const PipelineBuffer* buffer) {
  const PaddingParameter& padding = buffer->padding();
  if (padding.method != PADDING_PERIODIC || padding.value_or_period <= 0 || !padding.padding_region.IsValid()) {
    return nullptr;
  }
  return &padding;
}

// The regions the compute readers of `buffer` read of it: their stage regions in whole steps of
// their traversal (a step reads whole sheets, past the region's last row and column), in buffer
// coordinates.
std::vector<base::ImageRegion> ReadRegions(const PipelineBuffer* buffer) {
  std::vector<base::ImageRegion> reads;
  for (const PipelineStage* reader : buffer->readers()) {
    // Readers whose region is not set yet are skipped, so the result means something only after
    // stage regions have been calculated.
    if (!reader->IsComputeStage() || !reader->image_region().IsValid()) continue;
    base::ImageRegion region = reader->image_region();
    const std::pair<int32_t, int32_t> stride = reader->GetTraversalStride();
    const auto whole_steps = [](int64_t first, int64_t last, int64_t step) {
      // Rounds the number of positions up to whole steps. For 0..61 in steps of 16, (61 + 16) / 16
      // = 4 steps end at 63. A step of 0 or less leaves the end as it is.
      return step <= 0 ? last : first + (last - first + step) / step * step - 1;
    };
    region.right = whole_steps(region.left, region.right, stride.first);
    region.bottom = whole_steps(region.top, region.bottom, stride.second);
    // The reader's program knows the offsets at which it accesses the buffer, so reads beyond the
    // image show up as coordinates outside it.
    reads.push_back(buffer->GetReaderProgramBuffer(reader)->MapExecutionToBufferRegion(region));
  }
  return reads;
}

}  // namespace

// Returns the padding period when some compute reader reads above or below the padding region, and
// 0 otherwise. It also returns 0 when the buffer's region is no higher than `rows`. Both buffer
// and stage regions must have been set before the call.
int64_t PeriodicPaddingRows(const PipelineBuffer* buffer, int64_t rows) {
  const PaddingParameter* padding = PeriodicPadding(buffer);
  // A period of 1 repeats the edge row, which the window reading next to it holds (or, below the
  // image, the last row written).
  if (padding == nullptr || padding->value_or_period == 1 || !buffer->image_region().IsValid() ||
      Height(buffer->image_region()) <= rows) {
    return 0;
  }
  const base::ImageRegion& image = padding->padding_region;
  for (const base::ImageRegion& read : ReadRegions(buffer)) {
    // Only rows matter here; a read that passes the image on the left or right does not need
    // further rows.
    if (read.top < image.top || read.bottom > image.bottom) return padding->value_or_period;
  }
  return 0;
}

// Describes the first read that would repeat pixels the image does not have, or returns an empty
// string when there is none. It works from the stage regions, so it has to be called once those
// are set.
std::string PeriodLongerThanImage(const Pipeline& pipeline) {
  for (const PipelineBuffer* buffer : pipeline.buffers()) {
    const PaddingParameter* padding = PeriodicPadding(buffer);
    if (padding == nullptr) continue;
    const base::ImageRegion& image = padding->padding_region;
    const int64_t period = padding->value_or_period;
    for (const base::ImageRegion& read : ReadRegions(buffer)) {
      const auto refuse = [&](const char* positions, int64_t first, int64_t last, int64_t lo, int64_t hi) {
        std::ostringstream text;
        text << "buffer " << buffer->name() << " is read at " << positions << " " << first << ".." << last
             << ", past its image's " << positions << " " << lo << ".." << hi << " (" << hi - lo + 1 << " "
             << positions << "), with periodic padding of period " << period << ", longer than the image: the "
             << positions << " it would repeat lie outside it";
        return text.str();
      };
      // A long period matters only where padding is really read. With an image of 10 columns and
      // period 16, a read at column -1 would repeat column 15, past the last column 9, while reads
      // within 0..9 are accepted.
      if (period > Width(image) && (read.left < image.left || read.right > image.right)) {
        return refuse("columns", read.left, read.right, image.left, image.right);
      }
      if (period > Height(image) && (read.top < image.top || read.bottom > image.bottom)) {
        return refuse("rows", read.top, read.bottom, image.top, image.bottom);
      }
    }
  }
  return "";
}

// The smallest region that holds both, gaps between them included. An invalid region counts as
// empty, so a loop can start with a default one; two invalid regions give an invalid one.
base::ImageRegion UnionRegions(const base::ImageRegion& a, const base::ImageRegion& b) {
  if (!a.IsValid()) return b;
  if (!b.IsValid()) return a;
  return base::ImageRegion(std::min(a.left, b.left), std::max(a.right, b.right), std::min(a.top, b.top),
                           std::max(a.bottom, b.bottom));
}

// Splits the entry at its colons and converts the two counts: out:4:2 gives prefix out, 4 columns
// and 2 rows. The result is written only on success and the error only on failure.
bool ParseSkipOutputPixels(const std::string& entry, SkipOutputPixels* result, std::string* error) {
  std::vector<std::string> tokens;
  size_t start = 0;
  // Empty pieces are kept, so a::3 yields three tokens and fails on its missing column count,
  // while an entry without a colon yields a single token.
  while (true) {
    const size_t colon = entry.find(':', start);
    tokens.push_back(entry.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  const auto fail = [&](const std::string& why) {
    *error = std::string("Invalid value '") + entry + "' for program property " + kSkipOutputPixelsOption + ": " + why;
    return false;
  };
  // A prefix containing a colon yields more than three tokens and is refused here.
  if (tokens.size() != 3) return fail("expected <buffer prefix>:<columns>:<rows>");
  if (tokens[0].empty()) return fail("empty buffer prefix");
  SkipOutputPixels parsed;
  parsed.prefix = tokens[0];
  if (!ParseCount(tokens[1], &parsed.columns)) return fail("columns must be a decimal count from 0 to 65535");
  if (!ParseCount(tokens[2], &parsed.rows)) return fail("rows must be a decimal count from 0 to 65535");
  *result = parsed;
  return true;
}

// Runs the propagation in reporting mode and returns the first problem, or an empty string. Only
// the places that look at refusal_ report; the other checks stay fatal. The pipeline's regions are
// overwritten by the run.
std::string ImageRegionCalculator::RegionsThatCannotBeCalculated() {
  std::string refusal;
  refusal_ = &refusal;
  PropagateRegions();
  // The pointer refers to a local string, so it has to be cleared before returning; it also puts
  // later runs back into fatal mode.
  refusal_ = nullptr;
  return refusal;
}

// Sets the regions of transfers and buffers, in an order that matters: transfers first, then the
// buffers they read, then the gather table, and last the walk backwards that needs them all.
void ImageRegionCalculator::PropagateRegions() {
  start_address_alignments_ = CollectStartAddressAlignments(pipeline_);
  dma_read_buffers_.clear();
  dma_written_buffers_.clear();
  gather_fifos_.clear();

  const base::ImageRegion invalid;
  // Regions only grow during the walk, because UpdateInputBuffer forms unions. Results of an
  // earlier run must be wiped or they would be merged into the new ones.
  for (PipelineStage* stage : pipeline_->stages()) stage->set_image_region(invalid);
  for (PipelineBuffer* buffer : pipeline_->buffers()) buffer->set_image_region(invalid);

  SetInitialDmaRegions();
  for (PipelineStage* stage : pipeline_->dma_stages()) PropagateFromDmaStage(stage);
  CollectGatherFifos();
  for (PipelineBuffer* buffer : dma_read_buffers_) {
    // A coordinate buffer has no region of its own to start from. It receives one in
    // VisitGatherData when the walk reaches the gathered data.
    if (buffer->HasDmaReader() && buffer->HasUniqueReader() && IsGatherCoordinateStage(buffer->GetUniqueReader())) {
      continue;
    }
    Visit(buffer);
    // The first problem ends the walk, so its text is not overwritten by a later one.
    if (refusal_ != nullptr && !refusal_->empty()) return;
  }
}

void ImageRegionCalculator::CalculateImageRegions() {
  PropagateRegions();
  // Buffers filled by DMA are fitted only now, when the demands of their readers have been merged.
  for (PipelineBuffer* buffer : dma_written_buffers_) ReconcileWrittenBuffer(buffer);

  for (PipelineBuffer* buffer : pipeline_->buffers()) {
    base::ImageRegion region = buffer->image_region();
    if (!region.IsValid()) continue;
    // Left and top move down to a multiple of 4 while right and bottom stay, so a region can only
    // grow. This precedes SetStageRegions, which derives stage regions from these values.
    region.left = RoundDown4(region.left);
    region.top = RoundDown4(region.top);
    buffer->set_image_region(region);
  }

  SetStageRegions();
  UpdateBufferPlaneRanges(pipeline_, options_.emulate_32bit_);

  for (PipelineStage* stage : pipeline_->dma_stages()) {
    if (!stage->IsInputDmaStage() || stage->dma_operation()->buffer == nullptr) continue;
    base::ImageRegion region = stage->image_region();
    // An input transfer starts on a whole traversal step. Only the top moves, so the region gains
    // rows and loses none.
    region.top = base::round_down_to_multiple(region.top, stage->GetTraversalStride().second, 0);
    stage->set_image_region(region);
  }
  VLOG(2) << "After image region calc: " << pipeline_->ToString();
}

// Gives a transfer the rectangle at its origin with the size of its buffer. With origin 6 and
// width 64 the columns are 4..69: the left edge is rounded down, the right edge stays at 6 + 64 -
// 1. Gather transfers are left out, since their regions follow from their buffers in
// SetStageRegions.
void ImageRegionCalculator::SetInitialDmaRegions() {
  for (PipelineStage* stage : pipeline_->dma_stages()) {
    const DmaOperation* operation = stage->dma_operation();
    if (operation->buffer == nullptr || IsGatherStage(stage)) continue;
    const int64_t x = operation->origin_x;
    const int64_t y = operation->origin_y;
    stage->set_image_region(base::ImageRegion(RoundDown4(x), x + operation->buffer->width_ - 1, RoundDown4(y),
                                              y + operation->buffer->height_ - 1));
  }
}

// Hands the region of a transfer to the buffers it reads and records them as starting points of
// the walk. One buffer takes the whole region. Several buffers of one name share it, either by the
// rows they declare or as vertical strips. A stage without input buffers only contributes its
// outputs to the written set.
void ImageRegionCalculator::PropagateFromDmaStage(PipelineStage* stage) {
  std::map<std::string, std::vector<PipelineBuffer*>> cluster_map;
  for (PipelineBuffer* buffer : stage->input_buffers()) cluster_map[buffer->name()].push_back(buffer);
  CHECK(cluster_map.size() <= 1) << "A DMA stage reads buffers of more than one name: " << stage->name();
  for (auto& cluster : cluster_map) {
    std::vector<PipelineBuffer*>& group = cluster.second;
    // Sharing by rows needs declared rows on every buffer of the group; if one lacks them, the
    // group is treated as clones.
    const bool row_parts = group.size() > 1 && std::all_of(group.begin(), group.end(), [](const PipelineBuffer* b) {
      return b->written_rows().IsValid();
    });
    if (group.size() == 1) {
      group[0]->set_image_region(stage->image_region());
    } else if (row_parts) {
      // Each writer of its declared rows computes those rows of the transfer, and the DMA channel
      // of its buffer moves them.
      for (PipelineBuffer* buffer : group) {
        base::ImageRegion region = stage->image_region();
        // With a transfer of rows 0..31 and declared rows 16..40 the buffer gets 16..31.
        region.top = std::max<int64_t>(region.top, buffer->written_rows().first);
        region.bottom = std::min<int64_t>(region.bottom, buffer->written_rows().last);
        CHECK(region.IsValid()) << "Rows " << buffer->written_rows().first << ".." << buffer->written_rows().last
                                << " of " << buffer->name() << " lie outside the transfer of " << stage->name()
                                << " " << stage->image_region();
        buffer->set_image_region(region);
      }
    } else {
      for (const PipelineBuffer* buffer : group) {
        CHECK(buffer->is_cloned()) << buffer->ToString();
        CHECK(buffer->kind() == PipelineBuffer::INPUT_OUTPUT || buffer->kind() == PipelineBuffer::ACCUMULATOR)
            << buffer->ToString();
      }
      const int num_splits = static_cast<int>(group.size());
      DmaOperation* operation = stage->dma_operation();
      const base::ImageRegion& region = stage->image_region();
      // A split width below 1 means that none has been chosen. The values computed here are stored
      // in the operation, so a later run reuses the same split.
      if (operation->split_width < 1) {
        CHECK(stage->dma_operation()->split_boundary == 0);
        const int64_t width = Width(region);
        // Rounds up so that the strips cover the full width: 100 columns for 3 clones give 34
        // each.
        const int64_t split_width = (width + num_splits - 1) / num_splits;
        CHECK(split_width > 0);
        const int split_boundary = ComputeSplitBoundary(region, num_splits, static_cast<int>(split_width),
                                                        options_.dma_transfer_region_width_words_);
        CHECK(split_boundary > 0);
        operation->split_width = static_cast<int32_t>(split_width);
        operation->split_boundary = split_boundary;
      } else {
        // Width and boundary are set together, so a given width without a boundary is an error.
        CHECK(stage->dma_operation()->split_boundary > 0);
      }
      const std::vector<base::ImageRegion> strips =
          SplitImageRegionVertically(region, num_splits, operation->split_width, operation->split_boundary, true);
      for (size_t i = 0; i < group.size(); ++i) {
        // Strips are matched to clones by position, and the checked access stops if there are
        // fewer strips than clones.
        const base::ImageRegion& image_region = strips.at(i);
        CHECK(image_region.IsValid());
        group[i]->set_image_region(image_region);
      }
    }
    // The walk in PropagateRegions visits the buffers in this order.
    dma_read_buffers_.insert(dma_read_buffers_.end(), group.begin(), group.end());
  }
  CHECK(cluster_map.size() <= 1);
  for (PipelineBuffer* buffer : stage->output_buffers()) dma_written_buffers_.insert(buffer);
}

void ImageRegionCalculator::CollectGatherFifos() {
  for (PipelineStage* stage : pipeline_->dma_stages()) {
    CHECK(stage->IsDmaStage());
    const DmaOperation* operation = stage->dma_operation();
    if (!operation->gather_mode) continue;
    // The first stage seen with an id creates the entry and the second completes it, so the order
    // of the two sides does not matter. The block size comes from the data side.
    GatherFifo& fifo = gather_fifos_[operation->gather_channel_info.fifo_id];
    if (operation->gather_channel_info.type == GatherChannelInfo::kGatherCoordinate) {
      CHECK(stage->input_buffers().size() == 1) << "Coordinate Stage Should only have one input buffer!";
      fifo.coordinate_buffer = stage->input_buffers()[0];
    } else {
      CHECK(stage->output_buffers().size() == 1) << "Data Stage Should only have one output buffer!";
      fifo.data_buffer = stage->output_buffers()[0];
      fifo.block_width = operation->gather_channel_info.block_width;
      fifo.block_height = operation->gather_channel_info.block_height;
    }
  }
}

// Fits the demanded region of a buffer to what its transfer delivers. Where they overlap, the
// demand is cut to the transfer. Where they do not, the buffer moves to the nearest edge, so that
// it still lies inside the transferred pixels.
void ImageRegionCalculator::ReconcileWrittenBuffer(PipelineBuffer* buffer) {
  PipelineStage* stage = buffer->GetUniqueWriter();
  CHECK(stage->IsDmaStage());
  // Gather transfers work the other way round and take their region from the buffer.
  if (stage->dma_operation()->gather_mode) return;
  const base::ImageRegion& stage_image_region = stage->image_region();
  const base::ImageRegion buffer_image_region = buffer->image_region();
  // No reader asked for anything, so the buffer holds the whole transfer.
  if (!buffer_image_region.IsValid()) {
    buffer->set_image_region(stage_image_region);
    return;
  }
  CHECK(stage_image_region.IsValid()) << "Invlaid stage image region. "
                                      << "buffer: " << buffer->ToString() << ", writer " << stage->ToString();
  base::ImageRegion moved;
  if (buffer_image_region.DoesIntersect(stage_image_region)) {
    moved = buffer_image_region.Intersection(stage_image_region);
  } else if (IsLeftOf(buffer_image_region, stage_image_region)) {
    // A demand for columns -20..-11 against a transfer of 0..63 becomes 0..9. The helper leaves
    // the rows empty, so the transfer's rows are filled in below.
    moved = FlushLeft(Width(buffer_image_region), stage_image_region);
    moved.top = stage_image_region.top;
    moved.bottom = stage_image_region.bottom;
  } else if (IsRightOf(buffer_image_region, stage_image_region)) {
    moved = FlushRight(Width(buffer_image_region), stage_image_region);
    // Flush right, a width of 10 in 0..63 starts at 54 and is rounded down to 52, so the buffer
    // may become up to three columns wider.
    moved.left = RoundDown4(moved.left);
    moved.top = stage_image_region.top;
    moved.bottom = stage_image_region.bottom;
  } else {
    // The columns overlap, so the buffer lies wholly above or below the transfer: its rows move
    // flush to the transfer's top or bottom and it takes the transfer's columns.
    const int64_t height = Height(buffer_image_region);
    if (IsAbove(buffer_image_region, stage_image_region)) {
      moved = FlushTop(height, stage_image_region);
    } else {
      moved = FlushBottom(height, stage_image_region);
      moved.top = RoundDown4(moved.top);
    }
    moved.left = stage_image_region.left;
    moved.right = stage_image_region.right;
  }
  VLOG(1) << "Move buffer " << buffer->name() << " from " << buffer_image_region << " to " << moved;
  buffer->set_image_region(moved);
}

// Applies the alignment collected for the stage. The start is moved first because that changes the
// size which is then rounded up. Stages without an entry and invalid regions pass through
// unchanged.
base::ImageRegion ImageRegionCalculator::AlignedStageRegion(const PipelineStage* stage,
                                                            const base::ImageRegion& region) const {
  // The map is keyed by non-const pointers. The cast serves the lookup only, and the stage is not
  // modified.
  const auto alignment = start_address_alignments_.find(const_cast<PipelineStage*>(stage));
  if (alignment == start_address_alignments_.end() || !region.IsValid()) return region;
  return RoundUpRegionSize(alignment->second, AlignRegionStart(alignment->second, region));
}

// Derives the final stage regions from the buffer regions, so it must run after those have been
// reconciled and rounded.
void ImageRegionCalculator::SetStageRegions() {
  for (PipelineStage* stage : pipeline_->stages()) {
    if (stage->IsComputeStage()) {
      base::ImageRegion region;
      // For global reductions the executed region follows from what the stage reads, not from what
      // it writes; the inputs are therefore mapped back to execution coordinates and united.
      if (HasGlobalReductions(stage)) {
        for (PipelineBuffer* input : stage->input_buffers()) {
          if (!input->image_region().IsValid()) continue;
          region = UnionRegions(
              region, input->GetReaderProgramBuffer(stage)->MapBufferToExecutionRegion(input->image_region()));
        }
      } else {
        // One execution region has to serve all outputs, so it is the union of what each valid one
        // needs.
        for (PipelineBuffer* output : stage->output_buffers()) {
          if (!output->image_region().IsValid()) continue;
          region = UnionRegions(region, StageRegionForOutput(stage, output));
        }
      }
      stage->set_image_region(AlignedStageRegion(stage, region));
      continue;
    }
    if (stage->dma_operation()->buffer == nullptr) continue;
    // Gather stages were passed over in SetInitialDmaRegions and get the region of their single
    // buffer here, which the check at the end of the loop needs to be valid.
    if (IsGatherCoordinateStage(stage)) {
      CHECK(stage->input_buffers().size() == 1) << "Coordinates Stage Should only have one input buffer!";
      stage->set_image_region(stage->input_buffers()[0]->image_region());
    } else if (IsGatherDataStage(stage)) {
      CHECK(stage->output_buffers().size() == 1) << "Data Stage Should only have one output buffer!";
      stage->set_image_region(stage->output_buffers()[0]->image_region());
    }
    CHECK(stage->image_region().IsValid()) << stage->ToString();
  }
}

// Walks from a buffer to the inputs of its writing stage and on to the transfers. An input is
// visited again for every path that leads to it, each time after its region has been widened, so
// the demands of all its consumers reach the stages before it.
void ImageRegionCalculator::Visit(PipelineBuffer* buffer) {
  VLOG(3) << "Visit buffer " << buffer->ToString();
  PipelineStage* writer = buffer->GetUniqueWriter();
  if (writer->IsComputeStage()) {
    for (PipelineBuffer* input : writer->dependencies().GetInputBuffers(buffer)) {
      // A stage may read its own output; following that edge would recurse without end.
      if (input == buffer || !IsImageBuffer(input)) continue;
      UpdateInputBuffer(buffer, input);
      if (refusal_ != nullptr && !refusal_->empty()) return;
      Visit(input);
      if (refusal_ != nullptr && !refusal_->empty()) return;
    }
  } else {
    VisitGatherData(buffer);
  }
}

// Widens the region of `input` by what the stage must read of it to produce the region of
// `output`: output region to execution region, then to the pixels read, then adjusted for padding.
void ImageRegionCalculator::UpdateInputBuffer(PipelineBuffer* output, PipelineBuffer* input) {
  PipelineStage* stage = nullptr;
  // The first writer that also reads this input supplies the mapping between the two buffers.
  for (PipelineStage* writer : output->writers()) {
    if (writer->HasInputBuffer(input)) {
      stage = writer;
      break;
    }
  }
  if (stage == nullptr) LOG(FATAL) << "Unreachable code ";
  CHECK(stage->IsComputeStage());
  const base::ImageRegion stage_region = AlignedStageRegion(stage, StageRegionForOutput(stage, output));
  // A valid output that maps to an invalid stage region is smaller than one write of the stage. In
  // reporting mode this becomes a message, and the input is left untouched.
  if (refusal_ != nullptr && output->image_region().IsValid() && !stage_region.IsValid()) {
    std::ostringstream text;
    text << "buffer " << output->name() << " of region " << output->image_region() << " is smaller than what stage "
         << stage->name() << " writes of it at a time: the stage's region for it would be " << stage_region;
    *refusal_ = text.str();
    return;
  }
  const InputOutputBuffer* program_buffer = input->GetReaderProgramBuffer(stage);
  base::ImageRegion input_region = program_buffer->MapExecutionToBufferRegion(stage_region);
  // Fractional access gets a margin. For columns 6..21, left becomes 4 and right grows by 20 - 2
  // to 39. The width always grows by exactly 20, whatever the rounding took on the left.
  if (program_buffer->IsFractional()) {
    const int64_t left = RoundDown4(input_region.left);
    input_region.right += 16 + 4 - (input_region.left - left);
    input_region.left = left;
  }

  const PaddingParameter& buffer_padding = input->padding();
  if (buffer_padding.method != PADDING_NO_PAD) {
    const base::ImageRegion& padding_region = buffer_padding.padding_region;
    // Keeps the read as it was before clipping, since the padded positions lie outside the image
    // and would otherwise be lost.
    const base::ImageRegion read = input_region;
    bool gathered = false;
    if (padding_region.IsValid() && input->HasDmaWriter() && IsGatherDataStage(input->GetUniqueWriter())) {
      LOG(WARNING) << "Gathered Input Buffer " << input->ToString() << " is enabled with padding, padding will be ignored!";
      gathered = true;
    }
    // Without a usable padding region there is nothing to clip to. A buffer loaded by DMA keeps
    // its full read region; for other buffers this is an error, reported or fatal depending on the
    // mode.
    if (!padding_region.IsValid() || gathered) {
      if (!IsDmaInputBuffer(input)) {
        const std::string problem =
            "Padding on non-DMA input buffer " + input->name() + " does not have a valid padding region.";
        if (refusal_ == nullptr) LOG(FATAL) << "Check failed: IsDmaInputBuffer(input) " << problem;
        *refusal_ = problem;
        return;
      }
    } else if (input_region.DoesIntersect(padding_region)) {
      // Pixels beyond the padding region are produced by padding, so the buffer need not hold
      // them.
      input_region = input_region.Intersection(padding_region);
    } else {
      // The read lies wholly outside the image and reads only padding. Along each axis on which it
      // misses the padding region it moves flush to the nearest edge, keeping its size (at most
      // the region's); along an axis on which the two overlap it stays.
      if (IsLeftOf(read, padding_region) || IsRightOf(read, padding_region)) {
        // A read of columns 70..85 against an image of 0..63 moves to 48..63.
        const base::ImageRegion columns = IsLeftOf(read, padding_region) ? FlushLeft(Width(read), padding_region)
                                                                         : FlushRight(Width(read), padding_region);
        input_region.left = columns.left;
        input_region.right = columns.right;
      }
      if (IsAbove(read, padding_region) || IsBelow(read, padding_region)) {
        const base::ImageRegion rows = IsAbove(read, padding_region) ? FlushTop(Height(read), padding_region)
                                                                     : FlushBottom(Height(read), padding_region);
        input_region.top = rows.top;
        input_region.bottom = rows.bottom;
      }
    }
    if (!gathered && buffer_padding.method == PADDING_PERIODIC && buffer_padding.value_or_period > 0 &&
        padding_region.IsValid()) {
      // The line buffer pads from the image region it holds: it must also hold what the padding
      // repeats, which may lie outside what the read takes of the image itself.
      input_region = UnionRegions(input_region, PeriodicReadRegion(read, buffer_padding));
    }
    if (!gathered && buffer_padding.method == PADDING_REPEAT_IMAGE && padding_region.IsValid()) {
      // Takes in the far side of the image. For an image of 0..63, a read of -4..11 is clipped to
      // 0..11, but positions -4..-1 repeat columns 60..63, so the union becomes the full 0..63.
      input_region = UnionRegions(input_region, RepeatImageReadRegion(read, padding_region));
    }
  } else {
    // An unpadded buffer must not carry a padding region: a message in reporting mode, a failed
    // check otherwise.
    if (refusal_ != nullptr && buffer_padding.padding_region.IsValid()) {
      std::ostringstream text;
      text << "buffer " << input->name() << " is not padded but has the padding region "
           << buffer_padding.padding_region;
      *refusal_ = text.str();
      return;
    }
    CHECK(!buffer_padding.padding_region.IsValid());
  }
  VLOG(3) << "  Update input buffer " << input->name() << ", from " << output->name() << ", image region "
          << input_region;
  // A union, not an assignment, so that what other consumers already asked for is kept.
  input->set_image_region(UnionRegions(input->image_region(), input_region));
}

// Maps an output's region to the execution region of the stage, after removing pixels that the
// program's skip option says it need not write.
base::ImageRegion ImageRegionCalculator::StageRegionForOutput(const PipelineStage* stage,
                                                              const PipelineBuffer* output) const {
  base::ImageRegion output_region = output->image_region();
  const ProgramProperties& properties = stage->program()->properties();
  if (properties.HasStringProperty(kSkipOutputPixelsOption)) {
    for (const std::string& entry : properties.GetStringProperty(kSkipOutputPixelsOption)) {
      SkipOutputPixels skip;
      std::string error;
      // Open: a client's bad entry stops here; the host API should refuse it first.
      CHECK(ParseSkipOutputPixels(entry, &skip, &error)) << error;
      // The entry applies to every output whose name starts with the prefix. Several matching
      // entries are applied one after another and add up.
      if (output->name().compare(0, skip.prefix.size(), skip.prefix) != 0) continue;
      // Skipping trims only the margin at negative coordinates: a left edge of -8 with 4 columns
      // becomes -4. The check stops a count that would carry the edge past 0 into the image.
      if (output_region.left < 0) {
        output_region.left += skip.columns;
        CHECK(output_region.left <= 0);
      }
      if (output_region.top < 0) {
        output_region.top += skip.rows;
        CHECK(output_region.top <= 0);
      }
    }
  }
  return output->GetWriterProgramBuffer(stage)->MapBufferToExecutionRegionByWriteOffsets(output_region);
}

// Carries the walk across a gather. The region of the gathered data tells how many blocks are
// fetched, which gives the region of the coordinate buffer, and the walk goes on from there
// through the coordinate kernel. Other buffers written by DMA end the walk.
void ImageRegionCalculator::VisitGatherData(PipelineBuffer* buffer) {
  if (!buffer->HasDmaWriter()) return;
  PipelineStage* writer = buffer->GetUniqueWriter();
  if (!IsGatherDataStage(writer)) return;
  CHECK(writer->IsInputDmaStage());
  const DmaOperation* dma_op = writer->dma_operation();
  CHECK(dma_op->gather_mode);
  const auto fifo = gather_fifos_.find(dma_op->gather_channel_info.fifo_id);
  // The table entry may have been created by the data side alone, so the coordinate buffer is
  // checked as well.
  CHECK(fifo != gather_fifos_.end() && fifo->second.coordinate_buffer != nullptr)
      << "No coordinate stage for gather fifo " << dma_op->gather_channel_info.fifo_id;
  const GatherFifo& gather = fifo->second;
  CHECK(gather.block_width > 0 && gather.block_height > 0)
      << "Gather block of " << writer->ToString() << " must have a positive size";
  const base::ImageRegion& data = buffer->image_region();
  // Both divisions round up. Each block takes one column and four rows of coordinates: data of 64
  // x 32 pixels in blocks of 16 x 16 needs 4 columns and 4 * 2 = 8 rows.
  const int64_t columns = (Width(data) + gather.block_width - 1) / gather.block_width;
  const int64_t rows = 4 * ((data.bottom - data.top + 1 + gather.block_height - 1) / gather.block_height);
  // Replaces the region instead of uniting it. The data region only grows during the walk, so a
  // later visit covers the earlier one.
  gather.coordinate_buffer->set_image_region(
      base::ImageRegion(data.left, data.left + columns - 1, data.top, data.top + rows - 1));
  Visit(gather.coordinate_buffer);
}

// Regions first, then the boundary matcher, which works on the regions just set.
void CalculatePipelineShape(Pipeline* pipeline, const translation::TranslatorOptions& options) {
  VLOG(1) << "Calcuating pipeline shape";
  ImageRegionCalculator(pipeline, options).CalculateImageRegions();
  AccessBoundaryMatcher(pipeline, options.match_boundaries_, options.allow_shifted_dma_stages_,
                        options.cover_input_regions_)
      .Transform();
}

// Calculates the shape and then shifts the stage starts so that they have the same remainder by
// the traversal stride as in the reference shape.
void CalculatePipelineShape(Pipeline* pipeline, const translation::TranslatorOptions& options,
                            const PipelineShape& reference) {
  VLOG(1) << "Calcuating pipeline shape";
  ImageRegionCalculator(pipeline, options).CalculateImageRegions();
  VLOG(2) << "Original shape: " << reference;
  for (PipelineStage* stage : pipeline->stages()) {
    if (HasSelfReadPaddedOutput(stage)) continue;
    const auto entry = reference.stage_shape_map().find(stage->stage_id());
    // The reference must know every stage that is not skipped above, so it has to come from a
    // pipeline with the same stage ids.
    CHECK(entry != reference.stage_shape_map().end()) << "The reference shape has no region for " << stage->name();
    const base::ImageRegion& reference_region = entry->second;
    const std::pair<int32_t, int32_t> stride = stage->GetTraversalStride();
    base::ImageRegion region = stage->image_region();
    if (stage->IsComputeStage()) {
      // With a stride of 16 and a reference left edge of 20, the remainder is 4, and a left edge
      // of 35 moves down to 20. The right edge stays, so the region grows by less than one stride.
      // DMA stages keep their columns.
      region.left = base::round_down_to_multiple(
          region.left, stride.first, base::remainder_round_minus_inf(reference_region.left, int64_t{stride.first}));
    }
    // The same alignment for rows, applied to compute and DMA stages alike.
    region.top = base::round_down_to_multiple(
        region.top, stride.second, base::remainder_round_minus_inf(reference_region.top, int64_t{stride.second}));
    stage->set_image_region(region);
  }
  // The flag that the other overload takes from match_boundaries_ is fixed to false here, after
  // the starts have been aligned with the reference.
  AccessBoundaryMatcher(pipeline, false, options.allow_shifted_dma_stages_, options.cover_input_regions_).Transform();
}

}  // namespace mapping
