// The LSTM cell's gate arithmetic written once over a set of operations, for the host's model of
// the stages (staged_arithmetic.cc) and for the stages' instructions (not for callers outside this
// folder).
#ifndef ML_OCR_IPU_MODEL_GEN_GATE_ARITHMETIC_H_
#define ML_OCR_IPU_MODEL_GEN_GATE_ARITHMETIC_H_

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

#include "ml/ocr/ipu/model_gen/stage_writer.h"

namespace ocr_ipu_model_gen {

// The LSTM cell's fixed-point arithmetic on int16 values (gemmlowp's scalar int16 forms), written
// once over a set of operations `O` so that the stage's instructions (StageGateOps) and the host's
// model of them (HostGateOps) are the same sequence. Every value is an int16; sums and differences
// wrap modulo 2^16, comparisons are signed.
//
// O::V is a value; O provides C (a constant), Add, Sub, And, Shl, Shr (arithmetic), ShrU
// (logical), Min, Max, Select (a comparison of two values choosing between two values), MulHigh
// (gemmlowp's SaturatingRoundingDoublingHighMul without its saturation, whose one case, both
// factors -2^15, none of the products below meets: one factor of each is a constant, a logistic, an
// exp or a Newton step (all positive) or a value of the exp's interval, within -2^12 .. 2^12) and
// SatAdd (int16 saturating sum). The host's tests run every int16 input through both functions.
enum class Compare { kLess, kEqual, kNotEqual };

// gemmlowp's int16 constants are its int32 constants divided by 2^16, rounding halves away from 0.
inline int32_t Int16Constant(int32_t value) {
  const int32_t mask = 0xffff;
  const int32_t threshold = (mask >> 1) + (value < 0 ? 1 : 0);
  return (value >> 16) + ((value & mask) > threshold ? 1 : 0);
}

// RoundingDivideByPOT(x, s): (x >> s) - ((((2^s - 1) >> 1) - (x >> 15) - (x & (2^s - 1))) >> 15),
// every intermediate within int16.
template <typename O>
typename O::V RoundingDivide(O* o, typename O::V x, int s) {
  const int mask = (1 << s) - 1;
  const auto threshold = o->Sub(o->C(mask >> 1), o->Shr(x, 15));
  const auto over = o->Sub(threshold, o->And(x, o->C(mask)));
  return o->Sub(o->Shr(x, s), o->Shr(over, 15));
}

// SaturatingRoundingMultiplyByPOT<e> for e > 0: x clamped to the values whose product fits, shifted,
// and 32767 for the values above (the clamp's upper end shifted is 2^15 - 2^e, not 32767).
template <typename O>
typename O::V SaturatingShiftLeft(O* o, typename O::V x, int e) {
  const int high = (1 << (15 - e)) - 1;
  const auto clamped = o->Min(o->Max(x, o->C(-high - 1)), o->C(high));
  return o->Select(Compare::kLess, o->C(high), x, o->C(32767), o->Shl(clamped, e));
}

// exp_on_interval_between_negative_one_quarter_and_0_excl.
template <typename O>
typename O::V ExpOnQuarter(O* o, typename O::V a) {
  const auto constant_term = o->C(Int16Constant(1895147668));
  const auto one_third = o->C(Int16Constant(715827883));
  const auto x = o->Add(a, o->C(1 << 12));
  const auto x2 = o->MulHigh(x, x);
  const auto x3 = o->MulHigh(x2, x);
  const auto x4 = o->MulHigh(x2, x2);
  const auto x4_over_4 = RoundingDivide(o, x4, 2);
  const auto poly = RoundingDivide(o, o->Add(o->MulHigh(o->Add(x4_over_4, x3), one_third), x2), 1);
  return o->SatAdd(constant_term, o->MulHigh(constant_term, o->Add(x, poly)));
}

// The integer bits of an exp's argument (3 or 4): the same for every value (`fixed`), or chosen
// per value (`fixed` 0, `four` 1 where 4 and 0 where 3).
template <typename O>
struct ExpBits {
  int fixed = 0;
  typename O::V four{};
  // The constant `three` where the argument has 3 integer bits, `four_value` where 4.
  typename O::V Pick(O* o, int three, int four_value) const {
    if (fixed != 0) return o->C(fixed == 3 ? three : four_value);
    return o->Select(Compare::kNotEqual, four, o->C(0), o->C(four_value), o->C(three));
  }
  int most() const { return fixed != 0 ? fixed : 4; }
};

// exp_on_negative_values of `a` (a <= 0, or -2^15) with `bits` integer bits.
template <typename O>
typename O::V ExpOnNegative(O* o, typename O::V a, const ExpBits<O>& bits) {
  auto fractional = [](int integer_bits) { return 15 - integer_bits; };
  auto quarter = [&](int integer_bits) { return 1 << (fractional(integer_bits) - 2); };
  const auto a_mod_quarter_minus_quarter =
      o->Sub(o->And(a, bits.Pick(o, quarter(3) - 1, quarter(4) - 1)), bits.Pick(o, quarter(3), quarter(4)));
  // Rescale<0> of a value in -quarter .. -1: exact, nothing saturates.
  const auto shifted = o->Shl(a_mod_quarter_minus_quarter, bits.fixed != 0 ? bits.fixed : 3);
  auto result = ExpOnQuarter(
      o, bits.fixed != 0 ? shifted : o->Select(Compare::kNotEqual, bits.four, o->C(0), o->Shl(shifted, 1), shifted));
  const auto remainder = o->Sub(a_mod_quarter_minus_quarter, a);
  static constexpr int32_t kMultipliers[] = {1672461947, 1302514674, 790015084, 290630308, 39332535, 720401, 242};
  // (an exponent past an argument's integer bits takes no bit of it)
  auto bit_of = [&](int integer_bits, int exponent) {
    return exponent < integer_bits ? 1 << (fractional(integer_bits) + exponent) : 0;
  };
  for (int exponent = -2; exponent < bits.most() && exponent <= 4; ++exponent) {
    const auto bit = o->And(remainder, bits.Pick(o, bit_of(3, exponent), bit_of(4, exponent)));
    const auto multiplied = o->MulHigh(result, o->C(Int16Constant(kMultipliers[exponent + 2])));
    result = o->Select(Compare::kNotEqual, bit, o->C(0), multiplied, result);
  }
  return o->Select(Compare::kEqual, a, o->C(0), o->C(32767), result);
}

// The Newton-Raphson reciprocal of one_over_one_plus_x_for_x_in_0_1 and
// one_minus_x_over_one_plus_x_for_x_in_0_1 for `a` in 0 .. 32767 (an exp): 1 / (1 + a) with 2
// integer bits. Their half denominator RoundingHalfSum(a, 32767) is (a + 32768) >> 1 for such a:
// the unsigned shift of a - 32768's bits.
template <typename O>
typename O::V ReciprocalOfOnePlus(O* o, typename O::V a) {
  const auto half_denominator = o->ShrU(o->Sub(a, o->C(32768)), 1);
  auto x = o->Add(o->C(Int16Constant(1515870810)), o->MulHigh(half_denominator, o->C(Int16Constant(-1010580540))));
  for (int i = 0; i < 3; ++i) {
    const auto one_minus = o->Sub(o->C(1 << 13), o->MulHigh(half_denominator, x));
    x = o->Add(x, SaturatingShiftLeft(o, o->MulHigh(x, one_minus), 2));
  }
  return x;
}

// The reciprocal both functions take of -|a| (`bits` 3: e^-|a|; 4: the same bits read with 4
// integer bits, e^-2|a|): for a <= 0, -(-a) wraps back to a (also for -2^15).
template <typename O>
typename O::V ReciprocalOfExp(O* o, typename O::V a, const ExpBits<O>& bits) {
  const auto negative = o->Select(Compare::kLess, o->C(0), a, o->Sub(o->C(0), a), a);
  return ReciprocalOfOnePlus(o, ExpOnNegative(o, negative, bits));
}
template <typename O>
typename O::V LogisticOf(O* o, typename O::V a, typename O::V reciprocal) {
  const auto positive_result = SaturatingShiftLeft(o, reciprocal, 1);
  const auto result = o->Select(Compare::kLess, o->C(0), a, positive_result, o->Sub(o->C(32767), positive_result));
  return o->Select(Compare::kEqual, a, o->C(0), o->C(1 << 14), result);
}
template <typename O>
typename O::V TanhOf(O* o, typename O::V a, typename O::V reciprocal) {
  const auto t = SaturatingShiftLeft(o, o->Sub(reciprocal, o->C(1 << 13)), 2);
  const auto result = o->Select(Compare::kLess, a, o->C(0), o->Sub(o->C(0), t), t);
  return o->Select(Compare::kEqual, a, o->C(0), o->C(0), result);
}

// gemmlowp's logistic of an int16 with 3 integer bits, 0 integer bits out.
template <typename O>
typename O::V Logistic(O* o, typename O::V a) {
  return LogisticOf(o, a, ReciprocalOfExp(o, a, ExpBits<O>{3}));
}

// gemmlowp's tanh of an int16 with 3 integer bits, 0 integer bits out.
template <typename O>
typename O::V Tanh(O* o, typename O::V a) {
  return TanhOf(o, a, ReciprocalOfExp(o, a, ExpBits<O>{4}));
}

// The tanh of `a` where `is_tanh` is 1, its logistic where it is 0: one exp and one reciprocal
// serve both, so that a program computes two functions of different values (in different lanes)
// with the code of one.
template <typename O>
typename O::V TanhOrLogistic(O* o, typename O::V a, typename O::V is_tanh) {
  const auto reciprocal = ReciprocalOfExp(o, a, ExpBits<O>{0, is_tanh});
  return o->Select(Compare::kNotEqual, is_tanh, o->C(0), TanhOf(o, a, reciprocal), LogisticOf(o, a, reciprocal));
}

// The new state (4 integer bits) and the new activation's byte of one unit, from the logistics of
// its input, forget and output gates and the tanh of its modulation.
template <typename O>
std::pair<typename O::V, typename O::V> GateArithmeticOf(O* o, typename O::V input_logistic,
                                                         typename O::V modulation_tanh, typename O::V forget_logistic,
                                                         typename O::V output_logistic, typename O::V prev_state) {
  const auto input_times_modulation = o->MulHigh(input_logistic, modulation_tanh);
  const auto prev_times_forget = o->MulHigh(forget_logistic, prev_state);
  const auto state = o->SatAdd(RoundingDivide(o, input_times_modulation, 4), prev_times_forget);
  const auto activation = o->MulHigh(output_logistic, Tanh(o, SaturatingShiftLeft(o, state, 1)));
  const auto rescaled = o->Min(o->Max(RoundingDivide(o, activation, 8), o->C(-128)), o->C(127));
  return {state, o->Add(rescaled, o->C(128))};
}

// The same from the logistics of its input and forget gates.
template <typename O>
std::pair<typename O::V, typename O::V> GateArithmeticFrom(O* o, typename O::V input_logistic, typename O::V modulation,
                                                           typename O::V forget_logistic, typename O::V output_gate,
                                                           typename O::V prev_state) {
  return GateArithmeticOf(o, input_logistic, Tanh(o, modulation), forget_logistic, Logistic(o, output_gate),
                          prev_state);
}

// The same from the four gates.
template <typename O>
std::pair<typename O::V, typename O::V> GateArithmetic(O* o, typename O::V input_gate, typename O::V modulation,
                                                       typename O::V forget_gate, typename O::V output_gate,
                                                       typename O::V prev_state) {
  return GateArithmeticFrom(o, Logistic(o, input_gate), modulation, Logistic(o, forget_gate), output_gate, prev_state);
}

// The host's model: int16 values in int32.
struct HostGateOps {
  using V = int32_t;
  static V Wrap(int32_t v) { return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(v) & 0xffff)); }
  V C(int32_t v) { return Wrap(v); }
  V Add(V a, V b) { return Wrap(a + b); }
  V Sub(V a, V b) { return Wrap(a - b); }
  V And(V a, V b) { return Wrap(a & b); }
  V Shl(V a, int n) { return Wrap(static_cast<int32_t>(static_cast<uint32_t>(a) << n)); }
  V Shr(V a, int n) { return a >> n; }
  V ShrU(V a, int n) { return Wrap((a & 0xffff) >> n); }
  V Min(V a, V b) { return std::min(a, b); }
  V Max(V a, V b) { return std::max(a, b); }
  V Select(Compare compare, V x, V y, V a, V b) {
    const bool holds = compare == Compare::kLess ? x < y : compare == Compare::kEqual ? x == y : x != y;
    return holds ? a : b;
  }
  V MulHigh(V a, V b) { return Wrap((a * b + (1 << 14)) >> 15); }
  V SatAdd(V a, V b) { return std::min(32767, std::max(-32768, a + b)); }
};

