// Loading precompiled graphs: the ".pcg" file and its program binaries turned back into a compiled
// graph, matched against the caller's request and device; and sets of precompiled graphs preloaded
// from a folder tree and handed out to requests by base name.
//
// The files are outside input. Every id, count, size and offset they hold is checked before it is
// used; a file that fails a check makes the load fail with an ERROR line naming the file and the
// problem, and whatever the load built is freed.
#ifndef IPU_HOST_API_PRECOMPILED_GRAPH_LOADER_H_
#define IPU_HOST_API_PRECOMPILED_GRAPH_LOADER_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "host_sw/api/proto/precompiled_graph.pb.h"
#include "ipu/host_api/compiled_graph.h"
#include "ipu/host_api/graph.h"
#include "ipu/host_api/node.h"
#include "ipu/host_api/pipeline_graph.h"
#include "ipu/host_api/ulx_api.h"

// ---------------------------------------------------------------------------------------------
// Matching and verification

// Whether a comparison result lets the graph serve the request (equal or smaller dimensions).
bool IsSuccessfulFindPcgResult(int32_t result);

// The comparison of requested transfer-node types with the stored ones, over all transfer nodes of
// a request: the extents must all be equal, or all be equal or smaller; the minimums are compared
// on their own.
class PcgDimensionComparison {
 public:
  // Adds one node: its requested type and the type stored in the file.
  void Add(const UlxParameterType& requested, const UlxParameterType& stored);
  // The UlxPcgComparison values of the extents and of the minimums.
  int32_t extent_comparison() const;
  int32_t min_comparison() const;

 private:
  // 0 nothing compared, 1 incompatible, 2 equal, 3 unequal, 4 larger, 5 smaller.
  int extents_ = 0;
  // 0 nothing compared, 1 incompatible, 2 equal, 3 unequal.
  int minimums_ = 0;
};

// Fills the compiled graph's transfer nodes from the file's and compares their types with the
// request's; sets both comparisons. 0 when the graph serves the request, 1 otherwise (with an
// ERROR line).
int MatchTransferNodes(const precompiled_graph_proto::PrecompiledGraph& message, const std::vector<UlxNode*>& nodes,
                       const std::vector<std::string>& node_names, UlxCompiledGraph* compiled_graph);

// Checks the device's resources, the external symbols (see HL_IPU_VERIFY_PRECOMPILED_GRAPH), records
// the device and the internal nodes, and matches the transfer nodes. 0 when usable, else 1.
int VerifyPrecompiledGraph(const std::vector<UlxNode*>& nodes, const std::vector<std::string>& node_names,
                           const UlxCompileGraphInfo& info, UlxCompiledGraph* compiled_graph,
                           const precompiled_graph_proto::PrecompiledGraph& message);

// Forgets the cached reading of HL_IPU_VERIFY_PRECOMPILED_GRAPH.
void ResetVerifyPrecompiledGraphForTesting();

// ---------------------------------------------------------------------------------------------
// The loader

// Results of LoadPrecompiledGraphFile.
enum PcgFileLoad : int32_t {
  kPcgLoaded = 0,
  kPcgNotOpened = 1,  // no file to open (no log line)
  kPcgRefused = 2,    // the file or one of its binaries is broken (an ERROR line names it)
};

// Checks every value of the message that the conversions below and the compiled graph's users rely
// on; false with the problem in `error`.
bool ValidatePrecompiledGraph(const precompiled_graph_proto::PrecompiledGraph& message, std::string* error);

// Reads the PCG file `pcg_file_name` joined to `pcg_dir` unless absolute, and its binaries from
// `binary_dir` (the PCG file's folder when empty), into a new compiled graph and its message.
PcgFileLoad LoadPrecompiledGraphFile(const std::string& pcg_dir, const std::string& pcg_file_name,
                                     const std::string& binary_dir, std::unique_ptr<UlxCompiledGraph>* compiled_graph,
                                     std::unique_ptr<precompiled_graph_proto::PrecompiledGraph>* message);

// Loads, verifies and matches; `pcg_result` gets the extent comparison (ULX_PCG_NOT_LOADED when the
// file could not be loaded). 0 with the compiled graph handed out, else 1.
int FindPrecompiledGraph(const std::string& pcg_dir, const std::string& pcg_file_name, const std::string& binary_dir,
                         const std::vector<UlxNode*>& nodes, const std::vector<std::string>& node_names,
                         const UlxCompileGraphInfo& info, UlxCompiledGraph** compiled_graph, int32_t* pcg_result);

