// The LSTM stage's step inputs read from one replica's input of the line networks' graph
// (ReplicaStepInputStage), compiled and run on the simulated IPU: every step's feature column of
// eight lines, byte for byte in LstmLayersProgram's step-input layout; and a graph of that program
// and LstmLayersProgram against the CPU's LSTM cells.
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ml/ocr/ipu/model_gen/layer_test_support.h"
#include "ml/ocr/ipu/model_gen/lstm_stages.h"
#include "ml/ocr/ipu/model_gen/network_pipelines.h"
#include "ml/ocr/ipu/model_gen/replica_input_test_support.h"
#include "ml/quantized_ops/quantized_lstm.h"
#include "ocr/glyphon/segmentation/kernlet_lstm_networks.h"

namespace ocr_ipu_model_gen {
namespace {

constexpr int kLines = kLstmLoopLines;
using ocr_ipu_model_gen_testing::RandomLines;
using ocr_ipu_model_gen_testing::ReplicaInput;

class ReplicaStepInputTest
    : public ocr_ipu_model_gen_testing::ReplicaStepsTest<ocr_ipu_model_gen_testing::LayerRunTest> {};

// All 28 steps (the second half of the grid, folded to lanes 8 on, from step 14), each output plane
// compared through LstmLayersProgram's own reading of its layout.
TEST_F(ReplicaStepInputTest, EveryStepsColumnComesOutByteForByte) {
  UseWholeDevice();
  const std::vector<uint8_t> lines = RandomLines(11);
  EXPECT_EQ(ocr_ipu_model_gen_testing::StepMismatches(RunSteps(ReplicaInput(lines)), lines.data()), 0);
  RecordProperty("compile_seconds", std::to_string(compile_seconds_));
  RecordProperty("job_seconds", std::to_string(job_seconds_));
}

// A layer over `input_depth` inputs with the Latin network's constants of layer `index`: weights
// drawn within 5 of the zero point, biases within 1500 of 0.
LstmLoopLayer SmallLayer(int input_depth, int units, int index, std::mt19937* rng) {
  const ocr::glyphon::KernletLstmLayer& table = ocr::glyphon::KernletLatinLstmQuant().architecture().lstm[index];
  LstmLoopLayer layer;
  layer.input_depth = input_depth;
  layer.units = units;
  layer.params = {table.weights_zero_point, table.accum_multiplier, table.accum_exponent};
  std::uniform_int_distribution<int> weight(table.weights_zero_point - 5, table.weights_zero_point + 5);
  std::uniform_int_distribution<int32_t> bias(-1500, 1500);
  for (int i = 0; i < 4 * units * (input_depth + units); ++i) layer.weights.push_back(static_cast<uint8_t>(weight(*rng)));
  for (int i = 0; i < 4 * units; ++i) layer.bias.push_back(bias(*rng));
  return layer;
}

// The two programs in one graph, the step inputs a buffer between them: LstmLayersProgram over the
// planes of step 14 (the first of the folded sheets' second half; one plane a cell, the program's
// step input 64 channels deep, so that it runs over the six cells one after the other) equals the
// CPU cells over those cells' bytes.
TEST_F(ReplicaStepInputTest, AGraphOfStepInputsAndLstmLayersEqualsTheCpuCells) {
  UseWholeDevice();
  constexpr int kFirstStep = 14;
  constexpr int kSteps = 1;
  const int cells = ReplicaStepInputPlanes(kSteps);
  std::mt19937 rng(23);
  const LstmLoopLayer first = SmallLayer(kLineOutputChannels, 16, 0, &rng);
  const LstmLoopLayer second = SmallLayer(16, 16, 1, &rng);
  ASSERT_EQ(CheckLstmLayersProgram(first, second, cells), "");
  const std::vector<uint8_t> lines = RandomLines(31);
  const std::string text = ReplicaStepInputStage("steps", "__in", "__steps", kFirstStep, kSteps) +
                           LstmLayersProgram(first, second, cells, "lstm", "__steps", "__w", "__out");
  std::vector<GraphInput> inputs = {
      {"__in", kReplicaInputPlanes, 0, ReplicaInput(lines), kReplicaInputWidth, kReplicaInputHeight}};
  for (const LoopedWeightsBuffer& buffer : LstmLoopWeights(first, second, "__w")) {
    inputs.push_back({buffer.name, buffer.planes, 0, buffer.values, kGrid, kGrid * buffer.grids});
  }
  const int output_planes = LstmLoopPlanes(second.units);
  const std::vector<std::vector<uint16_t>> out = RunGraph(text, inputs, {{"__out", cells * output_planes}});
  ASSERT_EQ(out[0].size(), static_cast<size_t>(cells) * output_planes * kPositions);

  std::vector<uint8_t> activ[2] = {std::vector<uint8_t>(kLines * first.units, 128),
                                   std::vector<uint8_t>(kLines * second.units, 128)};
  std::vector<int16_t> state[2] = {std::vector<int16_t>(activ[0].size(), 0),
                                   std::vector<int16_t>(activ[1].size(), 0)};
  int wrong = 0;
  int moved = 0;
  for (int k = 0; k < cells; ++k) {
    // Cell k of the steps: step kFirstStep + k / 6, its cell k mod 6, for each line.
    std::vector<uint8_t> input;
    for (int j = 0; j < kLines; ++j) {
      const size_t at = (static_cast<size_t>(j) * kReplicaSteps + kFirstStep) * kReplicaStepDepth +
                        static_cast<size_t>(k) * kLineOutputChannels;
      input.insert(input.end(), lines.begin() + at, lines.begin() + at + kLineOutputChannels);
    }
    const LstmLoopLayer* layers[] = {&first, &second};
    for (int i = 0; i < 2; ++i) {
      const LstmLoopLayer& layer = *layers[i];
      std::vector<int16_t> new_state(state[i].size());
      std::vector<uint8_t> new_activ(activ[i].size());
      std::vector<uint8_t> concat(static_cast<size_t>(kLines) * (layer.input_depth + layer.units));
      std::vector<int16_t> temp(static_cast<size_t>(kLines) * 4 * layer.units);
      quantized_ops::LstmCellReference<4>(i == 0 ? input.data() : activ[0].data(), layer.input_depth,
                                          activ[i].data(), layer.weights.data(), layer.bias.data(), state[i].data(),
                                          layer.units, kLines, layer.params, new_state.data(), new_activ.data(),
                                          concat.data(), temp.data());
      state[i].swap(new_state);
      activ[i].swap(new_activ);
    }
    const uint16_t* planes = out[0].data() + static_cast<size_t>(k) * output_planes * kPositions;
    for (int j = 0; j < kLines; ++j) {
      for (int u = 0; u < second.units; ++u) {
        const uint8_t want = activ[1][static_cast<size_t>(j) * second.units + u];
        moved += want != 128;
        if (LstmLoopByte(planes, j, u) != want && ++wrong <= 8) {
          ADD_FAILURE() << "cell " << k << ", line " << j << ", unit " << u << ": " << int{LstmLoopByte(planes, j, u)}
                        << ", expected " << int{want};
        }
      }
    }
  }
  EXPECT_EQ(wrong, 0);
  // The inputs reach the activations (a wrong cell would show).
  EXPECT_GT(moved, cells * kLines * second.units / 2);
  RecordProperty("compile_seconds", std::to_string(compile_seconds_));
  RecordProperty("job_seconds", std::to_string(job_seconds_));
}

TEST(ReplicaStepInputCheckTest, RefusesStepsOutsideTheLineOrADramOutput) {
  struct Case {
    int first_step;
    int steps;
    std::string error;
  };
  const Case cases[] = {
      {0, 10, ""},
      {18, 10, ""},
      {27, 1, ""},
      {0, 0, "0 steps"},
      {-1, 2, "steps -1 .. 0 outside the line's 28"},
      {20, 9, "steps 20 .. 28 outside the line's 28"},
      {0, 11, "11 steps take 66 planes, more than the 64 of a DRAM output"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CheckReplicaStepInput(c.first_step, c.steps), c.error) << c.first_step << " " << c.steps;
  }
  EXPECT_EQ(ReplicaStepInputPlanes(28), 168);
}

}  // namespace
}  // namespace ocr_ipu_model_gen
