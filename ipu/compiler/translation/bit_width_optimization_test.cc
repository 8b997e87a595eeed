// Bit-width narrowing against the program's value bounds, and canonical address forms shared per
// block.
#include "ipu/compiler/translation/bit_width_optimization.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ipu/compiler/representation/ir_test_util.h"
#include "ipu/compiler/translation/bounds_inference.h"
#include "ipu/compiler/translation/toolkit_test_util.h"
#include "ipu/compiler/translation/translator.h"
#include "ipu/compiler/translation/translator_util.h"

namespace translation {
namespace {

using toolkit_testing::ParsedProgram;

class BitWidthTest : public ir_testing::FatalTextTest {};

// The limits sit around the 16-bit ranges: 70000 is above 65535, -40000 is below -32768, and -1
// fits a signed instruction but not an unsigned one.
constexpr char kRanges[] = R"(.symbol_bound __a 0 1000
.symbol_bound __big 0 70000
.symbol_bound __neg -40000 0
.symbol_bound __small -100 100
.symbol_bound __m -1 5
)";

TEST_F(BitWidthTest, NarrowsWhatFitsSixteenBits) {
  struct Case {
    const char* what;
    const char* text;
    const char* checked;  // the instruction whose width is checked
    int width;
  };
  // In the output, store and precision cases the values would fit in 16 bits, so the opcode or
  // modifier alone must keep the width at 32.
  const Case cases[] = {
      {"result in range", "add.b32 t3 <- __a, __a;\n", "add.b32 t3", 16},
      {"result out of range", "add.b32 t3 <- __big, 0;\n", "add.b32 t3", 32},
      {"signed input out of range", "add.s.b32 t3 <- __neg, 0;\n", "add.s.b32 t3", 32},
      {"signed inputs in range", "add.s.b32 t3 <- __small, 1;\n", "add.s.b32 t3", 16},
      {"negative input to an unsigned instruction", "add.s.b16 t1 <- __m, 0;\nadd.b32 t2 <- t1, 1;\n",
       "add.b32 t2", 32},
      {"output never narrowed", "output.s.b32 __o, x, 1, 0, 1, y, 1, 0, 1, 0 <- __small;\n", "output", 32},
      {"store never narrowed", "store.s.b32 __l, 0 <- __small;\n", "store", 32},
      {"floating point never narrowed", "addfp.fp.b32 t1 <- 0, 0;\n", "addfp", 32},
      {"precision modifier never narrowed", "mul.f8.s.b32 t1 <- __small, 2;\n", "mul", 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ParsedProgram p(std::string(kRanges) + c.text);
    // Looked up before the passes run, because narrowing changes the instruction's text from
    // add.b32 to add.b16.
    const Instruction* checked = p.Find(c.checked);
    BoundsInference(p.get()).Translate();
    BitWidthOptimization(p.get()).Translate();
    EXPECT_EQ(checked->modifiers().width(), c.width) << p->ToString();
  }
}

TEST_F(BitWidthTest, MissingBoundsAndLoopCarriedValues) {
  {
    // An input without a bounds entry keeps its reader wide; so does an output without one.
    ParsedProgram p(std::string(kRanges) + "add.s.b32 t1 <- __small, 0;\nadd.s.b32 t2 <- t1, 1;\n");
    BoundsInference(p.get()).Translate();
    // Without t1's entry the first add fails on its output and the second on its input; with it,
    // both would fit, as t1 lies in -100 to 100 and t2 in -99 to 101.
    p->bounds().erase(p.At(0)->Output(0)->id());
    BitWidthOptimization(p.get()).Translate();
    EXPECT_EQ(p.At(0)->modifiers().width(), 32);
    EXPECT_EQ(p.At(1)->modifiers().width(), 32);
  }
  // t1 enters a loop as import t2 and leaves it as t4 (from t3).
  const std::string loop = std::string(kRanges) + R"(add.b32 t1 <- __a, 0;
loop.b16 handle2, st2, null, null, t2 <- null, 0, 4, 1, t1;
  add.b16 t3 <- t2, 1;
endloop.b16 null, st3, null, null, t4 <- handle2, st2, 4, 1, t3;
)";
  // 2000 fits in an unsigned 16-bit value and 70000 does not; nothing else differs between the two
  // rounds.
  for (const int64_t carried_max : {int64_t{2000}, int64_t{70000}}) {
    SCOPED_TRACE(carried_max);
    ParsedProgram p(loop);
    BoundsInference(p.get()).Translate();
    // Index 4 is the carried pair, after the four fixed operands. All of its values get a fitting
    // range by hand, so the result does not depend on what the inference found for the loop.
    for (const char* name : {"loop", "endloop"}) {
      for (const Operand* op : {p.Find(name)->Input(4), p.Find(name)->Output(4)}) {
        p->bounds()[op->id()] = Bounds(0, 1000);
      }
    }
    // Must follow the loop above, which has just set the same entry to 0 to 1000.
    p->bounds()[p.Find("endloop")->Output(4)->id()] = Bounds(int64_t{0}, carried_max);
    BitWidthOptimization(p.get()).Translate();
    // The first add never touches t4, yet it stays wide when t4 is too large, because t1 reaches
    // t4 through the loop's carried pair.
    EXPECT_EQ(p.At(0)->modifiers().width(), carried_max < 65536 ? 16 : 32);
  }
}

TEST_F(BitWidthTest, DebugLineAndStop) {
  ParsedProgram p(std::string(kRanges) + "add.b32 t3 <- __a, 1;\n");
  BoundsInference(p.get()).Translate();
  SetDebugOutput(true);
  ::testing::internal::CaptureStdout();
  BitWidthOptimization(p.get()).Translate();
  const std::string printed = ::testing::internal::GetCapturedStdout();
  SetDebugOutput(false);
  // The line is printed after the modifiers are set, so it shows the new width, b16.
  EXPECT_EQ(printed, "Reducing bitwidth: add.b16 t3 <- __a, 1\n");
  // This program declares no symbol bounds and skips the inference, which leaves the table empty
  // and triggers the check.
  ParsedProgram empty("add.b32 t3 <- t1, 1;\n");
  EXPECT_FATAL(BitWidthOptimization(empty.get()).Translate(), "bit_width_optimization.cc",
               "Check failed: !program_->bounds().empty() ");
}

TEST_F(BitWidthTest, AddressesShareOneCanonicalFormPerBlock) {
  ParsedProgram p(R"(mul.b16 t1 <- t0, 4;
add.b16 t2 <- t1, 8;
add.b16 t30 <- t2, 1;
ldp.b16 t3 <- t2;
shl.b16 t4 <- t0, 2;
add.b16 t5 <- t4, 8;
ldp.b16 t6 <- t5;
add.b16 t12 <- t0, 8;
ldp.b16 t13 <- t12;
add.b16 t14 <- 2, 3;
ldp.b16 t15 <- t14;
loop.b16 handle20, st21, null, null <- null, 0, 4, 1;
  mul.b16 t7 <- t0, 4;
  add.b16 t8 <- t7, 8;
  ldp.b16 t9 <- t8;
endloop.b16 null, st22, null, null <- handle20, st21, 4, 1;
)");
  // The physical table lists ldp input 0; the virtual one has only vldpm and would leave this
  // program unchanged.
  AddressOptimization pass(p.get(), AddressOptimization::PhysicalAddressInputs());
  pass.Translate();
  const Instruction* first = p.Find("ldp.b16 t3")->Input(0)->producer();
  ASSERT_NE(first, nullptr);
  // The form has both a scale and an offset, so a single mad replaces the mul and the add.
  EXPECT_EQ(first->ToString().substr(0, 4), "mad.");
  EXPECT_EQ(first->Input(0)->ToString() + "*" + first->Input(1)->ToString() + "+" + first->Input(2)->ToString(),
            "t0*4+8");
  // A reader of the old address between the chain and the access still comes after its producer.
  UpdateInstructionPositions(p.get());
  EXPECT_EQ(p.Find("add.b16 t30")->Input(0)->producer(), first);
  // The pass inserted the mad, so the comparison relies on the positions having been renumbered
  // just above.
  EXPECT_LT(first->position(), p.Find("add.b16 t30")->position());
  // The second chain reads the same instruction; the old chains are gone.
  EXPECT_EQ(p.Find("ldp.b16 t6")->Input(0)->producer(), first);
  // The only shl starts the second chain, where a shift by 2 equals a scale of 4. Its absence
  // shows that the chain was removed back to its first instruction, not just its last add.
  for (const Instruction* inst : p->instructions()) {
    EXPECT_NE(inst->Opcode(), OPCODE_shl) << p->ToString();
  }
  // Already canonical: left alone. A constant address becomes the constant.
  EXPECT_EQ(p.Find("ldp.b16 t13")->Input(0)->producer(), p.Find("add.b16 t12"));
  EXPECT_TRUE(p.Find("ldp.b16 t15")->Input(0)->IsConstant());
  EXPECT_EQ(ReadConstant(p.Find("ldp.b16 t15")->Input(0)), 5);
  // Another block builds its own.
  const Instruction* in_loop = p.Find("ldp.b16 t9")->Input(0)->producer();
  ASSERT_NE(in_loop, nullptr);
  // The loop body computes the same t0*4+8, but its block head differs, so the cache lookup
  // misses.
  EXPECT_NE(in_loop, first);
  EXPECT_EQ(in_loop->Opcode(), OPCODE_mad);
  EXPECT_EQ(in_loop->block_head(), p.Find("loop"));
  // The pass moves outputs, swaps inputs and deletes instructions, and each of these changes the
  // links between producers and consumers.
  toolkit_testing::ExpectLinksConsistent(p.get());
}

}  // namespace
}  // namespace translation