// The stage's instructions: 16-bit signed operations, the products and saturating sums in 32 bits
// (a 16 x 16 -> 32 product is one wide multiply); a 16-bit instruction reading a 32-bit value takes
// its low half. A 32-bit instruction extends a 16-bit value by the signedness of the instruction
// that wrote it, not by its own: every value a product reads is written by a signed instruction.
struct StageGateOps {
  using V = std::string;
  StageWriter* w;
  // A value read from a buffer, made signed (a read is unsigned).
  V Signed(const V& read) { return w->Op("mov.b16.s", {read}); }
  V C(int32_t v) { return Number(HostGateOps::Wrap(v)); }
  V Add(const V& a, const V& b) { return w->Op("add.b16.s", {a, b}); }
  V Sub(const V& a, const V& b) { return w->Op("sub.b16.s", {a, b}); }
  V And(const V& a, const V& b) { return w->Op("and.b16.s", {a, b}); }
  V Shl(const V& a, int n) { return w->Op("shl.b16.s", {a, Number(n)}); }
  V Shr(const V& a, int n) { return w->Op("shr.b16.s", {a, Number(n)}); }
  V ShrU(const V& a, int n) { return w->Op("shr.b16", {a, Number(n)}); }
  V Min(const V& a, const V& b) { return w->Op("min.b16.s", {a, b}); }
  V Max(const V& a, const V& b) { return w->Op("max.b16.s", {a, b}); }
  V Select(Compare compare, const V& x, const V& y, const V& a, const V& b) {
    const char* op = compare == Compare::kLess ? "slt.b16.s" : compare == Compare::kEqual ? "seq.b16.s" : "sne.b16.s";
    return w->Op("sel.b16.s", {w->PredicateOp(op, {x, y}), a, b});
  }
  V MulHigh(const V& a, const V& b) {
    const V product = w->Op("add.b32.s", {w->Op("mul.b32.s", {a, b}), "16384"});
    return w->Op("mov.b16.s", {w->Op("shr.b32.s", {product, "15"})});
  }
  V SatAdd(const V& a, const V& b) {
    return w->Op("mov.b16.s",
                 {w->Op("min.b32.s", {w->Op("max.b32.s", {w->Op("add.b32.s", {a, b}), "-32768"}), "32767"})});
  }
};

}  // namespace ocr_ipu_model_gen

#endif  // ML_OCR_IPU_MODEL_GEN_GATE_ARITHMETIC_H_
