// Dual-camera synchronisation: the core of the camera that takes over inherits its peer's exposure.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <memory>
#include <type_traits>
#include <utility>

#include "camera/common/float_to_integer.h"
#include "camera/stats/aec/core/aec_core.h"
#include "camera/stats/aec/core/aec_log.h"
#include "camera/stats/aec/core/algorithm/aec_get.h"
#include "camera/stats/aec/core/algorithm/aec_process.h"
#include "camera/stats/aec/core/algorithm/aec_set_tuning.h"

#define AEC_PROCESS_LOG(mask, format, ...) AEC_CORE_LOG("aec_process", mask, format, ##__VA_ARGS__)

namespace {

constexpr uint32_t kSyncFrames = 4;
constexpr float kDefaultSensitivityRatio = 1.478f;

// A stretch of the core state, by byte offset and length.
struct StateRange {
  size_t offset;
  size_t size;
};

#define AEC_KEEP(member) \
  StateRange { offsetof(_aec_internal_control, member), sizeof(std::declval<_aec_internal_control&>().member) }
// From `first` up to (not including) `next`, both members of the same record.
#define AEC_KEEP_SPAN(first, next) \
  StateRange { offsetof(_aec_internal_control, first), \
               offsetof(_aec_internal_control, next) - offsetof(_aec_internal_control, first) }

// What a synchronisation keeps of this core's own state: its configuration (tuning copies, sensor data,
// exposure table, inputs, links). Everything else is taken from the peer.
const StateRange kKeptState[] = {
    // Flash tuning with its run-time part.
    AEC_KEEP(flash),
    // Exposure table and frame rate.
    AEC_KEEP(exp_table), AEC_KEEP_SPAN(exp_tbl_val, ev_ratio), AEC_KEEP(min_fps_q8), AEC_KEEP(max_fps_q8),
    AEC_KEEP(cur_max_fps_q8), AEC_KEEP(fix_fps_exp_index), AEC_KEEP(exp_tbl_num_entries), AEC_KEEP(tuning_exp_tbl),
    // Staggered HDR: the tuning words, the two tables and the applied gamma, ratio and clips.
    AEC_KEEP_SPAN(svhdr_ctrl, svhdr_ctrl.exp_ratio_change),
    // Luma control tuning.
    AEC_KEEP(luma_weight_tuning), AEC_KEEP(luma_ctrl.target_tuning), AEC_KEEP(luma_target_default),
    AEC_KEEP(tol_pct), AEC_KEEP(tol_by_pct), AEC_KEEP(tol_legacy), AEC_KEEP(luma_weight_ctrl_tuning),
    // Bracketing and histogram tuning.
    AEC_KEEP(bracket), AEC_KEEP(hist_ctrl.tuning),
    // Metering.
    AEC_KEEP(metering.center_table), AEC_KEEP(metering.spot_table), AEC_KEEP(metering_weights),
    AEC_KEEP(ev_comp_offset_enable), AEC_KEEP(ev_comp_ref_enable), AEC_KEEP(ev_comp_ref_sensitivity),
    AEC_KEEP(ev_comp_offset), AEC_KEEP(awb_info.dual_led_flux_gain), AEC_KEEP(mtr_area), AEC_KEEP(fd_roi),
    AEC_KEEP(fd_ctrl.tuning), AEC_KEEP(led_fd_tuning.tuning),
    // Generic tuning.
    AEC_KEEP(motion_tuning), AEC_KEEP(motion_tuning_alt), AEC_KEEP(tuning_aux_word), AEC_KEEP(tuning_aux_a),
    AEC_KEEP(tuning_aux_b), AEC_KEEP(tuning_aux_c), AEC_KEEP(conv_index_gain), AEC_KEEP(iso100_gain),
    AEC_KEEP(snapshot_tuning), AEC_KEEP(snapshot_dark_boost_enable), AEC_KEEP(max_exp_time), AEC_KEEP(ev),
    AEC_KEEP(startup_conv_speed), AEC_KEEP(conv_tuning), AEC_KEEP(slow_conv.tuning), AEC_KEEP(fast_conv.tuning),
    AEC_KEEP(fast_aec.enable), AEC_KEEP(fast_aec.digital_gain_ok), AEC_KEEP(aggressive_aec.enable),
    AEC_KEEP(fast_aec_tuning), AEC_KEEP(fast_aec_num_entries), AEC_KEEP(tuning_version),
    AEC_KEEP(aggressive_aec_tuning), AEC_KEEP(touch_ev.tuning), AEC_KEEP(touch_ev.check_enable),
    AEC_KEEP(lux_index_filter_factor), AEC_KEEP(iso_quantization_enable), AEC_KEEP(manual_iso_antibanding_enable),
    AEC_KEEP(line_count_step), AEC_KEEP(face_target), AEC_KEEP(hdr_ctrl.hdr_indoor_threshold),
    AEC_KEEP(hdr_ctrl.ratio), AEC_KEEP(hdr_indoor_tuning), AEC_KEEP(lls_tuning),
    AEC_KEEP_SPAN(dfs, dfs.skip_count), AEC_KEEP(tuning_copy), AEC_KEEP(tuning_plugin), AEC_KEEP(init_aux_word),
    AEC_KEEP(generic_tail), AEC_KEEP(warm_start_enable), AEC_KEEP(warm_start_range_perc),
    AEC_KEEP(antibanding_min_ratio), AEC_KEEP(flat_tuning), AEC_KEEP(led_cal),
    // Sensor.
    AEC_KEEP(sensor), AEC_KEEP(history.reflect_delay), AEC_KEEP(exp_tbl_max_line_count), AEC_KEEP(lines_per_10ms), AEC_KEEP(subsampling_factor),
    // Inputs and switches.
    AEC_KEEP(awb_gains), AEC_KEEP(awb_gains2), AEC_KEEP(awb_info.decision), AEC_KEEP(asd), AEC_KEEP(ez),
    AEC_KEEP(dual_led_calib), AEC_KEEP(extreme_color.tuning), AEC_KEEP(ec_asd_thresholds),
    AEC_KEEP(stream_on_skip_cnt), AEC_KEEP(adrc_feature_enable), AEC_KEEP(keep_hal_lock_enable),
    AEC_KEEP(longshot.enable), AEC_KEEP(motion_tracking_enable), AEC_KEEP(debug_data_level),
    AEC_KEEP(preview_width), AEC_KEEP(preview_height), AEC_KEEP(stats), AEC_KEEP(gyro),
    // Links.
    AEC_KEEP(warm_start), AEC_KEEP(camera_info_valid), AEC_KEEP(camera_info), AEC_KEEP(peer_info),
    AEC_KEEP(self_ref), AEC_KEEP(camera_info_reset_word),
    // What this core owns or points into of its own: the custom block, the scan's streams, the IR
    // tuning and the gyro input the slow convergence reads, and its calibration record. Taken from the
    // peer they would alias the peer's blocks (freed twice at the two destroys, read after the peer is
    // gone) and make this core's sensitivity ratio the peer's.
    AEC_KEEP(custom_data), AEC_KEEP(ae_scan_streams), AEC_KEEP(ir_ctrl.tuning), AEC_KEEP(slow_conv.gyro),
    AEC_KEEP(calibration_data_valid), AEC_KEEP(calibration_data),
};

#undef AEC_KEEP_SPAN
#undef AEC_KEEP

static_assert(std::is_trivially_copyable_v<_aec_internal_control>, "the core state is copied as bytes");

// Takes the peer's whole state and puts this core's kept fields back.
void CopyPeerExposureState(const _aec_internal_control* peer, void* context) {
  auto* aec = static_cast<_aec_internal_control*>(context);
  const auto own = std::make_unique<_aec_internal_control>();
  std::memcpy(own.get(), aec, sizeof(*aec));
  std::memcpy(aec, peer, sizeof(*aec));
  const auto* from = reinterpret_cast<const uint8_t*>(own.get());
  auto* to = reinterpret_cast<uint8_t*>(aec);
  for (const StateRange& r : kKeptState) std::memcpy(to + r.offset, from + r.offset, r.size);
}

float WordAsFloat(uint32_t word) {
  float f = 0.0f;
  std::memcpy(&f, &word, sizeof(f));
  return f;
}

// The sensitivity ratio of the wide camera to the narrow one: 1.478, or from a valid calibration.
float SensitivityRatio(const _aec_internal_control* aec) {
  float r = kDefaultSensitivityRatio;
  float f = 1.0f;
  if (aec->calibration_data_valid == 0) {
    AEC_PROCESS_LOG(kAecLogTrace, "AEC_SYNC: no AEC Calibration data");
    return f * r;
  }
  const uint32_t* w = aec->calibration_data.words;
  const float wide_c = WordAsFloat(w[2]);
  const float narrow_c = WordAsFloat(w[5]);
  if (wide_c != 0.0f && narrow_c != 0.0f && w[0] != 0 && w[1] != 0 && w[3] != 0 && w[4] != 0 &&
      std::isfinite(wide_c) && std::isfinite(narrow_c)) {
    r = wide_c / narrow_c;
    // Products of two 32-bit words need 64 bits.
    const uint64_t wide = static_cast<uint64_t>(w[0]) * w[1];
    const uint64_t narrow = static_cast<uint64_t>(w[3]) * w[4];
    f = static_cast<float>(static_cast<double>(wide) / static_cast<double>(narrow));
  } else {
    AEC_PROCESS_LOG(kAecLogTrace,
                    "AEC_SYNC: no AEC Calibration data / invalid value WFOV (%d, %d, %.3f) NFOV (%d, %d, %.3f)",
                    static_cast<int>(w[0]), static_cast<int>(w[1]), static_cast<double>(wide_c),
                    static_cast<int>(w[3]), static_cast<int>(w[4]), static_cast<double>(narrow_c));
  }
  return f * r;
}

// Converts the inherited exposure by `g` and recomputes index, lux and sensitivity on this core's table.
void ConvertInheritedExposure(_aec_internal_control* aec, float g) {
  float t = aec->exp_time;
  float gain = aec->gain * g;
  if (gain < 1.0f) {
    t *= gain;
    gain = 1.0f;
  }
  const int32_t lines = aec_get_exp_time_to_line_cnt(aec, t);
  const uint32_t lc = lines > 0 ? static_cast<uint32_t>(lines) : 0;
  aec->exp_time = t;
  aec->gain = gain;
  aec->line_count = lc;

  const uint64_t s = static_cast<uint64_t>(lc) * camera_common::float_to_integer<uint32_t>(gain * 256.0f);
  const aec_exposure_entry_t& first = aec->tuning_exp_tbl.entries[0];
  const uint64_t s0 = static_cast<uint64_t>(first.gain_q8) * first.line_count;
  if (s != 0 && s0 != 0) {
    const double steps = std::log(static_cast<double>(static_cast<float>(s)) / static_cast<double>(s0)) /
                         std::log(1.03);
    const int32_t last = std::max<int32_t>(0, static_cast<int32_t>(aec->exp_tbl_val) - 1);
    const int32_t index = std::clamp(camera_common::float_to_integer<int32_t>(steps), 0, last);
    aec->exp_index = index;
    aec->exp_index_saved = index;
  }
  aec->lux_idx += static_cast<float>(std::log(static_cast<double>(g)) / std::log(1.03));
  aec->hdr_long_exp.gain = gain;
  aec->hdr_long_exp.line_count = lc;
  aec->base_line_count = lc;
  aec->base_gain = gain;
  aec->current_sensitivity = aec_calculate_sensitivity(aec, gain, lc, aec->sensor.preview_binning);
  aec_process_calc_exp_index_for_awb(aec);
}

}  // namespace

