/*
 * Works out what a DMA stage moves and how: its sheet size, the region of each buffer's channel
 * and the split of a channel's origin. It also turns the padding of graph nodes into buffer
 * padding and spreads line-buffer consumers over chained pairs. Region edges are inclusive, so a
 * far edge is start plus size minus one. Nothing is kept between calls: the functions read the
 * stage and its DmaOperation and hand results back by value or through pointers. Broken
 * preconditions stop the process, whereas RowWriterRefusal returns its reason as text, which
 * GetDmaChannelRegions then turns into a stop.
 */
#include "ipu/host_api/dma_stage_utils.h"

#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "base/logging.h"
#include "base/math_helpers.h"
#include "base/string_helpers.h"
#include "ipu/compiler/representation/pipeline_utils.h"
#include "ipu/hal/mipi_parameter_values_calculator.h"
#include "ipu/host_api/api_common.h"
#include "ipu/host_api/graph.h"

namespace {

constexpr char kSplitOne[] = ".splitted_one";
constexpr char kSplitTwo[] = ".splitted_two";

// An int64 shape coordinate as the int32 of an offset; one that does not fit stops.
int32_t ToOffset(int64_t value) {
  // Both bounds are inclusive: 2147483647 passes, while 2147483648 stops here instead of turning
  // negative in the cast.
  CHECK(value >= std::numeric_limits<int32_t>::min() && value <= std::numeric_limits<int32_t>::max())
      << "offset " << value << " does not fit 32 bits";
  return static_cast<int32_t>(value);
}

// a + b - 1, the last of `b` values from `a`; one outside int64 stops.
int64_t LastOf(int64_t a, int64_t b) {
  // LastOf(5, 10) is 14. A size of 0 is let through and gives a - 1, an edge before the start,
  // which describes an empty range.
  int64_t result = 0;
  CHECK(!__builtin_add_overflow(a, b - 1, &result) && b > std::numeric_limits<int64_t>::min())
      << "region from " << a << " of size " << b << " does not fit 64 bits";
  return result;
}

}  // namespace

int32_t GetDmaStripeHeight(const PipelineStage* stage) {
  const DmaOperation* operation = stage->dma_operation();
  if (operation->gather_mode) return operation->gather_channel_info.block_height;
  // Zero stands for "not set", so an explicit height of 0 cannot be asked for: it falls through to
  // the stride.
  if (operation->dma_stripe_height != 0) return operation->dma_stripe_height;
  return stage->GetTraversalStride().second;
}

void GetDmaSheetDimensions(const PipelineStage* stage, int32_t mipi_mode, const std::pair<int32_t, int32_t>& default_sheet,
                           std::pair<int32_t, int32_t>* sheet_dimensions) {
  CHECK(sheet_dimensions != nullptr);
  CHECK(stage->IsDmaStage());
  const DmaOperation* operation = stage->dma_operation();
  // MIPI stages leave early, so neither the default sheet nor the shrinking further down touches
  // their 4-row segments.
  if (stage->IsMipiDmaStage()) {
    CHECK(operation->ipu_buffer != nullptr) << "MIPI DMA stage " << operation->name << " has no IPU-side description";
    // The calculator gets the full mode, but the segment width is asked for with a yes/no flag, so
    // modes 1 and 2 take the same branch there.
    const MipiParameterValuesCalculator calculator(*operation->ipu_buffer, mipi_mode);
    *sheet_dimensions = {calculator.GetSegmentWidth(mipi_mode != 0), 4};
    return;
  }
  *sheet_dimensions = operation->gather_mode ? std::make_pair(operation->gather_channel_info.block_width,
                                                              operation->gather_channel_info.block_height)
                                             : default_sheet;
  // An input stage is recognised by its buffers: it reads none and writes at least one. A stage
  // with neither keeps the sheet chosen above.
  if (stage->input_buffers().empty() && !stage->output_buffers().empty()) {
    const base::ImageRegion& region = stage->output_buffers()[0]->image_region();
    // LastOf(right, 2) is right + 1 with an overflow check, so the difference is a pixel count.
    // Columns 3..8 give 9 - 3 = 6, rounded down to 4.
    const int64_t width = base::round_down_to_multiple(LastOf(region.right, 2) - region.left, 4, 0);
    // The lower bound is applied last and therefore wins: width 2 rounds to 0 and becomes 4, width
    // 40 under a 16-wide sheet becomes 16. The result lies between 4 and the larger of 4 and the
    // int32 sheet width, so the cast below loses nothing.
    const int64_t shrunk = std::max<int64_t>(std::min<int64_t>(width, sheet_dimensions->first), 4);
    sheet_dimensions->first = static_cast<int32_t>(shrunk);
    VLOG(1) << "Shrinking sheet width to " << sheet_dimensions->first;
  }
}

