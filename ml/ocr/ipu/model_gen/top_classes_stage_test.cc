// The selection of each line's 16 ranked classes on the simulated IPU, its plane copied out as one
// step of a replica's LSTM output and compared with the CPU summary of the same scores, for the
// Latin and the Chinese class counts: rows of distinct scores, of ties at every rank, of ties that
// straddle rank 16, of scores of 0 that must rank by class, with the positions past the last class
// holding the highest score (which no rank may take).
#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ipu/hal/buffer_description.h"
#include "ml/ocr/ipu/model_gen/layer_test_support.h"
#include "ml/ocr/ipu/model_gen/ocr_ipu_model_gen.h"
#include "ml/ocr/ipu/ocr_ipu_buffers.h"
#include "ml/ocr/ipu/testing/recognizer_step_summary.h"
#include "ml/quantized_ops/quantized_lstm.h"

namespace ocr_ipu_model_gen {
namespace {

using ocr_recognizer_summary::kRecognizerSteps;
using ocr_recognizer_summary::kValuesPerStep;

class TopClassesStageTest : public ocr_ipu_model_gen_testing::LayerRunTest {
 protected:
  static constexpr int kStep = 13;

  // The plane of a step's rows as step kStep of a replica's output, the other steps holding a
  // pattern, copied out: each line's 32 values of that step (all 8 lines).
  static std::vector<std::vector<uint16_t>> CopiedOutStep(const std::vector<uint16_t>& plane) {
    EXPECT_EQ(plane.size(), kPositions);
    BufferDescription desc(DmaBufferLayout::Create(32, 224, 1, 16));
    desc.AllocateHostMemory();
    EXPECT_EQ(desc.row_stride_in_bytes_, 64);
    uint16_t* ipu = reinterpret_cast<uint16_t*>(desc.GetBaseAddressAsPointer());
    for (int i = 0; i < 32 * 224; ++i) ipu[i] = static_cast<uint16_t>(i * 37);
    std::copy(plane.begin(), plane.begin() + std::min(plane.size(), kPositions),
              ipu + kStep * tessarel_text_recognizer::kMaxBatchesPerBuffer * 32);
    std::vector<uint16_t> out(static_cast<size_t>(kRecognizerSteps) * kSoftmaxLines * kValuesPerStep);
    tessarel_nn::CopyRecognizerLstmOutput(kSoftmaxLines, desc, 0, kSoftmaxLines, out.data());
    desc.FreeHostMemory();
    std::vector<std::vector<uint16_t>> lines;
    for (int j = 0; j < kSoftmaxLines; ++j) {
      const uint16_t* got = out.data() + (kStep * kSoftmaxLines + j) * kValuesPerStep;
      lines.emplace_back(got, got + kValuesPerStep);
    }
    return lines;
  }

