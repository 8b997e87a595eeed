/*
 * Serializes exposure control state into the fixed-offset byte record debug_data inside the
 * control block. The debug level picks the layout: 2 is the full record, 1 the concise one, and 0
 * or 255 turns the writing off. A reset fills the record with marker bytes, the per-frame update
 * then runs a table of copy steps, and the snapshot and flash updates fill in their own ranges.
 * The low-light step reads back gain and line count fields that the frame step stored, so the
 * frame update has to come first. The fetch hands out a pointer to the record itself, after
 * stamping the header of the full layout.
 */
#include "camera/stats/aec/core/algorithm/aec_debug_data.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "camera/common/float_to_integer.h"
#include "camera/stats/aec/core/aec_log.h"
#include "camera/stats/aec/core/algorithm/aec_get.h"
#include "camera/stats/aec/core/algorithm/aec_process.h"

// The ## before __VA_ARGS__ drops the preceding comma when a message has no arguments, as in the
// null pointer message below.
#define AEC_DEBUG_LOG(mask, format, ...) AEC_CORE_LOG("aec_debug_data", mask, format, ##__VA_ARGS__)

namespace {

using camera_common::float_to_integer;

// Qn of `v`: v x 2^n rounded half away from zero, through an unsigned conversion (negatives give 0).
uint32_t QU(float v, int n) {
  // Scaling in double keeps the added 0.5 exact for large values, where a float would lose it. For
  // example 1.5 with n = 8 gives 384.
  const double r = std::ldexp(static_cast<double>(v), n);
  return float_to_integer<uint32_t>(r >= 0.0 ? r + 0.5 : r - 0.5);
}
// Qn through a signed conversion.
int32_t QS(float v, int n) {
  // Signed values go through here because QU would turn them into 0: -1.5 with n = 8 gives -384,
  // which I16 stores as the bytes 80 FE.
  const double r = std::ldexp(static_cast<double>(v), n);
  return float_to_integer<int32_t>(r >= 0.0 ? r + 0.5 : r - 0.5);
}
// "int": truncated toward zero, 0 for negative values.
uint32_t Int(float v) { return float_to_integer<uint32_t>(v); }

// Writer of little-endian fields at byte offsets of the record (the low bytes of each value).
class Record {
 public:
  explicit Record(_aec_internal_control* aec) : p_(aec->debug_data) {}
  void U8(size_t at, uint32_t v) { Put(at, v, 1); }
  void U16(size_t at, uint32_t v) { Put(at, v, 2); }
  void I16(size_t at, int32_t v) { Put(at, static_cast<uint32_t>(v), 2); }
  void U32(size_t at, uint32_t v) { Put(at, v, 4); }
  // Reads a stored field back, which lets the low-light step reuse a gain that is already encoded.
  uint32_t GetU16(size_t at) const { return p_[at] | (static_cast<uint32_t>(p_[at + 1]) << 8); }

