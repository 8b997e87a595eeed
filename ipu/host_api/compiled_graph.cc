// Compiled graphs of the host API, and the flag of the DMA retry interval of their channels.
#include "ipu/host_api/compiled_graph.h"

#include <algorithm>
#include <sstream>

#include "base/commandlineflags.h"
#include "base/logging.h"
#include "ipu/compiler/representation/ipu_components.h"
#include "ipu/compiler/representation/pipeline.h"
#include "ipu/hal/linebuffer_utils.h"
#include "ipu/hal/mipi_parameter_values_calculator.h"
#include "ipu/host_api/device.h"
#include "ipu/host_api/dma_stage_utils.h"

// 0 means no override. RetryInterval does not consult the flag for MIPI stages, nor for outputs of
// a graph with a MIPI input.
DEFINE_int32(dma_retry_interval_override, 0,
             "Override the default value for dma retry interval; valid values are [1 .. 1023]");

using ulx_hal::DMA_CHANNEL_TERMINAL_DRAM;
using ulx_hal::DMA_CHANNEL_TERMINAL_INTERNAL;
using ulx_hal::DMA_CHANNEL_TERMINAL_LBP;
using ulx_hal::DMA_CHANNEL_TERMINAL_MIPI;

// Decided by the source terminal alone, so that must be set before a channel is added. In a MIPI
// to DRAM transfer the input node (MIPI to INTERNAL) counts as to the IPU, and the output node
// (INTERNAL to DRAM) as from it.
CompiledGraphTransferNode::Direction CompiledGraphTransferNode::direction() const {
  return (source_terminal == DMA_CHANNEL_TERMINAL_DRAM || source_terminal == DMA_CHANNEL_TERMINAL_MIPI)
             ? DMA_DIRECTION_TO_IPU
             : DMA_DIRECTION_FROM_IPU;
}

// The end of the transfer that lies outside the IPU: the source for inputs, the destination for
// outputs.
int32_t CompiledGraphTransferNode::external_terminal() const {
  return direction() == DMA_DIRECTION_TO_IPU ? source_terminal : destination_terminal;
}

void CompiledGraphTransferNode::AddInputDmaChannel(const DmaChannelConfig& channel) {
  CHECK(DMA_DIRECTION_TO_IPU == direction());
  dma_channels.push_back(channel);
  // A gathering node holds at most two channels; adding a third ends the process.
  if (gather_mode) CHECK(dma_channels.size() <= 2);
}

// Without gather mode this accepts output channels. With it, the direction rule is reversed and
// the node must be an input with at most two channels.
void CompiledGraphTransferNode::AddDmaChannel(const DmaChannelConfig& channel) {
  if (gather_mode) {
    CHECK(DMA_DIRECTION_TO_IPU == direction());
    dma_channels.push_back(channel);
    CHECK(dma_channels.size() <= 2);
    return;
  }
  CHECK(DMA_DIRECTION_FROM_IPU == direction());
  dma_channels.push_back(channel);
}

// The first channel whose five address fields agree wins. The pointer refers into dma_channels, so
// adding a channel may invalidate it.
const DmaChannelConfig* CompiledGraphTransferNode::FindDmaChannel(const LinebufferAddress& address) const {
  for (const DmaChannelConfig& channel : dma_channels) {
    const LinebufferAddress& a = channel.linebuffer_address;
    if (a.pool_id == address.pool_id && a.lb_id == address.lb_id && a.ptr_id == address.ptr_id &&
        a.slice_id_width == address.slice_id_width && a.slice_id_lsb == address.slice_id_lsb) {
      return &channel;
    }
  }
  return nullptr;
}

// For callers that cannot go on without a channel: a missing one ends the process, where
// FindDmaChannel returns null.
int32_t CompiledGraphTransferNode::FindDmaChannelId(const LinebufferAddress& address) const {
  const DmaChannelConfig* channel = FindDmaChannel(address);
  if (channel == nullptr) LOG(FATAL) << "Unreachable code " << "Cannot find DMA channel for lb address: " << address;
  return channel->channel_id;
}

