// Peephole optimisation: each simplification and each pattern, on programs read from text, with
// the values they store compared on the stencil core before and after.
#include "ipu/compiler/translation/peep_hole_optimization.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ipu/compiler/representation/ir_test_util.h"
#include "ipu/compiler/translation/scalar_run_test_util.h"
#include "ipu/compiler/translation/toolkit_test_util.h"
#include "ipu/compiler/translation/translator_util.h"

namespace translation {
namespace {

using pass_testing::RunScalar;
using pass_testing::SampleValues;
using toolkit_testing::ExpectLinksConsistent;
using toolkit_testing::ParsedProgram;

// The instructions of the program's text, without the header.
std::string Body(const ParsedProgram& p) {
  // The 6 skips the marker itself, five characters and a newline, so the text starts at the first
  // instruction.
  const std::string text = p->ToString();
  return text.substr(text.find("!visa\n") + 6);
}

// Input pairs (st1, st2) whose values fit `width` bits of the given signedness.
std::vector<std::vector<int64_t>> Inputs(int width, bool is_signed) {
  // Width 8 gives -128 to 127 when signed and 0 to 255 when unsigned. The shifts work on 64 bits,
  // so the widths 8 and 16 used by the rows cannot overflow them.
  const int64_t low = is_signed ? -(int64_t{1} << (width - 1)) : 0;
  const int64_t high = is_signed ? (int64_t{1} << (width - 1)) - 1 : (int64_t{1} << width) - 1;
  std::vector<int64_t> values;
  for (int64_t v : SampleValues()) {
    if (v >= low && v <= high) values.push_back(v);
  }
  // Both ends of the range are added after the filter, so they are run even when no sample equals
  // them. They also keep the list from being empty, which front() and back() below rely on.
  values.push_back(low);
  values.push_back(high);
  std::vector<std::vector<int64_t>> inputs;
  for (int64_t x : values) {
    // Pairing each x with three values of y keeps the number of runs proportional to the samples
    // instead of their square. The range test matters for the fixed 3, which a very narrow width
    // could not hold.
    for (int64_t y : {values.front(), int64_t{3}, values.back()}) {
      if (y >= low && y <= high) inputs.push_back({x, y});
    }
  }
  return inputs;
}

// Runs `rewrite` on the program of `text` and checks that it prints `expected` afterwards and, when
// `width` is not 0, stores the same values for inputs of that width.
template <typename Rewrite>
void ExpectRewrite(const std::string& text, const std::string& expected, int width, bool is_signed, Rewrite rewrite) {
  // Many rows share the assertions below, so a failure has to name the program it came from.
  SCOPED_TRACE(text);
  // The terminate is added here without a width and printed with the default one, which is why the
  // expected text below ends in terminate.b16.
  ParsedProgram p(text + "terminate;\n");
  std::vector<std::vector<int64_t>> before;
  const std::vector<std::vector<int64_t>> inputs = width == 0 ? std::vector<std::vector<int64_t>>() : Inputs(width, is_signed);
  // The rewrite changes the program in place, so the reference values have to be collected first.
  for (const std::vector<int64_t>& input : inputs) before.push_back(RunScalar(p.get(), input, 2));
  rewrite(p);
  // A stale link between a producer and its readers would not show in the printed text, so the
  // links are checked separately.
  ExpectLinksConsistent(p.get());
  EXPECT_EQ(Body(p), expected + "terminate.b16;\n");
  for (size_t i = 0; i < inputs.size(); ++i) {
    // The message names the input pair, since one row is run on many of them.
    EXPECT_EQ(RunScalar(p.get(), inputs[i], 2), before[i]) << inputs[i][0] << ", " << inputs[i][1];
  }
}

// Each row simplifies just its first instruction and compares the whole program, so a result that
// should have been replaced in its readers shows up there.
TEST(PeepHoleOptimizationTest, SimplificationTable) {
  struct Row {
    const char* text;      // the first instruction is simplified
    const char* expected;  // the program afterwards
    int width;             // of the inputs run on the core; 0: not run
    bool is_signed;
  };
  // Several rows expect no change and mark the limits of a rule: and with a second input of 0, div
  // and mul by 6, div by 0, and rdnx of a register that is not a scalar. Rows with a width of 0
  // compare the text alone. In the seq and sne rows the constant predicate lands in the sel, which
  // stays because only instruction 0 is simplified.
  const Row rows[] = {
      // 1
      {"add.s.b16 st9 <- st1, 0;\nstu.b32 0 <- st9;\n", "stu.b32 0 <- st1;\n", 16, true},
      {"shl.s.b16 st9 <- st1, 0;\nstu.b32 0 <- st9;\n", "stu.b32 0 <- st1;\n", 16, true},
      // 2
      {"and.s.b16 st9 <- st1, st1;\nstu.b32 0 <- st9;\n", "stu.b32 0 <- st1;\n", 16, true},
      {"avg.s.b16 st9 <- st1, st1;\nstu.b32 0 <- st9;\n", "stu.b32 0 <- st1;\n", 16, true},
      // 3
      {"absd.s.b16 st9 <- st1, 0;\nstu.b32 0 <- st9;\n", "abs.s.b16 st9 <- st1;\nstu.b32 0 <- st9;\n", 16, true},
      // 4
      {"xor.s.b16 st9 <- st1, 0;\nstu.b32 0 <- st9;\n", "stu.b32 0 <- st1;\n", 16, true},
      // 5
      {"div.s.b16 st9 <- st1, 1;\nstu.b32 0 <- st9;\n", "stu.b32 0 <- st1;\n", 16, true},
      // 6
      {"add.s.b16 st9 <- 0, st1;\nstu.b32 0 <- st9;\n", "stu.b32 0 <- st1;\n", 16, true},
      {"mul.s.b16 st9 <- 1, st1;\nstu.b32 0 <- st9;\n", "stu.b32 0 <- st1;\n", 16, true},
      // 7
      {"sub.s.b16 st9 <- st1, st1;\nstu.b32 0 <- st9;\n", "stu.b32 0 <- 0;\n", 16, true},
      {"absd.s.b16 st9 <- st1, st1;\nstu.b32 0 <- st9;\n", "stu.b32 0 <- 0;\n", 16, true},
      // 8: an unsigned 8-bit instruction sees 255 as -1
      {"and.s.b16 st9 <- st1, -1;\nstu.b32 0 <- st9;\n", "stu.b32 0 <- st1;\n", 16, true},
      {"and.b8 st9 <- st1, 255;\nstu.b32 0 <- st9;\n", "stu.b32 0 <- st1;\n", 8, false},
      {"or.s.b16 st9 <- st1, -1;\nstu.b32 0 <- st9;\n", "stu.b32 0 <- -1;\n", 16, true},
      // 9: only a zero first input, except for mul
      {"mul.s.b16 st9 <- st1, 0;\nstu.b32 0 <- st9;\n", "stu.b32 0 <- 0;\n", 16, true},
      // (st2 is never 0 on the core: a division by 0 is an invalid program there)
      {"div.s.b16 st9 <- 0, st2;\nstu.b32 0 <- st9;\n", "stu.b32 0 <- 0;\n", 16, true},
      {"and.s.b16 st9 <- 0, st1;\nstu.b32 0 <- st9;\n", "stu.b32 0 <- 0;\n", 16, true},
      {"and.s.b16 st9 <- st1, 0;\nstu.b32 0 <- st9;\n", "and.s.b16 st9 <- st1, 0;\nstu.b32 0 <- st9;\n", 16, true},
      // 10
      {"mul.s.b16 st9 <- st1, -1;\nstu.b32 0 <- st9;\n", "sub.s.b16 st9 <- 0, st1;\nstu.b32 0 <- st9;\n", 16, true},
      // 11
      {"sel.s.b16 st9 <- 0, st1, st2;\nstu.b32 0 <- st9;\n", "stu.b32 0 <- st2;\n", 16, true},
      {"sel.s.b16 st9 <- 4, st1, st2;\nstu.b32 0 <- st9;\n", "stu.b32 0 <- st1;\n", 16, true},
      {"rem.s.b16 st9 <- st1, 8;\nstu.b32 0 <- st9;\n", "and.s.b16 st9 <- st1, 7;\nstu.b32 0 <- st9;\n", 16, true},
      {"rem.b16 st9 <- st1, 8;\nstu.b32 0 <- st9;\n", "and.b16 st9 <- st1, 7;\nstu.b32 0 <- st9;\n", 16, false},
      {"div.s.b16 st9 <- st1, 8;\nstu.b32 0 <- st9;\n", "shr.s.b16 st9 <- st1, 3;\nstu.b32 0 <- st9;\n", 16, true},
      {"div.s.b16 st9 <- st1, 6;\nstu.b32 0 <- st9;\n", "div.s.b16 st9 <- st1, 6;\nstu.b32 0 <- st9;\n", 16, true},
      {"div.s.b16 st9 <- st1, 0;\nstu.b32 0 <- st9;\n", "div.s.b16 st9 <- st1, 0;\nstu.b32 0 <- st9;\n", 0, true},
      {"seq.s.b16 sp9 <- st1, st1;\nsel.s.b16 st9 <- sp9, st1, st2;\nstu.b32 0 <- st9;\n",
       "sel.s.b16 st9 <- pt, st1, st2;\nstu.b32 0 <- st9;\n", 16, true},
      {"sne.s.b16 sp9 <- st1, st1;\nsel.s.b16 st9 <- sp9, st1, st2;\nstu.b32 0 <- st9;\n",
       "sel.s.b16 st9 <- pf, st1, st2;\nstu.b32 0 <- st9;\n", 16, true},
      // 12
      {"mul.s.b16 st9 <- st1, 8;\nstu.b32 0 <- st9;\n", "shl.s.b16 st9 <- st1, 3;\nstu.b32 0 <- st9;\n", 16, true},
      {"mul.s.b16 st9 <- st1, 6;\nstu.b32 0 <- st9;\n", "mul.s.b16 st9 <- st1, 6;\nstu.b32 0 <- st9;\n", 16, true},
      // 13
      {"rdnx.b16 t9 <- st1;\nstu.b32 0 <- t9;\n", "stu.b32 0 <- st1;\n", 0, true},
      {"rdnx.b16 t9 <- t1;\nstu.b32 0 <- t9;\n", "rdnx.b16 t9 <- t1;\nstu.b32 0 <- t9;\n", 0, true},
      // 14, and its exception for a value that enters a block
      {"mov.s.b16 st9 <- 5;\nstu.b32 0 <- st9;\n", "stu.b32 0 <- 5;\n", 16, true},
      {"mov.s.b16 st9 <- 5;\nloop.b16 handle2, st7, null, null <- null, st9, 4, 1;\n"
       "endloop.b16 null, st10, null, null <- handle2, st7, 4, 1;\n",
       "mov.s.b16 st9 <- 5;\nloop.b16 handle2, st7, null, null <- null, st9, 4, 1;\n"
       "endloop.b16 null, st10, null, null <- handle2, st7, 4, 1;\n",
       0, true},
  };
  for (const Row& row : rows) {
    // SimplifyInstruction is called directly, without the pattern sweep or the ordering of inputs,
    // so the rows with a constant first exercise the rules for input 0.
    ExpectRewrite(row.text, row.expected, row.width, row.is_signed,
                  [](ParsedProgram& p) { SimplifyInstruction(p.At(0)); });
  }
}

// A constant copy that crosses a block boundary is kept as a mov in place of the instruction.
TEST(PeepHoleOptimizationTest, ConstantResultEnteringABlockBecomesAMov) {
  // The product is the constant 0, but st9 enters the loop, where a constant cannot replace it.
  // The mul therefore turns into a mov that still defines st9, and the loop text is unchanged.
  ExpectRewrite("mul.s.b16 st9 <- st1, 0;\nloop.b16 handle2, st7, null, null <- null, st9, 4, 1;\n"
                "endloop.b16 null, st10, null, null <- handle2, st7, 4, 1;\n",
                "mov.s.b16 st9 <- 0;\nloop.b16 handle2, st7, null, null <- null, st9, 4, 1;\n"
                "endloop.b16 null, st10, null, null <- handle2, st7, 4, 1;\n",
                0, true, [](ParsedProgram& p) { SimplifyInstruction(p.At(0)); });
}

// The whole pass runs here, so the expected text shows the combined effect of both sweeps.
TEST(PeepHoleOptimizationTest, PatternsWithTheirWidthAndConsumerConditions) {
  struct Row {
    const char* name;
    const char* text;
    const char* expected;
    int width;
    bool is_signed;
  };
  // Rows that differ in one condition stand together. A second reader of the difference blocks
  // absd, which is exclusive, while a second reader of the inner sum leaves avg allowed and merely
  // keeps that first add alive. A 32-bit store blocks the 16-bit average, and the div by 2 then
  // becomes shr by 1 in the second sweep. The 32-bit average is run with 16-bit inputs.
  const Row rows[] = {
      {"absd", "sub.s.b32 st3 <- st1, st2;\nabs.s.b32 st4 <- st3;\nstu.b16 0 <- st4;\n",
       "absd.s.b32 st4 <- st1, st2;\nstu.b16 0 <- st4;\n", 16, true},
      {"absd through a mov", "mov.s.b32 st6 <- st1;\nsub.s.b32 st3 <- st6, st2;\nabs.s.b32 st4 <- st3;\nstu.b16 0 <- st4;\n",
       "absd.s.b32 st4 <- st1, st2;\nstu.b16 0 <- st4;\n", 16, true},
      {"absd, the difference read twice",
       "sub.s.b32 st3 <- st1, st2;\nabs.s.b32 st4 <- st3;\nstu.b16 0 <- st4;\nstu.b32 1 <- st3;\n",
       "sub.s.b32 st3 <- st1, st2;\nabs.s.b32 st4 <- st3;\nstu.b16 0 <- st4;\nstu.b32 1 <- st3;\n", 16, true},
      {"absd, a wide consumer", "sub.s.b32 st3 <- st1, st2;\nabs.s.b32 st4 <- st3;\nstu.b32 0 <- st4;\n",
       "sub.s.b32 st3 <- st1, st2;\nabs.s.b32 st4 <- st3;\nstu.b32 0 <- st4;\n", 16, true},
      {"avg at 16", "add.b32 st3 <- st1, st2;\nadd.b32 st4 <- st3, 1;\ndiv.b32 st5 <- st4, 2;\nstu.b16 0 <- st5;\n",
       "avg.b16 st5 <- st1, st2;\nstu.b16 0 <- st5;\n", 16, false},
      {"avg at 16, operands swapped",
       "add.b32 st3 <- st2, st1;\nadd.b32 st4 <- 1, st3;\ndiv.b32 st5 <- st4, 2;\nstu.b16 0 <- st5;\n",
       "avg.b16 st5 <- st2, st1;\nstu.b16 0 <- st5;\n", 16, false},
      {"avg at 16, the inner sum read elsewhere",
       "add.b32 st3 <- st1, st2;\nadd.b32 st4 <- st3, 1;\ndiv.b32 st5 <- st4, 2;\nstu.b16 0 <- st5;\nstu.b32 1 <- st3;\n",
       "add.b32 st3 <- st1, st2;\navg.b16 st5 <- st1, st2;\nstu.b16 0 <- st5;\nstu.b32 1 <- st3;\n", 16, false},
      {"avg at 16, a wide consumer",
       "add.b32 st3 <- st1, st2;\nadd.b32 st4 <- st3, 1;\ndiv.b32 st5 <- st4, 2;\nstu.b32 0 <- st5;\n",
       "add.b32 st3 <- st1, st2;\nadd.b32 st4 <- st3, 1;\nshr.b32 st5 <- st4, 1;\nstu.b32 0 <- st5;\n", 16, false},
      {"avg at 8", "mov.b8 st6 <- st1;\nmov.b8 st7 <- st2;\nadd.b16 st3 <- st6, st7;\nadd.b16 st4 <- st3, 1;\n"
                   "div.b16 st5 <- st4, 2;\nstu.b16 0 <- st5;\n",
       "mov.b8 st6 <- st1;\nmov.b8 st7 <- st2;\navg.b8 st5 <- st6, st7;\nstu.b16 0 <- st5;\n", 8, false},
      {"avg at 32", "add.b64 st3 <- st1, st2;\nadd.b64 st4 <- st3, 1;\ndiv.b64 st5 <- st4, 2;\nstu.b32 0 <- st5;\n",
       "avg.b32 st5 <- st1, st2;\nstu.b32 0 <- st5;\n", 16, false},
      {"add", "sub.s.b16 st3 <- 0, st2;\nsub.s.b16 st4 <- st1, st3;\nstu.b32 0 <- st4;\n",
       "add.s.b16 st4 <- st1, st2;\nstu.b32 0 <- st4;\n", 16, true},
      {"add, the negation read twice", "sub.s.b16 st3 <- 0, st2;\nsub.s.b16 st4 <- st1, st3;\nstu.b32 0 <- st4;\nstu.b32 1 <- st3;\n",
       "sub.s.b16 st3 <- 0, st2;\nsub.s.b16 st4 <- st1, st3;\nstu.b32 0 <- st4;\nstu.b32 1 <- st3;\n", 16, true},
  };
  for (const Row& row : rows) {
    // The name tells rows apart whose programs look much alike.
    SCOPED_TRACE(row.name);
    ExpectRewrite(row.text, row.expected, row.width, row.is_signed,
                  [](ParsedProgram& p) { PeepHoleOptimization(p.get()).Translate(); });
  }
}

TEST(PeepHoleOptimizationTest, CommutativeInputsPutTheConstantSecond) {
  struct Row {
    const char* text;
    const char* expected;
  };
  // A swap needs a commutative opcode, exactly two inputs and a constant in first place only. Each
  // of the three rows after the first breaks one of these conditions and keeps its text.
  const Row rows[] = {
      {"add.b16 t3 <- 5, t1;", "add.b16 t3 <- t1, 5"},
      {"add.b16 t3 <- 5, 6;", "add.b16 t3 <- 5, 6"},
      {"sub.b16 t3 <- 5, t1;", "sub.b16 t3 <- 5, t1"},
      {"add.b16 t3 <- 5, t1, t2;", "add.b16 t3 <- 5, t1, t2"},
  };
  for (const Row& row : rows) {
    ParsedProgram p(row.text);
    OrderCommutativeInputs(p.At(0));
    // The swap writes to the input list directly, so the links are checked as well as the printed
    // order.
    ExpectLinksConsistent(p.get());
    EXPECT_EQ(p.At(0)->ToString(), row.expected);
  }
}

TEST(PeepHoleOptimizationTest, SideEffectsAndTwoOutputsAreLeftAlone) {
  ParsedProgram p("sub.s.b16 st3 <- 0, st2;\nsub.s.b16 st4 <- st1, st3;\nstu.b32 0 <- st4;\n");
  // Instruction 1 has the shape a - (0 - b), which would become an add. The second output is the
  // one thing that stops it, so the refusal below tests the output count.
  p.At(1)->AddOutput(CreateScalarTempOperand(-1));
  PeepHoleOptimization pass(p.get());
  EXPECT_FALSE(pass.ApplyPatterns(p.At(1)));
  ParsedProgram q("srdstat.b16 st3 <- 0;\nstu.b32 0 <- st3;\n");
  EXPECT_FALSE(PeepHoleOptimization(q.get()).ApplyPatterns(q.At(0)));
  SimplifyInstruction(p.At(1));
  // SimplifyInstruction makes the same check of the outputs, and the sub is still in place after
  // both calls.
  EXPECT_EQ(p.At(1)->Opcode(), OPCODE_sub);
}

// The rewritten instruction reads the captures, then the dependencies of the instructions it replaces.
TEST(PeepHoleOptimizationTest, RewriteKeepsTheDependenciesOfTheMatchedInstructions) {
  ParsedProgram p("srdstat.b16 st7 <- 0;\nsub.s.b16 st3 <- 0, st2;\nsub.s.b16 st4 <- st1, st3;\nstu.b32 0 <- st4;\n");
  // The pointer is kept so that the end of the test can check that the dependency still leads back
  // to this instruction.
  Instruction* status = p.At(0);
  // Positions are brought up to date before a dependency is inserted between two instructions.
  UpdateInstructionPositions(p.get());
  // The dependency is attached to the inner negation, the instruction that disappears in the
  // rewrite, so it survives only if the rewrite carries it over.
  Operand* dependency = InsertDependency(1, status, p.At(1));
  ASSERT_NE(dependency, nullptr);
  PeepHoleOptimization(p.get()).Translate();
  ExpectLinksConsistent(p.get());
  // The negation is gone, so the add that replaced the outer sub now follows the status read
  // directly.
  Instruction* add = p.At(1);
  ASSERT_EQ(add->Opcode(), OPCODE_add) << p->ToString();
  // ASSERT is used because the lines below index the inputs and would read past a shorter list.
  ASSERT_EQ(add->Inputs().size(), 3u);
  EXPECT_EQ(add->Input(0)->ToString(), "st1");
  EXPECT_EQ(add->Input(1)->ToString(), "st2");
  // The same operand object is expected, not an equal copy, so the link to its producer is kept.
  EXPECT_EQ(add->Input(2), dependency);
  EXPECT_EQ(dependency->producer(), status);
}

TEST(PeepHoleOptimizationDeathTest, RewriteNeedsOneDataOutput) {
  ParsedProgram p("sub.s.b16 st3 <- 0, st2;\nsub.s.b16 st4 <- st1, st3;\nstu.b32 0 <- st4;\n");
  // A second data output is added to an instruction that would otherwise be a valid root for the
  // rewrite.
  p.At(1)->AddOutput(CreateScalarTempOperand(-1));
  // An empty context is enough, since the output check ends the process before the captures are
  // needed.
  pattern::MatchContext context;
  EXPECT_DEATH(pattern::RewriteInstruction(p.At(1), OPCODE_add, 16, &context),
               "Check failed: inst->GetNumDataOutputs\\(\\) == 1");
}

TEST(PeepHoleOptimizationDeathTest, WidthsOtherThanTheFourSizesAreFatal) {
  InstructionModifiers modifiers;
  // A valid width reads back and does not leave the 16-bit modifier set beside it; a width of 12
  // has no modifier of its own and ends the process.
  modifiers.SetWidth(32);
  EXPECT_EQ(modifiers.width(), 32);
  EXPECT_FALSE(modifiers.Has(INSTRUCTION_MODIFIER_b16));
  EXPECT_DEATH(modifiers.SetWidth(12), "Unimplemented code Invalid instruction width 12");
}

}  // namespace
}  // namespace translation
