// The special convergence algorithms: aggressive start-up, IR mode with the illuminator level,
// advanced fast convergence, fast start-up with its frame skip and target, dual-LED calibration and
// LED convergence during the pre-flash.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>

#include "camera/common/float_to_integer.h"
#include "camera/stats/aec/core/aec_log.h"
#include "camera/stats/aec/core/algorithm/aec_process.h"
#include "camera/stats/aec/core/algorithm/aec_set_tuning.h"

#define AEC_PROCESS_LOG(mask, format, ...) AEC_CORE_LOG("aec_process", (mask), format, ##__VA_ARGS__)

using camera_common::float_to_integer;

namespace {

// Narrowing to float comes first and can round up to a whole number: 2.9999999999 becomes 3, not
// 2.
int32_t Trunc(double v) { return float_to_integer<int32_t>(static_cast<float>(v)); }

// trunc(log10(target / luma) x gain); 0 when either is not positive.
int32_t Steps(double target, double luma, float gain) {
  if (!(target > 0.0) || !(luma > 0.0)) return 0;
  // Positive steps brighten and negative ones darken. With gain 100, target 50 against luma 25
  // gives 30, and against luma 100 gives -30.
  return Trunc(std::log10(target / luma) * gain);
}

int32_t LastIndex(const _aec_internal_control* aec) {
  return aec->exp_tbl_val > 0 ? static_cast<int32_t>(std::min<uint32_t>(aec->exp_tbl_val - 1, INT32_MAX)) : 0;
}

// The count test matters because LastIndex returns 0 for an empty table, and index 0 would
// otherwise pass for the end of it.
bool AtLastEntry(const _aec_internal_control* aec) { return aec->exp_tbl_val > 0 && aec->exp_index == LastIndex(aec); }

const aec_ir_mode_adapter* IrTuning(const _aec_internal_control* aec) {
  return static_cast<const aec_ir_mode_adapter*>(aec->ir_ctrl.tuning);
}

}  // namespace

// Runs once per frame: it either counts down a skipped frame or measures, moves the index and
// updates the settled count. luma_settled is set here but not cleared, so it has to be reset
// elsewhere before a new start-up.
void aec_process_aggressive_aec_convergence(_aec_internal_control* aec) {
  const aec_aggressive_aec_tuning_t& t = aec->aggressive_aec_tuning;
  const float L = aec->cur_luma;
  const float T = aec->luma_ctrl.comp_target;
  const float rho = T > 0.0f ? L / T : 0.0f;
  const float tol = t.luma_tol_perc;
  aec->aggressive_aec.frame_count += 1;
  bool skip = false;
  // The counter is reloaded on a processed frame, so a skip of 2 gives one processed frame
  // followed by two skipped ones. The first processed frame uses startup_skip instead.
  if (aec->aggressive_switch_skip_cnt == 0) {
    aec->aggressive_switch_skip_cnt = aec->aggressive_aec.first_frame != 0 ? t.startup_skip : t.skip;
  } else {
    aec->aggressive_switch_skip_cnt -= 1;
    skip = true;
  }
  int32_t step = 0;
  if (!skip) {
    // A picture that is too dark at the last table entry also counts as settled, since there is no
    // longer exposure left to move to.
    if (std::fabs(rho - 1.0f) <= tol || (AtLastEntry(aec) && rho < 1.0f - tol)) {
      aec->luma_settled_cnt += 1;
      // Drops the skip just loaded, so the next frame is measured at once and settled frames are
      // counted back to back.
      aec->aggressive_switch_skip_cnt = 0;
    } else {
      aec->luma_settled_cnt = 0;
      // Steps returns 0 for a luma of 0, which would leave a black frame stuck; the floor of 0.8
      // gives it a real upward step.
      const float l = std::max(L, 0.8f);
      step = Steps(T, l, aec->conv_index_gain);
      // An overexposed first frame gets a larger downward step, as clipped luma understates the
      // error. The factor rises in a line from 1.0 at luma 150 to 2.3 at 225, for example 1.65 at
      // 187.5. From 150 up the step also aims at luma_target_default instead of the compensated
      // target.
      if (aec->aggressive_aec.first_frame != 0 && L > aec->luma_ctrl.luma_target) {
        float factor = 1.0f;
        if (L > 225.0f) {
          factor = 2.3f;
        } else if (L >= 150.0f) {
          factor = ((75.0f - (L - 150.0f)) + (L - 150.0f) * 2.3f) / 75.0f;
        }
        if (L >= 150.0f) step = Steps(aec->luma_target_default, l, aec->conv_index_gain);
        if (step < 0) step = Trunc(static_cast<double>(step) * factor);
      }
      step = aec_adjust_exp_idx(aec, step);
    }
    aec->aggressive_aec.first_frame = 0;
    // Settling needs enough settled frames in a row and more than min_awb_settle_count frames
    // overall; an early match alone is not enough.
    if (aec->luma_settled_cnt >= t.min_settled_frames && aec->aggressive_aec.frame_count > t.min_awb_settle_count) {
      aec->luma_settled = 1;
    }
  }
  // Kept outside the skip test so that the frame limit ends the start-up even on a skipped frame.
  if (aec->aggressive_aec.frame_count >= t.max_frames_conv) aec->luma_settled = 1;
  AEC_PROCESS_LOG(kAecLogTrace,
                  "ID: %d, count: %d, skip: %d, TL: %f, CL: %f, EI adjust: %d, EI: %d, settled: %d, settled_cnt: %d, "
                  "lux: %f, defaultTL: %d",
                  static_cast<int>(aec->stats.frame_id), static_cast<int>(aec->aggressive_aec.frame_count),
                  skip ? 1 : 0, static_cast<double>(T), static_cast<double>(L), static_cast<int>(step),
                  static_cast<int>(aec->exp_index), static_cast<int>(aec->luma_settled),
                  static_cast<int>(aec->luma_settled_cnt), static_cast<double>(aec->lux_idx),
                  static_cast<int>(aec->luma_target_default));
}

