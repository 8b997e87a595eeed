// Day and IR mode: the forced modes, the automatic switch from the ambient-light sensor or the exposure
// index with its check counters, and the daylight test on the region colours.
#include <algorithm>
#include <cstdint>

#include "camera/stats/aec/core/aec_log.h"
#include "camera/stats/aec/core/algorithm/aec_process.h"

// Decides whether the camera runs in day or IR state and keeps the answer in aec->ir_active. A
// forced mode sets it at once; in automatic mode a countdown spaces the checks, and two counters
// in day2ir_check_cnt ask for repeated evidence before the state flips. Leaving IR by exposure
// index also needs region colours that pass the daylight test. A flip clears the IR level and
// intensity and arms ir_switch_skip_cnt, which the frame skip check runs down.
#define AEC_PROCESS_LOG(mask, format, ...) AEC_CORE_LOG("aec_process", (mask), format, ##__VA_ARGS__)

namespace {

constexpr uint32_t kIrCheckAfterSwitch = 30;

const aec_ir_mode_adapter* IrTuning(const _aec_internal_control* aec) {
  return static_cast<const aec_ir_mode_adapter*>(aec->ir_ctrl.tuning);
}

void CountDown(uint32_t* count) {
  if (*count > 0) *count -= 1;
}

}  // namespace

int32_t aec_process_calc_day_light_contribution(_aec_internal_control* aec) {
  const aec_ir_mode_adapter* ir = IrTuning(aec);
  if (ir == nullptr) return 0;
  const uint32_t n = std::min<uint32_t>(aec->stats.num_regions, 256);
  double total = 0.0;
  double sum = 0.0;
  double count = 0.0;
  for (uint32_t i = 0; i < n; ++i) {
    const double r = aec->sy_r[i];
    const double g = aec->sy_g[i];
    const double b = aec->sy_b[i];
    const double w = ir->region_weight[i];
    total += w;
    // The ratio limits are percentages, cross-multiplied so that no channel is divided by, and a
    // black region fails all four tests. With gb_ratio_max at 120, g 130 and b 100 give 13000 >
    // 12000, so the region counts.
    if (100.0 * g > b * ir->gb_ratio_max || 100.0 * g > r * ir->gr_ratio_max || 100.0 * r > b * ir->rb_ratio_max ||
        100.0 * r < b * ir->rb_ratio_min) {
      sum += g * w;
      count += w;
    }
  }
  AEC_PROCESS_LOG(kAecLogTrace, "%s: total_cnt: %f, sum: %f, cnt: %f, normal_light_cnt_thres: %f ",
                  "aec_process_calc_day_light_contribution", total, sum, count,
                  static_cast<double>(ir->normal_light_cnt_thres));
  // The threshold is a share of the total weight: at 0.25 with 200 in total, the matching regions
  // must weigh more than 50. The second test keeps the division below from running on zero.
  if (!(count > total * ir->normal_light_cnt_thres) || !(count > 0.0)) return 0;
  const double daylight_g = sum / count;
  const double thr = static_cast<double>(aec->luma_ctrl.comp_target) * ir->target_thres;
  AEC_PROCESS_LOG(kAecLogTrace, "daylight_G: %f, daylight_Gthr: %f, comp_target: %f, target_thres: %f", daylight_g, thr,
                  static_cast<double>(aec->luma_ctrl.comp_target), static_cast<double>(ir->target_thres));
  return daylight_g > thr ? 1 : 0;
}

