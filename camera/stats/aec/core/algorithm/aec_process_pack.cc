// Output packing: the per-frame output record filled from the core's state, with the values derived
// here (the reported luma under video HDR, DRC-scaled lumas, the HDR pair, the pre-flash exposure, APEX
// and ISO, the luma deviation and the table-limit flag), and the exposure index handed to white balance.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "camera/common/float_to_integer.h"
#include "camera/stats/aec/core/aec_log.h"
#include "camera/stats/aec/core/algorithm/aec_led_calibration.h"
#include "camera/stats/aec/core/algorithm/aec_get.h"
#include "camera/stats/aec/core/algorithm/aec_process.h"

// Fills the output record from the core state in a fixed order, since later steps read or replace
// what earlier ones wrote. The exposure index for white balance is computed separately and only
// copied during packing, so it has to be computed first to be current. Gains pass through three
// stages: forced or core values, then the HDR or DRC choice, then a floor of 1 on the DRC values.
// Packing also changes the core: it advances the video HDR counter, may clear luma_settled,
// consumes one-shot flags, raises a cur_luma below 1 and updates the warm-start store, so a second
// call for the same frame is not neutral.
#define AEC_PROCESS_LOG(mask, format, ...) AEC_CORE_LOG("aec_process", (mask), format, ##__VA_ARGS__)

using camera_common::float_to_integer;

namespace {

// The core's snapshot exposure record in the output's form.
aec_snapshot_output_t CoreSnapshot(const _aec_internal_control* aec) {
  // The copy below takes the leading bytes of the core record, so both types must begin with the
  // same fields in the same layout. The assertion checks the size only; a field added or moved in
  // one type has to be matched in the other.
  static_assert(sizeof(aec->snap) >= sizeof(aec_snapshot_output_t), "the snapshot record holds the output's part");
  aec_snapshot_output_t snap;
  std::memcpy(&snap, &aec->snap, sizeof(snap));
  return snap;
}

// A DRC set: four ratios, the ratio gain and the total gain.
struct DrcSet {
  // Filled by position in PreviewDrcSet, so the order of these members matters.
  float ratios[4];
  float ratio_gain;
  float gain;
};

// The preview DRC set: the ADRC gains of the exposure in force (all -1 with ADRC off, reported as 1).
DrcSet PreviewDrcSet(const _aec_internal_control* aec) {
  const aec_adrc_gain_params_t& p = aec->hist_ctrl.adrc_gain_params;
  DrcSet set{{p.drc_ratios[0], p.drc_ratios[1], p.drc_ratios[2], p.drc_ratios[3]}, p.drc_ratio_gain, p.drc_gain};
  return set;
}

// Turns the -1 of an inactive DRC into a neutral factor of 1. With 1.0f as the first argument,
// std::max also returns 1 for a NaN.
float AtLeastOne(float v) { return std::max(1.0f, v); }

// Carries a float's bit pattern in an integer slot without converting its value: 1.0f becomes
// 0x3F800000, not 1. A reader has to copy the bits back into a float.
uint32_t ForcedBits(float v) {
  uint32_t bits;
  std::memcpy(&bits, &v, sizeof(bits));
  return bits;
}

}  // namespace

void aec_process_calc_exp_index_for_awb(_aec_internal_control* aec) {
  // The floor of 5 on all three lumas keeps the divisions below away from zero and stops very dark
  // values from producing huge ratios.
  const float c = std::max(5.0f, aec->cur_luma);
  const float a = std::max(5.0f, aec->avg_luma);
  const float t = std::max(5.0f, aec->luma_ctrl.comp_target);
  // Expresses the luma error as a ratio and then as index steps. With cur_luma 50, avg_luma 25 and
  // both targets 50, r is 2 and log10(r) about 0.301; a conv_index_gain of 100 makes that about 30
  // steps, so index 200 becomes about 230 before the offset.
  const float r = c / a * aec->luma_target_default / t;
  // A default target of 0 gives r = 0: no index steps rather than log10(0).
  const int32_t steps = r > 0.0f ? float_to_integer<int32_t>(std::log10(r) * aec->conv_index_gain) : 0;
  const float offset = aec->ev_comp_offset_enable != 0 ? aec->ev_comp_offset : 0.0f;
  // Added in 64 bits, so a large step count cannot overflow the sum.
  const int64_t index = static_cast<int64_t>(aec->exp_index) + steps;
  int64_t v = float_to_integer<int32_t>(static_cast<double>(index) + static_cast<double>(offset) + 0.5);
  const int64_t last = static_cast<int64_t>(aec->exp_tbl_val) - 1;
  // Limits the result to 0 up to exp_tbl_val - 1. The inner max covers an exp_tbl_val of 0, where
  // last is -1 and the index becomes 0.
  v = std::max<int64_t>(0, std::min(v, std::max<int64_t>(0, last)));
  aec->exp_index_for_awb = static_cast<uint32_t>(v);
  AEC_PROCESS_LOG(kAecLogTrace, "average luma %f, cur_luma %f, exp_index %dindex_comp_offset %f, exp_index_for_awb %d",
                  static_cast<double>(aec->avg_luma), static_cast<double>(aec->cur_luma),
                  static_cast<int>(aec->exp_index), static_cast<double>(offset),
                  static_cast<int>(aec->exp_index_for_awb));
}

