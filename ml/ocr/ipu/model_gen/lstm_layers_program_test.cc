// The two LSTM layers of a recognizer as one looping program over several steps (LstmLayersProgram,
// and LstmLayersFromReplica reading its steps from a replica input), compiled and run on the
// simulated IPU for 8 lines against the CPU's LSTM cell step after step; and the layers and step
// counts the programs refuse.
#include <chrono>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "base/testing/sanitizers.h"
#include "gemmlowp/public/gemmlowp.h"
#include "gtest/gtest.h"
#include "ml/ocr/ipu/model_gen/layer_test_support.h"
#include "ml/ocr/ipu/model_gen/lstm_stages.h"
#include "ml/ocr/ipu/model_gen/network_pipelines.h"
#include "ml/ocr/ipu/model_gen/recognizer_model_dir.h"
#include "ml/ocr/ipu/model_gen/replica_input_test_support.h"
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

// A recognizer's two LSTM layers from a random blob of `network` (which it loads), and the blob
// (empty when it could not be made; the layers then empty).
struct RecognizerLayers {
  std::vector<uint8_t> blob;
  LstmLoopLayer first;
  LstmLoopLayer second;
};
RecognizerLayers RecognizerLayersOf(ocr::glyphon::KernletLstmNetwork* network) {
  RecognizerLayers layers;
  layers.blob = ocr_ipu_model_gen_testing::LstmBlob(41, 6, network);
  if (layers.blob.empty()) return layers;
  const uint8_t* payload = layers.blob.data() + ocr::glyphon::kWeightsHeaderBytes;
  layers.first = LstmLoopLayerFromPayload(network->architecture(), 0, payload);
  layers.second = LstmLoopLayerFromPayload(network->architecture(), 1, payload);
  return layers;
}

class LstmLayersProgramTest : public ocr_ipu_model_gen_testing::LayerRunTest {
 protected:
  void SetUp() override {
    LayerRunTest::SetUp();
    UseWholeDevice();
  }

  // The Latin stage's replicas 0 .. replicas - 1 as its graph holds them: each a program over
  // `steps` steps from its replica input (the recognizer's names; `replica_values(r)` its values,
  // none when the graph is only compiled) into its output of the layers' activations, the weights
  // shared ("__w": two tall DRAM inputs), the late-bound parameter declared.
  struct ReplicaGraph {
    std::string text;
    std::vector<GraphInput> inputs;
    std::vector<GraphOutput> outputs;
  };
  static ReplicaGraph LatinReplicaGraph(const RecognizerLayers& latin, int steps, int replicas,
                                        const std::function<std::vector<uint16_t>(int)>& replica_values) {
    const std::vector<std::string> replica_inputs = RecognizerReplicaInputs(RecognizerScript::kLatin);
    const std::vector<std::string> replica_outputs = RecognizerReplicaOutputs(RecognizerScript::kLatin);
    LoopedNetworkOptions options;
    options.late_parameter = kDetectorLateParameter;
    ReplicaGraph graph;
    for (int r = 0; r < replicas; ++r) {
      graph.text += LstmLayersFromReplica(latin.first, latin.second, steps, "lstm" + std::to_string(r),
                                          replica_inputs[r], "__w", replica_outputs[r], options);
      graph.inputs.push_back({replica_inputs[r], kReplicaInputPlanes, 0, replica_values ? replica_values(r)
                                                                                        : std::vector<uint16_t>(),
                              kReplicaInputWidth, kReplicaInputHeight});
      graph.outputs.push_back({replica_outputs[r], steps * LstmLoopPlanes(latin.second.units)});
    }
    for (const LoopedWeightsBuffer& buffer : LstmLoopWeights(latin.first, latin.second, "__w")) {
      graph.inputs.push_back({buffer.name, buffer.planes, 0, buffer.values, kGrid, kGrid * buffer.grids});
    }
    return graph;
  }

  // `steps` random feature columns of kLstmLoopLines lines, step after step, line after line.
  static std::vector<uint8_t> RandomColumns(int steps, int depth) {
    std::mt19937 rng(5);
    std::vector<uint8_t> columns(static_cast<size_t>(steps) * kLstmLoopLines * depth);
    for (uint8_t& v : columns) v = static_cast<uint8_t>(rng());
    return columns;
  }

