/*
 * Turns uint8 tensors into uint8 tensors by summing offset-corrected products into int32
 * accumulators, then scaling each accumulator by a fixed-point multiplier and a power of two and
 * clamping it to the activation range. The depthwise entry point first offers the work to a 3 x 3
 * SSE kernel and, if that declines, runs a block-wise loop for other kernel sizes and offsets;
 * both hand their accumulators to a shared row rescaler. The 1 x 1 entry point expresses the same
 * arithmetic as a gemmlowp matrix product with output stages. The two reference forms spell it out
 * one element at a time. No state survives a call here.
 */
#include "ml/quantized_ops/quantized_conv.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <tuple>

#include "gemmlowp/public/gemmlowp.h"

#ifdef GEMMLOWP_SSE4
#include <smmintrin.h>
#endif

namespace quantized_ops {
namespace {

// The strides come from the record, so the reference loops also accept tensors with gaps between
// elements. Nothing is range-checked: callers must drop taps outside the input before asking for
// their index.
inline int Offset(const Dims<4>& dims, int c, int x, int y, int b) {
  return c * dims.strides[0] + x * dims.strides[1] + y * dims.strides[2] + b * dims.strides[3];
}

// The sum is taken in 64 bits because offset plus scaled value can leave int32. With offset 128
// and range 0..255, a scaled 200 gives 328 and is cut to 255, and -200 gives -72 and is raised to
// 0. The cast keeps the value only if the activation bounds themselves lie in 0..255.
inline uint8_t ClampToOutput(int32_t scaled, const QuantizedConvParams& p) {
  int64_t v = int64_t{p.output_offset} + scaled;
  v = std::max<int64_t>(v, p.output_activation_min);
  v = std::min<int64_t>(v, p.output_activation_max);
  return static_cast<uint8_t>(v);
}

// Rescales `count` accumulators into bytes.
void RequantizeRow(const int32_t* acc, int count, const QuantizedConvParams& p, uint8_t* out) {
  // The index is shared by both loops: for a count of 10 the vector loop handles 0..7 and the
  // scalar loop finishes 8 and 9.
  int i = 0;
#ifdef GEMMLOWP_SSE4
  // A negative shift means a left shift, which the rounding right shift below cannot express, so
  // the scalar loop then takes the whole row.
  if (p.output_shift >= 0) {
    const __m128i multiplier = _mm_set1_epi32(p.output_multiplier);
    const __m128i offset = _mm_set1_epi32(p.output_offset);
    const __m128i lo = _mm_set1_epi32(p.output_activation_min);
    const __m128i hi = _mm_set1_epi32(p.output_activation_max);
    const __m128i int32_min = _mm_set1_epi32(std::numeric_limits<int32_t>::min());
    const __m128i int32_max = _mm_set1_epi32(std::numeric_limits<int32_t>::max());
    // The doubling multiply overflows only when both factors are -2^31, so the per-lane comparison
    // matters for this one multiplier alone.
    const bool multiplier_is_min = p.output_multiplier == std::numeric_limits<int32_t>::min();
    for (; i + 4 <= count; i += 4) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(acc + i));
      // The vector doubling multiply answers -2^31 for its one overflow case; it saturates to
      // 2^31 - 1.
      const __m128i overflow = multiplier_is_min ? _mm_cmpeq_epi32(v, int32_min)
                                                 : _mm_setzero_si128();
      v = gemmlowp::SaturatingRoundingDoublingHighMul(v, multiplier);
      // The mask had to be taken from the accumulators before the multiply replaced them; here it
      // selects the saturated value lane by lane.
      v = _mm_blendv_epi8(v, int32_max, overflow);
      v = gemmlowp::RoundingDivideByPOT(v, p.output_shift);
      v = _mm_add_epi32(v, offset);
      v = _mm_min_epi32(_mm_max_epi32(v, lo), hi);
      // The clamped values fit a byte (the activation range lies in 0..255).
      const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(v, v), _mm_setzero_si128());
      // After the two packs the four results sit in the low 32 bits. Copying exactly four bytes
      // keeps the write inside the row and needs no alignment of the output.
      const int32_t word = _mm_cvtsi128_si32(bytes);
      memcpy(out + i, &word, 4);
    }
  }
#endif
  for (; i < count; ++i) {
    out[i] = ClampToOutput(MultiplyByQuantizedMultiplier(acc[i], p.output_multiplier,
                                                         p.output_shift),
                           p);
  }
}