  // Line j's summary of `scores` (rows of classes values), the lines from `lines` on all 0.
  static std::vector<uint16_t> ExpectedLine(const std::vector<std::vector<uint8_t>>& scores, int lines, int j) {
    std::vector<uint16_t> expected(kValuesPerStep, 0);
    if (j < lines) {
      EXPECT_TRUE(ocr_recognizer_summary::SummarizeStep(scores[j].data(), static_cast<int>(scores[j].size()),
                                                        expected.data()));
    }
    return expected;
  }
};

// Eight lines of scores: spread, all equal, a tie cut by rank 16, mostly 0, the highest score at
// both ends, heavy ties near the top, the last class alone above a wide tie, and few values.
std::vector<std::vector<uint8_t>> Rows(int classes, uint32_t seed) {
  std::mt19937 rng(seed);
  auto random = [&](int low, int high) { return ocr_ipu_model_gen_testing::RandomRow(classes, low, high, &rng); };
  auto place = [&](std::vector<uint8_t>* row, int count, uint8_t score) {
    for (int k = 0; k < count; ++k) (*row)[rng() % classes] = score;
  };
  std::vector<std::vector<uint8_t>> rows;
  rows.push_back(random(0, 255));
  rows.push_back(std::vector<uint8_t>(classes, 77));  // every rank a tie: classes 0 .. 15
  // Ten distinct scores above a tie of 20 classes that ranks 10 .. 15 cut, the last class among them.
  std::vector<uint8_t> straddle = random(0, 150);
  place(&straddle, 20, 200);
  straddle[classes - 1] = 200;
  for (int k = 0; k < 10; ++k) straddle[rng() % classes] = static_cast<uint8_t>(210 + 4 * k);
  rows.push_back(straddle);
  // Five classes above 0: the other ranks take the lowest classes of score 0.
  std::vector<uint8_t> zeros(classes, 0);
  for (int k = 0; k < 5; ++k) zeros[rng() % classes] = static_cast<uint8_t>(1 + rng() % 255);
  rows.push_back(zeros);
  // The highest score at the first, the last and one more class.
  std::vector<uint8_t> ends = random(0, 254);
  ends[0] = ends[classes - 1] = ends[classes / 3] = 255;
  rows.push_back(ends);
  rows.push_back(random(250, 255));
  std::vector<uint8_t> last = random(0, 100);
  last[classes - 1] = 180;
  place(&last, 30, 120);
  rows.push_back(last);
  rows.push_back(random(0, 3));
  return rows;
}

TEST_F(TopClassesStageTest, CopiedOutStepEqualsTheCpuSummary) {
  UseWholeDevice();
  // The full 8 lines of both scripts; fewer lines, whose rows past the last must hold 0; and fewer
  // classes than ranks, whose ranks past the last class hold kNoClass and 0.
  struct Case {
    const char* name;
    int classes;
    int lines;
  };
  for (const Case& c : {Case{"Latin", 304, kSoftmaxLines}, Case{"Zh", 7083, kSoftmaxLines}, Case{"Latin", 304, 3},
                        Case{"ten classes", 10, 2}}) {
    SCOPED_TRACE(testing::Message() << c.name << ", " << c.lines << " lines");
    const int classes = c.classes;
    const std::vector<std::vector<uint8_t>> rows = Rows(classes, static_cast<uint32_t>(classes));
    // Past the last class: the highest score.
    const std::vector<GraphInput> inputs =
        LineInputs("__s", classes, std::vector<std::vector<uint8_t>>(rows.begin(), rows.begin() + c.lines), 255);
    const std::vector<std::vector<uint16_t>> got =
        CopiedOutStep(RunGraph(TopClassesStage("top", "__s", classes, c.lines, "__b"), inputs, 1));
    for (int j = 0; j < kSoftmaxLines; ++j) EXPECT_EQ(got[j], ExpectedLine(rows, c.lines, j)) << "line " << j;
  }
}

// The whole softmax and selection of a step (StepSummaryGraphs) from the step's logits tensor: the
// copied-out step equals the summary of the CPU softmax of the lines' logits, for the Latin and the
// Chinese class counts and constants and for fewer lines than a replica's 8. The rows: spread
// logits, every logit equal (one score for all, ranked by class), ties at the maximum, a tie that
// rank 16 cuts, logits crowded near the top, and a lone maximum far above the rest.
TEST_F(TopClassesStageTest, StepSummaryOfTheLogitsEqualsTheCpuSummary) {
  UseWholeDevice();
  struct Case {
    const char* name;
    int classes;
    quantized_ops::SoftmaxParams params;
    int lines;
  };
  for (const Case& c : {Case{"Latin", 304, {1751672936, 23, -248}, kSoftmaxLines},
                        Case{"Zh", 7083, {1616928864, 23, -248}, kSoftmaxLines},
                        Case{"Latin", 304, {1751672936, 23, -248}, 3}}) {
    SCOPED_TRACE(testing::Message() << c.name << ", " << c.lines << " lines");
    const int classes = c.classes;
    std::mt19937 rng(static_cast<uint32_t>(classes) + 7);
    auto random = [&](int low, int high) { return ocr_ipu_model_gen_testing::RandomRow(classes, low, high, &rng); };
    std::vector<std::vector<uint8_t>> logits;
    logits.push_back(random(0, 255));
    logits.push_back(std::vector<uint8_t>(classes, 140));
    std::vector<uint8_t> top_tie = random(0, 200);
    for (int k = 0; k < 5; ++k) top_tie[rng() % classes] = 230;
    top_tie[classes - 1] = 230;
    logits.push_back(top_tie);
    std::vector<uint8_t> cut = random(100, 180);
    for (int k = 0; k < 30; ++k) cut[rng() % classes] = 200;
    for (int k = 0; k < 10; ++k) cut[rng() % classes] = static_cast<uint8_t>(201 + 5 * k);
    logits.push_back(cut);
    logits.push_back(random(235, 255));
    std::vector<uint8_t> lone = random(0, 60);
    lone[classes / 2] = 255;
    logits.push_back(lone);
    logits.push_back(random(0, 20));
    logits.push_back(random(120, 250));
    logits.resize(c.lines);

    // The step's logits as the logits layer writes them, line j at cell j (the other cells hold
    // logits of other sequences, which no line may take).
    StepTensors tensors;
    std::vector<uint16_t>& step_logits = tensors[kLstmStepLogits];
    step_logits.resize(static_cast<size_t>(classes) * kPositions);
    for (uint16_t& v : step_logits) v = static_cast<uint16_t>(rng() % 256);
    std::vector<std::vector<uint8_t>> scores;
    for (int j = 0; j < c.lines; ++j) {
      for (int k = 0; k < classes; ++k) step_logits[k * kPositions + j] = logits[j][k];
      scores.emplace_back(classes);
      quantized_ops::Softmax(logits[j].data(), classes, 1, c.params, scores.back().data());
    }
    std::vector<LstmStepGraph> graphs;
    ASSERT_EQ(StepSummaryGraphs(c.params, classes, c.lines, kLstmStepLogits, "rows", &graphs), "");
    for (const LstmStepGraph& graph : graphs) RunStepGraph(graph, &tensors);
    const std::vector<std::vector<uint16_t>> got = CopiedOutStep(tensors["rows"]);
    for (int j = 0; j < kSoftmaxLines; ++j) EXPECT_EQ(got[j], ExpectedLine(scores, c.lines, j)) << "line " << j;
  }
}

// What the graphs cannot be made for.
TEST(StepSummaryGraphsTest, Refusals) {
  const quantized_ops::SoftmaxParams latin{1751672936, 23, -248};
  struct Case {
    quantized_ops::SoftmaxParams params;
    int classes;
    int lines;
    const char* error;
  };
  // A beta so small that exponentials far below the maximum still score.
  const quantized_ops::SoftmaxParams flat{1073741824, 20, -248};
  for (const Case& c : {Case{latin, 304, 0, "0 lines, 1 to 8 expected"}, Case{latin, 304, 9, "9 lines, 1 to 8 expected"},
                        Case{latin, 8191, 8, "8191 classes, 1 to 8190 expected"},
                        Case{latin, 0, 8, "0 classes, 1 to 8190 expected"}, Case{flat, 304, 8, "the exponentials score"}}) {
    std::vector<LstmStepGraph> graphs(1);
    const std::string error = StepSummaryGraphs(c.params, c.classes, c.lines, "l", "r", &graphs);
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    EXPECT_TRUE(graphs.empty());
  }
}

}  // namespace
}  // namespace ocr_ipu_model_gen
