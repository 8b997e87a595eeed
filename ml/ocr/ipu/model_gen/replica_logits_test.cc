// A replica's logits layer and step summary as one looping program over the steps
// (ReplicaLogitsProgram), run on the simulated IPU from layer 2's activations in the LSTM program's
// output layout and copied out as the recognizer copies a replica's output, against the CPU
// network's fully-connected layer and softmax summarised per step; and the networks and step
// counts the program refuses.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "base/testing/sanitizers.h"
#include "gemmlowp/public/gemmlowp.h"
#include "gtest/gtest.h"
#include "ml/ocr/ipu/model_gen/layer_stages.h"
#include "ml/ocr/ipu/model_gen/layer_test_support.h"
#include "ml/ocr/ipu/model_gen/lstm_stages.h"
#include "ml/ocr/ipu/model_gen/lstm_step.h"
#include "ml/ocr/ipu/model_gen/network_pipelines.h"
#include "ml/ocr/ipu/model_gen/replica_output_test_support.h"
#include "ml/ocr/ipu/model_gen/softmax_stages.h"
#include "ml/ocr/ipu/testing/recognizer_step_summary.h"
#include "ml/quantized_ops/quantized_lstm.h"
#include "ocr/glyphon/segmentation/kernlet_lstm_networks.h"
#include "ocr/glyphon/segmentation/kernlet_networks.h"

namespace ocr_ipu_model_gen {
namespace {

using ocr_recognizer_summary::kRecognizerSteps;
using ocr_recognizer_summary::kValuesPerStep;

constexpr int kLines = kLstmLoopLines;

// The logits layer of a network (or its fully-connected layer `index`), from its blob's payload.
LayerConstants LogitsLayer(const ocr::glyphon::KernletLstmArchitecture& arch, const uint8_t* payload, int index = -1) {
  return LstmFullyConnectedLayer(arch.fully_connected[index < 0 ? arch.num_fully_connected - 1 : index], payload);
}

class ReplicaLogitsProgramTest : public ocr_ipu_model_gen_testing::LayerRunTest {
 protected:
  void SetUp() override {
    LayerRunTest::SetUp();
    UseWholeDevice();
  }

  // A random blob of the Latin network (weights within `spread` of their zero points), given to
  // network_.
  void MakeBlob(uint32_t seed, int spread) {
    blob_ = ocr_ipu_model_gen_testing::LstmBlob(seed, spread, &network_);
    ASSERT_FALSE(blob_.empty());
  }
  const ocr::glyphon::KernletLstmArchitecture& arch() const { return network_.architecture(); }
  const uint8_t* payload() const { return blob_.data() + ocr::glyphon::kWeightsHeaderBytes; }
  int Depth() const { return arch().lstm[1].units; }
  int Classes() const { return arch().fully_connected[0].output_depth; }

