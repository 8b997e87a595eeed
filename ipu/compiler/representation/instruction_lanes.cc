// The lane formulas of the arithmetic opcodes: integer, packed-pair, wide, multiply-accumulate and
// floating-point (single and half precision), and the conversions with an execution of their own
// (i2f, f2i, pack, unpack, dsel), the multiply-accumulate, and the lane loops of the hot opcodes
// with their formula compiled in.
//
// A lane formula returns the raw 64-bit result; the family body cuts it to the width and derives
// the carry or overflow flag. Inputs arrive extended to the width seen by the formula.
#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>
#include <typeinfo>

#include "base/bit_helpers.h"
#include "base/fp.h"
#include "base/logging.h"
#include "ipu/compiler/representation/execution_support.h"
#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/lane_math.h"
#include "ipu/compiler/representation/operand.h"
#include "ipu/compiler/representation/processor.h"

using lane_math::Abs;
using lane_math::Add;
using lane_math::Extend;
using lane_math::Mask;
using lane_math::Mul;
using lane_math::SignExtend;
using lane_math::Sub;

namespace {

// Computes the result of one lane for each arithmetic opcode and picks the loop that runs those
// computations. Shared helpers handle shifts, division, saturation and half-precision arithmetic,
// and the ComputeLane bodies are thin calls into them. ArithmeticKernels and WideKernel hand back
// loops with the formula built in when opcode and exact class agree, and otherwise a loop that
// dispatches virtually, so both routes must use the same formula. Conversions bypass this: their
// Execute methods read operands, convert and write directly. Unsupported widths and failed operand
// checks go to execution::Invalid, after which a formula returns 0 and a conversion leaves its
// output unwritten.
std::string WidthMessage(int width) {
  std::ostringstream message;
  message << "Unsupported instruction width: " << width;
  return message.str();
}

// --- Integer helpers ---

int64_t ShiftRight(int64_t a, int64_t b, int limit, bool is_signed) {
  // A count outside the lane acts as if every bit had been shifted out, leaving only sign fill: -8
  // shifted by 40 in a signed 32-bit lane gives -1, and unsigned gives 0. The test also keeps
  // negative counts and counts of 64 or more away from >>, where they are undefined.
  if (b < 0 || b >= limit || b >= 64) return (is_signed && a < 0) ? -1 : 0;
  return a >> b;
}

int64_t ShiftLeft(int64_t a, int64_t b, int limit) {
  // Counts at or beyond the width give 0 instead of wrapping around, so a 32-bit lane shifted by
  // 32 is cleared.
  if (b < 0 || b >= limit || b >= 64) return 0;
  return lane_math::Shl(a, static_cast<int>(b));
}

int64_t PopCount(int64_t value, int length) {
  CHECK(length > 0);
  CHECK(length <= 64);
  // The mask drops extension bits above the lane: -1 in an 8-bit lane counts 8 bits, not 64.
  return __builtin_popcountll(static_cast<uint64_t>(value) & Mask(length));
}

// satu: b when a is 0, else the saturation limit of the width.
int64_t Saturate(const ExecutionContext& context, int64_t a, int64_t b, int width, bool is_signed) {
  if (width != 8 && width != 16 && width != 32) {
    execution::Invalid(context, WidthMessage(width));
    return 0;
  }
  if (a == 0) return b;
  if (!is_signed) return (int64_t{1} << width) - 1;
  // For signed lanes b is read as a wrapped result whose sign is the opposite of the true one. At
  // width 8, 100 + 100 wraps to 200, whose top bit is set, so the limit is 127; a clear top bit
  // gives -128.
  const bool top_bit = ((static_cast<uint64_t>(b) >> (width - 1)) & 1) != 0;
  return top_bit ? (int64_t{1} << (width - 1)) - 1 : -(int64_t{1} << (width - 1));
}

// The Euclidean quotient sign(b) * floor(a / |b|); false for a zero divisor.
bool EuclideanQuotient(const ExecutionContext& context, int64_t a, int64_t b, __int128* quotient) {
  if (b == 0) {
    execution::Invalid(context, "Check failed: b != 0 ");
    return false;
  }
  // The work is done in 128 bits because neither the magnitude of the smallest int64_t nor that
  // value divided by -1 fits in 64.
  const __int128 dividend = a;
  const __int128 magnitude = b < 0 ? -static_cast<__int128>(b) : static_cast<__int128>(b);
  __int128 q = dividend / magnitude;
  // C++ division truncates toward zero, so an inexact negative dividend needs one step down to
  // reach the floor: -7 / 2 goes from -3 to -4. The sign of b is applied only afterwards, which
  // makes -7 / -2 equal 4.
  if (dividend % magnitude != 0 && dividend < 0) --q;
  *quotient = b < 0 ? -q : q;
  return true;
}

int64_t Divide(const ExecutionContext& context, int64_t a, int64_t b) {
  __int128 q = 0;
  if (!EuclideanQuotient(context, a, b, &q)) return 0;
  // Keeps the low 64 bits, so the smallest int64_t divided by -1 wraps back to itself.
  return static_cast<int64_t>(static_cast<uint64_t>(static_cast<unsigned __int128>(q)));
}

int64_t Remainder(const ExecutionContext& context, int64_t a, int64_t b) {
  __int128 q = 0;
  if (!EuclideanQuotient(context, a, b, &q)) return 0;
  // With the Euclidean quotient the remainder lies in 0 to |b| - 1 for either sign of b: -7 with 2
  // gives -7 + 8 = 1, and with -2 also 1.
  return static_cast<int64_t>(static_cast<__int128>(a) - static_cast<__int128>(b) * q);
}

// (a * b + rounding) >> precision with an arithmetic shift.
int64_t ScaledProduct(const InstructionModifiers& modifiers, int64_t a, int64_t b) {
  // The rounding term goes in before the shift: 5 * 5 with rounding_ 8 and precision_ 4 gives 33
  // >> 4 = 2.
  return Add(Mul(a, b), modifiers.rounding_) >> modifiers.precision_;
}

int64_t Mask32(int64_t value) { return static_cast<int64_t>(static_cast<uint64_t>(value) & 0xFFFFFFFFu); }

// --- Single precision ---

float Single(int64_t value) {
  // Only the low 32 bits matter, so it makes no difference how the lane value was extended. The
  // memcpy reinterprets them without breaking aliasing rules.
  const uint32_t bits = static_cast<uint32_t>(value);
  float f;
  std::memcpy(&f, &bits, sizeof(f));
  return f;
}

int64_t Bits(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof(bits));
  // Goes through uint32_t, so the result is zero-extended and a negative float does not become a
  // negative lane value.
  return static_cast<int64_t>(bits);
}

