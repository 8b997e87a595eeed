// The small steps of the vISA pipeline: remainders fixed by alignment, redundant clamps, input
// alignment, select hoisting, input reordering, atomic accumulation and many-input operations.
// Rewrites that keep a program's meaning run on the stencil core before and after.
#include <cstdio>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ipu/compiler/representation/ir_test_util.h"
#include "ipu/compiler/translation/bounds_inference.h"
#include "ipu/compiler/translation/scalar_run_test_util.h"
#include "ipu/compiler/translation/testing/pass_test_util.h"
#include "ipu/compiler/translation/toolkit_test_util.h"
#include "ipu/compiler/translation/translator.h"
#include "ipu/compiler/translation/translator_util.h"

namespace translation {
namespace {

using toolkit_testing::ExpectLinksConsistent;
using toolkit_testing::ParsedProgram;

// The debug switch belongs to no program, so a test that left it on would carry over into the next
// one. That matters for tests that compare their whole captured output, such as the local memory
// test, which expects an empty string when the pass has nothing to say.
class AuxiliaryStepsTest : public ir_testing::FatalTextTest {
 protected:
  void TearDown() override { SetDebugOutput(false); }
};

// Runs the program and its reference on the core over sample values of st1 .. st3 and compares
// the first two scalar memory words.
void ExpectSameResults(Program* program, Program* reference) {
  // Five values of a and three of b give 15 runs of both programs. The pairs include negatives,
  // zero, and 32767 with -1, whose difference 32768 no longer fits a signed 16-bit value. A
  // program that writes just word 0 still has word 1 compared, so a stray store there would show.
  for (const int64_t a : {-9, 0, 5, 200, 32767}) {
    for (const int64_t b : {-1, 3, 256}) {
      const std::vector<int64_t> inputs = {a, b, a - b};
      EXPECT_EQ(pass_testing::RunScalar(program, inputs, 2), pass_testing::RunScalar(reference, inputs, 2))
          << a << " " << b << "\n"
          << program->ToString();
    }
  }
}

// The rem instruction itself stays in place; folding means that its dividend is replaced by a
// constant with the same remainder. The cases pair dividends whose residue class, sign or exact
// value is known with divisors that do or don't divide the class's factor.
TEST_F(AuxiliaryStepsTest, RemaindersThatTheAlignmentFixesAreFolded) {
  struct Case {
    const char* what;
    std::string dividend;  // defines st5
    int64_t divisor;
    const char* expected;  // input 0 of the rem afterwards
  };
  // 8k + 6 with k in [0, 7] (unsigned), and the same with k of any sign.
  const std::string nonnegative = "and.b16 st3 <- st1, 7;\nmul.b16 st4 <- st3, 8;\nadd.b16 st5 <- st4, 6;\n";
  // With k = -1 this is -8 + 6 = -2, whose remainder by 4 is -2 and not 2, so the residue class
  // alone doesn't fix the result.
  const std::string any_sign = "mul.s.b16 st4 <- st1, 8;\nadd.s.b16 st5 <- st4, 6;\n";
  // The product with 0 drops st1, so the dividend is one known value instead of a residue class,
  // and it can be folded for any divisor in the table.
  const std::string exactly_five = "mul.s.b16 st4 <- st1, 0;\nadd.s.b16 st5 <- st4, 5;\n";
  // 8 is a multiple of 4, so 8k + 6 leaves 6 rem 4 = 2 for each k. It is not a multiple of 3: k =
  // 0 gives 6 rem 3 = 0, but k = 1 gives 14 rem 3 = 2. A divisor of -4 changes nothing, since the
  // remainder takes the dividend's sign. For a divisor of 0 the expected text is the known
  // dividend, 5, with no remainder taken.
  const Case cases[] = {
      {"8k + 6 rem 4 is 2", nonnegative, 4, "2"},
      {"8k + 6 rem 3 is not fixed", nonnegative, 3, "st5"},
      {"8k + 6 rem -4 is 2", nonnegative, -4, "2"},
      {"a dividend that may be negative keeps its sign", any_sign, 4, "st5"},
      {"exactly 5 rem 0", exactly_five, 0, "5"},
      {"exactly 5 rem -1", exactly_five, -1, "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string text =
        c.dividend + "rem.s.b16 st6 <- st5, " + std::to_string(c.divisor) + ";\nstu.b16 0 <- st6;\n";
    ParsedProgram reference(text);
    ParsedProgram p(text);
    EliminateAlignmentChecks(p.get());
    ExpectLinksConsistent(p.get());
    const Instruction* rem = p.Find("rem");
    ASSERT_NE(rem, nullptr);
    // The constant must survive the rem that still follows it: 2 rem 4 is 2 again, and 0 rem -1 is
    // 0.
    EXPECT_EQ(rem->Input(0)->ToString(), c.expected);
    // The zero divisor is checked through the operand's text alone, so the test doesn't depend on
    // what the core yields for a remainder by 0.
    if (c.divisor != 0) ExpectSameResults(p.get(), reference.get());
  }
}

// A useless clamp stays in the program but nothing reads it any more: the store that read st4
// reads the clamp's own input st3. The test checks the rewiring, the debug line and the computed
// results.
TEST_F(AuxiliaryStepsTest, ClampsThatTheBoundsMakeUselessLoseTheirUses) {
  struct Case {
    const char* what;
    std::string text;  // the clamp under test writes st4 from st3
    bool removed;
  };
  // The shared first line puts st8 in [0, 1023]. Subtracting 500 gives [-500, 523], and max with
  // -5 narrows that to [-5, 523]. The limits are tested on both sides: 255 is useless on [0, 255]
  // and needed on [0, 256], while -5 is useless on [-5, 523] and -4 is not.
  const Case cases[] = {
      {"min 255 of [0, 200]", "min.b16 st3 <- st8, 200;\nmin.b16 st4 <- st3, 255;\n", true},
      {"min 255 of [0, 255]", "min.b16 st3 <- st8, 255;\nmin.b16 st4 <- st3, 255;\n", true},
      {"min 255 of [0, 256]", "min.b16 st3 <- st8, 256;\nmin.b16 st4 <- st3, 255;\n", false},
      {"max -5 of [-5, 523]", "sub.s.b16 st9 <- st8, 500;\nmax.s.b16 st3 <- st9, -5;\nmax.s.b16 st4 <- st3, -5;\n", true},
      {"max -4 of [-5, 523]", "sub.s.b16 st9 <- st8, 500;\nmax.s.b16 st3 <- st9, -5;\nmax.s.b16 st4 <- st3, -4;\n", false},
      // An unsigned clamp of a signed value reads it as unsigned: -5 is 65531, above 32.
      {"unsigned min 32 of [-5, 10]", "and.b16 st9 <- st8, 15;\nsub.s.b16 st3 <- st9, 5;\nmin.b16 st4 <- st3, 32;\n",
       false},
      {"unsigned min 32 of [0, 10]", "and.b16 st9 <- st8, 15;\nmin.s.b16 st3 <- st9, 10;\nmin.b16 st4 <- st3, 32;\n",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string text = "and.b16 st8 <- st1, 1023;\n" + c.text + "stu.b16 0 <- st4;\n";
    ParsedProgram reference(text);
    ParsedProgram p(text);
    // The clamp removal reads the bounds table and doesn't fill it, so this pass has to run first;
    // the end of the test shows the check that fires otherwise.
    BoundsInference(p.get()).Translate();
    // Debug output is turned on just around the call under test, so the captured text holds none
    // of the bounds pass's output.
    SetDebugOutput(true);
    ::testing::internal::CaptureStdout();
    RemoveRedundantClamps(p.get());
    const std::string printed = ::testing::internal::GetCapturedStdout();
    SetDebugOutput(false);
    ExpectLinksConsistent(p.get());
    // Input 0 of the store is the address, so the stored value is input 1.
    EXPECT_EQ(p.Find("stu")->Input(1)->ToString(), c.removed ? "st3" : "st4");
    // The clamp under test is the one before the store.
    const std::string clamp_text = p.At(p->GetInstructionCount() - 2)->ToString();
    // rfind with position 0 can match at the start of the text alone, which makes this a prefix
    // test. It must hold exactly when the clamp is removed; the bound printed after the prefix is
    // left open.
    EXPECT_EQ(printed.rfind("Removing clamp " + clamp_text + " (bound ", 0) == 0, c.removed) << printed;
    ExpectSameResults(p.get(), reference.get());
  }
  // No bounds pass has run on this program, so its table is empty and the call must stop instead
  // of treating the clamp as needed.
  ParsedProgram unbounded("min.b16 st4 <- st1, 3;\n");
  EXPECT_FATAL(RemoveRedundantClamps(unbounded.get()), "translator.cc", "Check failed: !program->bounds().empty() ");
}

// The number in brackets is the index the tests pass to GetIOBuffer: 0 for the input, 1 for the
// accumulator, 2 for the constants.
constexpr char kInputBuffers[] =
    ".buffer __in IN[0].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n"
    ".buffer __acc ACCUM[1].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n"
    ".buffer __c CONST[2].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n";

// Moving a minimum down widens the window that is read, so what was readable before stays
// readable. Forcing overrides the exclusion flag; without it, alignment needs one of the two sheet
// options and a buffer that is not excluded.
TEST_F(AuxiliaryStepsTest, InputOffsetsRoundDownToTheSheetAlignment) {
  struct Case {
    const char* what;
    int buffer;
    bool force;
    bool forward_sheets;
    bool reuse_sheets;
    bool excluded;
    int64_t scale;
    int64_t min_x, min_y;
  };
  // Rounding goes toward minus infinity, to multiples of 4 here: -3 becomes -4, not 0, and 5
  // becomes 4. The accumulator must also land on a multiple of its scale, so with scale 8 the same
  // offsets become -8 and 0. When sheets are forwarded but not reused, a dimension is aligned only
  // if its offsets spread further than the processor's shift.
  const Case cases[] = {
      {"forced", 0, true, false, false, false, 1, -4, 4},
      {"forced, excluded too", 0, true, false, false, true, 1, -4, 4},
      {"no repository", 0, false, false, false, false, 1, -3, 5},
      {"repository reusing sheets", 0, false, false, true, false, 1, -4, 4},
      {"repository: only x is wider than the reach", 0, false, true, false, false, 1, -4, 5},
      {"repository, excluded", 0, false, false, true, true, 1, -3, 5},
      {"accumulator: to the scale too", 1, true, false, false, false, 8, -8, 0},
      {"constants stay", 2, true, false, false, false, 1, -3, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ParsedProgram p(kInputBuffers);
    InputOutputBuffer& record = p->GetIOBuffer(c.buffer);
    // The x offsets span -3 to 10 and the y offsets are the single value 5. With the shift limit
    // of 1 set below, x exceeds the reach and y doesn't, which is what separates the two
    // dimensions in the forwarding case.
    record.min_offset_x_ = -3;
    record.max_offset_x_ = 10;
    record.min_offset_y_ = 5;
    record.max_offset_y_ = 5;
    record.scale_x_ = record.scale_y_ = c.scale;
    record.excluded_ = c.excluded;
    TranslatorOptions options;
    options.force_input_alignment_ = c.force;
    options.forward_sheets_ = c.forward_sheets;
    options.reuse_sheets_ = c.reuse_sheets;
    StencilProcessorDescription description = testing::DefaultStencilProcessorDescription();
    description.max_shift_x_ = 1;
    description.max_shift_y_ = 1;
    AlignInputBuffers(p.get(), description, options);
    EXPECT_EQ(record.min_offset_x_, c.min_x);
    EXPECT_EQ(record.min_offset_y_, c.min_y);
    // Only the low end may move; the maximum keeps its value even in the cases that align.
    EXPECT_EQ(record.max_offset_x_, 10);
  }
}

// Choosing between two results of the same operation equals choosing between the inputs that
// differ and then operating once: sel(p, st3 + st1, st3 + st2) is st3 + sel(p, st1, st2). This
// holds only when both operations agree in opcode and modifiers.
TEST_F(AuxiliaryStepsTest, SelectsMoveBelowTwoLikeOperations) {
  const std::string head = "seq.b16 sp1 <- st1, st2;\n";
  const std::string tail = "stu.b16 0 <- st7;\n";
  {
    const std::string text = head + "add.b16 st5 <- st3, st1;\nadd.b16 st6 <- st3, st2;\nsel.b16 st7 <- sp1, st5, st6;\n" + tail;
    ParsedProgram reference(text);
    ParsedProgram p(text);
    SetDebugOutput(true);
    ::testing::internal::CaptureStdout();
    HoistSelects(p.get());
    const std::string printed = ::testing::internal::GetCapturedStdout();
    SetDebugOutput(false);
    ExpectLinksConsistent(p.get());
    // Five instructions become four: two adds and a select turn into a select and one add, between
    // the unchanged compare and store.
    ASSERT_EQ(p->GetInstructionCount(), 4) << p->ToString();
    const Instruction* inner = p.At(1);
    EXPECT_EQ(inner->Opcode(), OPCODE_sel);
    EXPECT_EQ(inner->Input(1)->ToString(), "st1");
    EXPECT_EQ(inner->Input(2)->ToString(), "st2");
    // The new add takes over st7, so the store that reads it needs no change.
    EXPECT_EQ(p.At(2)->ToString(), "add.b16 st7 <- st3, " + inner->Output(0)->ToString());
    // The whole text is compared, so the order of the messages counts too. The old select is
    // printed without an output because st7 has already passed to the new add.
    const std::string expected = "Hoisting sel.b16 st7 <- sp1, st5, st6: add.b16 st5 <- st3, st1 add.b16 st6 <- st3, st2\n"
                                 "Adding select " + inner->ToString() + "\n"
                                 "Removing instruction sel.b16 <- sp1, st5, st6\n"
                                 "New instruction " + p.At(2)->ToString() + "\n";
    EXPECT_EQ(printed, expected);
    ExpectSameResults(p.get(), reference.get());
  }
  // The arms differ in opcode in the first case and just in the signed modifier in the second.
  // Either difference must block the rewrite, even though the inputs are the same.
  for (const char* second : {"sub.b16 st6 <- st3, st1;\n", "add.s.b16 st6 <- st3, st1;\n"}) {
    const std::string text = head + "add.b16 st5 <- st3, st1;\n" + second + "sel.b16 st7 <- sp1, st5, st6;\n" + tail;
    ParsedProgram p(text);
    HoistSelects(p.get());
    // The expectation is a fresh parse of the same text, not the text itself, so the way the
    // printer lays out a program doesn't matter.
    ParsedProgram unchanged(text);
    EXPECT_EQ(p->ToString(), unchanged->ToString());
  }
}

// The three inputs start in the order t1, t2, t3. The accumulator read t1 comes first in the text,
// and t2 differs from t3 just by the 4 in its x part.
TEST_F(AuxiliaryStepsTest, InputsAreOrderedOnlyOnProcessorsOfOneRowOrColumn) {
  const std::string text = std::string(kInputBuffers) +
                           "input.b16 t1 <- __acc, x, 1, 0, 1, y, 1, 0, 1, 0;\n"
                           "input.b16 t2 <- __in, x, 1, 4, 1, y, 1, 0, 1, 0;\n"
                           "input.b16 t3 <- __in, x, 1, 0, 1, y, 1, 0, 1, 0;\n";
  struct Case {
    int width, height;
    std::vector<std::string> order;
  };
  // With one row or column, the reads of __in move ahead of the accumulator read. At 16x1, t2 and
  // t3 keep their program order; at 2x1 and 1x2, t3 with its 0 goes before t2 with its 4. A 2x2
  // processor leaves the program as written.
  const Case cases[] = {
      {16, 1, {"t2", "t3", "t1"}},
      {2, 1, {"t3", "t2", "t1"}},
      {1, 2, {"t3", "t2", "t1"}},
      {2, 2, {"t1", "t2", "t3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    ParsedProgram p(text);
    StencilProcessorDescription description = testing::DefaultStencilProcessorDescription();
    description.simd_width_ = c.width;
    description.simd_height_ = c.height;
    ReorderIo(p.get(), description, TranslatorOptions());
    std::vector<std::string> order;
    for (const Instruction* inst : p->instructions()) order.push_back(inst->Output(0)->ToString());
    EXPECT_EQ(order, c.order);
  }
}

// One accumulation becomes an address computation followed by a load, sum and masked store for
// each mask. The masked stores run one after another, so lanes that share a bank and hit the same
// cell each add to the sum the previous one left.
TEST_F(AuxiliaryStepsTest, AtomicAccumulationBecomesMaskedReadModifyWrite) {
  struct Case {
    const char* what;
    const char* opcode;
    const char* plane;
    std::vector<int64_t> masks;
    int arithmetic;
  };
  // With four lanes per bank, a vector plane needs one step per lane, with masks 1, 2, 4 and 8. A
  // scalar plane is the same for the lanes, so a single step with mask 1 + 2 + 4 + 8 = 15 is
  // enough.
  const Case cases[] = {
      {"vector plane", "aadd", "t5", {1, 2, 4, 8}, OPCODE_add},
      {"scalar plane", "aadd", "st5", {15}, OPCODE_add},
      {"floating point", "aaddfp", "t5", {1, 2, 4, 8}, OPCODE_addfp},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ParsedProgram p(std::string(kInputBuffers) + c.opcode + ".b16 __acc, x, 1, 0, 1, y, 1, 0, 1, " + c.plane +
                    " <- t1;\n");
    // The rewritten code addresses memory directly, so the buffer's base has to appear as the
    // constant added to the plane.
    p->GetIOBuffer(1).base_address_ = 100;
    StencilProcessorDescription description = testing::DefaultStencilProcessorDescription();
    description.lanes_per_sram_bank_ = 4;
    TranslateAtomics(p.get(), description);
    ExpectLinksConsistent(p.get());
    // Four masks give 1 + 3 * 4 = 13 instructions and one mask gives 4. The loop below relies on
    // this layout: step i holds its load at 1 + 3i, its sum at 2 + 3i and its store at 3 + 3i.
    ASSERT_EQ(p->GetInstructionCount(), 1 + 3 * static_cast<int>(c.masks.size())) << p->ToString();
    const Instruction* address = p.At(0);
    EXPECT_EQ(address->Opcode(), OPCODE_add);
    EXPECT_EQ(address->Input(0)->ToString(), c.plane);
    EXPECT_EQ(address->ReadConstantInput(1), 100);
    for (size_t i = 0; i < c.masks.size(); ++i) {
      const Instruction* load = p.At(1 + 3 * static_cast<int>(i));
      const Instruction* sum = p.At(2 + 3 * static_cast<int>(i));
      const Instruction* store = p.At(3 + 3 * static_cast<int>(i));
      EXPECT_EQ(load->Opcode(), OPCODE_ldp);
      EXPECT_EQ(load->Input(0), address->Output(0));
      EXPECT_EQ(sum->Opcode(), c.arithmetic);
      EXPECT_EQ(sum->Input(0), load->Output(0));
      EXPECT_EQ(sum->Input(1)->ToString(), "t1");
      EXPECT_EQ(store->Opcode(), OPCODE_stpm);
      EXPECT_EQ(store->ReadConstantInput(0), c.masks[i]);
      EXPECT_EQ(store->Input(2), sum->Output(0));
      EXPECT_EQ(store->modifiers().Has(INSTRUCTION_MODIFIER_fp), c.arithmetic == OPCODE_addfp);
      EXPECT_EQ(load->modifiers().Has(INSTRUCTION_MODIFIER_fp), c.arithmetic == OPCODE_addfp);
      // Each read waits for the previous lane's write.
      bool waits = false;
      for (const Operand* input : load->Inputs()) {
        // The store of step i - 1 sits at 3i, for example at 3 for i = 1. For i = 0 that position
        // is the address computation, hence the guard. Without this dependency a load could run
        // before the earlier store and lose its addition.
        waits |= i > 0 && input->Type() == OPERAND_TYPE_DEPENDENCY && input->producer() == p.At(3 * static_cast<int>(i));
      }
      EXPECT_EQ(waits, i > 0);
    }
  }
}

// The core's operations take two inputs, so longer ones are reduced in two ways: constants are
// merged first, and what remains is split into a chain of two-input steps.
TEST_F(AuxiliaryStepsTest, ManyInputOperationsFoldConstantsAndSplitAfterTheirProducers) {
  {
    // The core adds two inputs: the reference spells the chain out.
    const std::string text = "add.b16 st3 <- st1, 1;\nadd.b16 st4 <- st3, 3, 5;\nstu.b16 0 <- st4;\n";
    ParsedProgram reference("add.b16 st3 <- st1, 1;\nadd.b16 st9 <- st3, 3;\nadd.b16 st4 <- st9, 5;\nstu.b16 0 <- st4;\n");
    ParsedProgram p(text);
    CrackMegaOps(p.get());
    ExpectLinksConsistent(p.get());
    // 3 and 5 merge into 8, which leaves two inputs, so no split is needed.
    EXPECT_EQ(p.At(1)->ToString(), "add.b16 st4 <- st3, 8");
    ExpectSameResults(p.get(), reference.get());
  }
  {
    const std::string text =
        "add.b16 st3 <- st1, 1;\nadd.b16 st5 <- st2, 2;\nadd.b16 st6 <- st1, 3;\n"
        "max.s.b16 st4 <- st6, st3, st5, 7;\nstu.b16 0 <- st4;\n";
    // The reference chains the inputs in their written order, while the pass orders them by
    // producer. Both are valid because max gives the same result in any order.
    ParsedProgram reference(
        "add.b16 st3 <- st1, 1;\nadd.b16 st5 <- st2, 2;\nadd.b16 st6 <- st1, 3;\nmax.s.b16 st7 <- st6, st3;\n"
        "max.s.b16 st8 <- st7, st5;\nmax.s.b16 st4 <- st8, 7;\nstu.b16 0 <- st4;\n");
    ParsedProgram p(text);
    CrackMegaOps(p.get());
    ExpectLinksConsistent(p.get());
    // Four inputs take three two-input steps in place of one instruction, so five instructions
    // become seven.
    ASSERT_EQ(p->GetInstructionCount(), 7) << p->ToString();
    // max(max(max(st3, st5), st6), 7): each step right after the producer of its second input.
    EXPECT_EQ(p.At(1)->Output(0)->ToString(), "st5");
    EXPECT_EQ(p.At(2)->Opcode(), OPCODE_max);
    EXPECT_EQ(p.At(2)->Input(0)->ToString(), "st3");
    EXPECT_EQ(p.At(2)->Input(1)->ToString(), "st5");
    EXPECT_EQ(p.At(4)->Input(0), p.At(2)->Output(0));
    EXPECT_EQ(p.At(4)->Input(1)->ToString(), "st6");
    // The constant has no producer to wait for and comes last. The final step writes the original
    // output st4, so the store still reads the right register.
    EXPECT_EQ(p.At(5)->ToString(), "max.s.b16 st4 <- " + p.At(4)->Output(0)->ToString() + ", 7");
    ExpectSameResults(p.get(), reference.get());
  }
}

constexpr char kLocalBuffers[] =
    ".buffer __m LOCAL[0].b16 1/1:1/1 [0..0][0..0][0..7][0..4294967295][0..4294967295] -1 -1 16\n"
    ".buffer __n LOCAL[1].b16 1/1:1/1 [0..0][0..0][0..7][0..4294967295][0..4294967295] -1 -1 16\n";

// Looks at the buffer number in input 0 and not at the address, so accesses at run-time addresses
// count as well.
int CountAccesses(const Program* program, int64_t buffer) {
  int count = 0;
  for (const Instruction* inst : program->instructions()) {
    if ((inst->Opcode() == OPCODE_load || inst->Opcode() == OPCODE_store) && inst->ReadConstantInput(0) == buffer) ++count;
  }
  return count;
}

// Each buffer is decided on its own: one that must stay in memory doesn't keep the other from
// being mapped. A mapped buffer loses its loads and stores, and its z range becomes empty.
TEST_F(AuxiliaryStepsTest, LocalCellsAtConstantAddressesLiveInRegisters) {
  struct Case {
    const char* what;
    std::string text;
    bool option;
    bool flag_first;
    bool first_mapped;
    bool second_mapped;
  };
  const std::string both =
      "store.b16 0, 3 <- st1;\nload.b16 st4 <- 0, 3;\nstore.b16 1, 2 <- st2;\nstore.b16 1, 2 <- st3;\n"
      "load.b16 st5 <- 1, 2;\n";
  // A store at the run-time address st2 might hit cell 3, and a register standing for that cell
  // would miss the write. A cell that is never stored, or is read before its store, has no earlier
  // value a register could supply. In these cases buffer 0 stays in memory while buffer 1 is still
  // mapped.
  const Case cases[] = {
      {"constant addresses", both, true, false, true, true},
      {"a store at a run-time address keeps its buffer in memory",
       "store.b16 0, 3 <- st1;\nstore.b16 0, st2 <- st3;\nload.b16 st4 <- 0, 3;\nstore.b16 1, 2 <- st3;\n"
       "load.b16 st5 <- 1, 2;\n",
       true, false, false, true},
      {"a buffer only read keeps its memory",
       "load.b16 st4 <- 0, 3;\nstore.b16 1, 2 <- st3;\nload.b16 st5 <- 1, 2;\n", true, false, false, true},
      {"a cell read before its store keeps its buffer in memory",
       "load.b16 st4 <- 0, 4;\nstore.b16 0, 4 <- st1;\nstore.b16 1, 2 <- st3;\nload.b16 st5 <- 1, 2;\n", true, false,
       false, true},
      {"a flagged record", both, true, true, false, true},
      {"the option off", both, false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string text = std::string(kLocalBuffers) + c.text + "stu.b16 0 <- st4;\nstu.b16 1 <- st5;\n";
    ParsedProgram reference(text);
    ParsedProgram p(text);
    p->GetIOBuffer(0).excluded_ = c.flag_first;
    TranslatorOptions options;
    options.register_map_local_memory_ = c.option;
    // Counted before the pass runs, because an unmapped buffer must keep exactly the accesses it
    // had.
    const int first = CountAccesses(p.get(), 0);
    const int second = CountAccesses(p.get(), 1);
    ::testing::internal::CaptureStdout();
    PrepareLocalMemory(p.get(), options);
    const std::string printed = ::testing::internal::GetCapturedStdout();
    ExpectLinksConsistent(p.get());
    EXPECT_EQ(printed, c.option ? "" : "Disabling register mapped local memory for p\n");
    EXPECT_EQ(CountAccesses(p.get(), 0), c.first_mapped ? 0 : first) << p->ToString();
    EXPECT_EQ(CountAccesses(p.get(), 1), c.second_mapped ? 0 : second) << p->ToString();
    // Planes 0 to 7 become 0 to -1, an empty range, once nothing accesses the buffer.
    EXPECT_EQ(p->GetIOBuffer(0).max_z_, c.first_mapped ? -1 : 7);
    EXPECT_EQ(p->GetIOBuffer(1).max_z_, c.second_mapped ? -1 : 7);
    if (!c.option) {
      EXPECT_EQ(p->ToString(), reference->ToString());
    }
    // A mapped cell hands the last stored value to the load through register copies.
    if (c.second_mapped) {
      // Cell 2 is stored from st2 and then st3 in the first case, so the load must see the later
      // value. Copies may stand between the two, so they are followed back to their source.
      EXPECT_EQ(FollowCopies(p.Find("stu.b16 1")->Input(1))->ToString(), "st3") << p->ToString();
    }
    if (c.first_mapped) {
      EXPECT_EQ(FollowCopies(p.Find("stu.b16 0")->Input(1))->ToString(), "st1") << p->ToString();
    }
  }
}

// Cells stored and loaded inside loops that carry no value (the loops only import what they read
// from outside): the cell's register enters and leaves each loop it is stored in and read after,
// and the mapped program computes what the one with lane memory does.
TEST_F(AuxiliaryStepsTest, LocalCellsInLoopsThatCarryNothingKeepTheirValues) {
  // A loop over st<counter> from 0 below `end` around `body`, importing `imports`; st<handle>8
  // holds its start and the next count.
  const auto loop = [](int handle, int counter, int end, const std::vector<std::string>& imports,
                       const std::string& body) {
    const std::string n = std::to_string(handle);
    const std::string c = "st" + std::to_string(counter);
    const std::string bounds = std::to_string(end) + ", 1";
    // An imported value takes a null output in both loop and endloop, so inputs and outputs stay
    // paired by position. For handle 2, counter 20, end 4 and import st1 the head reads: loop.b16
    // handle2, st20, null, null, null <- null, st28, 4, 1, st1.
    std::string placeholders;
    std::string values;
    for (const std::string& value : imports) {
      placeholders += ", null";
      values += ", " + value;
    }
    return "mov.b16 st" + n + "8 <- 0;\nloop.b16 handle" + n + ", " + c + ", null, null" + placeholders + " <- null, st" +
           n + "8, " + bounds + values + ";\n" + body + "endloop.b16 null, st" + n + "8, null, null" + placeholders +
           " <- handle" + n + ", " + c + ", " + bounds + values + ";\n";
  };
  struct Case {
    const char* what;
    std::string text;  // sets t40 and t41
  };
  // The final values show what must survive the loops. First case: the last store in the first
  // loop is st1 + 3, and the second loop ends with st1 + 3 + 2. Second: st1 + 4 * st2 and st3 - (0
  // + 1 + 2 + 3). Third: the inner loop adds st20 * st2 twice and 0 + 1 per outer step, giving st1
  // + 6 * st2 + 3. Fourth: the cell ends at 4 * st2.
  const Case cases[] = {
      {"stored in one loop, loaded in the next",
       loop(2, 20, 4, {"st1"}, "add.s.b16 t21 <- st1, st20;\nstore.b16 0, 3 <- t21;\n") +
           loop(3, 30, 3, {}, "load.b16 t31 <- 0, 3;\nadd.s.b16 t32 <- t31, st30;\nstore.b16 1, 0 <- t32;\n") +
           "load.b16 t40 <- 0, 3;\nload.b16 t41 <- 1, 0;\n"},
      {"sums kept in two cells across iterations",
       "mov.b16 t10 <- st1;\nstore.b16 0, 3 <- t10;\nmov.b16 t11 <- st3;\nstore.b16 1, 2 <- t11;\n" +
           loop(2, 20, 4, {"st2"},
                "load.b16 t21 <- 0, 3;\nadd.s.b16 t22 <- t21, st2;\nstore.b16 0, 3 <- t22;\n"
                "load.b16 t23 <- 1, 2;\nsub.s.b16 t24 <- t23, st20;\nstore.b16 1, 2 <- t24;\n") +
           "load.b16 t40 <- 0, 3;\nload.b16 t41 <- 1, 2;\n"},
      {"a sum over nested loops",
       "mov.b16 t10 <- st1;\nstore.b16 0, 3 <- t10;\n" +
           loop(2, 20, 3, {"st2"},
                loop(3, 30, 2, {"st20", "st2"},
                     "load.b16 t31 <- 0, 3;\nmul.s.b16 st32 <- st20, st2;\nadd.s.b16 t33 <- t31, st32;\n"
                     "add.s.b16 t34 <- t33, st30;\nstore.b16 0, 3 <- t34;\n")) +
           "load.b16 t40 <- 0, 3;\nmov.b16 t41 <- st2;\n"},
      {"stored in a loop, loaded after it",
       loop(2, 20, 5, {"st2"}, "mul.s.b16 t21 <- st20, st2;\nstore.b16 1, 5 <- t21;\n") +
           "load.b16 t42 <- 1, 5;\nadd.s.b16 t40 <- t42, st3;\nmov.b16 t41 <- t42;\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The sample values come from scalar memory words 4 to 6; t40 and t41 go to output planes 0
    // and 1.
    testing::ProgramPtr program = testing::ParseTestProgram(
        std::string("[p]\n!visa\n") + kLocalBuffers +
        ".buffer __o OUT[0].b16 1/1:1/1 [0..0][0..0][0..1][0..4294967295][0..4294967295] -1 -1 16\n"
        "ldu.b16 st1 <- 4;\nldu.b16 st2 <- 5;\nldu.b16 st3 <- 6;\n" +
        c.text + "output.b16 __o, x, 1, 0, 1, y, 1, 0, 1, 0 <- t40;\noutput.b16 __o, x, 1, 0, 1, y, 1, 0, 1, 1 <- t41;\n");
    std::vector<testing::CoreInputRow> rows;
    for (const int64_t a : {-9, 5, 200}) {
      for (const int64_t b : {-1, 3, 256}) {
        testing::CoreInputRow row;
        row.scalar_memory = {{4, a}, {5, b}, {6, a - b}};
        rows.push_back(row);
      }
    }
    // The callback is the change under test; the program is verified right after it, so a
    // malformed result is reported before any values are compared.
    EXPECT_TRUE(testing::ExpectSameResults(
        testing::DefaultStencilProcessorDescription(), program.get(),
        [](Program* p) {
          PrepareLocalMemory(p, TranslatorOptions());
          VerifyProgram(p, false);
        },
        rows, testing::EquivalenceOptions()));
    ExpectLinksConsistent(program.get());
    // Equal results would also come from a pass that did nothing, so this makes sure that no
    // access to either buffer is left.
    EXPECT_EQ(CountAccesses(program.get(), 0) + CountAccesses(program.get(), 1), 0) << program->ToString();
  }
}

}  // namespace
}  // namespace translation
