// The whole detector network (the image's space-to-depth, layers 1 to 12) as one looping program on
// one stencil processor, compiled by the real compiler and run on the simulated IPU, its output
// compared byte for byte with the CPU detector network's.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/testing/sanitizers.h"
#include "gemmlowp/public/gemmlowp.h"
#include "gtest/gtest.h"
#include "ml/ocr/ipu/model_gen/layer_stages.h"
#include "ml/ocr/ipu/model_gen/layer_test_support.h"
#include "ml/ocr/ipu/model_gen/network_pipelines.h"
#include "ocr/glyphon/segmentation/kernlet_layers.h"
#include "ocr/glyphon/segmentation/kernlet_networks.h"
#include "ocr/glyphon/segmentation/kernlet_rpn_detectors.h"
#include "ocr/glyphon/segmentation/testing/kernlet_blobs.h"

namespace ocr_ipu_model_gen {
namespace {

using ocr::glyphon::KernletLayer;
using ocr_ipu_model_gen_testing::BytePairs;
using ocr_ipu_model_gen_testing::CpuLayer;
using ocr_ipu_model_gen_testing::DetectorSpaceToDepth;
using ocr_ipu_model_gen_testing::InsideShare;
using ocr_ipu_model_gen_testing::RandomLayer;

constexpr int kGrid = 16;  // the detector's grid
constexpr int kBlock = 16;
constexpr int kImage = kBlock * kGrid;    // bytes of an image row, and rows
constexpr int kComponents = kImage / 2;  // of an image row: byte pairs

// A grey image: a text-like pattern of lines and strokes, or random bytes.
std::vector<uint8_t> GreyImage(bool pattern, uint32_t seed) {
  std::vector<uint8_t> image(static_cast<size_t>(kImage) * kImage);
  std::mt19937 rng(seed);
  for (int y = 0; y < kImage; ++y) {
    for (int x = 0; x < kImage; ++x) {
      const bool ink = (y % 32 < 10 && (x / 12) % 3 != 2) || ((x + y) % 97 < 4);
      image[static_cast<size_t>(y) * kImage + x] =
          pattern ? static_cast<uint8_t>((ink ? 30 : 220) + rng() % 16) : static_cast<uint8_t>(rng());
    }
  }
  return image;
}

class LoopedDetectorNetworkTest : public ocr_ipu_model_gen_testing::LayerRunTest {
 protected:
  void SetUp() override {
    LayerRunTest::SetUp();
    UseWholeDevice();  // the image, four weights buffers and the output
  }

