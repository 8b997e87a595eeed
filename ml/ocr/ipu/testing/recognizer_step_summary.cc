#include "ml/ocr/ipu/testing/recognizer_step_summary.h"

#include <algorithm>

namespace ocr_recognizer_summary {

bool SummarizeStep(const uint8_t* scores, int classes, uint16_t* values) {
  if (classes < 1 || classes > kMaxClasses) return false;
  // The lowest score that reaches the 16 ranks: counting from 255 down, the score at which the
  // classes at or above it first number 16 or more (0 when the step has fewer classes).
  int count[256] = {};
  for (int c = 0; c < classes; ++c) ++count[scores[c]];
  int threshold = 255;
  int above = 0;  // classes scoring above `threshold`
  while (threshold > 0 && above + count[threshold] < kRankedClasses) above += count[threshold--];
  // One pass in class order: the classes above the threshold all take a rank, those at it the
  // ranks that remain, lowest index first.
  uint16_t ranked[kRankedClasses];
  int n_above = 0;
  int n_at = 0;
  const int at_wanted = kRankedClasses - above;
  uint16_t at[kRankedClasses];
  for (int c = 0; c < classes; ++c) {
    if (scores[c] > threshold) {
      ranked[n_above++] = static_cast<uint16_t>(c);
    } else if (scores[c] == threshold && n_at < at_wanted) {
      at[n_at++] = static_cast<uint16_t>(c);
    }
  }
  // Higher scores first; a stable sort keeps equal scores in class order.
  std::stable_sort(ranked, ranked + n_above,
                   [scores](uint16_t a, uint16_t b) { return scores[a] > scores[b]; });
  std::copy(at, at + n_at, ranked + n_above);
  const int filled = n_above + n_at;
  for (int i = 0; i < kRankedClasses; ++i) {
    values[2 * i] = i < filled ? ranked[i] : kNoClass;
    values[2 * i + 1] = i < filled ? scores[ranked[i]] : 0;
  }
  return true;
}

std::vector<uint16_t> SummarizeRecognizerOutput(const uint8_t* scores, size_t size, int lines, int classes) {
  if (lines < 1 || classes < 1 || classes > kMaxClasses) return {};
  const size_t rows = static_cast<size_t>(kRecognizerSteps) * static_cast<size_t>(lines);
  if (size / rows != static_cast<size_t>(classes) || size % rows != 0) return {};
  std::vector<uint16_t> values(rows * kValuesPerStep);
  // Both outputs are step-major with the lines inside, so row r of one is row r of the other.
  for (size_t r = 0; r < rows; ++r) SummarizeStep(scores + r * classes, classes, values.data() + r * kValuesPerStep);
  return values;
}

}  // namespace ocr_recognizer_summary
