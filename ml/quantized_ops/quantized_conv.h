// Quantised uint8 convolutions: the 3 x 3 (any size) depthwise convolution with depth multiplier 1
// and the 1 x 1 convolution, each in a plain scalar reference form and an optimised form.
//
// Arithmetic of every output element of channel c:
//   acc    = bias[c] + sum over the taps of (input + input_offset) * (filter + filter_offset)
//   scaled = RoundingDivideByPOT(SaturatingRoundingDoublingHighMul(acc, output_multiplier),
//                                output_shift)
//   result = clamp(output_offset + scaled, output_activation_min, output_activation_max)
// A negative output_shift is a left shift of acc before the multiplication; the reference saturates
// a shifted value that leaves the int32 range, while the vector paths of the optimised forms wrap
// it, so the two agree where the shifted value stays in range. The optimised forms agree with the
// reference bit for bit everywhere else.
//
// The optimised forms need dense channels (strides[0] = 1). The depthwise form takes 16-bit
// multiply-adds for 3 x 3 filters (input zero point in 0..255, filter offset in -255..255) and
// accumulates blocks of channels otherwise; the 1 x 1 form is one gemmlowp matrix product with the
// bias, fixed-point scaling, clamp and cast as its output stages.
#ifndef ML_QUANTIZED_OPS_QUANTIZED_CONV_H_
#define ML_QUANTIZED_OPS_QUANTIZED_CONV_H_

#include <cstdint>

#include "ml/quantized_ops/dims.h"

namespace gemmlowp {
class GemmContext;
}

namespace quantized_ops {

struct QuantizedConvParams {
  int32_t input_offset = 0;   // minus the input zero point
  int32_t filter_offset = 0;  // minus the weights zero point
  int32_t output_offset = 0;  // the output zero point
  int32_t output_multiplier = 0;
  int output_shift = 0;  // right shift; negative for a left shift
  int32_t output_activation_min = 0;
  int32_t output_activation_max = 255;
};

// The high 32 bits of 2 x a x b, rounded to nearest; a = b = -2^31 saturates to 2^31 - 1.
int32_t SaturatingRoundingDoublingHighMul(int32_t a, int32_t b);
// x / 2^exponent rounded to nearest, halves away from zero; 0 <= exponent <= 31.
int32_t RoundingDivideByPOT(int32_t x, int exponent);
// The rescaling of one accumulator (before the output offset and the clamp).
int32_t MultiplyByQuantizedMultiplier(int32_t acc, int32_t multiplier, int shift);

// Depthwise convolution, depth multiplier 1. input_dims {depth, width, height, batch};
// filter_dims {depth, kernel width, kernel height, 1} laid out [ky][kx][channel]; output_dims
// {depth, output width, output height, batch}. The window of output (y, x) starts at input
// (y * stride - pad_height, x * stride - pad_width); taps outside the input are left out.
void DepthwiseConvReference(const uint8_t* input, const Dims<4>& input_dims, const uint8_t* filter,
                            const Dims<4>& filter_dims, const int32_t* bias, int stride,
                            int pad_width, int pad_height, const QuantizedConvParams& params,
                            uint8_t* output, const Dims<4>& output_dims);
void DepthwiseConv(const uint8_t* input, const Dims<4>& input_dims, const uint8_t* filter,
                   const Dims<4>& filter_dims, const int32_t* bias, int stride, int pad_width,
                   int pad_height, const QuantizedConvParams& params, uint8_t* output,
                   const Dims<4>& output_dims);

// 1 x 1 convolution, stride 1. input_dims {input depth, width, height, batch}; filter_dims
// {input depth, 1, 1, output depth} laid out [output channel][input channel]; output_dims
// {output depth, width, height, batch}. The optimised form is one matrix product over all
// positions of the batch on `gemm_context`.
void Conv1x1Reference(const uint8_t* input, const Dims<4>& input_dims, const uint8_t* filter,
                      const Dims<4>& filter_dims, const int32_t* bias,
                      const QuantizedConvParams& params, uint8_t* output,
                      const Dims<4>& output_dims);
void Conv1x1(const uint8_t* input, const Dims<4>& input_dims, const uint8_t* filter,
             const Dims<4>& filter_dims, const int32_t* bias, const QuantizedConvParams& params,
             uint8_t* output, const Dims<4>& output_dims, gemmlowp::GemmContext* gemm_context);

}  // namespace quantized_ops

#endif  // ML_QUANTIZED_OPS_QUANTIZED_CONV_H_
