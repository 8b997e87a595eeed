#include "ml/quantized_ops/quantized_lstm.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "gemmlowp/public/gemmlowp.h"
#include "gtest/gtest.h"

namespace quantized_ops {
namespace {

std::vector<uint8_t> Bytes(std::mt19937* rng, size_t n) {
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>((*rng)());
  return v;
}

int Uniform(std::mt19937* rng, int lo, int hi) {
  return std::uniform_int_distribution<int>(lo, hi)(*rng);
}

// 2 inputs -> 3 outputs: each output's bytes follow from the rescaling formula, with clamping at
// both ends.
TEST(FullyConnectedTest, HandWorkedCase) {
  const uint8_t input[] = {130, 126};  // input zero point 128: +2, -2
  const uint8_t weights[] = {
      110, 100,  // weights zero point 100: 10, 0  -> 20
      100, 90,   // 0, -10 -> 20
      200, 0,    // 100, -100 -> 400
  };
  const int32_t bias[] = {4, -100, 1000};
  QuantizedConvParams p;
  p.input_offset = -128;
  p.filter_offset = -100;
  p.output_offset = 10;
  p.output_multiplier = 1 << 30;  // 0.5
  p.output_shift = 1;             // then / 2
  // (20 + 4) / 4 = 6 -> 16; (20 - 100) / 4 = -20 -> clamped to 0; 1400 / 4 = 350 -> clamped to 255.
  const uint8_t expected[] = {16, 0, 255};
  uint8_t reference[3], optimised[3];
  FullyConnectedReference(input, 2, 1, weights, 3, bias, p, reference);
  gemmlowp::GemmContext context;
  FullyConnected(input, 2, 1, weights, 3, bias, p, optimised, &context);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(reference[i], expected[i]) << i;
    EXPECT_EQ(optimised[i], expected[i]) << i;
  }
}

TEST(FullyConnectedTest, OptimisedMatchesReferenceOnRandomShapesAndParameters) {
  std::mt19937 rng(104);
  gemmlowp::GemmContext context;
  for (int trial = 0; trial < 60; ++trial) {
    const int in_depth = Uniform(&rng, 1, 200), out_depth = Uniform(&rng, 1, 300);
    const int batches = Uniform(&rng, 1, 9);
    const std::vector<uint8_t> input = Bytes(&rng, in_depth * batches);
    const std::vector<uint8_t> weights = Bytes(&rng, in_depth * out_depth);
    std::vector<int32_t> bias(out_depth);
    for (auto& b : bias) b = Uniform(&rng, -100000, 100000);
    QuantizedConvParams p;
    p.input_offset = -Uniform(&rng, 0, 255);
    p.filter_offset = -Uniform(&rng, 0, 255);
    p.output_offset = Uniform(&rng, 0, 255);
    p.output_multiplier = Uniform(&rng, 1 << 30, 0x7fffffff);
    p.output_shift = Uniform(&rng, 0, 12);
    p.output_activation_min = Uniform(&rng, 0, 40);
    p.output_activation_max = Uniform(&rng, 200, 255);
    std::vector<uint8_t> reference(out_depth * batches), optimised(out_depth * batches);
    FullyConnectedReference(input.data(), in_depth, batches, weights.data(), out_depth,
                            bias.data(), p, reference.data());
    FullyConnected(input.data(), in_depth, batches, weights.data(), out_depth, bias.data(), p,
                   optimised.data(), &context);
    ASSERT_EQ(reference, optimised) << "trial " << trial;
  }
}

// The networks' softmax constants.
SoftmaxParams NetworkSoftmax() {
  SoftmaxParams p;
  p.input_beta_multiplier = 1751672936;
  p.input_beta_left_shift = 23;
  p.diff_min = -248;
  return p;
}

void BothSoftmaxForms(const std::vector<uint8_t>& input, int depth, const SoftmaxParams& p,
                      std::vector<uint8_t>* reference, std::vector<uint8_t>* optimised) {
  const int batches = static_cast<int>(input.size()) / depth;
  reference->assign(input.size(), 0xee);
  optimised->assign(input.size(), 0xee);
  SoftmaxReference(input.data(), depth, batches, p, reference->data());
  Softmax(input.data(), depth, batches, p, optimised->data());
}

TEST(SoftmaxTest, HandWorkedCases) {
  std::vector<uint8_t> reference, optimised;
  const SoftmaxParams p = NetworkSoftmax();
  // Equal inputs share 256 evenly; an input below the cut-off gets 0 and adds nothing.
  BothSoftmaxForms({7, 7, 7, 7}, 4, p, &reference, &optimised);
  EXPECT_EQ(reference, (std::vector<uint8_t>{64, 64, 64, 64}));
  EXPECT_EQ(optimised, reference);
  // A small beta (2^-11 per step) keeps the input at the cut-off significant: 99 is cut
  // (output 0, nothing added), 100 is kept with exp(-100 / 2048).
  SoftmaxParams cut;
  cut.input_beta_multiplier = 1 << 30;
  cut.input_beta_left_shift = 16;
  cut.diff_min = -100;
  BothSoftmaxForms({200, 200, 99, 100}, 4, cut, &reference, &optimised);
  const double kept = std::exp(-100.0 / 2048.0);
  EXPECT_NEAR(reference[0], 256.0 / (2.0 + kept), 1.0);
  EXPECT_EQ(reference[1], reference[0]);
  EXPECT_EQ(reference[2], 0);
  EXPECT_NEAR(reference[3], 256.0 * kept / (2.0 + kept), 1.0);
  EXPECT_EQ(optimised, reference);

  // A general row against 256 x exp(beta x diff) / sum, with beta = multiplier / 2^31 x
  // 2^left_shift / 2^26 (the scaled difference has 5 integer bits).
  const std::vector<uint8_t> row = {100, 90, 80, 97, 60, 100};
  BothSoftmaxForms(row, 6, p, &reference, &optimised);
  const double beta = 1751672936.0 / 2147483648.0 * std::ldexp(1.0, 23 - 26);
  double sum = 0;
  for (uint8_t q : row) sum += std::exp(beta * (q - 100));
  int total = 0;
  for (size_t c = 0; c < row.size(); ++c) {
    const double expected = 256.0 * std::exp(beta * (row[c] - 100)) / sum;
    EXPECT_NEAR(reference[c], expected, 1.0) << c;
    total += reference[c];
  }
  EXPECT_NEAR(total, 256, 3);
  EXPECT_EQ(optimised, reference);
}

// Wide rows: a flat row of more than 512 classes needs a division by more than 2^31, and one of
// more than 4096 classes fills the 12 integer bits of the sum; both stay in 0..255 and the wide
// row's single maximum still gets its share.
TEST(SoftmaxTest, WideRowsStayInRange) {
  const SoftmaxParams p = NetworkSoftmax();
  std::vector<uint8_t> reference, optimised;
  for (int depth : {511, 512, 1000, 4095, 4096, 4097, 7083}) {
    std::vector<uint8_t> flat(depth, 50);
    BothSoftmaxForms(flat, depth, p, &reference, &optimised);
    EXPECT_EQ(optimised, reference) << depth;
    const int expected = depth < 512 ? 1 : 0;  // 256 / depth (exp(0) is just below 1), rounded
    for (uint8_t v : reference) ASSERT_EQ(v, expected) << depth;
    std::vector<uint8_t> peaked(depth, 0);
    peaked[depth / 2] = 255;
    BothSoftmaxForms(peaked, depth, p, &reference, &optimised);
    EXPECT_EQ(optimised, reference) << depth;
    EXPECT_EQ(reference[depth / 2], 255) << depth;  // 256 clamped
  }
}

TEST(SoftmaxTest, OptimisedMatchesReferenceOnRandomRowsAndParameters) {
  std::mt19937 rng(7);
  std::vector<uint8_t> reference, optimised;
  for (int trial = 0; trial < 200; ++trial) {
    const int depth = trial % 4 == 0 ? Uniform(&rng, 257, 8000) : Uniform(&rng, 1, 300);
    const int batches = Uniform(&rng, 1, 4);
    SoftmaxParams p;
    p.input_beta_multiplier = Uniform(&rng, 1 << 30, 0x7fffffff);
    p.input_beta_left_shift = Uniform(&rng, 16, 23);
    p.diff_min = -Uniform(&rng, 0, 255);
    std::vector<uint8_t> input = Bytes(&rng, depth * batches);
    if (trial % 3 == 0) {
      // Narrow rows (many values near the maximum, the cut-off inside the row).
      const int base = Uniform(&rng, 0, 200);
      for (auto& q : input) q = static_cast<uint8_t>(base + q % 40);
    }
    BothSoftmaxForms(input, depth, p, &reference, &optimised);
    ASSERT_EQ(reference, optimised) << "trial " << trial;
    for (int b = 0; b < batches; ++b) {
      int max_pos = 0;
      for (int c = 0; c < depth; ++c) {
        if (input[b * depth + c] > input[b * depth + max_pos]) max_pos = c;
      }
      // Inputs below the cut-off answer 0.
      const int max_value = input[b * depth + max_pos];
      for (int c = 0; c < depth; ++c) {
        if (input[b * depth + c] - max_value < p.diff_min) {
          ASSERT_EQ(reference[b * depth + c], 0) << trial;
        }
      }
    }
  }
}

LstmCellParams CellParams(int32_t zero_point, int32_t multiplier, int exponent) {
  LstmCellParams p;
  p.weights_zero_point = zero_point;
  p.accum_multiplier = multiplier;
  p.accum_exponent = exponent;
  return p;
}

struct CellOutputs {
  std::vector<int16_t> state, gates;
  std::vector<uint8_t> activ, concat;
};

// Runs both forms; outputs and temporaries start filled with a marker.
void BothCellForms(const std::vector<uint8_t>& input, int input_depth,
                   const std::vector<uint8_t>& prev_activ, const std::vector<uint8_t>& weights,
                   const std::vector<int32_t>& bias, const std::vector<int16_t>& prev_state,
                   int units, int batches, const LstmCellParams& p, CellOutputs* reference,
                   CellOutputs* optimised) {
  static gemmlowp::GemmContext context;
  for (CellOutputs* o : {reference, optimised}) {
    o->state.assign(units * batches, 0x5555);
    o->gates.assign(4 * units * batches, 0x5555);
    o->activ.assign(units * batches, 0x55);
    o->concat.assign((input_depth + units) * batches, 0x55);
  }
  LstmCellReference<4>(input.data(), input_depth, prev_activ.data(), weights.data(), bias.data(),
                       prev_state.data(), units, batches, p, reference->state.data(),
                       reference->activ.data(), reference->concat.data(),
                       reference->gates.data());
  LstmCell<4>(input.data(), input_depth, prev_activ.data(), weights.data(), bias.data(),
              prev_state.data(), units, batches, p, optimised->state.data(),
              optimised->activ.data(), optimised->concat.data(), optimised->gates.data(),
              &context);
}

double Logistic(double x) { return 1.0 / (1.0 + std::exp(-x)); }

// One unit, one input: the gate inputs follow exactly from the rescaling formula; the state and the
// activation follow the cell's equations to within the fixed-point functions' precision.
TEST(LstmCellTest, HandWorkedCase) {
  const int zp = 100;
  // Rows: input gate, modulation, forget gate, output gate; columns: input, previous activation.
  const std::vector<uint8_t> weights = {110, 100, 90, 100, 120, 100, 105, 110};
  const std::vector<int32_t> bias = {0, 0, 100, -50};
  const std::vector<uint8_t> input = {192};       // +64
  const std::vector<uint8_t> prev_activ = {160};  // +32
  const std::vector<int16_t> prev_state = {-1024};  // -0.5 with 11 fractional bits
  // Multiplier 0.5 and exponent 2: the gate input is 2 x acc, read with 12 fractional bits.
  const LstmCellParams q = CellParams(zp, 1 << 30, 2);
  CellOutputs reference, optimised;
  BothCellForms(input, 1, prev_activ, weights, bias, prev_state, 1, 1, q, &reference, &optimised);
  const int32_t acc[4] = {64 * 10 + 0, 64 * -10 + 0, 64 * 20 + 100, 64 * 5 + 32 * 10 - 50};
  for (int g = 0; g < 4; ++g) EXPECT_EQ(reference.gates[g], 2 * acc[g]) << g;
  EXPECT_EQ(reference.concat, (std::vector<uint8_t>{192, 160}));
  const double i = Logistic(2 * acc[0] / 4096.0), m = std::tanh(2 * acc[1] / 4096.0);
  const double f = Logistic(2 * acc[2] / 4096.0), o = Logistic(2 * acc[3] / 4096.0);
  const double state = i * m + f * -0.5;
  EXPECT_NEAR(reference.state[0], state * 2048.0, 2.0);
  EXPECT_NEAR(reference.activ[0], 128 + o * std::tanh(state) * 128.0, 1.0);
  EXPECT_EQ(optimised.state, reference.state);
  EXPECT_EQ(optimised.activ, reference.activ);
  EXPECT_EQ(optimised.gates, reference.gates);
}

// Gates at their extremes and the state at the int16 edge: saturated gate inputs give logistic 0
// or 1 and tanh -1 or 1; the state saturates at 32767 / -32768 (the reset state's 16 units); the
// activation clamps at 255 / 0... and the two forms agree.
TEST(LstmCellTest, SaturationAtTheEdges) {
  const int units = 8;
  std::vector<uint8_t> weights(4 * units * (1 + units), 100);  // at the zero point: gates = bias
  std::vector<int32_t> bias(4 * units);
  for (int c = 0; c < units; ++c) {
    const int32_t sign = c % 2 == 0 ? 1 : -1;
    bias[0 * units + c] = 1 << 24;          // input gate 1
    bias[1 * units + c] = sign * (1 << 24);  // modulation +-1
    bias[2 * units + c] = 1 << 24;          // forget gate 1
    bias[3 * units + c] = 1 << 24;          // output gate 1
  }
  std::vector<int16_t> prev_state(units);
  for (int c = 0; c < units; ++c) prev_state[c] = c % 2 == 0 ? 32767 : -32768;
  const std::vector<uint8_t> input = {128}, prev_activ(units, 128);
  CellOutputs reference, optimised;
  BothCellForms(input, 1, prev_activ, weights, bias, prev_state, units, 1,
                CellParams(100, 0x7fffffff, 2), &reference, &optimised);
  for (int c = 0; c < units; ++c) {
    EXPECT_EQ(reference.gates[c], 32767) << c;
    EXPECT_EQ(reference.state[c], c % 2 == 0 ? 32767 : -32768) << c;
    EXPECT_EQ(reference.activ[c], c % 2 == 0 ? 255 : 0) << c;  // 128 + clamp(+-128)
  }
  EXPECT_EQ(optimised.state, reference.state);
  EXPECT_EQ(optimised.activ, reference.activ);
  EXPECT_EQ(optimised.gates, reference.gates);
}

// Every one of the 65536 gate inputs reaches every gate (logistic and tanh alike): one input column
// with weight 1 over the 256 input bytes of a batch of 256, bias blocks of 256 values, eight bases
// and four rotations of the blocks over the 32 gate units; the rescaling (0.5 x 2^1) is exact.
TEST(LstmCellTest, OptimisedMatchesReferenceForEveryGateInput) {
  constexpr int kUnits = 8, kBatches = 256;
  std::vector<uint8_t> input(kBatches);
  for (int q = 0; q < kBatches; ++q) input[q] = static_cast<uint8_t>(q);
  std::vector<uint8_t> weights(4 * kUnits * (1 + kUnits), 0);
  for (int o = 0; o < 4 * kUnits; ++o) weights[o * (1 + kUnits)] = 1;
  std::mt19937 rng(5);
  const std::vector<uint8_t> prev_activ = Bytes(&rng, kUnits * kBatches);
  std::vector<int16_t> prev_state(kUnits * kBatches);
  for (auto& v : prev_state) v = static_cast<int16_t>(Uniform(&rng, -32768, 32767));
  std::vector<bool> seen(4 * 65536, false);
  for (int base = 0; base < 8; ++base) {
    for (int rotation = 0; rotation < 4; ++rotation) {
      std::vector<int32_t> bias(4 * kUnits);
      for (int o = 0; o < 4 * kUnits; ++o) {
        bias[o] = -32768 + 128 + base * 8192 + ((o + 8 * rotation) % 32) * 256;
      }
      CellOutputs reference, optimised;
      // Weights zero point 0; the previous activations meet zero weights.
      BothCellForms(input, 1, prev_activ, weights, bias, prev_state, kUnits, kBatches,
                    CellParams(0, 1 << 30, 1), &reference, &optimised);
      for (int b = 0; b < kBatches; ++b) {
        for (int o = 0; o < 4 * kUnits; ++o) {
          const int16_t gate = reference.gates[b * 4 * kUnits + o];
          ASSERT_EQ(gate, bias[o] + b - 128);
          seen[(o / kUnits) * 65536 + (gate + 32768)] = true;
        }
      }
      ASSERT_EQ(reference.gates, optimised.gates);
      ASSERT_EQ(reference.state, optimised.state) << base << " " << rotation;
      ASSERT_EQ(reference.activ, optimised.activ) << base << " " << rotation;
    }
  }
  EXPECT_EQ(std::count(seen.begin(), seen.end(), true), 4 * 65536);
}

TEST(LstmCellTest, OptimisedMatchesReferenceOnRandomInputsAndParameters) {
  std::mt19937 rng(2024);
  for (int trial = 0; trial < 80; ++trial) {
    const int units = trial % 5 == 0 ? Uniform(&rng, 1, 20) : 8 * Uniform(&rng, 1, 8);
    const int input_depth = Uniform(&rng, 1, 100);
    const int batches = Uniform(&rng, 1, 6);
    const int total = input_depth + units;
    const std::vector<uint8_t> input = Bytes(&rng, input_depth * batches);
    const std::vector<uint8_t> prev_activ = Bytes(&rng, units * batches);
    const std::vector<uint8_t> weights = Bytes(&rng, 4 * units * total);
    std::vector<int32_t> bias(4 * units);
    // Some trials push the gates to their extremes.
    const int bias_range = trial % 4 == 0 ? 1 << 22 : 20000;
    for (auto& b : bias) b = Uniform(&rng, -bias_range, bias_range);
    std::vector<int16_t> prev_state(units * batches);
    for (auto& s : prev_state) {
      s = static_cast<int16_t>(trial % 3 == 0 ? Uniform(&rng, -32768, 32767)
                                              : Uniform(&rng, -6000, 6000));
    }
    const LstmCellParams p =
        CellParams(Uniform(&rng, 0, 255), Uniform(&rng, 1 << 29, 0x7fffffff),
                   Uniform(&rng, -3, 3));
    CellOutputs reference, optimised;
    BothCellForms(input, input_depth, prev_activ, weights, bias, prev_state, units, batches, p,
                  &reference, &optimised);
    ASSERT_EQ(reference.gates, optimised.gates) << "trial " << trial;
    ASSERT_EQ(reference.state, optimised.state) << "trial " << trial;
    ASSERT_EQ(reference.activ, optimised.activ) << "trial " << trial;
    ASSERT_EQ(reference.concat, optimised.concat) << "trial " << trial;
  }
}

}  // namespace
}  // namespace quantized_ops
