// Branch and assemble lowering: branch targets from block handles, and the assembled sheet on the
// stencil core.
#include "ipu/compiler/machine_specific/lower_branch.h"

#include <cstddef>
#include <iterator>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ipu/compiler/machine_specific/lower_assemble.h"
#include "ipu/compiler/machine_specific/machine_specific_test_util.h"
#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/operand.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/translation/testing/pass_test_util.h"

namespace translation {
namespace {

using testing::CoreInputRow;
using testing::DefaultStencilProcessorDescription;
using testing::EquivalenceOptions;
using testing::ExpectSameResults;
using testing::Listing;
using testing::ParseTestProgram;
using testing::ProgramPtr;
using testing::SlotTexts;

const Instruction* WordAt(const Program* program, size_t index) {
  auto it = program->instructions().begin();
  std::advance(it, static_cast<std::ptrdiff_t>(index));
  return *it;
}

// A loop: the back edge's block end names the handle its start made.
constexpr char kBackEdge[] =
    "[p]\n!pisa\n"
    "mov.b16 st1 <- 0;\n"
    "block_start.b16 handle2, null, st2, null, null <- null, spf, st1, 16, 1;\n"
    "add.b16 st3 <- st2, 1;\n"
    "slt.b16 sp4 <- st3, 16;\n"
    "nop.b16 | vbranch.b16 sp5 <- sp4;\n"
    "block_end.b16 null, null, st6, null, null <- handle2, sp5, st3, 16, 1;\n";

// An entry test: the block start makes the handle its end consumes.
constexpr char kEntry[] =
    "[p]\n!pisa\n"
    "mov.b16 st1 <- 0;\n"
    "sle.b16 sp4 <- 16, st1;\n"
    "vbranch.b16 sp5 <- sp4;\n"
    "block_start.b16 handle2, null, st2, null, null <- null, sp5, st1, 16, 1;\n"
    "add.b16 st3 <- st2, 1;\n"
    "nop.b16;\n"
    "block_end.b16 null, null, st6, null, null <- handle2, spf, st3, 16, 1;\n";

TEST(LowerBranchTest, TargetsFromTheBlockHandle) {
  struct Case {
    const char* name;
    const char* program;
    size_t branch_word;
    std::vector<std::string> slots;
    std::string block;
  };
  const Case cases[] = {
      {"back edge to the word that made the handle", kBackEdge, 4,
       {"nop.b16", "branch.b16 <- null, sp4, 1"},
       "block_end.b16 null, null, st6, null, null <- handle2, pf, st3, 16, 1"},
      {"past the word that first consumes the handle", kEntry, 2, {"branch.b16 <- null, sp4, 7"},
       "block_start.b16 handle2, null, st2, null, null <- null, pf, st1, 16, 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramPtr program = ParseTestProgram(c.program);
    LowerBranch(program.get()).Translate();
    EXPECT_EQ(SlotTexts(WordAt(program.get(), c.branch_word)), c.slots);
    EXPECT_EQ(SlotTexts(WordAt(program.get(), c.branch_word + 1)).front(), c.block);
    // The words stay the consumers of record: the branch's predicate is read by its word, and the
    // vbranch's result is gone.
    const Instruction* word = WordAt(program.get(), c.branch_word);
    const Operand* predicate = word->Slots().back()->Input(1);
    EXPECT_TRUE(word->HasInput(predicate));
    for (const Instruction* inst : program->instructions()) {
      for (const Operand* output : inst->Outputs()) EXPECT_NE(output->ToString(), "sp5");
    }
    // The program reads back from its text.
    ProgramPtr again = ParseTestProgram(program->ToString());
    EXPECT_EQ(again->ToString(), program->ToString());
  }
}

TEST(LowerBranchTest, Refusals) {
  struct Case {
    const char* name;
    const char* program;
    const char* message;
  };
  const Case cases[] = {
      {"not a pISA program", "vbranch.b16 sp5 <- sp4;\n", "program_->Type\\(\\) == PROGRAM_PISA"},
      {"the block word is not the next word",
       "[p]\n!pisa\nvbranch.b16 sp5 <- sp4;\nnop.b16;\n"
       "block_start.b16 handle2, null, st2, null, null <- null, sp5, st1, 16, 1;\n"
       "block_end.b16 null, null, st6, null, null <- handle2, spf, st2, 16, 1;\n",
       "block->position_ == GetVLIWInstruction\\(vbranch\\)->position_ \\+ 1"},
      {"a block word without handle",
       "[p]\n!pisa\nvbranch.b16 sp5 <- sp4;\nsel.b16 st3 <- sp5, st1, st2;\n",
       "Unreachable code No handle in "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramPtr program = ParseTestProgram(c.program);
    EXPECT_DEATH(LowerBranch(program.get()).Translate(), c.message);
  }
}

// A lowered loop over st1 .. st8 carrying a sum (st4 -> st7, the counter leaves in st9), and an if
// that adds 100 to st1 when st1 < st8 (st7): both block words follow their vbranch words.
constexpr char kLoweredLoop[] =
    "[p]\n!pisa\n"
    "mov.s.b16 st4 <- 3;\n"
    "sle.s.b16 sp10 <- st8, st1;\n"
    "vbranch.s.b16 sp11 <- sp10;\n"
    "block_start.s.b16 handle2, null, st2, null, st5 <- null, sp11, st1, st8, st4;\n"
    "add.s.b16 st6 <- st5, st2;\n"
    "add.s.b16 st3 <- st2, 1;\n"
    "slt.s.b16 sp12 <- st3, st8;\n"
    "nop.b16 | vbranch.s.b16 sp13 <- sp12;\n"
    "block_end.s.b16 null, null, st9, null, st7 <- handle2, sp13, st3, st8, st6;\n";

constexpr char kLoweredIf[] =
    "[p]\n!pisa\n"
    "slt.s.b16 sp9 <- st1, st8;\n"
    "pnot sp10 <- sp9;\n"
    "vbranch.s.b16 sp11 <- sp10;\n"
    "block_start.s.b16 handle4, null, st5 <- null, sp11, st1;\n"
    "add.s.b16 st6 <- st5, 100;\n"
    "vbranch.s.b16 sp12 <- spf;\n"
    "block_end.s.b16 null, null, st7 <- handle4, sp12, st6;\n";

// The branch words the lowering makes take the same paths as the block words' own branches: a loop
// of 0, 1 and many trips and over a negative range, an if taken and not taken.
TEST(LowerBranchTest, BranchesTakeTheSamePathsOnTheCore) {
  const int64_t ranges[][2] = {{5, 5}, {7, 3}, {0, 1}, {0, 16}, {-8, -2}};
  std::vector<CoreInputRow> rows;
  for (const auto& range : ranges) {
    CoreInputRow row;
    row.registers = {{"st1", range[0]}, {"st8", range[1]}};
    rows.push_back(row);
  }
  struct Case {
    const char* name;
    const char* program;
    std::vector<std::string> results;
  };
  const Case cases[] = {
      {"loop", kLoweredLoop, {"st1", "st7", "st9"}},
      {"if", kLoweredIf, {"st7"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramPtr program = ParseTestProgram(c.program);
    EquivalenceOptions options;
    options.result_registers = c.results;
    EXPECT_TRUE(ExpectSameResults(DefaultStencilProcessorDescription(), program.get(),
                                  [](Program* p) { LowerBranch(p).Translate(); }, rows, options));
    for (const Instruction* word : program->instructions()) {
      for (const Instruction* slot : word->Slots()) EXPECT_NE(slot->Opcode(), OPCODE_vbranch) << slot->ToString();
    }
  }
}

TEST(LowerAssembleTest, TwoSourcesBecomeOneNeighbourRead) {
  ProgramPtr program = ParseTestProgram("assemble.b16 s1 <- 0, 16, 0, 0, s2, s3, null, null;\n");
  LowerAssemble(program.get(), DefaultStencilProcessorDescription()).Translate();
  EXPECT_EQ(Listing(program.get()), "copy NEWs <- s2;\ncopy NEWs <- s3;\nrdnxyi.b16 s1 <- NEWs, memimm(516), NEWs;\n");
}

TEST(LowerAssembleTest, QuadrantMasksOfTheLaneGroup) {
  ProgramPtr program = ParseTestProgram("assemble.b16 s1 <- 0, 1, 0, 1, s2, s3, t4, 5;\n");
  LowerAssemble(program.get(), DefaultStencilProcessorDescription()).Translate();
  // N = O = 1 on a 4 x 2 group; the constant source moves into a sheet without a shift.
  EXPECT_EQ(Listing(program.get()),
            "mmov NEWsheet <- s2;\n"
            "shift.b16 NEWsheet <- s3, -1, 0;\n"
            "copy NEWs <- t4;\n"
            "shift.b16 NEWsheet <- NEWs, 0, -1;\n"
            "mmov NEWsheet <- 5;\n"
            "quadrant NEWs <- memimm(33), patch0;\n"
            "vldpm.b16 NEWs <- zero, memimm(1), NEWs, internal1, NEWsheet, NEWsheet, NEWsheet, NEWsheet;\n"
            "vldpm.b16 NEWs <- NEWs, memimm(14), NEWs, internal1, NEWsheet, NEWsheet, NEWsheet, NEWsheet;\n"
            "vldpm.b16 NEWs <- NEWs, memimm(16), NEWs, internal1, NEWsheet, NEWsheet, NEWsheet, NEWsheet;\n"
            "vldpm.b16 s1 <- NEWs, memimm(224), NEWs, internal1, NEWsheet, NEWsheet, NEWsheet, NEWsheet;\n");
}

TEST(LowerAssembleTest, SameSheetOnTheCore) {
  // (x offset, x split, y offset, y split) along x, along y, both, and wrapping round the halo.
  const char* const splits[] = {"0, 1, 0, 1", "3, 9, 0, 0", "0, 0, 2, 7", "1, 6, 5, 13",
                                "0, 4, 0, 2", "2, 18, 1, 17", "0, 16, 0, 16"};
  // The core reads a constant's neighbours beyond the array as 0, where the lowering keeps the
  // constant: the constant goes where no read of it leaves the array.
  const char* const orders[] = {"s2, s3, t4, 5", "5, t4, s3, s2"};
  // Sources: two sheets, a halo-free register and a constant; lanes hold lx + 64 ly plus 1000 per
  // source.
  const std::string sources =
      "mul.b16 t99 <- ly, 64;\nadd.b16 t98 <- lx, t99;\nadd.b16 s2 <- t98, 0;\nadd.b16 s3 <- t98, 1000;\n"
      "add.b16 t4 <- t98, 2000;\n";
  for (const char* split : splits) {
    for (const char* order : orders) {
      if (std::string(split) == "2, 18, 1, 17" && order == orders[1]) continue;
      SCOPED_TRACE(std::string(split) + " / " + order);
      const std::string text = sources + "assemble.b16 s1 <- " + split + ", " + order + ";\nadd.b16 t1 <- s1, 0;\n";
      ProgramPtr program = ParseTestProgram(text);
      EquivalenceOptions options;
      options.result_registers = {"t1"};
      EXPECT_TRUE(ExpectSameResults(DefaultStencilProcessorDescription(), program.get(),
                                    [](Program* p) { LowerAssemble(p, DefaultStencilProcessorDescription()).Translate(); },
                                    std::vector<CoreInputRow>(1), options));
      for (const Instruction* inst : program->instructions()) EXPECT_NE(inst->Opcode(), OPCODE_assemble);
    }
  }
}

TEST(LowerAssembleTest, Refusals) {
  struct Case {
    const char* name;
    const char* program;
    const char* message;
  };
  const Case cases[] = {
      {"an offset held in a register", "assemble.b16 s1 <- st0, 4, 0, 4, s2, s3, s4, s5;\n",
       "Check failed: op->IsConstant\\(\\) "},
      {"a split before its offset", "assemble.b16 s1 <- 6, 2, 0, 4, s2, s3, s4, s5;\n",
       "Quadrant split outside the 5-bit field in "},
      {"a split 32 lanes past its offset", "assemble.b16 s1 <- 0, 4, 0, 32, s2, s3, s4, s5;\n",
       "Quadrant split outside the 5-bit field in "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramPtr program = ParseTestProgram(c.program);
    EXPECT_DEATH(LowerAssemble(program.get(), DefaultStencilProcessorDescription()).Translate(), c.message);
  }
}

}  // namespace
}  // namespace translation
