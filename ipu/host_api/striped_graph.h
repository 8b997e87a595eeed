// Runtime striping of compiled graphs: a graph is compiled once for its widest stripe, and before
// each stripe the host patches a job's line-buffer configurations, DMA channels and the
// stripe-dependent constants of the stencil processors' data blobs.
//
// At compilation: BuildDmaShapes, BuildStripingInfo (the stripes of the striped outputs with each
// stripe's pipeline shape), ComputeMaxPipelineShape (applied before mapping), and after mapping
// BuildStripeConfigurations. At run time: PatchJobForStripe before each stripe.
#ifndef IPU_HOST_API_STRIPED_GRAPH_H_
#define IPU_HOST_API_STRIPED_GRAPH_H_

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "ipu/compiler/representation/pipeline.h"
#include "ipu/compiler/representation/pipeline_utils.h"
#include "ipu/compiler/translation/translator_options.h"
#include "ipu/hal/hardware_setup.h"
#include "ipu/host_api/compiled_graph.h"
#include "ipu/host_api/graph.h"

class UlxJob;

// One stripe: the output region of every striped output DMA node and the stripe's pipeline shape.
struct StripeInfo {
  int32_t stripe_id = 0;
  std::map<std::string, base::ImageRegion> output_regions;
  mapping::PipelineShape pipeline_shape;
};

// "stripe_info[" id, a line per output "  output name: " name ", region " region, "  " and the
// shape's text, "]".
std::ostream& operator<<(std::ostream& os, const StripeInfo& info);
// "stripe_config[" id, a line per line buffer "  lbp " p ",lb " l ": " config, per channel
// "  channel " id ": " channel, per STP "  stp id: " id and its symbols "    name: " n ", value: " v,
// "]".
std::ostream& operator<<(std::ostream& os, const StripeConfiguration& config);
// "channel_id " id ",lb_addr " address ",lb_off " x ":" y ",im_off " x ":" y ",im_reg " region
// ",comp " range ",sheet " x ":" y ",height " h ",noc_out " n ",retry " r ",gather_mode " 1 or 0.
std::ostream& operator<<(std::ostream& os, const DmaChannelConfig& channel);

// One DMA shape per transfer node of the graph, in the graph's order, from the DMA stage that
// carries the node's pipeline name and the node's stripe width.
std::vector<mapping::DmaShape> BuildDmaShapes(const Pipeline* pipeline,
                                              const std::map<UlxNode*, TransferNodeEntry>& transfer_nodes);

// The stripes of the outputs with a stripe width, each with its pipeline shape (the pipeline is
// left shaped for the last stripe). One stripe when no output is striped or DMA gather is on.
// Outputs whose stripe counts differ by more than one, or of which only some are striped, stop the
// program; with `error` given (shapes and a reference shape from outside, such as a precompiled
// graph's), they, a reference shape without a stage's region and a stripe whose regions cannot be
// calculated (an output smaller than what its writer writes at a time) answer no stripes with the
// problem in `error` instead.
std::vector<StripeInfo> BuildStripingInfo(Pipeline* pipeline, const IpuDescription& ipu_desc,
                                          const std::vector<mapping::DmaShape>& dma_shapes,
                                          const translation::TranslatorOptions& options, bool recompute_buffer_sizes,
                                          const mapping::PipelineShape& unstriped_shape,
                                          std::string* error = nullptr);

// The first stripe's shape merged with every further stripe's.
mapping::PipelineShape ComputeMaxPipelineShape(const std::vector<StripeInfo>& stripe_info_list);

// Gives every output DMA stage that the stripe names its region as origin and size.
void ApplyStripeRegions(const StripeInfo& stripe_info, Pipeline* pipeline);

// Replaces the compiled graph's stripe configurations with one per stripe, from its pipeline,
// mapping, application and transfer nodes. The pipeline is left shaped for the last stripe. A line
// buffer allocated smaller than a stripe requires, a DMA stage whose transfer node or channel the
// graph lacks, a stage or buffer without a valid region, a compute stage mapped to an STP id below
// 1, a line-buffer configuration beyond the pool's limits and a region symbol's blob that is no
// data blob stop the program; with `error` given (a mapping from outside, such as a precompiled
// graph's), they answer false with the problem there instead and leave the graph without stripe
// configurations.
bool BuildStripeConfigurations(const std::vector<StripeInfo>& stripe_info_list, UlxCompiledGraph* compiled_graph,
                               std::string* error = nullptr);

// Writes the stripe's values into the job (line buffers, DMA channels) and into the compiled
// application's data blobs, and marks the job's parameters and line buffers for re-upload. A
// symbol value that does not fit 16 bits stops the program naming the symbol.
void PatchJobForStripe(const StripeConfiguration& stripe_config, UlxJob* job);

#endif  // IPU_HOST_API_STRIPED_GRAPH_H_