std::map<PipelineBuffer*, base::ImageRegion> GetDmaChannelRegions(const PipelineStage* stage) {
  CHECK(stage->IsDmaStage());
  const DmaOperation* operation = stage->dma_operation();
  CHECK(operation->buffer != nullptr) << "DMA stage " << operation->name << " has no buffer description";
  // Only the near edges are aligned; the far ones are counted from the unrounded origin. Origin 5
  // with width 10 covers 4..14, not 4..13, so no requested pixel is lost.
  const base::ImageRegion transfer(base::round_down_to_multiple(operation->origin_x, 4, 0),
                                   LastOf(operation->origin_x, operation->buffer->width_),
                                   base::round_down_to_multiple(operation->origin_y, 4, 0),
                                   LastOf(operation->origin_y, operation->buffer->height_));
  std::map<PipelineBuffer*, base::ImageRegion> regions;
  base::ImageRegion box;
  // The first region replaces the box whole, because a default box is not valid and its edges must
  // not take part in the minimum and maximum.
  auto extend_box = [&box](const base::ImageRegion& region) {
    if (!box.IsValid()) {
      box = region;
      return;
    }
    box.left = std::min(box.left, region.left);
    box.right = std::max(box.right, region.right);
    box.top = std::min(box.top, region.top);
    box.bottom = std::max(box.bottom, region.bottom);
  };
  const std::vector<PipelineBuffer*>& inputs = stage->input_buffers();
  if (IsSplitByRows(stage)) {
    // Several writers of their own rows of one output: each buffer's channel moves its rows; the
    // writer of the first rows may start ahead of them (a program shifted to cover its window), as
    // a lone writer does, and its channel then starts there too.
    const std::string refusal = RowWriterRefusal(stage);
    CHECK(refusal.empty()) << refusal;
    for (PipelineBuffer* input : inputs) {
      base::ImageRegion channel_region = input->image_region().Intersection(transfer);
      const base::ImageRegion& writer_region = input->GetUniqueWriter()->image_region();
      // Near edges move by the distance between the writer's start and its buffer's start, far
      // edges stay. With buffer rows 0..15 and a writer over -4..15, top becomes -4 and bottom
      // stays 15.
      channel_region.left += writer_region.left - input->image_region().left;
      channel_region.top += writer_region.top - input->image_region().top;
      // Rows wholly outside the transfer leave an empty intersection and stop here.
      CHECK(channel_region.IsValid());
      regions[input] = channel_region;
    }
    // These regions already follow each writer, so they must skip the common shift to the stage
    // region at the end.
    return regions;
  }
  if (!inputs.empty()) {
    // A lone input takes the whole transfer, which is why the split settings are required just for
    // two or more.
    std::vector<base::ImageRegion> strips{transfer};
    if (inputs.size() > 1) {
      CHECK(operation->split_width > 0);
      CHECK(operation->split_boundary > 0);
      // Strip i goes to input i, so the order of the stage's input buffers decides which part of
      // the image each one carries.
      strips = mapping::SplitImageRegionVertically(transfer, static_cast<int>(inputs.size()), operation->split_width,
                                                   operation->split_boundary, true);
    }
    for (size_t i = 0; i < inputs.size(); ++i) {
      const base::ImageRegion& channel_region = strips[i];
      // Compared before the shift below, while the strip is still in the buffer's own coordinates.
      CHECK(inputs[i]->image_region().DoesInclude(channel_region))
          << "Buffer region: " << inputs[i]->image_region() << ", channel region: " << channel_region;
      regions[inputs[i]] = channel_region;
      extend_box(channel_region);
    }
  } else {
    for (PipelineBuffer* output : stage->output_buffers()) {
      const base::ImageRegion& region = output->image_region();
      base::ImageRegion widened = region;
      // Columns 0..9 count 10, round up to 12 and end at 11. The intersection then trims whatever
      // the transfer does not reach.
      widened.right = LastOf(region.left, base::round_up_to_multiple(LastOf(region.right, 2) - region.left, 4, 0));
      regions[output] = widened.Intersection(transfer);
      // The box takes the buffer region as it is, not the trimmed one: the offset has to be
      // measured from where the buffers start, even if the transfer cuts that part away.
      extend_box(region);
    }
  }
  const base::ImageRegion& stage_region = stage->image_region();
  // One offset serves all channels, which keeps strips in step with each other. With the box
  // starting at 4 and the stage at 6, each left edge moves by 2 while right edges stay put.
  for (auto& entry : regions) {
    base::ImageRegion& channel_region = entry.second;
    channel_region.left += stage_region.left - box.left;
    channel_region.top += stage_region.top - box.top;
    // Catches both an empty intersection from above and a near edge pushed past its far edge by
    // the shift.
    CHECK(channel_region.IsValid());
  }
  return regions;
}

