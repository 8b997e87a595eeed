// Stages the detector's wide layers need, compiled by the real compiler and run on the simulated IPU
// with its stencil processors executing the programs, every output value compared with the CPU
// kernel's: depthwise layers of 24 and 32 channels, a DRAM buffer read by two stages and an internal
// buffer read by two stages.
#include <cstdint>
#include <string>
#include <vector>

#include "base/testing/log_capture.h"
#include "gtest/gtest.h"
#include "ml/ocr/ipu/model_gen/layer_stages.h"
#include "ml/ocr/ipu/model_gen/layer_test_support.h"

namespace ocr_ipu_model_gen {
namespace {

using ocr::glyphon::KernletLayer;
using ocr_ipu_model_gen_testing::CpuLayer;
using ocr_ipu_model_gen_testing::InsideShare;
using ocr_ipu_model_gen_testing::RandomLayer;
using ocr_ipu_model_gen_testing::TwoPartChain;

class LayerRunsTest : public ocr_ipu_model_gen_testing::LayerRunTest {};

// Depthwise layers of 24 and 32 channels. One stage of 24 channels is a program longer than the
// stencil processor's instruction memory (the compiler refuses it). In two stages of half the
// channels each (on two processors, both reading the one input buffer, each writing its own output)
// the layer runs and every value equals the CPU kernel's.
TEST_F(LayerRunsTest, WideDepthwiseLayersEqualTheCpuKernel) {
  struct Case {
    int depth;
    int index;  // the detector layer whose constants are used
    uint32_t seed;
  };
  for (const Case& c : {Case{24, 0, 41}, Case{32, 2, 42}}) {
    SCOPED_TRACE("depthwise " + std::to_string(c.depth) + " in two stages");
    const LayerConstants layer = RandomLayer(KernletLayer::kDepthwise3x3, c.depth, c.depth, c.index, 40, c.seed);
    std::vector<uint8_t> input;
    const std::vector<uint16_t> planes = RandomPlanes(c.depth, c.seed + 100, &input);
    const std::vector<uint8_t> expected = CpuLayer(layer, input, kGrid, kGrid);
    EXPECT_GT(InsideShare(expected), 0.1);
    const int half = c.depth / 2;
    std::string text;
    for (int part = 0; part < 2; ++part) {
      StageSpec spec;
      spec.name = part == 0 ? "low" : "high";
      for (int k = 0; k < c.depth; ++k) spec.inputs.push_back({"__a", k});
      spec.out_first = part * half;
      spec.out_count = half;
      spec.output = part == 0 ? "__b" : "__c";
      text += LayerStagePart(layer, spec);
    }
    const std::vector<std::vector<uint16_t>> out = RunGraph(
        text, {{"__a", c.depth, layer.input_zero_point, planes}}, {{"__b", half}, {"__c", half}});
    std::vector<uint16_t> values = out[0];
    values.insert(values.end(), out[1].begin(), out[1].end());
    EXPECT_EQ(Mismatches(expected, ChannelsInnermost(values, c.depth), c.depth), 0);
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
    std::vector<PlaneRef> inputs;
    for (int k = 0; k < 64; ++k) inputs.push_back({"__a", k % c.planes});
    const std::vector<uint16_t> out = RunGraph(TwoPartChain(layer, inputs, 32), {{"__a", c.planes, 0, planes}}, 7);
    EXPECT_EQ(Mismatches(expected, ChannelsInnermost(out, 7), 7), 0);
  }
}

// An internal buffer with two readers: a depthwise layer of 16 channels writes "__t", which both
// parts of a 1 x 1 layer (16 -> 7, eight input channels each) read; three stages on three
// processors, against the two CPU kernels in a row.
TEST_F(LayerRunsTest, InternalBufferReadByTwoStagesEqualsTheCpuKernels) {
  InitializeDevice(4, 2, 4);
  const LayerConstants depthwise = RandomLayer(KernletLayer::kDepthwise3x3, 16, 16, 0, 40, 61);
  const LayerConstants conv = RandomLayer(KernletLayer::kConv1x1, 16, 7, 3, 24, 62);
  std::vector<uint8_t> input;
  const std::vector<uint16_t> planes = RandomPlanes(16, 161, &input);
  const std::vector<uint8_t> expected = CpuLayer(conv, CpuLayer(depthwise, input, kGrid, kGrid), kGrid, kGrid);
  EXPECT_GT(InsideShare(expected), 0.1);
  std::vector<PlaneRef> inputs;
  for (int k = 0; k < 16; ++k) inputs.push_back({"__t", k});
  const std::string text = LayerStage(depthwise, "depthwise", "__a", "__t") + TwoPartChain(conv, inputs, 8);
  const std::vector<uint16_t> out = RunGraph(text, {{"__a", 16, depthwise.input_zero_point, planes}}, 7);
  EXPECT_EQ(Mismatches(expected, ChannelsInnermost(out, 7), 7), 0);
}

}  // namespace
}  // namespace ocr_ipu_model_gen
