// Memory-immediate words and the operand tests of immediate and predicate lowering.
#include "ipu/compiler/translation/mem_imm_util.h"

#include <memory>

#include "gtest/gtest.h"
#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/operand.h"
#include "ipu/compiler/translation/testing/pass_test_util.h"
#include "ipu/compiler/translation/translator_util.h"

namespace {

// The expected words are written out by hand rather than computed: the window from (2, 3) to (7,
// 11) differs by 5 and 8, which gives 5 + 8 * 32 = 261. Bounds may be negative, since only their
// differences are stored: -40 to -9 is 31.
TEST(MemImmOffsetTest, EncodesAndDecodesTheWindow) {
  const struct {
    int64_t x0, y0, x1, y1;
    int32_t word;
  } cases[] = {
      {2, 3, 7, 11, 5 + 8 * 32},
      {0, 0, 31, 31, 1023},  // the widest legal difference
      {5, 5, 5, 5, 0},
      {-40, -3, -9, 28, 31 + 31 * 32},  // negative coordinates
      {-7, 4, -2, 4, 5},
  };
  // The word is compared with its literal before it is decoded, so an encoder and a decoder that
  // swapped x and y alike would still fail.
  for (const auto& c : cases) {
    const int32_t word = EncodeMemImmOffset(c.x0, c.y0, c.x1, c.y1);
    EXPECT_EQ(word, c.word) << c.x0 << "," << c.y0 << " " << c.x1 << "," << c.y1;
    EXPECT_EQ(DecodeMemImmOffset(word), std::make_pair(static_cast<int32_t>(c.x1 - c.x0), static_cast<int32_t>(c.y1 - c.y0)));
  }
  EXPECT_EQ(DecodeMemImmOffset(261), std::make_pair(5, 8));
  EXPECT_EQ(DecodeMemImmOffset(1024 + 33), std::make_pair(1, 1));  // bits above 9 are not read
}

// The expected texts are regular expressions matched against the death message, which is why the
// plus sign in the last one is written as a dot.
TEST(MemImmOffsetDeathTest, DifferenceOutsideTheFieldIsFatal) {
  EXPECT_DEATH(EncodeMemImmOffset(0, 0, 32, 0), "value < 1ll << length");
  EXPECT_DEATH(EncodeMemImmOffset(7, 0, 6, 0), "value >= 0");
  EXPECT_DEATH(EncodeMemImmOffset(0, 10, 0, 9), "value >= 0");
  // The true difference, 2^64 - 1, does not fit in int64_t. Wrapped around it would be -1 and fail
  // with "value >= 0", so expecting the upper bound pins down how overflow is reported.
  EXPECT_DEATH(EncodeMemImmOffset(INT64_MIN, 0, INT64_MAX, 0), "value < 1ll << length");
  // The value 1 fits in 5 bits, so only the position can fail: 12 + 5 = 17 is past bit 16.
  EXPECT_DEATH(SetBitField(0, 1, 12, 5), "offset . length <= 16");
}

// No operand here passes both tests. The Constant and the MemImm hold the same value 4 yet differ
// in the answer, so the kind of constant decides, not its value.
TEST(OperandTestsTest, ImmediateAndScalarSourceOperands) {
  const std::unique_ptr<Operand> constant(translation::CreateConstantOperand(OPERAND_CONSTANT_Constant, 4));
  const std::unique_ptr<Operand> mem_imm(translation::CreateConstantOperand(OPERAND_CONSTANT_MemImm, 4));
  const std::unique_ptr<Operand> predicate_constant(
      translation::CreateConstantOperand(OPERAND_CONSTANT_PredicateConstant, 1));
  const SymbolOperand symbol("__k.start.0");
  const PatchOperand patch(3);
  const std::unique_ptr<Operand> scalar(translation::CreateScalarTempOperand(1));
  const std::unique_ptr<Operand> bypass(translation::CreateRegisterOperand(OPERAND_REGISTER_Bypass, 1));
  const std::unique_ptr<Operand> vector(translation::CreateTempOperand(1));
  const std::unique_ptr<Operand> scalar_predicate(translation::CreateScalarPredicateOperand(1));
  const ScalarPositionOperand position(0);
  const struct {
    const Operand* operand;
    bool immediate;
    bool scalar_source;
  } cases[] = {
      {constant.get(), true, false},  {&symbol, true, false},         {&patch, true, false},
      {mem_imm.get(), false, false},  {predicate_constant.get(), false, false},
      {scalar.get(), false, true},    {scalar_predicate.get(), false, true},
      {bypass.get(), false, false},   {vector.get(), false, false},  {&position, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsImmediateEncodable(c.operand), c.immediate) << c.operand->ToString();
    EXPECT_EQ(IsScalarNonBypassRegister(c.operand), c.scalar_source) << c.operand->ToString();
  }
}

// Both the opcode and the operand matter: the second sel has a plain register in input 0, and add
// reads p0 there without it counting as a predicate.
TEST(OperandTestsTest, PredicateInputs) {
  translation::testing::ProgramPtr program = translation::testing::ParseTestProgram(
      "sel.b16 t3 <- p0, t1, t2;\nsel.b16 t4 <- t1, t2, t0;\nsatu.b16 t5 <- p0, t1;\nadd.b16 t6 <- p0, t1;\n");
  // The pointers are taken in text order, so a line added to the program above must get its own
  // step here.
  auto it = program->instructions().begin();
  const Instruction* sel = *it++;
  const Instruction* sel_without_predicate = *it++;
  const Instruction* satu = *it++;
  const Instruction* add = *it++;
  const struct {
    const Instruction* inst;
    int index;
    bool predicate;
  } cases[] = {
      {sel, 0, true},   {sel, 1, false},  {sel, 2, false},  // the last input has no data after it
      {sel_without_predicate, 0, false},  {satu, 0, true},  {satu, 1, false}, {add, 0, false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsPredicateInput(c.inst, c.index), c.predicate) << c.inst->ToString() << " " << c.index;
}

}  // namespace
