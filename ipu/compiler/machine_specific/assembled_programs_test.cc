// Whole kernels down to machine code: vISA kernels go through I/O translation, interlock
// scheduling, sheet-access, immediate, loop, select and predicate lowering, then the back-end
// phases in their order (register, predicate and spill-slot renaming, synonym lowering, start-I/O
// patching, bundling, VLIW packing, memory-move and branch lowering, the broadcast lane). Every
// resulting program must assemble for the ISA version it was lowered for, and disassemble to a
// program that assembles to the same bytes, also with the bytes of each word reversed.
#include <set>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ipu/compiler/assembler/assembler.h"
#include "ipu/compiler/assembler/assembler_encoding.h"
#include "ipu/compiler/assembler/disassembler.h"
#include "ipu/compiler/machine_specific/create_broadcast_lane.h"
#include "ipu/compiler/machine_specific/lower_branch.h"
#include "ipu/compiler/machine_specific/lower_immediates.h"
#include "ipu/compiler/machine_specific/lower_memory_move.h"
#include "ipu/compiler/machine_specific/lower_position.h"
#include "ipu/compiler/machine_specific/lower_predicates.h"
#include "ipu/compiler/machine_specific/lower_select.h"
#include "ipu/compiler/machine_specific/lower_shift.h"
#include "ipu/compiler/machine_specific/lower_sheet_accesses.h"
#include "ipu/compiler/machine_specific/lower_synonyms.h"
#include "ipu/compiler/machine_specific/vliw_scheduler.h"
#include "ipu/compiler/memory_translation/translate_io_instructions.h"
#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/operand.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/translation/instruction_bundling.h"
#include "ipu/compiler/translation/lower_loops.h"
#include "ipu/compiler/translation/move_elimination.h"
#include "ipu/compiler/translation/register_allocation.h"
#include "ipu/compiler/translation/testing/pass_test_util.h"
#include "ipu/compiler/translation/translator_util.h"