// --- Half precision ---

struct Half {
  // Splits a half into its fields, with value significand * 2^(exponent - 25) for normal numbers:
  // 0x3C00 has exponent 15 and significand 1024, which is 1.0. The implicit bit 1024 is added even
  // for exponents 0 and 31, so callers must deal with those before using significand.
  explicit Half(int64_t value)
      : bits(static_cast<uint16_t>(value)),
        sign((bits >> 15) & 1),
        exponent((bits >> 10) & 0x1F),
        significand((bits & 0x3FF) + 1024) {}
  // Must stay the first member: the other initializers read it, and members are initialized in
  // declaration order.
  uint16_t bits;
  int sign;
  int exponent;
  int64_t significand;
};

// Turns sign and magnitude into an integer that can be compared directly. Both zeros map to 0 and
// so compare equal, while -1.0 (0xBC00) maps to -0x3C00, below every positive key.
int64_t HalfKey(int64_t value) {
  const int64_t magnitude = value & 0x7FFF;
  return (value & 0x8000) != 0 ? -magnitude : magnitude;
}

uint16_t HalfMultiply(int64_t a_bits, int64_t b_bits) {
  const Half a(a_bits);
  const Half b(b_bits);
  const int sign = a.sign ^ b.sign;
  if (a.exponent == 31 || b.exponent == 31) {
    return static_cast<uint16_t>((sign << 15) | 0x7C00 | ((a.bits | b.bits) & 0x3FF));
  }
  // Exponent 0 covers zero and subnormals alike; both are flushed to a zero that carries the sign
  // of the product.
  if (a.exponent == 0 || b.exponent == 0) return static_cast<uint16_t>(sign << 15);
  // PackFloat16 is given an exponent such that the value is significand * 2^(exponent - 10). The
  // two scales of 2^(e - 25) multiply to 2^(ea + eb - 50), hence the -40; the other callers here
  // follow the same convention.
  return fp::PackFloat16(sign, a.exponent + b.exponent - 40, a.significand * b.significand);
}

uint16_t HalfDivide(int64_t a_bits, int64_t b_bits) {
  const Half a(a_bits);
  const Half b(b_bits);
  const int sign = a.sign ^ b.sign;
  if (a.exponent == 31 || b.exponent == 31) return HalfMultiply(a_bits, b_bits);
  // Testing the dividend first makes zero divided by zero a signed zero; only a nonzero dividend
  // over a zero or subnormal divisor reaches the infinity below.
  if (a.exponent == 0) return static_cast<uint16_t>(sign << 15);
  if (b.exponent == 0) return static_cast<uint16_t>((sign << 15) | 0x7C00);
  // Scaling the dividend by 1024 before the integer division keeps ten fraction bits in the
  // quotient, and the exponent bias cancels in the subtraction.
  return fp::PackFloat16(sign, a.exponent - b.exponent, (a.significand * 1024) / b.significand);
}

uint16_t HalfRound(int64_t bits) {
  const Half a(bits);
  if ((a.bits & 0x7FFF) == 0) return 0;
  // From exponent 25 up the significand has no fraction bits left, so the value is already an
  // integer.
  if (a.exponent == 31 || a.exponent >= 25) return a.bits;
  const int64_t unit = int64_t{1} << (25 - a.exponent);
  // unit is the weight of 1.0 within the significand. Adding half of it and clearing the bits
  // below rounds the magnitude, so ties move away from zero: 2.5 has exponent 16 and significand
  // 1280, unit is 512, and 1536 / 512 gives 3.
  return fp::PackFloat16(a.sign, a.exponent - 15, (a.significand + unit / 2) & -unit);
}

uint16_t HalfReciprocal(int64_t bits) {
  const Half a(bits);
  if (a.exponent == 31) return a.bits;
  if (a.exponent == 0) return static_cast<uint16_t>((a.sign << 15) | 0x7C00);
  // A linear first guess at 2^22 / significand, refined by two Newton steps in integers. For
  // significand 1024 the guess is 3855, then 4082, then 4095, against an exact 4096. The constants
  // and the truncating shifts decide the last bits of the result, so reordering the arithmetic
  // changes them.
  int64_t y = 5782 - (a.significand * 32) / 17;
  for (int i = 0; i < 2; ++i) y = y + (((2048 - ((y * a.significand) >> 11)) * y) >> 11);
  return fp::PackFloat16(a.sign, 13 - a.exponent, y);
}

