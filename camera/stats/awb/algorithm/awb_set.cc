/*
 * Applies set requests to a white-balance instance and loads its tuning. The dispatcher stores
 * simple values itself and hands records to their setters; a tuning request goes through
 * awb_settings_init, which has awb_set_parse_chromatix load the tuning and then resets the running
 * state on the first load or when asked. The parse copies the tuning into the instance, clamps its
 * counts, derives values, divides the sample-count thresholds by the scale count and then spreads
 * the groups to the records that frame processing reads. The division changes the instance's copy
 * in place, so it must run once for each fresh copy.
 */
#include "camera/stats/awb/algorithm/awb_set.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "camera/common/float_to_integer.h"
#include "camera/stats/awb/algorithm/awb_bayer.h"
#include "camera/stats/awb/algorithm/awb_bayer_history.h"
#include "camera/stats/awb/algorithm/awb_bayer_utils.h"
#include "camera/stats/awb/algorithm/awb_dual_led_calibration.h"
#include "camera/stats/awb/awb_log.h"
#include "platform/camera/camx_utils.h"

using camera_common::float_to_integer;

namespace {

// Limits handed to table_entries for the two variable-size tables: the first counts 32-bit
// entries, the second single bytes. Neither may exceed its source or destination array.
constexpr uint32_t kTriangleTableEntries = 1400;
constexpr uint32_t kTable25248Bytes = 1200;

// Tuning blocks are plain bytes, so values are copied out instead of read through a cast pointer,
// which could break alignment and aliasing rules.
float f32_at(const uint8_t* block, size_t offset) {
  float v;
  std::memcpy(&v, block + offset, sizeof(v));
  return v;
}

uint32_t u32_at(const uint8_t* block, size_t offset) {
  uint32_t v;
  std::memcpy(&v, block + offset, sizeof(v));
  return v;
}

// Room in a table of `room` entries for rows x columns of the tuning; a product that does not fit,
// or a negative count, is clamped with an error line naming the field.
uint32_t table_entries(int64_t rows, int64_t columns, uint32_t room, const char* field) {
  // Checked before multiplying because two negative counts would give a positive product: -2 x -3
  // would pass as 6 entries.
  if (rows < 0 || columns < 0) {
    AWB_LOG_ERROR("invalid tuning: %s has a negative count (%lld x %lld), nothing copied", field,
                  static_cast<long long>(rows), static_cast<long long>(columns));
    return 0;
  }
  // The product is formed in 64 bits, so two large 32-bit counts cannot wrap round to a small
  // number and pass the limit.
  const int64_t entries = rows * columns;
  if (entries > room) {
    AWB_LOG_ERROR("invalid tuning: %s holds %lld entries, clamped to %u", field,
                  static_cast<long long>(entries), room);
    return room;
  }
  return static_cast<uint32_t>(entries);
}

// Counts of the tuning that index fixed tables, clamped in the tuning copy. The misleading-colour
// zone count is reported as tuned; its readers stop at the table's 30 zones.
void clamp_tuning_counts(awb_algo_tuning_adapter* t) {
  // A size of 0 would leave the history without a place to write, so it becomes 1; the size also
  // decides the allocation in awb_set_history_size.
  if (t->history_size < 1 || t->history_size > kAwbHistoryMax) {
    const uint32_t clamped = t->history_size < 1 ? 1 : kAwbHistoryMax;
    AWB_LOG_ERROR("invalid tuning: history_size %u, clamped to %u", t->history_size, clamped);
    t->history_size = clamped;
  }
  if (t->single_color.record_count > static_cast<uint32_t>(kAwbSingleColorMax)) {
    AWB_LOG_ERROR("invalid tuning: single_color record_count %u, clamped to %d",
                  t->single_color.record_count, kAwbSingleColorMax);
    t->single_color.record_count = kAwbSingleColorMax;
  }
  // This count later selects the middle and last entries for the calibration check, so it must
  // stay within the table.
  const uint16_t led_entries = t->dual_led_settings.entry_count;
  if (led_entries > kAwbDualLedEntryMax) {
    AWB_LOG_ERROR("invalid tuning: dual_led_settings entry_count %u, clamped to %d",
                  static_cast<unsigned>(led_entries), kAwbDualLedEntryMax);
    t->dual_led_settings.entry_count = kAwbDualLedEntryMax;
  }
  if (t->mlc_zone_count < 0) {
    AWB_LOG_ERROR("invalid tuning: mlc_zone_count %d is negative, no zone used", t->mlc_zone_count);
    t->mlc_zone_count = 0;
  } else if (t->mlc_zone_count > kAwbMlcZoneMax) {
    AWB_LOG_ERROR("invalid tuning: mlc_zone_count %d, only %d zones used", t->mlc_zone_count,
                  kAwbMlcZoneMax);
  }
}

// The value passes through float, which holds whole numbers exactly up to 16777216; larger counts
// may lose their lowest bits.
uint32_t divide_u32(uint32_t value, float scale) {
  return float_to_integer<uint32_t>(static_cast<float>(value) / scale);
}
int32_t divide_i32(int32_t value, float scale) {
  return float_to_integer<int32_t>(static_cast<float>(value) / scale);
}

// The divisor for all threshold scaling. The parse sets it to 1, 2, 4, 8 or 16 before the scaling
// runs, so it cannot be zero there.
float scale_of(const _awb_internal_control* awb) { return static_cast<float>(awb->derived.scale_count); }

}  // namespace

// ---- Request dispatch ----

