// Test support of the tests that read an LSTM replica's input on the simulated IPU: the replica
// input of eight lines' front-end outputs, laid out as the line networks' graph writes it; a graph
// of ReplicaStepInputStage programs over all of a line's steps, and the comparison of the step
// columns it gives with the lines' front-end outputs.
#ifndef ML_OCR_IPU_MODEL_GEN_REPLICA_INPUT_TEST_SUPPORT_H_
#define ML_OCR_IPU_MODEL_GEN_REPLICA_INPUT_TEST_SUPPORT_H_

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ipu/hal/buffer_description.h"
#include "ml/ocr/ipu/model_gen/layer_test_support.h"
#include "ml/ocr/ipu/model_gen/lstm_stages.h"
#include "ml/ocr/ipu/model_gen/network_pipelines.h"

namespace ocr_ipu_model_gen_testing {

// Eight lines' front-end outputs as the CPU keeps them: cell (x, y) channel c of line j at
// j kReplicaSteps kReplicaStepDepth + 384 y + 64 x + c, so step t's feature vector is the row y = t.
inline std::vector<uint8_t> RandomLines(uint32_t seed) {
  using namespace ocr_ipu_model_gen;  // NOLINT
  std::mt19937 rng(seed);
  std::vector<uint8_t> bytes(static_cast<size_t>(kLstmLoopLines) * kReplicaSteps * kReplicaStepDepth);
  for (uint8_t& v : bytes) v = static_cast<uint8_t>(rng());
  return bytes;
}

// The replica input the line networks' graph writes for those lines: 16 x 128 pixels of
// kLineOutputComponents 8-bit components, linear, line j's cell (x, y) at lane (x, y) of its sheet
// (rows 16 j on) for y < 14 and at (x + 8, y - 14) for the others, channel c as component c. As
// the 16-bit values of the LSTM stage's description of the same bytes.
inline std::vector<uint16_t> ReplicaInput(const std::vector<uint8_t>& lines) {
  using namespace ocr_ipu_model_gen;  // NOLINT
  BufferDescription replica(DmaBufferLayout::CreateWithLayout(BUFFER_LAYOUT_LINEAR, kReplicaSheet,
                                                              kReplicaInputHeight, kReplicaInputPlanes, 8,
                                                              kLineOutputComponents));
  std::vector<uint8_t> bytes(static_cast<size_t>(replica.ComputeSize()), 0);
  EXPECT_EQ(bytes.size(), size_t{2} * kReplicaInputWidth * kReplicaInputHeight * kReplicaInputPlanes);
  replica.base_address_ = reinterpret_cast<int64_t>(bytes.data());
  replica.memory_space_ = BUFFER_MEMORY_SPACE_HOST;
  for (int j = 0; j < kLstmLoopLines; ++j) {
    for (int y = 0; y < kReplicaSteps; ++y) {
      for (int x = 0; x < kFoldedLineWidth; ++x) {
        const int lane_x = x + kFoldedLineHalfColumn * (y / kFoldedLineHalfRows);
        const int lane_y = kReplicaSheet * j + y % kFoldedLineHalfRows;
        for (int c = 0; c < kLineOutputChannels; ++c) {
          replica.WriteComponent(lane_x, lane_y, c,
                                 lines[((static_cast<size_t>(j) * kReplicaSteps + y) * kFoldedLineWidth + x) *
                                           kLineOutputChannels + c]);
        }
      }
    }
  }
  return BytePairs(bytes);
}

// The first `depth` channels of the first `steps` steps' feature columns of those lines, step
// after step, line after line (as the CPU's LSTM cells take a step's lines).
inline std::vector<uint8_t> StepColumns(const std::vector<uint8_t>& lines, int steps,
                                        int depth = ocr_ipu_model_gen::kReplicaStepDepth) {
  using namespace ocr_ipu_model_gen;  // NOLINT
  std::vector<uint8_t> columns;
  for (int t = 0; t < steps; ++t) {
    for (int j = 0; j < kLstmLoopLines; ++j) {
      const auto at = lines.begin() + (static_cast<size_t>(j) * kReplicaSteps + t) * kReplicaStepDepth;
      columns.insert(columns.end(), at, at + depth);
    }
  }
  return columns;
}

template <class Base>
class ReplicaStepsTest : public Base {
 protected:
  using typename Base::GraphInput;
  using typename Base::GraphOutput;
  using Base::kGrid;
  using Base::kPositions;