void aec_process_check_day_ir_mode_switch(_aec_internal_control* aec) {
  const aec_ir_mode_adapter* ir = IrTuning(aec);
  // Without tuning even the forced modes leave the state as it is.
  if (ir == nullptr) return;
  uint32_t& day2ir = aec->day2ir_check_cnt[0];
  uint32_t& ir2day = aec->day2ir_check_cnt[1];
  // Feeds the trace alone; 999 stays when a forced mode skips the automatic checks.
  int status = 999;
  bool changed = false;
  if (aec->ir_mode == 0) {
    if (aec->ir_active == 1) aec->ir_active = 0, changed = true;
  } else if (aec->ir_mode == 1) {
    if (aec->ir_active == 0) aec->ir_active = 1, changed = true;
  } else {
    CountDown(&aec->ir_check_countdown);
    // With check_interval at 3 the countdown goes 3, 2, 1, 0, so every third call gets past here;
    // 0 or 1 lets each call through.
    if (aec->ir_check_countdown > 0) return;
    aec->ir_check_countdown = static_cast<uint32_t>(std::max(0, ir->check_interval));
    const float lux = aec->light_sensor_lux;
    if (aec->ir_active == 0) {
      ir2day = 0;
      // A larger sensor value means a darker scene here: als_day2ir_lux or above counts as dark,
      // and the way back needs als_ir2day_lux or less.
      const bool dark = ir->als_enable != 0 ? lux >= ir->als_day2ir_lux : aec->exp_index >= ir->day2ir_exp_index;
      if (dark) {
        day2ir += 1;
        status = 0;
        // The count must exceed the threshold, and an opposite check takes one off instead of
        // clearing it. With a threshold of 2, dark, dark, bright, dark, dark counts 1, 2, 1, 2, 3
        // and switches on the last.
        if (static_cast<int64_t>(day2ir) > ir->day2ir_check_cnt_thres) {
          // Replaces the interval set above, so the next automatic check comes on the thirtieth
          // call after a switch.
          aec->ir_active = 1, day2ir = 0, aec->ir_check_countdown = kIrCheckAfterSwitch;
          changed = true, status = 1;
        }
      } else {
        status = 2;
        CountDown(&day2ir);
      }
    } else if (aec->ir_active == 1) {
      day2ir = 0;
      bool bright = false;
      if (ir->als_enable != 0) {
        bright = lux <= ir->als_ir2day_lux;
      } else {
        bright = aec->exp_index <= ir->ir2day_exp_index && aec_process_calc_day_light_contribution(aec) == 1;
      }
      if (bright) {
        status = 3;
        ir2day += 1;
        if (static_cast<int64_t>(ir2day) > ir->ir2day_check_cnt_thres) {
          status = 4;
          aec->ir_active = 0, ir2day = 0, aec->ir_check_countdown = kIrCheckAfterSwitch;
          changed = true;
        }
      } else {
        status = 5;
        CountDown(&ir2day);
      }
    } else {
      status = 9;
    }
  }
  if (changed) {
    aec->ir_level = 0;
    aec->prev_ir_level = 0;
    aec->ir_intensity = 0.0f;
    aec->ir_switch_skip_cnt = ir->switch_skip_cnt;
  }
  AEC_PROCESS_LOG(kAecLogTrace, "debug_id: %d, activated: %d, day2ir_check_cnt: %d, ir2day_check_cnt: %d", status,
                  static_cast<int>(aec->ir_active), static_cast<int>(day2ir), static_cast<int>(ir2day));
  AEC_PROCESS_LOG(kAecLogTrace, "ALS_enable: %d, light_sensor_info: %f (%f, %f), exp_index : %d (%d, %d)",
                  static_cast<int>(ir->als_enable), static_cast<double>(aec->light_sensor_lux),
                  static_cast<double>(ir->als_day2ir_lux), static_cast<double>(ir->als_ir2day_lux),
                  static_cast<int>(aec->exp_index), static_cast<int>(ir->day2ir_exp_index),
                  static_cast<int>(ir->ir2day_exp_index));
  AEC_PROCESS_LOG(kAecLogTrace, "is_status_changed: %i, ir_switch_skip_cnt: %i, ir_exp_index: %i, percentage: %i",
                  changed ? 1 : 0, static_cast<int>(aec->ir_switch_skip_cnt),
                  static_cast<int>(static_cast<int32_t>(aec->ir_level)), static_cast<int>(aec->ir_intensity));
}
