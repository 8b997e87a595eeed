// Dynamic input emulation: run-time offsets with few values become enumerated inputs selected per
// lane by a vldpm; larger regions and run-time buffers become sheet loads at a run-time origin. The
// rewritten programs run on the stencil core against the original, whose input reads the core's
// input memory at the run-time offset itself.
#include "ipu/compiler/translation/dynamic_input_emulation.h"

#include <regex>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ipu/compiler/machine_specific/machine_specific_test_util.h"
#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/ir_test_util.h"
#include "ipu/compiler/representation/isa_enums.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/translation/testing/pass_test_util.h"
#include "platform/ipu_core/stencil_core.h"

namespace translation {
namespace {

using testing::CoreInputRow;
using testing::DefaultStencilProcessorDescription;
using testing::ParseTestProgram;
using testing::ProgramPtr;

// Buffer `id` with offsets in [x_lo, x_hi] x [y_lo, y_hi].
std::string Buffer(int x_lo, int x_hi, int y_lo, int y_hi, int id = 0) {
  const auto range = [](int lo, int hi) { return "[" + std::to_string(lo) + ".." + std::to_string(hi) + "]"; };
  return ".buffer __" + std::string(1, static_cast<char>('a' + id)) + " IN[" + std::to_string(id) + "].b16 1/1:1/1 " +
         range(x_lo, x_hi) + range(y_lo, y_hi) + "[0..0][0..4294967295][0..4294967295] -1 -1 16\n";
}
// Buffer 0 with offsets in [lo, hi] along both axes.
std::string Buffer(int lo, int hi) { return Buffer(lo, hi, lo, hi); }

// (`reg` & 15) - 8 clamped to [lo, hi], then times `factor` plus `offset`, into t<out> (through
// t<out + 10> ... t<out + 50>).
std::string Offset(const std::string& reg, int lo, int hi, int factor, int offset, int out,
                   const std::string& prefix = "t") {
  const auto t = [out, prefix](int k) { return prefix + std::to_string(out + k); };
  const auto c = [](int v) { return std::to_string(v); };
  return "and.b16 " + t(10) + " <- " + reg + ", 15;\nsub.s.b16 " + t(20) + " <- " + t(10) + ", 8;\nmax.s.b16 " +
         t(30) + " <- " + t(20) + ", " + c(lo) + ";\nmin.s.b16 " + t(40) + " <- " + t(30) + ", " + c(hi) +
         ";\nmul.s.b16 " + t(50) + " <- " + t(40) + ", " + c(factor) + ";\nadd.s.b16 " + t(0) + " <- " + t(50) +
         ", " + c(offset) + ";\n";
}

int Count(const Program* program, int opcode) {
  int n = 0;
  for (const Instruction* inst : program->instructions()) n += inst->Opcode() == opcode ? 1 : 0;
  return n;
}

// The constant x and y offsets of the program's inputs, in program order.
std::vector<std::pair<int64_t, int64_t>> InputOffsets(const Program* program) {
  std::vector<std::pair<int64_t, int64_t>> offsets;
  for (const Instruction* inst : program->instructions()) {
    if (inst->Opcode() != OPCODE_input) continue;
    offsets.emplace_back(inst->ReadConstantInput(GRID_X_COORD + GRID_COORD_OFFSET),
                         inst->ReadConstantInput(GRID_Y_COORD + GRID_COORD_OFFSET));
  }
  return offsets;
}

// The test programs read registers the rows give (no producer), so the pass runs without the
// verifier that RunPass adds.
void Emulate(Program* program) { DynamicInputEmulation(program, DefaultStencilProcessorDescription()).Translate(); }

// One run per lane: lane i reads offset register t1 = x value and t4 = y value from the row; the
// input memory holds 1000 + 37 x + y at every (x, y) of the window.
std::vector<CoreInputRow> LaneRows(const std::vector<std::pair<int, int>>& lane_offsets, int window) {
  std::vector<CoreInputRow> rows(256);
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& o = lane_offsets[i % lane_offsets.size()];
    rows[i].registers = {{"t1", o.first}, {"t4", o.second}};
  }
  for (int x = -window; x <= window; ++x) {
    for (int y = -window; y <= window; ++y) rows[0].input_memory.push_back({0, x, y, 1000 + 37 * x + y});
  }
  return rows;
}

TEST(DynamicInputEmulationTest, SmallRegionsAreEnumerated) {
  struct Case {
    const char* name;
    std::string offsets;
    std::vector<std::pair<int64_t, int64_t>> copies;
    std::string index;  // the index computation, in the listing's text
  };
  const Case cases[] = {
      // [0, 3] x [0, 0] with alignment 1: four copies indexed by the x offset.
      {"x in [0, 3]", Offset("t1", 0, 3, 1, 0, 3) + Offset("t4", 0, 0, 1, 0, 6),
       {{0, 0}, {1, 0}, {2, 0}, {3, 0}}, "mad.s.b16 NEWt <- t6, 4, t3;\n"},
      // Alignments 2 in both axes: x in {-4, ..., 4}, y in {0, ..., 6}; (y / 2) * 5 + (x + 4) / 2.
      {"factors 2", Offset("t1", -2, 2, 2, 0, 3) + Offset("t4", 0, 3, 2, 0, 6),
       {{-4, 0}, {-2, 0}, {0, 0}, {2, 0}, {4, 0}, {-4, 2}, {-2, 2}, {0, 2}, {2, 2}, {4, 2},
        {-4, 4}, {-2, 4}, {0, 4}, {2, 4}, {4, 4}, {-4, 6}, {-2, 6}, {0, 6}, {2, 6}, {4, 6}},
       "div.s.b16 NEWt <- t6, 2;\nadd.s.b16 NEWt <- t3, 4;\ndiv.s.b16 NEWt <- NEWt, 2;\n"
       "mad.s.b16 NEWt <- NEWt, 5, NEWt;\n"},
      // Factor 4 with offset 1 in x: 1, 5, 9 from bounds [1, 9].
      {"factor 4 offset 1", Offset("t1", 0, 2, 4, 1, 3) + Offset("t4", 0, 0, 1, 0, 6),
       {{1, 0}, {5, 0}, {9, 0}}, "add.s.b16 NEWt <- t3, -1;\ndiv.s.b16 NEWt <- NEWt, 4;\nmad.s.b16 NEWt <- t6, 3, NEWt;\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramPtr program = ParseTestProgram(Buffer(-8, 8) + c.offsets + "input.b16 t7 <- 0, x, 1, t3, 1, y, 1, t6, 1, 0;\n");
    Emulate(program.get());
    EXPECT_EQ(InputOffsets(program.get()), c.copies);
    EXPECT_EQ(Count(program.get(), OPCODE_vldpm), 1);
    const std::string listing = testing::Listing(program.get());
    EXPECT_NE(listing.find(c.index), std::string::npos) << listing;
    EXPECT_NE(listing.find("vldpm.b16 t7 <- 0, 255, NEWt, internal1, NEWspill"), std::string::npos) << listing;
  }
}


// Copies whose inputs do not change in the loop leave it; the index and the select stay with the
// run-time offset inside.
TEST(DynamicInputEmulationTest, EnumeratedCopiesLeaveLoopsTheyDoNotDependOn) {
  ProgramPtr program = ParseTestProgram(
      Buffer(-8, 8) + "mov.b16 st1 <- 0;\nloop.b16 handle2, st2, null, null <- null, st1, 3, 1;\n" +
      "add.s.b16 st3 <- st2, 0;\ninput.b16 t7 <- 0, x, 1, st3, 1, y, 1, 0, 1, 0;\nadd.b16 t8 <- t7, 1;\n" +
      "endloop.b16 null, st1, null, null <- handle2, st2, 3, 1;\n");
  Emulate(program.get());
  int copies_outside = 0;
  for (const Instruction* inst : program->instructions()) {
    if (inst->Opcode() == OPCODE_input) copies_outside += inst->block_head() == nullptr ? 1 : 0;
    if (inst->Opcode() == OPCODE_vldpm) { EXPECT_NE(inst->block_head(), nullptr); }
  }
  EXPECT_EQ(copies_outside, 3) << testing::Listing(program.get());
}

// Enumerated copies on the core: each lane's run-time offsets, drawn over the whole raw range
// [-8, 7] (so that both clamps are reached) and mapped through the offset's factor and offset,
// read the same element before and after.
TEST(DynamicInputEmulationTest, EnumeratedCopiesReadEveryLanesElementOnTheCore) {
  struct Case {
    const char* name;
    std::string offsets;
  };
  const Case cases[] = {
      {"x in [-3, 3]", Offset("t1", -3, 3, 1, 0, 3) + Offset("t4", 0, 0, 1, 0, 6)},
      {"y in [-2, 2], x in [0, 2]", Offset("t1", 0, 2, 1, 0, 3) + Offset("t4", -2, 2, 1, 0, 6)},
      {"factors 2", Offset("t1", -2, 2, 2, 0, 3) + Offset("t4", 0, 3, 2, 0, 6)},
      {"factor 4 offset 1, factor 2 offset 1", Offset("t1", -1, 2, 4, 1, 3) + Offset("t4", -2, 1, 2, 1, 6)},
  };
  std::vector<std::pair<int, int>> lanes;
  for (int i = 0; i < 256; ++i) lanes.emplace_back(i % 16, (i * 7) % 16);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramPtr program =
        ParseTestProgram(Buffer(-12, 12) + c.offsets + "input.b16 t7 <- 0, x, 1, t3, 1, y, 1, t6, 1, 0;\n");
    testing::EquivalenceOptions options;
    options.layout = testing::RowLayout::kOneRowPerLane;
    options.result_registers = {"t7"};
    EXPECT_TRUE(testing::ExpectSameResults(DefaultStencilProcessorDescription(), program.get(), Emulate,
                                           LaneRows(lanes, 12), options));
    EXPECT_EQ(Count(program.get(), OPCODE_vldpm), 1);
  }
}

// The region's area (max - min in x times max - min in y) against 16 per unit of alignment: below
// it enumerates, at and above it loads a sheet.
TEST(DynamicInputEmulationTest, EnumerationGivesWayToSheetLoadsAtTheLimit) {
  struct Case {
    int x_hi, y_hi, factor;
    bool enumerated;
  };
  const Case cases[] = {
      {3, 5, 1, true},    // 3 x 5 = 15
      {4, 4, 1, false},   // 16
      {4, 5, 1, false},   // 20
      {3, 5, 2, true},    // alignment 2 in both axes: 6 x 10 = 60 against 64
      {4, 4, 2, false},   // 8 x 8 = 64
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.x_hi) + " x " + std::to_string(c.y_hi) + " factor " + std::to_string(c.factor));
    ProgramPtr program = ParseTestProgram(Buffer(-40, 40) + Offset("st1", 0, c.x_hi, c.factor, 0, 3, "st") +
                                          Offset("st4", 0, c.y_hi, c.factor, 0, 6, "st") +
                                          "input.b16 t7 <- 0, x, 1, st3, 1, y, 1, st6, 1, 0;\n");
    Emulate(program.get());
    const bool enumerated = Count(program.get(), OPCODE_vldpm) == 1;
    EXPECT_EQ(enumerated, c.enumerated) << testing::Listing(program.get());
    EXPECT_EQ(Count(program.get(), OPCODE_ldsheet), c.enumerated ? 0 : 1);
  }
}


