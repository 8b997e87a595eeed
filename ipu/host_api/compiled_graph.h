// Compiled graphs of the host API: the transfer nodes of a compiled pipeline with their DMA
// channels and MIPI streams, the line-buffer configurations by pool and line buffer, and the
// conversions between these values and the precompiled-graph messages.
#ifndef IPU_HOST_API_COMPILED_GRAPH_H_
#define IPU_HOST_API_COMPILED_GRAPH_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "compiler/pipeline_ir/proto/pipeline_ir.pb.h"
#include "host_sw/api/proto/common.pb.h"
#include "host_sw/api/proto/pipeline_graph.pb.h"
#include "host_sw/api/proto/precompiled_graph.pb.h"
#include "ipu/compiler/assembler/assembler_options.h"
#include "ipu/compiler/mapping/compiled_application.h"
#include "ipu/compiler/representation/pipeline.h"
#include "ipu/compiler/representation/pipeline_utils.h"
#include "ipu/compiler/translation/translator_options.h"
#include "ipu/hal/common.h"
#include "ipu/hal/dma_channel_config.h"
#include "ipu/hal/dma_description.h"
#include "ipu/hal/ipu_types.h"
#include "ipu/hal/linebuffer_config.h"
#include "ipu/hal/linebuffer_size.h"
#include "ipu/host_api/api_common.h"
#include "ipu/host_api/compiled_graph_values.h"
#include "ipu/host_api/node.h"
#include "ipu/host_api/ram_image.h"
#include "ipu/host_api/ulx_api.h"

// How a request's dimensions compare with a precompiled graph's.
enum UlxPcgComparison : int32_t {
  ULX_PCG_NOT_LOADED = 0,
  ULX_PCG_UNKNOWN_DIMENSIONS = 2,
  ULX_PCG_INCOMPATIBLE_DIMENSIONS = 3,
  ULX_PCG_UNEQUAL_DIMENSIONS = 4,
  ULX_PCG_EQUAL_DIMENSIONS = 5,
  ULX_PCG_LARGER_DIMENSIONS = 6,
  ULX_PCG_SMALLER_DIMENSIONS = 7,
};

// A line buffer by its pool and its index in the pool; ordered by pool, then line buffer.
struct LinebufferIdentifier {
  int32_t lbp_id = 0;
  int32_t lb_id = 0;
  bool operator<(const LinebufferIdentifier& o) const {
    return lbp_id != o.lbp_id ? lbp_id < o.lbp_id : lb_id < o.lb_id;
  }
  bool operator==(const LinebufferIdentifier& o) const { return lbp_id == o.lbp_id && lb_id == o.lb_id; }
};

// One DMA channel of a transfer node.
struct DmaChannelConfig {
  int32_t channel_id = -1;
  LinebufferAddress linebuffer_address;
  std::pair<int32_t, int32_t> linebuffer_offset{0, 0};
  std::pair<int32_t, int32_t> image_offset{0, 0};
  base::ImageRegion image_region;
  base::Range component_range;
  std::pair<int32_t, int32_t> sheet_size{0, 0};
  int32_t stripe_height = 0;
  int32_t noc_outstanding = 0;
  int32_t retry_interval = 0;
  bool gather_mode = false;
};

struct MipiStreamInfo {
  static constexpr int32_t INVALID_STREAM_ID = -1;
  int64_t image_width = 0;
  int64_t image_height = 0;
  int32_t stream_id = INVALID_STREAM_ID;
  int32_t processor_data_type = 0;
  int32_t stripe_height = 0;
  int32_t segment_start = -1;
  int32_t segment_end = -1;
  int32_t segment_words_per_row = -1;
  int32_t segments_per_row = -1;
};

struct CompiledGraphTransferNode {
  std::string pipeline_node_name;
  std::string parameter_name;
  UlxParameterType type{};
  int32_t dma_node_id = -1;
  std::vector<DmaChannelConfig> dma_channels;
  int32_t source_terminal = ulx_hal::DMA_CHANNEL_TERMINAL_LBP;
  int32_t destination_terminal = ulx_hal::DMA_CHANNEL_TERMINAL_DRAM;
  MipiStreamInfo mipi_stream;
  bool is_mipi_direct_to_dram_transfer = false;
  bool gather_mode = false;
  UlxTransferNodeOverrides transfer_node_overrides{};

  enum Direction : int32_t { DMA_DIRECTION_TO_IPU = 0, DMA_DIRECTION_FROM_IPU = 1 };
  // Into the IPU when the source is DRAM or MIPI.
  Direction direction() const;
  // The source terminal for a transfer into the IPU, else the destination.
  int32_t external_terminal() const;

  // Appends a channel of a transfer into the IPU; a gathering node holds at most 2.
  void AddInputDmaChannel(const DmaChannelConfig& channel);
  // Appends a channel of a transfer out of the IPU, or one channel of a gathering node's pair
  // (which transfers into the IPU).
  void AddDmaChannel(const DmaChannelConfig& channel);
  // The first channel whose line-buffer address equals `address` in pool, line buffer, pointer and
  // slice fields, or null.
  const DmaChannelConfig* FindDmaChannel(const LinebufferAddress& address) const;
  // The id of FindDmaChannel's channel; none stops the program.
  int32_t FindDmaChannelId(const LinebufferAddress& address) const;
  void SetMipiStreamInfo(const MipiStreamInfo& info) { mipi_stream = info; }
};

