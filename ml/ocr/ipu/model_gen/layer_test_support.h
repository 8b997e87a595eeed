// Test support of the tests that run the generator's stages on the simulated IPU: layers with
// random constants, the CPU kernels' output for them, and a fixture that compiles a pipeline text
// between DRAM inputs of planes and a DRAM output "__b" on the 16 x 16 grid and runs it once.
#ifndef ML_OCR_IPU_MODEL_GEN_LAYER_TEST_SUPPORT_H_
#define ML_OCR_IPU_MODEL_GEN_LAYER_TEST_SUPPORT_H_

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "gemmlowp/public/gemmlowp.h"
#include "gtest/gtest.h"
#include "ipu/host_api/pixel_job_test_fixture.h"
#include "ml/ocr/ipu/model_gen/ocr_ipu_model_gen.h"
#include "ml/quantized_ops/quantized_conv.h"
#include "ocr/glyphon/segmentation/kernlet_networks.h"
#include "ocr/glyphon/segmentation/kernlet_rpn_detectors.h"

namespace ocr_ipu_model_gen_testing {

using ocr::glyphon::KernletLayer;
using ocr_ipu_model_gen::LayerConstants;

// A layer of the given kind and depths with random weights (within `spread` of the zero point, or
// anywhere for 0) and biases from `seed`, and the quantisation constants of the CPU detector's layer
// `index`.
inline LayerConstants RandomLayer(KernletLayer::Kind kind, int input_depth, int output_depth, int index, int spread,
                                  uint32_t seed) {
  const ocr::glyphon::KernletArchitecture& arch = ocr::glyphon::RpnDetectorMiniArchitecture();
  ocr::glyphon::KernletRpnDetectorGraySpaceToDepthMiniQuantized network;
  const ocr::glyphon::KernletLayerQuantization& q = network.quantization()[index];
  LayerConstants layer;
  layer.kind = kind;
  layer.input_depth = input_depth;
  layer.output_depth = output_depth;
  layer.input_zero_point = index == 0 ? arch.first_input_zero_point : 0;
  layer.weights_zero_point = q.weights_zero_point;
  layer.multiplier = q.multiplier;
  layer.shift = q.shift;
  std::mt19937 rng(seed);
  layer.weights.resize(kind == KernletLayer::kDepthwise3x3 ? 9 * input_depth : input_depth * output_depth);
  for (uint8_t& w : layer.weights) {
    w = spread == 0 ? static_cast<uint8_t>(rng())
                    : static_cast<uint8_t>(std::clamp<int>(
                          q.weights_zero_point + static_cast<int>(rng() % (2 * spread + 1)) - spread, 0, 255));
  }
  layer.bias.resize(output_depth);
  for (int32_t& b : layer.bias) b = static_cast<int32_t>(rng() % 16384) - 8192;
  return layer;
}

// The CPU kernel's output of `layer` over one item of `width` x `height` positions (channels
// innermost), through the kernels the CPU networks call.
inline std::vector<uint8_t> CpuLayer(const LayerConstants& layer, const std::vector<uint8_t>& input, int width,
                                     int height) {
  quantized_ops::QuantizedConvParams params;
  params.input_offset = -layer.input_zero_point;
  params.filter_offset = -layer.weights_zero_point;
  params.output_offset = layer.output_zero_point;
  params.output_multiplier = layer.multiplier;
  params.output_shift = layer.shift;
  params.output_activation_min = layer.output_min;
  params.output_activation_max = layer.output_max;
  std::vector<uint8_t> output(static_cast<size_t>(layer.output_depth) * width * height);
  const auto in_dims = quantized_ops::DenseDims(layer.input_depth, width, height, 1);
  const auto out_dims = quantized_ops::DenseDims(layer.output_depth, width, height, 1);
  if (layer.kind == KernletLayer::kDepthwise3x3) {
    quantized_ops::DepthwiseConv(input.data(), in_dims, layer.weights.data(),
                                 quantized_ops::DenseDims(layer.input_depth, 3, 3, 1), layer.bias.data(), 1, 1, 1,
                                 params, output.data(), out_dims);
  } else {
    gemmlowp::GemmContext context;
    context.set_max_num_threads(1);
    quantized_ops::Conv1x1(input.data(), in_dims, layer.weights.data(),
                           quantized_ops::DenseDims(layer.input_depth, 1, 1, layer.output_depth), layer.bias.data(),
                           params, output.data(), out_dims, &context);
  }
  return output;
}

// The share of `values` strictly between the clamp limits 0 and 255 (so that the rescaling shows).
inline double InsideShare(const std::vector<uint8_t>& values) {
  size_t inside = 0;
  for (uint8_t v : values) inside += v > 0 && v < 255;
  return values.empty() ? 0.0 : static_cast<double>(inside) / values.size();
}

class LayerRunTest : public host_api_testing::PixelJobTest {
 protected:
  static constexpr int kGrid = 16;  // the detector's grid
  static constexpr size_t kPositions = static_cast<size_t>(kGrid) * kGrid;

