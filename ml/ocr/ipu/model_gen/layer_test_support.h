// Test support of the tests that run the generator's stages on the simulated IPU: layers with
// random constants, the CPU kernels' output for them, and a fixture that compiles a pipeline text
// between DRAM inputs of planes and DRAM outputs of planes of the 16 x 16 grid and runs it.
#ifndef ML_OCR_IPU_MODEL_GEN_LAYER_TEST_SUPPORT_H_
#define ML_OCR_IPU_MODEL_GEN_LAYER_TEST_SUPPORT_H_

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "gemmlowp/public/gemmlowp.h"
#include "gtest/gtest.h"
#include "ipu/host_api/compiled_graph.h"
#include "ipu/host_api/pixel_job_test_fixture.h"
#include "ml/ocr/ipu/model_gen/layer_stages.h"
#include "ml/ocr/ipu/model_gen/lstm_stages.h"
#include "ml/ocr/ipu/model_gen/lstm_step.h"
#include "ml/ocr/ipu/model_gen/network_pipelines.h"
#include "ml/ocr/ipu/model_gen/softmax_stages.h"
#include "ml/quantized_ops/quantized_conv.h"
#include "ocr/glyphon/segmentation/kernlet_layers.h"
#include "ocr/glyphon/segmentation/kernlet_lstm_networks.h"
#include "ocr/glyphon/segmentation/kernlet_networks.h"
#include "ocr/glyphon/segmentation/kernlet_rpn_detectors.h"
#include "ocr/glyphon/segmentation/testing/kernlet_blobs.h"
#include "platform/ipu/ipu_driver_interface.h"
#include "platform/ipu/stencil_execution.h"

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

// Sets the biases of `layers` (a network on a grid of `width` x `height` positions) so that each
// channel's middle output over `input` (the first layer's input, channels innermost) is mid-range
// (the smallest bias whose middle output reaches 128), layer after layer, and gives the last
// layer's output. Random biases drown a network's input in the clamp limits after a layer or two:
// its output would then not show a fault in how the input is read.
inline std::vector<uint8_t> CentreBiases(std::vector<LayerConstants>* layers, std::vector<uint8_t> input, int width,
                                         int height) {
  for (LayerConstants& layer : *layers) {
    // One search for every channel at once: a channel's outputs depend on its own bias only.
    std::vector<int32_t> low(layer.output_depth, -(1 << 24));
    std::vector<int32_t> high(layer.output_depth, 1 << 24);
    while (low != high) {
      for (int k = 0; k < layer.output_depth; ++k) layer.bias[k] = low[k] + (high[k] - low[k]) / 2;
      const std::vector<uint8_t> out = CpuLayer(layer, input, width, height);
      for (int k = 0; k < layer.output_depth; ++k) {
        if (low[k] == high[k]) continue;
        std::vector<uint8_t> channel;
        for (size_t p = k; p < out.size(); p += layer.output_depth) channel.push_back(out[p]);
        std::nth_element(channel.begin(), channel.begin() + channel.size() / 2, channel.end());
        if (channel[channel.size() / 2] < 128) {
          low[k] = layer.bias[k] + 1;
        } else {
          high[k] = layer.bias[k];
        }
      }
    }
    layer.bias = low;
    input = CpuLayer(layer, input, width, height);
  }
  return input;
}

// The stages "first" and "second" of the 1 x 1 `layer` with its input channels where `inputs` says:
// the first adds the taps of input channels 0 to split - 1 and hands its sums to the second through
// "__p", the second adds the others' and writes the output channels to "__b".
inline std::string TwoPartChain(const LayerConstants& layer, const std::vector<ocr_ipu_model_gen::PlaneRef>& inputs,
                                int split) {
  ocr_ipu_model_gen::StageSpec first;
  first.name = "first";
  first.inputs = inputs;
  first.in_count = split;
  first.output = "__p";
  first.partial_out = true;
  ocr_ipu_model_gen::StageSpec second = first;
  second.name = "second";
  second.in_first = split;
  second.partial_in = "__p";
  second.output = "__b";
  second.partial_out = false;
  return ocr_ipu_model_gen::LayerStagePart(layer, first) + ocr_ipu_model_gen::LayerStagePart(layer, second);
}

// The share of `values` strictly between the clamp limits 0 and 255 (so that the rescaling shows).
inline double InsideShare(const std::vector<uint8_t>& values) {
  size_t inside = 0;
  for (uint8_t v : values) inside += v > 0 && v < 255;
  return values.empty() ? 0.0 : static_cast<double>(inside) / values.size();
}

