// Conversions between the compiler's objects and the pipeline-graph messages of precompiled graphs.
// So far: the translator options, saved as two parallel lists of option names and value texts.
#ifndef IPU_HOST_API_PIPELINE_GRAPH_H_
#define IPU_HOST_API_PIPELINE_GRAPH_H_

#include <memory>

#include "host_sw/api/proto/pipeline_graph.pb.h"
#include "ipu/compiler/translation/translator_options.h"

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
