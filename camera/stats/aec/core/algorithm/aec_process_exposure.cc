// The frame's sensor exposure from the exposure index: table lookup, frame-rate and gain limits,
// anti-banding, sensitivity and the index correction; and the fast-convergence working table.
#include <algorithm>
#include <cstdint>

#include "camera/common/float_to_integer.h"
#include "camera/stats/aec/core/aec_log.h"
#include "camera/stats/aec/core/algorithm/aec_get.h"
#include "camera/stats/aec/core/algorithm/aec_process.h"
#include "camera/stats/aec/core/algorithm/aec_set_tuning.h"

// Maps the exposure index to a gain and line count, then reshapes that pair step by step in
// aec->gain and aec->line_count. The table or ADRC split comes first, the limits next, and after
// them either the manual settings or the automatic chain of motion compensation, LLS and
// anti-banding. Sensitivity is taken from the finished pair, so the index correction, exposure
// time and snapshot follow it. The second function refills the table that the first one reads.
#define AEC_PROCESS_LOG(mask, format, ...) AEC_CORE_LOG("aec_process", (mask), format, ##__VA_ARGS__)

namespace {

// Caps the line count and keeps the product, then limits the gain.
void LimitExposure(float* gain, uint32_t* lines, uint32_t max_lines, float min_gain, float max_gain) {
  const double product = static_cast<double>(*gain) * *lines;
  if (max_lines > 0 && *lines > max_lines) *lines = max_lines;
  // Gain makes up for the lines that were cut: gain 2 at 3000 lines, capped to 2000, becomes 6000
  // / 2000 = 3. The clamp that follows may still lose part of the product. Zero lines leave the
  // gain as it came and avoid the division.
  if (*lines > 0) *gain = static_cast<float>(product / *lines);
  *gain = std::min(std::max(*gain, min_gain), max_gain);
}

}  // namespace