// A grey image as it reaches the graph: byte pairs in 16-bit components, the low byte the left
// pixel (component i of a row is pixel 2 i | pixel 2 i + 1 << 8).
inline std::vector<uint16_t> BytePairs(const std::vector<uint8_t>& image) {
  std::vector<uint16_t> components(image.size() / 2);
  for (size_t i = 0; i < components.size(); ++i) {
    components[i] = static_cast<uint16_t>(image[2 * i] | image[2 * i + 1] << 8);
  }
  return components;
}

// A random blob of an LSTM recognizer (weights within `spread` of their zero points), given to the
// CPU network `network` (which must take it).
inline std::vector<uint8_t> LstmBlob(uint32_t seed, int spread, ocr::glyphon::KernletLstmNetwork* network) {
  const ocr::glyphon::KernletNetworkInfo* info = nullptr;
  for (const ocr::glyphon::KernletNetworkInfo& entry : ocr::glyphon::kKernletNetworks) {
    if (network->ModelName() == entry.model_name) info = &entry;
  }
  EXPECT_NE(info, nullptr) << network->ModelName();
  if (info == nullptr) return {};
  std::vector<uint8_t> blob = kernlet_testing::MakeRandomLstmBlob(*info, network->architecture(), seed, spread);
  ocr::glyphon::AlignedBlob owned = ocr::glyphon::AlignedAlloc(64, blob.size());  // the network takes it
  memcpy(owned.get(), blob.data(), blob.size());
  EXPECT_TRUE(network->SetExternalWeights(owned.release()));
  return blob;
}

class LayerRunTest : public host_api_testing::PixelJobTest {
 protected:
  static constexpr int kGrid = 16;  // the detector's grid
  static constexpr size_t kPositions = static_cast<size_t>(kGrid) * kGrid;

  // The device as the hardware has it: 8 stencil processors, 9 line-buffer pools, 16 DMA channels.
  void UseWholeDevice() {
    InitializeDevice(8, 9, 16);
    ASSERT_TRUE(platform::EnableStencilExecution(*ipu_));
  }

  // One DRAM input of a graph: `planes` planes of `width` x `height` 16-bit values (the grid unless
  // given) padded with `padding`, and its values (plane after plane, row after row).
  struct GraphInput {
    std::string name;
    int planes;
    int32_t padding;
    std::vector<uint16_t> values;
    int width = kGrid;
    int height = kGrid;
    // Components of a pixel (its innermost): a program reads component c of plane q as its plane
    // components q + c.
    int components = 1;
  };

