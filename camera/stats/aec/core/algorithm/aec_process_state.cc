// Exposure state predicates (tolerance, extended EV range, exhaustion, ADRC, lock), the frame-history
// lookups of earlier frames, and the choice of the convergence speed.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>

#include "camera/common/float_to_integer.h"
#include "camera/stats/aec/core/aec_log.h"
#include "camera/stats/aec/core/algorithm/aec_get.h"
#include "camera/stats/aec/core/algorithm/aec_process.h"

// Answers questions about the exposure state, looks back into a ring of ten past frames, and
// writes some decisions into the shared control block. The tolerance checks depend on their
// arguments alone, and the exhaustion and lock checks build on them. Readers that want the latest
// frame start from the slot before the write index and take frame id 0 as an unused slot. The
// touch check compares the current luma with two of those readers. The lock check is more than a
// query: it can clear lock.af in the block.
#define AEC_PROCESS_LOG(mask, format, ...) AEC_CORE_LOG("aec_process", (mask), format, ##__VA_ARGS__)

// Both limits are inclusive. With target 50 and tol_ratio 0.1, luma 54 gives 1.08 and passes,
// while 56 gives 1.12 and fails.
int aec_process_is_luma_in_tolerance(float luma, float target, float tol_ratio, uint16_t tol, int use_ratio) {
  // Written as a negated comparison so that a NaN target is refused too; target <= 0 would let it
  // through.
  if (!(target > 0.0f)) {
    AEC_PROCESS_LOG(kAecLogError, "Luma target (%f) must be positive!", static_cast<double>(target));
    return 0;
  }
  if (use_ratio != 0) return std::fabs(luma / target - 1.0f) <= tol_ratio ? 1 : 0;
  return std::fabs(luma - target) <= static_cast<float>(tol) ? 1 : 0;
}

int aec_process_is_luma_below_tolerance(float luma, float target, float tol_ratio, uint16_t tol, int use_ratio) {
  if (!(target > 0.0f)) {
    AEC_PROCESS_LOG(kAecLogError, "Luma target (%f) must be positive!", static_cast<double>(target));
    return 0;
  }
  // Strict, so a luma exactly on the lower limit counts as in tolerance and not as below: with
  // target 50 and tol 12, 38 is in and 37 is below.
  if (use_ratio != 0) return luma / target < 1.0f - tol_ratio ? 1 : 0;
  return luma < target - static_cast<float>(tol) ? 1 : 0;
}

// Returns 1 when the compensation lies outside the normal range, both ends of which still belong
// to it. With max_num 2 and steps_per_ev 6 the upper end is 12 steps, so 12 gives 0 and 13 gives
// 1.
int aec_process_is_in_extend_ev_range(const _aec_internal_control* aec) {
  const int64_t upper = static_cast<int64_t>(aec->ev.max_num) * aec->ev.steps_per_ev;
  const int64_t lower = static_cast<int64_t>(aec->ev.min_num) * aec->ev.steps_per_ev;
  return (aec->ev_comp_steps > upper || aec->ev_comp_steps < lower) ? 1 : 0;
}

uint32_t aec_process_is_adrc_enabled(const _aec_internal_control* aec) {
  // Every one of these conditions must hold on this route. A nonzero iso_mode or
  // manual_exp_time_mode closes it, yet sensor_hdr_enable alone still yields 1 below.
  if (aec->hist_ctrl.tuning.enable != 0 && aec->adrc_feature_enable != 0 &&
      aec->hist_ctrl.tuning.adrc_tuning_enable != 0 && aec->iso_mode == 0 && aec->manual_exp_time_mode == 0) {
    return 1;
  }
  return aec->sensor_hdr_enable != 0 ? 1 : 0;
}

