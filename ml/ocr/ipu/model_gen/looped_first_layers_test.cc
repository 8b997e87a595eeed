// The detector's first two layers (depthwise 3 x 3 over the image's 256 space-to-depth channels,
// then 1 x 1 256 -> 128) fused in one looping program whose result stays in lane memory; compiled
// by the real compiler, run on the simulated IPU and compared value for value with the CPU
// kernels one after the other.
#include <cstdint>
#include <cstdio>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "base/testing/sanitizers.h"
#include "gtest/gtest.h"
#include "ml/ocr/ipu/model_gen/layer_stages.h"
#include "ml/ocr/ipu/model_gen/layer_test_support.h"
#include "ocr/glyphon/segmentation/kernlet_layers.h"
#include "ocr/glyphon/segmentation/kernlet_networks.h"
#include "ocr/glyphon/segmentation/kernlet_rpn_detectors.h"
#include "ocr/glyphon/segmentation/testing/kernlet_blobs.h"

namespace ocr_ipu_model_gen {
namespace {

using ocr::glyphon::KernletLayer;
using ocr_ipu_model_gen_testing::CpuLayer;
using ocr_ipu_model_gen_testing::InsideShare;
using ocr_ipu_model_gen_testing::RandomLayer;

constexpr int kBlock = 16;
constexpr int kComponents = 128;  // of an image row
constexpr int kRows = 256;
constexpr int kChannels = kBlock * kBlock;

class LoopedFirstLayersTest : public ocr_ipu_model_gen_testing::LayerRunTest {
 protected:
  void SetUp() override {
    LayerRunTest::SetUp();
    UseWholeDevice();
  }

  // The image as the graph reads it (byte pairs in 16-bit components) and its CPU space-to-depth.
  struct Image {
    std::vector<uint16_t> components;
    std::vector<uint8_t> channels;
  };
  static Image RandomImage(uint32_t seed) {
    Image image;
    image.components.resize(static_cast<size_t>(kComponents) * kRows);
    std::mt19937 rng(seed);
    for (uint16_t& v : image.components) v = static_cast<uint16_t>(rng());
    std::vector<uint8_t> bytes(static_cast<size_t>(kRows) * kRows);
    for (size_t i = 0; i < image.components.size(); ++i) {
      bytes[2 * i] = static_cast<uint8_t>(image.components[i] & 0xff);
      bytes[2 * i + 1] = static_cast<uint8_t>(image.components[i] >> 8);
    }
    image.channels.resize(kPositions * kChannels);
    ocr::glyphon::SpaceToDepth(bytes.data(), kBlock, kGrid, kGrid, 1, image.channels.data());
    return image;
  }