  // All of a line's steps from the replica input `replica` (its 16-bit values) through one graph
  // of three programs (steps 0 .. 9, 10 .. 19 and 20 .. 27, the last one a program of row block 1
  // as a second replica's would be), each declaring the late-bound parameter as every program of
  // the recognizer's stages must: each step's planes in the step-input layout (empty when the graph
  // did not run).
  std::vector<std::vector<uint16_t>> RunSteps(const std::vector<uint16_t>& replica) {
    using namespace ocr_ipu_model_gen;  // NOLINT
    struct Part {
      int first_step;
      int steps;
      int row_block;
      std::string output;
    };
    const std::vector<Part> parts = {{0, 10, 0, "__s0"}, {10, 10, 0, "__s1"}, {20, 8, 1, "__s2"}};
    std::string text;
    std::vector<GraphOutput> outputs;
    for (const Part& part : parts) {
      EXPECT_EQ(CheckReplicaStepInput(part.first_step, part.steps), "");
      LoopedNetworkOptions options;
      options.row_block = part.row_block;
      options.declares_rows = part.row_block > 0;
      options.late_parameter = kDetectorLateParameter;
      text += ReplicaStepInputStage("steps" + std::to_string(part.first_step), "__in", part.output, part.first_step,
                                    part.steps, options);
      outputs.push_back({part.output, ReplicaStepInputPlanes(part.steps), 16, kGrid, kGrid * (part.row_block + 1)});
    }
    const std::vector<GraphInput> inputs = {
        {"__in", kReplicaInputPlanes, 0, replica, kReplicaInputWidth, kReplicaInputHeight}};
    const std::vector<std::vector<uint16_t>> out = this->RunGraph(text, inputs, outputs);
    const size_t columns = static_cast<size_t>(ReplicaStepInputPlanes(1)) * kPositions;
    std::vector<std::vector<uint16_t>> steps;
    for (size_t p = 0; p < parts.size(); ++p) {
      const Part& part = parts[p];
      const size_t rows = static_cast<size_t>(part.row_block + 1) * kPositions;
      if (out[p].size() != outputs[p].planes * rows) {
        ADD_FAILURE() << part.output << ": " << out[p].size() << " values";
        return {};
      }
      // The program's rows of each plane, as 16 x 16 planes.
      std::vector<uint16_t> planes;
      for (int k = 0; k < outputs[p].planes; ++k) {
        const auto plane = out[p].begin() + static_cast<size_t>(k) * rows + part.row_block * kPositions;
        planes.insert(planes.end(), plane, plane + kPositions);
      }
      for (int s = 0; s < part.steps; ++s) {
        steps.emplace_back(planes.begin() + s * columns, planes.begin() + (s + 1) * columns);
      }
    }
    return steps;
  }
};

// The bytes of `steps` (RunSteps') that differ from the 8 lines' front-end outputs at `lines`
// (each kReplicaSteps x kReplicaStepDepth bytes, step t's feature vector at kReplicaStepDepth t),
// the first few reported.
inline int StepMismatches(const std::vector<std::vector<uint16_t>>& steps, const uint8_t* lines) {
  using namespace ocr_ipu_model_gen;  // NOLINT
  EXPECT_EQ(steps.size(), static_cast<size_t>(kReplicaSteps));
  int wrong = 0;
  for (size_t t = 0; t < steps.size(); ++t) {
    for (int j = 0; j < kLstmLoopLines; ++j) {
      for (int c = 0; c < kReplicaStepDepth; ++c) {
        const uint8_t want = lines[(static_cast<size_t>(j) * kReplicaSteps + t) * kReplicaStepDepth + c];
        const uint8_t got = LstmLoopByte(steps[t].data(), j, c);
        if (got != want && ++wrong <= 8) {
          ADD_FAILURE() << "step " << t << ", line " << j << ", channel " << c << ": " << int{got} << ", expected "
                        << int{want};
        }
      }
    }
  }
  return wrong;
}

}  // namespace ocr_ipu_model_gen_testing

#endif  // ML_OCR_IPU_MODEL_GEN_REPLICA_INPUT_TEST_SUPPORT_H_
