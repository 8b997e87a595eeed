// Alignment inference: one table of the rules, each on a small program.
#include <map>
#include <string>

#include "gtest/gtest.h"
#include "ipu/compiler/translation/alignment_inference.h"
#include "ipu/compiler/translation/peep_hole_optimization.h"
#include "ipu/compiler/translation/toolkit_test_util.h"

namespace translation {
namespace {

using toolkit_testing::ParsedProgram;

// Programs whose inputs carry chosen alignments: a loop counter from `a` with step `b` is aligned
// (b, a), and mov passes nothing on, so values are built from counters.
std::string Loop(int index, int start, int step) {
  const std::string i = std::to_string(index);
  return "mov.b16 st" + i + "0 <- " + std::to_string(start) + ";\nloop.b16 handle" + i + "1, st" + i + "2, null, null <- null, st" +
         i + "0, 1000, " + std::to_string(step) + ";\n";
}
std::string EndLoop(int index, int step) {
  const std::string i = std::to_string(index);
  return "endloop.b16 null, st" + i + "3, null, null <- handle" + i + "1, st" + i + "2, 1000, " + std::to_string(step) + ";\n";
}

TEST(AlignmentInferenceTest, RulesOfTheTable) {
  struct Case {
    const char* name;
    std::string body;     // inside loops 1 (aligned (16, 3)) and 2 (aligned (4, 1)); result in t9
    bool has_entry;
    Alignment expected;
  };
  // a = st12 (16, 3), b = st22 (4, 1); e8 = st32 (8, 3); f4 = st42 (4, 3); g4 = st52 (4, 2).
  const Case cases[] = {
      {"add of (16,3) and 4", "add.b16 t9 <- st12, 4;\n", true, Alignment(16, 7)},
      {"sub of (16,3) and 4", "sub.b16 t9 <- st12, 4;\n", true, Alignment(16, 15)},
      {"mul of (4,1) and 6", "mul.b16 t9 <- st22, 6;\n", true, Alignment(24, 6)},
      {"max of (8,3) and (4,3)", "max.b16 t9 <- st32, st42;\n", true, Alignment(4, 3)},
      {"min of (8,3) and (4,2)", "min.b16 t9 <- st32, st52;\n", true, Alignment(1, 0)},
      {"max of 3 and 5", "max.b16 t9 <- 3, 5;\n", true, Alignment(1, 0)},
      {"max of 5 and 5", "max.b16 t9 <- 5, 5;\n", true, Alignment(0, 5)},
      // A left shift by an amount aligned (fb, ob) gives (2^ob, 0), whatever the value shifted
      // and whatever fb is: the residue class of the shifted value is not carried.
      {"shl by 3", "shl.b16 t9 <- st22, 3;\n", true, Alignment(8, 0)},
      {"shl of (16,3) by 2", "shl.b16 t9 <- st12, 2;\n", true, Alignment(4, 0)},
      {"shl of a constant by 2", "shl.b16 t9 <- 3, 2;\n", true, Alignment(4, 0)},
      {"shl by 15", "shl.b16 t9 <- st22, 15;\n", true, Alignment(32768, 0)},
      {"shl by 30, 32 bits", "shl.b32 t9 <- st22, 30;\n", true, Alignment(int64_t{1} << 30, 0)},
      {"shl by 70, past 64 bits", "shl.b32 t9 <- st22, 70;\n", true, Alignment(int64_t{1} << 62, 0)},
      {"shl by a negative amount", "shl.s.b16 t9 <- st22, -1;\n", true, Alignment(1, 0)},
      {"shl by a value aligned (4,1)", "shl.b16 t9 <- st12, st22;\n", true, Alignment(2, 0)},
      {"shl by a value aligned (16,3)", "shl.b16 t9 <- st22, st12;\n", true, Alignment(8, 0)},
      // Chains: h = i & 1 (i counts by 1); 8 h as a shift of 4 h is only even, as a product by a
      // constant a multiple of 8.
      {"4 h << 1", "and.b16 t6 <- st92, 1;\nshl.b16 t7 <- t6, 2;\nshl.b16 t9 <- t7, 1;\n", true, Alignment(2, 0)},
      {"(4 h) * 2", "and.b16 t6 <- st92, 1;\nshl.b16 t7 <- t6, 2;\nmul.b16 t9 <- t7, 2;\n", true, Alignment(8, 0)},
      {"h * 8 + 3", "and.b16 t6 <- st92, 1;\nmul.b16 t7 <- t6, 8;\nadd.b16 t9 <- t7, 3;\n", true, Alignment(8, 3)},
      {"and of (2,1) with 12", "and.b16 t9 <- st62, 12;\n", true, Alignment(4, 0)},
      {"and with 0", "and.b16 t9 <- st62, 0;\n", true, Alignment(1, 0)},
      {"and with a value", "and.b16 t9 <- st62, st12;\n", true, Alignment(1, 0)},
      {"another opcode", "xor.b16 t9 <- st12, 4;\n", true, Alignment(1, 0)},
      {"mad of (8,2), (2,1), (4,3)", "mad.b16 t9 <- st72, st82, st42;\n", true, Alignment(4, 1)},
      {"one input", "mov.b16 t9 <- st12;\n", false, Alignment()},
      {"three inputs", "sel.b16 t9 <- sp1, st12, 4;\n", false, Alignment()},
  };
  const std::string open = Loop(1, 3, 16) + Loop(2, 1, 4) + Loop(3, 3, 8) + Loop(4, 3, 4) + Loop(5, 2, 4) + Loop(6, 1, 2) +
                           Loop(7, 2, 8) + Loop(8, 1, 2) + Loop(9, 0, 1);
  const std::string close = EndLoop(9, 1) + EndLoop(8, 2) + EndLoop(7, 8) + EndLoop(6, 2) + EndLoop(5, 4) + EndLoop(4, 4) +
                            EndLoop(3, 8) + EndLoop(2, 4) + EndLoop(1, 16);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ParsedProgram p(open + c.body + close);
    AlignmentInference(p.get()).Translate();
    // The body's last instruction writes t9.
    const size_t last = c.body.rfind(";\n", c.body.size() - 3);
    const std::string last_line = last == std::string::npos ? c.body : c.body.substr(last + 2);
    Instruction* inst = p.Find(last_line.substr(0, last_line.find(" <-")));
    ASSERT_NE(inst, nullptr);
    const std::map<int32_t, Alignment>& table = p->alignments();
    auto it = table.find(inst->Output(0)->id());
    ASSERT_EQ(it != table.end(), c.has_entry);
    if (c.has_entry) {
      EXPECT_EQ(it->second, c.expected) << it->second.ToString();
    }
    // Counters and constants.
    EXPECT_EQ(p->GetAlignment(p.Find("loop.b16 handle11")->Output(1)), Alignment(16, 3));
    EXPECT_EQ(p->GetAlignment(p.At(0)->Input(0)), Alignment(0, 3));
  }
}

// The peephole turns a product by a power of two into a left shift, which the shift's rule then
// aligns: a product of h by 8 stays a multiple of 8 once rewritten (a lane 8 h + 3 keeps (8, 3)),
// while a product of 4 h by 2 becomes a shift by 1, only even.
TEST(AlignmentInferenceTest, AProductByAPowerOfTwoIsAlignedAsAShiftOnceRewritten) {
  ParsedProgram p(Loop(1, 0, 1) + "and.b16 st3 <- st12, 1;\nmul.b16 st4 <- st3, 8;\nadd.b16 st6 <- st4, 3;\n"
                  "shl.b16 st7 <- st3, 2;\nmul.b16 st8 <- st7, 2;\nmul.b16 st9 <- st7, 12;\n" + EndLoop(1, 1));
  AlignmentInference(p.get()).Translate();
  Instruction* eight = p.Find("mul.b16 st4");
  Instruction* doubled = p.Find("mul.b16 st8");
  ASSERT_NE(eight, nullptr);
  ASSERT_NE(doubled, nullptr);
  EXPECT_EQ(p->GetAlignment(eight->Output(0)), Alignment(8, 0));
  EXPECT_EQ(p->GetAlignment(doubled->Output(0)), Alignment(8, 0));
  SimplifyInstruction(eight);
  SimplifyInstruction(doubled);
  Instruction* by_three = p.Find("shl.b16 st4");
  Instruction* by_one = p.Find("shl.b16 st8");
  ASSERT_NE(by_three, nullptr);
  ASSERT_NE(by_one, nullptr);
  EXPECT_EQ(by_three->Input(1)->Read(p->ConstantContext()), 3);
  AlignmentInference(p.get()).InferAlignments();
  EXPECT_EQ(p->GetAlignment(by_three->Output(0)), Alignment(8, 0));
  EXPECT_EQ(p->GetAlignment(p.Find("add.b16 st6")->Output(0)), Alignment(8, 3));
  EXPECT_EQ(p->GetAlignment(by_one->Output(0)), Alignment(2, 0));
  // A product by a constant that is not a power of two stays a product.
  EXPECT_EQ(p->GetAlignment(p.Find("mul.b16 st9")->Output(0)), Alignment(48, 0));
}

TEST(AlignmentInferenceTest, LoopCountersAndTheTableAcrossRuns) {
  ParsedProgram p("mov.b16 st1 <- 2;\nloop.b16 handle2, st2, null, null <- null, st1, 100, -4;\n"
                  "endloop.b16 null, st3, null, null <- handle2, st2, 100, -4;\n"
                  "loop.b16 handle4, st5, null, null <- null, st1, 100, st9;\n"
                  "endloop.b16 null, st6, null, null <- handle4, st5, 100, st9;\n"
                  "mov.b16 st7 <- 2;\nloop.b16 handle8, st10, null, null <- null, st7, 100, 4;\n"
                  "endloop.b16 null, st11, null, null <- handle8, st10, 100, 4;\n");
  AlignmentInference pass(p.get());
  Operand* negative = p.Find("loop.b16 handle2")->Output(1);
  Operand* symbolic = p.Find("loop.b16 handle4")->Output(1);
  Operand* counted = p.Find("loop.b16 handle8")->Output(1);
  p->alignments()[negative->id()] = Alignment(7, 1);  // a stale entry: Translate clears it
  pass.Translate();
  EXPECT_EQ(p->alignments().count(negative->id()), 0u);
  EXPECT_EQ(p->alignments().count(symbolic->id()), 0u);
  EXPECT_EQ(p->alignments().at(counted->id()), Alignment(4, 2));
  // InferAlignments keeps entries: an existing counter entry is not overwritten.
  p->alignments()[counted->id()] = Alignment(2, 0);
  p->alignments()[negative->id()] = Alignment(7, 1);
  pass.InferAlignments();
  EXPECT_EQ(p->alignments().at(counted->id()), Alignment(2, 0));
  EXPECT_EQ(p->alignments().at(negative->id()), Alignment(7, 1));
}

}  // namespace
}  // namespace translation