int aec_process_is_luma_exhausted_below_tolerance(const _aec_internal_control* aec, float luma, float target,
                                                  float tol_ratio, uint16_t tol, int use_ratio) {
  uint32_t index = static_cast<uint32_t>(aec->exp_index);
  if (aec_process_is_adrc_enabled(aec) != 0) {
    // The ADRC share truncates toward zero (saturating); the sum is unsigned, as the index comparison is.
    index += static_cast<uint32_t>(camera_common::float_to_integer<int32_t>(aec->hist_ctrl.adrc_index));
  }
  if (aec_process_is_luma_below_tolerance(luma, target, tol_ratio, tol, use_ratio) == 0) return 0;
  // Exhausted means the last table entry is reached while luma is still too low: with 300 entries,
  // exp_index 290 and adrc_index 9.7 give 299, a match. Testing for an empty table first keeps the
  // subtraction from wrapping to a value that an exp_index of -1 would equal.
  return (aec->exp_tbl_val > 0 && index == aec->exp_tbl_val - 1) ? 1 : 0;
}

int aec_process_is_locked(_aec_internal_control* aec) {
  AEC_PROCESS_LOG(kAecLogTrace, "1 aec->lock.af=%d, gyro_sqr=%f,aec->cur_luma=%f, aec->luma_ctrl.comp_target=%f",
                  static_cast<int>(aec->lock.af), 0.0, static_cast<double>(aec->cur_luma),
                  static_cast<double>(aec->luma_ctrl.comp_target));
  float gyro_sqr = 0.0f;
  if (aec->lock.af != 0) {
    const float* v = aec->gyro.angular_velocity;
    gyro_sqr = v[0] * v[0] + v[1] * v[1] + v[2] * v[2];
    // Compares the squared length, which needs no square root because the limit is 1. Clearing
    // lock.af changes the control block, so the release outlasts this call.
    if (gyro_sqr > 1.0f && aec->stats_mode == 1) aec->lock.af = 0;
    // Uses the absolute tolerance of 12; the ratio argument is ignored here. A target that is not
    // positive also reads as out of tolerance and so releases the lock.
    if (aec->stats_mode == 1 &&
        aec_process_is_luma_in_tolerance(aec->cur_luma, aec->luma_ctrl.comp_target, 0.0f, 12, 0) == 0) {
      aec->lock.af = 0;
    }
  }
  int locked = 0;
  // The user and longshot locks hold in every op_mode, whereas lock.af is ignored in op_mode 4.
  if (aec->lock.user != 0 || aec->lock.longshot != 0) {
    locked = 1;
  } else if (aec->lock.af != 0 && aec->op_mode != 4) {
    locked = 1;
  }
  AEC_PROCESS_LOG(kAecLogTrace, "2 aec->lock.af=%d, gyro_sqr=%f,aec->cur_luma=%f, aec->luma_ctrl.comp_target=%f",
                  static_cast<int>(aec->lock.af), static_cast<double>(gyro_sqr), static_cast<double>(aec->cur_luma),
                  static_cast<double>(aec->luma_ctrl.comp_target));
  return locked;
}

namespace {

// Adding 9 modulo 10 steps back one slot without going below zero: write_idx 0 gives 9, and 3
// gives 2. Reducing first keeps the sum small for any index.
uint32_t NewestSlot(const _aec_internal_control* aec) { return (aec->history.write_idx % 10 + 9) % 10; }

}  // namespace

// Walks from the newest slot backwards and averages up to count usable entries, at most ten. The
// divisor is the number found, so three usable frames out of eight requested still give a true
// mean; none gives 0.
float aec_process_get_previous_luma_average(const _aec_internal_control* aec, uint8_t count) {
  uint32_t slot = NewestSlot(aec);
  double sum = 0.0;
  uint32_t taken = 0;
  for (int i = 0; i < 10 && taken < count; ++i) {
    const aec_frame_history_entry_t& e = aec->history.entries[slot];
    // Skips unused slots and any entry whose id is not older than the frame being processed.
    if (e.frame_id > 0 && e.frame_id < aec->stats.frame_id) {
      sum += e.luma;
      ++taken;
    }
    slot = (slot + 9) % 10;
  }
  return taken == 0 ? 0.0f : static_cast<float>(sum / taken);
}

float aec_process_get_previous_luma(const _aec_internal_control* aec) {
  const aec_frame_history_entry_t& e = aec->history.entries[NewestSlot(aec)];
  return e.frame_id > 0 ? e.luma : 0.0f;
}

