// The multiply lowering: one case per pattern, each proven on the stencil core against the
// instructions it folds, and the forms that must stay.
#include "ipu/compiler/machine_specific/lower_multiply.h"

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

void Lower(Program* program) {
  LowerMultiply pass(program);
  pass.Translate();
}

int Count(const Program* program, int opcode) {
  int n = 0;
  for (const Instruction* inst : program->instructions()) n += inst->Opcode() == opcode ? 1 : 0;
  return n;
}

const Instruction* Find(const Program* program, int opcode) {
  for (const Instruction* inst : program->instructions()) {
    if (inst->Opcode() == opcode) return inst;
  }
  return nullptr;
}

// a, b and c in t20, t21, t22 at the 16-bit edges, with products that overflow 16 bits and that
// end exactly half-way between two results of a shift by 8 or 12.
std::vector<CoreInputRow> Operands() {
  const std::vector<int64_t> values = {0, 1, 3, 0x7F, 0x80, 0xFF, 0x180, 0x800, 0x7FFF, 0x8000, 0x8001, 0xFFFF};
  std::vector<CoreInputRow> rows;
  for (int64_t a : values) {
    for (int64_t b : values) {
      CoreInputRow row;
      row.registers = {{"t20", a}, {"t21", b}, {"t22", (a * 7 + b) & 0xFFFF}};
      rows.push_back(row);
    }
  }
  return rows;
}

// Lowers `program`, comparing t11 before and after over Operands().
bool LowersToTheSameResults(Program* program) {
  EquivalenceOptions options;
  options.layout = RowLayout::kOneRowPerLane;
  options.result_registers = {"t11"};
  return ExpectSameResults(DefaultStencilProcessorDescription(), program, Lower, Operands(), options);
}

struct Case {
  const char* body;  // reads t0, t1, t2 (16-bit) and leaves the value compared in t10
  int opcode;        // the instruction that must carry the result, or 0 when nothing folds
  int precision;     // its precision modifier, or -1
  bool rounds;
};

// The 16-bit inputs, signed or unsigned, and a 16-bit copy of the result.
std::string Program(const Case& c, const std::string& sign) {
  std::string body = c.body;
  for (size_t at = body.find("$"); at != std::string::npos; at = body.find("$")) body.replace(at, 1, sign);
  return "mov.b16" + sign + " t0 <- t20;\nmov.b16" + sign + " t1 <- t21;\nmov.b16" + sign + " t2 <- t22;\n" + body +
         "mov.b16 t11 <- t10;\n";
}