// Takes a smoothed index step, hands exposure around the take-over index to the illuminator, and
// only then clips to the table. Between those stages exp_index may lie outside the table.
void aec_process_ir_mode_smooth_convergence(_aec_internal_control* aec) {
  const aec_ir_mode_adapter* ir = IrTuning(aec);
  const float L = aec->cur_luma;
  const float T = aec->luma_ctrl.comp_target;
  const float s = ir != nullptr ? ir->ir_speed : 0.0f;
  const int by_pct = static_cast<int>(aec->tol_by_pct);
  const int32_t p = aec_process_get_previous_exp_index_adjust(aec);
  int32_t step = 0;
  if (aec_process_is_luma_in_tolerance(L, T, aec->tol_pct, aec->tol_legacy, by_pct) != 0 ||
      (AtLastEntry(aec) && aec_process_is_luma_below_tolerance(L, T, aec->tol_pct, aec->tol_legacy, by_pct) != 0)) {
    aec->luma_settled_cnt += 1;
  } else if (aec->fast_conv.tuning.last != 0 && p != 0) {
    aec->luma_settled_cnt = 0;
  } else {
    aec->luma_settled_cnt = 0;
    const double a = (T > 0.0f && L > 0.0f) ? std::log10(static_cast<double>(T) / L) * aec->conv_index_gain : 0.0;
    // Steps already issued but not yet visible in the luma go to the smoothing along with the
    // wanted distance a, which keeps its fraction.
    const int32_t u = aec_process_get_unreflected_exp_index_adjust(aec);
    step = aec_process_smooth_step(aec, a, u, s);
    AEC_PROCESS_LOG(kAecLogTrace, "index_adjust(%f), prev_adjust_sum(%d), speed(%f), exp_index_adjust(%d)", a,
                    static_cast<int>(u), static_cast<double>(s), static_cast<int>(step));
    // Added directly, with a 64-bit sum against overflow, and not clipped to the table: the
    // illuminator part needs the full excess over its take-over index.
    const int64_t next = static_cast<int64_t>(aec->exp_index) + step;
    aec->exp_index = static_cast<int32_t>(std::min<int64_t>(std::max<int64_t>(next, INT32_MIN), INT32_MAX));
  }
  // The illuminator level takes over the exposure beyond the take-over index.
  const int32_t old_level = static_cast<int32_t>(aec->ir_level);
  if (ir != nullptr && ir->enable != 0 && aec->ir_active != 0) {
    const int32_t e = ir->ir_exp_index;
    // Taking the smaller of the two levels keeps lo <= hi even if the tuning has them swapped,
    // which the clamp below relies on.
    const int32_t lo = std::min(ir->ir_level_min, ir->ir_level_max);
    const int32_t hi = ir->ir_level_max;
    int64_t level = old_level;
    const int64_t over = static_cast<int64_t>(aec->exp_index) - e;
    // Too much light with the illuminator above its minimum: the level falls by the shortfall and
    // the index stays at e. With e = 300, index 290 and level 40 become 300 and 30. Once the level
    // is at lo, the index itself may fall below e.
    if (aec->exp_index < e && level > lo) {
      level = std::max<int64_t>(lo, level + over);
      aec->exp_index = e;
    } else if (aec->exp_index >= e && level < hi) {
      level = std::min<int64_t>(hi, level + over);
      aec->exp_index = e;
    }
    // Also brings in a stored level that was outside the range when neither branch ran, for
    // example after the limits changed.
    level = std::min<int64_t>(std::max<int64_t>(level, lo), hi);
    aec->prev_ir_level = static_cast<uint32_t>(old_level);
    aec->ir_level = static_cast<uint32_t>(static_cast<int32_t>(level));
    aec->ir_intensity = static_cast<float>(level) * ir->intensity_per_level;
  } else {
    // The old level is saved before the illuminator is switched off, so prev_ir_level still shows
    // the change.
    aec->prev_ir_level = aec->ir_level;
    aec->ir_level = 0;
    aec->ir_intensity = 0.0f;
  }
  const int32_t last = LastIndex(aec);
  // The reported step is reduced by what the clip removed: with last = 500, a step of 12 that
  // reached 505 is logged as 7.
  if (aec->exp_index > last) {
    step -= aec->exp_index - last;
    aec->exp_index = last;
  } else if (aec->exp_index < 0) {
    step -= aec->exp_index;
    aec->exp_index = 0;
  }
  AEC_PROCESS_LOG(kAecLogTrace,
                  "exp_adjust: %d, luma_target: %f, cur_luma (adjusted): %f, exp_index: %d, exp_max: %d, aec_settle: %d IR: "
                  "Act %d, EI %d, INT %f%% Tuning(%d %d)",
                  static_cast<int>(step), static_cast<double>(T), static_cast<double>(L),
                  static_cast<int>(aec->exp_index), static_cast<int>(aec->exp_tbl_val),
                  static_cast<int>(aec->luma_settled), static_cast<int>(aec->ir_active),
                  static_cast<int>(static_cast<int32_t>(aec->ir_level)), static_cast<double>(aec->ir_intensity),
                  ir != nullptr ? static_cast<int>(ir->ir_exp_index) : 0,
                  ir != nullptr ? static_cast<int>(ir->ir_exp_index_log) : 0);
}