  // The tensors an LSTM step reads and writes, by name: planes of the grid, plane after plane.
  using StepTensors = std::map<std::string, std::vector<uint16_t>>;
  // Runs one graph of LstmStepGraphs over `tensors`: its inputs made of their parts (a tensor the
  // graph reads must be there), its outputs written into their tensors (made as long as needed).
  // A graph of several sheets has buffers as tall, a tensor's plane sheet after sheet.
  // The graph input of one of a step graph's DRAM buffers over `sheets` sheets, with the buffer's
  // values (none for a buffer made of parts).
  static GraphInput StepGraphInput(const ocr_ipu_model_gen::LstmStepBuffer& buffer, int sheets = 1) {
    return {buffer.name, buffer.planes / buffer.components, buffer.padding, buffer.values, kGrid,
            kGrid * sheets * buffer.grids, buffer.components};
  }
  void RunStepGraph(const ocr_ipu_model_gen::LstmStepGraph& graph, StepTensors* tensors) {
    const size_t positions = kPositions * graph.sheets;
    const int height = kGrid * graph.sheets;
    std::vector<GraphInput> inputs;
    for (const ocr_ipu_model_gen::LstmStepBuffer& buffer : graph.inputs) {
      GraphInput in = StepGraphInput(buffer, graph.sheets);
      if (buffer.values.empty()) {
        for (const ocr_ipu_model_gen::TensorPlanes& part : buffer.parts) {
          const std::vector<uint16_t>& tensor = tensors->at(part.tensor);
          ASSERT_GE(tensor.size(), (part.first_plane + part.planes) * positions) << part.tensor;
          in.values.insert(in.values.end(), tensor.begin() + part.first_plane * positions,
                           tensor.begin() + (part.first_plane + part.planes) * positions);
        }
        in.values.resize(buffer.planes * positions, static_cast<uint16_t>(buffer.padding));
      }
      ASSERT_EQ(in.values.size(), buffer.planes * positions * buffer.grids) << buffer.name;
      inputs.push_back(in);
    }
    std::vector<GraphOutput> outputs;
    for (const ocr_ipu_model_gen::LstmStepBuffer& buffer : graph.outputs) {
      ASSERT_EQ(buffer.parts.size(), 1u) << buffer.name;
      ASSERT_EQ(buffer.parts[0].planes, buffer.planes) << buffer.name;
      outputs.push_back({buffer.name, buffer.planes, 16, kGrid, height});
    }
    // The graphs of one layer differ in their weights only (buffers of the graph): one compiled
    // graph serves them all.
    std::string key = graph.text;
    for (const GraphInput& in : inputs) {
      key += in.name + " " + std::to_string(in.planes) + " " + std::to_string(in.padding) + " " +
             std::to_string(in.height) + " " + std::to_string(in.components) + "\n";
    }
    for (const GraphOutput& out : outputs) {
      key += out.name + " " + std::to_string(out.planes) + " " + std::to_string(out.height) + "\n";
    }
    if (compiled_ == nullptr || compiled_ != step_graph_compiled_ || key != compiled_step_graph_) {
      compiled_step_graph_.clear();
      ASSERT_EQ(CompileGraph(graph.text, inputs, outputs), ULX_SUCCESS);
      ASSERT_NE(compiled_, nullptr);
      compiled_step_graph_ = key;
      step_graph_compiled_ = compiled_;
    }
    job_tables_.clear();
    for (const ocr_ipu_model_gen::LstmStepTable& table : graph.tables) job_tables_[table.name] = table.values;
    const std::vector<std::vector<uint16_t>> out = RunJob(inputs, outputs);
    for (size_t i = 0; i < outputs.size(); ++i) {
      ASSERT_EQ(out[i].size(), outputs[i].planes * positions) << outputs[i].name;
      const ocr_ipu_model_gen::TensorPlanes& part = graph.outputs[i].parts[0];
      std::vector<uint16_t>& tensor = (*tensors)[part.tensor];
      tensor.resize(std::max(tensor.size(), (part.first_plane + part.planes) * positions));
      std::copy(out[i].begin(), out[i].end(), tensor.begin() + part.first_plane * positions);
    }
  }
  // What RunStepGraph compiled last, and the graph it made.
  std::string compiled_step_graph_;
  const void* step_graph_compiled_ = nullptr;

  // One DRAM output of a graph: `planes` planes of `width` x `height` values (the grid unless given)
  // of `bits` (16 or 8) bits, each value `components` components (a pixel's innermost).
  struct GraphOutput {
    std::string name;
    int planes;
    int bits = 16;
    int width = kGrid;
    int height = kGrid;
    int components = 1;
  };

  // The graph's inputs of a tensor of `planes` planes (plane after plane in `values`): its
  // LoopedBuffers, each with its planes.
  static std::vector<GraphInput> Inputs(const std::string& name, int planes, int32_t padding,
                                        const std::vector<uint16_t>& values) {
    std::vector<GraphInput> inputs;
    int first = 0;
    for (const std::string& buffer : ocr_ipu_model_gen::LoopedBuffers(name, planes)) {
      const int count = std::min(ocr_ipu_model_gen::kLoopedBufferPlanes, planes - first);
      inputs.push_back({buffer, count, padding,
                        std::vector<uint16_t>(values.begin() + first * kPositions,
                                              values.begin() + (first + count) * kPositions)});
      first += count;
    }
    return inputs;
  }

  // `depth` random bytes per position of the grid (channels innermost, as the CPU keeps them).
  static std::vector<uint8_t> RandomInput(int depth, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> bytes(kPositions * depth);
    for (uint8_t& v : bytes) v = static_cast<uint8_t>(rng());
    return bytes;
  }

  // Bytes of `depth` channels per position of the grid (channels innermost) as planes, plane after
  // plane.
  static std::vector<uint16_t> Planes(const std::vector<uint8_t>& bytes, int depth) {
    std::vector<uint16_t> values(kPositions * depth);
    for (size_t p = 0; p < kPositions; ++p) {
      for (int k = 0; k < depth; ++k) values[k * kPositions + p] = bytes[p * depth + k];
    }
    return values;
  }

  // `depth` random bytes per position (channels innermost) into `bytes`; gives them as planes.
  static std::vector<uint16_t> RandomPlanes(int depth, uint32_t seed, std::vector<uint8_t>* bytes) {
    *bytes = RandomInput(depth, seed);
    return Planes(*bytes, depth);
  }

