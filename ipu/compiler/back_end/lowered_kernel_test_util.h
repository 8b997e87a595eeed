// Test support for whole kernels down to machine code: the rows of the vISA phase pipeline from
// I/O translation to predicate lowering that small kernels need, and symbol values as graph
// compilation gives them, so that the back end and the assembler get what they get in a compilation.
#ifndef IPU_COMPILER_BACK_END_LOWERED_KERNEL_TEST_UTIL_H_
#define IPU_COMPILER_BACK_END_LOWERED_KERNEL_TEST_UTIL_H_

#include <cstdint>
#include <string>
#include <vector>

#include "ipu/compiler/assembler/assembler.h"
#include "ipu/compiler/back_end/instruction_bundling.h"
#include "ipu/compiler/back_end/register_allocation.h"
#include "ipu/compiler/back_end/translator_back_end.h"
#include "ipu/compiler/machine_specific/lower_immediates.h"
#include "ipu/compiler/machine_specific/lower_memory_move.h"
#include "ipu/compiler/machine_specific/lower_position.h"
#include "ipu/compiler/machine_specific/lower_predicates.h"
#include "ipu/compiler/machine_specific/lower_select.h"
#include "ipu/compiler/machine_specific/lower_sheet_accesses.h"
#include "ipu/compiler/machine_specific/lower_shift.h"
#include "ipu/compiler/memory_translation/translate_io_instructions.h"
#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/line_buffer_mapping.h"
#include "ipu/compiler/representation/operand.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/representation/sheet_generator_registers.h"
#include "ipu/compiler/translation/core_memory_mapper.h"
#include "ipu/compiler/translation/lower_loops.h"
#include "ipu/compiler/translation/testing/pass_test_util.h"
#include "ipu/compiler/translation/translator_util.h"

namespace translation {
namespace lowered_kernel_testing {

// The rows of the vISA phase pipeline from "translate_io" to "lower_predicates" that these kernels
// need, in that pipeline's order.
inline void LowerKernel(Program* program, const StencilProcessorDescription& d, const TranslatorOptions& options) {
  testing::RunPass<TranslateInputOutputInstructions>(program, d, options);
  testing::RunPass<LowerPosition>(program, d, options);
  // Without traversal code the scalar positions start at 0.
  ReplacePositionOperands(program, true);
  testing::RunPass<InstructionFusion>(program, d, options);
  {
    SchedulingAllocator interlocks(d, program);
    interlocks.AddRegisterType(OPERAND_REGISTER_Interlock,
                               static_cast<int>(d.number_of_register_[OPERAND_REGISTER_Interlock]), true, 3, 0, 0);
    interlocks.Allocate();
  }
  testing::RunPass<LowerShift>(program, d, options);
  {
    LowerSheetAccesses sheets(program, d, options);
    sheets.Translate();
    VerifyProgram(program, false);
    sheets.AddRegisterWriteDependencies();
  }
  LowerMemoryMove(program, d, options).MakePatchable();
  const uint32_t lane_group = static_cast<uint32_t>(d.lane_group_width_ * d.lane_group_height_);
  LowerImmediates(program, static_cast<uint32_t>((uint64_t{1} << lane_group) - 1)).Translate();
  testing::RunPass<LowerLoops>(program, d, options);
  testing::RunPass<LowerSelect>(program, d, options);
  testing::RunPass<LowerPredicates>(program, d, options);
}

// The back end with generate_final_pisa set, after core memory mapping of the lowered kernel's
// buffers: the pipeline's own phases down to words with a broadcast lane (link
// ipu_compiler_back_end_pipeline).
inline void CompileToWords(Program* program, const StencilProcessorDescription& d, TranslatorOptions options) {
  options.dump_path_.clear();
  CoreMemoryMapper mapper(program, d, options);
  mapper.Translate();
  LowerKernel(program, d, options);
  PhaseDumper dumper(*program, options);
  TranslateBackEnd(program, d, options, mapper, &dumper);
}

// Word 0 of a transfer on line buffer `line_buffer` of pool `pool`: what graph compilation gives a
// program's "lb_addr" symbols once the pipeline is mapped.
inline int64_t LineBufferWord(int32_t pool, int32_t line_buffer) {
  LinebufferAccess access;
  access.pool_id = pool;
  access.lb_id = line_buffer;
  SheetGeneratorRegisters registers(true, true, true);
  registers.SetFromLinebufferAccess(access);
  return registers.EncodeWord(0);
}

// The machine code of a program in VLIW words for `isa_version` (link ipu_compiler_assembler).
inline std::vector<uint8_t> AssembleProgram(Program* program, int isa_version) {
  assembler::Assembler assembler(isa_version);
  assembler::AssemblerOptions options;
  options.isa_version = isa_version;
  assembler.SetOptions(options);
  assembler.Initialize();
  return assembler.Assemble(program).bytes;
}

// Values for the symbols the program reads (line-buffer addresses and the like), as graph
// compilation gives them once the pipeline is mapped; returns how many there were.
inline int DefineSymbols(Program* program) {
  std::vector<std::string> names;
  for (Instruction* word : program->instructions()) {
    for (const Instruction* slot : word->Slots()) {
      for (const Operand* input : slot->Inputs()) {
        if (input == nullptr || !input->IsSymbol()) continue;
        const std::string name = input->ToString();
        if (!program->HasSymbol(name)) {
          program->AddSymbol(name, 64 + 16 * static_cast<int64_t>(names.size()), false);
          names.push_back(name);
        }
      }
    }
  }
  return static_cast<int>(names.size());
}

}  // namespace lowered_kernel_testing
}  // namespace translation

#endif  // IPU_COMPILER_BACK_END_LOWERED_KERNEL_TEST_UTIL_H_
