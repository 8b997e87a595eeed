// Per-frame driver of the white-balance decision.
#include "camera/stats/awb/algorithm/awb_bayer_algo.h"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "camera/common/float_to_integer.h"
#include "camera/stats/awb/algorithm/awb_bayer_ccm.h"
#include "camera/stats/awb/algorithm/awb_bayer_decision.h"
#include "camera/stats/awb/algorithm/awb_bayer_heuristics.h"
#include "camera/stats/awb/algorithm/awb_bayer_preflash.h"
#include "camera/stats/awb/algorithm/awb_bayer_stat_screening.h"
#include "camera/stats/awb/awb_debug.h"
#include "camera/stats/awb/awb_log.h"
#include "camera/stats/awb/awb_process.h"

namespace {

// Bounds the copies and the logging loops, so the face arrays on both sides must have at least
// this many rows.
constexpr int kMaxFaces = 10;

// The lux index as the unsigned comparisons of the flash rules see it: a negative or non-finite
// value counts as 0.
uint32_t lux_as_unsigned(float lux) { return camera_common::float_to_integer<uint32_t>(lux); }

bool flash_or_torch(const _awb_internal_control* awb) {
  return awb->external_flash_mode == 2 || awb->torch_flash_on != 0;
}

// The flash rules' "early in the exposure range": max_exp_index - 1 below the lux index, unsigned.
bool lux_past_max(const _awb_internal_control* awb) {
  // With a maximum of 300, a lux index of 300 passes (299 < 300) and 299 does not. A maximum of 0
  // wraps to the largest unsigned value, so the test is then false for any lux index.
  return static_cast<uint32_t>(awb->max_exp_index) - 1u < lux_as_unsigned(awb->lux_idx);
}

// Valid 0 sends awb_bayer_algo_run down its fallback path, so the unit gains given here are not
// applied by it.
awb_frame_result_type rejected_result() { return awb_frame_result_type{0, kAwbLightNone, 1.0f, 1.0f, 1.0f}; }

}  // namespace

void awb_bayer_parse_input_info(_awb_internal_control* awb, const awb_input_params_type* input) {
  awb_bayer_struct_t& bayer = awb->bayer;
  awb->exp_index = input->exp_index;
  awb->lux_idx = input->lux_idx;
  bayer.aec_luma = input->aec_luma;
  bayer.aec_target_luma = input->aec_target_luma;
  awb->stats_gain = input->stats_gain;
  awb->face_luma_factor = input->face_luma_factor;
  awb->max_exp_index = input->max_exp_index;
  awb->max_exp_index_copy = input->max_exp_index;
  awb->main_flash = input->main_flash;
  bayer.max_exp_index_m1 = static_cast<int32_t>(input->max_exp_index) - 1;
  awb->frame_id = input->bg_stats.frame_id;
  // Stops at the largest value, as a signed overflow would be undefined.
  if (bayer.frame_count < INT32_MAX) bayer.frame_count += 1;

  // The old flash states are saved before the new ones arrive; awb_compute_covergence compares the
  // two to notice a light that has just come on.
  awb->prev_external_flash_mode = awb->external_flash_mode;
  awb->prev_frame_torch_flash_on = awb->torch_flash_on;
  awb->external_flash_mode = input->external_flash_mode;
  awb->torch_flash_on = input->torch_flash_on;

  // Stores this frame's exp_index and aec_luma, so it must come after both assignments above.
  awb_bayer_aec_history_update(awb);

  awb->snapshot_flash = input->snapshot_flash;
  awb->flash_sensitivity_off = input->flash_sensitivity_off;
  awb->flash_sensitivity_low = input->flash_sensitivity_low;
  awb->flash_sensitivity_high = input->flash_sensitivity_high;

  bayer.exp_switch_limit = bayer.max_exp_index_m1;
  // The stored index is replaced only once it has reached the limit. With max_exp_index 400 the
  // limit is 399: a stored 350 stays, while 399 takes the lux index.
  if (bayer.exp_switch_limit <= bayer.current_exp_index) {
    bayer.current_exp_index = camera_common::float_to_integer<int32_t>(awb->lux_idx);
  }

  _awb_custom_data* custom = awb->awb_custom_data_p;
  if (custom != nullptr) {
    custom->num_roi = input->num_roi;
    custom->wb_frm_width = input->wb_frm_width;
    custom->wb_frm_height = input->wb_frm_height;
    // A negative count copies nothing. Rows past `faces` keep what they held before, and num_roi
    // is stored as it came, so a reader of face_roi needs its own bound.
    const int faces = input->num_roi < kMaxFaces ? input->num_roi : kMaxFaces;
    for (int f = 0; f < faces; ++f) {
      std::memcpy(custom->face_roi[f], input->face_roi[f], sizeof(custom->face_roi[f]));
      const float* c = custom->face_roi[f];
      AWB_LOG_DEBUG("%s: face number %d, coord (%f, %f, %f, %f, %f)", __func__, f, c[0], c[1], c[2], c[3],
                    c[4]);
    }
    custom->rear_face_enable = input->rear_face_enable;
    for (int f = 0; f < kMaxFaces; ++f) {
      const float* in = input->face_roi[f];
      AWB_LOG_DEBUG("%s: input_info face number %d, roi_count=%d, org-coord (%f, %f, %f, %f)", __func__, f,
                    input->num_roi, in[0], in[1], in[2], in[3]);
    }
    for (int f = 0; f < kMaxFaces; ++f) {
      const float* c = custom->face_roi[f];
      AWB_LOG_DEBUG(
          "%s: awb face number %d, roi_count=%d, org-coord (%f, %f, %f, %f), frm_width=%f,frm_height=%f,"
          "faceawb=%d",
          __func__, f, custom->num_roi, c[0], c[1], c[2], c[3], static_cast<double>(custom->wb_frm_width),
          static_cast<double>(custom->wb_frm_height), awb->face_awb_mode);
    }
  }

  awb->als = input->als;
  AWB_LOG_DEBUG("AWB: als_data 0x%x R-G-B-UV-IR-CLR %.2f-%.2f-%.2f-%.2f-%.2f-%.2f,exposure: %.2f-%.2f",
                awb->als.status & 0xFFu, awb->als.r, awb->als.g, awb->als.b, awb->als.uv, awb->als.ir,
                awb->als.clear, awb->als.exp_time, awb->als.gain);

  // Cleared on each frame so that nothing of the previous one remains in it.
  std::memset(&awb->region_stats, 0, sizeof(awb->region_stats));
  awb->current_stats = input->stats_grid;
}

