// Initialisation of the exposure core: the defaults of a new core, the tuning copy, its
// distribution into the algorithm groups, the start exposure and the dual-camera role switch.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "camera/common/float_to_integer.h"
#include "camera/stats/aec/core/aec_log.h"
#include "camera/stats/aec/core/algorithm/aec_led_calibration.h"
#include "camera/stats/aec/core/algorithm/aec_set.h"
#include "camera/stats/aec/core/algorithm/aec_process.h"
#include "camera/stats/aec/core/algorithm/aec_set_tuning.h"
#include "camera/stats/aec/core/algorithm/aec_utils.h"
#include "platform/properties/properties.h"

// Sets an exposure core up in stages that communicate through the one _aec_internal_control block.
// aec_set_copy_chromatix_sensor first brings the tuning into that block;
// aec_set_init_chromatix_sensor then works from that copy, so the copy has to come first. Its
// parse step bounds the table counts, hands each group to its parser and leaves the exposure table
// ready to be expanded. A start index is then chosen from the tuning, the warm-start store or the
// running exposure, and TakeEntry turns it into gain and line count. A role switch skips the
// parsing and goes straight to TakeEntry with the other camera's index.
#define AEC_SET_LOG(mask, format, ...) AEC_CORE_LOG("aec_set", mask, format, ##__VA_ARGS__)

using camera_common::float_to_integer;

namespace {

// A property read with no default: unset reads as an empty string, so 0.
std::string Property(const char* name) {
  // property_get writes up to PROPERTY_VALUE_MAX bytes including the terminator, so the buffer
  // must have that size. The return copies the text into a string, which is why a local buffer is
  // enough.
  char value[PROPERTY_VALUE_MAX] = {};
  property_get(name, value, "");
  return value;
}

// The gain is fixed point with eight fractional bits: 256 is 1.0 and 384 is 1.5.
float EntryGain(const aec_exposure_entry_t& e) { return static_cast<float>(e.gain_q8) / 256.0f; }

// The tuning's counts checked against what they index (the core stays usable with a bad blob).
void CheckTable(exposure_table_adapter* t) {
  // The clamp is done in place, so later readers of the tuning copy see the bounded count. An
  // empty table becomes one entry, because num_entries - 1 is used as an index below and for the
  // last line count in aec_set_init_chromatix_sensor.
  if (t->num_entries == 0 || t->num_entries > kAecExpTableEntries) {
    AEC_SET_LOG(kAecLogError, "Aec_Error: exposure table entries %d outside 1..%d, clamped",
                static_cast<int>(t->num_entries), static_cast<int>(kAecExpTableEntries));
    t->num_entries = static_cast<uint16_t>(std::min<size_t>(std::max<size_t>(t->num_entries, 1), kAecExpTableEntries));
  }
  // Compared with the table's capacity, not with the entries in use, so an index above num_entries
  // but within the capacity is kept.
  if (t->ev_max_index > kAecExpTableEntries) {
    AEC_SET_LOG(kAecLogError, "Aec_Error: EV maximum index %d beyond the table, clamped", static_cast<int>(t->ev_max_index));
    t->ev_max_index = static_cast<uint16_t>(kAecExpTableEntries);
  }
  // Depends on num_entries having been bounded above. With 300 entries an index of 300 becomes
  // 299.
  if (t->fix_fps_index >= t->num_entries) {
    AEC_SET_LOG(kAecLogError, "Aec_Error: fixed frame-rate index %d beyond the table, clamped",
                static_cast<int>(t->fix_fps_index));
    t->fix_fps_index = static_cast<uint16_t>(t->num_entries - 1);
  }
}

// The span counts steps, so a range needs span + 1 entries and a span equal to the table size is
// already too long. From -2 to 2 at 6 steps per EV the span is 24, which takes 25 entries. The
// product is formed in 64 bits so that wide tuning values cannot overflow before the comparison.
void CheckEvRange(aec_ev_tuning_t* ev) {
  const int64_t span = (static_cast<int64_t>(ev->max_num) - ev->min_num) * ev->steps_per_ev;
  if (ev->steps_per_ev == 0 || ev->min_num > ev->max_num || span >= static_cast<int64_t>(kAecEvTableEntries)) {
    AEC_SET_LOG(kAecLogError, "Aec_Error: EV range (%d, %d) x %d beyond the %d-entry EV table, compensation disabled",
                static_cast<int>(ev->min_num), static_cast<int>(ev->max_num), static_cast<int>(ev->steps_per_ev),
                static_cast<int>(kAecEvTableEntries));
    // The range shrinks to the single point 0 with factor 1.0, which leaves exposure unchanged.
    // steps_per_ev becomes 1 and not 0, so it can still be divided by.
    ev->steps_per_ev = 1;
    ev->min_num = 0;
    ev->max_num = 0;
    ev->table[0] = 1.0f;
    ev->bracket_table[0] = 1.0f;
  }
}

// Exposure of the table entry at the index into the current and the saved exposures; the current
// one then snapped to the flicker period.
void TakeEntry(_aec_internal_control* aec) {
  // The index is used unchecked, so callers must have brought exp_index into the table before
  // calling. It is saved first, together with the values that belong to it.
  aec->exp_index_saved = aec->exp_index;
  const aec_exposure_entry_t& e = aec->exp_table[aec->exp_index];
  aec->line_count = e.line_count;
  aec->gain = EntryGain(e);
  // These copies, and the flash-off ones below, must be taken before the antibanding call: they
  // hold the plain table values, while gain and line_count are handed over by pointer to be
  // changed in place.
  aec->pre_drc_gain = aec->gain;
  aec->pre_drc_line_count = aec->line_count;
  aec->flash.off_gain = aec->gain;
  aec->flash.off_line_count = aec->line_count;
  aec->flash.off_exp_index = aec->exp_index;
  aec_process_apply_antibanding(aec, &aec->gain, &aec->line_count);
}

}  // namespace

