// The compiler driver's steps over a whole pipeline and the preparation and finishing of single
// programs: preparing each stage's program at pipeline initialisation, the pipeline transformation
// before translation (normalisation, buffer splitting, sub- and super-pixel handling, stage merging,
// linearisation, communication), the post-processing after it (load balancing, parameter-buffer DMA
// stages, image regions, boundary matching, pruning, buffer sizing, mapping) and the symbol check and
// dependency removal that end a program's compilation.
#ifndef IPU_COMPILER_DRIVER_PIPELINE_TRANSLATION_H_
#define IPU_COMPILER_DRIVER_PIPELINE_TRANSLATION_H_

#include "ipu/compiler/mapping/pipeline_mapper.h"
#include "ipu/compiler/representation/pipeline.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/translation/translator_options.h"
#include "ipu/hal/hardware_setup.h"

namespace mapping {
class IpuTarget;
}  // namespace mapping

namespace translation {

// At pipeline initialisation: loop processing, block gates, conversion sources, constant folding,
// dead-code elimination, bounds inference and the buffer records, with the program printed after the
// first four steps while the debug-output switch (set here from the options) is on.
void PrepareVisaProgram(Program* program, const StencilProcessorDescription& description,
                        const TranslatorOptions& options);
// At pipeline initialisation: the preload buffer selection.
void PreparePisaProgram(Program* program, const StencilProcessorDescription& description,
                        const TranslatorOptions& options);

// Before translation: traversal strides and DMA regions; then, for vISA pipelines, per-program
// normalisation and buffer records, the stage buffer check, buffer splitting (unmapped), automatic
// sub-pixel, stage merging (unmapped), automatic super-pixel with its merges, the DMA transfer
// heights, linearisation and communication optimisation as the options say.
void TransformPipeline(Pipeline* pipeline, const IpuDescription& description, const TranslatorOptions& options);

// After translation (logged as "Post-processing pipeline"): load balancing, parameter-buffer DMA stages, image regions, boundary matching
// (unmapped), pruning, buffer sizing (unmapped) or the size check (mapped), the verifier and the
// mapping onto `target`. A mapping failure stops the program, or, with `mapping_status`, is written
// there (the target keeps what was mapped until the caller unmaps it).
void PostProcessPipeline(Pipeline* pipeline, const IpuDescription& description, mapping::IpuTarget* target,
                         const TranslatorOptions& options, mapping::MappingStatus* mapping_status = nullptr);

// One DMA stage and one constant buffer per compute stage whose program has a parameter buffer;
// then the topological order again.
void InsertParameterBufferDmaStages(const TranslatorOptions& options, Pipeline* pipeline);

// Whether every symbol operand of the program names a defined symbol; the first undefined one is
// logged at ERROR.
bool CheckSymbolsDefined(const Program* program);
// Stops on an undefined symbol ("Missing symbols."); then removes every instruction's dependency
// operands.
void FinalizeProgram(Program* program);

}  // namespace translation

#endif  // IPU_COMPILER_DRIVER_PIPELINE_TRANSLATION_H_
