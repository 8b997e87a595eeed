// The broadcast lane of each VLIW word.
#include "ipu/compiler/machine_specific/create_broadcast_lane.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ipu/compiler/machine_specific/machine_specific_test_util.h"
#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/operand.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/translation/testing/pass_test_util.h"

namespace translation {
namespace {

using testing::ParseTestProgram;
using testing::ProgramPtr;
using testing::SlotTexts;

// The three words cover a shared register, a shared constant and no broadcast reader at all. They
// start with four, three and two slots, so the growth by one is checked at different word sizes.
TEST(CreateBroadcastLaneTest, EveryWordGainsOneFirstSlot) {
  ProgramPtr program = ParseTestProgram(
      "[p]\n!pisa\n"
      "add.b16 t1 <- t2, st1 | mov.b16 st2 <- 5 | sub.b16 t3 <- st1, t2 | add.b16 t4 <- t2, t3;\n"
      "nop.b16 | add.b16 t5 <- t2, 3 | sub.b16 t6 <- 3, t2;\n"
      "add.b16 t7 <- t2, st1 | add.b16 t8 <- t2, t3;\n");
  // The pass changes the words in place, so their slot counts have to be taken before it runs.
  std::vector<size_t> before;
  for (const Instruction* word : program->instructions()) before.push_back(word->Slots().size());
  CreateBroadcastLane(program.get()).Translate();
  auto it = program->instructions().begin();
  // Two slots read st1: one set feeds both. The first slot of the word is not examined.
  EXPECT_EQ(SlotTexts(*it), (std::vector<std::string>{"set.b16 bcast0 <- st1", "add.b16 t1 <- t2, st1",
                                                       "mov.b16 st2 <- 5", "sub.b16 t3 <- bcast0, t2",
                                                       "add.b16 t4 <- t2, t3"}));
  ++it;
  // Equal constants share the set.
  EXPECT_EQ(SlotTexts(*it), (std::vector<std::string>{"set.b16 bcast0 <- 3", "nop.b16", "add.b16 t5 <- t2, bcast0",
                                                       "sub.b16 t6 <- bcast0, t2"}));
  ++it;
  // Nothing read a broadcast value beyond the first slot: the set reads Zero.
  EXPECT_EQ(SlotTexts(*it), (std::vector<std::string>{"set bcast0 <- zero", "add.b16 t7 <- t2, st1",
                                                       "add.b16 t8 <- t2, t3"}));
  // Four, three and two slots must have become five, four and three, whether or not the word had a
  // broadcast value.
  size_t i = 0;
  for (const Instruction* word : program->instructions()) EXPECT_EQ(word->Slots().size(), before[i++] + 1);
}

// Both refusals are fatal checks. The first program has no pISA header, so the type check stops it
// before any word is looked at.
TEST(CreateBroadcastLaneTest, Refusals) {
  ProgramPtr visa = ParseTestProgram("add.b16 t1 <- t2, st1;\n");
  EXPECT_DEATH(CreateBroadcastLane(visa.get()).Translate(), "program_->Type\\(\\) == PROGRAM_PISA");
  // The nop fills the unexamined first slot. This leaves the reads of st1 and st2 in the slots
  // that are compared, where they disagree; with one of the adds in slot 0 there would be no
  // conflict.
  ProgramPtr disagreeing = ParseTestProgram("[p]\n!pisa\nnop.b16 | add.b16 t1 <- t2, st1 | add.b16 t3 <- t2, st2;\n");
  EXPECT_DEATH(CreateBroadcastLane(disagreeing.get()).Translate(),
               "Check failed: AreOperandsEqual\\(program_, broadcast_source, inst_broadcast\\) ");
}

}  // namespace
}  // namespace translation
