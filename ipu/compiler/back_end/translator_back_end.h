// The back-end phases of one kernel program's translation and the program listings around them.
// TranslateBackEnd takes the fully lowered program, allocates its registers and memory slots,
// bundles and packs its instructions into VLIW words, lowers the last memory moves and branches,
// appends the program's ending and marks the program as final pISA. Each phase is dumped through
// the translation's phase dumper. The listings (performance comment lines, stall map, annotated
// listing, resource table and profile) go to the dump folder under the program's name, with "/"
// written as "_" as in the phase dumps, so no file lands outside the folder.
#ifndef IPU_COMPILER_BACK_END_TRANSLATOR_BACK_END_H_
#define IPU_COMPILER_BACK_END_TRANSLATOR_BACK_END_H_

#include <cstdint>
#include <string>

#include "ipu/compiler/representation/operand.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/translation/core_memory_mapper.h"
#include "ipu/compiler/translation/translator.h"
#include "ipu/compiler/translation/translator_options.h"
#include "ipu/hal/hardware_setup.h"

namespace translation {

// The phases from register renaming to the final-pISA mark, each dumped under its name. With
// `refusal`, a program whose live values need more sheet, spill or scalar slots than the stencil
// processor has stops after the slot renaming: false, and `refusal` says why (the program is then
// unusable); without it that is fatal.
bool TranslateBackEnd(Program* program, const StencilProcessorDescription& stp_desc, const TranslatorOptions& options,
                      const CoreMemoryMapper& core_memory_mapper, PhaseDumper* dumper,
                      std::string* refusal = nullptr);

// Phase "final", after the back end: `snop` slots become `nop`s and `srdstat` slots `rdstat`s.
void FinalizeVliwSlots(Program* program);

// Notes on every `stall` the line-buffer access it waits for, under the annotation key "lbp".
void AnnotateStalls(Program* program);
// The text of the expression that computes `operand`; constant symbols print their values when
// `fold_constants` is set.
std::string ExpressionString(const Program* program, const Operand* operand, bool fold_constants);
// The program's text with instruction numbers and, after each instruction's line, its annotations
// and those of its slots (a VLIW word's), one " // key: value" each, in slot and key order.
std::string AnnotatedListing(const Program* program);
// Writes "<dump_path>/<program name>.annotated.pisa": the annotated listing.
void WriteAnnotatedListing(const TranslatorOptions& options, const Program* program);

// Renames the predicate registers; the description needs at least as many predicates as Temp and
// Shift registers together.
void RenamePredicates(Program* program, const StencilProcessorDescription& stp_desc);
// Renames the sheet, spill and scalar spill slots within the counts core memory mapping left. Too
// few slots are fatal, or with `refusal` give false and the reason there.
bool RenameSpillSlots(const TranslatorOptions& options, Program* program, const StencilProcessorDescription& stp_desc,
                      int32_t sheet_slot_count, int32_t spill_slot_count, int32_t scalar_slot_count,
                      std::string* refusal = nullptr);
// Appends a "PERF: <mnemonic>: <count>" comment line per mnemonic, in ascending byte order.
void AddOpcodeHistogram(Program* program);
// Packs every block into VLIW words (phase "vliwify") and marks the program as one of words.
void FormVliwWords(const StencilProcessorDescription& stp_desc, const TranslatorOptions& options, Program* program);
// Appends the program's ending: with final pISA an optional blocking stall word, the branch word and
// an all-nop word; else a terminate word. Words have 4 slots with a memory slot, else 3.
void AppendProgramEnd(const TranslatorOptions& options, const StencilProcessorDescription& stp_desc, Program* program);
// With print_profile: a "Resources: " comment line and, with a dump folder, the resource table and
// profile files.
void WriteResourceReport(const TranslatorOptions& options, Program* program);
// Appends "PERF: cycles: <number of words>".
void AddCycleCount(Program* program);
// Writes "<dump_path>/<program name>.stall_map.csv": "<word position>,<lbp annotation>" per
// annotated stall slot.
void WriteStallMap(const TranslatorOptions& options, const Program* program);

}  // namespace translation

#endif  // IPU_COMPILER_BACK_END_TRANSLATOR_BACK_END_H_
