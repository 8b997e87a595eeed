// Loop unrolling: the counter's constant in each copy, carried values threaded copy to copy, the
// final counter, nested loops, the size limit, memory barriers between iterations, and loops run on
// the stencil core before and after.
#include "ipu/compiler/translation/loop_unrolling.h"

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
using toolkit_testing::ParsedProgram;

class LoopUnrollingTest : public ir_testing::FatalTextTest {};

// A sum of 3 * counter carried in st11 over start..end by step, with the final counter read after
// (with the input st5, so that folding keeps the readers).
std::string SumLoop(int start, int end, int step, const std::string& type = ".s.b16") {
  const std::string bounds = std::to_string(end) + ", " + std::to_string(step);
  return "mov.b16 st10 <- st5;\n"
         "mov.b16 st1 <- " + std::to_string(start) + ";\n"
         "loop" + type + " handle2, st2, null, null, st11 <- null, st1, " + bounds + ", st10;\n"
         "  mul.b16 st3 <- st2, 3;\n"
         "  add.b16 st12 <- st11, st3;\n"
         "endloop" + type + " null, st1, null, null, st13 <- handle2, st2, " + bounds + ", st12;\n"
         "add.b16 st20 <- st1, st5;\n"
         "add.b16 st21 <- st13, st5;\n";
}

int Count(const Program* program, int opcode) {
  int n = 0;
  for (const Instruction* inst : program->instructions()) n += inst->Opcode() == opcode ? 1 : 0;
  return n;
}

TranslatorOptions Limit(int limit) {
  TranslatorOptions options;
  options.max_unrolled_visa_size_ = limit;
  return options;
}

// Each row runs before and after on the core; the counter after the loop and the carried sum must
// agree, and no loop may remain.
TEST_F(LoopUnrollingTest, SameResultsOnTheCore) {
  struct Row {
    int start, end, step;
  };
  for (const Row& row : std::vector<Row>{{0, 10, 3}, {0, 16, 1}, {0, 7, 2}, {-5, 3, 1}, {-9, -2, 3},
                                         {4, 4, 1}, {6, 2, 1}, {0, 1, 1}}) {
    SCOPED_TRACE(SumLoop(row.start, row.end, row.step));
    ProgramPtr program = ParseTestProgram(SumLoop(row.start, row.end, row.step));
    std::vector<testing::CoreInputRow> rows(2);
    rows[0].registers = {{"st5", 0}};
    rows[1].registers = {{"st5", 100}};
    testing::EquivalenceOptions options;
    options.result_registers = {"st20", "st21"};
    EXPECT_TRUE(testing::ExpectSameResults(
        testing::DefaultStencilProcessorDescription(), program.get(),
        [](Program* p) {
          LoopUnrolling(p, Limit(1000)).Translate();
          toolkit_testing::ExpectLinksConsistent(p);
        },
        rows, options));
    EXPECT_EQ(Count(program.get(), OPCODE_loop), 0) << program->ToString();
  }
}

TEST_F(LoopUnrollingTest, CounterConstantsCarriedValuesAndFinalCounter) {
  ParsedProgram p(SumLoop(0, 10, 3));
  Instruction* loop = p.Find("loop");
  LoopUnrolling(p.get(), loop).Unroll(loop);
  // Four copies; the multiplications read 0, 3, 6, 9; each add reads the previous add's result and
  // the first reads the loop's input; the final counter is 12, moved into the register read after.
  std::vector<Instruction*> muls, adds;
  Instruction* final_mov = nullptr;
  for (Instruction* inst : p->instructions()) {
    if (inst->Opcode() == OPCODE_mul) muls.push_back(inst);
    if (inst->Opcode() == OPCODE_add && inst->block_head() == nullptr && inst->Output(0)->ToString() != "st20" &&
        inst->Output(0)->ToString() != "st21") {
      adds.push_back(inst);
    }
    if (inst->Opcode() == OPCODE_mov && inst->Output(0)->ToString() == "st1" && inst->ReadConstantInput(0) != 0) final_mov = inst;
  }
  ASSERT_EQ(muls.size(), 4u) << p->ToString();
  for (int k = 0; k < 4; ++k) EXPECT_EQ(muls[k]->ReadConstantInput(0), 3 * k);
  ASSERT_EQ(adds.size(), 4u);
  EXPECT_EQ(adds[0]->Input(0)->ToString(), "st10");
  for (int k = 1; k < 4; ++k) EXPECT_EQ(adds[k]->Input(0), adds[k - 1]->Output(0));
  EXPECT_EQ(adds[3]->Output(0)->ToString(), "st13");
  EXPECT_EQ(p.Find("add.b16 st21")->Input(0), adds[3]->Output(0));
  ASSERT_NE(final_mov, nullptr) << p->ToString();
  EXPECT_EQ(final_mov->ReadConstantInput(0), 12);
  EXPECT_EQ(p.Find("add.b16 st20")->Input(0), final_mov->Output(0));
  EXPECT_EQ(Count(p.get(), OPCODE_loop) + Count(p.get(), OPCODE_endloop), 0);
}

