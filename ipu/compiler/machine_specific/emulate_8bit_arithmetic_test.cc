// The 8-bit emulation: every rewritten program must compute on the stencil core what the 8-bit
// program computes, with inputs whose upper byte holds garbage.
#include "ipu/compiler/machine_specific/emulate_8bit_arithmetic.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/translation/testing/pass_test_util.h"
#include "ipu/compiler/translation/translator.h"

namespace translation {
namespace {

using testing::CoreInputRow;
using testing::DefaultStencilProcessorDescription;
using testing::EquivalenceOptions;
using testing::ExpectSameResults;
using testing::ParseTestProgram;
using testing::ProgramPtr;
using testing::RowLayout;

constexpr int kLanes = 256;
// Operand pairs per lane: a in t0 .. t15, b in t16 .. t31; results in t32 .. t47.
constexpr int kPairs = 16;

void Emulate(Program* program) {
  Emulate8bitArithmetic pass(program);
  pass.Translate();
}

int Count(const Program* program, int opcode) {
  int n = 0;
  for (const Instruction* inst : program->instructions()) n += inst->Opcode() == opcode ? 1 : 0;
  return n;
}

// Runs `text` before and after the emulation over `rows`; no 8-bit instruction may remain.
void ExpectEquivalent(const std::string& text, const std::vector<CoreInputRow>& rows,
                      const std::vector<std::string>& results) {
  ProgramPtr program = ParseTestProgram(text);
  EquivalenceOptions options;
  options.layout = RowLayout::kOneRowPerLane;
  options.result_registers = results;
  ASSERT_TRUE(ExpectSameResults(DefaultStencilProcessorDescription(), program.get(), Emulate, rows, options)) << text;
  for (const Instruction* inst : program->instructions()) EXPECT_NE(inst->modifiers().width(), 8) << inst->ToString();
}

// The 8-bit program of `op` on every pair: each result read by a 16-bit move (a comparison's
// predicate through a 16-bit select).
std::string PairProgram(const std::string& op, const std::string& sign, bool predicate) {
  std::string text;
  for (int i = 0; i < kPairs; ++i) {
    const std::string a = "t" + std::to_string(i);
    const std::string b = "t" + std::to_string(kPairs + i);
    const std::string r = "t" + std::to_string(2 * kPairs + i);
    if (predicate) {
      text += op + ".b8" + sign + " p" + std::to_string(i) + " <- " + a + ", " + b + ";\n";
      text += "sel.b16 " + r + " <- p" + std::to_string(i) + ", 1, 2;\n";
    } else {
      text += op + ".b8" + sign + " t" + std::to_string(50 + i) + " <- " + a + ", " + b + ";\n";
      text += "mov.b16" + sign + " " + r + " <- t" + std::to_string(50 + i) + ";\n";
    }
  }
  return text;
}

std::vector<std::string> Results() {
  std::vector<std::string> results;
  for (int i = 0; i < kPairs; ++i) results.push_back("t" + std::to_string(2 * kPairs + i));
  return results;
}

// Every (a, b) of 8-bit values, kPairs per lane, with garbage above the low byte; b = 0 becomes 1
// for a division.
template <typename Check>
void SweepAllPairs(bool no_zero_divisor, const Check& check) {
  for (int chunk = 0; chunk < 65536 / (kLanes * kPairs); ++chunk) {
    std::vector<CoreInputRow> rows(kLanes);
    for (int lane = 0; lane < kLanes; ++lane) {
      for (int i = 0; i < kPairs; ++i) {
        const int pair = (chunk * kPairs + i) * kLanes + lane;
        int b = pair & 0xFF;
        if (no_zero_divisor && b == 0) b = 1;
        rows[lane].registers["t" + std::to_string(i)] = (pair >> 8) | (((pair * 37) & 0xFF) << 8);
        rows[lane].registers["t" + std::to_string(kPairs + i)] = b | ((lane & 0xFF) << 8);
      }
    }
    check(rows);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

struct BinaryOp {
  const char* name;
  const char* sign;
  bool predicate;
  bool divides;
};

std::vector<BinaryOp> BinaryOps() {
  std::vector<BinaryOp> ops;
  for (const char* sign : {"", ".s"}) {
    for (const char* name : {"add", "sub", "mul", "and", "or", "xor", "max", "min", "avg", "shl", "shr"}) {
      ops.push_back({name, sign, false, false});
    }
    for (const char* name : {"div", "rem"}) ops.push_back({name, sign, false, true});
    for (const char* name : {"seq", "sne", "slt", "sle"}) ops.push_back({name, sign, true, false});
  }
  return ops;
}

// One run per opcode and signedness, each over every pair.
class BinaryOpTest : public ::testing::TestWithParam<BinaryOp> {};

TEST_P(BinaryOpTest, MatchesOverEveryPair) {
  const BinaryOp& op = GetParam();
  const std::string text = PairProgram(op.name, op.sign, op.predicate);
  SweepAllPairs(op.divides, [&](const std::vector<CoreInputRow>& rows) { ExpectEquivalent(text, rows, Results()); });
}

INSTANTIATE_TEST_SUITE_P(Opcodes, BinaryOpTest, ::testing::ValuesIn(BinaryOps()),
                         [](const ::testing::TestParamInfo<BinaryOp>& info) {
                           return std::string(info.param.name) + (info.param.sign[0] != '\0' ? "Signed" : "Unsigned");
                         });

TEST(Emulate8bitArithmeticTest, UnaryOpcodesAndConstants) {
  std::vector<CoreInputRow> rows(kLanes);
  for (int lane = 0; lane < kLanes; ++lane) rows[lane].registers = {{"t0", lane | 0xA500}, {"t16", 0}};
  for (const std::string sign : {"", ".s"}) {
    for (const char* body : {"abs.b8$ t1 <- t0;\n", "not.b8$ t1 <- t0;\n", "mov.b8$ t1 <- t0;\n",
                             "add.b8$ t1 <- t0, -1;\n", "slt.b8$ p0 <- t0, -1;\nsel.b8$ t1 <- p0, t0, 7;\n",
                             "max.b8$ t1 <- t0, 200;\n"}) {
      std::string text = body;
      for (size_t at = text.find('$'); at != std::string::npos; at = text.find('$')) text.replace(at, 1, sign);
      text += "mov.b16" + sign + " t32 <- t1;\nadd.b16 t33 <- t1, t16;\n";
      ExpectEquivalent(text, rows, {"t32", "t33"});
    }
  }
}

TEST(Emulate8bitArithmeticTest, ExtensionsAndConstantsWhereTheyAreNeeded) {
  // An unsigned add needs no mask; the comparison after it masks both operands.
  ProgramPtr program = ParseTestProgram("add.b8 t2 <- t0, t1;\nslt.b8 p0 <- t2, t1;\nsel.b16 t3 <- p0, 1, 2;\n");
  Emulate(program.get());
  EXPECT_EQ(Count(program.get(), OPCODE_and), 2);
  EXPECT_EQ(Count(program.get(), OPCODE_slt), 1);
  // The predicate replaces the comparison's output: the select reads it directly.
  for (const Instruction* inst : program->instructions()) {
    if (inst->Opcode() == OPCODE_sel) {
      ASSERT_NE(inst->Input(0)->producer(), nullptr);
      EXPECT_EQ(inst->Input(0)->producer()->Opcode(), OPCODE_slt);
    }
  }
  // Signed: shifts instead of masks.
  program = ParseTestProgram("add.b8.s t2 <- t0, t1;\nslt.b8.s p0 <- t2, t1;\nsel.b16 t3 <- p0, 1, 2;\n");
  Emulate(program.get());
  EXPECT_EQ(Count(program.get(), OPCODE_and), 0);
  EXPECT_EQ(Count(program.get(), OPCODE_shl), 2);
  // Two 16-bit consumers build one extension each.
  program = ParseTestProgram("add.b8 t2 <- t0, t1;\nmov.b16 t3 <- t2;\nadd.b16 t4 <- t2, 1;\n");
  Emulate(program.get());
  EXPECT_EQ(Count(program.get(), OPCODE_and), 2);
  // -1 for a signed instruction stays -1 and needs no extension; for an unsigned one it is 255.
  program = ParseTestProgram("max.b8.s t2 <- t0, -1;\n");
  Emulate(program.get());
  for (const Instruction* inst : program->instructions()) {
    if (inst->Opcode() == OPCODE_max) { EXPECT_EQ(inst->ReadConstantInput(1), -1); }
  }
  EXPECT_EQ(Count(program.get(), OPCODE_shl), 1);
  program = ParseTestProgram("max.b8 t2 <- t0, -1;\n");
  Emulate(program.get());
  for (const Instruction* inst : program->instructions()) {
    if (inst->Opcode() == OPCODE_max) { EXPECT_EQ(inst->ReadConstantInput(1), 255); }
  }
}

TEST(Emulate8bitArithmeticTest, DebugOutputNamesDroppedDependencies) {
  ProgramPtr program = ParseTestProgram("interrupt dep0 <- spt, 1;\nadd.b8 t2 <- t0, t1, dep0;\nmov.b16 t3 <- t2;\n");
  SetDebugOutput(true);
  ::testing::internal::CaptureStdout();
  Emulate(program.get());
  const std::string out = ::testing::internal::GetCapturedStdout();
  SetDebugOutput(false);
  EXPECT_NE(out.find("Dropped non-data input: dep0\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Emulated add.b8"), std::string::npos) << out;
}

TEST(Emulate8bitArithmeticTest, BlockImportsAreWidened) {
  // A byte imported into a block (the form loops take once lowered) and doubled there; the 16-bit
  // reader after the block must see its extension, and the block carries the 16-bit operands.
  std::vector<CoreInputRow> rows(kLanes);
  for (int lane = 0; lane < kLanes; ++lane) rows[lane].registers = {{"t0", lane | ((lane * 7) & 0xFF) << 8}};
  for (const std::string sign : {"", ".s"}) {
    const std::string text = "add.b8" + sign + " t1 <- t0, 3;\n"
                             "block_start.b16 handle2, null, t3 <- null, spf, t1;\n"
                             "  add.b8" + sign + " t4 <- t3, t3;\n"
                             "block_end.b16 null, null, t5 <- handle2, spf, t4;\n"
                             "mov.b16" + sign + " t6 <- t5;\nadd.b8" + sign + " t7 <- t5, 1;\nmov.b16" + sign +
                             " t8 <- t7;\n";
    ExpectEquivalent(text, rows, {"t6", "t8"});
    ProgramPtr program = ParseTestProgram(text);
    Emulate(program.get());
    for (const Instruction* inst : program->instructions()) {
      if (inst->Opcode() != OPCODE_block_start && inst->Opcode() != OPCODE_block_end) continue;
      const Instruction* carried = inst->Input(2)->producer();
      ASSERT_NE(carried, nullptr) << inst->ToString();
      EXPECT_EQ(carried->modifiers().width(), 16) << inst->ToString();
      EXPECT_NE(inst->Output(2)->ToString(), inst->Opcode() == OPCODE_block_start ? "t3" : "t5") << inst->ToString();
    }
  }
}

TEST(Emulate8bitArithmeticDeathTest, Refusals) {
  for (const auto& [text, message] : std::vector<std::pair<std::string, std::string>>{
           {"satu.b8 t2 <- t0, t1;\n", "Unable to emulate "},
           {"clz.b8 t2 <- t0;\n", "Unimplemented code "},
           {"undef.b8 t2;\nmov.b16 t3 <- t2;\n", "An 8-bit instruction without inputs cannot be emulated: undef"}}) {
    ProgramPtr program = ParseTestProgram(text);
    EXPECT_DEATH(Emulate(program.get()), message) << text;
  }
}

}  // namespace
}  // namespace translation