#ifdef GEMMLOWP_SSE4
// The 3 x 3 depthwise convolution with 16-bit multiply-adds: two taps of eight channels per pair of
// multiply-add instructions, the filter widened and interleaved by tap pairs once per block of
// channels. A tap outside the input reads a row of the input's zero point, which adds nothing.
// Needs an input zero point in 0..255 and a filter offset in -255..255; answers false otherwise.
bool DepthwiseConv3x3Sse(const uint8_t* input, const Dims<4>& input_dims, const uint8_t* filter,
                         const Dims<4>& filter_dims, const int32_t* bias, int stride,
                         int pad_width, int pad_height, const QuantizedConvParams& params,
                         uint8_t* output, const Dims<4>& output_dims) {
  // A multiple of 8, so only the last block of a tensor can leave channels for the scalar tail.
  constexpr int kBlock = 64;
  // All refusals come before the first write to the output, so the caller can simply start over
  // with its general loop.
  if (filter_dims.sizes[1] != 3 || filter_dims.sizes[2] != 3) return false;
  // The negated offset must fit a byte, since it fills the padding row. The range also keeps input
  // plus offset within -255..255, which fits the 16-bit lanes.
  if (params.input_offset > 0 || params.input_offset < -255) return false;
  // Filter plus offset then stays within -255..510, so it fits 16 bits, and a pair of products is
  // at most 2 x 255 x 510 = 260100 in size, far inside int32.
  if (params.filter_offset > 255 || params.filter_offset < -255) return false;
  const int depth = output_dims.sizes[0];
  uint8_t zero_row[kBlock];
  // With an input offset of -128 the row holds 128, and 128 - 128 = 0, so a padded tap cancels
  // without a branch in the inner loop.
  memset(zero_row, -params.input_offset, sizeof(zero_row));
  // Row p holds taps 2p and 2p + 1 side by side for each channel, the order the multiply-add
  // consumes. The alignment is required because the rows are later read through a dereferenced
  // __m128i pointer.
  alignas(16) int16_t filter_pairs[5][2 * kBlock];
  alignas(16) int32_t acc[kBlock];
  const __m128i input_offset = _mm_set1_epi16(static_cast<int16_t>(params.input_offset));
  const uint8_t* taps[10];
  taps[9] = zero_row;  // the partner of tap 8
  // Channel blocks are the outermost loop so that one prepared filter block serves all positions
  // and batches. A depth of 100 runs as blocks of 64 and 36.
  for (int c0 = 0; c0 < depth; c0 += kBlock) {
    const int n = std::min(kBlock, depth - c0);
    // Rounds down to a multiple of 8: a block of 36 gives 32 vector channels and 4 scalar ones.
    const int n8 = n & ~7;
    for (int c = 0; c < n; ++c) {
      for (int t = 0; t < 10; ++t) {
        const int16_t value =
            t < 9 ? static_cast<int16_t>(filter[Offset(filter_dims, c0 + c, t % 3, t / 3, 0)] +
                                         params.filter_offset)
                  : 0;
        // Tap 5, for example, is kernel column 2 of row 1 and lands in row 2 of the table, in the
        // odd slot of its channel. The tenth tap is stored as 0 to complete the last pair.
        filter_pairs[t / 2][2 * c + t % 2] = value;
      }
    }
    for (int b = 0; b < output_dims.sizes[3]; ++b) {
      for (int oy = 0; oy < output_dims.sizes[2]; ++oy) {
        for (int ox = 0; ox < output_dims.sizes[1]; ++ox) {
          for (int t = 0; t < 9; ++t) {
            const int iy = oy * stride - pad_height + t / 3;
            const int ix = ox * stride - pad_width + t % 3;
            const bool inside =
                iy >= 0 && iy < input_dims.sizes[2] && ix >= 0 && ix < input_dims.sizes[1];
            // Both kinds of pointer already stand at the first channel of the block, so the loops
            // below index them with the block-relative c.
            taps[t] = inside ? input + Offset(input_dims, c0, ix, iy, b) : zero_row;
          }
          for (int c = 0; c < n8; c += 8) {
            __m128i acc_lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bias + c0 + c));
            __m128i acc_hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bias + c0 + c + 4));
            for (int p = 0; p < 5; ++p) {
              const __m128i a = _mm_add_epi16(
                  _mm_cvtepu8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(taps[2 * p] + c))),
                  input_offset);
              const __m128i z = _mm_add_epi16(
                  _mm_cvtepu8_epi16(
                      _mm_loadl_epi64(reinterpret_cast<const __m128i*>(taps[2 * p + 1] + c))),
                  input_offset);
              // Each channel takes two 16-bit slots, so f[0] covers channels c to c + 3 and f[1]
              // covers c + 4 to c + 7.
              const __m128i* f = reinterpret_cast<const __m128i*>(&filter_pairs[p][2 * c]);
              // Interleaving gives a0 z0 a1 z1 and so on; the multiply-add then yields a0 * f0 +
              // z0 * f1 in one 32-bit lane, which is channel 0's share of both taps. The low and
              // high halves must match f[0] and f[1].
              acc_lo = _mm_add_epi32(acc_lo, _mm_madd_epi16(_mm_unpacklo_epi16(a, z), f[0]));
              acc_hi = _mm_add_epi32(acc_hi, _mm_madd_epi16(_mm_unpackhi_epi16(a, z), f[1]));
            }
            _mm_store_si128(reinterpret_cast<__m128i*>(acc + c), acc_lo);
            _mm_store_si128(reinterpret_cast<__m128i*>(acc + c + 4), acc_hi);
          }
          // Channels beyond the last group of 8 go one by one, since an 8-byte load could run past
          // the end of the tensor. They read the same paired filter table.
          for (int c = n8; c < n; ++c) {
            int32_t sum = bias[c0 + c];
            for (int t = 0; t < 9; ++t) {
              sum += (static_cast<int32_t>(taps[t][c]) + params.input_offset) *
                     filter_pairs[t / 2][2 * c + t % 2];
            }
            acc[c] = sum;
          }
          // Writes n consecutive bytes, which is why the output channels must be dense.
          RequantizeRow(acc, n, params, output + Offset(output_dims, c0, ox, oy, b));
        }
      }
    }
  }
  return true;
}
#endif

}  // namespace

