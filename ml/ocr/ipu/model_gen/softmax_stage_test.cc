// The recognizers' softmax on the simulated IPU: each line's sum of exponentials from its logits,
// its table of scores from the sum, and every class's own score from its difference (looked up in
// the program's table of exponentials), compared with the CPU softmax of its row, for the Latin
// and the Chinese class counts and constants.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ml/ocr/ipu/model_gen/layer_test_support.h"
#include "ml/ocr/ipu/model_gen/softmax_stages.h"
#include "ml/quantized_ops/quantized_lstm.h"

namespace ocr_ipu_model_gen {
namespace {

class SoftmaxStageTest : public ocr_ipu_model_gen_testing::LayerRunTest {};

// Eight lines of logits whose sums cover the normalisation's range: spread rows, rows of many ties
// at the maximum (all equal: the sum of 7083 classes is cut at 2^31 - 1), and rows whose sum is a
// power of two (the maximum alone or twice, the rest too far below to add anything: the
// reciprocal's saturating end).
std::vector<std::vector<uint8_t>> Rows(int classes, uint32_t seed) {
  std::mt19937 rng(seed);
  auto random = [&](int low, int high) { return ocr_ipu_model_gen_testing::RandomRow(classes, low, high, &rng); };
  std::vector<std::vector<uint8_t>> rows;
  rows.push_back(random(0, 255));
  rows.push_back(random(200, 206));
  rows.push_back(std::vector<uint8_t>(classes, 77));
  std::vector<uint8_t> alone = random(0, 6);
  alone[classes / 2] = 255;
  rows.push_back(alone);
  std::vector<uint8_t> twice = random(0, 6);
  twice[3] = twice[classes - 1] = 255;
  rows.push_back(twice);
  rows.push_back(random(0, 40));
  std::vector<uint8_t> top = random(230, 255);
  top[0] = 255;
  rows.push_back(top);
  rows.push_back(random(100, 180));
  return rows;
}

// The class counts and softmax constants of the Latin and the Chinese networks.
struct Script {
  const char* name;
  int classes;
  quantized_ops::SoftmaxParams params;
};
const Script kScripts[] = {{"Latin", 304, {1751672936, 23, -248}}, {"Zh", 7083, {1616928864, 23, -248}}};

// The sums of each line on the IPU, then the sums and the score tables in one graph (the two
// stages on two processors), every class's score against the CPU softmax of its row.
TEST_F(SoftmaxStageTest, SumsAndScoreTablesEqualTheCpuSoftmax) {
  UseWholeDevice();
  for (const Script& c : kScripts) {
    SCOPED_TRACE(c.name);
    const std::vector<std::vector<uint8_t>> rows = Rows(c.classes, static_cast<uint32_t>(c.classes));
    int32_t exp_raw[256];
    int32_t accum_raw[256];
    quantized_ops::SoftmaxTables(c.params, exp_raw, accum_raw);
    std::vector<GraphInput> inputs = LineInputs("__l", c.classes, rows, 0);
    std::vector<uint16_t> expected_sums(2 * kSoftmaxLines * kPositions);
    std::vector<int> maxima;
    bool saturated = false;
    for (int j = 0; j < kSoftmaxLines; ++j) {
      const int m = *std::max_element(rows[j].begin(), rows[j].end());
      maxima.push_back(m);
      int64_t sum = 0;
      for (uint8_t q : rows[j]) sum += accum_raw[m - q];
      saturated = saturated || sum > std::numeric_limits<int32_t>::max();
      const uint32_t cut = static_cast<uint32_t>(std::min<int64_t>(sum, std::numeric_limits<int32_t>::max()));
      std::fill_n(expected_sums.begin() + (2 * j) * kPositions, kPositions, static_cast<uint16_t>(cut & 0xffff));
      std::fill_n(expected_sums.begin() + (2 * j + 1) * kPositions, kPositions, static_cast<uint16_t>(cut >> 16));
    }
    EXPECT_EQ(saturated, c.classes > 4096) << "a row of equal logits passes 2^31 from 4096 classes on";
    inputs.push_back({"__tables", kSoftmaxTablePlanes, 0, SoftmaxTablePlanes(c.params)});
    const std::string sum_stage = SoftmaxSumStage("sums", "__l", c.classes, kSoftmaxLines, "__tables", "__sums");
    const std::vector<std::vector<uint16_t>> sums = RunGraph(sum_stage, inputs, {{"__sums", 2 * kSoftmaxLines}});
    EXPECT_EQ(sums[0], expected_sums);
    const std::vector<std::vector<uint16_t>> out =
        RunGraph(sum_stage + SoftmaxScoreStage("scores", "__sums", "__tables", "__b", kSoftmaxLines), inputs,
                 {{"__b", kSoftmaxLines}});
    ASSERT_EQ(out[0].size(), kSoftmaxLines * kPositions);
    for (int j = 0; j < kSoftmaxLines; ++j) {
      std::vector<uint8_t> expected(c.classes);
      quantized_ops::Softmax(rows[j].data(), c.classes, 1, c.params, expected.data());
      int mismatches = 0;
      for (int k = 0; k < c.classes; ++k) {
        const uint16_t score = out[0][j * kPositions + (maxima[j] - rows[j][k])];
        if (score != expected[k] && ++mismatches <= 3) {
          ADD_FAILURE() << "line " << j << " class " << k << ": " << score << ", the CPU " << int{expected[k]};
        }
      }
      EXPECT_EQ(mismatches, 0) << "line " << j;
    }
  }
}

// The sums, then every class's own score in the same graph (the scores stage reads the sums the
// other stage writes), against the CPU softmax; the positions past the last class are left out.
TEST_F(SoftmaxStageTest, ClassScoresEqualTheCpuSoftmax) {
  UseWholeDevice();
  for (const Script& c : kScripts) {
    SCOPED_TRACE(c.name);
    const std::vector<std::vector<uint8_t>> rows = Rows(c.classes, static_cast<uint32_t>(c.classes) + 1);
    std::vector<GraphInput> inputs = LineInputs("__l", c.classes, rows, 0);
    inputs.push_back({"__tables", kSoftmaxTablePlanes, 0, SoftmaxTablePlanes(c.params)});
    const int differences = SoftmaxExpTableDifferences(c.params);
    ASSERT_LE(differences, kSoftmaxMaxTableDifferences);
    job_tables_["__exp"] = SoftmaxExpTable(c.params);
    const std::vector<std::string> outputs = SoftmaxLogitBuffers("__b", c.classes, kSoftmaxLines);
    std::vector<GraphOutput> graph_outputs;
    for (const GraphInput& in : LineInputs("__b", c.classes, rows, 0)) graph_outputs.push_back({in.name, in.planes});
    const std::vector<std::vector<uint16_t>> out =
        RunGraph(SoftmaxSumStage("sums", "__l", c.classes, kSoftmaxLines, "__tables", "__sums") +
                     ClassScoresStage("scores", "__l", c.classes, kSoftmaxLines, "__sums", "__exp", differences,
                                      "__b"),
                 inputs, graph_outputs);
    const int planes = SoftmaxLogitPlanes(c.classes);
    const int per_buffer = SoftmaxLinesPerLogitBuffer(c.classes);
    for (int j = 0; j < kSoftmaxLines; ++j) {
      const std::vector<uint16_t>& buffer = out[j / per_buffer];
      ASSERT_EQ(buffer.size(), graph_outputs[j / per_buffer].planes * kPositions);
      std::vector<uint8_t> expected(c.classes);
      quantized_ops::Softmax(rows[j].data(), c.classes, 1, c.params, expected.data());
      int mismatches = 0;
      for (int k = 0; k < c.classes; ++k) {
        const uint16_t score = buffer[(j % per_buffer) * planes * kPositions + k];
        if (score != expected[k] && ++mismatches <= 3) {
          ADD_FAILURE() << "line " << j << " class " << k << ": " << score << ", the CPU " << int{expected[k]};
        }
      }
      EXPECT_EQ(mismatches, 0) << "line " << j;
    }
  }
}

// Past the table's differences every exponential scores 0 whatever the sum: the least sum (the
// maximum alone, 2^19) gives the highest scores, and the first difference left out scores 0 there.
TEST(SoftmaxExpTableTest, TheDifferencesLeftOutScoreZero) {
  for (const Script& c : kScripts) {
    SCOPED_TRACE(c.name);
    const int differences = SoftmaxExpTableDifferences(c.params);
    ASSERT_GT(differences, 0);
    ASSERT_LT(differences, 256);
    // One class at the maximum, one at the first difference left out, the others too far below.
    std::vector<uint8_t> row(c.classes, 0);
    row[0] = 255;
    row[1] = static_cast<uint8_t>(255 - differences);
    std::vector<uint8_t> scores(c.classes);
    quantized_ops::Softmax(row.data(), c.classes, 1, c.params, scores.data());
    EXPECT_EQ(scores[1], 0);
    // The last difference kept does score.
    row[1] = static_cast<uint8_t>(256 - differences);
    quantized_ops::Softmax(row.data(), c.classes, 1, c.params, scores.data());
    EXPECT_GT(scores[1], 0);
    const std::vector<uint16_t> table = SoftmaxExpTable(c.params);
    ASSERT_EQ(table.size(), 2u * (differences + 1));
    EXPECT_EQ(table[2 * differences], 0);
    EXPECT_EQ(table[2 * differences + 1], 0);
  }
}

}  // namespace
}  // namespace ocr_ipu_model_gen
