// The two LSTM layers of a recognizer as one looping program over several steps (LstmLayersProgram),
// compiled and run on the simulated IPU for 8 lines against the CPU's LSTM cell step after step;
// and the layers and step counts the program refuses.
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "base/testing/sanitizers.h"
#include "gemmlowp/public/gemmlowp.h"
#include "gtest/gtest.h"
#include "ml/ocr/ipu/model_gen/layer_test_support.h"
#include "ml/ocr/ipu/model_gen/ocr_ipu_model_gen.h"
#include "ml/quantized_ops/quantized_lstm.h"
#include "ocr/glyphon/segmentation/kernlet_lstm_networks.h"
#include "ocr/glyphon/segmentation/kernlet_networks.h"

namespace ocr_ipu_model_gen {
namespace {

// A layer of `units` units over `input_depth` inputs with the Latin network's constants of layer
// `index`, random weights within `spread` of the zero point and random biases.
LstmLoopLayer RandomLayer(int input_depth, int units, int index, int spread, uint32_t seed) {
  const ocr::glyphon::KernletLstmLayer& latin = ocr::glyphon::KernletLatinLstmQuant().architecture().lstm[index];
  LstmLoopLayer layer;
  layer.input_depth = input_depth;
  layer.units = units;
  layer.params.weights_zero_point = latin.weights_zero_point;
  layer.params.accum_multiplier = latin.accum_multiplier;
  layer.params.accum_exponent = latin.accum_exponent;
  std::mt19937 rng(seed);
  layer.weights.resize(static_cast<size_t>(4 * units) * (input_depth + units));
  for (uint8_t& w : layer.weights) {
    w = static_cast<uint8_t>(latin.weights_zero_point + static_cast<int>(rng() % (2 * spread + 1)) - spread);
  }
  layer.bias.resize(4 * units);
  for (int32_t& b : layer.bias) b = static_cast<int32_t>(rng() % 4096) - 2048;
  return layer;
}

class LstmLayersProgramTest : public ocr_ipu_model_gen_testing::LayerRunTest {
 protected:
  void SetUp() override {
    LayerRunTest::SetUp();
    UseWholeDevice();
  }

  // `steps` random feature columns of kLstmLoopLines lines, step after step, line after line.
  static std::vector<uint8_t> RandomColumns(int steps, int depth) {
    std::mt19937 rng(5);
    std::vector<uint8_t> columns(static_cast<size_t>(steps) * kLstmLoopLines * depth);
    for (uint8_t& v : columns) v = static_cast<uint8_t>(rng());
    return columns;
  }

  // The program's output over `columns`: layer 2's activation of every step.
  std::vector<uint16_t> RunProgram(const LstmLoopLayer& first, const LstmLoopLayer& second, int steps,
                                   const std::vector<uint8_t>& columns) {
    EXPECT_EQ(CheckLstmLayersProgram(first, second, steps), "");
    const int depth = first.input_depth;
    const std::vector<uint16_t> input = ocr_ipu_model_gen_testing::PackedSteps(columns.data(), steps, depth);
    std::vector<LoopedWeightsBuffer> buffers = LstmLoopBuffers("__in", steps * LstmLoopPlanes(depth), input);
    for (const LoopedWeightsBuffer& buffer : LstmLoopWeights(first, second, "__w")) buffers.push_back(buffer);
    std::vector<GraphInput> inputs;
    for (const LoopedWeightsBuffer& buffer : buffers) inputs.push_back({buffer.name, buffer.planes, 0, buffer.values});
    const std::vector<GraphOutput> outputs = {{"__out", steps * LstmLoopPlanes(second.units)}};
    const std::string text = LstmLayersProgram(first, second, steps, "lstm", "__in", "__w", "__out");
    const std::vector<std::vector<uint16_t>> out = RunGraph(text, inputs, outputs);
    RecordProperty("compile_seconds", std::to_string(compile_seconds_));
    RecordProperty("job_seconds", std::to_string(job_seconds_));
    EXPECT_EQ(out[0].size(), static_cast<size_t>(outputs[0].planes) * kPositions);
    return out[0];
  }

  // Step `step`'s activations of layer 2 in `output` unlike `expected` (line after line), the first
  // few reported; `inside` counts the expected ones that are neither a clamp limit nor 0 (128).
  static int Mismatches(const std::vector<uint16_t>& output, int step, int units, const uint8_t* expected,
                        int* inside) {
    const uint16_t* planes = output.data() + static_cast<size_t>(step) * LstmLoopPlanes(units) * kPositions;
    int wrong = 0;
    for (int j = 0; j < kLstmLoopLines; ++j) {
      for (int u = 0; u < units; ++u) {
        const uint8_t want = expected[static_cast<size_t>(j) * units + u];
        const uint8_t got = LstmLoopByte(planes, j, u);
        *inside += want > 0 && want < 255 && want != 128;
        if (got != want && ++wrong <= 8) {
          ADD_FAILURE() << "step " << step << ", line " << j << ", unit " << u << ": " << int{got} << ", expected "
                        << int{want};
        }
      }
    }
    return wrong;
  }