  // Runs the fused program of `first` and `second` over `image` into "__b" (channels innermost),
  // its words and steps.
  std::vector<uint8_t> RunFused(const LayerConstants& first, const LayerConstants& second, const Image& image,
                                int group, uint32_t* words, uint64_t* steps) {
    const int planes = second.output_depth;
    std::vector<GraphOutput> outputs;
    for (const std::string& buffer : LoopedBuffers("__b", planes)) {
      outputs.push_back(
          {buffer, std::min(kLoopedBufferPlanes, planes - kLoopedBufferPlanes * static_cast<int>(outputs.size()))});
    }
    const std::vector<std::vector<uint16_t>> out =
        RunMeasured(LoopedFirstLayers(first, second, "fused", "__a", "__w", "__f", "__b", group),
                    {{"__a", 1, 0, image.components, kComponents, kRows},
                     {"__w", LoopedFirstLayersWeightPlanes(first, second, group), 0,
                      LoopedFirstLayersWeights(first, second, group)},
                     {"__f", LoopedFirstLayersFactorPlanes(second), 0, LoopedFirstLayersFactors(second, group)}},
                    outputs, words, steps);
    std::vector<uint16_t> values;
    for (const std::vector<uint16_t>& part : out) values.insert(values.end(), part.begin(), part.end());
    return ChannelsInnermost(values, planes);
  }
};

struct FusedCase {
  const char* tag;  // of the test's name
  const char* name;
  bool from_blob;
  int spread;  // of layer 2's weights around their zero point (0: anywhere)
  int output_depth;
  int zero_point;  // between the layers (0: the detector's)
  uint32_t seed;
  int group = kFirstLayersGroup;
};
void PrintTo(const FusedCase& c, std::ostream* os) { *os << c.name << ", groups of " << c.group; }

// Each case is a whole compilation and a run of some 10^5 simulated steps, so each is a test of its
// own (minutes under a sanitizer).
class LoopedFirstLayersCaseTest : public LoopedFirstLayersTest, public ::testing::WithParamInterface<FusedCase> {};

// The two layers fused equal the CPU kernels of layer 1 then layer 2: with the layers of the
// synthesised Mini blob, with random weights near their zero points (biases centred, so that both
// layers' outputs are mid-range), with layer 2's weights anywhere in 0..255 (sums far past 16 bits),
// with zero points away from 0 between the layers and a layer 2 of 32 channels (four groups), and
// in groups of 4 and of 16 channels (their own weights layouts).
TEST_P(LoopedFirstLayersCaseTest, FusedFirstLayersEqualTheCpuKernels) {
  // A run of some 10^5 simulated steps nears the job time-out there.
  SKIP_UNDER_THREAD_SANITIZER("the run takes too long there");
  const FusedCase& c = GetParam();
  SCOPED_TRACE(c.name);
  const Image image = RandomImage(c.seed);
  std::vector<LayerConstants> layers;
  if (c.from_blob) {
    const std::vector<LayerConstants> detector = ocr_ipu_model_gen_testing::SynthesisedDetectorLayers(10001);
    ASSERT_FALSE(detector.empty());
    layers = {detector[0], detector[1]};
  } else {
    layers = {RandomLayer(KernletLayer::kDepthwise3x3, kChannels, kChannels, 0, 30, c.seed * 10),
              RandomLayer(KernletLayer::kConv1x1, kChannels, c.output_depth, 1, c.spread, c.seed * 10 + 1)};
    if (c.zero_point != 0) layers[0].output_zero_point = layers[1].input_zero_point = c.zero_point;
  }
  ASSERT_EQ(CheckLoopedFirstLayers(layers[0], layers[1], c.group), "");
  std::vector<uint8_t> expected;
  if (c.from_blob) {
    expected = CpuLayer(layers[1], CpuLayer(layers[0], image.channels, kGrid, kGrid), kGrid, kGrid);
  } else {
    expected = ocr_ipu_model_gen_testing::CentreBiases(&layers, image.channels, kGrid, kGrid);
    EXPECT_GT(InsideShare(expected), 0.1);
  }
  uint32_t words = 0;
  uint64_t steps = 0;
  compile_seconds_ = 0;
  const std::vector<uint8_t> out = RunFused(layers[0], layers[1], image, c.group, &words, &steps);
  EXPECT_EQ(Mismatches(expected, out, layers[1].output_depth), 0);
  EXPECT_LE(words, 2048u);
  printf("looped first layers, %s, groups of %d: %u instruction words, %llu steps, compiled in %.2f s, %.0f%% of outputs inside\n",
         c.name, c.group, words, static_cast<unsigned long long>(steps), compile_seconds_, 100 * InsideShare(expected));
}

INSTANTIATE_TEST_SUITE_P(
    Layers, LoopedFirstLayersCaseTest,
    ::testing::Values(FusedCase{"MiniBlob", "the Mini blob's layers", true, 0, 128, 0, 51},
                      FusedCase{"RandomWeights", "random weights", false, 30, 128, 0, 52},
                      FusedCase{"WeightsAnywhere", "layer 2's weights anywhere", false, 0, 128, 0, 53},
                      FusedCase{"ZeroPoint7With32Channels", "zero point 7 between the layers, 32 channels", false, 30,
                                32, 7, 54},
                      FusedCase{"GroupsOf4", "random weights", false, 30, 128, 0, 55, 4},
                      FusedCase{"GroupsOf16", "random weights", false, 30, 128, 0, 56, 16}),
    [](const ::testing::TestParamInfo<FusedCase>& info) { return std::string(info.param.tag); });

// Layers the fused program cannot take are refused with the reason.
TEST(LoopedFirstLayersCheckTest, RefusesLayersItCannotTake) {
  const LayerConstants first = RandomLayer(KernletLayer::kDepthwise3x3, kChannels, kChannels, 0, 30, 1);
  const LayerConstants second = RandomLayer(KernletLayer::kConv1x1, kChannels, 128, 1, 30, 2);
  EXPECT_EQ(CheckLoopedFirstLayers(first, second), "");
  const LayerConstants narrow = RandomLayer(KernletLayer::kDepthwise3x3, 128, 128, 0, 30, 1);
  EXPECT_EQ(CheckLoopedFirstLayers(narrow, second), "layer 1: depth 128, 256 expected");
  EXPECT_EQ(CheckLoopedFirstLayers(second, second), "layer 1: a depthwise 3 x 3 layer expected");
  EXPECT_EQ(CheckLoopedFirstLayers(first, first), "layer 2: a 1 x 1 layer expected");
  const LayerConstants odd = RandomLayer(KernletLayer::kConv1x1, kChannels, 12, 1, 30, 2);
  EXPECT_EQ(CheckLoopedFirstLayers(first, odd, 8), "layer 2: output depth 12: a multiple of 8 up to 128 expected");
  EXPECT_EQ(CheckLoopedFirstLayers(first, odd, 4), "");
  const LayerConstants wide = RandomLayer(KernletLayer::kConv1x1, kChannels, 144, 1, 30, 2);
  EXPECT_EQ(CheckLoopedFirstLayers(first, wide), "layer 2: output depth 144: a multiple of 8 up to 128 expected");
  LayerConstants shifted = second;
  shifted.input_zero_point = 3;
  EXPECT_EQ(CheckLoopedFirstLayers(first, shifted),
            "layer 2: input zero point differs from the output zero point of the layer before");
}

}  // namespace
}  // namespace ocr_ipu_model_gen
