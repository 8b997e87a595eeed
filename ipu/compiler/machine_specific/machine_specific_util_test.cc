// The per-instruction queries the back end uses to fill VLIW words.
#include "ipu/compiler/machine_specific/machine_specific_util.h"

#include <memory>
#include <string>

#include "gtest/gtest.h"
#include "ipu/compiler/representation/bundled_instruction.h"
#include "ipu/compiler/representation/fused_instruction.h"
#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/operand.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/translation/testing/pass_test_util.h"

namespace translation {
namespace {

using testing::ParseTestProgram;
using testing::ProgramPtr;

TEST(ResourceMaskTest, EveryRowOfTheTable) {
  const struct {
    const char* name;
    std::unique_ptr<Instruction> inst;
    int mask;
  } cases[] = {
      {"bundle", std::make_unique<BundledInstruction>(new addInstruction(), new shrInstruction()), 15},
      {"fused", std::make_unique<FusedInstruction>(new mulInstruction(), new addInstruction()), 11},
      {"madnn", std::make_unique<madnnInstruction>(), 11},
      {"msubnn", std::make_unique<msubnnInstruction>(), 11},
      {"madnw", std::make_unique<madnwInstruction>(), 15},
      {"madww", std::make_unique<madwwInstruction>(), 15},
      {"stpm", std::make_unique<stpmInstruction>(), 20},
      {"stp", std::make_unique<stpInstruction>(), 20},
      {"stdm", std::make_unique<stdmInstruction>(), 20},
      {"quadrant", std::make_unique<quadrantInstruction>(), 20},
      {"rdnx", std::make_unique<rdnxInstruction>(), 20},
      {"rdny", std::make_unique<rdnyInstruction>(), 20},
      {"ldp", std::make_unique<ldpInstruction>(), 16},
      {"ldpm", std::make_unique<ldpmInstruction>(), 16},
      {"add", std::make_unique<addInstruction>(), 3},
      {"sel", std::make_unique<selInstruction>(), 3},
      {"divit", std::make_unique<divitInstruction>(), 15},
  };
  for (const auto& c : cases) EXPECT_EQ(GetResourceMask(c.inst.get()), c.mask) << c.name;
}

// The broadcast and immediate operand of each instruction, by the printed operand ("" for none).
TEST(BroadcastOperandTest, TableOfInstructions) {
  ProgramPtr program = ParseTestProgram(
      "add.b16 t1 <- t2, 3, 3;\n"       // agreeing constants: the later one is held
      "add.b16 st1 <- st2, 3;\n"        // a scalar instruction has no broadcast operand
      "add.b16 t3 <- t2, st2;\n"        // a scalar register is broadcast
      "add.b16 t4 <- t2, bypass0;\n"    // a Bypass register is not broadcast-like
      "add.b16 t5 <- st2, st2;\n"       // the same register twice
      "add.b16 t6 <- t2, t3;\n"         // only vector inputs
      "add.b16 st3 <- st2, 5, 5;\n");
  const struct {
    std::string broadcast;
    std::string immediate;
    int held_input;  // the input index of the held broadcast operand, or -1
  } expected[] = {
      {"3", "3", 2}, {"", "3", -1}, {"st2", "", 1}, {"", "", -1}, {"st2", "", 1}, {"", "", -1}, {"", "5", -1},
  };
  int i = 0;
  for (Instruction* inst : program->instructions()) {
    SCOPED_TRACE(inst->ToString());
    const Operand* broadcast = GetBroadcastOperand(inst);
    const Operand* immediate = GetImmediateOperand(inst);
    EXPECT_EQ(broadcast ? broadcast->ToString() : "", expected[i].broadcast);
    EXPECT_EQ(immediate ? immediate->ToString() : "", expected[i].immediate);
    if (expected[i].held_input >= 0) {
      EXPECT_EQ(broadcast, inst->Input(expected[i].held_input));
    }
    if (i == 0) {
      EXPECT_EQ(immediate, inst->Input(2));
    }
    ++i;
  }
  EXPECT_EQ(i, 7);
}

TEST(BroadcastOperandTest, DisagreeingOperandsStop) {
  ProgramPtr program = ParseTestProgram("add.b16 t1 <- st2, 3;\nadd.b16 t2 <- t1, 3, 4;\n");
  Instruction* scalar_and_constant = program->instructions().front();
  Instruction* two_constants = program->instructions().back();
  // The constant is the only immediate, but it and the scalar register both want the broadcast.
  EXPECT_EQ(GetImmediateOperand(scalar_and_constant)->ToString(), "3");
  EXPECT_DEATH(GetBroadcastOperand(scalar_and_constant),
               "Check failed: !broadcast_operand \\|\\| AreOperandsEqual\\(program, broadcast_operand, input\\) "
               "\\|\\| AreValuesEqual\\(program, broadcast_operand, input\\) Multiple broadcast operands in ");
  EXPECT_DEATH(GetImmediateOperand(two_constants), "Multiple immediate operands in ");
}

TEST(PredicateSecondOutputTest, CarryAndOverflow) {
  ProgramPtr program = ParseTestProgram(
      "add.co.b16 t1, p1 <- t2, t3;\n"
      "add.ov.b16 t4, p2 <- t2, t3;\n"
      "add.b16 t5 <- t2, t3;\n"
      "add.ci.b16 t6, p3 <- t2, t3, p1;\n"
      "add.co.b16 t7 <- t2, t3;\n");
  auto it = program->instructions().begin();
  EXPECT_TRUE(HasPredicateSecondOutput(*it++));
  EXPECT_TRUE(HasPredicateSecondOutput(*it++));
  EXPECT_FALSE(HasPredicateSecondOutput(*it++));
  EXPECT_FALSE(HasPredicateSecondOutput(*it++));  // two outputs, but no co or ov
  EXPECT_DEATH(HasPredicateSecondOutput(*it), "inst->Outputs\\(\\).size\\(\\) >= 2");
}

}  // namespace
}  // namespace translation
