// Low-light shot: the lux condition and low-light status of the frame, and the low-light exposure
// (time from the tuning curve over the lux index, total kept or raised towards the target, anti-banded).
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "camera/stats/aec/core/aec_log.h"
#include "camera/stats/aec/core/algorithm/aec_get.h"
#include "camera/stats/aec/core/algorithm/aec_process.h"

// Ranks the darkness of the scene by the lux index and turns that rank into a status value and a
// new split of exposure between time and gain. The status method stores the rank in
// aec->lls.lux_condition ahead of its returns and the update method reads it from there, so the
// status has to be computed first. The update method picks a time, divides the total exposure by
// it to get the gain, and passes both through anti-banding before writing them back.
#define AEC_PROCESS_LOG(mask, format, ...) AEC_CORE_LOG("aec_process", (mask), format, ##__VA_ARGS__)

void aec_process_get_lls_status(_aec_internal_control* aec) {
  const aec_lls_tuning_t& t = aec->lls_tuning;
  const float lux = aec->lux_idx;
  // Ends as the number of leading thresholds reached, 0 to 5. The scan stops at the first one not
  // reached, so it relies on ascending triggers: with 300, 320 and 340 first, a lux of 325 gives
  // 2.
  uint32_t c = 0;
  while (c < 5 && lux >= t.lux_trigger[c]) ++c;
  aec->lls.lux_condition = c;
  uint32_t& status = aec->lls.alls_status;
  if (aec->iso_mode == 2 || aec->manual_exp_time_mode == 1) {
    status = 0;
    return;
  }
  if (aec->flash.led_state == 1) {
    status = 5;
    return;
  }
  // These two returns keep the status of an earlier call, while lux_condition has already moved on
  // to this frame.
  if (aec->flash.est_valid != 0 && status == 5) return;
  if (aec->lock.user != 0 && aec->lock.longshot == 0) return;
  const bool led_lux = lux >= static_cast<float>(aec->flash.tuning.led_low_lux_idx);
  switch (aec->flash.led_mode) {
    case 0: status = c != 0 ? 4 : 0; break;
    case 1:
      if (c == 0) {
        status = 0;
      } else if (c <= 3) {
        status = 4;
      } else if (c == 4) {
        status = led_lux ? 5 : 4;
      } else {
        status = 5;
      }
      break;
    case 2: status = led_lux ? 5 : 0; break;
    default:
      AEC_PROCESS_LOG(kAecLogError, "ERR:led_mode %d \n", static_cast<int>(aec->flash.led_mode));
      return;
  }
  AEC_PROCESS_LOG(kAecLogTrace, "lux_idx = %.3f\n", static_cast<double>(lux));
  AEC_PROCESS_LOG(kAecLogTrace, "lux_condition = %d alls_status = %d\n", static_cast<int>(c), static_cast<int>(status));
}

void aec_process_lls_update(_aec_internal_control* aec, float* gain, uint32_t* line_count) {
  // Besides guarding the pointers, the test for an empty table keeps the index of the last entry
  // below from wrapping around.
  if (gain == nullptr || line_count == nullptr || aec->exp_table == nullptr || aec->exp_tbl_val == 0) return;
  const aec_lls_tuning_t& tn = aec->lls_tuning;
  const float g = *gain;
  const uint32_t n = *line_count;
  const float min_gain = static_cast<float>(aec->exp_table[0].gain_q8) * 0.00390625f;
  const float t0 = aec_get_exposure_time(aec, n);
  float total = t0 * g;
  const uint32_t c = aec->lls.lux_condition;
  float t = t0;
  if (c == 0) {
    t = t0;
  } else if (c == 5) {
    t = tn.exp_time[4];
  } else if (c >= 1 && c <= 4) {
    const float lo = tn.lux_trigger[c - 1];
    const float hi = tn.lux_trigger[c];
    const float e_lo = tn.exp_time[c - 1];
    const float e_hi = tn.exp_time[c];
    const float span = hi - lo;
    if (span > 0.0f) {
      // Linear interpolation between the two times: with triggers 300 and 340 and a lux of 310, a
      // is 0.25 and b is 0.75, so t is a quarter of e_hi plus three quarters of e_lo.
      const float a = (aec->lux_idx - lo) / span;
      const float b = (hi - aec->lux_idx) / span;
      t = (a + b) != 0.0f ? (a * e_hi + b * e_lo) / (a + b) : e_lo;
    } else {
      t = e_hi;  // equal thresholds: the condition starts at the upper one
    }
  } else {
    AEC_PROCESS_LOG(kAecLogError, "ERR:invalid lux condition %d \n", static_cast<int>(c));
  }
  if (tn.max_total_ratio > 0.0f) {
    const uint32_t last = std::min<uint32_t>(aec->exp_tbl_val, kAecExpTableEntries) - 1;
    const float t_max = aec_get_exposure_time(aec, aec->exp_table[last].line_count);
    // The frame's metered luma stays as it is: the floor of 1.0 belongs to this plan only.
    const float luma = std::max(aec->cur_luma, 1.0f);
    // Scales the total by target over luma, so a luma of 25 against a target of 50 doubles it,
    // then caps it at the last table entry's time multiplied by the ratio.
    total = std::min(total * aec->luma_ctrl.comp_target / luma, t_max * tn.max_total_ratio);
  }
  float g2 = g;
  if (t > 0.0f && std::isfinite(t)) {
    g2 = total / t;
    // Holding the gain at the table's lowest value shortens the time so that the total survives:
    // total 20 with t 40 would need gain 0.5, so a minimum of 1 gives t 20.
    if (g2 < min_gain && min_gain > 0.0f) {
      g2 = min_gain;
      t = total / g2;
    }
  } else {
    AEC_PROCESS_LOG(kAecLogError, "low-light time %f not positive, exposure kept", static_cast<double>(t));
    t = t0;
  }
  const int32_t lines = aec_get_exp_time_to_line_cnt(aec, t);
  uint32_t n2 = static_cast<uint32_t>(std::max(1, lines));
  const float t_req = t;
  aec->lls.in_update = 1;
  aec_process_apply_antibanding(aec, &g2, &n2);
  aec->lls.in_update = 0;
  *gain = g2;
  *line_count = n2;
  AEC_PROCESS_LOG(kAecLogTrace, "lux_condition = %d\n", static_cast<int>(c));
  AEC_PROCESS_LOG(kAecLogTrace, "org_exp_time = %.3f org_line_count = %d org_gain = %.3f\n", static_cast<double>(t0),
                  static_cast<int>(n), static_cast<double>(g));
  AEC_PROCESS_LOG(kAecLogTrace, "req_exp_time = %.3f req_line_count = %d req_gain = %.3f\n",
                  static_cast<double>(t_req), static_cast<int>(n2), static_cast<double>(g2));
}
