// Share group lowering: the shared load's address, the refusal of a value that no load made, the
// fate of the producing load, and the same lane values on the stencil core with 4 x 2 lane groups.
#include "ipu/compiler/machine_specific/lower_share_group.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ipu/compiler/machine_specific/machine_specific_test_util.h"
#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/instruction_builder.h"
#include "ipu/compiler/representation/ir_test_util.h"
#include "ipu/compiler/representation/isa_enums.h"
#include "ipu/compiler/representation/operand.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/translation/testing/pass_test_util.h"

namespace translation {
namespace {

using ::ir_testing::FatalTextTest;
using testing::CoreInputRow;
using testing::DefaultStencilProcessorDescription;
using testing::EquivalenceOptions;
using testing::ExpectSameResults;
using testing::ParseTestProgram;
using testing::ProgramPtr;

constexpr char kBuffers[] =
    ".buffer __m LOCAL[0].b16 1/1:1/1 [0..0][0..0][0..15][0..4294967295][0..4294967295] -1 -1 16\n";

// Every lane stores 100 (index + 1) + 10 lx + ly at the indices 0 to 15 of the local buffer.
std::string Fill() {
  std::string text = "mul.b16 t2 <- lx, 10;\nadd.b16 t3 <- t2, ly;\n";
  for (int i = 0; i < 16; ++i) {
    text += "add.b16 t" + std::to_string(100 + i) + " <- t3, " + std::to_string(100 * (i + 1)) + ";\nstore.b16 0, " +
            std::to_string(i) + " <- t" + std::to_string(100 + i) + ";\n";
  }
  return text;
}

int Count(const Program& program, int opcode) {
  int n = 0;
  for (const Instruction* inst : program.instructions()) n += inst->Opcode() == opcode;
  return n;
}

TEST(LowerShareGroupTest, SharedLoadsGiveTheLaneValuesOfTheShareOnTheCore) {
  struct Share {
    const char* index;
    const char* x;
    const char* y;
  };
  // Constant and per-lane index and lane positions over the whole 4 x 2 group.
  const Share shares[] = {{"10", "1", "1"}, {"0", "0", "0"}, {"15", "3", "1"}, {"st1", "2", "0"},
                          {"st1", "st2", "st3"}, {"7", "st2", "0"}};
  std::string text = std::string("[k]\n!visa\n") + kBuffers + Fill() +
                     "mov.b16 st1 <- 5;\nmov.b16 st2 <- 3;\nmov.b16 st3 <- 1;\n";
  EquivalenceOptions options;
  for (size_t i = 0; i < std::size(shares); ++i) {
    const std::string n = std::to_string(i);
    text += std::string("load.b16 t2") + n + " <- 0, " + shares[i].index + ";\nshare_group.b16 t4" + n + " <- t2" + n +
            ", " + shares[i].x + ", " + shares[i].y + ";\n";
    options.result_registers.push_back("t4" + n);
  }
  ProgramPtr program = ParseTestProgram(text);
  const StencilProcessorDescription description = DefaultStencilProcessorDescription();
  ASSERT_EQ(description.lane_group_width_, 4);
  ASSERT_EQ(description.lane_group_height_, 2);
  EXPECT_TRUE(ExpectSameResults(description, program.get(),
                                [&description](Program* p) { LowerShareGroup(p, description).Translate(); },
                                std::vector<CoreInputRow>(1), options));
  EXPECT_EQ(Count(*program, OPCODE_share_group), 0);
  // Each share became one shared load; the producing loads had no other reader and went with it.
  int shared = 0;
  for (const Instruction* inst : program->instructions()) {
    if (inst->Opcode() != OPCODE_load) continue;
    EXPECT_TRUE(inst->HasModifier(INSTRUCTION_MODIFIER_shared)) << inst->ToString();
    ++shared;
  }
  EXPECT_EQ(shared, static_cast<int>(std::size(shares)));
}

// The value of a constant, or of a mul or add tree over constants.
int64_t Evaluate(const Operand* operand) {
  if (operand->IsConstant()) return operand->Index();
  const Instruction* producer = operand->producer();
  if (producer == nullptr) {
    ADD_FAILURE() << operand->ToString() << " has no producer";
    return 0;
  }
  const int64_t a = Evaluate(producer->Input(0));
  const int64_t b = Evaluate(producer->Input(1));
  if (producer->Opcode() == OPCODE_mul) return a * b;
  if (producer->Opcode() == OPCODE_add) return a + b;
  ADD_FAILURE() << "unexpected " << producer->ToString();
  return 0;
}

TEST(LowerShareGroupTest, AddressIsIndexTimesBankPlusLanePositionAndTheLoadStaysWhileRead) {
  // Index 10, lane (1, 1) with 4-wide groups of 8 lanes: 10 x 8 + 1 x 4 + 1 = 85.
  ProgramPtr program = ParseTestProgram(std::string("[k]\n!visa\n") + kBuffers +
                                        "load.b16 t1 <- 0, 10;\nshare_group.b16 t2 <- t1, 1, 1;\n"
                                        "add.b16 t3 <- t1, t2;\n");
  testing::RunPass<LowerShareGroup>(program.get());
  const Instruction* shared = nullptr;
  for (const Instruction* inst : program->instructions()) {
    if (inst->Opcode() == OPCODE_load && inst->HasModifier(INSTRUCTION_MODIFIER_shared)) shared = inst;
  }
  ASSERT_NE(shared, nullptr);
  EXPECT_EQ(shared->Output(0)->ToString(), "t2");
  EXPECT_EQ(Evaluate(shared->Input(1)), 85);
  // t1 is still read by the add: its load stays, before the shared one.
  EXPECT_EQ(Count(*program, OPCODE_load), 2);
  EXPECT_EQ(Count(*program, OPCODE_share_group), 0);
}

class LowerShareGroupDeathTest : public FatalTextTest {};

TEST_F(LowerShareGroupDeathTest, ValueNotMadeByALoadIsRefused) {
  ProgramPtr program = ParseTestProgram("add.b16 t1 <- lx, 1;\nshare_group.b16 t2 <- t1, 1, 1;\n");
  EXPECT_FATAL(testing::RunPass<LowerShareGroup>(program.get()), "lower_share_group.cc",
               "Check failed: producer->Opcode() == OPCODE_load share_group.b16 t2 <- t1, 1, 1 add.b16 t1 <- lx, "
               "1Currently share_group is only supported for data loaded from a local buffer. Ensure there's a "
               ".compute_at on the source function in Halide");
}

}  // namespace
}  // namespace translation
