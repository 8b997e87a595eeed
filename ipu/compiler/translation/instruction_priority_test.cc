// ASAP and ALAP times: a chain through a sheet load and its stall, a diamond with slack on its short
// arm, a block restriction, and the checks on queries.
#include "ipu/compiler/translation/instruction_priority.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ipu/compiler/representation/ir_test_util.h"
#include "ipu/compiler/translation/latency_estimator.h"
#include "ipu/compiler/translation/toolkit_test_util.h"

namespace translation {
namespace {

using toolkit_testing::ParsedProgram;

class InstructionPriorityTest : public ir_testing::FatalTextTest {};

constexpr char kLoad[] = "ldsheet.b16 interlock1, t9 <- 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 16, 16;\n";

struct Expected {
  const char* instruction;
  int asap;
  int alap;
};

void ExpectTimes(const char* text, const std::vector<Expected>& expected) {
  ParsedProgram p(text);
  ConstantLatencyEstimator latency(12);
  InstructionPriority priority(p.get(), nullptr, &latency);
  priority.Calculate();
  for (const Expected& row : expected) {
    Instruction* inst = p.Find(row.instruction);
    ASSERT_NE(inst, nullptr);
    EXPECT_EQ(priority.GetAsapTime(inst), row.asap) << row.instruction << "\n" << text;
    EXPECT_EQ(priority.GetAlapTime(inst), row.alap) << row.instruction << "\n" << text;
  }
}

TEST_F(InstructionPriorityTest, ChainDiamondAndIndependentInstructions) {
  // The load's edge to its stall weighs the estimate; the stall's dependency and every data edge
  // weigh one.
  ExpectTimes((std::string(kLoad) + "stall.b16 dep1 <- interlock1;\nadd.b16 t11 <- t9, dep1;\n").c_str(),
              {{"ldsheet", 0, 0}, {"stall", 12, 12}, {"add.b16 t11", 13, 13}});
  // A diamond: the short arm (the add on the loaded value) may run anywhere from 1 to 12.
  ExpectTimes((std::string(kLoad) +
               "stall.b16 dep1 <- interlock1;\nadd.b16 t10 <- t9, 1;\nadd.b16 t11 <- t10, dep1;\n")
                  .c_str(),
              {{"ldsheet", 0, 0}, {"stall", 12, 12}, {"add.b16 t10", 1, 12}, {"add.b16 t11", 13, 13}});
  // Without a line-buffer access the estimate is not read: a mov into an interlock weighs one.
  ExpectTimes("mov.b16 interlock1 <- 0;\nstall.b16 dep1 <- interlock1;\nadd.b16 t2 <- 1, dep1;\n",
              {{"mov", 0, 0}, {"stall", 1, 1}, {"add", 2, 2}});
  // No edges: everything is at 0 both ways.
  ExpectTimes("mov.b16 t1 <- 1;\nmov.b16 t2 <- 2;\n", {{"mov.b16 t1", 0, 0}, {"mov.b16 t2", 0, 0}});
}

// A ladder of 40 diamonds: the longest path doubles the number of paths at every rung, which a
// relaxation that revisits every path would not finish; the times are those of the longest path.
TEST_F(InstructionPriorityTest, ALadderOfDiamondsIsTimedAtOnce) {
  std::string text = "mov.b16 t0 <- 1;\n";
  for (int rung = 0; rung < 40; ++rung) {
    const std::string top = "t" + std::to_string(3 * rung);
    text += "add.b16 t" + std::to_string(3 * rung + 1) + " <- " + top + ", 1;\n";
    text += "sub.b16 t" + std::to_string(3 * rung + 2) + " <- " + top + ", 2;\n";
    text += "max.b16 t" + std::to_string(3 * rung + 3) + " <- t" + std::to_string(3 * rung + 1) + ", t" +
            std::to_string(3 * rung + 2) + ";\n";
  }
  ParsedProgram p(text);
  ConstantLatencyEstimator latency(12);
  InstructionPriority priority(p.get(), nullptr, &latency);
  priority.Calculate();
  EXPECT_EQ(priority.GetAsapTime(p.Find("mov.b16 t0")), 0);
  EXPECT_EQ(priority.GetAlapTime(p.Find("mov.b16 t0")), 0);
  EXPECT_EQ(priority.GetAsapTime(p.Find("add.b16 t58 ")), 39);
  EXPECT_EQ(priority.GetAsapTime(p.Find("max.b16 t120 ")), 80);
  EXPECT_EQ(priority.GetAlapTime(p.Find("max.b16 t120 ")), 80);
  EXPECT_EQ(priority.GetAlapTime(p.Find("sub.b16 t59 ")), 39);
}

// Only the block's instructions are timed; a value from outside the block makes no edge, and the
// leaves of the block take the block's own latest ASAP time.
TEST_F(InstructionPriorityTest, BlockRestriction) {
  ParsedProgram p(R"(mov.b16 t0 <- 5;
add.b16 t20 <- t0, 1;
add.b16 t21 <- t20, 1;
add.b16 t22 <- t21, 1;
mov.b16 st1 <- 0;
loop.b16 handle2, st2, null, null <- null, st1, 4, 1;
  add.b16 t3 <- t22, st2;
  add.b16 t4 <- t3, 1;
  add.b16 t5 <- t22, 2;
endloop.b16 null, st3, null, null <- handle2, st2, 4, 1;
)");
  Instruction* loop = p.Find("loop");
  ConstantLatencyEstimator latency(1);
  InstructionPriority priority(p.get(), loop, &latency);
  priority.Calculate();
  // The loop starts the block's chains; t22 comes from outside and makes no edge.
  EXPECT_EQ(priority.GetAsapTime(loop), 0);
  EXPECT_EQ(priority.GetAsapTime(p.Find("add.b16 t3")), 1);
  EXPECT_EQ(priority.GetAsapTime(p.Find("add.b16 t4")), 2);
  EXPECT_EQ(priority.GetAsapTime(p.Find("add.b16 t5")), 0);
  EXPECT_EQ(priority.GetAlapTime(p.Find("add.b16 t4")), 2);
  EXPECT_EQ(priority.GetAlapTime(p.Find("add.b16 t5")), 2);
  EXPECT_EQ(priority.GetAlapTime(p.Find("add.b16 t3")), 1);
  EXPECT_FATAL(priority.GetAsapTime(p.Find("add.b16 t21")), "instruction_priority.cc",
               "Check failed: IsInsideBlock(inst) ");
}

TEST_F(InstructionPriorityTest, QueriesBeforeCalculateFail) {
  ParsedProgram p("mov.b16 t1 <- 1;\n");
  ConstantLatencyEstimator latency(1);
  InstructionPriority priority(p.get(), nullptr, &latency);
  EXPECT_FATAL(priority.GetAsapTime(p.At(0)), "instruction_priority.cc",
               "Check failed: asap_times_.find(inst) != asap_times_.end() ");
  EXPECT_FATAL(priority.GetAlapTime(p.At(0)), "instruction_priority.cc",
               "Check failed: alap_times_.find(inst) != alap_times_.end() ");
}

}  // namespace
}  // namespace translation
