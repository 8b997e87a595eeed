// The generator's stages against the CPU kernels: the rescaling sequence over the whole accumulator
// range, and one-layer models compiled by the real compiler and run on the simulated IPU with its
// stencil processors executing the programs, every output value compared with the CPU kernel's.
#include "ml/ocr/ipu/model_gen/layer_stages.h"
#include "ml/ocr/ipu/model_gen/network_pipelines.h"
#include "ml/ocr/ipu/model_gen/staged_arithmetic.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/testing/sanitizers.h"
#include "gemmlowp/public/gemmlowp.h"
#include "gtest/gtest.h"
#include "ipu/host_api/side_by_side_compile.h"
#include "ml/ocr/ipu/model_gen/layer_test_support.h"
#include "ml/quantized_ops/quantized_conv.h"
#include "ocr/glyphon/segmentation/kernlet_layers.h"
#include "ocr/glyphon/segmentation/kernlet_networks.h"
#include "ocr/glyphon/segmentation/kernlet_rpn_detectors.h"
#include "ocr/glyphon/segmentation/testing/kernlet_blobs.h"

namespace ocr_ipu_model_gen {
namespace {

using ocr::glyphon::KernletLayer;
using ocr_ipu_model_gen_testing::BytePairs;
using ocr_ipu_model_gen_testing::CentreBiases;
using ocr_ipu_model_gen_testing::CpuLayer;
using ocr_ipu_model_gen_testing::InsideShare;
using ocr_ipu_model_gen_testing::RandomLayer;
using ocr_ipu_model_gen_testing::TwoPartChain;

TEST(StagedRescaleTest, EqualsTheCpuRescalingOverTheAccumulatorRange) {
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
  const std::vector<int32_t> edges = {0,       1,       -1,     32767,  32768,      -32768,   -32769, 65535,
                                      65536,   -65536,  kMax,   kMin + 1, kMax - 1, 1 << 30,  -(1 << 30),
                                      0x12345678, -0x12345678};
  const std::vector<int32_t> multipliers = {1 << 30, kMax, 1216053848, 2059898575, 1408931543, 1 << 15,
                                            (1 << 15) - 1, 0, 1, 1073774591};
  std::mt19937 rng(7);
  std::vector<int32_t> accs = edges;
  for (int i = 0; i < 20000; ++i) {
    accs.push_back(static_cast<int32_t>(rng()));
    accs.push_back(static_cast<int32_t>(rng() % 600000) - 300000);
  }
  std::vector<int32_t> ms = multipliers;
  for (int i = 0; i < 20; ++i) ms.push_back(static_cast<int32_t>((1u << 30) + rng() % (1u << 30)));
  for (int32_t m : ms) {
    // A negative shift is a left shift (saturating the accumulator to 32 bits).
    for (int shift : {-31, -4, -2, -1, 0, 1, 5, 6, 8, 15, 31}) {
      for (int32_t acc : accs) {
        if (acc == kMin) continue;  // no CPU accumulator reaches it
        ASSERT_EQ(StagedRescale(acc, m, std::max(shift, 0), std::max(-shift, 0)),
                  quantized_ops::MultiplyByQuantizedMultiplier(acc, m, shift))
            << "acc " << acc << " multiplier " << m << " shift " << shift;
      }
    }
  }
}

TEST(CheckLayerTest, RefusesWhatTheStageCannotCompute) {
  LayerConstants good;
  good.kind = KernletLayer::kConv1x1;
  good.input_depth = 2;
  good.output_depth = 3;
  good.weights.assign(6, 1);
  good.bias.assign(3, 0);
  good.multiplier = 1 << 30;
  EXPECT_EQ(CheckLayer(good), "");
  struct Case {
    const char* name;
    void (*change)(LayerConstants*);
    const char* error;
  };
  const Case cases[] = {
      {"depthwise changes depth", [](LayerConstants* l) { l->kind = KernletLayer::kDepthwise3x3; },
       "a depthwise layer keeps its depth"},
      {"short weights", [](LayerConstants* l) { l->weights.pop_back(); }, "weights: 5, expected 6"},
      {"negative shift", [](LayerConstants* l) { l->shift = -1; }, "shift outside 0..31"},
      {"left and right shift",
       [](LayerConstants* l) {
         l->shift = 1;
         l->left_shift = 2;
       },
       "both a left and a right shift"},
      {"clamp past int16", [](LayerConstants* l) { l->output_max = 32768; }, "clamp range outside -32768..32767"},
      {"zero point", [](LayerConstants* l) { l->input_zero_point = 256; }, "input zero point outside 0..255"},
      {"bias", [](LayerConstants* l) { l->bias[1] = std::numeric_limits<int32_t>::max(); },
       "a bias leaves no room for its sums"},
  };
  for (const Case& c : cases) {
    LayerConstants layer = good;
    c.change(&layer);
    EXPECT_EQ(CheckLayer(layer), c.error) << c.name;
  }
}

// Every layer of the CPU detector, read from a synthesised blob: depths, zero points and constants
// from the tables, bias and weights from the payload at the table's offsets; each can be generated.
TEST(LayerFromPayloadTest, ReadsEveryLayerOfTheDetector) {
  const ocr::glyphon::KernletArchitecture& arch = ocr::glyphon::RpnDetectorMiniArchitecture();
  ocr::glyphon::KernletRpnDetectorGraySpaceToDepthMiniQuantized network;
  const ocr::glyphon::KernletNetworkInfo& info =
      ocr::glyphon::kKernletNetworks[ocr::glyphon::kKernletRpnDetectorGraySpaceToDepthMiniQuantized];
  const std::vector<uint8_t> blob = kernlet_testing::MakeRandomBlob(info, arch, 10001);
  ASSERT_TRUE(ocr::glyphon::CheckWeightsBlob(blob.data(), info));
  const uint8_t* payload = blob.data() + ocr::glyphon::kWeightsHeaderBytes;
  for (int i = 0; i < arch.num_layers; ++i) {
    SCOPED_TRACE(i);
    const ocr::glyphon::KernletLayer& table = arch.layers[i];
    const LayerConstants layer = LayerFromPayload(arch, network.quantization(), i, payload);
    EXPECT_EQ(layer.kind, table.kind);
    EXPECT_EQ(layer.input_depth, table.input_depth);
    EXPECT_EQ(layer.output_depth, table.output_depth);
    EXPECT_EQ(layer.input_zero_point, i == 0 ? 128 : 0);
    EXPECT_EQ(layer.weights_zero_point, network.quantization()[i].weights_zero_point);
    EXPECT_EQ(layer.multiplier, network.quantization()[i].multiplier);
    EXPECT_EQ(layer.shift, network.quantization()[i].shift);
    ASSERT_EQ(layer.bias.size(), static_cast<size_t>(table.output_depth));
    int32_t last_bias;
    memcpy(&last_bias, payload + table.bias_at + 4 * (table.output_depth - 1), 4);
    EXPECT_EQ(layer.bias.back(), last_bias);
    const size_t weights = table.kind == KernletLayer::kDepthwise3x3 ? 9 * table.input_depth
                                                                     : table.input_depth * table.output_depth;
    EXPECT_EQ(layer.weights, std::vector<uint8_t>(payload + table.weights_at, payload + table.weights_at + weights));
    EXPECT_EQ(CheckLayer(layer), "");
  }
  // The last layer's tensors open the payload; layer 1's bias follows at 512.
  EXPECT_EQ(arch.layers[arch.num_layers - 1].bias_at, 0);
  EXPECT_EQ(arch.layers[0].bias_at, 512);
}

// The detector's layers from a synthesised blob.
std::vector<LayerConstants> DetectorLayers(const std::vector<uint8_t>& blob) {
  ocr::glyphon::KernletRpnDetectorGraySpaceToDepthMiniQuantized network;
  return NetworkFromPayload(ocr::glyphon::RpnDetectorMiniArchitecture(), network.quantization(),
                            blob.data() + ocr::glyphon::kWeightsHeaderBytes);
}

// The whole detector built within several sets of limits: every stage reads at most the planes
// allowed, does at most the multiply-adds allowed, every buffer of a graph is read by one stage and
// written by one (but the image, which every first-layer stage of a graph reads), every graph keeps
// to its stage and DRAM counts, every DRAM view lies within a tensor an earlier graph wrote and is
// read with the right padding, and the image is one input of each graph that reads it, read by its
// 16 x 16 space-to-depth.
TEST(BuildNetworkPipelineTest, KeepsEveryGraphWithinTheLimits) {
  const ocr::glyphon::KernletArchitecture& arch = ocr::glyphon::RpnDetectorMiniArchitecture();
  const ocr::glyphon::KernletNetworkInfo& info =
      ocr::glyphon::kKernletNetworks[ocr::glyphon::kKernletRpnDetectorGraySpaceToDepthMiniQuantized];
  const std::vector<LayerConstants> layers = DetectorLayers(kernlet_testing::MakeRandomBlob(info, arch, 10001));
  struct Case {
    const char* name;
    StageLimits limits;
  };
  StageLimits shared;
  shared.one_reader_per_buffer = false;
  StageLimits wide;
  wide.max_depthwise_channels = 64;
  wide.max_masked_depthwise_channels = 32;
  wide.max_planes_read = 256;
  wide.max_multiply_adds = 4096;
  wide.max_stages_per_graph = 16;
  wide.max_dram_buffers_per_graph = 40;
  StageLimits narrow;
  narrow.max_depthwise_channels = 5;
  narrow.max_masked_depthwise_channels = 3;
  narrow.max_planes_read = 23;
  narrow.max_multiply_adds = 100;
  narrow.max_stages_per_graph = 3;
  narrow.max_dram_buffers_per_graph = 9;
  const Case cases[] = {{"today's", StageLimits()}, {"shared buffers", shared}, {"wide", wide}, {"narrow", narrow}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const NetworkPipeline pipeline = BuildNetworkPipeline(layers, 16, 16, c.limits, 8);
    ASSERT_EQ(pipeline.error, "");
    EXPECT_EQ(pipeline.input, kNetworkInputBuffer);
    EXPECT_EQ(pipeline.input_block, 16);
    EXPECT_EQ(pipeline.input_width, 128);  // 256 bytes a row in byte pairs
    EXPECT_EQ(pipeline.input_height, 256);
    EXPECT_EQ(pipeline.input_padding, 0x8080);
    EXPECT_EQ(pipeline.output_planes, 7);
    // Planes of each DRAM tensor written so far.
    std::map<std::string, int> dram = {{kNetworkInputBuffer, 1}};
    int stages = 0;
    int image_readers = 0;
    for (const NetworkGraph& graph : pipeline.graphs) {
      EXPECT_LE(graph.stages, c.limits.max_stages_per_graph);
      EXPECT_LE(static_cast<int>(graph.inputs.size() + graph.outputs.size()), c.limits.max_dram_buffers_per_graph);
      std::map<std::string, int> readers;
      std::map<std::string, int> writers;
      int stage_planes = 0;
      int stage_mads = 0;
      std::string stage;
      auto end_stage = [&]() {
        if (stage.empty()) return;
        EXPECT_LE(stage_planes, c.limits.max_planes_read) << stage;
        if (stage.find('g') != std::string::npos) {
          EXPECT_LE(stage_mads, c.limits.max_multiply_adds) << stage;
        }
        ++stages;
      };
      std::istringstream lines(graph.text);
      std::string line;
      while (std::getline(lines, line)) {
        if (line[0] == '[') {
          end_stage();
          stage = line;
          stage_planes = 0;
          stage_mads = 0;
        } else if (line.rfind(".buffer ", 0) == 0) {
          std::istringstream fields(line.substr(8));
          std::string name;
          std::string kind;
          fields >> name >> kind;
          const size_t planes_at = line.find("][", line.find("][") + 2) + 2;
          const int planes = std::stoi(line.substr(line.find("..", planes_at) + 2)) + 1;
          if (kind.rfind("IN", 0) == 0) {
            ++readers[name];
            stage_planes += planes;
            if (name == kNetworkInputBuffer) {
              ++image_readers;
              EXPECT_NE(line.find(".b16 8/1:16/1 "), std::string::npos) << line;
            }
          } else {
            ++writers[name];
          }
        } else if (line.rfind("mad.b32.s", 0) == 0) {
          ++stage_mads;
        }
      }
      end_stage();
      for (const auto& entry : readers) {
        EXPECT_TRUE(entry.second == 1 || !c.limits.one_reader_per_buffer || entry.first == kNetworkInputBuffer)
            << entry.first << " read by " << entry.second;
      }
      for (const auto& entry : writers) EXPECT_EQ(entry.second, 1) << entry.first;
      std::map<std::string, int> inputs;
      for (const DramBuffer& in : graph.inputs) {
        EXPECT_EQ(++inputs[in.name], 1) << in.name << ": twice among the graph's inputs";
        EXPECT_EQ(readers.count(in.name), 1u) << in.name << " is read by no stage";
        EXPECT_EQ(writers.count(in.name), 0u) << in.name;
        ASSERT_EQ(dram.count(in.source), 1u) << in.name << " reads " << in.source << ", not written before";
        EXPECT_LE(in.first_plane + in.planes, dram[in.source]) << in.name;
        const bool image = in.source == kNetworkInputBuffer;
        EXPECT_EQ(in.name == kNetworkInputBuffer, image) << in.name;
        EXPECT_EQ(in.padding, image ? 0x8080 : 0) << in.name;
        EXPECT_EQ(in.width, image ? 128 : 0) << in.name;
        EXPECT_EQ(in.height, image ? 256 : 0) << in.name;
      }
      EXPECT_EQ(readers.count(kNetworkInputBuffer), inputs.count(kNetworkInputBuffer));
      for (const DramBuffer& out : graph.outputs) {
        EXPECT_EQ(writers.count(out.name), 1u) << out.name;
        EXPECT_EQ(readers.count(out.name), 0u) << out.name;
        dram[out.name] = out.planes;
      }
    }
    EXPECT_EQ(stages, pipeline.stages);
    // Every stage of the first layer reads the image, and nothing else does.
    const int width = std::min(c.limits.max_depthwise_channels, c.limits.max_planes_read);
    EXPECT_EQ(image_readers, (256 + width - 1) / width);
    EXPECT_EQ(dram[kNetworkOutputBuffer], 7);
  }
}

// Layers the builder cannot make a pipeline of are refused with the reason.
TEST(BuildNetworkPipelineTest, RefusesWhatItCannotBuild) {
  const ocr::glyphon::KernletArchitecture& arch = ocr::glyphon::RpnDetectorMiniArchitecture();
  const ocr::glyphon::KernletNetworkInfo& info =
      ocr::glyphon::kKernletNetworks[ocr::glyphon::kKernletRpnDetectorGraySpaceToDepthMiniQuantized];
  const std::vector<LayerConstants> layers = DetectorLayers(kernlet_testing::MakeRandomBlob(info, arch, 3));
  struct Case {
    const char* name;
    void (*change)(std::vector<LayerConstants>*, StageLimits*);
    const char* error;
  };
  const Case cases[] = {
      {"depths do not chain", [](std::vector<LayerConstants>* l, StageLimits*) { l->erase(l->begin() + 1); },
       "layer 2: input depth 128, the layer before gives 256"},
      {"a first layer that takes no space-to-depth",
       [](std::vector<LayerConstants>* l, StageLimits*) { l->erase(l->begin(), l->begin() + 2); },
       "layer 1: input depth 128 is not the space-to-depth of an image (the square of an even block)"},
      {"a broken layer", [](std::vector<LayerConstants>* l, StageLimits*) { (*l)[4].shift = 40; },
       "layer 5: shift outside 0..31"},
      {"a 1 x 1 layer's sums leave no room", [](std::vector<LayerConstants>*, StageLimits* s) { s->max_planes_read = 2; },
       "the limits leave no room for layer 2"},
      {"the last layer's sums too many for one stage", [](std::vector<LayerConstants>*, StageLimits* s) {
         s->max_planes_read = 14; },
       ""},  // built: the last layer's groups write parts of the output
      {"a channel with every weight at its zero point",
       [](std::vector<LayerConstants>* l, StageLimits*) {
         for (int tap = 0; tap < 9; ++tap) (*l)[0].weights[tap * 256 + 3] = static_cast<uint8_t>((*l)[0].weights_zero_point);
       },
       ""},  // built: the channel is its bias alone
      {"a 1 x 1 part with every weight at its zero point",
       [](std::vector<LayerConstants>* l, StageLimits*) {
         LayerConstants& last = l->back();
         std::fill(last.weights.begin(), last.weights.end(), static_cast<uint8_t>(last.weights_zero_point));
       },
       ""},  // built: the part reads its first input channel, its sums are the biases
      {"a stage alone with too many DRAM buffers", [](std::vector<LayerConstants>*, StageLimits* s) {
         s->max_dram_buffers_per_graph = 2; },
       "stage l2g0p0 alone exceeds a graph's limits"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<LayerConstants> changed = layers;
    StageLimits limits;
    c.change(&changed, &limits);
    EXPECT_EQ(BuildNetworkPipeline(changed, 16, 16, limits).error, c.error);
  }
}

// The layer stages on the device; a network's graphs are compiled side by side on host threads
// before its jobs run, one graph after the other, on the device.
class LayerStageOnIpuTest : public ocr_ipu_model_gen_testing::LayerRunTest {
 protected:
  void TearDown() override {
    DeleteNetworkGraphs();
    LayerRunTest::TearDown();
  }

  // RunNetwork's outputs, the graphs compiled side by side (compile_seconds_ is the compile's wall
  // time).
  std::vector<std::vector<uint8_t>> RunNetworkSideBySide(const NetworkPipeline& pipeline,
                                                         const std::vector<std::vector<uint8_t>>& images) {
    using ocr_ipu_model_gen::DramBuffer;
    auto width = [&pipeline](const DramBuffer& b) { return b.width > 0 ? b.width : pipeline.grid_width; };
    auto height = [&pipeline](const DramBuffer& b) { return b.height > 0 ? b.height : pipeline.grid_height; };
    DeleteNetworkGraphs();
    UseWholeDevice();
    std::vector<std::vector<UlxNode*>> nodes;
    for (const ocr_ipu_model_gen::NetworkGraph& graph : pipeline.graphs) {
      nodes.emplace_back();
      std::vector<const char*> names;
      for (const DramBuffer& in : graph.inputs) {
        nodes.back().push_back(PlanesNode(ULX_TRANSFER_DRAM_INPUT, in.planes, in.padding, width(in), height(in)));
        names.push_back(in.name.c_str());
      }
      for (const DramBuffer& out : graph.outputs) {
        nodes.back().push_back(PlanesNode(ULX_TRANSFER_DRAM_OUTPUT, out.planes, 0, pipeline.grid_width,
                                          pipeline.grid_height, out.bits == 8 ? ULX_UINT8 : ULX_UINT16));
        names.push_back(out.name.c_str());
      }
      network_graphs_.push_back(nullptr);
      EXPECT_EQ(UlxOskelCreateGraph("g", graph.text.c_str(), nodes.back().data(), names.data(),
                                    static_cast<int32_t>(names.size()), &network_graphs_.back()),
                ULX_SUCCESS);
    }
    const auto start = std::chrono::steady_clock::now();
    const std::vector<UlxError> statuses =
        host_api_testing::SideBySideCompiler(*ipu_, kIpuPath, 8, 9, 16)
            .Compile(network_graphs_, {host_api_testing::IntOption(ULX_OPTION_USE_ASSEMBLER, 1)}, device_.get(),
                     &network_compiled_);
    compile_seconds_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    job_seconds_ = 0;
    bool compiled = true;
    for (size_t g = 0; g < statuses.size(); ++g) {
      EXPECT_EQ(statuses[g], ULX_SUCCESS) << "graph " << g;
      compiled = compiled && statuses[g] == ULX_SUCCESS;
    }
    if (!compiled) return {};
    // The tensors each image's graphs write, by name; the image goes in as byte pairs.
    std::vector<std::map<std::string, std::vector<uint16_t>>> tensors;
    for (const std::vector<uint8_t>& image : images) tensors.push_back({{pipeline.input, BytePairs(image)}});
    for (size_t g = 0; g < pipeline.graphs.size(); ++g) {
      compiled_ = network_compiled_[g];
      graph_nodes_ = nodes[g];
      std::vector<GraphOutput> outputs;
      for (const DramBuffer& out : pipeline.graphs[g].outputs) {
        outputs.push_back({out.name, out.planes, out.bits, pipeline.grid_width, pipeline.grid_height});
      }
      for (std::map<std::string, std::vector<uint16_t>>& written : tensors) {
        std::vector<GraphInput> inputs;
        for (const DramBuffer& in : pipeline.graphs[g].inputs) {
          const std::vector<uint16_t>& source = written[in.source];
          const size_t plane = static_cast<size_t>(width(in)) * height(in);
          const size_t first = in.first_plane * plane, end = (in.first_plane + in.planes) * plane;
          EXPECT_GE(source.size(), end) << in.name << " reads what is not written";
          if (source.size() < end) return {};
          inputs.push_back({in.name, in.planes, in.padding,
                            std::vector<uint16_t>(source.begin() + first, source.begin() + end), width(in), height(in)});
        }
        std::vector<std::vector<uint16_t>> values = RunJob(inputs, outputs);
        for (size_t i = 0; i < values.size(); ++i) written[outputs[i].name] = std::move(values[i]);
      }
      // Its jobs have run: the graph goes.
      compiled_ = nullptr;
      UlxDeleteCompiledGraph(network_compiled_[g]);
      UlxDeleteGraph(network_graphs_[g]);
      network_compiled_[g] = nullptr;
      network_graphs_[g] = nullptr;
    }
    std::vector<std::vector<uint8_t>> result;
    for (std::map<std::string, std::vector<uint16_t>>& written : tensors) {
      std::vector<uint16_t> planes;
      for (const DramBuffer& part : pipeline.output_parts) {
        planes.insert(planes.end(), written[part.name].begin(), written[part.name].end());
      }
      result.push_back(ChannelsInnermost(planes, pipeline.output_planes,
                                         static_cast<size_t>(pipeline.grid_width) * pipeline.grid_height));
    }
    return result;
  }

 private:
  // The compiled graphs go before their graphs; the fixture's compiled graph no longer names one.
  void DeleteNetworkGraphs() {
    if (std::find(network_compiled_.begin(), network_compiled_.end(), compiled_) != network_compiled_.end()) {
      compiled_ = nullptr;
    }
    for (UlxCompiledGraph* compiled : network_compiled_) {
      if (compiled != nullptr) UlxDeleteCompiledGraph(compiled);
    }
    for (UlxGraph* graph : network_graphs_) {
      if (graph != nullptr) UlxDeleteGraph(graph);
    }
    network_compiled_.clear();
    network_graphs_.clear();
  }

  std::vector<UlxGraph*> network_graphs_;
  std::vector<UlxCompiledGraph*> network_compiled_;
};

// One layer per model, over the detector's 16 x 16 grid: depthwise layers with the first layer's
// constants (input zero point 128, so the padding is grey) and with a later layer's, 1 x 1 layers
// with a block's and with the last layer's. The small layers take weights anywhere in 0..255 (the
// largest products and sums), the wide ones weights near their zero point as trained weights are,
// so that their sums stay off the clamp limits. The widest layers are as wide as one stage of the
// compiler takes today (16 depthwise channels, 60 input planes of a 1 x 1 layer).
TEST_F(LayerStageOnIpuTest, OneLayerModelsEqualTheCpuKernels) {
  struct Case {
    const char* name;
    KernletLayer::Kind kind;
    int input_depth;
    int output_depth;
    int index;   // the detector layer whose constants are used
    int spread;  // weights within this distance of their zero point; 0 for any weight
    std::vector<uint32_t> seeds;
  };
  const Case cases[] = {
      {"depthwise, first layer", KernletLayer::kDepthwise3x3, 3, 3, 0, 0, {1, 2, 3}},
      {"depthwise, first layer, 16 channels", KernletLayer::kDepthwise3x3, 16, 16, 0, 40, {4}},
      {"depthwise, third layer", KernletLayer::kDepthwise3x3, 8, 8, 2, 40, {5}},
      {"1 x 1", KernletLayer::kConv1x1, 4, 3, 1, 0, {1, 2, 3}},
      {"1 x 1, last layer", KernletLayer::kConv1x1, 60, 7, 11, 12, {6}},
  };
  for (const Case& c : cases) {
    for (uint32_t seed : c.seeds) {
      SCOPED_TRACE(std::string(c.name) + ", seed " + std::to_string(seed));
      const LayerConstants layer = RandomLayer(c.kind, c.input_depth, c.output_depth, c.index, c.spread, seed);
      const std::vector<uint8_t> input = RandomInput(c.input_depth, seed + 100);
      const std::vector<uint8_t> expected = CpuLayer(layer, input, kGrid, kGrid);
      // Most results lie off the clamp limits, so the rescaling shows.
      EXPECT_GT(InsideShare(expected), 0.1);
      EXPECT_EQ(Mismatches(expected, RunOnIpu(layer, input), c.output_depth), 0) << "of " << expected.size();
    }
  }
}

// A block of two layers in one pipeline, the second reading the first's output through an
// internal buffer (whose padding must be the second layer's input zero point, 0): a 1 x 1 layer then
// a depthwise layer, and the other order, against the CPU kernels run one after the other.
TEST_F(LayerStageOnIpuTest, TwoLayerBlocksEqualTheCpuKernels) {
  struct Case {
    const char* name;
    bool conv_first;
  };
  for (const Case& c : {Case{"1 x 1 then depthwise", true}, Case{"depthwise then 1 x 1", false}}) {
    for (uint32_t seed : {21u, 22u}) {
      SCOPED_TRACE(std::string(c.name) + ", seed " + std::to_string(seed));
      const LayerConstants conv = RandomLayer(KernletLayer::kConv1x1, 6, 6, 3, 24, seed);
      const LayerConstants depthwise = RandomLayer(KernletLayer::kDepthwise3x3, 6, 6, 4, 40, seed + 1);
      const LayerConstants& a = c.conv_first ? conv : depthwise;
      const LayerConstants& b = c.conv_first ? depthwise : conv;
      std::vector<uint8_t> input;
      const std::vector<uint16_t> in_values = RandomPlanes(a.input_depth, seed + 200, &input);
      const std::vector<uint8_t> expected = CpuLayer(b, CpuLayer(a, input, kGrid, kGrid), kGrid, kGrid);
      EXPECT_GT(InsideShare(expected), 0.1);
      const std::string text = LayerStage(a, "first", "__a", "__t") + LayerStage(b, "second", "__t", "__b", kGrid, kGrid);
      const std::vector<uint16_t> out = RunStage(text, a.input_depth, 0, in_values, b.output_depth);
      if (out.empty()) continue;
      EXPECT_EQ(Mismatches(expected, ChannelsInnermost(out, b.output_depth), b.output_depth), 0);
    }
  }
}

// Layers too wide for one stage, in parts: the detector's last layer (1 x 1, 64 -> 7) as two
// stages over 32 input channels each, the first handing its 32-bit sums to the second in pairs of
// 16-bit planes; and the second half of the channels of a depthwise layer on its own.
TEST_F(LayerStageOnIpuTest, SplitLayersEqualTheCpuKernels) {
  for (uint32_t seed : {31u, 32u}) {
    SCOPED_TRACE("1 x 1 in two parts, seed " + std::to_string(seed));
    const LayerConstants layer = RandomLayer(KernletLayer::kConv1x1, 64, 7, 11, 12, seed);
    std::vector<uint8_t> input;
    const std::vector<uint16_t> in_values = RandomPlanes(64, seed + 300, &input);
    const std::vector<uint8_t> expected = CpuLayer(layer, input, kGrid, kGrid);
    EXPECT_GT(InsideShare(expected), 0.1);
    // Input channels 0 to 31 in "__a", 32 to 63 in "__c": each stage reads its own buffer.
    std::vector<PlaneRef> inputs;
    for (int k = 0; k < 64; ++k) inputs.push_back({k < 32 ? "__a" : "__c", k % 32});
    const std::string text = TwoPartChain(layer, inputs, 32);
    const size_t half = kPositions * 32;
    const std::vector<uint16_t> a(in_values.begin(), in_values.begin() + half);
    const std::vector<uint16_t> c(in_values.begin() + half, in_values.end());
    const std::vector<uint16_t> out =
        RunGraph(text, {{"__a", 32, 0, a}, {"__c", 32, 0, c}}, 7);
    if (out.empty()) continue;
    EXPECT_EQ(Mismatches(expected, ChannelsInnermost(out, 7), 7), 0);
  }
  {
    SCOPED_TRACE("depthwise channels 8 to 15 of 16");
    const LayerConstants layer = RandomLayer(KernletLayer::kDepthwise3x3, 16, 16, 0, 40, 33);
    std::vector<uint8_t> input;
    const std::vector<uint16_t> in_values = RandomPlanes(16, 333, &input);
    const std::vector<uint8_t> all = CpuLayer(layer, input, kGrid, kGrid);
    std::vector<uint8_t> expected;
    for (size_t p = 0; p < kPositions; ++p) expected.insert(expected.end(), &all[p * 16 + 8], &all[p * 16 + 16]);
    StageSpec part;
    part.name = "part";
    for (int k = 0; k < 16; ++k) part.inputs.push_back({"__a", k});
    part.out_first = 8;
    part.output = "__b";
    const std::vector<uint16_t> out =
        RunStage(LayerStagePart(layer, part), 16, layer.input_zero_point, in_values, 8);
    if (!out.empty()) {
      EXPECT_EQ(Mismatches(expected, ChannelsInnermost(out, 8), 8), 0);
    }
  }
}

// The CPU kernels of `layers` one after the other over the 2 x 2 space-to-depth of `image` (32 x 32
// bytes), with `centre` their biases first set by CentreBiases over this image.
std::vector<uint8_t> CpuSmallNetwork(const std::vector<uint8_t>& image, std::vector<LayerConstants>* layers,
                                     bool centre) {
  constexpr int kGrid = 16;
  std::vector<uint8_t> tensor(image.size());
  ocr::glyphon::SpaceToDepth(image.data(), 2, kGrid, kGrid, 1, tensor.data());
  if (centre) return CentreBiases(layers, tensor, kGrid, kGrid);
  for (const LayerConstants& layer : *layers) tensor = CpuLayer(layer, tensor, kGrid, kGrid);
  return tensor;
}

// A small network of the detector's kinds of layers on the grid, in limits tight enough that every
// layer is split and every tensor feeds several stages: a depthwise layer by channels reading the
// 2 x 2 space-to-depth of a 32 x 32 image (16 x 32 byte pairs) from one image buffer, 1 x 1 layers
// by output groups and by chains of input parts handing their sums on, each tensor written once
// per reader, the stages cut into graphs of at most 8 with DRAM between them, the output in 8-bit
// components; against the CPU's space-to-depth and kernels run one after the other.
TEST_F(LayerStageOnIpuTest, SmallNetworkSplitInTightLimitsEqualsTheCpuKernels) {
  std::vector<LayerConstants> layers = {
      RandomLayer(KernletLayer::kDepthwise3x3, 4, 4, 0, 40, 41), RandomLayer(KernletLayer::kConv1x1, 4, 6, 3, 24, 42),
      RandomLayer(KernletLayer::kDepthwise3x3, 6, 6, 4, 40, 43), RandomLayer(KernletLayer::kConv1x1, 6, 3, 3, 40, 46)};
  const std::vector<uint8_t> image = RandomInput(4, 45);  // 32 x 32 bytes
  const std::vector<uint8_t> expected = CpuSmallNetwork(image, &layers, true);
  EXPECT_GT(InsideShare(expected), 0.5);
  // The output shows the image's bytes in their places: with the bytes of each pair swapped it
  // differs in most positions.
  std::vector<uint8_t> swapped = image;
  for (size_t i = 0; i < swapped.size(); i += 2) std::swap(swapped[i], swapped[i + 1]);
  int differ = 0;
  const std::vector<uint8_t> other = CpuSmallNetwork(swapped, &layers, false);
  for (size_t i = 0; i < expected.size(); ++i) differ += other[i] != expected[i];
  EXPECT_GT(differ, static_cast<int>(expected.size()) / 2);
  StageLimits limits;
  limits.max_depthwise_channels = 2;
  limits.max_masked_depthwise_channels = 2;
  limits.max_planes_read = 8;
  limits.max_multiply_adds = 6;
  const NetworkPipeline pipeline = BuildNetworkPipeline(layers, kGrid, kGrid, limits, 8);
  ASSERT_EQ(pipeline.error, "");
  EXPECT_EQ(pipeline.input_block, 2);
  EXPECT_EQ(pipeline.input_width, 16);
  EXPECT_EQ(pipeline.input_height, 32);
  // Layer 1: 2 stages of 2 channels; layer 2: 2 groups of 3 outputs, each a chain of 2 parts of 2
  // inputs (6 multiply-adds); layer 3: 3 stages; layer 4: one group, 3 parts.
  EXPECT_EQ(pipeline.stages, 12);
  EXPECT_EQ(pipeline.graphs.size(), 2u);  // at most 8 stages each
  const std::vector<std::vector<uint8_t>> got = RunNetworkSideBySide(pipeline, {image});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(Mismatches(expected, got[0], 3), 0);
}

// A 256 x 256 grey image: random pixels from `seed`, or a pattern of bars and blocks of ink on
// paper with some noise.
std::vector<uint8_t> DetectorImage(bool pattern, uint32_t seed) {
  std::vector<uint8_t> image(256 * 256);
  std::mt19937 rng(seed);
  for (int y = 0; y < 256; ++y) {
    for (int x = 0; x < 256; ++x) {
      const bool ink = (y % 32 < 10 && (x / 12) % 3 != 2) || ((x + y) % 97 < 4);
      image[y * 256 + x] = pattern ? static_cast<uint8_t>((ink ? 30 : 220) + rng() % 16) : static_cast<uint8_t>(rng());
    }
  }
  return image;
}

// The detector's blob from `seed` (the CPU tests' synthesiser), its weights moved to within
// `spread` of their layer's zero point when `spread` is above 0 (as trained weights lie), so that
// the sums of the wide layers stay off the clamp limits; with `centre` its biases then set by
// CentreBiases over a random image of its own, so that the output follows the image (with the
// synthesiser's biases it does not: they drown the image in the clamp limits within a few layers).
std::vector<uint8_t> DetectorBlob(uint32_t seed, int spread, bool centre = false) {
  const ocr::glyphon::KernletArchitecture& arch = ocr::glyphon::RpnDetectorMiniArchitecture();
  ocr::glyphon::KernletRpnDetectorGraySpaceToDepthMiniQuantized network;
  const ocr::glyphon::KernletNetworkInfo& info =
      ocr::glyphon::kKernletNetworks[ocr::glyphon::kKernletRpnDetectorGraySpaceToDepthMiniQuantized];
  std::vector<uint8_t> blob = kernlet_testing::MakeRandomBlob(info, arch, seed);
  if (spread > 0) {
    uint8_t* payload = blob.data() + ocr::glyphon::kWeightsHeaderBytes;
    std::mt19937 rng(seed + 1);
    for (int i = 0; i < arch.num_layers; ++i) {
      const KernletLayer& layer = arch.layers[i];
      const int zero = network.quantization()[i].weights_zero_point;
      const int count = layer.kind == KernletLayer::kDepthwise3x3 ? 9 * layer.input_depth
                                                                  : layer.input_depth * layer.output_depth;
      for (int k = 0; k < count; ++k) {
        payload[layer.weights_at + k] =
            static_cast<uint8_t>(std::clamp<int>(zero + static_cast<int>(rng() % (2 * spread + 1)) - spread, 0, 255));
      }
    }
  }
  if (centre) {
    uint8_t* payload = blob.data() + ocr::glyphon::kWeightsHeaderBytes;
    std::vector<LayerConstants> layers = NetworkFromPayload(arch, network.quantization(), payload);
    const std::vector<uint8_t> image = DetectorImage(false, seed);
    std::vector<uint8_t> tensor(image.size());
    ocr::glyphon::SpaceToDepth(image.data(), 16, 16, 16, 1, tensor.data());
    CentreBiases(&layers, tensor, 16, 16);
    for (int i = 0; i < arch.num_layers; ++i) {
      memcpy(payload + arch.layers[i].bias_at, layers[i].bias.data(), layers[i].bias.size() * sizeof(int32_t));
    }
  }
  return blob;
}

// The whole detector network (layers 1 to 12) built from a blob within today's stage limits, its
// graphs compiled and run one after the other on the simulated IPU over each image (sent as byte
// pairs, the first layer reading its space-to-depth), against the CPU detector's own run over the
// image: every output byte equal. The network takes minutes to compile and run, so the default
// suite has one blob (weights near their zero points, as trained weights lie, and biases centred so
// that the output follows the image: the image read counts) over a test pattern and a random image.
// With OCR_IPU_LONG_TESTS set, the synthesiser's blobs as they are (random weights), the blob with
// weights further from their zero points, and the default blob with the synthesiser's biases (its
// output does not follow the image: it checks every stage's constants and the routing).
TEST_F(LayerStageOnIpuTest, WholeDetectorEqualsTheCpuDetector) {
  // Compiling the 41 graphs takes some two and a half minutes of processor time in a plain build (some
  // 20 s side by side) and many times that under a sanitizer; the sanitizer suites run the small
  // network and the one-layer models.
  SKIP_UNDER_ADDRESS_SANITIZER("the whole network's compile takes too long there");
  SKIP_UNDER_THREAD_SANITIZER("the whole network's compile takes too long there");
  const ocr::glyphon::KernletArchitecture& arch = ocr::glyphon::RpnDetectorMiniArchitecture();
  struct Case {
    const char* name;
    uint32_t seed;
    int spread;  // 0: the synthesiser's weights as they are
    bool long_test;
    bool centre = false;  // biases set by CentreBiases
  };
  const Case cases[] = {
      {"blob 10001, weights near the zero points, biases centred", 10001, 6, false, true},
      {"blob 7, random weights", 7, 0, true},
      {"blob 10001, weights within 20 of the zero points", 10001, 20, true},
      {"blob 10001, weights near the zero points", 10001, 6, true},
  };
  for (const Case& c : cases) {
    if (c.long_test && getenv("OCR_IPU_LONG_TESTS") == nullptr) continue;
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> blob = DetectorBlob(c.seed, c.spread, c.centre);
    ocr::glyphon::KernletRpnDetectorGraySpaceToDepthMiniQuantized network;
    ocr::glyphon::AlignedBlob owned = ocr::glyphon::AlignedAlloc(64, blob.size());  // the network takes it
    memcpy(owned.get(), blob.data(), blob.size());
    ASSERT_TRUE(network.SetExternalWeights(owned.release()));
    const std::vector<LayerConstants> layers =
        NetworkFromPayload(arch, network.quantization(), blob.data() + ocr::glyphon::kWeightsHeaderBytes);
    const auto build_start = std::chrono::steady_clock::now();
    const NetworkPipeline pipeline = BuildNetworkPipeline(layers, kGrid, kGrid, StageLimits(), 8);
    const double build_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - build_start).count();
    ASSERT_EQ(pipeline.error, "");
    const std::vector<std::vector<uint8_t>> images = {DetectorImage(true, c.seed + 2), DetectorImage(false, c.seed + 3)};
    auto cpu_run = [&network](const std::vector<uint8_t>& image) {
      std::vector<uint8_t> output(7 * 256);
      ocr::glyphon::AlignedBlob scratch = ocr::glyphon::AlignedAlloc(64, network.ScratchBytesPerBatch());
      gemmlowp::GemmContext context;
      context.set_max_num_threads(1);
      EXPECT_TRUE(network.Run(image.data(), output.data(), scratch.get(), &context, 1));
      return output;
    };
    std::vector<std::vector<uint8_t>> expected;
    for (const std::vector<uint8_t>& image : images) expected.push_back(cpu_run(image));
    if (c.centre) {
      // The output follows the image, each byte in its place: the two images' outputs differ, and
      // so does the random image's with the bytes of each pair swapped, in many positions.
      std::vector<uint8_t> swapped = images[1];
      for (size_t i = 0; i < swapped.size(); i += 2) std::swap(swapped[i], swapped[i + 1]);
      const std::vector<uint8_t> other = cpu_run(swapped);
      int differ_images = 0;
      int differ_swapped = 0;
      for (size_t i = 0; i < other.size(); ++i) {
        differ_images += expected[0][i] != expected[1][i];
        differ_swapped += other[i] != expected[1][i];
      }
      EXPECT_GT(differ_images, static_cast<int>(other.size()) / 4);
      EXPECT_GT(differ_swapped, static_cast<int>(other.size()) / 4);
    }
    const std::vector<std::vector<uint8_t>> got = RunNetworkSideBySide(pipeline, images);
    ASSERT_EQ(got.size(), images.size());
    for (size_t n = 0; n < images.size(); ++n) {
      SCOPED_TRACE(n == 0 ? "pattern" : "random image");
      EXPECT_EQ(Mismatches(expected[n], got[n], 7), 0);
      int inside = 0;
      for (uint8_t v : expected[n]) inside += v > 0 && v < 255;
      printf("%s, image %zu: %d of %zu outputs off the clamp limits\n", c.name, n, inside, expected[n].size());
    }
    printf("%s: %d stages in %zu graphs, %d line buffers between stages; built in %.3f s, compiled in %.1f s, "
           "%zu jobs in %.1f s\n",
           c.name, pipeline.stages, pipeline.graphs.size(), pipeline.internal_buffers, build_seconds, compile_seconds_,
           pipeline.graphs.size() * images.size(), job_seconds_);
  }
}


// Reads through a buffer scaled by whole numbers, as the detector's space-to-depth reads its image
// (which arrives as byte pairs in 16-bit components): grid cell (x, y) of the 16 x 16 grid reads
// component (sx x + dx, sy y + dy) of an image of 16 sx x 16 sy components. Planes at offsets inside
// the cell, at its far corner and in the neighbouring cells (the window a 3 x 3 layer needs), whose
// reads off the image take the padding 0x8080 (grey in both bytes). Each plane's value is the
// component, taken here from the image. Groups of 32 sheets (8 x 4, 4 x 8) once filled the 64 sheet
// entries when loop pipelining loaded the next tile's group beside the current one.
TEST_F(LayerStageOnIpuTest, ScaledReadsGatherEveryCellsComponents) {
  constexpr uint16_t kPadding = 0x8080;
  struct Scale {
    int x, y;
  };
  for (const Scale scale : {Scale{2, 2}, Scale{4, 4}, Scale{8, 2}, Scale{2, 1}, Scale{8, 4}, Scale{4, 8}}) {
    const int sx = scale.x, sy = scale.y;
    SCOPED_TRACE(std::to_string(sx) + " x " + std::to_string(sy));
    const int width = kGrid * sx, height = kGrid * sy;
    struct Offset {
      int dx, dy;
    };
    const std::vector<Offset> offsets = {{0, 0},  {1, 0},  {sx - 1, sy - 1}, {sx / 2, sy / 2}, {-sx, -sy},
                                         {2 * sx - 1, 2 * sy - 1}, {-1, sy}, {sx, -1}};
    const std::string range = "[0..4294967295][0..4294967295] -1 -1 16\n";
    std::string text = "[s2d]\n!visa\n.buffer __a IN[0].b16 " + std::to_string(sx) + "/1:" + std::to_string(sy) +
                       "/1 [" + std::to_string(-sx) + ".." + std::to_string(2 * sx - 1) + "][" + std::to_string(-sy) +
                       ".." + std::to_string(2 * sy - 1) + "][0..0]" + range +
                       ".buffer __b OUT[1].b16 1/1:1/1 [0..0][0..0][0.." + std::to_string(offsets.size() - 1) + "]" +
                       range;
    for (size_t k = 0; k < offsets.size(); ++k) {
      const std::string t = "t" + std::to_string(k + 1);
      text += "input.b16 " + t + " <- __a, x, " + std::to_string(sx) + ", " + std::to_string(offsets[k].dx) +
              ", 1, y, " + std::to_string(sy) + ", " + std::to_string(offsets[k].dy) +
              ", 1, 0;\noutput.b16 __b, x, 1, 0, 1, y, 1, 0, 1, " + std::to_string(k) + " <- " + t + ";\n";
    }
    text += "terminate.b16;\n";
    std::mt19937 rng(117 + sx * sy);
    std::vector<uint16_t> image(static_cast<size_t>(width) * height);
    for (uint16_t& v : image) v = static_cast<uint16_t>(rng());
    const std::vector<uint16_t> out =
        RunGraph(text, {{"__a", 1, kPadding, image, width, height}}, static_cast<int>(offsets.size()));
    ASSERT_EQ(out.size(), static_cast<size_t>(kGrid) * kGrid * offsets.size());
    int wrong = 0;
    for (size_t k = 0; k < offsets.size(); ++k) {
      for (int y = 0; y < kGrid; ++y) {
        for (int x = 0; x < kGrid; ++x) {
          const int ix = sx * x + offsets[k].dx, iy = sy * y + offsets[k].dy;
          const bool inside = ix >= 0 && iy >= 0 && ix < width && iy < height;
          const uint16_t expected = inside ? image[static_cast<size_t>(iy) * width + ix] : kPadding;
          const uint16_t got = out[(k * kGrid + y) * kGrid + x];
          if (got != expected && ++wrong <= 8) {
            ADD_FAILURE() << "offset (" << offsets[k].dx << ", " << offsets[k].dy << ") cell (" << x << ", " << y
                          << "): " << got << ", expected " << expected;
          }
        }
      }
    }
    EXPECT_EQ(wrong, 0) << "of " << out.size();
  }
}

}  // namespace
}  // namespace ocr_ipu_model_gen
