// Conversion of a real gain to the ISO the camera reports, with the one-third-stop series.
#include <cstdint>

#include "camera/common/float_to_integer.h"
#include "camera/stats/aec/core/aec_log.h"
#include "camera/stats/aec/core/algorithm/aec_process.h"

#define AEC_PROCESS_LOG(mask, format, ...) AEC_CORE_LOG("aec_process", (mask), format, ##__VA_ARGS__)

uint32_t aec_process_iso_quantization(const _aec_internal_control* aec, float iso) {
  if (aec->iso_mode == 2) return aec->iso_value;
  struct Step {
    double below;
    uint32_t iso;
  };
  static constexpr Step kSteps[] = {
      {11.22, 10},  {14.14, 12},  {17.82, 16},  {22.45, 20},  {28.28, 25},  {35.64, 32},  {44.9, 40},
      {56.57, 50},  {71.27, 64},  {89.09, 80},  {112.2, 100}, {141.4, 125}, {178.2, 160}, {224.5, 200},
      {282.8, 250}, {356.4, 320}, {449.4, 400}, {565.7, 500}, {712.7, 640}, {890.9, 800}, {1122, 1000},
      {1414, 1250}, {1782, 1600}, {2245, 2000}, {2828, 2500}, {3564, 3200}};
  const double i = static_cast<double>(iso);
  for (const Step& s : kSteps) {
    if (i < s.below) return s.iso;
  }
  return 6400;
}

uint32_t aec_process_real_gain_to_iso(const _aec_internal_control* aec, float gain) {
  if (gain < 1.0f) {
    AEC_PROCESS_LOG(kAecLogTrace, "Invalid gain values %f", static_cast<double>(gain));
    gain = 1.0f;
  }
  // The gain of ISO 100 is checked positive at initialisation; a core without tuning reports 0.
  if (!(aec->iso100_gain > 0.0f)) return 0;
  const float iso = gain * 100.0f / aec->iso100_gain;
  if (aec->iso_quantization_enable != 0) return aec_process_iso_quantization(aec, iso);
  return camera_common::float_to_integer<uint32_t>(iso);
}