// Uses two speed zones around the target and acts only on some frames. It keeps the settled count
// but leaves luma_settled untouched.
void aec_process_adv_fast_convergence(_aec_internal_control* aec) {
  const float L = aec->cur_luma;
  const float T = aec->luma_ctrl.comp_target;
  const float d = L - T;
  float w = 0.0f;
  // w is the half-width of the settled band: a share of the target or a fixed luma difference, and
  // 80 percent of the target when led_state is set in a mode other than 3.
  if (aec->flash.led_state == 0 || aec->flash.led_mode == 3) {
    w = aec->tol_by_pct != 0 ? aec->tol_pct * T : static_cast<float>(aec->tol_legacy);
  } else {
    w = 0.8f * T;
  }
  uint32_t f = aec->fast_conv.tuning.last;  // the frame skip of the fast-convergence record
  AEC_PROCESS_LOG(kAecLogTrace, "aec->flash.led_state=%d, aec->flash.led_mode =%d", static_cast<int>(aec->flash.led_state),
                  static_cast<int>(aec->flash.led_mode));
  int32_t step = 0;
  if ((d >= -w && d <= w) || (AtLastEntry(aec) && d < -w)) {
    aec->luma_settled_cnt += 1;
  } else {
    aec->luma_settled_cnt = 0;
    const double a = (T > 0.0f) ? std::log10(static_cast<double>(T) / (L > 0.0f ? L : 1.0f)) * aec->conv_index_gain : 0.0;
    // Near the target, within four band widths, and with the LED condition above, the full
    // conv_speed is used but only on every third frame. Farther away the index moves every second
    // frame at 0.45 of the speed.
    if ((d >= -4.0f * w && d <= 4.0f * w) || (aec->flash.led_state != 0 && aec->flash.led_mode != 3)) {
      f = 2;
      AEC_PROCESS_LOG(kAecLogTrace, "small tolerance conv f_skip=%d, speed =%f", static_cast<int>(f),
                      static_cast<double>(aec->conv_speed));
      step = Trunc(aec->conv_speed * a);
      // Truncation can turn a small correction into 0; at least one step is taken so the luma does
      // not stop just outside the band.
      if (step == 0) step = a < 0.0 ? -1 : 1;
    } else {
      f = 1;
      const double s = aec->conv_speed * 0.45;
      AEC_PROCESS_LOG(kAecLogTrace, "large tolerance conv f_skip=%d, speed =%f", static_cast<int>(f), s);
      if (a < 0.0) {
        step = Trunc(s * a);
        if (step == 0) step = -1;
      } else {
        // Brightening is slowed by a further quarter: with conv_speed 1, a = 40 gives 13 steps up,
        // while a = -40 gives 18 down.
        step = Trunc(s * a * 0.75);
        if (step == 0) step = 1;
      }
    }
  }
  // f frames are passed over between moves: f = 1 acts when the frame count is divisible by 2, f =
  // 2 when it is divisible by 3.
  if (step != 0 && aec->proc_frame_count % (static_cast<uint64_t>(f) + 1) == 0) aec_adjust_exp_idx(aec, step);
}

