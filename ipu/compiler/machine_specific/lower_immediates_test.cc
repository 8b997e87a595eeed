// Immediate lowering: the rewritten instructions, and the same results on the stencil core.
#include "ipu/compiler/machine_specific/lower_immediates.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ipu/compiler/machine_specific/machine_specific_util.h"
#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/operand.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/machine_specific/machine_specific_test_util.h"
#include "ipu/compiler/translation/testing/pass_test_util.h"

namespace translation {
namespace {

using testing::DefaultStencilProcessorDescription;
using testing::Listing;
using testing::RowsFor;
using testing::ParseTestProgram;
using testing::ProgramPtr;

// Which cases count as covering a whole lane group depends on this value. The tables treat 255 as
// a full mask and 15 as a partial one, which fits eight lanes per SRAM bank: (1 << 8) - 1 = 255.
// With four lanes, 15 would be full as well and the partial-mask listings would no longer match.
uint32_t LaneGroupMask() {
  return (1u << DefaultStencilProcessorDescription().lanes_per_sram_bank_) - 1;
}

// In `lowered`, names starting with NEW stand for registers the pass created, with the suffix
// giving the register kind. `results` names the registers compared between the two runs, so it
// must list ones that the program still writes after lowering, not a scalar predicate whose
// compare may vanish.
struct Case {
  const char* name;
  const char* program;
  const char* lowered;
  std::vector<std::string> results;
};

// Lowers each case's program, checks the listing, and runs it on the core before and after. Every
// instruction must then hold at most one immediate or broadcast value.
template <size_t N>
void CheckCases(const Case (&cases)[N], const std::vector<testing::CoreInputRow>& rows) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramPtr program = ParseTestProgram(c.program);
    testing::EquivalenceOptions options;
    options.result_registers = c.results;
    // The lambda rewrites `program` itself, so the listing and the operand loop below see the
    // lowered form. They have to stay after this call.
    EXPECT_TRUE(testing::ExpectSameResults(
        DefaultStencilProcessorDescription(), program.get(),
        [](Program* p) { LowerImmediates(p, LaneGroupMask()).Translate(); }, RowsFor(c.program, rows), options));
    EXPECT_EQ(Listing(program.get()), c.lowered);
    // Both lookups drop their results and no expectation wraps them, so this loop can stop the
    // test only from inside the two calls.
    for (Instruction* inst : program->instructions()) {
      GetImmediateOperand(inst);
      GetBroadcastOperand(inst);
    }
  }
}

