// Loop and if lowering: the block pairs, branches and counter arithmetic that replace them.
#include "ipu/compiler/translation/lower_loops.h"

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ipu/compiler/representation/bounds.h"
#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/operand.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/translation/testing/pass_test_util.h"

namespace translation {
namespace {

using testing::ParseTestProgram;
using testing::ProgramPtr;
using testing::RunPass;

// The instructions one a line, with registers the pass made (index 512 and up) printed as NEW.
std::string Listing(const Program* program) {
  std::string text;
  for (const Instruction* inst : program->instructions()) text += inst->ToString() + ";\n";
  return std::regex_replace(text, std::regex("\\b([a-z]+)[0-9]{3,}\\b"), "NEW$1");
}

Instruction* Find(Program* program, int opcode) {
  for (Instruction* inst : program->instructions()) {
    if (inst->Opcode() == opcode) return inst;
  }
  return nullptr;
}

constexpr char kLoop[] =
    "mov.b16 st1 <- 0;\n"
    "loop.b16 handle2, st2, null, null <- null, st1, 16, 1;\n"
    "  add.b16 st3 <- st2, 1;\n"
    "endloop.b16 null, st4, null, null <- handle2, st2, 16, 1;\n";

TEST(LowerLoopsTest, LoopWithKnownBoundsSkipsTheEntryTest) {
  ProgramPtr program = ParseTestProgram(kLoop);
  Instruction* loop = Find(program.get(), OPCODE_loop);
  program->bounds()[loop->Input(1)->id()] = Bounds(0, 0);
  program->bounds()[loop->Input(2)->id()] = Bounds(16, 16);
  RunPass<LowerLoops>(program.get());
  // The endloop is replaced by add, slt, vbranch and block_end in this order, and the block_end
  // carries the incremented counter.
  EXPECT_EQ(Listing(program.get()),
            "mov.b16 st1 <- 0;\n"
            "block_start.b16 handle2, null, st2, null, null <- null, spf, st1, 16, 1;\n"
            "add.b16 st3 <- st2, 1;\n"
            "add.b16 NEWst <- st2, 1;\n"
            "slt.b16 NEWsp <- NEWst, 16;\n"
            "vbranch.b16 NEWsp <- NEWsp;\n"
            "block_end.b16 null, null, st4, null, null <- handle2, NEWsp, NEWst, 16, 1;\n");
}

TEST(LowerLoopsTest, LoopWithoutBoundsGainsAnEntryTest) {
  ProgramPtr program = ParseTestProgram(kLoop);
  Instruction* loop = Find(program.get(), OPCODE_loop);
  const int32_t end_id = loop->Input(2)->id();
  program->bounds()[loop->Input(1)->id()] = Bounds(0, 0);
  RunPass<LowerLoops>(program.get());
  ASSERT_EQ(program->bounds().count(end_id), 1u);
  EXPECT_EQ(program->bounds().at(end_id), Bounds::Unbounded());
  const std::string listing = Listing(program.get());
  EXPECT_NE(listing.find("mov.b16 st1 <- 0;\nsle.b16 NEWsp <- 16, st1;\nvbranch.b16 NEWsp <- NEWsp;\n"
                         "block_start.b16 handle2, null, st2, null, null <- null, NEWsp, st1, 16, 1;\n"),
            std::string::npos)
      << listing;
}

TEST(LowerLoopsTest, NestedBodiesNameOnlyLiveBlockHeads) {
  ProgramPtr program = ParseTestProgram(
      "mov.b16 st1 <- 0;\n"
      "loop.b16 handle2, st2, null, null <- null, st1, 4, 1;\n"
      "  loop.b16 handle5, st5, null, null <- null, st1, 3, 1;\n"
      "    add.b16 st7 <- st5, st2;\n"
      "    slt.b16 sp9 <- st7, 2;\n"
      "    if.b16 handle8, null <- null, sp9;\n"
      "      add.b16 st10 <- st7, 1;\n"
      "    endif.b16 null, null <- handle8, sp9;\n"
      "  endloop.b16 null, st6, null, null <- handle5, st5, 3, 1;\n"
      "endloop.b16 null, st4, null, null <- handle2, st2, 4, 1;\n");
  RunPass<LowerLoops>(program.get());
  std::set<const Instruction*> live(program->instructions().begin(), program->instructions().end());
  int block_starts = 0;
  for (const Instruction* inst : program->instructions()) {
    EXPECT_NE(inst->Opcode(), OPCODE_loop);
    EXPECT_NE(inst->Opcode(), OPCODE_endloop);
    EXPECT_NE(inst->Opcode(), OPCODE_if);
    EXPECT_NE(inst->Opcode(), OPCODE_endif);
    if (inst->block_head() != nullptr) {
      EXPECT_EQ(live.count(inst->block_head()), 1u) << inst->ToString();
      EXPECT_EQ(inst->block_head()->Opcode(), OPCODE_block_start) << inst->ToString();
    }
    block_starts += inst->Opcode() == OPCODE_block_start ? 1 : 0;
  }
  EXPECT_EQ(block_starts, 3);
  // The innermost add sits in the if's block, which sits in the inner loop's, in the outer one's.
  const Instruction* innermost = nullptr;
  for (const Instruction* inst : program->instructions()) {
    if (inst->ToString() == "add.b16 st10 <- st7, 1") innermost = inst;
  }
  ASSERT_NE(innermost, nullptr);
  int depth = 0;
  for (const Instruction* head = innermost->block_head(); head != nullptr; head = head->block_head()) ++depth;
  EXPECT_EQ(depth, 3);
}

TEST(LowerLoopsTest, IfSkipsOnTheNegatedConditionAndEndifNeverBranches) {
  ProgramPtr program = ParseTestProgram(
      "mov.b16 st2 <- 5;\n"
      "slt.b16 sp9 <- st2, 2;\n"
      "if.b16 handle4, null <- null, sp9;\n"
      "  add.b16 st1 <- sp9, 1;\n"
      "endif.b16 null, null <- handle4, sp9;\n");
  RunPass<LowerLoops>(program.get());
  EXPECT_EQ(Listing(program.get()),
            "mov.b16 st2 <- 5;\n"
            "slt.b16 sp9 <- st2, 2;\n"
            "pnot NEWsp <- sp9;\n"
            "vbranch.b16 NEWsp <- NEWsp;\n"
            "block_start.b16 handle4, null, null <- null, NEWsp, sp9;\n"
            "add.b16 st1 <- sp9, 1;\n"
            "vbranch.b16 NEWsp <- spf;\n"
            "block_end.b16 null, null, null <- handle4, NEWsp, sp9;\n");
}

TEST(LowerLoopsTest, IfTakenAndNotTakenGiveTheSameResultsOnTheCore) {
  ProgramPtr program = ParseTestProgram(
      "mov.b16 st1 <- 7;\nslt.b16 sp9 <- st2, 2;\nif.b16 handle4, null <- null, sp9;\n"
      "  add.b16 st1 <- st2, 1;\nendif.b16 null, null <- handle4, sp9;\n");
  std::vector<testing::CoreInputRow> rows(3);
  rows[0].registers = {{"st2", 1}};   // taken
  rows[1].registers = {{"st2", 5}};   // not taken
  rows[2].registers = {{"st2", -3}};  // taken
  testing::EquivalenceOptions options;
  options.result_registers = {"st1", "sp9"};
  EXPECT_TRUE(testing::ExpectSameResults(testing::DefaultStencilProcessorDescription(), program.get(),
                                         [](Program* p) { LowerLoops(p).Translate(); }, rows, options));
}

// A loop's counter runs from st1 to st8 by st9 and carries a scalar sum (st4 -> st7) and a vector
// one (t1 -> t4). The structured loop's counter returns through the endloop's output 1, so it names
// the loop's input 1 (st1), as the functional model runs it.
constexpr char kSummingLoop[] =
    "mov.s.b16 st4 <- 3;\n"
    "mov.s.b16 t1 <- 0;\n"
    "loop.s.b16 handle2, st2, null, null, st5, t2 <- null, st1, st8, st9, st4, t1;\n"
    "  add.s.b16 st6 <- st5, st2;\n"
    "  add.s.b16 t3 <- t2, st2;\n"
    "endloop.s.b16 null, st1, null, null, st7, t4 <- handle2, st2, st8, st9, st6, t3;\n";

// An outer loop over st1 .. st8 by st9 around an inner loop over 0 .. the outer counter, whose
// body adds 100 more in an if when the inner counter is below 2.
constexpr char kNestedLoops[] =
    "mov.s.b16 st4 <- 0;\n"
    "loop.s.b16 handle2, st2, null, null, st5 <- null, st1, st8, st9, st4;\n"
    "  mov.s.b16 st20 <- 0;\n"
    "  loop.s.b16 handle10, st11, null, null, st13 <- null, st20, st2, 1, st5;\n"
    "    add.s.b16 st14 <- st13, st11;\n"
    "    slt.s.b16 sp15 <- st11, 2;\n"
    "    if.s.b16 handle16, null, st17 <- null, sp15, st14;\n"
    "      add.s.b16 st18 <- st17, 100;\n"
    "    endif.s.b16 null, null, st14 <- handle16, sp15, st18;\n"
    "  endloop.s.b16 null, st20, null, null, st21 <- handle10, st11, st2, 1, st14;\n"
    "endloop.s.b16 null, st1, null, null, st7 <- handle2, st2, st8, st9, st21;\n";

// One run per (start, end, step).
std::vector<testing::CoreInputRow> LoopRanges() {
  const int64_t ranges[][3] = {
      {5, 5, 1},    // no trip: at the limit
      {7, 3, 1},    // no trip: past the limit
      {0, 1, 1},    // one trip
      {0, 5, 10},   // one trip: the step overshoots
      {0, 16, 1},   // many trips
      {-8, -2, 1},  // a negative range
      {-5, 3, 2},   // across zero by 2
      {0, 10, 3},   // a step that does not divide the range
      {1, 9, 4},    // a step that does
  };
  std::vector<testing::CoreInputRow> rows;
  for (const auto& range : ranges) {
    testing::CoreInputRow row;
    row.registers = {{"st1", range[0]}, {"st8", range[1]}, {"st9", range[2]}};
    rows.push_back(row);
  }
  return rows;
}

TEST(LowerLoopsTest, LoweredLoopsGiveTheSameResultsOnTheCore) {
  struct Case {
    const char* name;
    const char* program;
    std::vector<std::string> results;
  };
  const Case cases[] = {
      {"one loop", kSummingLoop, {"st1", "st7", "t4"}},
      {"nested loops with an if", kNestedLoops, {"st1", "st7", "st20"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramPtr program = ParseTestProgram(c.program);
    testing::EquivalenceOptions options;
    options.result_registers = c.results;
    EXPECT_TRUE(testing::ExpectSameResults(testing::DefaultStencilProcessorDescription(), program.get(),
                                           [](Program* p) { LowerLoops(p).Translate(); }, LoopRanges(), options));
  }
}

// With recorded constant bounds the block is entered without a test; the counts 0 .. 4 and the
// carried sum still match.
TEST(LowerLoopsTest, LoweredLoopWithConstantBoundsGivesTheSameResultsOnTheCore) {
  ProgramPtr program = ParseTestProgram(
      "mov.s.b16 st1 <- 0;\nmov.s.b16 st4 <- 0;\n"
      "loop.s.b16 handle2, st2, null, null, st5 <- null, st1, 4, 1, st4;\n"
      "  add.s.b16 st6 <- st5, st2;\n"
      "endloop.s.b16 null, st1, null, null, st7 <- handle2, st2, 4, 1, st6;\n");
  Instruction* loop = Find(program.get(), OPCODE_loop);
  program->bounds()[loop->Input(1)->id()] = Bounds(0, 0);
  program->bounds()[loop->Input(2)->id()] = Bounds(4, 4);
  testing::EquivalenceOptions options;
  options.result_registers = {"st1", "st7"};
  EXPECT_TRUE(testing::ExpectSameResults(testing::DefaultStencilProcessorDescription(), program.get(),
                                         [](Program* p) { RunPass<LowerLoops>(p); }, {}, options));
  EXPECT_EQ(Find(program.get(), OPCODE_sle), nullptr);
}

}  // namespace
}  // namespace translation