// The sheet-load path on the core: the sheet's origin is the thread's position plus the run-time
// offset less the buffer's minimum offset, so lane (x, y) holds the line-buffer pixel at
// (origin + offset - min + x, ...) -- the element a read at the lane's position plus the offset
// names. Offsets run over their whole clamped range, with shift-class and plain outputs.
TEST(DynamicInputEmulationTest, SheetLoadsReadFromTheRunTimeOrigin) {
  const auto pixel = [](int64_t x, int64_t y) { return 7 * x + 300 * y + 1; };
  for (const char* output : {"t7", "s7"}) {
    ProgramPtr program = ParseTestProgram(Buffer(-20, 20, -10, 30) + Offset("st1", -8, 7, 1, 0, 3, "st") +
                                          Offset("st4", -8, 7, 1, 0, 6, "st") + "input.b16 " + output +
                                          " <- 0, x, 1, st3, 1, y, 1, st6, 1, 0;\n");
    Emulate(program.get());
    ASSERT_EQ(Count(program.get(), OPCODE_ldsheet), 1) << testing::Listing(program.get());
    ASSERT_EQ(Count(program.get(), OPCODE_input), 0);
    const int type = output[0] == 't' ? OPERAND_REGISTER_Temp : OPERAND_REGISTER_Shift;
    for (auto [raw_x, raw_y, origin_x, origin_y] :
         std::vector<std::array<int, 4>>{{0, 0, 0, 0}, {15, 15, 16, 32}, {8, 3, 32, 16}, {1, 14, 48, 0}}) {
      SCOPED_TRACE(std::string(output) + " raw " + std::to_string(raw_x) + ", " + std::to_string(raw_y));
      CoreInputRow row;
      row.registers = {{"st1", raw_x}, {"st4", raw_y}};
      row.origin_x = origin_x;
      row.origin_y = origin_y;
      for (int x = 0; x < 120; ++x) {
        for (int y = 0; y < 120; ++y) row.pixels.push_back({0, 0, x, y, pixel(x, y)});
      }
      std::unique_ptr<platform::StencilCore> core =
          testing::RunOnStencilCore(DefaultStencilProcessorDescription(), *program, {row},
                                    testing::RowLayout::kOneRowPerRun);
      ASSERT_TRUE(core != nullptr);
      const int64_t sheet_x = origin_x + (raw_x - 8) + 20;
      const int64_t sheet_y = origin_y + (raw_y - 8) + 10;
      for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 16; ++x) {
          EXPECT_EQ(core->Registers(type).Get(7, static_cast<uint32_t>(x), static_cast<uint32_t>(y)),
                    pixel(sheet_x + x, sheet_y + y))
              << "lane " << x << ", " << y;
        }
      }
    }
  }
}

