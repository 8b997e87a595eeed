// The detector's space-to-depth read straight from its image on the simulated IPU: the 256 x 256 grey
// image reaches the graph as byte pairs in 16-bit components (128 x 256 components), and a stage on
// the 16 x 16 grid reads channel 16 dy + dx of cell (x, y) as byte dx mod 2 of component (8 x + dx / 2,
// 16 y + dy), a read scaled 8 x 16 whose scale group (128 sheets) is loaded one sheet at a time.
// Every value is compared with the CPU detector's space-to-depth, and the first layer fed by the read
// with the CPU kernel.
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ml/ocr/ipu/model_gen/layer_stages.h"
#include "ml/ocr/ipu/model_gen/layer_test_support.h"
#include "ocr/glyphon/segmentation/kernlet_layers.h"

namespace ocr_ipu_model_gen {
namespace {

using ocr::glyphon::KernletLayer;
using ocr_ipu_model_gen_testing::CpuLayer;
using ocr_ipu_model_gen_testing::InsideShare;
using ocr_ipu_model_gen_testing::RandomLayer;

constexpr int kBlock = 16;
constexpr int kImageSide = 256;                   // bytes per row and rows
constexpr int kComponents = kImageSide / 2;        // 16-bit components per row
constexpr uint16_t kPadding = 0x8080;              // grey in both bytes: the first layer's zero point
constexpr int kChannels = kBlock * kBlock;

class SpaceToDepthTest : public ocr_ipu_model_gen_testing::LayerRunTest {
 protected:
  void SetUp() override {
    LayerRunTest::SetUp();
    std::mt19937 rng(117);
    image_.resize(static_cast<size_t>(kComponents) * kImageSide);
    for (uint16_t& v : image_) v = static_cast<uint16_t>(rng());
    // The bytes of the image as the CPU detector takes them (row after row; the low byte of a
    // component is the left pixel of its pair), and their space-to-depth.
    std::vector<uint8_t> bytes(static_cast<size_t>(kImageSide) * kImageSide);
    for (size_t i = 0; i < image_.size(); ++i) {
      bytes[2 * i] = static_cast<uint8_t>(image_[i] & 0xff);
      bytes[2 * i + 1] = static_cast<uint8_t>(image_[i] >> 8);
    }
    cpu_.resize(kPositions * kChannels);
    ocr::glyphon::SpaceToDepth(bytes.data(), kBlock, kGrid, kGrid, 1, cpu_.data());
  }

  // The CPU's channel c of cell (x, y); outside the grid, the padding's byte.
  int CpuChannel(int c, int x, int y) const {
    if (x < 0 || y < 0 || x >= kGrid || y >= kGrid) return kPadding & 0xff;
    return cpu_[(static_cast<size_t>(y) * kGrid + x) * kChannels + c];
  }

  GraphInput Image() const { return {"__a", 1, kPadding, image_, kComponents, kImageSide}; }