 private:
  void Put(size_t at, uint32_t v, size_t width) {
    // Shifting out one byte at a time gives the same byte order on any host and needs no
    // alignment, which matters because many 32-bit fields start at odd offsets.
    for (size_t i = 0; i < width; ++i) p_[at + i] = static_cast<uint8_t>(v >> (8 * i));
  }
  uint8_t* p_;
};

// First word of a byte block, as the record's one-byte fields carry it.
uint32_t FirstWord(const void* block) {
  uint32_t w = 0;
  // Copying instead of casting avoids alignment and aliasing trouble; the block must have at least
  // four readable bytes.
  std::memcpy(&w, block, sizeof(w));
  return w;
}

float PerRegion(float count, uint32_t regions) {
  // Without sampled regions the share is 0 rather than a division by zero. A count of 32 in 128
  // regions gives 0.25, or 16384 in Q16.
  return regions != 0 ? count / static_cast<float>(regions) : 0.0f;
}

// ---- Full record ----

void copy_luma_information(_aec_internal_control* aec) {
  Record r(aec);
  // The compensated target is stored twice, as the first and the last word, at offsets 12 and 36.
  // The seven words end at offset 39, right before the lock byte at 40.
  const float values[7] = {aec->luma_ctrl.comp_target, aec->cur_luma,   aec->hybrid_luma,          aec->fd_ctrl.face_luma,
                           aec->touch_luma,            aec->avg_luma,   aec->luma_ctrl.comp_target};
  for (int i = 0; i < 7; ++i) r.U32(12 + 4 * i, QU(values[i], 16));
}

void copy_convergence_information(_aec_internal_control* aec) {
  Record r(aec);
  r.U8(40, static_cast<uint32_t>(aec_process_is_locked(aec)));
  // Q12 by truncation, not by the rounding of QU: a speed of 0.25 becomes 1024.
  r.U16(41, Int(aec->conv_speed * 4096.0f));
  r.U8(43, aec->startup_conv_active);
  r.U8(44, static_cast<uint32_t>(aec->fast_conv.tuning.last));
  r.U8(45, Int(aec_get_preview_fps(aec)));
  r.U16(46, static_cast<uint32_t>(aec->exp_index));
  r.U16(48, Int(aec->lux_idx));
}

void copy_external_settings_information(_aec_internal_control* aec) {
  Record r(aec);
  r.U16(50, aec->iso_mode);
  r.U8(52, static_cast<uint32_t>(map_antibanding_type_to_extrenal_type(static_cast<int32_t>(aec->antibanding))));
  // A negative step count is kept as two's complement in one byte, so -3 is stored as 253.
  r.U8(53, static_cast<uint32_t>(aec->ev_comp_steps));
  r.U8(54, aec->brightness_level);
  // Equal limits mean a fixed frame rate.
  r.U8(55, aec->max_fps_q8 == aec->min_fps_q8 ? 1 : 0);
  // The limits are Q8 frame rates and the division drops the fraction: 7680 gives 30.
  r.U16(56, static_cast<uint32_t>(static_cast<int32_t>(aec->max_fps_q8) / 256));
  r.U16(58, static_cast<uint32_t>(static_cast<int32_t>(aec->min_fps_q8) / 256));
  r.U8(60, static_cast<uint32_t>(aec->metering_mode));
  r.U8(61, aec->longshot.enable);
  r.U16(62, aec->preview_width);
  r.U16(64, aec->preview_height);
}

void copy_final_preview_gain_linecount(_aec_internal_control* aec) {
  Record r(aec);
  // A DRC gain below 1 does not lower the reported ISO, since the factor is held at 1 or more.
  r.U32(66, aec_process_real_gain_to_iso(aec, aec->gain * std::max(1.0f, aec->drc_gain)));
  r.U16(70, QU(aec->gain, 8));
  r.U16(72, aec->line_count);
  r.U16(74, QU(aec->base_gain, 8));
  r.U16(76, aec->base_line_count);
  r.U32(78, Int(aec->exp_time * 1e6f));
  // Has to follow the writes at 70 and 72, because with no low-light shot it copies those two
  // fields to 94 and 96.
  copy_lls_gain_linecount_status(aec, 70, 72, 90, 94, 96);
}

void copy_gyro_information(_aec_internal_control* aec) {
  const float* v = aec->gyro.angular_velocity;
  // Stores the squared magnitude without a square root: 0.1 on each axis gives 0.03, which is
  // 31457 in Q20.
  Record(aec).U32(2709, QU(v[0] * v[0] + v[1] * v[1] + v[2] * v[2], 20));
}

void copy_motion_information(_aec_internal_control* aec) { Record(aec).U32(2713, Int(aec->motion)); }

// Extreme-colour counts (per sampled region) and ratios, then the luma target, as Q16 words from `at`.
void CopyExtremeColorWords(_aec_internal_control* aec, size_t at) {
  const aec_extreme_color_t& ec = aec->extreme_color;
  const float words[8] = {PerRegion(ec.count_r, ec.num_subsmpl_rgn),
                          PerRegion(ec.count_g, ec.num_subsmpl_rgn),
                          PerRegion(ec.count_b, ec.num_subsmpl_rgn),
                          ec.ratio_r,
                          ec.ratio_g,
                          ec.ratio_b,
                          ec.ratio_final,
                          aec->luma_ctrl.luma_target};
  Record r(aec);
  for (int i = 0; i < 8; ++i) r.U32(at + 4 * i, QU(words[i], 16));
}

void copy_extreme_color_information(_aec_internal_control* aec) {
  Record r(aec);
  r.U8(2717, *reinterpret_cast<const uint8_t*>(&aec->extreme_color.tuning));
  r.U8(2718, 0);
  CopyExtremeColorWords(aec, 2719);
}

void copy_bright_detection_information(_aec_internal_control* aec) {
  Record r(aec);
  r.U8(2751, FirstWord(aec->luma_weight_ctrl_tuning));
  r.U16(2752, static_cast<uint32_t>(aec->bright_sat_regions));
  r.U16(2754, QU(aec->bright_weight_used, 10));
  r.U8(2756, static_cast<uint32_t>(aec->bright_thres_used));
  // Bright-scene detection word: 1 while bright regions pull the metering (saturated regions weighted).
  r.U8(2757, aec->bright_sat_regions > 0 ? 1 : 0);
}

// Flat-scene detector values from `at`: unlock, peak severity, bright, dark, histogram severity.
void CopyFlatSceneBytes(_aec_internal_control* aec, size_t at) {
  Record r(aec);
  // The stored byte is the inverse of the field: 1 while flat_unlock is 0.
  r.U8(at, aec->flat_unlock == 0 ? 1 : 0);
  r.U8(at + 1, QU(aec->peak_severity, 8));
  r.U8(at + 2, aec->hist_flat_bright);
  r.U8(at + 3, aec->hist_flat_dark);
  r.U8(at + 4, QU(aec->hist_flat_severity, 8));
}

void copy_flat_scene_information(_aec_internal_control* aec) {
  Record r(aec);
  // Flat-scene word: the flat-scene compensation is active.
  r.U8(2758, static_cast<uint32_t>(aec->flat_state.flat_active));
  CopyFlatSceneBytes(aec, 2759);
  r.U16(3828, QU(aec->flat_high_mult, 12));
  r.U16(3830, QU(aec->flat_low_mult, 12));
}

// Band means (pushup/pushdown by channel, then the dark means), the four targets, the target less the
// histogram offset and the offset, from `at` (the layout both records share).
void CopyHistogramBands(_aec_internal_control* aec, size_t at) {
  const aec_algo_hist_target_t& h = aec->hist_ctrl;
  Record r(aec);
  const float means[9] = {h.sat_pushup_mean[0], h.sat_pushdown_mean[0], h.sat_pushup_mean[1],
                          h.sat_pushdown_mean[1], h.sat_pushup_mean[2], h.sat_pushdown_mean[2],
                          h.dark_mean[0],          h.dark_mean[1],          h.dark_mean[2]};
  for (int i = 0; i < 9; ++i) r.U16(at + 2 * i, QU(means[i], 8));
  const float targets[4] = {h.bright_target_low, h.bright_target_high, h.dark_low_target, h.dark_high_target};
  for (int i = 0; i < 4; ++i) r.U16(at + 18 + 2 * i, Int(targets[i]));
  // The difference is unsigned and the offset signed: a target of 50 with an offset of -4 stores
  // 54 as 13824 and the offset as -1024.
  r.U16(at + 26, QU(aec->luma_ctrl.luma_target - h.hist_offset, 8));
  r.I16(at + 28, QS(h.hist_offset, 8));
}

void copy_histogram_adjust_information(_aec_internal_control* aec) {
  const aec_algo_hist_target_t& h = aec->hist_ctrl;
  Record r(aec);
  r.U8(2765, FirstWord(&h.tuning));
  CopyHistogramBands(aec, 2766);
  // These fields are signed, so a reader has to sign-extend them.
  r.I16(2796, QS(h.adrc_target_index, 8));
  r.I16(2798, QS(h.adrc_index, 8));
  r.I16(2800, QS(h.adrc_target_gain, 10));
  r.I16(2802, QS(aec->dark_boost_ratio, 8));
}

void copy_metering_information(_aec_internal_control* aec) {
  Record r(aec);
  for (int i = 0; i < 256; ++i) {
    // Without a weight table each region reports 1.0, which is 1048576 in Q20.
    const float w = aec->metering_weights != nullptr ? aec->metering_weights[i] : 1.0f;
    r.U32(2804 + 4 * i, QU(w, 20));
  }
}

void copy_sensor_information(_aec_internal_control* aec) {
  const auto& s = aec->sensor;
  Record r(aec);
  r.U8(3832, QU(aec_get_preview_fps(aec) * 256.0f, 0));
  r.U32(3833, s.max_fps_q8 / 256);
  r.U32(3837, s.height);
  r.U32(3841, s.width);
  r.U16(3845, QU(s.max_gain, 8));
  r.U32(3847, s.pixel_clock);
  r.U32(3851, s.pixel_clock_per_line);
  r.U32(3855, s.preview_fps_q8 / 256);
  r.U32(3859, s.preview_lines_per_frame);
  r.U32(3863, s.snapshot_fps_q8 / 256);
  r.U32(3867, s.snapshot_lines_per_frame);
  r.U32(3871, s.snapshot_max_line_count);
  r.U8(3875, s.video_fps_q8 / 256);
  r.U32(3876, s.preview_max_line_count);
  r.U16(3880, s.preview_binning);
  // The core keeps log2 of the square of the statistics bit ratio.
  r.U16(3882, QU(std::exp2(s.stats_bit_depth_log2 / 2.0f), 8));
}

// History exposure indices (u16) from `index_at` and fifth-word values (u8) from `value_at`.
void CopyHistoryIndices(_aec_internal_control* aec, size_t index_at, size_t value_at) {
  Record r(aec);
  for (int i = 0; i < 10; ++i) {
    const aec_frame_history_entry_t& e = aec->history.entries[i];
    r.U16(index_at + 2 * i, static_cast<uint32_t>(e.exp_index));
    r.U8(value_at + i, Int(e.adrc_index_adjust));
  }
}

void copy_history_information(_aec_internal_control* aec) {
  Record r(aec);
  for (int i = 0; i < 10; ++i) {
    const aec_frame_history_entry_t& e = aec->history.entries[i];
    r.U32(3884 + 4 * i, e.frame_id);
    r.U16(3944 + 2 * i, static_cast<uint32_t>(e.exp_index_adjust));
    // This field and the next have no source value and are written as 0, so they do not keep the
    // 0xFF of the reset.
    r.U16(3974 + 2 * i, 0);
    r.U32(3994 + 4 * i, 0);
  }
  CopyHistoryIndices(aec, 3924, 3964);
}

void copy_hdr_gain_information(_aec_internal_control* aec) {
  Record r(aec);
  r.U16(4148, QU(aec->gain, 8));
  r.U16(4150, aec->line_count);
  r.U16(4152, QU(aec->pre_drc_gain, 8));
  r.U16(4154, aec->pre_drc_line_count);
  // Both ratios fall back to 0 when the current line count or gain is 0, which avoids dividing by
  // zero.
  const float line_ratio =
      aec->line_count != 0 ? static_cast<float>(aec->pre_drc_line_count) / static_cast<float>(aec->line_count) : 0.0f;
  // Cut to 16 bits here so that the product below uses exactly the number stored at 4156.
  const uint32_t q = QU(line_ratio, 8) & 0xFFFFu;
  r.U16(4156, q);
  const float gain_ratio = aec->gain != 0.0f ? aec->pre_drc_gain / aec->gain : 0.0f;
  // Two Q8 factors give a Q16 product: ratios of 0.5 and 0.5 are 128 x 128 = 16384, or 0.25. The
  // field carries the low 16 bits.
  r.U16(4158, q * QU(gain_ratio, 8));
}

void copy_drc_gain_information(_aec_internal_control* aec) {
  const aec_adrc_gain_params_t& g = aec->hist_ctrl.adrc_gain_params;
  Record r(aec);
  for (int i = 0; i < 4; ++i) r.U16(4160 + 2 * i, QU(g.drc_ratios[i], 12));
  r.U16(4168, QU(g.drc_ratio_gain, 10));
  r.U16(4170, QU(aec->drc_gain, 10));
}

void copy_fast_aec_information(_aec_internal_control* aec) {
  Record r(aec);
  r.U16(4172, aec->fast_aec_num_entries);
  r.U16(4174, aec->fast_aec.exp_adjust);
  r.U32(4176, aec->stats.frame_id);
  r.U16(4180, QU(aec->luma_ctrl.comp_target, 8));
  r.U16(4182, QU(aec->cur_luma, 8));
  r.U16(4184, static_cast<uint32_t>(aec->exp_index));
}

void copy_roi_information(_aec_internal_control* aec) {
  Record r(aec);
  const bool roi = aec->roi.enable != 0 && aec->roi.updated > 0;
  r.U8(4034, roi ? 1 : 0);
  // When no touch region is active, the five values keep whatever the record held before, so a
  // reader must look at the flag at 4034 first.
  if (roi) {
    const float values[5] = {aec->roi.x, aec->roi.y, static_cast<float>(aec->roi.dx), static_cast<float>(aec->roi.dy),
                             aec->touch_ev.tuning.weight};
    for (int i = 0; i < 5; ++i) r.U16(4035 + 2 * i, QU(values[i], 8));
  }
  // The coordinate arrays lie 20 bytes apart, room for ten 16-bit slots, and at most nine are
  // used. Slots from the stored count upward are not rewritten and may hold older bytes.
  const int count = std::min<int>(aec->fd_roi.roi_count, 9);
  r.U8(4045, static_cast<uint32_t>(count));
  for (int i = 0; i < count; ++i) {
    const aec_fd_face_t& f = aec->fd_roi.faces[i];
    r.U16(4046 + 2 * i, QU(f.x, 8));
    r.U16(4066 + 2 * i, QU(f.y, 8));
    r.U16(4086 + 2 * i, QU(f.dx, 8));
    r.U16(4106 + 2 * i, QU(f.dy, 8));
    r.U16(4126 + 2 * i, QU(f.unused, 8));
  }
  r.U16(4146, QU(aec->face_weight, 10));
}

void copy_camera_sensor_information(_aec_internal_control* aec) {
  // Without valid camera info the word is 0, not the 0xFF marker.
  Record(aec).U32(4186, aec->camera_info_valid != 0 ? aec->camera_info.words[1] : 0);
}

// ---- Concise record ----

// Both concise luma and convergence steps write offsets 5 to 8; the convergence step runs last, so the
// record ends with the exposure index and lux index there.
void copy_luma_information_concise(_aec_internal_control* aec) {
  Record r(aec);
  r.U16(5, QU(aec->cur_luma, 8));
  r.U16(7, QU(aec->luma_ctrl.comp_target, 8));
}

void copy_convergence_information_concise(_aec_internal_control* aec) {
  Record r(aec);
  r.U16(5, static_cast<uint32_t>(aec->exp_index));
  r.U16(7, Int(aec->lux_idx));
}

void copy_final_preview_gain_linecount_concise(_aec_internal_control* aec) {
  Record r(aec);
  r.U16(9, QU(aec->gain, 8));
  r.U16(11, aec->line_count);
  // Same dependency as in the full record: offsets 9 and 11 must be written before they are read
  // back here.
  copy_lls_gain_linecount_status(aec, 9, 11, 17, 21, 23);
}

void copy_extreme_color_information_concise(_aec_internal_control* aec) { CopyExtremeColorWords(aec, 33); }

void copy_bright_detection_information_concise(_aec_internal_control* aec) {
  Record r(aec);
  r.U16(65, static_cast<uint32_t>(aec->bright_sat_regions));
  r.U16(67, QU(aec->bright_weight_used, 10));
  r.U8(69, static_cast<uint32_t>(aec->bright_thres_used));
}

void copy_flat_scene_information_concise(_aec_internal_control* aec) { CopyFlatSceneBytes(aec, 70); }

void copy_histogram_adjust_information_concise(_aec_internal_control* aec) { CopyHistogramBands(aec, 76); }

void copy_history_information_concise(_aec_internal_control* aec) { CopyHistoryIndices(aec, 112, 132); }

void copy_tuning_version_information_concise(_aec_internal_control* aec) {
  Record(aec).U16(142, aec->tuning_version);
}

}  // namespace