// Without iterations the loop's inputs leave it unchanged and the final counter is the start.
TEST_F(LoopUnrollingTest, NoIterationsRewiresTheCarriedValues) {
  ParsedProgram p(SumLoop(5, 5, 1));
  Instruction* loop = p.Find("loop");
  LoopUnrolling(p.get(), loop).Unroll(loop);
  EXPECT_EQ(p.Find("add.b16 st21")->Input(0)->ToString(), "st10");
  EXPECT_EQ(p.Find("add.b16 st21")->Input(0)->producer(), p.Find("mov.b16 st10"));
  EXPECT_EQ(p.Find("add.b16 st20")->Input(0)->producer()->ReadConstantInput(0), 5);
  toolkit_testing::ExpectLinksConsistent(p.get());
}

TEST_F(LoopUnrollingTest, RefusalsAndTheExplicitLoopCheck) {
  struct Row {
    const char* name;
    std::string text;
    bool accepted;
  };
  const std::string if_body =
      "mov.b16 st1 <- 0;\nloop.b16 handle2, st2, null, null <- null, st1, 4, 1;\n"
      "  slt.b16 sp9 <- st2, 2;\n  if.b16 handle4, null <- null, sp9;\n    add.b16 st3 <- st2, 1;\n"
      "  endif.b16 null, null <- handle4, sp9;\nendloop.b16 null, st4, null, null <- handle2, st2, 4, 1;\n";
  for (const Row& row : std::vector<Row>{
           {"plain", SumLoop(0, 4, 1), true},
           {"no iterations", SumLoop(4, 0, -1), true},
           {"step 0", SumLoop(0, 4, 0), false},
           {"step away from the end", SumLoop(0, 4, -1), false},
           // An unsigned 16-bit loop compares -5 as 65531, a signed one 40000 as -25536, and a
           // final counter of 32769 wraps.
           {"unsigned with a negative start", SumLoop(-5, 3, 1, ".b16"), false},
           {"unsigned with small bounds", SumLoop(1, 3, 1, ".b16"), true},
           {"signed end beyond the width", SumLoop(0, 40000, 1), false},
           {"final counter beyond the width", SumLoop(32760, 32767, 3), false},
           {"end not constant", "mov.b16 st1 <- 0;\nloop.b16 handle2, st2, null, null <- null, st1, st7, 1;\n"
                                "  add.b16 st3 <- st2, 1;\nendloop.b16 null, st4, null, null <- handle2, st2, st7, 1;\n",
            false},
           {"an if inside", if_body, false}}) {
    ParsedProgram p(row.text);
    EXPECT_EQ(LoopUnrolling(p.get(), Limit(1000)).CanUnrollLoop(p.Find("loop")), row.accepted) << row.name;
  }
  ParsedProgram p(if_body);
  const std::string before = p->ToString();
  LoopUnrolling(p.get(), Limit(1000)).Translate();
  EXPECT_EQ(p->ToString(), before);  // a loop holding an if waits
  EXPECT_FATAL(LoopUnrolling(p.get(), p.Find("loop")).Translate(), "loop_unrolling.cc",
               "Check failed: CanUnrollLoop(loop_) ");
}

// 2 body instructions x trip count 4 = 8: unrolled under a limit of 9, kept at 8.
TEST_F(LoopUnrollingTest, SizeLimitAtItsBoundary) {
  for (const int limit : {8, 9}) {
    ParsedProgram p(SumLoop(0, 4, 1));
    LoopUnrolling(p.get(), Limit(limit)).Translate();
    EXPECT_EQ(Count(p.get(), OPCODE_loop), limit == 9 ? 0 : 1) << limit;
  }
}

// The inner loop (2 instructions x 3) goes first; the outer one is then judged with its new body:
// the inner copies folded, 3 adds plus the outer's own add, times 2 iterations.
TEST_F(LoopUnrollingTest, InnerLoopFirstThenOuterWithItsNewSize) {
  const char* text =
      "mov.b16 st10 <- st5;\n"
      "mov.b16 st1 <- 0;\n"
      "loop.b16 handle2, st2, null, null, st11 <- null, st1, 2, 1, st10;\n"
      "  mov.b16 st6 <- 0;\n"
      "  loop.b16 handle3, st7, null, null, st14 <- null, st6, 3, 1, st11;\n"
      "    add.b16 st8 <- st7, st2;\n"
      "    add.b16 st15 <- st14, st8;\n"
      "  endloop.b16 null, st6, null, null, st16 <- handle3, st7, 3, 1, st15;\n"
      "  add.b16 st12 <- st16, 1;\n"
      "endloop.b16 null, st1, null, null, st13 <- handle2, st2, 2, 1, st12;\n"
      "add.b16 st21 <- st13, 1;\n";
  struct Row {
    int limit;
    int loops_left;
  };
  // Inner: 2 x 3 = 6 < 7. Outer afterwards: 6 copies (the adds of a constant and the outer counter
  // stay) and its own add, times 2 = 14, so 15 unrolls both and 14 keeps the outer; 6 keeps both.
  for (const Row& row : std::vector<Row>{{6, 2}, {14, 1}, {15, 0}}) {
    ProgramPtr program = ParseTestProgram(text);
    std::vector<testing::CoreInputRow> rows(1);
    rows[0].registers = {{"st5", 7}};
    testing::EquivalenceOptions options;
    options.result_registers = {"st21"};
    EXPECT_TRUE(testing::ExpectSameResults(
        testing::DefaultStencilProcessorDescription(), program.get(),
        [&row](Program* p) { LoopUnrolling(p, Limit(row.limit)).Translate(); }, rows, options));
    EXPECT_EQ(Count(program.get(), OPCODE_loop), row.loops_left) << row.limit << "\n" << program->ToString();
  }
}