  // The program over `steps` random feature columns against the CPU cells, both layers chained
  // from the reset state, each step from the states the one before left.
  void CheckSteps(const LstmLoopLayer& first, const LstmLoopLayer& second, int steps) {
    const int lines = kLstmLoopLines;
    const std::vector<uint8_t> columns = RandomColumns(steps, first.input_depth);
    const std::vector<uint16_t> output = RunProgram(first, second, steps, columns);
    ASSERT_FALSE(output.empty());
    gemmlowp::GemmContext context;
    context.set_max_num_threads(1);
    std::vector<uint8_t> activ1(static_cast<size_t>(lines) * first.units, 128);
    std::vector<uint8_t> activ2(static_cast<size_t>(lines) * second.units, 128);
    std::vector<int16_t> state1(activ1.size(), 0);
    std::vector<int16_t> state2(activ2.size(), 0);
    int wrong = 0;
    int inside = 0;
    for (int t = 0; t < steps; ++t) {
      const LstmLoopLayer* layers[] = {&first, &second};
      std::vector<uint8_t>* activs[] = {&activ1, &activ2};
      std::vector<int16_t>* states[] = {&state1, &state2};
      const uint8_t* step_input = columns.data() + static_cast<size_t>(t) * lines * first.input_depth;
      for (int l = 0; l < 2; ++l) {
        const LstmLoopLayer& layer = *layers[l];
        std::vector<int16_t> new_state(states[l]->size());
        std::vector<uint8_t> new_activ(activs[l]->size());
        std::vector<uint8_t> concat(static_cast<size_t>(lines) * (layer.input_depth + layer.units));
        std::vector<int16_t> gates(static_cast<size_t>(lines) * 4 * layer.units);
        quantized_ops::LstmCell<4>(l == 0 ? step_input : activ1.data(), layer.input_depth, activs[l]->data(),
                                   layer.weights.data(), layer.bias.data(), states[l]->data(), layer.units, lines,
                                   layer.params, new_state.data(), new_activ.data(), concat.data(), gates.data(),
                                   &context);
        *states[l] = new_state;
        *activs[l] = new_activ;
      }
      wrong += Mismatches(output, t, second.units, activ2.data(), &inside);
    }
    EXPECT_EQ(wrong, 0);
    // The activations spread (a fault in the state or the gates shows in them).
    EXPECT_GT(inside, steps * lines * second.units / 2);
  }

