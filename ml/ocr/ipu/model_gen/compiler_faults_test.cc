// Stages that the detector's layers need from the compiler, compiled by UlxCompileGraph and run on
// the simulated IPU with its stencil processors executing the programs, every output value compared
// with the host's: comparisons written into data registers and read as predicates and as 0/1
// values, and a depthwise layer over 64 planes in stages whose programs fit a processor.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ipu/host_api/pixel_job_test_fixture.h"
#include "ml/ocr/ipu/model_gen/ocr_ipu_model_gen.h"
#include "ml/quantized_ops/quantized_conv.h"
#include "ocr/glyphon/segmentation/kernlet_rpn_detectors.h"

namespace ocr_ipu_model_gen {
namespace {

using host_api_testing::Image;
using host_api_testing::Map;
using host_api_testing::Pattern;
using host_api_testing::PointwiseKernel;
using ocr::glyphon::KernletLayer;

using CompilerFaultsTest = host_api_testing::PixelJobTest;

// A comparison may write a data register: read by a select it chooses, read as data it is 1 or 0.
// Each stage is run with its comparisons and predicate logic into predicate registers and into
// temporaries.
TEST_F(CompilerFaultsTest, ComparisonsIntoDataRegistersComputeTheHostsPixels) {
  struct Case {
    const char* name;
    std::string body;  // from t1, the input pixel, to t2; R0, R1, R2 are the comparisons' registers
    std::function<uint16_t(uint16_t, int64_t, int64_t)> pixel;
  };
  const Case cases[] = {
      {"select on x", "sle.b16.s R0 <- 1, x;\nsel.b16.s t2 <- R0, t1, 1000;\n",
       [](uint16_t v, int64_t x, int64_t) -> uint16_t { return 1 <= x ? v : 1000; }},
      {"select on both halves of a window",
       "sle.b16.s R0 <- 1, x;\nsle.b16.s R1 <- y, 14;\npand.b16 R2 <- R0, R1;\nsel.b16.s t2 <- R2, t1, 0;\n",
       [](uint16_t v, int64_t x, int64_t y) -> uint16_t { return 1 <= x && y <= 14 ? v : 0; }},
      {"the comparison added as a value", "slt.b16 R0 <- t1, 100;\nadd.b16 t2 <- t1, R0;\n",
       [](uint16_t v, int64_t, int64_t) -> uint16_t { return v + (v < 100 ? 1 : 0); }},
      {"read as predicate and value", "seq.b16 R0 <- x, 5;\nsel.b16 t2 <- R0, R0, t1;\n",
       [](uint16_t v, int64_t x, int64_t) -> uint16_t { return x == 5 ? 1 : v; }},
  };
  const Image input = Pattern(64, 32);
  for (const Case& c : cases) {
    for (const char* kind : {"p", "t"}) {
      SCOPED_TRACE(std::string(c.name) + ", into " + kind + " registers");
      std::string body = c.body;
      for (size_t at = body.find('R'); at != std::string::npos; at = body.find('R', at)) {
        body.replace(at, 2, kind + std::to_string(7 + body[at + 1] - '0'));
      }
      CompileSized(PointwiseKernel("k", "__a", "__b", body, "t2", ""), input.width, input.height);
      const Image expected =
          Map(input, [&](const Image& in, int64_t x, int64_t y) { return c.pixel(in.At(x, y), x, y); });
      ExpectPixels(expected, RunOnce(input));
    }
  }
}

class DepthwiseOnIpuTest : public host_api_testing::PixelJobTest {
 protected:
  static constexpr int kGrid = 16;  // the detector's grid

