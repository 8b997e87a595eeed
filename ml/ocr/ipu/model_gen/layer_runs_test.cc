// Stages the detector's wide layers need, compiled by the real compiler and run on the simulated IPU
// with its stencil processors executing the programs, every output value compared with the CPU
// kernel's: depthwise stages wider than the first ones that ran (24 and 32 planes), and a DRAM
// buffer read by two stages.
#include <cstdint>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ml/ocr/ipu/model_gen/layer_test_support.h"
#include "ml/ocr/ipu/model_gen/ocr_ipu_model_gen.h"

namespace ocr_ipu_model_gen {
namespace {

using ocr::glyphon::KernletLayer;
using ocr_ipu_model_gen_testing::CpuLayer;
using ocr_ipu_model_gen_testing::InsideShare;
using ocr_ipu_model_gen_testing::RandomLayer;

class LayerRunsTest : public ocr_ipu_model_gen_testing::LayerRunTest {};

// Depthwise stages of 24 and 32 planes: every plane's constants reach the stencil processor's
// vector memory through the same upload, more of them than 16 planes need.
TEST_F(LayerRunsTest, WideDepthwiseStagesEqualTheCpuKernel) {
  struct Case {
    int depth;
    int index;  // the detector layer whose constants are used
    uint32_t seed;
  };
  for (const Case& c : {Case{24, 0, 41}, Case{32, 2, 42}}) {
    SCOPED_TRACE("depthwise " + std::to_string(c.depth));
    const LayerConstants layer = RandomLayer(KernletLayer::kDepthwise3x3, c.depth, c.depth, c.index, 40, c.seed);
    std::vector<uint8_t> input;
    const std::vector<uint16_t> planes = RandomPlanes(c.depth, c.seed + 100, &input);
    const std::vector<uint8_t> expected = CpuLayer(layer, input, kGrid, kGrid);
    EXPECT_GT(InsideShare(expected), 0.1);
    const std::vector<uint16_t> out =
        RunGraph(LayerStage(layer, "layer", "__a", "__b"), {{"__a", c.depth, layer.input_zero_point, planes}}, c.depth);
    EXPECT_EQ(Mismatches(expected, ChannelsInnermost(out, c.depth), c.depth), 0);
  }
}

// The detector's last layer (1 x 1, 64 -> 7) in two parts of 32 input channels, both reading one
// DRAM buffer "__a" (a buffer with two readers), the first handing its sums to the second through
// "__p": the halves in planes 0 to 31 and 32 to 63 of the buffer, and both halves reading the same
// planes 0 to 31 (the layer's input then holds every channel twice).
TEST_F(LayerRunsTest, BufferReadByTwoStagesEqualsTheCpuKernel) {
  struct Case {
    const char* name;
    int planes;  // of "__a"; input channel k lives in plane k % planes
    uint32_t seed;
  };
  for (const Case& c : {Case{"different planes", 64, 51}, Case{"the same planes", 32, 52}}) {
    SCOPED_TRACE(c.name);
    const LayerConstants layer = RandomLayer(KernletLayer::kConv1x1, 64, 7, 11, 12, c.seed);
    std::vector<uint8_t> read;
    const std::vector<uint16_t> planes = RandomPlanes(c.planes, c.seed + 100, &read);
    std::vector<uint8_t> input(kPositions * 64);
    for (size_t p = 0; p < kPositions; ++p) {
      for (int k = 0; k < 64; ++k) input[p * 64 + k] = read[p * c.planes + k % c.planes];
    }
    const std::vector<uint8_t> expected = CpuLayer(layer, input, kGrid, kGrid);
    EXPECT_GT(InsideShare(expected), 0.1);
    StageSpec first;
    first.name = "first";
    for (int k = 0; k < 64; ++k) first.inputs.push_back({"__a", k % c.planes});
    first.in_count = 32;
    first.output = "__p";
    first.partial_out = true;
    StageSpec second = first;
    second.name = "second";
    second.in_first = 32;
    second.partial_in = "__p";
    second.output = "__b";
    second.partial_out = false;
    const std::vector<uint16_t> out =
        RunGraph(LayerStagePart(layer, first) + LayerStagePart(layer, second), {{"__a", c.planes, 0, planes}}, 7);
    EXPECT_EQ(Mismatches(expected, ChannelsInnermost(out, 7), 7), 0);
  }
}

}  // namespace
}  // namespace ocr_ipu_model_gen
