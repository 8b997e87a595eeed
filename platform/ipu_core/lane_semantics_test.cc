// Lane semantics of the arithmetic, packed-pair, wide, multiply-accumulate, floating-point and
// conversion opcodes, run on the stencil core. Expected values are worked out from the lane
// formulas by hand.
#include <string>
#include <vector>

#include "platform/ipu_core/core_test_util.h"

namespace platform {
namespace {

using namespace testing_support;  // NOLINT

// One execution of one opcode on constant inputs, writing a vector register.
struct LaneCase {
  // Goes into the scoped trace, so a failing row of a table can be told from its neighbours.
  const char* name;
  int opcode;
  // An empty list leaves the default shape, which the tables show to be 16 bits unsigned: mov of
  // 0x12345 gives 0x2345.
  std::vector<int> modifiers;
  // Constants in operand order, which matters for opcodes such as sub, where {3, 5} means 3 - 5.
  std::vector<int64_t> inputs;
  // Compared as a 64-bit value, so it has to be written the way the lane is extended: all ones at
  // 16 bits is -1 with kS and 0xFFFF without it.
  int64_t expected;
};

class LaneTest : public CoreTest {
 protected:
  // The default argument lets TEST_F construct the fixture without arguments, while a derived
  // fixture can pass the configuration of another ISA version.
  explicit LaneTest(const StencilCoreConfig& config = SmallConfig()) : CoreTest(config) {}

