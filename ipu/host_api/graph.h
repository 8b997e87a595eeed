// Graphs of the host API: a pipeline read from the caller's text plus the nodes through which data
// enters and leaves it, one DMA stage per transfer node. A graph points to the caller's nodes and
// never frees them.
#ifndef IPU_HOST_API_GRAPH_H_
#define IPU_HOST_API_GRAPH_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ipu/compiler/representation/pipeline.h"
#include "ipu/host_api/compiled_graph.h"
#include "ipu/host_api/node.h"
#include "ipu/host_api/ulx_api.h"

struct TransferNodeEntry {
  std::string pipeline_node_name;
  std::string parameter_name;
  UlxParameterType type;
  int32_t stripe_width;
};

// "__ulx_internal_node", "_in" (read) or "_out" (write), then the parameter name.
std::string TransferNodePipelineName(const UlxNode& node, const std::string& parameter_name);

// The DMA operation of a transfer node named `pipeline_node_name` in the pipeline, whose pipeline
// buffer is `parameter_name`: host-side description of the kernel element type, device-side
// description of the storage element type (RAW10 for layout 3), origin, dimensions, gather and
// stripe settings of the node.
std::unique_ptr<DmaOperation> CreateTransferDmaOperation(const UlxNode& node, const std::string& pipeline_node_name,
                                                         const std::string& parameter_name);

class UlxGraph {
 public:
  UlxGraph(std::string name, std::unique_ptr<Pipeline> pipeline);
  ~UlxGraph();
  UlxGraph(const UlxGraph&) = delete;
  UlxGraph& operator=(const UlxGraph&) = delete;

  const std::string& name() const { return name_; }
  Pipeline* pipeline() { return pipeline_.get(); }
  const Pipeline* pipeline() const { return pipeline_.get(); }
  const std::map<UlxNode*, TransferNodeEntry>& transfer_nodes() const { return transfer_nodes_; }
  const std::map<std::string, UlxNode*>& internal_nodes() const { return internal_nodes_; }

  // ULX_INVALID_ARGUMENT for a node that is not a transfer node or that the graph holds already;
  // otherwise records the node and adds its DMA stage to the pipeline.
  UlxError AddTransferNode(UlxNode* node, const std::string& pipeline_node_name, const std::string& parameter_name);
  void AddInternalNode(const std::string& name, UlxNode* node) { internal_nodes_[name] = node; }
  // Whether some transfer node is striped at run time (stripe width 1 or more).
  bool HasStripedTransferNode() const;
  // Adds the gather transfer node that compilation made for a gathering output stage, with its
  // entry; the graph does not own it (the compiled graph does).
  void AddGatherTransferNode(UlxNode* node, const std::string& pipeline_node_name,
                             const std::string& parameter_name);
  // Drops the entry of a transfer node (its DMA stage stays).
  void RemoveTransferNode(UlxNode* node);
  // Compilation transforms the pipeline in place: once it has begun, the graph cannot be compiled
  // again (whether that compile succeeded or was refused by the mappers).
  bool pipeline_transformed() const { return pipeline_transformed_; }
  void set_pipeline_transformed() { pipeline_transformed_ = true; }

 private:
  std::string name_;
  bool pipeline_transformed_ = false;
  // The DMA operations of the transfer nodes' stages; they outlive the pipeline.
  std::vector<std::unique_ptr<DmaOperation>> dma_operations_;
  std::unique_ptr<Pipeline> pipeline_;
  std::map<UlxNode*, TransferNodeEntry> transfer_nodes_;
  std::map<std::string, UlxNode*> internal_nodes_;
};

namespace mapping {
class CompiledApplication;
}

// Writes "<dump_dir>/<name>.cfg" (name: the pipeline's, or "pipeline"): a front-end test
// configuration in protobuf text form with the graph's transfer nodes, the application's preloaded
// data blobs, the internal nodes' padding and the test-pattern and file input sets. A file that
// cannot be opened stops the program.
void WriteCompileTestConfig(const UlxGraph& graph, const std::string& dump_dir,
                            const mapping::CompiledApplication& application);

// With DMA gather: a transfer node (owned by `compiled_graph`) and a graph entry for every
// gathering output DMA stage that has a gather channel, then gather mode for every transfer node
// whose DMA operation gathers.
void ImportGatherStagesFromPipeline(UlxGraph* graph, UlxCompiledGraph* compiled_graph);
// Gives every gathering transfer node the region of the buffer its stage gathers, as shape and as
// the operation's description.
void UpdateGatherTransferNodes(UlxGraph* graph);

// The debug messages of a program's `interrupt` instructions (the first in each VLIW word), by
// interrupt number: the code after the first character of input 2's text, and inputs 3 onward as
// texts (text and constant operands quoted with a trailing "\n"), dependency operands left out. A
// number seen again takes the new code and appends its arguments.
std::map<int32_t, UlxCompiledGraph::InterruptInfo> CollectInterruptInfos(const Program* program);

// Compile options: a later option of the same name overrides an earlier one.
enum UlxCompileOptionName : int32_t {
  ULX_OPTION_DUMP_PATH = 0,           // string: root of the dump directory
  ULX_OPTION_DUMP_IMAGE = 1,          // string: accepted, unused
  ULX_OPTION_COMPILE_TO_PISA = 2,     // int64, default true; false stops the program
  ULX_OPTION_USE_ASSEMBLER = 3,       // int64: the real assembler, else the fake one
  ULX_OPTION_RESERVED_4 = 4,          // refused
  ULX_OPTION_RESERVED_5 = 5,          // accepted and ignored
  ULX_OPTION_RUNTIME_STRIPING = 6,    // int64, default false
};

enum UlxOptionValueType : int32_t {
  ULX_OPTION_VALUE_TYPE_INT64 = 0,
  ULX_OPTION_VALUE_TYPE_POINTER = 1,
};

struct UlxCompileOption {
  int32_t name;  // UlxCompileOptionName
  int32_t type;  // UlxOptionValueType
  union {
    int64_t int_value;
    const char* pointer_value;  // a zero-terminated string
  } value;
};

struct UlxCompileGraphInfo {
  UlxDevice* device;  // initialized
  const UlxParameterSetting* parameter_settings;
  int32_t num_parameter_settings;
  const UlxCompileOption* options;
  int32_t num_options;
};

// Compiles the graph's pipeline for the info's device (see UlxCompileGraph in ulx_api.h). The
// graph's pipeline is transformed in place and must outlive the compiled graph. Statuses:
// ULX_NOT_SUPPORTED for a transfer node beyond the device's DMA limits, ULX_INVALID_ARGUMENT for a
// parameter setting with dimensions or an unconvertible type, for option 4 or a name above 6, and
// for a program's padding override that does not read; the out pointer is then not written.

// Builds a graph from the pipeline text (may be null) and the nodes with their names. `name` null
// gives "graph<n>" from the process-wide counter, which every creation advances. A text that does
// not parse gives ULX_INVALID_ARGUMENT with the parser's error logged, and no graph.
UlxError UlxOskelCreateGraph(const char* name, const char* pipeline_text, UlxNode** nodes, const char** node_names,
                             int32_t num_nodes, UlxGraph** graph);

#endif  // IPU_HOST_API_GRAPH_H_
