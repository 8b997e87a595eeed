// Memory move lowering: placeholders at the end of every vector memory address, the RAM layout of
// the final registers, the hardware forms of the memory pseudo-instructions in VLIW words, and the
// same register results on the stencil core before and after.
#include "ipu/compiler/machine_specific/lower_memory_move.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ipu/compiler/machine_specific/machine_specific_test_util.h"
#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/ir_test_util.h"
#include "ipu/compiler/representation/isa_enums.h"
#include "ipu/compiler/representation/operand.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/translation/testing/pass_test_util.h"
#include "ipu/compiler/translation/translator_util.h"

namespace translation {
namespace {

using ::ir_testing::FatalTextTest;
using testing::CoreInputRow;
using testing::DefaultStencilProcessorDescription;
using testing::EquivalenceOptions;
using testing::ExpectSameResults;
using testing::ParseTestProgram;
using testing::ProgramPtr;

// 100 sheet entries of 256 per lane.
StencilProcessorDescription HundredSheetEntries() {
  StencilProcessorDescription d = DefaultStencilProcessorDescription();
  // Sheets get entries 0 to 99, so spillN is at 100 + N in every expectation built on this
  // description.
  d.private_memory_halo_entries_ = 100;
  return d;
}

void Lower(Program* program, const StencilProcessorDescription& d) {
  LowerMemoryMove pass(program, d, TranslatorOptions());
  // Has to come before Translate, because sheet-generator writes add this base to their register
  // index.
  pass.set_transaction_register_base(d.transaction_register_base_);
  pass.Translate();
}

// The slots of every word, one a line.
std::string Slots(const Program& program) {
  std::string text;
  for (const Instruction* word : program.instructions()) {
    for (const std::string& slot : testing::SlotTexts(word)) text += slot + "\n";
  }
  return text;
}

TEST(LowerMemoryMoveTest, RegistersGetTheirRamAddressesFromTheSheetEntries) {
  ProgramPtr program = ParseTestProgram("[k]\n!pisa\nmov.b16 t1 <- 1;\nmmov.b16 spill5 <- t1;\nmmov.b16 sheet5 <- t1;\n"
                                        "mmov.b16 sspill9 <- st1;\n");
  LowerMemoryMove pass(program.get(), HundredSheetEntries(), TranslatorOptions());
  // Only the ranges are computed and nothing is lowered, so the words still hold the register
  // operands whose addresses are asked for below.
  pass.InitializeMemoryRanges();
  EXPECT_EQ(pass.sheet_ram_entries(), 100);
  // The first word is the mov that defines t1, so the three stores start at the word after it.
  const Instruction* words[3] = {program->Next(program->front()), nullptr, nullptr};
  words[1] = program->Next(words[0]);
  words[2] = program->Next(words[1]);
  // spill5 lies behind the 100 sheet entries, at 100 + 5, while sheet5 in the next check keeps its
  // index because sheets start at 0.
  EXPECT_EQ(pass.GetMemoryAddress(words[0]->Slots()[0]->Output(0)), 105);
  EXPECT_EQ(pass.GetMemoryAddress(words[1]->Slots()[0]->Output(0)), 5);
  // A type without a range starts at 0.
  EXPECT_EQ(pass.GetMemoryAddress(words[2]->Slots()[0]->Output(0)), 9);
}

TEST(LowerMemoryMoveTest, PseudoInstructionsBecomeHardwareMemoryInstructions) {
  struct Row {
    const char* name;
    std::string program;
    std::string expected;
  };
  // The numbers follow from the layout. spill3 is entry 103, which vlddm scales by 8 lanes to 824,
  // and patch2 then makes it 826; vldpm stays unscaled, so sheet3 with patch1 gives 4. Masks of
  // 255 select the unmasked forms, and shg21 at 2069 implies a base of 2048.
  const Row rows[] = {
      {"vlddm with every lane", "vlddm.b16 t4 <- zero, 255, patch0, 1, spill3, spill4;\n",
       "ldd.b16 t4 <- memimm(824)\n"},
      {"vlddm with four lanes", "vlddm.b16 t4 <- t7, 15, patch2, 1, spill3, spill4;\n",
       "lddm.b16 t4 <- t7, memimm(15), memimm(826)\n"},
      {"vldpm with every lane", "vldpm.b16 t4 <- zero, 255, patch1, 1, sheet3, sheet4;\n",
       "ldp.b16 t4 <- memimm(4)\n"},
      {"vldpm with some lanes", "vldpm.b16 t4 <- t7, 3, patch0, 2, sheet3, null, sheet7;\n",
       "ldpm.b16 t4 <- t7, memimm(3), memimm(3)\n"},
      {"vstpm of a register", "vstpm.b16 spill2, spill3 <- 255, patch0, t1, 1;\n", "stp.b16 memimm(102) <- t1\n"},
      {"vstpm of a constant value", "vstpm.b16 spill2 <- 255, patch0, 5, 1;\n", "stp.b16 memimm(102) <- 5\n"},
      {"vstpm with a mask", "vstpm.b16 spill2 <- 7, patch0, t1, 1;\n", "stpm.b16 memimm(7), memimm(102) <- t1\n"},
      {"sheet-generator write", "mov.b16 shg21 <- 39936;\n", "stu.b16 memimm(2069) <- 39936\n"},
      {"scalar mmov into a spill", "mmov.b16 sspill4 <- st1;\n", "stu.b16 4 <- st1\n"},
      {"vector mmov of a scalar", "mmov.b16 spill4 <- st1;\n", "stp.b16 memimm(104) <- st1\n"},
      {"vector mmov of a vector", "mmov.b16 spill4 <- t1;\n", "stia.b16 memimm(104) <- t1\n"},
      {"mmov from a sheet", "mmov.b16 t2 <- sheet6;\n", "ldp.b16 t2 <- memimm(6)\n"},
      {"scalar mmov from a spill", "mmov.b16 st2 <- sspill6;\n", "ldu.b16 st2 <- memimm(6)\n"},
      {"register to register stays", "mmov.b16 t2 <- t1;\n", "mmov.b16 t2 <- t1\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ProgramPtr program = ParseTestProgram("[k]\n!pisa\n" + row.program);
    // Each row is lowered as a program of its own, so the ranges and patched addresses of one row
    // cannot affect another.
    Lower(program.get(), HundredSheetEntries());
    // The whole slot listing is compared, so a leftover pseudo-instruction or an extra slot fails
    // the row too.
    EXPECT_EQ(Slots(*program), row.expected);
  }
}

// Covers three of the address cases. The constant 1 turns into patch1 directly; st6 comes from a
// mul, which has no patch input, so an add of patch0 is inserted; st7 comes from an add with
// constant 1 and has one consumer, so that constant is changed in place.
TEST(LowerMemoryMoveTest, ConstantAddressBecomesAPlaceholderAndThenAddressPlusConstant) {
  ProgramPtr visa = ParseTestProgram("mov.b16 t1 <- 3;\nmmov.b16 spill3 <- t1;\nmmov.b16 spill4 <- t1;\n"
                                     "vldpm.b16 t4 <- zero, 255, 1, 1, spill3, spill4;\n"
                                     "mov.b16 st5 <- lx;\nmul.b16 st6 <- st5, 2;\n"
                                     "vldpm.b16 t5 <- zero, 255, st6, 1, spill3, spill4;\n"
                                     "add.b16 st7 <- st5, 1;\nvldpm.b16 t6 <- zero, 255, st7, 1, spill3, spill4;\n");
  LowerMemoryMove(visa.get(), HundredSheetEntries(), TranslatorOptions()).MakePatchable();
  // Checks the program's structure after operands were replaced and an instruction was inserted,
  // before the text is compared.
  VerifyProgram(visa.get(), false);
  // NEWst stands for the scalar temp that the inserted add writes. It is scalar because the
  // address st6 is.
  EXPECT_EQ(testing::Listing(visa.get()),
            "mov.b16 t1 <- 3;\nmmov.b16 spill3 <- t1;\nmmov.b16 spill4 <- t1;\n"
            "vldpm.b16 t4 <- zero, 255, patch1, 1, spill3, spill4;\n"
            "mov.b16 st5 <- lx;\nmul.b16 st6 <- st5, 2;\nadd.b16 NEWst <- st6, patch0;\n"
            "vldpm.b16 t5 <- zero, 255, NEWst, 1, spill3, spill4;\n"
            "add.b16 st7 <- st5, patch1;\nvldpm.b16 t6 <- zero, 255, st7, 1, spill3, spill4;\n");
}

TEST(LowerMemoryMoveTest, SpillsGiveTheSameRegisterResultsOnTheCore) {
  // Every lane keeps lx + 16 ly + 1 and twice that in spills, a sheet and a scalar spill, reads
  // them back directly and through a vector load whose address is computed at run time.
  const std::string text =
      "[k]\n!pisa\n"
      "mul.b16 t2 <- ly, 16;\n"
      "add.b16 t3 <- lx, t2;\n"
      "add.b16 t1 <- t3, 1 | mov.b16 st1 <- 7;\n"
      "add.b16 t6 <- t1, t1;\n"
      "mmov.b16 spill3 <- t1 | mmov.b16 sspill16 <- st1;\n"
      "mmov.b16 spill4 <- t6;\n"
      "mmov.b16 sheet2 <- st1;\n"
      "mmov.b16 t10 <- spill3 | mmov.b16 st2 <- sspill16;\n"
      "mmov.b16 t11 <- sheet2;\n"
      "mov.b16 st3 <- 1;\n"
      "add.b16 st4 <- st3, patch0;\n"
      "vldpm.b16 t12 <- zero, 255, st4, 1, spill3, spill4;\n"
      "vstpm.b16 spill6, spill7 <- 255, patch0, t6, 1, spill3, spill4;\n"
      "mmov.b16 t13 <- spill6;\n"
      "mov.b16 t14 <- st2;\n";
  // The load into t12 is the interesting one. Before lowering st4 is 1, which selects spill4, one
  // past the base spill3; afterwards patch0 has become 103, st4 is 104, and that is again the
  // entry of spill4. Both must yield t6.
  ProgramPtr program = ParseTestProgram(text);
  EquivalenceOptions options;
  // Only registers filled from RAM are compared, as the RAM layout itself is not what has to stay
  // the same. t14 receives the scalar spill by way of st2.
  options.result_registers = {"t10", "t11", "t12", "t13", "t14"};
  const StencilProcessorDescription d = HundredSheetEntries();
  // The callback lowers the program in place, so the loop below inspects the lowered words.
  EXPECT_TRUE(ExpectSameResults(d, program.get(), [&d](Program* p) { Lower(p, d); }, std::vector<CoreInputRow>(1),
                                options));
  for (const Instruction* word : program->instructions()) {
    for (const Instruction* slot : word->Slots()) {
      EXPECT_NE(slot->Opcode(), OPCODE_vldpm);
      EXPECT_NE(slot->Opcode(), OPCODE_vstpm);
      // No mmov here goes from register to register, the one kind that lowering leaves alone, so
      // none may remain.
      EXPECT_NE(slot->Opcode(), OPCODE_mmov) << slot->ToString();
    }
  }
}

class LowerMemoryMoveDeathTest : public FatalTextTest {};

TEST_F(LowerMemoryMoveDeathTest, RefusalsStopWithTheirTexts) {
  StencilProcessorDescription no_sheets = DefaultStencilProcessorDescription();
  // The highest sheet index counts as 0 when there is none, so the range still needs 0 + 1 = 1
  // entry and does not fit into 0.
  no_sheets.private_memory_halo_entries_ = 0;
  ProgramPtr plain = ParseTestProgram("[k]\n!pisa\nmov.b16 t1 <- 1;\n");
  // Even a program without Sheet registers reserves entry 0.
  EXPECT_FATAL(Lower(plain.get(), no_sheets), "lower_memory_move.cc",
               "Check failed: base <= sheet_ram_entries_ (1 vs. 0) ");
  // Both loads take their address from st4. The first one fills patch0 with 103 for spill3, then
  // the second needs 105 for spill5, and a single add cannot supply both.
  ProgramPtr conflict = ParseTestProgram("[k]\n!pisa\nmov.b16 st3 <- 1;\nadd.b16 st4 <- st3, patch0;\n"
                                         "vldpm.b16 t12 <- zero, 255, st4, 1, spill3, spill4;\n"
                                         "vldpm.b16 t13 <- zero, 255, st4, 1, spill5, spill6;\n");
  // The add is printed with 103 already in place of patch0, and both loads appear as
  // pseudo-instructions with their registers, because the message uses the slot being lowered and
  // the text saved at the first patch.
  EXPECT_FATAL(Lower(conflict.get(), HundredSheetEntries()), "lower_memory_move.cc",
               "Check failed: address == patched_instructions_[address_inst] (105 vs. 103) vldpm.b16 t13 <- zero, "
               "255, st4, 1, spill5, spill6 needs address 105 from add.b16 st4 <- st3, 103, which already holds "
               "address 103 for vldpm.b16 t12 <- zero, 255, st4, 1, spill3, spill4");
  // With stride 1 the register after spill3 must be 3 + 1 = 4, so spill5 is refused.
  ProgramPtr apart = ParseTestProgram("[k]\n!pisa\nvldpm.b16 t12 <- zero, 255, patch0, 1, spill3, spill5;\n");
  EXPECT_FATAL(Lower(apart.get(), HundredSheetEntries()), "lower_memory_move.cc",
               "Check failed: input->Index() == (val_t)(base->Index() + (i - input_virtual_base) * stride) ");
  // Without the !pisa line the program has the wrong type, and Translate stops on its first check
  // before it computes any range.
  ProgramPtr visa = ParseTestProgram("mov.b16 t1 <- 1;\n");
  EXPECT_FATAL(Lower(visa.get(), HundredSheetEntries()), "lower_memory_move.cc",
               "Check failed: program_->Type() == PROGRAM_PISA ");
  // s1 is a Shift register, so MakePatchable climbs through its producer and accepts only a copy
  // or neighbour read there. The mul is neither, so it is refused, whereas the same mul into a
  // scalar temp would simply get an add behind it.
  ProgramPtr chain = ParseTestProgram("mul.b16 s1 <- lx, 2;\nvldpm.b16 t4 <- zero, 255, s1, 1, spill3, spill4;\n");
  EXPECT_FATAL(LowerMemoryMove(chain.get(), HundredSheetEntries(), TranslatorOptions()).MakePatchable(),
               "lower_memory_move.cc",
               "Check failed: IsShiftInstruction(producer) || IsCopyInstruction(producer) Address operand s1, "
               "producer mul.b16 s1 <- lx, 2");
}

}  // namespace
}  // namespace translation