// The line-buffer configurations, the application, the stripe configurations and the pipeline IR of
// a validated message. False (with an ERROR line) when the application is refused.
bool FillCompiledGraphFromPcg(const precompiled_graph_proto::PrecompiledGraph& message,
                              UlxCompiledGraph* compiled_graph);
// Reads the program binaries of the current upload mode. False (with an ERROR line) for a binary of
// the other mode, a file name that is not a plain name in the folder, a file that cannot be read,
// has another size, or whose content does not hash to its saver-made name.
bool LoadProgramBinaries(const std::string& binary_dir, const precompiled_graph_proto::ProgramBlobs& program_blobs,
                         UlxCompiledGraph* compiled_graph);
// False (with the problem in `error`) for a blob the mapping code would refuse.
bool ProtoToCompiledApplication(const precompiled_graph_proto::CompiledApplication& application,
                                UlxCompiledGraph* compiled_graph, std::string* error);
// Replaces the graph's stripe configurations by the stored ones; the application must be loaded.
// False (with the problem in `error`) when a symbol names no blob or no parameter start.
bool LoadStripeConfigurations(const precompiled_graph_proto::PrecompiledGraph& message,
                              UlxCompiledGraph* compiled_graph, std::string* error);
// A later configuration of an identifier replaces the earlier one.
void LoadLinebufferConfigs(const precompiled_graph_proto::LinebufferConfigurations& linebuffer_configurations,
                           UlxCompiledGraph* compiled_graph);
// Whether every DMA channel of the graph's transfer nodes, as stored or as its stripes patch it,
// reaches into the requested image of its node; false with the problem in `error`.
bool DmaChannelsFitRequest(const UlxCompiledGraph& compiled_graph, std::string* error);
// Whether a matched graph goes through UpdateStripeConfigurations: it has stored stripes, or the
// request's sizes differ from the stored ones (a graph stored without stripes then gets one stripe
// of the request's sizes).
bool StripesNeedUpdate(const precompiled_graph_proto::PrecompiledGraph& message, const UlxCompiledGraph& compiled_graph);
// After a successful match: equal sizes keep (or load) the stored stripes; other sizes give the
// graph a pipeline (`mapping_info` when given, else one rebuilt from the message) and stripe
// configurations recomputed from it for the request's sizes (the stored stripe width, one stripe
// for a graph stored without), or a fresh pipeline IR. False (with an ERROR line) when the
// message's pipeline cannot be rebuilt or cannot serve the request's sizes.
bool UpdateStripeConfigurations(const precompiled_graph_proto::PrecompiledGraph& message,
                                const UlxCompiledGraph::MappingInfo* mapping_info, UlxCompiledGraph* compiled_graph);
// Rebuilds the pipeline (owned by `rebuilt_pipeline`), mapping, shape and translator options.
// False (with an ERROR line) when a part is missing or inconsistent.
bool ProtoToMappingInfo(const precompiled_graph_proto::PrecompiledGraph& message,
                        UlxCompiledGraph::MappingInfo* mapping_info, RebuiltPipeline* rebuilt_pipeline);

// The DMA channel of a stored channel message.
DmaChannelConfig ProtoToDmaChannelConfig(const precompiled_graph_proto::DmaChannelInfo& proto);

// ---------------------------------------------------------------------------------------------
// Preloaded sets

class UlxPrecompiledGraphs {
 public:
  UlxPrecompiledGraphs() = default;
  ~UlxPrecompiledGraphs();
  UlxPrecompiledGraphs(const UlxPrecompiledGraphs&) = delete;
  UlxPrecompiledGraphs& operator=(const UlxPrecompiledGraphs&) = delete;

  using Entry =
      std::pair<std::unique_ptr<UlxCompiledGraph>, std::unique_ptr<precompiled_graph_proto::PrecompiledGraph>>;
  std::unordered_map<std::string, Entry> pcgs_;
  std::unordered_map<std::string, UlxCompiledGraph::MappingInfo> pipeline_mappings_;
  std::vector<std::unique_ptr<RebuiltPipeline>> pipeline_stores_;
  // Held while a request's stripes are computed on a pipeline of pipeline_mappings_: the
  // computation reshapes that pipeline, which every graph of the set shares.
  std::mutex pipelines_mutex_;
};

// Builds pipeline_mappings_ from the messages of pcgs_. False (with an ERROR line) when a message's
// pipeline cannot be rebuilt or a message without pipeline holds pipeline parts; that PCG is dropped.
bool BuildPipelineMappings(UlxPrecompiledGraphs* handle);

#endif  // IPU_HOST_API_PRECOMPILED_GRAPH_LOADER_H_
