// Quantised kernels of the recurrent recognizers: the uint8 fully-connected layer, the uint8 softmax
// and the quantised LSTM cell, each in a plain scalar reference form and an optimised form that
// agrees with it bit for bit.
#ifndef ML_QUANTIZED_OPS_QUANTIZED_LSTM_H_
#define ML_QUANTIZED_OPS_QUANTIZED_LSTM_H_

#include <cstdint>

#include "ml/quantized_ops/quantized_conv.h"

namespace gemmlowp {
class GemmContext;
}

namespace quantized_ops {

// Fully-connected layer over `batches` rows of `input_depth` bytes: weights [output unit][input
// unit], one int32 bias per output unit, and the arithmetic of the 1 x 1 convolution (see
// quantized_conv.h) for every output element. The optimised form is one gemmlowp matrix product.
void FullyConnectedReference(const uint8_t* input, int input_depth, int batches,
                             const uint8_t* weights, int output_depth, const int32_t* bias,
                             const QuantizedConvParams& params, uint8_t* output);
void FullyConnected(const uint8_t* input, int input_depth, int batches, const uint8_t* weights,
                    int output_depth, const int32_t* bias, const QuantizedConvParams& params,
                    uint8_t* output, gemmlowp::GemmContext* gemm_context);

// Softmax of each of `batches` rows of `depth` bytes into bytes of scale 1/256, zero point 0.
// For every input q of a row whose maximum is m, with diff = q - m:
//   diff < diff_min: the output is 0 and q adds nothing to the sum.
//   otherwise: x = SaturatingRoundingDoublingHighMul(diff * 2^input_beta_left_shift,
//              input_beta_multiplier) read as a fixed-point number with 5 integer bits; e = exp(x)
//              by exp_on_negative_values; the sum of e (12 integer bits) is inverted with
//              one_over_one_plus_x_for_x_in_0_1 after normalising it to [1, 2), and the output
//              is e / sum scaled to 256 and clamped to 0..255.
// diff * 2^input_beta_left_shift must stay in the int32 range for diff >= diff_min (a left shift
// of at most 23 for any diff_min).
//
// The sum is added with saturation: a row of thousands of classes near its maximum would pass the
// 12 integer bits (4096) of the accumulator, and its outputs are then those of a sum of 4096.
struct SoftmaxParams {
  int32_t input_beta_multiplier = 0;
  int input_beta_left_shift = 0;
  int diff_min = 0;
};
void SoftmaxReference(const uint8_t* input, int depth, int batches, const SoftmaxParams& params,
                      uint8_t* output);
// The optimised form looks the exponentials up in a table of the 256 possible differences.
// SoftmaxTables gives them: for the difference d = max - q (0 .. 255), exp_raw[d] the raw value of
// exp as a fixed-point number with no integer bits and accum_raw[d] the term it adds to the sum
// (12 integer bits); both 0 where -d < diff_min.
void SoftmaxTables(const SoftmaxParams& params, int32_t exp_raw[256], int32_t accum_raw[256]);
void Softmax(const uint8_t* input, int depth, int batches, const SoftmaxParams& params,
             uint8_t* output);

// The quantised LSTM cell with `kStateIntegerBits` integer bits of cell state, for `batches`
// sequences of `units` units:
// - concat_temp (batches x (input_depth + units) bytes) receives each sequence's input followed by
//   its previous activation; both are read with zero point 128.
// - activ_temp (batches x 4 x units int16) receives the gate inputs: bias + the product of the
//   weights (rows the 4 x units gate units, columns the concatenation, zero point
//   weights_zero_point) rescaled by accum_multiplier and 2^accum_exponent (a positive exponent
//   multiplies before the fixed-point multiplication, a negative one is a rounding right shift)
//   and saturated to int16, read as fixed-point with 3 integer bits. The gate blocks in order: input
//   gate, input modulation, forget gate, output gate.
// - new state = input gate x tanh(modulation) + forget gate x previous state (saturating, state in
//   kStateIntegerBits integer bits); new activation = output gate x tanh(new state clamped to 3
//   integer bits), stored as 128 + clamp(round(activation x 128), -128, 127).
// The previous state and activation may not overlap the outputs or the temporaries.
struct LstmCellParams {
  int32_t weights_zero_point = 0;
  int32_t accum_multiplier = 0;
  int accum_exponent = 0;
};
template <int kStateIntegerBits>
void LstmCellReference(const uint8_t* input, int input_depth, const uint8_t* prev_activ,
                       const uint8_t* weights, const int32_t* bias, const int16_t* prev_state,
                       int units, int batches, const LstmCellParams& params,
                       int16_t* output_state, uint8_t* output_activ, uint8_t* concat_temp,
                       int16_t* activ_temp);
// The optimised form: one gemmlowp matrix product (bias, scaling and the int16 cast as its output
// stages) and the gate arithmetic eight units at a time, with logistic and tanh looked up in tables
// of gemmlowp's values for all 65536 inputs (filled on first use).
template <int kStateIntegerBits>
void LstmCell(const uint8_t* input, int input_depth, const uint8_t* prev_activ,
              const uint8_t* weights, const int32_t* bias, const int16_t* prev_state, int units,
              int batches, const LstmCellParams& params, int16_t* output_state,
              uint8_t* output_activ, uint8_t* concat_temp, int16_t* activ_temp,
              gemmlowp::GemmContext* gemm_context);

}  // namespace quantized_ops

#endif  // ML_QUANTIZED_OPS_QUANTIZED_LSTM_H_