  // One layer of a chain of random layers: its kind, depths and the detector layer whose
  // quantisation constants it takes.
  struct ChainLayer {
    KernletLayer::Kind kind;
    int input_depth;
    int output_depth;
    int index;
  };
  // Random layers (layer i seeded seed + i, weights within 30 of their zero points) and a random
  // input of the first depth (seed + 100, as planes), the biases centred so that each layer's
  // output is mid-range (random ones drown the later layers in the clamp limits): `expected` is the
  // CPU kernels' output of the last layer.
  struct RandomChain {
    std::vector<LayerConstants> layers;
    std::vector<uint16_t> planes;
    std::vector<uint8_t> expected;
  };
  static RandomChain MakeRandomChain(const std::vector<ChainLayer>& spec, uint32_t seed) {
    RandomChain chain;
    for (size_t i = 0; i < spec.size(); ++i) {
      const ChainLayer& l = spec[i];
      chain.layers.push_back(
          RandomLayer(l.kind, l.input_depth, l.output_depth, l.index, 30, seed + static_cast<uint32_t>(i)));
    }
    std::vector<uint8_t> input;
    chain.planes = RandomPlanes(chain.layers.front().input_depth, seed + 100, &input);
    chain.expected = CentreBiases(&chain.layers, input, kGrid, kGrid);
    return chain;
  }

  // A DRAM transfer node of `planes` planes of `width` x `height` values of `type`, padded with
  // `padding`.
  UlxNode* PlanesNode(int32_t mode, int planes, int32_t padding, int width = kGrid, int height = kGrid,
                      UlxNumericType type = ULX_UINT16, int components = 1) {
    UlxTransferNodeInfo info = ImageTransferNodeInfo(mode, width, height, type);
    info.type.shape.dimensions = components == 1 ? 3 : 4;
    info.type.shape.dim[2] = UlxDimension{ULX_ACTUAL_SIZE, static_cast<uint64_t>(planes), 0};
    if (components != 1) info.type.shape.dim[3] = UlxDimension{ULX_ACTUAL_SIZE, static_cast<uint64_t>(components), 0};
    info.padding_method = 1;
    info.padding_value = padding;
    UlxNode* node = nullptr;
    EXPECT_EQ(UlxCreateTransferNode(&info, &node), ULX_SUCCESS);
    nodes_.push_back(node);
    return node;
  }

  // Makes the graph "g" of `text` between the inputs (their values not used) and the outputs and
  // compiles it: the status (a refusal is no failure here).
  UlxError CompileGraph(const std::string& text, const std::vector<GraphInput>& inputs,
                        const std::vector<GraphOutput>& outputs) {
    DeleteJobs();
    if (compiled_ != nullptr) UlxDeleteCompiledGraph(compiled_);
    if (graph_ != nullptr) UlxDeleteGraph(graph_);
    compiled_ = nullptr;
    graph_ = nullptr;
    graph_nodes_.clear();
    std::vector<const char*> names;
    for (const GraphInput& input : inputs) {
      graph_nodes_.push_back(
          PlanesNode(ULX_TRANSFER_DRAM_INPUT, input.planes, input.padding, input.width, input.height, ULX_UINT16,
                     input.components));
      names.push_back(input.name.c_str());
    }
    for (const GraphOutput& output : outputs) {
      graph_nodes_.push_back(PlanesNode(ULX_TRANSFER_DRAM_OUTPUT, output.planes, 0, output.width, output.height,
                                        output.bits == 8 ? ULX_UINT8 : ULX_UINT16, output.components));
      names.push_back(output.name.c_str());
    }
    in_ = graph_nodes_.front();
    out_ = graph_nodes_.back();
    EXPECT_EQ(UlxOskelCreateGraph("g", text.c_str(), graph_nodes_.data(), names.data(),
                                  static_cast<int32_t>(graph_nodes_.size()), &graph_),
              ULX_SUCCESS);
    const auto start = std::chrono::steady_clock::now();
    const UlxError status = Compile({host_api_testing::IntOption(ULX_OPTION_USE_ASSEMBLER, 1)});
    compile_seconds_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return status;
  }