// Chooses the limit by the pair of terminals. A transfer from INTERNAL to DRAM has no case and
// would stop, which is why ConfigureDirectToDramDma takes its value straight from the DMA
// description.
int32_t GetDmaNocOutstanding(const DmaDescription& dma_desc, int32_t source_terminal, int32_t destination_terminal,
                             bool has_mipi_input) {
  if (source_terminal == DMA_CHANNEL_TERMINAL_LBP &&
      (destination_terminal == DMA_CHANNEL_TERMINAL_DRAM || destination_terminal == DMA_CHANNEL_TERMINAL_MIPI)) {
    return dma_desc.max_noc_outstanding;
  }
  if (source_terminal == DMA_CHANNEL_TERMINAL_DRAM && destination_terminal == DMA_CHANNEL_TERMINAL_LBP) {
    // A MIPI input anywhere in the graph holds its DRAM inputs to a single outstanding request.
    return has_mipi_input ? 1 : dma_desc.max_noc_outstanding;
  }
  if (source_terminal == DMA_CHANNEL_TERMINAL_MIPI) return dma_desc.mipi_input_noc_outstanding;
  LOG(FATAL) << "Unimplemented code " << "Invalid/unimplemented src/dest values; src = " << source_terminal
             << " dest = " << destination_terminal;
  return 0;
}

UlxCompiledGraph::UlxCompiledGraph(const std::string& graph_name) : name(graph_name) {}

UlxCompiledGraph::~UlxCompiledGraph() = default;

void UlxCompiledGraph::AddProgramBinary(int32_t stp_id, const assembler::ProgramBinary& binary) {
  program_binaries.emplace(stp_id, binary);
  // The instruction image is built once per stp_id: when one is already stored, a further call
  // keeps it and does not load the new bytes into it.
  if (ram_images.count(stp_id) != 0) return;
  InstructionRamImage image;
  image.set_name(binary.name);
  LoadInstructionRamImage(&image, binary.bytes);
  ram_images.emplace(stp_id, std::move(image));
}

// The pipeline is kept as a pointer while the other arguments are assigned by value, so the
// pipeline must stay alive as long as this graph uses it.
void UlxCompiledGraph::SetMappingInfo(Pipeline* pipeline, const mapping::PipelineMapping& pipeline_mapping,
                                      const mapping::PipelineShape& pipeline_shape,
                                      const translation::TranslatorOptions& translator_options) {
  mapping_info_.pipeline = pipeline;
  mapping_info_.pipeline_mapping = pipeline_mapping;
  mapping_info_.pipeline_shape = pipeline_shape;
  mapping_info_.translator_options = translator_options;
}

void UlxCompiledGraph::AddLinebufferConfig(const LinebufferIdentifier& lb_id, const LinebufferConfig& config) {
  // Replacing a configuration therefore takes a removal first, as ApplyTransferNodeOverrides does.
  CHECK(linebuffer_configs_.count(lb_id) == 0) << "Multiple configurations being inserted for the same LinebufferIdentifier.";
  linebuffer_configs_.emplace(lb_id, config);
}

void UlxCompiledGraph::AddLinebufferName(const std::string& lb_name, int32_t lbp_id, int32_t lb_id) {
  // A name that is already present keeps its first identifier, and no error is raised.
  linebuffer_names_.emplace(lb_name, LinebufferIdentifier{lbp_id, lb_id});
}

bool UlxCompiledGraph::HasLinebufferIdByName(const std::string& lb_name) const {
  return linebuffer_names_.count(lb_name) != 0;
}

LinebufferIdentifier UlxCompiledGraph::GetLinebufferId(const std::string& lb_name) const {
  CHECK(HasLinebufferIdByName(lb_name)) << "Attempting to get a nonexistent LinebufferId.";
  return linebuffer_names_.at(lb_name);
}

// Returns a copy. Changing it does not affect the graph until it is stored again with
// AddLinebufferConfig.
LinebufferConfig UlxCompiledGraph::GetLinebufferConfig(const LinebufferIdentifier& lb_id) const {
  CHECK(linebuffer_configs_.count(lb_id) != 0) << "Attempting to access a Linebuffer Configuration that does not exist.";
  return linebuffer_configs_.at(lb_id);
}