// ---- Switches ----

int32_t is_aec_debug_data_enable(const _aec_internal_control* aec) {
  // A null control block counts as off. A level other than 0, 1, 2 or 255 counts as on, yet it has
  // no step table and a fetch size of 0, so only the reset touches its record.
  return aec != nullptr && aec->debug_data_level != 0 && aec->debug_data_level != 255 ? 1 : 0;
}

uint32_t aec_debug_data_get_level(const _aec_internal_control* aec) {
  // A null control block reports 255, one of the two levels that mean off.
  return aec != nullptr ? aec->debug_data_level : 255;
}

// Belongs before the writes of a frame, since it wipes the whole record. Bytes that no later step
// writes stay 0xFF and so mark missing values.
void reset_aec_debug_data(_aec_internal_control* aec) {
  if (is_aec_debug_data_enable(aec) == 0) return;
  std::memset(aec->debug_data, 0xFF, sizeof(aec->debug_data));
  Record r(aec);
  // In the full layout this is the signed compensation step count, where 0xFF would read as a real
  // -1, so the largest signed value marks it instead. The same holds for the histogram offset at
  // 2794 (2766 + 28) and the ten index adjustments from 3944.
  r.U8(53, 127);
  r.I16(2794, 32767);
  for (int i = 0; i < 10; ++i) r.U16(3944 + 2 * i, 32767);
}

