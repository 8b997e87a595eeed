// The compiler's entry layer: the steps that graph compilation calls one after the other on one
// pipeline of kernel programs. Reading per-program option overrides, preparing the pipeline,
// transforming it, translating every vISA compute stage to final pISA (with an optional assembler
// round trip), post-processing or balancing and mapping it, and writing the dump files of the
// intermediate results into the options' dump folder (none when it is empty).
//
// Dump file names begin with the pipeline's name without its extension ("pipeline" for an unnamed
// pipeline); a "/" in a pipeline, stage or program name is written as "_" so that every dump stays
// in the dump folder.
#ifndef IPU_COMPILER_DRIVER_DRIVER_INTERFACE_H_
#define IPU_COMPILER_DRIVER_DRIVER_INTERFACE_H_

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "ipu/compiler/driver/pipeline_translation.h"
#include "ipu/compiler/representation/pipeline.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/translation/translator_options.h"
#include "ipu/hal/hardware_setup.h"

namespace translation {

// Applies every compute stage's option properties, in stage order, to `options`.
void ParseTranslatorOptionProperties(const Pipeline* pipeline, TranslatorOptions* options);
// Applies the program's "__translator_option_" properties: the integer ones in name order, then the
// string ones (their first string; an empty list is skipped), so a string property wins over an
// integer one of the same option. "dump_path" is never taken from a program: such a property is
// logged at ERROR and ignored.
void ApplyTranslatorOptionProperties(const Program* program, TranslatorOptions* options);

// The ".init" and options dumps, the gather-stage extraction (enable_dma_gather) and the
// preparation of every compute stage's program, or without prepare_programs the pipeline's
// preparation for vISA simulation (graph compilation itself stops on that: it needs prepared
// programs).
void InitializePipeline(Pipeline* pipeline, const IpuDescription& description, const TranslatorOptions& options,
                        bool prepare_programs);

// Defines each compute stage's step symbols, then translates every vISA compute stage in
// topological order with its own options (propagating the bounds map when propagate_bounds is
// set), and runs the assembler round trip when a stage asked for validate_pisa. A stage whose
// program needs more memory slots than a stencil processor has (the sheet entries, say) is fatal,
// or with `refusal` ends the translation: false, the stage and the reason in `refusal`, and the
// pipeline is unusable.
bool TranslatePipeline(Pipeline* pipeline, const IpuDescription& description, const TranslatorOptions& options,
                       bool link_programs, std::string* refusal = nullptr);

// "<prefix>.<suffix>.visa" or ".pisa"; a pISA pipeline dumped into a folder ending in "/graph0" is
// written into the parent folder too.
void DumpPipelinePrograms(const Pipeline* pipeline, const TranslatorOptions& options, const std::string& suffix);
// The per-stage listing "<prefix>.<suffix>.pisa" of a pISA pipeline (with the "/graph0" copy).
void DumpPipelineStagePrograms(Pipeline* pipeline, const TranslatorOptions& options, const std::string& suffix);
// "<prefix>.dot" and "<prefix>.simple.dot"; the dump folder must be set.
void DumpPipelineGraph(const Pipeline* pipeline, const TranslatorOptions& options);

// TransformPipeline and PostProcessPipeline (pipeline_translation.h) are the driver's steps of the
// same names.
// Load balancing, pruning and parameter-buffer DMA stages, without mapping.
void BalanceAndPrunePipeline(Pipeline* pipeline, mapping::IpuTarget* target, const TranslatorOptions& options);
// Runs the pipeline mapper; a failure stops the program, or, with `mapping_status`, is written there.
void MapPipeline(Pipeline* pipeline, mapping::IpuTarget* target, const TranslatorOptions& options,
                 mapping::MappingStatus* mapping_status = nullptr);

// The comparison of the assembler round trip: `first` assembles `original`, `second` re-assembles
// its disassembly `disassembled`. For every 16-byte VLIW word of `first` that differs from the bytes
// at the same place in `second` (a word that `second` lacks differs; bytes of `second` past the end
// of `first` are not compared), writes the "Error: Mismatch in stage " line and the two instruction
// texts to `errors`. Returns whether any word differed.
bool ReportAssemblyMismatches(const Program* original, const Program* disassembled,
                              const std::vector<uint8_t>& first, const std::vector<uint8_t>& second,
                              std::ostream& errors);

// The prefix of the pipeline's dump files.
std::string DumpPrefix(const Pipeline* pipeline);

// Test seam of the assembler round trip: when set, it is called with every stage's disassembled
// program before that program is assembled again, so that a test can make the two assemblies
// disagree (the assembler and disassembler agree on every program the compiler makes) and reach
// the "failed_assembly" dump and the stop. An empty function (the default) edits nothing. Process
// wide; set it only while no compilation runs.
using RoundTripEditForTesting = std::function<void(Program* disassembled)>;
void SetRoundTripEditForTesting(RoundTripEditForTesting edit);

}  // namespace translation

#endif  // IPU_COMPILER_DRIVER_DRIVER_INTERFACE_H_
