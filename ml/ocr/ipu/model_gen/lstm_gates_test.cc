// The gate arithmetic of the quantised LSTM cell as stages: the host's model of the stages'
// sequence against gemmlowp and the CPU cell over every input, then the stages compiled by the real
// compiler and run on the simulated IPU, every value compared with the CPU's.
#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "gemmlowp/fixedpoint/fixedpoint.h"
#include "gtest/gtest.h"
#include "ml/ocr/ipu/model_gen/layer_stages.h"
#include "ml/ocr/ipu/model_gen/layer_test_support.h"
#include "ml/ocr/ipu/model_gen/lstm_stages.h"
#include "ml/ocr/ipu/model_gen/staged_arithmetic.h"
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
    // Both functions by one sequence, its constants chosen by the value's function.
    if (StagedTanhOrLogistic(x, false) != CpuLogistic(x) && ++wrong <= 8) {
      ADD_FAILURE() << "logistic of the pair (" << i << "): " << StagedTanhOrLogistic(x, false) << ", expected "
                    << CpuLogistic(x);
    }
    if (StagedTanhOrLogistic(x, true) != CpuTanh(x) && ++wrong <= 8) {
      ADD_FAILURE() << "tanh of the pair (" << i << "): " << StagedTanhOrLogistic(x, true) << ", expected "
                    << CpuTanh(x);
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

// The gate arithmetic of a few units (a loop over them) over the 16 x 16 grid (each cell a
// sequence), the edge cases and random gate inputs and states, against the CPU cell.
TEST_F(LstmGatesOnIpuTest, GateArithmeticEqualsTheCpuCell) {
  constexpr int kUnits = 3;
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

// An LSTM layer of the Latin recognizer over the 16 x 16 grid, each cell a sequence, with random
// inputs and previous activations, weights near their zero point (so that most gate inputs lie
// inside the int16 range) and small random biases; the CPU reference cell's step of them. The
// first layer has 384 inputs and 96 units (480 concatenated channels, padded to 512, to 384 gate
// units), the second 96 and 96 (192 channels: three parts of 64); both rescale with exponent 2.
class LatinLstmLayerTest : public ocr_ipu_model_gen_testing::LayerRunTest {
 protected:
  static constexpr int kUnits = 96;
  static constexpr int kGateUnits = 4 * kUnits;
  static constexpr int kStageUnits = 16;  // the units of one gate stage: 64 gate planes

  void SetUp() override {
    LayerRunTest::SetUp();
    UseWholeDevice();
  }

  // Layer `layer` (1 or 2) with its data from `seed` (weights within `spread` of the zero point,
  // states within +-`state_range`), `changes` applied to the biases, and the CPU step.
  void MakeLayer(int layer, uint32_t seed, int spread, int state_range,
                 const std::vector<std::pair<int, int32_t>>& changes) {
    input_depth_ = layer == 1 ? 384 : kUnits;
    params_.weights_zero_point = layer == 1 ? 138 : 161;
    params_.accum_multiplier = layer == 1 ? 1166077261 : 1192696346;
    params_.accum_exponent = 2;
    const int total = input_depth_ + kUnits;
    std::mt19937 rng(seed);
    input_.resize(kPositions * input_depth_);
    prev_activ_.resize(kPositions * kUnits);
    prev_state_.resize(kPositions * kUnits);
    for (uint8_t& v : input_) v = static_cast<uint8_t>(rng());
    for (uint8_t& v : prev_activ_) v = static_cast<uint8_t>(rng());
    for (int16_t& v : prev_state_) {
      v = static_cast<int16_t>(static_cast<int>(rng() % (2 * state_range + 1)) - state_range);
    }
    weights_.resize(static_cast<size_t>(kGateUnits) * total);
    for (uint8_t& w : weights_) {
      w = static_cast<uint8_t>(params_.weights_zero_point - spread + static_cast<int>(rng() % (2 * spread + 1)));
    }
    bias_.resize(kGateUnits);
    for (int32_t& b : bias_) b = static_cast<int32_t>(rng() % 20001) - 10000;
    for (const auto& [unit, value] : changes) bias_[unit] = value;
    state_.resize(prev_state_.size());
    activ_.resize(prev_activ_.size());
    concat_.resize(kPositions * total);
    gates_.resize(kPositions * kGateUnits);
    quantized_ops::LstmCellReference<4>(input_.data(), input_depth_, prev_activ_.data(), weights_.data(),
                                        bias_.data(), prev_state_.data(), kUnits, static_cast<int>(kPositions),
                                        params_, state_.data(), activ_.data(), concat_.data(), gates_.data());
  }

  // The product layer of the four gates of units first_unit .. first_unit + 15, and the graph
  // inputs of its concatenation ("__c", the padding planes 128) and weights ("__w").
  LayerConstants ProductLayer(int first_unit, std::vector<GraphInput>* inputs) const {
    const LayerConstants layer = LstmGateProductLayer(weights_.data(), bias_.data(), input_depth_, kUnits, params_,
                                                      LstmStageGateUnits(kUnits, first_unit, kStageUnits));
    const int total = input_depth_ + kUnits;
    EXPECT_EQ(layer.input_depth, (total + 63) / 64 * 64);
    std::vector<uint16_t> planes(static_cast<size_t>(layer.input_depth) * kPositions, 128);
    for (size_t p = 0; p < kPositions; ++p) {
      for (int d = 0; d < total; ++d) planes[d * kPositions + p] = concat_[p * total + d];
    }
    *inputs = Inputs("__c", layer.input_depth, 128, planes);
    for (const GraphInput& w : Inputs("__w", LoopedPointwiseWeightPlanes(layer), 0, LoopedPointwiseWeights(layer))) {
      inputs->push_back(w);
    }
    return layer;
  }

  int input_depth_ = 0;
  quantized_ops::LstmCellParams params_;
  std::vector<uint8_t> input_, prev_activ_, weights_, activ_, concat_;
  std::vector<int16_t> prev_state_, state_, gates_;
  std::vector<int32_t> bias_;
};

// The gate matrix product as looped 1 x 1 stages of the four gates of 16 units, against the CPU
// cell's gate buffer, for the first and last units of the first layer (a few biases so large that
// the left shift saturates) and the first units of the second.
TEST_F(LatinLstmLayerTest, GateProductEqualsTheCpuGateBuffer) {
  struct Case {
    int layer;
    int first_unit;
  };
  for (const Case& c : {Case{1, 0}, Case{1, kUnits - kStageUnits}, Case{2, 0}}) {
    SCOPED_TRACE("layer " + std::to_string(c.layer) + ", units from " + std::to_string(c.first_unit));
    // Beyond INT32_MAX >> 2 and INT32_MIN >> 2 whatever the sum: gate units of units 3, 8 and 95.
    MakeLayer(c.layer, 23, 8, 0, {{3, 2100000000}, {200, -2100000000}, {383, 2100000000}});
    int inside = 0;
    for (int16_t g : gates_) inside += g > -32768 && g < 32767;
    EXPECT_GT(inside, static_cast<int>(gates_.size()) / 2) << "the gate inputs are mostly saturated";
    std::vector<GraphInput> inputs;
    const LayerConstants layer = ProductLayer(c.first_unit, &inputs);
    ASSERT_EQ(CheckLoopedPointwise(layer), "");
    const std::vector<int> gate_units = LstmStageGateUnits(kUnits, c.first_unit, kStageUnits);
    const std::vector<std::vector<uint16_t>> out =
        RunGraph(LoopedPointwiseStage(layer, "gates", "__c", "__w", "__o"), inputs, {{"__o", 4 * kStageUnits}});
    ASSERT_EQ(out[0].size(), gate_units.size() * kPositions);
    int wrong = 0;
    for (size_t o = 0; o < gate_units.size(); ++o) {
      for (size_t p = 0; p < kPositions; ++p) {
        const int16_t expected = gates_[p * kGateUnits + gate_units[o]];
        const int16_t got = static_cast<int16_t>(out[0][o * kPositions + p]);
        if (got != expected && ++wrong <= 8) {
          ADD_FAILURE() << "gate unit " << gate_units[o] << " cell " << p << ": " << got << ", expected " << expected;
        }
      }
    }
    EXPECT_EQ(wrong, 0);
  }
}

// One whole step of the first layer, random previous states included: six graphs, each the gate product
// of 16 units into a buffer between its stages and the gate arithmetic of those units, against the
// CPU cell's new states and activations.
TEST_F(LatinLstmLayerTest, StepEqualsTheCpuCell) {
  MakeLayer(1, 29, 6, 20000, {});
  // The activations spread over the byte range (not all at the clamp or at the zero point).
  int inside = 0;
  for (uint8_t a : activ_) inside += a > 0 && a < 255 && a != 128;
  EXPECT_GT(inside, static_cast<int>(activ_.size()) / 2);
  int wrong = 0;
  for (int first_unit = 0; first_unit < kUnits; first_unit += kStageUnits) {
    SCOPED_TRACE("units from " + std::to_string(first_unit));
    std::vector<GraphInput> inputs;
    const LayerConstants layer = ProductLayer(first_unit, &inputs);
    std::vector<uint16_t> state_planes(kStageUnits * kPositions);
    for (int u = 0; u < kStageUnits; ++u) {
      for (size_t p = 0; p < kPositions; ++p) {
        state_planes[u * kPositions + p] = static_cast<uint16_t>(prev_state_[p * kUnits + first_unit + u]);
      }
    }
    inputs.push_back({"__s", kStageUnits, 0, state_planes});
    const std::string text = LoopedPointwiseStage(layer, "gates", "__c", "__w", "__g") +
                             LstmGateStage(kStageUnits, "cell", "__g", "__s", "__ns", "__na", 8);
    const std::vector<std::vector<uint16_t>> out =
        RunGraph(text, inputs, {{"__ns", kStageUnits, 16}, {"__na", kStageUnits, 8}});
    ASSERT_EQ(out[0].size(), kStageUnits * kPositions);
    ASSERT_EQ(out[1].size(), kStageUnits * kPositions);
    for (int u = 0; u < kStageUnits; ++u) {
      for (size_t p = 0; p < kPositions; ++p) {
        const size_t k = p * kUnits + first_unit + u;
        const int16_t got_state = static_cast<int16_t>(out[0][u * kPositions + p]);
        const uint16_t got_activ = out[1][u * kPositions + p];
        if ((got_state != state_[k] || got_activ != activ_[k]) && ++wrong <= 8) {
          ADD_FAILURE() << "unit " << first_unit + u << " cell " << p << ": state " << got_state << " activation "
                        << got_activ << ", expected " << state_[k] << " and " << int{activ_[k]};
        }
      }
    }
  }
  EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace ocr_ipu_model_gen
