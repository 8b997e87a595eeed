// 1 x 1 layers as wide as the detector's (64 input planes read by one stage), compiled by the real
// compiler and run on the simulated IPU, every output value compared with the CPU kernel's; and the
// refusal of a stage that needs more sheet entries than a stencil processor has.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "gemmlowp/public/gemmlowp.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "ipu/host_api/log_lines_test_util.h"
#include "ipu/host_api/pixel_job_test_fixture.h"
#include "ml/ocr/ipu/model_gen/ocr_ipu_model_gen.h"
#include "ml/quantized_ops/quantized_conv.h"
#include "ocr/glyphon/segmentation/kernlet_networks.h"
#include "ocr/glyphon/segmentation/kernlet_rpn_detectors.h"

namespace ocr_ipu_model_gen {
namespace {

using ocr::glyphon::KernletLayer;

constexpr int kGrid = 16;  // the detector's grid
constexpr size_t kPositions = static_cast<size_t>(kGrid) * kGrid;

// A 1 x 1 layer with the quantisation constants of the detector's layer `index`, weights within
// `spread` of their zero point and biases from `seed`.
LayerConstants RandomConv1x1(int input_depth, int output_depth, int index, int spread, uint32_t seed) {
  ocr::glyphon::KernletRpnDetectorGraySpaceToDepthMiniQuantized network;
  const ocr::glyphon::KernletLayerQuantization& q = network.quantization()[index];
  LayerConstants layer;
  layer.kind = KernletLayer::kConv1x1;
  layer.input_depth = input_depth;
  layer.output_depth = output_depth;
  layer.weights_zero_point = q.weights_zero_point;
  layer.multiplier = q.multiplier;
  layer.shift = q.shift;
  std::mt19937 rng(seed);
  layer.weights.resize(static_cast<size_t>(input_depth) * output_depth);
  for (uint8_t& w : layer.weights) {
    w = static_cast<uint8_t>(
        std::clamp<int>(q.weights_zero_point + static_cast<int>(rng() % (2 * spread + 1)) - spread, 0, 255));
  }
  layer.bias.resize(output_depth);
  for (int32_t& b : layer.bias) b = static_cast<int32_t>(rng() % 16384) - 8192;
  return layer;
}

// The CPU kernel's output of the 1 x 1 `layer` over the grid (channels innermost).
std::vector<uint8_t> CpuConv1x1(const LayerConstants& layer, const std::vector<uint8_t>& input) {
  quantized_ops::QuantizedConvParams params;
  params.input_offset = -layer.input_zero_point;
  params.filter_offset = -layer.weights_zero_point;
  params.output_offset = layer.output_zero_point;
  params.output_multiplier = layer.multiplier;
  params.output_shift = layer.shift;
  params.output_activation_min = layer.output_min;
  params.output_activation_max = layer.output_max;
  std::vector<uint8_t> output(kPositions * layer.output_depth);
  gemmlowp::GemmContext context;
  context.set_max_num_threads(1);
  quantized_ops::Conv1x1(input.data(), quantized_ops::DenseDims(layer.input_depth, kGrid, kGrid, 1),
                         layer.weights.data(), quantized_ops::DenseDims(layer.input_depth, 1, 1, layer.output_depth),
                         layer.bias.data(), params, output.data(),
                         quantized_ops::DenseDims(layer.output_depth, kGrid, kGrid, 1), &context);
  return output;
}

class WideLayerOnIpuTest : public host_api_testing::PixelJobTest {
 protected:
  UlxNode* PlanesNode(int32_t mode, int planes) {
    UlxTransferNodeInfo info = ImageTransferNodeInfo(mode, kGrid, kGrid, ULX_UINT16);
    info.type.shape.dimensions = 3;
    info.type.shape.dim[2] = UlxDimension{ULX_ACTUAL_SIZE, static_cast<uint64_t>(planes), 0};
    info.padding_method = 1;
    info.padding_value = 0;
    UlxNode* node = nullptr;
    EXPECT_EQ(UlxCreateTransferNode(&info, &node), ULX_SUCCESS);
    nodes_.push_back(node);
    return node;
  }

  // A graph "g" of the layer's stage between a DRAM input "__a" and a DRAM output "__b", compiled.
  UlxError CompileLayer(const LayerConstants& layer) {
    DeleteJobs();
    if (compiled_ != nullptr) UlxDeleteCompiledGraph(compiled_);
    if (graph_ != nullptr) UlxDeleteGraph(graph_);
    compiled_ = nullptr;
    graph_ = nullptr;
    in_ = PlanesNode(ULX_TRANSFER_DRAM_INPUT, layer.input_depth);
    out_ = PlanesNode(ULX_TRANSFER_DRAM_OUTPUT, layer.output_depth);
    UlxNode* nodes[] = {in_, out_};
    const char* names[] = {"__a", "__b"};
    const std::string text = LayerStage(layer, "layer", "__a", "__b");
    EXPECT_EQ(UlxOskelCreateGraph("g", text.c_str(), nodes, names, 2, &graph_), ULX_SUCCESS);
    return Compile({host_api_testing::IntOption(ULX_OPTION_USE_ASSEMBLER, 1)});
  }

