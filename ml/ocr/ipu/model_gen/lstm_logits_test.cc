// The fully-connected layers of the LSTM recognizers as the last graphs of a step (the Latin logits
// layer, 96 -> 304; the Chinese bottleneck feeding its logits), compiled and run on the simulated
// IPU over random blobs, against the CPU's fully-connected kernel; the graphs of the larger
// networks within the graph limits; networks the step's graphs do not cover.
#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ml/ocr/ipu/model_gen/layer_test_support.h"
#include "ml/ocr/ipu/model_gen/lstm_step.h"
#include "ml/ocr/ipu/model_gen/network_pipelines.h"
#include "ml/quantized_ops/quantized_lstm.h"
#include "ocr/glyphon/segmentation/kernlet_lstm_networks.h"
#include "ocr/glyphon/segmentation/kernlet_networks.h"
#include "ocr/glyphon/segmentation/testing/kernlet_blobs.h"

namespace ocr_ipu_model_gen {
namespace {

class LstmLogitsTest : public ocr_ipu_model_gen_testing::LayerRunTest {
 protected:
  void SetUp() override {
    LayerRunTest::SetUp();
    UseWholeDevice();
  }
};

// Each cell of the grid a sequence with random activations of layer 2 through the fully-connected
// layers: the Latin logits with weights near their zero point and anywhere in the byte range (most
// outputs at the clamp limits); the Chinese chain of two layers (128 -> 64 with its own zero points
// and rescaling, whose clamped bytes are the logits layer's input of zero point 85) with the logits
// cut to their first 300 classes, so that it stays short enough for the sanitizer suites.
TEST_F(LstmLogitsTest, FullyConnectedLayersEqualTheCpuKernel) {
  ocr::glyphon::KernletLatinLstmQuant latin;
  ocr::glyphon::KernletZhLstm zh;
  struct Case {
    ocr::glyphon::KernletLstmNetwork* network;
    uint32_t seed;
    int spread;
    double inside;  // the least share of each layer's outputs strictly inside 0 .. 255
    int classes;    // the logits kept (0: all)
  };
  for (const Case& c : {Case{&latin, 5, 16, 0.5, 0}, Case{&latin, 6, 255, 0.005, 0}, Case{&zh, 7, 16, 0.3, 300}}) {
    SCOPED_TRACE(c.network->ModelName() + ", seed " + std::to_string(c.seed) + ", spread " + std::to_string(c.spread));
    const std::vector<uint8_t> blob = ocr_ipu_model_gen_testing::LstmBlob(c.seed, c.spread, c.network);
    ASSERT_FALSE(blob.empty());
    const uint8_t* payload = blob.data() + ocr::glyphon::kWeightsHeaderBytes;
    ocr::glyphon::KernletLstmArchitecture arch = c.network->architecture();
    std::vector<ocr::glyphon::KernletFullyConnectedLayer> fcs(arch.fully_connected,
                                                              arch.fully_connected + arch.num_fully_connected);
    if (c.classes > 0) fcs.back().output_depth = c.classes;  // the first classes' rows of the weights
    arch.fully_connected = fcs.data();
    std::vector<LstmStepGraph> graphs;
    ASSERT_EQ(LstmStepGraphs(arch, payload, &graphs), "");
    // The CPU's layers one after the other; offsets, multiplier and right shift as the CPU network
    // gives them, the clamp 0 .. 255.
    std::vector<std::vector<uint8_t>> expected;
    const std::vector<uint8_t> activations = RandomInput(fcs[0].input_depth, c.seed + 100);
    for (const ocr::glyphon::KernletFullyConnectedLayer& fc : fcs) {
      const quantized_ops::QuantizedConvParams params = {-fc.input_zero_point, -fc.weights_zero_point,
                                                         fc.output_zero_point, fc.multiplier, fc.shift};
      std::vector<int32_t> bias(fc.output_depth);
      memcpy(bias.data(), payload + fc.bias_at, sizeof(int32_t) * bias.size());
      std::vector<uint8_t> out(kPositions * fc.output_depth);
      quantized_ops::FullyConnectedReference(expected.empty() ? activations.data() : expected.back().data(),
                                             fc.input_depth, static_cast<int>(kPositions), payload + fc.weights_at,
                                             fc.output_depth, bias.data(), params, out.data());
      EXPECT_GT(ocr_ipu_model_gen_testing::InsideShare(out), c.inside);
      expected.push_back(out);
    }
    StepTensors tensors;
    tensors[LstmStepNewActivation(2)] = Planes(activations, fcs[0].input_depth);
    const size_t lstm_graphs = 2 * arch.lstm[0].units / kLstmStepGraphUnits;
    ASSERT_GT(graphs.size(), lstm_graphs + fcs.size() - 1);
    for (size_t g = lstm_graphs; g < graphs.size(); ++g) RunStepGraph(graphs[g], &tensors);
    int wrong = 0;
    for (size_t i = 0; i < fcs.size(); ++i) {
      const int depth = fcs[i].output_depth;
      const bool logits = i + 1 == fcs.size();
      const std::vector<uint16_t>& got =
          tensors[logits ? std::string(kLstmStepLogits) : LstmStepFullyConnected(static_cast<int>(i) + 1)];
      ASSERT_EQ(got.size(), kPositions * depth) << "layer " << i + 1;
      for (int k = 0; k < depth; ++k) {
        for (size_t p = 0; p < kPositions; ++p) {
          const int want = expected[i][p * depth + k];
          if (got[k * kPositions + p] != want && ++wrong <= 8) {
            ADD_FAILURE() << "layer " << i + 1 << ", output " << k << " cell " << p << ": " << got[k * kPositions + p]
                          << ", expected " << want;
          }
        }
      }
    }
    EXPECT_EQ(wrong, 0);
  }
}

// The Japanese and Chinese steps (thousands of classes) as graphs of at most 16 DMA buffers, every
// unit of each LSTM layer and every channel of each fully-connected layer written exactly once.
TEST(LstmStepGraphsTest, LargeNetworksFitTheGraphLimits) {
  ocr::glyphon::KernletJaLstm ja;
  ocr::glyphon::KernletZhLstm zh;
  for (ocr::glyphon::KernletLstmNetwork* network : {static_cast<ocr::glyphon::KernletLstmNetwork*>(&ja),
                                                    static_cast<ocr::glyphon::KernletLstmNetwork*>(&zh)}) {
    SCOPED_TRACE(network->ModelName());
    const std::vector<uint8_t> blob = ocr_ipu_model_gen_testing::LstmBlob(9, 6, network);
    ASSERT_FALSE(blob.empty());
    const ocr::glyphon::KernletLstmArchitecture& arch = network->architecture();
    std::vector<LstmStepGraph> graphs;
    ASSERT_EQ(LstmStepGraphs(arch, blob.data() + ocr::glyphon::kWeightsHeaderBytes, &graphs), "");
    std::map<std::string, std::vector<int>> written;  // per tensor, the times each plane is written
    written[LstmStepNewActivation(1)].assign(arch.lstm[0].units, 0);
    written[LstmStepNewState(1)].assign(arch.lstm[0].units, 0);
    written[LstmStepNewActivation(2)].assign(arch.lstm[1].units, 0);
    written[LstmStepNewState(2)].assign(arch.lstm[1].units, 0);
    for (int i = 0; i < arch.num_fully_connected; ++i) {
      const bool logits = i + 1 == arch.num_fully_connected;
      written[logits ? std::string(kLstmStepLogits) : LstmStepFullyConnected(i + 1)].assign(
          arch.fully_connected[i].output_depth, 0);
    }
    const StageLimits limits;
    for (const LstmStepGraph& graph : graphs) {
      EXPECT_LE(graph.inputs.size() + graph.outputs.size(), static_cast<size_t>(limits.max_dram_buffers_per_graph));
      for (const LstmStepBuffer& out : graph.outputs) {
        ASSERT_EQ(out.parts.size(), 1u) << out.name;
        std::vector<int>& times = written.at(out.parts[0].tensor);
        ASSERT_LE(out.parts[0].first_plane + out.parts[0].planes, static_cast<int>(times.size())) << out.name;
        for (int k = 0; k < out.parts[0].planes; ++k) ++times[out.parts[0].first_plane + k];
      }
    }
    for (const auto& [tensor, times] : written) {
      EXPECT_EQ(times, std::vector<int>(times.size(), 1)) << tensor;
    }
  }
}

// Networks the step's graphs do not cover are refused with the reason, and no graphs given.
TEST(LstmStepGraphsTest, RefusesNetworksItCannotWrite) {
  const std::vector<uint8_t> blob = kernlet_testing::MakeRandomBlobFor("KernletScriptLstm", 3);
  ASSERT_FALSE(blob.empty());
  const uint8_t* payload = blob.data() + ocr::glyphon::kWeightsHeaderBytes;
  std::vector<LstmStepGraph> graphs(1);
  // Two score heads, both on layer 2's activation: not a chain.
  EXPECT_EQ(LstmStepGraphs(ocr::glyphon::KernletScriptLstm().architecture(), payload, &graphs),
            "fully-connected layer 2 does not read the output of layer 1");
  EXPECT_TRUE(graphs.empty());
  ocr::glyphon::KernletLstmArchitecture odd = ocr::glyphon::KernletZhLstm().architecture();
  odd.num_fully_connected = 0;
  graphs.resize(1);
  EXPECT_EQ(LstmStepGraphs(odd, payload, &graphs), "a fully-connected layer expected");
  EXPECT_TRUE(graphs.empty());
  // The Chinese logits layer reading a bottleneck of another depth.
  odd = ocr::glyphon::KernletZhLstm().architecture();
  ocr::glyphon::KernletFullyConnectedLayer narrow[2] = {odd.fully_connected[0], odd.fully_connected[1]};
  narrow[0].output_depth = 48;
  odd.fully_connected = narrow;
  graphs.resize(1);
  EXPECT_EQ(LstmStepGraphs(odd, payload, &graphs), "fully-connected layer 2 does not read the output of layer 1");
  EXPECT_TRUE(graphs.empty());
  odd = ocr::glyphon::KernletLatinLstmQuant().architecture();
  odd.lstm[0].units = 90;
  graphs.resize(1);
  EXPECT_EQ(LstmStepGraphs(odd, payload, &graphs), "layer 1: 90 units, a multiple of 16 expected");
  EXPECT_TRUE(graphs.empty());
  odd = ocr::glyphon::KernletLatinLstmQuant().architecture();
  const ocr::glyphon::KernletFullyConnectedLayer on_layer_one = {96, 304, 640, 896, 261120, 290304, 128, 108, 78,
                                                                 1187726966, 8};
  odd.fully_connected = &on_layer_one;
  graphs.resize(1);
  EXPECT_EQ(LstmStepGraphs(odd, payload, &graphs),
            "the fully-connected layer does not read the second layer's new activation");
  EXPECT_TRUE(graphs.empty());
}

}  // namespace
}  // namespace ocr_ipu_model_gen