  // Runs the case and checks output 0 at two lanes.
  void Check(const LaneCase& c) {
    SCOPED_TRACE(c.name);
    // The cases of a table share one core and one output register. Without the reset, a value or a
    // halted state left by the previous case could decide the outcome of this one.
    core_.Reset();
    std::vector<Operand*> inputs;
    for (int64_t value : c.inputs) inputs.push_back(C(value));
    Operand* out = T(1);
    Execute(Make(c.opcode, c.modifiers, {out}, inputs));
    // A fatal assertion returns from Check only, so the loop in the calling test still goes on to
    // the remaining cases.
    ASSERT_FALSE(core_.invalid_program()) << core_.invalid_program_message();
    EXPECT_EQ(At(out, 0, 0), c.expected);
    // Lane (3, 1) is the corner opposite (0, 0) in the 4 by 2 vector, so an opcode that fills just
    // the first lane or the first row fails here.
    EXPECT_EQ(At(out, 3, 1), c.expected);
  }
};

// Division here keeps the remainder non-negative whatever the signs: -7 = 2 * -4 + 1, 7 = -2 * -3
// + 1 and -7 = -2 * 4 + 1. C++ division, which truncates toward zero, would give -3, -3 and 3. The
// rsqrt rows approximate 2^16 / sqrt(a): for 0x4000 the exact value is 65536 / 128 = 512 and the
// expected one is 504, so they pin the approximation and not the true root.
TEST_F(LaneTest, IntegerFamily) {
  // Inputs are cut to the width and extended by the signedness before the formula runs, which is
  // why 0xFFFF is below 0 for the signed slt and above it for the unsigned one. Shift amounts at
  // or past the width are not wrapped: 16 gives 0, or the sign fill -1 for a signed shr. With a
  // fraction modifier and kRtn the product is rounded to nearest: 100 * 3 / 16 = 18.75 becomes 19.
  // The smallest signed value has no positive counterpart, so abs returns it unchanged.
  const LaneCase cases[] = {
      {"nop", OPCODE_nop, {}, {7}, 0},
      {"def fills the width with ones", OPCODE_def, {}, {}, 0xFFFF},
      {"def b32", OPCODE_def, {kB32}, {}, 0xFFFFFFFF},
      {"mov cuts to the width", OPCODE_mov, {}, {0x12345}, 0x2345},
      {"set", OPCODE_set, {kS}, {0xFFFF}, -1},
      {"abs sign-extends its input", OPCODE_abs, {}, {0xFFFB}, 5},
      {"abs of the smallest value", OPCODE_abs, {kS}, {-32768}, -32768},
      {"absadd", OPCODE_absadd, {kS}, {-3, 10}, 13},
      {"absd", OPCODE_absd, {}, {3, 10}, 7},
      {"absd unsigned", OPCODE_absd, {}, {0xFFFF, 1}, 0xFFFE},
      {"add b8 signed wraps", OPCODE_add, {kB8, kS}, {127, 1}, -128},
      {"add b8 unsigned", OPCODE_add, {kB8}, {127, 1}, 128},
      {"add b8 saturates signed", OPCODE_add, {kB8, kS, kSat}, {127, 1}, 127},
      {"add b8 saturates unsigned", OPCODE_add, {kB8, kSat}, {255, 1}, 255},
      {"sub saturates at 0", OPCODE_sub, {kSat}, {3, 5}, 0},
      {"mul b32", OPCODE_mul, {kB32}, {300, 300}, 90000},
      {"mul signed", OPCODE_mul, {kS}, {-3, 5}, -15},
      {"mul f4 rtn", OPCODE_mul, {kF4, kRtn}, {100, 3}, 19},
      {"mad", OPCODE_mad, {}, {3, 4, 5}, 17},
      {"msub", OPCODE_msub, {}, {3, 4, 5}, 7},
      {"mulhi", OPCODE_mulhi, {}, {0x4000, 8}, 2},
      {"mulhi signed", OPCODE_mulhi, {kS}, {-0x4000, 8}, -2},
      {"sel false", OPCODE_sel, {}, {0, 7, 9}, 9},
      {"sel true", OPCODE_sel, {}, {1, 7, 9}, 7},
      {"max signed", OPCODE_max, {kS}, {-3, 2}, 2},
      {"max unsigned", OPCODE_max, {}, {0xFFFD, 2}, 0xFFFD},
      {"min signed", OPCODE_min, {kS}, {-3, 2}, -3},
      {"avg rounds up", OPCODE_avg, {}, {3, 4}, 4},
      {"avg signed", OPCODE_avg, {kS}, {-3, -4}, -3},
      {"and", OPCODE_and, {}, {0xF0F0, 0x0FF0}, 0x00F0},
      {"or", OPCODE_or, {}, {0xF0F0, 0x0FF0}, 0xFFF0},
      {"xor", OPCODE_xor, {}, {0xF0F0, 0x0FF0}, 0xFF00},
      {"not", OPCODE_not, {}, {0x00FF}, 0xFF00},
      {"pand", OPCODE_pand, {}, {2, 3}, 1},
      {"pand with a zero", OPCODE_pand, {}, {0, 3}, 0},
      {"por", OPCODE_por, {}, {0, 0}, 0},
      {"pnot", OPCODE_pnot, {}, {0}, 1},
      {"pcomb", OPCODE_pcomb, {}, {0xC, 0xA, 0x6}, 0x6},
      {"seq", OPCODE_seq, {}, {5, 5}, 1},
      {"sne", OPCODE_sne, {}, {5, 5}, 0},
      {"slt signed", OPCODE_slt, {kS}, {0xFFFF, 0}, 1},
      {"slt unsigned", OPCODE_slt, {}, {0xFFFF, 0}, 0},
      {"sle", OPCODE_sle, {}, {3, 3}, 1},
      {"shr signed", OPCODE_shr, {kS}, {-16, 2}, -4},
      {"shr by the width fills with the sign", OPCODE_shr, {kS}, {-16, 16}, -1},
      {"shr unsigned", OPCODE_shr, {}, {0x8000, 15}, 1},
      {"shr unsigned past the width", OPCODE_shr, {}, {0x8000, 0xFFFF}, 0},
      {"shl", OPCODE_shl, {}, {1, 15}, 0x8000},
      {"shl by the width", OPCODE_shl, {}, {1, 16}, 0},
      {"shl by -1", OPCODE_shl, {kS}, {1, -1}, 0},
      {"clz of 0 at b32", OPCODE_clz, {kB32}, {0}, 32},
      {"clz of 1 at b32", OPCODE_clz, {kB32}, {1}, 31},
      {"clz b16", OPCODE_clz, {}, {0x00F0}, 8},
      {"popc of -1 at b8", OPCODE_popc, {kB8, kS}, {-1}, 8},
      {"popc", OPCODE_popc, {}, {0x0F0F}, 8},
      {"satu with a = 0 passes b", OPCODE_satu, {}, {0, 1234}, 1234},
      {"satu signed top bit set", OPCODE_satu, {kS}, {1, 0x8000}, 32767},
      {"satu signed top bit clear", OPCODE_satu, {kS}, {1, 5}, -32768},
      {"satu unsigned", OPCODE_satu, {}, {1, 0}, 0xFFFF},
      {"div -7 by 2", OPCODE_div, {kS}, {-7, 2}, -4},
      {"div 7 by -2", OPCODE_div, {kS}, {7, -2}, -3},
      {"div -7 by -2", OPCODE_div, {kS}, {-7, -2}, 4},
      {"div unsigned", OPCODE_div, {}, {0xFFF9, 2}, 0x7FFC},
      {"rem -7 by 2", OPCODE_rem, {kS}, {-7, 2}, 1},
      {"rem -7 by -2", OPCODE_rem, {kS}, {-7, -2}, 1},
      {"rem 7 by -2", OPCODE_rem, {kS}, {7, -2}, 1},
      {"rsqrt of 0x4000", OPCODE_rsqrt, {}, {0x4000}, 504},
      {"rsqrt of 1", OPCODE_rsqrt, {}, {1}, 64932},
      {"rsqrt of 0xffff", OPCODE_rsqrt, {}, {0xFFFF}, 256},
  };
  for (const LaneCase& c : cases) Check(c);
}

// At 16 bits each half is 8 bits wide and drops its own carry: 0x01FF + 0x0101 gives 0xFF + 0x01 =
// 0x00 below and 0x01 + 0x01 = 0x02 above, where a plain add would give 0x0300. Shift amounts are
// packed too: dshr of 0x8010 by 0x0104 shifts the high half by 1 to 0xC0 and the low half by 4 to
// 0x01.
TEST_F(LaneTest, PackedPairsComputeTwoIndependentHalves) {
  // Comparisons fill a true half with ones, unlike the 0 or 1 of the scalar opcodes. The packed
  // result is expected zero-extended even with kS, so two true halves are 0xFFFF and not -1.
  const LaneCase cases[] = {
      {"dadd does not carry into the high half", OPCODE_dadd, {}, {0x01FF, 0x0101}, 0x0200},
      {"dsub", OPCODE_dsub, {}, {0x0500, 0x0101}, 0x04FF},
      {"dabs", OPCODE_dabs, {}, {0xFB05}, 0x0505},
      {"dmax signed", OPCODE_dmax, {kS}, {0x807F, 0x0101}, 0x017F},
      {"dmax unsigned", OPCODE_dmax, {}, {0x807F, 0x0101}, 0x807F},
      {"dmin signed", OPCODE_dmin, {kS}, {0x807F, 0x0101}, 0x8001},
      {"davg", OPCODE_davg, {}, {0x0304, 0x0506}, 0x0405},
      {"dshr signed", OPCODE_dshr, {kS}, {0x8010, 0x0104}, 0xC001},
      {"dshr by the half width", OPCODE_dshr, {kS}, {0x8010, 0x0808}, 0xFF00},
      {"dshl", OPCODE_dshl, {}, {0x0101, 0x0807}, 0x0080},
      {"dseq of equal halves", OPCODE_dseq, {}, {0x1234, 0x1234}, 0xFFFF},
      {"dseq of equal halves signed", OPCODE_dseq, {kS}, {0x1234, 0x1234}, 0xFFFF},
      {"dseq of one equal half", OPCODE_dseq, {}, {0x1234, 0x1235}, 0xFF00},
      {"dsne", OPCODE_dsne, {}, {0x1234, 0x1235}, 0x00FF},
      {"dslt signed", OPCODE_dslt, {kS}, {0xFF01, 0x0102}, 0xFFFF},
      {"dslt unsigned", OPCODE_dslt, {}, {0xFF01, 0x0102}, 0x00FF},
      {"dsle", OPCODE_dsle, {}, {0x0202, 0x0102}, 0x00FF},
      {"dmadnn", OPCODE_dmadnn, {}, {0x0203, 0x0405, 0x0101}, 0x0910},
      {"dmsubnn", OPCODE_dmsubnn, {}, {0x0203, 0x0405, 0x0101}, 0x070E},
      {"dadd b32", OPCODE_dadd, {kB32}, {0x0001FFFF, 0x00010001}, 0x00020000},
  };
  for (const LaneCase& c : cases) Check(c);
}

// Exact ties in roundfp go away from zero: 2.5 becomes 3 and -2.5 becomes -3, where
// round-half-to-even would give 2 and -2. Comparisons work on values and not on bits, so +0 equals
// -0 and a NaN differs from itself.
TEST_F(LaneTest, FloatingPointSingle) {
  // Operands and results are raw IEEE single bit patterns held in integers: addfp adds 0x3FC00000
  // (1.5) and 0x40100000 (2.25) to get 0x40700000 (3.75). A pattern with the sign bit set is
  // expected zero-extended.
  const LaneCase cases[] = {
      {"absfp", OPCODE_absfp, {kB32}, {0xC0400000}, 0x40400000},
      {"addfp", OPCODE_addfp, {kB32}, {0x3FC00000, 0x40100000}, 0x40700000},
      {"subfp", OPCODE_subfp, {kB32}, {0x3F800000, 0x40400000}, 0xC0000000},
      {"mulfp", OPCODE_mulfp, {kB32}, {0x3FC00000, 0xC0000000}, 0xC0400000},
      // (1 + 2^-12)^2 rounds to 1 + 2^-11 before the addition, so the sum is exactly 0.
      {"madfp rounds twice", OPCODE_madfp, {kB32}, {0x3F800800, 0x3F800800, 0xBF801000}, 0},
      {"divfp", OPCODE_divfp, {kB32}, {0x3F800000, 0x40800000}, 0x3E800000},
      {"maxfp", OPCODE_maxfp, {kB32}, {0x3F800000, 0xC0000000}, 0x3F800000},
      {"minfp", OPCODE_minfp, {kB32}, {0x3F800000, 0xC0000000}, 0xC0000000},
      {"roundfp of -2.5", OPCODE_roundfp, {kB32}, {0xC0200000}, 0xC0400000},
      {"roundfp of 2.5", OPCODE_roundfp, {kB32}, {0x40200000}, 0x40400000},
      {"rcpfp", OPCODE_rcpfp, {kB32}, {0x40800000}, 0x3E800000},
      {"rsqrtfp", OPCODE_rsqrtfp, {kB32}, {0x40800000}, 0x3F000000},
      {"seqfp of +0 and -0", OPCODE_seqfp, {kB32}, {0x00000000, 0x80000000}, 1},
      {"snefp of NaNs", OPCODE_snefp, {kB32}, {0x7FC00000, 0x7FC00000}, 1},
      {"sltfp", OPCODE_sltfp, {kB32}, {0x3F800000, 0x40000000}, 1},
      {"slefp", OPCODE_slefp, {kB32}, {0x40000000, 0x3F800000}, 0},
  };
  for (const LaneCase& c : cases) Check(c);
}

// Half precision departs from IEEE 754 in places that a host float computation would not
// reproduce: infinity times 0 stays infinity, and a subnormal operand counts as 0 with its sign
// kept, so -1 times 0x0001 is -0.
TEST_F(LaneTest, FloatingPointHalf) {
  // The rcpfp and rsqrtfp rows for normal inputs pin an approximation: the reciprocal of 1 is
  // 0x3BFF, about 0.9995, and the inverse root of 2 is 0x39A2, about 0.704 against the true 0.707.
  // Replacing the steps by an exact division or root would break them. A negative normal input of
  // rsqrtfp gives 0xFFFF, a NaN pattern.
  const LaneCase cases[] = {
      {"absfp", OPCODE_absfp, {}, {0xC000}, 0x4000},
      {"addfp", OPCODE_addfp, {}, {0x3C00, 0x3C00}, 0x4000},
      {"subfp to zero", OPCODE_subfp, {}, {0x3C00, 0x3C00}, 0},
      {"mulfp 1.5 by 2", OPCODE_mulfp, {}, {0x3E00, 0x4000}, 0x4200},
      {"mulfp infinity by 0", OPCODE_mulfp, {}, {0x7C00, 0x0000}, 0x7C00},
      {"mulfp by a subnormal", OPCODE_mulfp, {}, {0xBC00, 0x0001}, 0x8000},
      {"madfp", OPCODE_madfp, {}, {0x3E00, 0x4000, 0x3C00}, 0x4400},
      {"divfp 3 by 2", OPCODE_divfp, {}, {0x4200, 0x4000}, 0x3E00},
      {"divfp by +0", OPCODE_divfp, {}, {0x3C00, 0x0000}, 0x7C00},
      {"divfp of -1 by +0", OPCODE_divfp, {}, {0xBC00, 0x0000}, 0xFC00},
      {"divfp of 0", OPCODE_divfp, {}, {0x0000, 0xBC00}, 0x8000},
      {"maxfp keeps a on +0 and -0", OPCODE_maxfp, {}, {0x8000, 0x0000}, 0x8000},
      {"maxfp", OPCODE_maxfp, {}, {0x3C00, 0xC000}, 0x3C00},
      {"minfp", OPCODE_minfp, {}, {0x3C00, 0xC000}, 0xC000},
      {"seqfp of -0 and +0", OPCODE_seqfp, {}, {0x8000, 0x0000}, 1},
      {"sltfp", OPCODE_sltfp, {}, {0xC000, 0x3C00}, 1},
      {"sltfp orders infinity above finite", OPCODE_sltfp, {}, {0x7BFF, 0x7C00}, 1},
      {"slefp", OPCODE_slefp, {}, {0x3C00, 0x3C00}, 1},
      {"snefp", OPCODE_snefp, {}, {0x3C00, 0x3C01}, 1},
      {"roundfp of 2.5", OPCODE_roundfp, {}, {0x4100}, 0x4200},
      {"roundfp of -2.5", OPCODE_roundfp, {}, {0xC100}, 0xC200},
      {"roundfp of 0.5", OPCODE_roundfp, {}, {0x3800}, 0x3C00},
      {"roundfp of 4096", OPCODE_roundfp, {}, {0x6C00}, 0x6C00},
      {"roundfp of -0", OPCODE_roundfp, {}, {0x8000}, 0x0000},
      {"rcpfp of 1 after two steps", OPCODE_rcpfp, {}, {0x3C00}, 0x3BFF},
      {"rcpfp of +0", OPCODE_rcpfp, {}, {0x0000}, 0x7C00},
      {"rcpfp of -0", OPCODE_rcpfp, {}, {0x8000}, 0xFC00},
      {"rsqrtfp of 1", OPCODE_rsqrtfp, {}, {0x3C00}, 0x3BF8},
      {"rsqrtfp of 2 (odd exponent)", OPCODE_rsqrtfp, {}, {0x4000}, 0x39A2},
      {"rsqrtfp of a negative normal", OPCODE_rsqrtfp, {}, {0xBC00}, 0xFFFF},
      {"rsqrtfp of +0", OPCODE_rsqrtfp, {}, {0x0000}, 0x7C00},
      {"rsqrtfp of infinity", OPCODE_rsqrtfp, {}, {0x7C00}, 0x7C00},
  };
  for (const LaneCase& c : cases) Check(c);
}

// The 16-bit cut applies to the shifted forms: with precision 0 the sum 300 * 300 + 7 = 90007
// comes out whole although it needs 17 bits. The packed form adds both half products to the
// accumulator, 2 * 4 + 3 * 5 + 1 = 24.
TEST_F(LaneTest, MultiplyAccumulateOnTheFirstIsaVersion) {
  const LaneCase cases[] = {
      {"precision 0 is the plain sum", OPCODE_madnn, {kB32}, {300, 300, 7}, 90007},
      {"msubnn precision 0", OPCODE_msubnn, {}, {3, 4, 5}, 7},
      {"f8 rtn rounds before the shift", OPCODE_madnn, {kF8, kRtn}, {0x100, 0x100, 0}, 0x100},
      {"pk sums the products of the halves", OPCODE_madnn, {kPk}, {0x0203, 0x0405, 1}, 24},
      // 10^6 >> 2 = 250000 = 0x3d090: the first ISA version keeps 16 bits.
      {"f2 is cut to 16 bits", OPCODE_madnn, {kF2, kB32}, {1000, 1000, 0}, 0xD090},
  };
  for (const LaneCase& c : cases) Check(c);
}

// Reuses Check on a core configured for another ISA version. The tests of LaneTest are not
// repeated for it, since TEST_F ties each test to one fixture.
class LaneLaterIsaTest : public LaneTest {
 protected:
  LaneLaterIsaTest() : LaneTest(SmallConfig(1)) {}
};

// The first row has the same operands as the f2 row of the first ISA version, where 250000 is cut
// to 0xD090, so a change to the shift has to keep both results.
TEST_F(LaneLaterIsaTest, MultiplyAccumulateKeepsTheWholeResult) {
  // The accumulator is scaled up to the product's fraction before the sum and the total is shifted
  // back: 10 * 10 + (3 << 2) = 112, and 112 >> 2 = 28. For msubnn it is 100 - 12 = 88, and 88 >> 2
  // = 22.
  const LaneCase cases[] = {
      {"f2 whole", OPCODE_madnn, {kF2, kB32}, {1000, 1000, 0}, 250000},
      {"f2 rtn", OPCODE_madnn, {kF2, kRtn, kB32}, {10, 10, 3}, 28},
      {"msubnn f2", OPCODE_msubnn, {kF2, kB32}, {10, 10, 3}, 22},
      // The shifted accumulator 2^33 does not fit in 33 bits.
      {"overflow saturates unsigned", OPCODE_madnn, {kF2, kSat, kB32}, {1, 1, 0x80000000}, 0xFFFFFFFF},
      {"overflow saturates signed below", OPCODE_madnn, {kF2, kSat, kS, kB32}, {1, 1, -0x80000000ll},
       -0x80000000ll},
      {"overflow without saturation flips bit 62 of the narrowed sum", OPCODE_madnn, {kF2, kB32},
       {1, 1, 0x80000000}, 0},
  };
  for (const LaneCase& c : cases) Check(c);
}

// Invalid programs stop the core with the message and write nothing.
TEST_F(LaneTest, InvalidProgramsProduceNoValue) {
  struct InvalidCase {
    const char* name;
    int opcode;
    std::vector<int> modifiers;
    std::vector<int64_t> inputs;
    // The whole text is compared, including the space that ends the check messages.
    const char* message;
  } const cases[] = {
      {"div by zero", OPCODE_div, {kS}, {7, 0}, "Check failed: b != 0 "},
      {"rem by zero", OPCODE_rem, {}, {7, 0}, "Check failed: b != 0 "},
      {"satu at 64 bits", OPCODE_satu, {kB64}, {1, 0}, "Unsupported instruction width: 64"},
      {"floating point at 8 bits", OPCODE_addfp, {kB8}, {1, 1}, "Unreachable code "},
      {"saturating multiply-accumulate at an unsettled width", OPCODE_madnn, {kF4, kSat}, {1, 1, 1},
       "Unsupported instruction width: 30"},
  };
  for (const InvalidCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case leaves the core invalid and halted. Without a reset the flags checked below would
    // already be set before the next case ran.
    core_.Reset();
    std::vector<Operand*> inputs;
    for (int64_t value : c.inputs) inputs.push_back(C(value));
    Operand* out = T(2);
    // A nonzero marker tells an untouched register from one that was cleared or written. It has to
    // come after the reset and before the execution, and its register index has to match that of
    // the output.
    core_.Registers(OPERAND_REGISTER_Temp).Set(2, 0, 0, 0x5555);
    Execute(Make(c.opcode, c.modifiers, {out}, inputs));
    EXPECT_TRUE(core_.invalid_program());
    EXPECT_TRUE(core_.halted());
    EXPECT_EQ(core_.invalid_program_message(), c.message);
    EXPECT_EQ(At(out, 0, 0), 0x5555);
  }
}

// The optional third input is a carry predicate, and each of the three executions writes its own
// register because the core is not reset in between.
TEST_F(LaneTest, CarryInAndCarryOutPredicates) {
  // sub: a carry-in predicate of 1 reaches the lane formula as 0, 0 as 1.
  Operand* difference = T(1);
  // The lane computes 5 - 3 - 0 = 2, so a true predicate means that nothing is borrowed.
  Execute(Make(OPCODE_sub, {}, {difference}, {C(5), C(3), PT(true)}));
  EXPECT_EQ(At(difference), 2);
  Operand* borrowed = T(2);
  // A false predicate takes one more away: 5 - 3 - 1 = 1.
  Execute(Make(OPCODE_sub, {}, {borrowed}, {C(5), C(3), PT(false)}));
  EXPECT_EQ(At(borrowed), 1);
  Operand* sum = T(3);
  // For add the predicate is used as it stands: 5 + 3 + 1 = 9.
  Execute(Make(OPCODE_add, {}, {sum}, {C(5), C(3), PT(true)}));
  EXPECT_EQ(At(sum), 9);

  struct FlagCase {
    const char* name;
    int opcode;
    std::vector<int> modifiers;
    int64_t a;
    int64_t b;
    // A set predicate reads back as -1 and a clear one as 0. At 8 bits the carry flag is bit 8 of
    // the result: 200 + 100 = 300 has it set, 100 + 100 = 200 does not. sub inverts it, so 5 - 3
    // gives -1 (no borrow) and 3 - 5 gives 0. With kOv the flag tells instead whether the result
    // leaves the range of the type: 128 overflows signed but not unsigned.
    int64_t flag;
  } const cases[] = {
      {"signed overflow", OPCODE_add, {kB8, kS, kOv}, 127, 1, -1},
      {"no unsigned overflow", OPCODE_add, {kB8, kOv}, 127, 1, 0},
      {"carry out", OPCODE_add, {kB8}, 200, 100, -1},
      {"no carry out", OPCODE_add, {kB8}, 100, 100, 0},
      {"sub without borrow inverts bit 8", OPCODE_sub, {kB8}, 5, 3, -1},
      {"sub with borrow", OPCODE_sub, {kB8}, 3, 5, 0},
  };
  // The core is not reset between these cases. The expected flags alternate between -1 and 0, so a
  // flag left over from the previous case would still be noticed.
  for (const FlagCase& c : cases) {
    SCOPED_TRACE(c.name);
    Operand* out = T(4);
    Operand* flag = P(5);
    // A carry-in of 0 for add, of 1 (no borrow) for sub.
    Execute(Make(c.opcode, c.modifiers, {out, flag}, {C(c.a), C(c.b), PT(c.opcode == OPCODE_sub)}));
    EXPECT_EQ(At(flag, 0, 0), c.flag);
    EXPECT_EQ(At(flag, 3, 1), c.flag);
  }
}

// A wide value is high * 2^16 + low at the default width, and the operation sees it whole. In the
// sltw row 0x00000005 is below 0x00010004 although its low half is the larger one. In the divit
// row the first step brings down a 1, which is less than 3, for quotient bit 0; the second makes
// it 3, for quotient bit 1 and remainder 0.
TEST_F(LaneTest, WideFamilyUsesRegisterPairs) {
  struct WideCase {
    const char* name;
    int opcode;
    std::vector<int> modifiers;
    // For two-operand opcodes the order is a low, b low, a high, b high. A shift amount or the
    // divisor of divit is given in both b positions.
    std::vector<int64_t> inputs;  // low halves first, then high halves (or accumulator halves)
    // With two data outputs the low half is expected zero-extended even with kS, because the sign
    // belongs to the high half: -4 is the pair 0xFFFC, -1.
    int64_t low;
    int64_t high;
  } const cases[] = {
      {"addw carries into the high half", OPCODE_addw, {}, {0xFFFF, 1, 0, 0}, 0, 1},
      {"addw signed", OPCODE_addw, {kS}, {0xFFFF, 2, 0xFFFF, 0}, 1, 0},
      {"movw", OPCODE_movw, {}, {0x1234, 0, 0x5678, 0}, 0x1234, 0x5678},
      {"maxw signed", OPCODE_maxw, {kS}, {0, 5, 0x8000, 0}, 5, 0},
      {"minw signed", OPCODE_minw, {kS}, {0, 5, 0x8000, 0}, 0, -32768},
      {"avgw", OPCODE_avgw, {}, {3, 4, 0, 0}, 4, 0},
      {"divw -7 by 2", OPCODE_divw, {kS}, {0xFFF9, 2, 0xFFFF, 0}, 0xFFFC, -1},
      {"divw 7 by -2", OPCODE_divw, {kS}, {7, 0xFFFE, 0, 0xFFFF}, 0xFFFD, -1},
      {"clzw within 32 bits", OPCODE_clzw, {}, {0, 0, 1, 0}, 15, 0},
      {"satuw", OPCODE_satuw, {}, {1, 0, 0, 0}, 0xFFFF, 0xFFFF},
      {"seqw", OPCODE_seqw, {}, {5, 5, 1, 1}, 1, 0},
      {"sltw compares whole values", OPCODE_sltw, {}, {5, 4, 0, 1}, 1, 0},
      {"shrw signed", OPCODE_shrw, {kS}, {0, 4, 0x8000, 4}, 0, -2048},
      {"shlw", OPCODE_shlw, {}, {1, 20, 0, 20}, 0, 0x10},
      {"shlw by the double width", OPCODE_shlw, {}, {1, 32, 0, 32}, 0, 0},
      {"absw", OPCODE_absw, {kS}, {0xFFFB, 0, 0xFFFF, 0}, 5, 0},
      {"absaddw", OPCODE_absaddw, {kS}, {0xFFFB, 10, 0xFFFF, 0}, 15, 0},
      // The remainder 0 and the dividend bits 11 followed by zeros, divided by 3 in two steps.
      {"divit", OPCODE_divit, {}, {0xC000, 3, 0, 3}, 1, 0},
      {"madww", OPCODE_madww, {}, {3, 4, 5, 0}, 17, 0},
      {"msubww", OPCODE_msubww, {}, {3, 4, 5, 0}, 7, 0},
      {"madww with a high accumulator half", OPCODE_madww, {}, {3, 4, 5, 1}, 17, 1},
      {"madnw cuts the accumulator", OPCODE_madnw, {}, {3, 4, 5, 1}, 17, 0},
      {"msubnw", OPCODE_msubnw, {}, {3, 4, 5, 1}, 7, 0},
  };
  for (const WideCase& c : cases) {
    SCOPED_TRACE(c.name);
    core_.Reset();
    std::vector<Operand*> inputs;
    for (int64_t value : c.inputs) inputs.push_back(C(value));
    Operand* low = T(1);
    Operand* high = T(2);
    Execute(Make(c.opcode, c.modifiers, {low, high}, inputs));
    // This assertion sits in the test body, so an invalid program ends the whole table here
    // instead of just one case.
    ASSERT_FALSE(core_.invalid_program()) << core_.invalid_program_message();
    EXPECT_EQ(At(low, 2, 1), c.low);
    EXPECT_EQ(At(high, 2, 1), c.high);
  }
}

TEST_F(LaneTest, WideFamilyOutputsAndFlags) {
  // With one data output the low half is written, extended.
  Operand* only = T(1);
  // 0xFFFF + 0xFFFF = 0x1FFFE, whose low half 0xFFFE is sign-extended to -2 under kS.
  Execute(Make(OPCODE_addw, {kS}, {only}, {C(0xFFFF), C(0xFFFF), C(0), C(0)}));
  EXPECT_EQ(At(only), -2);
  // A predicate second output tells whether the result is not 0.
  Operand* low = T(2);
  Operand* nonzero = P(3);
  // The sum is 0x10000: its low half is 0, yet the predicate is set because it looks at all 32
  // bits.
  Execute(Make(OPCODE_addw, {}, {low, nonzero}, {C(0), C(0), C(1), C(0)}));
  EXPECT_EQ(At(low), 0);
  EXPECT_EQ(At(nonzero), -1);
  // subw: the third output is the carry-out of 32 bits, inverted.
  Operand* difference = T(4);
  Operand* difference_high = T(5);
  Operand* no_borrow = P(6);
  // The true carry-in means no borrow comes in. 5 - 3 does not borrow either, so the inverted
  // carry-out is set.
  Execute(Make(OPCODE_subw, {}, {difference, difference_high, no_borrow}, {C(5), C(3), C(0), C(0), PT(true)}));
  EXPECT_EQ(At(difference), 2);
  EXPECT_EQ(At(no_borrow), -1);
  Operand* borrow = P(7);
  // 3 - 5 borrows out of the 32 bits, which clears the predicate.
  Execute(Make(OPCODE_subw, {}, {T(8), T(9), borrow}, {C(3), C(5), C(0), C(0), PT(true)}));
  EXPECT_EQ(At(borrow), 0);
}

// A shift amount or divisor that appears in both the low and the high input has to be the same in
// both, and a mismatch makes the program invalid instead of one copy being preferred. satuw fails
// with kB32 because a pair of 32-bit halves makes a 64-bit operation.
TEST_F(LaneTest, WideInvalidOperands) {
  struct InvalidCase {
    const char* name;
    int opcode;
    std::vector<int> modifiers;
    std::vector<int64_t> inputs;
    const char* message;
  } const cases[] = {
      {"shift halves differ", OPCODE_shrw, {}, {0, 4, 0, 5}, "Check failed: shift_hi == shift_lo "},
      {"divisor halves differ", OPCODE_divit, {}, {0, 3, 0, 2},
       "Check failed: convert_in(b >> width(), width()) == denominator "},
      {"divw by zero", OPCODE_divw, {}, {1, 0, 0, 0}, "Check failed: b != 0 "},
      {"satuw at 64 bits", OPCODE_satuw, {kB32}, {1, 0, 0, 0}, "Unsupported instruction width: 64"},
  };
  for (const InvalidCase& c : cases) {
    SCOPED_TRACE(c.name);
    core_.Reset();
    std::vector<Operand*> inputs;
    for (int64_t value : c.inputs) inputs.push_back(C(value));
    Operand* low = T(10);
    // Marks the low output after the reset, so the last check proves that the rejected instruction
    // did not write it.
    core_.Registers(OPERAND_REGISTER_Temp).Set(10, 0, 0, 77);
    Execute(Make(c.opcode, c.modifiers, {low, T(11)}, inputs));
    EXPECT_TRUE(core_.invalid_program());
    EXPECT_EQ(core_.invalid_program_message(), c.message);
    EXPECT_EQ(At(low), 77);
  }
}

TEST_F(LaneTest, WideVectorMultiplyAccumulates) {
  // Halves of a and b are multiplied; with three inputs c is split into halves too.
  Operand* first = T(1);
  Operand* second = T(2);
  // The low halves go to the first output, 3 * 5 + 1 = 16, and the high halves to the second, 2 *
  // 4 + 1 = 9. Each product gets the full 16 bits of its register.
  Execute(Make(OPCODE_dmadww, {}, {first, second}, {C(0x0203), C(0x0405), C(0x0101)}));
  EXPECT_EQ(At(first), 16);
  EXPECT_EQ(At(second), 9);
  // With four inputs the accumulators are inputs 2 and 3 at the full width.
  Operand* third = T(3);
  Operand* fourth = T(4);
  Execute(Make(OPCODE_dmsubnw, {}, {third, fourth}, {C(0x0203), C(0x0405), C(0x0100), C(0x0200)}));
  // 15 - 256 is negative and the output is unsigned at 16 bits, so the expected value is masked to
  // the wrapped result.
  EXPECT_EQ(At(third), (15 - 0x100) & 0xFFFF);
  EXPECT_EQ(At(fourth), (8 - 0x200) & 0xFFFF);
}

// i2f to a half truncates: 65535 becomes 0x7BFF (65504), where rounding to nearest would give
// infinity. f2i also drops the fraction, so -2.5 becomes -2; infinities go to the ends of the
// 64-bit range and a NaN becomes 0. In dsel the first selector governs the low half and the second
// the high half: 0 takes 0x44 from the last input, 1 takes 0x11 from the one before it.
TEST_F(LaneTest, Conversions) {
  struct ConversionCase {
    const char* name;
    int opcode;
    std::vector<int> modifiers;
    // For i2f and f2i the second input is the source width in bits, which may differ from the
    // width of the result.
    std::vector<int64_t> inputs;
    int64_t expected;
  } const cases[] = {
      {"i2f half truncates", OPCODE_i2f, {}, {2049, 16}, 0x6800},
      {"i2f half of a signed source", OPCODE_i2f, {kS}, {0xFFFF, 16}, 0xBC00},
      {"i2f half of an unsigned source", OPCODE_i2f, {}, {0xFFFF, 16}, 0x7BFF},
      {"i2f single", OPCODE_i2f, {kB32}, {0xFFFF, 16}, 0x477FFF00},
      {"i2f single signed", OPCODE_i2f, {kS, kB32}, {0xFFFF, 16}, 0xBF800000},
      {"f2i half", OPCODE_f2i, {kS}, {0xC100, 16}, -2},
      {"f2i half infinity", OPCODE_f2i, {kB64}, {0x7C00, 16}, 0x7FFFFFFFFFFFFFFFll},
      {"f2i half -infinity", OPCODE_f2i, {kB64}, {0xFC00, 16}, static_cast<int64_t>(0x8000000000000000ull)},
      {"f2i single truncates", OPCODE_f2i, {kB32}, {0x4079999A, 32}, 3},
      {"f2i single NaN", OPCODE_f2i, {kB32}, {0x7FC00000, 32}, 0},
      {"f2i single saturates", OPCODE_f2i, {kB32, kSat, kS}, {0x7149F2CA, 32}, 0x7FFFFFFF},
      {"pack", OPCODE_pack, {}, {0x12AB, 0x34CD}, 0xCDAB},
      {"dsel", OPCODE_dsel, {}, {0, 1, 0x1122, 0x3344}, 0x1144},
  };
  // There is no reset between these cases, but all expected values differ, so a stale result
  // cannot pass for a new one.
  for (const ConversionCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Operand*> inputs;
    for (int64_t value : c.inputs) inputs.push_back(C(value));
    Operand* out = T(1);
    Execute(Make(c.opcode, c.modifiers, {out}, inputs));
    ASSERT_FALSE(core_.invalid_program()) << core_.invalid_program_message();
    EXPECT_EQ(At(out, 1, 1), c.expected);
  }
  Operand* low = T(2);
  Operand* high = T(3);
  // The default 16 bits describe the two outputs here, while the input is read at twice that
  // width.
  Execute(Make(OPCODE_unpack, {}, {low, high}, {C(0x12345678)}));
  EXPECT_EQ(At(low), 0x5678);
  EXPECT_EQ(At(high), 0x1234);
}

TEST_F(LaneTest, ConversionSourceWidthComesFromTheProducer) {
  // Both registers hold 0x18000; the width of the instruction that produces each decides how much
  // of it i2f reads: 98304 at 32 bits is infinite as a half, 0x8000 at 16 bits is 2^15.
  Operand* wide = T(1);
  Operand* narrow = T(2);
  // The two mov instructions are built but not executed. They exist to be the producers of the
  // registers, and running the 16-bit one would cut its value to the width and so hide the
  // difference under test.
  Make(OPCODE_mov, {kB32}, {wide}, {C(0)});
  Make(OPCODE_mov, {}, {narrow}, {C(0)});
  for (int32_t y = 0; y < 2; ++y) {
    for (int32_t x = 0; x < 4; ++x) {
      // All lanes are filled by hand with the same value, which leaves the producer's width as the
      // sole difference between the two conversions.
      core_.Registers(OPERAND_REGISTER_Temp).Set(1, x, y, 0x18000);
      core_.Registers(OPERAND_REGISTER_Temp).Set(2, x, y, 0x18000);
    }
  }
  Operand* from_wide = T(3);
  // No source width is passed as a second input, so i2f has to take it from the instruction that
  // defines its operand.
  Execute(Make(OPCODE_i2f, {}, {from_wide}, {wide}));
  EXPECT_EQ(At(from_wide), 0x7C00);
  Operand* from_narrow = T(4);
  Execute(Make(OPCODE_i2f, {}, {from_narrow}, {narrow}));
  EXPECT_EQ(At(from_narrow), 0x7800);
}

TEST_F(LaneTest, LanesSeeTheirOwnInputs) {
  // Positions differ per lane: x + 10 * y through mad.
  Operand* out = T(1);
  // mad computes y * 10 + x, so every lane has a different result, such as 13 at (3, 1). A value
  // computed once and copied to all lanes would fail, which the tables of constants cannot show.
  Execute(Make(OPCODE_mad, {}, {out}, {Pos(4), C(10), Pos(3)}));
  for (int32_t y = 0; y < 2; ++y) {
    for (int32_t x = 0; x < 4; ++x) EXPECT_EQ(At(out, x, y), x + 10 * y);
  }
  // Halo lanes are not executed.
  EXPECT_EQ(At(out, 4, 0), 0);
}

using LaneDeathTest = LaneTest;

// These checks end the process instead of marking the program invalid, so they need death tests.
// GoogleTest runs suites whose names end in DeathTest before the others, which is what the alias
// of the fixture is for.
TEST_F(LaneDeathTest, WidthsTheModifierRecordCannotTake) {
  // The threadsafe style starts the test binary anew for each death check, so the statements
  // before it are executed again in the child process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Instruction* odd = Make(OPCODE_dadd, {}, {T(1)}, {C(1), C(2)});
  // The width is set directly after the instruction is built. An odd width cannot be split into
  // two halves: 15 % 2 = 1 is the 1 in the expected message.
  odd->modifiers_.width_ = 15;
  // The pattern is a regular expression, hence the escaped parentheses.
  EXPECT_DEATH(Execute(odd), "Check failed: 0 == a % b \\(0 vs. 1\\)");
  // The instruction is built inside the statement under test, so a failure while building it or
  // while executing it would both count.
  EXPECT_DEATH(Execute(Make(OPCODE_add, {kB64, kSat}, {T(2)}, {C(1), C(2)})), "Unsupported instruction width: 64");
  EXPECT_DEATH(Execute(Make(OPCODE_add, {kB64, kOv}, {T(3), P(4)}, {C(1), C(2)})),
               "Unsupported instruction width: 64");
}

}  // namespace
}  // namespace platform
