// The sub-pixel rewrite on kernels read from text: the coordinate rescale table, the shared
// position divisions, the rate property and the refusals.
#include <string>

#include "gtest/gtest.h"
#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/program_properties.h"
#include "ipu/compiler/translation/sub_pixel.h"
#include "ipu/compiler/translation/toolkit_test_util.h"
#include "ipu/compiler/translation/translator_util.h"

namespace translation {
namespace {

using toolkit_testing::ExpectLinksConsistent;
using toolkit_testing::ParsedProgram;

constexpr char kBuffers[] =
    ".buffer __in IN[0].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n"
    ".buffer __out OUT[1].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n";

void RunSubPixel(Program* program, int32_t x, int32_t y) {
  SubPixel pass(program);
  pass.threads_per_pixel_.x = x;
  pass.threads_per_pixel_.y = y;
  pass.Translate();
}

// The x coordinate group of the program's only input after the rewrite: scale, the constant the
// offset was multiplied by (0 when the offset was left alone) and the divisor.
TEST(SubPixelTest, RescalesEachCoordinateByTheTable) {
  struct Case {
    int rate;
    int scale;
    int divisor;
    int new_scale;
    int offset_multiplier;  // 0: the offset operand is kept
    int new_divisor;
  };
  const Case cases[] = {
      {4, 1, 1, 1, 4, 4},  // scale below the rate, the rate a multiple of it
      {2, 4, 1, 2, 0, 1},  // the scale a multiple of the rate
      {4, 3, 1, 3, 4, 4},  // the rate not a multiple of the scale
      {4, 2, 1, 1, 2, 2},  // k = 2
      {4, 2, 3, 1, 2, 6},  // the divisor is multiplied by k
      {2, 2, 1, 1, 0, 1},  // equal: scale 1, offset and divisor kept
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("rate " + std::to_string(c.rate) + " scale " + std::to_string(c.scale));
    ParsedProgram p(std::string(kBuffers) + "input.b16 t1 <- __in, x, " + std::to_string(c.scale) + ", 1, " +
                    std::to_string(c.divisor) + ", y, 1, 0, 1, 0;\noutput.b16 __out, x, 1, 0, 1, y, 1, 0, 1, 0 <- t1;\n");
    RunSubPixel(p.get(), c.rate, 1);
    ExpectLinksConsistent(p.get());
    Instruction* input = p.Find("input");
    EXPECT_EQ(input->ReadConstantInput(GRID_X_COORD + GRID_COORD_SCALE), c.new_scale);
    EXPECT_EQ(input->ReadConstantInput(GRID_X_COORD + GRID_COORD_DIVISOR), c.new_divisor);
    Operand* offset = input->Input(GRID_X_COORD + GRID_COORD_OFFSET);
    if (c.offset_multiplier == 0) {
      ASSERT_TRUE(offset->IsConstant());
      EXPECT_EQ(ReadConstant(offset), 1);
    } else {
      Instruction* mul = offset->producer();
      ASSERT_NE(mul, nullptr) << p->ToString();
      EXPECT_EQ(mul->ToString(), "mul.s.b16 " + offset->ToString() + " <- 1, " + std::to_string(c.offset_multiplier));
      EXPECT_EQ(p->Next(mul), input);
    }
    // Factor 1 along y: the y group is untouched.
    EXPECT_EQ(input->ReadConstantInput(GRID_Y_COORD + GRID_COORD_SCALE), 1);
    EXPECT_TRUE(input->Input(GRID_Y_COORD + GRID_COORD_OFFSET)->IsConstant());
    EXPECT_EQ(input->ReadConstantInput(GRID_Y_COORD + GRID_COORD_DIVISOR), 1);
  }
}

TEST(SubPixelTest, PositionsAreDividedOncePerPositionAndKind) {
  ParsedProgram p(std::string(kBuffers) +
                  "add.b16 t1 <- x, y;\n"
                  "add.b16 t2 <- x, lx;\n"
                  "mov.s.b16 st3 <- sx;\n"
                  "add.b16 t4 <- id, ly;\n"
                  "output.b16 __out, x, 1, 0, 1, y, 1, 0, 1, 0 <- t4;\n");
  RunSubPixel(p.get(), 2, 1);
  ExpectLinksConsistent(p.get());
  const std::string text = p->ToString();
  Instruction* first = p.Find("add.b16 t1");
  Instruction* second = p.Find("add.b16 t2");
  Operand* x = first->Input(0);
  ASSERT_NE(x->producer(), nullptr) << text;
  EXPECT_EQ(x->producer()->Opcode(), OPCODE_div);
  EXPECT_EQ(x->producer()->ReadConstantInput(1), 2);
  EXPECT_EQ(second->Input(0), x);  // one div for both uses of x
  // y is still divided, by 1.
  ASSERT_NE(first->Input(1)->producer(), nullptr);
  EXPECT_EQ(first->Input(1)->producer()->ReadConstantInput(1), 1);
  // lx and ly divide along their axes; the scalar position has its own division; id is left alone.
  EXPECT_EQ(second->Input(1)->producer()->ReadConstantInput(1), 2);
  Instruction* scalar = p.Find("mov.s.b16 st3");
  EXPECT_TRUE(scalar->Input(0)->IsScalar());
  EXPECT_EQ(scalar->Input(0)->producer()->ReadConstantInput(1), 2);
  Instruction* last = p.Find("add.b16 t4");
  EXPECT_TRUE(last->Input(0)->IsPosition());
  EXPECT_EQ(last->Input(1)->producer()->ReadConstantInput(1), 1);
  int divs = 0;
  for (const Instruction* inst : p->instructions()) divs += inst->Opcode() == OPCODE_div ? 1 : 0;
  EXPECT_EQ(divs, 5) << text;  // x, y, lx, sx, ly
  // The access keeps its position operands.
  EXPECT_TRUE(p.Find("output")->Input(GRID_X_COORD)->IsPosition());
}

TEST(SubPixelTest, RateProperty) {
  ParsedProgram p("nop.b16;\n");
  EXPECT_EQ(GetSubsampleRate(p.get()), 1);
  p->SetIntegerProperty("__translator_option_subsample_rate", 4);
  EXPECT_EQ(GetSubsampleRate(p.get()), 4);
  ClearSubsampleRate(p.get());
  EXPECT_FALSE(p->properties().HasIntegerProperty("__translator_option_subsample_rate"));
  ClearSubsampleRate(p.get());
  for (const int bad : {0, -2}) {
    p->SetIntegerProperty("__translator_option_subsample_rate", bad);
    EXPECT_DEATH(GetSubsampleRate(p.get()),
                 "Check failed: subsample_factor > 0 subsample_rate can only be positve!");
  }
}

TEST(SubPixelTest, Refusals) {
  const std::string kernel = std::string(kBuffers) + "input.b16 t1 <- __in, x, 3, 0, 1, y, 1, 0, 1, 0;\n";
  {
    ParsedProgram p(kernel);
    EXPECT_DEATH(RunSubPixel(p.get(), 2, 2), "Check failed: scale % factor == 0 ");
  }
  ParsedProgram p(std::string(kBuffers) + "add.b16 t1 <- x, y;\n");
  EXPECT_DEATH(RunSubPixel(p.get(), 0, 2), "Check failed: threads_per_pixel_.x >= 1 && threads_per_pixel_.y >= 1 ");
  EXPECT_DEATH(RunSubPixel(p.get(), 1, 1), "Check failed: threads_per_pixel_.x >= 2 \\|\\| threads_per_pixel_.y >= 2 ");
  p->SetIntegerProperty("__option_traversal_loops", 1);
  EXPECT_DEATH(RunSubPixel(p.get(), 2, 2),
               "Check failed: !program_->IsOptionSet\\(representation::kOptionTraversalLoops\\) ");
}

}  // namespace
}  // namespace translation
