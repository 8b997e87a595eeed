// A saved pipeline graph as the precompiled-graph loader reads it: any bytes either fail to parse,
// or the message is refused by the pipeline conversion with an error, or it rebuilds a pipeline whose
// dump can be written.
#include <cstddef>
#include <cstdint>
#include <string>

#include "host_sw/api/proto/pipeline_graph.pb.h"
#include "ipu/host_api/pipeline_graph.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  precompiled_graph_proto::PipelineGraph graph;
  if (!graph.ParseFromArray(data, static_cast<int>(size))) return 0;
  RebuiltPipeline rebuilt;
  if (!ProtoToPipeline(graph, &rebuilt)) {
    if (rebuilt.pipeline != nullptr) __builtin_trap();  // nothing of a refused message is kept
    return 0;
  }
  const std::string dump = rebuilt.pipeline->ToString();
  if (dump.empty()) __builtin_trap();
  return 0;
}