  // A DRAM transfer node of `planes` planes of the grid in 16-bit values, padded with `padding`.
  UlxNode* PlanesNode(int32_t mode, int planes, int32_t padding) {
    UlxTransferNodeInfo info = ImageTransferNodeInfo(mode, kGrid, kGrid, ULX_UINT16);
    info.type.shape.dimensions = 3;
    info.type.shape.dim[2] = UlxDimension{ULX_ACTUAL_SIZE, static_cast<uint64_t>(planes), 0};
    info.padding_method = 1;
    info.padding_value = padding;
    UlxNode* node = nullptr;
    EXPECT_EQ(UlxCreateTransferNode(&info, &node), ULX_SUCCESS);
    nodes_.push_back(node);
    return node;
  }

  // Makes the graph of `text` between a DRAM input "__a" of `in_planes` planes padded with
  // `padding` and a DRAM output "__b" of `out_planes` planes, and compiles it: the status.
  UlxError CompileStage(const std::string& text, int in_planes, int32_t padding, int out_planes) {
    if (compiled_ != nullptr) UlxDeleteCompiledGraph(compiled_);
    if (graph_ != nullptr) UlxDeleteGraph(graph_);
    compiled_ = nullptr;
    graph_ = nullptr;
    in_ = PlanesNode(ULX_TRANSFER_DRAM_INPUT, in_planes, padding);
    out_ = PlanesNode(ULX_TRANSFER_DRAM_OUTPUT, out_planes, 0);
    UlxNode* nodes[] = {in_, out_};
    const char* names[] = {"__a", "__b"};
    EXPECT_EQ(UlxOskelCreateGraph("g", text.c_str(), nodes, names, 2, &graph_), ULX_SUCCESS);
    return Compile({host_api_testing::IntOption(ULX_OPTION_USE_ASSEMBLER, 1)});
  }

  // Runs the compiled stage once over `in_values` (plane after plane): the output's values.
  std::vector<uint16_t> RunStage(const std::vector<uint16_t>& in_values, int out_planes) {
    UlxJob* job = nullptr;
    EXPECT_EQ(UlxCreateJob(compiled_, &job), ULX_SUCCESS);
    jobs_.push_back(job);
    UlxDeviceBufferHandle in_buffer = Buffer(in_values.size() * 2);
    void* address = nullptr;
    EXPECT_EQ(UlxLockDeviceBuffer(in_buffer, &address), ULX_SUCCESS);
    memcpy(address, in_values.data(), in_values.size() * 2);
    EXPECT_EQ(UlxUnlockDeviceBuffer(in_buffer), ULX_SUCCESS);
    std::vector<uint16_t> out_values(static_cast<size_t>(kGrid) * kGrid * out_planes);
    UlxDeviceBufferHandle out_buffer = Buffer(out_values.size() * 2);
    UlxFinalizeBufferInfo infos[] = {Info(in_, in_buffer), Info(out_, out_buffer)};
    EXPECT_EQ(UlxFinalizeBuffers(job, infos, 2), ULX_SUCCESS);
    EXPECT_EQ(UlxExecuteJob(job), ULX_SUCCESS);
    EXPECT_EQ(UlxLockDeviceBuffer(out_buffer, &address), ULX_SUCCESS);
    memcpy(out_values.data(), address, out_values.size() * 2);
    EXPECT_EQ(UlxUnlockDeviceBuffer(out_buffer), ULX_SUCCESS);
    return out_values;
  }

