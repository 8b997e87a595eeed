// The 32 values a text-line recognizer on the IPU writes per line and step, and the same values
// derived from the CPU recognizer's output, so that the two can be compared.
//
// The 32 values of a step are the 16 classes with the highest softmax scores of that step, highest
// score first and, among equal scores, the lower class index first: value 2 i is the class index of
// rank i (0 .. 15), value 2 i + 1 its score (0 .. 255). A step of fewer than 16 classes fills the
// ranks past its last class with kNoClass and score 0.
//
// The CPU recognizer's output is steps x lines x classes scores (step-major, one byte each); the
// IPU's is steps x lines x 32 values in the same order: value c of step t of line n is element
// (t x lines + n) x 32 + c.
#ifndef ML_OCR_IPU_TESTING_RECOGNIZER_STEP_SUMMARY_H_
#define ML_OCR_IPU_TESTING_RECOGNIZER_STEP_SUMMARY_H_

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ocr_recognizer_summary {

constexpr int kRankedClasses = 16;
constexpr int kValuesPerStep = 2 * kRankedClasses;
constexpr int kRecognizerSteps = 28;
// The class index of a rank that a step of fewer classes does not fill.
constexpr uint16_t kNoClass = 0xffff;
// Class indices are 16-bit values below kNoClass.
constexpr int kMaxClasses = kNoClass;

// The 32 values of one step from its `classes` scores (1 .. kMaxClasses; false and `values`
// untouched otherwise).
bool SummarizeStep(const uint8_t* scores, int classes, uint16_t* values);

// The IPU output's values (kRecognizerSteps x lines x kValuesPerStep) from a CPU output of
// kRecognizerSteps x lines x classes scores of `size` bytes; empty when `lines` is below 1, the
// class count is outside 1 .. kMaxClasses or `size` is not the output's size.
std::vector<uint16_t> SummarizeRecognizerOutput(const uint8_t* scores, size_t size, int lines, int classes);

}  // namespace ocr_recognizer_summary

#endif  // ML_OCR_IPU_TESTING_RECOGNIZER_STEP_SUMMARY_H_