// Only the listed groups and fields are reset; the rest of the control block keeps its contents,
// and the sensor description must already be filled in. It has to run before
// aec_set_init_chromatix_sensor, because it zeroes the touch, face and fast-convergence groups and
// would wipe the tuning that the parse puts there.
void aec_set_init_data(_aec_internal_control* aec) {
  std::memset(&aec->fast_conv, 0, sizeof(aec->fast_conv));
  std::memset(aec->ref_grid, 0, sizeof(aec->ref_grid));
  std::memset(&aec->touch_ev, 0, sizeof(aec->touch_ev));
  std::memset(&aec->fd_ctrl, 0, sizeof(aec->fd_ctrl));
  // Clears from skip_count to the end of the struct and leaves the members ahead of it alone. This
  // depends on the member order: a field added before skip_count keeps its value here, one added
  // after it is zeroed.
  std::memset(&aec->dfs.skip_count, 0, sizeof(aec->dfs) - offsetof(aec_dynamic_frame_skip_tuning_t, skip_count));

  aec->brightness_modifier = 0.0f;
  aec->ev_ratio = 1.0f;
  aec->test_sweep_up = 1;
  aec->lock.longshot = 0;
  aec->lock.user = 0;
  aec->lock.af = 0;
  aec->variable_fps = 1;
  // A gain left from earlier use is kept; only 0 is replaced, since a zero gain would mean no
  // exposure at all.
  if (aec->gain == 0.0f) aec->gain = 1.0f;
  aec->hjr_af.active = 0;
  aec->flash.est_valid = 0;
  aec->flash.led_lux_needed = 0;
  aec->flash.snapshot_led_needed = 0;
  aec->flash.flash_needed = 0;
  aec->stats.num_regions = 256;
  aec->snap_led_aux[0] = 0;
  aec->snap_led_aux[1] = 0;
  aec->current_sensitivity = 0.0f;
  // Makes aec_set_initial_exp_index start from the tuning or the warm-start store. With 0 it
  // converts the running index instead.
  aec->startup_conv_active = 1;

  aec_process_config_fast_conv(aec);
  aec->mtr_area[200] = 0;
  aec->flat_unlock = 1;
  std::fill(std::begin(aec->motion_hist), std::end(aec->motion_hist), 0.0f);
  std::fill(std::begin(aec->flat_motion_hist), std::end(aec->flat_motion_hist), 0.0f);
  aec->motion = 0.0f;
  aec->motion_params.aux_a = 0.0f;
  aec->motion_params.scale_a = 1.0f;
  aec->motion_params.scale_b = 1.0f;
  aec->motion_frames = 1;
  aec->motion_params.aux_b = 0.0f;
  aec->motion_comp.enable = 1;
  aec->motion_comp.tf_etto = 1.0f;

  aec_set_exp_metering_mode(aec, 1);

  aec->manual_exp_time_mode = 0;
  aec->manual_exp_time = 0.0f;
  aec->ez.test_motion_ratio = 1.0f;
  aec->ez.test_motion_up = 1;
  aec->ez.test_motion_count = 0;
  aec->ev_comp_steps = 0;
  aec->brightness_level = 3;
  aec->ez.test_roi_x = 0;
  aec->ez.test_roi_y = 0;
  aec->ez.test_roi_count = 0;
  aec->stats_frame_count = 1;
  aec->luma_settled = 0;
  aec->manual_exp_active = 0;
  aec->peak_severity = 0.0f;

  // Pixel clock over clocks per line is lines per second, and a hundredth of that is the lines in
  // 10 ms. A clock of 480000000 with 4800 per line gives 100000 lines a second, so 1000.5 with the
  // added half. A sensor without a line length gives 0 instead of a division by zero.
  aec->lines_per_10ms = aec->sensor.pixel_clock_per_line != 0
                            ? static_cast<float>(aec->sensor.pixel_clock) /
                                      static_cast<float>(aec->sensor.pixel_clock_per_line) * 0.01f +
                                  0.5f
                            : 0.0f;

  aec->fd_off_time = 10.0f;
  // Frame rates carry eight fractional bits, so these are 30 and 1 frames per second.
  // aec_set_init_chromatix_sensor passes both to aec_set_fps_range at its end.
  aec->max_fps_q8 = 7680;
  aec->min_fps_q8 = 256;
  aec->adrc_feature_enable = 1;
  aec->fast_aec.skip_count = 0;
  aec->fast_aec.exp_adjust = 0;
  aec->fast_aec.digital_gain_ok = 1;
  aec->lls.lux_condition = 0;
  aec->lls.alls_status = 0;
  aec->lls.in_update = 0;
  aec->keep_hal_lock = 0;
  aec->ir_ctrl.enable_state = 1;
  aec->ir_mode = 0;
  aec->ir_active = 0;
  aec->prev_ir_level = 0;
  aec->ir_level = 0;
  aec->ir_intensity = 0.0f;
  aec->ir_check_countdown = 15;
  aec->day2ir_check_cnt[0] = 0;
  aec->day2ir_check_cnt[1] = 0;
  // Neither a lux reading nor a table index is negative, so -1 here and in init_exp_index cannot
  // be mistaken for a real value.
  aec->light_sensor_lux = -1.0f;
  aec->init_exp_index = -1;
  // Stays set until the end of the first aec_set_init_chromatix_sensor. Until then the parse
  // discards the previous ADRC state, and lux_idx is seeded from the start index.
  aec->first_init = 1;
  aec->aggressive_aec.enable = 0;
  aec->aggressive_aec.frame_count = 0;
  aec->aggressive_switch_skip_cnt = 0;
  aec->aggressive_aec.first_frame = 0;
  aec->lux_idx_valid = 0;
  aec->lux_index_filter_factor = 0.5f;
  aec->ae_scan.config = 0;
  aec->ez.force_dual_led_idx = -1;
  aec->antibanding_fps_policy = 0;
  aec->default_target_value = 50.0f;
  aec->conv_speed_scale_last = 1.0f;

  // Text that does not begin with a number also reads as 0, because atof and atoi report no error.
  aec->max_drc_gain_override = static_cast<float>(std::atof(Property("persist.camera.aec.max_drc").c_str()));
  aec->fixed_target_mode = std::atoi(Property("persist.camera.aec.fatp_en").c_str());
  // A fixed target overrides the DRC limit read above, so this has to follow both reads: with the
  // mode on, the limit is 1.0 whatever the property says.
  if (aec->fixed_target_mode != 0) aec->max_drc_gain_override = 1.0f;
  aec->fixed_target = static_cast<float>(std::atof(Property("persist.camera.aec.fatp_lp").c_str()));

  aec->motion_tracking_enable = 0;
  aec->dark_boost_ratio = 1.0f;
  aec->max_dark_boost_ratio = 1.5f;
  aec->camera_info_reset_word = 0;
}

