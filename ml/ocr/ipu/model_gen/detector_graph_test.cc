// The detector's graph: eight whole-network programs, one per stencil processor, each from its own
// image into its rows of one output, the weights buffers shared; compiled by the real compiler and
// run on the simulated IPU, compared byte for byte with the CPU layers image by image.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/testing/sanitizers.h"
#include "gtest/gtest.h"
#include "ipu/compiler/mapping/compiled_application.h"
#include "ml/ocr/ipu/model_gen/layer_stages.h"
#include "ml/ocr/ipu/model_gen/layer_test_support.h"
#include "ml/ocr/ipu/model_gen/network_pipelines.h"
#include "ocr/glyphon/segmentation/kernlet_layers.h"
#include "ocr/glyphon/segmentation/kernlet_networks.h"
#include "ocr/glyphon/segmentation/kernlet_rpn_detectors.h"
#include "ocr/glyphon/segmentation/testing/kernlet_blobs.h"

namespace ocr_ipu_model_gen {
namespace {

using ocr_ipu_model_gen_testing::BytePairs;
using ocr_ipu_model_gen_testing::CpuLayer;
using ocr_ipu_model_gen_testing::DetectorSpaceToDepth;
using ocr_ipu_model_gen_testing::InsideShare;
using ocr_ipu_model_gen_testing::TextLikeImage;

constexpr int kGrid = 16;
constexpr int kBlock = 16;
constexpr int kImage = kBlock * kGrid;
constexpr int kComponents = kImage / 2;

std::vector<uint8_t> CpuNetwork(const std::vector<LayerConstants>& layers, const std::vector<uint8_t>& image) {
  std::vector<uint8_t> tensor = DetectorSpaceToDepth(image);
  for (const LayerConstants& layer : layers) tensor = CpuLayer(layer, tensor, kGrid, kGrid);
  return tensor;
}

class DetectorGraphTest : public ocr_ipu_model_gen_testing::LayerRunTest {
 protected:
  void SetUp() override {
    LayerRunTest::SetUp();
    UseWholeDevice();
    // The synthesised Mini blob's layers, their biases centred on one image: with the synthesised
    // biases every image gives the same output (the clamp limits), which would not show whose
    // image a program read.
    layers_ = ocr_ipu_model_gen_testing::SynthesisedDetectorLayers(10001);
    ASSERT_FALSE(layers_.empty());
    ocr_ipu_model_gen_testing::CentreBiases(&layers_, DetectorSpaceToDepth(TextLikeImage(99)), kGrid, kGrid);
    ASSERT_EQ(CheckLoopedDetectorNetwork(layers_), "");
  }

  // Runs `text` over the images (image i in "__INOUT<slots[i]>") and the shared weights into
  // "__INOUT10" of `blocks` grids one below the other (8-bit); gives block b's bytes, channels
  // innermost, for each b.
  std::vector<std::vector<uint8_t>> Run(const std::string& text, const std::vector<std::vector<uint8_t>>& images,
                                        const std::vector<int>& slots, int blocks, uint64_t* steps) {
    std::vector<GraphInput> inputs;
    for (size_t i = 0; i < images.size(); ++i) {
      inputs.push_back({"__INOUT" + std::to_string(slots[i]), 1, 0, BytePairs(images[i]), kComponents, kImage});
    }
    for (const LoopedWeightsBuffer& buffer : LoopedDetectorNetworkWeights(layers_, "__w")) {
      inputs.push_back({buffer.name, buffer.planes, 0, buffer.values});
    }
    const int depth = layers_.back().output_depth;
    const GraphOutput output{"__INOUT10", depth, 8, kGrid, kGrid * blocks};
    uint32_t words = 0;
    const std::vector<uint16_t> values = RunMeasured(text, inputs, {output}, &words, steps)[0];
    EXPECT_LE(words, 2048u);
    std::vector<std::vector<uint8_t>> result(blocks);
    const size_t plane = static_cast<size_t>(kGrid) * kGrid * blocks;
    if (values.size() != plane * depth) {
      ADD_FAILURE() << values.size() << " values, expected " << plane * depth;
      return result;
    }
    for (int b = 0; b < blocks; ++b) {
      result[b].resize(static_cast<size_t>(kGrid) * kGrid * depth);
      for (size_t p = 0; p < kPositions; ++p) {
        for (int c = 0; c < depth; ++c) result[b][p * depth + c] = static_cast<uint8_t>(values[c * plane + b * kPositions + p]);
      }
    }
    return result;
  }

