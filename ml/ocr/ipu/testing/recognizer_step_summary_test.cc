/*
 * Checks the ranking of one step's scores and its application to a whole recognizer output. Small
 * hand-made steps pin down ties, unfilled ranks and the lowest possible threshold, and random
 * steps are compared with a plain full sort. The last tests cover the order of steps and lines and
 * the arguments that are refused. Most cases go through Summary, which runs SummarizeStep, and
 * Pairs, which turns its values into (class, score) pairs.
 */
#include "ml/ocr/ipu/testing/recognizer_step_summary.h"

#include <algorithm>
#include <numeric>
#include <random>
#include <vector>

#include "gtest/gtest.h"

namespace ocr_recognizer_summary {
namespace {

std::vector<uint16_t> Summary(const std::vector<uint8_t>& scores) {
  // The filler makes a value that SummarizeStep leaves unwritten stand out in the comparisons.
  std::vector<uint16_t> values(kValuesPerStep, 0x5a5a);
  EXPECT_TRUE(SummarizeStep(scores.data(), static_cast<int>(scores.size()), values.data()));
  return values;
}

// The pairs of the first `ranks` values.
std::vector<std::pair<int, int>> Pairs(const std::vector<uint16_t>& values, int ranks = kRankedClasses) {
  std::vector<std::pair<int, int>> pairs;
  for (int i = 0; i < ranks; ++i) pairs.emplace_back(values[2 * i], values[2 * i + 1]);
  return pairs;
}

TEST(RecognizerStepSummaryTest, RanksByScoreThenByLowerClass) {
  // 40 classes: class c scores c mod 7 except three high ones and a tie at the top.
  std::vector<uint8_t> scores(40);
  for (int c = 0; c < 40; ++c) scores[c] = static_cast<uint8_t>(c % 7);
  scores[33] = 200;
  scores[5] = 200;
  scores[20] = 100;
  // Scores above 4 take 10 ranks: three high ones, four 6s (class 20 was raised) and three 5s
  // (classes 5 and 33 were raised). The six 4s fill the rest exactly, so the threshold is 4.
  const std::vector<std::pair<int, int>> expected = {
      {5, 200}, {33, 200}, {20, 100}, {6, 6},  {13, 6},  {27, 6},  {34, 6},  {12, 5},
      {19, 5},  {26, 5},   {4, 4},    {11, 4}, {18, 4}, {25, 4}, {32, 4}, {39, 4}};
  EXPECT_EQ(Pairs(Summary(scores)), expected);
}

TEST(RecognizerStepSummaryTest, FewerDistinctScoresThanRanks) {
  // Two distinct scores: the 16 ranks are the three 9s, then the lowest-indexed 1s.
  std::vector<uint8_t> scores(304, 1);
  scores[300] = scores[7] = scores[150] = 9;
  std::vector<std::pair<int, int>> expected = {{7, 9}, {150, 9}, {300, 9}};
  // Thirteen ranks remain after the 9s, so this adds classes 0 to 13 without 7.
  for (int c = 0; expected.size() < kRankedClasses; ++c) {
    if (scores[c] == 1) expected.emplace_back(c, 1);
  }
  EXPECT_EQ(Pairs(Summary(scores)), expected);
  // All equal (zeros included): classes 0 .. 15 in order.
  const std::vector<uint16_t> zeros = Summary(std::vector<uint8_t>(3667, 0));
  // Here the threshold runs down to 0 with nothing above it, and all 16 ranks come from the tie.
  for (int i = 0; i < kRankedClasses; ++i) {
    EXPECT_EQ(zeros[2 * i], i);
    EXPECT_EQ(zeros[2 * i + 1], 0);
  }
}

TEST(RecognizerStepSummaryTest, FewerClassesThanRanksFillTheRestWithNoClass) {
  // Class 3 really scores 0 and still gets a rank; only the class index tells it from an unfilled
  // one.
  const std::vector<uint16_t> values = Summary({3, 250, 3, 0});
  const std::vector<std::pair<int, int>> expected = {{1, 250}, {0, 3}, {2, 3}, {3, 0}};
  EXPECT_EQ(Pairs(values, 4), expected);
  for (int i = 4; i < kRankedClasses; ++i) {
    EXPECT_EQ(values[2 * i], kNoClass) << i;
    EXPECT_EQ(values[2 * i + 1], 0) << i;
  }
  // Exactly 16 classes fill every rank.
  std::vector<uint8_t> sixteen(16);
  // Class c scores c, so rank i belongs to class 15 - i, and class 0 is ranked last with score 0.
  std::iota(sixteen.begin(), sixteen.end(), 0);
  const std::vector<uint16_t> full = Summary(sixteen);
  for (int i = 0; i < kRankedClasses; ++i) EXPECT_EQ(full[2 * i], 15 - i);
}

TEST(RecognizerStepSummaryTest, RandomStepsMatchAFullSort) {
  std::mt19937 rng(7);
  for (int classes : {17, 304, 3667, 7083}) {
    // A spread of 4 gives long ties at the threshold, while 256 gives few; with 17 classes just
    // one class is left out.
    for (int spread : {4, 40, 256}) {
      std::vector<uint8_t> scores(classes);
      for (uint8_t& s : scores) s = static_cast<uint8_t>(rng() % spread);
      std::vector<int> order(classes);
      std::iota(order.begin(), order.end(), 0);
      // The index as tie-break makes the order total, so the unstable std::sort has only one
      // possible result.
      std::sort(order.begin(), order.end(), [&](int a, int b) {
        return scores[a] != scores[b] ? scores[a] > scores[b] : a < b;
      });
      std::vector<std::pair<int, int>> expected;
      for (int i = 0; i < kRankedClasses; ++i) expected.emplace_back(order[i], scores[order[i]]);
      EXPECT_EQ(Pairs(Summary(scores)), expected) << classes << " classes, spread " << spread;
    }
  }
}

TEST(RecognizerStepSummaryTest, WholeOutputKeepsTheStepMajorOrder) {
  constexpr int kLines = 3;
  constexpr int kClasses = 20;
  // Step t of line n has its one high score at class (t + 5 n) mod 20, scoring 100 + n.
  std::vector<uint8_t> cpu(static_cast<size_t>(kRecognizerSteps) * kLines * kClasses, 2);
  for (int t = 0; t < kRecognizerSteps; ++t) {
    for (int n = 0; n < kLines; ++n) cpu[(t * kLines + n) * kClasses + (t + 5 * n) % kClasses] = 100 + n;
  }
  const std::vector<uint16_t> values = SummarizeRecognizerOutput(cpu.data(), cpu.size(), kLines, kClasses);
  ASSERT_EQ(values.size(), static_cast<size_t>(kRecognizerSteps) * kLines * kValuesPerStep);
  for (int t = 0; t < kRecognizerSteps; ++t) {
    for (int n = 0; n < kLines; ++n) {
      const uint16_t* step = values.data() + (t * kLines + n) * kValuesPerStep;
      EXPECT_EQ(step[0], (t + 5 * n) % kClasses) << t << " " << n;
      EXPECT_EQ(step[1], 100 + n);
      // The second rank falls to the background score.
      EXPECT_EQ(step[3], 2);
    }
  }
}

TEST(RecognizerStepSummaryTest, RefusesWhatIsNotAnOutput) {
  std::vector<uint8_t> cpu(static_cast<size_t>(kRecognizerSteps) * 2 * 304);
  EXPECT_FALSE(SummarizeRecognizerOutput(cpu.data(), cpu.size(), 2, 304).empty());
  // The size is 28 x 2 x 304 = 17024. One byte less gives a quotient of 303, and a single line
  // gives 608 classes instead of 304.
  EXPECT_TRUE(SummarizeRecognizerOutput(cpu.data(), cpu.size() - 1, 2, 304).empty());
  EXPECT_TRUE(SummarizeRecognizerOutput(cpu.data(), cpu.size(), 1, 304).empty());
  // Zero lines must be refused before the size is divided by the row count.
  EXPECT_TRUE(SummarizeRecognizerOutput(cpu.data(), cpu.size(), 0, 304).empty());
  // With no classes a size of 0 would match, so the class count needs its own check.
  EXPECT_TRUE(SummarizeRecognizerOutput(cpu.data(), 0, 2, 0).empty());
  std::vector<uint16_t> values(kValuesPerStep, 7);
  EXPECT_FALSE(SummarizeStep(cpu.data(), 0, values.data()));
  // The count is refused before any score is read; `cpu` holds far fewer than 65536 bytes.
  EXPECT_FALSE(SummarizeStep(cpu.data(), kMaxClasses + 1, values.data()));
  EXPECT_EQ(values, std::vector<uint16_t>(kValuesPerStep, 7));
}

}  // namespace
}  // namespace ocr_recognizer_summary