float aec_process_calc_luma_target_for_fast_aec(_aec_internal_control* aec) {
  const float t0 = aec_process_get_lux_luma_target(aec, aec->lux_idx);
  // Writes 0 when the histogram part is off, so an offset from an earlier frame does not stay in
  // the target.
  aec->hist_ctrl.hist_offset =
      aec->hist_ctrl.tuning.enable != 0 ? aec_process_calc_hist_target_adjust(aec, t0) : 0.0f;
  const float m = aec->ev_ratio;
  const float k = aec->brightness_modifier;
  // The histogram offset is scaled by the exposure compensation, the brightness modifier is not:
  // (50 + 5) x 2 - 10 gives 100. The result is held to 3 .. 200.
  float target = (t0 + aec->hist_ctrl.hist_offset) * m + k;
  if (!(target >= 3.0f)) target = 3.0f;  // also a NaN from the tuning
  if (target > 200.0f) target = 200.0f;
  // Stored as well as returned, because skipped frames of the fast start-up measure their distance
  // from this last target.
  aec->luma_ctrl.luma_target = target;
  AEC_PROCESS_LOG(kAecLogTrace,
                  "Fast-AEC: lux_idx(%f), lux_adjusted_target(%f), hist_offset(%f), ec_offset(%f), EV_multiplier(%f), "
                  "brightness_modifier(%f), target(%f)",
                  static_cast<double>(aec->lux_idx), static_cast<double>(t0),
                  static_cast<double>(aec->hist_ctrl.hist_offset), static_cast<double>(aec->ec_offset),
                  static_cast<double>(m), static_cast<double>(k), static_cast<double>(target));
  return target;
}

// Returns 1 for a frame to skip and 0 for one to process, reloading the counter on the latter.
// startup_skip applies until the first exposure correction has been made.
int32_t aec_process_fast_aec_frame_skip(_aec_internal_control* aec) {
  if (aec->fast_aec.skip_count > 0) {
    aec->fast_aec.skip_count -= 1;
    return 1;
  }
  const int32_t reload = aec->fast_aec.first_adjust != 0 ? aec->fast_aec_tuning.startup_skip : aec->fast_aec_tuning.skip;
  // A negative tuning value means no skip; without the max it would turn into a huge unsigned
  // count and stall the start-up.
  aec->fast_aec.skip_count = static_cast<uint32_t>(std::max(0, reload));
  return 0;
}

