// Memory copy lowering: instructions that read or write the lanes' RAM directly reach it afterwards
// only through register moves, and compute the same lane values on the stencil core.
#include "ipu/compiler/machine_specific/lower_memory_copy.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ipu/compiler/machine_specific/machine_specific_test_util.h"
#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/isa_enums.h"
#include "ipu/compiler/representation/operand.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/translation/testing/pass_test_util.h"

namespace translation {
namespace {

using testing::CoreInputRow;
using testing::DefaultStencilProcessorDescription;
using testing::EquivalenceOptions;
using testing::ExpectSameResults;
using testing::Listing;
using testing::ParseTestProgram;
using testing::ProgramPtr;

struct CopyCase {
  const char* name;
  // The instruction under test; its sources are filled from t1 = lx + 16 ly + 1 beforehand, and
  // what it wrote is read back into t40.
  std::string program;
  // The rewritten instruction and its new moves, NEW standing for the registers the pass made.
  std::string expected;
};

TEST(LowerMemoryCopyTest, MemoryOperandsAreReachedOnlyThroughRegisterMovesWithTheSameLaneValues) {
  const std::string fill = "mul.b16 t2 <- ly, 16;\nadd.b16 t3 <- lx, t2;\nadd.b16 t1 <- t3, 1;\n";
  const CopyCase cases[] = {
      {"mmov spill to spill goes through a Temp", fill + "mmov.b16 spill3 <- t1;\nmmov.b16 spill7 <- spill3;\n"
                                                          "mmov.b16 t40 <- spill7;\n",
       "mmov.b16 spill3 <- t1;\nmmov.b16 NEWt <- spill3;\nmmov.b16 spill7 <- NEWt;\nmmov.b16 t40 <- spill7;\n"},
      {"rdnx of sheets goes through Shift registers",
       fill + "mmov.b16 sheet2 <- t1;\nrdnx.b16 sheet5 <- sheet2, 1;\nmmov.b16 t40 <- sheet5;\n",
       "mmov.b16 sheet2 <- t1;\nmmov.b16 NEWs <- sheet2;\nrdnx.b16 NEWs <- NEWs, 1;\nmmov.b16 sheet5 <- NEWs;\n"
       "mmov.b16 t40 <- sheet5;\n"},
      {"rdny of a sheet into a register loads only its input",
       fill + "mmov.b16 sheet2 <- t1;\nrdny.b16 s6 <- sheet2, -1;\nmov.b16 t40 <- s6;\n",
       "mmov.b16 sheet2 <- t1;\nmmov.b16 NEWs <- sheet2;\nrdny.b16 s6 <- NEWs, -1;\nmov.b16 t40 <- s6;\n"},
      {"rdnxyi of a register into a sheet stores only its output",
       fill + "mov.b16 s2 <- t1;\nrdnxyi.b16 sheet5 <- s2, 1;\nmmov.b16 t40 <- sheet5;\n",
       "mov.b16 s2 <- t1;\nrdnxyi.b16 NEWs <- s2, 1;\nmmov.b16 sheet5 <- NEWs;\nmmov.b16 t40 <- sheet5;\n"},
      {"vldpm into a spill stores its result",
       fill + "mmov.b16 spill4 <- t1;\nvldpm.b16 spill9 <- 0, 255, 0, 1, spill4;\nmmov.b16 t40 <- spill9;\n",
       "mmov.b16 spill4 <- t1;\nvldpm.b16 NEWt <- 0, 255, 0, 1, spill4;\nmmov.b16 spill9 <- NEWt;\n"
       "mmov.b16 t40 <- spill9;\n"},
      {"register to spill stays", fill + "mmov.b16 spill3 <- t1;\nmmov.b16 t40 <- spill3;\n",
       "mmov.b16 spill3 <- t1;\nmmov.b16 t40 <- spill3;\n"},
  };
  for (const CopyCase& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramPtr program = ParseTestProgram(c.program);
    EquivalenceOptions options;
    options.result_registers = {"t40"};
    EXPECT_TRUE(ExpectSameResults(DefaultStencilProcessorDescription(), program.get(),
                                  [](Program* p) { LowerMemoryCopy(p).Translate(); }, std::vector<CoreInputRow>(1),
                                  options));
    EXPECT_EQ(Listing(program.get()), Listing(ParseTestProgram(fill).get()) + c.expected);
  }
}

}  // namespace
}  // namespace translation