// Needs an attached, initialised device. UlxDeleteCompiledGraph detaches the device from a
// preloaded graph, so the graph needs one again before channels can be configured.
const DmaDescription& UlxCompiledGraph::DeviceDmaDescription() const {
  CHECK(device != nullptr);
  device->CheckInitialized();
  return device->ipu_desc().dma_desc;
}

// Judged by the source terminals stored in the nodes at the time of the call, so a node whose
// terminal has not been set yet does not count.
bool UlxCompiledGraph::HasMipiInput() const {
  for (const auto& entry : transfer_nodes) {
    if (entry.second.source_terminal == DMA_CHANNEL_TERMINAL_MIPI) return true;
  }
  return false;
}

// The MIPI interval comes first, for MIPI stages and for outputs of a graph with a MIPI input.
// After that a non-zero flag beats the device's default.
int32_t UlxCompiledGraph::RetryInterval(const PipelineStage* stage, bool is_output) const {
  const DmaDescription& dma_desc = DeviceDmaDescription();
  if (stage->IsMipiDmaStage() || (is_output && HasMipiInput())) return dma_desc.mipi_dma_retry_interval;
  return FLAGS_dma_retry_interval_override != 0 ? FLAGS_dma_retry_interval_override : dma_desc.default_retry_interval;
}

// Builds what input and output channels have in common and leaves linebuffer_address to the
// caller. The node's two terminals must already be set, because the outstanding-request limit is
// looked up from them.
DmaChannelConfig UlxCompiledGraph::MakeChannel(const PipelineStage* stage, const CompiledGraphTransferNode& transfer_node,
                                               int32_t channel_id, const PipelineBuffer* buffer,
                                               const base::ImageRegion& region, bool is_output) const {
  const DmaDescription& dma_desc = DeviceDmaDescription();
  DmaChannelConfig channel;
  channel.channel_id = channel_id;
  channel.image_region = region;
  channel.component_range = buffer->component_range();
  SplitDmaChannelOrigin(region, transfer_node.type.shape, &channel.linebuffer_offset, &channel.image_offset);
  // The second argument tells the kind of transfer: 0 for output and 1 for input here, and 2 for
  // MIPI straight to DRAM in ConfigureDirectToDramDma.
  GetDmaSheetDimensions(stage, is_output ? 0 : 1, {dma_transfer_region_width_words, dma_transfer_sheet_height_rows},
                        &channel.sheet_size);
  channel.stripe_height = GetDmaStripeHeight(stage);
  const int32_t sheet_height = channel.sheet_size.second;
  // Testing for 0 first keeps the remainder from dividing by zero. A stripe of 16 rows with sheets
  // of 4 passes; with sheets of 6 it leaves 4 rows over and stops.
  if (sheet_height == 0 || channel.stripe_height % sheet_height != 0) {
    LOG(FATAL) << "Check failed: base::divide_no_rounding(stripe_height, sheet_dimensions.y) " << "Stripe-height "
               << channel.stripe_height << " is not a multiple of " << "sheet-height " << sheet_height;
  }
  channel.noc_outstanding =
      GetDmaNocOutstanding(dma_desc, transfer_node.source_terminal, transfer_node.destination_terminal, HasMipiInput());
  channel.retry_interval = RetryInterval(stage, is_output);
  channel.gather_mode = stage->dma_operation()->gather_mode;
  return channel;
}