// Doubling the product and keeping the high word equals dividing it by 2^31, so a multiplier of
// 2^30 acts as 0.5. For two factors of -2^31 the quotient would be 2^31, one more than int32
// holds, hence the early return.
int32_t SaturatingRoundingDoublingHighMul(int32_t a, int32_t b) {
  if (a == std::numeric_limits<int32_t>::min() && b == std::numeric_limits<int32_t>::min()) {
    return std::numeric_limits<int32_t>::max();
  }
  const int64_t ab = static_cast<int64_t>(a) * static_cast<int64_t>(b);
  // Integer division truncates towards zero, so the nudge depends on the sign. A quotient of 1.5
  // becomes 2, while -1.5 becomes -1: exact halves go upwards.
  const int64_t nudge = ab >= 0 ? (int64_t{1} << 30) : (int64_t{1} - (int64_t{1} << 30));
  return static_cast<int32_t>((ab + nudge) / (int64_t{1} << 31));
}

// The arithmetic shift rounds down, and the remainder decides whether to add 1 back. For x = 5 and
// exponent 1: 2, remainder 1 over threshold 0, gives 3. For x = -5: -3, remainder 1 not over
// threshold 1, stays -3. The raised threshold for negative x is what sends halves away from zero.
int32_t RoundingDivideByPOT(int32_t x, int exponent) {
  // Built in 64 bits so that exponent 31 gives 2^31 - 1 without overflow. Exponent 0 gives mask 0
  // and returns x unchanged.
  const int32_t mask = static_cast<int32_t>((int64_t{1} << exponent) - 1);
  const int32_t remainder = x & mask;
  const int32_t threshold = (mask >> 1) + (x < 0 ? 1 : 0);
  return (x >> exponent) + (remainder > threshold ? 1 : 0);
}

// At most one of the two shifts is nonzero. With acc 1000, multiplier 2^30 and shift 2, the
// multiply gives 500 and the division 125; with shift -1, acc is first doubled to 2000 and the
// result is 1000.
int32_t MultiplyByQuantizedMultiplier(int32_t acc, int32_t multiplier, int shift) {
  const int left_shift = std::max(0, -shift);
  const int right_shift = std::max(0, shift);
  int64_t shifted = static_cast<int64_t>(acc) * (int64_t{1} << left_shift);
  // The widened value must be brought back into int32 before the cast: 1500000000 with shift -1
  // becomes 3000000000 and is held at 2147483647 instead of wrapping to a negative number.
  shifted = std::min<int64_t>(shifted, std::numeric_limits<int32_t>::max());
  shifted = std::max<int64_t>(shifted, std::numeric_limits<int32_t>::min());
  return RoundingDivideByPOT(
      SaturatingRoundingDoublingHighMul(static_cast<int32_t>(shifted), multiplier), right_shift);
}