void aec_sync_internal_structure(_aec_internal_control* aec) {
  if (aec == nullptr) return;
  if (aec->camera_info_valid == 0 || aec->camera_info.words[0] == 0 || aec->peer_info == 0) return;
  if (aec->camera_info_reset_word == 0 && aec->camera_info.words[5] != 1) return;
  if (aec->camera_info_reset_word >= kSyncFrames) return;
  if (aec->peer_info == aec->self_ref) return;

  const AecPeerAccess access = aec_core_read_idle_peer(aec->peer_info, &CopyPeerExposureState, aec);
  if (access == kAecPeerMissing) return;  // the peer is gone (or not created yet): nothing to inherit
  if (access == kAecPeerBusy) {
    AEC_PROCESS_LOG(kAecLogWarning, "AEC_SYNC: peer is processing a frame, copy deferred");
    return;
  }
  aec->camera_info_reset_word += 1;
  AEC_PROCESS_LOG(kAecLogTrace, "AEC_SYNC: frame count %d/%d", static_cast<int>(aec->camera_info_reset_word),
                  static_cast<int>(kSyncFrames));

  const float ratio = SensitivityRatio(aec);
  float g = 1.0f;
  const uint32_t role = aec->camera_info.words[2];
  if (role == 2) {
    g = 1.0f / ratio;
  } else if (role == 1) {
    g = ratio;
  }
  if (g != 1.0f && std::isfinite(g) && g > 0.0f) ConvertInheritedExposure(aec, g);
}
