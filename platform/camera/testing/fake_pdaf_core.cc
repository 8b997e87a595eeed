/*
 * Computes a repeatable result for each focus window from the mean of the PD pixels under it.
 * PdafGetDefocus records its inputs, calls WindowResult per window, applies any scripted
 * confidences and writes the values both to the caller's arrays and to the record. A test can call
 * WindowResult itself to get the expected values.
 */
#include "platform/camera/testing/fake_pdaf_core.h"

#include <algorithm>
#include <cstring>

namespace fake_pdaf_core {
namespace {

std::vector<float>& NextConfidences() {
  static auto* confidences = new std::vector<float>;
  return *confidences;
}

// Mean PD pixel value over the rectangle [x0, x1) x [y0, y1).
float MeanPixel(const PdafImageInfo& image, uint32_t x0, uint32_t x1, uint32_t y0, uint32_t y1) {
  // An empty rectangle returns 0 here, which also avoids a division by zero below.
  if (image.buffer == nullptr || x0 >= x1 || y0 >= y1) return 0.0f;
  const auto* bytes = static_cast<const uint8_t*>(image.buffer);
  const size_t stride = static_cast<size_t>(image.strideWords) * 4;
  double sum = 0;
  for (uint32_t y = y0; y < y1; ++y) {
    for (uint32_t x = x0; x < x1; ++x) {
      if (image.pixelBits == 16) {
        uint16_t v;
        // Copied bytewise because the buffer and stride do not guarantee alignment for a 16-bit
        // load.
        memcpy(&v, bytes + y * stride + x * 2, 2);
        sum += v;
      } else {
        sum += bytes[y * stride + x];
      }
    }
  }
  return static_cast<float>(sum / (static_cast<double>(x1 - x0) * (y1 - y0)));
}

uint32_t Scale(float fraction, uint32_t size) {
  // A region edge that is not a number counts as 0.
  const float clamped = fraction >= 0.0f ? std::min(fraction, 1.0f) : 0.0f;
  return static_cast<uint32_t>(clamped * static_cast<float>(size));
}

}  // namespace

Record& Calls() {
  static auto* record = new Record;
  return *record;
}

void ScriptNextConfidences(std::vector<float> confidences) { NextConfidences() = std::move(confidences); }

void Reset() {
  Calls() = Record();
  NextConfidences().clear();
}

std::array<float, 6> WindowResult(const PdafImageInfo& image, const PdafRoi& roi, int window) {
  // A zero window count is taken as 1, so the divisions below are defined.
  const uint32_t h = std::max<uint32_t>(roi.horizontalWindows, 1);
  const uint32_t v = std::max<uint32_t>(roi.verticalWindows, 1);
  // Windows run row by row: with three across, window 7 is column 1, row 2.
  const uint32_t column = static_cast<uint32_t>(window) % h;
  const uint32_t row = static_cast<uint32_t>(window) / h;
  const float width = roi.roi[2] - roi.roi[0];
  const float height = roi.roi[3] - roi.roi[1];
  // A window's end uses the same expression as its neighbour's start, so windows neither overlap
  // nor leave gaps. Four windows across a full-width region of 100 pixels put window 1 on pixels
  // 25 to 49.
  const uint32_t x0 = Scale(roi.roi[0] + width * column / h, image.width);
  const uint32_t x1 = Scale(roi.roi[0] + width * (column + 1) / h, image.width);
  const uint32_t y0 = Scale(roi.roi[1] + height * row / v, image.height);
  const uint32_t y1 = Scale(roi.roi[1] + height * (row + 1) / v, image.height);
  const float mean = MeanPixel(image, x0, x1, y0, y1);
  const float half_range = image.pixelBits == 16 ? 32768.0f : 128.0f;
  // Mid-range pixels give zero phase. A 16-bit mean of 49152 with gain 1 gives (1.5 - 1) x 4 = 2,
  // and a DAC span of 80 then gives a defocus of 2 x 80 / 8 = 20.
  const float phase_difference = (mean / half_range - 1.0f) * 4.0f * image.gain;
  // Runs from 0.5 to 0.86 and repeats every ten windows; window 13 gets 0.62.
  const float confidence = 0.5f + 0.04f * static_cast<float>(window % 10);
  const float defocus =
      phase_difference * static_cast<float>(image.macroDAC - image.infinityDAC) / 8.0f;
  return {phase_difference, confidence, defocus, mean, static_cast<float>(column),
          static_cast<float>(row)};
}

}  // namespace fake_pdaf_core

extern "C" __attribute__((visibility("default"))) int16_t PdafGetDefocus(
    const PdafImageInfo* image, const PdafGainMap* gain_map, int value16, const PdafRoi* roi,
    PdafResult* result, float value60, float zero) {
  using namespace fake_pdaf_core;
  Record& r = Calls();
  ++r.calls;
  // The pointers must not be null. The struct copy still refers to the caller's pixels, while the
  // gains are copied out below.
  r.image = *image;
  r.gain_map = *gain_map;
  r.gains.assign(gain_map->gains, gain_map->gains + gain_map->columns * gain_map->rows);
  r.value16 = value16;
  r.roi = *roi;
  r.result = *result;
  r.value60 = value60;
  r.zero = zero;
  const int windows =
      std::min<int>(static_cast<int>(roi->horizontalWindows * roi->verticalWindows), kPdafMaxWindows);
  for (auto& array : r.written) array.assign(windows, 0.0f);
  std::vector<float> confidences;
  // The swap empties the script, so it serves this call alone; values beyond the window count are
  // dropped.
  confidences.swap(NextConfidences());
  for (int k = 0; k < windows; ++k) {
    std::array<float, 6> values = WindowResult(*image, *roi, k);
    if (k < static_cast<int>(confidences.size())) values[1] = confidences[k];
    for (int a = 0; a < 6; ++a) {
      result->arrays[a][k] = values[a];
      r.written[a][k] = values[a];
    }
  }
  return static_cast<int16_t>(windows);
}
