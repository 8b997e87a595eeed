// Compiled graphs of the host API, and the flag of the DMA retry interval of their channels.
#include "ipu/host_api/compiled_graph.h"

#include <limits>
#include <sstream>

#include "base/commandlineflags.h"
#include "base/logging.h"

DEFINE_int32(dma_retry_interval_override, 0,
             "Override the default value for dma retry interval; valid values are [1 .. 1023]");

using ulx_hal::DMA_CHANNEL_TERMINAL_DRAM;
using ulx_hal::DMA_CHANNEL_TERMINAL_LBP;
using ulx_hal::DMA_CHANNEL_TERMINAL_MIPI;

namespace {

int32_t ToInt32(int64_t value) {
  CHECK(value >= std::numeric_limits<int32_t>::min() && value <= std::numeric_limits<int32_t>::max())
      << "image region edge " << value << " does not fit 32 bits";
  return static_cast<int32_t>(value);
}

}  // namespace

CompiledGraphTransferNode::Direction CompiledGraphTransferNode::direction() const {
  return (source_terminal == DMA_CHANNEL_TERMINAL_DRAM || source_terminal == DMA_CHANNEL_TERMINAL_MIPI)
             ? DMA_DIRECTION_TO_IPU
             : DMA_DIRECTION_FROM_IPU;
}

int32_t CompiledGraphTransferNode::external_terminal() const {
  return direction() == DMA_DIRECTION_TO_IPU ? source_terminal : destination_terminal;
}

int32_t GetDmaNocOutstanding(const DmaDescription& dma_desc, int32_t source_terminal, int32_t destination_terminal,
                             bool has_mipi_input) {
  if (source_terminal == DMA_CHANNEL_TERMINAL_LBP &&
      (destination_terminal == DMA_CHANNEL_TERMINAL_DRAM || destination_terminal == DMA_CHANNEL_TERMINAL_MIPI)) {
    return dma_desc.max_noc_outstanding;
  }
  if (source_terminal == DMA_CHANNEL_TERMINAL_DRAM && destination_terminal == DMA_CHANNEL_TERMINAL_LBP) {
    return has_mipi_input ? 1 : dma_desc.max_noc_outstanding;
  }
  if (source_terminal == DMA_CHANNEL_TERMINAL_MIPI) return dma_desc.mipi_input_noc_outstanding;
  LOG(FATAL) << "Unimplemented code " << "Invalid/unimplemented src/dest values; src = " << source_terminal
             << " dest = " << destination_terminal;
  return 0;
}

UlxCompiledGraph::UlxCompiledGraph(const std::string& graph_name) : name(graph_name) {}

void UlxCompiledGraph::AddProgramBinary(int32_t stp_id, const assembler::ProgramBinary& binary) {
  program_binaries.emplace(stp_id, binary);
  if (ram_images.count(stp_id) != 0) return;
  InstructionRamImage image;
  LoadInstructionRamImage(&image, binary.bytes);
  ram_images.emplace(stp_id, std::move(image));
}

void UlxCompiledGraph::AddLinebufferConfig(const LinebufferIdentifier& lb_id, const LinebufferConfig& config) {
  CHECK(linebuffer_configs_.count(lb_id) == 0) << "Multiple configurations being inserted for the same LinebufferIdentifier.";
  linebuffer_configs_.emplace(lb_id, config);
}

void UlxCompiledGraph::AddLinebufferName(const std::string& lb_name, int32_t lbp_id, int32_t lb_id) {
  linebuffer_names_.emplace(lb_name, LinebufferIdentifier{lbp_id, lb_id});
}

bool UlxCompiledGraph::HasLinebufferIdByName(const std::string& lb_name) const {
  return linebuffer_names_.count(lb_name) != 0;
}

LinebufferIdentifier UlxCompiledGraph::GetLinebufferId(const std::string& lb_name) const {
  CHECK(HasLinebufferIdByName(lb_name)) << "Attempting to get a nonexistent LinebufferId.";
  return linebuffer_names_.at(lb_name);
}

LinebufferConfig UlxCompiledGraph::GetLinebufferConfig(const LinebufferIdentifier& lb_id) const {
  CHECK(linebuffer_configs_.count(lb_id) != 0) << "Attempting to access a Linebuffer Configuration that does not exist.";
  return linebuffer_configs_.at(lb_id);
}

CompiledGraphTransferNode* UlxCompiledGraph::FindTransferNode(const std::string& pipeline_node_name) {
  for (auto& entry : transfer_nodes) {
    if (entry.second.pipeline_node_name == pipeline_node_name) return &entry.second;
  }
  return nullptr;
}

void UlxCompiledGraph::ApplyTransferNodeOverrides() {
  for (const auto& entry : transfer_nodes) {
    const UlxTransferNodeOverrides& overrides = entry.first->transfer_node_overrides();
    const CompiledGraphTransferNode* tni_graph = &entry.second;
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
      RemoveLinebufferConfig(lb_id);
      config.num_consumers = overrides.linebuffer_num_consumers;
      AddLinebufferConfig(lb_id, config);
    }
  }
}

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
    os << "  Node: " << entry.second.parameter_name << "(" << entry.second.pipeline_node_name << ") "
       << entry.second.type << "\n";
  }
  return os.str();
}

