// Dual-camera synchronisation: the core of the camera that takes over inherits its peer's exposure.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>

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

// Copies the peer's exposure state field by field: exposure and index, lux and sensitivity, the DRC
// and HDR gains, the luma and settle state, the frame history, and the convergence, frame-skip and
// ADRC state. Everything else (tuning, sensor, tables, inputs, owned blocks and links) stays this
// core's own, so no pointer into the peer and no block the peer owns is ever taken over.
void CopyPeerExposureState(const _aec_internal_control* peer, void* context) {
  auto* aec = static_cast<_aec_internal_control*>(context);
  // Exposure, index, lux and sensitivity.
  aec->exp_index = peer->exp_index;
  aec->exp_index_saved = peer->exp_index_saved;
  aec->exp_index_for_awb = peer->exp_index_for_awb;
  aec->lux_idx = peer->lux_idx;
  aec->lux_idx_valid = peer->lux_idx_valid;
  aec->gain = peer->gain;
  aec->line_count = peer->line_count;
  aec->exp_time = peer->exp_time;
  aec->ab_exp_time = peer->ab_exp_time;
  aec->base_gain = peer->base_gain;
  aec->base_line_count = peer->base_line_count;
  aec->current_sensitivity = peer->current_sensitivity;
  // Gains around the exposure.
  aec->pre_drc_gain = peer->pre_drc_gain;
  aec->pre_drc_line_count = peer->pre_drc_line_count;
  aec->drc_gain = peer->drc_gain;
  aec->hdr_long_exp = peer->hdr_long_exp;
  // Luma and settle state.
  aec->cur_luma = peer->cur_luma;
  aec->avg_luma = peer->avg_luma;
  aec->hybrid_luma = peer->hybrid_luma;
  aec->luma_ctrl.luma_target = peer->luma_ctrl.luma_target;
  aec->luma_ctrl.comp_target = peer->luma_ctrl.comp_target;
  aec->luma_settled = peer->luma_settled;
  aec->luma_settled_cnt = peer->luma_settled_cnt;
  aec->startup_conv_active = peer->startup_conv_active;
  // Frame history (its reflection delay is this camera's sensor's own).
  std::memcpy(aec->history.entries, peer->history.entries, sizeof(aec->history.entries));
  aec->history.write_idx = peer->history.write_idx;
  aec->history.count = peer->history.count;
  // Convergence state: the slow and fast convergence's run-time fields (their tunings and the gyro
  // input stay this core's), the speed and its scale, fast and aggressive start-up progress and the
  // oscillation count.
  aec_algo_slow_smooth_conv_t& slow = aec->slow_conv;
  const aec_algo_slow_smooth_conv_t& peer_slow = peer->slow_conv;
  slow.target = peer_slow.target;
  slow.luma = peer_slow.luma;
  slow.fps = peer_slow.fps;
  slow.wait = peer_slow.wait;
  slow.settled_time = peer_slow.settled_time;
  slow.ht_needed = peer_slow.ht_needed;
  slow.gyro_max = peer_slow.gyro_max;
  slow.luma_max = peer_slow.luma_max;
  slow.luma_min = peer_slow.luma_min;
  slow.ht_current = peer_slow.ht_current;
  slow.ht_elapsed = peer_slow.ht_elapsed;
  aec->fast_conv.state = peer->fast_conv.state;
  aec->conv_speed = peer->conv_speed;
  aec->conv_speed_scale = peer->conv_speed_scale;
  aec->fast_aec.frame_count = peer->fast_aec.frame_count;
  aec->fast_aec.skip_count = peer->fast_aec.skip_count;
  aec->fast_aec.exp_adjust = peer->fast_aec.exp_adjust;
  aec->fast_aec.first_adjust = peer->fast_aec.first_adjust;
  aec->aggressive_aec.frame_count = peer->aggressive_aec.frame_count;
  aec->aggressive_aec.first_frame = peer->aggressive_aec.first_frame;
  aec->aggressive_switch_skip_cnt = peer->aggressive_switch_skip_cnt;
  aec->osc_count = peer->osc_count;
  // Frame-skip state: the dynamic frame skip's run-time part (after its tuning) and the pending skip.
  constexpr size_t kDfsState = offsetof(aec_dynamic_frame_skip_tuning_t, skip_count);
  std::memcpy(reinterpret_cast<uint8_t*>(&aec->dfs) + kDfsState,
              reinterpret_cast<const uint8_t*>(&peer->dfs) + kDfsState, sizeof(aec->dfs) - kDfsState);
  aec->skip_needed = peer->skip_needed;
  // ADRC and histogram-target state: everything of the histogram control after its tuning copy.
  constexpr size_t kHistState = offsetof(aec_algo_hist_target_t, bright_target_low);
  std::memcpy(reinterpret_cast<uint8_t*>(&aec->hist_ctrl) + kHistState,
              reinterpret_cast<const uint8_t*>(&peer->hist_ctrl) + kHistState, sizeof(aec->hist_ctrl) - kHistState);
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