void update_aec_debug_data_after_frame(_aec_internal_control* aec) {
  if (is_aec_debug_data_enable(aec) == 0) return;
  using Step = void (*)(_aec_internal_control*);
  // The full steps write separate byte ranges, so their order does not affect the result. A new
  // step needs a range of its own and an entry here.
  static constexpr Step kFull[] = {
      copy_luma_information,          copy_convergence_information,      copy_external_settings_information,
      copy_final_preview_gain_linecount, copy_gyro_information,          copy_motion_information,
      copy_extreme_color_information, copy_bright_detection_information, copy_flat_scene_information,
      copy_histogram_adjust_information, copy_metering_information,      copy_sensor_information,
      copy_history_information,       copy_hdr_gain_information,         copy_drc_gain_information,
      copy_fast_aec_information,      copy_roi_information,              copy_camera_sensor_information,
  };
  static constexpr Step kConcise[] = {
      copy_luma_information_concise,             copy_convergence_information_concise,
      copy_final_preview_gain_linecount_concise, copy_extreme_color_information_concise,
      copy_bright_detection_information_concise, copy_flat_scene_information_concise,
      copy_histogram_adjust_information_concise, copy_history_information_concise,
      copy_tuning_version_information_concise,
  };
  if (aec->debug_data_level == 2) {
    for (Step s : kFull) s(aec);
  } else if (aec->debug_data_level == 1) {
    for (Step s : kConcise) s(aec);
  }
}

