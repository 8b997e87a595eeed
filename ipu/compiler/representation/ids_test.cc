// The process-wide id counters of operands and instructions, seen from a fresh process.
#include <memory>

#include "gtest/gtest.h"
#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/ir_test_util.h"
#include "ipu/compiler/representation/operand.h"
#include "ipu/compiler/representation/program.h"

namespace {

TEST(IdsTest, OperandsAndInstructionsNumberFromZeroAndNeverReuse) {
  ASSERT_EQ(Operand::PeekNextId(), 0);
  ASSERT_EQ(Instruction::PeekNextId(), 0);

  // One counter for every operand class, including operands that are thrown away.
  auto temp = std::make_unique<TempOperand>(5);
  EXPECT_EQ(temp->id(), 0);
  std::make_unique<GenericDependency>(1).reset();
  auto symbol = std::make_unique<SymbolOperand>("s");
  EXPECT_EQ(symbol->id(), 2);
  {
    ir_testing::TestProgram program;
    EXPECT_EQ(program.GetConstantOperand(3)->id(), 3);
    EXPECT_EQ(program.GetConstantOperand(3)->id(), 3);
    EXPECT_EQ(program.GetConstantOperand(4)->id(), 4);
  }
  EXPECT_EQ(StringOperand("x").id(), 5);

  // Instructions count on their own, whatever their opcodes.
  auto first = std::make_unique<addInstruction>();
  auto second = std::make_unique<terminateInstruction>();
  EXPECT_EQ(first->id(), 0);
  EXPECT_EQ(second->id(), 1);
  first.reset();
  EXPECT_EQ(loadInstruction().id(), 2);
  EXPECT_EQ(Operand::PeekNextId(), 6);
}

}  // namespace