// Returns 1 when the tuning was copied and also for operating mode 3, where nothing is copied;
// aec_set_init_chromatix_sensor leaves early for the same mode, so it does not parse an old copy.
// Null arguments or missing tuning give 0. Owning a copy lets the parse clamp counts in place
// without touching the caller's block.
uint32_t aec_set_copy_chromatix_sensor(_aec_internal_control* aec, const _aec_set_parameter_init* init) {
  if (aec == nullptr || init == nullptr) return 0;
  if (init->op_mode == 3) return 1;
  if (init->tuning_data == nullptr) {
    AEC_SET_LOG(kAecLogError, "Aec_Error: Chromatix passed from sensor is Null");
    return 0;
  }
  // No length comes with the block, so the caller must provide at least kAecPluginTuningOffset
  // plus the size of the plug-in group.
  const auto* block = static_cast<const uint8_t*>(init->tuning_data);
  const uint8_t* adapter = block + kAecTuningAdapterOffset;
  std::memcpy(&aec->tuning_copy, adapter, sizeof(aec->tuning_copy));
  // This word sits directly in front of the adapter, hence the step back by four bytes. The byte
  // copy needs no alignment from the block.
  std::memcpy(&aec->tuning_aux_word, adapter - sizeof(uint32_t), sizeof(uint32_t));
  const uint8_t* after = adapter + sizeof(aec_tuning_adapter);
  std::memcpy(aec->tuning_aux_a, after, sizeof(aec->tuning_aux_a));
  std::memcpy(aec->tuning_aux_b, after + sizeof(aec->tuning_aux_a), sizeof(aec->tuning_aux_b));
  std::memcpy(aec->tuning_aux_c, after + sizeof(aec->tuning_aux_a) + sizeof(aec->tuning_aux_b),
              sizeof(aec->tuning_aux_c));
  // Ties the fixed plug-in offset to the sizes that the copies above walk over. If the adapter or
  // one of the three blocks changes size, the build stops instead of the plug-in group being read
  // from the wrong place.
  static_assert(kAecPluginTuningOffset == kAecTuningAdapterOffset + sizeof(aec_tuning_adapter) +
                                              sizeof(aec->tuning_aux_a) + sizeof(aec->tuning_aux_b) +
                                              sizeof(aec->tuning_aux_c),
                "the plug-in group follows the three blocks");
  std::memcpy(&aec->tuning_plugin, block + kAecPluginTuningOffset, sizeof(aec->tuning_plugin));
  return 1;
}

void aec_set_parse_touch_tuning(aec_algo_touch_ctrl_t* touch, const aec_touch_adapter* adapter) {
  // The assertion compares sizes only; the order of the fields in both structs has to be kept
  // equal by hand. The same holds for the other groups copied as bytes.
  static_assert(sizeof(touch->tuning) == sizeof(*adapter), "touch tuning");
  std::memcpy(&touch->tuning, adapter, sizeof(*adapter));
  // The tuning flag may be any non-zero value; the control flag is reduced to 0 or 1.
  touch->check_enable = touch->tuning.ev_check_enable != 0 ? 1 : 0;
}

void aec_set_parse_face_tuning(aec_algo_fd_ctrl_t* face, const aec_face_priority_adapter* adapter) {
  static_assert(sizeof(face->tuning) == sizeof(*adapter), "face tuning");
  std::memcpy(&face->tuning, adapter, sizeof(*adapter));
  // The face target and the histogram's face allowance ramp in over the same face sizes as the face
  // weight; bounds out of order leave both ramps off.
  const aec_face_tuning_t& t = face->tuning;
  // Large must be strictly above small, so a ramp between them never has zero width: 0.3 and 0.1
  // are kept, while 0.1 and 0.1 give 0 and 0. A bound that is not a number fails the comparisons
  // and also ends as 0.
  const bool ordered = t.size_large > 0.0f && t.size_large > t.size_small && t.size_small >= 0.0f;
  face->size_ratio_high = ordered ? t.size_large : 0.0f;
  face->size_ratio_low = ordered ? t.size_small : 0.0f;
}

// Repairs a local copy, so aec->tuning_plugin keeps the values as delivered. It must run after
// aec_set_parse_face_tuning, because the face bounds set at the end replace the ones that function
// writes.
void aec_set_parse_plugin_tuning(_aec_internal_control* aec, const aec_plugin_tuning_adapter* adapter) {
  aec_plugin_tuning_adapter t = *adapter;
  // A value that is not a number or infinite would stay in the filtered flat-scene factor and the
  // metered luma for good: it reads as 0.
  aec_flat_scene_tuning_t& f = t.flat_scene;
  aec_conv_tuning_t& c = t.conv;
  // The list is kept by hand: a float added to one of these groups is not checked until its
  // address is added here.
  float* const reals[] = {&f.near_grey_tol, &f.non_grey_low, &f.non_grey_high, &f.low_mult, &f.high_mult,
                          &f.window_thres, &f.delta_max_high, &f.bright_flat_factor, &f.dark_flat_factor,
                          &f.dark_ratio, &c.bright_exponent, &c.dark_exponent, &c.dark_knee, &c.lux_break[0],
                          &c.lux_break[1], &c.lux_break[2], &c.lux_break[3], &c.lux_factor[0], &c.lux_factor[1],
                          &c.lux_factor[2], &c.high_lux_threshold, &c.high_lux_max_step, &c.asd_cap_second,
                          &t.ec_asd_thresholds[0], &t.ec_asd_thresholds[1], &t.ec_asd_thresholds[2],
                          &t.face_size_ratio_high, &t.face_size_ratio_low};
  for (float* v : reals) {
    if (!std::isfinite(*v)) {
      // Logs the byte offset of the value inside the group, which identifies the field; printing
      // the value itself would not.
      AEC_SET_LOG(kAecLogError, "Aec_Error: plugin tuning value %d not finite, 0 used",
                  static_cast<int>(reinterpret_cast<const uint8_t*>(v) - reinterpret_cast<const uint8_t*>(&t)));
      *v = 0.0f;
    }
  }
  aec->flat_tuning = t.flat_scene;
  aec->conv_tuning = t.conv;
  std::memcpy(aec->ec_asd_thresholds, t.ec_asd_thresholds, sizeof(aec->ec_asd_thresholds));
  // Separate face size bounds replace the face tuning's ramp bounds; both 0 keeps those. Bounds out
  // of order leave both ramps off.
  const float high = t.face_size_ratio_high;
  const float low = t.face_size_ratio_low;
  // The test sees the values after the repair above, so two bounds that were not finite also count
  // as 0 and keep the face tuning's ramp.
  if (high == 0.0f && low == 0.0f) return;
  // A single bound set to 0 is judged here: high 0.2 with low 0 is a valid ramp, high 0 with low
  // 0.1 is not.
  const bool ordered = high > 0.0f && high > low && low >= 0.0f;
  if (!ordered) {
    AEC_SET_LOG(kAecLogError, "Aec_Error: face size bounds high %f low %f out of order, face ramps off",
                static_cast<double>(high), static_cast<double>(low));
  }
  aec->fd_ctrl.size_ratio_high = ordered ? high : 0.0f;
  aec->fd_ctrl.size_ratio_low = ordered ? low : 0.0f;
}