void awb_bayer_aec_history_update(_awb_internal_control* awb) {
  awb_bayer_struct_t& bayer = awb->bayer;
  int32_t len = awb->awb_custom_data_p != nullptr ? awb->awb_custom_data_p->aec_history_len : 1;
  if (len < 1) len = 1;
  if (len > kAwbAecMaxHistory) len = kAwbAecMaxHistory;
  int32_t pos = bayer.aec_history_next_pos;
  // The length can shrink between frames, which would leave the position outside the ring. With a
  // length of 3 the positions run 0, 1, 2, 0 and the count stops at 3.
  if (pos < 0 || pos >= len) pos = 0;
  bayer.aec_history[pos] = awb_aec_history_entry{awb->exp_index, bayer.aec_luma};
  if (bayer.aec_history_count < len) ++bayer.aec_history_count;
  bayer.aec_history_next_pos = (pos + 1) % len;
}

int awb_bayer_algo_execute(_awb_internal_control* awb, const q3a_core_bg_stats_type* stats) {
  // A skipped frame makes no decision and sets no gains, yet returns 0 like a processed one.
  const int skip = is_frame_to_skip(awb);
  AWB_LOG_DEBUG("Skip algo=%d", skip);
  if (skip != 0) return 0;
  return awb_bayer_algo_run(awb, stats);
}

int awb_bayer_algo_run(_awb_internal_control* awb, const q3a_core_bg_stats_type* stats) {
  reset_awb_debug_data(awb);
  if (flash_or_torch(awb)) {
    // Under flash or torch the decision history shrinks to one entry, so earlier frames no longer
    // weigh on the result. The size check makes the reset happen on entry only; without it the
    // history would be emptied on each lit frame.
    if (awb->awb_history_buffer_size != 1 && lux_past_max(awb)) {
      awb->awb_history_buffer_size = 1;
      awb->awb_history_next_pos = 0;
      awb->awb_history_count = 0;
    }
  } else {
    awb->awb_history_buffer_size = awb->tuning.history_size;
  }

  // In this mode the statistics are screened but the gains, the convergence state and the last
  // decision are not updated here.
  if (awb->role_switch.switch_request == 0 && awb->role_switch.sync_mode == 2) {
    awb_bayer_run_AWB_with_bayer3A_stat_for_OLCM(awb, stats);
    return 0;
  }

  const awb_frame_result_type result = awb_bayer_run_AWB_with_bayer3A_stat(awb, stats);
  update_awb_debug_data_after_frame(awb);
  // Without a usable decision the last white balance is applied again. `decision` and
  // prev_decision_gains are left alone, so they still describe the last accepted frame.
  if (result.valid == 0 || awb->bayer.decision == kAwbLightNone) {
    awb_process_update_wb_gain_values(awb, awb->last_wb[0], awb->last_wb[1], awb->last_wb[2]);
    AWB_LOG_DEBUG("###3 AWB not confident, %f, %f, %f", awb->last_wb[0], awb->last_wb[1], awb->last_wb[2]);
    // Handing back the stored gains leaves them unchanged, but without main flash the call still
    // renews the ambient point and the LED reference.
    awb_bayer_set_led_gains(awb, awb->led_off_gains[0], awb->led_off_gains[1], awb->led_off_gains[2]);
    awb_bayer_configure_frame_skip(awb, awb->prev_decision_gains[0], awb->prev_decision_gains[1],
                                   awb->prev_decision_gains[2]);
    return 0;
  }
  // Called before prev_decision_gains is overwritten below, while the gains of the last accepted
  // frame are still there.
  awb_bayer_configure_frame_skip(awb, result.r_gain, result.g_gain, result.b_gain);
  awb_process_update_wb_gain_values(awb, result.r_gain, result.g_gain, result.b_gain);
  awb_compute_covergence(awb);
  awb_bayer_set_led_gains(awb, result.r_gain, result.g_gain, result.b_gain);
  awb->decision = result.decision;
  awb->prev_decision_gains[0] = result.r_gain;
  awb->prev_decision_gains[1] = result.g_gain;
  awb->prev_decision_gains[2] = result.b_gain;
  if (awb->frame_tuning.ccm_per_frame != 0) {
    const awb_get_ccm_info_type request{static_cast<int32_t>(awb->color_temp), awb->bayer.current_exp_index};
    awb->ccm_request_cct = request.color_temp;
    awb->ccm_result = awb_bayer_get_ccm(awb, &request);
  }
  return 0;
}