// Adds up the index changes still on their way to the sensor statistics. With frame 100 and a
// delay of 4 the bound is 96, so frames 97, 98 and 99 count. Slot order does not matter, as
// entries are picked by id.
int32_t aec_process_get_unreflected_exp_index_adjust(const _aec_internal_control* aec) {
  const uint32_t now = aec->stats.frame_id;
  const uint32_t bound = now - aec->history.reflect_delay;  // wraps while the id is below the delay
  int64_t sum = 0;
  for (const aec_frame_history_entry_t& e : aec->history.entries) {
    if (e.frame_id < now && e.frame_id > bound) sum += e.exp_index_adjust;
  }
  return static_cast<int32_t>(std::max<int64_t>(INT32_MIN, std::min<int64_t>(INT32_MAX, sum)));
}

int32_t aec_process_get_previous_exp_index_adjust(const _aec_internal_control* aec) {
  const aec_frame_history_entry_t& e = aec->history.entries[NewestSlot(aec)];
  // Only the directly preceding frame counts, so a gap in the ids gives 0. The test for 0 matters
  // at frame 1, where an unused slot would otherwise match.
  return (e.frame_id != 0 && e.frame_id == aec->stats.frame_id - 1) ? e.exp_index_adjust : 0;
}

float aec_process_get_previous_hist_luma_avg(const _aec_internal_control* aec) {
  const aec_frame_history_entry_t& e = aec->history.entries[NewestSlot(aec)];
  return e.frame_id > 0 ? e.hist_avg_luma : 0.0f;
}

void aec_process_config_fast_conv(_aec_internal_control* aec) {
  // Startup speed wins over the override, and the override wins over the tuned value.
  if (aec->startup_conv_active == 1) {
    aec->conv_speed = aec->startup_conv_speed;
  } else if (aec->conv_speed_override == 1) {
    aec->conv_speed = aec->conv_speed_override_val;
  } else {
    aec->conv_speed = aec->fast_conv.tuning.f[0];
  }
  aec->conv_speed_scale = 1.0f;
}

void aec_process_handle_longshot_state(_aec_internal_control* aec) {
  AEC_PROCESS_LOG(kAecLogTrace, "longshot Enable=%d, state=%d", static_cast<int>(aec->longshot.enable),
                  static_cast<int>(aec->longshot.state));
  switch (aec->longshot.state) {
    case 0:
    case 2: break;
    case 1: {
      // With longshot disabled the state stays 1, so the saved exposure can still be restored by a
      // later call once it is enabled.
      if (aec->longshot.enable == 0) break;
      const aec_longshot_info_t& ls = aec->longshot_info;
      aec->exp_index = ls.exp_index;
      aec->flash.flash_exp_index = ls.exp_index;
      aec->gain = ls.gain;
      aec->line_count = ls.line_count;
      aec->lux_idx = ls.lux_idx;
      aec->current_sensitivity = ls.sensitivity;
      aec->flash.sens_off = ls.sens_off;
      aec->flash.sens_high = ls.sens_high;
      aec->flash.sens_low = ls.sens_low;
      // A nonzero value here makes aec_process_is_locked report a lock. Moving to state 2 next
      // makes the restore happen once.
      aec->lock.longshot = aec->zsl_op == 1 ? ls.lock_value : 1;
      aec->longshot.state = 2;
      break;
    }
    default: AEC_PROCESS_LOG(kAecLogError, "Incorrect state."); break;
  }
}