void aec_set_parse_led_fd_tuning(aec_algo_led_fd_ctrl_t* led_fd, const aec_led_fd_adapter* adapter) {
  led_fd->tuning = *adapter;
}

void aec_set_parse_hdr_tuning(aec_algo_hdr_ctrl_t* hdr_ctrl, const aec_hdr_tuning_adapter* adapter) {
  static_assert(sizeof(hdr_ctrl->hdr_indoor_threshold) + sizeof(hdr_ctrl->ratio) == sizeof(*adapter), "HDR tuning");
  // Copies onto the start of the control struct, so hdr_indoor_threshold and ratio must stay its
  // first members with no gap between them. The assertion checks only the sum of their sizes, not
  // their place.
  std::memcpy(hdr_ctrl, adapter, sizeof(*adapter));
}

void aec_set_parse_histogram_tuning(aec_algo_hist_target_t* hist, const aec_hist_metering_adapter* adapter) {
  hist->tuning = *adapter;
}

void aec_set_parse_slow_conv_tuning(aec_algo_slow_smooth_conv_t* slow, const aec_slow_conv_adapter* adapter) {
  aec_slow_conv_adapter copy = *adapter;
  // Speed is limited to the range 0 to 1, so 1.2 becomes 1.0 and -0.1 becomes 0. The log comes
  // before each assignment so that it shows the tuned value, and the raw value remains in the
  // tuning copy.
  if (copy.speed > 1.0f) {
    AEC_SET_LOG(kAecLogError, "Wrong speed from Chromatix (>1): %f", copy.speed);
    copy.speed = 1.0f;
  } else if (copy.speed < 0.0f) {
    AEC_SET_LOG(kAecLogError, "Wrong speed from Chromatix (<0): %f", copy.speed);
    copy.speed = 0.0f;
  }
  slow->tuning = copy;
}

void aec_set_parse_fast_conv_tuning(aec_algo_fast_smooth_conv_t* fast, const aec_fast_conv_adapter* adapter) {
  fast->tuning = *adapter;
}

void aec_set_parse_flash_tuning(aec_algo_flash_t* flash, const aec_flash_tuning_adapter* adapter) {
  aec_flash_tuning_adapter copy = *adapter;
  // Only checked when the flux check is on; otherwise the values pass as tuned. The condition is
  // written as a negation so that a value that is not a number fails too. A rejected pair becomes
  // 1.0 and 1.0, which is a ratio of one between high and preview.
  if (copy.flux_check_enable != 0 && !(copy.preview_flux > 0.0f && copy.high_flux > copy.preview_flux)) {
    AEC_SET_LOG(kAecLogError, "Invalid flux values: high (%f), preview (%f)", copy.high_flux, copy.preview_flux);
    copy.high_flux = 1.0f;
    copy.preview_flux = 1.0f;
  }
  flash->tuning = copy;
}

// Keeps the pointer and not a copy, so the adapter has to live as long as the IR control.
// aec_set_parse_chromatix passes one inside aec->tuning_copy, and a later tuning copy therefore
// changes what this pointer shows.
void aec_set_parse_irmode_tuning(aec_algo_ir_t* ir, const aec_ir_mode_adapter* adapter) { ir->tuning = adapter; }

void aec_set_parse_shdr_tuning(aec_algo_svhdr_ctrl_t* svhdr, const aec_shdr_mode_adapter* adapter) {
  svhdr->tuning_enable = adapter->enable;
  // Both tables hold at least one entry and at most their 16 places.
  svhdr->lut_count = std::min(std::max<uint32_t>(adapter->lut_count, 1), kAecShdrTableEntries);
  svhdr->lux_count = std::min(std::max<uint32_t>(adapter->lux_count, 1), kAecShdrTableEntries);
  svhdr->ratio_filter = adapter->ratio_filter;
  svhdr->gamma_filter = adapter->gamma_filter;
  svhdr->gamma_applied = adapter->gamma_applied;
  svhdr->lut = adapter->lut;
  svhdr->lux_table = adapter->lux_table;
  // The applied values start from the first LUT entry.
  const aec_shdr_lut_entry& e = adapter->lut[0];
  // Current and previous values are set equal, so there is no difference between them to smooth
  // out at the start.
  svhdr->hdr_exposure_ratio = svhdr->prev_exposure_ratio = e.ratio;
  svhdr->hdr_gtm_gamma = svhdr->prev_gtm_gamma = e.gamma;
  svhdr->low_clip = e.low_clip;
  svhdr->high_clip = e.high_clip;
}

// Writes only the tuned fields. The running state in the same struct is left to the caller, which
// resets the history position and count and calls aec_set_reset_dynamic_frame_skip afterwards.
void aec_set_parse_dynamic_frame_skip_tuning(aec_dynamic_frame_skip_tuning_t* dfs, const aec_dynamic_frame_skip* adapter) {
  dfs->enable = static_cast<uint8_t>(adapter->enable);
  dfs->min_fps = adapter->min_fps;
  dfs->max_skip = adapter->max_skip;
  dfs->exp_range_thresh = static_cast<float>(adapter->exp_range_thresh);
}

void aec_set_parse_extreme_color_tuning(_aec_internal_control* aec, const aec_extreme_color_adapter* adapter) {
  aec_extreme_color_t& ec = aec->extreme_color;
  ec.tuning = *adapter;
  const aec_extreme_color_adapter& t = *adapter;
  float* th = ec.th;
  // Each pair is a centre and a relative tolerance, and gives an upper threshold at the even place
  // and a lower one at the odd place. A centre of 2.0 with tolerance 0.1 gives 2.2 and 1.8.
  const float pairs[4][2] = {{t.red_rg, t.red_tol}, {t.blue_bg, t.blue_tol}, {t.green_rg, t.green_rg_tol},
                             {t.green_bg, t.green_bg_tol}};
  for (int i = 0; i < 4; ++i) {
    th[2 * i] = pairs[i][0] * (1.0f + pairs[i][1]);
    th[2 * i + 1] = pairs[i][0] * (1.0f - pairs[i][1]);
  }
  if (t.green_rg != 0.0f) {
    // With x and y as the two ratios and green_rg positive, x + th[10] * y = th[8] is a line
    // across the direction of the green point, at distance green_dist * (1 - green_dist_tol) from
    // (1, 1); th[9] is the same with the tolerance added. For a green point of 0.6 and 0.8,
    // distance 0.3 and tolerance 0.1, s is 2.333 and r is 1, so th[8] is 1.883, th[9] is 1.783 and
    // th[10] is 1.333.
    const float s = 1.0f + t.green_bg / t.green_rg;
    const float r = std::sqrt(t.green_rg * t.green_rg + t.green_bg * t.green_bg);
    th[8] = s - (1.0f - t.green_dist_tol) * r * t.green_dist / t.green_rg;
    th[9] = s - (1.0f + t.green_dist_tol) * r * t.green_dist / t.green_rg;
    th[10] = t.green_bg / t.green_rg;
  } else {
    // green_rg is the divisor of all three line values, so they are cleared together; the eight
    // thresholds from the pairs stay as computed.
    AEC_SET_LOG(kAecLogError, "Aec_Error: extreme-colour ratio f2 is 0, line thresholds cleared");
    th[8] = th[9] = th[10] = 0.0f;
  }
  AEC_SET_LOG(kAecLogTrace, "th_high_low=%f %f, %f %f, %f %f %f %f %f %f, %f.", th[0], th[1], th[2], th[3], th[4],
              th[5], th[6], th[7], th[8], th[9], th[10]);
}