// Reads line_count, sensor_gain and exposure_time back from the output, so those must be packed
// before the call. The caller runs it ahead of the HDR step, which may replace line count and
// gain; the tool's copy keeps the earlier values.
void aec_process_pack_eztune_output(_aec_internal_control* aec, aec_core_output_type* output) {
  aec_eztune_output_t& ez = output->eztune;
  const aec_ez_t& in = aec->ez;
  ez.test_enable = in.test_enable;
  ez.test_roi = in.test_roi;
  ez.test_motion = in.test_motion;
  // Each slot pairs an enable flag with 32 raw bits; gains and times go through ForcedBits, line
  // counts are stored as integers. The slot order differs between the groups: exposure, lines,
  // gain for preview, but lines, gain, exposure for the snapshot.
  ez.forced[0] = {in.force_exp_enable, ForcedBits(in.force_exp_value)};
  ez.forced[1] = {in.force_linecount_enable, in.force_linecount_value};
  ez.forced[2] = {in.force_gain_enable, ForcedBits(in.force_gain_value)};
  ez.forced[3] = {in.force_snap_linecount_enable, in.force_snap_linecount_value};
  ez.forced[4] = {in.force_snap_gain_enable, ForcedBits(in.force_snap_gain_value)};
  ez.forced[5] = {in.force_snap_exp_enable, ForcedBits(in.force_snap_exp_value)};
  ez.eztune_running = in.tune_running;
  ez.aec_enabled = aec->aec_disabled == 0 ? 1 : 0;
  ez.cur_luma_int = float_to_integer<uint32_t>(aec->cur_luma);
  ez.locked = static_cast<uint32_t>(aec_process_is_locked(aec));
  ez.exp_index = static_cast<uint32_t>(aec->exp_index);
  ez.lux_idx_int = float_to_integer<int32_t>(aec->lux_idx);
  ez.line_count = output->line_count;
  // The total gain is packed only later in the frame; the tool gets it by the same rule.
  ez.real_gain = output->sensor_gain * AtLeastOne(aec->drc_gain);
  ez.exposure_time = output->exposure_time;
  // Taken from the core because output->snap is not filled yet when pack_output makes this call.
  // The gain is therefore the one the core recorded, before the snapshot DRC gain is multiplied
  // in.
  const aec_snapshot_output_t snap = CoreSnapshot(aec);
  ez.snap_line_count = snap.snap_line_count;
  ez.snap_sensor_gain = snap.snap_sensor_gain;
  ez.snap_exposure_time = snap.snap_exposure_time;
  ez.antibanding_on = aec->antibanding != 0 ? 1 : 0;
  ez.avg_luma_int = float_to_integer<uint32_t>(aec->avg_luma);
  ez.bright_sat_regions = static_cast<uint32_t>(aec->bright_sat_regions);
  ez.extreme_color[0] = aec->extreme_color.asd_green_count;
  ez.extreme_color[1] = aec->extreme_color.asd_blue_count;
  ez.extreme_color[2] = aec->extreme_color.num_subsmpl_rgn;
  ez.target_luma_int = float_to_integer<uint32_t>(aec->luma_ctrl.comp_target);
  ez.led.off_exp_index = aec->flash.off_exp_index;
  ez.led.luma_off_int = camera_common::float_to_integer<int32_t>(aec->flash.luma_off);
  // The core's index is signed; a negative value is reported as 0 instead of wrapping to a huge
  // unsigned number.
  ez.led.on_exp_index = static_cast<uint32_t>(std::max<int32_t>(aec->flash.on_exp_index, 0));
  ez.led.luma_on_int = camera_common::float_to_integer<int32_t>(aec->flash.luma_on);
  ez.led.flash_sensitivity_off = aec->flash.sens_off;
  ez.led.flash_sensitivity_low = aec->flash.sens_low;
  ez.led.flash_sensitivity_high = aec->flash.sens_high;
  ez.led.hist_flat_severity = aec->hist_flat_severity;
  ez.led.peak_severity = aec->peak_severity;
  ez.led.hist_flat_bright = aec->hist_flat_bright;
  ez.led.hist_flat_dark = aec->hist_flat_dark;
  ez.led.zero = 0;
  ez.led.asd_word4 = aec->asd.word4;
  ez.led.asd_word2 = aec->asd.word2;
  ez.led.touch_prev_luma_int = camera_common::float_to_integer<uint32_t>(aec->touch_prev_luma);
  ez.led.pixel_clock = aec->sensor.pixel_clock;
  ez.led.line_length = aec->sensor.pixel_clock_per_line;
}