std::string SharedRowChannelRefusal(const std::string& stage, int32_t channel_id) {
  return "DMA stage " + stage + " moves the rows of several writers on channel " + std::to_string(channel_id) +
         ", which stripes cannot patch";
}

std::string RowWriterRefusal(const PipelineStage* stage) {
  if (!IsSplitByRows(stage)) return "";
  const DmaOperation* operation = stage->dma_operation();
  const std::vector<PipelineBuffer*>& inputs = stage->input_buffers();
  // Rounded the same way as the transfer region in GetDmaChannelRegions, so both agree on which
  // rows come first.
  const int64_t transfer_top = base::round_down_to_multiple(operation->origin_y, 4, 0);
  const int64_t last = LastOf(operation->origin_y, operation->buffer->height_);
  for (const PipelineBuffer* input : inputs) {
    const base::ImageRegion& region = input->image_region();
    const PipelineStage* writer = input->GetUniqueWriter();
    const base::ImageRegion& writer_region = writer->image_region();
    const int64_t stride = writer->GetTraversalStride().second;
    // With the transfer starting at row 0, a writer over -4..15 for rows 0..15 passes, but one
    // over 12..31 for rows 16..31 does not: its extra rows belong to another channel.
    const bool starts_early = writer_region.top < region.top && region.top <= transfer_top;
    // A stride of 0 or less is tested first because the remainder would divide by it. In steps of
    // 16, 8 rows fail, yet 20 rows ending at 67 pass when the transfer's last row is 63.
    const bool whole_steps = stride <= 0 || (region.bottom - region.top + 1) % stride == 0 || region.bottom >= last;
    if (whole_steps && writer_region.bottom == region.bottom && (writer_region.top == region.top || starts_early)) {
      continue;
    }
    // The first offending writer in input order is reported and ends the search.
    std::ostringstream os;
    os << "stage " << writer->name() << " writes rows " << region.top << ".." << region.bottom << " of "
       << input->name() << " but runs over " << writer_region << " in steps of " << stride
       << " rows: a stage writing its own rows of an output must run over just those rows, in whole steps "
       << "(the last rows of the transfer excepted), and only the first rows' writer may read a window reaching "
       << "above them";
    return os.str();
  }
  return "";
}