awb_frame_result_type awb_bayer_run_AWB_with_bayer3A_stat(_awb_internal_control* awb,
                                                          const q3a_core_bg_stats_type* stats) {
  awb_bayer_struct_t& bayer = awb->bayer;
  // An exposure index of 0 or less counts as no exposure data; the result is rejected before the
  // statistics are touched.
  if (awb->exp_index <= 0) {
    bayer.frame_result = rejected_result();
    AWB_LOG_DEBUG("AWB: exp_index=%d), reject", awb->exp_index);
    return bayer.frame_result;
  }
  // The four stages pass their results on through the control block and not through return values,
  // so their order matters; frame_result is read only after the last.
  awb_bayer_stat_screening(awb, stats);
  awb_bayer_stat_initial_decision(awb);
  awb_bayer_white_decision(awb);
  awb_bayer_awb_heuristics(awb);
  return bayer.frame_result;
}

awb_frame_result_type awb_bayer_run_AWB_with_bayer3A_stat_for_OLCM(_awb_internal_control* awb,
                                                                   const q3a_core_bg_stats_type* stats) {
  // Screening still runs when there is an exposure index, but the result is rejected in either
  // case.
  if (awb->exp_index >= 1) awb_bayer_stat_screening(awb, stats);
  awb->bayer.frame_result = rejected_result();
  return awb->bayer.frame_result;
}

void awb_bayer_set_led_gains(_awb_internal_control* awb, float r, float g, float b) {
  const awb_bayer_struct_t& bayer = awb->bayer;
  const awb_frame_tuning_type& t = awb->frame_tuning;
  // While the main flash is on, this function leaves the flash-off gains alone, so they keep the
  // values of the last frame without it. Preflash handling takes precedence over the enhancement
  // when both are enabled.
  if (awb->main_flash != 0) {
    if (t.preflash_handling_enable != 0) {
      awb_bayer_set_led_gains_for_pre_flash(awb);
    } else if (t.preflash_enhance_enable != 0) {
      awb_bayer_set_led_gains_for_pre_flash_enhance(awb);
    }
    return;
  }
  awb->led_off_gains[0] = r;
  awb->led_off_gains[1] = g;
  awb->led_off_gains[2] = b;
  // Gains of a frame that never had a decision (all 0) give no ambient colour point.
  if (r > 0.0f && b > 0.0f) {
    // Gains are the inverse of the colour ratios: a red gain of 2 with green at 1 gives an rg of
    // 0.5.
    awb->ambient_rg = g / r;
    awb->ambient_bg = g / b;
  }
  awb->ambient_cct = awb->color_temp;
  std::memcpy(awb->led_off_final_gains, awb->final_gains, sizeof(awb->led_off_final_gains));
  // The current flash's two LED values as the exposure parameters latched them (f32 bits).
  float current[2];
  // Copies the bits without converting them; led0_latch must span both values, 8 bytes in all.
  std::memcpy(current, awb->aec.led0_latch, sizeof(current));
  // The sources are tried in order: this frame's decision, the sgw averages, the LED reference
  // scaled by the latched values, and last the plain tuning reference.
  if (bayer.no_valid_stat != 1) {
    awb->led_ref_rg = bayer.decision_rg;
    awb->led_ref_bg = bayer.decision_bg;
    AWB_LOG_DEBUG("AWB: flash off use ave");
  } else if (bayer.sgw_rg > 0.0f && bayer.sgw_bg > 0.0f) {
    awb->led_ref_rg = bayer.sgw_rg;
    awb->led_ref_bg = bayer.sgw_bg;
    AWB_LOG_DEBUG("AWB: flash off use sgw");
  } else if (current[0] > 0.0f && current[1] > 0.0f && t.led_calibrated_sensitivity[0] > 0.0f &&
             t.led_calibrated_sensitivity[1] > 0.0f) {
    // The tuned ratio is scaled by the latched value over the calibrated one: 0.5 with 80 against
    // 100 gives 0.4.
    awb->led_ref_rg = t.led_rg * (current[0] / t.led_calibrated_sensitivity[0]);
    awb->led_ref_bg = t.led_bg * (current[1] / t.led_calibrated_sensitivity[1]);
    // The estimate takes gains, so the ratios are inverted with green at 1: 0.4 becomes 2.5. This
    // replaces the ambient_cct set above, since the reference now describes the LED.
    awb->ambient_cct =
        awb_process_estimate_color_temperature(awb, 1.0f / awb->led_ref_rg, 1.0f, 1.0f / awb->led_ref_bg);
    AWB_LOG_DEBUG("AWB: flash off use led derating");
  } else {
    awb->led_ref_rg = t.led_rg;
    awb->led_ref_bg = t.led_bg;
    awb->ambient_cct = t.led_cct;
    AWB_LOG_DEBUG("AWB: flash off use led");
  }
}

