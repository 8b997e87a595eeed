// Helpers of the mapping over whole pipelines: the stage graph, the network-on-chip deadlock test of
// a mapping, small predicates and collectors over stages and buffers, and the stage symbols whose
// values depend on where and over what a stage runs.
#ifndef IPU_COMPILER_REPRESENTATION_PIPELINE_HELPERS_H_
#define IPU_COMPILER_REPRESENTATION_PIPELINE_HELPERS_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ipu/compiler/analysis/graph.h"
#include "ipu/compiler/representation/input_output_buffer.h"

struct IpuDescription;
class NocDescription;
class Pipeline;
class PipelineBuffer;
class PipelineStage;

namespace mapping {

// One directed link of the NoC ring.
struct NocChannel {
  std::string name;  // "<from>-><to>"
  int32_t from = 0;
  int32_t to = 0;
};

// One vertex per stage in the pipeline's stage order and an edge from each stage to each of its
// consumer stages, in consumer order.
std::unique_ptr<analysis::Graph<PipelineStage*>> CreateStageGraph(const Pipeline* pipeline);

// The links of the NoC ring in both directions, each once, in clockwise order: a->b, then b->a,
// for each pair of neighbours. The ring's clockwise ids must have been initialised.
std::vector<NocChannel> CreateNocChannels(const NocDescription& noc);

// Whether the pipeline's current mapping can deadlock the NoC: every transfer (stage to the pool of
// an output buffer, pool to each reader) makes each link it crosses wait for the next one; a cycle
// among these waits can deadlock. Only the first ISA generation's ring can; later ones never do.
bool CanProduceNocDeadlock(const Pipeline* pipeline, const IpuDescription& ipu_desc);

// An accumulating stage whose every output is a global reduction (its record divides x and y by
// more than 255); a stage with only some such outputs stops the program. False for DMA stages.
bool HasGlobalReductions(const PipelineStage* stage);

// The two DMA stages of a gather transfer: the coordinate stage reads the coordinates out of the
// pipeline, the data stage writes the gathered data into it.
bool IsGatherCoordinateStage(const PipelineStage* stage);
bool IsGatherDataStage(const PipelineStage* stage);
bool IsGatherStage(const PipelineStage* stage);

// "__ulx_internal_node_in" or "__ulx_internal_node_out", then the name.
std::string MakeInternalNodeName(bool is_input, const std::string& name);

// An output buffer that the stage reads back itself and pads by mirroring, repeating or periods.
bool HasSelfReadPaddedOutput(const PipelineStage* stage);

// The start-address alignment of every compute stage whose program declares one.
std::map<PipelineStage*, StartAddressAlignment> CollectStartAddressAlignments(const Pipeline* pipeline);

// Whether a writer's or reader's record of the buffer is marked configured (`configured_`): the
// passes that set a buffer up in a particular way mark it, and such a buffer must keep its shape.
bool HasFlaggedProgramBuffer(const PipelineBuffer* buffer);

// Symbol name -> value, in name order.
using SymbolValues = std::map<std::string, int64_t>;

// The stage symbols of a compute stage: its execution range, and per image or accumulator input
// the row from which its line buffer may be updated, the part of a padded input inside the image
// and how far mirrored or repeated padding reaches. With `collect_name_only` every name is given
// and a value that cannot be computed is 0; without it such a value stops the program. With
// `x_only` the y range, the top and bottom input symbols and the update bounds are left out.
SymbolValues CollectStageSymbolValues(const PipelineStage* stage, bool collect_name_only, bool x_only);

// Enters into every compute stage's program its traversal steps and its image region
// ("__meta_image_region_left" ... "__meta_image_region_bottom", inclusive), and with
// `with_stage_symbols` its stage symbols, all with their values.
void SetMetaImageRegionSymbols(Pipeline* pipeline, bool with_stage_symbols);

// Enters the stage symbols of every compute stage's program as late-bound symbols without values.
void DeclareStageSymbols(Pipeline* pipeline);
// The image-region symbols are the stage symbols: marks them late bound (DeclareStageSymbols).
inline void MarkLateBoundSymbols(Pipeline* pipeline) { DeclareStageSymbols(pipeline); }

// The symbols of a compute stage whose values follow its image region, with their values for the
// region it has now: the stage symbols (CollectStageSymbolValues with values required). A stripe
// after the first (`stripe_is_not_first`) only moves in x, so only the x symbols are given.
SymbolValues ComputeStageRegionSymbols(const PipelineStage* stage, bool stripe_is_not_first);

}  // namespace mapping

#endif  // IPU_COMPILER_REPRESENTATION_PIPELINE_HELPERS_H_