uint16_t HalfReciprocalSqrt(int64_t bits) {
  const Half a(bits);
  if (a.exponent == 31) return a.bits;
  if (a.exponent == 0) return static_cast<uint16_t>((a.sign << 15) | 0x7C00);
  // Comes after the zero test, so a negative zero has already returned an infinity; any other
  // finite negative input gives the NaN pattern 0xFFFF.
  if (a.sign != 0) return 0xFFFF;
  int64_t y = 1234 - a.significand / 4;
  // One Newton step for 1 / sqrt(m), with 1024 standing for 1.0. A significand of 1024 starts at
  // 978 and ends at 1020.
  y = ((1536 - ((((y * y) >> 10) * (a.significand / 2)) >> 10)) * y) >> 10;
  const int e = a.exponent - 15;
  int64_t exponent = -(e >> 1);
  // Halving the exponent works only when it is even. For an odd one the result is multiplied by
  // 1448 / 1024, about sqrt(2), and the exponent lowered by one, since 1 / sqrt(2) = sqrt(2) / 2.
  // The arithmetic shift above rounds down, so negative odd exponents also come out right.
  if ((e & 1) != 0) {
    y = (y * 1448) >> 10;
    exponent -= 1;
  }
  return fp::PackFloat16(0, exponent, y);
}

// The floating-point precision of an instruction: 32 (single) or 16 (half); any other width is an
// invalid program, reported here, and gives 0.
int Precision(const ExecutionContext& context, int width) {
  // Callers switch on the result, and the 0 of a refused width lands in their default branch.
  if (width == 32 || width == 16) return width;
  execution::Invalid(context, "Unreachable code ");
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Multiply-accumulate

namespace {

// ArithmeticInstruction::MultiplyAccumulate, inline in the lane loops of the multiply-adds.
template <bool kSubtract>
__attribute__((always_inline)) inline int64_t MultiplyAccumulateLane(const ArithmeticInstruction* instruction,
                                                                      const ExecutionContext& context, int64_t b,
                                                                      int64_t c, int64_t d) {
  const InstructionModifiers& modifiers = instruction->modifiers_;
  const int w = modifiers.width_;
  const int p = modifiers.precision_;
  const bool sgn = modifiers.signed_;
  int64_t product = 0;
  if (modifiers.pack_) {
    // In pack mode the product is a dot product of the halves: at width 32, 0x00020003 with
    // 0x00040005 gives 2 * 4 + 3 * 5 = 23.
    const int h = w / 2;
    auto lo = [&](int64_t x) { return Extend(x, h, sgn); };
    auto hi = [&](int64_t x) { return Extend(x >> h, h, sgn); };
    product = Add(Mul(hi(b), hi(c)), Mul(lo(b), lo(c)));
  } else {
    product = Mul(b, c);
  }
  const int64_t acc = kSubtract ? lane_math::Neg(d) : d;
  // Without a precision shift the plain sum is final: rounding, saturation and the ISA cut below
  // are not applied.
  if (p == 0) return Add(product, acc);

  // Subtraction uses the complement, because -d = ~d + 1. The missing one is added back later as 1
  // << p, its weight after the shift.
  const int64_t t = kSubtract ? ~d : d;
  const int64_t shifted = lane_math::Shl(t, p);
  const int64_t shifted33 = SignExtend(shifted, 33);
  const int64_t rounding = modifiers.rounding_;
  int64_t sum34 = Add(Add(shifted33, product), rounding);
  if (kSubtract) sum34 = Add(sum34, int64_t{1} << p);
  // With p = 2, rounding 2, b = 3, c = 5 and d = 7, the sum is 28 + 15 + 2 = 45 and 45 >> 2 = 11.
  // Subtracting gives -32 + 15 + 2 + 4 = -11, which shifts down to -3.
  sum34 = SignExtend(sum34, 34);
  // The intermediate is narrowed to 34 - p bits; under saturation only the widths that saturation
  // knows are settled, and any other leaves the result undefined: the program is refused.
  const int narrow = 34 - p;
  // Only p = 2, 18 and 26 pass under saturation. The test stands before FitToWidth so that an
  // unsettled width never gets there.
  if (modifiers.saturate_ && narrow != 8 && narrow != 16 && narrow != 32) {
    execution::Invalid(context, WidthMessage(narrow));
    return 0;
  }
  const int64_t narrowed = instruction->FitToWidth(sum34 >> p, narrow);
  const int64_t product33 = sgn ? SignExtend(product, 33) : static_cast<int64_t>(static_cast<uint64_t>(product) & Mask(33));
  // A second route to the same value, shifting the product first and adding the unshifted
  // accumulator. In the example above it gives (17 >> 2) + 7 = 11, the same as the 34-bit sum.
  const int64_t direct = Add(Add(product33, rounding) >> p, acc);
  int64_t result = 0;
  // The routes agree as long as nothing was lost. An accumulator that no longer fits 33 bits after
  // the shift, or a difference between the two results, counts as overflow.
  if (shifted == shifted33 && direct == narrowed) {
    result = direct;
  } else if (modifiers.saturate_) {
    // The accumulator's sign picks the limit: -2^31 or 2^31 - 1 when signed, 0 or 2^32 - 1 when
    // unsigned. t is the complement when subtracting, so an accumulator of 0 then counts as
    // negative.
    result = t < 0 ? (sgn ? -(int64_t{1} << 31) : 0) : (int64_t{1} << (32 - (sgn ? 1 : 0))) - 1;
  } else {
    // Flipping bit 62 leaves the low bits as they are but puts the raw value outside a 32-bit
    // range, so that the overflow still shows when the result is cut to the width.
    result = narrowed ^ (int64_t{1} << 62);
  }
  // Applied last, so on ISA version 0 saturated and marked results are cut to 16 bits too.
  if (context.processor_->GetIsaVersion() == 0) result &= 0xFFFF;
  return result;
}

// The multiply-adds' lane formulas: the accumulator c narrowed to the instruction's width first for
// the narrow-accumulator opcodes (madnw, msubnw).
template <bool kSubtract, bool kNarrowAccumulator>
struct MultiplyAddFormula {
  __attribute__((always_inline)) static int64_t Compute(ArithmeticInstruction* instruction, const ExecutionContext& context, int64_t a, int64_t b,
                         int64_t c, int64_t) {
    if (kNarrowAccumulator) c = Extend(c, instruction->modifiers_.width_, instruction->modifiers_.signed_);
    // The opcode's a and b are the factors and its c the accumulator, which the lane function
    // names b, c and d.
    return MultiplyAccumulateLane<kSubtract>(instruction, context, a, b, c);
  }
};

}  // namespace

int64_t ArithmeticInstruction::MultiplyAccumulate(const ExecutionContext& context, bool subtract, int64_t b, int64_t c,
                                                  int64_t d) {
  // Turns the run-time flag into the template argument, so both callers and hot loops share one
  // formula.
  return subtract ? MultiplyAccumulateLane<true>(this, context, b, c, d)
                  : MultiplyAccumulateLane<false>(this, context, b, c, d);
}

// Opens a ComputeLane definition with the fixed parameters a, b, c and carry. Each body uses only
// some of them, which is why they are marked maybe_unused.
#define LANE(mnemonic)                                                                               \
  int64_t mnemonic##Instruction::ComputeLane([[maybe_unused]] const ExecutionContext& context,         \
                                             [[maybe_unused]] int64_t a, [[maybe_unused]] int64_t b, \
                                             [[maybe_unused]] int64_t c, [[maybe_unused]] int64_t carry)

