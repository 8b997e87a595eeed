// Dead store elimination and the pruning of line-buffer dependencies on small programs.
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ipu/compiler/representation/ir_test_util.h"
#include "ipu/compiler/translation/dead_store_elimination.h"
#include "ipu/compiler/translation/line_buffer_dependencies.h"
#include "ipu/compiler/translation/toolkit_test_util.h"
#include "ipu/compiler/translation/translator_util.h"

namespace translation {
namespace {

using toolkit_testing::ExpectLinksConsistent;
using toolkit_testing::ParsedProgram;

// Access() picks one of these by number: 0 is __acc, 1 is __live.
constexpr char kBuffers[] =
    ".buffer __acc ACCUM[0].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n"
    ".buffer __live ACCUM[1].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n";

// A line-buffer access of `buffer` over rows [row, row + count - 1].
std::string Access(const char* opcode, const std::string& result, int buffer, int row, int count) {
  // The row lands at input 2 and the count at input 11, the slots the pruning reads; adding or
  // dropping a zero between them would make the tests check other rows.
  return std::string(opcode) + ".b16 " + result + " <- " + std::to_string(buffer) + ", 0, " + std::to_string(row) +
         ", 0, 0, 0, 0, 0, 0, 0, 0, " + std::to_string(count) + ";\n";
}

// Of three access and stall pairs, the store to buffer 0 has no load, so its pair goes and six
// instructions become four. The store to buffer 1 is loaded later and must survive.
TEST(DeadStoreEliminationTest, StoreToABufferNeverReadGoesWithItsStall) {
  ParsedProgram p(std::string(kBuffers) + Access("stvec", "interlock1", 0, 0, 4) + "stall.b16 <- interlock1;\n" +
                  Access("stvec", "interlock2", 1, 0, 4) + "stall.b16 <- interlock2;\n" +
                  Access("ldvec", "interlock3", 1, 0, 4) + "stall.b16 <- interlock3;\n");
  DeadStoreElimination(p.get()).Translate();
  ExpectLinksConsistent(p.get());
  ASSERT_EQ(p->instructions().size(), 4u) << p->ToString();
  EXPECT_EQ(p.At(0)->Opcode(), OPCODE_stvec);
  // Buffer 1 here proves that the store left at the front is the second one, not the dead one.
  EXPECT_EQ(p.At(0)->ReadConstantInput(0), 1);
  EXPECT_EQ(p.At(2)->Opcode(), OPCODE_ldvec);
}

TEST(DeadStoreEliminationTest, RunsOnlyAfterInputAndOutputAreTranslated) {
  ParsedProgram p("input.b16 t1 <- 0, 0, 1, 0, 1, 0, 1, 0, 1, 0;\n");
  // The failed check ends the process, so the pass runs inside a death test, which executes it in
  // a child process.
  EXPECT_DEATH(DeadStoreElimination(p.get()).Translate(), "Check failed: opcode != OPCODE_input");
}

TEST(LineBufferDependenciesTest, OnlyPossibleConflictsKeepTheirDependency) {
  struct Case {
    const char* name;
    const char* first;
    // Only the first access chooses its buffer; the second is built on buffer 0 below.
    int first_buffer, first_row, first_count;
    const char* second;
    int second_row, second_count;
    bool kept;
  };
  // Each case that loses its edge isolates one reason: the two loads cover the same rows 0 to 3,
  // the disjoint pair shares a buffer and includes a store, and the other-buffer pair has equal
  // rows and a store.
  const Case cases[] = {
      {"two loads", "ldvec", 0, 0, 4, "ldvec", 0, 4, false},
      {"disjoint rows", "stvec", 0, 0, 4, "ldvec", 4, 4, false},
      {"touching rows", "stvec", 0, 0, 4, "ldvec", 3, 4, true},
      {"load after store, same rows", "ldvec", 0, 0, 4, "stvec", 0, 1, true},
      {"other buffer", "stvec", 1, 0, 4, "ldvec", 0, 4, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ParsedProgram p(std::string(kBuffers) + Access(c.first, "interlock1", c.first_buffer, c.first_row, c.first_count) +
                    Access(c.second, "interlock2", 0, c.second_row, c.second_count));
    Instruction* earlier = p.At(0);
    Instruction* later = p.At(1);
    UpdateInstructionPositions(p.get());
    // The edge is inserted by hand even where no conflict is possible, so that the pruning has
    // something to remove.
    InsertDependency(1, earlier, later);
    // Access() writes 12 inputs, so the thirteenth is the dependency just added.
    ASSERT_EQ(later->Inputs().size(), 13u);
    PruneLineBufferDependencies(later);
    ExpectLinksConsistent(p.get());
    std::vector<Instruction*> producers;
    CollectDependencyProducers(later, &producers, false);
    EXPECT_EQ(producers, c.kept ? std::vector<Instruction*>{earlier} : std::vector<Instruction*>{});
  }
}

// The load depends directly on the memdep alone, yet collecting must look through it and return
// the two stores in program order, without the memdep itself.
TEST(LineBufferDependenciesTest, ProducersBehindAMemdepAreCollected) {
  // One store is to buffer 1 and the other covers rows 0 to 3 while the load reads row 8. Both are
  // still expected, because collecting does not judge conflicts; that is left to the pruning.
  ParsedProgram p(std::string(kBuffers) + Access("stvec", "interlock1", 0, 0, 4) + Access("stvec", "interlock2", 1, 0, 4) +
                  "memdep.b16 <- t0;\n" + Access("ldvec", "interlock3", 0, 8, 1));
  UpdateInstructionPositions(p.get());
  Instruction* memdep = p.At(2);
  InsertDependency(1, p.At(0), memdep);
  InsertDependency(1, p.At(1), memdep);
  InsertDependency(1, memdep, p.At(3));
  std::vector<Instruction*> producers;
  CollectDependencyProducers(p.At(3), &producers, true);
  EXPECT_EQ(producers, (std::vector<Instruction*>{p.At(0), p.At(1)}));
  // Back to the 12 inputs the load was written with: collecting with true took the memdep input
  // away.
  EXPECT_EQ(p.At(3)->Inputs().size(), 12u);
  ExpectLinksConsistent(p.get());
}

}  // namespace
}  // namespace translation