TEST(DynamicInputEmulationTest, RunTimeBuffersWithConstantOffsetsLoadASheet) {
  ProgramPtr program = ParseTestProgram(Buffer(-8, 8, -2, 2, 0) + Buffer(-8, 8, -2, 2, 1) +
                                        "sel.b16 st9 <- sp1, 0, 1;\ninput.b16 t7 <- st9, x, 1, 3, 1, y, 1, -1, 1, 0;\n");
  Emulate(program.get());
  const std::string listing = testing::Listing(program.get());
  // Origins from the thread's position and the offsets less the minimum offsets (-8, -2).
  EXPECT_EQ(listing,
            "sel.b16 st9 <- sp1, 0, 1;\n"
            "add.s.b16 NEWst <- 3, 8;\nadd.s.b16 NEWst <- sx, NEWst;\n"
            "add.s.b16 NEWst <- -1, 2;\nadd.s.b16 NEWst <- sy, NEWst;\n"
            "ldsheet.b16 NEWinterlock, NEWspill <- st9, NEWst, NEWst, 0, spt, spf, spf, spf, 0, 0, 16, 16, 0, 0;\n"
            "stall.b16 NEWspill <- NEWinterlock, NEWspill;\nmmov.b16 t7 <- NEWspill;\n");
  EXPECT_EQ(Count(program.get(), OPCODE_input), 0);
}