// ---------------------------------------------------------------------------------------------
// Integer family

LANE(nop) { return 0; }
LANE(def) { return 0xFFFFFFFFll; }
LANE(undef) { return 0xFFFFFFFFll; }
LANE(declvec) { return 0xFFFFFFFFll; }
LANE(mov) { return a; }
LANE(mmov) { return a; }
LANE(set) { return a; }
LANE(copy) { return a; }
LANE(abs) { return Abs(SignExtend(a, LaneWidth())); }
// Only a is sign-extended again before Abs, because an unsigned lane arrives zero-extended: 0xFF
// at width 8 counts as -1 and adds 1.
LANE(absadd) { return Add(b, Abs(SignExtend(a, LaneWidth()))); }
LANE(absd) { return Abs(Sub(a, b)); }
LANE(add) { return Add(Add(a, b), carry); }
LANE(sub) { return Sub(Sub(a, b), carry); }
LANE(mul) { return ScaledProduct(modifiers_, a, b); }
LANE(mad) { return Add(c, ScaledProduct(modifiers_, a, b)); }
// The accumulator is subtracted from the scaled product, not the other way round.
LANE(msub) { return Sub(ScaledProduct(modifiers_, a, b), c); }
LANE(mulhi) {
  // A product of two 64-bit values needs 128 bits; the shift then drops the low lane width of it.
  const __int128 product = static_cast<__int128>(a) * b;
  return static_cast<int64_t>(product >> LaneWidth());
}
LANE(sel) { return a != 0 ? b : c; }
LANE(max) { return a > b ? a : b; }
LANE(min) { return a < b ? a : b; }
// The extra 1 makes halves round up: 3 and 4 give 4, and -3 and -4 give -3.
LANE(avg) { return Add(Add(a, b), 1) >> 1; }
LANE(and) { return a & b; }
LANE(or) { return a | b; }
LANE(xor) { return a ^ b; }
LANE(not) { return ~a; }
LANE(pand) { return (a != 0 && b != 0) ? 1 : 0; }
LANE(por) { return (a != 0 || b != 0) ? 1 : 0; }
LANE(pnot) { return a == 0 ? 1 : 0; }
// Works bit by bit and does not reduce its inputs to 0 or 1 as pand and por do. With a = b = 1 the
// result is simply c.
LANE(pcomb) { return (a ^ b) | (b & c); }
LANE(seq) { return a == b ? 1 : 0; }
LANE(sne) { return a != b ? 1 : 0; }
LANE(slt) { return a < b ? 1 : 0; }
LANE(sle) { return a <= b ? 1 : 0; }
LANE(shr) { return ShiftRight(a, b, LaneWidth(), modifiers_.signed_); }
LANE(shl) { return ShiftLeft(a, b, LaneWidth()); }
LANE(clz) { return CountLeadingZeros(static_cast<uint64_t>(a), LaneWidth()); }
LANE(popc) { return PopCount(a, LaneWidth()); }
LANE(satu) { return Saturate(context, a, b, LaneWidth(), modifiers_.signed_); }
LANE(div) { return Divide(context, a, b); }
LANE(rem) { return Remainder(context, a, b); }
LANE(rsqrt) { return ReciprocalSqrtQ15(static_cast<uint64_t>(a), LaneWidth(), 2); }
LANE(madnn) { return MultiplyAccumulateLane<false>(this, context, a, b, c); }
LANE(msubnn) { return MultiplyAccumulateLane<true>(this, context, a, b, c); }