void aec_process_update_exposure_params(_aec_internal_control* aec) {
  if (aec->exp_table == nullptr || aec->exp_tbl_val == 0) {
    AEC_PROCESS_LOG(kAecLogError, "exposure table not set");
    return;
  }
  const int32_t last = static_cast<int32_t>(std::min<uint32_t>(aec->exp_tbl_val, kAecExpTableEntries)) - 1;
  // The clamped copy is for table access; aec->exp_index keeps its own value until the correction
  // near the end. An empty table has already returned, so last is at least 0.
  const int32_t index = std::min(std::max(aec->exp_index, 0), last);
  // Has to run before drc_gain is read from the same parameters below.
  aec_process_update_adrc_gains(aec, aec->hist_ctrl.adrc_index, aec->lux_idx, &aec->hist_ctrl.adrc_gain_params);
  // The core's DRC gain (packed, and the frame history's) is the one the image pipeline gets this frame.
  aec->drc_gain = aec_process_is_adrc_enabled(aec) != 0 ? aec->hist_ctrl.adrc_gain_params.drc_gain : 1.0f;
  if (aec_process_is_adrc_enabled(aec) != 0) {
    aec_process_calculate_exposure_for_adrc(aec, index, aec->hist_ctrl.adrc_index, &aec->gain, &aec->line_count,
                                            &aec->pre_drc_gain, &aec->pre_drc_line_count);
  } else {
    aec->gain = static_cast<float>(aec->exp_table[index].gain_q8) / 256.0f;
    aec->line_count = aec->exp_table[index].line_count;
  }

  const float max_gain = static_cast<float>(aec->exp_table[last].gain_q8) / 256.0f;
  const float min_gain = std::max(1.0f, static_cast<float>(aec->exp_table[0].gain_q8) / 256.0f);
  uint32_t max_lines = 0;
  if (static_cast<int32_t>(aec->min_fps_q8) > 0) {
    // min_fps_q8 holds frames per second times 256: 15 fps is 3840, and 256 / 3840 gives 1/15 s,
    // the longest exposure that fits one frame. The floor at 0 keeps a negative result from
    // turning into a huge unsigned cap; LimitExposure takes 0 as no cap.
    max_lines = static_cast<uint32_t>(
        std::max(0, aec_get_exp_time_to_line_cnt(aec, 256.0f / static_cast<float>(aec->min_fps_q8))));
  } else {
    AEC_PROCESS_LOG(kAecLogError, "min fps (%d) not positive, table line count kept",
                    static_cast<int>(aec->min_fps_q8));
  }
  LimitExposure(&aec->gain, &aec->line_count, max_lines, min_gain, std::max(min_gain, max_gain));
  if (aec_process_is_adrc_enabled(aec) != 0) {
    LimitExposure(&aec->pre_drc_gain, &aec->pre_drc_line_count, max_lines, min_gain, std::max(min_gain, max_gain));
  }
  // Saved here, after the limits, because the manual and anti-banding steps below may change the
  // pair.
  aec->base_gain = aec->gain;
  aec->base_line_count = aec->line_count;
  aec->manual_exp_active = 0;
  if (aec->lls_tuning.enable != 0) aec_process_get_lls_status(aec);

  uint32_t manual_iso = aec->iso_mode == 2 ? 1 : 0;
  uint32_t manual_time = aec->manual_exp_time_mode == 1 ? 1 : 0;
  if (aec->sensor_hdr_enable != 0 && (manual_iso != 0 || manual_time != 0)) {
    AEC_PROCESS_LOG(kAecLogError, "No support of manual ISO (%d), or exp_time (%d) in HDR!",
                    static_cast<int>(manual_iso), static_cast<int>(manual_time));
    manual_iso = 0;
    manual_time = 0;
  }
  if (manual_iso != 0 || manual_time != 0) {
    // Manual exposure applies only in video or zero-shutter-lag preview.
    if (aec->op_mode == 4 || aec->zsl_op == 1) {
      if (manual_time == 0) {
        aec_process_manual_iso_auto_exp_time(aec);
        if (aec->manual_iso_antibanding_enable != 0) aec_process_apply_antibanding(aec, &aec->gain, &aec->line_count);
      } else if (manual_iso == 0) {
        aec_process_auto_iso_manual_exp_time(aec);
      } else {
        aec_process_manual_iso_manual_exp_time(aec);
      }
    }
  } else {
    if (aec->motion_comp.enable == 1 && aec->motion_tuning.enable != 0) {
      // The statistics measure is taken only while no touch or face region steers the metering.
      if (aec->roi.enable == 0 && aec->fd_status == 0) aec_process_compensate_motion(aec);
      aec_process_compensate_motion_gyro(aec);
    }
    if (aec->lls_tuning.enable != 0 && aec->lls.alls_status == 4) {
      // LLS gets its own copy of the exposure, with the DRC gain folded in while ADRC is on, so
      // the update does not write through to aec->gain and aec->line_count by these pointers.
      aec->lls_line_count = aec->line_count;
      aec->lls_gain = aec_process_is_adrc_enabled(aec) != 0 ? aec->gain * aec->drc_gain : aec->gain;
      aec_process_lls_update(aec, &aec->lls_gain, &aec->lls_line_count);
    }
    // Comes after the other automatic steps so that it acts on the pair they leave.
    aec_process_apply_antibanding(aec, &aec->gain, &aec->line_count);
  }
  aec_process_detect_hdr_indoor(aec);

  const uint32_t binning = aec->sensor.preview_binning;
  aec->current_sensitivity = aec_calculate_sensitivity(aec, aec->gain, aec->line_count, binning);
  // The reference is the table entry before any limit, so the comparison covers the limits as well
  // as the later adjustments.
  const float prev_sensitivity = aec_calculate_sensitivity(
      aec, static_cast<float>(aec->exp_table[index].gain_q8) / 256.0f, aec->exp_table[index].line_count, binning);
  AEC_PROCESS_LOG(kAecLogTrace, "current_sensitivity %f, prev_sensitivity %f",
                  static_cast<double>(aec->current_sensitivity), static_cast<double>(prev_sensitivity));
  const int32_t moved = aec_update_exp_idx(aec, prev_sensitivity, aec->current_sensitivity, aec->exp_index);
  // A move of one index is dropped, which keeps small rounding differences from shifting it: from
  // 200, a result of 201 is ignored and 202 is adopted. The 64-bit difference cannot overflow.
  if (std::abs(static_cast<int64_t>(moved) - aec->exp_index) >= 2) aec->exp_index = moved;
  aec->exp_time = aec_get_exposure_time(aec, aec->line_count);
  // The snapshot exposure that goes with this preview exposure.
  aec_process_snapshot(aec, aec->gain, aec->line_count, AEC_PROC_FLASH_NONE);
}

void aec_process_determine_exposure_table_for_fast_aec(_aec_internal_control* aec) {
  // A count of 0 leaves exp_tbl_val at 0, and the exposure update then logs an error and returns.
  const uint32_t n = std::min<uint32_t>(aec->fast_aec_num_entries, kAecExpTableEntries);
  if (aec->exp_table == nullptr) return;
  aec_set_init_exp_tbl(aec->exp_table, aec->tuning_exp_tbl.entries, n);
  aec->exp_tbl_size = static_cast<uint16_t>(n);
  aec->exp_tbl_val = n;
}