  std::vector<LayerConstants> layers_;
};

// Program k alone: its traversal over rows 16 k .. 16 k + 15 reads its image and the weights from
// their first rows and leaves out the taps outside its block, as the one-grid program does.
TEST_F(DetectorGraphTest, OneProgramWritesItsBlockOfRows) {
  SKIP_UNDER_ADDRESS_SANITIZER("the whole network's run takes too long there");
  SKIP_UNDER_THREAD_SANITIZER("the whole network's run takes too long there");
  const std::vector<uint8_t> image = TextLikeImage(1);
  const std::vector<uint8_t> expected = CpuNetwork(layers_, image);
  EXPECT_GT(InsideShare(expected), 0.1);
  LoopedNetworkOptions options;
  options.row_block = 1;
  options.declares_rows = true;
  options.output_bits = 8;
  const std::string text = LoopedDetectorNetwork(layers_, "detector1", "__INOUT1", "__w", "__INOUT10", options);
  uint64_t steps = 0;
  const std::vector<std::vector<uint8_t>> got = Run(text, {image}, {1}, 2, &steps);
  EXPECT_EQ(Mismatches(expected, got[1], layers_.back().output_depth), 0);
  printf("program 1 alone: %llu steps\n", static_cast<unsigned long long>(steps));
}

// Program 0 of the graph as the model directory has it reads the late-bound parameter (so that the
// compiler keeps it) without its value changing the output: set to the most launches a run makes
// (13), the rows still equal the CPU layers.
TEST_F(DetectorGraphTest, TheLateBoundParameterLeavesTheOutputAsItIs) {
  SKIP_UNDER_ADDRESS_SANITIZER("the whole network's run takes too long there");
  SKIP_UNDER_THREAD_SANITIZER("the whole network's run takes too long there");
  const std::vector<uint8_t> image = TextLikeImage(3);
  const std::vector<uint8_t> expected = CpuNetwork(layers_, image);
  EXPECT_GT(InsideShare(expected), 0.1);
  std::string text = DetectorGraphPipeline(layers_, "detector", "__INOUT", "__w", "__INOUT10", 1);
  ASSERT_NE(text.find(std::string("ldc.b16 st1 <- ") + kDetectorLateParameter), std::string::npos);
  std::vector<GraphInput> inputs = {{"__INOUT0", 1, 0, BytePairs(image), kComponents, kImage}};
  for (const LoopedWeightsBuffer& buffer : LoopedDetectorNetworkWeights(layers_, "__w")) {
    inputs.push_back({buffer.name, buffer.planes, 0, buffer.values});
  }
  const int depth = layers_.back().output_depth;
  const std::vector<GraphOutput> outputs = {{"__INOUT10", depth, 8, kGrid, kGrid}};
  ASSERT_EQ(CompileGraph(text, inputs, outputs), ULX_SUCCESS);
  const std::vector<mapping::CompiledMemoryBlob*> blobs =
      compiled_->application->GetBlobsWithParameter(kDetectorLateParameter);
  ASSERT_FALSE(blobs.empty());
  // The value as the executor's late-bound setting leaves it in the blobs' 16-bit entries.
  for (mapping::CompiledMemoryBlob* blob : blobs) {
    ASSERT_TRUE(blob->IsDataBlob());
    auto* data = static_cast<mapping::DataBlob*>(blob);
    ASSERT_EQ(common::software::GetDataTypeSizeInBytes(data->data_type()), 2);
    const int32_t at = data->GetParameterLocation(kDetectorLateParameter);
    ASSERT_LE(2 * (int64_t{at} + 1), data->host_size_in_bytes());
    const int16_t launches = 13;
    std::memcpy(data->host_address() + 2 * int64_t{at}, &launches, sizeof(launches));
  }
  const std::vector<uint16_t> values = RunJob(inputs, outputs)[0];
  ASSERT_EQ(values.size(), kPositions * depth);
  std::vector<uint8_t> got(kPositions * depth);
  for (size_t p = 0; p < kPositions; ++p) {
    for (int c = 0; c < depth; ++c) got[p * depth + c] = static_cast<uint8_t>(values[c * kPositions + p]);
  }
  EXPECT_EQ(Mismatches(expected, got, depth), 0);
}

// The detector's graph: eight programs, one per stencil processor; every image's rows equal the
// CPU layers over that image (the images differ, and so do their outputs: a program reading
// another's image or rows would show). Within the device's 16 DMA channels: the eight images one
// each, the four shared weights buffers one each, and the eight writers' rows one channel, their
// set-ups one after another.
TEST_F(DetectorGraphTest, EightProgramsEqualTheCpuDetectorImageByImage) {
  SKIP_UNDER_ADDRESS_SANITIZER("the whole network's run takes too long there");
  SKIP_UNDER_THREAD_SANITIZER("the whole network's run takes too long there");
  constexpr int kImages = kDetectorGraphImages;
  static_assert(kImages == 8, "the detector's graph reads eight images");
  std::vector<std::vector<uint8_t>> images;
  std::vector<std::vector<uint8_t>> expected;
  std::vector<int> slots;
  for (int k = 0; k < kImages; ++k) {
    images.push_back(TextLikeImage(10 + static_cast<uint32_t>(k)));
    expected.push_back(CpuNetwork(layers_, images.back()));
    slots.push_back(k);
    for (int j = 0; j < k; ++j) ASSERT_NE(expected[j], expected[k]) << j << " and " << k;
  }
  const std::string text = DetectorGraphPipeline(layers_, "detector", "__INOUT", "__w", "__INOUT10", kImages);
  uint64_t steps = 0;
  const std::vector<std::vector<uint8_t>> got = Run(text, images, slots, kImages, &steps);
  for (int k = 0; k < kImages; ++k) {
    SCOPED_TRACE("image " + std::to_string(k));
    EXPECT_EQ(Mismatches(expected[k], got[k], layers_.back().output_depth), 0);
  }
  printf("graph of eight: %llu steps on the busiest processor, compiled in %.1f s\n",
         static_cast<unsigned long long>(steps), compile_seconds_);
}

}  // namespace
}  // namespace ocr_ipu_model_gen