// ---------------------------------------------------------------------------------------------
// Packed-pair family: each call computes one half of LaneWidth() bits.

LANE(dabs) { return Abs(SignExtend(a, LaneWidth())); }
LANE(dadd) { return Add(a, b); }
LANE(dsub) { return Sub(a, b); }
LANE(dmax) { return a > b ? a : b; }
LANE(dmin) { return a < b ? a : b; }
LANE(davg) { return Add(Add(a, b), 1) >> 1; }
LANE(dshr) { return ShiftRight(a, b, LaneWidth(), modifiers_.signed_); }
LANE(dshl) { return ShiftLeft(a, b, LaneWidth()); }

namespace {
// A true comparison sets every bit of the half. Signedness decides only whether the bits above are
// set as well, matching how such a half is extended: for 16 bits, -1 when signed and 0xFFFF when
// unsigned.
int64_t PairMask(bool condition, int half_width, bool is_signed) {
  if (!condition) return 0;
  return is_signed ? -1 : static_cast<int64_t>(Mask(half_width));
}
}  // namespace

LANE(dseq) { return PairMask(a == b, LaneWidth(), modifiers_.signed_); }
LANE(dsne) { return PairMask(a != b, LaneWidth(), modifiers_.signed_); }
LANE(dslt) { return PairMask(a < b, LaneWidth(), modifiers_.signed_); }
LANE(dsle) { return PairMask(a <= b, LaneWidth(), modifiers_.signed_); }
LANE(dmadnn) { return Add(c, ScaledProduct(modifiers_, a, b)); }
LANE(dmsubnn) { return Sub(ScaledProduct(modifiers_, a, b), c); }

// ---------------------------------------------------------------------------------------------
// Wide family: operands of twice the instruction's width.

LANE(absw) { return Abs(SignExtend(a, LaneWidth())); }
LANE(absaddw) { return Add(b, Abs(SignExtend(a, LaneWidth()))); }
LANE(addw) { return Add(Add(a, b), carry); }
LANE(subw) { return Sub(Sub(a, b), carry); }
LANE(movw) { return a; }
LANE(maxw) { return a > b ? a : b; }
LANE(minw) { return a < b ? a : b; }
LANE(avgw) { return Add(Add(a, b), 1) >> 1; }
LANE(seqw) { return a == b ? 1 : 0; }
LANE(snew) { return a != b ? 1 : 0; }
LANE(sltw) { return a < b ? 1 : 0; }
LANE(slew) { return a <= b ? 1 : 0; }
LANE(divw) { return Divide(context, a, b); }
LANE(clzw) { return CountLeadingZeros(static_cast<uint64_t>(a), LaneWidth()); }
LANE(satuw) { return Saturate(context, a, b, LaneWidth(), modifiers_.signed_); }

namespace {
// The shift amount of a wide shift: both halves of b must hold it.
bool WideShiftAmount(const ExecutionContext& context, int64_t b, int w, int64_t* amount) {
  // At width 16, b = 0x00050005 gives an amount of 5, while 0x00000005 is refused because its
  // halves differ.
  const int64_t shift_lo = static_cast<int64_t>(static_cast<uint64_t>(b) & Mask(w));
  // Shifting by 64 would be undefined, so at that width the high half is taken as 0.
  const int64_t shift_hi = w >= 64 ? 0 : static_cast<int64_t>((static_cast<uint64_t>(b) >> w) & Mask(w));
  if (shift_hi != shift_lo) {
    execution::Invalid(context, "Check failed: shift_hi == shift_lo ");
    return false;
  }
  *amount = shift_lo;
  return true;
}
}  // namespace

LANE(shrw) {
  int64_t amount = 0;
  if (!WideShiftAmount(context, b, modifiers_.width_, &amount)) return 0;
  // The amount is read at the instruction's width, but its limit is LaneWidth(), since the value
  // being shifted is the wide one.
  return ShiftRight(a, amount, LaneWidth(), modifiers_.signed_);
}

LANE(shlw) {
  int64_t amount = 0;
  if (!WideShiftAmount(context, b, modifiers_.width_, &amount)) return 0;
  return ShiftLeft(a, amount, LaneWidth());
}

// Two steps of restoring division on the remainder:quotient pair in a, by the divisor held in both
// halves of b.
LANE(divit) {
  const int w = modifiers_.width_;
  const bool is_signed = modifiers_.signed_;
  // The remainder and quotient are repacked into one 64-bit value, so each may have at most 32
  // bits.
  if (w > 32) {
    execution::Invalid(context, WidthMessage(w));
    return 0;
  }
  const uint64_t m = Mask(w);
  const int64_t denominator = Extend(b, w, is_signed);
  if (Extend(b >> w, w, is_signed) != denominator) {
    execution::Invalid(context, "Check failed: convert_in(b >> width(), width()) == denominator ");
    return 0;
  }
  uint64_t low = static_cast<uint64_t>(Extend(a, w, is_signed));
  uint64_t high = static_cast<uint64_t>(Extend(a >> w, w, is_signed));
  const uint64_t shifted_denominator = static_cast<uint64_t>(denominator) << w;
  DivideStep(&high, &low, shifted_denominator, w);
  // high and low are updated in place, so this step continues from the state the first one left.
  DivideStep(&high, &low, shifted_denominator, w);
  // Both halves are masked because they were extended to 64 bits; stray bits of low would
  // otherwise overwrite high.
  return static_cast<int64_t>(((high & m) << w) | (low & m));
}