// Derives ISO and the APEX values from the core's exposure, not from the output's line count and
// gain, so replacements made during packing do not enter here. In op_mode 3 the snapshot record
// supplies time and gain; otherwise the current line count and gain do.
void aec_process_pack_exif_info(_aec_internal_control* aec, aec_core_output_type* output) {
  float t = 0.0f;
  float g = 0.0f;
  if (aec->op_mode == 3) {
    const aec_snapshot_output_t snap = CoreSnapshot(aec);
    t = snap.snap_exposure_time;
    g = snap.snap_gain;
  } else {
    t = aec_get_exposure_time(aec, aec->line_count);
    g = aec->gain;
  }
  // The DRC gain counts as sensitivity, but a value below 1 does not lower the reported ISO.
  const float d = AtLeastOne(aec->drc_gain);
  // The sensor information carries no lens aperture: Av 0 (f/1.0).
  const float av = 0.0f;
  // An exposure time, gain or target that is not positive (no sensor set-up or tuning yet) gives a 0
  // term instead of an infinite logarithm.
  const float tv = t > 0.0f ? std::log2(1.0f / t) : 0.0f;
  // With g = 2, d = 1 and iso100_gain = 1, s is 60 and Sv about 5.91. An iso100_gain of 0 makes s
  // infinite or NaN, and the test on the next line turns either into Sv 0.
  const double s = 0.3 * static_cast<double>(g) * static_cast<double>(d) * 100.0 / static_cast<double>(aec->iso100_gain);
  const float sv = s > 0.0 && std::isfinite(s) ? static_cast<float>(std::log2(s)) : 0.0f;
  const uint32_t iso = aec_process_real_gain_to_iso(aec, g * d);
  // The output field has 16 bits, so a larger ISO is held at 65535 rather than wrapping to a small
  // number.
  output->iso = static_cast<uint16_t>(std::min<uint32_t>(iso, UINT16_MAX));
  // Keeps the logarithm below finite. The floor is written to the core state, so later readers of
  // aec->cur_luma see at least 1 as well.
  if (aec->cur_luma < 1.0f) aec->cur_luma = 1.0f;
  const float def_target = static_cast<float>(float_to_integer<uint32_t>(aec->luma_target_default));
  // The last term shifts brightness by how far the frame is from the default target. A time of
  // 1/64 s gives Tv 6; with Sv 5.91 and a luma of twice the target, Bv is 6 - 5.91 + 1, about
  // 1.09.
  const float bv = av + tv - sv + (def_target > 0.0f ? std::log2(aec->cur_luma / def_target) : 0.0f);
  output->apex[0] = bv;
  output->apex[1] = av;
  output->apex[2] = sv;
  output->apex[3] = tv;
  AEC_PROCESS_LOG(kAecLogTrace, "Apex values - Bv: %f Av: %f Sv: %f Tv: %f", static_cast<double>(bv),
                  static_cast<double>(av), static_cast<double>(sv), static_cast<double>(tv));
}

