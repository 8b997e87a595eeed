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

// The core runs a lowered if as it stands; a lowered loop needs its counter's import and export
// named alike, which register allocation does later.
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

}  // namespace
}  // namespace translation
