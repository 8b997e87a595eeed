// Test support of the tests that compile and run a recognizer's LSTM stage as the generator
// describes it (RecognizerLstmStage): the graph's inputs and outputs of the description, and one
// step of every replica against the CPU network's summary of the replica's own lines.
#ifndef ML_OCR_IPU_MODEL_GEN_LSTM_STAGE_TEST_SUPPORT_H_
#define ML_OCR_IPU_MODEL_GEN_LSTM_STAGE_TEST_SUPPORT_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "gemmlowp/public/gemmlowp.h"
#include "gtest/gtest.h"
#include "ml/ocr/ipu/model_gen/layer_test_support.h"
#include "ml/ocr/ipu/model_gen/lstm_stages.h"
#include "ml/ocr/ipu/model_gen/model_dir.h"
#include "ml/ocr/ipu/model_gen/network_pipelines.h"
#include "ml/ocr/ipu/model_gen/recognizer_model_dir.h"
#include "ml/ocr/ipu/model_gen/replica_input_test_support.h"
#include "ml/ocr/ipu/model_gen/replica_output_test_support.h"
#include "ml/ocr/ipu/testing/recognizer_step_summary.h"
#include "ocr/glyphon/segmentation/kernlet_lstm_networks.h"
#include "ocr/glyphon/segmentation/kernlet_networks.h"

namespace ocr_ipu_model_gen_testing {

// The builder `build` of `script`'s stage takes a blob of `network` (named `name`) over the line's
// steps into `lstm`, which checks as the script's (its class's replica names) and not as Latin's;
// it refuses a blob of `other`, the description left as it was.
inline void ExpectTheStageTakesItsNetworksBlobOnly(
    ocr::glyphon::KernletLstmNetwork* network, ocr::glyphon::KernletLstmNetwork* other,
    std::string (*build)(const uint8_t* blob, size_t size, int steps, ocr_ipu_model_gen::RecognizerLstmStage* lstm),
    ocr_ipu_model_gen::RecognizerScript script, const std::string& name,
    ocr_ipu_model_gen::RecognizerLstmStage* lstm) {
  using namespace ocr_ipu_model_gen;
  const std::vector<uint8_t> blob = LstmBlob(5, 6, network);
  const std::vector<uint8_t> other_blob = LstmBlob(5, 6, other);
  ASSERT_FALSE(blob.empty() || other_blob.empty());
  ASSERT_EQ(build(blob.data(), blob.size(), kReplicaSteps, lstm), "");
  EXPECT_EQ(CheckRecognizerLstmStage(script, *lstm), "");
  EXPECT_EQ(lstm->replica_inputs, RecognizerReplicaInputs(script));
  EXPECT_EQ(lstm->replica_outputs, RecognizerReplicaOutputs(script));
  EXPECT_NE(CheckRecognizerLstmStage(RecognizerScript::kLatin, *lstm), "");
  RecognizerLstmStage kept = *lstm;
  kept.pipeline = "kept";
  const std::string error = build(other_blob.data(), other_blob.size(), 1, &kept);
  EXPECT_EQ(error.rfind("the weights blob is refused by " + name, 0), 0u) << error;
  EXPECT_EQ(kept.pipeline, "kept");
}

class LstmStageTest : public LayerRunTest {
 protected:
  using RecognizerLstmStage = ocr_ipu_model_gen::RecognizerLstmStage;
  using ModelBuffer = ocr_ipu_model_gen::ModelBuffer;

  void SetUp() override {
    LayerRunTest::SetUp();
    UseWholeDevice();
  }