// Iteration k + 1's accesses to buffer 2, which iteration k wrote, wait for all of iteration k's
// accesses to it through one memdep; buffer 3 is only read and gets no barrier.
TEST_F(LoopUnrollingTest, BarriersBetweenIterationsForWrittenBuffers) {
  ParsedProgram p(
      "mov.b16 st1 <- 0;\n"
      "loop.b16 handle2, st2, null, null <- null, st1, 3, 1;\n"
      "  ldsheet.b16 interlock1, t9 <- 2, st2, 0, 0, 1, 0, 0, 0, 0, 0, 16, 16;\n"
      "  ldsheet.b16 interlock2, t10 <- 3, st2, 0, 0, 1, 0, 0, 0, 0, 0, 16, 16;\n"
      "  add.b16 t11 <- t9, t10;\n"
      "  stsheet.b16 interlock3 <- 2, st2, 0, 0, 1, 0, 0, 0, 0, 0, 16, 16, t11;\n"
      "endloop.b16 null, st3, null, null <- handle2, st2, 3, 1;\n");
  Instruction* loop = p.Find("loop");
  LoopUnrolling(p.get(), loop).Unroll(loop);
  toolkit_testing::ExpectLinksConsistent(p.get());
  std::vector<Instruction*> memdeps;
  std::vector<std::vector<Instruction*>> buffer2(3), buffer3(3);
  int iteration = -1;
  for (Instruction* inst : p->instructions()) {
    if (inst->Opcode() == OPCODE_memdep) memdeps.push_back(inst);
    if (inst->Opcode() == OPCODE_ldsheet && inst->ReadConstantInput(0) == 2) ++iteration;
    if (inst->Opcode() == OPCODE_ldsheet || inst->Opcode() == OPCODE_stsheet) {
      ASSERT_GE(iteration, 0);
      (inst->ReadConstantInput(0) == 2 ? buffer2 : buffer3)[iteration].push_back(inst);
    }
  }
  ASSERT_EQ(memdeps.size(), 2u) << p->ToString();
  // The memdeps waited for and released, by iteration, through global-memory dependencies.
  auto waits_for = [](Instruction* inst) {
    std::vector<Instruction*> producers;
    for (Operand* input : inst->Inputs()) {
      if (input->IsData()) continue;
      EXPECT_EQ(input->DependencyType(), OPERAND_DEPENDENCY_GlobalMemory) << inst->ToString();
      producers.push_back(input->producer());
    }
    return producers;
  };
  for (int k = 0; k < 3; ++k) {
    ASSERT_EQ(buffer2[k].size(), 2u);
    ASSERT_EQ(buffer3[k].size(), 1u);
    EXPECT_TRUE(waits_for(buffer3[k][0]).empty()) << buffer3[k][0]->ToString();
    for (Instruction* access : buffer2[k]) {
      const std::vector<Instruction*> expected =
          k == 0 ? std::vector<Instruction*>{} : std::vector<Instruction*>{memdeps[k - 1]};
      EXPECT_EQ(waits_for(access), expected) << k << " " << access->ToString();
    }
  }
  for (int k = 0; k < 2; ++k) {
    std::vector<Instruction*> producers = waits_for(memdeps[k]);
    EXPECT_EQ(producers, buffer2[k]) << k;
  }
}

TEST_F(LoopUnrollingTest, TripCounts) {
  struct Row {
    int start, end, step;
    int64_t trips;
  };
  for (const Row& row : std::vector<Row>{
           {0, 10, 3, 4}, {0, 9, 3, 3}, {0, 16, 1, 16}, {-5, 3, 2, 4}, {4, 4, 1, 0}, {6, 2, 1, -4}, {0, 7, 0, 0},
           {0, 7, -2, -4}, {10, 0, -3, 4}}) {
    ParsedProgram p(SumLoop(row.start, row.end, row.step));
    EXPECT_EQ(LoopUnrolling::TripCount(p.Find("loop")), row.trips) << row.start << " " << row.end << " " << row.step;
  }
}

}  // namespace
}  // namespace translation
