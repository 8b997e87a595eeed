// The text-line recognizers' convolutional front end over lines stacked in one grid: the pipeline
// for each class's blob, and its first layers on the simulated IPU against the CPU kernels. The
// lines' images reach the graph back to back, and the windows at a line's first and last rows must
// not reach into the lines beside it (their pixels and activations differ from the zero point, so a
// leak shows in the bytes).
#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "ml/ocr/ipu/model_gen/detector_model_dir.h"
#include "ml/ocr/ipu/model_gen/front_end_pipeline.h"
#include "ml/ocr/ipu/model_gen/front_end_test_support.h"
#include "ml/ocr/ipu/model_gen/layer_stages.h"
#include "ml/ocr/ipu/model_gen/network_pipelines.h"
#include "ocr/glyphon/segmentation/kernlet_conv_front_ends.h"
#include "ocr/glyphon/segmentation/kernlet_layers.h"
#include "ocr/glyphon/segmentation/testing/kernlet_blobs.h"

namespace ocr_ipu_model_gen_testing {
namespace {

using ocr::glyphon::KernletLayeredNetwork;
using ocr_ipu_model_gen::BuildNetworkPipeline;
using ocr_ipu_model_gen::CheckFrontEnd;
using ocr_ipu_model_gen::DetectorNetworkName;
using ocr_ipu_model_gen::DramBuffer;
using ocr_ipu_model_gen::FrontEndLayersFromBlob;
using ocr_ipu_model_gen::FrontEndPipeline;
using ocr_ipu_model_gen::NetworkPipeline;
using ocr_ipu_model_gen::StageLimits;

TEST(FrontEndPipelineTest, BuildsEachClassOverStackedLinesAndRefusesOthersBlobs) {
  const ocr::glyphon::KernletLatinConvQuant latin;
  const ocr::glyphon::KernletJaConv ja;
  const ocr::glyphon::KernletZhConv zh;
  const std::vector<std::pair<const char*, const KernletLayeredNetwork*>> classes = {
      {kLatin, &latin}, {kJa, &ja}, {kZh, &zh}};
  for (const auto& [name, network] : classes) {
    SCOPED_TRACE(name);
    std::vector<uint8_t> blob;
    const std::vector<LayerConstants> layers = RandomFrontEnd(name, 3, &blob);
    ASSERT_EQ(layers.size(), 14u);
    // Each class's own constants.
    for (int i : {0, 13}) {
      EXPECT_EQ(layers[i].weights_zero_point, network->quantization()[i].weights_zero_point);
      EXPECT_EQ(layers[i].multiplier, network->quantization()[i].multiplier);
      EXPECT_EQ(layers[i].shift, network->quantization()[i].shift);
    }
    const NetworkPipeline pipeline = FrontEndPipeline(layers);
    ASSERT_EQ(pipeline.error, "");
    // The 16 lines as they lie in memory: 12 byte pairs a row, their rows one after the other.
    EXPECT_EQ(pipeline.input, "__INOUT0");
    EXPECT_EQ(pipeline.input_width, 12);
    EXPECT_EQ(pipeline.input_height, 16 * kLineRows);
    EXPECT_EQ(pipeline.input_padding, 0);
    EXPECT_EQ(pipeline.grid_width, 6);
    EXPECT_EQ(pipeline.grid_height, 16 * 28);
    int planes = 0;
    for (const DramBuffer& part : pipeline.output_parts) {
      EXPECT_EQ(part.bits, 8);
      planes += part.planes;
    }
    EXPECT_EQ(planes, 64);
  }
  // A blob of another class, a short blob, a network that is no front end, and layers that are
  // not the front end's.
  std::vector<uint8_t> ja_blob;
  RandomFrontEnd(kJa, 4, &ja_blob);
  std::vector<LayerConstants> layers;
  EXPECT_NE(FrontEndLayersFromBlob(kLatin, ja_blob.data(), ja_blob.size(), &layers), "");
  EXPECT_TRUE(layers.empty());
  EXPECT_NE(FrontEndLayersFromBlob(kJa, ja_blob.data(), ja_blob.size() - 1, &layers), "");
  const std::vector<uint8_t> detector = kernlet_testing::MakeRandomBlobFor(DetectorNetworkName(), 1);
  EXPECT_EQ(FrontEndLayersFromBlob(DetectorNetworkName(), detector.data(), detector.size(), &layers),
            std::string(DetectorNetworkName()) + " is not a line front end");
  ASSERT_EQ(FrontEndLayersFromBlob(kJa, ja_blob.data(), ja_blob.size(), &layers), "");
  std::vector<LayerConstants> short_network(layers.begin(), layers.end() - 2);
  EXPECT_EQ(CheckFrontEnd(short_network), "12 layers, the front end has 14");
  std::vector<LayerConstants> swapped = layers;
  std::swap(swapped[2], swapped[3]);
  EXPECT_EQ(CheckFrontEnd(swapped), "layer 3 is not the front end's");
  EXPECT_NE(FrontEndPipeline(swapped).error, "");
}

// The first four layers over 2 stacked lines from a Latin blob, the weights as `weights` says:
// the space-to-depth read from the lines' image, the depthwise layer leaving out the taps in the
// lines beside, the 1 x 1 layer to 64 channels, the 64-channel depthwise layer reading internal
// buffers whose rows beside a line hold the next line's activations, and the last 1 x 1 layer in
// groups writing parts of the output (its sums handed from part to part).
enum class Weights { kCentred, kAtZeroPoints };
void ExpectFirstLayersEqualTheCpu(FrontEndOnIpuTest* test, Weights weights) {
  constexpr int kLines = 2;
  std::vector<uint8_t> blob;
  const std::vector<LayerConstants> network = RandomFrontEnd(kLatin, 7, &blob);
  ASSERT_EQ(network.size(), 14u);
  const std::vector<uint8_t> lines = Lines(kLines, 5);
  std::vector<LayerConstants> first(network.begin(), network.begin() + 4);
  if (weights == Weights::kCentred) Centre(&first, lines);
  for (LayerConstants& layer : first) {
    if (weights == Weights::kAtZeroPoints) std::fill(layer.weights.begin(), layer.weights.end(), layer.weights_zero_point);
  }
  const NetworkPipeline pipeline =
      BuildNetworkPipeline(first, kGridWidth, kLines * kGridHeight, StageLimits(), 8, kGridHeight);
  ASSERT_EQ(pipeline.error, "");
  EXPECT_GT(pipeline.output_parts.size(), 1u);
  const std::vector<uint8_t> expected = CpuLayers(first, lines);
  if (weights == Weights::kCentred) {
    EXPECT_GT(InsideShare(expected), 0.5);
  } else {
    // Constant channels, some clamped at 0 (negative biases) and some not.
    EXPECT_GT(std::count(expected.begin(), expected.end(), 0), 0);
    EXPECT_GT(InsideShare(expected), 0.1);
  }
  EXPECT_EQ(FrontEndOnIpuTest::Mismatches(expected, test->RunOnIpu(pipeline, lines), 64), 0);
}

TEST_F(FrontEndOnIpuTest, FirstLayersOverStackedLinesEqualTheCpuKernels) {
  ExpectFirstLayersEqualTheCpu(this, Weights::kCentred);
}

// With the weights at their zero points every stage reads the channels it adds nothing of, and
// each channel is its bias alone rescaled: the negative sums handed from part to part are sums
// that fit 16 bits (once lost their sign in the compiler).
TEST_F(FrontEndOnIpuTest, FirstLayersWithWeightsAtZeroPointsGiveTheirBiases) {
  ExpectFirstLayersEqualTheCpu(this, Weights::kAtZeroPoints);
}

}  // namespace
}  // namespace ocr_ipu_model_gen_testing