  // The graph's DRAM inputs of the description: the replica inputs (from `replica_values`, when
  // given) and its preloaded inputs, their values turned from the description's order (component
  // after component) into the input's (a position's components innermost); its late tables and
  // the late-bound parameter as the job's tables.
  std::vector<GraphInput> Inputs(const RecognizerLstmStage& lstm,
                                 const std::vector<std::vector<uint16_t>>& replica_values) {
    using namespace ocr_ipu_model_gen;
    std::vector<GraphInput> inputs;
    for (size_t r = 0; r < lstm.replica_inputs.size(); ++r) {
      inputs.push_back({lstm.replica_inputs[r], kReplicaInputPlanes, 0,
                        replica_values.empty() ? std::vector<uint16_t>() : replica_values[r], kReplicaInputWidth,
                        kReplicaInputHeight});
    }
    job_tables_.clear();
    job_tables_[kDetectorLateParameter] = {1};
    for (const ModelBuffer& buffer : lstm.inputs) {
      if (buffer.kind == ModelBuffer::kLateParameter) {
        job_tables_[buffer.name] = buffer.values;
        continue;
      }
      const int per_plane = buffer.components_per_plane;
      GraphInput in{buffer.name, buffer.components / per_plane, 0, std::vector<uint16_t>(buffer.values.size()),
                    buffer.width, buffer.height, per_plane};
      const size_t positions = static_cast<size_t>(buffer.width) * buffer.height;
      for (size_t k = 0; k < static_cast<size_t>(buffer.components); ++k) {
        for (size_t p = 0; p < positions; ++p) {
          in.values[((k / per_plane) * positions + p) * per_plane + k % per_plane] = buffer.values[k * positions + p];
        }
      }
      inputs.push_back(in);
    }
    return inputs;
  }

  // The replica outputs as the recognizer's directory declares them: 32 x 224, one plane.
  static std::vector<GraphOutput> Outputs(const RecognizerLstmStage& lstm) {
    std::vector<GraphOutput> outputs;
    for (const std::string& name : lstm.replica_outputs) {
      outputs.push_back({name, 1, 16, ocr_ipu_model_gen::kReplicaOutputWidth, ocr_ipu_model_gen::kReplicaOutputHeight});
    }
    return outputs;
  }

  // A builder of a script's LSTM stage (RecognizerLatinLstmStage, RecognizerJaLstmStage).
  using StageBuilder = std::string (*)(const uint8_t* blob, size_t size, int steps, RecognizerLstmStage* lstm);

  // The stage of `network` over `steps` steps from a synthesised blob of it (seed 3, weights within
  // `spread` of their zero points), which `network` takes.
  static void BuildStage(ocr::glyphon::KernletLstmNetwork* network, StageBuilder build, int steps,
                         RecognizerLstmStage* lstm, int spread = 6) {
    const std::vector<uint8_t> blob = LstmBlob(3, spread, network);
    ASSERT_FALSE(blob.empty());
    ASSERT_EQ(build(blob.data(), blob.size(), steps, lstm), "");
  }

  // The stage of `network` over the line's steps compiles as one graph (ExpectCompiles).
  void ExpectTheLinesStepsCompile(ocr::glyphon::KernletLstmNetwork* network, StageBuilder build) {
    RecognizerLstmStage lstm;
    ASSERT_NO_FATAL_FAILURE(BuildStage(network, build, ocr_ipu_model_gen::kReplicaSteps, &lstm));
    ExpectCompiles(lstm, "28 steps");
  }

  // One step of the stage of `network` (a blob of `spread`): ExpectReplicasEqualTheCpuSummaries,
  // the lines' seeds from `seed` on; into `scored`, when given, the lines whose best CPU score is
  // above 0.
  void ExpectOneStepOfEachReplica(ocr::glyphon::KernletLstmNetwork* network, StageBuilder build, uint32_t seed,
                                  int spread = 6, int* scored = nullptr) {
    RecognizerLstmStage lstm;
    ASSERT_NO_FATAL_FAILURE(BuildStage(network, build, 1, &lstm, spread));
    ExpectReplicasEqualTheCpuSummaries(network, lstm, 1, seed, scored);
  }

  // Compiles the description over its steps: the graph within a graph's 16 DMA buffers; prints
  // its buffers and each program's instruction words.
  void ExpectCompiles(const RecognizerLstmStage& lstm, const std::string& what) {
    const std::vector<GraphInput> inputs = Inputs(lstm, {});
    const std::vector<GraphOutput> outputs = Outputs(lstm);
    EXPECT_LE(inputs.size() + outputs.size() + 1, 16u);
    EXPECT_EQ(CompileGraph(lstm.pipeline, inputs, outputs), ULX_SUCCESS);
    ASSERT_NE(compiled_, nullptr);
    std::string words;
    for (const auto& [stp, binary] : compiled_->program_binaries) {
      const size_t count = binary.bytes.size() / kInstructionEntryBytes;
      EXPECT_LE(count, 2048u);
      words += " " + std::to_string(count);
    }
    std::printf("%s: %zu DRAM inputs, %zu outputs, programs of%s instruction words, %.1f s compiling\n", what.c_str(),
                inputs.size(), outputs.size(), words.c_str(), compile_seconds_);
  }