  // One job of the graph CompileGraph made over the inputs' values: each output's values in the
  // outputs' order (all empty when the execution failed). `execute` receives the execution's status
  // (any status but success is a failure without it).
  std::vector<std::vector<uint16_t>> RunJob(const std::vector<GraphInput>& inputs,
                                            const std::vector<GraphOutput>& outputs, UlxError* execute = nullptr) {
    std::vector<std::vector<uint16_t>> values(outputs.size());
    UlxJob* job = nullptr;
    EXPECT_EQ(UlxCreateJob(compiled_, &job), ULX_SUCCESS);
    if (job == nullptr) return values;
    for (const auto& [name, entries] : job_tables_) {
      UlxShape shape{};
      shape.dimensions = 1;
      shape.dim[0] = UlxDimension{ULX_ACTUAL_SIZE, entries.size(), 0};
      const UlxParameterSetting setting{nullptr, name.c_str(), UlxParameterType{shape, ULX_UINT16}, entries.data()};
      EXPECT_EQ(UlxSetLateParameters(job, &setting, 1), ULX_SUCCESS) << name;
    }
    std::vector<UlxFinalizeBufferInfo> infos;
    void* address = nullptr;
    // The job's buffers, given back at its end (a network runs many jobs). Each has a guard before
    // and after what the job reads or writes; the job must leave an output's guards as they were
    // (an output written by a stage that runs over a larger region, the window of a consumer in
    // the same graph, leaves the line buffer with the rows of just the grid).
    constexpr int64_t kGuard = 4096;
    std::vector<UlxDeviceBufferHandle> buffers;
    auto buffer = [&](uint64_t size) {
      UlxDeviceBufferHandle handle = nullptr;
      EXPECT_EQ(UlxOskelCreateDeviceBufferSimple(size, 0, &handle), ULX_SUCCESS);
      buffers.push_back(handle);
      return handle;
    };
    for (size_t i = 0; i < inputs.size(); ++i) {
      UlxDeviceBufferHandle in = buffer(inputs[i].values.size() * 2 + 2 * kGuard);
      EXPECT_EQ(UlxLockDeviceBuffer(in, &address), ULX_SUCCESS);
      memcpy(static_cast<uint8_t*>(address) + kGuard, inputs[i].values.data(), inputs[i].values.size() * 2);
      EXPECT_EQ(UlxUnlockDeviceBuffer(in), ULX_SUCCESS);
      infos.push_back(Info(graph_nodes_[i], in, kGuard));
    }
    std::vector<UlxDeviceBufferHandle> out_buffers;
    for (size_t i = 0; i < outputs.size(); ++i) {
      const size_t bytes = static_cast<size_t>(outputs[i].width) * outputs[i].height * outputs[i].planes *
                           outputs[i].components * outputs[i].bits / 8;
      out_buffers.push_back(buffer(bytes + 2 * kGuard));
      EXPECT_EQ(UlxLockDeviceBuffer(out_buffers.back(), &address), ULX_SUCCESS);
      // No value left from before passes for a result (0xeeee is no byte).
      memset(address, 0xee, bytes + 2 * kGuard);
      EXPECT_EQ(UlxUnlockDeviceBuffer(out_buffers.back()), ULX_SUCCESS);
      infos.push_back(Info(graph_nodes_[inputs.size() + i], out_buffers.back(), kGuard));
    }
    EXPECT_EQ(UlxFinalizeBuffers(job, infos.data(), static_cast<int32_t>(infos.size())), ULX_SUCCESS);
    const auto start = std::chrono::steady_clock::now();
    ipu_->TakeRequests();
    const UlxError status = UlxExecuteJob(job);
    job_seconds_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The job's configuration waited for the processors of the jobs before it to be idle (the
    // job goes on after a failed wait, with the processors reset).
    for (const platform::SimulatedIpu::Request& request : ipu_->TakeRequests()) {
      EXPECT_FALSE(request.request == platform::ipu_driver::kWaitAllStpsIdle && request.error != 0)
          << "the wait for idle processors failed, error " << request.error;
    }
    if (execute != nullptr) {
      *execute = status;
    } else {
      EXPECT_EQ(status, ULX_SUCCESS);
    }
    UlxDeleteJob(job);
    for (size_t i = 0; i < outputs.size() && status == ULX_SUCCESS; ++i) {
      std::vector<uint16_t>& out = values[i];
      out.resize(static_cast<size_t>(outputs[i].width) * outputs[i].height * outputs[i].planes * outputs[i].components);
      EXPECT_EQ(UlxLockDeviceBuffer(out_buffers[i], &address), ULX_SUCCESS);
      const uint8_t* data = static_cast<const uint8_t*>(address) + kGuard;
      const size_t bytes = out.size() * outputs[i].bits / 8;
      EXPECT_EQ(std::count(data - kGuard, data, 0xee), kGuard) << outputs[i].name << ": written before its start";
      EXPECT_EQ(std::count(data + bytes, data + bytes + kGuard, 0xee), kGuard)
          << outputs[i].name << ": written past its end";
      if (outputs[i].bits == 8) {
        std::copy_n(data, out.size(), out.begin());
      } else {
        memcpy(out.data(), data, out.size() * 2);
      }
      EXPECT_EQ(UlxUnlockDeviceBuffer(out_buffers[i]), ULX_SUCCESS);
    }
    for (UlxDeviceBufferHandle handle : buffers) UlxDeleteDeviceBuffer(handle);
    return values;
  }

