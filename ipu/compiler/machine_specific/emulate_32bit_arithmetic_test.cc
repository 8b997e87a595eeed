// The 32-bit emulation: every rewritten program must compute on the stencil core what the 32-bit
// program computes, lane by lane, over values at the edges of both halves.
#include "ipu/compiler/machine_specific/emulate_32bit_arithmetic.h"

#include <cstdint>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ipu/compiler/representation/instruction.h"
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

// 32-bit values at the edges of both halves.
const std::vector<uint32_t>& EdgeValues() {
  static const std::vector<uint32_t> values = {
      0,          1,          0xFFFFFFFF, 2,          0x7FFF,     0x8000,     0xFFFF,     0x10000,
      0x7FFFFFFF, 0x80000000, 0x12340000, 0xFFFF0000, 0x0001FFFF, 0x00018000, 0xFFFE0001, 0x80000001};
  return values;
}

// Every pair of edge values, one per lane; a and b are given as their halves a0/a1, b0/b1.
std::vector<CoreInputRow> PairRows() {
  std::vector<CoreInputRow> rows;
  for (uint32_t a : EdgeValues()) {
    for (uint32_t b : EdgeValues()) {
      CoreInputRow row;
      row.registers = {{"t0", a & 0xFFFF}, {"t1", a >> 16}, {"t2", b & 0xFFFF}, {"t3", b >> 16}};
      rows.push_back(row);
    }
  }
  return rows;
}

void Emulate(Program* program) {
  Emulate32bitArithmetic pass(program, false);
  pass.Translate();
}

// Runs `body`, which reads the 32-bit values t10 (from t0, t1) and t11 (from t2, t3) and leaves its
// result halves in t20 (low) and t21 (high), before and after the emulation.
void ExpectEquivalent(const std::string& body, const std::vector<std::string>& results = {"t20", "t21"}) {
  SCOPED_TRACE(body);
  const std::string text = "pack.b32 t10 <- t0, t1;\npack.b32 t11 <- t2, t3;\n" + body;
  ProgramPtr program = ParseTestProgram(text);
  EquivalenceOptions options;
  options.layout = RowLayout::kOneRowPerLane;
  options.result_registers = results;
  EXPECT_TRUE(ExpectSameResults(DefaultStencilProcessorDescription(), program.get(), Emulate, PairRows(), options));
  for (Instruction* inst : program->instructions()) {
    EXPECT_NE(inst->modifiers().width(), 32) << inst->ToString();
  }
}

TEST(Emulate32bitArithmeticTest, WideOperationsMatchThe32BitOpcodes) {
  for (const char* op : {"add", "sub", "max", "min", "avg", "absadd"}) {
    for (const char* sign : {"", ".s"}) {
      ExpectEquivalent(std::string(op) + ".b32" + sign + " t12 <- t10, t11;\nunpack.b16 t20, t21 <- t12;\n");
    }
  }
}

}  // namespace
}  // namespace translation