  // The description of `steps` steps run from its replica inputs, each replica its own random
  // lines (seeds from `seed` on): every replica's rows of the steps against `network`'s summary of
  // its own lines step after step from the reset state, the rows past them 0. Into `scored`, when
  // given, the lines and steps whose best CPU score is above 0.
  void ExpectReplicasEqualTheCpuSummaries(ocr::glyphon::KernletLstmNetwork* network, const RecognizerLstmStage& lstm,
                                          int steps, uint32_t seed, int* scored = nullptr) {
    if (scored != nullptr) *scored = 0;
    using namespace ocr_ipu_model_gen;
    constexpr int kLines = kLstmLoopLines;
    constexpr int kValues = ocr_recognizer_summary::kValuesPerStep;
    const ocr::glyphon::KernletLstmArchitecture& arch = network->architecture();
    const int depth = arch.lstm[0].input_depth;
    const int classes = arch.fully_connected[arch.num_fully_connected - 1].output_depth;
    std::vector<std::vector<uint16_t>> replica_values;
    std::vector<std::vector<uint8_t>> columns;
    for (size_t r = 0; r < lstm.replica_inputs.size(); ++r) {
      const std::vector<uint8_t> lines = RandomLines(seed + static_cast<uint32_t>(r));
      replica_values.push_back(ReplicaInput(lines));
      columns.push_back(StepColumns(lines, steps, depth));
    }
    const std::vector<std::vector<uint16_t>> out = RunGraph(lstm.pipeline, Inputs(lstm, replica_values), Outputs(lstm));
    std::printf("%d steps of %zu replicas: %.1f s compiling, %.1f s running\n", steps, lstm.replica_inputs.size(),
                compile_seconds_, job_seconds_);
    ASSERT_EQ(out.size(), lstm.replica_outputs.size());

    ocr::glyphon::AlignedBlob scratch = ocr::glyphon::AlignedAlloc(64, network->ScratchBytesPerBatch() * kLines);
    gemmlowp::GemmContext context;
    context.set_max_num_threads(1);
    std::vector<uint8_t> scores(static_cast<size_t>(kLines) * classes);
    for (size_t r = 0; r < out.size(); ++r) {
      SCOPED_TRACE("replica " + std::to_string(r));
      ASSERT_EQ(out[r].size(), static_cast<size_t>(kReplicaOutputWidth) * kReplicaOutputHeight);
      // Rows past the steps run are 0.
      EXPECT_EQ(std::count(out[r].begin() + steps * kPositions, out[r].end(), 0),
                static_cast<std::ptrdiff_t>(out[r].size() - steps * kPositions));
      const std::vector<uint16_t> copied = CopiedOutReplicaOutput(out[r], kLines);
      network->ResetLstmState(scratch.get(), kLines);
      for (int t = 0; t < steps; ++t) {
        ASSERT_TRUE(network->Run(columns[r].data() + static_cast<size_t>(t) * kLines * depth, scores.data(),
                                 scratch.get(), &context, kLines));
        for (int j = 0; j < kLines; ++j) {
          std::vector<uint16_t> expected(kValues);
          ASSERT_TRUE(ocr_recognizer_summary::SummarizeStep(scores.data() + static_cast<size_t>(j) * classes, classes,
                                                            expected.data()));
          if (scored != nullptr && expected[1] > 0) ++*scored;
          // Value c of step t of line j at (t lines + j) 32 + c.
          const auto at = copied.begin() + (static_cast<size_t>(t) * kLines + j) * kValues;
          EXPECT_EQ(std::vector<uint16_t>(at, at + kValues), expected) << "step " << t << ", line " << j;
        }
      }
    }
  }
};

}  // namespace ocr_ipu_model_gen_testing

#endif  // ML_OCR_IPU_MODEL_GEN_LSTM_STAGE_TEST_SUPPORT_H_
