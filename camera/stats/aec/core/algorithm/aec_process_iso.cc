// Conversion of a real gain to the ISO the camera reports, with the one-third-stop series.
#include <algorithm>
#include <cstdint>

#include "camera/common/float_to_integer.h"
#include "camera/stats/aec/core/aec_log.h"
#include "camera/stats/aec/core/algorithm/aec_process.h"

// Converts between real gain and ISO and applies manual ISO or exposure time to an exposure. The
// conversions rest on iso100_gain, the gain that counts as ISO 100. The manual functions treat
// gain times line count as the exposure to preserve: fixing one makes the other take up the
// difference, until a table limit or fixing both breaks the balance. They work on the gain and
// line count already in the core, so the automatic result must be there first.
#define AEC_PROCESS_LOG(mask, format, ...) AEC_CORE_LOG("aec_process", (mask), format, ##__VA_ARGS__)

// The entries must stay in ascending order, because the first limit above the value wins: 112
// reports 100 and 113 reports 125. Anything from 3564 up gives 6400. In ISO mode 2 the set value
// is returned and the argument ignored.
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

// With an ISO 100 gain of 2, a gain of 4 reports ISO 200. A gain below 1 is treated as 1.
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

namespace {

// Table gains are fixed point with 8 fractional bits: 384 is 1.5.
float TableGain(const _aec_internal_control* aec, uint32_t i) {
  return static_cast<float>(aec->exp_table[i].gain_q8) / 256.0f;
}

// Checked before indexing, since exp_tbl_size - 1 has no valid entry in an empty table.
bool HasTable(const _aec_internal_control* aec) { return aec->exp_table != nullptr && aec->exp_tbl_size > 0; }

// The line count of a manual exposure time: at least one line; limited to the table's longest line count
// when the frame rate may not drop. 0 when the sensor has no line time.
uint32_t ManualLines(_aec_internal_control* aec) {
  if (aec->sensor.pixel_clock_per_line == 0) {
    AEC_PROCESS_LOG(kAecLogError, "Aec_Error: manual exposure time without a line time, exposure kept");
    return 0;
  }
  // The cast makes the whole product double, so a large clock neither overflows nor loses lines. A
  // time of 0.01 with a clock of 480000000 and 4800 clocks per line gives 1000 lines.
  const double lines = static_cast<double>(aec->manual_exp_time) * aec->sensor.pixel_clock /
                       aec->sensor.pixel_clock_per_line;
  uint32_t n = std::max<uint32_t>(1, camera_common::float_to_integer<uint32_t>(lines));
  if (aec->variable_fps == 0 && HasTable(aec)) {
    n = std::min(n, aec->exp_table[aec->exp_tbl_size - 1].line_count);
  }
  return n;
}

// Re-expresses the exposure product n * g at gain `target`: whole lines (at least one), the gain taking up
// the rounding.
void SplitAtGain(float target, float* gain, uint32_t* line_count) {
  // The exact, fractional line count at the target gain, which must be positive. For 100 lines at
  // gain 3 and a target of 7 it is 42.86; that becomes 43 lines, and the gain drops to 6.977 so
  // the product stays 300.
  const float e = static_cast<float>(*line_count) * *gain / target;
  *line_count = std::max<uint32_t>(1, camera_common::float_to_integer<uint32_t>(e + 0.5f));
  *gain = target * e / static_cast<float>(*line_count);
}

}  // namespace

float aec_process_iso_to_real_gain(const _aec_internal_control* aec, unsigned int iso) {
  const float g = aec->iso100_gain * static_cast<float>(iso) / 100.0f;
  return std::min(g, 16.0f * aec->sensor.max_gain);
}

// Works on the caller's gain and line count, not the core's, and applies no table limits. Both
// stay untouched when a condition fails.
void aec_process_apply_iso(_aec_internal_control* aec, float* gain, unsigned int* line_count) {
  if (aec->op_mode == 4 || aec->zsl_op != 1 || aec->iso_mode != 2) return;
  const float g = aec_process_iso_to_real_gain(aec, aec->iso_value);
  if (!(g > 0.0f)) return;
  SplitAtGain(g, gain, line_count);
}

void aec_process_manual_iso_auto_exp_time(_aec_internal_control* aec) {
  if (aec->iso100_gain == 0.0f) return;
  const float g = aec->iso100_gain * (static_cast<float>(aec->iso_value) / 100.0f);
  if (!(g > 0.0f)) return;
  SplitAtGain(g, &aec->gain, &aec->line_count);
  // These limits come after the split, so the product may change: 4000 lines cut to 3000 lose a
  // quarter of the exposure.
  if (HasTable(aec)) {
    aec->gain = std::max(aec->gain, TableGain(aec, 0));
    aec->line_count = std::min(aec->line_count, aec->exp_table[aec->exp_tbl_size - 1].line_count);
  }
}

void aec_process_auto_iso_manual_exp_time(_aec_internal_control* aec) {
  const uint32_t n = ManualLines(aec);
  if (n == 0) return;
  // Must run before line_count is overwritten below, as it needs the old count: 1000 lines at gain
  // 2 become gain 4 at 500 lines.
  aec->gain = aec->gain * static_cast<float>(aec->line_count) / static_cast<float>(n);
  if (HasTable(aec)) {
    aec->gain = std::max(aec->gain, TableGain(aec, 0));
    const float top = TableGain(aec, aec->exp_tbl_size - 1u);
    if (aec->gain > top) {
      aec->gain = top;
      aec->manual_exp_active = 1;
    }
  }
  aec->line_count = n;
}

// Both values come from the user, so the earlier exposure is discarded and the gain is not held to
// the table.
void aec_process_manual_iso_manual_exp_time(_aec_internal_control* aec) {
  const uint32_t n = ManualLines(aec);
  if (n == 0) return;
  aec->line_count = n;
  aec->gain = aec->iso100_gain * (static_cast<float>(aec->iso_value) / 100.0f);
  aec->manual_exp_active = 1;
}
