// Whole kernels down to machine code: vISA kernels go through core memory mapping, I/O translation,
// interlock scheduling, sheet-access, immediate, loop, select and predicate lowering, then the
// back end (TranslateBackEnd: register, predicate and spill-slot renaming, synonym lowering,
// start-I/O patching, bundling, VLIW packing, memory-move and branch lowering, the program's ending
// and the broadcast lane). Every
// resulting program must assemble for the ISA version it was lowered for, and disassemble to a
// program that assembles to the same bytes, also with the bytes of each word reversed.
#include <set>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ipu/compiler/assembler/assembler.h"
#include "ipu/compiler/assembler/assembler_encoding.h"
#include "ipu/compiler/assembler/disassembler.h"
#include "ipu/compiler/back_end/lowered_kernel_test_util.h"
#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/operand.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/translation/testing/pass_test_util.h"
#include "ipu/compiler/translation/translator.h"

namespace translation {
namespace {

using lowered_kernel_testing::CompileToWords;
using lowered_kernel_testing::DefineSymbols;
using lowered_kernel_testing::LowerKernel;
using testing::Input;
using testing::Output;
using testing::ParseTestProgram;
using testing::ProgramPtr;

constexpr char kBuffers[] =
    ".buffer __in IN[0].b16 1/1:1/1 [-1..1][-1..1][0..0][0..4294967295][0..4294967295] -1 -1 16\n"
    ".buffer __out OUT[1].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n";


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
      CompileToWords(program.get(), d, options);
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
  CompileToWords(program.get(), d, options);
  DefineSymbols(program.get());
  ASSERT_EQ(program->instructions().front()->Slots().size(), 5u);
  assembler::Assembler assembler(assembler::kIsaVersionOskel);
  assembler.Initialize();
  EXPECT_DEATH(assembler.Assemble(program.get()), "Unexpected number of slots in VLIW ");
}

}  // namespace
}  // namespace translation
