// Conversions between the compiler's objects and the pipeline-graph messages of precompiled graphs:
// the compiled pipeline (saved as the stages and buffers placed on the IPU and the edges between
// them, loaded back as a skeleton pipeline), its mapping onto the IPU, its shapes, and the translator
// options, saved as two parallel lists of option names and value texts.
#ifndef IPU_HOST_API_PIPELINE_GRAPH_H_
#define IPU_HOST_API_PIPELINE_GRAPH_H_

#include <memory>
#include <vector>

#include "host_sw/api/proto/pipeline_graph.pb.h"
#include "ipu/compiler/representation/pipeline.h"
#include "ipu/compiler/representation/pipeline_utils.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/translation/translator_options.h"

// A pipeline rebuilt from a saved pipeline graph, with the programs of its compute stages and the
// DMA operations of its DMA stages (each operation owns its two buffer descriptions). A loaded
// pipeline is a skeleton: its programs have a name, the buffer records the edges describe, a
// traversal stride and the start-address alignment, and no code.
struct RebuiltPipeline {
  std::unique_ptr<Pipeline> pipeline;
  std::vector<std::unique_ptr<Program>> programs;
  std::vector<std::unique_ptr<DmaOperation>> dma_operations;
};

// Appends the stages and buffers of `pipeline` that are placed on IPU resources
// (mapping::DoesStageRequireMapping, mapping::DoesRequireMapping), in list order, and one edge per
// connection between them. A DMA stage with both input and output buffers stops the program.
void PipelineToProto(const Pipeline& pipeline, precompiled_graph_proto::PipelineGraph* proto_pipeline);

// Rebuilds the pipeline of `proto_pipeline` into `rebuilt`, releasing what an earlier load put there.
// The message comes from a file: an inconsistent one (an edge or connection that names no stage or
// buffer, or that the two ends do not both list; a stage without edges; a DMA edge with a scale,
// divisor or offset other than the identity; a read edge without access region or minimum
// iteration; alignment fields that do not come together on a compute stage; a line-buffer slice
// field that does not fit an address; ...) is logged at ERROR with the failed condition and gives
// false, and `rebuilt` is left as it was.
bool ProtoToPipeline(const precompiled_graph_proto::PipelineGraph& proto_pipeline, RebuiltPipeline* rebuilt);

// Appends every entry of the three maps in ascending key order.
void PipelineMappingToProto(const mapping::PipelineMapping& pipeline_mapping,
                            precompiled_graph_proto::PipelineMapping* proto_mapping);
// The entries in message order; of two entries with one key the first is kept.
std::unique_ptr<mapping::PipelineMapping> ProtoToPipelineMapping(
    const precompiled_graph_proto::PipelineMapping& proto_mapping);

// Appends every stage and buffer shape in ascending id order.
void PipelineShapeToProto(const mapping::PipelineShape& pipeline_shape,
                          precompiled_graph_proto::PipelineShape* proto_shape);
// The shapes in message order; of two entries with one id the first is kept, absent members read
// from the default messages.
std::unique_ptr<mapping::PipelineShape> ProtoToPipelineShape(const precompiled_graph_proto::PipelineShape& proto_shape);

// Appends the 92 options to `proto_options` (empty when given) in the fixed order of saved files:
// flags as "1" or "0", integers in decimal, texts unchanged.
void TranslatorOptionsToProto(const translation::TranslatorOptions& options,
                              precompiled_graph_proto::TranslatorOptions* proto_options);

// The default options with every name and value pair of `proto_options` set in list order
// (translation::TranslatorOptions::SetOption readings). Unequal list lengths and unknown names are
// fatal: the loader refuses such a file before it calls this.
std::unique_ptr<translation::TranslatorOptions> ProtoToTranslatorOptions(
    const precompiled_graph_proto::TranslatorOptions& proto_options);

#endif  // IPU_HOST_API_PIPELINE_GRAPH_H_
