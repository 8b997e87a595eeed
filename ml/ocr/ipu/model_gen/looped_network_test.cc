// The network's 64-channel tail (pairs of a depthwise and a 1 x 1 layer, the last of them writing
// the network's output) as one looping program on one stencil processor, compiled by the real compiler
// and run on the simulated IPU, every output value compared with the CPU kernels' in a row.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ipu/host_api/compiled_graph.h"
#include "ml/ocr/ipu/model_gen/layer_stages.h"
#include "ml/ocr/ipu/model_gen/layer_test_support.h"
#include "ml/ocr/ipu/model_gen/network_pipelines.h"
#include "ocr/glyphon/segmentation/testing/kernlet_blobs.h"

namespace ocr_ipu_model_gen {
namespace {

using ocr::glyphon::KernletLayer;
using ocr_ipu_model_gen_testing::CpuLayer;
using ocr_ipu_model_gen_testing::InsideShare;
using ocr_ipu_model_gen_testing::RandomLayer;

// The detector's layers 5 to 11 and its last layer (indices 4 .. 11 of its table).
constexpr int kTailFirst = 4;
constexpr int kTailEnd = 12;

class LoopedNetworkTest : public ocr_ipu_model_gen_testing::LayerRunTest {
 protected:
  // The output of the tail's program `text` (LoopedTail's by default) over `input` (64 planes), and
  // the program's instruction words and steps.
  std::vector<uint16_t> RunTail(const std::vector<LayerConstants>& layers, const std::vector<uint16_t>& input,
                                uint32_t* words, uint64_t* steps, std::string text = "") {
    if (text.empty()) text = LoopedTail(layers, "tail", "__a", "__w", "__l", "__b");
    return RunMeasured(text,
                       {{"__a", layers.front().input_depth, layers.front().input_zero_point, input},
                        {"__w", LoopedTailFactorPlanes(layers), 0, LoopedTailFactorWeights(layers)},
                        {"__l", LoopedTailLayerPlanes(layers), 0, LoopedTailLayerWeights(layers)}},
                       layers.back().output_depth, words, steps);
  }
};

// The CPU kernels' output of `layers` one after the other.
std::vector<uint8_t> CpuChain(const std::vector<LayerConstants>& layers, std::vector<uint8_t> input, int grid) {
  for (const LayerConstants& layer : layers) input = CpuLayer(layer, input, grid, grid);
  return input;
}

// The tail equals the CPU network layer for layer: with the detector's own layers read from a
// synthesised Mini blob (over layer 4's output), with random weights (biases centred so that every
// layer's output is mid-range), with zero points away from 0 that differ from layer to layer, and
// for tails of 32 and 16 channels (other plane counts a pair). Each layer keeps
// the quantisation constants of its own detector layer, so a pair of the loop that read another
// pair's constants would show.
TEST_F(LoopedNetworkTest, TailEqualsTheCpuNetwork) {
  const ocr::glyphon::KernletArchitecture& arch = ocr::glyphon::RpnDetectorMiniArchitecture();
  const std::vector<LayerConstants> detector = ocr_ipu_model_gen_testing::SynthesisedDetectorLayers(10001);
  ASSERT_FALSE(detector.empty());
  ASSERT_EQ(detector.size(), static_cast<size_t>(kTailEnd));

  struct Case {
    const char* name;
    bool from_blob;
    bool zero_points;
    uint32_t seed;
    int first = kTailFirst;  // the first layer of the tail (two pairs from 8 on)
    int depth = 64;          // the tail's depth (the last layer's outputs 5 below 64)
  };
  // The program's words with random weights and four pairs in the loop, which two pairs must not
  // change (the pairs are a loop, not written one after the other).
  uint32_t four_pairs_words = 0;
  for (const Case& c : {Case{"the Mini blob's layers", true, false, 11}, Case{"random weights", false, false, 12},
                        Case{"zero points away from 0", false, true, 13},
                        Case{"random weights, two pairs in the loop", false, false, 14, kTailFirst + 4},
                        Case{"depth 32, three pairs", false, true, 15, kTailFirst + 2, 32},
                        Case{"depth 16, one pair", false, false, 16, kTailEnd - 2, 16}}) {
    SCOPED_TRACE(c.name);
    std::vector<LayerConstants> layers;
    for (int i = c.first; i < kTailEnd; ++i) {
      const KernletLayer& table = arch.layers[i];
      const int output_depth = c.depth == 64 ? table.output_depth : i + 1 < kTailEnd ? c.depth : 5;
      layers.push_back(c.from_blob ? detector[i]
                                   : RandomLayer(table.kind, c.depth, output_depth, i, 30,
                                                 c.seed * 100 + static_cast<uint32_t>(i)));
      if (c.zero_points) {
        layers.back().output_zero_point = 3 + 2 * (i - c.first);
        if (i > c.first) layers.back().input_zero_point = layers[layers.size() - 2].output_zero_point;
      }
    }
    if (c.zero_points) layers.front().input_zero_point = 9;
    ASSERT_EQ(CheckLoopedTail(layers), "");
    // The Mini blob's tail reads layer 4's output, which the CPU layers 1 to 4 make of a random
    // space-to-depth of the image; the others read random planes.
    std::vector<uint8_t> input;
    std::vector<uint16_t> planes;
    if (c.from_blob) {
      input = CpuChain(std::vector<LayerConstants>(detector.begin(), detector.begin() + kTailFirst),
                       RandomInput(detector.front().input_depth, c.seed), kGrid);
      planes = Planes(input, layers.front().input_depth);
    } else {
      planes = RandomPlanes(layers.front().input_depth, c.seed, &input);
    }
    const std::vector<uint8_t> expected =
        c.from_blob ? CpuChain(layers, input, kGrid)
                    : ocr_ipu_model_gen_testing::CentreBiases(&layers, input, kGrid, kGrid);
    if (!c.from_blob) {
      EXPECT_GT(InsideShare(expected), 0.1);
    }
    const int out_depth = layers.back().output_depth;
    uint32_t words = 0;
    uint64_t steps = 0;
    compile_seconds_ = 0;
    const std::vector<uint16_t> out = RunTail(layers, planes, &words, &steps);
    EXPECT_EQ(Mismatches(expected, ChannelsInnermost(out, out_depth), out_depth), 0);
    EXPECT_LE(words, 2048u);
    if (!c.from_blob && !c.zero_points && c.first == kTailFirst) four_pairs_words = words;
    if (c.first != kTailFirst && c.depth == 64) {
      EXPECT_EQ(words, four_pairs_words);
    }
    printf("looped tail, %s: %u instruction words, %llu steps, compiled in %.2f s, %.0f%% of outputs inside\n",
           c.name, words, static_cast<unsigned long long>(steps), compile_seconds_, 100 * InsideShare(expected));
  }
}

// `program` (LoopedTail's text) with the loop that copies the last layer's entries out replaced by
// straight code: a load of each entry at a constant index and an output of each of its channels.
std::string WithStraightCopyOut(const std::string& program, int out_depth) {
  const size_t loop = program.rfind("\nloop.b16 ");
  const size_t start = program.rfind("\nmov.b16 ", loop);
  const size_t end = program.find('\n', program.rfind("\nendloop.b16 ") + 1);
  if (loop == std::string::npos || start == std::string::npos || end == std::string::npos) return "";
  std::string straight;
  for (int entry = 0; entry < out_depth / 2; ++entry) {
    const std::string v = "t" + std::to_string(9000 + 3 * entry);
    const std::string even = "t" + std::to_string(9001 + 3 * entry);
    const std::string odd = "t" + std::to_string(9002 + 3 * entry);
    const std::string out = "output.b16 __b, x, 1, 0, 1, y, 1, 0, 1, ";
    straight += "\nload.b16 " + v + " <- __act0, " + std::to_string(entry) + ";";
    straight += "\nand.b16 " + even + " <- " + v + ", 255;";
    straight += "\n" + out + std::to_string(2 * entry) + " <- " + even + ";";
    straight += "\nshr.b16 " + odd + " <- " + v + ", 8;";
    straight += "\n" + out + std::to_string(2 * entry + 1) + " <- " + odd + ";";
  }
  return program.substr(0, start) + straight + program.substr(end);
}

// The tail whose last channels go out through straight code after the pair loop (each output
// store left to the backward schedule beside the loops' preloaded weight blocks) compiles and
// equals the CPU network.
TEST_F(LoopedNetworkTest, TailCopiedOutByStraightCodeEqualsTheCpuNetwork) {
  const ocr::glyphon::KernletArchitecture& arch = ocr::glyphon::RpnDetectorMiniArchitecture();
  std::vector<LayerConstants> layers;
  for (int i = kTailFirst; i < kTailEnd; ++i) {
    const KernletLayer& table = arch.layers[i];
    layers.push_back(RandomLayer(table.kind, 64, table.output_depth, i, 30, 1700 + static_cast<uint32_t>(i)));
  }
  ASSERT_EQ(CheckLoopedTail(layers), "");
  std::vector<uint8_t> input;
  const std::vector<uint16_t> planes = RandomPlanes(layers.front().input_depth, 17, &input);
  const std::vector<uint8_t> expected = ocr_ipu_model_gen_testing::CentreBiases(&layers, input, kGrid, kGrid);
  EXPECT_GT(InsideShare(expected), 0.1);
  const int out_depth = layers.back().output_depth;
  const std::string looped = LoopedTail(layers, "tail", "__a", "__w", "__l", "__b");
  const std::string text = WithStraightCopyOut(looped, out_depth);
  auto loops = [](const std::string& program) {
    int count = 0;
    const std::string end = "\nendloop.b16 ";
    for (size_t at = program.find(end); at != std::string::npos; at = program.find(end, at + 1)) ++count;
    return count;
  };
  ASSERT_EQ(loops(text), loops(looped) - 1);
  ASSERT_NE(text.find("load.b16 t9000 <- __act0, 0;"), std::string::npos);
  uint32_t words = 0;
  uint64_t steps = 0;
  const std::vector<uint16_t> out = RunTail(layers, planes, &words, &steps, text);
  ASSERT_NE(compiled_, nullptr);
  EXPECT_EQ(Mismatches(expected, ChannelsInnermost(out, out_depth), out_depth), 0);
  EXPECT_LE(words, 2048u);
}

// The detector's layers 3 to the last (indices 2 .. 11 of its table) as the one program of
// DescribedLayers equal the CPU layers, over layer 2's output: with the layers of a synthesised
// Mini blob (over the CPU layers 1 and 2 of a random space-to-depth of the image), with random
// weights (biases centred), and with zero points away from 0 that differ from layer to layer.
TEST_F(LoopedNetworkTest, DetectorLayersFromTheThirdEqualTheCpuNetwork) {
  constexpr int kFirst = 2;
  UseWholeDevice();  // two input buffers, two weights buffers and the output: more DMA channels
  const ocr::glyphon::KernletArchitecture& arch = ocr::glyphon::RpnDetectorMiniArchitecture();
  const std::vector<LayerConstants> detector = ocr_ipu_model_gen_testing::SynthesisedDetectorLayers(10001);
  ASSERT_FALSE(detector.empty());
  ASSERT_EQ(detector.size(), static_cast<size_t>(kTailEnd));
  struct Case {
    const char* name;
    bool from_blob;
    bool zero_points;
    uint32_t seed;
  };
  for (const Case& c : {Case{"the Mini blob's layers", true, false, 21}, Case{"random weights", false, false, 22},
                        Case{"zero points away from 0", false, true, 23}}) {
    SCOPED_TRACE(c.name);
    std::vector<LayerConstants> layers;
    for (int i = kFirst; i < kTailEnd; ++i) {
      const KernletLayer& table = arch.layers[i];
      layers.push_back(c.from_blob ? detector[i]
                                   : RandomLayer(table.kind, table.input_depth, table.output_depth, i, 30,
                                                 c.seed * 100 + static_cast<uint32_t>(i)));
      if (c.zero_points) {
        layers.back().output_zero_point = 5 + 3 * (i - kFirst);
        layers.back().input_zero_point = i == kFirst ? 11 : layers[layers.size() - 2].output_zero_point;
      }
    }
    ASSERT_EQ(CheckDescribedLayers(layers), "");
    const int depth = layers.front().input_depth;
    ASSERT_EQ(depth, 128);
    std::vector<uint8_t> input;
    std::vector<uint16_t> planes;
    if (c.from_blob) {
      input = CpuChain(std::vector<LayerConstants>(detector.begin(), detector.begin() + kFirst),
                       RandomInput(detector.front().input_depth, c.seed), kGrid);
      planes = Planes(input, depth);
    } else {
      planes = RandomPlanes(depth, c.seed, &input);
    }
    const std::vector<uint8_t> expected =
        c.from_blob ? CpuChain(layers, input, kGrid) : ocr_ipu_model_gen_testing::CentreBiases(&layers, input, kGrid, kGrid);
    if (!c.from_blob) {
      EXPECT_GT(InsideShare(expected), 0.1);
    }
    const std::vector<uint16_t> low(planes.begin(), planes.begin() + planes.size() / 2);
    const std::vector<uint16_t> high(planes.begin() + planes.size() / 2, planes.end());
    const int32_t padding = layers.front().input_zero_point;
    const int out_depth = layers.back().output_depth;
    uint32_t words = 0;
    uint64_t steps = 0;
    compile_seconds_ = 0;
    const std::vector<uint16_t> out =
        RunMeasured(DescribedLayers(layers, "layers", "__a", "__w", "__l", "__b"),
                    {{"__a0", depth / 2, padding, low},
                     {"__a1", depth / 2, padding, high},
                     {"__w", DescribedFactorPlanes(layers), 0, DescribedFactorWeights(layers)},
                     {"__l", DescribedLayerPlanes(layers), 0, DescribedLayerWeights(layers)}},
                    out_depth, &words, &steps);
    EXPECT_EQ(Mismatches(expected, ChannelsInnermost(out, out_depth), out_depth), 0);
    EXPECT_LE(words, 2048u);
    EXPECT_LE(DescribedFactorPlanes(layers), 64);
    EXPECT_LE(DescribedLayerPlanes(layers), 64);
    printf("detector layers 3 to 12, %s: %u instruction words, %llu steps, compiled in %.2f s, weights %d + %d "
           "planes, %.0f%% of outputs inside\n",
           c.name, words, static_cast<unsigned long long>(steps), compile_seconds_, DescribedFactorPlanes(layers),
           DescribedLayerPlanes(layers), 100 * InsideShare(expected));
  }
}

// What the looped tail refuses, with the reason.
TEST(LoopedTailCheckTest, LayersOutsideTheTailFormAreRefused) {
  constexpr KernletLayer::Kind kDw = KernletLayer::kDepthwise3x3;
  constexpr KernletLayer::Kind k1x1 = KernletLayer::kConv1x1;
  auto tail = [](int pairs, int last_depth) {
    std::vector<LayerConstants> layers = {RandomLayer(kDw, 64, 64, 4, 0, 1)};
    for (int k = 0; k < pairs; ++k) {
      layers.push_back(RandomLayer(k1x1, 64, 64, 5, 0, 2));
      layers.push_back(RandomLayer(kDw, 64, 64, 6, 0, 3));
    }
    layers.push_back(RandomLayer(k1x1, 64, last_depth, 11, 0, 4));
    return layers;
  };
  EXPECT_EQ(CheckLoopedTail(tail(3, 7)), "");
  EXPECT_EQ(LoopedTailFactorPlanes(tail(3, 7)), 64);
  EXPECT_EQ(CheckLoopedTail(tail(0, 7)), "");
  std::vector<LayerConstants> odd = tail(1, 7);
  odd.pop_back();
  EXPECT_EQ(CheckLoopedTail(odd), "3 layers: pairs of a depthwise and a 1 x 1 layer expected");
  EXPECT_EQ(CheckLoopedTail(tail(4, 7)), "the 1 x 1 factors take 80 planes, more than the 64 of a DRAM input");
  EXPECT_EQ(CheckLoopedTail(tail(3, 128)), "layer 8: output depth 128, more than the tail's depth 64");
  EXPECT_EQ(CheckLoopedTail({RandomLayer(kDw, 48, 48, 4, 0, 1), RandomLayer(k1x1, 48, 7, 11, 0, 4)}),
            "depth 48: 16, 32 or 64 expected");
  std::vector<LayerConstants> layers = tail(1, 7);
  layers.pop_back();
  layers.push_back(RandomLayer(kDw, 64, 64, 6, 0, 3));
  EXPECT_EQ(CheckLoopedTail(layers), "layer 4: a 1 x 1 layer expected");
  layers = tail(1, 7);
  layers[1] = RandomLayer(k1x1, 64, 32, 5, 0, 2);
  layers[2] = RandomLayer(kDw, 32, 32, 6, 0, 3);
  layers[3] = RandomLayer(k1x1, 32, 7, 11, 0, 4);
  EXPECT_EQ(CheckLoopedTail(layers), "layer 2: output depth 32, the tail's depth is 64");
  layers = tail(1, 7);
  layers[3] = RandomLayer(k1x1, 32, 7, 11, 0, 4);
  EXPECT_EQ(CheckLoopedTail(layers), "layer 4: input depth 32, the layer before gives 64");
}

// What the program over layer descriptors refuses, with the reason; where the 1 x 1 factors go.
TEST(DescribedLayersCheckTest, LayersTheProgramCannotHoldAreRefused) {
  constexpr KernletLayer::Kind kDw = KernletLayer::kDepthwise3x3;
  constexpr KernletLayer::Kind k1x1 = KernletLayer::kConv1x1;
  // A first pair of `first` channels into 64, then `pairs` pairs of 64 channels, the last 1 x 1
  // layer giving 7.
  auto layers = [](int first, int pairs) {
    std::vector<LayerConstants> list = {RandomLayer(kDw, first, first, 2, 0, 1), RandomLayer(k1x1, first, 64, 3, 0, 2)};
    for (int k = 0; k < pairs; ++k) {
      list.push_back(RandomLayer(kDw, 64, 64, 4, 0, 3));
      list.push_back(RandomLayer(k1x1, 64, 64, 5, 0, 4));
    }
    list.back() = RandomLayer(k1x1, 64, 7, 11, 0, 5);
    return list;
  };
  // The detector's: the factors buffer takes the first 64 inputs of layer 2 and layers 4 to 8 (16
  // planes each); the second 64 of layer 2 and the last layer's 2 planes go to the layers buffer
  // after its 5 constants planes and 8 + 4 x 4 depthwise planes.
  EXPECT_EQ(CheckDescribedLayers(layers(128, 4)), "");
  EXPECT_EQ(DescribedFactorPlanes(layers(128, 4)), 64);
  EXPECT_EQ(DescribedLayerPlanes(layers(128, 4)), 5 + 24 + 16 + 2);
  EXPECT_EQ(CheckDescribedLayers(layers(64, 0)), "");
  EXPECT_EQ(DescribedFactorPlanes(layers(64, 0)), 2);
  EXPECT_EQ(DescribedLayerPlanes(layers(64, 0)), 1 + 4);
  std::vector<LayerConstants> odd = layers(64, 1);
  odd.pop_back();
  EXPECT_EQ(CheckDescribedLayers(odd), "3 layers: pairs of a depthwise and a 1 x 1 layer expected");
  EXPECT_EQ(CheckDescribedLayers(layers(256, 0)), "layer 1: output depth 256 does not fit a lane buffer (at most 128 channels)");
  std::vector<LayerConstants> wide = layers(64, 1);
  wide[1] = RandomLayer(k1x1, 64, 128, 3, 0, 2);
  wide[2] = RandomLayer(kDw, 128, 128, 4, 0, 3);
  wide[3] = RandomLayer(k1x1, 128, 7, 11, 0, 5);
  EXPECT_EQ(CheckDescribedLayers(wide), "layer 2: output depth 128, more than the 64 channels lane memory keeps");
  std::vector<LayerConstants> kinds = layers(64, 1);
  kinds[3] = RandomLayer(kDw, 64, 64, 4, 0, 3);
  EXPECT_EQ(CheckDescribedLayers(kinds), "layer 4: a 1 x 1 layer expected");
  // Five pairs of 64 (the input from entry 32 on): the factors buffer holds four, the fifth goes to
  // the layers buffer. Six (the input from entry 0 on): the fifth's input lies below the entries
  // the layers buffer's part reads, so it fits neither.
  EXPECT_EQ(CheckDescribedLayers(layers(64, 4)), "");
  EXPECT_EQ(CheckDescribedLayers(layers(64, 5)),
            "layer 10: its factors fit neither the factors buffer nor the layers buffer");
}

}  // namespace
}  // namespace ocr_ipu_model_gen