// ---- Snapshot, low-light shot and LED ----

void copy_lls_gain_linecount_status(_aec_internal_control* aec, size_t gain, size_t line_count, size_t status,
                                    size_t lls_gain, size_t lls_line_count) {
  if (aec == nullptr) {
    AEC_DEBUG_LOG(kAecLogError, "Error! NULL pointer ");
    return;
  }
  // Built only after the null test because its constructor dereferences the control block.
  Record r(aec);
  const uint32_t alls = aec->lls.alls_status;
  // Tested first, so LED mode 2 takes precedence over any low-light status.
  if (aec->flash.led_mode == 2 || alls == 5) {
    r.U32(status, 2);
    const int32_t i = aec->flash.flash_exp_index;
    // The index must lie within both the filled entry count and the array size. Otherwise only the
    // status changes, and gain and line count keep their earlier values.
    if (aec->exp_table != nullptr && i >= 0 && i < static_cast<int32_t>(std::min<uint32_t>(aec->exp_tbl_val, kAecExpTableEntries))) {
      // Table gains are already Q8, so they need no conversion.
      r.U16(lls_gain, aec->exp_table[i].gain_q8);
      r.U16(lls_line_count, aec->exp_table[i].line_count);
    }
  } else if (alls == 0) {
    r.U32(status, 0);
    // Copies the encoded field, so both places hold identical bits. If the frame update has not
    // run since a reset, this copies 0xFFFF.
    r.U16(lls_gain, r.GetU16(gain));
    r.U16(lls_line_count, r.GetU16(line_count));
  } else if (alls == 4) {
    r.U32(status, 1);
    const uint32_t g = QU(aec->lls_gain, 8);
    r.U16(lls_gain, g);
    r.U16(lls_line_count, aec->lls_line_count);
    AEC_DEBUG_LOG(kAecLogTrace, "[AEC-DEBUG]: llsShotStatus=%d", 1);
    AEC_DEBUG_LOG(kAecLogTrace, "[AEC-DEBUG]: gain=%d, LC=%d", static_cast<int>(g & 0xFFFFu),
                  static_cast<int>(aec->lls_line_count & 0xFFFFu));
  }
}

