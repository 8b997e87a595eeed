// Fractional input emulation: the grid geometry (size and base offset) for SIMD widths, scales and
// divisors; tiles and grid shared by the inputs of one buffer, plane and block; the displacement
// index that a scale equal to the divisor makes 0; the vldpm mask chains by scale; whole-number
// scales left alone; and the refusals.
#include "ipu/compiler/translation/fractional_input_emulation.h"

#include <regex>
#include <string>

#include "gtest/gtest.h"
#include "ipu/compiler/machine_specific/machine_specific_test_util.h"
#include "ipu/compiler/representation/input_output_buffer.h"
#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/ir_test_util.h"
#include "ipu/compiler/representation/isa_enums.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/translation/testing/pass_test_util.h"

namespace translation {
namespace {

using testing::DefaultStencilProcessorDescription;
using testing::ParseTestProgram;
using testing::ProgramPtr;

// Buffer 0 read with scales and divisors "sx/dx:sy/dy" and offsets [lo, hi] on both axes.
std::string Buffer(const std::string& factors, int lo = 0, int hi = 0) {
  const std::string range = "[" + std::to_string(lo) + ".." + std::to_string(hi) + "]";
  return ".buffer __a IN[0].b16 " + factors + " " + range + range + "[0..0][0..4294967295][0..4294967295] -1 -1 16\n";
}

// An input of buffer 0 into `out` with the given grid text for x and y ("x, 3, 0, 4").
std::string Read(const std::string& out, const std::string& x, const std::string& y) {
  return "input.b16 " + out + " <- 0, " + x + ", " + y + ", 0;\nadd.b16 " + out + "9 <- " + out + ", 1;\n";
}

int Count(const Program* program, int opcode) {
  int n = 0;
  for (const Instruction* inst : program->instructions()) n += inst->Opcode() == opcode ? 1 : 0;
  return n;
}

void Emulate(Program* program, const StencilProcessorDescription& description = DefaultStencilProcessorDescription()) {
  FractionalInputEmulation(program, description).Translate();
}

TEST(FractionalInputEmulationTest, GridSizeAndBaseOffset) {
  struct Case {
    int64_t simd, range_min, range_max, divisor, min_offset, max_offset;
    int64_t size, base;
  };
  const Case cases[] = {
      // Scale 3 over divisor 4 on 16 lanes: lo 11, hi 12, 0 + max(15, 12) - min(15, 11) + 1; d = -15.
      {16, 3, 3, 4, 0, 0, 5, -16},
      {16, 1, 1, 2, 0, 0, 9, -16},
      {16, 2, 2, 4, 0, 0, 9, -32},
      // A late-bound scale in [1, 4] over 2 with offsets [-2, 2] on 8 lanes: span 2, lo 3, hi 14.
      {8, 1, 4, 2, -2, 2, 14, -10},
      // A scale equal to the divisor: one entry at the first offset.
      {16, 4, 4, 4, -4, -4, 1, -4},
      {16, 1, 1, 1, 0, 0, 1, 0},
      {16, 1, 1, 1, -3, 5, 9, -3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.simd) + " lanes, scale " + std::to_string(c.range_min) + ".." +
                 std::to_string(c.range_max) + " / " + std::to_string(c.divisor));
    EXPECT_EQ(FractionalInputEmulation::GridSize(c.simd, c.range_min, c.range_max, c.divisor, c.min_offset,
                                                 c.max_offset),
              c.size);
    EXPECT_EQ(FractionalInputEmulation::BaseOffset(c.simd, c.range_min, c.divisor, c.min_offset), c.base);
  }
}

// Scale 3 over 4 in x: one tile, a 5 x 1 grid whose window first moves by (-16 - 0) / 4 = -4.
TEST(FractionalInputEmulationTest, TileLoadsAndGridOfTheEdgeCase) {
  ProgramPtr program = ParseTestProgram(Buffer("3/4:1/1") + Read("t3", "x, 3, 0, 4", "y, 1, 0, 1"));
  Emulate(program.get());
  const std::string listing = testing::Listing(program.get());
  EXPECT_EQ(Count(program.get(), OPCODE_ldsheet), 1);
  // W = ceil(16 * 3 / 4) + 2 = 14, H = 16 + 2 = 18: one raw tile with the window (0, 0) to (14, 18).
  EXPECT_NE(listing.find("ldsheet.b16.raw NEWinterlock, NEWsheet <- 0, sx, sy, 0, spt, spf, spf, spf, 0, 0, 14, 18, 0, 0;"),
            std::string::npos)
      << listing;
  EXPECT_NE(listing.find("shift.b16 NEWs <- NEWs, -4, 0;"), std::string::npos) << listing;
  EXPECT_EQ(std::regex_search(listing, std::regex("mul\\.s\\.b16 NEW[a-z]+ <- zero, 5")), true) << listing;
  // Five entries in the grid, each selectable by every vldpm of the chain.
  EXPECT_NE(listing.find("internal1, NEWspill, NEWspill, NEWspill, NEWspill, NEWspill;"), std::string::npos);
  EXPECT_EQ(Count(program.get(), OPCODE_input), 0);
}

TEST(FractionalInputEmulationTest, InputsOfOneBufferPlaneAndBlockShareTheLoads) {
  const std::string text = Buffer("3/4:1/1") + Read("t3", "x, 3, 0, 4", "y, 1, 0, 1") +
                           Read("t4", "x, 3, 4, 4", "y, 1, 1, 1") +
                           "mov.b16 st1 <- 0;\nloop.b16 handle2, st2, null, null <- null, st1, 2, 1;\n" +
                           Read("t5", "x, 3, 0, 4", "y, 1, 0, 1") +
                           "endloop.b16 null, st1, null, null <- handle2, st2, 2, 1;\n";
  ProgramPtr program = ParseTestProgram(text);
  Emulate(program.get());
  // One tile and one grid at the top level, another inside the loop.
  EXPECT_EQ(Count(program.get(), OPCODE_ldsheet), 2) << testing::Listing(program.get());
  EXPECT_EQ(Count(program.get(), OPCODE_input), 0);
  int loads_in_loop = 0;
  for (const Instruction* inst : program->instructions()) {
    if (inst->Opcode() == OPCODE_ldsheet && inst->block_head() != nullptr) ++loads_in_loop;
  }
  EXPECT_EQ(loads_in_loop, 1);
}

TEST(FractionalInputEmulationTest, MaskChainsByScale) {
  struct Case {
    const char* factors;
    const char* x;
    const char* y;
    std::string masks;
  };
  const Case cases[] = {
      {"1/1:3/4", "x, 1, 0, 1", "y, 3, 0, 4", "15 240"},
      {"3/4:1/1", "x, 3, 0, 4", "y, 1, 0, 1", "17 34 68 136"},
      {"3/4:3/4", "x, 3, 0, 4", "y, 3, 0, 4", "1 2 4 8 16 32 64 128"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.factors);
    ProgramPtr program = ParseTestProgram(Buffer(c.factors) + Read("t3", c.x, c.y));
    Emulate(program.get());
    std::string masks;
    for (const Instruction* inst : program->instructions()) {
      if (inst->Opcode() != OPCODE_vldpm) continue;
      masks += (masks.empty() ? "" : " ") + std::to_string(inst->Input(1)->Index());
    }
    EXPECT_EQ(masks, c.masks);
  }
}

// A constant scale equal to the divisor needs no displacement on that axis: the index is 0 there,
// and only the other axis reads the lane's index.
TEST(FractionalInputEmulationTest, ScaleEqualToTheDivisorGivesIndexZero) {
  ProgramPtr program = ParseTestProgram(Buffer("2/2:3/4") + Read("t3", "x, 2, 0, 2", "y, 3, 0, 4"));
  Emulate(program.get());
  const std::string listing = testing::Listing(program.get());
  EXPECT_EQ(Count(program.get(), OPCODE_rdstat), 1) << listing;
  EXPECT_NE(listing.find("rdstat.s.b16 NEWt <- src1"), std::string::npos) << listing;
  EXPECT_TRUE(std::regex_search(listing, std::regex("add\\.s\\.b16 NEWt <- NEWt, zero;"))) << listing;
}

// A scale read at run time and clamped to [1, 4]: the buffer's x scale becomes the range's
// maximum, the grid covers the whole range (GridSize(16, 1, 4, 4) = 13 entries, base -48), and the
// lane index follows the run-time scale.
TEST(FractionalInputEmulationTest, LateBoundScaleClampedToItsRange) {
  ProgramPtr program = ParseTestProgram(
      Buffer("4/4:1/1") +
      ".buffer __k CONST[1].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n"
      "ldc.b16 st1 <- 1, 0;\nmax.b16 st2 <- st1, 1;\nmin.b16 st3 <- st2, 4;\n" +
      Read("t3", "x, st3, 0, 4", "y, 1, 0, 1"));
  Emulate(program.get());
  const InputOutputBuffer& buffer = program->GetIOBuffer(0);
  EXPECT_EQ(buffer.scale_x_, 4);
  EXPECT_TRUE(buffer.scale_factor_x_.is_late_bound_);
  EXPECT_EQ(buffer.scale_factor_x_.min_, 1);
  EXPECT_EQ(buffer.scale_factor_x_.max_, 4);
  const std::string listing = testing::Listing(program.get());
  EXPECT_NE(listing.find("mul.s.b32 NEWt <- NEWt, st3;"), std::string::npos) << listing;
  EXPECT_NE(listing.find("sub.s.b32 NEWst <- 0, -48;"), std::string::npos) << listing;
  int selections = 0;
  for (const Instruction* inst : program->instructions()) {
    if (inst->Opcode() != OPCODE_vldpm) continue;
    ++selections;
    EXPECT_EQ(inst->Inputs().size(), 4u + 13u);
  }
  EXPECT_EQ(selections, 4);
}

// Whole-number scales (divisor 1) and plain upsampling (scale 1) are no fractional ratio: the
// sheet generator reads them itself, so their inputs stay for I/O translation, next to an input of a
// fractional buffer that is emulated.
TEST(FractionalInputEmulationTest, WholeNumberScalesAndUpsamplingAreLeftToTheSheetGenerator) {
  const char* const cases[][3] = {
      {"2/1:1/1", "x, 2, 0, 1", "y, 1, 0, 1"},
      {"8/1:16/1", "x, 8, 3, 1", "y, 16, 5, 1"},
      {"1/2:1/1", "x, 1, 0, 2", "y, 1, 0, 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c[0]);
    const std::string fractional =
        ".buffer __f IN[1].b16 3/4:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n"
        "input.b16 t5 <- 1, x, 3, 0, 4, y, 1, 0, 1, 0;\nadd.b16 t6 <- t5, 1;\n";
    ProgramPtr program = ParseTestProgram(Buffer(c[0]) + Read("t3", c[1], c[2]) + fractional);
    Emulate(program.get());
    const std::string listing = testing::Listing(program.get());
    EXPECT_EQ(Count(program.get(), OPCODE_input), 1) << listing;
    EXPECT_NE(listing.find("input.b16 t3 <- 0, " + std::string(c[1]) + ", " + c[2] + ", 0;"), std::string::npos)
        << listing;
    EXPECT_EQ(Count(program.get(), OPCODE_ldsheet), 1) << listing;
  }
}

class FractionalInputEmulationDeathTest : public ir_testing::FatalTextTest {};

TEST_F(FractionalInputEmulationDeathTest, Refusals) {
  StencilProcessorDescription small_memory = DefaultStencilProcessorDescription();
  small_memory.private_memory_entries_ = 20;
  small_memory.private_memory_halo_entries_ = 4;
  StencilProcessorDescription one_lane = DefaultStencilProcessorDescription();
  one_lane.simd_width_ = 1;
  struct Case {
    const char* name;
    std::string text;
    StencilProcessorDescription description;
    const char* message;
  };
  const Case cases[] = {
      {"divisor 3", Buffer("2/3:1/1") + Read("t3", "x, 2, 0, 3", "y, 1, 0, 1"), DefaultStencilProcessorDescription(),
       "Divisor 3 of buffer __a is not a power of two"},
      // 3/4 in both axes: a 5 x 5 grid against 16 selectable entries.
      {"grid beyond the selectable entries", Buffer("3/4:3/4") + Read("t3", "x, 3, 0, 4", "y, 3, 0, 4"), small_memory,
       "Grid of 5 x 5 entries for buffer __a exceeds the 16 entries a vldpm chain can select from"},
      // One lane: W = ceil(3 / 4) + 2 = 3, not above the halo of 4.
      {"load region within the halo", Buffer("3/4:1/1") + Read("t3", "x, 3, 0, 4", "y, 1, 0, 1"), one_lane,
       "Fractional load region 3 x 18 of buffer __a is not larger than the halo: no tile to load"},
      {"vector z", Buffer("3/4:1/1") + "input.b16 t3 <- 0, x, 3, 0, 4, y, 1, 0, 1, t7;\n",
       DefaultStencilProcessorDescription(), "Check failed: operand->IsScalar\\(\\) t7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramPtr program = ParseTestProgram(c.text);
    EXPECT_DEATH(Emulate(program.get(), c.description), c.message);
  }
  // Records keep their offsets in whole divisors; one that does not is refused.
  ProgramPtr program = ParseTestProgram(Buffer("3/4:1/1", -4, 4) + Read("t3", "x, 3, 0, 4", "y, 1, 0, 1"));
  program->GetIOBuffer(0).max_offset_x_ = 2;
  EXPECT_DEATH(Emulate(program.get()), "Check failed: 0 == a % b ");
}

}  // namespace
}  // namespace translation
