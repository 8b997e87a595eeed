// Shift optimisation: chaining of the shifts of one value, distances modulo the periods, and the
// folding of the common distance of a loaded sheet's shifts into the load.
#include <iterator>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ipu/compiler/representation/ir_test_util.h"
#include "ipu/compiler/representation/isa_enums.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/translation/shift_insertion.h"
#include "ipu/compiler/translation/testing/pass_test_util.h"
#include "ipu/compiler/translation/translator_util.h"

namespace translation {
namespace {

using testing::ParseTestProgram;
using testing::ProgramPtr;

// A sheet access that names buffer 0 needs this record in the program text, so both folding cases
// put it ahead of the load.
constexpr char kBuffer[] =
    ".buffer __in IN[0].b16 1/1:1/1 [-1..1][-1..1][0..0][0..4294967295][0..4294967295] -1 -1 16\n";
// The last two inputs of the load carry the folded distance. They start as 0, 0, and the folding
// test expects 2, 1 there afterwards.
constexpr char kLoad[] =
    "ldsheet.b16 interlock1, sheet1 <- __in, sx, sy, 0, spt, spf, spf, spf, 0, 0, 16, 20, 0, 0;\n"
    "stall.b16 sheet2 <- interlock1, sheet1;\n";

// The program's instructions after the first `skip`, one per line.
std::string Body(const Program& program, size_t skip) {
  std::string text;
  size_t i = 0;
  for (const Instruction* inst : program.instructions()) {
    if (i++ >= skip) text += inst->ToString() + ";\n";
  }
  return text;
}

TEST(ShiftOptimizationTest, ShiftsOfOneValueAreChainedAlongRowsAndColumns) {
  const struct {
    const char* what;
    std::string shifts;
    // Distances here are relative to the shift's new source. Going from (0, 1) to (-1, 1) is a
    // step of -1, written 19, and going from (2, 3) to (2, 0) is a step of -3, written 17, so both
    // periods are 20.
    std::string chained;
  } cases[] = {
      {"one row", "shift.b16 s2 <- s1, 1, 0;\nshift.b16 s3 <- s1, 2, 0;\nshift.b16 s4 <- s1, 3, 0;\n",
       "shift.b16 s2 <- s1, 1, 0;\nshift.b16 s3 <- s2, 1, 0;\nshift.b16 s4 <- s3, 1, 0;\n"},
      {"a column, and a negative distance written modulo the period",
       "shift.b16 s2 <- s1, 0, 1;\nshift.b16 s3 <- s1, -1, 1;\n",
       "shift.b16 s2 <- s1, 0, 1;\nshift.b16 s3 <- s2, 19, 0;\n"},
      {"a shift in neither the row nor the column of the one before starts anew",
       "shift.b16 s2 <- s1, 1, 0;\nshift.b16 s3 <- s1, 2, 3;\nshift.b16 s4 <- s1, 2, 0;\n",
       "shift.b16 s2 <- s1, 1, 0;\nshift.b16 s3 <- s1, 2, 3;\nshift.b16 s4 <- s3, 0, 17;\n"},
      {"a copy on the way is looked through and removed",
       "shift.b16 s2 <- s1, 1, 0;\nmov.b16 s5 <- s1;\nshift.b16 s3 <- s5, 2, 0;\n",
       "shift.b16 s2 <- s1, 1, 0;\nshift.b16 s3 <- s2, 1, 0;\n"},
      {"a value read once is left alone", "shift.b16 s2 <- s1, 1, 0;\n", "shift.b16 s2 <- s1, 1, 0;\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ProgramPtr program = ParseTestProgram("mov.b16 s1 <- 5;\n" + c.shifts);
    ShiftOptimization pass(program.get(), testing::DefaultStencilProcessorDescription());
    // Chaining is called directly on s1, the output of the leading mov, so the expected text does
    // not depend on the rest of the pass.
    pass.ChainShifts(program->front()->Output(0));
    // Skipping one instruction drops the mov that defines s1, which is why the expected texts
    // begin at the first shift.
    EXPECT_EQ(Body(*program, 1), c.chained);
  }
}

TEST(ShiftOptimizationTest, TheCommonDistanceOfASheetsShiftsMovesIntoTheLoad) {
  {
    SCOPED_TRACE("every reader is a shift");
    ProgramPtr program = ParseTestProgram(std::string("[k]\n!visa\n") + kBuffer + kLoad +
                                          "shift.b16 s3 <- sheet2, 2, 1;\nshift.b16 s4 <- sheet2, 3, 1;\n");
    testing::RunPass<ShiftOptimization>(program.get());
    // The shifts (2, 1) and (3, 1) have (2, 1) in common, which goes into the load. What remains
    // is (0, 0) and (1, 0), and the second shift is then chained onto s3.
    EXPECT_EQ(Body(*program, 0),
              "ldsheet.b16 interlock1, sheet1 <- __in, sx, sy, 0, spt, spf, spf, spf, 0, 0, 16, 20, 2, 1;\n"
              "stall.b16 sheet2 <- interlock1, sheet1;\n"
              "shift.b16 s3 <- sheet2, 0, 0;\nshift.b16 s4 <- s3, 1, 0;\n");
  }
  {
    SCOPED_TRACE("another reader keeps the load as it is");
    // The add reads sheet2 unshifted, so a load moved by (2, 1) would hand it the wrong pixels.
    const std::string text = std::string(kLoad) + "shift.b16 s3 <- sheet2, 2, 1;\nadd.b16 t4 <- sheet2, 1;\n";
    ProgramPtr program = ParseTestProgram(std::string("[k]\n!visa\n") + kBuffer + text);
    ShiftOptimization pass(program.get(), testing::DefaultStencilProcessorDescription());
    // Position 2 is the shift, after the load and its stall. The output is compared with the
    // source text itself, so a change to the load or to the shift fails the test.
    pass.FoldShiftIntoLoad(*std::next(program->instructions().begin(), 2));
    EXPECT_EQ(Body(*program, 0), text);
  }
}

}  // namespace
}  // namespace translation