  std::vector<uint16_t> image_;  // 128 x 256 components
  std::vector<uint8_t> cpu_;     // the CPU's space-to-depth: 256 channels per cell, channels innermost
};

// Channels read from the image at a cell of the window around each cell: the first and the last
// channel, low and high bytes (even and odd dx), small and large dy, so that the reads reach many
// samples of the 8 x 16 scale group; the neighbouring cells' reads off the image take the padding.
TEST_F(SpaceToDepthTest, ChannelsReadFromTheImageEqualTheCpuSpaceToDepth) {
  struct Read {
    int channel;
    int dx, dy;  // the cell read, relative to the cell computed
  };
  const std::vector<Read> reads = {{0, 0, 0},    {255, 0, 0},   {1, 0, 0},     {15, 0, 0},  {53, 0, 0},
                                   {226, 0, 0},  {240, 0, 0},   {16 * 7 + 8, 0, 0}, {0, -1, -1}, {255, 1, 1},
                                   {53, -1, 0},  {226, 0, 1},   {17, 1, -1}};
  std::string text =
      "[s2d]\n!visa\n.buffer __a IN[0].b16 8/1:16/1 [-8..15][-16..31][0..0][0..4294967295][0..4294967295] -1 -1 16\n"
      ".buffer __b OUT[1].b16 1/1:1/1 [0..0][0..0][0.." +
      std::to_string(reads.size() - 1) + "][0..4294967295][0..4294967295] -1 -1 16\n";
  for (size_t k = 0; k < reads.size(); ++k) {
    const int cx = reads[k].channel % kBlock, cy = reads[k].channel / kBlock;
    const std::string t = "t" + std::to_string(2 * k + 1), v = "t" + std::to_string(2 * k + 2);
    text += "input.b16 " + t + " <- __a, x, 8, " + std::to_string(8 * reads[k].dx + cx / 2) + ", 1, y, 16, " +
            std::to_string(16 * reads[k].dy + cy) + ", 1, 0;\n";
    text += (cx % 2 == 0 ? "and.b16 " + v + " <- " + t + ", 255;\n" : "shr.b16 " + v + " <- " + t + ", 8;\n");
    text += "output.b16 __b, x, 1, 0, 1, y, 1, 0, 1, " + std::to_string(k) + " <- " + v + ";\n";
  }
  text += "terminate.b16;\n";
  const std::vector<uint16_t> out = RunGraph(text, {Image()}, static_cast<int>(reads.size()));
  ASSERT_EQ(out.size(), kPositions * reads.size());
  int wrong = 0;
  for (size_t k = 0; k < reads.size(); ++k) {
    for (int y = 0; y < kGrid; ++y) {
      for (int x = 0; x < kGrid; ++x) {
        const int expected = CpuChannel(reads[k].channel, x + reads[k].dx, y + reads[k].dy);
        const uint16_t got = out[(k * kGrid + y) * kGrid + x];
        if (got != expected && ++wrong <= 8) {
          ADD_FAILURE() << "channel " << reads[k].channel << " at (" << reads[k].dx << ", " << reads[k].dy
                        << ") of cell (" << x << ", " << y << "): " << got << ", expected " << expected;
        }
      }
    }
  }
  EXPECT_EQ(wrong, 0) << "of " << out.size();
}

// The first layer (depthwise 3 x 3, zero point 128) over 16 of the 256 channels, each read straight
// from the image by the layer's own stage (LayerStagePart with the image as its input), equals the
// CPU kernel over the CPU's space-to-depth of those channels: one row of a block (dy 9, all dx),
// channels scattered over the block, and 14 channels of a row that leave out its first two.
TEST_F(SpaceToDepthTest, TheFirstLayerReadingTheImageEqualsTheCpuKernel) {
  std::vector<int> row;
  for (int dx = 0; dx < kBlock; ++dx) row.push_back(kBlock * 9 + dx);
  const std::vector<int> scattered = {0, 255, 1, 15, 16, 53, 120, 127, 128, 170, 201, 226, 231, 240, 247, 254};
  // No channel of the first component pair: the smallest offset read lies inside the cell.
  std::vector<int> inner;
  for (int dx = 2; dx < kBlock; ++dx) inner.push_back(kBlock * 5 + dx);
  struct Case {
    const char* what;
    std::vector<int> channels;
    uint32_t seed;
  };
  for (const Case& c : {Case{"one row of the block", row, 7}, Case{"scattered channels", scattered, 8},
                        Case{"a row without its first two channels", inner, 9}}) {
    SCOPED_TRACE(c.what);
    const int depth = static_cast<int>(c.channels.size());
    const LayerConstants layer = RandomLayer(KernletLayer::kDepthwise3x3, depth, depth, 0, 40, c.seed);
    ASSERT_EQ(layer.input_zero_point, kPadding & 0xff);
    StageSpec spec;
    spec.name = "layer1";
    for (int channel : c.channels) spec.inputs.push_back({"__a", channel, kBlock});
    spec.output = "__b";
    std::vector<uint8_t> input(kPositions * depth);
    for (size_t p = 0; p < kPositions; ++p) {
      for (int k = 0; k < depth; ++k) input[p * depth + k] = cpu_[p * kChannels + c.channels[k]];
    }
    const std::vector<uint8_t> expected = CpuLayer(layer, input, kGrid, kGrid);
    EXPECT_GT(InsideShare(expected), 0.1);
    const std::vector<uint16_t> out = RunGraph(LayerStagePart(layer, spec), {Image()}, depth);
    EXPECT_EQ(Mismatches(expected, ChannelsInnermost(out, depth), depth), 0);
  }
}

// The whole first layer (depthwise 3 x 3 over the 256 channels) as the detector's graphs would hold
// it: two graphs of eight 16-channel stages on the eight processors, every stage reading its
// channels from the one image buffer of its graph. Every value equals the CPU kernel's.
TEST_F(SpaceToDepthTest, TheWholeFirstLayerRunsAsTwoGraphsOfEightStagesReadingTheImage) {
  UseWholeDevice();
  constexpr int kStages = 8;
  const LayerConstants layer = RandomLayer(KernletLayer::kDepthwise3x3, kChannels, kChannels, 0, 40, 21);
  const std::vector<uint8_t> expected = CpuLayer(layer, cpu_, kGrid, kGrid);
  EXPECT_GT(InsideShare(expected), 0.1);
  std::vector<std::vector<uint16_t>> planes;  // every output channel's plane
  for (int graph = 0; graph < 2; ++graph) {
    std::string text;
    std::vector<GraphOutput> outputs;
    for (int stage = 0; stage < kStages; ++stage) {
      StageSpec spec;
      spec.name = "layer1_" + std::to_string(stage);
      for (int c = 0; c < kChannels; ++c) spec.inputs.push_back({"__a", c, kBlock});
      spec.out_first = (graph * kStages + stage) * kBlock;
      spec.out_count = kBlock;
      spec.output = "__o" + std::to_string(stage);
      outputs.push_back({spec.output, kBlock});
      text += LayerStagePart(layer, spec);
    }
    const std::vector<std::vector<uint16_t>> out = RunGraph(text, {Image()}, outputs);
    planes.insert(planes.end(), out.begin(), out.end());
  }
  std::vector<uint16_t> values;
  for (const std::vector<uint16_t>& stage : planes) values.insert(values.end(), stage.begin(), stage.end());
  EXPECT_EQ(Mismatches(expected, ChannelsInnermost(values, kChannels), kChannels), 0);
}

// A first-layer stage (channels 0 to 15) with weights within 6 of their zero point and every bias
// 14400 (outputs near mid-range), reading its channels from the image and, for contrast, from 16
// planes of the CPU's space-to-depth, against the CPU kernel. Its sums fit 16 bits, and reading
// the image it spills: a channel's sum went wrong (its bias lost, the result unclamped) when the
// spill clean-up dropped a fill and its store and left nothing ordering the read of the sum before
// the next write of its register.
TEST_F(SpaceToDepthTest, AStageWithWeightsNearTheirZeroPointEqualsTheCpuKernel) {
  constexpr int kStage = 16;
  LayerConstants layer = RandomLayer(KernletLayer::kDepthwise3x3, kChannels, kChannels, 0, 6, 21);
  for (int32_t& bias : layer.bias) bias = 14400;
  const std::vector<uint8_t> all = CpuLayer(layer, cpu_, kGrid, kGrid);
  EXPECT_GT(InsideShare(all), 0.5);
  std::vector<uint8_t> expected;
  for (size_t p = 0; p < kPositions; ++p) expected.insert(expected.end(), &all[p * kChannels], &all[p * kChannels + kStage]);
  std::vector<uint16_t> planes = Planes(cpu_, kChannels);
  planes.resize(kStage * kPositions);
  for (bool from_image : {true, false}) {
    SCOPED_TRACE(from_image ? "from the image" : "from planes");
    StageSpec spec;
    spec.name = "layer1";
    spec.out_count = kStage;
    spec.output = "__b";
    for (int c = 0; c < kChannels; ++c) {
      spec.inputs.push_back(from_image ? PlaneRef{"__a", c, kBlock} : PlaneRef{"__a", c % kStage});
    }
    const GraphInput input = from_image ? Image() : GraphInput{"__a", kStage, kPadding & 0xff, planes};
    const std::vector<uint16_t> out = RunGraph(LayerStagePart(layer, spec), {input}, kStage);
    EXPECT_EQ(Mismatches(expected, ChannelsInnermost(out, kStage), kStage), 0);
  }
}

}  // namespace
}  // namespace ocr_ipu_model_gen