TEST(LowerMultiplyTest, EachPatternFoldsAndComputesTheSame) {
  const std::vector<Case> cases = {
      // c + (a * b >> 8), (a * b >> 12) - c, and with a shift of 16 the 32-bit forms.
      {"mul.b32$ t3 <- t0, t1;\nshr.b32$ t4 <- t3, 8;\nadd.b16$ t10 <- t4, t2;\n", OPCODE_madnn,
       INSTRUCTION_MODIFIER_f8, false},
      {"mul.b32$ t3 <- t0, t1;\nshr.b32$ t4 <- t3, 16;\nadd.b16$ t10 <- t4, t2;\n", OPCODE_mad,
       INSTRUCTION_MODIFIER_f16, false},
      {"mul.b32$ t3 <- t0, t1;\nshr.b32$ t4 <- t3, 12;\nsub.b16$ t10 <- t4, t2;\n", OPCODE_msubnn,
       INSTRUCTION_MODIFIER_f12, false},
      // c + ((a * b + 128) >> 8) through a 16-bit move: rounding.
      {"mul.b32$ t3 <- t0, t1;\nadd.b32$ t5 <- t3, 128;\nshr.b32$ t4 <- t5, 8;\nmov.b16$ t6 <- t4;\n"
       "add.b16$ t10 <- t6, t2;\n",
       OPCODE_madnn, INSTRUCTION_MODIFIER_f8, true},
      // (a * b + 2048) >> 12 and a * b >> 8 read only at 16 bits.
      {"mul.b32$ t3 <- t0, t1;\nadd.b32$ t5 <- t3, 2048;\nshr.b32$ t10 <- t5, 12;\n", OPCODE_madnn,
       INSTRUCTION_MODIFIER_f12, true},
      {"mul.b32$ t3 <- t0, t1;\nshr.b32$ t10 <- t3, 8;\n", OPCODE_madnn, INSTRUCTION_MODIFIER_f8, false},
      // a * b + c and a * b - c at 16 and 32 bits.
      {"mul.b16$ t3 <- t0, t1;\nadd.b16$ t10 <- t3, t2;\n", OPCODE_madnn, -1, false},
      {"mul.b32$ t3 <- t0, t1;\nadd.b32$ t10 <- t3, t2;\n", OPCODE_mad, -1, false},
      {"mul.b16$ t3 <- t0, t1;\nsub.b16$ t10 <- t3, t2;\n", OPCODE_msubnn, -1, false},
      // c + (a << 3) at 32 bits.
      {"shl.b32$ t3 <- t0, 3;\nadd.b32$ t10 <- t3, t2;\n", OPCODE_mad, -1, false},
      // The high half, and a lone 16-bit product.
      {"mulhi.b16$ t10 <- t0, t1;\n", OPCODE_madww, -1, false},
      {"mul.b16$ t10 <- t0, t1;\n", OPCODE_madnn, -1, false},
  };
  for (const Case& c : cases) {
    for (const std::string sign : {"", ".s"}) {
      const std::string text = Program(c, sign);
      SCOPED_TRACE(text);
      ProgramPtr program = ParseTestProgram(text);
      ASSERT_TRUE(LowersToTheSameResults(program.get()));
      const Instruction* folded = Find(program.get(), c.opcode);
      ASSERT_NE(folded, nullptr);
      EXPECT_EQ(Count(program.get(), OPCODE_mul) + Count(program.get(), OPCODE_mulhi), 0);
      if (c.precision >= 0) { EXPECT_TRUE(folded->HasModifier(c.precision)); }
      EXPECT_EQ(folded->HasModifier(INSTRUCTION_MODIFIER_rtn), c.rounds);
      EXPECT_EQ(folded->HasModifier(INSTRUCTION_MODIFIER_s), !sign.empty());
    }
  }
}

TEST(LowerMultiplyTest, MismatchingConstantsAndSharedProductsAreLeftAlone) {
  struct Stay {
    const char* body;
    int kept;  // an opcode that must remain
  };
  const std::vector<Stay> cases = {
      // 128 is not half of 1 << 12: no rounding form; the inner add of the product becomes a mad.
      {"mul.b32 t3 <- t0, t1;\nadd.b32 t5 <- t3, 128;\nshr.b32 t10 <- t5, 12;\n", OPCODE_shr},
      // A shift left by 9 is not matched.
      {"shl.b32 t3 <- t0, 9;\nadd.b32 t10 <- t3, t2;\n", OPCODE_shl},
      // A product with a second consumer is not folded into the add.
      {"mul.b16 t3 <- t0, t1;\nadd.b16 t10 <- t3, t2;\nmov.b16 t12 <- t3;\n", OPCODE_add},
      // A 32-bit product alone stays for the 32-bit emulation.
      {"mul.b32 t10 <- t0, t1;\n", OPCODE_mul},
  };
  for (const Stay& c : cases) {
    const std::string text = Program({c.body, 0, -1, false}, "");
    SCOPED_TRACE(text);
    ProgramPtr program = ParseTestProgram(text);
    ASSERT_TRUE(LowersToTheSameResults(program.get()));
    EXPECT_NE(Find(program.get(), c.kept), nullptr);
  }
}

TEST(LowerMultiplyTest, FloatMultiplyAddBecomesMadfp) {
  ProgramPtr program = ParseTestProgram("mulfp.b16 t3 <- t0, t1;\naddfp.b16 t10 <- t3, t2;\n");
  Lower(program.get());
  const Instruction* madfp = Find(program.get(), OPCODE_madfp);
  ASSERT_NE(madfp, nullptr);
  EXPECT_EQ(program->instructions().size(), 1u);
  EXPECT_EQ(madfp->Input(2)->ToString(), "t2");
}

}  // namespace
}  // namespace translation