void DepthwiseConvReference(const uint8_t* input, const Dims<4>& input_dims, const uint8_t* filter,
                            const Dims<4>& filter_dims, const int32_t* bias, int stride,
                            int pad_width, int pad_height, const QuantizedConvParams& params,
                            uint8_t* output, const Dims<4>& output_dims) {
  const int depth = output_dims.sizes[0];
  for (int b = 0; b < output_dims.sizes[3]; ++b) {
    for (int oy = 0; oy < output_dims.sizes[2]; ++oy) {
      for (int ox = 0; ox < output_dims.sizes[1]; ++ox) {
        for (int c = 0; c < depth; ++c) {
          int32_t acc = bias[c];
          for (int ky = 0; ky < filter_dims.sizes[2]; ++ky) {
            for (int kx = 0; kx < filter_dims.sizes[1]; ++kx) {
              const int iy = oy * stride - pad_height + ky;
              const int ix = ox * stride - pad_width + kx;
              // Leaving a tap out is the same as reading the input zero point there, because that
              // value plus the input offset is 0.
              if (iy < 0 || iy >= input_dims.sizes[2] || ix < 0 || ix >= input_dims.sizes[1]) {
                continue;
              }
              const int32_t in = input[Offset(input_dims, c, ix, iy, b)];
              const int32_t f = filter[Offset(filter_dims, c, kx, ky, 0)];
              acc += (in + params.input_offset) * (f + params.filter_offset);
            }
          }
          output[Offset(output_dims, c, ox, oy, b)] = ClampToOutput(
              MultiplyByQuantizedMultiplier(acc, params.output_multiplier, params.output_shift),
              params);
        }
      }
    }
  }
}

// Works on dense channels (strides[0] = 1 everywhere): the taps of one position accumulate a block
// of channels at a time in a small stack array, and the block is rescaled with vector arithmetic.
void DepthwiseConv(const uint8_t* input, const Dims<4>& input_dims, const uint8_t* filter,
                   const Dims<4>& filter_dims, const int32_t* bias, int stride, int pad_width,
                   int pad_height, const QuantizedConvParams& params, uint8_t* output,
                   const Dims<4>& output_dims) {
#ifdef GEMMLOWP_SSE4
  // A true answer means the whole output has been written; false means none of it has.
  if (DepthwiseConv3x3Sse(input, input_dims, filter, filter_dims, bias, stride, pad_width,
                          pad_height, params, output, output_dims)) {
    return;
  }
#endif
  constexpr int kBlock = 64;
  const int depth = output_dims.sizes[0];
  const int kernel_width = filter_dims.sizes[1];
  const int kernel_height = filter_dims.sizes[2];
  const int32_t input_offset = params.input_offset;
  const int32_t filter_offset = params.filter_offset;
  int32_t acc[kBlock];
  for (int b = 0; b < output_dims.sizes[3]; ++b) {
    for (int oy = 0; oy < output_dims.sizes[2]; ++oy) {
      const int y0 = oy * stride - pad_height;
      // The kernel rows are clipped once per output row instead of testing each tap. With height
      // 10, kernel 3, stride 1 and padding 1, row 0 has y0 = -1 and uses taps 1..2, and row 9 has
      // y0 = 8 and uses taps 0..1. An empty range leaves just the bias.
      const int ky_begin = std::max(0, -y0);
      const int ky_end = std::min(kernel_height, input_dims.sizes[2] - y0);
      for (int ox = 0; ox < output_dims.sizes[1]; ++ox) {
        const int x0 = ox * stride - pad_width;
        const int kx_begin = std::max(0, -x0);
        const int kx_end = std::min(kernel_width, input_dims.sizes[1] - x0);
        uint8_t* out = output + Offset(output_dims, 0, ox, oy, b);
        for (int c0 = 0; c0 < depth; c0 += kBlock) {
          const int n = std::min(kBlock, depth - c0);
          // Accumulators restart from the bias for each position and block, as the array is
          // reused.
          for (int c = 0; c < n; ++c) acc[c] = bias[c0 + c];
          for (int ky = ky_begin; ky < ky_end; ++ky) {
            for (int kx = kx_begin; kx < kx_end; ++kx) {
              const uint8_t* in = input + Offset(input_dims, c0, x0 + kx, y0 + ky, b);
              const uint8_t* f = filter + Offset(filter_dims, c0, kx, ky, 0);
              for (int c = 0; c < n; ++c) {
                acc[c] += (static_cast<int32_t>(in[c]) + input_offset) *
                          (static_cast<int32_t>(f[c]) + filter_offset);
              }
            }
          }
          RequantizeRow(acc, n, params, out + c0);
        }
      }
    }
  }
}