// Buffer 0 scaled sx x sy (as declared) with offsets in [x_lo, x_hi] x [y_lo, y_hi].
std::string ScaledBuffer(int sx, int sy, int x_lo, int x_hi, int y_lo, int y_hi) {
  const auto range = [](int lo, int hi) { return "[" + std::to_string(lo) + ".." + std::to_string(hi) + "]"; };
  return ".buffer __a IN[0].b16 " + std::to_string(sx) + "/1:" + std::to_string(sy) + "/1 " + range(x_lo, x_hi) +
         range(y_lo, y_hi) + "[0..0][0..4294967295][0..4294967295] -1 -1 16\n";
}

// A buffer scaled by powers of two read at offsets the same in every lane becomes one sheet load of
// one sample per cell: its origin the thread's position plus the offsets' cells (u >> log2 scale,
// u the offset less the buffer's first), its plane input plane x group + phase x + scale x x phase
// y (u & (scale - 1)). Taken for a group too large for the sheet entries (whose enumerated copies
// would be a load each) and where the offsets are too many to enumerate; a smaller group at few
// offsets, and per-lane offsets, are still enumerated.
TEST(DynamicInputEmulationTest, ScaledReadsAtRunTimeOffsetsLoadOneSampleAtTheirPhase) {
  struct Case {
    const char* name;
    std::string text;
    bool single_sample;
  };
  const std::string read_8x16 = "input.b16 t7 <- 0, x, 8, st3, 1, y, 16, st6, 1, 0;\n";
  const Case cases[] = {
      {"8 x 16 over the whole cell",
       ScaledBuffer(8, 16, 0, 7, 0, 15) + Offset("st1", 0, 7, 1, 0, 3, "st") + Offset("st4", 0, 7, 2, 1, 6, "st") +
           read_8x16,
       true},
      {"8 x 16 at few offsets", ScaledBuffer(8, 16, 0, 3, 0, 0) + Offset("st1", 0, 3, 1, 0, 3, "st") +
                                    "mov.b16 st6 <- 0;\n" + read_8x16,
       true},
      {"8 x 16 over neighbouring cells",
       ScaledBuffer(8, 16, -8, 15, -16, 16) + Offset("st1", -8, 7, 1, 0, 3, "st") +
           Offset("st4", -8, 8, 2, 0, 6, "st") + read_8x16,
       true},
      {"2 x 2 at few offsets",
       ScaledBuffer(2, 2, 0, 1, 0, 1) + Offset("st1", 0, 1, 1, 0, 3, "st") + Offset("st4", 0, 1, 1, 0, 6, "st") +
           "input.b16 t7 <- 0, x, 2, st3, 1, y, 2, st6, 1, 0;\n",
       false},
      {"2 x 2 at many offsets",
       ScaledBuffer(2, 2, 0, 7, 0, 7) + Offset("st1", 0, 7, 1, 0, 3, "st") + Offset("st4", 0, 7, 1, 0, 6, "st") +
           "input.b16 t7 <- 0, x, 2, st3, 1, y, 2, st6, 1, 0;\n",
       true},
      {"8 x 16 at per-lane offsets",
       ScaledBuffer(8, 16, 0, 3, 0, 0) + Offset("t1", 0, 3, 1, 0, 3) + "mov.b16 st6 <- 0;\n" +
           "input.b16 t7 <- 0, x, 8, t3, 1, y, 16, st6, 1, 0;\n",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramPtr program = ParseTestProgram(c.text);
    Emulate(program.get());
    const std::string listing = testing::Listing(program.get());
    if (c.single_sample) {
      EXPECT_EQ(Count(program.get(), OPCODE_input), 0);
    } else {
      EXPECT_GT(Count(program.get(), OPCODE_input), 1);
    }
    EXPECT_EQ(Count(program.get(), OPCODE_ldsheet), c.single_sample ? 1 : 0) << listing;
    EXPECT_EQ(Count(program.get(), OPCODE_vldpm), c.single_sample ? 0 : 1) << listing;
    EXPECT_EQ(program->GetIOBuffer(0).single_sample_sheets_, c.single_sample);
  }
  // The sequence, for offsets x in 0 .. 7 and y in 1 .. 15 of a buffer whose offsets start at -8
  // and -16: u = offset + 8 (+ 16), the cell u >> 3 (>> 4), the phase u & 7 (& 15), the sample
  // phase x + 8 phase y; one sheet of 16 x 16 lanes.
  ProgramPtr program = ParseTestProgram(ScaledBuffer(8, 16, -8, 15, -16, 16) + Offset("st1", 0, 7, 1, 0, 3, "st") +
                                        Offset("st4", 0, 7, 2, 1, 6, "st") + read_8x16);
  Emulate(program.get());
  const std::string listing = testing::Listing(program.get());
  for (const char* line :
       {"add.s.b16 NEWst <- st3, 8;\nshr.s.b16 NEWst <- NEWst, 3;\nadd.s.b16 NEWst <- sx, NEWst;\n",
        "add.s.b16 NEWst <- st6, 16;\nshr.s.b16 NEWst <- NEWst, 4;\nadd.s.b16 NEWst <- sy, NEWst;\n",
        "and.s.b16 NEWst <- NEWst, 15;\n", "and.s.b16 NEWst <- NEWst, 7;\n", "mad.s.b16 NEWst <- NEWst, 8, NEWst;\n",
        "add.s.b16 NEWst <- NEWst, 0;\n",
        "ldsheet.b16 NEWinterlock, NEWsheet <- 0, NEWst, NEWst, NEWst, spt, spf, spf, spf, 0, 0, 16, 16, 0, 0;\n"}) {
    EXPECT_NE(listing.find(line), std::string::npos) << line << "\n" << listing;
  }
}

class DynamicInputEmulationDeathTest : public ir_testing::FatalTextTest {};

TEST_F(DynamicInputEmulationDeathTest, Refusals) {
  const std::string scalar_offsets = Offset("st1", 0, 7, 1, 0, 3, "st") + Offset("st4", 0, 7, 1, 0, 6, "st");
  struct Case {
    const char* name;
    std::string text;
    const char* message;
    const char* refusal;  // with a refusal set
  };
  const Case cases[] = {
      {"non-scalar region at the limit",
       Buffer(-8, 8) + Offset("t1", 0, 4, 1, 0, 3) + Offset("t4", 0, 4, 1, 0, 6) +
           "input.b16 t7 <- 0, x, 1, t3, 1, y, 1, t6, 1, 0;\n",
       "Check failed: false Non-scalar dynamic offset region 0 - 4x0 - 4 exceeds maximum size of 16",
       "at per-lane offsets over 0 - 4 x 0 - 4: more offset pairs than the 16 that are enumerated"},
      {"run-time buffer with a small region",
       Buffer(-8, 8, -8, 8, 0) + Buffer(-8, 8, -8, 8, 1) + Offset("st1", 0, 3, 1, 0, 3, "st") +
           "sel.b16 st9 <- sp1, 0, 1;\ninput.b16 t7 <- st9, x, 1, st3, 1, y, 1, 0, 1, 0;\n",
       "Check failed: !HasDynamicBufferId(inst) ",
       "chosen at run time at offsets chosen at run time"},
      {"scale on the sheet-load path",
       Buffer(-8, 8) + scalar_offsets + "input.b16 t7 <- 0, x, 2, st3, 1, y, 1, st6, 1, 0;\n",
       "Check failed: inst->IsConstantInt(GRID_X_COORD + GRID_COORD_SCALE, 1) ",
       "scaled 2 x 1 at offsets chosen at run time (x 0 - 7, y 0 - 7,"},
      {"a scale of 6 at many offsets",
       ScaledBuffer(6, 16, 0, 7, 0, 7) + scalar_offsets + "input.b16 t7 <- 0, x, 6, st3, 1, y, 16, st6, 1, 0;\n",
       "Check failed: inst->IsConstantInt(GRID_X_COORD + GRID_COORD_SCALE, 1) ",
       "scaled 6 x 16 at offsets chosen at run time (x 0 - 7, y 0 - 7, more offset pairs than 16 per unit of their "
       "alignment): a sheet load at a run-time origin reads only a buffer of scale and divisor 1, or one sample of a "
       "buffer the program only reads, scaled by powers of two as declared"},
      {"divisor on the sheet-load path",
       Buffer(-8, 8) + scalar_offsets + "input.b16 t7 <- 0, x, 1, st3, 1, y, 1, st6, 2, 0;\n",
       "Check failed: inst->IsConstantInt(GRID_Y_COORD + GRID_COORD_DIVISOR, 1) ",
       "scaled 1 x 1/2 at offsets"},
      {"x span of 16385", Buffer(0, 16384, 0, 8) + scalar_offsets + "input.b16 t7 <- 0, x, 1, st3, 1, y, 1, st6, 1, 0;\n",
       "Check failed: buffer.max_offset_x_ - buffer.min_offset_x_ + 1 <= (1 << 14) ",
       "over offsets 0 .. 16384 x 0 .. 8: a sheet origin spans at most 16384 offsets per axis"},
      {"y span of 16385", Buffer(0, 8, -16384, 0) + scalar_offsets + "input.b16 t7 <- 0, x, 1, st3, 1, y, 1, st6, 1, 0;\n",
       "Check failed: buffer.max_offset_y_ - buffer.min_offset_y_ + 1 <= (1 << 14) ",
       "over offsets 0 .. 8 x -16384 .. 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramPtr program = ParseTestProgram(c.text);
    EXPECT_FATAL(Emulate(program.get()), "dynamic_input_emulation.cc", c.message);
    // With a refusal set the pass ends without a fatal and says why, naming the buffer.
    ProgramPtr refused = ParseTestProgram(c.text);
    std::string reason;
    DynamicInputEmulation pass(refused.get(), DefaultStencilProcessorDescription());
    pass.set_refusal(&reason);
    pass.Translate();
    EXPECT_TRUE(pass.refused());
    EXPECT_NE(reason.find(" reads buffer "), std::string::npos) << reason;
    EXPECT_NE(reason.find(c.refusal), std::string::npos) << reason;
  }
  ProgramPtr vector_z =
      ParseTestProgram(Buffer(-8, 8) + scalar_offsets + "input.b16 t7 <- 0, x, 1, st3, 1, y, 1, st6, 1, t8;\n");
  EXPECT_FATAL(Emulate(vector_z.get()), "input_emulation_util.cc", "Check failed: operand->IsScalar() t8");
}

// The largest accepted span is 16384 offsets per axis.
TEST(DynamicInputEmulationTest, SpansOf16384Pass) {
  ProgramPtr program = ParseTestProgram(Buffer(0, 16383, -16383, 0) + Offset("st1", 0, 7, 1, 0, 3, "st") +
                                        Offset("st4", 0, 7, 1, 0, 6, "st") +
                                        "input.b16 t7 <- 0, x, 1, st3, 1, y, 1, st6, 1, 0;\n");
  Emulate(program.get());
  EXPECT_EQ(Count(program.get(), OPCODE_ldsheet), 1);
}

}  // namespace
}  // namespace translation