  // Compiles `text` between the inputs and the outputs (it must compile), runs it once and gives
  // each output's values (all empty when a step failed); `execute` as for RunJob.
  std::vector<std::vector<uint16_t>> RunGraph(const std::string& text, const std::vector<GraphInput>& inputs,
                                              const std::vector<GraphOutput>& outputs, UlxError* execute = nullptr) {
    EXPECT_EQ(CompileGraph(text, inputs, outputs), ULX_SUCCESS);
    if (compiled_ == nullptr) return std::vector<std::vector<uint16_t>>(outputs.size());
    return RunJob(inputs, outputs, execute);
  }

  // RunGraph with one output "__b" of `out_planes` planes.
  std::vector<uint16_t> RunGraph(const std::string& text, const std::vector<GraphInput>& inputs, int out_planes,
                                 UlxError* execute = nullptr) {
    return RunGraph(text, inputs, {{"__b", out_planes}}, execute)[0];
  }

  // RunGraph, and the size (instruction words of the largest compiled program) and the run (the
  // most steps of a processor that decoded a new program for the job) of the graph's programs.
  std::vector<std::vector<uint16_t>> RunMeasured(const std::string& text, const std::vector<GraphInput>& inputs,
                                                 const std::vector<GraphOutput>& outputs, uint32_t* words,
                                                 uint64_t* steps) {
    std::vector<uint32_t> decodes;
    for (uint32_t stp = 1; stp <= kProcessors; ++stp) decodes.push_back(ipu_->GetProcessorState(stp).decodes);
    std::vector<std::vector<uint16_t>> out = RunGraph(text, inputs, outputs);
    *words = 0;
    *steps = 0;
    if (compiled_ != nullptr) {
      for (const auto& [stp, binary] : compiled_->program_binaries) {
        *words = std::max(*words, static_cast<uint32_t>(binary.bytes.size() / kInstructionEntryBytes));
      }
    }
    for (uint32_t stp = 1; stp <= kProcessors; ++stp) {
      const platform::SimulatedIpu::ProcessorState state = ipu_->GetProcessorState(stp);
      if (state.decodes != decodes[stp - 1]) *steps = std::max(*steps, state.steps);
    }
    return out;
  }
  std::vector<uint16_t> RunMeasured(const std::string& text, const std::vector<GraphInput>& inputs, int out_planes,
                                    uint32_t* words, uint64_t* steps) {
    return RunMeasured(text, inputs, {{"__b", out_planes}}, words, steps)[0];
  }

  // RunGraph with one input "__a" of the grid.
  std::vector<uint16_t> RunStage(const std::string& text, int in_planes, int32_t padding,
                                 const std::vector<uint16_t>& in_values, int out_planes) {
    return RunGraph(text, {{"__a", in_planes, padding, in_values}}, out_planes);
  }

  // The graph of the layer's stage "layer" between a DRAM input "__a" and a DRAM output "__b",
  // compiled: the status.
  UlxError CompileLayer(const LayerConstants& layer) {
    return CompileGraph(ocr_ipu_model_gen::LayerStage(layer, "layer", "__a", "__b"),
                        {{"__a", layer.input_depth, layer.input_zero_point, {}}}, {{"__b", layer.output_depth}});
  }

  // Compiles the layer's stage, runs it once over `input` (channels innermost, as the CPU keeps
  // it) and gives its output in the same order (empty when it failed).
  std::vector<uint8_t> RunOnIpu(const LayerConstants& layer, const std::vector<uint8_t>& input) {
    const std::vector<uint16_t> out_values =
        RunStage(ocr_ipu_model_gen::LayerStage(layer, "layer", "__a", "__b"), layer.input_depth,
                 layer.input_zero_point, Planes(input, layer.input_depth), layer.output_depth);
    if (out_values.empty()) return {};
    return ChannelsInnermost(out_values, layer.output_depth);
  }