void aec_process_fast_aec_convergence(_aec_internal_control* aec) {
  aec->fast_aec.frame_count += 1;
  float L = aec->cur_luma;
  if (aec_process_fast_aec_frame_skip(aec) != 0) {
    // A skipped frame still reports how far it is from the last target, but the index does not
    // move. The signed distance is stored in an unsigned field, so readers must convert it back.
    aec->fast_aec.exp_adjust =
        static_cast<uint32_t>(Steps(aec->luma_ctrl.luma_target, L, aec->conv_index_gain));
    AEC_PROCESS_LOG(kAecLogTrace, "Fast-AEC: aec->stats.frame_id = %d aec->fast_aec.frame_count = %d aec->cur_luma = %f",
                    static_cast<int>(aec->stats.frame_id), static_cast<int>(aec->fast_aec.frame_count),
                    static_cast<double>(L));
    return;
  }
  aec_process_determine_exposure_table_for_fast_aec(aec);
  const float target = aec_process_calc_luma_target_for_fast_aec(aec);
  // Zero luma would make Steps return 0; 0.1 lets a black frame brighten. For target 50 and gain
  // 100 that is 269 steps.
  if (L == 0.0f) L = 0.1f;
  const int by_pct = static_cast<int>(aec->tol_by_pct);
  int32_t adjust = 0;
  if (aec_process_is_luma_in_tolerance(L, target, aec->tol_pct, aec->tol_legacy, by_pct) != 0 ||
      aec_process_is_luma_exhausted_below_tolerance(aec, L, target, aec->tol_pct, aec->tol_legacy, by_pct) != 0) {
    aec->luma_settled_cnt += 1;
  } else {
    aec->luma_settled_cnt = 0;
    adjust = Steps(target, L, aec->conv_index_gain);
    if (aec->fast_aec.first_adjust != 0) {
      const int32_t m = L > target ? Trunc((L - target) / target) : 1;
      // Only a downward first step is multiplied: luma 200 against target 50 gives m = 3, so -60
      // becomes -180. The product is formed in 64 bits and held at INT32_MIN.
      if (adjust < 0) adjust = static_cast<int32_t>(std::max<int64_t>(INT32_MIN, static_cast<int64_t>(adjust) * m));
    }
    aec_adjust_exp_idx(aec, adjust);
    // Cleared only once a correction was made; frames that are already within tolerance leave the
    // start-up behaviour in force.
    aec->fast_aec.first_adjust = 0;
  }
  // Compared as signed 64-bit, so a negative limit is not read as a large one. The adjust computed
  // here is only the remaining distance for the report; the index is not moved by it.
  if (static_cast<int64_t>(aec->luma_settled_cnt) >= aec->fast_aec_tuning.min_settled_frames) {
    aec->luma_settled = 1;
    adjust = Steps(target, L, aec->conv_index_gain);
  }
  aec->fast_aec.exp_adjust = static_cast<uint32_t>(adjust);
  AEC_PROCESS_LOG(kAecLogTrace,
                  "Frame_ID: %d exp_adjust: %d, hist_target_adj: %f, luma_target: %f, cur_luma: %f, exp_index: %d "
                  "fast_aec_frame_count: %d luma_settled_cnt: %d",
                  static_cast<int>(aec->stats.frame_id), static_cast<int>(adjust),
                  static_cast<double>(aec->hist_ctrl.hist_offset), static_cast<double>(target), static_cast<double>(L),
                  static_cast<int>(aec->exp_index), static_cast<int>(aec->fast_aec.frame_count),
                  static_cast<int>(aec->luma_settled_cnt));
}

// Decides in a single frame: a nearly black picture restarts from the calibration index, luma
// within 20 percent of the target is settled, and everything else takes a full step.
void aec_process_dual_led_calib_convergence(_aec_internal_control* aec) {
  const float L = aec->cur_luma;
  const float T = aec->luma_ctrl.comp_target;
  if (L < 5.0f) {
    aec->luma_settled = 0;
    aec->exp_index = static_cast<int32_t>(std::min<uint32_t>(aec->dual_led_calib.exp_index, INT32_MAX));
  } else if (T > 0.0f && std::fabs(L / T - 1.0f) <= 0.2f) {
    aec->luma_settled = 1;
  } else {
    // Waits until earlier steps show in the luma; stepping again before that would correct the
    // same error twice.
    if (aec_process_get_unreflected_exp_index_adjust(aec) == 0) {
      const int64_t next = static_cast<int64_t>(aec->exp_index) + Steps(T, L, aec->conv_index_gain);
      aec->exp_index = static_cast<int32_t>(std::min<int64_t>(std::max<int64_t>(next, INT32_MIN), INT32_MAX));
    }
    aec->luma_settled = 0;
  }
  // The fixed-rate index is the upper bound. Reaching past it also withdraws a settled result from
  // above, because the exposure has just been changed.
  if (aec->exp_index > static_cast<int32_t>(aec->fix_fps_exp_index)) {
    aec->exp_index = aec->fix_fps_exp_index;
    aec->luma_settled = 0;
  }
  aec->luma_settled_cnt = 0;
}