UlxError UlxDeleteCompiledGraph(UlxCompiledGraph* compiled_graph) {
  if (compiled_graph == nullptr) return ULX_SUCCESS;
  if (compiled_graph->is_preloaded) {
    compiled_graph->device = nullptr;
    compiled_graph->transfer_nodes.clear();
    compiled_graph->internal_nodes.clear();
    compiled_graph->pcg_extent_comparison = ULX_PCG_UNKNOWN_DIMENSIONS;
    compiled_graph->pcg_min_comparison = ULX_PCG_UNKNOWN_DIMENSIONS;
    return ULX_SUCCESS;
  }
  delete compiled_graph;
  return ULX_SUCCESS;
}

precompiled_graph_proto::CoordinatePair CoordinatePairToProto(const std::pair<int32_t, int32_t>& pair) {
  precompiled_graph_proto::CoordinatePair proto;
  proto.set_x(pair.first);
  proto.set_y(pair.second);
  return proto;
}

std::pair<int32_t, int32_t> ProtoToCoordinatePair(const precompiled_graph_proto::CoordinatePair& proto) {
  return {proto.x(), proto.y()};
}

precompiled_graph_proto::ImageRegion ImageRegionToProto(const base::ImageRegion& region) {
  precompiled_graph_proto::ImageRegion proto;
  proto.set_left(ToInt32(region.left));
  proto.set_right(ToInt32(region.right));
  proto.set_top(ToInt32(region.top));
  proto.set_bottom(ToInt32(region.bottom));
  return proto;
}

base::ImageRegion ProtoToImageRegion(const precompiled_graph_proto::ImageRegion& proto) {
  return base::ImageRegion(proto.left(), proto.right(), proto.top(), proto.bottom());
}

void ProtoToLinebufferAddress(const precompiled_graph_proto::LinebufferAddress& proto, LinebufferAddress* address) {
  address->pool_id = proto.pool_id();
  address->lb_id = proto.lb_id();
  address->ptr_id = proto.ptr_id();
}

precompiled_graph_proto::PaddingParameter PaddingParameterToProto(const PaddingParameter& padding) {
  precompiled_graph_proto::PaddingParameter proto;
  if (padding.method >= 0 && padding.method <= 6) {
    proto.set_method(static_cast<precompiled_graph_proto::PaddingParameter::PaddingMethod>(padding.method));
  }
  proto.set_value_or_period(padding.value_or_period);
  *proto.mutable_padding_region() = ImageRegionToProto(padding.padding_region);
  return proto;
}

PaddingParameter ProtoToPaddingParameter(const precompiled_graph_proto::PaddingParameter& proto) {
  PaddingParameter padding;
  if (proto.method() >= 0 && proto.method() <= 6) padding.method = static_cast<PaddingMode>(proto.method());
  padding.value_or_period = proto.value_or_period();
  padding.padding_region = ProtoToImageRegion(proto.padding_region());
  return padding;
}

precompiled_graph_proto::LineBufferSize LineBufferSizeToProto(const LineBufferSize& size) {
  precompiled_graph_proto::LineBufferSize proto;
  switch (size.type) {
    case MAPPING_FULLWIDTH:
      proto.set_type(precompiled_graph_proto::LineBufferSize::TYPE_FULLWIDTH);
      proto.mutable_fb_size()->set_fb_rows(size.fb_rows());
      proto.mutable_fb_size()->set_reuse_rows(size.reuse_rows());
      break;
    case MAPPING_SLIDING:
      proto.set_type(precompiled_graph_proto::LineBufferSize::TYPE_SLIDING);
      proto.mutable_sb_size()->set_fb_rows(size.fb_rows());
      proto.mutable_sb_size()->set_sb_rows(size.sb_rows());
      proto.mutable_sb_size()->set_sb_cols(size.sb_cols());
      proto.mutable_sb_size()->set_fb_offset(size.fb_offset());
      proto.mutable_sb_size()->set_reuse_rows(size.reuse_rows());
      break;
    case MAPPING_CONSTANT:
      proto.set_type(precompiled_graph_proto::LineBufferSize::TYPE_CONSTANT);
      proto.mutable_cb_size()->set_num_entries(size.num_entries());
      break;
    default:
      proto.set_type(precompiled_graph_proto::LineBufferSize::TYPE_UNKNOWN);
      break;
  }
  return proto;
}

LineBufferSize ProtoToLineBufferSize(const precompiled_graph_proto::LineBufferSize& proto) {
  LineBufferSize size;
  size.type = proto.type();
  for (int32_t& param : size.params) param = -1;
  auto get = [](bool has, int32_t value) { return has ? value : -1; };
  if (proto.has_fb_size()) {
    size.params[0] = get(proto.fb_size().has_fb_rows(), proto.fb_size().fb_rows());
    size.params[1] = get(proto.fb_size().has_reuse_rows(), proto.fb_size().reuse_rows());
  } else if (proto.has_sb_size()) {
    const auto& sb = proto.sb_size();
    size.params[0] = get(sb.has_fb_rows(), sb.fb_rows());
    size.params[1] = get(sb.has_sb_rows(), sb.sb_rows());
    size.params[2] = get(sb.has_sb_cols(), sb.sb_cols());
    size.params[3] = get(sb.has_fb_offset(), sb.fb_offset());
    size.params[4] = get(sb.has_reuse_rows(), sb.reuse_rows());
  } else if (proto.has_cb_size()) {
    size.params[0] = get(proto.cb_size().has_num_entries(), proto.cb_size().num_entries());
  }
  return size;
}
