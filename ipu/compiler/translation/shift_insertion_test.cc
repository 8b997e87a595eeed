// Shift insertion: which loads share an anchor, the shifts that derive them, the loads left alone,
// the fatal checks, and the pixels a kernel computes on the stencil core before and after.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ipu/compiler/memory_translation/translate_io_instructions.h"
#include "ipu/compiler/representation/ir_test_util.h"
#include "ipu/compiler/representation/isa_enums.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/translation/operand_with_offset.h"
#include "ipu/compiler/translation/shift_insertion.h"
#include "ipu/compiler/translation/testing/pass_test_util.h"
#include "ipu/compiler/translation/translator_util.h"
#include "platform/ipu_core/stencil_core.h"

namespace translation {
namespace {

using testing::CoreInputRow;
using testing::ParseTestProgram;
using testing::PixelValue;
using testing::ProgramPtr;

// __a: x -1..6, y 0..5; __d: divisor 2 in x; __c: x 0..4, y 0..3, for the runs on the core; __s:
// scaled 8 x 16; __out: one pixel.
constexpr char kBuffers[] =
    ".buffer __a IN[0].b16 1/1:1/1 [-1..6][0..5][0..0][0..4294967295][0..4294967295] -1 -1 16\n"
    ".buffer __out OUT[1].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n"
    ".buffer __d IN[2].b16 1/2:1/1 [0..7][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n"
    ".buffer __c IN[3].b16 1/1:1/1 [0..4][0..3][0..0][0..4294967295][0..4294967295] -1 -1 16\n"
    ".buffer __s IN[4].b16 8/1:16/1 [0..15][0..31][0..0][0..4294967295][0..4294967295] -1 -1 16\n";

// Counting the buffer as input 0, the x offset lands at input 3 and the y offset at input 7, the
// two that Shape reads back.
std::string Load(const std::string& result, const std::string& buffer, const std::string& x, const std::string& y) {
  return "input.b16 " + result + " <- " + buffer + ", x, 1, " + x + ", 1, y, 1, " + y + ", 1, 0;\n";
}
std::string Load(const std::string& result, int x, int y, const std::string& buffer = "__a") {
  return Load(result, buffer, std::to_string(x), std::to_string(y));
}

// Sums t1 .. t<count> into t20 and writes it out.
std::string SumAndOutput(int count) {
  // Reading every temporary keeps each load in use and lets a wrong value reach the output pixel.
  std::string text = "mov.b16 t20 <- t1;\n";
  for (int i = 2; i <= count; ++i) text += "add.b16 t20 <- t20, t" + std::to_string(i) + ";\n";
  return text + "output.b16 __out, x, 1, 0, 1, y, 1, 0, 1, 0 <- t20;\n";
}

ProgramPtr Kernel(const std::string& body) { return ParseTestProgram(std::string("[k]\n!visa\n") + kBuffers + body); }

// Constants by value, the Zero constant by name, anything else as base+offset.
std::string OffsetText(Operand* operand) {
  // Tested before the general constant case, which would print it as 0. Shapes can so tell the
  // Zero operand of a generated shift ("zero") from a written offset of 0 ("0").
  if (operand->ConstantType() == OPERAND_CONSTANT_Zero) return operand->ToString();
  if (operand->IsConstant()) return std::to_string(ReadConstant(operand));
  const OperandWithOffset split = GetOperandWithOffset(operand);
  return split.base->ToString() + "+" + std::to_string(split.offset);
}

// Every load as "in x,y" and every shift as "dx,dy<-" and its source ("in x,y" or "shift"),
// sorted.
std::vector<std::string> Shape(const Program& program) {
  std::vector<std::string> shape;
  auto load = [](const Instruction* inst) {
    return "in " + OffsetText(inst->Input(3)) + "," + OffsetText(inst->Input(7));
  };
  for (const Instruction* inst : program.instructions()) {
    if (inst->Opcode() == OPCODE_input) shape.push_back(load(inst));
    if (inst->Opcode() != OPCODE_shift) continue;
    const Instruction* source = inst->Input(0)->producer();
    // Any producer other than a load is printed as "shift", without its own distances; that shift
    // has its own entry in the list.
    shape.push_back(OffsetText(inst->Input(1)) + "," + OffsetText(inst->Input(2)) + "<-" +
                    (source->Opcode() == OPCODE_input ? load(source) : "shift"));
  }
  // Makes the result independent of the schedule, which the pass may change.
  std::sort(shape.begin(), shape.end());
  return shape;
}

// A step in x changes the value by 7 and a step in y by 13, modulo 1024, so a shift by a wrong
// distance shows up. Pixel(3, 0, 0) is 450 and Pixel(3, 1, 0) is 457.
int64_t Pixel(int64_t buffer, int64_t x, int64_t y) { return (x * 7 + y * 13 + buffer * 50 + 300) & 0x3ff; }

// The pixels of __c in the line-buffer model, relative to its minimum offsets (both 0).
CoreInputRow Image() {
  CoreInputRow row;
  for (int64_t y = -8; y < 32; ++y) {
    for (int64_t x = -8; x < 32; ++x) row.pixels.push_back(PixelValue{3, 0, x, y, Pixel(3, x, y)});
  }
  return row;
}

// The kernel's output after I/O translation on the stencil core, on the lanes at least `margin`
// from every edge (a copy shifted from a computed register has no halo on the core).
std::vector<int64_t> RunTranslated(Program* program, int64_t margin) {
  const StencilProcessorDescription description = testing::DefaultStencilProcessorDescription();
  // Rewrites the program passed in, so a caller cannot use it afterwards as the untranslated
  // kernel.
  testing::RunPass<TranslateInputOutputInstructions>(program, description);
  std::unique_ptr<platform::StencilCore> core =
      testing::RunOnStencilCore(description, *program, {Image()}, testing::RowLayout::kOneRowPerRun);
  std::vector<int64_t> pixels;
  // A failed run yields an empty list, which the caller has to rule out before comparing two runs.
  if (core == nullptr) return pixels;
  for (int64_t y = margin; y < description.simd_height_ - margin; ++y) {
    for (int64_t x = margin; x < description.simd_width_ - margin; ++x) {
      pixels.push_back(core->line_buffers().GetPixel(1, 0, x, y));
    }
  }
  return pixels;
}

// Offsets count from the buffer's minimum. For __a, which starts at -1, x positions -1, 0, 2 and 3
// become 0, 1, 3 and 4; with a halo of 4 the first three share the anchor at -1, with shifts of 1
// and 3, and the last stays alone. In __d the divisor 2 turns positions 0 and 2 into neighbours,
// hence a shift of 1.
TEST(ShiftInsertionTest, LoadsWithinOneHaloShareAnAnchor) {
  const struct {
    const char* what;
    std::string loads;
    // How many temporaries, t1 upwards, the loads define and the sum reads.
    int count;
    std::vector<std::string> shape;
  } cases[] = {
      {"one row: an anchor at the group's start and shifts in x; the halo's end starts a new group",
       Load("t1", -1, 0) + Load("t2", 0, 0) + Load("t3", 2, 0) + Load("t4", 3, 0), 4,
       {"1,zero<-in -1,0", "3,zero<-in -1,0", "in -1,0", "in 3,0"}},
      {"the group starts at the buffer's minimum offset, not at the member first in the program",
       Load("t1", 2, 0) + Load("t2", 0, 0), 2, {"1,zero<-in -1,0", "3,zero<-in -1,0", "in -1,0"}},
      {"rows and columns: the y shift first, the x shift of its result",
       Load("t1", 0, 0) + Load("t2", 1, 2), 2, {"1,zero<-in -1,0", "2,zero<-shift", "zero,2<-in -1,0", "in -1,0"}},
      {"one group per halo row", Load("t1", 0, 0) + Load("t2", 0, 4), 2, {"in 0,0", "in 0,4"}},
      {"two loads of the group's start take the anchor itself", Load("t1", -1, 0) + Load("t2", -1, 0), 2,
       {"in -1,0"}},
      {"an offset copied from a constant counts as the constant",
       "mov.b16 st5 <- 1;\n" + Load("t1", "__a", "st5", "0") + Load("t2", 0, 0), 2,
       {"1,zero<-in -1,0", "2,zero<-in -1,0", "in -1,0"}},
      {"a buffer divided in x keeps its phases apart",
       Load("t1", "__d", "2", "0") + Load("t2", "__d", "3", "0"), 2, {"in 2,0", "in 3,0"}},
      {"one phase of a divided buffer shares an anchor",
       Load("t1", "__d", "0", "0") + Load("t2", "__d", "2", "0"), 2, {"1,zero<-in 0,0", "in 0,0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ProgramPtr program = Kernel(c.loads + SumAndOutput(c.count));
    testing::RunPass<ShiftInsertion>(program.get());
    std::vector<std::string> expected = c.shape;
    // The cases list shapes in reading order, while Shape returns them sorted as text.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Shape(*program), expected) << program->ToString();
  }
}

TEST(ShiftInsertionTest, TheKernelComputesTheSamePixelsOnTheCore) {
  const struct {
    const char* what;
    std::string loads;
    int count;
  } cases[] = {
      {"one row over two groups",
       Load("t1", 0, 0, "__c") + Load("t2", 1, 0, "__c") + Load("t3", 3, 0, "__c") + Load("t4", 4, 0, "__c"), 4},
      {"rows and columns",
       Load("t1", 1, 0, "__c") + Load("t2", 1, 2, "__c") + Load("t3", 2, 1, "__c") + Load("t4", 0, 3, "__c"), 4},
      {"a repeated position", Load("t1", 1, 1, "__c") + Load("t2", 1, 1, "__c") + Load("t3", 0, 0, "__c"), 3},
      {"the anchor's member comes last in the program: the rescheduling orders the shifts after it",
       Load("t1", 3, 1, "__c") + Load("t2", 2, 0, "__c") + Load("t3", 0, 0, "__c"), 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string body = c.loads + SumAndOutput(c.count);
    // Parsed twice because both the pass and the I/O translation change a program in place. The
    // expected pixels come from the kernel without shifts, run on the same core.
    ProgramPtr reference = Kernel(body);
    ProgramPtr shifted = Kernel(body);
    testing::RunPass<ShiftInsertion>(shifted.get());
    // Without a shift the two programs would hardly differ and the comparison would prove nothing.
    ASSERT_GT(std::count_if(shifted->instructions().begin(), shifted->instructions().end(),
                            [](const Instruction* inst) { return inst->Opcode() == OPCODE_shift; }),
              0);
    const std::vector<int64_t> expected = RunTranslated(reference.get(), 4);
    // Keeps two failed runs, both empty, from comparing equal.
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(RunTranslated(shifted.get(), 4), expected) << shifted->ToString();
  }
}

// The pass steps over a load for different reasons here. Two loads with the same vector base stay
// separate even though their positions are identical. The scale register holds a copy of 1, but
// the scale test looks at the operand itself and does not follow the copy, as the key does for
// offsets.
TEST(ShiftInsertionTest, LoadsItCannotGroupAreLeftAlone) {
  // st1 is sx + 1 and st2 is sx + 2. Counted from __a's minimum of -1 these are offsets 2 and 3,
  // both in the group at 0, so the anchor loads sx + -1 and the shifts are 2 and 3.
  const std::string scalar_base = "add.s.b16 st1 <- sx, 1;\nadd.s.b16 st2 <- st1, 1;\n";
  const struct {
    const char* what;
    std::string body;
    bool skip_constant_positions;
    // Must be written in sorted order, since this test compares it with Shape's result directly.
    std::vector<std::string> shape;
  } cases[] = {
      {"constant positions with the setting on", Load("t1", 0, 0) + Load("t2", 1, 0), true, {"in 0,0", "in 1,0"}},
      {"a scalar base groups with the setting on", scalar_base + Load("t1", "__a", "st1", "0") +
                                                        Load("t2", "__a", "st2", "0"),
       true, {"2,zero<-in sx+-1,0", "3,zero<-in sx+-1,0", "in sx+-1,0"}},
      {"a vector base", "add.s.b16 t9 <- x, 1;\n" + Load("t1", "__a", "t9", "0") + Load("t2", "__a", "t9", "0"),
       false, {"in x+1,0", "in x+1,0"}},
      {"a scaled buffer: its offsets step through the samples of a lane's block, not across lanes",
       scalar_base + "input.b16 t1 <- __s, x, 8, 0, 1, y, 16, st1, 1, 0;\n" +
           "input.b16 t2 <- __s, x, 8, 1, 1, y, 16, st1, 1, 0;\n",
       false, {"in 0,sx+1", "in 1,sx+1"}},
      {"a scale that is not constant",
       "mov.b16 st5 <- 1;\ninput.b16 t1 <- __a, x, st5, 0, 1, y, 1, 0, 1, 0;\n"
       "input.b16 t2 <- __a, x, st5, 1, 1, y, 1, 0, 1, 0;\n",
       false, {"in 0,0", "in 1,0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ProgramPtr program = Kernel(c.body + SumAndOutput(2));
    // Built by hand so that the setting can be changed before Translate runs.
    ShiftInsertion pass(program.get(), testing::DefaultStencilProcessorDescription());
    pass.set_skip_constant_positions(c.skip_constant_positions);
    pass.Translate();
    VerifyProgram(program.get(), false);
    EXPECT_EQ(Shape(*program), c.shape) << program->ToString();
  }
}

// A group of one is not rewritten, but its existence still triggers the scheduler. The unchanged
// text therefore also shows that scheduling keeps this kernel's order.
TEST(ShiftInsertionTest, ALoneLoadIsAGroupOfOneAndStaysAsItIs) {
  const std::string text = "mov.b16 t2 <- 1;\n" + Load("t1", 0, 0) + "add.b16 t3 <- t1, t2;\n" +
                           "output.b16 __out, x, 1, 0, 1, y, 1, 0, 1, 0 <- t3;\n";
  ProgramPtr program = Kernel(text);
  // Taken from the parsed program and not from `text`, so differences in formatting play no part.
  const std::string before = program->ToString();
  ShiftInsertion pass(program.get(), testing::DefaultStencilProcessorDescription());
  pass.Translate();
  ASSERT_EQ(pass.groups().size(), 1u);
  EXPECT_EQ(pass.groups().begin()->second.size(), 1u);
  EXPECT_EQ(program->ToString(), before);
}

class ShiftInsertionDeathTest : public ir_testing::FatalTextTest {};

// The loads at x 0 and 1 fall into one group, so the pass gets as far as rewriting its members.
// The second load's extra input dep1 is not data, and the check in ReplaceGroup stops there.
TEST_F(ShiftInsertionDeathTest, AMemberWithDependenciesStops) {
  ProgramPtr program = Kernel("mov.b16 t9, dep1 <- 1;\n" + Load("t1", 0, 0) +
                              "input.b16 t2 <- __a, x, 1, 1, 1, y, 1, 0, 1, 0, dep1;\n" + SumAndOutput(2));
  ShiftInsertion pass(program.get(), testing::DefaultStencilProcessorDescription());
  // The text has to match the message in ReplaceGroup word for word; a change there needs the same
  // change here.
  EXPECT_FATAL(pass.Translate(), "shift_insertion.cc",
               "Check failed: !input->HasNonDataInput() && !input->HasNonDataOutput() ");
}

}  // namespace
}  // namespace translation
