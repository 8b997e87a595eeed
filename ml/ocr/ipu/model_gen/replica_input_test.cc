// The LSTM stage's step inputs read from one replica's input of the line networks' graph
// (ReplicaStepInputStage), compiled and run on the simulated IPU: every step's feature column of
// eight lines, byte for byte in LstmLayersProgram's step-input layout.
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ipu/hal/buffer_description.h"
#include "ml/ocr/ipu/model_gen/layer_test_support.h"
#include "ml/ocr/ipu/model_gen/ocr_ipu_model_gen.h"

namespace ocr_ipu_model_gen {
namespace {

constexpr int kLines = kLstmLoopLines;
constexpr int kCells = kFoldedLineWidth * kReplicaSteps;

// Eight lines' front-end outputs as the CPU keeps them: cell (x, y) channel c of line j at
// j kReplicaSteps kReplicaStepDepth + 384 y + 64 x + c, so step t's feature vector is the row y = t.
std::vector<uint8_t> RandomLines(uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> bytes(static_cast<size_t>(kLines) * kCells * kLineOutputChannels);
  for (uint8_t& v : bytes) v = static_cast<uint8_t>(rng());
  return bytes;
}

// The replica input the line networks' graph writes for those lines: 16 x 128 pixels of
// kLineOutputComponents 8-bit components, linear, line j's cell (x, y) at lane (x, y) of its sheet
// (rows 16 j on) for y < 14 and at (x + 8, y - 14) for the others, channel c as component c. As
// the 16-bit values of the LSTM stage's description of the same bytes.
std::vector<uint16_t> ReplicaInput(const std::vector<uint8_t>& lines) {
  BufferDescription replica(DmaBufferLayout::CreateWithLayout(BUFFER_LAYOUT_LINEAR, kReplicaSheet,
                                                              kReplicaInputHeight, kReplicaInputPlanes, 8,
                                                              kLineOutputComponents));
  std::vector<uint8_t> bytes(static_cast<size_t>(replica.ComputeSize()), 0);
  EXPECT_EQ(bytes.size(), size_t{2} * kReplicaInputWidth * kReplicaInputHeight * kReplicaInputPlanes);
  replica.base_address_ = reinterpret_cast<int64_t>(bytes.data());
  replica.memory_space_ = BUFFER_MEMORY_SPACE_HOST;
  for (int j = 0; j < kLines; ++j) {
    for (int y = 0; y < kReplicaSteps; ++y) {
      for (int x = 0; x < kFoldedLineWidth; ++x) {
        const int lane_x = x + kFoldedLineHalfColumn * (y / kFoldedLineHalfRows);
        const int lane_y = kReplicaSheet * j + y % kFoldedLineHalfRows;
        for (int c = 0; c < kLineOutputChannels; ++c) {
          replica.WriteComponent(lane_x, lane_y, c,
                                 lines[(static_cast<size_t>(j) * kCells + kFoldedLineWidth * y + x) *
                                           kLineOutputChannels + c]);
        }
      }
    }
  }
  std::vector<uint16_t> values(bytes.size() / 2);
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<uint16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
  return values;
}

class ReplicaStepInputTest : public ocr_ipu_model_gen_testing::LayerRunTest {};

// One graph of three programs covering the 28 steps (the second half of the grid, folded to lanes
// 8 on, from step 14), the last a program of row block 1 as a second replica's would be; each
// output plane compared through LstmLayersProgram's own reading of its layout.
TEST_F(ReplicaStepInputTest, EveryStepsColumnComesOutByteForByte) {
  UseWholeDevice();
  struct Part {
    int first_step;
    int steps;
    int row_block;
    std::string output;
  };
  const std::vector<Part> parts = {{0, 10, 0, "__s0"}, {10, 10, 0, "__s1"}, {20, 8, 1, "__s2"}};
  const std::vector<uint8_t> lines = RandomLines(11);
  std::string text;
  std::vector<GraphOutput> outputs;
  for (const Part& part : parts) {
    ASSERT_EQ(CheckReplicaStepInput(part.first_step, part.steps), "");
    LoopedNetworkOptions options;
    options.row_block = part.row_block;
    options.declares_rows = part.row_block > 0;
    text += ReplicaStepInputStage("steps" + std::to_string(part.first_step), "__in", part.output, part.first_step,
                                  part.steps, options);
    outputs.push_back({part.output, ReplicaStepInputPlanes(part.steps), 16, kGrid, kGrid * (part.row_block + 1)});
  }
  const std::vector<GraphInput> inputs = {
      {"__in", kReplicaInputPlanes, 0, ReplicaInput(lines), kReplicaInputWidth, kReplicaInputHeight}};
  const std::vector<std::vector<uint16_t>> out = RunGraph(text, inputs, outputs);
  const int columns = ReplicaStepInputPlanes(1);
  int wrong = 0;
  for (size_t p = 0; p < parts.size(); ++p) {
    const Part& part = parts[p];
    ASSERT_EQ(out[p].size(), outputs[p].planes * kPositions * (part.row_block + 1)) << part.output;
    // The program's rows of each plane, as 16 x 16 planes.
    std::vector<uint16_t> planes;
    for (int k = 0; k < outputs[p].planes; ++k) {
      const auto plane = out[p].begin() + static_cast<size_t>(k) * (part.row_block + 1) * kPositions;
      planes.insert(planes.end(), plane + part.row_block * kPositions, plane + (part.row_block + 1) * kPositions);
    }
    for (int s = 0; s < part.steps; ++s) {
      const int t = part.first_step + s;
      for (int j = 0; j < kLines; ++j) {
        for (int c = 0; c < kReplicaStepDepth; ++c) {
          const uint8_t want = lines[(static_cast<size_t>(j) * kReplicaSteps + t) * kReplicaStepDepth + c];
          const uint8_t got = LstmLoopByte(planes.data() + static_cast<size_t>(s) * columns * kPositions, j, c);
          if (got != want && ++wrong <= 8) {
            ADD_FAILURE() << "step " << t << ", line " << j << ", channel " << c << ": " << int{got} << ", expected "
                          << int{want};
          }
        }
      }
    }
  }
  EXPECT_EQ(wrong, 0);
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