namespace {

// The channel id of each buffer a DMA stage moves: one channel per buffer, or one channel for all
// of an output stage split by rows (a set-up per buffer, queued one after another).
std::vector<int32_t> StageChannelIds(const mapping::DmaNode* dma_node, PipelineStage* stage,
                                     const std::vector<PipelineBuffer*>& buffers) {
  const int32_t num_channels = dma_node->NumberOfChannelsUsed(stage);
  const std::vector<int32_t>& channel_ids = dma_node->GetChannelIds(stage);
  CHECK(num_channels == static_cast<int>(channel_ids.size()));
  // One channel can serve several buffers just for an output split by rows. Its id is then
  // repeated per buffer: channel 2 with three buffers gives {2, 2, 2}, so callers can pair ids and
  // buffers by index.
  if (num_channels == 1 && buffers.size() > 1 && stage->IsOutputDmaStage() && IsSplitByRows(stage)) {
    return std::vector<int32_t>(buffers.size(), channel_ids.front());
  }
  // Outside that case each buffer needs its own channel, and a mismatch ends the process. Either
  // way the result is as long as the buffer list.
  CHECK(num_channels == static_cast<int>(buffers.size()));
  return channel_ids;
}

// The stage's input buffers in the order their channel set-ups go: an output split by rows moves
// its writers' rows from the top down, so that the channel's queue follows the rows.
std::vector<PipelineBuffer*> OutputSetupOrder(const PipelineStage* stage) {
  // Works on a copy, so sorting leaves the stage's own buffer order alone.
  std::vector<PipelineBuffer*> inputs = stage->input_buffers();
  if (IsSplitByRows(stage)) {
    // Buffers whose regions start at rows 32, 0 and 16 come out as 0, 16 and 32. The stable sort
    // keeps buffers with the same top row in their former order.
    std::stable_sort(inputs.begin(), inputs.end(), [](const PipelineBuffer* a, const PipelineBuffer* b) {
      return a->image_region().top < b->image_region().top;
    });
  }
  return inputs;
}

}  // namespace

void UlxCompiledGraph::ConfigureOutputDma(mapping::DmaNode* dma_node, PipelineStage* output_stage,
                                          CompiledGraphTransferNode* transfer_node) {
  CHECK(output_stage->IsDmaStage());
  CHECK(!output_stage->GetProducerStages().empty());
  // The order is fixed before the channel ids are fetched, because the loop below pairs the two
  // lists by index.
  const std::vector<PipelineBuffer*> inputs = OutputSetupOrder(output_stage);
  const std::vector<int32_t> channel_ids = StageChannelIds(dma_node, output_stage, inputs);
  const int32_t num_channels = static_cast<int32_t>(channel_ids.size());
  // The terminals have to be in place before the loop: MakeChannel derives the request limit from
  // them and AddDmaChannel checks the direction.
  transfer_node->source_terminal = DMA_CHANNEL_TERMINAL_LBP;
  transfer_node->dma_node_id = dma_node->id();
  if (output_stage->IsMipiDmaStage()) {
    // The id list is as long as the buffer list, so this also limits a MIPI output to one input
    // buffer.
    CHECK(1 == num_channels);
    transfer_node->destination_terminal = DMA_CHANNEL_TERMINAL_MIPI;
  } else {
    transfer_node->destination_terminal = DMA_CHANNEL_TERMINAL_DRAM;
  }
  // Keyed by buffer, so the sorted order of the inputs does not affect which region a buffer gets.
  const std::map<PipelineBuffer*, base::ImageRegion> regions = GetDmaChannelRegions(output_stage);
  const LbpDescription& lbp_desc = device->ipu_desc().lbp_desc;
  for (size_t i = 0; i < inputs.size(); ++i) {
    DmaChannelConfig channel =
        MakeChannel(output_stage, *transfer_node, channel_ids[i], inputs[i], regions.at(inputs[i]), true);
    channel.linebuffer_address = BufferLinebufferAddress(inputs[i]);
    // The DMA stage is one of the readers of this line buffer, and ptr_id picks its read pointer.
    channel.linebuffer_address.ptr_id = inputs[i]->GetReaderIndex(output_stage);
    // Comes after ptr_id is set, so that the complete address is normalised before it is stored in
    // the channel.
    NormalizeLinebufferAddress(lbp_desc, &channel.linebuffer_address);
    transfer_node->AddDmaChannel(channel);
  }
}

