// Loop-invariant hoisting: how far inputs and sheet loads leave nested loops, the imports made for
// readers directly in a loop, the loads that stay, and the same results on the stencil core.
#include "ipu/compiler/translation/loop_invariant_hoisting.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ipu/compiler/representation/ir_test_util.h"
#include "ipu/compiler/translation/testing/pass_test_util.h"
#include "ipu/compiler/translation/toolkit_test_util.h"
#include "ipu/compiler/translation/translator_util.h"

namespace translation {
namespace {

using testing::ParseTestProgram;
using testing::ProgramPtr;

constexpr char kBuffer[] =
    ".buffer __a IN[0].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n";

// Two nested loops summing `read` (which writes t3) into t0 through t1, t2, t4 and t5; t6 after.
// The inner loop imports the outer counter st2 for its body.
std::string Nested(const std::string& read) {
  return std::string(kBuffer) +
         "mov.b16 t0 <- 0;\n"
         "mov.b16 st1 <- 0;\n"
         "loop.b16 handle2, st2, null, null, t1 <- null, st1, 3, 1, t0;\n"
         "  mov.b16 st4 <- 0;\n"
         "  loop.b16 handle3, st5, null, null, t2, null <- null, st4, 2, 1, t1, st2;\n"
         "    " + read +
         "    add.b16 t4 <- t2, t3;\n"
         "  endloop.b16 null, st4, null, null, t5, null <- handle3, st5, 2, 1, t4, st2;\n"
         "endloop.b16 null, st1, null, null, t6 <- handle2, st2, 3, 1, t5;\n"
         "add.b16 t7 <- t6, 1;\n";
}

// The block nesting of the first instruction whose text starts with `prefix`: 0 at the top level.
int Depth(const Program* program, const std::string& prefix) {
  for (const Instruction* inst : program->instructions()) {
    if (inst->ToString().compare(0, prefix.size(), prefix) != 0) continue;
    int depth = 0;
    for (const Instruction* head = inst->block_head(); head != nullptr; head = head->block_head()) ++depth;
    return depth;
  }
  ADD_FAILURE() << "no " << prefix;
  return -1;
}

std::vector<testing::CoreInputRow> InputRows() {
  std::vector<testing::CoreInputRow> rows(1);
  for (int x = -4; x < 24; ++x) {
    for (int y = -4; y < 24; ++y) {
      rows[0].input_memory.push_back({0, x, y, 10 * x + y});
      rows[0].pixels.push_back({0, 0, x, y, 100 + 10 * x + y});
    }
  }
  return rows;
}

TEST(LoopInvariantHoistingTest, HowFarReadsLeaveNestedLoops) {
  struct Row {
    const char* name;
    std::string read;
    const char* moved;  // the instruction whose depth is checked
    int depth;
  };
  const std::string sheet_tail = ", 0, 0, 1, 0, 0, 0, 0, 0, 16, 16, 0, 0;\n";
  for (const Row& row : std::vector<Row>{
           {"input at constant and position coordinates", "input.b16 t3 <- 0, x, 1, 0, 1, y, 1, 0, 1, 0;\n", "input",
            0},
           {"input at the outer counter", "input.b16 t3 <- 0, x, 1, st2, 1, y, 1, 0, 1, 0;\n", "input", 1},
           {"input at the inner counter", "input.b16 t3 <- 0, x, 1, 0, 1, y, 1, st5, 1, 0;\n", "input", 2},
           {"sheet load at constant coordinates",
            "ldsheet.b16 interlock1, t3 <- 0, 0" + sheet_tail + "    stall.b16 <- interlock1, t3;\n", "stall", 0},
           {"sheet load at the outer counter",
            "ldsheet.b16 interlock1, t3 <- 0, st2" + sheet_tail + "    stall.b16 <- interlock1, t3;\n", "stall", 1},
           {"sheet load whose stall takes other inputs",
            "ldsheet.b16 interlock1, t3 <- 0, 0" + sheet_tail + "    stall.b16 <- interlock1;\n", "ldsheet", 2}}) {
    SCOPED_TRACE(row.name);
    ProgramPtr program = ParseTestProgram(Nested(row.read));
    testing::EquivalenceOptions options;
    options.result_registers = {"t6", "t7"};
    options.line_buffer_transfers = true;
    EXPECT_TRUE(testing::ExpectSameResults(
        testing::DefaultStencilProcessorDescription(), program.get(),
        [](Program* p) { testing::RunPass<LoopInvariantHoisting>(p); }, InputRows(), options));
    EXPECT_EQ(Depth(program.get(), row.moved), row.depth) << program->ToString();
    if (std::string(row.moved) == "stall") {
      EXPECT_EQ(Depth(program.get(), "ldsheet"), row.depth);
    }
  }
}

TEST(LoopInvariantHoistingTest, TopLevelReadsStay) {
  ProgramPtr program = ParseTestProgram(std::string(kBuffer) + "input.b16 t3 <- 0, x, 1, 0, 1, y, 1, 0, 1, 0;\nadd.b16 t4 <- t3, 1;\n");
  const std::string before = program->ToString();
  testing::RunPass<LoopInvariantHoisting>(program.get());
  EXPECT_EQ(program->ToString(), before);
}

// A hoisted value that an instruction directly in the loop reads becomes the loop's import (on the
// loop and its endloop); one read only after the loop does not.
TEST(LoopInvariantHoistingTest, ImportsOnlyForReadersInTheLoop) {
  const std::string text = std::string(kBuffer) +
      "mov.b16 st1 <- 0;\n"
      "loop.b16 handle2, st2, null, null <- null, st1, 2, 1;\n"
      "  input.b16 t3 <- 0, x, 1, 0, 1, y, 1, 0, 1, 0;\n"
      "  input.b16 t8 <- 0, x, 1, 1, 1, y, 1, 0, 1, 0;\n"
      "  add.b16 t4 <- t3, 1;\n"
      "endloop.b16 null, st1, null, null <- handle2, st2, 2, 1;\n"
      "add.b16 t9 <- t8, 2;\n";
  ProgramPtr program = ParseTestProgram(text);
  testing::EquivalenceOptions options;
  options.result_registers = {"t9"};
  EXPECT_TRUE(testing::ExpectSameResults(
      testing::DefaultStencilProcessorDescription(), program.get(),
      [](Program* p) { testing::RunPass<LoopInvariantHoisting>(p); }, InputRows(), options));
  Instruction* loop = nullptr;
  Instruction* first = nullptr;
  Instruction* second = nullptr;
  for (Instruction* inst : program->instructions()) {
    if (inst->Opcode() == OPCODE_loop) loop = inst;
    if (inst->Opcode() == OPCODE_input) (first == nullptr ? first : second) = inst;
  }
  ASSERT_NE(loop, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(first->block_head(), nullptr);
  EXPECT_EQ(second->block_head(), nullptr);
  EXPECT_TRUE(loop->HasInput(first->Output(0))) << program->ToString();
  EXPECT_FALSE(loop->HasInput(second->Output(0))) << program->ToString();
}

}  // namespace
}  // namespace translation