// Outstanding NoC requests of a channel by its terminals: LBP to DRAM or MIPI the maximum; DRAM to
// LBP 1 when the graph has a MIPI input, else the maximum; from MIPI the MIPI input value. Any
// other pair stops the program.
int32_t GetDmaNocOutstanding(const DmaDescription& dma_desc, int32_t source_terminal, int32_t destination_terminal,
                             bool has_mipi_input);

namespace mapping {
class DmaNode;
}
class UlxJob;
struct RebuiltPipeline;

// Told about the jobs of a compiled graph: when a job starts, and when its completion is handled
// (first the end of the wait, then the completion). Not owned by the compiled graph.
class CompiledGraphExecutionObserver {
 public:
  virtual ~CompiledGraphExecutionObserver() = default;
  virtual void OnJobStart(UlxJob* job) = 0;
  virtual void OnJobWaitEnd(UlxJob* job) = 0;
  virtual void OnJobCompletion(UlxJob* job) = 0;
};

// The values one runtime stripe changes: symbol values and blob patches per STP, line-buffer and
// DMA channel configurations.
struct StripeConfiguration {
  struct BlobPatch {
    int64_t value = 0;
    mapping::DataBlob* blob = nullptr;  // the compiled graph's application owns it
    int32_t entry_index = 0;
    std::string symbol;  // the program symbol the value belongs to
  };
  int32_t stripe_id = 0;
  std::map<int32_t, std::map<std::string, int64_t>> stp_symbol_values;
  std::map<int32_t, std::vector<BlobPatch>> stp_blob_patches;
  std::map<LinebufferIdentifier, LinebufferConfig> linebuffer_configs;
  std::map<int32_t, DmaChannelConfig> dma_channel_configurations;
};

class UlxCompiledGraph {
 public:
  explicit UlxCompiledGraph(const std::string& name);
  // Frees the gather transfer nodes compilation made.
  ~UlxCompiledGraph();
  UlxCompiledGraph(const UlxCompiledGraph&) = delete;
  UlxCompiledGraph& operator=(const UlxCompiledGraph&) = delete;

  bool is_preloaded = false;
  // Whether a preloaded graph is handed out: taken by the request that gets it, given back by the
  // reset (UlxDeleteCompiledGraph), so that requests on several threads never share it.
  std::atomic<bool> preloaded_in_use{false};
  int32_t pcg_extent_comparison = ULX_PCG_UNKNOWN_DIMENSIONS;
  int32_t pcg_min_comparison = ULX_PCG_UNKNOWN_DIMENSIONS;
  std::string name;
  UlxDevice* device = nullptr;
  int32_t dma_transfer_region_width_words = -1;
  int32_t dma_transfer_sheet_height_rows = -1;
  int32_t dma_transfer_region_height_rows = -1;
  std::map<UlxNode*, CompiledGraphTransferNode> transfer_nodes;
  std::map<std::string, UlxNode*> internal_nodes;
  std::map<std::string, int64_t> external_symbols;
  // The data blobs and parameters of the compiled pipeline; owned.
  std::unique_ptr<mapping::CompiledApplication> application;
  // Per STP id: the assembled program, and the instruction memory image loaded from it.
  std::map<int32_t, assembler::ProgramBinary> program_binaries;
  std::map<int32_t, InstructionRamImage> ram_images;

  // One `interrupt` instruction of a program: its code (the value width of a debug message) and
  // its argument texts.
  struct InterruptInfo {
    int32_t code = 0;
    std::vector<std::string> arguments;
  };
  // Per STP id, per interrupt number.
  std::map<int32_t, std::map<int32_t, InterruptInfo>> interrupt_infos;
  // When set, told about every job of this graph; not owned.
  CompiledGraphExecutionObserver* execution_observer = nullptr;
  // The compute stages' output operands and where they were placed (Pipeline::MapOperandTable).
  std::map<OperandRecord, OperandRecord> operand_map;
  // Runtime stripes in stripe order; empty when the graph runs unstriped.
  std::vector<StripeConfiguration> stripe_configurations;
  // The graph's input nodes that no program reads, with their parameter names: they got no transfer,
  // and a buffer given for one is not used.
  std::map<const UlxNode*, std::string> unread_input_nodes;
  // The transfer nodes that compilation made for gathering output stages; owned.
  std::vector<std::unique_ptr<UlxNode>> gather_nodes;
  // The pipeline IR the graph was loaded with (see use_pipeline_ir); owned.
  std::unique_ptr<pipeline_ir::PipelineIr> pipeline_ir;

