// The Latin recognizer's LSTM stage as the generator describes it (RecognizerLatinLstmStage): its
// four replicas' eight programs as one graph between the description's own buffers. Over the
// line's 28 steps the graph compiles within the device's DMA buffers and line-buffer pools; one
// step of it runs on the simulated IPU from four replica inputs laid out as stage 0 writes them,
// each replica's rows against the CPU network's summary of its own lines. Also the blobs and step
// counts the description refuses.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "base/testing/sanitizers.h"
#include "gemmlowp/public/gemmlowp.h"
#include "gtest/gtest.h"
#include "ml/ocr/ipu/model_gen/layer_test_support.h"
#include "ml/ocr/ipu/model_gen/model_dir.h"
#include "ml/ocr/ipu/model_gen/ocr_ipu_model_gen.h"
#include "ml/ocr/ipu/model_gen/recognizer_model_dir.h"
#include "ml/ocr/ipu/model_gen/replica_input_test_support.h"
#include "ml/ocr/ipu/model_gen/replica_output_test_support.h"
#include "ml/ocr/ipu/testing/recognizer_step_summary.h"
#include "ocr/glyphon/segmentation/kernlet_lstm_networks.h"
#include "ocr/glyphon/segmentation/kernlet_networks.h"

namespace ocr_ipu_model_gen {
namespace {

using ocr_recognizer_summary::kValuesPerStep;

constexpr int kLines = kLstmLoopLines;

class LatinLstmStageTest : public ocr_ipu_model_gen_testing::LayerRunTest {
 protected:
  void SetUp() override {
    LayerRunTest::SetUp();
    UseWholeDevice();
  }