// The counterpart of ConfigureOutputDma for stages that fill line buffers. Outputs keep the
// stage's own order, and the address gets no reader index because the DMA writes here.
void UlxCompiledGraph::ConfigureInputDma(mapping::DmaNode* dma_node, PipelineStage* input_stage,
                                         CompiledGraphTransferNode* transfer_node) {
  CHECK(input_stage->IsDmaStage());
  CHECK(!input_stage->GetConsumerStages().empty());
  const std::vector<PipelineBuffer*>& outputs = input_stage->output_buffers();
  const std::vector<int32_t> channel_ids = StageChannelIds(dma_node, input_stage, outputs);
  // Just the first output buffer is checked for being mapped to a storage node.
  const PipelineBuffer* output_buffer = outputs.front();
  CHECK(output_buffer->GetMappedIpuNode());
  CHECK(output_buffer->GetMappedIpuNode()->IsStorageNode());
  // As for outputs, the terminals must be set before channels are made and added.
  transfer_node->destination_terminal = DMA_CHANNEL_TERMINAL_LBP;
  transfer_node->dma_node_id = dma_node->id();
  transfer_node->source_terminal = input_stage->IsMipiDmaStage() ? DMA_CHANNEL_TERMINAL_MIPI : DMA_CHANNEL_TERMINAL_DRAM;
  const std::map<PipelineBuffer*, base::ImageRegion> regions = GetDmaChannelRegions(input_stage);
  for (size_t i = 0; i < outputs.size(); ++i) {
    DmaChannelConfig channel =
        MakeChannel(input_stage, *transfer_node, channel_ids[i], outputs[i], regions.at(outputs[i]), false);
    channel.linebuffer_address = BufferLinebufferAddress(outputs[i]);
    transfer_node->AddInputDmaChannel(channel);
  }
}

// Sets up both nodes of a MIPI to DRAM transfer in one call, since the input and output stages
// share one hardware channel. The data passes no line buffer, so the nodes meet at the INTERNAL
// terminal.
void UlxCompiledGraph::ConfigureDirectToDramDma(mapping::DmaNode* mapped_dma, PipelineStage* input_stage,
                                                PipelineStage* output_stage, CompiledGraphTransferNode* input_node,
                                                CompiledGraphTransferNode* output_node) {
  const DmaDescription& dma_desc = DeviceDmaDescription();
  CHECK(input_stage->IsDmaStage() && output_stage->IsDmaStage());
  const std::vector<int32_t>& channel_ids = mapped_dma->GetChannelIds(input_stage);
  CHECK(1 == channel_ids.size());
  CHECK(1 == mapped_dma->GetChannelIds(output_stage).size());
  const int32_t dma_channel_id = channel_ids.front();
  // Both stages must be mapped to the same channel; two different ids would describe two separate
  // transfers.
  CHECK(dma_channel_id == mapped_dma->GetChannelIds(output_stage).front());
  VLOG(1) << "Configure Direct-to-DRAM DMA " << dma_channel_id;
  input_node->source_terminal = DMA_CHANNEL_TERMINAL_MIPI;
  input_node->destination_terminal = DMA_CHANNEL_TERMINAL_INTERNAL;
  input_node->dma_node_id = mapped_dma->id();
  output_node->source_terminal = DMA_CHANNEL_TERMINAL_INTERNAL;
  output_node->destination_terminal = DMA_CHANNEL_TERMINAL_DRAM;
  output_node->dma_node_id = mapped_dma->id();
  std::pair<int32_t, int32_t> sheet_size{0, 0};
  GetDmaSheetDimensions(input_stage, 2, {dma_transfer_region_width_words, dma_transfer_sheet_height_rows},
                        &sheet_size);
  const struct {
    int32_t x, y;
  } sheet_dimensions{sheet_size.first, sheet_size.second};
  // The stripe height below is fixed at 16 rows, which makes four sheets of 4. Another sheet
  // height stops here.
  CHECK(4 == sheet_dimensions.y);
  DmaChannelConfig channel;
  channel.channel_id = dma_channel_id;
  // -1 stands in for a pool and a line buffer, as this channel uses neither.
  channel.linebuffer_address.pool_id = -1;
  channel.linebuffer_address.lb_id = -1;
  channel.image_region = input_stage->image_region();
  channel.component_range = base::Range(0, -1);
  channel.sheet_size = sheet_size;
  channel.stripe_height = 16;
  // Taken directly from the description: GetDmaNocOutstanding would refuse the output half, whose
  // source is INTERNAL.
  channel.noc_outstanding = dma_desc.mipi_input_noc_outstanding;
  channel.retry_interval = dma_desc.mipi_dma_retry_interval;
  channel.gather_mode = false;
  // Both nodes receive the same configuration. The terminals set above give them opposite
  // directions, as the two add methods require outside gather mode.
  input_node->AddInputDmaChannel(channel);
  output_node->AddDmaChannel(channel);
  // ConfigureMipiStream reads this flag to choose its calculator mode and stripe height, so it has
  // to run afterwards.
  input_node->is_mipi_direct_to_dram_transfer = true;
  output_node->is_mipi_direct_to_dram_transfer = true;
}