void update_aec_snapshot_gain_linecount(_aec_internal_control* aec) {
  if (is_aec_debug_data_enable(aec) == 0) return;
  Record r(aec);
  if (aec->debug_data_level == 2) {
    r.U16(82, QU(aec->snap.snap_gain, 8));
    r.U16(84, aec->snap.snap_line_count);
    r.U32(86, Int(aec->snap.snap_exposure_time * 1e6f));
    // Runs again here so that status, gain and line count reflect the low-light and LED state at
    // snapshot time, not that of the last frame update.
    copy_lls_gain_linecount_status(aec, 70, 72, 90, 94, 96);
  } else if (aec->debug_data_level == 1) {
    r.U16(13, QU(aec->snap.snap_gain, 8));
    r.U16(15, aec->snap.snap_line_count);
    copy_lls_gain_linecount_status(aec, 9, 11, 17, 21, 23);
  }
}

int32_t update_aec_flash_information(_aec_internal_control* aec) {
  // Flash values are written for level 2 only, and the return value 1 tells the caller that they
  // were.
  if (is_aec_debug_data_enable(aec) == 0 || aec->debug_data_level != 2) return 0;
  const aec_algo_flash_t& f = aec->flash;
  Record r(aec);
  r.U16(98, static_cast<uint32_t>(f.off_exp_index));
  r.U16(100, static_cast<uint32_t>(f.on_exp_index));
  // Weighted pre-flash luma, pre-flash frame average, weighted LED-off luma, LED-off frame average.
  r.U16(102, QU(f.luma_on, 8));
  r.U16(104, QU(f.on_luma, 8));
  r.U16(106, QU(f.luma_off, 8));
  r.U16(108, QU(f.off_luma, 8));
  r.U32(110, Int(f.sens_off));
  r.U32(114, Int(f.sens_low));
  r.U32(118, Int(f.sens_high));
  r.U8(122, aec->led_skip_cnt);
  // Offsets 123 and 125 carry the flash tuning's debug pair (Q10, at most 16 bits) when its debug switch
  // is on; else they stay as they were.
  // Open: no tuning place fills the debug switch and pair, so from a blob they stay off.
  if (f.tuning.debug_enable != 0) {
    // Clamped instead of cut: 100.0 in Q10 is 102400 and is stored as 65535, where the low 16 bits
    // alone would give 36864.
    r.U16(123, std::min<uint32_t>(QU(f.tuning.debug_value_a, 10), 0xFFFFu));
    r.U16(125, std::min<uint32_t>(QU(f.tuning.debug_value_b, 10), 0xFFFFu));
  }
  // The byte grids at 127 and 383 and the word grids at 641 and 1665 are spaced for 256 regions,
  // so a larger kAecFlashGrid would run each block into the next.
  for (int i = 0; i < kAecFlashGrid; ++i) {
    r.U8(127 + i, Int(f.on_luma_grid[i]));
    r.U8(383 + i, Int(f.off_luma_grid[i]));
    // Region values: the per-region LED response ratio of the estimation.
    r.U32(641 + 4 * i, QU(f.k[i], 20));
    // The second word block repeats the values of the first.
    r.U32(1665 + 4 * i, QU(f.k[i], 20));
  }
  r.U8(639, static_cast<uint32_t>(map_led_state_to_external_type(static_cast<int32_t>(f.led_state))));
  r.U8(640, static_cast<uint32_t>(map_led_type_to_extrenal_type(static_cast<int32_t>(f.led_mode))));
  // The main-flash target and the LED lux index around the flash exposure index.
  r.U16(2689, QU(f.final_target, 8));
  r.U16(2691, static_cast<uint32_t>(f.flash_exp_index));
  r.U16(2693, QU(f.led_lux_idx, 8));
  r.U16(2695, QU(f.flash_adrc_index, 8));
  for (int i = 0; i < 4; ++i) r.U16(2697 + 2 * i, QU(f.on_drc.drc_ratios[i], 12));
  r.U16(2705, QU(f.on_drc.drc_ratio_gain, 10));
  r.U16(2707, QU(f.on_drc.drc_gain, 10));
  return 1;
}

