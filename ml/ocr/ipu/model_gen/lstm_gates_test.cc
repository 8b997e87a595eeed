// The gate arithmetic of the quantised LSTM cell as stages: the host's model of the stages'
// sequence against gemmlowp and the CPU cell over every input, then the stages compiled by the real
// compiler and run on the simulated IPU, every value compared with the CPU's.
#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "gemmlowp/fixedpoint/fixedpoint.h"
#include "gtest/gtest.h"
#include "ml/ocr/ipu/model_gen/layer_test_support.h"
#include "ml/ocr/ipu/model_gen/ocr_ipu_model_gen.h"
#include "ml/quantized_ops/quantized_lstm.h"

namespace ocr_ipu_model_gen {
namespace {

using F3 = gemmlowp::FixedPoint<int16_t, 3>;

int16_t CpuLogistic(int16_t x) { return gemmlowp::logistic(F3::FromRaw(x)).raw(); }
int16_t CpuTanh(int16_t x) { return gemmlowp::tanh(F3::FromRaw(x)).raw(); }

// One unit's gate inputs and previous state.
struct UnitInputs {
  int16_t gates[4];  // input gate, modulation, forget gate, output gate
  int16_t state;
};

// Units with every gate input and state among the edges of the int16 range and zero in some of
// them, then random ones.
std::vector<UnitInputs> SampleUnits(size_t random_count, uint32_t seed) {
  const int16_t edges[] = {-32768, -32767, -1, 0, 1, 32767, 4096, -4096};
  std::vector<UnitInputs> units;
  std::mt19937 rng(seed);
  for (int16_t e : edges) {
    for (int16_t s : edges) units.push_back({{e, e, s, e}, s});
    units.push_back({{e, static_cast<int16_t>(-e), e, static_cast<int16_t>(-e)}, e});
  }
  while (units.size() < random_count + std::size(edges) * (std::size(edges) + 1)) {
    UnitInputs u;
    for (int16_t& g : u.gates) g = static_cast<int16_t>(rng());
    u.state = static_cast<int16_t>(rng());
    units.push_back(u);
  }
  return units;
}

// The CPU cell's new states and activations for the units: the reference cell of one sequence
// with a unit per entry (64 units a call), weights at their zero point and a rescaling by 2 x 1/2
// (exact), so that each gate input is its bias.
void CpuCell(const std::vector<UnitInputs>& units, std::vector<int16_t>* states, std::vector<uint8_t>* activations) {
  constexpr int kInputDepth = 1;
  constexpr int kChunk = 64;
  const std::vector<uint8_t> input(kInputDepth, 200);
  const std::vector<uint8_t> prev_activ(kChunk, 77);
  quantized_ops::LstmCellParams params;
  params.weights_zero_point = 131;
  params.accum_multiplier = 1 << 30;
  params.accum_exponent = 1;
  states->assign(units.size(), 0);
  activations->assign(units.size(), 0);
  for (size_t first = 0; first < units.size(); first += kChunk) {
    const int n = static_cast<int>(std::min<size_t>(kChunk, units.size() - first));
    const std::vector<uint8_t> weights(static_cast<size_t>(4) * n * (kInputDepth + n), 131);
    std::vector<int32_t> bias(4 * n);
    std::vector<int16_t> prev_state(n);
    for (int u = 0; u < n; ++u) {
      for (int g = 0; g < 4; ++g) bias[g * n + u] = units[first + u].gates[g];
      prev_state[u] = units[first + u].state;
    }
    std::vector<uint8_t> concat(kInputDepth + n);
    std::vector<int16_t> activ_temp(4 * n);
    quantized_ops::LstmCellReference<4>(input.data(), kInputDepth, prev_activ.data(), weights.data(), bias.data(),
                                        prev_state.data(), n, 1, params, states->data() + first,
                                        activations->data() + first, concat.data(), activ_temp.data());
    for (int k = 0; k < 4 * n; ++k) ASSERT_EQ(activ_temp[k], bias[k]) << "the gate buffer is not the biases";
  }
}

TEST(StagedGateFunctionsTest, EqualGemmlowpForEveryInput) {
  int wrong = 0;
  for (int i = -32768; i <= 32767; ++i) {
    const int16_t x = static_cast<int16_t>(i);
    if (StagedLogistic(x) != CpuLogistic(x) && ++wrong <= 8) {
      ADD_FAILURE() << "logistic(" << i << "): " << StagedLogistic(x) << ", expected " << CpuLogistic(x);
    }
    if (StagedTanh(x) != CpuTanh(x) && ++wrong <= 8) {
      ADD_FAILURE() << "tanh(" << i << "): " << StagedTanh(x) << ", expected " << CpuTanh(x);
    }
  }
  EXPECT_EQ(wrong, 0);
}

TEST(StagedGateFunctionsTest, GateArithmeticEqualsTheCpuCell) {
  const std::vector<UnitInputs> units = SampleUnits(20000, 7);
  std::vector<int16_t> states;
  std::vector<uint8_t> activations;
  CpuCell(units, &states, &activations);
  int wrong = 0;
  for (size_t u = 0; u < units.size(); ++u) {
    const UnitInputs& in = units[u];
    const StagedCellOutput out = StagedGateArithmetic(in.gates[0], in.gates[1], in.gates[2], in.gates[3], in.state);
    if ((out.state != states[u] || out.activation != activations[u]) && ++wrong <= 8) {
      ADD_FAILURE() << "unit " << u << ": state " << out.state << " activation " << int{out.activation}
                    << ", expected " << states[u] << " and " << int{activations[u]};
    }
  }
  EXPECT_EQ(wrong, 0);
}

class LstmGatesOnIpuTest : public ocr_ipu_model_gen_testing::LayerRunTest {};
// Every int16 input, one a cell of a 256 x 256 grid, through the logistic and the tanh stages.
TEST_F(LstmGatesOnIpuTest, GateFunctionsEqualGemmlowpForEveryInput) {
  constexpr int kSide = 256;
  std::vector<uint16_t> inputs(kSide * kSide);
  for (size_t i = 0; i < inputs.size(); ++i) inputs[i] = static_cast<uint16_t>(i);
  for (GateFunction function : {GateFunction::kLogistic, GateFunction::kTanh}) {
    const bool logistic = function == GateFunction::kLogistic;
    SCOPED_TRACE(logistic ? "logistic" : "tanh");
    const std::vector<std::vector<uint16_t>> out =
        RunGraph(GateFunctionStage(function, "gate", "__a", "__b"), {{"__a", 1, 0, inputs, kSide, kSide}},
                 {{"__b", 1, 16, kSide, kSide}});
    ASSERT_EQ(out[0].size(), inputs.size());
    int wrong = 0;
    for (size_t i = 0; i < inputs.size(); ++i) {
      const int16_t x = static_cast<int16_t>(inputs[i]);
      const int16_t expected = logistic ? CpuLogistic(x) : CpuTanh(x);
      if (static_cast<int16_t>(out[0][i]) != expected && ++wrong <= 8) {
        ADD_FAILURE() << "input " << x << ": " << static_cast<int16_t>(out[0][i]) << ", expected " << expected;
      }
    }
    EXPECT_EQ(wrong, 0);
  }
}

// The gate arithmetic of a few units over the 16 x 16 grid (each cell a sequence), the edge cases
// and random gate inputs and states, against the CPU cell.
TEST_F(LstmGatesOnIpuTest, GateArithmeticEqualsTheCpuCell) {
  constexpr int kUnits = 2;
  const std::vector<UnitInputs> units = SampleUnits(kUnits * kPositions - 72, 11);
  ASSERT_EQ(units.size(), kUnits * kPositions);
  std::vector<int16_t> states;
  std::vector<uint8_t> activations;
  CpuCell(units, &states, &activations);
  // Unit u of cell p is entry u kPositions + p.
  std::vector<uint16_t> gates(4 * kUnits * kPositions);
  std::vector<uint16_t> prev(kUnits * kPositions);
  for (int u = 0; u < kUnits; ++u) {
    for (size_t p = 0; p < kPositions; ++p) {
      const UnitInputs& in = units[u * kPositions + p];
      for (int g = 0; g < 4; ++g) gates[(g * kUnits + u) * kPositions + p] = static_cast<uint16_t>(in.gates[g]);
      prev[u * kPositions + p] = static_cast<uint16_t>(in.state);
    }
  }
  const std::vector<std::vector<uint16_t>> out =
      RunGraph(LstmGateStage(kUnits, "cell", "__g", "__s", "__ns", "__na", 8),
               {{"__g", 4 * kUnits, 0, gates}, {"__s", kUnits, 0, prev}}, {{"__ns", kUnits, 16}, {"__na", kUnits, 8}});
  ASSERT_EQ(out[0].size(), units.size());
  ASSERT_EQ(out[1].size(), units.size());
  int wrong = 0;
  for (size_t k = 0; k < units.size(); ++k) {
    if ((static_cast<int16_t>(out[0][k]) != states[k] || out[1][k] != activations[k]) && ++wrong <= 8) {
      ADD_FAILURE() << "unit " << k / kPositions << " cell " << k % kPositions << ": state "
                    << static_cast<int16_t>(out[0][k]) << " activation " << out[1][k] << ", expected " << states[k]
                    << " and " << int{activations[k]};
    }
  }
  EXPECT_EQ(wrong, 0);
}

// The gate matrix product of the Latin recognizer's first LSTM layer (384 inputs and 96 units:
// 480 concatenated channels to 384 gate units, its zero point, multiplier and exponent 2) as looped
// 1 x 1 stages of 64 gate units each (the four gates of 16 units), over the 16 x 16 grid (each cell a sequence), against the CPU
// reference cell's gate buffer. The weights lie near their zero point so that most gate inputs are
// inside the int16 range, a few biases are so large that the left shift saturates.
class LstmGateProductTest : public ocr_ipu_model_gen_testing::LayerRunTest {
 protected:
  void SetUp() override {
    LayerRunTest::SetUp();
    UseWholeDevice();
  }
};

TEST_F(LstmGateProductTest, LatinFirstLayerEqualsTheCpuGateBuffer) {
  constexpr int kInputDepth = 384;
  constexpr int kUnits = 96;
  constexpr int kTotal = kInputDepth + kUnits;
  constexpr int kGateUnits = 4 * kUnits;
  constexpr int kPart = 64;
  const int batches = static_cast<int>(kPositions);
  quantized_ops::LstmCellParams params;
  params.weights_zero_point = 138;
  params.accum_multiplier = 1166077261;
  params.accum_exponent = 2;
  std::mt19937 rng(23);
  std::vector<uint8_t> input(static_cast<size_t>(batches) * kInputDepth);
  std::vector<uint8_t> prev_activ(static_cast<size_t>(batches) * kUnits);
  for (uint8_t& v : input) v = static_cast<uint8_t>(rng());
  for (uint8_t& v : prev_activ) v = static_cast<uint8_t>(rng());
  std::vector<uint8_t> weights(static_cast<size_t>(kGateUnits) * kTotal);
  for (uint8_t& w : weights) w = static_cast<uint8_t>(params.weights_zero_point - 8 + static_cast<int>(rng() % 17));
  std::vector<int32_t> bias(kGateUnits);
  for (int32_t& b : bias) b = static_cast<int32_t>(rng() % 20001) - 10000;
  // Beyond INT32_MAX >> 2 and INT32_MIN >> 2 whatever the sum.
  for (int o : {3, 200, 383}) bias[o] = o % 2 == 0 ? -2100000000 : 2100000000;  // in the parts below
  std::vector<int16_t> prev_state(static_cast<size_t>(batches) * kUnits, 0);
  std::vector<int16_t> state(prev_state.size());
  std::vector<uint8_t> activ(prev_activ.size());
  std::vector<uint8_t> concat(static_cast<size_t>(batches) * kTotal);
  std::vector<int16_t> gates(static_cast<size_t>(batches) * kGateUnits);
  quantized_ops::LstmCellReference<4>(input.data(), kInputDepth, prev_activ.data(), weights.data(), bias.data(),
                                      prev_state.data(), kUnits, batches, params, state.data(), activ.data(),
                                      concat.data(), gates.data());
  int inside = 0;
  for (int16_t g : gates) inside += g > -32768 && g < 32767;
  EXPECT_GT(inside, static_cast<int>(gates.size()) / 2) << "the gate inputs are mostly saturated";

  // The four gates of units 0 .. 15 and of units 80 .. 95.
  for (int first_unit : {0, kUnits - kPart / 4}) {
    SCOPED_TRACE("units from " + std::to_string(first_unit));
    const std::vector<int> gate_units = LstmStageGateUnits(kUnits, first_unit, kPart / 4);
    const LayerConstants layer =
        LstmGateProductLayer(weights.data(), bias.data(), kInputDepth, kUnits, params, gate_units);
    ASSERT_EQ(CheckLoopedPointwise(layer), "");
    ASSERT_EQ(layer.input_depth, 512);
    // The concatenation as planes, the padding planes 128.
    std::vector<uint16_t> planes(static_cast<size_t>(layer.input_depth) * kPositions, 128);
    for (size_t p = 0; p < kPositions; ++p) {
      for (int d = 0; d < kTotal; ++d) planes[d * kPositions + p] = concat[p * kTotal + d];
    }
    std::vector<GraphInput> inputs = Inputs("__c", layer.input_depth, 128, planes);
    const std::vector<GraphInput> weight_inputs =
        Inputs("__w", LoopedPointwiseWeightPlanes(layer), 0, LoopedPointwiseWeights(layer));
    inputs.insert(inputs.end(), weight_inputs.begin(), weight_inputs.end());
    const std::vector<std::vector<uint16_t>> out =
        RunGraph(LoopedPointwiseStage(layer, "gates", "__c", "__w", "__o"), inputs, {{"__o", kPart}});
    ASSERT_EQ(out[0].size(), kPart * kPositions);
    int wrong = 0;
    for (int o = 0; o < kPart; ++o) {
      for (size_t p = 0; p < kPositions; ++p) {
        const int16_t expected = gates[p * kGateUnits + gate_units[o]];
        const int16_t got = static_cast<int16_t>(out[0][o * kPositions + p]);
        if (got != expected && ++wrong <= 8) {
          ADD_FAILURE() << "gate unit " << gate_units[o] << " cell " << p << ": " << got << ", expected " << expected;
        }
      }
    }
    EXPECT_EQ(wrong, 0);
  }
}

}  // namespace
}  // namespace ocr_ipu_model_gen
