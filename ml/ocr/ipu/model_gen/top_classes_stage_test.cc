// The selection of each line's 16 ranked classes on the simulated IPU, its plane copied out as one
// step of a replica's LSTM output and compared with the CPU summary of the same scores, for the
// Latin and the Chinese class counts: rows of distinct scores, of ties at every rank, of ties that
// straddle rank 16, of scores of 0 that must rank by class, with the positions past the last class
// holding the highest score (which no rank may take).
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

namespace ocr_ipu_model_gen {
namespace {

using ocr_recognizer_summary::kRecognizerSteps;
using ocr_recognizer_summary::kValuesPerStep;

class TopClassesStageTest : public ocr_ipu_model_gen_testing::LayerRunTest {};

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
  constexpr int kStep = 13;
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
    const std::vector<uint16_t> plane =
        RunGraph(TopClassesStage("top", "__s", classes, c.lines, "__b"), inputs, 1);
    ASSERT_EQ(plane.size(), kPositions);

    // The plane as step kStep of a replica's output, the other steps holding a pattern.
    BufferDescription desc(DmaBufferLayout::Create(32, 224, 1, 16));
    desc.AllocateHostMemory();
    ASSERT_EQ(desc.row_stride_in_bytes_, 64);
    uint16_t* ipu = reinterpret_cast<uint16_t*>(desc.GetBaseAddressAsPointer());
    for (int i = 0; i < 32 * 224; ++i) ipu[i] = static_cast<uint16_t>(i * 37);
    std::copy(plane.begin(), plane.end(), ipu + kStep * tessarel_text_recognizer::kMaxBatchesPerBuffer * 32);
    std::vector<uint16_t> out(static_cast<size_t>(kRecognizerSteps) * kSoftmaxLines * kValuesPerStep);
    tessarel_nn::CopyRecognizerLstmOutput(kSoftmaxLines, desc, 0, kSoftmaxLines, out.data());
    desc.FreeHostMemory();

    for (int j = 0; j < kSoftmaxLines; ++j) {
      uint16_t expected[kValuesPerStep] = {};
      if (j < c.lines) {
        ASSERT_TRUE(ocr_recognizer_summary::SummarizeStep(rows[j].data(), classes, expected));
      }
      const uint16_t* got = out.data() + (kStep * kSoftmaxLines + j) * kValuesPerStep;
      EXPECT_EQ(std::vector<uint16_t>(got, got + kValuesPerStep),
                std::vector<uint16_t>(expected, expected + kValuesPerStep))
          << "line " << j;
    }
  }
}

}  // namespace
}  // namespace ocr_ipu_model_gen
