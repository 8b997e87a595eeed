// A text line's convolutional front end as one looping program on one stencil processor, its line
// folded into one sheet, compiled by the real compiler and run on the simulated IPU: its output
// unfolded and compared byte for byte with the CPU's.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "base/testing/sanitizers.h"
#include "gtest/gtest.h"
#include "ipu/hal/buffer_description.h"
#include "ml/ocr/ipu/model_gen/detector_model_dir.h"
#include "ml/ocr/ipu/model_gen/front_end_pipeline.h"
#include "ml/ocr/ipu/model_gen/front_end_test_support.h"
#include "ml/ocr/ipu/model_gen/layer_stages.h"
#include "ml/ocr/ipu/model_gen/network_pipelines.h"
#include "ocr/glyphon/segmentation/kernlet_layers.h"

namespace ocr_ipu_model_gen_testing {
namespace {

using ocr_ipu_model_gen::CheckLoopedLineNetwork;
using ocr_ipu_model_gen::DetectorLayersFromBlob;
using ocr_ipu_model_gen::DetectorNetworkName;
using ocr_ipu_model_gen::kLineGraphPrograms;
using ocr_ipu_model_gen::kLineOutputChannels;
using ocr_ipu_model_gen::kLineOutputComponents;
using ocr_ipu_model_gen::LineOutputPlanes;
using ocr_ipu_model_gen::LoopedLineNetwork;
using ocr_ipu_model_gen::LoopedLineNetworkWeights;
using ocr_ipu_model_gen::LoopedNetworkOptions;
using ocr_ipu_model_gen::LoopedWeightsBuffer;

class LoopedLineNetworkTest : public FrontEndOnIpuTest {
 protected:
  void SetUp() override {
    FrontEndOnIpuTest::SetUp();
    UseWholeDevice();  // the image, three weights buffers and the output
  }

  // `text` (programs of LoopedLineNetwork over `lines`' lines, a plane of the image each) into its
  // output, 8-bit, described as the recognizer's graph describes it (planes of kLineOutputComponents
  // components); gives each line's output unfolded as the CPU keeps a line's tensor (position
  // (y, x) at 6 y + x, channels innermost).
  std::vector<std::vector<uint8_t>> Run(const std::string& text, const std::vector<LayerConstants>& layers,
                                        const std::vector<uint8_t>& lines) {
    const int count = static_cast<int>(lines.size() / kFrontEndLineBytes);
    std::vector<GraphInput> inputs = {{"__INOUT0", count, 0, BytePairs(lines), kLineColumns / 2, kLineRows}};
    for (const LoopedWeightsBuffer& buffer : LoopedLineNetworkWeights(layers, "__w")) {
      inputs.push_back({buffer.name, buffer.planes, 0, buffer.values});
    }
    const int depth = layers.back().output_depth;
    const int components = LineOutputPlanes(count);
    const int height = kGrid * std::min(count, kLineGraphPrograms);
    const GraphOutput output{"__INOUT10", components / kLineOutputComponents, 8, kGrid, height, kLineOutputComponents};
    uint32_t words = 0;
    uint64_t steps = 0;
    compile_seconds_ = 0;
    const std::vector<uint16_t> values = RunMeasured(text, inputs, {output}, &words, &steps)[0];
    EXPECT_LE(words, 2048u);
    printf("%zu layers over %d lines: %u instruction words, %llu steps on the busiest processor, compiled in %.1f s\n",
           layers.size(), count, words, static_cast<unsigned long long>(steps), compile_seconds_);
    return UnfoldLineOutputs(std::vector<uint8_t>(values.begin(), values.end()), count, depth);
  }

  // The program for row block `block` alone over all of `lines`.
  std::vector<std::vector<uint8_t>> RunProgram(const std::vector<LayerConstants>& layers,
                                               const std::vector<uint8_t>& lines, int block) {
    LoopedNetworkOptions options;
    options.row_block = block;
    options.declares_rows = true;
    options.output_bits = 8;
    options.sheets_as_spill = ocr_ipu_model_gen::kLineNetworkSheetsAsSpill;
    options.image_lines = static_cast<int>(lines.size() / kFrontEndLineBytes);
    return Run(LoopedLineNetwork(layers, "line", "__INOUT0", "__w", "__INOUT10", options), layers, lines);
  }
  std::vector<uint8_t> RunLine(const std::vector<LayerConstants>& layers, const std::vector<uint8_t>& lines,
                               int line) {
    return RunProgram(layers, lines, line)[line];
  }

  void ExpectGraphEqualsTheCpuNetwork(int count);