void aec_process_calc_stagerred_video_hdr_output(_aec_internal_control* aec, aec_core_output_type* output,
                                                 uint32_t line_count, float gain) {
  aec_svhdr_pair_t& pair = aec->svhdr_out;
  const aec_algo_svhdr_ctrl_t& sv = aec->svhdr_ctrl;
  pair.count = 2;
  // When the test switch is on, the pair keeps the lines and gains already stored in it, and the
  // code below just publishes them.
  if (aec->ez.test_enable == 0) {
    // A ratio of 0 or less (unset tuning) would divide by zero: it counts as 1.
    float ratio = sv.hdr_exposure_ratio;
    if (!(ratio > 0.0f)) {
      AEC_PROCESS_LOG(kAecLogError, "invalid exposure ratio %f, 1.0 used", static_cast<double>(ratio));
      ratio = 1.0f;
    }
    uint32_t short_lines = camera_common::float_to_integer<uint32_t>(static_cast<float>(line_count) / ratio + 0.5f);
    short_lines = std::max(short_lines, aec->svhdr_min_line_count);
    // Long lines are rebuilt from the short ones so that the ratio survives the minimum. With 1000
    // lines, ratio 4 and a minimum of 300, short goes from 250 to 300 and long becomes 1200; gain
    // 2 then drops to about 1.67 to keep lines times gain constant.
    uint32_t long_lines = camera_common::float_to_integer<uint32_t>(ratio * static_cast<float>(short_lines) + 0.5f);
    if (long_lines > aec->svhdr_max_line_count) {
      long_lines = aec->svhdr_max_line_count;
      AEC_PROCESS_LOG(kAecLogTrace, "Long exposure limit crossed");
    }
    // No long lines (a zero limit) leave the gain as packed.
    float g = long_lines != 0 ? gain * static_cast<float>(line_count) / static_cast<float>(long_lines) : gain;
    // Gain is not allowed below 1, so from this point the product may exceed the requested
    // exposure.
    g = std::max(g, 1.0f);
    pair.line_count[0] = short_lines;
    pair.line_count[1] = long_lines;
    pair.gain[0] = pair.gain[1] = g;
  }
  aec_svhdr_output_t& o = output->svhdr;
  o.exp_count = pair.count;
  for (uint32_t i = 0; i < pair.count && i < 3; ++i) {
    o.gain[i] = pair.gain[i];
    o.line_count[i] = pair.line_count[i];
  }
  o.hdr_gtm_gamma = sv.hdr_gtm_gamma;
  o.hdr_exposure_ratio = sv.hdr_exposure_ratio;
  // Frame rate in 1/256 units: 30 fps becomes 7680.
  output->preview_fps = camera_common::float_to_integer<int32_t>(aec_get_preview_fps(aec) * 256.0f);
  output->line_count = pair.line_count[1];
  output->sensor_gain = pair.gain[1];
  // The long exposure becomes the frame's exposure in the control block as well as in the output.
  aec->line_count = pair.line_count[1];
  aec->gain = pair.gain[1];
  AEC_PROCESS_LOG(kAecLogTrace, "frame[%d]: (%d, %d) x %f, GPU [%f, %f],luma (orig: %d, inv-gama: %f)",
                  static_cast<int>(aec->stats.frame_id), static_cast<int>(pair.line_count[0]),
                  static_cast<int>(pair.line_count[1]), static_cast<double>(pair.gain[0]),
                  static_cast<double>(sv.hdr_gtm_gamma), static_cast<double>(sv.hdr_exposure_ratio),
                  static_cast<int>(aec->luma_for_af), static_cast<double>(aec->hybrid_luma));
}

void aec_process_check_touch_ev_result(_aec_internal_control* aec) {
  aec_algo_touch_ctrl_t& t = aec->touch_ev;
  const float avg = aec_process_get_previous_luma_average(aec, 8);
  const float prev = aec_process_get_previous_luma(aec);
  // The skip count runs down only while luma is settled; otherwise the comparisons below decide
  // even with skips left.
  if (t.skip_count > 0 && aec->luma_settled != 0) {
    t.result = 0;
    t.skip_count -= 1;
  } else if (std::fabs(prev - aec->cur_luma) > static_cast<float>(t.tuning.luma_jump_tol)) {
    t.result = 1;
  } else if (std::fabs(avg - aec->cur_luma) > std::min(t.tuning.avg_dev_max, avg * t.tuning.avg_dev_ratio)) {
    // The limit is the smaller of a fixed cap and a share of the average: with ratio 0.1 and cap
    // 8, an average of 50 allows 5 and an average of 100 allows 8.
    t.result = 1;
  } else {
    t.result = 2;
  }
  AEC_PROCESS_LOG(kAecLogTrace, "touch:%d, cur_luma:%f, prev_luma:%f, luma_avr:%f", static_cast<int>(t.result),
                  static_cast<double>(aec->cur_luma), static_cast<double>(prev), static_cast<double>(avg));
}
