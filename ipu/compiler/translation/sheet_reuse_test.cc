// Sheet reuse: loads carried from one iteration of an x loop to the next, the reuse limit, the
// loops and candidates left alone, and the refusal of a step that is not constant.
#include "ipu/compiler/translation/sheet_reuse.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ipu/compiler/representation/ir_test_util.h"
#include "ipu/compiler/representation/isa_enums.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/translation/block_util.h"
#include "ipu/compiler/translation/loop_util.h"
#include "ipu/compiler/memory_translation/translate_io_instructions.h"
#include "ipu/compiler/translation/testing/pass_test_util.h"
#include "ipu/compiler/translation/traversal_code_insertion.h"
#include "ipu/compiler/translation/translator_util.h"

namespace translation {
namespace {

using ::ir_testing::FatalTextTest;
using testing::ParseTestProgram;
using testing::ProgramPtr;

constexpr char kFile[] = "sheet_reuse.cc";

constexpr char kBuffer[] =
    ".buffer __in IN[0].b16 1/1:1/1 [-1..1][-1..1][0..0][0..4294967295][0..4294967295] -1 -1 16\n";

// A sheet load of __in at (x, y) into `reg` through its stall.
std::string Load(const std::string& x, const std::string& y, int n, const std::string& kind = "sheet") {
  const std::string loaded = kind + std::to_string(100 + n);
  return "ldsheet.b16 interlock" + std::to_string(n) + ", " + loaded + " <- __in, " + x + ", " + y +
         ", 0, spt, spf, spf, spf, 0, 0, 16, 20, 0, 0;\n" + "stall.b16 " + kind + std::to_string(200 + n) +
         " <- interlock" + std::to_string(n) + ", " + loaded + ";\n";
}

// An x loop (counter `counter`, step `step`) around `body`.
std::string Loop(const std::string& body, const std::string& counter = "sx", const std::string& step = "1") {
  return std::string("[k]\n!visa\n") + kBuffer + "mov.b16 st1 <- 0;\nloop.b16 handle1, " + counter +
         ", null, null <- null, st1, 64, " + step + ";\n" + body + "endloop.b16 null, st4, null, null <- handle1, " +
         counter + ", 64, " + step + ";\n";
}

struct Census {
  int before = 0;  // ldsheets before the loop
  int inside = 0;  // ldsheets inside it
  int shifts = 0;  // shifts inside it
};

// Counts inside and before the x loop (the loop counting in the x position).
Census Count(const Program& program) {
  Census census;
  const Instruction* x_loop_end = nullptr;
  bool in_loop = false;
  for (const Instruction* inst : program.instructions()) {
    if (inst->Opcode() == OPCODE_loop && inst->Output(1)->IsPosition() && inst->Output(1)->Index() == 0) {
      in_loop = true;
      x_loop_end = GetBlockEnd(inst);
    }
    if (inst == x_loop_end) in_loop = false;
    if (inst->Opcode() == OPCODE_ldsheet) ++(in_loop ? census.inside : census.before);
    if (inst->Opcode() == OPCODE_shift && in_loop) ++census.shifts;
  }
  return census;
}

class SheetReuseTest : public FatalTextTest {
 protected:
  void Run(Program* program) {
    SheetReuse pass(description_, program);
    pass.Translate();
    VerifyProgram(program, false);
  }

  // Runs the program over a width x 32 image on the core with and without sheet reuse, which must
  // leave one load in the x loop and one before it.
  void ExpectTheSameImage(Program* program, int64_t width);

