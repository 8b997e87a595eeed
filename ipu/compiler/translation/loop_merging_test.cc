// Loop and block merging: which sibling loops and ifs merge, the order of the merged bodies, nested
// blocks tried in the same run, the reschedule only after a merge, the same results on the stencil
// core, and the checks on malformed programs.
#include "ipu/compiler/translation/loop_merging.h"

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
using toolkit_testing::CountOpcode;
using toolkit_testing::ParsedProgram;

constexpr char kBuffer[] =
    ".buffer __a IN[0].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n";

class LoopMergingTest : public ir_testing::FatalTextTest {};

// A loop over [start, 4) by 1 adding `factor` * counter to the carried value `init`; the value
// after the loop is `out`. Registers are numbered from `base`.
std::string SumLoop(int base, const std::string& start, const std::string& init, int factor, const std::string& out) {
  const auto r = [base](const char* kind, int n) { return std::string(kind) + std::to_string(base + n); };
  return "mov.b16 " + r("st", 1) + " <- " + start + ";\n" +
         "loop.b16 " + r("handle", 2) + ", " + r("st", 2) + ", null, null, " + r("t", 1) + " <- null, " + r("st", 1) +
         ", 4, 1, " + init + ";\n" +
         "  mul.b16 " + r("t", 3) + " <- " + r("st", 2) + ", " + std::to_string(factor) + ";\n" +
         "  add.b16 " + r("t", 4) + " <- " + r("t", 1) + ", " + r("t", 3) + ";\n" +
         "endloop.b16 null, " + r("st", 1) + ", null, null, " + out + " <- " + r("handle", 2) + ", " + r("st", 2) +
         ", 4, 1, " + r("t", 4) + ";\n";
}

// The multipliers of the mul instructions in program order: which body came first.
std::vector<int64_t> BodyOrder(const Program* program) {
  std::vector<int64_t> order;
  for (const Instruction* inst : program->instructions()) {
    if (inst->Opcode() == OPCODE_mul) order.push_back(inst->ReadConstantInput(1));
  }
  return order;
}

void Merge(Program* program) {
  testing::RunPass<LoopMerging>(program);
  toolkit_testing::ExpectLinksConsistent(program);
}

TEST_F(LoopMergingTest, SiblingLoops) {
  struct Row {
    const char* name;
    std::string text;
    int loops_after;
    std::vector<int64_t> order;
  };
  const std::string inits = "mov.b16 t0 <- 0;\nmov.b16 t10 <- 1;\nmov.b16 t20 <- 2;\n";
  const std::string sums = "add.b16 t40 <- t9, t19;\nadd.b16 t41 <- t40, t29;\n";
  for (const Row& row : std::vector<Row>{
           {"three loops over one range merge in order",
            inits + SumLoop(0, "0", "t0", 2, "t9") + SumLoop(10, "0", "t10", 3, "t19") +
                SumLoop(20, "0", "t20", 5, "t29") + sums,
            1, {2, 3, 5}},
           {"different starts do not merge",
            inits + SumLoop(0, "0", "t0", 2, "t9") + SumLoop(10, "1", "t10", 3, "t19") +
                SumLoop(20, "1", "t20", 5, "t29") + sums,
            2, {2, 3, 5}},
           {"a loop reading the first loop's result does not merge",
            inits + SumLoop(0, "0", "t0", 2, "t9") + SumLoop(10, "0", "t9", 3, "t19") +
                SumLoop(20, "0", "t20", 5, "t29") + sums,
            2, {2, 3, 5}},
           // The first two merge; the third reads the first's result and must stay after the pair.
           {"a third loop depending on the merged pair stays apart",
            inits + SumLoop(0, "0", "t0", 2, "t9") + SumLoop(10, "0", "t10", 3, "t19") +
                SumLoop(20, "0", "t9", 5, "t29") + sums,
            2, {2, 3, 5}},
           // The two loops carry one initial value: they cannot share it as one import, so they stay.
           {"loops carrying one operand stay apart",
            inits + SumLoop(0, "0", "t0", 2, "t9") + SumLoop(10, "0", "t0", 3, "t19") +
                SumLoop(20, "1", "t20", 5, "t29") + sums,
            3, {2, 3, 5}},
       }) {
    SCOPED_TRACE(row.name);
    ProgramPtr program = ParseTestProgram(row.text);
    testing::EquivalenceOptions options;
    options.result_registers = {"t9", "t19", "t29", "t41"};
    EXPECT_TRUE(testing::ExpectSameResults(testing::DefaultStencilProcessorDescription(), program.get(), Merge,
                                           std::vector<testing::CoreInputRow>(1), options));
    EXPECT_EQ(CountOpcode(program.get(), OPCODE_loop), row.loops_after) << program->ToString();
    EXPECT_EQ(CountOpcode(program.get(), OPCODE_endloop), row.loops_after);
    EXPECT_EQ(BodyOrder(program.get()), row.order) << program->ToString();
  }
}