LANE(madnw) { return MultiplyAddFormula<false, true>::Compute(this, context, a, b, c, carry); }
LANE(msubnw) { return MultiplyAddFormula<true, true>::Compute(this, context, a, b, c, carry); }
LANE(madww) { return MultiplyAddFormula<false, false>::Compute(this, context, a, b, c, carry); }
LANE(msubww) { return MultiplyAddFormula<true, false>::Compute(this, context, a, b, c, carry); }

// ---------------------------------------------------------------------------------------------
// Wide packed pairs: full-width multiply-accumulates of half-width sources.

LANE(dmadnw) { return Add(ScaledProduct(modifiers_, a, b), Extend(c, modifiers_.width_, modifiers_.signed_)); }
LANE(dmsubnw) { return Sub(ScaledProduct(modifiers_, a, b), Extend(c, modifiers_.width_, modifiers_.signed_)); }
LANE(dmadww) { return Add(c, ScaledProduct(modifiers_, a, b)); }
LANE(dmsubww) { return Sub(ScaledProduct(modifiers_, a, b), c); }

// ---------------------------------------------------------------------------------------------
// Floating point: single precision at width 32, half precision at width 16.

LANE(absfp) {
  switch (Precision(context, LaneWidth())) {
    case 32: return Mask32(a) & 0x7FFFFFFF;
    case 16: return a & 0x7FFF;
    default: return 0;
  }
}

LANE(addfp) {
  switch (Precision(context, LaneWidth())) {
    case 32: return Bits(Single(a) + Single(b));
    case 16: return fp::HalfAdd(static_cast<uint16_t>(a), static_cast<uint16_t>(b));
    default: return 0;
  }
}

LANE(subfp) {
  switch (Precision(context, LaneWidth())) {
    case 32: return Bits(Single(a) - Single(b));
    // Flipping the sign bit of b turns the subtraction into an addition, so HalfAdd serves both
    // opcodes.
    case 16: return fp::HalfAdd(static_cast<uint16_t>(a), static_cast<uint16_t>(b ^ 0x8000));
    default: return 0;
  }
}

LANE(mulfp) {
  switch (Precision(context, LaneWidth())) {
    case 32: return Bits(Single(a) * Single(b));
    case 16: return HalfMultiply(a, b);
    default: return 0;
  }
}

LANE(madfp) {
  switch (Precision(context, LaneWidth())) {
    case 32: {
      // Two roundings: the product is rounded to single before the addition.
      volatile float product = Single(a) * Single(b);
      // Because product is volatile it has to be stored and read back as a float, which keeps the
      // compiler from fusing both operations into one with a single rounding.
      return Bits(product + Single(c));
    }
    case 16: return fp::HalfAdd(HalfMultiply(a, b), static_cast<uint16_t>(c));
    default: return 0;
  }
}

LANE(divfp) {
  switch (Precision(context, LaneWidth())) {
    case 32: return Bits(Single(a) / Single(b));
    case 16: return HalfDivide(a, b);
    default: return 0;
  }
}

LANE(maxfp) {
  switch (Precision(context, LaneWidth())) {
    // The chosen operand's bits are returned untouched. A NaN on either side makes the comparison
    // false, so a is returned.
    case 32: return Single(a) < Single(b) ? b : a;
    case 16: return HalfKey(a) < HalfKey(b) ? b : a;
    default: return 0;
  }
}

LANE(minfp) {
  switch (Precision(context, LaneWidth())) {
    case 32: return Single(b) < Single(a) ? b : a;
    // Equal keys return b, which is visible only for zeros of opposite sign; the single-precision
    // case returns a on a tie.
    case 16: return HalfKey(a) < HalfKey(b) ? a : b;
    default: return 0;
  }
}

LANE(roundfp) {
  switch (Precision(context, LaneWidth())) {
    // std::round sends ties away from zero, the same rule as HalfRound.
    case 32: return Bits(std::round(Single(a)));
    case 16: return HalfRound(a);
    default: return 0;
  }
}

LANE(rcpfp) {
  switch (Precision(context, LaneWidth())) {
    case 32: return Bits(1.0f / Single(a));
    case 16: return HalfReciprocal(a);
    default: return 0;
  }
}

LANE(rsqrtfp) {
  switch (Precision(context, LaneWidth())) {
    case 32: return Bits(1.0f / std::sqrt(Single(a)));
    case 16: return HalfReciprocalSqrt(a);
    default: return 0;
  }
}

LANE(seqfp) {
  switch (Precision(context, LaneWidth())) {
    // A NaN compares unequal even to itself, so it gives 0 here and 1 in snefp.
    case 32: return Single(a) == Single(b) ? 1 : 0;
    case 16: return HalfKey(a) == HalfKey(b) ? 1 : 0;
    default: return 0;
  }
}

