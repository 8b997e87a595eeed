// The math-macro lowering, proven on the stencil core against the instructions it expands, and the
// structure of the dump lowering.
#include "ipu/compiler/machine_specific/lower_math_macros.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/operand.h"
#include "ipu/compiler/translation/testing/pass_test_util.h"

namespace translation {
namespace {

using testing::CoreInputRow;
using testing::DefaultStencilProcessorDescription;
using testing::EquivalenceOptions;
using testing::ExpectSameResults;
using testing::ParseTestProgram;
using testing::ProgramPtr;
using testing::RowLayout;
using testing::SmallInterlockStencilProcessorDescription;

struct Options {
  bool support_absadd;
  bool extended_isa;
};

int Count(const Program* program, int opcode) {
  int n = 0;
  for (const Instruction* inst : program->instructions()) n += inst->Opcode() == opcode ? 1 : 0;
  return n;
}

// Pairs of 16-bit values at the signed and unsigned edges in t0 and t1, one lane each.
std::vector<CoreInputRow> EdgePairs() {
  const std::vector<int64_t> values = {0, 1, 2, 100, 255, 0x7FFE, 0x7FFF, 0x8000, 0x8001, 0xFF9C, 0xFFFE, 0xFFFF};
  std::vector<CoreInputRow> rows;
  for (int64_t a : values) {
    for (int64_t b : values) {
      CoreInputRow row;
      row.registers = {{"t0", a}, {"t1", b}};
      rows.push_back(row);
    }
  }
  return rows;
}

// Runs `text` before and after the lowering with `options`, comparing t10; returns the lowered
// program for structural checks.
ProgramPtr ExpectEquivalent(const std::string& text, Options options) {
  ProgramPtr program = ParseTestProgram(text);
  EquivalenceOptions equivalence;
  equivalence.layout = RowLayout::kOneRowPerLane;
  equivalence.result_registers = {"t10"};
  auto lower = [options](Program* p) {
    LowerMathMacros pass(p, options.support_absadd, options.extended_isa);
    pass.Translate();
  };
  EXPECT_TRUE(ExpectSameResults(DefaultStencilProcessorDescription(), program.get(), lower, EdgePairs(), equivalence))
      << text;
  return program;
}

// t2 and t3 hold 8-bit values, t0 and t1 full 16-bit ones.
constexpr char kBytes[] = "and.b16 t2 <- t0, 255;\nand.b16 t3 <- t1, 255;\n";

TEST(LowerMathMacrosTest, AbsoluteDifferenceInItsThreeForms) {
  for (const char* sign : {"", ".s"}) {
    const std::string absd = std::string("absd.b16") + sign;
    // Narrow values: the difference cannot overflow.
    ProgramPtr program = ExpectEquivalent(kBytes + absd + " t10 <- t2, t3;\n", {false, false});
    EXPECT_EQ(Count(program.get(), OPCODE_abs), 1);
    EXPECT_EQ(Count(program.get(), OPCODE_absd), 0);
    program = ExpectEquivalent(kBytes + absd + " t10 <- t2, t3;\n", {true, false});
    EXPECT_EQ(Count(program.get(), OPCODE_absadd), 1);
    EXPECT_EQ(Count(program.get(), OPCODE_abs), 0);
    // Full-width values: the larger less the smaller.
    program = ExpectEquivalent(absd + " t10 <- t0, t1;\n", {true, false});
    EXPECT_EQ(Count(program.get(), OPCODE_max), 1);
    EXPECT_EQ(Count(program.get(), OPCODE_min), 1);
    EXPECT_EQ(Count(program.get(), OPCODE_absd), 0);
  }
}

TEST(LowerMathMacrosTest, SignedAverageAcrossSignCombinations) {
  ProgramPtr program = ExpectEquivalent("avg.b16.s t10 <- t0, t1;\n", {false, false});
  EXPECT_EQ(Count(program.get(), OPCODE_xor), 2);
  // Unsigned, or on the extended ISA, the average stays.
  program = ExpectEquivalent("avg.b16 t10 <- t0, t1;\n", {false, false});
  EXPECT_EQ(Count(program.get(), OPCODE_xor), 0);
  program = ExpectEquivalent("avg.b16.s t10 <- t0, t1;\n", {false, true});
  EXPECT_EQ(Count(program.get(), OPCODE_xor), 0);
}

TEST(LowerMathMacrosTest, AbsBecomesAbsaddOnlyWhereSupported) {
  ProgramPtr program = ExpectEquivalent("abs.b16.s t10 <- t0;\nmov.b16 t11 <- t1;\n", {true, false});
  EXPECT_EQ(Count(program.get(), OPCODE_abs), 0);
  EXPECT_EQ(Count(program.get(), OPCODE_absadd), 1);
  program = ExpectEquivalent("abs.b16.s t10 <- t0;\nmov.b16 t11 <- t1;\n", {false, false});
  EXPECT_EQ(Count(program.get(), OPCODE_abs), 1);
}

TEST(LowerMathMacrosTest, SaturationOnTheExtendedIsaAtTheOverflowBoundaries) {
  for (const char* op : {"add", "sub"}) {
    for (const char* sign : {"", ".s"}) {
      const std::string text = std::string(op) + ".b16" + sign + ".sat t10 <- t0, t1;\n";
      ProgramPtr program = ExpectEquivalent(text, {false, true});
      const bool unsigned_sub = std::string(op) == "sub" && sign[0] == '\0';
      EXPECT_EQ(Count(program.get(), unsigned_sub ? OPCODE_sel : OPCODE_satu), 1) << text;
      for (const Instruction* inst : program->instructions()) {
        EXPECT_FALSE(inst->HasModifier(INSTRUCTION_MODIFIER_sat)) << inst->ToString();
      }
      // Without the extended ISA the saturating instruction stays.
      program = ExpectEquivalent(text, {false, false});
      EXPECT_EQ(Count(program.get(), OPCODE_satu) + Count(program.get(), OPCODE_sel), 0);
    }
  }
}

TEST(LowerMathMacrosDeathTest, SaturationOfOtherOpcodesStops) {
  ProgramPtr program = ParseTestProgram("shl.b16.sat t10 <- t0, t1;\n");
  LowerMathMacros pass(program.get(), false, true);
  EXPECT_DEATH(pass.Translate(), "Saturation is not supported for ");
}

std::string Text(const Operand* op) {
  const auto* text = dynamic_cast<const StringOperand*>(op);
  return text != nullptr ? text->text() : "";
}

TEST(LowerDumpTest, DumpsBecomeNumberedInterruptsAndStalls) {
  ProgramPtr program =
      ParseTestProgram("seq.b16 sp0 <- st0, 0;\ndump <- t1, 255, sp0;\ndump32 <- t2, 26;\n");
  LowerDump pass(program.get(), SmallInterlockStencilProcessorDescription(3));
  pass.Translate();
  EXPECT_EQ(Count(program.get(), OPCODE_dump) + Count(program.get(), OPCODE_dump32), 0);
  std::vector<const Instruction*> interrupts;
  std::vector<const Instruction*> stalls;
  for (const Instruction* inst : program->instructions()) {
    if (inst->Opcode() == OPCODE_interrupt) interrupts.push_back(inst);
    if (inst->Opcode() == OPCODE_stall) stalls.push_back(inst);
  }
  ASSERT_EQ(interrupts.size(), 2u);
  ASSERT_EQ(stalls.size(), 2u);
  // The first dump: the number 1, the width, the register, the constant in hex and the scalar
  // predicate as a 0/1 value copied to a scalar spill register.
  const Instruction* first = interrupts[0];
  ASSERT_GE(first->Inputs().size(), 6u);
  EXPECT_EQ(first->ReadConstantInput(1), 1);
  EXPECT_EQ(Text(first->Input(2)), "16");
  EXPECT_EQ(first->Input(3)->ToString(), "t1");
  EXPECT_EQ(Text(first->Input(4)), "00ff\\n");
  const Operand* spill = first->Input(5);
  EXPECT_EQ(spill->RegisterType(), OPERAND_REGISTER_ScalarSpill);
  ASSERT_NE(spill->producer(), nullptr);
  EXPECT_EQ(spill->producer()->Opcode(), OPCODE_mmov);
  ASSERT_NE(spill->producer()->Input(0)->producer(), nullptr);
  EXPECT_EQ(spill->producer()->Input(0)->producer()->Opcode(), OPCODE_sel);
  // The stall waits on the description's interlocks, the register and the spill register, after
  // the interrupt.
  const Instruction* stall = stalls[0];
  EXPECT_EQ(stall->ReadConstantInput(0), 3);
  EXPECT_TRUE(stall->HasInput(first->Input(3)));
  EXPECT_TRUE(stall->HasInput(spill));
  EXPECT_EQ(stall->GetNumDataInputs(), 3);
  EXPECT_LT(stall->GetNumDataInputs(), static_cast<int>(stall->Inputs().size())) << "no dependency on the interrupt";
  // The second: number 2, width 32, a four-digit constant.
  EXPECT_EQ(interrupts[1]->ReadConstantInput(1), 2);
  EXPECT_EQ(Text(interrupts[1]->Input(2)), "32");
  EXPECT_EQ(Text(interrupts[1]->Input(4)), "001a\\n");
}

}  // namespace
}  // namespace translation
