/*
 * Runs a uint8 fully-connected layer, a softmax and an LSTM cell in integer arithmetic. The
 * fully-connected layer is passed on to the 1 x 1 convolution. The softmax takes exponentials of
 * distances from a row's maximum, sums them, inverts the sum once per row and scales each class by
 * it; the optimised form reads the exponentials from tables made once per call. The LSTM cell
 * joins input and previous activation, multiplies them by the weights into four blocks of gate
 * inputs in activ_temp, and only then combines these with the previous state.
 */
#include "ml/quantized_ops/quantized_lstm.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <tuple>

#include "gemmlowp/fixedpoint/fixedpoint.h"
#include "gemmlowp/public/gemmlowp.h"

namespace quantized_ops {
namespace {

// x / 2^exponent rounded to nearest, halves away from zero, for any exponent in 0..62. The
// softmax divides by more than 2^31 once a row's sum of exponentials reaches 512; the quotient of
// an int32 is then 0 (or -1 / 1 at the exact halves), which a 32-bit shift cannot give.
int32_t RoundingDivideByPOTWide(int32_t x, int exponent) {
  if (exponent <= 31) return RoundingDivideByPOT(x, exponent);
  // The low bits of a negative v are its distance above the floor that the shift gives, so the
  // threshold is one higher for negatives to send halves away from zero. For x = -2^31 and
  // exponent 32, the remainder and threshold are both 2^31, nothing is added, and the floor -1
  // stands. With exponent 33 the remainder 3 x 2^31 passes the threshold 2^32, giving 0.
  const int64_t v = x;
  const int64_t mask = (int64_t{1} << exponent) - 1;
  const int64_t remainder = v & mask;
  const int64_t threshold = (mask >> 1) + (v < 0 ? 1 : 0);
  return static_cast<int32_t>((v >> exponent) + (remainder > threshold ? 1 : 0));
}

// Adds in 64 bits, where two int32 values cannot overflow, then cuts the sum to the int32 range.
int32_t SaturatingAddInt32(int32_t a, int32_t b) {
  const int64_t sum = int64_t{a} + b;
  return static_cast<int32_t>(std::min<int64_t>(
      std::max<int64_t>(sum, std::numeric_limits<int32_t>::min()),
      std::numeric_limits<int32_t>::max()));
}

// 5 integer bits leave 26 fraction bits, so the exponent covers -32 up to just under 32. exp(-32)
// is already far below the 2^-31 step of the result.
constexpr int kScaledDiffIntegerBits = 5;
// 12 integer bits leave 19 fraction bits: 1.0 is 2^19 and the accumulator holds sums up to just
// under 4096.
constexpr int kAccumulationIntegerBits = 12;
typedef gemmlowp::FixedPoint<int32_t, kScaledDiffIntegerBits> ScaledDiff;
typedef gemmlowp::FixedPoint<int32_t, kAccumulationIntegerBits> Accum;
typedef gemmlowp::FixedPoint<int32_t, 0> F0Int32;

// exp(diff x beta) for a difference diff >= diff_min, as a fixed-point number with no integer bits.
F0Int32 ExpOfDiff(int32_t diff, const SoftmaxParams& p) {
  // Callers must test diff against diff_min first, as that bound keeps the shifted difference
  // inside int32. The result is read with 26 fraction bits: diff = -1, a left shift of 23 and a
  // multiplier of 2^30 give -2^22, which is -0.0625.
  const int32_t rescaled =
      SaturatingRoundingDoublingHighMul(diff * (1 << p.input_beta_left_shift),
                                        p.input_beta_multiplier);
  // exp_on_negative_values accepts only inputs of zero or less. Callers pass a class minus the
  // row's maximum, so diff is never positive, and a non-negative multiplier keeps the sign.
  return gemmlowp::exp_on_negative_values(ScaledDiff::FromRaw(rescaled));
}

// The normalisation of a row's sum: the reciprocal of the sum brought into [1, 2) and the number
// of bits the sum has over 1.
struct SoftmaxScale {
  // 1 / (1 + x), where the sum is (1 + x) x 2^num_bits_over_unit and x lies in [0, 1).
  F0Int32 shifted_scale;
  int num_bits_over_unit;
};

SoftmaxScale ScaleOfSum(int32_t fixed_sum_of_exps) {
  // The sum holds at least exp(0) = 1 (the maximum itself), so it is positive.
  const int headroom_plus_one = __builtin_clz(static_cast<uint32_t>(fixed_sum_of_exps));
  // Shifting out the leading zeros puts the top set bit at bit 31, and subtracting 2^31 removes
  // it, leaving x with 31 fraction bits. A sum of 3.0 is 3 x 2^19 with 11 leading zeros; it
  // becomes 3 x 2^30, then 2^30, so x = 0.5.
  const int32_t shifted_sum_minus_one = static_cast<int32_t>(
      (static_cast<uint32_t>(fixed_sum_of_exps) << headroom_plus_one) - (uint32_t{1} << 31));
  SoftmaxScale s;
  s.shifted_scale =
      gemmlowp::one_over_one_plus_x_for_x_in_0_1(F0Int32::FromRaw(shifted_sum_minus_one));
  // A sum of 1.0 has 12 leading zeros and gives 0. The sum 3.0 has 11 and gives 1, matching 3 =
  // 1.5 x 2^1.
  s.num_bits_over_unit = kAccumulationIntegerBits - headroom_plus_one;
  return s;
}

uint8_t SoftmaxOutput(const SoftmaxScale& s, F0Int32 exp) {
  // The product has 31 fraction bits; dropping 31 - 8 of them scales it to 256, and the extra
  // num_bits_over_unit completes the division by the sum. For three equal classes the scale is 2/3
  // and the shift 24, so the output is 256 / 3 = 85.3, rounded to 85. A class that holds the whole
  // sum reaches 256, which the clamp turns into 255.
  const int32_t unsat =
      RoundingDivideByPOTWide((s.shifted_scale * exp).raw(), s.num_bits_over_unit + 31 - 8);
  return static_cast<uint8_t>(std::max(std::min(unsat, int32_t{255}), int32_t{0}));
}

// The softmax needs depth to be at least 1: an empty row would leave a sum of 0, for which
// __builtin_clz has no defined result.
uint8_t RowMax(const uint8_t* row, int depth) {
  uint8_t m = 0;
  for (int c = 0; c < depth; ++c) m = std::max(m, row[c]);
  return m;
}

// 15 fraction bits, range [-1, 1): the gate values and the activation.
typedef gemmlowp::FixedPoint<int16_t, 0> F0;
// 12 fraction bits, range [-8, 8): the gate inputs, where a raw 4096 is 1.0.
typedef gemmlowp::FixedPoint<int16_t, 3> F3;

// Computes unit c of one sequence. It is the whole gate step of the reference cell and the tail of
// the optimised one, so any change to its rounding or order of operations must be matched in the
// vector loop of LstmCell.
template <int kStateIntegerBits>
void GateArithmeticScalar(const int16_t* gates, const int16_t* prev_state, int units, int c,
                          int16_t* output_state, uint8_t* output_activ) {
  typedef gemmlowp::FixedPoint<int16_t, kStateIntegerBits> FS;
  const F0 input_gate = gemmlowp::logistic(F3::FromRaw(gates[0 * units + c]));
  const F0 input_modulation = gemmlowp::tanh(F3::FromRaw(gates[1 * units + c]));
  const F0 forget_gate = gemmlowp::logistic(F3::FromRaw(gates[2 * units + c]));
  const F0 output_gate = gemmlowp::logistic(F3::FromRaw(gates[3 * units + c]));
  const F0 input_times_modulation = input_gate * input_modulation;
  const FS prev = FS::FromRaw(prev_state[c]);
  const FS prev_times_forget = forget_gate * prev;
  // The product has no integer bits and must be brought to the state's format before the addition.
  // The addition saturates, so a state that keeps growing stops at the edge instead of changing
  // sign.
  const FS new_state = gemmlowp::SaturatingAdd(
      gemmlowp::Rescale<kStateIntegerBits>(input_times_modulation), prev_times_forget);
  // With 4 state integer bits, Rescale<3> doubles the raw value with saturation: a state of 10.0
  // is raw 20480, and 40960 is cut to 32767, just under 8.
  const F0 activ = output_gate * gemmlowp::tanh(gemmlowp::Rescale<3>(new_state));
  output_state[c] = new_state.raw();
  // Going from 15 to 7 fraction bits multiplies the activation by 128. An activation of 0.5 is raw
  // 16384, gives 64 and is stored as 192. Raw 32767 rounds to 128, hence the clamp to 127 below.
  const int16_t rescaled = gemmlowp::RoundingDivideByPOT(activ.raw(), 8);
  const int16_t clamped = std::max<int16_t>(-128, std::min<int16_t>(127, rescaled));
  output_activ[c] = static_cast<uint8_t>(128 + clamped);
}

// The gate functions of an int16 input with 3 integer bits, looked up by the input's 16 bits: the
// tables hold gemmlowp's logistic and tanh of every input, so a lookup is the function's own
// answer. Built once, on first use (a few milliseconds).
struct GateFunctionTables {
  // Indexed by the input's bit pattern as uint16, so raw -1 is entry 65535. The two tables take
  // 256 KiB together.
  int16_t logistic[65536];
  int16_t tanh[65536];
  GateFunctionTables() {
    for (int i = 0; i < 65536; ++i) {
      const F3 x = F3::FromRaw(static_cast<int16_t>(static_cast<uint16_t>(i)));
      logistic[i] = gemmlowp::logistic(x).raw();
      tanh[i] = gemmlowp::tanh(x).raw();
    }
  }
};

// C++ initialises a function-local static once even if several threads arrive together, and the
// tables are only read afterwards, so concurrent cells can share them.
const GateFunctionTables& GateTables() {
  // Static storage: the first run fills it in place and allocates nothing.
  static const GateFunctionTables tables;
  return tables;
}

// Row b of concat holds input_depth input bytes and then units activation bytes. The weight
// columns follow the same order. memcpy requires that concat overlaps neither source.
void Concatenate(const uint8_t* input, int input_depth, const uint8_t* prev_activ, int units,
                 int batches, uint8_t* concat) {
  const int total = input_depth + units;
  for (int b = 0; b < batches; ++b) {
    memcpy(concat + b * total, input + b * input_depth, input_depth);
    memcpy(concat + b * total + input_depth, prev_activ + b * units, units);
  }
}

}  // namespace

void FullyConnectedReference(const uint8_t* input, int input_depth, int batches,
                             const uint8_t* weights, int output_depth, const int32_t* bias,
                             const QuantizedConvParams& params, uint8_t* output) {
  // A fully-connected layer is a 1 x 1 convolution over one position per row.
  Conv1x1Reference(input, DenseDims(input_depth, 1, 1, batches), weights,
                   DenseDims(input_depth, 1, 1, output_depth), bias, params, output,
                   DenseDims(output_depth, 1, 1, batches));
}

void FullyConnected(const uint8_t* input, int input_depth, int batches, const uint8_t* weights,
                    int output_depth, const int32_t* bias, const QuantizedConvParams& params,
                    uint8_t* output, gemmlowp::GemmContext* gemm_context) {
  Conv1x1(input, DenseDims(input_depth, 1, 1, batches), weights,
          DenseDims(input_depth, 1, 1, output_depth), bias, params, output,
          DenseDims(output_depth, 1, 1, batches), gemm_context);
}

// Makes two passes over a row, since no output can be scaled before the whole sum is known.
void SoftmaxReference(const uint8_t* input, int depth, int batches, const SoftmaxParams& params,
                      uint8_t* output) {
  for (int i = 0; i < batches; ++i) {
    const uint8_t* row = input + i * depth;
    const int32_t max_in_row = RowMax(row, depth);
    int32_t sum = 0;
    for (int c = 0; c < depth; ++c) {
      const int32_t diff = int32_t{row[c]} - max_in_row;
      // The maximum has diff 0, so a diff_min of zero or less keeps at least that class and the
      // sum stays positive. The same test guards ExpOfDiff in the second pass.
      if (diff >= params.diff_min) {
        sum = SaturatingAddInt32(
            sum, gemmlowp::Rescale<kAccumulationIntegerBits>(ExpOfDiff(diff, params)).raw());
      }
    }
    const SoftmaxScale scale = ScaleOfSum(sum);
    for (int c = 0; c < depth; ++c) {
      const int32_t diff = int32_t{row[c]} - max_in_row;
      output[i * depth + c] =
          diff >= params.diff_min ? SoftmaxOutput(scale, ExpOfDiff(diff, params)) : 0;
    }
  }
}

// Indexes by the positive distance d, so the difference passed on is -d. The kept test must match
// the one in SoftmaxReference, or the two forms would drop different classes.
void SoftmaxTables(const SoftmaxParams& params, int32_t exp_raw[256], int32_t accum_raw[256]) {
  // The exponentials and their accumulator form depend only on the difference (0..255 below the
  // maximum); a difference below diff_min has none.
  for (int d = 0; d < 256; ++d) {
    const bool kept = -d >= params.diff_min;
    const F0Int32 e = kept ? ExpOfDiff(-d, params) : F0Int32::Zero();
    exp_raw[d] = e.raw();
    accum_raw[d] = kept ? gemmlowp::Rescale<kAccumulationIntegerBits>(e).raw() : 0;
  }
}

void Softmax(const uint8_t* input, int depth, int batches, const SoftmaxParams& params,
             uint8_t* output) {
  int32_t exp_raw[256];
  int32_t accum_table[256];
  // The tables depend on the parameters alone, so one set serves all rows of the call.
  SoftmaxTables(params, exp_raw, accum_table);
  F0Int32 exp_table[256];
  bool kept[256];
  for (int d = 0; d < 256; ++d) {
    kept[d] = -d >= params.diff_min;
    exp_table[d] = F0Int32::FromRaw(exp_raw[d]);
  }
  uint8_t out_table[256];
  for (int i = 0; i < batches; ++i) {
    const uint8_t* row = input + i * depth;
    uint8_t* out = output + i * depth;
    const int max_in_row = RowMax(row, depth);
    // Every term is non-negative, so a saturating sum is the exact sum cut at the int32 limit.
    int64_t sum = 0;
    // The index stays in 0..255 because max_in_row is the largest byte of the row. A 64-bit sum
    // has room for any int depth, as a term is at most about 2^19.
    for (int c = 0; c < depth; ++c) sum += accum_table[max_in_row - row[c]];
    const SoftmaxScale scale =
        ScaleOfSum(static_cast<int32_t>(std::min<int64_t>(sum, std::numeric_limits<int32_t>::max())));
    // A row of more than 256 classes must repeat some differences, so working out the 256 possible
    // outputs once costs less than one calculation per class. Both branches give the same bytes.
    // The table is refilled per row because the scale changes with the row.
    if (depth > 256) {
      for (int d = 0; d < 256; ++d) out_table[d] = kept[d] ? SoftmaxOutput(scale, exp_table[d]) : 0;
      for (int c = 0; c < depth; ++c) out[c] = out_table[max_in_row - row[c]];
    } else {
      for (int c = 0; c < depth; ++c) {
        const int d = max_in_row - row[c];
        out[c] = kept[d] ? SoftmaxOutput(scale, exp_table[d]) : 0;
      }
    }
  }
}

template <int kStateIntegerBits>
void LstmCellReference(const uint8_t* input, int input_depth, const uint8_t* prev_activ,
                       const uint8_t* weights, const int32_t* bias, const int16_t* prev_state,
                       int units, int batches, const LstmCellParams& params,
                       int16_t* output_state, uint8_t* output_activ, uint8_t* concat_temp,
                       int16_t* activ_temp) {
  // Must come before the product below, which reads its input only from concat_temp.
  Concatenate(input, input_depth, prev_activ, units, batches, concat_temp);
  const int total = input_depth + units;
  const int gate_units = 4 * units;
  for (int b = 0; b < batches; ++b) {
    for (int o = 0; o < gate_units; ++o) {
      int32_t acc = bias[o];
      for (int d = 0; d < total; ++d) {
        const int32_t in = int32_t{concat_temp[b * total + d]} - 128;
        const int32_t w = int32_t{weights[o * total + d]} - params.weights_zero_point;
        acc += in * w;
      }
      // MultiplyByQuantizedMultiplier counts right shifts as positive, while accum_exponent counts
      // left shifts as positive, hence the minus sign: an exponent of 2 becomes a shift of -2, a
      // multiplication by 4.
      acc = MultiplyByQuantizedMultiplier(acc, params.accum_multiplier, -params.accum_exponent);
      activ_temp[b * gate_units + o] =
          static_cast<int16_t>(std::max(-32768, std::min(32767, acc)));
    }
  }
  for (int b = 0; b < batches; ++b) {
    for (int c = 0; c < units; ++c) {
      GateArithmeticScalar<kStateIntegerBits>(activ_temp + b * gate_units, prev_state + b * units,
                                              units, c, output_state + b * units,
                                              output_activ + b * units);
    }
  }
}

template <int kStateIntegerBits>
void LstmCell(const uint8_t* input, int input_depth, const uint8_t* prev_activ,
              const uint8_t* weights, const int32_t* bias, const int16_t* prev_state, int units,
              int batches, const LstmCellParams& params, int16_t* output_state,
              uint8_t* output_activ, uint8_t* concat_temp, int16_t* activ_temp,
              gemmlowp::GemmContext* gemm_context) {
  // gemmlowp's vector output stage answers -2^31 where the doubling multiply overflows (an
  // accumulator and a multiplier of -2^31); such a multiplier takes the exact scalar form.
  if (params.accum_multiplier == std::numeric_limits<int32_t>::min()) {
    LstmCellReference<kStateIntegerBits>(input, input_depth, prev_activ, weights, bias, prev_state,
                                         units, batches, params, output_state, output_activ,
                                         concat_temp, activ_temp);
    return;
  }
  // From here the steps mirror LstmCellReference: concatenate, fill activ_temp, then run the
  // gates.
  Concatenate(input, input_depth, prev_activ, units, batches, concat_temp);
  const int total = input_depth + units;
  const int gate_units = 4 * units;
  // Weights are stored by row, one row per gate unit, and the concatenation by column, one column
  // per sequence. A column-major result then puts sequence b at activ_temp + b * gate_units, the
  // layout the gate step reads.
  gemmlowp::MatrixMap<const uint8_t, gemmlowp::MapOrder::RowMajor> lhs(weights, gate_units, total);
  gemmlowp::MatrixMap<const uint8_t, gemmlowp::MapOrder::ColMajor> rhs(concat_temp, total,
                                                                        batches);
  gemmlowp::MatrixMap<int16_t, gemmlowp::MapOrder::ColMajor> result(activ_temp, gate_units,
                                                                     batches);
  typedef gemmlowp::VectorMap<const int32_t, gemmlowp::VectorShape::Col> ColVectorMap;
  gemmlowp::OutputStageBiasAddition<ColVectorMap> bias_stage;
  bias_stage.bias_vector = ColVectorMap(bias, gate_units);
  gemmlowp::OutputStageScaleInt32ByFixedPointAndExponent scale_stage;
  scale_stage.result_fixedpoint_multiplier = params.accum_multiplier;
  // gemmlowp's exponent is positive for a left shift, so it is passed without the sign change that
  // the reference form needs.
  scale_stage.result_exponent = params.accum_exponent;
  scale_stage.result_offset_after_shift = 0;
  gemmlowp::OutputStageSaturatingCastToInt16 cast_stage;
  // The stages run in tuple order: the bias belongs to the unscaled accumulator, and the cast to
  // int16 must see the scaled value.
  const auto pipeline = std::make_tuple(bias_stage, scale_stage, cast_stage);
  // The offsets are added to the matrix entries, so both zero points are passed negated.
  gemmlowp::GemmWithOutputPipeline<uint8_t, int16_t, gemmlowp::DefaultL8R8BitDepthParams>(
      gemm_context, lhs, rhs, &result, -params.weights_zero_point, -128, pipeline);

  for (int b = 0; b < batches; ++b) {
    const int16_t* gates = activ_temp + b * gate_units;
    const int16_t* prev = prev_state + b * units;
    int16_t* state_out = output_state + b * units;
    uint8_t* activ_out = output_activ + b * units;
    // Shared by both loops: with 20 units the vector loop handles 0 to 15 and the scalar loop 16
    // to 19. Without GEMMLOWP_SSE4 the scalar loop handles all of them.
    int c = 0;
#ifdef GEMMLOWP_SSE4
    typedef gemmlowp::int16x8_m128i V;
    typedef gemmlowp::FixedPoint<V, 0> VF0;
    typedef gemmlowp::FixedPoint<V, kStateIntegerBits> VFS;
    const GateFunctionTables& tables = GateTables();
    auto load = [](const int16_t* p) {
      return gemmlowp::to_int16x8_m128i(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    };
    // Eight table entries, one per input.
    auto lookup = [](const int16_t* table, const int16_t* x) {
      alignas(16) int16_t v[8];
      // The cast to uint16 turns a negative input into its table position; used directly it would
      // index before the table.
      for (int k = 0; k < 8; ++k) v[k] = table[static_cast<uint16_t>(x[k])];
      return VF0::FromRaw(gemmlowp::to_int16x8_m128i(_mm_load_si128(reinterpret_cast<__m128i*>(v))));
    };
    for (; c + 8 <= units; c += 8) {
      const VF0 input_gate = lookup(tables.logistic, gates + 0 * units + c);
      const VF0 input_modulation = lookup(tables.tanh, gates + 1 * units + c);
      const VF0 forget_gate = lookup(tables.logistic, gates + 2 * units + c);
      const VF0 output_gate = lookup(tables.logistic, gates + 3 * units + c);
      const VFS prev_times_forget = forget_gate * VFS::FromRaw(load(prev + c));
      const VFS new_state = gemmlowp::SaturatingAdd(
          gemmlowp::Rescale<kStateIntegerBits>(input_gate * input_modulation), prev_times_forget);
      alignas(16) int16_t clamped_state[8];
      // The lookup reads its inputs from memory, so the state, saturated to 3 integer bits, is
      // stored first. state_out receives the state before this clamp.
      _mm_store_si128(reinterpret_cast<__m128i*>(clamped_state),
                      gemmlowp::Rescale<3>(new_state).raw().v);
      const VF0 activ = output_gate * lookup(tables.tanh, clamped_state);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(state_out + c), new_state.raw().v);
      const __m128i rescaled = gemmlowp::RoundingDivideByPOT(activ.raw(), 8).v;
      // Saturate to -128..127 and move the zero point to 128.
      const __m128i bytes =
          _mm_xor_si128(_mm_packs_epi16(rescaled, rescaled), _mm_set1_epi8(static_cast<char>(0x80)));
      // Writes just the low eight bytes; the upper half of the register repeats them. The xor with
      // 0x80 adds 128 to a signed byte: -128 becomes 0, 0 becomes 128 and 127 becomes 255.
      _mm_storel_epi64(reinterpret_cast<__m128i*>(activ_out + c), bytes);
    }
#endif
    for (; c < units; ++c) {
      GateArithmeticScalar<kStateIntegerBits>(gates, prev, units, c, state_out, activ_out);
    }
  }
}

// The template bodies are in this source file, so callers can link only to the instantiations
// listed here. Another number of state integer bits needs its own pair of lines.
template void LstmCellReference<4>(const uint8_t*, int, const uint8_t*, const uint8_t*,
                                   const int32_t*, const int16_t*, int, int,
                                   const LstmCellParams&, int16_t*, uint8_t*, uint8_t*, int16_t*);
template void LstmCell<4>(const uint8_t*, int, const uint8_t*, const uint8_t*, const int32_t*,
                          const int16_t*, int, int, const LstmCellParams&, int16_t*, uint8_t*,
                          uint8_t*, int16_t*, gemmlowp::GemmContext*);

}  // namespace quantized_ops