  // The graph's DRAM inputs of the description: the four replica inputs (from `replica_values`,
  // when given) and its preloaded inputs, their values turned from the description's order
  // (component after component) into the input's (a position's components innermost); its late
  // tables and the late-bound parameter as the job's tables.
  std::vector<GraphInput> Inputs(const RecognizerLstmStage& lstm,
                                 const std::vector<std::vector<uint16_t>>& replica_values) {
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
      outputs.push_back({name, 1, 16, kReplicaOutputWidth, kReplicaOutputHeight});
    }
    return outputs;
  }
};

// A synthesised blob of the Latin network, given to `network`.
std::vector<uint8_t> LatinBlob(uint32_t seed, ocr::glyphon::KernletLatinLstmQuant* network) {
  return ocr_ipu_model_gen_testing::LstmBlob(seed, 6, network);
}

TEST_F(LatinLstmStageTest, TheLinesStepsCompileAsOneGraph) {
  SKIP_UNDER_ADDRESS_SANITIZER("compiling the eight programs of 28 steps takes too long there");
  SKIP_UNDER_THREAD_SANITIZER("compiling the eight programs of 28 steps takes too long there");
  ocr::glyphon::KernletLatinLstmQuant network;
  const std::vector<uint8_t> blob = LatinBlob(3, &network);
  ASSERT_FALSE(blob.empty());
  RecognizerLstmStage lstm;
  ASSERT_EQ(RecognizerLatinLstmStage(blob.data(), blob.size(), kReplicaSteps, &lstm), "");
  const std::vector<GraphInput> inputs = Inputs(lstm, {});
  const std::vector<GraphOutput> outputs = Outputs(lstm);
  EXPECT_LE(inputs.size() + outputs.size() + 1, 16u);
  EXPECT_EQ(CompileGraph(lstm.pipeline, inputs, outputs), ULX_SUCCESS);
  ASSERT_NE(compiled_, nullptr);
  std::string words;
  for (const auto& [stp, binary] : compiled_->program_binaries) {
    words += " " + std::to_string(binary.bytes.size() / kInstructionEntryBytes);
  }
  std::printf("28 steps: %zu DRAM inputs, %zu outputs, programs of%s instruction words, %.1f s compiling\n",
              inputs.size(), outputs.size(), words.c_str(), compile_seconds_);
}

// Every replica reads its own lines (each replica input different) and writes its own output; the
// weights and the table are the four's.
TEST_F(LatinLstmStageTest, OneStepOfEachReplicaEqualsTheCpuSummaryOfItsLines) {
  SKIP_UNDER_ADDRESS_SANITIZER("the four replicas' Latin layers take minutes there");
  SKIP_UNDER_THREAD_SANITIZER("the four replicas' Latin layers take minutes there");
  constexpr int kSteps = 1;
  ocr::glyphon::KernletLatinLstmQuant network;
  const std::vector<uint8_t> blob = LatinBlob(3, &network);
  ASSERT_FALSE(blob.empty());
  RecognizerLstmStage lstm;
  ASSERT_EQ(RecognizerLatinLstmStage(blob.data(), blob.size(), kSteps, &lstm), "");
  const ocr::glyphon::KernletLstmArchitecture& arch = network.architecture();
  const int depth = arch.lstm[0].input_depth;
  const int classes = arch.fully_connected[arch.num_fully_connected - 1].output_depth;
  std::vector<std::vector<uint16_t>> replica_values;
  std::vector<std::vector<uint8_t>> columns;
  for (size_t r = 0; r < lstm.replica_inputs.size(); ++r) {
    const std::vector<uint8_t> lines = ocr_ipu_model_gen_testing::RandomLines(70 + static_cast<uint32_t>(r));
    replica_values.push_back(ocr_ipu_model_gen_testing::ReplicaInput(lines));
    columns.push_back(ocr_ipu_model_gen_testing::StepColumns(lines, kSteps, depth));
  }
  const std::vector<GraphInput> inputs = Inputs(lstm, replica_values);
  const std::vector<GraphOutput> outputs = Outputs(lstm);
  const std::vector<std::vector<uint16_t>> out = RunGraph(lstm.pipeline, inputs, outputs);
  std::printf("1 step of 4 replicas: %.1f s compiling, %.1f s running\n", compile_seconds_, job_seconds_);
  ASSERT_EQ(out.size(), lstm.replica_outputs.size());

  ocr::glyphon::AlignedBlob scratch = ocr::glyphon::AlignedAlloc(64, network.ScratchBytesPerBatch() * kLines);
  gemmlowp::GemmContext context;
  context.set_max_num_threads(1);
  std::vector<uint8_t> scores(static_cast<size_t>(kLines) * classes);
  for (size_t r = 0; r < out.size(); ++r) {
    SCOPED_TRACE("replica " + std::to_string(r));
    ASSERT_EQ(out[r].size(), static_cast<size_t>(kReplicaOutputWidth) * kReplicaOutputHeight);
    // Rows past the step run are 0.
    EXPECT_EQ(std::count(out[r].begin() + kSteps * kPositions, out[r].end(), 0),
              static_cast<std::ptrdiff_t>(out[r].size() - kSteps * kPositions));
    const std::vector<uint16_t> copied = ocr_ipu_model_gen_testing::CopiedOutReplicaOutput(out[r], kLines);
    network.ResetLstmState(scratch.get(), kLines);
    ASSERT_TRUE(network.Run(columns[r].data(), scores.data(), scratch.get(), &context, kLines));
    for (int j = 0; j < kLines; ++j) {
      std::vector<uint16_t> expected(kValuesPerStep);
      ASSERT_TRUE(ocr_recognizer_summary::SummarizeStep(scores.data() + static_cast<size_t>(j) * classes, classes,
                                                        expected.data()));
      const std::vector<uint16_t> line(copied.begin() + j * kValuesPerStep, copied.begin() + (j + 1) * kValuesPerStep);
      EXPECT_EQ(line, expected) << "line " << j;
    }
  }
}

TEST(LatinLstmStageCheckTest, RefusesBlobsAndStepsItCannotBuild) {
  ocr::glyphon::KernletLatinLstmQuant network;
  const std::vector<uint8_t> blob = LatinBlob(5, &network);
  ASSERT_FALSE(blob.empty());
  std::vector<uint8_t> short_blob(blob.begin(), blob.end() - 1);
  const struct {
    const std::vector<uint8_t>* blob;
    int steps;
    std::string error;
  } cases[] = {
      {&blob, kReplicaSteps, ""},
      {&blob, 1, ""},
      {&short_blob, 1, "the weights blob is refused by KernletLatinLstmQuant"},
      {&blob, 0, "the LSTM layers of KernletLatinLstmQuant cannot be built: 0 steps"},
      {&blob, kReplicaSteps + 1, "the LSTM layers of KernletLatinLstmQuant cannot be built: 29 steps"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.steps);
    RecognizerLstmStage lstm;
    lstm.pipeline = "kept";
    const std::string error = RecognizerLatinLstmStage(c.blob->data(), c.blob->size(), c.steps, &lstm);
    if (c.error.empty()) {
      EXPECT_EQ(error, "");
      EXPECT_EQ(CheckRecognizerLstmStage(RecognizerScript::kLatin, lstm), "");
      EXPECT_EQ(lstm.replica_outputs, RecognizerReplicaOutputs(RecognizerScript::kLatin));
    } else {
      EXPECT_EQ(error.compare(0, c.error.size(), c.error), 0) << error;
      EXPECT_EQ(lstm.pipeline, "kept");
    }
  }
}

}  // namespace
}  // namespace ocr_ipu_model_gen
