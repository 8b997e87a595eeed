// Looped input emulation: which form each looped input takes (shift chain, sheet, register pair,
// sheet array, or none) for loop ranges, steps, scales, halos and SIMD sizes; the merging of
// duplicate inputs; the inputs that stay; and the refusals of the sheet form.
#include "ipu/compiler/translation/looped_input_emulation.h"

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

namespace translation {
namespace {

using Form = LoopedInputEmulation::Form;
using testing::DefaultStencilProcessorDescription;
using testing::ParseTestProgram;
using testing::ProgramPtr;

// Buffer 0 with scales `sx`, `sy`.
std::string Buffer(int sx, int sy) {
  return ".buffer __a IN[0].b16 " + std::to_string(sx) + "/1:" + std::to_string(sy) +
         "/1 [-64..64][-64..64][0..0][0..4294967295][0..4294967295] -1 -1 16\n";
}

// A loop from `start` to `end` by `step` summing the input `read` (which writes t3 and may use the
// counter st2 through st3 = st2 * k) into t1; t6 after the loop.
std::string Loop(int start, int end, int step, int k, const std::string& read, int sx = 1, int sy = 1) {
  const auto c = [](int v) { return std::to_string(v); };
  return Buffer(sx, sy) + "mov.b16 t0 <- 0;\nmov.b16 st1 <- " + c(start) + ";\n" +
         "loop.b16 handle2, st2, null, null, t1 <- null, st1, " + c(end) + ", " + c(step) + ", t0;\n" +
         "mul.s.b16 st3 <- st2, " + c(k) + ";\n" + read + "add.b16 t4 <- t1, t3;\n" +
         "endloop.b16 null, st1, null, null, t5 <- handle2, st2, " + c(end) + ", " + c(step) + ", t4;\n" +
         "add.b16 t6 <- t5, 0;\n";
}
const char kReadX[] = "input.b16 t3 <- 0, x, 1, st3, 1, y, 1, 2, 1, 0;\n";
const char kReadY[] = "input.b16 t3 <- 0, x, 1, -1, 1, y, 1, st3, 1, 0;\n";

int Count(const Program* program, int opcode) {
  int n = 0;
  for (const Instruction* inst : program->instructions()) n += inst->Opcode() == opcode ? 1 : 0;
  return n;
}

struct Settings {
  bool register_pair = false;
  bool admit_partial_shift = true;
  StencilProcessorDescription description = DefaultStencilProcessorDescription();
};

void Emulate(Program* program, const Settings& settings = Settings()) {
  LoopedInputEmulation pass(program, settings.description, settings.register_pair);
  pass.set_max_range(settings.description.halo_width_);
  pass.set_admit_partial_shift(settings.admit_partial_shift);
  pass.Translate();
}

// The form the listing shows: the instructions each form leaves.
Form FormOf(const Program* program) {
  if (Count(program, OPCODE_vstpm) > 0) return Form::kSheetArray;
  if (Count(program, OPCODE_rdnxyi) > 0) return Form::kRegisterPair;
  if (Count(program, OPCODE_ldsheet) > 0) return Form::kSheet;
  if (Count(program, OPCODE_shift) > 0) return Form::kShiftChain;
  return Form::kNone;
}

const char* Name(Form form) {
  switch (form) {
    case Form::kNone: return "none";
    case Form::kShiftChain: return "shift chain";
    case Form::kSheet: return "sheet";
    case Form::kRegisterPair: return "register pair";
    case Form::kSheetArray: return "sheet array";
  }
  return "?";
}

// SIMD width 8 with a halo of 2.
StencilProcessorDescription NarrowDescription() {
  StencilProcessorDescription narrow = DefaultStencilProcessorDescription();
  narrow.simd_width_ = 8;
  narrow.halo_width_ = 2;
  return narrow;
}

TEST(LoopedInputEmulationTest, FormByRangeStepScaleHaloAndSimdSize) {
  const StencilProcessorDescription narrow = NarrowDescription();
  struct Case {
    const char* name;
    std::string text;
    bool register_pair;
    bool admit_partial;
    StencilProcessorDescription description;
    Form form;
  };
  const StencilProcessorDescription d = DefaultStencilProcessorDescription();
  const Case cases[] = {
      // w = 1, T = 4: w (T - 1) = 3 <= 4 and w < 4.
      {"0 to 4 by 1", Loop(0, 4, 1, 1, kReadX), false, true, d, Form::kShiftChain},
      {"0 to 4 by 1 in y", Loop(0, 4, 1, 1, kReadY), false, true, d, Form::kShiftChain},
      // w = 1, T = 8: 7 > 4, so no chain; 7 <= 16.
      {"0 to 8 by 1, pair", Loop(0, 8, 1, 1, kReadX), true, true, d, Form::kRegisterPair},
      {"0 to 8 by 1, array", Loop(0, 8, 1, 1, kReadX), false, true, d, Form::kSheetArray},
      {"0 to 8 by 1 in y, array", Loop(0, 8, 1, 1, kReadY), false, true, d, Form::kSheetArray},
      // w = 1 below the halo without partial shifts admitted.
      {"0 to 8 by 1, no partial shifts", Loop(0, 8, 1, 1, kReadX), true, false, d, Form::kNone},
      // w = 4 = halo, T = 2: not below max_range, so no chain; 4 <= 16.
      {"0 to 8 by 4", Loop(0, 8, 4, 1, kReadX), true, true, d, Form::kRegisterPair},
      // w = 1, T = 40: 39 > 16.
      {"0 to 40 by 1", Loop(0, 40, 1, 1, kReadX), true, true, d, Form::kSheet},
      // w = 5 exceeds the halo.
      {"0 to 20 by 5", Loop(0, 20, 5, 1, kReadX), true, true, d, Form::kNone},
      // 2 x counter with buffer scale 2 moves one lane per step; with scale 3 it stays.
      {"2 x counter, scale 2", Loop(0, 4, 1, 2, kReadX, 2, 1), false, true, d, Form::kShiftChain},
      {"2 x counter, scale 3", Loop(0, 4, 1, 2, kReadX, 3, 1), false, true, d, Form::kNone},
      // A narrower array: halo 2, SIMD 8. w = 2 = halo, T = 5: (T - 1) w = 8 <= 8.
      {"narrow, 0 to 10 by 2", Loop(0, 10, 2, 1, kReadX), true, true, narrow, Form::kRegisterPair},
      // T = 6: 10 > 8.
      {"narrow, 0 to 12 by 2", Loop(0, 12, 2, 1, kReadX), true, true, narrow, Form::kSheet},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramPtr program = ParseTestProgram(c.text);
    const std::string before = program->ToString();
    Settings settings;
    settings.register_pair = c.register_pair;
    settings.admit_partial_shift = c.admit_partial;
    settings.description = c.description;
    Emulate(program.get(), settings);
    EXPECT_STREQ(Name(FormOf(program.get())), Name(c.form)) << testing::Listing(program.get());
    if (c.form == Form::kNone) {
      EXPECT_EQ(program->ToString(), before);
    } else {
      // The looped input left the loop.
      for (const Instruction* inst : program->instructions()) {
        if (inst->Opcode() == OPCODE_input) { EXPECT_EQ(inst->block_head(), nullptr) << inst->ToString(); }
      }
    }
  }
}

TEST(LoopedInputEmulationTest, ShiftChainCarriesTheFirstReadThroughTheLoop) {
  ProgramPtr program = ParseTestProgram(Loop(0, 4, 1, 1, kReadX));
  Emulate(program.get());
  // The shift waits for the loop's reader of the value (dependency numbers vary between runs).
  EXPECT_EQ(std::regex_replace(testing::Listing(program.get()), std::regex("dep[0-9]+"), "dep"),
            "mov.b16 t0 <- 0;\nmov.b16 st1 <- 0;\n"
            "input.b16 NEWs <- 0, x, 1, 0, 1, y, 1, 2, 1, 0;\n"
            "copy.b16 NEWs <- NEWs;\n"
            "loop.b16 handle2, st2, null, null, t1, NEWs <- null, st1, 4, 1, t0, NEWs;\n"
            "mul.s.b16 st3 <- st2, 1;\nadd.b16 t4, dep <- t1, NEWs;\n"
            "shift.b16 NEWs <- NEWs, 1, 0, dep;\n"
            "endloop.b16 null, st1, null, null, t5, NEWs <- handle2, st2, 4, 1, t4, NEWs;\n"
            "add.b16 t6 <- t5, 0;\n");
}

// The sheet form refills the far edge with a sheet load that skips the SIMD size along the axis
// of motion and spans the SIMD size plus the halo, taken from the description.
TEST(LoopedInputEmulationTest, SheetRefillFollowsTheDescription) {
  const StencilProcessorDescription narrow = NarrowDescription();
  struct Case {
    const char* name;
    std::string text;
    StencilProcessorDescription description;
    const char* window;
  };
  const Case cases[] = {
      {"x, default", Loop(0, 40, 1, 1, kReadX), DefaultStencilProcessorDescription(), ", 16, 0, 20, 20, 0, 0, NEWsheet"},
      {"y, default", Loop(0, 40, 1, 1, kReadY), DefaultStencilProcessorDescription(), ", 0, 16, 20, 20, 0, 0, NEWsheet"},
      {"x, SIMD 8 and halo 2", Loop(0, 12, 2, 1, kReadX), narrow, ", 8, 0, 10, 20, 0, 0, NEWsheet"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramPtr program = ParseTestProgram(c.text);
    Settings settings;
    settings.description = c.description;
    Emulate(program.get(), settings);
    ASSERT_EQ(FormOf(program.get()), Form::kSheet);
    EXPECT_NE(testing::Listing(program.get()).find(c.window), std::string::npos) << testing::Listing(program.get());
  }
}

TEST(LoopedInputEmulationTest, DuplicateInputsAreMergedFirst) {
  ProgramPtr program = ParseTestProgram(
      Loop(0, 8, 5, 1, std::string(kReadX) + "input.b16 t8 <- 0, x, 1, st3, 1, y, 1, 2, 1, 0;\nadd.b16 t9 <- t8, t3;\n"));
  Emulate(program.get());
  // w = 5 leaves the input in place; the copy was merged into it.
  EXPECT_EQ(Count(program.get(), OPCODE_input), 1);
  EXPECT_NE(testing::Listing(program.get()).find("add.b16 t9 <- t3, t3;"), std::string::npos)
      << testing::Listing(program.get());
}

TEST(LoopedInputEmulationTest, InputsThatDependOnTheCounterElsewhereStay) {
  const std::vector<std::string> reads = {
      // z from the counter.
      "input.b16 t3 <- 0, x, 1, st3, 1, y, 1, 2, 1, st2;\n",
      // The y offset from the counter while x is the looped one.
      "input.b16 t3 <- 0, x, 1, st3, 1, y, 1, st2, 1, 0;\n",
      // Neither offset follows the counter.
      "input.b16 t3 <- 0, x, 1, 3, 1, y, 1, 2, 1, 0;\n",
  };
  for (const std::string& read : reads) {
    SCOPED_TRACE(read);
    ProgramPtr program = ParseTestProgram(Loop(0, 4, 1, 1, read));
    const std::string before = program->ToString();
    Emulate(program.get());
    EXPECT_EQ(program->ToString(), before);
  }
}

class LoopedInputEmulationDeathTest : public ir_testing::FatalTextTest {};

TEST_F(LoopedInputEmulationDeathTest, Refusals) {
  struct Case {
    const char* name;
    std::string read;
    const char* message;
  };
  const Case cases[] = {
      {"vector z", "input.b16 t3 <- 0, x, 1, st3, 1, y, 1, 2, 1, t9;\n", "Check failed: operand->IsScalar\\(\\) t9"},
      {"vector offset", "add.s.b16 t8 <- st3, t9;\ninput.b16 t3 <- 0, x, 1, t8, 1, y, 1, 2, 1, 0;\n",
       "Check failed: IsScalar\\(\\) "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // w = 1, T = 40: the sheet form.
    ProgramPtr program = ParseTestProgram(Loop(0, 40, 1, 1, c.read));
    EXPECT_DEATH(Emulate(program.get()), c.message);
  }
  ProgramPtr program = ParseTestProgram(Loop(0, 4, 1, 1, kReadX));
  LoopedInputEmulation pass(program.get(), DefaultStencilProcessorDescription());
  EXPECT_FATAL(pass.set_max_range(3), "looped_input_emulation.cc", "Check failed: base::is_power_of_two(max_range) ");
}

}  // namespace
}  // namespace translation
