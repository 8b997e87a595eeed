// The vISA phase pipeline: the fixed sequence of named phases that turns one kernel program from
// vISA into final pISA (VLIW words). Each phase runs one pass or one small step; options switch some
// phases off; after every phase that runs, the program is dumped under the phase's name (with a dump
// folder) and, with the debug-output switch on, a line reports its instruction count. The back-end
// phases continue the dump numbering.
#ifndef IPU_COMPILER_DRIVER_TRANSLATOR_PIPELINE_H_
#define IPU_COMPILER_DRIVER_TRANSLATOR_PIPELINE_H_

#include <string>
#include <vector>

#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/translation/base_translation.h"
#include "ipu/compiler/translation/translator_options.h"
#include "ipu/hal/hardware_setup.h"

namespace translation {

// One row of the phase table, as data: its number (1 to 87), its dump name, the options that gate
// it (empty when it always runs; "a and b" when both must be set, "a or b" when either), and the
// printf line (with %ld for the instruction count) printed after it when the debug-output switch is
// on (empty for none). Conditions on the program (the no-mirror condition, loops found,
// floating-point or 32-bit instructions) are part of the row's steps, not of this text.
struct VisaPhase {
  int number;
  const char* name;
  const char* gate;
  const char* debug_line;
};

// The 87 rows in their order.
const std::vector<VisaPhase>& VisaPhaseTable();

// Translates `program` in place from vISA to final pISA with the stencil processor's description
// and the stage's options. A program that needs more memory slots than the stencil processor has
// is fatal, or with `refusal` stops the translation: false, the reason in `refusal`, and the
// program is unusable.
bool TranslateVisaProgram(Program* program, const StencilProcessorDescription& description,
                          const TranslatorOptions& options, std::string* refusal = nullptr);

// Runs an already built pass, then constant folding, dead-code and move elimination, the verifier
// and the position update, and reschedules: by working-set scheduling with `working_set`, else by
// the list scheduler.
void RunPassAndReschedule(const StencilProcessorDescription& description, const TranslatorOptions& options,
                          BaseTranslation* pass, bool working_set);

// Without `tarvos_extended_isa`, stops at the first satu, shrw, shlw or signed avg (a VLIW word's
// slots included).
void CheckExtendedIsaUse(const Program* program, const TranslatorOptions& options);
// Stops at the first instruction with a b8, b32 or b64 modifier.
void CheckNoWideModifiers(const Program* program);

}  // namespace translation

#endif  // IPU_COMPILER_DRIVER_TRANSLATOR_PIPELINE_H_
