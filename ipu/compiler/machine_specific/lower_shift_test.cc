// Shift and synonym lowering: the neighbour reads that replace a shift give the lane values of the
// shift, and each synonym computes what it stands for, on the stencil core.
#include "ipu/compiler/machine_specific/lower_shift.h"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ipu/compiler/machine_specific/lower_synonyms.h"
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
using testing::IsaVersion1StencilProcessorDescription;
using testing::Listing;
using testing::ParseTestProgram;
using testing::ProgramPtr;
using testing::RowsFor;

// 32 x 8 lanes: halo-free sheets wrap after 32 lanes along x and 8 along y.
StencilProcessorDescription WideShortDescription() {
  StencilProcessorDescription description = IsaVersion1StencilProcessorDescription();
  description.simd_width_ = 32;
  description.simd_height_ = 8;
  return description;
}

// The distance the lowering moves for `d` on a sheet that wraps after `wrap` lanes: the remainder
// with the sign of d, a positive one past half the wrap taken the shorter way round.
int64_t ExpectedMove(int64_t d, int64_t wrap) {
  int64_t g = d % wrap;
  if (std::llabs(wrap - g) < std::llabs(g)) g -= wrap;
  return g;
}

struct ShiftCase {
  const char* name;
  StencilProcessorDescription description;
  bool halo;
  bool in_register;
};

// Every distance from -20 to 20 on both axes: the neighbour reads that replace a shift give every
// lane of the array the value the shift gives it on the core, a halo sheet's lanes coming round
// after the array and its halo, a halo-free sheet's after the array.
TEST(LowerShiftTest, DistancesOnBothAxesMatchTheShiftOnTheCore) {
  const ShiftCase cases[] = {
      {"halo-free, default", DefaultStencilProcessorDescription(), false, false},
      {"halo-free, default, register", DefaultStencilProcessorDescription(), false, true},
      {"halo, default", DefaultStencilProcessorDescription(), true, false},
      {"halo-free, 32 x 8", WideShortDescription(), false, false},
      {"halo-free, 32 x 8, register", WideShortDescription(), false, true},
      {"halo, 32 x 8", WideShortDescription(), true, false},
  };
  for (const ShiftCase& c : cases) {
    SCOPED_TRACE(c.name);
    const StencilProcessorDescription description = c.description;
    for (int axis = 0; axis < 2; ++axis) {
      SCOPED_TRACE("axis " + std::to_string(axis));
      const int64_t size = axis == 0 ? description.simd_width_ : description.simd_height_;
      const int64_t wrap = size + (c.halo ? (axis == 0 ? description.halo_width_ : description.halo_height_) : 0);
      // As few distances at a time as fit the core's registers (a register distance takes some
      // ten registers of its own).
      const int64_t chunk = c.in_register ? 8 : 21;
      for (int64_t first = -20; first <= 20; first += chunk) {
        const int64_t last = std::min<int64_t>(20, first + chunk - 1);
        // Source lanes hold lx + 64 ly (halo lanes included); the result of distance d is
        // register t(121 + d).
        const std::string source = c.halo ? "s0" : "t0";
        std::string text = "mul.b16 t99 <- ly, 64;\nadd.b16 " + source + " <- lx, t99;\n";
        EquivalenceOptions options;
        // The steps of a halo sheet's path round the ring read the halo lanes of the step before.
        options.execute_in_halo = true;
        for (int64_t d = first; d <= last; ++d) {
          const std::string n = std::to_string(d + 21);
          const std::string distance = c.in_register ? "st" + n : std::to_string(d);
          if (c.in_register) text += "mov.b16 st" + n + " <- " + std::to_string(d) + ";\n";
          text += "shift.b16 t" + std::to_string(d + 121) + " <- " + source + ", " + (axis == 0 ? distance : "0") +
                  ", " + (axis == 0 ? "0" : distance) + ";\nsle.s.b16 p" + n + " <- 0, lx;\n";
          options.result_registers.push_back("t" + std::to_string(d + 121));
        }
        ProgramPtr program = ParseTestProgram(text);
        EXPECT_TRUE(ExpectSameResults(description, program.get(),
                                      [&description](Program* p) { LowerShift(p, description).Translate(); },
                                      std::vector<CoreInputRow>(1), options));
        // Walk the lowered shifts in order: each ends before the compare that follows it.
        int64_t d = first;
        int steps = 0;
        bool copy = false;
        for (Instruction* inst : program->instructions()) {
          EXPECT_NE(inst->Opcode(), OPCODE_shift);
          copy |= inst->Opcode() == OPCODE_mmov;
          if (inst->Opcode() == OPCODE_rdnxyi || inst->Opcode() == OPCODE_rdnx || inst->Opcode() == OPCODE_rdny) ++steps;
          if (inst->Opcode() == OPCODE_rdnxyi) {
            const int64_t word = inst->Input(1)->Index();
            const int64_t step = (word & 0x8) ? (word & 0xf) - 16 : (word & 0xf);
            EXPECT_LE(std::llabs(step), 4);
            EXPECT_EQ(word >> 8, axis);
          }
          if (inst->Opcode() != OPCODE_sle) continue;
          SCOPED_TRACE("distance " + std::to_string(d));
          // A move by a whole wrap (or none) is a copy; a constant one reads at most 4 lanes a
          // step, a register one in reads covering half the wrap.
          EXPECT_EQ(copy, !c.in_register && d % wrap == 0);
          const int64_t expected_steps =
              c.in_register ? std::max<int64_t>(1, (wrap / 2 + 3) / 4) : (std::llabs(ExpectedMove(d, wrap)) + 3) / 4;
          EXPECT_EQ(steps, expected_steps);
          ++d;
          steps = 0;
          copy = false;
        }
        EXPECT_EQ(d, last + 1);
      }
    }
  }
}

