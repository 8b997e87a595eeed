/*
 * Checks the fixed-point helpers and the uint8 depthwise and 1 x 1 convolutions in two ways:
 * against numbers worked by hand, and by comparing the optimised kernels with the reference
 * kernels byte for byte. The hand-worked cases pin rounding, saturation and clamping, so an error
 * shared by both forms of a kernel still shows. The random tests draw shapes, data and parameters
 * from one generator with a fixed seed, so adding or moving a draw changes the cases that follow
 * it. The last test drives accumulators at the int32 limits through four kernels.
 */
#include "ml/quantized_ops/quantized_conv.h"

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "gemmlowp/public/gemmlowp.h"
#include "gtest/gtest.h"

namespace quantized_ops {
namespace {

constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();

// SaturatingRoundingDoublingHighMul(a, b) is a x b / 2^31 rounded, so 1 << 30 acts as 0.5. The two
// helpers treat negative halves differently: the multiply takes -1.5 to -1, while
// RoundingDivideByPOT takes -2.5 to -3. The tables hold both behaviours in place.
TEST(FixedPointTest, HandWorkedValues) {
  struct Case {
    int32_t a, b, expected;
  };
  for (const Case& c : std::vector<Case>{
           {kMin, kMin, kMax},            // the one overflow case saturates
           {1 << 30, 1 << 30, 1 << 29},   // 0.5 x 0.5
           {3, 1 << 30, 2},               // 1.5 rounds up
           {-3, 1 << 30, -1},             // -1.5: the nudge is 1 - 2^30, then truncation
           {85, 1 << 30, 43},
           {kMax, kMax, kMax - 1},
           {kMin, kMax, kMin + 1},
       }) {
    EXPECT_EQ(SaturatingRoundingDoublingHighMul(c.a, c.b), c.expected) << c.a << " " << c.b;
  }
  struct PotCase {
    int32_t x;
    int exponent;
    int32_t expected;
  };
  // Halves go away from zero: 5 / 2 = 2.5 gives 3 and -5 / 2 gives -3, while 5 / 4 = 1.25 gives 1.
  // Exponents 0 and 31 are the ends of the tested range: 0 returns x unchanged, and kMax / 2^31 is
  // just under 1 and rounds to 1.
  for (const PotCase& c : std::vector<PotCase>{{5, 1, 3},
                                               {-5, 1, -3},
                                               {6, 2, 2},
                                               {-6, 2, -2},
                                               {7, 2, 2},
                                               {-7, 2, -2},
                                               {5, 2, 1},
                                               {kMax, 31, 1},
                                               {kMin, 31, -1},
                                               {12345, 0, 12345}}) {
    EXPECT_EQ(RoundingDivideByPOT(c.x, c.exponent), c.expected) << c.x << " " << c.exponent;
  }
  // A negative shift multiplies first and saturates at the int32 edge.
  EXPECT_EQ(MultiplyByQuantizedMultiplier(100, 1 << 30, -2), 200);
  // kMax / 2 is 2^30 - 1, and 16 times that is past the int32 range, so the shifted value is held
  // at kMax. The multiply then gives kMax x kMax / 2^31, which rounds to kMax - 1.
  EXPECT_EQ(MultiplyByQuantizedMultiplier(kMax / 2, kMax, -4), kMax - 1);
  // -2^30 x 16 is held at kMin, and kMin x kMax / 2^31 is exactly -(2^31 - 1), which is kMin + 1.
  EXPECT_EQ(MultiplyByQuantizedMultiplier(kMin / 2, kMax, -4), kMin + 1);
}

// Draws operands over the full int32 range and requires the same answer as gemmlowp's own scalar
// helpers, since the optimised kernels mix both sets of arithmetic and must not differ in a single
// bit.
TEST(FixedPointTest, AgreesWithGemmlowpScalarHelpers) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int32_t> any(kMin, kMax);
  for (int i = 0; i < 20000; ++i) {
    const int32_t a = any(rng), b = any(rng);
    // The cast to unsigned must come before the remainder: a negative value % 32 would be zero or
    // negative, and the exponent has to lie in 0..31.
    const int exponent = static_cast<int>(static_cast<uint32_t>(any(rng)) % 32);
    ASSERT_EQ(SaturatingRoundingDoublingHighMul(a, b), gemmlowp::SaturatingRoundingDoublingHighMul(a, b));
    ASSERT_EQ(RoundingDivideByPOT(a, exponent), gemmlowp::RoundingDivideByPOT(a, exponent));
  }
}

// One 3 x 3 channel of 10s, filter taps 2 above their zero point 100, bias 5, multiplier 0.5,
// shift 1, output offset 3: a corner sums 4 taps (acc 85 -> 42.5 -> 43 -> 21.5 -> 22, + 3), an
// edge 6 (acc 125 -> 63 -> 32, + 3) and the centre 9 (acc 185 -> 93 -> 47, + 3).
TEST(DepthwiseConvTest, HandWorkedThreeByThree) {
  const std::vector<uint8_t> input(9, 10);
  const std::vector<uint8_t> filter(9, 102);
  const int32_t bias[] = {5};
  QuantizedConvParams p;
  p.filter_offset = -100;
  p.output_offset = 3;
  p.output_multiplier = 1 << 30;
  p.output_shift = 1;
  const Dims<4> dims = DenseDims(1, 3, 3, 1);
  const Dims<4> filter_dims = DenseDims(1, 3, 3, 1);
  const std::vector<uint8_t> expected = {25, 35, 25, 35, 50, 35, 25, 35, 25};
  std::vector<uint8_t> reference(9), optimised(9);
  // The three ones are the stride and the two paddings. With a 3 x 3 kernel they keep the output
  // at the input's size: (3 + 2 x 1 - 3) / 1 + 1 = 3.
  DepthwiseConvReference(input.data(), dims, filter.data(), filter_dims, bias, 1, 1, 1, p,
                         reference.data(), dims);
  DepthwiseConv(input.data(), dims, filter.data(), filter_dims, bias, 1, 1, 1, p,
                optimised.data(), dims);
  EXPECT_EQ(reference, expected);
  EXPECT_EQ(optimised, expected);

  // Clamping at both ends of the activation range.
  p.output_activation_min = 30;
  // The limits apply after the output offset is added: 25 rises to 30, 50 falls to 40, and 35 lies
  // inside the range and stays.
  p.output_activation_max = 40;
  const std::vector<uint8_t> clamped = {30, 35, 30, 35, 40, 35, 30, 35, 30};
  DepthwiseConvReference(input.data(), dims, filter.data(), filter_dims, bias, 1, 1, 1, p,
                         reference.data(), dims);
  DepthwiseConv(input.data(), dims, filter.data(), filter_dims, bias, 1, 1, 1, p,
                optimised.data(), dims);
  EXPECT_EQ(reference, clamped);
  EXPECT_EQ(optimised, clamped);
}

// Input (4, 7) with zero point 2 reads as (2, 5); weights zero point 100.
//   channel 0: weights (110, 90) -> 20 - 50, bias 100: acc 70 -> 35, + 10 = 45
//   channel 1: weights at the zero point, bias -50: acc -50 -> -25, + 10 -> clamped to 0
//   channel 2: weights (255, 255) -> 310 + 775, bias 0: acc 1085 -> 543, + 10 -> clamped to 255
TEST(Conv1x1Test, HandWorkedTwoToThreeChannels) {
  const uint8_t input[] = {4, 7};
  // The weights of one output channel lie next to each other, two per channel, which is the order
  // that DenseDims(2, 1, 1, 3) describes.
  const uint8_t filter[] = {110, 90, 100, 100, 255, 255};
  const int32_t bias[] = {100, -50, 0};
  QuantizedConvParams p;
  p.input_offset = -2;
  p.filter_offset = -100;
  p.output_offset = 10;
  p.output_multiplier = 1 << 30;
  p.output_shift = 0;
  const Dims<4> input_dims = DenseDims(2, 1, 1, 1);
  const Dims<4> filter_dims = DenseDims(2, 1, 1, 3);
  const Dims<4> output_dims = DenseDims(3, 1, 1, 1);
  gemmlowp::GemmContext context;
  context.set_max_num_threads(1);
  struct Case {
    int32_t lo, hi;
    std::vector<uint8_t> expected;
  };
  // The second range moves only the two results that were already clamped, 0 to 5 and 255 to 250;
  // 45 must come out the same under both.
  for (const Case& c : std::vector<Case>{{0, 255, {45, 0, 255}}, {5, 250, {45, 5, 250}}}) {
    p.output_activation_min = c.lo;
    p.output_activation_max = c.hi;
    std::vector<uint8_t> reference(3), optimised(3);
    Conv1x1Reference(input, input_dims, filter, filter_dims, bias, p, reference.data(),
                     output_dims);
    Conv1x1(input, input_dims, filter, filter_dims, bias, p, optimised.data(), output_dims,
            &context);
    EXPECT_EQ(reference, c.expected);
    EXPECT_EQ(optimised, c.expected);
  }
}

struct RandomLayer {
  std::vector<uint8_t> input, filter;
  std::vector<int32_t> bias;
  QuantizedConvParams params;
};

QuantizedConvParams RandomParams(std::mt19937& rng, bool allow_left_shift) {
  QuantizedConvParams p;
  p.input_offset = -static_cast<int32_t>(rng() % 256);
  p.filter_offset = -static_cast<int32_t>(rng() % 256);
  p.output_offset = static_cast<int32_t>(rng() % 256);
  // Gives 2^30 to 2^31 - 1, a factor from 0.5 up to just under 1. The sum is formed in unsigned
  // arithmetic and its largest value still fits int32.
  p.output_multiplier = static_cast<int32_t>((1u << 30) + rng() % (1u << 30));
  // Right shifts up to 12 keep results inside the byte range often enough to see them; a few
  // cases take left shifts small enough to keep every accumulator inside int32.
  p.output_shift = allow_left_shift && rng() % 4 == 0 ? -static_cast<int>(rng() % 5)
                                                      : static_cast<int>(rng() % 13);
  // The lower limit is at most 63 and the upper at least 192, so the range is never empty or
  // reversed.
  p.output_activation_min = static_cast<int32_t>(rng() % 64);
  p.output_activation_max = 192 + static_cast<int32_t>(rng() % 64);
  return p;
}

std::vector<uint8_t> RandomBytes(std::mt19937& rng, size_t n) {
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// Values lie in -2^20 to 2^20 - 1. With the largest 1 x 1 case, 200 products of at most 255 x 255,
// the accumulator stays below about 14.1 million, and the largest left shift, 4, brings that to
// about 225 million, well inside int32.
std::vector<int32_t> RandomBias(std::mt19937& rng, int n) {
  std::vector<int32_t> v(n);
  for (auto& b : v) b = static_cast<int32_t>(rng() % (1 << 21)) - (1 << 20);
  return v;
}

TEST(DepthwiseConvTest, OptimisedAgreesWithReferenceOnRandomShapes) {
  std::mt19937 rng(11);
  for (int iteration = 0; iteration < 300; ++iteration) {
    const int depth = 1 + rng() % 150;
    const int width = 1 + rng() % 10, height = 1 + rng() % 10, batch = 1 + rng() % 3;
    // Three cases in four use a 3 x 3 kernel; the rest use 1 x 1 or 2 x 2.
    const int kernel = rng() % 4 == 0 ? 1 + static_cast<int>(rng() % 2) : 3;
    const int stride = 1 + rng() % 2;
    const int pad = static_cast<int>(rng() % 2);
    // Counts the kernel positions along the padded side: width 10, padding 1, kernel 3 and stride
    // 2 give (10 + 2 - 3) / 2 + 1 = 5.
    const int out_width = (width + 2 * pad - kernel) / stride + 1;
    const int out_height = (height + 2 * pad - kernel) / stride + 1;
    // A kernel larger than the padded input can leave no position: width 1, no padding, kernel 3
    // and stride 1 give -1. Such shapes are dropped before any buffer is sized from them.
    if (out_width < 1 || out_height < 1) continue;
    const Dims<4> input_dims = DenseDims(depth, width, height, batch);
    const Dims<4> filter_dims = DenseDims(depth, kernel, kernel, 1);
    const Dims<4> output_dims = DenseDims(depth, out_width, out_height, batch);
    const auto input = RandomBytes(rng, depth * width * height * batch);
    const auto filter = RandomBytes(rng, depth * kernel * kernel);
    const auto bias = RandomBias(rng, depth);
    const QuantizedConvParams p = RandomParams(rng, true);
    const size_t out_size = depth * out_width * out_height * batch;
    std::vector<uint8_t> reference(out_size), optimised(out_size);
    DepthwiseConvReference(input.data(), input_dims, filter.data(), filter_dims, bias.data(),
                           stride, pad, pad, p, reference.data(), output_dims);
    DepthwiseConv(input.data(), input_dims, filter.data(), filter_dims, bias.data(), stride, pad,
                  pad, p, optimised.data(), output_dims);
    // The seed is fixed, so the printed iteration number is enough to find a failing case again.
    ASSERT_EQ(reference, optimised) << "iteration " << iteration;
  }
}

TEST(Conv1x1Test, OptimisedAgreesWithReferenceOnRandomShapes) {
  std::mt19937 rng(13);
  // One context serves all iterations, so the products also run with whatever state earlier calls
  // of other sizes left in it.
  gemmlowp::GemmContext context;
  context.set_max_num_threads(1);
  for (int iteration = 0; iteration < 200; ++iteration) {
    const int input_depth = 1 + rng() % 200, output_depth = 1 + rng() % 100;
    const int width = 1 + rng() % 12, height = 1 + rng() % 12, batch = 1 + rng() % 3;
    const Dims<4> input_dims = DenseDims(input_depth, width, height, batch);
    // The filter has one row of input_depth weights per output channel, hence the output depth in
    // the last dimension.
    const Dims<4> filter_dims = DenseDims(input_depth, 1, 1, output_depth);
    const Dims<4> output_dims = DenseDims(output_depth, width, height, batch);
    const auto input = RandomBytes(rng, input_depth * width * height * batch);
    const auto filter = RandomBytes(rng, input_depth * output_depth);
    const auto bias = RandomBias(rng, output_depth);
    const QuantizedConvParams p = RandomParams(rng, /*allow_left_shift=*/true);
    const size_t out_size = output_depth * width * height * batch;
    std::vector<uint8_t> reference(out_size), optimised(out_size);
    Conv1x1Reference(input.data(), input_dims, filter.data(), filter_dims, bias.data(), p,
                     reference.data(), output_dims);
    Conv1x1(input.data(), input_dims, filter.data(), filter_dims, bias.data(), p,
            optimised.data(), output_dims, &context);
    ASSERT_EQ(reference, optimised) << "iteration " << iteration;
  }
}

// The accumulator at the int32 edge: weights at their zero point leave acc = bias, and a bias and
// multiplier of -2^31 take the saturating case of the doubling multiply.
TEST(QuantizedConvTest, SaturationAtTheInt32Edge) {
  gemmlowp::GemmContext context;
  context.set_max_num_threads(1);
  const std::vector<uint8_t> input(8 * 4, 200);
  // Sized for the 3 x 3 depthwise filter, 8 x 9 = 72 bytes. The 1 x 1 kernels read the first 64 of
  // them as 8 x 8 weights.
  const std::vector<uint8_t> filter(8 * 9, 77);
  struct Case {
    int32_t bias, multiplier;
    int shift;
    uint8_t expected;
  };
  for (const Case& c : std::vector<Case>{
           {kMin, kMin, 0, 255},   // saturates to 2^31 - 1, clamped to 255
           {kMin, kMin, 24, 128},  // (2^31 - 1) / 2^24 = 127.99.. rounds to 128
           {kMin, kMax, 24, 0},    // -2^31 + 1 -> -128, clamped to 0
           {kMax, kMax, 31, 1},    // (2^31 - 2) / 2^31 rounds to 1
       }) {
    QuantizedConvParams p;
    // Cancels the filter byte 77, so every product is zero and the input value 200 has no effect
    // on the result.
    p.filter_offset = -77;
    p.output_multiplier = c.multiplier;
    p.output_shift = c.shift;
    const std::vector<int32_t> bias(8, c.bias);
    const Dims<4> dims = DenseDims(8, 2, 2, 1);
    std::vector<uint8_t> outputs[4];
    // 99 is not an expected value in any case, so a byte that a kernel fails to write shows up as
    // a mismatch.
    for (auto& o : outputs) o.assign(32, 99);
    DepthwiseConvReference(input.data(), dims, filter.data(), DenseDims(8, 3, 3, 1), bias.data(),
                           1, 1, 1, p, outputs[0].data(), dims);
    DepthwiseConv(input.data(), dims, filter.data(), DenseDims(8, 3, 3, 1), bias.data(), 1, 1, 1,
                  p, outputs[1].data(), dims);
    Conv1x1Reference(input.data(), dims, filter.data(), DenseDims(8, 1, 1, 8), bias.data(), p,
                     outputs[2].data(), dims);
    Conv1x1(input.data(), dims, filter.data(), DenseDims(8, 1, 1, 8), bias.data(), p,
            outputs[3].data(), dims, &context);
    // The form number follows the order of the calls: 0 and 1 are the depthwise reference and
    // optimised kernels, 2 and 3 the 1 x 1 pair.
    for (int k = 0; k < 4; ++k) {
      EXPECT_EQ(outputs[k], std::vector<uint8_t>(32, c.expected)) << "form " << k << " shift " << c.shift;
    }
  }
}

}  // namespace
}  // namespace quantized_ops
