// I/O dependency insertion (barriers, local-memory order) and the merging of constant loads,
// checked on small programs; merged loads run on the stencil core before and after.
#include "ipu/compiler/translation/io_dependency_insertion.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ipu/compiler/representation/ir_test_util.h"
#include "ipu/compiler/translation/scalar_run_test_util.h"
#include "ipu/compiler/translation/testing/pass_test_util.h"
#include "ipu/compiler/translation/toolkit_test_util.h"
#include "ipu/compiler/translation/translator_util.h"

namespace translation {
namespace {

using toolkit_testing::ExpectLinksConsistent;
using toolkit_testing::ParsedProgram;

// The producers of the instruction's dependency inputs, in input order.
std::vector<Instruction*> WaitsFor(const Instruction* inst) {
  std::vector<Instruction*> producers;
  for (const Operand* input : inst->Inputs()) {
    // A dependency input without a producer is left out, so the lists compare real predecessors
    // only.
    if (input->Type() == OPERAND_TYPE_DEPENDENCY && input->producer() != nullptr) producers.push_back(input->producer());
  }
  return producers;
}

// A low-level access of buffer 0 that sets no start flags.
std::string Access(const char* opcode, const std::string& interlock) {
  // Inputs 5 to 7 are 0, so such an access is not an anchor and the sheet-access rule adds no
  // links among several of them.
  return std::string(opcode) + ".b16 " + interlock + " <- 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4;\n";
}

class IODependencyInsertionTest : public ir_testing::FatalTextTest {};

TEST_F(IODependencyInsertionTest, FullBarriersBecomeMemdepsBetweenTheirAccesses) {
  ParsedProgram p(Access("stvec", "interlock1") + "membarall.b16;\n" + Access("ldvec", "interlock2") +
                  "stall.b16 <- interlock2;\nmembarall.b16;\n" + Access("stvec", "interlock3"));
  // The instruction pointers are taken before the pass runs. It removes the barriers at positions
  // 1 and 4 but keeps the accesses, so these pointers stay usable for the comparisons below.
  Instruction* before = p.At(0);
  Instruction* between = p.At(2);
  Instruction* stall = p.At(3);
  Instruction* after = p.At(5);
  IODependencyInsertion(p.get()).Translate();
  ExpectLinksConsistent(p.get());
  // Each `membarall` is exchanged for one `memdep` at the same position, so the count stays at
  // six.
  ASSERT_EQ(p->GetInstructionCount(), 6) << p->ToString();
  Instruction* first = p.At(1);
  Instruction* second = p.At(4);
  ASSERT_EQ(first->Opcode(), OPCODE_memdep);
  ASSERT_EQ(second->Opcode(), OPCODE_memdep);
  // No access here sets start flags, so the lists hold nothing but links made for the barriers.
  EXPECT_EQ(WaitsFor(before), std::vector<Instruction*>{});
  EXPECT_EQ(WaitsFor(first), std::vector<Instruction*>{before});
  EXPECT_EQ(WaitsFor(between), std::vector<Instruction*>{first});
  EXPECT_EQ(WaitsFor(stall), std::vector<Instruction*>{first});
  // The second node lists what came after the first barrier. The first `stvec` is not repeated: it
  // is ordered through the first node and the `ldvec`.
  EXPECT_EQ(WaitsFor(second), (std::vector<Instruction*>{between, stall}));
  EXPECT_EQ(WaitsFor(after), std::vector<Instruction*>{second});
  // A second run finds no barrier and adds nothing.
  const std::string once = p->ToString();
  IODependencyInsertion(p.get()).Translate();
  EXPECT_EQ(p->ToString(), once);
}

// The `membar` names buffer 0, which is `__a`. The accesses of `__b` surround the same barrier and
// must come out without links, which shows that the order is kept per buffer.
TEST_F(IODependencyInsertionTest, ABufferBarrierOrdersTheWritersAndLaterAccessesOfItsBuffer) {
  const std::string grid = "x, 1, 0, 1, y, 1, 0, 1, 0";
  ParsedProgram p(
      ".buffer __a ACCUM[0].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n"
      ".buffer __b ACCUM[1].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n"
      "aadd.b16 __a, " + grid + " <- t1;\n"
      "aadd.b16 __b, " + grid + " <- t1;\n"
      "membar.b16 <- 0;\n"
      "input.b16 t2 <- __a, " + grid + ";\n"
      "input.b16 t3 <- __b, " + grid + ";\n");
  Instruction* writer = p.At(0);
  Instruction* other_writer = p.At(1);
  Instruction* reader = p.At(3);
  Instruction* other_reader = p.At(4);
  IODependencyInsertion(p.get()).Translate();
  ExpectLinksConsistent(p.get());
  // The barrier has one buffer input, hence one `memdep`, and five instructions remain.
  ASSERT_EQ(p->GetInstructionCount(), 5) << p->ToString();
  Instruction* node = p.At(2);
  ASSERT_EQ(node->Opcode(), OPCODE_memdep);
  EXPECT_EQ(WaitsFor(node), std::vector<Instruction*>{writer});
  EXPECT_EQ(WaitsFor(reader), std::vector<Instruction*>{node});
  // The last-barrier map has no entry for `__b`, so its reader waits for nothing.
  EXPECT_EQ(WaitsFor(other_reader), std::vector<Instruction*>{});
  EXPECT_EQ(WaitsFor(other_writer), std::vector<Instruction*>{});
}

// The first input is the buffer and the second varies to show that it plays no part in the
// ordering. Buffer 1 has its own store and load in the middle of the accesses of buffer 0.
TEST_F(IODependencyInsertionTest, LocalMemoryAccessesWaitForTheLastStoreOfTheirBuffer) {
  ParsedProgram p(
      "store.b16 0, 1 <- st1;\n"
      "load.b16 st2 <- 0, 1;\n"
      "store.b16 1, 1 <- st1;\n"
      "load.b16 st3 <- 0, 2;\n"
      "load.b16 st4 <- 1, 1;\n"
      "store.b16 0, 2 <- st2;\n");
  std::vector<Instruction*> at;
  for (int i = 0; i < 6; ++i) at.push_back(p.At(i));
  IODependencyInsertion(p.get()).Translate();
  ExpectLinksConsistent(p.get());
  EXPECT_EQ(WaitsFor(at[0]), std::vector<Instruction*>{});
  EXPECT_EQ(WaitsFor(at[1]), std::vector<Instruction*>{at[0]});
  // This is the first store of buffer 1; the earlier store and load belong to buffer 0.
  EXPECT_EQ(WaitsFor(at[2]), std::vector<Instruction*>{});
  // It waits for the store although their second inputs, 2 and 1, differ.
  EXPECT_EQ(WaitsFor(at[3]), std::vector<Instruction*>{at[0]});
  EXPECT_EQ(WaitsFor(at[4]), std::vector<Instruction*>{at[2]});
  // The previous store comes first, then the loads since it in program order. The load at 4 is
  // missing because it reads buffer 1.
  EXPECT_EQ(WaitsFor(at[5]), (std::vector<Instruction*>{at[0], at[1], at[3]}));
  for (const Operand* input : at[5]->Inputs()) {
    if (input->Type() == OPERAND_TYPE_DEPENDENCY) {
      EXPECT_EQ(input->DependencyType(), OPERAND_DEPENDENCY_LocalMemory);
    }
  }
  // Run again: the same dependencies are not added twice.
  const std::string once = p->ToString();
  IODependencyInsertion(p.get()).Translate();
  EXPECT_EQ(p->ToString(), once);
}

TEST_F(IODependencyInsertionTest, AnAccessSettingStartFlagsAnchorsTheLaterOnes) {
  // Input 5 is 1, which alone is enough to make the access an anchor.
  const std::string anchored = "ldvec.b16 interlock1 <- 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 4;\n";
  // The stalls follow in the order of the accesses, so positions 3, 4 and 5 hold the first
  // consumers of the plain access, the anchor and the later access.
  ParsedProgram p(Access("ldvec", "interlock2") + anchored + Access("ldvec", "interlock3") + "stall.b16 <- interlock2;\n" +
                  "stall.b16 <- interlock1;\nstall.b16 <- interlock3;\n");
  Instruction* plain = p.At(0);
  Instruction* anchor = p.At(1);
  Instruction* later = p.At(2);
  IODependencyInsertion(p.get()).Translate();
  ExpectLinksConsistent(p.get());
  // The anchor waits for the access before it, the later one for the anchor; their stalls likewise.
  EXPECT_EQ(WaitsFor(anchor), std::vector<Instruction*>{plain});
  // There is no direct link to the plain access; the anchor in between gives that order.
  EXPECT_EQ(WaitsFor(later), std::vector<Instruction*>{anchor});
  // These two links come from ConnectFirstConsumers, which repeats the order of the accesses on
  // their stalls.
  EXPECT_EQ(WaitsFor(p.At(4)), std::vector<Instruction*>{p.At(3)});
  EXPECT_EQ(WaitsFor(p.At(5)), std::vector<Instruction*>{p.At(4)});
}

// Scalar memory 8 .. 31 holds st1 + address; the loads read base + offsets, base = 8 (st2 & 1)
// + 16, with an alignment of 8 or 2 as the test asks; results go to words 0 and 1.
std::string LoadProgram(int alignment, int first, int second) {
  // The addresses used by the tests stay within the filled range: alignment 8 puts the base at 16
  // or 24, so offsets 4 to 6 read 20 to 30; alignment 2 gives 16 or 18, so offsets -2 and -1 read
  // 14 to 17.
  std::string text;
  for (int address = 8; address < 32; ++address) {
    // Registers st108 to st131 hold the stored values, clear of st1 to st9 used by the rest of the
    // program.
    text += "add.b16 st" + std::to_string(100 + address) + " <- st1, " + std::to_string(address) + ";\n";
    text += "stu.b16 " + std::to_string(address) + " <- st" + std::to_string(100 + address) + ";\n";
  }
  // Masking to 0 or 1 leaves two possible bases, while the multiplication keeps the base unknown
  // to the compiler apart from its factor.
  text += "and.b16 st3 <- st2, 1;\n";
  text += "mul.b16 st4 <- st3, " + std::to_string(alignment) + ";\n";
  text += "add.b16 st5 <- st4, 16;\n";
  // The loads appear in argument order and keep their own result registers, so swapping the
  // offsets swaps which word each result must receive.
  text += "add.b16 st6 <- st5, " + std::to_string(first) + ";\nldu.b16 st7 <- st6;\n";
  text += "add.b16 st8 <- st5, " + std::to_string(second) + ";\nldu.b16 st9 <- st8;\n";
  return text + "stu.b16 0 <- st7;\nstu.b16 1 <- st9;\n";
}

TEST_F(IODependencyInsertionTest, NeighbouringConstantLoadsMergeIntoOneTwoWordLoad) {
  struct Case {
    const char* what;
    int alignment;
    int first;
    int second;
    bool merged;
  };
  // Three pairs share an aligned offset on a base with an even factor. The last two fail for
  // different reasons: the offsets round to 4 and 6, or the factor 3 leaves a remainder of 1 for
  // width 2.
  const Case cases[] = {
      {"base+4, base+5 on an 8-aligned base", 8, 4, 5, true},
      {"base+5, base+4: users still take their words", 8, 5, 4, true},
      {"base-2, base-1 on a 2-aligned base", 2, -2, -1, true},
      {"base+5, base+6 straddle a pair", 8, 5, 6, false},
      {"an odd factor does not qualify", 3, 4, 5, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string text = LoadProgram(c.alignment, c.first, c.second);
    // The pass rewrites its program in place, so the text is parsed twice and the untouched copy
    // supplies the expected results.
    ParsedProgram reference(text);
    ParsedProgram p(text);
    LoadVectorization(p.get(), 2).Translate();
    ExpectLinksConsistent(p.get());
    int ldw = 0, ldu = 0;
    for (const Instruction* inst : p->instructions()) {
      ldw += inst->Opcode() == OPCODE_ldw ? 1 : 0;
      ldu += inst->Opcode() == OPCODE_ldu ? 1 : 0;
    }
    EXPECT_EQ(ldw, c.merged ? 1 : 0) << p->ToString();
    // A merge takes away both `ldu`; a pair that does not qualify must keep both.
    EXPECT_EQ(ldu, c.merged ? 0 : 2) << p->ToString();
    // A word holds st1 plus its address, so a load from a wrong address changes the result. Both
    // values of st2 are run to cover both bases.
    for (const int64_t st1 : {0, 7, -300}) {
      for (const int64_t st2 : {0, 1}) {
        EXPECT_EQ(pass_testing::RunScalar(p.get(), {st1, st2}, 2), pass_testing::RunScalar(reference.get(), {st1, st2}, 2))
            << p->ToString();
      }
    }
  }
}

TEST_F(IODependencyInsertionTest, AMergedVectorLoadNeedsAUnitStride) {
  // The offsets 0 and 1 from st4 and the shared input t9 put both loads into one group. Their
  // stride of 2 does not keep them apart, so the merge is reached and its check fires.
  const std::string text =
      "and.b16 st3 <- st2, 1;\nmul.b16 st4 <- st3, 8;\n"
      "vldu.b16 t1 <- st4, 2, t9;\nadd.b16 st5 <- st4, 1;\nvldu.b16 t2 <- st5, 2, t9;\n";
  ParsedProgram p(text);
  EXPECT_FATAL(LoadVectorization(p.get(), 2).Translate(), "io_dependency_insertion.cc",
               "Check failed: proto_ldu->IsConstantInt(VLDU_INPUT_STRIDE, 1) ");
}

}  // namespace
}  // namespace translation
