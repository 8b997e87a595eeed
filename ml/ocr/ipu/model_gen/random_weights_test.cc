// 1 x 1 layers with weights anywhere in 0..255, so that their 32-bit sums reach well past 16 bits,
// run on the simulated IPU: the rescaling of sums handed in by an earlier part, a layer split in
// two parts (within one graph and across two graphs through DRAM), and a part that continues the
// sums of many output channels.
#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ml/ocr/ipu/model_gen/layer_stages.h"
#include "ml/ocr/ipu/model_gen/layer_test_support.h"
#include "ml/quantized_ops/quantized_conv.h"

namespace ocr_ipu_model_gen {
namespace {

using ocr::glyphon::KernletLayer;
using ocr_ipu_model_gen_testing::CpuLayer;
using ocr_ipu_model_gen_testing::InsideShare;
using ocr_ipu_model_gen_testing::RandomLayer;

class RandomWeightsTest : public ocr_ipu_model_gen_testing::LayerRunTest {
 protected:
  // `sums` (plane after plane) as the low and high 16-bit planes of each, as a part hands them on.
  static std::vector<uint16_t> SumPlanes(const std::vector<int32_t>& sums) {
    const size_t planes = sums.size() / kPositions;
    std::vector<uint16_t> halves(2 * sums.size());
    for (size_t c = 0; c < planes; ++c) {
      for (size_t p = 0; p < kPositions; ++p) {
        const uint32_t v = static_cast<uint32_t>(sums[c * kPositions + p]);
        halves[2 * c * kPositions + p] = static_cast<uint16_t>(v & 0xffff);
        halves[(2 * c + 1) * kPositions + p] = static_cast<uint16_t>(v >> 16);
      }
    }
    return halves;
  }
};

// A part that only continues handed-in sums (its one weight is the zero point) rescales them:
// sums up to 2^12, 2^16, 2^20 and 2^24 in magnitude with the constants of four of the detector's
// layers, every result equal to the CPU's rescaling and clamp.
TEST_F(RandomWeightsTest, HandedInSumsAreRescaledAsOnTheCpu) {
  for (int index : {0, 1, 3, 11}) {
    SCOPED_TRACE("constants of layer " + std::to_string(index + 1));
    LayerConstants layer = RandomLayer(KernletLayer::kConv1x1, 1, 1, index, 1, 5);
    layer.weights[0] = static_cast<uint8_t>(layer.weights_zero_point);
    std::mt19937 rng(index + 7);
    std::vector<int32_t> sums(kPositions);
    for (size_t p = 0; p < kPositions; ++p) {
      const int range = 1 << (12 + 4 * (p / 64));
      sums[p] = static_cast<int32_t>(rng() % (2 * range)) - range;
    }
    StageSpec spec;
    spec.name = "s";
    spec.inputs.push_back({"__a", 0});
    spec.partial_in = "__p";
    spec.output = "__b";
    const std::vector<uint16_t> out = RunGraph(LayerStagePart(layer, spec), {{"__p", 2, 0, SumPlanes(sums)}}, 1);
    ASSERT_EQ(out.size(), kPositions);
    int wrong = 0;
    for (size_t p = 0; p < kPositions; ++p) {
      const int32_t expected =
          std::clamp(layer.output_zero_point + quantized_ops::MultiplyByQuantizedMultiplier(sums[p], layer.multiplier,
                                                                                             layer.shift),
                     layer.output_min, layer.output_max);
      if (out[p] != expected && ++wrong <= 8) {
        ADD_FAILURE() << "sum " << sums[p] << ": " << out[p] << ", expected " << expected;
      }
    }
    EXPECT_EQ(wrong, 0);
  }
}

// A 1 x 1 layer (16 -> 4) with random weights in two parts of 8 input channels, the first handing
// its sums to the second: both parts in one graph, and each in a graph of its own with the sums
// between them in DRAM.
TEST_F(RandomWeightsTest, SplitLayerEqualsTheCpuKernelWithinAndAcrossGraphs) {
  for (int index : {1, 3}) {
    for (uint32_t seed : {1u, 2u}) {
      SCOPED_TRACE("constants of layer " + std::to_string(index + 1) + ", seed " + std::to_string(seed));
      const LayerConstants layer = RandomLayer(KernletLayer::kConv1x1, 16, 4, index, 0, seed);
      std::vector<uint8_t> input;
      const std::vector<uint16_t> planes = RandomPlanes(16, seed + 100, &input);
      const std::vector<uint8_t> expected = CpuLayer(layer, input, kGrid, kGrid);
      EXPECT_GT(InsideShare(expected), 0.05);
      StageSpec first;
      first.name = "first";
      for (int k = 0; k < 16; ++k) first.inputs.push_back({"__a", k});
      first.in_count = 8;
      first.output = "__p";
      first.partial_out = true;
      StageSpec second = first;
      second.name = "second";
      second.in_first = 8;
      second.partial_in = "__p";
      second.output = "__b";
      second.partial_out = false;
      {
        SCOPED_TRACE("one graph");
        const std::vector<uint16_t> out =
            RunGraph(LayerStagePart(layer, first) + LayerStagePart(layer, second), {{"__a", 16, 0, planes}}, 4);
        EXPECT_EQ(Mismatches(expected, ChannelsInnermost(out, 4), 4), 0);
      }
      {
        SCOPED_TRACE("two graphs");
        const std::vector<uint16_t> sums =
            RunGraph(LayerStagePart(layer, first), {{"__a", 16, 0, planes}}, {{"__p", 8}})[0];
        const std::vector<uint16_t> out =
            RunGraph(LayerStagePart(layer, second), {{"__a", 16, 0, planes}, {"__p", 8, 0, sums}}, 4);
        EXPECT_EQ(Mismatches(expected, ChannelsInnermost(out, 4), 4), 0);
      }
    }
  }
}

// A later part of a 1 x 1 layer split by input channels: it continues the sums of 13 to 20 output
// channels handed in as pairs of 16-bit planes (26 to 40 planes) over 12 to 20 input planes with
// random weights, and hands the new sums on; every 32-bit sum must equal the host's.
//
// Fails today: it is the fault behind the detector's mismatches with random weights (the first
// wrong tensor of that network is layer 4's first group of 14 channels, whose second part reads 28
// planes of sums and 32 input planes and gets one channel's sums wrong). One or a few channels of
// such a stage (channel 7 of 14 over 12 or 16 inputs, channels 8 to 12 of 13 over 16, channels 4
// and 8 of 14 over 20) come out wrong: mostly the low half right and the high half off by 1 or 2
// (the sum off by a multiple of 65536), for channel 4 of 14 over 20 both halves. Which channels go
// wrong moves with the weights and the shape (14 over 4, 8 or 32, 12 over 16, 16 over 16 and 28
// over 2 are right with these weights). It is not the size of the values: with every factor 1 but
// one per channel it still fails, with a single tap per channel it does not; it takes a program of
// many multiply-adds beside many planes of sums (weights near their zero points, with some factors
// 0 and so fewer multiply-adds, happen to pass). It takes both ends of the chain in one stage: the
// same stages pass when they rescale their sums instead of handing them on, and when they start
// from the biases instead of handed-in sums. The stage's program is the same sequence for
// every channel, so the fault lies in the compiler's handling of this program (register, sheet or
// spill allocation, the scheduling of the `pack.b32` reads) or in the simulated stencil core, not
// in the generator.
TEST_F(RandomWeightsTest, ContinuedSumsOfManyChannelsKeepTheirSums) {
  struct Shape {
    int outputs;
    int inputs;
    bool unit_factors;  // every weight but input 0's one above the zero point (small products)
  };
  for (const Shape shape : {Shape{14, 12, false}, Shape{13, 16, false}, Shape{14, 16, false}, Shape{14, 20, false},
                            Shape{20, 12, false}, Shape{14, 12, true}}) {
    SCOPED_TRACE(std::to_string(shape.outputs) + " channels over " + std::to_string(shape.inputs) + " inputs" +
                 (shape.unit_factors ? ", factors of 1" : ""));
    LayerConstants layer = RandomLayer(KernletLayer::kConv1x1, shape.inputs, shape.outputs, 3, 0, 5);
    if (shape.unit_factors) {
      for (size_t i = 0; i < layer.weights.size(); ++i) {
        if (i % shape.inputs != 0) layer.weights[i] = static_cast<uint8_t>(layer.weights_zero_point + 1);
      }
    }
    std::vector<uint8_t> input;
    const std::vector<uint16_t> planes = RandomPlanes(shape.inputs, 19, &input);
    std::mt19937 rng(3);
    std::vector<int32_t> sums(shape.outputs * kPositions);
    for (int32_t& s : sums) s = static_cast<int32_t>(rng() % 200000) - 100000;
    StageSpec spec;
    spec.name = "s";
    for (int k = 0; k < shape.inputs; ++k) spec.inputs.push_back({"__a", k});
    spec.partial_in = "__p";
    spec.partial_out = true;
    spec.output = "__q";
    const std::vector<uint16_t> out =
        RunGraph(LayerStagePart(layer, spec),
                 {{"__a", shape.inputs, 0, planes}, {"__p", 2 * shape.outputs, 0, SumPlanes(sums)}},
                 {{"__q", 2 * shape.outputs}})[0];
    ASSERT_EQ(out.size(), 2 * sums.size());
    int wrong = 0;
    for (int o = 0; o < shape.outputs; ++o) {
      for (size_t p = 0; p < kPositions; ++p) {
        int32_t expected = sums[o * kPositions + p];
        for (int k = 0; k < shape.inputs; ++k) {
          expected += input[p * shape.inputs + k] * (layer.weights[o * shape.inputs + k] - layer.weights_zero_point);
        }
        const int32_t got = static_cast<int32_t>(out[2 * o * kPositions + p] |
                                                 (uint32_t{out[(2 * o + 1) * kPositions + p]} << 16));
        if (got != expected && ++wrong <= 8) {
          ADD_FAILURE() << "channel " << o << " position " << p << ": " << got << ", expected " << expected;
        }
      }
    }
    EXPECT_EQ(wrong, 0);
  }
}

}  // namespace
}  // namespace ocr_ipu_model_gen