// Fills in the stream description of a MIPI stage whose one channel is already configured.
// next_segments carries the next free segment of each input interface from one stage to the next.
void UlxCompiledGraph::ConfigureMipiStream(mapping::DmaNode* dma_node, PipelineStage* stage,
                                           CompiledGraphTransferNode* transfer_node,
                                           std::vector<int32_t>* next_segments) {
  const DmaDescription& dma_desc = DeviceDmaDescription();
  CHECK(stage->IsMipiDmaStage());
  CHECK(DMA_CHANNEL_TERMINAL_MIPI == transfer_node->external_terminal());
  CHECK(1 == transfer_node->dma_channels.size());
  const int32_t channel_id = transfer_node->dma_channels.front().channel_id;
  CHECK(channel_id >= 0);
  CHECK(stage->image_region().left == 0 && stage->image_region().top == 0);
  const DmaOperation* operation = stage->dma_operation();
  CHECK(operation->ipu_buffer != nullptr) << "MIPI DMA stage without its IPU-side buffer description: "
                                          << stage->ToString();
  const bool direct_to_dram = transfer_node->is_mipi_direct_to_dram_transfer;
  const bool is_input = transfer_node->direction() == CompiledGraphTransferNode::DMA_DIRECTION_TO_IPU;
  // Uses the same transfer codes as the sheet computation: 0 output, 1 input, 2 direct to DRAM.
  const MipiParameterValuesCalculator calculator(*operation->ipu_buffer, direct_to_dram ? 2 : (is_input ? 1 : 0));
  // Starts from the node's present values, so fields not assigned below keep what they had, such
  // as segment_start for an output.
  MipiStreamInfo info = transfer_node->mipi_stream;
  int32_t stripe_height = 16;
  // A direct transfer keeps the fixed 16 rows that its channel was given. Other transfers use the
  // stage's stripe height, which must be a multiple of the MIPI sheet height; a sheet height of 0
  // is caught before the division.
  if (!direct_to_dram) {
    stripe_height = GetDmaStripeHeight(stage);
    if (dma_desc.mipi_dma_sheet_height == 0 || stripe_height % dma_desc.mipi_dma_sheet_height != 0) {
      LOG(FATAL) << "Check failed: base::divide_no_rounding(stripe_height, dma_desc.mipi_dma_sheet_height) "
                 << "For MIPI transfers, stripe_height (specified by user option: "
                 << "dma_transfer_region_height_rows must be a multiple of " << dma_desc.mipi_dma_sheet_height;
    }
  }
  info.stripe_height = stripe_height;
  info.processor_data_type = calculator.processor_data_type();
  const int32_t interface_index = stage->GetMipiInterfaceIndex();
  if (!is_input) {
    info.image_width = calculator.image_width();
    info.image_height = calculator.image_height();
    info.stream_id = dma_node->GetMipiOutputStreamId(interface_index, channel_id);
    CHECK(stripe_height <= dma_desc.max_mipi_output_stripe_height)
        << "For MIPI output transfers, stripe_height (usually specified by "
        << "user option: dma_transfer_region_height_rows) must not be greater "
        << "than " << dma_desc.max_mipi_output_stripe_height;
    // An output's segments are counted from 0, so it takes no part in the per-interface counters.
    info.segment_end = calculator.GetSegmentEnd(false, stripe_height, 0);
    info.segments_per_row = calculator.GetSegmentsPerRow(false);
  } else {
    info.stream_id = dma_node->GetMipiInputStreamId(interface_index, channel_id);
    CHECK(stripe_height <= dma_desc.max_mipi_input_stripe_height)
        << "For MIPI input transfers, stripe_height (usually specified by user "
        << "option: dma_transfer_region_height_rows) must not be greater than "
        << dma_desc.max_mipi_input_stripe_height;
    // Guards the index into next_segments, which has one entry per input interface of the device.
    CHECK(interface_index >= 0 && interface_index < static_cast<int32_t>(next_segments->size()))
        << "MIPI input interface " << interface_index << " out of range: " << stage->ToString();
    // A reference, so that the update at the end of this branch reaches the caller's counter.
    int32_t& next_segment = (*next_segments)[static_cast<size_t>(interface_index)];
    info.segment_start = next_segment;
    info.segment_end = calculator.GetSegmentEnd(true, stripe_height, info.segment_start);
    info.segment_words_per_row = calculator.GetSegmentWordsPerRow();
    info.segments_per_row = calculator.GetSegmentsPerRow(true);
    // segment_end is inclusive. If one stream uses segments 0 to 3, the next stage on the same
    // interface starts at 4.
    next_segment = info.segment_end + 1;
  }
  transfer_node->SetMipiStreamInfo(info);
}