// Both arguments must be non-null. The caller gets a pointer into the control block, not a copy,
// so later updates change the bytes behind it, and the returned size says how many of them count.
uint32_t aec_debug_data_prepare_fetch(_aec_internal_control* aec, const uint8_t** record) {
  *record = aec->debug_data;
  if (aec->debug_data_level == 1) return kAecDebugConciseBytes;
  // The pointer is set even here, but a size of 0 means there is nothing to read.
  if (aec->debug_data_level != 2) return 0;
  Record r(aec);
  // Stamped at fetch time because the reset also overwrites the first 12 bytes with 0xFF.
  r.U32(0, kAecDebugMagic);
  r.U32(4, kAecDebugVersion);
  r.U32(8, static_cast<uint32_t>(kAecDebugDataBytes));
  return static_cast<uint32_t>(kAecDebugDataBytes);
}

// ---- External codes ----

int32_t map_led_type_to_extrenal_type(int32_t led_mode) { return led_mode >= 1 && led_mode <= 3 ? led_mode : 0; }

int32_t map_led_state_to_external_type(int32_t led_state) { return led_state == 1 || led_state == 2 ? led_state : 0; }

// The external numbering swaps 1 and 2 and keeps 3; an unknown value becomes 0.
int32_t map_antibanding_type_to_extrenal_type(int32_t antibanding) {
  switch (antibanding) {
    case 1: return 2;
    case 2: return 1;
    case 3: return 3;
    default: return 0;
  }
}