int awb_core_set_param(_awb_internal_control* awb, const awb_set_param_info_type* info) {
  // The request must not be null. Cases that store a value directly answer 0; an unknown type is
  // refused with 3 and changes nothing.
  switch (info->type) {
    case AWB_SET_PARAM_INIT_CHROMATIX:
      return awb_set_init_chromatix(awb, &info->u.init_param);
    case AWB_SET_PARAM_BYPASS_TEMPORAL_FILTER:
      return awb_set_bypass_temporal_filter(awb, info->u.value);
    case AWB_SET_PARAM_METADATA_ENABLE:
      return awb_set_metadata_enable(awb, info->u.value);
    case AWB_SET_PARAM_METADATA_LEVEL:
      return awb_set_metadata_level(awb, static_cast<uint32_t>(info->u.value));
    case AWB_SET_PARAM_DUAL_LED_FORCE_IDX:
      // The narrowing to a signed byte turns 0xFF into -1.
      awb->dual_led_forced_idx = static_cast<int8_t>(info->u.byte);
      return 0;
    case AWB_SET_PARAM_OP_MODE:
      awb->core_op_mode = static_cast<uint32_t>(info->u.value);
      return 0;
    case AWB_SET_PARAM_DUAL_LED_CALIB_MODE: {
      const uint32_t mode = static_cast<uint32_t>(info->u.value);
      // Progress is cleared only when the mode goes from off to on. A repeated request while it is
      // on keeps the current step, its points and the samples collected so far.
      if (mode != 0 && awb->dual_led_calib_mode == 0) {
        awb->dual_led_calib.dual_led_calib_step = 0;
        std::memset(awb->dual_led_calib.point, 0, sizeof(awb->dual_led_calib.point));
        std::memset(&awb->dual_led_calib_buf, 0, sizeof(awb->dual_led_calib_buf));
        awb->dual_led_calib_lo = kAwbDualLedCalibBandLow;
        awb->dual_led_calib_hi = kAwbDualLedCalibBandHigh;
      } else if (mode == 0) {
        // Step 3 is past the last setting, so the collector does nothing more; the points measured
        // so far are kept.
        awb->dual_led_calib.dual_led_calib_step = 3;
      }
      // Written after the test above, which needs the old mode. The mode is kept twice: one copy
      // gates the collector and the other belongs to the calibration record.
      awb->dual_led_calib_mode = mode;
      awb->dual_led_calib.dual_led_calib_mode = mode;
      return 0;
    }
    case AWB_SET_PARAM_AEC_PARAM:
      return awb_set_aec_parameters(awb, &info->u.aec_parms);
    case AWB_SET_PARAM_FAST_START:
      awb->fast_start = static_cast<uint32_t>(info->u.value);
      return 0;
    case AWB_SET_PARAM_SNAPSHOT_HDR:
      // Any byte other than 2 clears the flag.
      awb->stats_format_flag = info->u.byte == 2 ? 1 : 0;
      return 0;
    case AWB_SET_PARAM_CONV_SPEED: {
      const float speed = info->u.conv_speed;
      // Switched off first, so a refused speed also ends an earlier override. 0.5 turns it on, 0
      // turns it off quietly, and 1.5, a negative value or NaN turns it off with an error line.
      // The last accepted speed stays stored.
      awb->conv_speed.enable = 0;
      if (speed > 0.0f && speed <= 1.0f) {
        awb->conv_speed.enable = 1;
        awb->conv_speed.conv_speed = speed;
      } else if (speed != 0.0f) {
        AWB_LOG_ERROR("Invalid AWB convergence Speed");
      }
      return 0;
    }
    case AWB_SET_PARAM_ROLE_SWITCH:
      // The setter answers 1 for a record it has taken, which is not a status of this interface,
      // so its result is dropped and 0 returned.
      awb_set_role_switch(awb, &info->u.role_switch);
      return 0;
    case AWB_SET_PARAM_ALS:
      awb_set_als(awb, &info->u.als);
      return 0;
    default:
      AWB_LOG_ERROR("invalid param, type: %d", static_cast<int>(info->type));
      return 3;
  }
}

int awb_set_init_chromatix(_awb_internal_control* awb, const awb_tuning_params_type* params) {
  if (awb == nullptr || params == nullptr) {
    AWB_LOG_ERROR("invalid input: %p,%p", static_cast<void*>(awb), static_cast<const void*>(params));
    return 3;
  }
  awb_settings_init(awb, params);
  return 0;
}

int awb_set_bypass_temporal_filter(_awb_internal_control* awb, int bypass) {
  if (awb == nullptr) {
    AWB_LOG_ERROR("invalid input: %p", static_cast<void*>(awb));
    return 3;
  }
  awb->bypass_temporal_filter = static_cast<uint32_t>(bypass);
  return 0;
}

int awb_set_metadata_enable(_awb_internal_control* awb, int enable) {
  if (awb == nullptr) {
    AWB_LOG_ERROR("invalid input: %p", static_cast<void*>(awb));
    return 3;
  }
  // Enabling selects level 2, the larger of the two metadata sizes; level 0 makes metadata queries
  // fail.
  awb->metadata_level = enable != 0 ? 2 : 0;
  return 0;
}

int awb_set_metadata_level(_awb_internal_control* awb, uint32_t level) {
  if (awb == nullptr) {
    AWB_LOG_ERROR("invalid input: %p", static_cast<void*>(awb));
    return 3;
  }
  // Stored as given; the metadata query refuses levels other than 1 and 2.
  awb->metadata_level = level;
  return 0;
}