  StencilProcessorDescription description_ = testing::DefaultStencilProcessorDescription();
};

TEST_F(SheetReuseTest, TheSheetOfOneIterationServesTheNext) {
  // Offsets 0 and -1 in a loop of step 1: the load at -1 reads what the load at 0 read the
  // iteration before.
  ProgramPtr program = ParseTestProgram(Loop("add.b16 st5 <- sx, -1;\n" + Load("sx", "sy", 1) + Load("st5", "sy", 2) +
                                             "add.b16 t1 <- sheet201, sheet202;\n"));
  Run(program.get());
  const Census census = Count(*program);
  EXPECT_EQ(census.before, 1);
  EXPECT_EQ(census.inside, 1);
  EXPECT_EQ(census.shifts, 1);

  Instruction* loop = nullptr;
  for (Instruction* inst : program->instructions()) {
    if (inst->Opcode() == OPCODE_loop) loop = inst;
  }
  ASSERT_NE(loop, nullptr);
  Instruction* endloop = GetBlockEnd(loop);
  // The prologue loads at the loop's start minus one, into the loop's new import.
  const Instruction* prologue_stall = program->Previous(loop);
  ASSERT_EQ(prologue_stall->Opcode(), OPCODE_stall);
  const Instruction* prologue = prologue_stall->Input(0)->producer();
  EXPECT_EQ(prologue->Input(1)->producer()->ToString(), "add.b16 " + prologue->Input(1)->ToString() + " <- st1, -1");
  ASSERT_EQ(loop->Inputs().size(), 5u);
  EXPECT_EQ(loop->Input(4), prologue_stall->Output(0));
  // The sum reads the carried register, which the loop now defines.
  const Operand* carried = loop->Output(4);
  EXPECT_EQ(carried->ToString(), "sheet202");
  // The shift before the endloop hands the sheet of offset 0 to the next iteration, unshifted
  // (neither load shifts), after the sum has read the carried one.
  const Instruction* shift = program->Previous(endloop);
  ASSERT_EQ(shift->Opcode(), OPCODE_shift);
  EXPECT_EQ(shift->Input(0)->ToString(), "sheet201");
  EXPECT_EQ(ReadConstant(shift->Input(1)), 0);
  EXPECT_EQ(ReadConstant(shift->Input(2)), 0);
  EXPECT_EQ(endloop->Input(4), shift->Output(0));
  bool waits_for_the_sum = false;
  for (const Operand* input : shift->Inputs()) {
    waits_for_the_sum |= !input->IsData() && input->producer() != nullptr && input->producer()->Opcode() == OPCODE_add;
  }
  EXPECT_TRUE(waits_for_the_sum);
}

TEST_F(SheetReuseTest, AStoredSheetIsCarriedToTheLoadOfTheNextIteration) {
  // With stores taken in, the sheet stored at x is what the load at x - 1 reads one iteration on:
  // the loop starts from a def and carries the stored register.
  ProgramPtr program = ParseTestProgram(
      Loop("add.b16 st5 <- sx, -1;\n" + Load("st5", "sy", 2) +
           "mmov.b16 spill3 <- sheet202;\n"
           "stsheet.b16 interlock9 <- __in, sx, sy, 0, spt, spf, spf, spf, 0, 0, 16, 16, 0, 0, spill3;\n"
           "stall.b16 <- interlock9, spill3;\n"));
  SheetReuse pass(description_, program.get());
  pass.include_stores_ = true;
  pass.Translate();
  VerifyProgram(program.get(), false);
  EXPECT_EQ(Count(*program).before + Count(*program).inside, 0);
  int defs = 0;
  for (const Instruction* inst : program->instructions()) defs += inst->Opcode() == OPCODE_def;
  EXPECT_EQ(defs, 1);
  Instruction* loop = FindTraversalLoop(program.get(), 0);
  ASSERT_NE(loop, nullptr);
  EXPECT_EQ(loop->Output(4)->ToString(), "sheet202");
  EXPECT_EQ(loop->Input(4)->producer()->Opcode(), OPCODE_def);
  // The spill register moves into a shift register, which the shift hands on.
  const Instruction* shift = program->Previous(GetBlockEnd(loop));
  ASSERT_EQ(shift->Opcode(), OPCODE_shift);
  EXPECT_EQ(shift->Input(0)->producer()->Input(0)->ToString(), "spill3");
}

TEST_F(SheetReuseTest, TheCarriedShiftIsTheDifferenceOfTheLoadsShiftsModuloTheSheet) {
  auto load = [](int x, int y) {
    return "ldsheet.b16 interlock1, sheet1 <- __in, sx, sy, 0, spt, spf, spf, spf, 0, 0, 16, 20, " +
           std::to_string(x) + ", " + std::to_string(y) + ";\n";
  };
  const struct {
    int a, b, c, d;
    std::pair<int64_t, int64_t> shift;
  } cases[] = {
      {0, 0, 0, 0, {0, 0}}, {2, 1, 0, 0, {2, 1}}, {2, 1, 5, 0, {17, 1}}, {0, 0, 1, 3, {19, 17}},
  };
  for (const auto& c : cases) {
    ProgramPtr producer = ParseTestProgram(std::string("[k]\n!visa\n") + kBuffer + load(c.a, c.b));
    ProgramPtr consumer = ParseTestProgram(std::string("[k]\n!visa\n") + kBuffer + load(c.c, c.d));
    SheetReuse pass(description_, producer.get());
    EXPECT_EQ(pass.GetCarriedShift(producer->front(), consumer->front()), c.shift);
    if (c.a == 0 && c.b == 0) {
      EXPECT_EQ(pass.GetCarriedShift(nullptr, consumer->front()), c.shift);
    }
  }
}

TEST_F(SheetReuseTest, TheLimitKeepsTheLoadsOfTheLaterKeys) {
  // 17 rows of pairs: the first 16 in key order (rows 0 to 15) are carried, row 16 keeps its load.
  std::string body = "add.b16 st5 <- sx, -1;\n";
  for (int row = 0; row < 17; ++row) {
    const std::string y = "st" + std::to_string(10 + row);
    body += "add.b16 " + y + " <- sy, " + std::to_string(row) + ";\n" + Load("sx", y, 2 * row) +
            Load("st5", y, 2 * row + 1) + "add.b16 t" + std::to_string(row + 1) + " <- sheet" +
            std::to_string(200 + 2 * row) + ", sheet" + std::to_string(201 + 2 * row) + ";\n";
  }
  ProgramPtr program = ParseTestProgram(Loop(body));
  Run(program.get());
  const Census census = Count(*program);
  EXPECT_EQ(census.before, 16);
  EXPECT_EQ(census.inside, 18);
  // Row 16 still loads at -1 inside the loop.
  bool row16_at_minus_one = false;
  for (const Instruction* inst : program->instructions()) {
    if (inst->Opcode() == OPCODE_ldsheet && inst->block_head() != nullptr &&
        inst->Input(1)->ToString() == "st5" && inst->Input(2)->ToString() == "st26") {
      row16_at_minus_one = true;
    }
  }
  EXPECT_TRUE(row16_at_minus_one);
}

TEST_F(SheetReuseTest, LoopsAndCandidatesLeftAlone) {
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"a loop over y", Loop("add.b16 st5 <- sy, -1;\n" + Load("sx", "sy", 1) + Load("sx", "st5", 2) +
                                 "add.b16 t1 <- sheet201, sheet202;\n",
                             "sy")},
      {"scalar sheets", Loop("add.b16 st5 <- sx, -1;\n" + Load("sx", "sy", 1, "st") + Load("st5", "sy", 2, "st") +
                             "add.b16 st3 <- st201, st202;\n")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ProgramPtr program = ParseTestProgram(c.text);
    const std::string before = program->ToString();
    Run(program.get());
    EXPECT_EQ(program->ToString(), before);
  }
}

TEST_F(SheetReuseTest, AStepThatIsNotConstantIsRefused) {
  ProgramPtr program = ParseTestProgram(Loop("add.b16 st5 <- sx, -1;\n" + Load("sx", "sy", 1) + Load("st5", "sy", 2) +
                                                 "add.b16 t1 <- sheet201, sheet202;\n",
                                             "sx", "st9"));
  SheetReuse pass(description_, program.get());
  EXPECT_FATAL(pass.Translate(), kFile, "Check failed: loop->Input(LOOP_INPUT_STEP)->IsConstant() ");
}

// The image in the line buffer of __in, and the range symbols of a traversal over width x height.
testing::CoreInputRow Image(int64_t width, int64_t height) {
  testing::CoreInputRow row;
  for (int64_t y = -4; y < height + 40; ++y) {
    for (int64_t x = -4; x < width + 40; ++x) row.pixels.push_back({0, 0, x, y, (x * 7 + y * 13 + 3) & 0x3ff});
  }
  return row;
}

void AddRangeSymbols(Program* program, int64_t width, int64_t height) {
  for (const auto& [name, value] : {std::make_pair("__k.start.0", int64_t{0}), std::make_pair("__k.end.0", width),
                                    std::make_pair("__k.start.1", int64_t{0}), std::make_pair("__k.end.1", height)}) {
    program->AddSymbol(name, value, false);
  }
}

constexpr char kOutBuffer[] =
    ".buffer __out OUT[1].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n";

void SheetReuseTest::ExpectTheSameImage(Program* program, int64_t width) {
  AddRangeSymbols(program, width, 32);
  EXPECT_TRUE(testing::ExpectSameResults(
      description_, program,
      [&](Program* p) {
        Run(p);
        EXPECT_EQ(Count(*p).before, 1);
        EXPECT_EQ(Count(*p).inside, 1);
      },
      {Image(width, 32)}, {}));
}

// Kernels with their traversal loops write the same image on the core with the loads carried
// from iteration to iteration as with every load made.
TEST_F(SheetReuseTest, CarriedSheetsWriteTheSameImage) {
  // Loads at x and x - step, for steps 1 and 2 and several widths.
  for (const auto& [step, width] : {std::make_pair(1, 16), std::make_pair(1, 21), std::make_pair(2, 16),
                                    std::make_pair(2, 34)}) {
    SCOPED_TRACE("step " + std::to_string(step) + ", width " + std::to_string(width));
    ProgramPtr program = ParseTestProgram(
        std::string("[k]\n!visa\n") + kBuffer + kOutBuffer + "add.s.b16 st5 <- sx, " + std::to_string(-step) + ";\n" +
        Load("sx", "sy", 1) + Load("st5", "sy", 2) +
        "sub.b16 t1 <- sheet201, sheet202;\nmmov.b16 spill3 <- t1;\n"
        "stsheet.b16 interlock9 <- __out, sx, sy, 0, spt, spf, spf, spf, 0, 0, 16, 16, 0, 0, spill3;\n"
        "stall.b16 <- interlock9, spill3;\n");
    program->traversal_method().stride_x = step;
    program->traversal_method().stride_y = 16;
    testing::RunPass<TraversalCodeInsertion>(program.get());
    ExpectTheSameImage(program.get(), width);
  }
  // A vISA kernel through the I/O translation: its assembled sheets come from the grid at x and
  // x + 16, so with a stride of 16 the right-hand sheet of one iteration is the left-hand sheet of
  // the next.
  for (const int width : {32, 40, 64}) {
    SCOPED_TRACE("translated, width " + std::to_string(width));
    ProgramPtr program = ParseTestProgram(
        std::string("[k]\n!visa\n") + kBuffer + kOutBuffer +
        "input.b16 t1 <- __in, x, 1, -1, 1, y, 1, 0, 1, 0;\ninput.b16 t2 <- __in, x, 1, 1, 1, y, 1, 1, 1, 0;\n"
        "sub.b16 t3 <- t1, t2;\noutput.b16 __out, x, 1, 0, 1, y, 1, 0, 1, 0 <- t3;\n");
    program->traversal_method().stride_x = 16;
    program->traversal_method().stride_y = 16;
    testing::RunPass<TraversalCodeInsertion>(program.get());
    TranslatorOptions options;
    options.reuse_sheets_ = true;
    testing::RunPass<TranslateInputOutputInstructions>(program.get(), description_, options);
    ASSERT_EQ(Count(*program).inside, 2);
    ExpectTheSameImage(program.get(), width);
  }
}

}  // namespace
}  // namespace translation
