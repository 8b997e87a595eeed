// Traversal code insertion: the loop nest around the body, the preamble that runs once before it,
// the first-position test, and the programs it refuses.
#include "ipu/compiler/translation/traversal_code_insertion.h"

#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "gtest/gtest.h"
#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/ir_test_util.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/translation/block_util.h"
#include "ipu/compiler/translation/loop_util.h"
#include "ipu/compiler/translation/testing/pass_test_util.h"
#include "ipu/compiler/translation/translator_util.h"
#include "platform/ipu_core/stencil_core.h"

namespace translation {
namespace {

using testing::ParseTestProgram;
using testing::ProgramPtr;

// The program name k is what puts the prefix "__k." on the range symbols that the tests look up.
constexpr char kBody[] = "[k]\n!visa\nadd.b16 st1 <- sx, sy;\nmov.b16 st2 <- st1;\n";

// Lists opcodes in program order. Nesting does not show in the result, so tests that care about it
// compare block heads as well.
std::vector<int> Opcodes(const Program& program) {
  std::vector<int> opcodes;
  for (const Instruction* inst : program.instructions()) opcodes.push_back(inst->Opcode());
  return opcodes;
}

// Puts the program's first instruction into a preamble block in front of the rest.
Instruction* MakePreamble(Program* program) {
  // The program needs a second instruction if the pass is to run on it, because the pass stops
  // when nothing follows the preamble.
  Instruction* first = program->front();
  Instruction* if_block = InsertIf(first, new SymbolOperand("__preamble"));
  Instruction* endif = GetBlockEnd(if_block);
  // The new block is still empty and stands in front of the instruction; moving the instruction
  // ahead of the endif puts it inside.
  program->MoveBefore(endif, first);
  // Block membership is recorded on the instruction, so a move alone would leave it at the top
  // level.
  first->set_block_head(if_block);
  return if_block;
}

TEST(TraversalCodeInsertionTest, WrapsTheBodyInTheLoopNest) {
  ProgramPtr program = ParseTestProgram(kBody);
  // The two strides differ, so a pass that swapped the dimensions would give the wrong step values
  // below.
  program->traversal_method().stride_x = 16;
  program->traversal_method().stride_y = 8;
  testing::RunPass<TraversalCodeInsertion>(program.get());

  EXPECT_EQ(program->properties().GetIntegerProperty("__option_traversal_loops"), 1);
  // The first four opcodes belong to the y loop and the next four to the x loop. The kernel's own
  // add and mov follow, then the endloop of x and that of y.
  EXPECT_EQ(Opcodes(*program), (std::vector<int>{OPCODE_mov, OPCODE_loop, OPCODE_sub, OPCODE_min, OPCODE_mov,
                                                 OPCODE_loop, OPCODE_sub, OPCODE_min, OPCODE_add, OPCODE_mov,
                                                 OPCODE_endloop, OPCODE_endloop}));
  Instruction* y_loop = FindTraversalLoop(program.get(), 1);
  Instruction* x_loop = FindTraversalLoop(program.get(), 0);
  ASSERT_NE(y_loop, nullptr);
  ASSERT_NE(x_loop, nullptr);
  // Second in the program, right behind the mov that sets its counter.
  EXPECT_EQ(y_loop, program->Next(program->front()));
  // The x loop was built first at the top level and got this head when the y loop was wrapped
  // around it.
  EXPECT_EQ(x_loop->block_head(), y_loop);
  EXPECT_EQ(y_loop->block_head(), nullptr);
  for (const auto& [loop, d, stride] : {std::make_tuple(x_loop, 0, 16), std::make_tuple(y_loop, 1, 8)}) {
    SCOPED_TRACE(d);
    const std::string base = "__k.";
    // Compares operand identity, not just the printed name: the loop must drive the position
    // operand that the program hands out.
    EXPECT_EQ(loop->Output(1), program->GetScalarPositionOperand(d));
    EXPECT_EQ(GetLoopStart(loop)->ToString(), base + "start." + std::to_string(d));
    EXPECT_EQ(loop->Input(2)->ToString(), base + "end." + std::to_string(d));
    EXPECT_EQ(loop->Input(3)->ToString(), base + "step." + std::to_string(d));
    // The step is declared with the stride; start and end come from outside.
    EXPECT_EQ(program->LookupSymbol(base + "step." + std::to_string(d)), stride);
    EXPECT_FALSE(program->IsLateBoundSymbol(base + "step." + std::to_string(d)));
    EXPECT_FALSE(program->HasSymbol(base + "start." + std::to_string(d)));
    // The loop's start is a signed 16-bit mov of the start symbol into the loop variable.
    const Instruction* mov = program->Previous(loop);
    EXPECT_EQ(mov->Opcode(), OPCODE_mov);
    // The mov's output and the loop's input are one operand, which is how the start value reaches
    // the loop.
    EXPECT_EQ(mov->Output(0), loop->Input(1));
    EXPECT_TRUE(mov->Output(0)->IsPosition());
    EXPECT_TRUE(loop->modifiers().is_signed());
    EXPECT_EQ(loop->modifiers().width(), 16);
    // The extent of the step: min(end - counter, step).
    const Instruction* sub = program->Next(loop);
    const Instruction* min = program->Next(sub);
    EXPECT_EQ(sub->Input(0), loop->Input(2));
    EXPECT_EQ(sub->Input(1), loop->Output(1));
    EXPECT_EQ(min->Input(0), sub->Output(0));
    EXPECT_EQ(min->Input(1), loop->Input(3));
    EXPECT_EQ(sub->block_head(), loop);
    // The extent is computed without the signed modifier, unlike the mov, loop and endloop around
    // it.
    EXPECT_FALSE(sub->modifiers().is_signed());
    Instruction* endloop = GetBlockEnd(loop);
    EXPECT_EQ(endloop->block_head(), loop);
    EXPECT_TRUE(endloop->modifiers().is_signed());
  }
  // The kernel's last instruction still belongs to the x loop, so the second wrap did not pull it
  // up into the y loop.
  EXPECT_EQ(program->Previous(GetBlockEnd(x_loop))->block_head(), x_loop);
  EXPECT_EQ(program->back(), GetBlockEnd(y_loop));
}

TEST(TraversalCodeInsertionTest, PreambleAlwaysRunsBeforeTheLoopsAndOrdersNothing) {
  // The first mov becomes the preamble and the add the loop body. They share no register, so the
  // dependency inserted below is what links them.
  ProgramPtr program = ParseTestProgram("[k]\n!visa\nmov.b16 st5 <- 9;\nadd.b16 st1 <- sx, 1;\n");
  Instruction* setup = program->front();
  Instruction* body = program->Next(setup);
  Instruction* preamble = MakePreamble(program.get());
  UpdateInstructionPositions(program.get());
  InsertGenericDependency(setup, body);  // exported through the preamble's endif
  // Two data inputs, sx and 1, plus the dependency.
  ASSERT_EQ(body->Inputs().size(), 3u);
  Instruction* endif = GetBlockEnd(preamble);
  // The pass starts cutting at output 2, so without a third output the final check of this test
  // would pass without looking at anything.
  ASSERT_GT(endif->Outputs().size(), 2u);

  testing::RunPass<TraversalCodeInsertion>(program.get());
  EXPECT_EQ(program->front(), preamble);
  EXPECT_EQ(preamble->Input(1)->ToString(), program->GetScalarPredicateConstantOperand(1)->ToString());
  // One constant operand serves both ends of the block, hence the pointer comparison.
  EXPECT_EQ(endif->Input(1), preamble->Input(1));
  // The loops start after the preamble.
  EXPECT_EQ(program->Next(program->Next(endif)), FindTraversalLoop(program.get(), 1));
  EXPECT_EQ(setup->block_head(), preamble);
  // The body's dependency on the preamble is cut.
  int dependencies = 0;
  // Counting shows that the dependency input is still there and was replaced by a null one, not
  // dropped.
  for (const Operand* input : body->Inputs()) {
    if (input->Type() != OPERAND_TYPE_DEPENDENCY) continue;
    ++dependencies;
    EXPECT_EQ(input->DependencyType(), OPERAND_DEPENDENCY_Null);
  }
  EXPECT_EQ(dependencies, 1);
  for (size_t i = 2; i < endif->Outputs().size(); ++i) EXPECT_TRUE(endif->Output(i)->consumers().empty());
}

TEST(TraversalCodeInsertionTest, FirstPositionTestBecomesAComparisonWithTheLoopStart) {
  // The constant 1 selects y, and the sel gives the predicate a consumer that has to survive the
  // rewrite.
  ProgramPtr program = ParseTestProgram("[k]\n!visa\nis_first_xy.b16 sp1 <- 1;\nsel.b16 st3 <- sp1, sx, sy;\n");
  testing::RunPass<TraversalCodeInsertion>(program.get());
  Instruction* seq = nullptr;
  for (Instruction* inst : program->instructions()) {
    EXPECT_NE(inst->Opcode(), OPCODE_is_first_xy);
    if (inst->Opcode() == OPCODE_seq) seq = inst;
  }
  ASSERT_NE(seq, nullptr);
  EXPECT_EQ(seq->Input(0)->ToString(), "sy");
  EXPECT_EQ(seq->Input(1), GetLoopStart(FindTraversalLoop(program.get(), 1)));
  // The name sp1 is that of the removed test's output, which the seq has taken over.
  EXPECT_EQ(seq->Output(0)->ToString(), "sp1");
  // The sel directly follows and reads the same operand, though the pass never edits it.
  EXPECT_EQ(program->Next(seq)->Input(0), seq->Output(0));
  EXPECT_TRUE(seq->modifiers().is_signed());
  // The comparison stands where the test stood, in the innermost loop, so it is evaluated at every
  // x step even though it looks at y.
  EXPECT_EQ(seq->block_head(), FindTraversalLoop(program.get(), 0));
}

TEST(TraversalCodeInsertionTest, OtherTraversalMethodsGetThePropertyButNoLoops) {
  ProgramPtr program = ParseTestProgram(kBody);
  // A value other than FIXED_RASTER_SCAN is enough to skip the loops. The kernel has no
  // first-position test, which would stop the pass when it finds no loop.
  program->traversal_method().type = TraversalMethod::FIXED_RASTER_SCAN + 1;
  testing::RunPass<TraversalCodeInsertion>(program.get());
  EXPECT_EQ(program->properties().GetIntegerProperty("__option_traversal_loops"), 1);
  EXPECT_EQ(Opcodes(*program), (std::vector<int>{OPCODE_add, OPCODE_mov}));
}

// A kernel that loads its sheet at the current position, adds the right neighbour and stores.
constexpr char kSheetKernel[] =
    "[k]\n!visa\n"
    ".buffer __in IN[0].b16 1/1:1/1 [0..1][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n"
    ".buffer __out OUT[1].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n"
    "ldsheet.b16 interlock1, sheet1 <- __in, sx, sy, 0, spt, spf, spf, spf, 0, 0, 20, 16, 0, 0;\n"
    "stall.b16 sheet2 <- interlock1, sheet1;\n"
    "shift.b16 s3 <- sheet2, 1, 0;\n"
    "add.b16 t4 <- s3, sheet2;\n"
    "mmov.b16 spill5 <- t4;\n"
    "stsheet.b16 interlock2 <- __out, sx, sy, 0, spt, spf, spf, spf, 0, 0, 16, 16, 0, 0, spill5;\n"
    "stall.b16 <- interlock2, spill5;\n";

// The output pixels of a run.
std::map<platform::LineBufferStore::PixelKey, int64_t> OutputPixels(platform::StencilCore& core) {
  std::map<platform::LineBufferStore::PixelKey, int64_t> pixels;
  for (const auto& [key, value] : core.line_buffers().pixels()) {
    // The first field of the key tells the buffers apart: 1 is OUT[1], and the input pixels of
    // IN[0] are left out.
    if (std::get<0>(key) == 1) pixels[key] = value;
  }
  return pixels;
}

// The kernel with its traversal loops, run once over the image, writes what the kernel writes run
// once at every position of the traversal: the loops' counters move the core's origin.
TEST(TraversalCodeInsertionTest, TheLoopsWalkTheImageOnTheCore) {
  const StencilProcessorDescription description = testing::DefaultStencilProcessorDescription();
  // The first image takes two steps in x and one in y. The second takes three in each direction,
  // and its width of 40 is no multiple of 16, so the last x step starts at 32 and reaches past the
  // edge.
  for (const auto& [width, height, stride_y] : {std::make_tuple(32, 16, 16), std::make_tuple(40, 24, 8)}) {
    SCOPED_TRACE(std::to_string(width) + " x " + std::to_string(height));
    testing::CoreInputRow image;
    for (int64_t y = -4; y < height + 24; ++y) {
      // The margin gives steps that reach past the image something to read. Values depend on both
      // coordinates: (3, 2) holds 15 + 22 = 37 and its right neighbour 42, so the kernel writes 79
      // there. The mask keeps negative positions in range, as (-1, 0) gives 251.
      for (int64_t x = -4; x < width + 24; ++x) image.pixels.push_back({0, 0, x, y, (x * 5 + y * 11) & 0xff});
    }
    ProgramPtr body = ParseTestProgram(kSheetKernel);
    std::map<platform::LineBufferStore::PixelKey, int64_t> expected;
    int runs = 0;
    // The reference visits positions in the order of the loop nest, y outside and x inside.
    for (int64_t y = 0; y < height; y += stride_y) {
      for (int64_t x = 0; x < width; x += 16) {
        testing::CoreInputRow row = image;
        row.origin_x = x;
        row.origin_y = y;
        std::unique_ptr<platform::StencilCore> core = testing::RunOnStencilCore(description, *body, {row},
                                                                                testing::RowLayout::kOneRowPerRun);
        ASSERT_NE(core, nullptr);
        // A pixel written by several runs keeps the last value, just as a later loop step
        // overwrites an earlier one.
        for (const auto& [key, value] : OutputPixels(*core)) expected[key] = value;
        ++runs;
      }
    }
    // The two cases make 2 and 9 runs. With a single run the comparison would not show that the
    // loops advance.
    ASSERT_GE(runs, 2);

    // Parsed afresh because the pass changes the program in place, while the reference runs need
    // the kernel without loops.
    ProgramPtr program = ParseTestProgram(kSheetKernel);
    program->traversal_method().stride_x = 16;
    program->traversal_method().stride_y = stride_y;
    testing::RunPass<TraversalCodeInsertion>(program.get());
    // The pass has already declared the steps, so the bounds are what remains to be set. The end
    // is exclusive: a width of 32 gives steps at 0 and 16.
    for (const auto& [name, value] : {std::make_pair("__k.start.0", 0), std::make_pair("__k.end.0", width),
                                      std::make_pair("__k.start.1", 0), std::make_pair("__k.end.1", height)}) {
      program->AddSymbol(name, value, false);
    }
    std::unique_ptr<platform::StencilCore> core = testing::RunOnStencilCore(description, *program, {image},
                                                                            testing::RowLayout::kOneRowPerRun);
    ASSERT_NE(core, nullptr);
    // Map equality covers the keys too, so a pixel that the loops write in excess or leave out
    // fails as well as a wrong value.
    EXPECT_EQ(OutputPixels(*core), expected);
    // The counter comes to rest at the width rounded up to a multiple of 16: 32 stays 32, and 40
    // gives 40 - 8 + 16 = 48.
    EXPECT_EQ(core->GetOrigin(0), width - width % 16 + (width % 16 != 0 ? 16 : 0));
  }
}

class TraversalCodeInsertionDeathTest : public ir_testing::FatalTextTest {};

TEST_F(TraversalCodeInsertionDeathTest, Refusals) {
  // The expected text repeats the condition of the CHECK, so renaming last_inst in the pass means
  // changing it here as well.
  EXPECT_FATAL(
      {
        ProgramPtr program = ParseTestProgram("[k]\n!visa\nadd.b16 st1 <- sx, sy;\nterminate.b16;\n");
        TraversalCodeInsertion(program.get()).Translate();
      },
      "traversal_code_insertion.cc", "Check failed: OPCODE_terminate != last_inst->Opcode() ");
  // The mov is wrapped in a preamble, then the add is moved to the front at the top level, so the
  // preamble is found but is not the first instruction.
  EXPECT_FATAL(
      {
        ProgramPtr program = ParseTestProgram("[k]\n!visa\nmov.b16 st5 <- 9;\nadd.b16 st1 <- sx, 1;\n");
        MakePreamble(program.get());
        program->MoveBefore(program->front(), program->back());
        program->front()->set_block_head(nullptr);
        TraversalCodeInsertion(program.get()).Translate();
      },
      "traversal_code_insertion.cc",
      "Check failed: preamble_if == program_->front() Instructions before preamble block aren't expected/supported");
}

}  // namespace
}  // namespace translation