  // Compiles the layer's stage, runs it once over `input` (channels innermost) and gives the output
  // in the same order (empty when it failed).
  std::vector<uint8_t> RunOnIpu(const LayerConstants& layer, const std::vector<uint8_t>& input) {
    EXPECT_EQ(CompileLayer(layer), ULX_SUCCESS);
    if (compiled_ == nullptr) return {};
    UlxJob* job = nullptr;
    EXPECT_EQ(UlxCreateJob(compiled_, &job), ULX_SUCCESS);
    jobs_.push_back(job);
    std::vector<uint16_t> planes(kPositions * layer.input_depth);
    for (size_t p = 0; p < kPositions; ++p) {
      for (int c = 0; c < layer.input_depth; ++c) planes[c * kPositions + p] = input[p * layer.input_depth + c];
    }
    void* address = nullptr;
    UlxDeviceBufferHandle in_buffer = Buffer(planes.size() * 2);
    EXPECT_EQ(UlxLockDeviceBuffer(in_buffer, &address), ULX_SUCCESS);
    memcpy(address, planes.data(), planes.size() * 2);
    EXPECT_EQ(UlxUnlockDeviceBuffer(in_buffer), ULX_SUCCESS);
    std::vector<uint16_t> out_planes(kPositions * layer.output_depth, 0xffff);
    UlxDeviceBufferHandle out_buffer = Buffer(out_planes.size() * 2);
    UlxFinalizeBufferInfo infos[] = {Info(in_, in_buffer), Info(out_, out_buffer)};
    EXPECT_EQ(UlxFinalizeBuffers(job, infos, 2), ULX_SUCCESS);
    EXPECT_EQ(UlxExecuteJob(job), ULX_SUCCESS);
    EXPECT_EQ(UlxLockDeviceBuffer(out_buffer, &address), ULX_SUCCESS);
    memcpy(out_planes.data(), address, out_planes.size() * 2);
    EXPECT_EQ(UlxUnlockDeviceBuffer(out_buffer), ULX_SUCCESS);
    std::vector<uint8_t> output(kPositions * layer.output_depth);
    for (size_t p = 0; p < kPositions; ++p) {
      for (int c = 0; c < layer.output_depth; ++c) {
        const uint16_t v = out_planes[c * kPositions + p];
        EXPECT_LE(v, 255) << "position " << p << " channel " << c;
        output[p * layer.output_depth + c] = static_cast<uint8_t>(v);
      }
    }
    return output;
  }
};

// Random input bytes for `depth` channels of the grid (channels innermost).
std::vector<uint8_t> RandomInput(int depth, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> input(kPositions * depth);
  for (uint8_t& v : input) v = static_cast<uint8_t>(rng());
  return input;
}

// The detector's last layer (64 -> 7) as one stage reading all 64 input planes, each read once per
// group of four output channels: every value equals the CPU kernel's. (Such a stage holds a sheet
// per plane from its first group to its last, right at the stencil processor's 64 sheet entries:
// with these weights the schedule leaves room; with others the compile is refused, as below.)
TEST_F(WideLayerOnIpuTest, SixtyFourInputPlanesInOneStageEqualTheCpuKernel) {
  for (const uint32_t seed : {41u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const LayerConstants layer = RandomConv1x1(64, 7, 11, 12, seed);
    const std::vector<uint8_t> input = RandomInput(64, seed + 100);
    const std::vector<uint8_t> expected = CpuConv1x1(layer, input);
    int inside = 0;
    for (uint8_t v : expected) inside += v > 0 && v < 255;
    EXPECT_GT(inside, static_cast<int>(expected.size()) / 10);  // the rescaling shows
    const std::vector<uint8_t> got = RunOnIpu(layer, input);
    ASSERT_EQ(got.size(), expected.size());
    int wrong = 0;
    for (size_t i = 0; i < expected.size(); ++i) {
      if (got[i] != expected[i] && ++wrong <= 8) {
        ADD_FAILURE() << "position " << i / 7 << " channel " << i % 7 << ": " << int{got[i]} << ", expected "
                      << int{expected[i]};
      }
    }
    EXPECT_EQ(wrong, 0) << "of " << expected.size();
  }
}

// A 64 -> 64 layer in one stage keeps all 64 planes live through its sixteen groups while the
// stage's loop already loads the next iteration's first planes: more sheets than the stencil
// processor's 64 sheet entries. The compile is refused with the reason, and the device compiles and
// runs the next graph.
TEST_F(WideLayerOnIpuTest, AStageNeedingMoreSheetsThanTheProcessorHasIsRefused) {
  host_api_testing::TakeLogLines(host_api_testing::kLogError);
  EXPECT_EQ(CompileLayer(RandomConv1x1(64, 64, 5, 12, 42)), ULX_RESOURCES_UNAVAILABLE);
  EXPECT_EQ(compiled_, nullptr);
  EXPECT_THAT(host_api_testing::TakeLogLines(host_api_testing::kLogError, "graph.cc"),
              testing::ElementsAre(testing::StartsWith(
                  "Ulx graph g cannot be compiled for the device: stage layer: program layer needs more Sheet slots "
                  "than the stencil processor has at ")));
  const LayerConstants layer = RandomConv1x1(64, 7, 11, 12, 41);
  const std::vector<uint8_t> input = RandomInput(64, 141);
  EXPECT_EQ(RunOnIpu(layer, input), CpuConv1x1(layer, input));
}

}  // namespace
}  // namespace ocr_ipu_model_gen
