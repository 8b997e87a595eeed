// Working-set scheduling: the score rules on ready lists, and whole programs reordered with fewer
// live values, every dependence kept and the same results on the stencil core.
#include "ipu/compiler/translation/working_set_scheduler.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ipu/compiler/translation/scalar_run_test_util.h"
#include "ipu/compiler/translation/testing/pass_test_util.h"
#include "ipu/compiler/translation/toolkit_test_util.h"
#include "ipu/compiler/translation/translator_util.h"

namespace translation {
namespace {

using toolkit_testing::ParsedProgram;

// Positions 0 to 9 of the program every pick case uses.
constexpr char kPickProgram[] =
    "add.b16 st3 <- st1, 1;\n"    // 0: scalar, reads st1
    "add.b16 st4 <- st2, 1;\n"    // 1: scalar, reads st2
    "add.b16 t5 <- t1, 1;\n"      // 2: vector
    "add.b16 t6 <- t2, 1;\n"      // 3: vector
    "stu.b16 0 <- st3;\n"         // 4
    "stu.b16 1 <- st4;\n"         // 5
    "stu.b16 2 <- st1;\n"         // 6: makes st1 live (bottom-up)
    "add.b16 t7 <- t5, t6;\n"     // 7
    "add.b16 t30 <- 1, 2;\n"      // 8: vector, no reader
    "add.b16 st30 <- 1, 2;\n"     // 9: scalar, no reader
    "add.b16 st31 <- st30, 1;\n"  // 10: reads st30 once
    "add.b16 st32 <- st31, st4;\n";  // 11

TEST(WorkingSetSchedulerTest, PicksTheReadyInstructionThatGrowsTheWorkingSetLeast) {
  struct Case {
    const char* what;
    bool bottom_up;
    bool slot_aware;
    std::vector<int> placed;
    std::vector<int> ready;
    int picked;
  };
  const Case cases[] = {
      {"a single ready instruction whatever its score", true, false, {}, {2}, 2},
      {"bottom-up ties go to the later position", true, false, {}, {0, 1}, 1},
      {"bottom-up ties go to the later position in any list order", true, false, {}, {1, 0}, 1},
      {"bottom-up an input already live costs nothing", true, false, {6}, {0, 1}, 0},
      {"bottom-up a vector result frees more than a scalar one", true, false, {}, {0, 2}, 2},
      {"top-down ties go to the lower position", false, false, {}, {9, 8}, 8},
      {"top-down a last use ends a live value", false, false, {9}, {1, 10}, 10},
      {"top-down results cost per reader", false, false, {}, {1, 9}, 9},
      {"slot-aware: after two vector instructions a scalar one", false, true, {2, 3}, {8, 9}, 9},
      {"slot-aware: after two scalar instructions a vector one", false, true, {0, 1}, {8, 9}, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ParsedProgram p(kPickProgram);
    UpdateInstructionPositions(p.get());
    WorkingSetScheduler prototype(c.slot_aware);
    InstructionScheduler scheduler(testing::DefaultStencilProcessorDescription(), TranslatorOptions(), p.get(),
                                   c.bottom_up, &prototype);
    auto* strategy = static_cast<WorkingSetScheduler*>(scheduler.GetBlockScheduler(nullptr));
    for (const int placed : c.placed) strategy->ScheduleInstruction(p.At(placed));
    for (const int ready : c.ready) strategy->ready_.push_back(p.At(ready));
    EXPECT_EQ(strategy->Pick(), p.At(c.picked)) << strategy->Score(p.At(c.ready.front())) << " "
                                                << strategy->Score(p.At(c.ready.back()));
  }
}

TEST(WorkingSetSchedulerTest, CountersAndLiveCountsFollowThePlacedInstructions) {
  ParsedProgram p(kPickProgram);
  UpdateInstructionPositions(p.get());
  WorkingSetScheduler prototype(true);
  InstructionScheduler scheduler(testing::DefaultStencilProcessorDescription(), TranslatorOptions(), p.get(), true,
                                 &prototype);
  auto* strategy = static_cast<WorkingSetScheduler*>(scheduler.GetBlockScheduler(nullptr));
  const Operand* st3 = p.At(0)->Output(0);
  // Bottom-up, each placed reader makes its input live once; the producer ends the uses.
  strategy->ScheduleInstruction(p.At(4));
  strategy->ScheduleInstruction(p.At(11));
  EXPECT_EQ(strategy->LiveCount(st3), 1);
  EXPECT_EQ(strategy->LiveCount(p.At(1)->Output(0)), 1);
  // Memory-like, then scalar: +8 to the own class, -4 from the others that hold 4 or more.
  EXPECT_EQ(strategy->unit_counter(WorkingSetScheduler::kMemoryUnit), 4);
  EXPECT_EQ(strategy->unit_counter(WorkingSetScheduler::kScalarUnit), 8);
  strategy->ScheduleInstruction(p.At(0));
  EXPECT_EQ(strategy->LiveCount(st3), 0);
  EXPECT_EQ(strategy->LiveCount(p.At(0)->Input(0)), 1);
  EXPECT_EQ(strategy->unit_counter(WorkingSetScheduler::kScalarUnit), 16);
  EXPECT_EQ(strategy->unit_counter(WorkingSetScheduler::kMemoryUnit), 0);
  strategy->ScheduleInstruction(p.At(2));
  strategy->ScheduleInstruction(p.At(3));
  EXPECT_EQ(strategy->unit_counter(WorkingSetScheduler::kVectorUnit), 16);
  EXPECT_EQ(strategy->unit_counter(WorkingSetScheduler::kScalarUnit), 8);
  // A third vector instruction finds its counter at the cap and lowers it.
  strategy->ScheduleInstruction(p.At(7));
  EXPECT_EQ(strategy->unit_counter(WorkingSetScheduler::kVectorUnit), 12);
  EXPECT_EQ(strategy->unit_counter(WorkingSetScheduler::kScalarUnit), 4);
  EXPECT_EQ(WorkingSetScheduler::OperandCost(p.At(2)->Output(0)), 16);
  EXPECT_EQ(WorkingSetScheduler::OperandCost(st3), 1);
  EXPECT_EQ(WorkingSetScheduler::OperandCost(p.At(0)->Input(1)), 0);
}

TEST(WorkingSetSchedulerTest, TheLoopPenaltyDefersALoopBottomUp) {
  // The endloop's score, then how a plain instruction with that score plus a margin fares.
  ParsedProgram p(
      "add.b16 st9 <- st1, 1;\n"
      "loop.b16 handle4, st5, null, null <- null, 0, 4, 1;\n"
      "  add.b16 st6 <- st5, 3;\n"
      "  stu.b16 st5 <- st6;\n"
      "endloop.b16 null, st7, null, null <- handle4, st5, 4, 1;\n"
      "stu.b16 9 <- st9;\n");
  UpdateInstructionPositions(p.get());
  WorkingSetScheduler prototype(false);
  InstructionScheduler scheduler(testing::DefaultStencilProcessorDescription(), TranslatorOptions(), p.get(), true,
                                 &prototype);
  auto* strategy = static_cast<WorkingSetScheduler*>(scheduler.GetBlockScheduler(nullptr));
  Instruction* endloop = p.At(4);
  Instruction* add = p.At(0);
  // Inputs handle4 and st5 become live (+1 each); the one register output st7 (-2); the penalty.
  EXPECT_EQ(strategy->Score(endloop), 1 + 1 - 2 + 160);
  EXPECT_EQ(strategy->Score(add), 1 - 2);
  strategy->ready_ = {endloop, add};
  EXPECT_EQ(strategy->Pick(), add);
}

// The number of values live at the worst point of the list: defined and read again later.
int PeakLive(const Program* program) {
  std::map<const Operand*, int> pending;
  int peak = 0;
  for (const Instruction* inst : program->instructions()) {
    for (const Operand* input : inst->Inputs()) {
      auto it = pending.find(input);
      if (it != pending.end() && --it->second == 0) pending.erase(it);
    }
    for (const Operand* output : inst->Outputs()) {
      if (output->IsRegister() && !output->consumers().empty()) {
        pending[output] = static_cast<int>(output->consumers().size());
      }
    }
    peak = std::max(peak, static_cast<int>(pending.size()));
  }
  return peak;
}

TEST(WorkingSetSchedulerTest, MinimizeLivenessShortensLifetimesAndKeepsEveryDependence) {
  // Eight values made first and combined last: eight live at once as written.
  std::string text;
  for (int i = 0; i < 8; ++i) {
    text += "mul.s.b16 st" + std::to_string(10 + i) + " <- st1, " + std::to_string(i + 2) + ";\n";
  }
  for (int i = 0; i < 8; ++i) {
    text += "add.s.b16 st" + std::to_string(20 + i) + " <- st" + std::to_string(10 + i) + ", st2;\n";
  }
  text += "add.s.b16 st30 <- st20, st21;\n";
  for (int i = 2; i < 8; ++i) {
    text += "add.s.b16 st" + std::to_string(29 + i) + " <- st" + std::to_string(28 + i) + ", st" + std::to_string(20 + i) +
            ";\n";
  }
  text += "stu.b16 0 <- st36;\nstu.b16 1 <- st13;\n";
  ParsedProgram reference(text);
  ParsedProgram p(text);
  const int before = PeakLive(p.get());
  TranslatorOptions options;
  MinimizeLiveness(testing::DefaultStencilProcessorDescription(), options, p.get(), true);
  UpdateInstructionPositions(p.get());
  EXPECT_EQ(p->GetInstructionCount(), reference->GetInstructionCount());
  for (const Instruction* inst : p->instructions()) {
    for (const Operand* input : inst->Inputs()) {
      if (input->producer() != nullptr) {
        EXPECT_LT(input->producer()->position(), inst->position()) << p->ToString();
      }
    }
  }
  EXPECT_GE(before, 9);
  EXPECT_LT(PeakLive(p.get()), before) << p->ToString();
  for (const int64_t st1 : {0, 3, -41}) {
    for (const int64_t st2 : {1, 1000}) {
      EXPECT_EQ(pass_testing::RunScalar(p.get(), {st1, st2}, 2), pass_testing::RunScalar(reference.get(), {st1, st2}, 2));
    }
  }
}

}  // namespace
}  // namespace translation
