// Dual-LED calibration data collection: three agreeing frames per LED setting while its LED is lit,
// averaged and checked against the setting's golden colour.
#include "camera/stats/awb/algorithm/awb_dual_led_calibration.h"

#include <cmath>
#include <cstring>

#include "camera/stats/awb/awb_log.h"

namespace {

constexpr float kAgreement = 0.01f;

// Divides by the first sample, which must be positive; the collector stores positive ratios only.
bool apart(float value, float first) { return std::fabs(value - first) / first > kAgreement; }

}  // namespace

int awb_dual_led_calibration_data_validate(_awb_internal_control* awb) {
  const int32_t step = static_cast<int32_t>(awb->dual_led_calib.dual_led_calib_step);
  const awb_dual_led_settings_type& table = awb->frame_tuning.dual_led;
  const int n = table.entry_count < kAwbDualLedEntryMax ? table.entry_count : kAwbDualLedEntryMax;
  // With no entry chosen the golden values stay at -1, and the 0.8 and 1.2 factors then ask for a
  // ratio above -0.8 and below -1.2, so the check fails.
  float golden_rg = -1.0f;
  float golden_bg = -1.0f;
  int entry = -1;
  if (n > 0) {
    if (step == 0) entry = 0;
    if (step == 1) entry = (n - 1) / 2;
    if (step == 2) entry = n - 1;
  }
  if (entry >= 0) {
    golden_rg = table.entry[entry].rg;
    golden_bg = table.entry[entry].bg;
  }
  // A step outside 0 to 2 falls back to point 0 to stay inside the array; no entry is chosen for
  // it, so the answer is still 0.
  const awb_dual_led_calib_point& p = awb->dual_led_calib.point[step >= 0 && step < 3 ? step : 0];
  const float lo = awb->dual_led_calib_lo;
  const float hi = awb->dual_led_calib_hi;
  if (golden_rg * lo < p.rg && p.rg < golden_rg * hi && golden_bg * lo < p.bg && p.bg < golden_bg * hi) {
    AWB_LOG_INFO("awb dual led calibration data is valid");
    return 1;
  }
  AWB_LOG_INFO(
      "awb dual led calibration data (%f, %f) out of rangethe valid data range is (%f %f) of golden data "
      "(%f, %f)",
      p.rg, p.bg, lo, hi, golden_rg, golden_bg);
  return 0;
}

void awb_dual_led_calibration_collect_data(_awb_internal_control* awb) {
  awb_dual_led_calibaration& c = awb->dual_led_calib;
  if (awb->dual_led_calib_mode == 0 || c.dual_led_calib_step >= 3) return;
  awb_dual_led_calib_buf_type& buf = awb->dual_led_calib_buf;
  const float rg = awb->bayer.sgw_rg;
  const float bg = awb->bayer.sgw_bg;
  // The step is measured; it ends with the first frame whose LED is off.
  if (c.point[c.dual_led_calib_step].valid != 0 && awb->aec.led_estimation_state == 0) {
    // Emptying the buffer keeps the samples of one LED setting out of the next.
    ++c.dual_led_calib_step;
    std::memset(&buf, 0, sizeof(buf));
    return;
  }
  awb_dual_led_calib_point& point = c.point[c.dual_led_calib_step];
  // The negated comparisons turn away NaN as well as zero and negative ratios.
  if (point.valid != 0 || !(rg > 0.0f) || !(bg > 0.0f) || awb->aec.aec_param_valid == 0 ||
      awb->aec.led_estimation_state != 1) {
    return;
  }
  // A ring of the last three frames. A disagreement does not empty it, so the next frame replaces
  // the oldest and the three are compared again.
  buf.rg[buf.pos] = rg;
  buf.bg[buf.pos] = bg;
  buf.pos = (buf.pos + 1) % 3;
  if (buf.cnt < 3) ++buf.cnt;
  if (buf.cnt < 3) return;
  point.valid = 1;
  for (int j = 1; j < 3; ++j) {
    if (apart(buf.rg[j], buf.rg[0]) || apart(buf.bg[j], buf.bg[0])) point.valid = 0;
  }
  if (point.valid == 0) return;
  // The average goes into the point first because the validation reads it there; a refused average
  // reopens the step with an empty buffer.
  point.rg = static_cast<float>((buf.rg[0] + buf.rg[1] + buf.rg[2]) / 3.0);
  point.bg = static_cast<float>((buf.bg[0] + buf.bg[1] + buf.bg[2]) / 3.0);
  if (awb_dual_led_calibration_data_validate(awb) == 0) {
    point.valid = 0;
    std::memset(&buf, 0, sizeof(buf));
    AWB_LOG_ERROR("dual led calibration data validate failed");
  }
}