void awb_compute_covergence(_awb_internal_control* awb) {
  // With the temporal filter bypassed, the convergence state and the previous ratios stay as they
  // were.
  if (awb->bypass_temporal_filter == 1) return;
  const awb_bayer_struct_t& bayer = awb->bayer;
  // Once converged, frames are measured against the point where that happened, so a slow drift
  // adds up: with steps of 0.01 from 0.50 and a limit of 0.03, 0.54 breaks convergence although no
  // single step would.
  const float ref_rg = awb->converged != 0 ? awb->converged_rg : awb->prev_rg;
  const float ref_bg = awb->converged != 0 ? awb->converged_bg : awb->prev_bg;
  const float d_rg = std::fabs(awb->decision_rg - ref_rg);
  const float d_bg = std::fabs(awb->decision_bg - ref_bg);
  float t = 0.03f;
  // Above the indoor index the limit widens from 0.03 to 0.05, but with the torch on it narrows to
  // 0.015.
  if (bayer.current_exp_index > bayer.indoor_exp_index) t = awb->torch_flash_on != 0 ? 0.015f : 0.05f;
  if (d_rg < t && d_bg < t) {
    int32_t needed = 2;
    // A light that has just come on restarts the count even when the ratios barely moved; this
    // same frame then counts as the first.
    if ((awb->external_flash_mode == 2 && awb->prev_external_flash_mode == 1) ||
        (awb->torch_flash_on != 0 && awb->prev_frame_torch_flash_on == 0)) {
      awb->converged = 0;
      awb->awb_converge_cnt = 0;
    }
    if (flash_or_torch(awb) && bayer.aec_luma < 70 && lux_past_max(awb)) needed = 5;
    // With 2 needed, the first close frame counts 1 and the second converges; after that the count
    // equals `needed`, neither branch runs and the stored point stays fixed. If `needed` rises to
    // 5, convergence is withdrawn until the count catches up.
    if (awb->awb_converge_cnt < needed) {
      ++awb->awb_converge_cnt;
      awb->converged = 0;
      if (awb->awb_converge_cnt == needed) {
        awb->converged = 1;
        awb->converged_rg = awb->decision_rg;
        awb->converged_bg = awb->decision_bg;
      }
    } else if (awb->awb_converge_cnt > needed) {
      // Happens when `needed` drops from 5 to 2 as the light goes off: a count of 4 is already
      // enough, so convergence is declared at once.
      AWB_LOG_DEBUG("awb->awb_converge_cnt=%d,awb_converge_frame_cnt_th=%d, over conv. TH set to converge",
                    awb->awb_converge_cnt, needed);
      awb->awb_converge_cnt = needed;
      awb->converged = 1;
      awb->converged_rg = awb->decision_rg;
      awb->converged_bg = awb->decision_bg;
    }
  } else {
    awb->converged = 0;
    // A single frame outside the limit discards the progress made so far.
    awb->awb_converge_cnt = 0;
  }
  // Updated on close and distant frames alike, so an unconverged comparison is with the frame just
  // before.
  awb->prev_rg = awb->decision_rg;
  awb->prev_bg = awb->decision_bg;
}