  // The graph's inputs `name` of the rows of `rows.size()` lines of `classes` values each, where
  // SoftmaxLogitBuffers puts them (`filler` past the last class).
  static std::vector<GraphInput> LineInputs(const std::string& name, int classes,
                                            const std::vector<std::vector<uint8_t>>& rows, uint16_t filler) {
    const int lines = static_cast<int>(rows.size());
    const int planes = ocr_ipu_model_gen::SoftmaxLogitPlanes(classes);
    const int per_buffer = ocr_ipu_model_gen::SoftmaxLinesPerLogitBuffer(classes);
    const std::vector<std::string> buffers = ocr_ipu_model_gen::SoftmaxLogitBuffers(name, classes, lines);
    std::vector<GraphInput> inputs;
    for (size_t k = 0; k < buffers.size(); ++k) {
      const int count = std::min<int>(per_buffer, lines - static_cast<int>(k) * per_buffer);
      inputs.push_back({buffers[k], count * planes, 0, std::vector<uint16_t>(count * planes * kPositions, filler)});
    }
    for (int j = 0; j < lines; ++j) {
      std::copy(rows[j].begin(), rows[j].end(),
                inputs[j / per_buffer].values.begin() + (j % per_buffer) * planes * kPositions);
    }
    return inputs;
  }