  // The replica's output of `graph` (whose stages or inputs give the activations `input` of
  // `steps` steps; its inputs constant) with the program of `layer` appended, copied out as the
  // recognizer copies it: the values of step s of line j at (s kLines + j) kValuesPerStep. The
  // output's steps from `steps` on must be 0. With `through_rows`, ReplicaLogitsRowsProgram
  // into a buffer of the graph, then ReplicaRowsOutputProgram from it into the output.
  std::vector<uint16_t> RunReplica(LstmStepGraph graph, const std::string& input, int steps,
                                   const LayerConstants& layer, const quantized_ops::SoftmaxParams& params,
                                   bool through_rows = false) {
    if (!through_rows) {
      EXPECT_EQ(CheckReplicaLogitsProgram({layer}, params, steps), "");
    }
    for (const LoopedWeightsBuffer& buffer : ReplicaLogitsWeights(layer, "__w")) {
      graph.inputs.push_back({buffer.name, buffer.planes, 0, {}, buffer.values, buffer.components});
    }
    // The recognizer's late-bound parameter, read and kept, its value changing nothing.
    job_tables_ = {{kStepSummaryExpTable, SoftmaxExpTable(params, SoftmaxSumTableDifferences(params))},
                   {kDetectorLateParameter, {3}}};
    LoopedNetworkOptions options;
    options.late_parameter = kDetectorLateParameter;
    if (through_rows) {
      graph.text += ReplicaLogitsRowsProgram(layer, params, steps, "logits", input, "__w", "__rows", options) +
                    ReplicaRowsOutputProgram(steps, "rows", "__rows", "__sr", options);
    } else {
      graph.text += ReplicaLogitsProgram(layer, params, steps, "logits", input, "__w", "__sr", options);
    }
    std::vector<GraphInput> inputs;
    for (const LstmStepBuffer& buffer : graph.inputs) {
      EXPECT_FALSE(buffer.values.empty()) << buffer.name;
      inputs.push_back(StepGraphInput(buffer));
    }
    const std::vector<std::vector<uint16_t>> out =
        RunGraph(graph.text, inputs, {{"__sr", 1, 16, kReplicaOutputWidth, kReplicaOutputHeight}});
    if (compiled_ == nullptr) return {};
    std::string words;
    for (const auto& [stp, binary] : compiled_->program_binaries) {
      const size_t program_words = binary.bytes.size() / kInstructionEntryBytes;
      EXPECT_LE(program_words, 2048u);
      words += " " + std::to_string(program_words);
    }
    std::printf("%d classes, %d steps: programs of%s instruction words, %zu DRAM inputs, %.1f s compiling, %.1f s "
                "running\n",
                layer.output_depth, steps, words.c_str(), graph.inputs.size(), compile_seconds_, job_seconds_);
    const std::vector<uint16_t>& rows = out[0];
    EXPECT_EQ(rows.size(), static_cast<size_t>(kReplicaOutputWidth) * kReplicaOutputHeight);
    if (rows.size() != static_cast<size_t>(kReplicaOutputWidth) * kReplicaOutputHeight) return {};
    const size_t written = kPositions * steps;
    EXPECT_EQ(std::count(rows.begin() + written, rows.end(), 0), static_cast<std::ptrdiff_t>(rows.size() - written));
    return ocr_ipu_model_gen_testing::CopiedOutReplicaOutput(rows, kLines);
  }

  // The program of `layer` over the DRAM input of `activations` (`steps` steps of kLines lines of
  // `depth` bytes, step after step, line after line).
  std::vector<uint16_t> RunProgram(int steps, const std::vector<uint8_t>& activations, int depth,
                                   const LayerConstants& layer, const quantized_ops::SoftmaxParams& params) {
    LstmStepGraph graph;
    graph.inputs.push_back({"__act", steps * LstmLoopPlanes(depth), 0, {},
                            ocr_ipu_model_gen_testing::PackedSteps(activations.data(), steps, depth)});
    return RunReplica(graph, "__act", steps, layer, params);
  }
  std::vector<uint16_t> RunProgram(int steps, const std::vector<uint8_t>& activations) {
    return RunProgram(steps, activations, Depth(), LogitsLayer(arch(), payload()), arch().softmax);
  }

  // The CPU network over `steps` steps of random feature columns of kLines lines: its scores
  // (steps x kLines rows), its layer 2 activations into `activations` and the columns into
  // `columns` (each step after step, line after line).
  std::vector<uint8_t> RunNetwork(int steps, std::vector<uint8_t>* activations, std::vector<uint8_t>* columns) {
    std::mt19937 rng(5);
    ocr::glyphon::AlignedBlob scratch = ocr::glyphon::AlignedAlloc(64, network_.ScratchBytesPerBatch() * kLines);
    gemmlowp::GemmContext context;
    context.set_max_num_threads(1);
    network_.ResetLstmState(scratch.get(), kLines);
    const int depth = Depth();
    std::vector<uint8_t> scores(static_cast<size_t>(steps) * kLines * Classes());
    std::vector<uint8_t> column(static_cast<size_t>(kLines) * arch().lstm[0].input_depth);
    for (int t = 0; t < steps; ++t) {
      for (uint8_t& v : column) v = static_cast<uint8_t>(rng());
      columns->insert(columns->end(), column.begin(), column.end());
      EXPECT_TRUE(network_.Run(column.data(), scores.data() + static_cast<size_t>(t) * kLines * Classes(),
                               scratch.get(), &context, kLines));
      const uint8_t* activ2 = scratch.get() + static_cast<size_t>(arch().lstm[1].activ_region) * kLines;
      activations->insert(activations->end(), activ2, activ2 + kLines * depth);
    }
    return scores;
  }