  // What saving and striping read of the compilation: the graph's pipeline (not owned), its stage
  // and buffer mappings, its shape and the pipeline options.
  struct MappingInfo {
    Pipeline* pipeline = nullptr;
    mapping::PipelineMapping pipeline_mapping;
    mapping::PipelineShape pipeline_shape;
    translation::TranslatorOptions translator_options;
  };
  MappingInfo mapping_info_;
  // The pipeline a loaded graph rebuilt for itself (mapping_info_ points into it); null when the
  // pipeline belongs to the graph it was compiled from or to a preloaded set.
  std::shared_ptr<RebuiltPipeline> rebuilt_pipeline;
  Pipeline* pipeline() const { return mapping_info_.pipeline; }
  // Sets the four mapping-info members together.
  void SetMappingInfo(Pipeline* pipeline, const mapping::PipelineMapping& pipeline_mapping,
                      const mapping::PipelineShape& pipeline_shape,
                      const translation::TranslatorOptions& translator_options);

  // Stores a copy of the binary under the STP id and an instruction memory image loaded from it; an
  // id present already keeps its first binary and image.
  void AddProgramBinary(int32_t stp_id, const assembler::ProgramBinary& binary);
  // Whether the graph was loaded with a pipeline IR instead of a pipeline.
  bool use_pipeline_ir() const { return use_pipeline_ir_; }
  void set_use_pipeline_ir(bool use) { use_pipeline_ir_ = use; }

  // A second configuration for one identifier stops the program.
  void AddLinebufferConfig(const LinebufferIdentifier& lb_id, const LinebufferConfig& config);
  // A name present already keeps its line buffer.
  void AddLinebufferName(const std::string& name, int32_t lbp_id, int32_t lb_id);
  bool HasLinebufferIdByName(const std::string& lb_name) const;
  // Stops for a name without a line buffer.
  LinebufferIdentifier GetLinebufferId(const std::string& lb_name) const;
  // Stops for an identifier without a configuration.
  LinebufferConfig GetLinebufferConfig(const LinebufferIdentifier& lb_id) const;
  void RemoveLinebufferConfig(const LinebufferIdentifier& lb_id) { linebuffer_configs_.erase(lb_id); }
  const std::map<LinebufferIdentifier, LinebufferConfig>& linebuffer_configs() const { return linebuffer_configs_; }

  // Sets up the DMA channels (and MIPI streams) of the transfer nodes of every DMA stage mapped on
  // `dma_node`, in the node's order. The device must be initialized.
  void ConfigureDmaTransfers(mapping::DmaNode* dma_node);
  // Line buffers to DRAM or MIPI: one channel per input buffer of the stage.
  void ConfigureOutputDma(mapping::DmaNode* dma_node, PipelineStage* output_stage,
                          CompiledGraphTransferNode* transfer_node);
  // DRAM or MIPI to line buffers: one channel per output buffer of the stage.
  void ConfigureInputDma(mapping::DmaNode* dma_node, PipelineStage* input_stage,
                         CompiledGraphTransferNode* transfer_node);
  // A MIPI input written straight to DRAM: one channel shared by the input and the output node.
  void ConfigureDirectToDramDma(mapping::DmaNode* mapped_dma, PipelineStage* input_stage, PipelineStage* output_stage,
                                CompiledGraphTransferNode* input_node, CompiledGraphTransferNode* output_node);
  // The MIPI stream of a MIPI DMA stage; `next_segments` holds the next free segment per MIPI input
  // interface and advances past the segments an input takes.
  void ConfigureMipiStream(mapping::DmaNode* dma_node, PipelineStage* stage, CompiledGraphTransferNode* transfer_node,
                           std::vector<int32_t>* next_segments);

  // The first transfer node, in map order, of that pipeline node name; null when none.
  CompiledGraphTransferNode* FindTransferNode(const std::string& pipeline_node_name);
  // Per transfer node: a skipped line buffer loses its configuration, else a consumer-count
  // override replaces the configuration's count. Both need the node's line buffer.
  void ApplyTransferNodeOverrides();
  bool HasMipiTransfers() const;
  // "  Node: " parameter name "(" pipeline node name ") " parameter type, one line per node.
  std::string TransferNodesToString() const;

 private:
  // The device's DMA description; the device must be set and initialized.
  const DmaDescription& DeviceDmaDescription() const;
  // The retry interval of a channel of `stage` (an output or input DMA stage).
  int32_t RetryInterval(const PipelineStage* stage, bool is_output) const;
  // The channel of one buffer of a DRAM or MIPI transfer, without its line-buffer address.
  DmaChannelConfig MakeChannel(const PipelineStage* stage, const CompiledGraphTransferNode& transfer_node,
                               int32_t channel_id, const PipelineBuffer* buffer, const base::ImageRegion& region,
                               bool is_output) const;
  bool HasMipiInput() const;

  std::map<LinebufferIdentifier, LinebufferConfig> linebuffer_configs_;
  std::map<std::string, LinebufferIdentifier> linebuffer_names_;
  bool use_pipeline_ir_ = false;
};

// Resets a preloaded compiled graph (device, nodes, comparisons); deletes any other. Always
// ULX_SUCCESS.
UlxError UlxDeleteCompiledGraph(UlxCompiledGraph* compiled_graph);

#endif  // IPU_HOST_API_COMPILED_GRAPH_H_