// Lowers the exposure when the LED makes a region too bright. Regions already bright in the off
// grids are masked out, so a lamp or window does not drive the result.
void aec_process_led_convergence(_aec_internal_control* aec) {
  const auto& c = aec->flash.tuning.led_conv;
  const int32_t u = aec_process_get_unreflected_exp_index_adjust(aec);
  const float L = aec->cur_luma;
  const float T = aec->luma_ctrl.comp_target;
  uint8_t map[kAecFlashGrid];
  for (int i = 0; i < kAecFlashGrid; ++i) {
    map[i] = (aec->flash.off_luma_grid[i] >= static_cast<float>(c.bright_luma) || aec->flash.off_sat_grid[i] >= c.bright_sat)
                 ? 1
                 : 0;
  }
  // Widens the bright areas over the 16 x 16 grid, so cells at the edge of a bright source are
  // ignored too.
  aec_process_util_dilate_binary_mask(map, 16, 16);
  aec_process_log_bright_map(map);
  aec_process_log_grid("on_stats[%d] = %f, %f, %f, %f, %f, %f, %f, %f, %f, %f, %f, %f, %f, %f, %f, %f",
                       [aec](int i) { return aec->hybrid_stats[i]; });
  aec_process_log_grid("on_sats[%d] = %f, %f, %f, %f, %f, %f, %f, %f, %f, %f, %f, %f, %f, %f, %f, %f",
                       [aec](int i) { return aec->sy_saturation[i]; });
  const float luma_hi = static_cast<float>(static_cast<int64_t>(c.bright_luma) + c.luma_margin);
  const float sat_hi = c.bright_sat + c.sat_margin;
  int best = -1;
  float best_luma = 0.0f;
  for (int i = 0; i < kAecFlashGrid; ++i) {
    if (map[i] != 0) continue;
    const float y = aec->hybrid_stats[i];
    // A cell counts when either its luma or its saturation passes the raised limit; among those
    // the one with the highest luma is kept.
    if ((y > luma_hi || aec->sy_saturation[i] > sat_hi) && y > best_luma) {
      best = i;
      best_luma = y;
    }
  }
  int32_t a = 0;
  // Without such a cell, or with the frame luma at or below luma_limit, a stays 0 and no step is
  // asked for.
  if (best >= 0 && L > static_cast<float>(c.luma_limit)) {
    const int32_t a1 = Steps(T, L, aec->conv_index_gain);
    const int32_t a2 = Steps(static_cast<double>(c.luma_limit), L, aec->conv_index_gain);
    // Close to luma_limit the short distance to it is enough; farther away the step goes towards
    // the target, but by at least step_limit. With step_limit -10, a2 = -5 gives -5, while a2 =
    // -30 with a1 = -20 gives -20, and with a1 = -4 gives -10.
    a = a2 > c.step_limit ? a2 : std::min(a1, c.step_limit);
  }
  const int32_t q = Trunc(static_cast<double>(c.speed) * a);
  int32_t step = 0;
  // Acts only if q asks for more than the steps still under way, and then issues the difference: q
  // = -12 with u = -4 leaves -8.
  if ((q >= 1 && q > u) || (q <= -1 && q < u)) {
    step = static_cast<int32_t>(std::max<int64_t>(INT32_MIN, std::min<int64_t>(INT32_MAX, static_cast<int64_t>(q) - u)));
    const int32_t delay = std::max<int32_t>(1, aec->history.reflect_delay);
    // Spreads the change over the frames a step needs to show: q = -12 with a delay of 4 gives
    // -3.5, cut to -3, so the -8 becomes -3. The delay is at least 1 because it divides.
    const double lim = static_cast<double>(q) / delay - 0.5;
    const int32_t cap = Trunc(lim);
    if (step > 0 && cap < step) step = std::max(0, cap);
    if (step < 0 && cap > step) step = std::min(0, cap);
    // The cap can reach 0 for a small q, such as -1 with a delay of 4. With nothing under way, one
    // step is forced so that convergence goes on.
    if (step == 0 && u == 0) step = q > 0 ? 1 : -1;
    AEC_PROCESS_LOG(kAecLogTrace, "smooth: input(%d), prev(%d), output (%d)", static_cast<int>(q), static_cast<int>(u),
                    static_cast<int>(step));
  }
  step = aec_adjust_exp_idx(aec, step);
  // The returned step decides here, so a frame counts as settled only when no earlier step is
  // pending and no new one was made.
  if (u == 0 && step == 0) aec->luma_settled_cnt += 1;
  AEC_PROCESS_LOG(kAecLogTrace, "exp %d final_exp_idx_adj %d, max_bright_rg %d, bright_rg_idx %d, cnt %d",
                  static_cast<int>(aec->exp_index), static_cast<int>(step), Trunc(best_luma), best,
                  static_cast<int>(aec->luma_settled_cnt));
}