void aec_set_parse_generic_tuning(_aec_internal_control* aec, const aec_generic_tuning_adapter* g,
                                  const _aec_warm_start_t* warm_start) {
  // The pointer is only tested here. When it is null, none of the generic fields is written and
  // they keep their earlier values.
  if (warm_start == nullptr) {
    AEC_SET_LOG(kAecLogError, "Warm start(store restore) pointer is NULL");
    return;
  }
  aec->tol_legacy = g->tol_legacy;
  aec->tol_by_pct = g->tol_by_pct;
  aec->tol_pct = g->tol_pct;
  aec->stream_on_skip_cnt = g->stream_on_skip_cnt;
  aec->startup_conv_speed = g->startup_conv_speed;
  aec->conv_index_gain = g->conv_index_gain;
  aec->iso100_gain = g->iso100_gain;
  // The negated comparison also catches a value that is not a number, which a plain test for 0 or
  // less would let through.
  if (!(aec->iso100_gain > 0.0f)) {
    AEC_SET_LOG(kAecLogError, "Aec_Error: iso100_gain %f not above 0, 1.0 used", g->iso100_gain);
    aec->iso100_gain = 1.0f;
  }
  aec->manual_iso_antibanding_enable = g->manual_iso_antibanding_enable;
  aec->iso_quantization_enable = g->iso_quantization_enable;
  aec->max_exp_time = g->max_exp_time;
  aec->luma_target_default = static_cast<float>(g->luma_target_default);
  aec->ev = g->ev;
  // Checks the copy in aec->ev, so a range that is switched off there still stands unchanged in
  // tuning_copy.
  CheckEvRange(&aec->ev);
  // Kept within 1 to 8: 0 becomes 1 and 12 becomes 8, so the factor can serve as a step or a
  // divisor.
  aec->subsampling_factor = g->subsampling_factor == 0 ? 1 : std::min<uint16_t>(g->subsampling_factor, 8);
  AEC_SET_LOG(kAecLogTrace, "aec->subsampling_factor: %d", static_cast<int>(aec->subsampling_factor));
  aec->ev_comp_ref_enable = g->ev_comp_ref_enable;
  aec->ev_comp_offset_enable = g->ev_comp_offset_enable;
  aec->ev_comp_ref_sensitivity = g->ev_comp_ref_sensitivity;
  static_assert(sizeof(aec->luma_weight_tuning) == sizeof(g->luma_weight_tuning), "luma-weight tuning");
  std::memcpy(&aec->luma_weight_tuning, &g->luma_weight_tuning, sizeof(g->luma_weight_tuning));
  aec->luma_weights = {g->luma_weight_tuning.weights[0], g->luma_weight_tuning.weights[1],
                       g->luma_weight_tuning.weights[2]};
  static_assert(sizeof(aec->lls_tuning) == sizeof(g->lls), "low-light tuning");
  std::memcpy(&aec->lls_tuning, &g->lls, sizeof(g->lls));
  aec->rgn_skip_pattern = g->rgn_skip_pattern;
  // Filled by position, so this order must match the member order of generic_tail.
  aec->generic_tail = {g->generic_tail_a, g->generic_tail_b, g->generic_tail_c, g->generic_tail_d,
                       g->generic_tail_f, g->generic_tail_g, g->generic_tail_h};
  aec->lux_index_filter_factor = g->lux_index_filter_factor;
  // The last two values lie outside the generic group, so they are read from tuning_copy and not
  // through g.
  const aec_tuning_adapter& t = aec->tuning_copy;
  // A step below 1 is raised to 1.0. The separate NaN test is needed because comparing NaN with
  // 1.0 is false and would let it pass.
  aec->line_count_step = t.line_count_step < 1.0f || std::isnan(t.line_count_step) ? 1.0f : t.line_count_step;
  std::memcpy(&aec->face_target, t.face_target, sizeof(aec->face_target));
}

// Must run between the generic parse and aec_set_initial_exp_index: it may override the skip count
// that the parse stored, and it provides the range that the index choice checks.
void aec_set_initial_exposure_param(_aec_internal_control* aec, const aec_generic_tuning_adapter* g,
                                    const _aec_warm_start_t* warm_start) {
  if (warm_start == nullptr) {
    AEC_SET_LOG(kAecLogError, "Warm start(store restore) pointer is NULL");
    return;
  }
  aec->warm_start_range_perc = g->warm_start_range;
  AEC_SET_LOG(kAecLogTrace, "WarmStart: start range perc = %f ", aec->warm_start_range_perc);
  aec->aggressive_aec_tuning = g->aggressive_aec;
  const auto& a = aec->aggressive_aec_tuning;
  AEC_SET_LOG(kAecLogTrace,
              "Aggressive AEC: Srtup_skip=%d, skip=%d, luma_tol_perc=%f, max_frm_conv=%d, min_setted_Frame=%d "
              "min_awb_settle_count=%d",
              static_cast<int>(a.startup_skip), static_cast<int>(a.skip), a.luma_tol_perc,
              static_cast<int>(a.max_frames_conv), static_cast<int>(a.min_settled_frames),
              static_cast<int>(a.min_awb_settle_count));
  aec->fast_aec_tuning = g->fast_aec;
  // Both fast modes drop the stream-on skip. The tuned count comes back with the next
  // aec_set_parse_generic_tuning.
  if (aec->fast_aec.enable == 1 || aec->aggressive_aec.enable == 1) aec->stream_on_skip_cnt = 0;
  const auto& f = aec->fast_aec_tuning;
  AEC_SET_LOG(kAecLogTrace,
              "Fast AEC: Srtup_skip=%d, skip=%d, start_index=%d, min_setted_Frame=%d, use_digital_gain=%d Stream on "
              "Skip cnt = %d",
              static_cast<int>(f.startup_skip), static_cast<int>(f.skip), static_cast<int>(f.start_index),
              static_cast<int>(f.min_settled_frames), static_cast<int>(f.use_digital_gain),
              static_cast<int>(aec->stream_on_skip_cnt));
}

