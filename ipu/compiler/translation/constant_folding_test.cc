// Constant folding on small programs: what folds, into which kind of constant, and what stays.
#include <string>

#include "gtest/gtest.h"
#include "ipu/compiler/translation/constant_folding.h"
#include "ipu/compiler/translation/toolkit_test_util.h"
#include "ipu/compiler/translation/translator_util.h"

namespace translation {
namespace {

using toolkit_testing::ExpectLinksConsistent;
using toolkit_testing::ParsedProgram;

// Declares `__in` as a buffer, so that an add of `__in` and 1 is refused for the buffer's name.
constexpr char kBuffer[] =
    ".buffer __in IN[0].b16 1/1:1/1 [-1..1][-2..2][0..0][0..4294967295][0..4294967295] -1 -1 16\n";

// `t1` is computed outside both loops, enters each with null as its matching output, and is read
// in the inner body. The loop starts and ends therefore do not block folding; the block comparison
// does, until lifetimes are split.
constexpr char kNestedUse[] = R"(add.b16 t1 <- 2, 3;
mov.b16 st1 <- 0;
loop.b16 handle2, st2, null, null, null <- null, st1, 10, 1, t1;
  mov.b16 st4 <- 0;
  loop.b16 handle3, st5, null, null, null <- null, st4, 4, 1, t1;
    add.b16 t3 <- t1, t0;
  endloop.b16 null, st6, null, null, null <- handle3, st5, 4, 1, t1;
endloop.b16 null, st3, null, null, null <- handle2, st2, 10, 1, t1;
)";

// Each case runs the pass on its own program, then checks whether the candidate is gone and what
// its reader now has as input 0.
TEST(ConstantFoldingTest, FoldsWhatTheConditionsAllow) {
  struct Case {
    const char* name;
    std::string text;
    bool split_lifetimes;
    const char* candidate;  // the instruction that folds or stays
    const char* reader;     // reads the candidate's result; its input 0 after the pass
    const char* result;     // the reader's input 0 printed; empty when the candidate stays
    const char* kind;       // the result's kind name
  };
  // In the chain, the add becomes 5 before the walk reaches the mul, which then folds to 5 * 4 =
  // 20. The compares cover both predicate kinds: 2 < 3 gives the scalar true `spt`, and 2 == 3
  // gives the vector false `pf`. The zero divisors pass the operand conditions but yield no value,
  // so those instructions stay.
  const Case cases[] = {
      {"constant expression", "add.b16 t1 <- 2, 3;\nmul.b16 t2 <- t1, t0;\n", false, "add", "mul", "5", "Constant"},
      {"chain folds in turn", "add.b16 t1 <- 2, 3;\nmul.b16 t2 <- t1, 4;\nsub.b16 t3 <- t2, t0;\n", false, "mul", "sub",
       "20", "Constant"},
      {"scalar compare", "slt.b16 sp1 <- 2, 3;\nsel.b16 t2 <- sp1, t0, t5;\n", false, "slt", "sel", "spt",
       "ScalarPredicateConstant"},
      {"vector compare", "seq.b16 p1 <- 2, 3;\nsel.b16 t2 <- p1, t0, t5;\n", false, "seq", "sel", "pf",
       "PredicateConstant"},
      {"symbol of an I/O buffer", std::string(kBuffer) + "add.b16 t1 <- __in, 1;\nmul.b16 t2 <- t1, t0;\n", false,
       "add", "mul", "", ""},
      {"division by zero", "div.b16 t1 <- 4, 0;\nmul.b16 t2 <- t1, t0;\n", false, "div", "mul", "", ""},
      {"remainder by zero", "rem.s.b16 t1 <- 4, 0;\nmul.b16 t2 <- t1, t0;\n", false, "rem", "mul", "", ""},
      {"nested read before splitting", kNestedUse, false, "add.b16 t1", "add.b16 t3", "", ""},
      {"nested read after splitting", kNestedUse, true, "add.b16 t1", "add.b16 t3", "5", "Constant"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ParsedProgram p(c.text);
    if (c.split_lifetimes) p->set_has_split_lifetimes();
    Instruction* candidate = p.Find(c.candidate);
    // The text is taken before the pass because a folded candidate must not be dereferenced
    // afterwards.
    const std::string candidate_text = candidate->ToString();
    ConstantFolding(p.get()).Translate();
    ExpectLinksConsistent(p.get());
    // The reader is looked up by how its line starts, which folding its input does not alter.
    Instruction* reader = p.Find(c.reader);
    bool candidate_left = false;
    for (const Instruction* inst : p->instructions()) candidate_left |= inst->ToString() == candidate_text;
    if (std::string(c.result).empty()) {
      EXPECT_TRUE(candidate_left) << p->ToString();
      // Only the candidate's address is compared here.
      EXPECT_EQ(reader->Input(0)->producer(), candidate);
      continue;
    }
    EXPECT_FALSE(candidate_left) << p->ToString();
    EXPECT_EQ(reader->Input(0)->ToString(), c.result);
    EXPECT_STREQ(static_cast<const SimpleOperand*>(reader->Input(0))->kind_name(), c.kind);
  }
}

// Both refused instructions have constant inputs, so each one tests a single other condition.
TEST(ConstantFoldingTest, TwoOutputsOrSideEffectsPreventFolding) {
  ParsedProgram p("add.b16 t1 <- 2, 3;\nmul.b16 t2 <- t1, t0;\nadd.b16 t4 <- 1, 1;\n");
  // The second output alone keeps this add, and the mul stays because `t1` is then still no
  // constant.
  p.At(0)->AddOutput(CreateTempOperand(-1));
  // An instruction with side effects and constant inputs.
  Instruction* side = CreateInstruction(OPCODE_interrupt, p.At(2));
  // One constant input and one output satisfy the other conditions, leaving the side effects as
  // the reason to refuse.
  side->AddInput(CreateConstantOperand(OPERAND_CONSTANT_Constant, 1))->AddOutput(CreateTempOperand(-1));
  // Index 2 is still the add of `t4` here; after the insertion it is `side`, as checked below.
  p->InsertBefore(p.At(2), side);
  ConstantFolding(p.get()).Translate();
  EXPECT_EQ(p->GetInstructionCount(), 3);  // add t4 folded away, nothing reads it
  EXPECT_EQ(p.At(0)->Opcode(), OPCODE_add);
  EXPECT_EQ(p.At(1)->Opcode(), OPCODE_mul);
  EXPECT_EQ(p.At(2), side);
  ExpectLinksConsistent(p.get());
}

}  // namespace
}  // namespace translation