LANE(snefp) {
  switch (Precision(context, LaneWidth())) {
    case 32: return Single(a) != Single(b) ? 1 : 0;
    case 16: return HalfKey(a) != HalfKey(b) ? 1 : 0;
    default: return 0;
  }
}

LANE(sltfp) {
  switch (Precision(context, LaneWidth())) {
    case 32: return Single(a) < Single(b) ? 1 : 0;
    case 16: return HalfKey(a) < HalfKey(b) ? 1 : 0;
    default: return 0;
  }
}

LANE(slefp) {
  switch (Precision(context, LaneWidth())) {
    case 32: return Single(a) <= Single(b) ? 1 : 0;
    case 16: return HalfKey(a) <= HalfKey(b) ? 1 : 0;
    default: return 0;
  }
}

#undef LANE

// ---------------------------------------------------------------------------------------------
// Lane loops of the hot opcodes

namespace {

// The lane formula of `Opcode` called without a virtual call, so that it is compiled into the loop.
template <typename Opcode>
struct OwnFormula {
  static int64_t Compute(ArithmeticInstruction* instruction, const ExecutionContext& context, int64_t a, int64_t b,
                         int64_t c, int64_t carry) {
    // The qualified call skips virtual dispatch. The cast holds only when the object really is an
    // Opcode, which Is establishes before this formula is chosen.
    return static_cast<Opcode*>(instruction)->Opcode::ComputeLane(context, a, b, c, carry);
  }
};

template <typename Opcode>
bool Is(const Instruction* instruction) {
  // Demands the exact class, not a derived one: a subclass with its own ComputeLane would be
  // bypassed by OwnFormula. The instruction must not be null, as typeid would throw.
  return typeid(*instruction) == typeid(Opcode);
}

}  // namespace