// Configures the stages mapped to one DMA node, in their mapped order. That order decides which
// MIPI input gets the lower segments, and the counters start at 0 again on every call.
void UlxCompiledGraph::ConfigureDmaTransfers(mapping::DmaNode* dma_node) {
  CHECK(device != nullptr);
  device->CheckInitialized();
  // The lower limit of 0 keeps a negative interface count from turning into a huge vector size.
  std::vector<int32_t> next_segments(
      static_cast<size_t>(std::max(0, device->ipu_desc().mipi_desc.num_mipi_input_interfaces)), 0);
  for (PipelineStage* stage : dma_node->mapped_stages()) {
    CompiledGraphTransferNode* transfer_node = FindTransferNode(stage->name());
    CHECK(transfer_node);
    const UlxTransferNodeOverrides& overrides = transfer_node->transfer_node_overrides;
    // A stage with producers takes data from the pipeline and is an output; one without producers
    // is an input.
    if (!stage->GetProducerStages().empty()) {
      if (overrides.skip_configure_dma) {
        // When the DMA set-up is skipped, the line buffer's consumer count must have been given as
        // an override.
        CHECK(transfer_node->transfer_node_overrides.linebuffer_num_consumers > 0)
            << "Number of consumers needs to be specified if the DMA is not the final consumer of a buffer because "
               "the job does not know how many consumers of the buffer the next job will have.";
      } else if (!dma_node->IsDirectTransferFromMipi(stage)) {
        // The output half of a direct MIPI transfer is passed over here, because the branch for
        // its input stage sets up both halves.
        ConfigureOutputDma(dma_node, stage, transfer_node);
      }
    } else if (dma_node->IsDirectTransferInput(stage)) {
      // The shared channel has a single destination, so the input stage must feed exactly one
      // output stage.
      CHECK(1 == stage->GetConsumerStages().size());
      PipelineStage* output_stage = stage->GetConsumerStages().front();
      CompiledGraphTransferNode* output_transfer_node = FindTransferNode(output_stage->name());
      CHECK(output_transfer_node);
      ConfigureDirectToDramDma(dma_node, stage, output_stage, transfer_node, output_transfer_node);
    } else if (!overrides.skip_configure_dma) {
      ConfigureInputDma(dma_node, stage, transfer_node);
    }
    // Comes last because it reads the channel and the direct-to-DRAM flag that the branches above
    // set.
    if (stage->IsMipiDmaStage()) ConfigureMipiStream(dma_node, stage, transfer_node, &next_segments);
  }
}

// Searches by pipeline node name, which is not the key of the map. Returns null when there is no
// match; the pointer refers to the stored node, so callers change the graph through it.
CompiledGraphTransferNode* UlxCompiledGraph::FindTransferNode(const std::string& pipeline_node_name) {
  for (auto& entry : transfer_nodes) {
    if (entry.second.pipeline_node_name == pipeline_node_name) return &entry.second;
  }
  return nullptr;
}

