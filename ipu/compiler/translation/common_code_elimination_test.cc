// Common code and dead code elimination on small programs: what merges, what never merges, what
// goes, and that the programs compute the same values afterwards.
#include "ipu/compiler/translation/common_code_elimination.h"

#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ipu/compiler/translation/dead_code_elimination.h"
#include "ipu/compiler/translation/scalar_run_test_util.h"
#include "ipu/compiler/translation/toolkit_test_util.h"
#include "ipu/compiler/translation/translator_util.h"

namespace translation {
namespace {

using pass_testing::RunScalar;
using pass_testing::SampleValues;
using toolkit_testing::ExpectLinksConsistent;
using toolkit_testing::ParsedProgram;

// Whether the instruction that starts with `reader` (a store, which the pass keeps) reads the same
// operand in inputs 0 and 1 after the pass: the producers of both were merged.
bool MergedFor(const std::string& text, const std::string& reader, bool second_run = false) {
  ParsedProgram p(text);
  CommonCodeElimination(p.get(), second_run).Translate();
  ExpectLinksConsistent(p.get());
  Instruction* inst = p.Find(reader);
  return inst != nullptr && inst->Input(0) == inst->Input(1);
}

TEST(CommonCodeEliminationTest, MergesOnlyWhatComputesTheSameValue) {
  struct Case {
    const char* name;
    const char* text;
    bool merged;
  };
  const Case cases[] = {
      {"same inputs", "add.b16 t1 <- t0, t5;\nadd.b16 t2 <- t0, t5;\nstu.b16 t1 <- t2;\n", true},
      {"commutative swap", "add.b16 t1 <- t0, t5;\nadd.b16 t2 <- t5, t0;\nstu.b16 t1 <- t2;\n", true},
      {"non-commutative swap", "sub.b16 t1 <- t0, t5;\nsub.b16 t2 <- t5, t0;\nstu.b16 t1 <- t2;\n", false},
      {"other modifiers", "add.s.b16 t1 <- t0, t5;\nadd.b16 t2 <- t0, t5;\nstu.b16 t1 <- t2;\n", false},
      {"equal constants", "add.b16 t1 <- t0, 3;\nadd.b16 t2 <- t0, 3;\nstu.b16 t1 <- t2;\n", true},
      {"other constants", "add.b16 t1 <- t0, 3;\nadd.b16 t2 <- t0, 4;\nstu.b16 t1 <- t2;\n", false},
      {"through equivalent producers",
       "add.b16 t1 <- t0, 3;\nadd.b16 t2 <- t0, 3;\nmul.b16 t4 <- t1, 2;\nmul.b16 t5 <- t2, 2;\nstu.b16 t4 <- t5;\n",
       true},
      {"three inputs, swap in 0 and 1",
       "add.b16 t1 <- t0, t5, t6;\nadd.b16 t2 <- t5, t0, t6;\nstu.b16 t1 <- t2;\n", true},
      {"three inputs, input 2 differs",
       "add.b16 t1 <- t0, t5, t6;\nadd.b16 t2 <- t5, t0, t7;\nstu.b16 t1 <- t2;\n", false},
      {"different blocks",
       "add.b16 t1 <- t0, t5;\nmov.b16 st1 <- 0;\nloop.b16 handle2, st2, null, null <- null, st1, 4, 1;\n"
       "  add.b16 t2 <- t0, t5;\n  stu.b16 t1 <- t2;\nendloop.b16 null, st3, null, null <- handle2, st2, 4, 1;\n",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MergedFor(c.text, "stu"), c.merged);
  }
}

TEST(CommonCodeEliminationTest, TheLaterCopyGoesAndValuesStay) {
  ParsedProgram p(
      "add.s.b32 st3 <- st1, st2;\nmul.s.b32 st4 <- st3, 3;\nadd.s.b32 st5 <- st2, st1;\nmul.s.b32 st6 <- st5, 3;\n"
      "sub.s.b32 st7 <- st4, st6;\nstu.b32 0 <- st7;\nstu.b32 1 <- st6;\nterminate;\n");
  std::vector<std::vector<int64_t>> before;
  for (int64_t x : SampleValues()) before.push_back(RunScalar(p.get(), {x, 5 - x}, 2));
  CommonCodeElimination(p.get()).Translate();
  ExpectLinksConsistent(p.get());
  EXPECT_EQ(p->ToString(),
            "[p]\n!visa\nadd.s.b32 st3 <- st1, st2;\nmul.s.b32 st4 <- st3, 3;\nsub.s.b32 st7 <- st4, st4;\n"
            "stu.b32 0 <- st7;\nstu.b32 1 <- st4;\nterminate.b16;\n");
  size_t i = 0;
  for (int64_t x : SampleValues()) EXPECT_EQ(RunScalar(p.get(), {x, 5 - x}, 2), before[i++]) << x;
}

TEST(CommonCodeEliminationTest, TwoOutputsOrSideEffectsNeverMerge) {
  // srdstat has side effects.
  EXPECT_FALSE(MergedFor("srdstat.b16 st1 <- 0;\nsrdstat.b16 st2 <- 0;\nstu.b16 st1 <- st2;\n", "stu"));
  ParsedProgram p("add.b16 t1 <- t0, t5;\nadd.b16 t2 <- t0, t5;\nstu.b16 t1 <- t2;\n");
  p.At(1)->AddOutput(CreateTempOperand(-1));
  CommonCodeElimination(p.get()).Translate();
  EXPECT_NE(p.Find("stu")->Input(0), p.Find("stu")->Input(1));
  // Nor is an instruction with two outputs a candidate for a later one.
  ParsedProgram q("add.b16 t1 <- t0, t5;\nadd.b16 t2 <- t0, t5;\nstu.b16 t1 <- t2;\n");
  q.At(0)->AddOutput(CreateTempOperand(-1));
  CommonCodeElimination(q.get()).Translate();
  EXPECT_NE(q.Find("stu")->Input(0), q.Find("stu")->Input(1));
}

// Dependencies count as inputs: an instruction that must wait for another is not the same as one
// that need not, even when their hashes collide (a commutative hash reads inputs 0 and 1 only).
TEST(CommonCodeEliminationTest, DependencyInputsKeepInstructionsApart) {
  ParsedProgram p("srdstat.b16 st7 <- 0;\nadd.b16 t1 <- t0, t5;\nadd.b16 t2 <- t0, t5;\nstu.b16 t1 <- t2;\n");
  UpdateInstructionPositions(p.get());
  ASSERT_NE(InsertDependency(1, p.At(0), p.At(2)), nullptr);
  InstructionHashTable table;
  EXPECT_EQ(table.Hash(p.At(1)), table.Hash(p.At(2)));
  EXPECT_FALSE(table.AreEquivalent(p.At(1), p.At(2)));
  CommonCodeElimination(p.get()).Translate();
  ExpectLinksConsistent(p.get());
  EXPECT_NE(p.Find("stu")->Input(0), p.Find("stu")->Input(1));
}

TEST(CommonCodeEliminationTest, OperandsWithoutProducersCompareByTheirText) {
  InstructionHashTable table;
  TempOperand t1(1);
  TempOperand also_t1(1);
  TempOperand t2(2);
  ConstantOperand three(3);
  ConstantOperand also_three(3);
  PatchOperand patch(0);
  PatchOperand other_patch(0);
  EXPECT_TRUE(table.AreOperandsEquivalent(&t1, &also_t1));
  EXPECT_FALSE(table.AreOperandsEquivalent(&t1, &t2));
  EXPECT_TRUE(table.AreOperandsEquivalent(&three, &also_three));
  EXPECT_FALSE(table.AreOperandsEquivalent(&three, &t1));
  EXPECT_TRUE(table.AreOperandsEquivalent(&patch, &patch));
  EXPECT_FALSE(table.AreOperandsEquivalent(&patch, &other_patch));
  EXPECT_EQ(table.HashOperand(&t1), table.HashOperand(&also_t1));
}

// Predicate results are reused over at most 32 list positions.
TEST(CommonCodeEliminationTest, PredicateWindow) {
  for (const int distance : {32, 33}) {
    SCOPED_TRACE(distance);
    std::string text = "seq.b16 p1 <- t0, t5;\n";
    for (int i = 1; i < distance; ++i) text += "add.b16 t" + std::to_string(100 + i) + " <- t0, " + std::to_string(i) + ";\n";
    text += "seq.b16 p2 <- t0, t5;\nsel.b16 t9 <- p2, t0, t5;\nstu.b16 t9 <- t5;\nsel.b16 t10 <- p1, t9, t5;\nstu.b16 t10 <- t5;\n";
    ParsedProgram p(text);
    CommonCodeElimination(p.get()).Translate();
    ExpectLinksConsistent(p.get());
    EXPECT_EQ(p.Find("sel.b16 t9")->Input(0)->ToString(), distance == 32 ? "p1" : "p2");
  }
}

// The second run leaves instructions that write spill or sheet registers alone.
TEST(CommonCodeEliminationTest, SecondRunSkipsMemoryResults) {
  const std::string text = "add.b16 spill1 <- t0, t5;\nadd.b16 spill2 <- t0, t5;\nstu.b16 spill1 <- spill2;\n";
  EXPECT_TRUE(MergedFor(text, "stu", false));
  EXPECT_FALSE(MergedFor(text, "stu", true));
  const std::string sheets = "add.b16 sheet1 <- t0, t5;\nadd.b16 sheet2 <- t0, t5;\nstu.b16 sheet1 <- sheet2;\n";
  EXPECT_FALSE(MergedFor(sheets, "stu", true));
  // Other results still merge in the second run.
  EXPECT_TRUE(MergedFor("add.b16 t1 <- t0, t5;\nadd.b16 t2 <- t0, t5;\nstu.b16 t1 <- t2;\n", "stu", true));
}

// ---------------------------------------------------------------------------------------------
// Dead code

TEST(DeadCodeEliminationTest, RemovesUnreadResultsAndWhatOnlyTheyRead) {
  ParsedProgram p(
      "add.b16 t1 <- t0, 3;\nmul.b16 t2 <- t1, t1;\nnop;\nadd.s.b32 st2 <- st1, 1;\nstu.b32 0 <- st2;\n"
      "srdstat.b16 st3 <- 0;\nterminate;\n");
  DeadCodeElimination(p.get()).Translate();
  ExpectLinksConsistent(p.get());
  EXPECT_EQ(p->ToString(),
            "[p]\n!visa\nadd.s.b32 st2 <- st1, 1;\nstu.b32 0 <- st2;\nsrdstat.b16 st3 <- 0;\nterminate.b16;\n");
}

// A block whose end exports nothing keeps its start and end; only the unread body goes.
TEST(DeadCodeEliminationTest, BlocksStayWithoutReadExports) {
  ParsedProgram p("block_start.b16 handle1 <- null;\n  add.b16 t1 <- t0, 1;\nblock_end.b16 <- handle1;\n");
  DeadCodeElimination(p.get()).Translate();
  ExpectLinksConsistent(p.get());
  EXPECT_EQ(p->ToString(), "[p]\n!visa\nblock_start.b16 handle1 <- null;\nblock_end.b16 <- handle1;\n");
}

TEST(DeadCodeEliminationTest, SelectWithConstantConditionFollowsTheWidth) {
  struct Case {
    const char* sel;
    const char* mov;
  };
  const Case cases[] = {
      {"sel.b8 st4 <- 256, st1, st2;", "mov.b8 st4 <- st2"},
      {"sel.b16 st4 <- 256, st1, st2;", "mov.b16 st4 <- st1"},
      {"sel.b16 st4 <- 0, st1, st2;", "mov.b16 st4 <- st2"},
      {"sel.b16 st4 <- spf, st1, st2;", "mov.b16 st4 <- st2"},
      {"sel.b16 st4 <- st3, st1, st2;", "sel.b16 st4 <- st3, st1, st2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sel);
    ParsedProgram p(std::string(c.sel) + "\nstu.b32 0 <- st4;\n");
    DeadCodeElimination(p.get()).Translate();
    ExpectLinksConsistent(p.get());
    EXPECT_EQ(p.At(0)->ToString(), c.mov);
  }
}

// A loop whose start is its bound never runs: it goes with its body, and what it would carry out
// is what enters it.
TEST(DeadCodeEliminationTest, LoopThatCannotRunGoesWithItsBody) {
  for (const int start : {4, 5, 3}) {
    SCOPED_TRACE(start);
    ParsedProgram p("mov.s.b32 st6 <- " + std::to_string(start) +
                    ";\n"
                    "loop.s.b32 handle2, st7, null, null, st8 <- null, st6, 4, 1, st1;\n"
                    "  add.s.b32 st9 <- st8, st7;\n"
                    "endloop.s.b32 null, st10, null, null, st11 <- handle2, st7, 4, 1, st9;\n"
                    "add.s.b32 st12 <- st11, 2;\nstu.b32 0 <- st12;\nstu.b32 1 <- st10;\nterminate;\n");
    const bool removed = start >= 4;
    // The loop that runs is only checked for its shape (its carried registers are not laid out
    // for the core, whose loops run on register indices).
    std::vector<std::vector<int64_t>> before;
    if (removed) {
      for (int64_t x : SampleValues()) before.push_back(RunScalar(p.get(), {x}, 2));
    }
    DeadCodeElimination(p.get()).Translate();
    ExpectLinksConsistent(p.get());
    EXPECT_EQ(p->ToString().find("loop") == std::string::npos, removed) << p->ToString();
    if (!removed) continue;
    EXPECT_EQ(p.Find("add.s.b32 st12")->Input(0)->ToString(), "st1");
    EXPECT_EQ(p.Find("stu.b32 1")->Input(1)->ToString(), "st6");
    size_t i = 0;
    for (int64_t x : SampleValues()) EXPECT_EQ(RunScalar(p.get(), {x}, 2), before[i++]) << x;
  }
}

}  // namespace
}  // namespace translation