TEST(LowerShiftTest, StepsOfTheDefaultDescription) {
  struct Case {
    const char* shift;
    const char* lowered;
  };
  const Case cases[] = {
      {"shift.b16 t1 <- t0, 6, 0;\n", "rdnxyi.b16 NEWt <- t0, memimm(4);\nrdnxyi.b16 t1 <- NEWt, memimm(2);\n"},
      // Past half the array the reads go the shorter way round the 16 lanes: 10 on is 6 back.
      {"shift.b16 t1 <- t0, 10, 0;\n", "rdnxyi.b16 NEWt <- t0, memimm(12);\nrdnxyi.b16 t1 <- NEWt, memimm(14);\n"},
      {"shift.b16 t1 <- t0, 0, 13;\n", "rdnxyi.b16 t1 <- t0, memimm(269);\n"},
      // A halo sheet comes round after 20 lanes: 13 lanes on are 7 back, 17 on are 3 back.
      {"shift.b16 s1 <- s0, 13, 0;\n", "rdnxyi.b16 NEWs <- s0, memimm(12);\nrdnxyi.b16 s1 <- NEWs, memimm(13);\n"},
      {"shift.b16 s1 <- s0, 17, 0;\n", "rdnxyi.b16 s1 <- s0, memimm(13);\n"},
      // Into a halo-free register, the value between the steps of a path round the ring keeps
      // the halo lanes that the path goes through.
      {"shift.b16 t1 <- s0, 13, 0;\n", "rdnxyi.b16 NEWs <- s0, memimm(12);\nrdnxyi.b16 t1 <- NEWs, memimm(13);\n"},
      {"shift.b16 t1 <- t0, -9, 0;\n",
       "rdnxyi.b16 NEWt <- t0, memimm(12);\nrdnxyi.b16 NEWt <- NEWt, memimm(12);\nrdnxyi.b16 t1 <- NEWt, memimm(15);\n"},
      {"shift.b16 t1 <- t0, 16, 0;\n", "mmov.b16 t1 <- t0;\n"},
      {"shift.b16 t1 <- t0, 0, 0;\n", "mmov.b16 t1 <- t0;\n"},
      {"shift.b16 t1 <- t0, 3, -2;\n", "rdnxyi.b16 NEWt <- t0, memimm(3);\nrdnxyi.b16 t1 <- NEWt, memimm(270);\n"},
      {"shift.b16 t1 <- t0, 16, 2;\n", "rdnxyi.b16 t1 <- t0, memimm(258);\n"},
      {"shift.b16 s1 <- s0, 10, 0;\n",
       "rdnxyi.b16 NEWs <- s0, memimm(4);\nrdnxyi.b16 NEWs <- NEWs, memimm(4);\nrdnxyi.b16 s1 <- NEWs, memimm(2);\n"},
      // A register distance on a halo-free sheet: its low 4 bits sign-extended (m in -8 .. 7), read
      // in two steps, the first clamped to -4 .. 4.
      {"shift.b16 t1 <- t0, st0, 0;\n",
       "shl.s.b16 NEWst <- st0, 12;\nshr.s.b16 NEWst <- NEWst, 12;\nmax.s.b16 NEWst <- -4, NEWst;\n"
       "min.s.b16 NEWst <- 4, NEWst;\nrdnx.b16 NEWt <- t0, NEWst;\nsub.s.b16 NEWst <- NEWst, NEWst;\n"
       "rdnx.b16 t1 <- NEWt, NEWst;\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shift);
    ProgramPtr program = ParseTestProgram(c.shift);
    LowerShift(program.get(), DefaultStencilProcessorDescription()).Translate();
    EXPECT_EQ(Listing(program.get()), c.lowered);
  }
}

TEST(LowerShiftTest, RegisterDistancesNeedAPowerOfTwoWrap) {
  // A halo sheet of the default description wraps after 16 + 4 lanes.
  ProgramPtr program = ParseTestProgram("shift.b16 s1 <- s0, st0, 0;\n");
  EXPECT_DEATH(LowerShift(program.get(), DefaultStencilProcessorDescription()).Translate(),
               "Check failed: base::is_power_of_two\\(wrap\\) ");
}

// With a refusal set, such a shift refuses the program with the reason and leaves it as it was.
TEST(LowerShiftTest, RegisterDistancesOnARingOfTwentyAreRefused) {
  const struct {
    const char* shift;
    const char* axis;
  } cases[] = {{"shift.b16 s1 <- s0, st0, 0;\n", "x"}, {"shift.b16 t1 <- s0, 2, st0;\n", "y"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shift);
    // A halo-free sheet before it takes its register distance.
    ProgramPtr program = ParseTestProgram(std::string("shift.b16 t2 <- t0, st0, 0;\n") + c.shift);
    const std::string before = program->ToString();
    LowerShift pass(program.get(), DefaultStencilProcessorDescription());
    std::string refusal;
    pass.set_refusal(&refusal);
    pass.Translate();
    EXPECT_TRUE(pass.refused());
    EXPECT_EQ(refusal, "program " + program->name() + " shifts s0 along " + c.axis +
                           " by a distance in a register, st0, and its sheet comes round after 20 lanes, no power of "
                           "two: only a constant distance moves it");
    EXPECT_EQ(program->ToString(), before);
  }
}

TEST(LowerShiftTest, RegisterDistancesKeepTheBitsOfTheWrap) {
  // Halo-free wraps of 32 (x) and 8 (y): the low 5 and 3 bits of the distance, sign-extended by
  // shifts of 11 and 13, and as many steps as half the wrap (16, 4) needs.
  ProgramPtr program = ParseTestProgram("shift.b16 t1 <- t0, st0, 0;\nshift.b16 t2 <- t0, 0, st0;\n");
  LowerShift(program.get(), WideShortDescription()).Translate();
  int x_reads = 0;
  int y_reads = 0;
  std::vector<int64_t> amounts;
  for (Instruction* inst : program->instructions()) {
    x_reads += inst->Opcode() == OPCODE_rdnx ? 1 : 0;
    y_reads += inst->Opcode() == OPCODE_rdny ? 1 : 0;
    if (inst->Opcode() == OPCODE_shl) amounts.push_back(inst->Input(1)->Index());
  }
  EXPECT_EQ(x_reads, 4);
  EXPECT_EQ(y_reads, 1);
  EXPECT_EQ(amounts, (std::vector<int64_t>{11, 13}));
}

TEST(LowerSynonymsTest, EachRowOfTheTable) {
  struct Case {
    const char* program;
    const char* lowered;
  };
  const Case cases[] = {
      {"mov p1 <- p0;\n", "por.b16 p1 <- p0, p0;\n"},
      {"copy sp1 <- sp0;\n", "por.b16 sp1 <- sp0, sp0;\n"},
      {"set p1 <- p0;\n", "por.b16 p1 <- p0, p0;\n"},
      {"mov.b16 t5 <- t0;\n", "mov.b16 t5 <- t0;\n"},
      {"copy.b16 s1 <- t0;\n", "mmov.b16 s1 <- t0;\n"},
      {"copy.b16 t1 <- t0;\n", "mov.b16 t1 <- t0;\n"},
      {"set.b16 st1 <- st0;\n", "mov.b16 st1 <- st0;\n"},
      {"mmov.b16 t6 <- st0;\n", "quadrant.b16 t6 <- memimm(1023), st0;\n"},
      {"mmov.b16 t6 <- 5;\n", "mmov.b16 t6 <- 5;\n"},
      {"mmov.b16 spill3 <- st0;\n", "mmov.b16 spill3 <- st0;\n"},
      {"mmov.b16 t6 <- sspill2;\n", "mmov.b16 t6 <- sspill2;\n"},
      {"mul.b16 t1 <- t0, 2;\n", "add.b16 t1 <- t0, t0;\n"},
      {"mul.b16 t1 <- t0, 1;\n", "mov.b16 t1 <- t0;\n"},
      {"mul.s.b16 t1 <- t0, 8;\n", "shl.s.b16 t1 <- t0, 3;\n"},
      {"mul.b16 t1 <- t0, 6;\n", "madnn.b16 t1, null <- t0, 6, zero;\n"},
      {"mul.b16 t1 <- t0, 0;\n", "madnn.b16 t1, null <- t0, 0, zero;\n"},
      {"mul.s.b16 t1 <- t0, -4;\n", "madnn.s.b16 t1, null <- t0, -4, zero;\n"},
      {"mad.b16 t7 <- t0, t1, t2;\n", "madnn.b16 t7, null <- t0, t1, t2;\n"},
      {"msub.b16 t7 <- t0, t1, t2;\n", "msubnn.b16 t7, null <- t0, t1, t2;\n"},
      {"makehalo.b16 s2 <- t0, s2;\n", "mov.b16 s2 <- t0, s2;\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    ProgramPtr program = ParseTestProgram(c.program);
    LowerSynonyms(program.get()).Translate();
    EXPECT_EQ(Listing(program.get()), c.lowered);
  }
}

TEST(LowerSynonymsTest, SameValuesOnTheCore) {
  const char* const programs[] = {
      "mul.b16 t1 <- t0, 2;\n",   "mul.b16 t1 <- t0, 1;\n",    "mul.b16 t1 <- t0, 4;\n",
      "mul.b16 t1 <- t0, 0x4000;\n", "mul.s.b16 t1 <- t0, 8;\n", "mul.b16 t1 <- t0, 6;\n",
      "mul.b16 t1 <- t0, 0;\n",   "mul.s.b16 t1 <- t0, -4;\n", "mul.b16 t1 <- t0, 0x7fff;\n",
      "mul.b16 t1 <- t0, t3;\n",  "mad.b16 t1 <- t0, t3, t4;\n", "msub.b16 t1 <- t0, t3, t4;\n",
      // The core keeps a broadcast's 16 bits unnarrowed: compare them through an or.
      "mmov.b16 t5 <- st0;\nor.b16 t1 <- t5, 0;\n", "copy.b16 t1 <- t0;\n",      "copy.b16 s1 <- t0;\n",
      "set.b16 st1 <- st0;\nmov.b16 t1 <- st1;\n",
      "slt.b16 p1 <- t0, t3;\nmov p2 <- p1;\nsel.b16 t1 <- p2, t3, t4;\n",
  };
  std::vector<CoreInputRow> rows;
  for (int64_t value : {0, 1, -1, 0x7fff, 0x8000, 0xffff}) {
    CoreInputRow row;
    row.registers = {{"t0", value}, {"t3", value ^ 0x5a5a}, {"t4", 3}, {"st0", value}};
    rows.push_back(row);
  }
  for (const char* text : programs) {
    SCOPED_TRACE(text);
    ProgramPtr program = ParseTestProgram(text);
    EquivalenceOptions options;
    options.result_registers = {std::string(text).find("s1 <-") != std::string::npos ? "s1" : "t1"};
    EXPECT_TRUE(ExpectSameResults(DefaultStencilProcessorDescription(), program.get(),
                                  [](Program* p) { LowerSynonyms(p).Translate(); }, RowsFor(text, rows), options));
  }
}

TEST(LowerSynonymsTest, MakeHaloNeedsTheAllocatorsForm) {
  struct Case {
    const char* program;
    const char* message;
  };
  const Case cases[] = {
      {"makehalo.b16 s2 <- s0, s2;\n", "Check failed: !inst->Input\\(0\\)->HasHalo\\(\\) "},
      {"makehalo.b16 s2 <- t0, t1;\n", "Check failed: inst->Input\\(1\\)->HasHalo\\(\\) "},
      {"makehalo.b16 t2 <- t0, s2;\n", "Check failed: inst->Output\\(0\\)->HasHalo\\(\\) "},
      {"makehalo.b16 s3 <- t0, s2;\n", "inst->Output\\(0\\)->ToString\\(\\) == inst->Input\\(1\\)->ToString\\(\\)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    ProgramPtr program = ParseTestProgram(c.program);
    EXPECT_DEATH(LowerSynonyms(program.get()).Translate(), c.message);
  }
}

}  // namespace
}  // namespace translation