  // The copied-out values of the first `steps` steps against the summaries of `scores` (steps x
  // kLines rows of `classes` scores); the number of lines that differ.
  static int Mismatches(const std::vector<uint16_t>& got, const std::vector<uint8_t>& scores, int steps, int classes) {
    int wrong = 0;
    for (int n = 0; n < steps * kLines; ++n) {
      std::vector<uint16_t> expected(kValuesPerStep);
      EXPECT_TRUE(ocr_recognizer_summary::SummarizeStep(scores.data() + static_cast<size_t>(n) * classes, classes,
                                                        expected.data()));
      const std::vector<uint16_t> line(got.begin() + static_cast<size_t>(n) * kValuesPerStep,
                                       got.begin() + static_cast<size_t>(n + 1) * kValuesPerStep);
      if (line != expected) {
        ++wrong;
        EXPECT_EQ(line, expected) << "step " << n / kLines << ", line " << n % kLines;
      }
    }
    return wrong;
  }

  ocr::glyphon::KernletLatinLstmQuant network_;
  std::vector<uint8_t> blob_;
};

// Activations of `steps` steps of kLines lines of `depth` bytes: spread bytes, all 128 (the biases
// alone), the extremes 0 and 255 (sums far past the clamp both ways), and bytes within a few
// distances of 128; each step its own.
std::vector<uint8_t> SynthesisedActivations(int steps, int depth) {
  std::mt19937 rng(11);
  std::vector<uint8_t> bytes;
  for (int t = 0; t < steps; ++t) {
    for (int j = 0; j < kLines; ++j) {
      const int spread = j == 0 ? 128 : j == 1 ? 0 : 5 * j * j;
      for (int c = 0; c < depth; ++c) {
        int v = 128 + static_cast<int>(rng() % (2 * spread + 1)) - spread;
        if (j == 2) v = (c + t) % 3 == 0 ? 0 : 255;
        bytes.push_back(static_cast<uint8_t>(std::clamp(v, 0, 255)));
      }
    }
  }
  return bytes;
}

// The CPU layer (the kernel the networks' fully-connected layers call) over `activations` (rows
// of `depth` bytes, padded to the layer's input depth), then the softmax: the scores, row after
// row.
std::vector<uint8_t> CpuScores(const LayerConstants& layer, const quantized_ops::SoftmaxParams& params,
                               const std::vector<uint8_t>& activations, int depth) {
  const int rows = static_cast<int>(activations.size()) / depth;
  std::vector<uint8_t> padded(static_cast<size_t>(rows) * layer.input_depth, 128);
  for (int n = 0; n < rows; ++n) {
    std::copy_n(activations.begin() + static_cast<size_t>(n) * depth, depth,
                padded.begin() + static_cast<size_t>(n) * layer.input_depth);
  }
  const std::vector<uint8_t> logits = ocr_ipu_model_gen_testing::CpuLayer(layer, padded, rows, 1);
  std::vector<uint8_t> scores(logits.size());
  quantized_ops::Softmax(logits.data(), layer.output_depth, rows, params, scores.data());
  return scores;
}

// Three steps of synthesised activations through the Latin logits layer (a blob whose weights
// spread 40 around their zero point, so that the logits reach both clamps) and the summary,
// against the CPU layer (the kernel the network's fully-connected layer calls, over the layer's
// input padded to whole blocks) and softmax.
TEST_F(ReplicaLogitsProgramTest, LatinStepsEqualTheCpuSummary) {
  MakeBlob(17, 40);
  const int steps = 3;
  const int depth = Depth();
  const std::vector<uint8_t> activations = SynthesisedActivations(steps, depth);
  const std::vector<uint16_t> got = RunProgram(steps, activations);
  ASSERT_FALSE(got.empty());
  const std::vector<uint8_t> scores = CpuScores(LogitsLayer(arch(), payload()), arch().softmax, activations, depth);
  EXPECT_EQ(Mismatches(got, scores, steps, Classes()), 0);
}

// A replica's 28 steps from the CPU network's own layer 2 activations over random feature columns,
// against the summaries of the network's output (some 10 s in a plain build).
TEST_F(ReplicaLogitsProgramTest, LatinReplicaStepsEqualTheCpuNetwork) {
  SKIP_UNDER_ADDRESS_SANITIZER("a replica's 28 steps run for minutes there");
  SKIP_UNDER_THREAD_SANITIZER("a replica's 28 steps run for minutes there");
  MakeBlob(41, 6);
  std::vector<uint8_t> activations;
  std::vector<uint8_t> columns;
  const std::vector<uint8_t> scores = RunNetwork(kRecognizerSteps, &activations, &columns);
  const std::vector<uint16_t> got = RunProgram(kRecognizerSteps, activations);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(Mismatches(got, scores, kRecognizerSteps, Classes()), 0);
}

// The Japanese logits layer (3667 classes, its constants and zero points, weights in 8 DRAM inputs
// of 4 components a plane): two steps of synthesised activations against the CPU layer, softmax
// and summary (some 3 s, also under the sanitizers).
TEST_F(ReplicaLogitsProgramTest, JapaneseStepsEqualTheCpuSummary) {
  ocr::glyphon::KernletJaLstm network;
  const std::vector<uint8_t> blob = ocr_ipu_model_gen_testing::LstmBlob(23, 40, &network);
  ASSERT_FALSE(blob.empty());
  const ocr::glyphon::KernletLstmArchitecture& arch = network.architecture();
  const LayerConstants layer = LogitsLayer(arch, blob.data() + ocr::glyphon::kWeightsHeaderBytes);
  ASSERT_EQ(ReplicaLogitsHalves(layer), 4);
  const int steps = 2;
  const int depth = arch.fully_connected[0].input_depth;
  const std::vector<uint8_t> activations = SynthesisedActivations(steps, depth);
  const std::vector<uint16_t> got = RunProgram(steps, activations, depth, layer, arch.softmax);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(Mismatches(got, CpuScores(layer, arch.softmax, activations, depth), steps, layer.output_depth), 0);
}

// The Chinese bottleneck (128 -> 64, its own zero points and rescaling; a blob whose weights
// spread 40 around their zero point, so that outputs reach both clamps) over 3 steps of synthesised
// activations from a DRAM input: step t's bytes at plane t in the LSTM program's layout against the
// CPU layer.
TEST_F(ReplicaLogitsProgramTest, ChineseBottleneckStepsEqualTheCpuLayer) {
  ocr::glyphon::KernletZhLstm network;
  const std::vector<uint8_t> blob = ocr_ipu_model_gen_testing::LstmBlob(29, 40, &network);
  ASSERT_FALSE(blob.empty());
  const LayerConstants layer = LogitsLayer(network.architecture(), blob.data() + ocr::glyphon::kWeightsHeaderBytes, 0);
  const int steps = 3;
  const int depth = layer.input_depth;
  ASSERT_EQ(CheckReplicaBottleneckProgram(layer, steps), "");
  const std::vector<uint8_t> activations = SynthesisedActivations(steps, depth);
  const std::vector<uint8_t> expected = ocr_ipu_model_gen_testing::CpuLayer(layer, activations, steps * kLines, 1);
  std::vector<GraphInput> inputs = {
      {"__act", steps * LstmLoopPlanes(depth), 0, ocr_ipu_model_gen_testing::PackedSteps(activations.data(), steps, depth)}};
  for (const LoopedWeightsBuffer& buffer : ReplicaBottleneckWeights(layer, "__w")) {
    inputs.push_back({buffer.name, buffer.planes / buffer.components, 0, buffer.values, kGrid, kGrid, buffer.components});
  }
  job_tables_ = {{kDetectorLateParameter, {3}}};
  LoopedNetworkOptions options;
  options.late_parameter = kDetectorLateParameter;
  const std::string text = ReplicaBottleneckProgram(layer, steps, "bottleneck", "__act", "__w", "__narrow", options);
  const std::vector<std::vector<uint16_t>> out = RunGraph(text, inputs, {{"__narrow", steps}});
  ASSERT_EQ(out.size(), 1u);
  ASSERT_EQ(out[0].size(), steps * kPositions);
  int wrong = 0;
  int clamped = 0;
  for (int t = 0; t < steps; ++t) {
    for (int j = 0; j < kLines; ++j) {
      for (int o = 0; o < layer.output_depth; ++o) {
        const int want = expected[(static_cast<size_t>(t) * kLines + j) * layer.output_depth + o];
        const int got = LstmLoopByte(out[0].data() + t * kPositions, j, o);
        if (got != want && ++wrong <= 8) {
          ADD_FAILURE() << "step " << t << " line " << j << " output " << o << ": " << got << ", expected " << want;
        }
        clamped += want == 0 || want == 255 ? 1 : 0;
      }
    }
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_GT(clamped, 0) << "no output at a clamp";
}

// The Chinese chain in one graph: the bottleneck from 3 steps of synthesised activations in DRAM
// into a buffer of the graph, the logits (7083 classes) and summary from it into the steps' rows
// (another buffer), and the replica output from those, against the CPU layers, softmax and
// summary (a blob whose weights spread 40 around their zero points, so that the best scores are
// above 0).
TEST_F(ReplicaLogitsProgramTest, ChineseBottleneckAndLogitsStepsEqualTheCpuSummary) {
  SKIP_UNDER_ADDRESS_SANITIZER("the Chinese logits' steps take minutes there");
  SKIP_UNDER_THREAD_SANITIZER("the Chinese logits' steps take minutes there");
  ocr::glyphon::KernletZhLstm network;
  const std::vector<uint8_t> blob = ocr_ipu_model_gen_testing::LstmBlob(31, 40, &network);
  ASSERT_FALSE(blob.empty());
  const ocr::glyphon::KernletLstmArchitecture& arch = network.architecture();
  const LayerConstants bottleneck = LogitsLayer(arch, blob.data() + ocr::glyphon::kWeightsHeaderBytes, 0);
  const LayerConstants logits = LogitsLayer(arch, blob.data() + ocr::glyphon::kWeightsHeaderBytes, 1);
  const int steps = 3;
  const int depth = bottleneck.input_depth;
  ASSERT_EQ(CheckReplicaLogitsProgram({bottleneck, logits}, arch.softmax, steps), "");
  const std::vector<uint8_t> activations = SynthesisedActivations(steps, depth);
  LstmStepGraph graph;
  graph.inputs.push_back({"__act", steps * LstmLoopPlanes(depth), 0, {},
                          ocr_ipu_model_gen_testing::PackedSteps(activations.data(), steps, depth)});
  for (const LoopedWeightsBuffer& buffer : ReplicaBottleneckWeights(bottleneck, "__bw")) {
    graph.inputs.push_back({buffer.name, buffer.planes, 0, {}, buffer.values, buffer.components});
  }
  LoopedNetworkOptions options;
  options.late_parameter = kDetectorLateParameter;
  options.sheets_as_spill = kReplicaLogitsSheetsAsSpill;
  graph.text = ReplicaBottleneckProgram(bottleneck, steps, "bottleneck", "__act", "__bw", "__narrow", options);
  const std::vector<uint16_t> got = RunReplica(graph, "__narrow", steps, logits, arch.softmax, true);
  ASSERT_FALSE(got.empty());
  const std::vector<uint8_t> narrowed =
      ocr_ipu_model_gen_testing::CpuLayer(bottleneck, activations, steps * kLines, 1);
  const std::vector<uint8_t> scores = CpuScores(logits, arch.softmax, narrowed, bottleneck.output_depth);
  EXPECT_EQ(Mismatches(got, scores, steps, logits.output_depth), 0);
  int scored = 0;
  for (int n = 0; n < steps * kLines; ++n) {
    const uint8_t* row = scores.data() + static_cast<size_t>(n) * logits.output_depth;
    scored += *std::max_element(row, row + logits.output_depth) > 0 ? 1 : 0;
  }
  EXPECT_GT(scored, steps * kLines / 2) << "lines whose best class scores above 0";
}

// The program after the LSTM layers' program in one graph, reading the activations that program
// writes into a buffer of the graph: both layers, the logits and the summary of a replica over 2
// steps of random feature columns (the second from the state the first left), against the
// summaries of the CPU network's output (some 30 to 50 s in a plain build).
TEST_F(ReplicaLogitsProgramTest, LatinAfterTheLstmProgramEqualsTheCpuNetwork) {
  SKIP_UNDER_ADDRESS_SANITIZER("the Latin layers' steps take minutes there");
  SKIP_UNDER_THREAD_SANITIZER("the Latin layers' steps take minutes there");
  MakeBlob(41, 6);
  const int steps = 2;
  std::vector<uint8_t> activations;
  std::vector<uint8_t> columns;
  const std::vector<uint8_t> scores = RunNetwork(steps, &activations, &columns);
  const LstmLoopLayer first = LstmLoopLayerFromPayload(arch(), 0, payload());
  const LstmLoopLayer second = LstmLoopLayerFromPayload(arch(), 1, payload());
  ASSERT_EQ(CheckLstmLayersProgram(first, second, steps), "");
  const int depth = first.input_depth;
  const std::vector<uint16_t> input = ocr_ipu_model_gen_testing::PackedSteps(columns.data(), steps, depth);
  LstmStepGraph graph;
  std::vector<LoopedWeightsBuffer> buffers = LstmLoopBuffers("__in", steps * LstmLoopPlanes(depth), input);
  for (const LoopedWeightsBuffer& buffer : LstmLoopWeights(first, second, "__lw")) buffers.push_back(buffer);
  for (const LoopedWeightsBuffer& buffer : buffers) {
    graph.inputs.push_back({buffer.name, buffer.planes, 0, {}, buffer.values, 1, buffer.grids});
  }
  LoopedNetworkOptions options;
  options.late_parameter = kDetectorLateParameter;
  options.sheets_as_spill = kReplicaLogitsSheetsAsSpill;
  graph.text = LstmLayersProgram(first, second, steps, "lstm", "__in", "__lw", "__act", options);
  const std::vector<uint16_t> got =
      RunReplica(graph, "__act", steps, LogitsLayer(arch(), payload()), arch().softmax);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(Mismatches(got, scores, steps, Classes()), 0);
}

// A DRAM input of 4 components a plane is read as 4 planes a plane: 63 planes hold 252, four
// times what a DRAM input of one component holds (what would let the Japanese and Chinese logits'
// weights, and the LSTM layers' of 4 Latin replicas, fit the DRAM buffers of a graph). A program
// reads each of the last 128 at a run-time plane and writes it to an output described alike.
TEST_F(ReplicaLogitsProgramTest, ADramInputOfFourComponentsAPlaneHoldsFourTimesThePlanes) {
  constexpr int kComponents = 4;
  constexpr int kPlanes = 63;
  constexpr int kRead = 128;
  constexpr int kFirst = kPlanes * kComponents - kRead;
  auto buffer = [](const char* name, const char* kind, int id, int planes) {
    return std::string(".buffer ") + name + " " + kind + "[" + std::to_string(id) + "].b16 1/1:1/1 [0..0][0..0][0.." +
           std::to_string(planes - 1) + "][0..4294967295][0..4294967295] -1 -1 16\n";
  };
  const std::string text = "[copy]\n!visa\n" + buffer("__a", "IN", 0, kPlanes * kComponents) +
                           buffer("__b", "OUT", 1, kRead) +
                           ".property __start_address_alignment_x = 16\n.property __start_address_alignment_y = 16\n"
                           ".property __start_address_alignment_x_offset = 0\n"
                           ".property __start_address_alignment_y_offset = 0\n"
                           "mov.b16 st1 <- 0;\n"
                           "loop.b16 handle1, st2, null, null <- null, st1, " + std::to_string(kRead) + ", 1;\n"
                           "add.b16 st4 <- st2, " + std::to_string(kFirst) + ";\n"
                           "input.b16 t1 <- __a, x, 1, 0, 1, y, 1, 0, 1, st4;\n"
                           "output.b16 __b, x, 1, 0, 1, y, 1, 0, 1, st2 <- t1;\n"
                           "endloop.b16 null, st3, null, null <- handle1, st2, " + std::to_string(kRead) + ", 1;\n"
                           "terminate.b16;\n";
  // Component c of plane q at lane l: the value of the program's plane 4 q + c there.
  auto value = [](int plane, int lane) { return static_cast<uint16_t>(plane * 256 + lane); };
  GraphInput in{"__a", kPlanes, 0, std::vector<uint16_t>(static_cast<size_t>(kPlanes) * kPositions * kComponents)};
  in.components = kComponents;
  for (int q = 0; q < kPlanes; ++q) {
    for (size_t l = 0; l < kPositions; ++l) {
      for (int c = 0; c < kComponents; ++c) {
        in.values[(q * kPositions + l) * kComponents + c] = value(kComponents * q + c, static_cast<int>(l));
      }
    }
  }
  const std::vector<uint16_t> out =
      RunGraph(text, {in}, {{"__b", kRead / kComponents, 16, kGrid, kGrid, kComponents}})[0];
  ASSERT_EQ(out.size(), kRead * kPositions);
  int wrong = 0;
  for (int p = 0; p < kRead; ++p) {
    for (size_t l = 0; l < kPositions; ++l) {
      const uint16_t got = out[((p / kComponents) * kPositions + l) * kComponents + p % kComponents];
      if (got != value(kFirst + p, static_cast<int>(l)) && ++wrong <= 4) {
        ADD_FAILURE() << "plane " << p << ", lane " << l << ": " << got;
      }
    }
  }
  EXPECT_EQ(wrong, 0);
}

// What the program cannot be made for: the Chinese logits' planes of classes beyond lane memory
// four lines at a time without the bottleneck before them (with it, a sheet's steps at a time), a
// chain of more layers or of a bottleneck that does not fit, too many steps for one DRAM input of
// activations, and
// what the layer's arithmetic or the summary does not take.
TEST(ReplicaLogitsCheckTest, RefusesWhatDoesNotFit) {
  ocr::glyphon::KernletLatinLstmQuant latin;
  ocr::glyphon::KernletJaLstm ja;
  ocr::glyphon::KernletZhLstm zh;
  const std::vector<uint8_t> latin_blob = ocr_ipu_model_gen_testing::LstmBlob(1, 6, &latin);
  const std::vector<uint8_t> ja_blob = ocr_ipu_model_gen_testing::LstmBlob(2, 6, &ja);
  const std::vector<uint8_t> zh_blob = ocr_ipu_model_gen_testing::LstmBlob(3, 6, &zh);
  ASSERT_FALSE(latin_blob.empty() || ja_blob.empty() || zh_blob.empty());
  const size_t header = ocr::glyphon::kWeightsHeaderBytes;
  const LayerConstants latin_logits = LogitsLayer(latin.architecture(), latin_blob.data() + header);
  const LayerConstants ja_logits = LogitsLayer(ja.architecture(), ja_blob.data() + header);
  const LayerConstants zh_bottleneck = LogitsLayer(zh.architecture(), zh_blob.data() + header, 0);
  const LayerConstants zh_logits = LogitsLayer(zh.architecture(), zh_blob.data() + header, 1);
  LayerConstants left_shift = latin_logits;
  left_shift.shift = 0;
  left_shift.left_shift = 1;
  LayerConstants short_bias = latin_logits;
  short_bias.bias.pop_back();
  // 2048 inputs: 64 halves of 16 rows of 2 planes of classes, and 4 of biases (2052 planes, 17
  // inputs); two steps of its activations fill one DRAM input.
  LayerConstants too_many_weights = latin_logits;
  too_many_weights.input_depth = 2048;
  too_many_weights.weights.assign(static_cast<size_t>(too_many_weights.output_depth) * 2048, 109);
  LayerConstants too_many_classes = latin_logits;
  too_many_classes.output_depth = 8191;
  too_many_classes.bias.assign(8191, 0);
  too_many_classes.weights.assign(static_cast<size_t>(8191) * latin_logits.input_depth, 108);
  const quantized_ops::SoftmaxParams latin_softmax = latin.architecture().softmax;
  struct Case {
    std::vector<LayerConstants> layers;
    quantized_ops::SoftmaxParams params;
    int steps;
    std::string error;
  };
  const Case cases[] = {
      {{latin_logits}, latin_softmax, kRecognizerSteps, ""},
      {{latin_logits}, latin_softmax, 32, ""},
      {{latin_logits}, latin_softmax, 33, "the activations take 66 planes, more than the 64 of a DRAM input"},
      {{latin_logits}, latin_softmax, 0, "0 steps, at least 1 expected"},
      // 960 planes of weights (4 halves of 16 rows for 15 planes of classes) and 30 of biases: 8
      // DRAM inputs of 128 planes.
      {{ja_logits}, ja.architecture().softmax, kRecognizerSteps, ""},
      // The bottleneck's 128 + 4 planes (1 input) and the logits' 896 + 56 (8) fit the DRAM buffers;
      // the logits' 28 planes of classes four lines at a time (two lines an entry) and a sheet's 2
      // steps' rows fit lane memory, the 28 steps' rows of the logits alone do not.
      {{zh_bottleneck, zh_logits}, zh.architecture().softmax, kRecognizerSteps, ""},
      {{zh_logits}, zh.architecture().softmax, kRecognizerSteps,
       "four lines' logits and the steps' rows take 84 lane-memory entries, more than 64"},
      {{zh_bottleneck, zh_logits, zh_logits}, zh.architecture().softmax, kRecognizerSteps,
       "a chain of 3 fully-connected layers, one or a bottleneck and the logits expected"},
      {{zh_bottleneck, ja_logits}, zh.architecture().softmax, kRecognizerSteps,
       "layer 2: input depth 128, the bottleneck gives 64"},
      {{zh_bottleneck, zh_logits}, zh.architecture().softmax, kRecognizerSteps + 1,
       "layer 1: 29 steps, 1 to 28 expected"},
      {{too_many_weights}, latin_softmax, 2,
       "the activations, the weights, the output and the late-bound parameter take 20 DRAM buffers, more than the 16 "
       "of a graph"},
      // A bottleneck is one plane of the LSTM program's layout: at most 64 outputs.
      {{latin_logits, latin_logits}, latin_softmax, kRecognizerSteps, "layer 1: 304 outputs, at most 64 expected"},
      {{}, latin_softmax, kRecognizerSteps, "no fully-connected layer"},
      {{left_shift}, latin_softmax, kRecognizerSteps, "layer 1: a rescaling other than a right shift clamped to bytes"},
      {{short_bias}, latin_softmax, kRecognizerSteps, "layer 1: weights or biases of the wrong size"},
      {{too_many_classes}, latin_softmax, kRecognizerSteps, "8191 classes, 1 to 8190 expected"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CheckReplicaLogitsProgram(c.layers, c.params, c.steps), c.error) << c.steps << " steps, " << c.error;
  }
}

}  // namespace
}  // namespace ocr_ipu_model_gen