  // The program's output over `image` (channels innermost), its words and steps.
  std::vector<uint8_t> RunNetwork(const std::vector<LayerConstants>& layers, const std::vector<uint8_t>& image,
                                  uint32_t* words, uint64_t* steps) {
    std::vector<GraphInput> inputs = {{"__a", 1, 0, BytePairs(image), kComponents, kImage}};
    for (const LoopedWeightsBuffer& buffer : LoopedDetectorNetworkWeights(layers, "__w")) {
      inputs.push_back({buffer.name, buffer.planes, 0, buffer.values});
    }
    const int out_depth = layers.back().output_depth;
    const std::vector<uint16_t> out =
        RunMeasured(LoopedDetectorNetwork(layers, "network", "__a", "__w", "__b"), inputs, out_depth, words, steps);
    return ChannelsInnermost(out, out_depth);
  }
};

// The one program equals the CPU detector: the synthesised Mini blob's layers (the CPU detector
// network's own run over the image gives the expected bytes, and the CPU layers chained agree
// with it), and random weights with biases centred so that every layer's output is mid-range and
// the output follows the image; each over a text-like pattern and a random image.
TEST_F(LoopedDetectorNetworkTest, OneProgramEqualsTheCpuDetector) {
  // Each run is some 10^6 steps of the simulated processor: minutes under a sanitizer.
  SKIP_UNDER_ADDRESS_SANITIZER("the whole network's run takes too long there");
  SKIP_UNDER_THREAD_SANITIZER("the whole network's run takes too long there");
  const ocr::glyphon::KernletArchitecture& arch = ocr::glyphon::RpnDetectorMiniArchitecture();
  const ocr::glyphon::KernletNetworkInfo& info =
      ocr::glyphon::kKernletNetworks[ocr::glyphon::kKernletRpnDetectorGraySpaceToDepthMiniQuantized];
  ocr::glyphon::KernletRpnDetectorGraySpaceToDepthMiniQuantized network;
  const std::vector<uint8_t> blob = kernlet_testing::MakeRandomBlob(info, arch, 10001);
  ASSERT_TRUE(ocr::glyphon::CheckWeightsBlob(blob.data(), info));
  ocr::glyphon::AlignedBlob owned = ocr::glyphon::AlignedAlloc(64, blob.size());  // the network takes it
  memcpy(owned.get(), blob.data(), blob.size());
  ASSERT_TRUE(network.SetExternalWeights(owned.release()));
  const std::vector<LayerConstants> detector =
      NetworkFromPayload(arch, network.quantization(), blob.data() + ocr::glyphon::kWeightsHeaderBytes);
  ASSERT_EQ(CheckLoopedDetectorNetwork(detector), "");

  struct Case {
    const char* name;
    bool from_blob;
    bool pattern;
    uint32_t seed;
  };
  for (const Case& c : {Case{"the Mini blob, pattern", true, true, 31}, Case{"the Mini blob, random image", true, false, 32},
                        Case{"random weights, pattern", false, true, 33},
                        Case{"random weights, random image", false, false, 34}}) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> image = GreyImage(c.pattern, c.seed);
    const std::vector<uint8_t> tensor = DetectorSpaceToDepth(image);
    std::vector<LayerConstants> layers;
    std::vector<uint8_t> expected;
    if (c.from_blob) {
      layers = detector;
      std::vector<uint8_t> output(static_cast<size_t>(layers.back().output_depth) * kGrid * kGrid);
      ocr::glyphon::AlignedBlob scratch = ocr::glyphon::AlignedAlloc(64, network.ScratchBytesPerBatch());
      gemmlowp::GemmContext context;
      context.set_max_num_threads(1);
      ASSERT_TRUE(network.Run(image.data(), output.data(), scratch.get(), &context, 1));
      expected = output;
      std::vector<uint8_t> chained = tensor;
      for (const LayerConstants& layer : layers) chained = CpuLayer(layer, chained, kGrid, kGrid);
      ASSERT_EQ(chained, expected);
    } else {
      for (int i = 0; i < arch.num_layers; ++i) {
        const KernletLayer& table = arch.layers[i];
        layers.push_back(RandomLayer(table.kind, table.input_depth, table.output_depth, i, 30,
                                     c.seed * 100 + static_cast<uint32_t>(i)));
      }
      expected = ocr_ipu_model_gen_testing::CentreBiases(&layers, tensor, kGrid, kGrid);
      EXPECT_GT(InsideShare(expected), 0.1);
    }
    ASSERT_EQ(CheckLoopedDetectorNetwork(layers), "");
    uint32_t words = 0;
    uint64_t steps = 0;
    compile_seconds_ = 0;
    const std::vector<uint8_t> got = RunNetwork(layers, image, &words, &steps);
    EXPECT_EQ(Mismatches(expected, got, layers.back().output_depth), 0);
    EXPECT_LE(words, 2048u);
    int planes = 0;
    std::string sizes;
    for (const LoopedWeightsBuffer& buffer : LoopedDetectorNetworkWeights(layers, "__w")) {
      EXPECT_LE(buffer.planes, 64);
      planes += buffer.planes;
      sizes += (sizes.empty() ? "" : " + ") + std::to_string(buffer.planes);
    }
    printf("whole detector in one program, %s: %u instruction words, %llu steps, compiled in %.2f s, "
           "weights %s = %d planes, %.0f%% of outputs inside\n",
           c.name, words, static_cast<unsigned long long>(steps), compile_seconds_, sizes.c_str(), planes,
           100 * InsideShare(expected));
  }
}

// Networks the program cannot take are refused with the reason, the later layers numbered as in
// the whole network.
TEST(LoopedDetectorNetworkCheckTest, RefusesNetworksItCannotTake) {
  const ocr::glyphon::KernletArchitecture& arch = ocr::glyphon::RpnDetectorMiniArchitecture();
  std::vector<LayerConstants> layers;
  for (int i = 0; i < arch.num_layers; ++i) {
    const KernletLayer& table = arch.layers[i];
    layers.push_back(RandomLayer(table.kind, table.input_depth, table.output_depth, i, 30, 40 + i));
  }
  EXPECT_EQ(CheckLoopedDetectorNetwork(layers), "");
  EXPECT_EQ(CheckLoopedDetectorNetwork({layers[0], layers[1]}), "2 layers: the two first layers and pairs after them expected");
  std::vector<LayerConstants> odd(layers.begin(), layers.end() - 1);
  EXPECT_EQ(CheckLoopedDetectorNetwork(odd), "layers from the third: 9 layers: pairs of a depthwise and a 1 x 1 layer expected");
  std::vector<LayerConstants> swapped = layers;
  std::swap(swapped[4], swapped[5]);
  EXPECT_NE(CheckLoopedDetectorNetwork(swapped).find("layer 5: "), std::string::npos) << CheckLoopedDetectorNetwork(swapped);
  std::vector<LayerConstants> shifted = layers;
  shifted[2].input_zero_point = shifted[1].output_zero_point + 3;
  EXPECT_EQ(CheckLoopedDetectorNetwork(shifted),
            "layer 3: input zero point differs from the output zero point of the layer before");
  std::vector<LayerConstants> first = layers;
  first[0] = layers[2];
  EXPECT_EQ(CheckLoopedDetectorNetwork(first).substr(0, 9), "layer 1: ");
}

}  // namespace
}  // namespace ocr_ipu_model_gen