  // One DRAM input of a graph: `planes` planes of the grid's 16-bit values padded with `padding`,
  // and its values (plane after plane, row after row).
  struct GraphInput {
    std::string name;
    int planes;
    int32_t padding;
    std::vector<uint16_t> values;
  };

  // `depth` random bytes per position (channels innermost, as the CPU keeps them) into `bytes`;
  // gives them as planes.
  static std::vector<uint16_t> RandomPlanes(int depth, uint32_t seed, std::vector<uint8_t>* bytes) {
    std::mt19937 rng(seed);
    bytes->resize(kPositions * depth);
    for (uint8_t& v : *bytes) v = static_cast<uint8_t>(rng());
    std::vector<uint16_t> values(bytes->size());
    for (size_t p = 0; p < kPositions; ++p) {
      for (int k = 0; k < depth; ++k) values[k * kPositions + p] = (*bytes)[p * depth + k];
    }
    return values;
  }

  // A DRAM transfer node of `planes` planes of the grid's 16-bit values, padded with `padding`.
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

  // One DRAM output of a graph: `planes` planes of the grid's 16-bit values.
  struct GraphOutput {
    std::string name;
    int planes;
  };

  // Compiles `text` between the inputs and the outputs, runs it once and gives each output's values
  // (all empty when a step failed); `execute` receives the execution's status (any status but
  // success is a failure without it).
  std::vector<std::vector<uint16_t>> RunGraph(const std::string& text, const std::vector<GraphInput>& inputs,
                                              const std::vector<GraphOutput>& outputs, UlxError* execute = nullptr) {
    if (compiled_ != nullptr) UlxDeleteCompiledGraph(compiled_);
    if (graph_ != nullptr) UlxDeleteGraph(graph_);
    compiled_ = nullptr;
    graph_ = nullptr;
    const std::vector<std::vector<uint16_t>> failed(outputs.size());
    std::vector<UlxNode*> nodes;
    std::vector<const char*> names;
    for (const GraphInput& input : inputs) {
      nodes.push_back(PlanesNode(ULX_TRANSFER_DRAM_INPUT, input.planes, input.padding));
      names.push_back(input.name.c_str());
    }
    for (const GraphOutput& output : outputs) {
      nodes.push_back(PlanesNode(ULX_TRANSFER_DRAM_OUTPUT, output.planes, 0));
      names.push_back(output.name.c_str());
    }
    out_ = nodes.back();
    EXPECT_EQ(UlxOskelCreateGraph("g", text.c_str(), nodes.data(), names.data(), static_cast<int32_t>(nodes.size()),
                                  &graph_),
              ULX_SUCCESS);
    EXPECT_EQ(Compile({host_api_testing::IntOption(ULX_OPTION_USE_ASSEMBLER, 1)}), ULX_SUCCESS);
    if (compiled_ == nullptr) return failed;
    UlxJob* job = nullptr;
    EXPECT_EQ(UlxCreateJob(compiled_, &job), ULX_SUCCESS);
    jobs_.push_back(job);
    std::vector<UlxFinalizeBufferInfo> infos;
    void* address = nullptr;
    for (size_t i = 0; i < inputs.size(); ++i) {
      UlxDeviceBufferHandle in = Buffer(inputs[i].values.size() * 2);
      EXPECT_EQ(UlxLockDeviceBuffer(in, &address), ULX_SUCCESS);
      memcpy(address, inputs[i].values.data(), inputs[i].values.size() * 2);
      EXPECT_EQ(UlxUnlockDeviceBuffer(in), ULX_SUCCESS);
      infos.push_back(Info(nodes[i], in));
    }
    // The outputs start out holding a value no stage writes.
    std::vector<std::vector<uint16_t>> values;
    std::vector<UlxDeviceBufferHandle> buffers;
    for (size_t i = 0; i < outputs.size(); ++i) {
      values.emplace_back(kPositions * outputs[i].planes, 0xdead);
      buffers.push_back(Buffer(values.back().size() * 2));
      EXPECT_EQ(UlxLockDeviceBuffer(buffers.back(), &address), ULX_SUCCESS);
      memcpy(address, values.back().data(), values.back().size() * 2);
      EXPECT_EQ(UlxUnlockDeviceBuffer(buffers.back()), ULX_SUCCESS);
      infos.push_back(Info(nodes[inputs.size() + i], buffers.back()));
    }
    EXPECT_EQ(UlxFinalizeBuffers(job, infos.data(), static_cast<int32_t>(infos.size())), ULX_SUCCESS);
    const UlxError status = UlxExecuteJob(job);
    if (execute != nullptr) {
      *execute = status;
    } else {
      EXPECT_EQ(status, ULX_SUCCESS);
    }
    if (status != ULX_SUCCESS) return failed;
    for (size_t i = 0; i < outputs.size(); ++i) {
      EXPECT_EQ(UlxLockDeviceBuffer(buffers[i], &address), ULX_SUCCESS);
      memcpy(values[i].data(), address, values[i].size() * 2);
      EXPECT_EQ(UlxUnlockDeviceBuffer(buffers[i]), ULX_SUCCESS);
    }
    return values;
  }