  // The Latin recognizer's two LSTM layers (a random blob) over `steps` steps against the CPU
  // network run step after step over the same 8 sequences: its layer 2 activation in the scratch
  // memory after each step.
  void CheckLatin(int steps) {
    ocr::glyphon::KernletLatinLstmQuant network;
    const std::vector<uint8_t> blob = ocr_ipu_model_gen_testing::LstmBlob(41, 6, &network);
    ASSERT_FALSE(blob.empty());
    const ocr::glyphon::KernletLstmArchitecture& arch = network.architecture();
    const uint8_t* payload = blob.data() + ocr::glyphon::kWeightsHeaderBytes;
    const LstmLoopLayer first = LstmLoopLayerFromPayload(arch, 0, payload);
    const LstmLoopLayer second = LstmLoopLayerFromPayload(arch, 1, payload);
    const std::vector<uint8_t> columns = RandomColumns(steps, first.input_depth);
    const std::vector<uint16_t> output = RunProgram(first, second, steps, columns);
    ASSERT_FALSE(output.empty());
    const int n = kLstmLoopLines;
    ocr::glyphon::AlignedBlob scratch = ocr::glyphon::AlignedAlloc(64, network.ScratchBytesPerBatch() * n);
    std::vector<uint8_t> scores(static_cast<size_t>(arch.fully_connected[arch.num_fully_connected - 1].output_depth) * n);
    gemmlowp::GemmContext context;
    context.set_max_num_threads(1);
    network.ResetLstmState(scratch.get(), n);
    int wrong = 0;
    int inside = 0;
    for (int t = 0; t < steps; ++t) {
      ASSERT_TRUE(network.Run(columns.data() + static_cast<size_t>(t) * n * first.input_depth, scores.data(),
                              scratch.get(), &context, n));
      const uint8_t* activ2 = scratch.get() + static_cast<size_t>(arch.lstm[1].activ_region) * n;
      wrong += Mismatches(output, t, second.units, activ2, &inside);
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_GT(inside, steps * n * second.units / 2);
  }
};

// Three steps of two layers of two and one blocks of units, over a feature column of one and a half
// blocks of a DRAM plane (the rest of the plane padding).
TEST_F(LstmLayersProgramTest, ThreeStepsOfBothLayersEqualTheCpuCells) {
  CheckSteps(RandomLayer(40, 32, 0, 6, 1), RandomLayer(32, 16, 1, 6, 2), 3);
}

// The weights past one DRAM input (80 planes: two inputs), each plane read through the selections
// of its buffer.
TEST_F(LstmLayersProgramTest, WeightsOverTwoDramInputsEqualTheCpuCells) {
  CheckSteps(RandomLayer(128, 48, 0, 6, 3), RandomLayer(48, 16, 1, 6, 4), 3);
}

// The Latin network's feature columns (6 planes a step) over 11 steps: 66 planes, two DRAM inputs.
TEST_F(LstmLayersProgramTest, StepInputsOverTwoDramInputsEqualTheCpuCells) {
  SKIP_UNDER_ADDRESS_SANITIZER("11 steps of 384 inputs take too long there");
  SKIP_UNDER_THREAD_SANITIZER("11 steps of 384 inputs take too long there");
  CheckSteps(RandomLayer(384, 16, 0, 6, 5), RandomLayer(16, 16, 1, 6, 6), 11);
}

// The Latin network's layers (their weights in 9 DRAM inputs) against the CPU network; some 35 s
// in a plain build.
TEST_F(LstmLayersProgramTest, LatinTwoStepsEqualTheCpuNetwork) {
  SKIP_UNDER_ADDRESS_SANITIZER("the Latin layers' steps take minutes there");
  SKIP_UNDER_THREAD_SANITIZER("the Latin layers' steps take minutes there");
  CheckLatin(2);
}

TEST(LstmLayersProgramCheckTest, RefusesWhatDoesNotFit) {
  const LstmLoopLayer first = RandomLayer(64, 32, 0, 6, 1);
  const LstmLoopLayer second = RandomLayer(32, 16, 1, 6, 2);
  LstmLoopLayer odd_units = RandomLayer(64, 24, 0, 6, 1);
  LstmLoopLayer wrong_input = RandomLayer(48, 16, 1, 6, 2);
  const LstmLoopLayer wide = RandomLayer(2048, 64, 0, 6, 3);
  const LstmLoopLayer second_of_wide = RandomLayer(64, 16, 1, 6, 4);
  LstmLoopLayer short_bias = second;
  short_bias.bias.pop_back();
  ocr::glyphon::KernletLatinLstmQuant latin;
  const std::vector<uint8_t> blob = ocr_ipu_model_gen_testing::LstmBlob(41, 6, &latin);
  ASSERT_FALSE(blob.empty());
  const uint8_t* payload = blob.data() + ocr::glyphon::kWeightsHeaderBytes;
  const LstmLoopLayer latin1 = LstmLoopLayerFromPayload(latin.architecture(), 0, payload);
  const LstmLoopLayer latin2 = LstmLoopLayerFromPayload(latin.architecture(), 1, payload);
  struct Case {
    const LstmLoopLayer* first;
    const LstmLoopLayer* second;
    int steps;
    std::string error;
  };
  const Case cases[] = {
      {&first, &second, 64, ""},
      {&first, &second, 65, "the outputs take 65 planes, more than the 64 of a DRAM output"},
      // 1088 planes of weights for layer 1 (17 buffers).
      {&wide, &second_of_wide, 1,
       "the step inputs, the weights, the output and the late-bound parameter take 21 DRAM buffers, more than the 16 "
       "of a graph"},
      {&first, &second, 0, "0 steps"},
      {&odd_units, &second, 1, "layer 1: 24 units, a multiple of 16 expected"},
      {&first, &wrong_input, 1, "layer 2's input is not layer 1's activation"},
      {&first, &short_bias, 1, "layer 2: weights or biases of the wrong size"},
      // The Latin layers over the recognizer's 28 steps: 3 + 9 + 1 DRAM inputs of step inputs, weights and biases.
      {&latin1, &latin2, 28, ""},
      {&latin1, &latin2, 33, "the outputs take 66 planes, more than the 64 of a DRAM output"},
  };
  for (const Case& c : cases) EXPECT_EQ(CheckLstmLayersProgram(*c.first, *c.second, c.steps), c.error) << c.steps;
}

// The DRAM layout: a byte's plane, lane and half of the component, read back.
TEST(LstmLayersProgramCheckTest, PackedColumnsReadBackAtTheirLanes) {
  const int depth = 130;  // three planes, the last one mostly padding
  std::vector<uint8_t> bytes(static_cast<size_t>(kLstmLoopLines) * depth);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 3);
  const std::vector<uint16_t> planes = LstmLoopPack(bytes.data(), kLstmLoopLines, depth);
  ASSERT_EQ(planes.size(), 3u * 256);
  // Channel 64 k + 16 (2 h + b) + r of line j: byte b of lane (j + 8 h, r) of plane k.
  EXPECT_EQ(planes[2 * 16 + 3] & 0xff, bytes[3 * depth + 2]);                     // k 0, h 0, b 0, r 2
  EXPECT_EQ(planes[5 * 16 + 8 + 1] >> 8, bytes[1 * depth + 16 * 3 + 5]);          // k 0, h 1, b 1, r 5
  EXPECT_EQ(planes[2 * 256 + 1 * 16 + 7] & 0xff, bytes[7 * depth + 128 + 1]);     // k 2, h 0, b 0, r 1
  for (int j = 0; j < kLstmLoopLines; ++j) {
    for (int c = 0; c < depth; ++c) {
      ASSERT_EQ(LstmLoopByte(planes.data(), j, c), bytes[static_cast<size_t>(j) * depth + c]) << j << " " << c;
    }
  }
}

}  // namespace
}  // namespace ocr_ipu_model_gen
