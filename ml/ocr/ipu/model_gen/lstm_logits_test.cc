// The Latin LSTM recognizer's logits layer (96 -> 304) as the last graphs of a step, compiled and
// run on the simulated IPU over random blobs, against the CPU's fully-connected kernel; networks
// the step's graphs do not cover.
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ml/ocr/ipu/model_gen/layer_test_support.h"
#include "ml/ocr/ipu/model_gen/ocr_ipu_model_gen.h"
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

// Each cell of the grid a sequence with random activations; weights near their zero point and
// anywhere in the byte range (most outputs at the clamp limits).
TEST_F(LstmLogitsTest, LogitsEqualTheCpuKernel) {
  struct Case {
    uint32_t seed;
    int spread;
    double inside;  // the least share of outputs strictly inside 0 .. 255
  };
  for (const Case& c : {Case{5, 16, 0.5}, Case{6, 255, 0.005}}) {
    SCOPED_TRACE("seed " + std::to_string(c.seed) + ", spread " + std::to_string(c.spread));
    ocr::glyphon::KernletLatinLstmQuant network;
    const std::vector<uint8_t> blob = ocr_ipu_model_gen_testing::LatinLstmBlob(c.seed, c.spread, &network);
    const uint8_t* payload = blob.data() + ocr::glyphon::kWeightsHeaderBytes;
    const ocr::glyphon::KernletFullyConnectedLayer& fc = network.architecture().fully_connected[0];
    std::vector<LstmStepGraph> graphs;
    ASSERT_EQ(LstmStepGraphs(network.architecture(), payload, &graphs), "");
    const std::vector<uint8_t> activations = RandomInput(fc.input_depth, c.seed + 100);
    // Offsets, multiplier and right shift as the CPU network gives them; the clamp 0 .. 255.
    const quantized_ops::QuantizedConvParams params = {-fc.input_zero_point, -fc.weights_zero_point,
                                                       fc.output_zero_point, fc.multiplier, fc.shift};
    std::vector<int32_t> bias(fc.output_depth);
    memcpy(bias.data(), payload + fc.bias_at, sizeof(int32_t) * bias.size());
    std::vector<uint8_t> expected(kPositions * fc.output_depth);
    quantized_ops::FullyConnectedReference(activations.data(), fc.input_depth, static_cast<int>(kPositions),
                                           payload + fc.weights_at, fc.output_depth, bias.data(), params,
                                           expected.data());
    EXPECT_GT(ocr_ipu_model_gen_testing::InsideShare(expected), c.inside);
    StepTensors tensors;
    tensors[LstmStepNewActivation(2)] = Planes(activations, fc.input_depth);
    const size_t lstm_graphs = 2 * network.architecture().lstm[0].units / kLstmStepGraphUnits;
    ASSERT_GT(graphs.size(), lstm_graphs);
    for (size_t g = lstm_graphs; g < graphs.size(); ++g) RunStepGraph(graphs[g], &tensors);
    const std::vector<uint16_t>& logits = tensors[kLstmStepLogits];
    ASSERT_EQ(logits.size(), kPositions * fc.output_depth);
    int wrong = 0;
    for (int k = 0; k < fc.output_depth; ++k) {
      for (size_t p = 0; p < kPositions; ++p) {
        const int got = logits[k * kPositions + p];
        const int want = expected[p * fc.output_depth + k];
        if (got != want && ++wrong <= 8) {
          ADD_FAILURE() << "logit " << k << " cell " << p << ": " << got << ", expected " << want;
        }
      }
    }
    EXPECT_EQ(wrong, 0);
  }
}

// Networks the step's graphs do not cover are refused with the reason, and no graphs given.
TEST(LstmStepGraphsTest, RefusesNetworksItCannotWrite) {
  const std::vector<uint8_t> blob = kernlet_testing::MakeRandomBlobFor("KernletScriptLstm", 3);
  ASSERT_FALSE(blob.empty());
  const uint8_t* payload = blob.data() + ocr::glyphon::kWeightsHeaderBytes;
  std::vector<LstmStepGraph> graphs(1);
  // Two score heads.
  EXPECT_EQ(LstmStepGraphs(ocr::glyphon::KernletScriptLstm().architecture(), payload, &graphs),
            "one fully-connected layer expected");
  EXPECT_TRUE(graphs.empty());
  ocr::glyphon::KernletLstmArchitecture odd = ocr::glyphon::KernletLatinLstmQuant().architecture();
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