// Two outer loops, each around an inner loop over 0..2 that adds `factor` * inner counter + outer
// counter; a loop nested in an if is no sibling of a loop beside the if.
TEST_F(LoopMergingTest, NestedLoops) {
  const auto nest = [](int base, const std::string& init, int factor, const std::string& out) {
    const auto r = [base](const char* kind, int n) { return std::string(kind) + std::to_string(base + n); };
    return "mov.b16 " + r("st", 1) + " <- 0;\n" +
           "loop.b16 " + r("handle", 2) + ", " + r("st", 2) + ", null, null, " + r("t", 1) + " <- null, " +
           r("st", 1) + ", 3, 1, " + init + ";\n" +
           "  mov.b16 " + r("st", 4) + " <- 0;\n" +
           "  loop.b16 " + r("handle", 3) + ", " + r("st", 5) + ", null, null, " + r("t", 2) + ", null <- null, " +
           r("st", 4) + ", 2, 1, " + r("t", 1) + ", " + r("st", 2) + ";\n" +
           "    mul.b16 " + r("t", 6) + " <- " + r("st", 5) + ", " + std::to_string(factor) + ";\n" +
           "    add.b16 " + r("t", 7) + " <- " + r("t", 6) + ", " + r("st", 2) + ";\n" +
           "    add.b16 " + r("t", 3) + " <- " + r("t", 2) + ", " + r("t", 7) + ";\n" +
           "  endloop.b16 null, " + r("st", 4) + ", null, null, " + r("t", 5) + ", null <- " + r("handle", 3) +
           ", " + r("st", 5) + ", 2, 1, " + r("t", 3) + ", " + r("st", 2) + ";\n" +
           "endloop.b16 null, " + r("st", 1) + ", null, null, " + out + " <- " + r("handle", 2) + ", " + r("st", 2) +
           ", 3, 1, " + r("t", 5) + ";\n";
  };
  struct Row {
    const char* name;
    std::string text;
    int loops_after;
  };
  for (const Row& row : std::vector<Row>{
           {"inner loops of merged loops merge too",
            "mov.b16 t0 <- 0;\nmov.b16 t10 <- 1;\n" + nest(0, "t0", 2, "t9") + nest(10, "t10", 3, "t19"), 2},
           {"a loop inside an if and one beside it stay apart",
            "mov.b16 t0 <- 0;\nmov.b16 t10 <- 1;\nmov.b16 st50 <- 1;\nslt.b16 sp51 <- st50, 2;\n" +
                SumLoop(0, "0", "t0", 2, "t9") + "if.b16 handle52, null, t53 <- null, sp51, t10;\n" +
                SumLoop(10, "0", "t53", 3, "t54") + "endif.b16 null, null, t19 <- handle52, sp51, t54;\n",
            2},
       }) {
    SCOPED_TRACE(row.name);
    ProgramPtr program = ParseTestProgram(row.text);
    testing::EquivalenceOptions options;
    options.result_registers = {"t9", "t19"};
    EXPECT_TRUE(testing::ExpectSameResults(testing::DefaultStencilProcessorDescription(), program.get(), Merge,
                                           std::vector<testing::CoreInputRow>(1), options));
    EXPECT_EQ(CountOpcode(program.get(), OPCODE_loop), row.loops_after) << program->ToString();
  }
}

// Two ifs on equal tests of st3 = `value` < 5; the second reads what the first leaves in st3.
// `between` stands between them.
std::string TwoIfs(const std::string& between, int value = 3) {
  return "mov.b16 st3 <- " + std::to_string(value) + ";\n"
         "slt.b16 sp9 <- st3, 5;\n"
         "slt.b16 sp10 <- st3, 5;\n"
         "if.b16 handle4, null, st5 <- null, sp9, st3;\n"
         "  add.b16 st6 <- st5, 10;\n"
         "endif.b16 null, null, st3 <- handle4, sp9, st6;\n" +
         between +
         "if.b16 handle8, null, st11 <- null, sp10, st3;\n"
         "  add.b16 st12 <- st11, 100;\n"
         "endif.b16 null, null, st3 <- handle8, sp10, st12;\n"
         "add.b16 st20 <- st3, 1;\n";
}