void SplitDmaChannelOrigin(const base::ImageRegion& channel_region, const UlxShape& shape,
                           std::pair<int32_t, int32_t>* linebuffer_offset, std::pair<int32_t, int32_t>* image_offset) {
  // On each axis the two offsets add up to the region's origin: left 4 with minimum -3 gives line
  // buffer -3 and image 7. The work is done in 64 bits so that ToOffset can judge the final
  // values.
  int64_t linebuffer_x = 0, linebuffer_y = 0;
  int64_t image_x = channel_region.left, image_y = channel_region.top;
  if (shape.dimensions >= 1) {
    image_x -= shape.dim[0].min;
    linebuffer_x += shape.dim[0].min;
  }
  if (shape.dimensions >= 2) {
    image_y -= shape.dim[1].min;
    linebuffer_y += shape.dim[1].min;
  }
  *linebuffer_offset = {ToOffset(linebuffer_x), ToOffset(linebuffer_y)};
  *image_offset = {ToOffset(image_x), ToOffset(image_y)};
}

PaddingParameter GetNodePaddingParameter(const UlxNode& node) {
  // Internal nodes pass without a direction test; a transfer node has to be a read.
  if (node.IsTransferNode()) CHECK(UlxNode::kTransferRead == node.transfer_type());
  PaddingParameter padding;
  // Methods 0 and 2 are fixed forms of 1 and 3: constant 0 and period 1, whatever value or period
  // the node carries. One field holds either number, so it must be read together with the method.
  switch (node.padding_method_) {
    case 0:
      padding.method = PADDING_CONSTANT;
      padding.value_or_period = 0;
      break;
    case 1:
      padding.method = PADDING_CONSTANT;
      padding.value_or_period = node.padding_value_;
      break;
    case 2:
      padding.method = PADDING_PERIODIC;
      padding.value_or_period = 1;
      break;
    case 3:
      padding.method = PADDING_PERIODIC;
      padding.value_or_period = node.padding_period_;
      break;
    default:
      LOG(FATAL) << "Unreachable code ";
  }
  const UlxShape& shape = node.type_.shape;
  is_shape_valid(shape, ULX_MAX_SIZE);
  // Extents are uint64 from the caller; the region's right edge is computed with overflow checks.
  auto last = [](const UlxDimension& dim) {
    int64_t result = 0;
    // The extent is compared first, so the cast runs on values that fit. Extent 10 from -2 ends at
    // 7, and extent 0 ends one before its start.
    CHECK(dim.extent <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) &&
          !__builtin_add_overflow(dim.min, static_cast<int64_t>(dim.extent) - 1, &result))
        << "padding region of extent " << dim.extent << " from " << dim.min << " does not fit 64 bits";
    return result;
  };
  padding.padding_region = base::ImageRegion(shape.dim[0].min, last(shape.dim[0]), shape.dim[1].min, last(shape.dim[1]));
  return padding;
}

