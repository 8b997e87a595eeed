// Runtime striping of compiled graphs.
#include "ipu/host_api/striped_graph.h"

#include <algorithm>
#include <limits>
#include <sstream>
#include <utility>

#include "base/logging.h"
#include "ipu/compiler/mapping/image_region_calculator.h"
#include "ipu/compiler/mapping/linebuffer_utils.h"
#include "ipu/compiler/representation/pipeline_helpers.h"
#include "ipu/hal/linebuffer_utils.h"
#include "ipu/hal/memory_identifier.h"
#include "ipu/host_api/device.h"
#include "ipu/host_api/dma_stage_utils.h"
#include "ipu/host_api/job.h"

namespace {

std::ostream& operator<<(std::ostream& os, const LinebufferIdentifier& lb_id) {
  return os << "lbp " << lb_id.lbp_id << ",lb " << lb_id.lb_id;
}

// The region an operation transfers: its origin rounded down to 4 in x and y, to origin + size - 1.
base::ImageRegion OperationRegion(const DmaOperation& operation) {
  const int64_t width = operation.buffer != nullptr ? operation.buffer->width_ : 0;
  const int64_t height = operation.buffer != nullptr ? operation.buffer->height_ : 0;
  const int64_t x = operation.origin_x, y = operation.origin_y;
  // A C++ remainder takes the sign of the dividend, hence the + 4 and the second % 4: an origin of
  // -3 gives 1 and rounds down to -4, and an origin of 6 rounds to 4. The right edge counts from
  // the unrounded origin, so origin 6 with width 10 covers 4 to 15.
  return base::ImageRegion(x - (((x % 4) + 4) % 4), x + width - 1, y - (((y % 4) + 4) % 4), y + height - 1);
}

// Narrows a 64-bit coordinate and stops the program when it does not fit, instead of wrapping it.
// This holds even where the caller was given an error string.
int32_t ToInt32(int64_t value) {
  CHECK(value >= std::numeric_limits<int32_t>::min() && value <= std::numeric_limits<int32_t>::max())
      << "value " << value << " does not fit 32 bits";
  return static_cast<int32_t>(value);
}

// With `error` given, sets it to `text` and answers true: the caller then returns false instead of
// stopping at the check that follows.
bool Refuse(std::string* error, const std::string& text) {
  // The callers test the bad condition first and then call this with &&, so the text is built only
  // on failure. Without an error string the false answer lets control fall through to the CHECK on
  // the same condition.
  if (error == nullptr) return false;
  *error = text;
  return true;
}

// The STP part of a stripe: the region symbols that the STP's data blobs hold, with their patches.
// With `error` given, a stage without a region, an STP id below 1 and a blob of a symbol that is no
// data blob answer false with the problem there instead of stopping the program.
bool AddStpPart(const PipelineStage* stage, int32_t stp_id, bool stripe_is_not_first,
                const mapping::CompiledApplication& application, StripeConfiguration* config, std::string* error) {
  CHECK(stage->IsComputeStage());
  if (!stage->image_region().IsValid() &&
      Refuse(error, "compute stage " + stage->name() + " has no valid region for stripe " +
                        std::to_string(config->stripe_id))) {
    return false;
  }
  CHECK(stage->image_region().IsValid()) << stage->ToString();
  if (stp_id <= 0 && Refuse(error, "compute stage " + stage->name() + " is mapped to STP " + std::to_string(stp_id))) {
    return false;
  }
  CHECK(stp_id > 0);
  // The values are derived from the stage as it stands, so the pipeline has to carry this stripe's
  // regions already. BuildStripeConfigurations applies them before it calls here.
  const mapping::SymbolValues symbols = mapping::ComputeStageRegionSymbols(stage, stripe_is_not_first);
  for (const auto& [name, value] : symbols) {
    mapping::CompiledMemoryBlob* stp_blob =
        application.FindBlob(common::hardware::NodeIdentifier{common::hardware::STP_NODE, stp_id}, name);
    // A symbol that has no blob on this STP needs no patch, and is left out of the recorded symbol
    // values too.
    if (stp_blob == nullptr) continue;
    if (!stp_blob->IsDataBlob() && Refuse(error, "blob " + stp_blob->name() + " of symbol " + name +
                                                     " of STP " + std::to_string(stp_id) + " is no data blob")) {
      return false;
    }
    CHECK(stp_blob->IsDataBlob());
    mapping::DataBlob* data_blob = stp_blob->ToDataBlob();
    // Nothing is written to the blob yet. The value is kept together with the parameter's place in
    // the blob, and PatchJobForStripe does the write, and the 16-bit range check, once this stripe
    // is selected.
    config->stp_blob_patches[stp_id].push_back({value, data_blob, data_blob->GetParameterLocation(name), name});
    config->stp_symbol_values[stp_id][name] = value;
  }
  return true;
}

// The DMA part of a stripe: one channel entry per buffer the stage moves. With `error` given, a
// stage without transfer node, an unmapped or sliced buffer and a line buffer that no channel of the
// node fills, a stage without a region and a channel region outside the operation's answer false
// with the problem there instead of stopping the program.
bool AddDmaPart(PipelineStage* stage, UlxCompiledGraph& compiled_graph, StripeConfiguration* config,
                std::string* error) {
  CHECK(stage->IsDmaStage());
  const DmaOperation& operation = *stage->dma_operation();
  const std::string& node_name = operation.name;
  if (!stage->image_region().IsValid() && Refuse(error, "DMA stage " + node_name + " has no valid region")) {
    return false;
  }
  CHECK(stage->image_region().IsValid());
  const CompiledGraphTransferNode* transfer_node = compiled_graph.FindTransferNode(node_name);
  if (error != nullptr && (transfer_node == nullptr || transfer_node->pipeline_node_name != node_name)) {
    *error = "no transfer node for DMA stage " + node_name;
    return false;
  }
  CHECK(transfer_node != nullptr) << "No transfer node for DMA stage " << node_name;
  CHECK(node_name == transfer_node->pipeline_node_name);
  const mapping::PipelineMapping& pipeline_mapping = compiled_graph.mapping_info_.pipeline_mapping;
  const LbpDescription& lbp_desc = compiled_graph.device->ipu_desc().lbp_desc;
  // A stage that reads line buffers is an output transfer, one that only fills them an input
  // transfer. The direction decides which buffer list is walked, the pointer id in the address and
  // the index passed for the sheet dimensions.
  const bool is_output = !stage->input_buffers().empty();
  const std::vector<PipelineBuffer*>& buffers = is_output ? stage->input_buffers() : stage->output_buffers();
  const std::map<PipelineBuffer*, base::ImageRegion> channel_regions = GetDmaChannelRegions(stage);
  const int32_t slice_id = 0;
  for (PipelineBuffer* buffer : buffers) {
    if (error != nullptr &&
        (buffer->num_slices() != 1 || !pipeline_mapping.IsBufferMapped(buffer->buffer_id(), slice_id))) {
      *error = "DMA stage " + node_name + ": buffer " + buffer->name() + " is sliced or not mapped";
      return false;
    }
    CHECK(buffer->num_slices() == 1) << "LBP spanning not supported for DMA";
    CHECK(pipeline_mapping.IsBufferMapped(buffer->buffer_id(), slice_id));
    const base::ImageRegion& channel_region = channel_regions.at(buffer);
    // For a striped output, the operation's origin and size are those ApplyStripeRegions set for
    // this stripe, so the channel region is compared with the stripe and not with the whole image.
    if (!channel_region.DoesIntersect(OperationRegion(operation)) &&
        Refuse(error, "DMA stage " + node_name + ": the region of buffer " + buffer->name() +
                          " lies outside the transfer")) {
      return false;
    }
    CHECK(channel_region.DoesIntersect(OperationRegion(operation)));
    CHECK(!stage->IsMipiDmaStage());
    const mapping::BufferMapping& entry = pipeline_mapping.GetBufferMapping(buffer->buffer_id(), slice_id);
    // The pool and line buffer from the compiled mapping replace those in the buffer's own
    // address. An output uses its index among the buffer's readers as the pointer id, an input
    // uses 0. Normalizing has to come before both channel lookups, which take the finished
    // address.
    LinebufferAddress address = BufferLinebufferAddress(buffer);
    address.pool_id = entry.lbp_id;
    address.lb_id = entry.lb_id;
    address.ptr_id = is_output ? buffer->GetReaderIndex(stage) : 0;
    NormalizeLinebufferAddress(lbp_desc, &address);
    if (error != nullptr && transfer_node->FindDmaChannel(address) == nullptr) {
      std::ostringstream text;
      text << "transfer node " << transfer_node->parameter_name << " has no DMA channel for lb address: " << address;
      *error = text.str();
      return false;
    }
    const int32_t channel_id = transfer_node->FindDmaChannelId(address);
    // A stripe patches a job's set-ups by channel: writers of their own rows sharing one channel
    // would all take the first one's patch.
    const std::string shared = SharedRowChannelRefusal(node_name, channel_id);
    if (IsSplitByRows(stage) && buffers.size() > 1 && Refuse(error, shared)) return false;
    CHECK(!IsSplitByRows(stage) || buffers.size() == 1) << shared;
    // Several buffers can resolve to the same channel. The first one in the list supplies the
    // channel's entry and the later ones are skipped.
    if (config->dma_channel_configurations.count(channel_id) != 0) continue;

    DmaChannelConfig channel;
    channel.channel_id = channel_id;
    channel.linebuffer_address = address;
    const UlxShape& shape = transfer_node->type.shape;
    // The lower bounds of the transfer node's first two dimensions, with 0 for a dimension that
    // the shape does not have.
    channel.linebuffer_offset = {shape.dimensions > 0 ? ToInt32(shape.dim[0].min) : 0,
                                 shape.dimensions > 1 ? ToInt32(shape.dim[1].min) : 0};
    // The two offsets add up to the corner of the channel region. With a region starting at x 64
    // and a lower bound of 0 the image offset is 64; with a lower bound of 16 it is 48, and 16 +
    // 48 is 64 again.
    channel.image_offset = {ToInt32(channel_region.left) - channel.linebuffer_offset.first,
                            ToInt32(channel_region.top) - channel.linebuffer_offset.second};
    channel.image_region = channel_region;
    channel.component_range = buffer->component_range();
    GetDmaSheetDimensions(stage, is_output ? 0 : 1,
                          {compiled_graph.dma_transfer_region_width_words, compiled_graph.dma_transfer_sheet_height_rows},
                          &channel.sheet_size);
    // From here on the fields describe the channel and show up when the configuration is printed,
    // but PatchJobForStripe does not copy them: a job keeps its own stripe height, retry interval,
    // gather mode and so on.
    channel.stripe_height = GetDmaStripeHeight(stage);
    channel.noc_outstanding = 0;
    channel.retry_interval = 0;
    channel.gather_mode = operation.gather_mode;
    config->dma_channel_configurations.emplace(channel_id, channel);
  }
  return true;
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const DmaChannelConfig& channel) {
  return os << "channel_id " << channel.channel_id << ",lb_addr " << channel.linebuffer_address << ",lb_off "
            << channel.linebuffer_offset.first << ":" << channel.linebuffer_offset.second << ",im_off "
            << channel.image_offset.first << ":" << channel.image_offset.second << ",im_reg " << channel.image_region
            << ",comp " << channel.component_range << ",sheet " << channel.sheet_size.first << ":"
            << channel.sheet_size.second << ",height " << channel.stripe_height << ",noc_out "
            << channel.noc_outstanding << ",retry " << channel.retry_interval << ",gather_mode "
            << (channel.gather_mode ? 1 : 0);
}

std::ostream& operator<<(std::ostream& os, const StripeInfo& info) {
  os << "stripe_info[" << info.stripe_id << "\n";
  for (const auto& [name, region] : info.output_regions) {
    os << "  output name: " << name << ", region " << region << "\n";
  }
  return os << "  " << info.pipeline_shape << "]";
}

// The blob patches are not printed as such. AddStpPart records each patched value by symbol name
// as well, and those values are listed here per STP.
std::ostream& operator<<(std::ostream& os, const StripeConfiguration& config) {
  os << "stripe_config[" << config.stripe_id << "\n";
  for (const auto& [lb_id, lb_config] : config.linebuffer_configs) os << "  " << lb_id << ": " << lb_config << "\n";
  for (const auto& [id, channel] : config.dma_channel_configurations) {
    os << "  channel " << id << ": " << channel << "\n";
  }
  for (const auto& [stp_id, symbols] : config.stp_symbol_values) {
    os << "  stp id: " << stp_id << "\n";
    for (const auto& [name, value] : symbols) os << "    name: " << name << ", value: " << value << "\n";
  }
  return os << "]";
}

// Pairs each transfer node with the first DMA stage whose operation has the node's pipeline name,
// and takes the stripe width from the node's entry. The map is ordered by node address, so the
// order of the shapes can differ between runs; BuildStripingInfo keeps its stripes by output name
// and does not depend on it. A node without a stage stops the program.
std::vector<mapping::DmaShape> BuildDmaShapes(const Pipeline* pipeline,
                                              const std::map<UlxNode*, TransferNodeEntry>& transfer_nodes) {
  std::vector<mapping::DmaShape> shapes;
  for (const auto& [node, entry] : transfer_nodes) {
    const PipelineStage* found = nullptr;
    for (const PipelineStage* stage : pipeline->dma_stages()) {
      CHECK(stage->IsDmaStage());
      if (stage->dma_operation()->name == entry.pipeline_node_name) {
        found = stage;
        break;
      }
    }
    if (found == nullptr) LOG(FATAL) << "Unreachable code " << "No DMA stage with name: " << entry.pipeline_node_name;
    shapes.emplace_back(*found->dma_operation(), entry.stripe_width);
  }
  return shapes;
}

// Works in three steps: cut every striped output's region into columns of stripes, bring the
// outputs to one common number of stripes, then run the shape calculation once per stripe and keep
// a copy of the resulting regions. An empty result means a refusal with the reason in the error
// string, since success gives at least one stripe. The pipeline is used as working space and is
// left with the regions of the last stripe processed.
std::vector<StripeInfo> BuildStripingInfo(Pipeline* pipeline, const IpuDescription& ipu_desc,
                                          const std::vector<mapping::DmaShape>& dma_shapes,
                                          const translation::TranslatorOptions& options, bool recompute_buffer_sizes,
                                          const mapping::PipelineShape& unstriped_shape, std::string* error) {
  VLOG(2) << "Build striping information";
  struct StripedNode {
    std::vector<base::ImageRegion> regions;
    int32_t stripe_width = 0;
  };
  std::map<std::string, StripedNode> striped_nodes;
  base::Range num_stripes_range;
  for (const mapping::DmaShape& dma_shape : dma_shapes) {
    // Outputs without a stripe width are passed over here. If another output turns out to be
    // striped, the loop further down rejects them; if none is, the result is a single stripe
    // without output regions.
    if (dma_shape.is_input() || dma_shape.stripe_width() == 0) continue;
    const int32_t stripe_width = dma_shape.stripe_width();
    if (stripe_width <= 0 && Refuse(error, "output " + dma_shape.name() + " has stripe width " +
                                               std::to_string(stripe_width))) {
      return {};
    }
    CHECK(stripe_width > 0);
    // The width is rounded up to a multiple of 4, in 64 bits so that the + 3 cannot overflow. For
    // a region 0 to 99 and a stripe width of 30, sw is 32 and n is 131 / 32 = 4, giving the
    // columns 0-31, 32-63, 64-95 and 96-99.
    const int64_t sw = (int64_t{stripe_width} + 3) / 4 * 4;
    const base::ImageRegion& image_region = dma_shape.image_region();
    const int64_t region_width = image_region.right - image_region.left + 1;
    const int64_t n = (region_width + sw - 1) / sw;
    StripedNode& striped = striped_nodes[dma_shape.name()];
    striped.stripe_width = stripe_width;
    for (int64_t i = 0; i < n; ++i) {
      const int64_t start = image_region.left + i * sw;
      CHECK(start <= image_region.right);
      striped.regions.emplace_back(start, std::min(start + sw - 1, image_region.right), image_region.top,
                                   image_region.bottom);
    }
    VLOG(2) << "Striping ranges for node " << dma_shape.name() << ", image region " << image_region
            << ", stripe_width " << sw << ", num_stripes " << n;
    if (VLOG_IS_ON(2)) {
      std::ostringstream text;
      for (const base::ImageRegion& region : striped.regions) text << region;
      VLOG(2) << "  regions: " << text.str();
    }
    // The range grows to span the lowest and highest stripe count among the outputs, which the
    // checks below use to see how far apart they are.
    num_stripes_range.Union(base::Range(ToInt32(n), ToInt32(n)));
  }

  int32_t num_stripes = 1;
  // With DMA gather enabled the requested widths are not used for cutting, and the graph gets one
  // stripe.
  const bool striping = !striped_nodes.empty() && !options.enable_dma_gather_;
  if (striping) {
    // A length of 2 means counts that are one apart, such as 3 and 4. That is accepted, because
    // the output with fewer stripes is topped up below; counts of 3 and 5 are not.
    if (num_stripes_range.GetLength() > 2 &&
        Refuse(error, "output nodes have stripe counts " + std::to_string(num_stripes_range.first) + " to " +
                          std::to_string(num_stripes_range.last) + ", more than one apart")) {
      return {};
    }
    CHECK(num_stripes_range.GetLength() <= 2) << "Output nodes have different number of stripes (differeice > 1)"
                                              << "Use GLOG_v=2 for more information.";
    for (const mapping::DmaShape& dma_shape : dma_shapes) {
      if (dma_shape.is_input()) continue;
      if (dma_shape.stripe_width() <= 0 && Refuse(error, "output " + dma_shape.name() + " has no stripe width")) {
        return {};
      }
      CHECK(dma_shape.stripe_width() > 0) << "Not all DMA output nodes have user specified stripe width: "
                                          << dma_shape.name();
    }
    // The largest count wins, so an output can be one stripe short but not have one too many.
    num_stripes = num_stripes_range.last;
  }

  std::vector<StripeInfo> stripes(static_cast<size_t>(num_stripes));
  for (int32_t i = 0; i < num_stripes; ++i) stripes[i].stripe_id = i;
  if (striping) {
    for (auto& [name, striped] : striped_nodes) {
      const int32_t size = static_cast<int32_t>(striped.regions.size());
      // An output that is one stripe short gets another one made of the last 4 columns of its
      // final stripe. With widths 64 and 96 and stripes of 32, the outputs have 2 and 3 stripes,
      // and the first one's third stripe is 60 to 63, which its second stripe already covers.
      if (size + 1 == num_stripes) {
        const base::ImageRegion last = striped.regions.back();
        const base::ImageRegion extra(last.right - 3, last.right, last.top, last.bottom);
        VLOG(1) << "  Adding extra stripe for " << name << " due to inconsistent stripe numbers: " << extra;
        striped.regions.push_back(extra);
      } else {
        if (size != num_stripes && Refuse(error, "output " + name + " has " + std::to_string(size) +
                                                     " stripes, not " + std::to_string(num_stripes))) {
          return {};
        }
        CHECK(size == num_stripes);
      }
      // The alignment is chosen by the width as requested, before rounding: 30 gives 4 and 33
      // gives 32. The call changes the regions in place, so it has to come before they are copied
      // into the stripes, and after the extra stripe has been added.
      mapping::ExtendSplitRegion(striped.stripe_width > 32 ? 32 : 4, &striped.regions);
      for (int32_t i = 0; i < num_stripes; ++i) stripes[i].output_regions[name] = striped.regions[i];
    }
  }

  // The shape calculation rounds regions to the stages' traversal strides, and with the fast
  // boundary matcher takes every stage's alignment from the reference shape.
  if (error != nullptr) {
    // These checks need to run once only, as strides and the reference shape do not depend on the
    // stripe. They are made just for callers that want a refusal instead of a stopped program.
    for (PipelineStage* stage : pipeline->stages()) {
      const std::pair<int32_t, int32_t> stride = stage->GetTraversalStride();
      if (stride.first <= 0 || stride.second <= 0) {
        *error = "stage " + stage->name() + " has stride " + std::to_string(stride.first) + ":" +
                 std::to_string(stride.second) + ", not a positive one";
        return {};
      }
      if (options.fast_boundary_matcher_ && unstriped_shape.stage_shape_map().count(stage->stage_id()) == 0) {
        *error = "the reference shape has no region for " + stage->name();
        return {};
      }
    }
  }
  // Each pass overwrites the regions the pass before left in the pipeline, so the order matters:
  // set the output regions, derive the stage and buffer regions from them, settle the buffer
  // sizes, and only then take the copy.
  for (StripeInfo& stripe : stripes) {
    ApplyStripeRegions(stripe, pipeline);
    if (error != nullptr) {
      // Asked anew for each stripe, after its output regions are in place, because the answer can
      // depend on them.
      const std::string refusal = mapping::ImageRegionCalculator(pipeline, options).RegionsThatCannotBeCalculated();
      if (!refusal.empty()) {
        *error = "stripe " + std::to_string(stripe.stripe_id) + ": " + refusal;
        return {};
      }
    }
    if (options.fast_boundary_matcher_) {
      mapping::CalculatePipelineShape(pipeline, options, unstriped_shape);
    } else {
      mapping::CalculatePipelineShape(pipeline, options);
    }
    // Either each stripe gets line buffer sizes calculated for its own regions, or all stripes
    // take the sizes of the reference shape.
    if (recompute_buffer_sizes) {
      mapping::CalculatePipelineBufferSizes(pipeline, ipu_desc, options);
    } else {
      mapping::ApplyLineBufferSizes(pipeline, unstriped_shape);
    }
    // This copy is what survives the next pass. BuildStripeConfigurations later puts it back into
    // the pipeline.
    stripe.pipeline_shape = mapping::CollectImageRegions(*pipeline);
    if (VLOG_IS_ON(2)) {
      std::ostringstream text;
      text << stripe;
      VLOG(2) << text.str();
    }
  }
  return stripes;
}

// Merges the shapes of all stripes into one, starting from a copy of the first so that the list
// stays unchanged. An empty list stops the program, so a refusal from BuildStripingInfo has to be
// handled before this call.
mapping::PipelineShape ComputeMaxPipelineShape(const std::vector<StripeInfo>& stripe_info_list) {
  CHECK(!stripe_info_list.empty());
  mapping::PipelineShape shape = stripe_info_list.front().pipeline_shape;
  for (size_t i = 1; i < stripe_info_list.size(); ++i) shape.Merge(stripe_info_list[i].pipeline_shape);
  if (VLOG_IS_ON(2)) {
    std::ostringstream text;
    text << shape;
    VLOG(2) << "Max pipeline shape: " << text.str();
  }
  return shape;
}

// Moves the output transfers to one stripe by changing their origin and size in the pipeline
// itself. An output that the stripe has no region for keeps whatever was set last, and input
// transfers are not touched.
void ApplyStripeRegions(const StripeInfo& stripe_info, Pipeline* pipeline) {
  for (PipelineStage* stage : pipeline->dma_stages()) {
    if (!stage->IsOutputDmaStage()) continue;
    DmaOperation* operation = stage->dma_operation();
    const auto found = stripe_info.output_regions.find(operation->name);
    if (found == stripe_info.output_regions.end()) continue;
    const base::ImageRegion& region = found->second;
    operation->origin_x = ToInt32(region.left);
    operation->origin_y = ToInt32(region.top);
    // Both edges of a region belong to it: columns 96 to 99 are a width of 4.
    const int64_t width = region.right - region.left + 1;
    const int64_t height = region.bottom - region.top + 1;
    // Either description may be absent. Both are kept at the same size, and nothing but width and
    // height changes in them.
    for (BufferDescription* description : {operation->buffer.get(), operation->ipu_buffer.get()}) {
      if (description == nullptr) continue;
      description->width_ = width;
      description->height_ = height;
    }
  }
}

// Replays each stripe on the pipeline and records what has to differ in a job: STP symbol values,
// DMA channel set-ups and line buffer configurations. It needs a mapped graph with an application
// and an initialized device. On a refusal the list of configurations is emptied, so a caller never
// finds some of the stripes, but the pipeline stays at the stripe that failed.
bool BuildStripeConfigurations(const std::vector<StripeInfo>& stripe_info_list, UlxCompiledGraph* compiled_graph,
                               std::string* error) {
  CHECK(!stripe_info_list.empty());
  CHECK(compiled_graph->device != nullptr);
  compiled_graph->device->CheckInitialized();
  VLOG(2) << "Building stripe configurations";
  compiled_graph->stripe_configurations.clear();
  Pipeline* pipeline = compiled_graph->pipeline();
  CHECK(pipeline != nullptr);
  const mapping::PipelineMapping& pipeline_mapping = compiled_graph->mapping_info_.pipeline_mapping;
  const LbpDescription& lbp_desc = compiled_graph->device->ipu_desc().lbp_desc;
  CHECK(compiled_graph->application != nullptr);
  for (const StripeInfo& stripe : stripe_info_list) {
    ApplyStripeRegions(stripe, pipeline);
    // Puts back the regions stored by BuildStripingInfo instead of calculating them again. This
    // and the call above must come first, as the code that follows reads the regions from the
    // stages and buffers.
    stripe.pipeline_shape.ApplyToPipeline(pipeline, true);
    StripeConfiguration config;
    config.stripe_id = stripe.stripe_id;
    for (PipelineStage* stage : pipeline->compute_stages()) {
      const auto mapped = pipeline_mapping.compute_stage_mappings().find(stage->stage_id());
      // A stage without an STP in the mapping has no parameters to patch.
      if (mapped == pipeline_mapping.compute_stage_mappings().end()) continue;
      // The third argument is true for every stripe but number 0, and reaches the calculation of
      // the region symbols.
      if (!AddStpPart(stage, mapped->second, stripe.stripe_id != 0, *compiled_graph->application, &config, error)) {
        compiled_graph->stripe_configurations.clear();
        return false;
      }
    }
    for (PipelineStage* stage : pipeline->dma_stages()) {
      if (pipeline_mapping.dma_stage_mappings().count(stage->stage_id()) == 0) continue;
      if (!AddDmaPart(stage, *compiled_graph, &config, error)) {
        compiled_graph->stripe_configurations.clear();
        return false;
      }
    }
    for (PipelineBuffer* buffer : pipeline->buffers()) {
      const int32_t exponent = buffer->preferred_mapping().address.slice_id_width;
      // The width is an exponent: 0 means one slice and 2 means four. At 31, 1 << 31 would be no
      // positive int for the loop to count up to, so such a buffer is passed over.
      if (exponent == 31) continue;
      for (int32_t slice_id = 0; slice_id < (1 << exponent); ++slice_id) {
        if (!pipeline_mapping.IsBufferMapped(buffer->buffer_id(), slice_id)) continue;
        // The base addresses used below are fixed by the compiled mapping and do not move between
        // stripes. A stripe that needs more than was allocated there would run past its space, so
        // it is refused; needing less is fine.
        const int32_t allocated_size = pipeline_mapping.GetAllocatedSize(buffer->buffer_id(), slice_id);
        const int32_t required_size = buffer->GetSliceLineBufferSize(slice_id);
        if (required_size > allocated_size) {
          std::ostringstream shape;
          shape << stripe.pipeline_shape;
          if (error != nullptr) {
            *error = "stripe " + std::to_string(stripe.stripe_id) + ": allocated size is smaller than required size: " +
                     std::to_string(allocated_size) + " vs " + std::to_string(required_size) + ", " +
                     buffer->ToString();
            compiled_graph->stripe_configurations.clear();
            return false;
          }
          LOG(FATAL) << "Check failed: required_size <= allocated_size "
                     << "Allocated size is smaller than required size: " << allocated_size << " vs "
                     << required_size << ", " << buffer->ToString() << "\n"
                     << shape.str();
        }
        if (!buffer->image_region().IsValid() && error != nullptr) {
          *error = "stripe " + std::to_string(stripe.stripe_id) + ": buffer " + buffer->name() +
                   " has no valid region";
          compiled_graph->stripe_configurations.clear();
          return false;
        }
        CHECK(buffer->image_region().IsValid()) << buffer->ToString();
        const mapping::BufferMapping& entry = pipeline_mapping.GetBufferMapping(buffer->buffer_id(), slice_id);
        const LinebufferIdentifier lb_id{entry.lbp_id, entry.lb_id};
        // Buffers or slices mapped to the same line buffer share one configuration, taken from the
        // first one met. The size and region checks above still run for the others.
        if (config.linebuffer_configs.count(lb_id) != 0) continue;
        LinebufferConfig linebuffer_config;
        std::string problem;
        if (!TryBuildLinebufferConfig(buffer, slice_id, entry.fb_base_address, entry.sb_base_address,
                                      &linebuffer_config, &problem)) {
          if (error == nullptr) LOG(FATAL) << problem;
          *error = "stripe " + std::to_string(stripe.stripe_id) + ": line buffer of buffer " + buffer->name() +
                   ": " + problem;
          compiled_graph->stripe_configurations.clear();
          return false;
        }
        config.linebuffer_configs.emplace(lb_id, linebuffer_config);
      }
    }
    // Chaining looks at the line buffers together, so it waits until all of them are collected.
    // Its map is keyed by plain pairs, hence the copy there and back, and its result replaces the
    // whole set.
    if (lbp_desc.DoesSupportLineBufferChaining()) {
      LinebufferConfigMap chained;
      for (const auto& [lb_id, lb_config] : config.linebuffer_configs) {
        chained.emplace(std::make_pair(lb_id.lbp_id, lb_id.lb_id), lb_config);
      }
      ChainOversizedLinebuffers(lbp_desc, &chained);
      config.linebuffer_configs.clear();
      for (const auto& [key, lb_config] : chained) config.linebuffer_configs.emplace(LinebufferIdentifier{key.first, key.second}, lb_config);
    }
    if (VLOG_IS_ON(2)) {
      std::ostringstream text;
      text << config;
      VLOG(2) << text.str();
    }
    compiled_graph->stripe_configurations.push_back(std::move(config));
  }
  return true;
}

// Turns a job into the job for one stripe by overwriting the parts that the configuration lists.
// The configuration must come from the job's own compiled graph, because line buffers and channels
// are matched by id. Calling it again with another stripe replaces these values, so stripes can be
// run one after the other on the same job.
void PatchJobForStripe(const StripeConfiguration& stripe_config, UlxJob* job) {
  VLOG(1) << "Patching job for stripe " << stripe_config.stripe_id;
  VLOG(2) << "Patching STP config";
  // The writes go through the blob pointers that were found in the compiled application, not into
  // a copy that belongs to the job. The blobs therefore hold the values of the stripe patched
  // last.
  for (const auto& [stp_id, patches] : stripe_config.stp_blob_patches) {
    for (const StripeConfiguration::BlobPatch& patch : patches) {
      // The parameter is written as 16 bits, so the value must lie between -32768 and 32767; a
      // coordinate of 40000 stops the program instead of turning negative.
      CHECK(patch.value >= std::numeric_limits<int16_t>::min() && patch.value <= std::numeric_limits<int16_t>::max())
          << "Region symbol " << patch.symbol << " of STP " << stp_id << " has value " << patch.value
          << ", which does not fit 16 bits";
      patch.blob->UpdateParameterInt16(static_cast<int16_t>(patch.value), patch.entry_index);
    }
  }
  for (const auto& [lb_id, lb_config] : stripe_config.linebuffer_configs) {
    VLOG(2) << "Patching LB config: " << "lbp " << lb_id.lbp_id << ",lb " << lb_id.lb_id;
    // The assignment below would quietly add an entry for an unknown id. The check makes sure that
    // a stripe only replaces line buffers the job already has.
    CHECK(job->linebuffer_configs().count(lb_id) > 0);
    job->linebuffer_configs_[lb_id] = lb_config;
  }
  for (auto& [node, payload] : job->payloads()) {
    for (DmaChannelConfig& channel : payload.dma.dma_channels) {
      const auto found = stripe_config.dma_channel_configurations.find(channel.channel_id);
      // A channel that the stripe does not mention keeps its present set-up.
      if (found == stripe_config.dma_channel_configurations.end()) continue;
      const DmaChannelConfig& patch = found->second;
      VLOG(2) << "Patching DMA channel:" << " channel id " << channel.channel_id << ", lb_offset "
              << patch.linebuffer_offset.first << ":" << patch.linebuffer_offset.second << ", image_offset "
              << patch.image_offset.first << ":" << patch.image_offset.second << ", image_region "
              << patch.image_region << ", sheet_size " << patch.sheet_size.first << ":" << patch.sheet_size.second;
      channel.linebuffer_offset = patch.linebuffer_offset;
      channel.image_offset = patch.image_offset;
      channel.image_region = patch.image_region;
      channel.sheet_size = patch.sheet_size;
    }
  }
  // The blobs and line buffer configurations have just changed, so whatever was transferred or
  // configured for an earlier stripe no longer counts as done.
  job->parameters_transferred = false;
  job->linebuffers_configured = false;
}