  // Values of `planes` planes of the grid (of `positions` values), plane after plane, as bytes with
  // the channels innermost; every value must be a byte.
  static std::vector<uint8_t> ChannelsInnermost(const std::vector<uint16_t>& values, int planes,
                                                size_t positions = kPositions) {
    std::vector<uint8_t> output(positions * planes);
    if (values.size() != output.size()) {
      ADD_FAILURE() << values.size() << " values, expected " << output.size();
      return {};
    }
    for (size_t p = 0; p < positions; ++p) {
      for (int c = 0; c < planes; ++c) {
        const uint16_t v = values[c * positions + p];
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

  // Compiles the graphs of a network's pipeline one after the other and runs each over every one of
  // `images` (grey images of the pipeline's input, bytes row after row), the DRAM buffers between
  // graphs kept on the host; gives the last layer's output for each image, channels innermost
  // (empty when a graph fails). One device runs every graph and job, as a server's device does.
  std::vector<std::vector<uint8_t>> RunNetwork(const ocr_ipu_model_gen::NetworkPipeline& pipeline,
                                               const std::vector<std::vector<uint8_t>>& images) {
    using ocr_ipu_model_gen::DramBuffer;
    const int grid_width = pipeline.grid_width;
    const int grid_height = pipeline.grid_height;
    std::vector<std::map<std::string, std::vector<uint16_t>>> dram(images.size());
    for (size_t n = 0; n < images.size(); ++n) {
      EXPECT_EQ(images[n].size(), 2u * pipeline.input_width * pipeline.input_height);
      dram[n][pipeline.input] = BytePairs(images[n]);
    }
    compile_seconds_ = 0;
    job_seconds_ = 0;
    UseWholeDevice();
    for (const ocr_ipu_model_gen::NetworkGraph& graph : pipeline.graphs) {
      std::vector<GraphOutput> graph_outputs;
      for (const DramBuffer& out : graph.outputs) {
        graph_outputs.push_back({out.name, out.planes, out.bits, grid_width, grid_height});
      }
      for (size_t n = 0; n < images.size(); ++n) {
        std::vector<GraphInput> graph_inputs;
        for (const DramBuffer& in : graph.inputs) {
          const std::vector<uint16_t>& source = dram[n][in.source];
          const int width = in.width > 0 ? in.width : grid_width;
          const int height = in.height > 0 ? in.height : grid_height;
          const size_t plane = static_cast<size_t>(width) * height;
          EXPECT_GE(source.size(), (in.first_plane + in.planes) * plane) << in.name << " reads what is not written";
          if (source.size() < (in.first_plane + in.planes) * plane) return {};
          graph_inputs.push_back({in.name, in.planes, in.padding,
                                  std::vector<uint16_t>(source.begin() + in.first_plane * plane,
                                                        source.begin() + (in.first_plane + in.planes) * plane),
                                  width, height});
        }
        if (n == 0) {
          EXPECT_EQ(CompileGraph(graph.text, graph_inputs, graph_outputs), ULX_SUCCESS);
          if (compiled_ == nullptr) return {};
        }
        std::vector<std::vector<uint16_t>> out = RunJob(graph_inputs, graph_outputs);
        for (size_t i = 0; i < out.size(); ++i) dram[n][graph_outputs[i].name] = std::move(out[i]);
      }
    }
    std::vector<std::vector<uint8_t>> outputs;
    for (size_t n = 0; n < images.size(); ++n) {
      std::vector<uint16_t> planes;
      for (const DramBuffer& part : pipeline.output_parts) {
        const std::vector<uint16_t>& values = dram[n][part.name];
        planes.insert(planes.end(), values.begin(), values.end());
      }
      outputs.push_back(ChannelsInnermost(planes, pipeline.output_planes,
                                          static_cast<size_t>(grid_width) * grid_height));
    }
    return outputs;
  }

  static constexpr uint32_t kProcessors = 8;
  static constexpr size_t kInstructionEntryBytes = 16;

  // Tables of the graph's programs (LUT buffers, not DRAM buffers) by name, which every job
  // receives as late parameters before it runs.
  std::map<std::string, std::vector<uint16_t>> job_tables_;
  std::vector<UlxNode*> graph_nodes_;  // of the last CompileGraph: inputs, then outputs
  // Of the graphs compiled and the jobs run since they were last set to 0: compilation, and
  // UlxExecuteJob.
  double compile_seconds_ = 0;
  double job_seconds_ = 0;
};

// `count` bytes drawn from low .. high.
inline std::vector<uint8_t> RandomRow(int count, int low, int high, std::mt19937* rng) {
  std::vector<uint8_t> row(count);
  for (uint8_t& q : row) q = static_cast<uint8_t>(low + static_cast<int>((*rng)() % (high - low + 1)));
  return row;
}

// The LSTM programs' DRAM layout (LstmLoopPack) of `steps` steps of kLstmLoopLines lines' tensors
// of `depth` bytes (step after step, line after line), the steps' planes one after the other.
inline std::vector<uint16_t> PackedSteps(const uint8_t* bytes, int steps, int depth) {
  std::vector<uint16_t> planes;
  const size_t step_bytes = static_cast<size_t>(ocr_ipu_model_gen::kLstmLoopLines) * depth;
  for (int t = 0; t < steps; ++t) {
    const std::vector<uint16_t> step =
        ocr_ipu_model_gen::LstmLoopPack(bytes + t * step_bytes, ocr_ipu_model_gen::kLstmLoopLines, depth);
    planes.insert(planes.end(), step.begin(), step.end());
  }
  return planes;
}

// The detector's input tensor: the 16 x 16 space-to-depth of a 256 x 256 grey image.
inline std::vector<uint8_t> DetectorSpaceToDepth(const std::vector<uint8_t>& image) {
  std::vector<uint8_t> tensor(image.size());
  ocr::glyphon::SpaceToDepth(image.data(), 16, 16, 16, 1, tensor.data());
  return tensor;
}

// A 256 x 256 grey image as the detector reads it (text-like lines and strokes moved by the seed).
using kernlet_testing::TextLikeImage;

// The layers of the detector network (its Mini architecture and quantisation) from the blob that
// kernlet_testing::MakeRandomBlob synthesises with `seed`; empty, with a test failure, when that
// blob does not pass the network's own check.
inline std::vector<ocr_ipu_model_gen::LayerConstants> SynthesisedDetectorLayers(uint32_t seed) {
  const ocr::glyphon::KernletArchitecture& arch = ocr::glyphon::RpnDetectorMiniArchitecture();
  const ocr::glyphon::KernletNetworkInfo& info =
      ocr::glyphon::kKernletNetworks[ocr::glyphon::kKernletRpnDetectorGraySpaceToDepthMiniQuantized];
  const std::vector<uint8_t> blob = kernlet_testing::MakeRandomBlob(info, arch, seed);
  if (!ocr::glyphon::CheckWeightsBlob(blob.data(), info)) {
    ADD_FAILURE() << "the synthesised blob of seed " << seed << " fails the network's check";
    return {};
  }
  ocr::glyphon::KernletRpnDetectorGraySpaceToDepthMiniQuantized network;
  return ocr_ipu_model_gen::NetworkFromPayload(arch, network.quantization(),
                                               blob.data() + ocr::glyphon::kWeightsHeaderBytes);
}

}  // namespace ocr_ipu_model_gen_testing

#endif  // ML_OCR_IPU_MODEL_GEN_LAYER_TEST_SUPPORT_H_