// The output sizes drive the position loops, so the input must have at least the same width,
// height and batch.
void Conv1x1Reference(const uint8_t* input, const Dims<4>& input_dims, const uint8_t* filter,
                      const Dims<4>& filter_dims, const int32_t* bias,
                      const QuantizedConvParams& params, uint8_t* output,
                      const Dims<4>& output_dims) {
  const int input_depth = input_dims.sizes[0];
  for (int b = 0; b < output_dims.sizes[3]; ++b) {
    for (int y = 0; y < output_dims.sizes[2]; ++y) {
      for (int x = 0; x < output_dims.sizes[1]; ++x) {
        for (int oc = 0; oc < output_dims.sizes[0]; ++oc) {
          int32_t acc = bias[oc];
          for (int ic = 0; ic < input_depth; ++ic) {
            const int32_t in = input[Offset(input_dims, ic, x, y, b)];
            // The output channel takes the place of the batch index, so each output channel owns
            // one run of input-depth weights.
            const int32_t f = filter[Offset(filter_dims, ic, 0, 0, oc)];
            acc += (in + params.input_offset) * (f + params.filter_offset);
          }
          output[Offset(output_dims, oc, x, y, b)] = ClampToOutput(
              MultiplyByQuantizedMultiplier(acc, params.output_multiplier, params.output_shift),
              params);
        }
      }
    }
  }
}

// One matrix product over all positions of the batch (dense tensors): the filter is the left-hand
// side (output channels x input channels, row-major), the input the right-hand side (input channels
// x positions, column-major), and the result output channels x positions, column-major, which is
// the output's own layout.
void Conv1x1(const uint8_t* input, const Dims<4>& input_dims, const uint8_t* filter,
             const Dims<4>& filter_dims, const int32_t* bias, const QuantizedConvParams& params,
             uint8_t* output, const Dims<4>& output_dims, gemmlowp::GemmContext* gemm_context) {
  // gemmlowp's vector output stage answers -2^31 where the doubling multiply overflows (an
  // accumulator and a multiplier of -2^31); such a multiplier takes the exact scalar form.
  if (params.output_multiplier == std::numeric_limits<int32_t>::min()) {
    Conv1x1Reference(input, input_dims, filter, filter_dims, bias, params, output, output_dims);
    return;
  }
  const int input_depth = input_dims.sizes[0];
  const int output_depth = output_dims.sizes[0];
  // Width 10, height 4 and batch 2 become 80 matrix columns. This holds only if rows and batches
  // follow each other without gaps, since the strides are not consulted.
  const int positions = output_dims.sizes[1] * output_dims.sizes[2] * output_dims.sizes[3];
  (void)filter_dims;
  // The maps are views on the caller's memory, so the product is written straight into the output
  // tensor.
  gemmlowp::MatrixMap<const uint8_t, gemmlowp::MapOrder::RowMajor> lhs(filter, output_depth,
                                                                        input_depth);
  gemmlowp::MatrixMap<const uint8_t, gemmlowp::MapOrder::ColMajor> rhs(input, input_depth,
                                                                        positions);
  gemmlowp::MatrixMap<uint8_t, gemmlowp::MapOrder::ColMajor> result(output, output_depth,
                                                                     positions);
  typedef gemmlowp::VectorMap<const int32_t, gemmlowp::VectorShape::Col> ColVectorMap;
  gemmlowp::OutputStageBiasAddition<ColVectorMap> bias_stage;
  // A column vector has one entry per result row, that is per output channel, and is added to each
  // position.
  bias_stage.bias_vector = ColVectorMap(bias, output_depth);
  gemmlowp::OutputStageScaleInt32ByFixedPointAndExponent scale_stage;
  scale_stage.result_fixedpoint_multiplier = params.output_multiplier;
  // gemmlowp counts a positive exponent as a left shift, the opposite of output_shift, so a right
  // shift of 5 is passed as -5.
  scale_stage.result_exponent = -params.output_shift;
  scale_stage.result_offset_after_shift = params.output_offset;
  gemmlowp::OutputStageClamp clamp_stage;
  clamp_stage.min = params.output_activation_min;
  clamp_stage.max = params.output_activation_max;
  gemmlowp::OutputStageSaturatingCastToUint8 cast_stage;
  // The stages run in tuple order. The bias is in accumulator units and must come before scaling,
  // and the clamp must see the int32 value before the cast narrows it.
  const auto pipeline = std::make_tuple(bias_stage, scale_stage, clamp_stage, cast_stage);
  // The offsets follow the operand order: the filter is the left-hand side, so its offset comes
  // first.
  gemmlowp::GemmWithOutputPipeline<uint8_t, uint8_t, gemmlowp::DefaultL8R8BitDepthParams>(
      gemm_context, lhs, rhs, &result, params.filter_offset, params.input_offset, pipeline);
}

}  // namespace quantized_ops