bool ApplyNodePaddingToPipeline(const UlxGraph& graph, Pipeline* pipeline, std::string* error) {
  for (PipelineBuffer* buffer : pipeline->buffers()) {
    // Fresh for each buffer and set even when no node matches, so padding left from earlier is
    // cleared.
    PaddingParameter padding;
    // Relies on the numeric order of the kinds: those above ACCUMULATOR, such as LUT, get default
    // padding even if a node has their name.
    if (buffer->kind() <= PipelineBuffer::ACCUMULATOR) {
      const PipelineStage* writer = buffer->GetUniqueWriter();
      if (writer != nullptr && writer->IsDmaStage()) {
        const UlxNode* found = nullptr;
        // Matched on parameter name and direction together, since a write node may carry the same
        // name. The first match wins.
        for (const auto& entry : graph.transfer_nodes()) {
          if (entry.first->transfer_type() == UlxNode::kTransferRead && entry.second.parameter_name == buffer->name()) {
            found = entry.first;
            break;
          }
        }
        // A buffer loaded by DMA must have its node, whereas an internal buffer without one just
        // keeps default padding.
        if (found == nullptr) LOG(FATAL) << "Unreachable code " << "Cannot find transfer node for buffer " << buffer->name();
        padding = GetNodePaddingParameter(*found);
      } else {
        const auto it = graph.internal_nodes().find(StripSplitSuffix(buffer->name()));
        if (it != graph.internal_nodes().end()) {
          CHECK(it->second->kind() == UlxNode::kInternal);
          padding = GetNodePaddingParameter(*it->second);
          VLOG(1) << "Find padding parameter in Ulxnode for buffer " << buffer->name() << ": " << padding;
        }
      }
    }
    buffer->SetPadding(padding);
  }
  // Must follow the loop, as SetPadding there would overwrite the overrides.
  return mapping::ApplyPaddingMethodOverrides(pipeline, error);
}

std::string StripSplitSuffix(const std::string& buffer_name) {
  // At most one suffix comes off: "a.splitted_one.splitted_two" becomes "a.splitted_one".
  if (base::ends_with(buffer_name, kSplitOne)) return strip_suffix(buffer_name, kSplitOne);
  if (base::ends_with(buffer_name, kSplitTwo)) return strip_suffix(buffer_name, kSplitTwo);
  return buffer_name;
}

LinebufferAddress BufferLinebufferAddress(const PipelineBuffer* buffer) {
  LinebufferAddress address;
  // Assigns just the base-class part; the mapping's own fields are copied one by one below.
  static_cast<AbstractAddressing&>(address) = buffer->GetAbstractAddressing();
  const LinebufferAccess& access = buffer->preferred_mapping().address;
  address.pool_id = access.pool_id;
  address.lb_id = access.lb_id;
  address.ptr_id = access.ptr_id;
  address.slice_id_width = access.slice_id_width;
  address.slice_id_lsb = access.slice_id_lsb;
  return address;
}

void ChainOversizedLinebuffers(const LbpDescription& lbp_desc, LinebufferConfigMap* linebuffer_config_map) {
  // New entries wait here until the loop ends. Inserted at once, key lb_id + 1 would be visited
  // next, and an excess still above the limit would fail the even check.
  std::vector<std::pair<std::pair<int32_t, int32_t>, LinebufferConfig>> chained;
  for (auto& entry : *linebuffer_config_map) {
    LinebufferConfig& config = entry.second;
    if (config.num_consumers <= lbp_desc.max_num_line_buffer_consumers) continue;
    const int32_t lb_id = entry.first.second;
    CHECK(lb_id % 2 == 0);
    const int32_t chained_lb_id = lb_id + 1;
    CHECK(chained_lb_id < lbp_desc.max_num_line_buffers);
    CHECK(!config.enable_chaining);
    // Copied before the original changes, so the partner inherits all other settings and the full
    // count is still there to subtract from: 20 consumers at a limit of 8 become 8 and 12.
    LinebufferConfig copy = config;
    copy.num_consumers = config.num_consumers - lbp_desc.max_num_line_buffer_consumers;
    copy.enable_chaining = true;
    config.num_consumers = lbp_desc.max_num_line_buffer_consumers;
    config.enable_chaining = true;
    chained.emplace_back(std::make_pair(entry.first.first, chained_lb_id), copy);
  }
  for (const auto& pair : chained) {
    // emplace does nothing when the key exists, so without this check the excess consumers would
    // vanish silently.
    CHECK(linebuffer_config_map->count(pair.first) == 0);
    linebuffer_config_map->emplace(pair);
  }
}