// Takes over the exposure record of a frame and latches the LED colour points at the moment a
// flash estimation starts.
int awb_set_aec_parameters(_awb_internal_control* awb, const awb_set_aec_parms_core* params) {
  if (awb == nullptr || params == nullptr) {
    AWB_LOG_ERROR("invalid input:%p, %p", static_cast<void*>(awb), static_cast<const void*>(params));
    return 3;
  }
  awb_aec_record_type& aec = awb->aec;
  aec.aec_param_valid = params->aec_param_valid;
  aec.snapshot_flash = params->snapshot_flash;
  // Only bit 0 of the flags tells about the main flash; the other bits are ignored here.
  awb->main_flash = params->flash_flags & 1u;
  // The old state has to be saved before it is overwritten, as the latch below depends on the
  // change from one to the other.
  aec.prev_led_estimation_state = aec.led_estimation_state;
  aec.led_estimation_state = params->led_estimation_state;
  aec.c = params->c;
  aec.f = params->f;
  std::memcpy(aec.tables, params->tables, sizeof(aec.tables));
  aec.g = params->g;
  aec.h = params->h;
  aec.i = params->i;
  // Only the change from 0 to 1 latches. Later frames that stay in state 1 keep the points of the
  // first one, even if the incoming record has changed.
  if (aec.prev_led_estimation_state == 0 && aec.led_estimation_state == 1) {
    // Start of a flash estimation: latch the LED colour points.
    aec.led0_latch[0] = params->led[0].value[0];
    aec.led0_latch[1] = params->led[0].value[1];
    aec.led0_latch_copy[0] = params->led[0].value[0];
    aec.led0_latch_copy[1] = params->led[0].value[1];
    // The bits are taken over as a float without any numeric conversion.
    std::memcpy(&awb->single_led_ref_rg, &params->led[0].value[0], sizeof(float));
    std::memcpy(&awb->single_led_ref_bg, &params->led[0].value[1], sizeof(float));
    aec.led1_latch[0] = params->led[1].value[0];
    aec.led1_latch[1] = params->led[1].value[1];
    // The third latched word comes from index 4 of the record, not from index 2.
    aec.led1_latch[2] = params->led[1].value[4];
    aec.led2_latch[0] = params->led[2].value[0];
    aec.led2_latch[1] = params->led[2].value[1];
  }
  return 0;
}