// On a launch the index comes from the tuning and may be replaced by the stored one. On a later
// mode change the running index is converted so that the exposure carries over to the new
// sensitivity. Both ways end in aec_adjust_exp_idx, before the caller reads the table with the
// result.
void aec_set_initial_exp_index(_aec_internal_control* aec, const aec_generic_tuning_adapter* g,
                               const _aec_warm_start_t* warm_start) {
  if (aec->startup_conv_active != 0) {
    // The minimum is taken while the value is still unsigned, so a huge tuning value cannot turn
    // negative in the cast.
    aec->exp_index = static_cast<int32_t>(std::min<uint32_t>(g->start_exp_index, kAecExpTableEntries));
    auto* store = warm_start != nullptr ? static_cast<aec_warm_start_store_t*>(warm_start->store) : nullptr;
    if (store != nullptr) {
      // Aggressive AEC switches the warm start on even when the tuning has it off. The flag is
      // written into the shared store, so it outlasts this call.
      store->enable = g->warm_start_enable != 0 ? 1 : (aec->aggressive_aec.enable != 0 ? 1 : 0);
      AEC_SET_LOG(kAecLogTrace, "Camera Launch, warm start en=%d, aggressive AEC en=%d", static_cast<int>(store->enable),
                  static_cast<int>(aec->aggressive_aec.enable));
      if (store->enable != 0) {
        const float r = aec->warm_start_range_perc;
        // Written as a negation so that a range that is not a number is refused as well. The start
        // index from the tuning then stays in force.
        if (!(r >= 0.0f && r <= 1.0f)) {
          AEC_SET_LOG(kAecLogError, "Incorrect start range=%d Disable warm start", float_to_integer<int>(r));
          store->enable = 0;
        } else if (store->first_launch == 1) {
          AEC_SET_LOG(kAecLogTrace, "First launch, use init exposure settings");
        } else {
          // The range comes from a percentage (60 % is stored as 0.60000002): it is taken to six
          // decimals, a float's precision, so that 60 % of 400 entries gives [80, 320].
          const double h = (1.0 - std::round(static_cast<double>(r) * 1e6) / 1e6) / 2.0;
          const double base = aec->exp_tbl_base_entries;
          const int32_t start = float_to_integer<int32_t>(h * base);
          const int32_t end = float_to_integer<int32_t>((1.0 - h) * base);
          aec->exp_index = float_to_integer<int32_t>(static_cast<float>(store->exp_index));
          aec->current_sensitivity = store->sensitivity;
          // The stored index belongs to the sensitivity stored with it, so it is converted first.
          // The window is applied afterwards, because the conversion can move the index out of it.
          aec->exp_index = aec_adjust_exp_based_on_sensitivity(aec, aec->exp_index, aec->current_sensitivity, "Warm Start");
          aec->exp_index = std::min(std::max(aec->exp_index, start), end);
          AEC_SET_LOG(kAecLogTrace, "Final warm start index=%d, Range: start=%d,end=%d", static_cast<int>(aec->exp_index),
                      static_cast<int>(start), static_cast<int>(end));
        }
      }
    }
  } else {
    aec->exp_index = aec_adjust_exp_based_on_sensitivity(aec, aec->exp_index, aec->current_sensitivity, "New mode");
    // In longshot state 2 the flash index is converted from the current sensitivity instead of the
    // one recorded for flash.
    const float s = aec->longshot.state == 2 ? aec->current_sensitivity : aec->flash.sensitivity;
    aec->flash.flash_exp_index = aec_adjust_exp_based_on_sensitivity(aec, aec->flash.flash_exp_index, s, "New mode - Flash");
    if (aec->op_mode == 4) {
      const luma_target_adapter& lt = aec->tuning_copy.luma_target;
      uint16_t zone = 0;
      float ratio = 0.0f;
      const uint16_t zones = static_cast<uint16_t>(std::min<uint32_t>(lt.count, kAecLumaTargetZones));
      aec_utils_get_trigger_ratio(static_cast<float>(aec->exp_index), zones, lt.triggers, &zone, &ratio);
      // In the last zone the next index is held at the end of the array, so the target is
      // interpolated with itself. Elsewhere targets of 50 and 40 with ratio 0.25 give 47.5, then
      // scaled by ev_ratio.
      const size_t next = std::min<size_t>(zone + 1u, kAecLumaTargetZones - 1);
      const float target = (static_cast<float>(lt.targets[zone]) +
                            (static_cast<float>(lt.targets[next]) - static_cast<float>(lt.targets[zone])) * ratio) *
                           aec->ev_ratio;
      // Both must be above 0, as the quotient is formed and its logarithm taken next. Otherwise
      // the converted index stays as it is.
      if (target > 0.0f && aec->cur_luma > 0.0f) {
        // conv_index_gain is the number of index steps for a tenfold change in brightness. With a
        // gain of 100, a target of 50 and a luma of 25, log10(2) gives 30.1, so 30.6 with the
        // added half. A luma above the target gives a negative logarithm and lowers the index.
        const double shift = std::log10(static_cast<double>(target) / aec->cur_luma) * aec->conv_index_gain + 0.5;
        // The sum is formed in 64 bits and then limited, because adding two 32-bit values near
        // their limit would overflow.
        aec->exp_index = static_cast<int32_t>(
            std::min<int64_t>(std::max<int64_t>(static_cast<int64_t>(aec->exp_index) + float_to_integer<int32_t>(shift),
                                                INT32_MIN),
                              INT32_MAX));
      }
    }
  }
  aec_adjust_exp_idx(aec, 0);
  AEC_SET_LOG(kAecLogTrace, "AEDBG: Start Exposure Index = %d", static_cast<int>(aec->exp_index));
}