void UlxCompiledGraph::ApplyTransferNodeOverrides() {
  for (const auto& entry : transfer_nodes) {
    // Reads the overrides from the transfer node that serves as the map key, whereas
    // ConfigureDmaTransfers reads those held in the graph's own entry.
    const UlxTransferNodeOverrides& overrides = entry.first->transfer_node_overrides();
    const CompiledGraphTransferNode* tni_graph = &entry.second;
    // Skipping wins over a consumer count when both are set. The name stays registered, but
    // GetLinebufferConfig stops for this line buffer from then on.
    if (overrides.skip_configure_linebuffer) {
      CHECK(HasLinebufferIdByName(tni_graph->parameter_name))
          << "Attempted to override linebuffer configurations for a TransferNode that did not have a corresponding "
             "Linebuffer (such as a MIPI related TransferNode).";
      RemoveLinebufferConfig(GetLinebufferId(tni_graph->parameter_name));
    } else if (overrides.has_linebuffer_num_consumers) {
      CHECK(HasLinebufferIdByName(tni_graph->parameter_name))
          << "Attempted to override linebuffer configurations for a TransferNode that did not have a corresponding "
             "Linebuffer (such as a MIPI related TransferNode).";
      const LinebufferIdentifier lb_id = GetLinebufferId(tni_graph->parameter_name);
      LinebufferConfig config = GetLinebufferConfig(lb_id);
      // The old entry must go first, since AddLinebufferConfig stops on an identifier that already
      // has a configuration.
      RemoveLinebufferConfig(lb_id);
      config.num_consumers = overrides.linebuffer_num_consumers;
      AddLinebufferConfig(lb_id, config);
    }
  }
}

// Looks at both ends of a transfer, so unlike HasMipiInput it also finds MIPI outputs.
bool UlxCompiledGraph::HasMipiTransfers() const {
  for (const auto& entry : transfer_nodes) {
    if (entry.second.source_terminal == DMA_CHANNEL_TERMINAL_MIPI ||
        entry.second.destination_terminal == DMA_CHANNEL_TERMINAL_MIPI) {
      return true;
    }
  }
  return false;
}

std::string UlxCompiledGraph::TransferNodesToString() const {
  std::ostringstream os;
  for (const auto& entry : transfer_nodes) {
    // A 640 by 480 uint16 parameter "in" on stage "s0" prints as "  Node: in(s0)
    // (2)[0:640][0:480],uint16".
    os << "  Node: " << entry.second.parameter_name << "(" << entry.second.pipeline_node_name << ") "
       << entry.second.type << "\n";
  }
  return os.str();
}

// Deletes an ordinary graph but hands a preloaded one back for reuse after clearing what belongs
// to the finished request. A null pointer counts as success.
UlxError UlxDeleteCompiledGraph(UlxCompiledGraph* compiled_graph) {
  if (compiled_graph == nullptr) return ULX_SUCCESS;
  if (compiled_graph->is_preloaded) {
    compiled_graph->device = nullptr;
    compiled_graph->transfer_nodes.clear();
    compiled_graph->unread_input_nodes.clear();
    compiled_graph->internal_nodes.clear();
    compiled_graph->pcg_extent_comparison = ULX_PCG_UNKNOWN_DIMENSIONS;
    compiled_graph->pcg_min_comparison = ULX_PCG_UNKNOWN_DIMENSIONS;
    // A pipeline borrowed from the preloaded set for a smaller request is let go, so that the next
    // request of other sizes can be given it again.
    if (compiled_graph->rebuilt_pipeline == nullptr) compiled_graph->mapping_info_ = UlxCompiledGraph::MappingInfo();
    // Stripes computed for that request's sizes go too: the next request of the stored sizes loads
    // the stored ones again.
    compiled_graph->stripe_configurations.clear();
    // Must stay the last access to the graph. The release order lets a thread that reads false
    // with acquire order see the resets above, and from then on another request may own the graph.
    compiled_graph->preloaded_in_use.store(false, std::memory_order_release);
    return ULX_SUCCESS;
  }
  delete compiled_graph;
  return ULX_SUCCESS;
}