// Takes over the state sent with a camera role switch, so that this instance continues from the
// given gains. Returns 0 only for a null instance; 1 also covers records that are stored but not
// acted on.
int awb_set_role_switch(_awb_internal_control* awb, const _awb_role_switch_params_t* record) {
  if (awb == nullptr) {
    AWB_LOG_ERROR("Null Pointer...");
    return 0;
  }
  // Stored before any check, so the latest record is kept even when no switch follows; the code
  // below reads this copy.
  awb->role_switch = *record;
  const _awb_role_switch_params_t& r = awb->role_switch;
  if (r.switch_request == 0 || r.color_temp == 0) return 1;
  // The history is allocated by the tuning load, so before that there is nothing to fill.
  if (awb->awb_history == nullptr) {
    AWB_LOG_INFO("Skip switch for the first time, return...");
    return 1;
  }
  if (r.sync_mode != 0) {
    // The old history is dropped first, so that the five updates below do not mix with entries
    // from before the switch.
    awb_util_reset_history(awb);
    // The ratios are the reciprocals of the gains: a red gain of 2.0 gives an rg of 0.5. A gain
    // that is not positive gives 0 instead of a division by zero.
    awb->current_rg = r.gains[0] > 0.0f ? 1.0f / r.gains[0] : 0.0f;
    awb->current_bg = r.gains[2] > 0.0f ? 1.0f / r.gains[2] : 0.0f;
    awb->bayer.decision = r.decision;
    // The updates receive nothing but the instance, so the ratios and the decision have to be set
    // before them. Five entries let the history start from the given colour.
    for (int k = 0; k < 5; ++k) awb_bayer_history_update(awb);
    // These also become the start gains of a later requested reset, because the initial gains are
    // chosen from the tuning only on the first load.
    awb->initial_gains.r = r.gains[0];
    awb->initial_gains.g = r.gains[1];
    awb->initial_gains.b = r.gains[2];
    for (int c = 0; c < 3; ++c) awb->last_wb[c] = r.last_wb[c];
    awb->color_temp = r.color_temp;
    awb->decision = r.decision;
    awb->role_switched = 1;
  }
  // From here on the values serve the log line alone. The position is checked against the buffer
  // size before the entry is read, and zeros are logged otherwise.
  const uint32_t pos = awb->awb_history_next_pos;
  float ratios[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  if (pos < awb->awb_history_buffer_size) std::memcpy(ratios, awb->awb_history[pos].word, sizeof(ratios));
  AWB_LOG_INFO(
      "Role Switch Completed with  CT=%d RGain=%f GGain=%f BGain=%f last_wb=(%f %f %f) Decision=%d "
      "final_rg_ratio=%f rg=%f final_bg_ratio=%f bg =%fNextpos=%d SyncMode=%d",
      r.color_temp, r.gains[0], r.gains[1], r.gains[2], r.last_wb[0], r.last_wb[1], r.last_wb[2],
      r.decision, ratios[0], ratios[1], ratios[2], ratios[3], pos, r.sync_mode);
  return 1;
}

void awb_set_als(_awb_internal_control* awb, const awb_als_info* record) { awb->als = *record; }

// ---- Tuning load ----

void awb_set_history_size(_awb_internal_control* awb, const awb_algo_tuning_adapter* adapter) {
  const uint32_t size = adapter->history_size;
  // An unchanged size keeps the buffer with its contents, so reloading a tuning does not lose the
  // history.
  if (size == awb->awb_history_buffer_size) return;
  awb->awb_history_buffer_size = size;
  // The old entries are not carried over: a new size starts with a zeroed buffer that is then
  // reset.
  CamX::Utils::FreeAligned(awb->awb_history);
  awb->awb_history = static_cast<awb_history_entry_type*>(
      CamX::Utils::CallocAligned(size * sizeof(awb_history_entry_type), 8));
  if (awb->awb_history == nullptr) {
    AWB_LOG_ERROR("cannot allocate memory for awb_history. malloc failed");
  } else {
    awb_util_reset_history(awb);
  }
  // The exposure history has its own limit, so its length is the smaller of that and the new size.
  awb->awb_custom_data_p->aec_history_len =
      static_cast<int32_t>(std::min<uint32_t>(kAwbAecMaxHistory, size));
}

// Divides the outdoor count thresholds by the scale count, in place: 400 at a scale of 4 becomes
// 100. Records 4 to 6 keep their thresholds as floats and the others as integers, hence the
// separate loops.
void awb_set_scale_count_param_outdoor_heuristic(_awb_internal_control* awb) {
  const float scale = scale_of(awb);
  awb_algo_tuning_adapter& t = awb->tuning;
  for (int k : {0, 1, 2, 3, 7}) {
    for (uint32_t& v : t.outdoor_special[k].count_threshold) v = divide_u32(v, scale);
  }
  for (uint32_t& v : t.outdoor_special9.count_threshold) v = divide_u32(v, scale);
  for (int k : {4, 5, 6}) {
    for (float& v : t.outdoor_special[k].count_threshold_f) v /= scale;
  }
  // Eight floats at bytes 32 to 63 of the block; as they lie in a byte array, each is copied out,
  // divided and copied back.
  for (size_t offset = 32; offset < 64; offset += 4) {
    const float v = f32_at(t.block10616[0], offset) / scale;
    std::memcpy(t.block10616[0] + offset, &v, sizeof(v));
  }
}

// The same division for the extreme colour-temperature thresholds. Float values are divided
// directly, while integer counts go through the converting helper.
void awb_set_scale_count_param_extreme_cct_heuristic(_awb_internal_control* awb) {
  const float scale = scale_of(awb);
  awb_extreme_cct_thresholds_type& e = awb->tuning.extreme_cct;
  for (auto& row : e.table) {
    for (float& v : row) v /= scale;
  }
  for (int32_t& v : e.counts_a) v = divide_i32(v, scale);
  for (int32_t& v : e.counts_b) v = divide_i32(v, scale);
  e.count_f /= scale;
  for (int32_t& v : e.counts_c) v = divide_i32(v, scale);
}

void awb_set_scale_count_param_single_color(_awb_internal_control* awb) {
  const float scale = scale_of(awb);
  awb_single_color_table_type& single = awb->tuning.single_color;
  // Bounds the loop by the table itself, so it does not depend on the clamping done earlier in the
  // parse.
  const uint32_t records = std::min<uint32_t>(single.record_count, kAwbSingleColorMax);
  for (uint32_t k = 0; k < records; ++k) {
    for (uint32_t& v : single.record[k].count_threshold) v = divide_u32(v, scale);
  }
}

// The parse divides the four common thresholds before this runs: at a scale of 4, a tuned 1600 is
// 400 on entry and 100 afterwards. The thresholds of the records are divided here once.
void awb_set_scale_count_param_misleading_color(_awb_internal_control* awb) {
  const float scale = scale_of(awb);
  awb_algo_tuning_adapter& t = awb->tuning;
  // These four thresholds were already divided once by the parse; tunings are made for the second
  // division, so it stays.
  for (int32_t& v : t.mlc_count_threshold) v = divide_i32(v, scale);
  for (awb_mlc_record_type& record : t.mlc_record) {
    // Disabled records keep their tuned thresholds.
    if (record.enable == 0) continue;
    for (float& v : record.count_threshold) v /= scale;
  }
}

void awb_set_scale_count_param_preflash(_awb_internal_control* awb) {
  const float scale = scale_of(awb);
  awb_algo_tuning_adapter& t = awb->tuning;
  for (uint32_t& v : t.preflash.count_threshold) v = divide_u32(v, scale);
  // The second group is scaled only when its own switch is set, while the thresholds above are
  // always scaled.
  if (t.flash.preflash_enable != 0) {
    for (int32_t& v : t.flash.count_threshold56) v = divide_i32(v, scale);
    for (int32_t& v : t.flash.count_threshold600) v = divide_i32(v, scale);
  }
}

// Each call divides the thresholds in place, so running this twice on the same tuning copy would
// divide them twice. The parse copies the tuning afresh before calling it.
void awb_set_scale_count_based_parameters(_awb_internal_control* awb) {
  awb_set_scale_count_param_outdoor_heuristic(awb);
  awb_set_scale_count_param_extreme_cct_heuristic(awb);
  awb_set_scale_count_param_single_color(awb);
  awb_set_scale_count_param_misleading_color(awb);
  awb_set_scale_count_param_preflash(awb);
}

namespace {

// The outlier distances, the low-light adjustment and the green zone's values of the screening, from
// their places in the section (awb_tuning_section.h): the first outlier record is the set in use
// until the outlier adjustment (when its switch is set) chooses one by exposure and lux.
void load_screening_adjust_tuning(_awb_internal_control* awb) {
  const awb_algo_tuning_adapter& t = awb->tuning;
  awb_bayer_struct_t& bayer = awb->bayer;
  const awb_outlier_distance_type& first = t.outlier_distance[0];
  bayer.outlier_distance = first;
  // Must follow the record copy above, which would otherwise overwrite the switch.
  bayer.outlier_distance.outlier_adjust_enable = static_cast<int32_t>(t.words1792[kAwbOutlierAdjustWord]);
  // The distances are kept a second time apart from the set in use, so the tuned base values
  // remain when that set changes.
  std::copy(first.distance, first.distance + 7, bayer.base_outlier_distance);
  bayer.green_min_distance = static_cast<int32_t>(t.green_words5080[kAwbGreenMinDistanceWord]);

  awb_exposure_adjust_tuning& a = bayer.adjust_tuning;
  a.lowlight_enable = t.screening_flag;
  const auto lowlight = awb_record_at<awb_lowlight_adjust_tuning_type>(t.block5668 + kAwbLowlightAdjustByte);
  // The copies below take their size from the destination, so these assertions stop the build if
  // the two layouts drift apart.
  static_assert(sizeof(a.lowlight_table) == sizeof(lowlight.lowlight_table), "low-light rows");
  std::memcpy(a.lowlight_table, lowlight.lowlight_table, sizeof(a.lowlight_table));
  a.gain_adj_table_fixed = lowlight.gain_adj_table_fixed;
  std::memcpy(a.gain_adj_exp, lowlight.gain_adj_exp, sizeof(a.gain_adj_exp));
  a.green_line1_rg_offset_base = t.green_offsets[0];
  a.green_line2_rg_offset_base = t.green_offsets[1];
  a.green_bg_offset_base = t.green_offsets[2];
  static_assert(sizeof(a.gain_adj_tuning) == sizeof(t.table1168), "gain-adjustment factor tables");
  std::memcpy(a.gain_adj_tuning, t.table1168, sizeof(a.gain_adj_tuning));
  a.green_thr_outdoor = static_cast<int32_t>(t.green_words5080[kAwbGreenThrOutdoorWord]);
  a.green_thr_indoor = static_cast<int32_t>(t.green_words5080[kAwbGreenThrIndoorWord]);
  // The section has no room for the 241 distance weights: the weighting stays off and the table
  // neutral.
  a.distance_weight_enable = 0;
  std::fill(a.distance_weight_tuning, a.distance_weight_tuning + kAwbGridSize, 1);
}

// Tuning values that the section keeps in groups its own layout leaves unnamed: the places are
// this plug-in's (awb_tuning_section.h names them), read here once the scale count is known.
void load_placed_tuning(_awb_internal_control* awb) {
  // Relies on the earlier parse steps: the LED colour temperature and the sample step come from
  // derived values, and the groups are read from the instance's clamped and scaled copy.
  const awb_algo_tuning_adapter& t = awb->tuning;
  awb_frame_tuning_type& f = awb->frame_tuning;
  const awb_gain_update_tuning_type& g = t.gain_update;
  std::memcpy(f.gain_max, g.gain_max, sizeof(f.gain_max));
  std::memcpy(f.gain_min, g.gain_min, sizeof(f.gain_min));
  std::memcpy(f.aggressiveness, g.aggressiveness, sizeof(f.aggressiveness));
  awb->gain_normalize_enable = g.gain_normalize_enable;
  f.cct_temp_filter_en = t.frame_switches.cct_temp_filter_en;
  f.single_frame_mode = t.frame_switches.single_frame_mode;
  f.face_awb_enable = t.frame_switches.face_awb_enable;
  f.frame_skip_count = t.frame_switches.frame_skip_count;
  std::memcpy(f.exp_skip_override, t.words16332, sizeof(f.exp_skip_override));
  f.history_stability_enable = t.record6308_e[kAwbHistoryStabilityWord];
  // The derived mode selects the gain adjustment: 0 tables, 1 extended, 2 triangle (a negative
  // mode selects none, as 4 and above do).
  f.gain_adjust_mode = t.derived_mode < 0 ? 4u : static_cast<uint32_t>(t.derived_mode);
  f.ccm_enable = t.words1792[kAwbCcmEnableWord];
  f.ccm_per_frame = t.words1792[kAwbCcmPerFrameWord];
  // LED: the colour point and colour temperature of the group at 8248, the single-LED switch in
  // the first word at 8240, the two calibrated sensitivities as the second and third f32 at 8264.
  f.single_led_mode = t.led_words8240[0];
  f.led_rg = t.led_param8248[0];
  f.led_bg = t.led_param8248[1];
  // Already converted to an integer by the parse, unlike the two ratios beside it.
  f.led_cct = awb->derived.led_param8248_u;
  f.led_calibrated_sensitivity[0] = t.param8264[1];
  f.led_calibrated_sensitivity[1] = t.param8264[2];
  // The two pre-flash switches come from different tuning groups: handling from the pre-flash
  // group and enhancement from the flash group.
  f.preflash_handling_enable = t.preflash.enable;
  f.preflash_enhance_enable = t.flash.preflash_enable;
  // Copied after the clamping, so its entry count is within the table.
  f.dual_led = t.dual_led_settings;

  // Only the tuned fields are copied one by one; the rest of the temporal record keeps its
  // contents.
  awb_temporal_type& temporal = awb->bayer.temporal;
  std::memcpy(temporal.lock_enable, t.temporal.lock_enable, sizeof(temporal.lock_enable));
  std::memcpy(temporal.lock_exp_limit, t.temporal.lock_exp_limit, sizeof(temporal.lock_exp_limit));
  std::memcpy(temporal.stability_enable, t.temporal.stability_enable,
              sizeof(temporal.stability_enable));
  temporal.write_back = t.temporal.write_back;

  awb->bayer.screening_tuning = t.screening;
  // Several records are cut from the same byte blocks at named offsets, with sizes taken from the
  // destination. Changing a destination structure therefore changes which tuning bytes it
  // receives, so its layout must stay matched to the section.
  std::memcpy(&awb->bayer.heuristics_tuning, t.block16844, sizeof(awb->bayer.heuristics_tuning));
  std::memcpy(&awb->bayer.cluster_tuning, t.block16844 + kAwbClusterHeuristicsByte,
              sizeof(awb->bayer.cluster_tuning));
  std::memcpy(&awb->bayer.scene_switch_tuning, t.block16844 + kAwbSceneSwitchByte,
              sizeof(awb->bayer.scene_switch_tuning));
  std::memcpy(&awb->bayer.mixed_tuning, t.block848 + kAwbMixedLightingByte, sizeof(awb->bayer.mixed_tuning));
  std::memcpy(&awb->bayer.extreme_switch_tuning, t.block16844 + kAwbExtremeSwitchByte,
              sizeof(awb->bayer.extreme_switch_tuning));
  std::memcpy(&awb->bayer.subzone_switch_tuning, t.words10312, sizeof(awb->bayer.subzone_switch_tuning));
  std::memcpy(awb->bayer.subzone_sum_mask, t.block10340, sizeof(awb->bayer.subzone_sum_mask));
  std::memcpy(awb->bayer.outdoor_avg_exp_gain, t.param10296, sizeof(awb->bayer.outdoor_avg_exp_gain));
  std::memcpy(&awb->bayer.subzone_band_tuning, t.block10616[0] + kAwbSubzoneBandByte,
              sizeof(awb->bayer.subzone_band_tuning));
  std::memcpy(&awb->bayer.lowlight_tuning, t.block17084 + kAwbLowlightByte, sizeof(awb->bayer.lowlight_tuning));
  std::memcpy(&awb->bayer.low_cct_tuning, t.block17084 + kAwbLowCctByte, sizeof(awb->bayer.low_cct_tuning));
  std::memcpy(&awb->bayer.high_cct_tuning, t.block10616[1], sizeof(awb->bayer.high_cct_tuning));
  std::memcpy(&awb->bayer.outdoor_tuning, t.block728, sizeof(awb->bayer.outdoor_tuning));
  // Taken from the heuristics record, so this has to come after that record has been copied.
  awb->bayer.ah_warmup_factor[0] = awb->bayer.heuristics_tuning.a_warm_up_factor;
  awb->bayer.ah_warmup_factor[1] = awb->bayer.heuristics_tuning.h_warm_up_factor;
  load_screening_adjust_tuning(awb);
  // Face assistance, the extended forms and the pre-flash zone counting.
  awb->face_awb_mode = static_cast<int32_t>(t.heuristics_value[kAwbFaceModeValue]);
  awb->extended_tuning_enable = t.heuristics_value[kAwbExtendedTuningValue];
  // The flash group is viewed as bytes to reach a record placed inside it, of which only the zone
  // switch is needed here.
  awb->preflash_heuristic_enable = awb_record_at<awb_preflash_tuning>(
      reinterpret_cast<const uint8_t*>(&t.flash) + kAwbPreflashTuningByte).preflash_zone_enable;
  // The sample-count thresholds are divided by the scale count because one region in every
  // scale-count regions is screened.
  awb->sample_step = awb->derived.scale_count;
}

}  // namespace

// Loads a tuning in a fixed order: copy and clamp, derive, settle the scale count, size the
// history and tables, scale the thresholds, then spread the groups. After the first step
// everything reads the instance's copy, so the caller's tuning is not changed.
void awb_set_parse_chromatix(_awb_internal_control* awb, const awb_algo_tuning_adapter* adapter) {
  awb_algo_tuning_adapter& t = awb->tuning;
  awb_tuning_derived_type& d = awb->derived;
  awb_bayer_struct_t& bayer = awb->bayer;

  // 1. The groups, with the counts that index fixed tables clamped.
  t = *adapter;
  clamp_tuning_counts(&t);
  for (int k = 0; k < kAwbLightCount; ++k) {
    bayer.ref_rg[k] = t.reference_points[k].rg;
    bayer.ref_bg[k] = t.reference_points[k].bg;
  }
  std::memcpy(bayer.line_split_ratio, t.block848, sizeof(bayer.line_split_ratio));

  // 2. Derived values.
  awb->tuning_loaded = t.tuning_filled;
  d.block1552_int[0] = float_to_integer<int32_t>(f32_at(t.block1552, 0));
  d.block1552_int[1] = float_to_integer<int32_t>(f32_at(t.block1552, 4));
  // Despite its name, 0 means that all 48 words equal 1, and a single different word sets it to 1.
  d.weight_consistency = 0;
  for (size_t k = 0; k < 48; ++k) {
    if (u32_at(t.block4092, 4 * k) != 1) d.weight_consistency = 1;
  }
  for (int s = 0; s < 2; ++s) {
    for (int k = 0; k < 2; ++k) {
      d.preflash_pair[s][k] = float_to_integer<int64_t>(t.preflash.sub[s].value[k]);
    }
  }
  d.led_param8248_u = float_to_integer<uint32_t>(t.led_param8248[2]);
  d.flash_block1904_int = float_to_integer<int32_t>(f32_at(t.flash.block1904, 0));
  for (int k = 0; k < 4; ++k) d.block10616_int[k] = float_to_integer<int32_t>(f32_at(t.block10616[0], 4 * k));
  // The blocks hold interleaved pairs of floats, split here into two arrays: pair 2 is read from
  // bytes 16 and 20.
  for (int k = 0; k < 8; ++k) {
    d.block12856_a[k] = float_to_integer<int32_t>(f32_at(t.block12856[0], 8 * k));
    d.block12856_b[k] = float_to_integer<int32_t>(f32_at(t.block12856[0], 8 * k + 4));
    d.block12976_a[k] = float_to_integer<int32_t>(f32_at(t.block12856[1], 8 * k));
    d.block12976_b[k] = float_to_integer<int32_t>(f32_at(t.block12856[1], 8 * k + 4));
  }
  d.ext_f30604_u16 = float_to_integer<uint16_t>(t.ext_f30604);

  // 3.
  d.value30972 = t.ext_int30972 >= 1 ? t.ext_int30972 : 80;

  // 4. Extension values.
  d.ext_int16464_f = static_cast<float>(t.extension.words16456[2]);
  d.ext_int16472_f = static_cast<float>(t.extension.words16456[4]);
  // The points are kept both as tuned and multiplied by their scales, so users of either form need
  // no further arithmetic.
  for (int k = 0; k < 16; ++k) {
    d.ext_point_rg[k] = t.extension.points[k].rg;
    d.ext_point_bg[k] = t.extension.points[k].bg;
    d.ext_point_rg_scaled[k] = t.extension.points[k].rg * t.extension.point_scale_rg;
    d.ext_point_bg_scaled[k] = t.extension.points[k].bg * t.extension.point_scale_bg;
  }

  // 5.
  d.screening_limits[0] = 100.0f;
  d.screening_limits[1] = 100.0f;

  // 6. Dynamic and correlation frame skip.
  if ((t.frame_skip_enable & 0xffffu) != 0) {
    // Only the low 16 bits of the switch are tested, so a value of 0x10000 counts as off and takes
    // the fixed values below.
    std::memcpy(d.dfs_words, t.frame_skip_words, sizeof(d.dfs_words));
    std::memcpy(d.dfs_param, t.frame_skip_param, sizeof(d.dfs_param));
  } else {
    d.dfs_words[0] = 2;
    d.dfs_words[1] = 1;
    d.dfs_words[2] = 0;
    d.dfs_param[0] = 1.0f;
    d.dfs_param[1] = 3.0f;
  }
  d.cfs_enable = t.cfs_enable;
  d.cfs_param = t.cfs_param;
  d.cfs_skip_threshold = t.cfs_skip_threshold;
  // A threshold of 0 cannot be used with this skip, so the feature is switched off in the derived
  // values; the tuning copy keeps its switch.
  if (d.cfs_enable != 0 && d.cfs_skip_threshold == 0) {
    d.cfs_enable = 0;
    AWB_LOG_ERROR("Disable CFS, skip threshold is 0. Incorrect tuning value.");
  }

  // 7. Scale count.
  uint32_t scale = t.scale_count;
  // Accepts powers of two up to 16: 8 & 7 is 0 and passes, while 12 & 11 is 8 and falls back to 1.
  // The value is a divisor from here on, so 0 must not remain.
  if (scale == 0 || scale > 16 || (scale & (scale - 1)) != 0) scale = 1;
  d.scale_count = scale;
  // The first of the two divisions, truncating: 1603 at a scale of 4 becomes 400. The cast keeps
  // it signed, as an unsigned divisor would turn a negative threshold into a huge positive one.
  for (int32_t& v : t.mlc_count_threshold) v /= static_cast<int32_t>(scale);

  // 8. Grid distance cache.
  std::memset(bayer.grid_cache, 0, sizeof(bayer.grid_cache));
  // Enabled only after the clearing above, so no distance computed for an earlier tuning can be
  // used.
  bayer.grid_cache_enable = 1;

  // 9.
  awb_set_history_size(awb, &t);

  // 10. Derived mode and the two tables sized by the tuning.
  d.derived_mode = t.derived_mode;
  std::memcpy(d.triangle_config, t.triangle_config, sizeof(d.triangle_config));
  // The column counts are the first two configuration words. A word above the signed range becomes
  // negative here and is then refused by table_entries.
  const int32_t c1 = static_cast<int32_t>(t.triangle_config[0]);
  const int32_t c2 = static_cast<int32_t>(t.triangle_config[1]);
  d.triangle_rows = t.triangle_rows;
  // 20 rows of 60 columns give 1200 entries and are copied whole; 50 rows of 30 give 1500 and are
  // cut to 1400.
  const uint32_t entries1 = table_entries(t.triangle_rows, c1, kTriangleTableEntries, "triangle_table");
  // Cleared before the copy so that a smaller table leaves no entries of the previous tuning
  // behind it.
  std::memset(d.triangle_table, 0, sizeof(d.triangle_table));
  std::memcpy(d.triangle_table, t.triangle_table, entries1 * sizeof(uint32_t));
  std::memcpy(d.triangle_param, t.triangle_param, sizeof(d.triangle_param));
  d.triangle_param25228 = t.triangle_param25228;
  std::memcpy(d.triangle_words, t.triangle_words, sizeof(d.triangle_words));
  d.table25248_rows = t.table25248_rows;
  const uint32_t entries2 = table_entries(t.table25248_rows, c2, kTable25248Bytes, "table25248");
  std::memset(d.table25248, 0, sizeof(d.table25248));
  // The entries of this table are single bytes, so the count is also the copy size.
  std::memcpy(d.table25248, t.table25248, entries2);

  // 11. Reciprocals.
  for (int k = 0; k < 16; ++k) {
    // A value that is not positive, NaN included, is replaced by 1 so that its reciprocal is
    // neutral; 0.5 gives 2.0.
    const float x = t.ext_pairs31124[k].rg > 0.0f ? t.ext_pairs31124[k].rg : 1.0f;
    const float y = t.ext_pairs31124[k].bg > 0.0f ? t.ext_pairs31124[k].bg : 1.0f;
    d.reciprocal[k][0] = 1.0f / x;
    d.reciprocal[k][1] = 1.0f / y;
  }

  // 12.
  awb_set_scale_count_based_parameters(awb);
  // Has to follow the scaling, so that the records copied from the tuning carry thresholds that
  // are already divided.
  load_placed_tuning(awb);

  // 13. Extension-record values.
  _awb_custom_data* custom = awb->awb_custom_data_p;
  awb_torch_gain_adj_type& torch = custom->torch;
  // The block continues after the two floats read in step 2: bytes 8 to 24 hold five floats that
  // are rounded into integers or unsigned values, bytes 28 and 36 two pairs copied as they are,
  // and bytes 44 and 48 two more to convert.
  torch.torch_gain_adjust = float_to_integer<int32_t>(f32_at(t.block1552, 8));
  torch.torch_gain_adj_exp_index = float_to_integer<int32_t>(f32_at(t.block1552, 12));
  torch.torch_param = float_to_integer<int32_t>(f32_at(t.block1552, 16));
  torch.torch_gain_adj_cct_high = float_to_integer<uint32_t>(f32_at(t.block1552, 20));
  torch.torch_gain_adj_cct_low = float_to_integer<uint32_t>(f32_at(t.block1552, 24));
  std::memcpy(torch.torch_gain_adj_high, t.block1552 + 28, 8);
  std::memcpy(torch.torch_gain_adj_low, t.block1552 + 36, 8);
  torch.torch_words[0] = float_to_integer<uint32_t>(f32_at(t.block1552, 44));
  torch.torch_words[1] = float_to_integer<uint32_t>(f32_at(t.block1552, 48));
  custom->tuning_record_value = float_to_integer<int32_t>(f32_at(t.block1672, 0));
  // Two runs of 36 bytes follow the leading float without a gap, at bytes 4 and 40.
  std::memcpy(custom->tuning_record_a, t.block1672 + 4, 36);
  std::memcpy(custom->tuning_record_b, t.block1672 + 40, 36);
}

// Loads the tuning on every call, chooses the start gains on the first one, and resets the running
// state on the first call or when a reinit is requested. A plain reload therefore changes the
// tuning while the current gains and decision continue.
void awb_settings_init(_awb_internal_control* awb, const awb_tuning_params_type* params) {
  // 1.
  if (params->adapter == nullptr || params->tuning_override == nullptr) {
    // Leaves before anything is written, so the instance keeps its previous tuning and state.
    AWB_LOG_ERROR("invalid input: %p,%p", static_cast<const void*>(params->adapter),
                  static_cast<const void*>(params->tuning_override));
    return;
  }
  // 2.
  const awb_dual_led_calibaration* calibration = params->dual_led_calibration;
  // The supplied calibration is left out only when both it and the instance are in calibration
  // mode, so a reload does not overwrite a measurement in progress.
  if (calibration != nullptr &&
      (calibration->dual_led_calib_mode == 0 || awb->dual_led_calib_mode == 0)) {
    awb->dual_led_calib = *calibration;
  }
  // 3.
  awb_set_parse_chromatix(awb, params->adapter);
  // 4.
  std::memcpy(awb->derived.override_values, params->tuning_override + 64,
              sizeof(awb->derived.override_values));
  // Without usable red and blue gains the earlier ratios stay. Gains of 2.0, 1.0 and 1.6 give 0.5
  // and 0.625.
  if (params->reference_gains != nullptr && params->reference_gains[0] > 0.0f &&
      params->reference_gains[2] > 0.0f) {
    awb->derived.ref_gain_ratio[0] = params->reference_gains[1] / params->reference_gains[0];
    awb->derived.ref_gain_ratio[1] = params->reference_gains[1] / params->reference_gains[2];
  }
  awb->derived.param8264_1_2[0] = awb->tuning.param8264[1];
  awb->derived.param8264_1_2[1] = awb->tuning.param8264[2];
  // Only the pointer is kept, so the caller's record must outlive its use by the instance.
  awb->stored_awb_state = params->stored_state;
  // A ratio that is not finite and positive counts as no calibration.
  auto usable = [](const awb_rg_bg_point& p) {
    return std::isfinite(p.rg) && std::isfinite(p.bg) && p.rg > 0.0f && p.bg > 0.0f;
  };
  const awb_rg_bg_point* ratios = params->calibration_ratios;
  // A missing array or an unusable pair gives 1 and 1, which changes nothing when used as a
  // factor. The two pairs are judged separately.
  awb->cal_line_ratio = ratios != nullptr && usable(ratios[0]) ? ratios[0] : awb_rg_bg_point{1.0f, 1.0f};
  awb->cal_led_ratio = ratios != nullptr && usable(ratios[1]) ? ratios[1] : awb_rg_bg_point{1.0f, 1.0f};
  // 5.
  if (awb->first_init != 0) {
    const awb_stored_state_type* stored = params->stored_state;
    // A stored state is used only when it is present, in use and not marked invalid; otherwise the
    // start values come from the tuning.
    if (stored != nullptr && stored->invalid != 1 && stored->in_use != 0) {
      awb->initial_gains.r = stored->gains[0];
      awb->initial_gains.g = stored->gains[1];
      awb->initial_gains.b = stored->gains[2];
      awb->initial_gains.color_temp = stored->color_temp;
      std::memcpy(awb->stored_state_values, stored->values, sizeof(awb->stored_state_values));
      for (int k = 0; k < 3; ++k) {
        awb->stored_state_offsets[k] = float_to_integer<int16_t>(stored->offsets[k]);
      }
    } else {
      awb->initial_gains.r = awb->tuning.default_initial_gains.r;
      awb->initial_gains.g = awb->tuning.default_initial_gains.g;
      awb->initial_gains.b = awb->tuning.default_initial_gains.b;
      awb->initial_gains.color_temp = awb->tuning.default_cct;
    }
    // Comes after the choice above, so the mirror receives the start gains that were selected,
    // stored or default.
    if (awb->gain_mirror_enable != 0) {
      awb->mirror_gains = awb->initial_gains;
      awb->mirror_value = awb->tuning.mirrored_value;
    }
    // The tuned skip pattern, returned by the skip-pattern query when bit 1 is set. It is taken on
    // the first load only.
    awb->core_value = awb->tuning.core_value;
  }
  // 6.
  if (awb->first_init == 0 && params->reinit == 0) return;
  // 7. Reset.
  awb->first_init = 0;
  // From here the running state is rebuilt. The tuning must already be loaded, as the calls below
  // receive only the instance.
  awb->decision = kAwbLightNone;
  awb->decision_core = kAwbLightNone;
  std::memset(awb->decision_prev, 0, sizeof(awb->decision_prev));
  awb_bayer_init(awb);
  awb_bayer_config(awb);
  awb->status_word = 0;
  awb->frame_cnt = 0;
  awb->role_switched = 0;
  std::memset(awb->role_switch_pre, 0, sizeof(awb->role_switch_pre));
  // On a requested reinit these may be the gains left by a role switch, since step 5 is skipped
  // after the first load.
  awb->current_gains[0] = awb->initial_gains.r;
  awb->current_gains[1] = awb->initial_gains.g;
  awb->current_gains[2] = awb->initial_gains.b;
  // Keeps the bit patterns of the same gains, so it must be refreshed whenever the floats above
  // are set.
  std::memcpy(awb->current_gain_bits, awb->current_gains, sizeof(awb->current_gain_bits));
  // The gain update blends from the start gains; its adjustment factors start neutral (a zero
  // factor would zero a gain before the normalisation divides by the smallest one).
  std::memcpy(awb->last_wb, awb->current_gains, sizeof(awb->last_wb));
  // The final gains start equal to the current ones, so a query made before the first frame finds
  // usable values.
  std::memcpy(awb->final_gains, awb->current_gains, sizeof(awb->final_gains));
  awb->adjusted_gain_r = 1.0f;
  awb->adjusted_gain_b = 1.0f;
  AWB_LOG_INFO("Frame skip: Initial gains: R=%f, G=%f, B=%f", awb->current_gains[0],
               awb->current_gains[1], awb->current_gains[2]);
  // The skip counters are cleared together with their history values, so no frame is skipped on
  // account of the scene before the reset.
  awb->frames_to_skip = 0;
  awb->frame_skip_pre = 0;
  for (float& v : awb->frame_skip_values) v = 100.0f;
  awb->dual_led_key = UINT32_MAX;  // no flash being taken
  awb->cfs_corr = 0.0f;
  awb->cfs_skip_cnt = 0;
  awb->cfs_stable_cnt = 0;
  // Unlike the counters beside it this starts at 1, so the reference is marked for renewal after a
  // reset.
  awb->cfs_ref_reset = 1;
  awb->frame_skip_extra = 0;
  std::memset(awb->als_pre_block, 0, sizeof(awb->als_pre_block));
}