// Needs a local alias Lanes and a variable named instruction where it is used. When the class does
// not match, the break leads to the virtual fallback after the switch.
#define HOT_OPCODE(mnemonic)                                                              \
  case OPCODE_##mnemonic:                                                                 \
    if (Is<mnemonic##Instruction>(instruction)) return Lanes::KernelsOf<OwnFormula<mnemonic##Instruction>, true>(); \
    break;

execution::ArithmeticLanes::Kernels execution::ArithmeticKernels(const ArithmeticInstruction* instruction) {
  using Lanes = execution::ArithmeticLanes;
  switch (instruction->opcode_) {
    HOT_OPCODE(nop)
    HOT_OPCODE(add)
    HOT_OPCODE(sub)
    HOT_OPCODE(mov)
    HOT_OPCODE(copy)
    HOT_OPCODE(set)
    HOT_OPCODE(mmov)
    HOT_OPCODE(pand)
    HOT_OPCODE(por)
    HOT_OPCODE(pnot)
    HOT_OPCODE(mad)
    HOT_OPCODE(msub)
    HOT_OPCODE(mul)
    HOT_OPCODE(madnn)
    HOT_OPCODE(msubnn)
    HOT_OPCODE(and)
    HOT_OPCODE(or)
    HOT_OPCODE(xor)
    HOT_OPCODE(sel)
    HOT_OPCODE(max)
    HOT_OPCODE(min)
    HOT_OPCODE(seq)
    HOT_OPCODE(sne)
    HOT_OPCODE(slt)
    HOT_OPCODE(sle)
    HOT_OPCODE(shl)
    HOT_OPCODE(shr)
    default:
      break;
  }
  // Opcodes left out of the list still run correctly, through a virtual call. Adding one there
  // requires that its enum value and class share the mnemonic.
  return Lanes::KernelsOf<execution::VirtualFormula, false>();
}

#undef HOT_OPCODE
#define HOT_OPCODE(mnemonic)                                                              \
  case OPCODE_##mnemonic:                                                                 \
    if (Is<mnemonic##Instruction>(instruction)) return Lanes::RunOf<OwnFormula<mnemonic##Instruction>>(); \
    break;

// The multiply-adds take the formula in place of their ComputeLane, which the compiler would not
// compile into the loop.
template <bool kSubtract, bool kNarrowAccumulator>
void RunMultiplyAdd(const execution::WideLanes& lanes, int32_t columns, int32_t rows) {
  // Asked once per run rather than per lane, so the choice costs nothing inside the loop.
  if (lanes.PlainMultiplyAdd()) {
    lanes.RunPlainMultiplyAdd<kSubtract, kNarrowAccumulator>(columns, rows);
  } else {
    lanes.RunWith<MultiplyAddFormula<kSubtract, kNarrowAccumulator>>(columns, rows);
  }
}

#define MULTIPLY_ADD(mnemonic, subtract, narrow)                                                  \
  case OPCODE_##mnemonic:                                                                        \
    if (Is<mnemonic##Instruction>(instruction)) return &RunMultiplyAdd<subtract, narrow>; \
    break;

execution::WideLanes::RunFunction execution::WideKernel(const WideArithmeticInstruction* instruction) {
  using Lanes = execution::WideLanes;
  switch (instruction->opcode_) {
    // The two flags must match those in the opcode's ComputeLane above, or the result would depend
    // on which loop was chosen.
    MULTIPLY_ADD(madww, false, false)
    MULTIPLY_ADD(msubww, true, false)
    MULTIPLY_ADD(madnw, false, true)
    MULTIPLY_ADD(msubnw, true, true)
    HOT_OPCODE(addw)
    HOT_OPCODE(subw)
    HOT_OPCODE(movw)
    HOT_OPCODE(maxw)
    HOT_OPCODE(minw)
    default:
      break;
  }
  return Lanes::RunOf<execution::VirtualFormula>();
}

#undef MULTIPLY_ADD
#undef HOT_OPCODE

// ---------------------------------------------------------------------------------------------
// Conversions: one value per lane, with an execution of their own.

namespace {

// The source width of a conversion: a non-zero second input, else the width of the instruction that
// produces the first input (or of its first user when nothing produces it).
int SourceWidth(const ExecutionContext& context, const Instruction* instruction) {
  const std::vector<Operand*>& inputs = instruction->Inputs();
  if (inputs.size() >= 2 && inputs[1]->IsData()) {
    // A width operand that reads 0 counts as not given and falls through to the defining
    // instruction.
    const int64_t width = inputs[1]->Read(context);
    if (width != 0) return static_cast<int>(width);
  }
  const Instruction* source = inputs[0]->DefiningOrFirstUse();
  CHECK(source != nullptr);
  return source->modifiers().width_;
}

int64_t FloatToInteger(float value) {
  if (std::isnan(value)) return 0;
  // Converting an out-of-range float is undefined, so it is clamped first. 2^63 itself is already
  // too large, hence >=, while -2^63 fits and passes the < test below.
  if (value >= 9223372036854775808.0f) return std::numeric_limits<int64_t>::max();
  if (value < -9223372036854775808.0f) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(value);
}

int64_t HalfToInteger(int64_t bits) {
  const Half h(bits);
  if (h.exponent == 0) return 0;
  // Adding the sign to the largest int64_t as unsigned wraps to the smallest one, so positive
  // inputs give the maximum and negative ones the minimum.
  if (h.exponent == 31) return static_cast<int64_t>(uint64_t{0x7FFFFFFFFFFFFFFFull} + static_cast<uint64_t>(h.sign));
  // The shift is applied to the magnitude and the sign afterwards, so fractions are cut toward
  // zero: -2.5 is 1280 >> 9 = 2, then -2.
  const int64_t magnitude = h.exponent >= 25 ? (h.significand << (h.exponent - 25)) : (h.significand >> (25 - h.exponent));
  return h.sign != 0 ? -magnitude : magnitude;
}

}  // namespace

void i2fInstruction::Execute(const ExecutionContext& context) {
  const int source_width = SourceWidth(context, this);
  // The source width decides where the sign bit sits, while the instruction's own width selects
  // the float format of the result.
  const int64_t value = Extend(Input(0)->Read(context), source_width, modifiers_.signed_);
  int64_t result = 0;
  switch (Precision(context, modifiers_.width_)) {
    case 32:
      result = Bits(static_cast<float>(value));
      break;
    case 16:
      result = fp::IntToFloat16(value);
      break;
    default:
      return;
  }
  Output(0)->Write(context, result);
}

void f2iInstruction::Execute(const ExecutionContext& context) {
  const int source_width = SourceWidth(context, this);
  const int64_t bits = Input(0)->Read(context);
  int64_t result = 0;
  // Here the source is the float, so its width selects the format and modifiers_.width_ applies
  // only to the integer written.
  switch (Precision(context, source_width)) {
    case 32:
      result = FloatToInteger(Single(bits));
      break;
    case 16:
      result = HalfToInteger(bits);
      break;
    default:
      return;
  }
  Output(0)->Write(context, FitToWidth(result, modifiers_.width_));
}

void packInstruction::Execute(const ExecutionContext& context) {
  const int w = modifiers_.width_;
  const int half = w / 2;
  const uint64_t m = Mask(half);
  const uint64_t a = static_cast<uint64_t>(Input(0)->Read(context));
  const uint64_t b = static_cast<uint64_t>(Input(1)->Read(context));
  // Input 0 supplies the low half and input 1 the high half, each from its own low bits: at width
  // 32, 0x11112222 and 0x33334444 give 0x44442222.
  Output(0)->Write(context, FitToWidth(static_cast<int64_t>((a & m) | ((b & m) << half)), w));
}

void unpackInstruction::Execute(const ExecutionContext& context) {
  const int w = modifiers_.width_;
  const int64_t a = Input(0)->Read(context);
  Output(0)->Write(context, static_cast<int64_t>(static_cast<uint64_t>(a) & Mask(w)));
  // The width is that of one half, so 0x00030005 at width 16 splits into 5 and 3. The second
  // output is optional, and a was read before the first write, so an output that reuses the input
  // does no harm.
  if (output_operands_.size() >= 2) Output(1)->Write(context, FitToWidth(w >= 64 ? 0 : a >> w, w));
}

void dselInstruction::Execute(const ExecutionContext& context) {
  const int w = modifiers_.width_;
  const int half = w / 2;
  const uint64_t m = Mask(half);
  const bool low_from_third = Input(0)->Read(context) == 0;
  const bool high_from_third = Input(1)->Read(context) == 0;
  const uint64_t low = static_cast<uint64_t>((low_from_third ? Input(3) : Input(2))->Read(context));
  const uint64_t high = static_cast<uint64_t>((high_from_third ? Input(3) : Input(2))->Read(context));
  // Each half keeps its position. At width 32 with selectors 1 and 0, 0xAAAABBBB and 0xCCCCDDDD
  // give 0xCCCCBBBB.
  Output(0)->Write(context, FitToWidth(static_cast<int64_t>((low & m) | (((high >> half) & m) << half)), w));
}