  // A program's steps: the feature columns of kLstmLoopLines lines (step after step, line after
  // line) and, for a program that reads them from a replica input, that input's 16-bit values
  // (random lines whose first steps the columns are); empty for a DRAM step input.
  struct Steps {
    std::vector<uint8_t> columns;
    std::vector<uint16_t> replica;
  };
  static Steps RandomSteps(int steps, int depth, bool from_replica) {
    if (!from_replica) return {RandomColumns(steps, depth), {}};
    const std::vector<uint8_t> lines = ocr_ipu_model_gen_testing::RandomLines(7);
    return {ocr_ipu_model_gen_testing::StepColumns(lines, steps, depth),
            ocr_ipu_model_gen_testing::ReplicaInput(lines)};
  }

  // The program's output over `in`: layer 2's activation of every step (its rows of the row block),
  // plane after plane. A program reading a replica input runs as one of the recognizer's LSTM
  // replicas: the input under a name of theirs, the late-bound parameter declared, in `row_block`.
  std::vector<uint16_t> RunProgram(const LstmLoopLayer& first, const LstmLoopLayer& second, int steps,
                                   const Steps& in, int row_block) {
    std::vector<LoopedWeightsBuffer> buffers;
    std::vector<GraphInput> inputs;
    std::string text;
    const int planes = steps * LstmLoopPlanes(second.units);
    const int rows = kGrid * (row_block + 1);
    if (!in.replica.empty()) {
      EXPECT_EQ(CheckLstmLayersFromReplica(first, second, steps), "");
      inputs.push_back({"__INOUT10", kReplicaInputPlanes, 0, in.replica, kReplicaInputWidth, kReplicaInputHeight});
      LoopedNetworkOptions options;
      options.row_block = row_block;
      options.declares_rows = row_block > 0;
      options.late_parameter = kDetectorLateParameter;
      text = LstmLayersFromReplica(first, second, steps, "lstm", "__INOUT10", "__w", "__out", options);
    } else {
      EXPECT_EQ(CheckLstmLayersProgram(first, second, steps), "");
      const int depth = first.input_depth;
      const std::vector<uint16_t> input = ocr_ipu_model_gen_testing::PackedSteps(in.columns.data(), steps, depth);
      buffers = LstmLoopBuffers("__in", steps * LstmLoopPlanes(depth), input);
      text = LstmLayersProgram(first, second, steps, "lstm", "__in", "__w", "__out");
    }
    for (const LoopedWeightsBuffer& buffer : LstmLoopWeights(first, second, "__w")) buffers.push_back(buffer);
    for (const LoopedWeightsBuffer& buffer : buffers) {
      inputs.push_back({buffer.name, buffer.planes, 0, buffer.values, kGrid, kGrid * buffer.grids});
    }
    const std::vector<GraphOutput> outputs = {{"__out", planes, 16, kGrid, rows}};
    uint32_t words = 0;
    uint64_t run_steps = 0;
    const std::vector<std::vector<uint16_t>> out = RunMeasured(text, inputs, outputs, &words, &run_steps);
    RecordProperty("instruction_words", std::to_string(words));
    RecordProperty("compile_seconds", std::to_string(compile_seconds_));
    RecordProperty("job_seconds", std::to_string(job_seconds_));
    std::printf("%d -> %d -> %d units over %d steps%s: %u instruction words, %llu steps, compiled in %.1f s\n",
                first.input_depth, first.units, second.units, steps,
                in.replica.empty() ? "" : " from a replica input", words,
                static_cast<unsigned long long>(run_steps), compile_seconds_);
    EXPECT_LE(words, 2048u);
    const size_t plane_values = static_cast<size_t>(rows) * kGrid;
    EXPECT_EQ(out[0].size(), planes * plane_values);
    if (out[0].size() != planes * plane_values) return {};
    // The program's rows of each plane.
    std::vector<uint16_t> own;
    for (int p = 0; p < planes; ++p) {
      const auto at = out[0].begin() + p * plane_values + static_cast<size_t>(row_block) * kPositions;
      own.insert(own.end(), at, at + kPositions);
    }
    return own;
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

  // The CPU cells of `layers` (each over the activation of the one before it, the first over
  // `columns`) over `steps` steps from the reset state, each step from the states the one before
  // left: the last layer's activations of every step (line after line).
  static std::vector<std::vector<uint8_t>> CpuActivations(const std::vector<const LstmLoopLayer*>& layers,
                                                          const std::vector<uint8_t>& columns, int steps) {
    const int lines = kLstmLoopLines;
    gemmlowp::GemmContext context;
    context.set_max_num_threads(1);
    std::vector<std::vector<uint8_t>> activs;
    std::vector<std::vector<int16_t>> states;
    for (const LstmLoopLayer* layer : layers) {
      activs.emplace_back(static_cast<size_t>(lines) * layer->units, 128);
      states.emplace_back(static_cast<size_t>(lines) * layer->units, 0);
    }
    std::vector<std::vector<uint8_t>> last;
    for (int t = 0; t < steps; ++t) {
      const uint8_t* step_input = columns.data() + static_cast<size_t>(t) * lines * layers[0]->input_depth;
      for (size_t l = 0; l < layers.size(); ++l) {
        const LstmLoopLayer& layer = *layers[l];
        std::vector<int16_t> new_state(states[l].size());
        std::vector<uint8_t> new_activ(activs[l].size());
        std::vector<uint8_t> concat(static_cast<size_t>(lines) * (layer.input_depth + layer.units));
        std::vector<int16_t> gates(static_cast<size_t>(lines) * 4 * layer.units);
        quantized_ops::LstmCell<4>(l == 0 ? step_input : activs[l - 1].data(), layer.input_depth, activs[l].data(),
                                   layer.weights.data(), layer.bias.data(), states[l].data(), layer.units, lines,
                                   layer.params, new_state.data(), new_activ.data(), concat.data(), gates.data(),
                                   &context);
        states[l] = new_state;
        activs[l] = new_activ;
      }
      last.push_back(activs.back());
    }
    return last;
  }

  // Every step's activations of the last layer in `output` against the CPU's; they must spread (a
  // fault in the state or the gates shows in them).
  static void ExpectSteps(const std::vector<uint16_t>& output, const std::vector<std::vector<uint8_t>>& expected,
                          int units) {
    int wrong = 0;
    int inside = 0;
    for (size_t t = 0; t < expected.size(); ++t) {
      wrong += Mismatches(output, static_cast<int>(t), units, expected[t].data(), &inside);
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_GT(inside, static_cast<int>(expected.size()) * kLstmLoopLines * units / 2);
  }

  // The program over `steps` random feature columns against the CPU cells, both layers chained
  // from the reset state, each step from the states the one before left.
  // With `from_replica`, a program of row block 1 reads them from a replica input.
  void CheckSteps(const LstmLoopLayer& first, const LstmLoopLayer& second, int steps, bool from_replica = false) {
    const Steps in = RandomSteps(steps, first.input_depth, from_replica);
    const std::vector<uint16_t> output = RunProgram(first, second, steps, in, from_replica ? 1 : 0);
    ASSERT_FALSE(output.empty());
    ExpectSteps(output, CpuActivations({&first, &second}, in.columns, steps), second.units);
  }

  // A recognizer's two LSTM layers (a random blob of `network`) over `steps` steps against the CPU
  // network run step after step over the same 8 sequences: its layer 2 activation in the scratch
  // memory after each step. With `from_replica`, the program reads the steps from a replica input
  // laid out as the line networks' graph writes it.
  void CheckNetwork(ocr::glyphon::KernletLstmNetwork* network, int steps, bool from_replica = false) {
    const RecognizerLayers layers = RecognizerLayersOf(network);
    ASSERT_FALSE(layers.blob.empty());
    const Steps in = RandomSteps(steps, layers.first.input_depth, from_replica);
    const std::vector<uint16_t> output = RunProgram(layers.first, layers.second, steps, in, 0);
    ASSERT_FALSE(output.empty());
    ExpectNetwork(network, layers, in.columns, output, steps);
  }

  // The layers' `output` over `steps` steps of `columns` against `network` run step after step.
  static void ExpectNetwork(ocr::glyphon::KernletLstmNetwork* network, const RecognizerLayers& latin,
                            const std::vector<uint8_t>& columns, const std::vector<uint16_t>& output, int steps) {
    const ocr::glyphon::KernletLstmArchitecture& arch = network->architecture();
    const LstmLoopLayer& first = latin.first;
    const LstmLoopLayer& second = latin.second;
    const int n = kLstmLoopLines;
    ocr::glyphon::AlignedBlob scratch = ocr::glyphon::AlignedAlloc(64, network->ScratchBytesPerBatch() * n);
    std::vector<uint8_t> scores(static_cast<size_t>(arch.fully_connected[arch.num_fully_connected - 1].output_depth) * n);
    gemmlowp::GemmContext context;
    context.set_max_num_threads(1);
    network->ResetLstmState(scratch.get(), n);
    int wrong = 0;
    int inside = 0;
    for (int t = 0; t < steps; ++t) {
      ASSERT_TRUE(network->Run(columns.data() + static_cast<size_t>(t) * n * first.input_depth, scores.data(),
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

// The weights past one grid of a DRAM input (80 planes: one input two grids tall), each plane read
// at its grid's rows.
TEST_F(LstmLayersProgramTest, WeightsTwoGridsTallEqualTheCpuCells) {
  CheckSteps(RandomLayer(128, 48, 0, 6, 3), RandomLayer(48, 16, 1, 6, 4), 3);
}

// The Latin network's feature columns (6 planes a step) over 11 steps: 66 planes, one DRAM input two
// grids tall.
TEST_F(LstmLayersProgramTest, StepInputsTwoGridsTallEqualTheCpuCells) {
  SKIP_UNDER_ADDRESS_SANITIZER("11 steps of 384 inputs take too long there");
  SKIP_UNDER_THREAD_SANITIZER("11 steps of 384 inputs take too long there");
  CheckSteps(RandomLayer(384, 16, 0, 6, 5), RandomLayer(16, 16, 1, 6, 6), 11);
}

// The Latin network's layers (their weights and biases in two DRAM inputs of 5 grids, chosen by
// selections) against the CPU network; some 20 to 35 s in a plain build.
TEST_F(LstmLayersProgramTest, LatinTwoStepsEqualTheCpuNetwork) {
  SKIP_UNDER_ADDRESS_SANITIZER("the Latin layers' steps take minutes there");
  SKIP_UNDER_THREAD_SANITIZER("the Latin layers' steps take minutes there");
  ocr::glyphon::KernletLatinLstmQuant network;
  CheckNetwork(&network, 2);
}

// Three steps of small layers over a replica input's feature columns, made by the program itself
// at the start of each step, in a program of row block 1: the first 40 channels of a step (its
// first cell, partly padding), so that it runs in some 20 s under AddressSanitizer (each further
// cell adds some 10 s there; the Latin cases below take all six).
TEST_F(LstmLayersProgramTest, ThreeStepsFromAReplicaInputEqualTheCpuCells) {
  CheckSteps(RandomLayer(40, 16, 0, 6, 7), RandomLayer(16, 16, 1, 6, 8), 3, true);
}

// A second program in the same graph reads the first one's output from a buffer of the graph
// (a line buffer, not DRAM) in its own step-input layout, as a later layer of the recognizer's
// LSTM stage reads the layers' output: two more LSTM layers over the first program's layer 2.
TEST_F(LstmLayersProgramTest, AProgramOfTheSameGraphReadsTheOutputFromALineBuffer) {
  SKIP_UNDER_ADDRESS_SANITIZER("the single programs' cases run there; this one would add some 17 s");
  SKIP_UNDER_THREAD_SANITIZER("the single programs' cases run there; this one would add more");
  constexpr int kSteps = 3;
  const LstmLoopLayer first = RandomLayer(40, 16, 0, 6, 11);
  const LstmLoopLayer second = RandomLayer(16, 16, 1, 6, 12);
  const LstmLoopLayer third = RandomLayer(16, 16, 0, 6, 13);
  const LstmLoopLayer fourth = RandomLayer(16, 16, 1, 6, 14);
  ASSERT_EQ(CheckLstmLayersProgram(third, fourth, kSteps), "");
  const Steps in = RandomSteps(kSteps, first.input_depth, true);
  LoopedNetworkOptions options;
  options.late_parameter = kDetectorLateParameter;
  const std::string text =
      LstmLayersFromReplica(first, second, kSteps, "lstm", "__INOUT0", "__w", "__layers", options) +
      LstmLayersProgram(third, fourth, kSteps, "next", "__layers", "__v", "__out", options);
  std::vector<GraphInput> inputs = {{"__INOUT0", kReplicaInputPlanes, 0, in.replica, kReplicaInputWidth,
                                     kReplicaInputHeight}};
  for (const auto& [name, a, b] : {std::make_tuple("__w", &first, &second), std::make_tuple("__v", &third, &fourth)}) {
    for (const LoopedWeightsBuffer& buffer : LstmLoopWeights(*a, *b, name)) {
      inputs.push_back({buffer.name, buffer.planes, 0, buffer.values, kGrid, kGrid * buffer.grids});
    }
  }
  const std::vector<std::vector<uint16_t>> out =
      RunGraph(text, inputs, {{"__out", kSteps * LstmLoopPlanes(fourth.units)}});
  ASSERT_EQ(out[0].size(), kSteps * LstmLoopPlanes(fourth.units) * kPositions);
  ExpectSteps(out[0], CpuActivations({&first, &second, &third, &fourth}, in.columns, kSteps), fourth.units);
}

// The Latin network's layers reading the replica input as the line networks' graph writes it.
TEST_F(LstmLayersProgramTest, LatinTwoStepsFromAReplicaInputEqualTheCpuNetwork) {
  SKIP_UNDER_ADDRESS_SANITIZER("the Latin layers' steps take minutes there");
  SKIP_UNDER_THREAD_SANITIZER("the Latin layers' steps take minutes there");
  ocr::glyphon::KernletLatinLstmQuant network;
  CheckNetwork(&network, 2, true);
}

// The Japanese network's layers of 128 units (their weights and biases 784 planes: two DRAM inputs
// of 7 grids) reading the replica input as the line networks' graph writes it.
TEST_F(LstmLayersProgramTest, JapaneseTwoStepsFromAReplicaInputEqualTheCpuNetwork) {
  SKIP_UNDER_ADDRESS_SANITIZER("the Japanese layers' steps take minutes there");
  SKIP_UNDER_THREAD_SANITIZER("the Japanese layers' steps take minutes there");
  ocr::glyphon::KernletJaLstm network;
  CheckNetwork(&network, 2, true);
}

// The Chinese network's layers (the Japanese shapes: 128 units, 784 planes of weights and biases)
// reading the replica input as the line networks' graph writes it.
TEST_F(LstmLayersProgramTest, ChineseTwoStepsFromAReplicaInputEqualTheCpuNetwork) {
  SKIP_UNDER_ADDRESS_SANITIZER("the Chinese layers' steps take minutes there");
  SKIP_UNDER_THREAD_SANITIZER("the Chinese layers' steps take minutes there");
  ocr::glyphon::KernletZhLstm network;
  CheckNetwork(&network, 2, true);
}

// The Latin layers over all of a line's steps from the recognizer's replica inputs, as its LSTM
// stage holds its replicas: a program each within the instruction memory, their own replica input
// and output, the weights with their biases (two tall DRAM inputs) and the late-bound parameter
// shared. Two replicas, and all four of the Latin stage: 4 + 4 + 2 + 1 = 11 DMA buffers of the 16,
// which leaves 5 for the logits' weights. (The replicas keep row block 0, each writing an output of
// its own.)
TEST_F(LstmLayersProgramTest, LatinOverAllStepsFromTheReplicaInputsCompilesToOneGraph) {
  SKIP_UNDER_ADDRESS_SANITIZER("the Latin programs' compilation takes minutes there");
  SKIP_UNDER_THREAD_SANITIZER("the Latin programs' compilation takes minutes there");
  ocr::glyphon::KernletLatinLstmQuant network;
  const RecognizerLayers latin = RecognizerLayersOf(&network);
  ASSERT_FALSE(latin.blob.empty());
  for (const auto& [replicas, dma_buffers] : {std::make_pair(2, 7u), std::make_pair(4, 11u)}) {
    SCOPED_TRACE(std::to_string(replicas) + " replicas");
    const ReplicaGraph graph = LatinReplicaGraph(latin, kReplicaSteps, replicas, nullptr);
    const std::vector<GraphInput>& inputs = graph.inputs;
    const std::vector<GraphOutput>& outputs = graph.outputs;
    EXPECT_EQ(inputs.size() + outputs.size() + 1, dma_buffers);  // with the late-bound parameter
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(CompileGraph(graph.text, inputs, outputs), ULX_SUCCESS);
    ASSERT_NE(compiled_, nullptr);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    size_t words = 0;
    for (const auto& [stp, binary] : compiled_->program_binaries) {
      words = std::max(words, binary.bytes.size() / kInstructionEntryBytes);
    }
    EXPECT_EQ(compiled_->program_binaries.size(), static_cast<size_t>(replicas));
    EXPECT_LE(words, 2048u);
    RecordProperty("instruction_words_" + std::to_string(replicas), std::to_string(words));
    std::printf("%d replicas of the Latin layers over %d steps: %zu DMA buffers, %zu instruction words, compiled in "
                "%.1f s\n",
                replicas, kReplicaSteps, inputs.size() + outputs.size() + 1, words, seconds);
  }
}

// The Latin stage's four replicas in one graph over their first step, each from its own replica
// input of its own lines into its own output, against the CPU network for its lines: what one
// replica reads and writes is its own, the weights shared.
TEST_F(LstmLayersProgramTest, LatinFourReplicasInOneGraphEachEqualTheCpuNetwork) {
  SKIP_UNDER_ADDRESS_SANITIZER("the Latin layers' steps take minutes there");
  SKIP_UNDER_THREAD_SANITIZER("the Latin layers' steps take minutes there");
  constexpr int kReplicas = 4;
  constexpr int kSteps = 1;
  ocr::glyphon::KernletLatinLstmQuant network;
  const RecognizerLayers latin = RecognizerLayersOf(&network);
  ASSERT_FALSE(latin.blob.empty());
  const int planes = kSteps * LstmLoopPlanes(latin.second.units);
  std::vector<std::vector<uint8_t>> columns;
  const ReplicaGraph graph = LatinReplicaGraph(latin, kSteps, kReplicas, [&](int r) {
    const std::vector<uint8_t> lines = ocr_ipu_model_gen_testing::RandomLines(50 + r);
    columns.push_back(ocr_ipu_model_gen_testing::StepColumns(lines, kSteps, latin.first.input_depth));
    return ocr_ipu_model_gen_testing::ReplicaInput(lines);
  });
  const std::vector<std::vector<uint16_t>> out = RunGraph(graph.text, graph.inputs, graph.outputs);
  ASSERT_EQ(out.size(), static_cast<size_t>(kReplicas));
  for (int r = 0; r < kReplicas; ++r) {
    SCOPED_TRACE("replica " + std::to_string(r));
    ASSERT_EQ(out[r].size(), static_cast<size_t>(planes) * kPositions);
    ExpectNetwork(&network, latin, columns[r], out[r], kSteps);
  }
}

TEST(LstmLayersProgramCheckTest, RefusesWhatDoesNotFit) {
  const LstmLoopLayer first = RandomLayer(64, 32, 0, 6, 1);
  const LstmLoopLayer second = RandomLayer(32, 16, 1, 6, 2);
  LstmLoopLayer odd_units = RandomLayer(64, 24, 0, 6, 1);
  LstmLoopLayer wrong_input = RandomLayer(48, 16, 1, 6, 2);
  const LstmLoopLayer wide = RandomLayer(2048, 64, 0, 6, 3);
  const LstmLoopLayer second_of_wide = RandomLayer(64, 16, 1, 6, 4);
  const LstmLoopLayer huge = RandomLayer(2048, 256, 0, 6, 9);
  const LstmLoopLayer second_of_huge = RandomLayer(256, 16, 1, 6, 10);
  LstmLoopLayer short_bias = second;
  short_bias.bias.pop_back();
  ocr::glyphon::KernletLatinLstmQuant latin;
  const RecognizerLayers latin_layers = RecognizerLayersOf(&latin);
  ASSERT_FALSE(latin_layers.blob.empty());
  const LstmLoopLayer& latin1 = latin_layers.first;
  const LstmLoopLayer& latin2 = latin_layers.second;
  ocr::glyphon::KernletJaLstm ja;
  const RecognizerLayers ja_layers = RecognizerLayersOf(&ja);
  ASSERT_FALSE(ja_layers.blob.empty());
  const LstmLoopLayer& ja1 = ja_layers.first;
  const LstmLoopLayer& ja2 = ja_layers.second;
  struct Case {
    const LstmLoopLayer* first;
    const LstmLoopLayer* second;
    int steps;
    std::string error;
  };
  const Case cases[] = {
      {&first, &second, 64, ""},
      {&first, &second, 65, "the outputs take 65 planes, more than the 64 of a DRAM output"},
      // 1088 planes of weights for layer 1: 17 grids in 4 buffers of 5.
      {&wide, &second_of_wide, 1, ""},
      // Some 4600 planes: 72 grids, 16 buffers.
      {&huge, &second_of_huge, 1,
       "the step inputs, the weights, the output and the late-bound parameter take 19 DRAM buffers, more than the 16 "
       "of a graph"},
      {&first, &second, 0, "0 steps"},
      {&odd_units, &second, 1, "layer 1: 24 units, a multiple of 16 expected"},
      {&first, &wrong_input, 1, "layer 2's input is not layer 1's activation"},
      {&first, &short_bias, 1, "layer 2: weights or biases of the wrong size"},
      // The Latin layers over the recognizer's 28 steps: 3 + 2 DRAM inputs of step inputs, weights and biases.
      {&latin1, &latin2, 28, ""},
      {&latin1, &latin2, 33, "the outputs take 66 planes, more than the 64 of a DRAM output"},
  };
  for (const Case& c : cases) EXPECT_EQ(CheckLstmLayersProgram(*c.first, *c.second, c.steps), c.error) << c.steps;

  // From a replica input: layer 1 over at most a step's 384 channels, at most the line's steps.
  const LstmLoopLayer step_wide = RandomLayer(kReplicaStepDepth, 16, 0, 6, 5);
  const LstmLoopLayer second_of_step = RandomLayer(16, 16, 1, 6, 6);
  // (some 10000 planes of weights: 32 buffers)
  const LstmLoopLayer step_many = RandomLayer(kReplicaStepDepth, 960, 0, 6, 7);
  const LstmLoopLayer second_of_many = RandomLayer(960, 16, 1, 6, 8);
  const Case replica_cases[] = {
      // The Latin layers over the line's 28 steps: the replica input, 2 DRAM inputs of weights and biases.
      {&latin1, &latin2, 28, ""},
      {&step_wide, &second_of_step, 1, ""},
      {&latin1, &latin2, 29, "29 steps, more than the line's 28"},
      // The Japanese layers of 128 units over the line's 28 steps: 784 planes of weights and biases in 2 DRAM inputs.
      {&ja1, &ja2, 28, ""},
      {&first, &second, 1, ""},
      {&wide, &second_of_wide, 1, "layer 1: input depth 2048, more than the 384 of a replica input's step"},
      {&step_wide, &second_of_step, 0, "0 steps"},
      {&step_many, &second_of_many, 1,
       "the replica input, the weights, the output and the late-bound parameter take 35 DRAM buffers, more than the "
       "16 of a graph"},
  };
  for (const Case& c : replica_cases) {
    EXPECT_EQ(CheckLstmLayersFromReplica(*c.first, *c.second, c.steps), c.error) << c.steps;
  }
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