  // RunGraph with one output "__b" of `out_planes` planes.
  std::vector<uint16_t> RunGraph(const std::string& text, const std::vector<GraphInput>& inputs, int out_planes,
                                 UlxError* execute = nullptr) {
    return RunGraph(text, inputs, {{"__b", out_planes}}, execute)[0];
  }

  // Values of `planes` planes of the grid, plane after plane, as bytes with the channels innermost;
  // every value must be a byte.
  static std::vector<uint8_t> ChannelsInnermost(const std::vector<uint16_t>& values, int planes) {
    std::vector<uint8_t> output(kPositions * planes);
    if (values.size() != output.size()) {
      ADD_FAILURE() << values.size() << " values, expected " << output.size();
      return {};
    }
    for (size_t p = 0; p < kPositions; ++p) {
      for (int c = 0; c < planes; ++c) {
        const uint16_t v = values[c * kPositions + p];
        EXPECT_LE(v, 255) << "position " << p << " channel " << c;
        output[p * planes + c] = static_cast<uint8_t>(v);
      }
    }
    return output;
  }

  // Counts and reports the bytes that differ (the first few of them).
  static int Mismatches(const std::vector<uint8_t>& expected, const std::vector<uint8_t>& got, int channels) {
    EXPECT_EQ(got.size(), expected.size());
    if (got.size() != expected.size()) return -1;
    int wrong = 0;
    for (size_t i = 0; i < expected.size(); ++i) {
      if (got[i] != expected[i] && ++wrong <= 8) {
        ADD_FAILURE() << "position " << i / channels << " channel " << i % channels << ": " << int{got[i]}
                      << ", expected " << int{expected[i]};
      }
    }
    return wrong;
  }
};

}  // namespace ocr_ipu_model_gen_testing

#endif  // ML_OCR_IPU_MODEL_GEN_LAYER_TEST_SUPPORT_H_