// The order matters: counts are bounded before they are copied out, groups are cleared before
// their parser fills them, and the plug-in group comes after the face group. It also runs again on
// mode changes, so running state that should survive is either left alone or saved around a clear.
void aec_set_parse_chromatix(_aec_internal_control* aec, const _aec_warm_start_t* warm_start) {
  aec_tuning_adapter& t = aec->tuning_copy;
  CheckTable(&t.exposure_table);
  aec->exp_tbl_val = t.exposure_table.num_entries;
  aec->exp_tbl_base_entries = t.exposure_table.num_entries;
  aec_set_parse_generic_tuning(aec, &t.generic, warm_start);
  std::memcpy(aec->luma_ctrl.target_tuning, &t.luma_target, sizeof(t.luma_target));
  aec->exp_tbl_ext_enable = t.exposure_table.ext_enable;
  aec->exp_tbl_ev_max_index = t.exposure_table.ev_max_index;
  aec->fix_fps_exp_index = t.exposure_table.fix_fps_index;
  // Taken after CheckTable, so this copy has the bounded counts; the exposure table is later
  // expanded from it.
  aec->tuning_exp_tbl = t.exposure_table;

  std::memcpy(aec->motion_tuning_alt, &t.motion_alt, sizeof(aec->motion_tuning_alt));
  aec->motion_tuning = t.motion;
  aec->metering.center_table = t.center_table;
  aec->metering.spot_table = t.spot_table;

  aec->metering.region_cfg = t.metering_region.word0;
  static_assert(sizeof(aec->snapshot_tuning) == sizeof(t.metering_region) - sizeof(uint32_t), "snapshot tuning");
  // The metering region group is one configuration word followed by the snapshot tuning, so the
  // copy starts just behind that word. The assertion above checks that the remainder has exactly
  // the right size.
  std::memcpy(&aec->snapshot_tuning, reinterpret_cast<const uint8_t*>(&t.metering_region) + sizeof(uint32_t),
              sizeof(aec->snapshot_tuning));
  if (aec->snapshot_tuning.num_entries > 10) {
    AEC_SET_LOG(kAecLogError, "Aec_Error: snapshot tuning entries %d beyond 10, clamped",
                static_cast<int>(aec->snapshot_tuning.num_entries));
    aec->snapshot_tuning.num_entries = 10;
  }
  // The mode in use is applied again once the new centre and spot tables are in place.
  aec_set_exp_metering_mode(aec, aec->metering_mode);

  // Cleared first so that any bytes of the destination beyond the tuning group are 0 and not left
  // from an earlier parse.
  std::memset(aec->luma_weight_ctrl_tuning, 0, sizeof(aec->luma_weight_ctrl_tuning));
  std::memcpy(aec->luma_weight_ctrl_tuning, &t.luma_weight, sizeof(t.luma_weight));
  std::memset(&aec->extreme_color, 0, sizeof(aec->extreme_color));
  aec_set_parse_extreme_color_tuning(aec, &t.extreme_color);

  std::memcpy(aec->hdr_indoor_tuning, &t.hdr_indoor, sizeof(aec->hdr_indoor_tuning));

  aec_set_parse_touch_tuning(&aec->touch_ev, &t.touch);
  // Operating mode 4 starts with no face state; other modes keep theirs across a new parse. The
  // clear must come before the parser, which writes into the same struct.
  if (aec->op_mode == 4) std::memset(&aec->fd_ctrl, 0, sizeof(aec->fd_ctrl));
  aec_set_parse_face_tuning(&aec->fd_ctrl, &t.face);
  aec_set_parse_led_fd_tuning(&aec->led_fd_tuning, &t.led_fd);
  aec_set_parse_hdr_tuning(&aec->hdr_ctrl, &t.hdr);
  {
    // The ADRC index and gains are saved because the clear below would lose them. They are put
    // back on a later mode change so that the gains carry on, but not on the first initialisation
    // or in operating mode 4.
    const float adrc_index = aec->hist_ctrl.adrc_index;
    const aec_adrc_gain_params_t adrc_gain_params = aec->hist_ctrl.adrc_gain_params;
    std::memset(&aec->hist_ctrl, 0, sizeof(aec->hist_ctrl));
    if (aec->first_init == 0 && aec->op_mode != 4) {
      aec->hist_ctrl.adrc_index = adrc_index;
      aec->hist_ctrl.adrc_gain_params = adrc_gain_params;
    }
    aec_set_parse_histogram_tuning(&aec->hist_ctrl, &t.histogram);
    aec_process_update_adrc_gains(aec, 0.0f, static_cast<float>(t.generic.start_exp_index),
                                  &aec->hist_ctrl.adrc_gain_params);
  }
  std::memset(&aec->slow_conv, 0, sizeof(aec->slow_conv));
  std::memset(&aec->history, 0, sizeof(aec->history));
  aec_set_parse_slow_conv_tuning(&aec->slow_conv, &t.slow_conv);
  // Set after history was cleared, which would otherwise erase it. A value of 120.0 gives 3 and
  // anything lower gives 4; with SVHDR on, the addition further down makes that 5 or 6.
  aec->history.reflect_delay = t.slow_conv.f32_ >= 120.0f ? 3 : 4;
  std::memset(&aec->fast_conv, 0, sizeof(aec->fast_conv));
  aec_set_parse_fast_conv_tuning(&aec->fast_conv, &t.fast_conv);
  // Unlike the convergence groups, flash is not cleared first: its index and sensitivity are still
  // needed by aec_set_initial_exp_index when the mode changes.
  aec_set_parse_flash_tuning(&aec->flash, &t.flash);
  aec_set_parse_irmode_tuning(&aec->ir_ctrl, &t.ir_mode);
  aec_set_parse_shdr_tuning(&aec->svhdr_ctrl, &t.shdr_mode);
  aec_set_parse_dynamic_frame_skip_tuning(&aec->dfs, &t.dynamic_frame_skip);
  aec_set_parse_plugin_tuning(aec, &aec->tuning_plugin);

  aec->screen.bright_thres = 238;
  aec->screen.dark_thres = 8;
  aec->antibanding_min_ratio = 0.95f;
  aec->tuning_version = 1;

  // The tuning can only switch SVHDR off, not on. The delay below is therefore extended according
  // to the combined flag, not the request alone.
  aec->svhdr_ctrl.svhdr_enable &= aec->svhdr_ctrl.tuning_enable;
  if (aec->svhdr_ctrl.svhdr_enable != 0) aec->history.reflect_delay += 2;

  aec->dfs.hist_pos = 0;
  aec->dfs.hist_count = 0;
  aec_set_reset_dynamic_frame_skip(aec);
  AEC_SET_LOG(kAecLogTrace, "AEC DFS: Enable=%d,FPS=%d,Max Skip=%d,Exp=%d,Settle=%d", static_cast<int>(aec->dfs.enable),
              static_cast<int>(aec->dfs.min_fps), static_cast<int>(aec->dfs.max_skip),
              float_to_integer<int>(aec->dfs.exp_range_thresh), 2);
  AEC_SET_LOG(kAecLogTrace, "X aec->exp_tbl_val=%d", static_cast<int>(aec->exp_tbl_val));
}