namespace translation {
namespace {

using testing::ParseTestProgram;
using testing::ProgramPtr;

constexpr char kBuffers[] =
    ".buffer __in IN[0].b16 1/1:1/1 [-1..1][-1..1][0..0][0..4294967295][0..4294967295] -1 -1 16\n"
    ".buffer __out OUT[1].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n";

std::string Input(const std::string& reg, int x, int y) {
  return "input.b16 " + reg + " <- __in, x, 1, " + std::to_string(x) + ", 1, y, 1, " + std::to_string(y) +
         ", 1, 0;\n";
}

std::string Output(const std::string& value) {
  return "output.b16 __out, x, 1, 0, 1, y, 1, 0, 1, 0 <- " + value + ";\n";
}

struct Kernel {
  const char* what;
  std::string body;
  // Slot opcodes the finished program must hold (fused and bundled pairs count by their kind).
  std::vector<int> slot_opcodes;
};

std::vector<Kernel> Kernels() {
  return {
      {"a cross of taps summed with immediates",
       Input("t1", -1, 0) + Input("t2", 1, 0) + Input("t3", 0, -1) + Input("t4", 0, 1) + Input("t5", 0, 0) +
           "add.b16 t6 <- t1, t2;\nsub.b16 t7 <- t6, t5;\nadd.b16 t8 <- t3, t4;\nmax.b16 t9 <- t8, 7;\n"
           "add.b16 t10 <- t7, t9;\nshl.b16 t11 <- t10, 2;\nadd.b16 t12 <- t11, 3;\n" + Output("t12"),
       {OPCODE_FUSED, OPCODE_BUNDLED, OPCODE_startio, OPCODE_stu, OPCODE_stia, OPCODE_rdnxyi}},
      {"a loop over rows with scalar work beside it",
       "mov.b16 t0 <- 0;\nmov.b16 st1 <- 0;\nmov.b16 st11 <- 5;\n"
       "loop.b16 handle2, st2, null, null, t12, st13 <- null, st1, 3, 1, t0, st11;\n" + Input("t3", 0, 0) +
           Input("t4", 1, 0) +
           "  sub.b16 t5 <- t3, t4;\n  add.b16 t6 <- t12, t5;\n  add.s.b16 st14 <- st13, st2;\n"
           "  xor.s.b16 st15 <- st14, 3;\n"
           "endloop.b16 null, st1, null, null, t7, st16 <- handle2, st2, 3, 1, t6, st15;\n"
           "add.b16 t8 <- t7, st16;\n" + Output("t8"),
       {OPCODE_branch, OPCODE_block_start, OPCODE_block_end, OPCODE_FUSED}},
      {"a compare and a select",
       Input("t1", 0, 0) + Input("t2", 1, 1) +
           "slt.b16 p3 <- t1, t2;\nsel.b16 t4 <- p3, t1, t2;\nmin.b16 t5 <- t1, t2;\nsub.b16 t6 <- t4, t5;\n" +
           Output("t6"),
       {OPCODE_FUSED, OPCODE_min}},
  };
}

// The rows of the vISA phase pipeline from "translate_io" to "lower_predicates" that these kernels
// need, in that pipeline's order.
void LowerKernel(Program* program, const StencilProcessorDescription& d, const TranslatorOptions& options) {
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

// The back-end phases with generate_final_pisa set, in their order, down to words with a broadcast
// lane. The spill-slot files (16 sheet, 64 spill and 64 scalar slots) stand for what core memory
// mapping leaves free; they lie well inside the default description's memories.
void RunBackEnd(Program* program, const StencilProcessorDescription& d, const TranslatorOptions& options) {
  const auto count = [&](int type) { return static_cast<int>(d.number_of_register_[type]); };
  {
    RegisterAllocator registers(d, program);
    registers.AddRegisterType(OPERAND_REGISTER_Temp, count(OPERAND_REGISTER_Temp), true, 0, OPERAND_REGISTER_Spill,
                              OPERAND_REGISTER_Shift);
    registers.AddRegisterType(OPERAND_REGISTER_Shift, count(OPERAND_REGISTER_Shift), true, 0, OPERAND_REGISTER_Sheet,
                              OPERAND_REGISTER_Temp);
    registers.AddRegisterType(OPERAND_REGISTER_ScalarTemp, count(OPERAND_REGISTER_ScalarTemp), true, 0,
                              OPERAND_REGISTER_ScalarSpill, 0);
    registers.set_retype_registers(options.register_retyping_);
    registers.set_optimize_spills(options.optimize_spills_);
    registers.Allocate();
  }
  {
    RegisterAllocator predicates(d, program);
    predicates.AddRegisterType(OPERAND_REGISTER_Predicate, count(OPERAND_REGISTER_Predicate), true, 2,
                               OPERAND_REGISTER_Spill, 0);
    predicates.AddRegisterType(OPERAND_REGISTER_ScalarPredicate, count(OPERAND_REGISTER_ScalarPredicate), true, 2,
                               OPERAND_REGISTER_ScalarSpill, 0);
    predicates.Allocate();
  }
  MoveElimination(program, true, true, true, false).Translate();
  LowerSynonyms(program).Translate();
  {
    RegisterAllocator slots(d, program);
    slots.AddRegisterType(OPERAND_REGISTER_Sheet, 16, false, 1, 0, 0);
    slots.AddRegisterType(OPERAND_REGISTER_Spill, 64, false, 1, 0, OPERAND_REGISTER_Sheet);
    slots.AddRegisterType(OPERAND_REGISTER_ScalarSpill, 64, false, 1, 0, 0);
    slots.set_retype_registers(options.register_retyping_);
    slots.Allocate();
  }
  LowerSheetAccesses(program, d, options).PatchStartioTargets();
  InstructionBundling(program, options).Translate();
  VliwifyProgram(d, options, program);
  program->set_type(PROGRAM_PISA);
  {
    LowerMemoryMove memory_moves(program, d, options);
    memory_moves.set_transaction_register_base(d.transaction_register_base_);
    memory_moves.Translate();
  }
  LowerBranch(program).Translate();
  CreateBroadcastLane(program).Translate();
}

// Values for the symbols the program reads (line-buffer addresses and the like), as graph
// compilation gives them once the pipeline is mapped; returns how many there were.
int DefineSymbols(Program* program) {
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

TEST(AssembledProgramsTest, KernelsAssembleAndRoundTripForEveryIsaVersion) {
  for (const Kernel& kernel : Kernels()) {
    SCOPED_TRACE(kernel.what);
    for (int isa = assembler::kIsaVersionOskel; isa <= assembler::kIsaVersionBellcourt; ++isa) {
      SCOPED_TRACE("ISA version " + std::to_string(isa));
      StencilProcessorDescription d = testing::DefaultStencilProcessorDescription();
      d.isa_version_ = isa;
      TranslatorOptions options;
      options.generate_final_pisa_ = true;
      ProgramPtr program = ParseTestProgram(std::string("[k]\n!visa\n") + kBuffers + kernel.body);
      LowerKernel(program.get(), d, options);
      RunBackEnd(program.get(), d, options);
      EXPECT_GT(DefineSymbols(program.get()), 0);
      const std::string text = program->ToString();
      std::set<int> opcodes;
      for (const Instruction* word : program->instructions()) {
        ASSERT_EQ(word->Opcode(), OPCODE_VLIW) << text;
        ASSERT_EQ(word->Slots().size(), 4u) << text;
        EXPECT_EQ(word->Slots().front()->Opcode(), OPCODE_set) << word->ToString();
        for (const Instruction* slot : word->Slots()) opcodes.insert(slot->Opcode());
      }
      for (int opcode : kernel.slot_opcodes) EXPECT_EQ(opcodes.count(opcode), 1u) << opcode << "\n" << text;
      EXPECT_EQ(opcodes.count(OPCODE_vbranch), 0u) << text;
      for (bool reverse : {false, true}) {
        assembler::AssemblerOptions o;
        o.isa_version = isa;
        o.reverse_bytes = reverse;
        assembler::Assembler assembler(isa);
        assembler.SetOptions(o);
        assembler.Initialize();
        const assembler::ProgramBinary binary = assembler.Assemble(program.get());
        ASSERT_EQ(binary.bytes.size(), 16u * program->instructions().size()) << text;
        assembler::Disassembler disassembler;
        disassembler.SetOptions(o);
        disassembler.Initialize();
        ProgramPtr back(disassembler.Disassemble(binary));
        ASSERT_NE(back, nullptr) << text;
        EXPECT_EQ(back->instructions().size(), program->instructions().size());
        EXPECT_EQ(assembler.Assemble(back.get()).bytes, binary.bytes) << text << "\n" << back->ToString();
      }
    }
  }
}

// Packed for a configuration with a second memory slot, the words have five slots with their
// broadcast lane; the word format has one memory lane, so the assembler refuses them.
TEST(AssembledProgramsDeathTest, WordsWithASecondMemorySlotAreRefused) {
  const StencilProcessorDescription d = testing::DefaultStencilProcessorDescription();
  TranslatorOptions options;
  options.generate_final_pisa_ = true;
  options.memory_slot_config_ = 1;
  ProgramPtr program = ParseTestProgram(std::string("[k]\n!visa\n") + kBuffers + Kernels().front().body);
  LowerKernel(program.get(), d, options);
  RunBackEnd(program.get(), d, options);
  DefineSymbols(program.get());
  ASSERT_EQ(program->instructions().front()->Slots().size(), 5u);
  assembler::Assembler assembler(assembler::kIsaVersionOskel);
  assembler.Initialize();
  EXPECT_DEATH(assembler.Assemble(program.get()), "Unexpected number of slots in VLIW ");
}

}  // namespace
}  // namespace translation
