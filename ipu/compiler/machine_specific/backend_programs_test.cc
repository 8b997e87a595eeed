// Whole programs through the back-end passes in their phase order (interlock scheduling, fusion,
// bundling, VLIW packing), run on the stencil core against the program before them.
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ipu/compiler/machine_specific/vliw_scheduler.h"
#include "ipu/compiler/representation/very_large_instruction_word.h"
#include "ipu/compiler/translation/instruction_bundling.h"
#include "ipu/compiler/translation/instruction_scheduler.h"
#include "ipu/compiler/translation/testing/pass_test_util.h"

namespace translation {
namespace {

using testing::ParseTestProgram;
using testing::ProgramPtr;

// The plane and row ranges are all [0..0], so Explore's ldsheet runs against a buffer whose reads
// carry no stencil offset.
constexpr char kBuffer[] =
    ".buffer __a IN[0].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n";

// Builds one input row: st20 = 7, st21 = -3, t20 = 11, and a 28 x 28 grid with x and y from -4 to
// 23. At one position the two value sets differ by 100: (2, 3) holds 23 in input memory and 123 as
// a pixel, so a mix-up of the two shows in the results.
std::vector<testing::CoreInputRow> InputRows() {
  std::vector<testing::CoreInputRow> rows(1);
  rows[0].registers = {{"st20", 7}, {"st21", -3}, {"t20", 11}};
  for (int x = -4; x < 24; ++x) {
    for (int y = -4; y < 24; ++y) {
      rows[0].input_memory.push_back({0, x, y, 10 * x + y});
      rows[0].pixels.push_back({0, 0, x, y, 100 + 10 * x + y});
    }
  }
  return rows;
}

// The order matters: fusion and bundling work on single scheduled instructions, and packing comes
// last because it gathers them into words.
void RunBackEnd(Program* program, const TranslatorOptions& options) {
  const StencilProcessorDescription description = testing::DefaultStencilProcessorDescription();
  ScheduleProgram(description, options, program);
  InstructionFusion(program).Translate();
  InstructionBundling(program, options).Translate();
  VliwifyProgram(description, options, program);
  // A program of words reads back as a physical program.
  program->set_type(1);
}

// The signed compare of 7 with -3 is false, which makes this the case where the guarded add should
// have no effect. The scalar add after the endif gives st7 = 4 either way.
TEST(BackEndProgramsTest, ExploreIf) {
  const std::string text =
      "slt.s.b16 sp9 <- st20, st21;\n"
      "if.b16 handle4, null <- null, sp9;\n"
      "  add.b16 t7 <- t20, 1;\n"
      "endif.b16 null, null <- handle4, sp9;\n"
      "add.s.b16 st7 <- st20, st21;\n";
  ProgramPtr program = ParseTestProgram(text);
  testing::EquivalenceOptions eq;
  // t7 is written only inside the if and st7 only after it, so the pair covers both the guarded
  // and the unguarded code.
  eq.result_registers = {"st7", "t7"};
  TranslatorOptions options;
  EXPECT_TRUE(testing::ExpectSameResults(testing::DefaultStencilProcessorDescription(), program.get(),
                                         [&](Program* p) { RunBackEnd(p, options); }, InputRows(), eq));
  std::cout << program->ToString() << std::endl;
}

// The loop counts st2 from 0 in steps of 1 up to 3 and carries t1 through to t5. Outside it, st7 =
// 7 + -3 = 4 and st8 = 4 * 7 = 28.
TEST(BackEndProgramsTest, Explore) {
  const std::string text = std::string(kBuffer) +
      "mov.b16 t0 <- 0;\n"
      "mov.b16 st1 <- 0;\n"
      "loop.b16 handle2, st2, null, null, t1 <- null, st1, 3, 1, t0;\n"
      "  ldsheet.b16 interlock1, t3 <- 0, st2, 0, 0, 1, 0, 0, 0, 0, 0, 16, 16, 0, 0;\n"
      "  stall.b16 <- interlock1, t3;\n"
      "  add.b16 t8 <- t20, st2;\n"
      "  sub.b16 t9 <- t8, 2;\n"
      "  add.b16 t4 <- t1, t3;\n"
      "  max.b16 t10 <- t4, t9;\n"
      "endloop.b16 null, st1, null, null, t5 <- handle2, st2, 3, 1, t10;\n"
      "add.b16 t6 <- t5, 1;\n"
      "add.s.b16 st7 <- st20, st21;\n"
      "mul.s.b16 st8 <- st7, st20;\n";
  ProgramPtr program = ParseTestProgram(text);
  testing::EquivalenceOptions eq;
  eq.result_registers = {"t5", "t6", "st7", "st8"};
  // The loop body loads through ldsheet and stalls on its interlock, so the comparison also has to
  // take in line-buffer transfers.
  eq.line_buffer_transfers = true;
  TranslatorOptions options;
  options.hide_memory_latency_ = 1;
  EXPECT_TRUE(testing::ExpectSameResults(testing::DefaultStencilProcessorDescription(), program.get(),
                                         [&](Program* p) { RunBackEnd(p, options); }, InputRows(), eq));
  std::cout << program->ToString() << std::endl;
}

}  // namespace
}  // namespace translation