// Returns 1 on success and for operating mode 3, which leaves the core untouched, including its
// stored op_mode; null arguments give 0. It takes no tuning from init, so
// aec_set_copy_chromatix_sensor must have filled the copy before.
uint32_t aec_set_init_chromatix_sensor(_aec_internal_control* aec, const _aec_set_parameter_init* init) {
  if (aec == nullptr || init == nullptr) return 0;
  if (init->op_mode == 3) return 1;
  // Stored before the parse, which decides by it whether face and ADRC state is kept.
  aec->op_mode = init->op_mode;
  AEC_SET_LOG(kAecLogTrace, "op_mode =%d", static_cast<int>(aec->op_mode));
  aec_set_parse_chromatix(aec, &init->warm_start);
  // The core keeps this pointer, so the store must stay alive after the call.
  aec->warm_start = init->warm_start.store;
  aec_led_cal_apply_calibration(aec, static_cast<const _aec_led_cal_output_t*>(init->led_calibration));
  aec->flash.est_when_locked = init->led_est_when_locked;

  const exposure_table_adapter& table = aec->tuning_exp_tbl;
  // The count was bounded during the parse, so it is at least 1; the lookup of the last entry
  // through exp_tbl_size - 1 further down depends on that.
  aec_set_init_exp_tbl(aec->exp_table, table.entries, table.num_entries);
  aec->exp_tbl_size = table.num_entries;
  aec->exp_tbl_num_entries = table.num_entries;
  aec->exp_tbl_val = table.num_entries;
  aec->proc_frame_count = 0;

  const aec_generic_tuning_adapter& generic = aec->tuning_copy.generic;
  aec_set_initial_exposure_param(aec, &generic, &init->warm_start);
  const auto& a = aec->aggressive_aec_tuning;
  AEC_SET_LOG(kAecLogTrace, "Aggressive AEC: Startup skip=%d Skip=%d LT=%f MaxConv=%d MinSettle=%d",
              static_cast<int>(a.startup_skip), static_cast<int>(a.skip), a.luma_tol_perc,
              static_cast<int>(a.max_frames_conv), static_cast<int>(a.min_settled_frames));
  aec_determine_fast_aec_total_exposure_entries(aec);
  aec_set_initial_exp_index(aec, &generic, &init->warm_start);
  aec->cur_max_fps_q8 = aec->sensor.preview_fps_q8;

  // Expresses the distance between the sensitivity of the first table entry and the reference as
  // index steps. With 200 against a reference of 100 and conv_index_gain 100 the offset is 30.1.
  // Both must be positive for the logarithm, otherwise the offset is 0; with both features off it
  // is not written.
  if (aec->ev_comp_ref_enable != 0 || aec->ev_comp_offset_enable != 0) {
    const aec_exposure_entry_t& first = aec->exp_table[0];
    const float s0 = aec_calculate_sensitivity(aec, EntryGain(first), first.line_count, aec->sensor.preview_binning);
    if (s0 > 0.0f && aec->ev_comp_ref_sensitivity > 0.0f) {
      aec->ev_comp_offset = std::log10(s0 / aec->ev_comp_ref_sensitivity) * aec->conv_index_gain;
    } else {
      AEC_SET_LOG(kAecLogError, "Aec_Error: EV reference sensitivity %f or table sensitivity %f not above 0",
                  aec->ev_comp_ref_sensitivity, s0);
      aec->ev_comp_offset = 0.0f;
    }
  }
  // Needs the expanded table and the final start index, so it follows both steps above.
  TakeEntry(aec);
  aec->exp_tbl_max_line_count = aec->exp_table[aec->exp_tbl_size - 1].line_count;
  aec_set_brightness(aec);
  aec_set_fps_range(aec, aec->max_fps_q8, aec->min_fps_q8);
  aec->init_aux_word = init->init_aux_word;
  AEC_SET_LOG(kAecLogTrace, "AEDBG:G=%f,LC=%d,EI=%d,first=%d,Anti=%d,opMode=%d", aec->gain,
              static_cast<int>(aec->line_count), static_cast<int>(aec->exp_index), static_cast<int>(aec->first_init),
              static_cast<int>(aec->antibanding), static_cast<int>(aec->op_mode));
  // Only the first initialisation seeds lux_idx from the start index; later mode changes keep the
  // current value. The flag is cleared last because the parse reads it too.
  if (aec->first_init != 0) {
    aec->lux_idx = static_cast<float>(aec->exp_index);
    aec->first_init = 0;
  }
  return 1;
}

// Returns 1 only if the exposure was taken over. Null arguments, a slave or a line count of 0,
// which marks parameters with nothing in them, return 0 and change nothing. The exposure table
// must already be filled, since nothing is parsed here.
int32_t aec_set_role_switch(_aec_internal_control* aec, const _aec_role_switch_params_t* params) {
  if (aec == nullptr || params == nullptr) return 0;
  if (params->master == 0) {
    AEC_SET_LOG(kAecLogTrace, "AECDualCam: Slave will not initialize using Role Switch Params");
    return 0;
  }
  if (params->line_count == 0) {
    AEC_SET_LOG(kAecLogTrace, "AECDualCam: Master - No Role Switch Params to initialize from");
    return 0;
  }
  AEC_SET_LOG(kAecLogTrace, "AECDualCam: Master=%d EI=%d LI=%f ET=%f G=%f LC=%d", static_cast<int>(params->master),
              static_cast<int>(params->exp_index), params->lux_idx, params->exposure_time, params->gain,
              static_cast<int>(params->line_count));
  // The peer's index is taken into this core's table.
  const int64_t last = aec->exp_tbl_val > 0 ? aec->exp_tbl_val - 1 : 0;
  aec->exp_index = static_cast<int32_t>(std::min<int64_t>(params->exp_index, last));
  aec->lux_idx = params->lux_idx;
  // Gain and line count are looked up in this core's own table; the values that the peer sent
  // along for them do not set the exposure.
  TakeEntry(aec);
  AEC_SET_LOG(kAecLogTrace, "AECDualCam: G=%f,LC=%d,EI=%d,first=%d,Anti=%d,opMode=%d", aec->gain,
              static_cast<int>(aec->line_count), static_cast<int>(aec->exp_index), static_cast<int>(aec->first_init),
              static_cast<int>(aec->antibanding), static_cast<int>(aec->op_mode));
  return 1;
}