// Position, not kind, decides which value stays in a vector instruction: `sub 3, st0` keeps the 3
// and moves st0, while `sel p0, st0, 5` keeps st0 and moves the 5. A halo value is moved even when
// it is the sole immediate.
TEST(LowerImmediatesTest, TableOfInputKinds) {
  // Memory cases pair a store with a load because only registers are compared; without the load, a
  // wrong store would go unnoticed. Under a partial mask the mask becomes the memory immediate and
  // the address stays a plain constant.
  const Case cases[] = {
      {"scalar source kept, constant moved", "sel.b16 t1 <- p0, st0, 5;\n",
       "mov.b16 NEWt <- 5;\nsel.b16 t1 <- p0, st0, NEWt;\n", {"t1"}},
      {"equal constants share the immediate", "add.b16 t1 <- 5, 5;\n", "add.b16 t1 <- 5, 5;\n", {"t1"}},
      {"the later of two constants moves", "add.b16 t1 <- 5, 6;\n", "mov.b16 NEWt <- 6;\nadd.b16 t1 <- 5, NEWt;\n",
       {"t1"}},
      {"a moved negative constant is signed", "sub.b16 t1 <- st0, -3;\n",
       "mov.s.b16 NEWt <- -3;\nsub.b16 t1 <- st0, NEWt;\n", {"t1"}},
      {"a moved scalar source after a constant", "sub.b16 t1 <- 3, st0;\n",
       "mov.b16 NEWt <- st0;\nsub.b16 t1 <- 3, NEWt;\n", {"t1"}},
      {"the same scalar source twice", "add.b16 t1 <- st0, st0;\n", "add.b16 t1 <- st0, st0;\n", {"t1"}},
      {"two scalar sources", "add.b16 t1 <- st0, st1;\n", "mov.b16 NEWt <- st1;\nadd.b16 t1 <- st0, NEWt;\n",
       {"t1"}},
      {"scalar sources count only for vector instructions", "sel.b16 st2 <- sp0, st0, st1;\n",
       "sel.b16 st2 <- sp0, st0, st1;\n", {"st2"}},
      {"a scalar instruction moves its second constant", "add.b16 st2 <- 4, 7;\n",
       "mov.b16 NEWst <- 7;\nadd.b16 st2 <- 4, NEWst;\n", {"st2"}},
      {"a constant halo value moves into a Shift register", "makehalo.b16 t1 <- t0, 9;\n",
       "copy NEWs <- 9;\nmakehalo.b16 t1 <- t0, NEWs;\n", {"t1"}},
      {"so does a scalar one", "makehalo.b16 t1 <- t0, st0;\n",
       "copy NEWs <- st0;\nmakehalo.b16 t1 <- t0, NEWs;\n", {"t1"}},
      {"constant 0 becomes Zero", "add.b16 t1 <- t0, 0;\n", "add.b16 t1 <- t0, zero;\n", {"t1"}},
      {"Zero is no immediate", "sel.b16 t1 <- p0, 0, 9;\n", "sel.b16 t1 <- p0, zero, 9;\n", {"t1"}},
      {"full-mask ldpm", "stp.b16 st0 <- t0;\nldpm.b16 t2 <- t1, 255, 5;\n",
       "stp.b16 st0 <- t0;\nldp.b16 t2 <- memimm(5);\n", {"t2"}},
      {"partial-mask ldpm", "stp.b16 5 <- t0;\nldpm.b16 t2 <- t1, 15, 5;\n",
       "stia.b16 memimm(5) <- t0;\nldpm.b16 t2 <- t1, memimm(15), 5;\n", {"t2"}},
      {"full-mask stpm", "stpm.b16 255, 5 <- t0;\nldp.b16 t2 <- 5;\n",
       "stia.b16 memimm(5) <- t0;\nldp.b16 t2 <- memimm(5);\n", {"t2"}},
      {"partial-mask stpm", "stp.b16 5 <- t1;\nstpm.b16 15, 5 <- t0;\nldp.b16 t2 <- 5;\n",
       "stia.b16 memimm(5) <- t1;\nstpm.b16 memimm(15), 5 <- t0;\nldp.b16 t2 <- memimm(5);\n", {"t2"}},
      {"stp of a constant", "stp.b16 7 <- t0;\nldp.b16 t2 <- 7;\n",
       "stia.b16 memimm(7) <- t0;\nldp.b16 t2 <- memimm(7);\n", {"t2"}},
  };
  // The values sit around the 16-bit sign boundary (0x7fff, 0x8000, -1), and p0 and sp0 each take
  // both states, so either side of a select is exercised.
  std::vector<translation::testing::CoreInputRow> rows(3);
  rows[0].registers = {{"t0", 1}, {"t1", 2}, {"st0", 3}, {"st1", 4}, {"p0", 1}, {"sp0", 1}};
  rows[1].registers = {{"t0", -1}, {"t1", 0x7fff}, {"st0", 7}, {"st1", -5}, {"p0", 0}, {"sp0", 0}};
  rows[2].registers = {{"t0", 0x8000}, {"t1", -1}, {"st0", 0}, {"st1", 0x7fff}, {"p0", 1}, {"sp0", 0}};
  CheckCases(cases, rows);
}

// The vector copy of a compare must itself obey the one-value rule: `slt st0, st1` has two scalar
// sources, so st1 goes through NEWt first. The scalar compare survives only while a scalar
// consumer such as the st2 select reads it, and two vector consumers share one copy.
TEST(LowerImmediatesTest, ScalarComparesFeedingVectorConsumers) {
  const Case cases[] = {
      {"scalar and vector consumers",
       "slt.b16 sp1 <- st0, st1;\nsel.b16 st2 <- sp1, st0, st1;\nsel.b16 t2 <- sp1, t0, t1;\n",
       "slt.b16 sp1 <- st0, st1;\nmov.b16 NEWt <- st1;\nslt.b16 NEWp <- st0, NEWt;\nsel.b16 st2 <- sp1, st0, st1;\n"
       "sel.b16 t2 <- NEWp, t0, t1;\n",
       {"st2", "t2"}},
      // The vector copy holds the scalar source, so its constant moves.
      {"only vector consumers", "slt.b16 sp1 <- st0, 3;\nsel.b16 t2 <- sp1, t0, t1;\nsel.b16 t3 <- sp1, t1, t0;\n",
       "mov.b16 NEWt <- 3;\nslt.b16 NEWp <- st0, NEWt;\nsel.b16 t2 <- NEWp, t0, t1;\nsel.b16 t3 <- NEWp, t1, t0;\n", {"t2", "t3"}},
  };
  // Both compares come out true and false: the first has 3 < 4 in row 0 and 2 < 2 in row 2, the
  // second 3 < 3 in row 0 and 2 < 3 in row 2. t0 and t1 differ in each row, so a select that takes
  // the wrong side shows up.
  std::vector<translation::testing::CoreInputRow> rows(3);
  rows[0].registers = {{"t0", 1}, {"t1", 2}, {"st0", 3}, {"st1", 4}};
  rows[1].registers = {{"t0", -1}, {"t1", 5}, {"st0", 7}, {"st1", -5}};
  rows[2].registers = {{"t0", 9}, {"t1", 8}, {"st0", 2}, {"st1", 2}};
  CheckCases(cases, rows);
}

}  // namespace
}  // namespace translation