// Starts by zeroing the record, so a field that a branch below skips is reported as 0 and not as a
// value from an earlier frame. The numbered steps are not interchangeable: several read output
// fields set further up.
void aec_process_pack_output(_aec_internal_control* aec, aec_core_output_type* output) {
  // 1.
  std::memset(output, 0, sizeof(*output));
  // Asked once here, and used for the luma scaling in step 22 and again in the final log.
  const uint32_t adrc = aec_process_is_adrc_enabled(aec);

  // 2. Reported luma and AF extremes.
  const uint32_t af_extremes = static_cast<uint32_t>(aec->af_luma_max_min);
  if (aec->video_hdr != 0) {
    // Counts settled frames in a row; one unsettled frame starts it again at 0. The first 40
    // report a cur_luma and af_luma_extremes of 0, and the 41st is the first with real values.
    // While startup convergence is active, the target stands in for the measured luma.
    aec->video_hdr_settled_cnt = aec->luma_settled == 1 ? aec->video_hdr_settled_cnt + 1 : 0;
    if (aec->video_hdr_settled_cnt > 40) {
      output->cur_luma = aec->cur_luma;
      output->af_luma_extremes = af_extremes;
      if (aec->startup_conv_active != 0) {
        output->cur_luma = aec->luma_ctrl.comp_target;
        output->af_luma_extremes = 34566;
      }
    }
  } else {
    output->cur_luma = aec->cur_luma;
    output->af_luma_extremes = af_extremes;
  }

  // 3.
  output->luma_for_af = float_to_integer<uint32_t>(aec->luma_for_af);
  output->luma_settled_cnt = aec->luma_settled_cnt;
  output->avg_luma = float_to_integer<uint32_t>(aec->avg_luma);
  output->exp_index_saved = static_cast<uint32_t>(aec->exp_index_saved);
  output->eztune.eztune_running = aec->ez.tune_running;

  // 4.
  output->exposure_time = aec->ez.force_exp_enable != 0 ? aec->ez.force_exp_value : aec->exp_time;
  output->lock_af = static_cast<uint8_t>(aec->lock.af);
  output->exp_index = static_cast<uint32_t>(aec->exp_index);
  output->exp_index_for_awb = aec->exp_index_for_awb;
  output->external_flash_mode = aec->external_flash_mode;
  AEC_PROCESS_LOG(kAecLogTrace, "output->exp_index_for_awb = %d, output->external_flash_mode=%d",
                  static_cast<int>(output->exp_index_for_awb), static_cast<int>(output->external_flash_mode));

  // 5.
  output->lux_idx = aec->lux_idx;
  output->region_luma_valid = aec->region_luma_valid;
  // The count is either 256 or 0 and does not follow stats.num_regions. The lumas below are copied
  // in both cases, so a reader has to check region_luma_valid or this count before using them.
  output->num_regions = aec->region_luma_valid != 0 ? 256 : 0;
  output->frame_id = aec->stats.frame_id;
  for (int i = 0; i < 256; ++i) output->region_luma[i] = float_to_integer<uint32_t>(aec->hybrid_stats[i]);
  output->fps_variable = aec->variable_fps;
  output->metering_mode = static_cast<uint32_t>(aec->metering_mode);
  output->iso_mode = aec->iso_mode;

  // 6.
  output->preview_fps = float_to_integer<int32_t>(aec_get_preview_fps(aec) * 256.0f);

  // 7.
  if (aec->flash.est_valid == 0 && aec->flash.led_state != 0) aec->luma_settled = 0;
  output->settled = aec->luma_settled;

  // 8.
  output->target_luma = aec->luma_ctrl.comp_target;

  // 9.
  if (aec->ez.force_exp_enable != 0) {
    // A forced time outranks a forced line count. A negative result of the conversion is raised to
    // 0 before the cast, which would otherwise turn it into a huge count.
    output->line_count =
        static_cast<uint32_t>(std::max(0, aec_get_exp_time_to_line_cnt(aec, aec->ez.force_exp_value)));
  } else if (aec->ez.force_linecount_enable != 0) {
    output->line_count = aec->ez.force_linecount_value;
  } else {
    output->line_count = aec->line_count;
  }
  output->sensor_gain = aec->ez.force_gain_enable != 0 ? aec->ez.force_gain_value : aec->gain;
  output->current_sensitivity = aec->current_sensitivity;

  // 10.
  if (aec->ez.tune_running == 1) aec_process_pack_eztune_output(aec, output);

  // 11.
  output->exp_tbl_val = aec->exp_tbl_val;
  output->max_line_count = aec->exp_tbl_max_line_count;
  output->adjust_luma = static_cast<float>(aec->frame_luma_int);
  output->lines_per_frame = aec->sensor.preview_lines_per_frame;

  // 12. The pre-flash exposure: the LED-off exposure of an estimation, else this frame's.
  if (aec->flash.est_valid != 0 || aec->flash.led_state == 1) {
    output->preflash_sensor_gain = aec->flash.off_gain;
    output->preflash_real_gain = aec->flash.off_gain;
    output->preflash_line_count = aec->flash.off_line_count;
    output->preflash_lux_idx = static_cast<float>(aec->flash.off_exp_index);
    // With the ADRC feature on, the total gain includes the DRC gain that belonged to the LED-off
    // exposure: an off_gain of 4 with a DRC gain of 1.5 gives 6. The sensor gain stays at 4.
    if (aec->adrc_feature_enable != 0) {
      output->preflash_real_gain = aec->flash.off_gain * AtLeastOne(aec->flash.off_drc.drc_gain);
    }
  } else {
    // Copies the output's values as they stand after forcing but before the HDR step. With
    // in-sensor HDR the pre-flash figures therefore do not come from the long exposure.
    output->preflash_sensor_gain = output->sensor_gain;
    output->preflash_real_gain = output->sensor_gain;
    output->preflash_line_count = output->line_count;
    output->preflash_lux_idx = output->lux_idx;
    if (aec->adrc_feature_enable != 0) output->preflash_real_gain = output->sensor_gain * AtLeastOne(aec->drc_gain);
  }

  // 13.
  aec_get_dual_led_info(aec, &output->dual_led);

  // 14. One-shot flags.
  output->prep_snapshot_notify = aec->flash.prep_notify != 0 ? 1 : 0;
  // Cleared once copied, so a request is reported in one output record only. prep_no_led is
  // consumed the same way, but only when it equals 1.
  aec->flash.prep_notify = 0;
  if (aec->flash.prep_no_led == 1) {
    output->prep_snapshot_done = 1;
    aec->flash.prep_no_led = 0;
  }

  // 15.
  output->led_state = aec->flash.led_state;
  output->led_est_state = aec->flash.est_valid;
  output->hdr_indoor_detected = aec->hdr_indoor_detected;
  output->extreme_color_info[0] = aec->extreme_color.asd_green_count;
  output->extreme_color_info[1] = aec->extreme_color.asd_blue_count;
  output->extreme_color_info[2] = aec->extreme_color.num_subsmpl_rgn;
  // The record has ten face slots, so a larger count is cut to 10. The loop copies all ten
  // whatever the count is; entries from face_count upwards are not valid faces.
  const uint32_t faces = std::min<uint32_t>(aec->fd_roi.roi_count, 10);
  output->face_count = static_cast<uint8_t>(faces);
  for (uint32_t i = 0; i < 10; ++i) {
    const aec_fd_face_t& f = aec->fd_roi.faces[i];
    // The first subscript selects the component (x, y, width, height) and the second the face.
    output->face_roi[0][i] = f.x;
    output->face_roi[1][i] = f.y;
    output->face_roi[2][i] = f.dx;
    output->face_roi[3][i] = f.dy;
  }
  output->face_frame_dim[0] = static_cast<float>(aec->fd_roi.frame_width);
  output->face_frame_dim[1] = static_cast<float>(aec->fd_roi.frame_height);
  output->flash_needed = aec->flash.flash_needed;
  output->flash_sensitivity_off = aec->flash.sens_off;
  output->flash_sensitivity_low = aec->flash.sens_low;
  output->flash_sensitivity_high = aec->flash.sens_high;
  output->lines_per_10ms = aec->lines_per_10ms;
  output->antibanding = aec->antibanding;
  // A first copy with the core's gain. Step 19 may still replace its DRC values and gains, and
  // step 20 applies the floor of 1.
  output->snap = CoreSnapshot(aec);
  output->led_needed = aec->flash.snapshot_led_needed;
  output->antibanding_copy = aec->antibanding;
  output->touch_ev_status = aec->touch_ev.result;
  output->led_fd_use_delay = aec->led_fd_use_delay;
  output->alls_status = aec->lls.alls_status;
  output->ir_active = aec->ir_active;
  output->ir_intensity = aec->ir_intensity;

  // 16.
  output->manual_conv_speed = aec->conv_speed_override == 1 ? aec->conv_speed_override_val : 0.0f;

  // 17.
  if (output->snap.flash_used != 0) {
    AEC_PROCESS_LOG(kAecLogTrace, "HAL3: snap_lux_idx=%f, snap_gain=%f, snap_lc=%d",
                    static_cast<double>(output->snap.snap_lux_idx), static_cast<double>(output->snap.snap_gain),
                    static_cast<int>(output->snap.snap_line_count));
  }

  // 18.
  output->sensor_hdr_enable = aec->sensor_hdr_enable;
  if (aec->svhdr_ctrl.svhdr_enable != 0) {
    // Receives the line count and gain after any forcing, and runs before step 19 can switch them
    // to the long exposure.
    aec_process_calc_stagerred_video_hdr_output(aec, output, output->line_count, output->sensor_gain);
  }

  // 19. In-sensor HDR: the long exposure is reported; otherwise the preview and snapshot DRC sets.
  aec_snapshot_output_t& snap = output->snap;
  if (aec->sensor_hdr_enable != 0) {
    // The core's ordinary gain and line count are the short exposure in this mode; the long one
    // has its own record. Forced values from step 9 are used for neither, and the assignments
    // below replace them in the output.
    output->hdr_short_gain = aec->gain;
    output->hdr_short_line_count = aec->line_count;
    output->hdr_long_gain = aec->hdr_long_exp.gain;
    output->hdr_long_line_count = aec->hdr_long_exp.line_count;
    output->sensor_gain = output->hdr_long_gain;
    output->real_gain = output->hdr_long_gain;
    output->line_count = output->hdr_long_line_count;
    // -1 marks DRC as not applied; step 20 turns these into 1 for the reader.
    for (float& r : output->drc_ratios) r = -1.0f;
    output->drc_ratio_gain = -1.0f;
    output->drc_gain = -1.0f;
    const int bits = static_cast<int>(aec->stats.bg.bit_depth) - 10;
    // Two to the power of the bits above 10: a depth of 12 gives 4, 10 gives 1 and 8 gives 0.25.
    output->stats_gain_scale = std::ldexp(1.0f, bits);
    // A short exposure of no lines or no gain leaves the ratios 0 (no division by zero).
    output->hdr_line_ratio = output->hdr_short_line_count != 0 ? static_cast<float>(output->hdr_long_line_count) /
                                                                     static_cast<float>(output->hdr_short_line_count)
                                                               : 0.0f;
    // Long over short in lines times gain. With 2000 lines at gain 2 against 500 lines at gain 1,
    // the line ratio is 4 and the exposure ratio 8.
    output->hdr_exposure_ratio = output->hdr_short_gain > 0.0f
                                     ? output->hdr_line_ratio * output->hdr_long_gain / output->hdr_short_gain
                                     : 0.0f;
    AEC_PROCESS_LOG(kAecLogTrace, "HDR: long_exp=(%f, %d), short_exp=(%f, %d), ratios=(%f, %f)",
                    static_cast<double>(output->hdr_long_gain), static_cast<int>(output->hdr_long_line_count),
                    static_cast<double>(output->hdr_short_gain), static_cast<int>(output->hdr_short_line_count),
                    static_cast<double>(output->hdr_exposure_ratio), static_cast<double>(output->hdr_line_ratio));
    output->hdr_preflash_gain_a = output->preflash_real_gain;
    output->hdr_preflash_gain_b = output->preflash_real_gain;
    output->hdr_preflash_line_count_a = output->preflash_line_count;
    output->hdr_preflash_line_count_b = output->preflash_line_count;
  } else {
    const DrcSet preview = PreviewDrcSet(aec);
    std::copy(preview.ratios, preview.ratios + 4, output->drc_ratios);
    output->drc_ratio_gain = preview.ratio_gain;
    output->drc_gain = preview.gain;
    // The DRC gain may still be -1 at this point, so the floor is needed here already; without it
    // the total gain would turn negative.
    output->real_gain = output->sensor_gain * AtLeastOne(output->drc_gain);
    output->stats_gain_scale = AtLeastOne(aec->drc_gain);
    // With a valid flash estimate the snapshot is taken under the LED, so it gets the DRC set of
    // the LED-on exposure. Without one it shares the preview's set.
    if (aec->flash.est_valid == 1) {
      const aec_adrc_gain_params_t& on = aec->flash.on_drc;
      std::copy(on.drc_ratios, on.drc_ratios + 4, snap.snap_drc_ratios);
      snap.snap_drc_ratio_gain = on.drc_ratio_gain;
      snap.snap_drc_gain = on.drc_gain;
    } else {
      std::copy(preview.ratios, preview.ratios + 4, snap.snap_drc_ratios);
      snap.snap_drc_ratio_gain = preview.ratio_gain;
      snap.snap_drc_gain = preview.gain;
    }
    // Keeps the sensor part before snap_gain is overwritten with the total. The DRC gain chosen
    // just above must already be in place: a snap_gain of 2 with DRC 1.5 leaves snap_sensor_gain 2
    // and snap_gain 3.
    const float snap_gain = snap.snap_gain;
    snap.snap_sensor_gain = snap_gain;
    snap.snap_gain = snap_gain * AtLeastOne(snap.snap_drc_gain);
  }

  // 20.
  output->drc_gain = AtLeastOne(output->drc_gain);
  // Runs for both branches of step 19, so readers get factors of at least 1 whether DRC was on,
  // off or replaced by HDR.
  output->drc_ratio_gain = AtLeastOne(output->drc_ratio_gain);
  for (float& r : output->drc_ratios) r = AtLeastOne(r);
  snap.snap_drc_gain = AtLeastOne(snap.snap_drc_gain);
  snap.snap_drc_ratio_gain = AtLeastOne(snap.snap_drc_ratio_gain);
  for (float& r : snap.snap_drc_ratios) r = AtLeastOne(r);

  // 21.
  aec_led_cal_pack_output(aec, &output->led_cal);

  // 22. Adaptive DRC: lumas as the DRC gain brightens them.
  if (adrc != 0) {
    // The DRC gain is taken as it is (a gain below 1 darkens), but one that is not positive (none
    // computed yet) would blank every reported luma: it scales by 1.
    const float g = aec->drc_gain > 0.0f ? aec->drc_gain : 1.0f;
    for (uint32_t& l : output->region_luma) {
      // Adds half before converting and stops at 255. With g = 1.5, a luma of 100 becomes 150,
      // while 200 would be 300 and is held at 255.
      l = std::min<uint32_t>(255, float_to_integer<uint32_t>(static_cast<float>(l) * g + 0.5f));
    }
    // Current and target luma are scaled alike, so the percentage in step 24 changes only through
    // the 255 limit. Lumas of 100 and 80 differ by 25 percent; a gain of 2 gives 200 and 160,
    // still 25, but a gain of 3 gives 255 and 240, about 6.
    output->cur_luma = std::min(255.0f, output->cur_luma * g);
    output->adjust_luma = std::min(255.0f, output->adjust_luma * g);
    output->target_luma = std::min(255.0f, output->target_luma * g);
    // The floor of 1 is applied last, so a maximum below 1 still yields 1.
    output->dark_boost_ratio = std::max(1.0f, std::min(aec->dark_boost_ratio, aec->max_dark_boost_ratio));
  } else {
    output->dark_boost_ratio = 1.0f;
  }

  // 23.
  const float flash_sen =
      output->flash_sensitivity_high != 0.0f ? output->flash_sensitivity_off / output->flash_sensitivity_high : 0.0f;

  // 24. A zero target saturates: 100 above 0, 0 when both are 0.
  output->luma_deviation_pct = std::min<uint32_t>(
      100, float_to_integer<uint32_t>(std::fabs(output->cur_luma - output->target_luma) / output->target_luma * 100.0f));

  // 25.
  output->exp_index_at_limit =
      aec->exp_index <= 0 || aec->exp_index >= static_cast<int32_t>(aec->exp_tbl_size) - 1 ? 1 : 0;

  // 26. Warm-start store for the next launch.
  if (aec->warm_start != nullptr && aec->flash.led_state == 0 && aec->flash.est_valid == 0 &&
      aec->manual_exp_time_mode == 0) {
    // warm_start must point to an aec_warm_start_store_t, since the cast checks nothing. The
    // condition above keeps exposures taken with the LED, during a flash estimate or under manual
    // exposure time out of the store, as they would be a poor starting point for an ordinary
    // launch.
    auto* store = static_cast<aec_warm_start_store_t*>(aec->warm_start);
    store->exp_index = static_cast<uint32_t>(aec->exp_index);
    store->sensitivity = aec->current_sensitivity;
    // Marks that the store now holds a real exposure; later frames leave the flag alone.
    if (store->first_launch != 0) store->first_launch = 0;
  }

  // 27.
  aec_process_pack_exif_info(aec, output);

  // 28.
  const int fps = output->preview_fps / 256;
  // Logged after the EXIF step because that step fills output->iso. The lumas shown are the ones
  // already scaled by DRC.
  AEC_PROCESS_LOG(kAecLogTrace,
                  "AEC_CORE_DEBUG: frame_id=%d target_luma=%f, cur_luma=%f, exp_index=%d, linecount=%d, "
                  "sensor_gain=%f, real_gain=%f aec_settled=%d, conv_speed=%f, iso=%d fps=%d",
                  static_cast<int>(output->frame_id), static_cast<double>(output->target_luma),
                  static_cast<double>(output->cur_luma), static_cast<int>(output->exp_index),
                  static_cast<int>(output->line_count), static_cast<double>(output->sensor_gain),
                  static_cast<double>(output->real_gain), static_cast<int>(output->settled),
                  static_cast<double>(aec->conv_speed), static_cast<int>(output->iso), fps);
  AEC_PROCESS_LOG(kAecLogTrace,
                  "AEC_CORE_OUTPUT: StatsFrameId=%d, EI=%d, TL=%f, CL=%f, SG=%f, RG(with DRCG)=%f, LC=%d, ET=%f, "
                  "lux=%f, settled=%d, FPS=%f, iso=%d, led_state=%d, lock=%d, Snap: G=%f, LC=%d, lux=%f, Flash=%d, "
                  "flashSen=%f, Offset: EC=%f,  Hist=%f, DRCG=%f",
                  static_cast<int>(output->frame_id), static_cast<int>(output->exp_index),
                  static_cast<double>(output->target_luma), static_cast<double>(output->cur_luma),
                  static_cast<double>(output->sensor_gain), static_cast<double>(output->real_gain),
                  static_cast<int>(output->line_count), static_cast<double>(output->exposure_time),
                  static_cast<double>(output->lux_idx), static_cast<int>(output->settled),
                  static_cast<double>(output->preview_fps) / 256.0, static_cast<int>(output->iso),
                  static_cast<int>(output->led_state), static_cast<int>(aec->lock.user),
                  static_cast<double>(snap.snap_gain), static_cast<int>(snap.snap_line_count),
                  static_cast<double>(snap.snap_lux_idx), static_cast<int>(snap.flash_used),
                  static_cast<double>(flash_sen), static_cast<double>(aec->ev_comp_offset),
                  static_cast<double>(aec->hist_ctrl.hist_offset), static_cast<double>(output->drc_gain));
  // The two variants follow step 19: HDR logs both exposures and their ratios, the other one the
  // preview and snapshot gains with their DRC sets after the floor of 1.
  if (aec->sensor_hdr_enable != 0) {
    AEC_PROCESS_LOG(kAecLogTrace,
                    "AEC_CORE_OUTPUT: HDR: StatsFrameId=%d long_exp=(%f, %d),  short_exp=(%f, %d), ratios=(%f, %f) "
                    "target_luma=%f, cur_luma=%f, exp_index=%d, linecount=%d, sensor_gain=%f, real_gain=%f "
                    "aec_settled=%d, iso=%d fps=%d",
                    static_cast<int>(output->frame_id), static_cast<double>(output->hdr_long_gain),
                    static_cast<int>(output->hdr_long_line_count), static_cast<double>(output->hdr_short_gain),
                    static_cast<int>(output->hdr_short_line_count), static_cast<double>(output->hdr_exposure_ratio),
                    static_cast<double>(output->hdr_line_ratio), static_cast<double>(output->target_luma),
                    static_cast<double>(output->cur_luma), static_cast<int>(output->exp_index),
                    static_cast<int>(output->line_count), static_cast<double>(output->sensor_gain),
                    static_cast<double>(output->real_gain), static_cast<int>(output->settled),
                    static_cast<int>(output->iso), fps);
  } else {
    AEC_PROCESS_LOG(kAecLogTrace,
                    "AEC_CORE_OUTPUT: ADRC:%d: StatsFrameId=%d PreviewGains: SG:RG:LC=(%f:%f:%d), drc=(%f, %f), "
                    "drc_ratios=(%f,%f,%f,%f) SnapshotGains: SG:RG:LC=(%f:%f:%d), DRC_Gains=(%f, %f), "
                    "DRC_Ratios=(%f,%f,%f,%f)",
                    static_cast<int>(adrc), static_cast<int>(output->frame_id),
                    static_cast<double>(output->sensor_gain), static_cast<double>(output->real_gain),
                    static_cast<int>(output->line_count), static_cast<double>(output->drc_gain),
                    static_cast<double>(output->drc_ratio_gain), static_cast<double>(output->drc_ratios[0]),
                    static_cast<double>(output->drc_ratios[1]), static_cast<double>(output->drc_ratios[2]),
                    static_cast<double>(output->drc_ratios[3]), static_cast<double>(snap.snap_sensor_gain),
                    static_cast<double>(snap.snap_gain), static_cast<int>(snap.snap_line_count),
                    static_cast<double>(snap.snap_drc_gain), static_cast<double>(snap.snap_drc_ratio_gain),
                    static_cast<double>(snap.snap_drc_ratios[0]), static_cast<double>(snap.snap_drc_ratios[1]),
                    static_cast<double>(snap.snap_drc_ratios[2]), static_cast<double>(snap.snap_drc_ratios[3]));
  }
  AEC_PROCESS_LOG(kAecLogTrace, "face_weight=%f, face_luma=%f, touch_luma=%f", static_cast<double>(aec->face_weight),
                  static_cast<double>(aec->fd_ctrl.face_luma), static_cast<double>(aec->touch_luma));
}