TEST_F(LoopMergingTest, Ifs) {
  struct Row {
    const char* name;
    std::string between;
    int ifs_after;
  };
  for (const Row& row : std::vector<Row>{
           {"equivalent conditions merge", "", 1},
           {"a shared output with another reader keeps them apart", "add.b16 st21 <- st3, 2;\n", 2},
       }) {
    SCOPED_TRACE(row.name);
    for (const int value : {3, 7}) {  // taken, not taken
      ProgramPtr program = ParseTestProgram(TwoIfs(row.between, value));
      testing::EquivalenceOptions options;
      options.result_registers = {"st20"};
      if (!row.between.empty()) options.result_registers.push_back("st21");
      EXPECT_TRUE(testing::ExpectSameResults(testing::DefaultStencilProcessorDescription(), program.get(), Merge,
                                             std::vector<testing::CoreInputRow>(1), options));
      EXPECT_EQ(CountOpcode(program.get(), OPCODE_if), row.ifs_after) << program->ToString();
    }
  }
}

TEST_F(LoopMergingTest, NothingMergedMeansNoReschedule) {
  // The second loop starts elsewhere: without a merge the listing stays exactly as it was. (After a
  // merge the reschedule is what brings the second loop's start, which stood between the loops,
  // ahead of the merged loop: the sibling cases verify and run those programs.)
  const std::string text = std::string(kBuffer) +
                           "ldsheet.b16 interlock1, t40 <- 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 16, 16, 0, 0;\n"
                           "stall.b16 <- interlock1, t40;\n"
                           "mov.b16 t0 <- 0;\nmov.b16 t10 <- 1;\n" + SumLoop(0, "0", "t0", 2, "t9") +
                           "mov.b16 t30 <- 7;\n" + SumLoop(10, "1", "t10", 3, "t19") + "add.b16 t31 <- t30, t19;\n";
  ParsedProgram p(text);
  const std::string before = p->ToString();
  Merge(p.get());
  EXPECT_EQ(p->ToString(), before);
}

TEST_F(LoopMergingTest, ChecksOnMalformedPrograms) {
  {
    ParsedProgram p("mov.b16 t0 <- 0;\n" + SumLoop(0, "0", "t0", 2, "t9"));
    Instruction* endloop = p.Find("endloop");
    p->Remove(endloop);
    EXPECT_FATAL(LoopMerging(p.get(), testing::DefaultStencilProcessorDescription()).Translate(), "loop_merging.cc",
                 "Check failed: stack.size() == 1 ");
    p->Append(endloop);  // back at the end, where it stood, so the program frees it
  }
  {
    ParsedProgram p(TwoIfs("add.b16 st21 <- st3, 2;\n"));
    LoopMerging pass(p.get(), testing::DefaultStencilProcessorDescription());
    EXPECT_FALSE(pass.CanMergeIfs(p.Find("if.b16 handle4"), p.Find("if.b16 handle8")));
    EXPECT_FATAL(pass.MergeBlocks(p.Find("if.b16 handle4"), p.Find("if.b16 handle8")), "loop_merging.cc",
                 "Check failed: endblock_a->Output(i)->consumers_.size() == 1 ");
  }
  {
    ParsedProgram p("mov.b16 t0 <- 0;\n" + SumLoop(0, "0", "t0", 2, "t9") + SumLoop(10, "0", "t0", 3, "t19"));
    LoopMerging pass(p.get(), testing::DefaultStencilProcessorDescription());
    UpdateInstructionPositions(p.get());
    EXPECT_FALSE(pass.CanMergeLoops(p.Find("loop.b16 handle2"), p.Find("loop.b16 handle12")));
    EXPECT_FATAL(pass.MergeBlocks(p.Find("loop.b16 handle2"), p.Find("loop.b16 handle12")), "loop_merging.cc",
                 "Check failed: IsPureLoopImport(block_a, block_b->Input(i)) ");
  }
}

}  // namespace
}  // namespace translation