  UlxNode* in_ = nullptr;
  UlxNode* out_ = nullptr;
};

// A depthwise 3 x 3 layer over 64 planes, one of the detector's, with its constants. As one stage
// its program (about 7300 words) is longer than a processor's instruction memory and than a branch
// reaches, and graph compilation refuses it (the compile tests show the refusal on a shorter
// program; this one takes most of a minute to translate). In four stages of 16 channels, each
// compiled and run on its own, every output value equals the CPU kernel's over the 64 channels.
TEST_F(DepthwiseOnIpuTest, SixtyFourPlanesEqualTheCpuKernelInStagesThatFit) {
  constexpr int kDepth = 64;
  constexpr int kPart = 16;
  constexpr int kLayer = 4;  // a depthwise 64 layer of the detector
  const ocr::glyphon::KernletLayer& table = ocr::glyphon::RpnDetectorMiniArchitecture().layers[kLayer];
  ASSERT_EQ(table.kind, KernletLayer::kDepthwise3x3);
  ASSERT_EQ(table.input_depth, kDepth);
  ocr::glyphon::KernletRpnDetectorGraySpaceToDepthMiniQuantized network;
  const ocr::glyphon::KernletLayerQuantization& q = network.quantization()[kLayer];
  LayerConstants layer;
  layer.kind = KernletLayer::kDepthwise3x3;
  layer.input_depth = kDepth;
  layer.output_depth = kDepth;
  layer.weights_zero_point = q.weights_zero_point;
  layer.multiplier = q.multiplier;
  layer.shift = q.shift;
  std::mt19937 rng(64);
  layer.weights.resize(9 * kDepth);
  for (uint8_t& w : layer.weights) {
    w = static_cast<uint8_t>(std::clamp<int>(q.weights_zero_point + static_cast<int>(rng() % 81) - 40, 0, 255));
  }
  layer.bias.resize(kDepth);
  for (int32_t& b : layer.bias) b = static_cast<int32_t>(rng() % 16384) - 8192;
  const size_t positions = static_cast<size_t>(kGrid) * kGrid;
  std::vector<uint8_t> input(positions * kDepth);  // channels innermost, as the CPU keeps them
  for (uint8_t& v : input) v = static_cast<uint8_t>(rng());

  quantized_ops::QuantizedConvParams params;
  params.input_offset = -layer.input_zero_point;
  params.filter_offset = -layer.weights_zero_point;
  params.output_offset = layer.output_zero_point;
  params.output_multiplier = layer.multiplier;
  params.output_shift = layer.shift;
  params.output_activation_min = layer.output_min;
  params.output_activation_max = layer.output_max;
  std::vector<uint8_t> expected(input.size());
  const auto dims = quantized_ops::DenseDims(kDepth, kGrid, kGrid, 1);
  quantized_ops::DepthwiseConv(input.data(), dims, layer.weights.data(), quantized_ops::DenseDims(kDepth, 3, 3, 1),
                               layer.bias.data(), 1, 1, 1, params, expected.data(), dims);
  // Most results lie off the clamp limits, so the rescaling shows.
  const auto inside = std::count_if(expected.begin(), expected.end(), [](uint8_t v) { return v > 0 && v < 255; });
  EXPECT_GT(inside, static_cast<std::ptrdiff_t>(expected.size() / 10));

  int wrong = 0;
  for (int first = 0; first < kDepth; first += kPart) {
    SCOPED_TRACE("channels from " + std::to_string(first));
    StageSpec part;
    part.name = "part";
    for (int c = 0; c < kDepth; ++c) part.inputs.push_back({"__a", c % kPart});
    part.out_first = first;
    part.out_count = kPart;
    part.output = "__b";
    ASSERT_EQ(CompileStage(LayerStagePart(layer, part), kPart, layer.input_zero_point, kPart), ULX_SUCCESS);
    std::vector<uint16_t> in_values(positions * kPart);
    for (size_t p = 0; p < positions; ++p) {
      for (int k = 0; k < kPart; ++k) in_values[k * positions + p] = input[p * kDepth + first + k];
    }
    const std::vector<uint16_t> out = RunStage(in_values, kPart);
    for (size_t p = 0; p < positions; ++p) {
      for (int k = 0; k < kPart; ++k) {
        const uint16_t got = out[k * positions + p];
        const uint8_t want = expected[p * kDepth + first + k];
        if (got != want && ++wrong <= 8) {
          ADD_FAILURE() << "position " << p << " channel " << first + k << ": " << got << ", expected " << int{want};
        }
      }
    }
  }
  EXPECT_EQ(wrong, 0) << "of " << expected.size();
}

}  // namespace
}  // namespace ocr_ipu_model_gen