  // Line `line`'s part of the lines' outputs of the CPU (each kOutputBytes / 64 x depth bytes).
  static std::vector<uint8_t> LineOf(const std::vector<uint8_t>& outputs, int line, int depth) {
    const size_t bytes = size_t{kGridWidth} * kGridHeight * depth;
    return std::vector<uint8_t>(outputs.begin() + bytes * line, outputs.begin() + bytes * (line + 1));
  }
};

// The first four layers (two pairs; the first depthwise layer over the image's space-to-depth, the
// 1 x 1 layer to 64 channels from 16) of a Latin blob, centred, for the last of four lines: the
// program reads its own line's image (its neighbours' differ), folds it, and its depthwise layers
// take the rows across the fold and leave out the taps outside the line.
TEST_F(LoopedLineNetworkTest, FirstLayersOfOneLineEqualTheCpuKernels) {
  constexpr int kLines = 4;
  const std::vector<uint8_t> lines = Lines(kLines, 5);
  std::vector<uint8_t> blob;
  const std::vector<LayerConstants> network =
      CentredFrontEnd(kLatin, 7, std::vector<uint8_t>(lines.end() - kFrontEndLineBytes, lines.end()), &blob);
  ASSERT_EQ(network.size(), 14u);
  const std::vector<LayerConstants> first(network.begin(), network.begin() + 4);
  ASSERT_EQ(CheckLoopedLineNetwork(first), "");
  const std::vector<uint8_t> expected = LineOf(CpuLayers(first, lines), kLines - 1, 64);
  EXPECT_GT(InsideShare(expected), 0.5);
  EXPECT_EQ(Mismatches(expected, RunLine(first, lines, kLines - 1), 64), 0);
}

// A program of a launch of more than 8 lines takes two: here the one of row block 1 of ten lines,
// over lines 1 and 9 (the first layers of a Latin blob centred on line 9), each line's channels
// into its own half of the output's components, the rest of the output untouched by it.
TEST_F(LoopedLineNetworkTest, FirstLayersOfAProgramsTwoLinesEqualTheCpuKernels) {
  constexpr int kLines = 10;
  const std::vector<uint8_t> lines = DistinctLines(kLines, 40, 1);
  std::vector<uint8_t> blob;
  const std::vector<LayerConstants> network =
      CentredFrontEnd(kLatin, 9, std::vector<uint8_t>(lines.end() - kFrontEndLineBytes, lines.end()), &blob);
  const std::vector<LayerConstants> first(network.begin(), network.begin() + 4);
  const std::vector<uint8_t> expected = CpuLayers(first, lines);
  const std::vector<std::vector<uint8_t>> got = RunProgram(first, lines, 1);
  for (int line : {1, 9}) {
    SCOPED_TRACE("line " + std::to_string(line));
    const std::vector<uint8_t> want = LineOf(expected, line, 64);
    EXPECT_GT(InsideShare(want), 0.3);
    EXPECT_EQ(Mismatches(want, got[line], 64), 0);
  }
  ASSERT_NE(LineOf(expected, 1, 64), LineOf(expected, 9, 64));
}

// The whole Latin front end over one line (the program of one processor of a launch) equals the
// CPU network run on the blob.
TEST_F(LoopedLineNetworkTest, WholeLatinFrontEndOfOneLineEqualsTheCpuNetwork) {
  SKIP_UNDER_ADDRESS_SANITIZER("the whole network's run takes too long there");
  SKIP_UNDER_THREAD_SANITIZER("the whole network's run takes too long there");
  const std::vector<uint8_t> lines = Lines(2, 12);
  std::vector<uint8_t> blob;
  const std::vector<LayerConstants> layers = CentredFrontEnd(kLatin, 11, lines, &blob);
  ASSERT_EQ(CheckLoopedLineNetwork(layers), "");
  const std::vector<uint8_t> expected = CpuFrontEnd(kLatin, blob, lines);
  ASSERT_EQ(expected.size(), 2 * kOutputBytes);
  const std::vector<uint8_t> line0 = LineOf(expected, 0, 64);
  EXPECT_GT(InsideShare(line0), 0.3);
  EXPECT_EQ(Mismatches(line0, RunLine(layers, lines, 0), 64), 0);
}

// The graph of one launch of `count` lines: a program a processor, each over its own lines (the
// lines differ: a program reading another's line or rows, or writing another's place, would show),
// all of them reading the late-bound parameter and the shared weights.
void LoopedLineNetworkTest::ExpectGraphEqualsTheCpuNetwork(int count) {
  const std::vector<uint8_t> lines = DistinctLines(count, 22, 2);
  std::vector<uint8_t> blob;
  const std::vector<LayerConstants> read = CentredFrontEnd(kLatin, 21, lines, &blob);
  ASSERT_EQ(read.size(), 14u);
  const std::vector<uint8_t> expected = CpuFrontEnd(kLatin, blob, lines);
  ASSERT_EQ(expected.size(), count * kOutputBytes);
  const std::string text =
      ocr_ipu_model_gen::LineNetworkGraphPipeline(read, "line", "__INOUT0", "__w", "__INOUT10", count);
  for (int k = 0; k < std::min(count, kLineGraphPrograms); ++k) {
    ASSERT_NE(text.find("[line" + std::to_string(k) + "]"), std::string::npos);
  }
  ASSERT_EQ(text.find("[line" + std::to_string(kLineGraphPrograms) + "]"), std::string::npos);
  ASSERT_NE(text.find(std::string("ldc.b16 st1 <- ") + ocr_ipu_model_gen::kDetectorLateParameter), std::string::npos);
  const std::vector<std::vector<uint8_t>> got = Run(text, read, lines);
  for (int k = 0; k < count; ++k) {
    SCOPED_TRACE("line " + std::to_string(k));
    const std::vector<uint8_t> line = LineOf(expected, k, 64);
    for (int j = 0; j < k; ++j) ASSERT_NE(LineOf(expected, j, 64), line) << j;
    EXPECT_EQ(Mismatches(line, got[k], 64), 0);
  }
}

TEST_F(LoopedLineNetworkTest, GraphOfEightLinesEqualsTheCpuNetworkLineByLine) {
  SKIP_UNDER_ADDRESS_SANITIZER("the whole network's run takes too long there");
  SKIP_UNDER_THREAD_SANITIZER("the whole network's run takes too long there");
  ExpectGraphEqualsTheCpuNetwork(kLineGraphPrograms);
}

// The recognizer's launch: two lines a program, lines 0 .. 7 in the first half of the output's
// bytes and 8 .. 15 in the second.
TEST_F(LoopedLineNetworkTest, GraphOfSixteenLinesEqualsTheCpuNetworkLineByLine) {
  SKIP_UNDER_ADDRESS_SANITIZER("the whole network's run takes too long there");
  SKIP_UNDER_THREAD_SANITIZER("the whole network's run takes too long there");
  ExpectGraphEqualsTheCpuNetwork(ocr_ipu_model_gen::kLineGraphLines);
}

// Each class's front end fits three weights buffers of at most 64 planes; networks the program
// cannot take are refused with the reason.
TEST(LoopedLineNetworkCheckTest, TakesEveryFrontEndAndRefusesOthers) {
  for (const char* name : {kLatin, kJa, kZh}) {
    SCOPED_TRACE(name);
    std::vector<uint8_t> blob;
    const std::vector<LayerConstants> layers = RandomFrontEnd(name, 3, &blob);
    ASSERT_EQ(CheckLoopedLineNetwork(layers), "");
    const std::vector<LoopedWeightsBuffer> buffers = LoopedLineNetworkWeights(layers, "__w");
    ASSERT_EQ(buffers.size(), 3u);
    EXPECT_EQ(buffers[0].name, "__w0");
    EXPECT_EQ(buffers[1].name, "__w1");
    EXPECT_EQ(buffers[2].name, "__w2");
    int planes = 0;
    for (const LoopedWeightsBuffer& buffer : buffers) {
      EXPECT_LE(buffer.planes, 64);
      planes += buffer.planes;
    }
    // 7 pairs: 7 constants planes, 25 depthwise planes, 16 + 6 x 16 factor planes.
    EXPECT_EQ(planes, 7 + 25 + 112);
    // Two pairs need no second factors buffer.
    EXPECT_EQ(LoopedLineNetworkWeights({layers.begin(), layers.begin() + 4}, "__w").size(), 2u);
  }
  std::vector<uint8_t> blob;
  const std::vector<LayerConstants> layers = RandomFrontEnd(kJa, 4, &blob);
  const std::string not_first = "layer 1: a depthwise 3 x 3 layer over the 16 channels of the image's 4 x 4 "
                                "space-to-depth expected";
  EXPECT_EQ(CheckLoopedLineNetwork({}), not_first);
  EXPECT_EQ(CheckLoopedLineNetwork({layers.begin() + 1, layers.end()}), not_first);
  EXPECT_EQ(CheckLoopedLineNetwork({layers.begin(), layers.end() - 1}),
            "13 layers: pairs of a depthwise and a 1 x 1 layer expected");
  // A line's block of the output holds 64 channels.
  std::vector<LayerConstants> wide = layers;
  wide.back().output_depth = 72;
  EXPECT_EQ(CheckLoopedLineNetwork(wide), "layer 14: 72 output channels, at most 64 expected");
  std::vector<LayerConstants> shifted = layers;
  shifted[6].input_zero_point = shifted[5].output_zero_point + 1;
  EXPECT_EQ(CheckLoopedLineNetwork(shifted),
            "layer 7: input zero point differs from the output zero point of the layer before");
  // The detector's first layer takes 256 channels.
  const std::vector<uint8_t> detector = kernlet_testing::MakeRandomBlobFor(DetectorNetworkName(), 1);
  std::vector<LayerConstants> detector_layers;
  ASSERT_EQ(DetectorLayersFromBlob(detector.data(), detector.size(), &detector_layers), "");
  EXPECT_EQ(CheckLoopedLineNetwork(detector_layers), not_first);
}

}  // namespace
}  // namespace ocr_ipu_model_gen_testing
