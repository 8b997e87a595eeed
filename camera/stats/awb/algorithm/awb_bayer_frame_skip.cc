// Dynamic frame skip ("DFS:") and correlation frame skip ("CFS:").
#include "camera/stats/awb/algorithm/awb_bayer_frame_skip.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "camera/common/float_to_integer.h"
#include "camera/stats/awb/algorithm/awb_bayer_algo.h"
#include "camera/stats/awb/algorithm/awb_bayer_history.h"
#include "camera/stats/awb/awb_log.h"
#include "camera/stats/awb/awb_process.h"
#include "camera/stats/awb/awb_stats_grid.h"

namespace {

// The host's 60 fps flag of the previous request: true when the tag is known, the host returns
// data for it and its first 32-bit value is 2.
bool sensor_60fps_mode(const _awb_internal_control* awb) {
  const ChiAlgorithmInterface* host = awb->host_interface;
  if (host == nullptr || host->pQueryVendorTagLocation == nullptr) return false;
  uint32_t tag = 0;
  if (host->pQueryVendorTagLocation("com.vellor.internal", "Sensor60fpsMode", &tag) != 0) return false;
  if (host->pGetMetadata == nullptr) return false;
  ChiMetadataEntry entry = MakeChiMetadataEntry(static_cast<uint64_t>(awb->request_id) - 1u, nullptr, 4);
  ChiMetadataInfo info = MakeChiMetadataInfo(static_cast<CHISTATSHANDLE>(const_cast<void*>(awb->stats_handle)), &tag,
                                             &entry, 1, kChiMetadataRequest);
  if (host->pGetMetadata(&info) != 0 || entry.pData == nullptr || entry.dataSize < 4) return false;
  uint32_t value = 0;
  std::memcpy(&value, entry.pData, sizeof(value));
  return value == 2;
}

}  // namespace

void awb_bayer_reset_frame_skip(_awb_internal_control* awb) {
  awb->frames_to_skip = 0;
  awb->cfs_skip_cnt = 0;
  awb->cfs_stable_cnt = 0;
  awb->cfs_prev_skip_conf = 0;
}

int is_frame_to_skip(_awb_internal_control* awb) {
  // 1.
  ++awb->frame_cnt;
  // 2.
  if (awb->main_flash == 1 || awb->external_flash_mode == 2 || awb->torch_flash_on != 0) {
    awb_bayer_reset_frame_skip(awb);
    return 0;
  }
  // 3.
  if (awb->frames_to_skip > 0) {
    const awb_bayer_struct_t& bayer = awb->bayer;
    if (bayer.frame_result.valid != 0 && bayer.decision != kAwbLightNone) {
      awb_process_update_wb_gain_values(awb, awb->prev_decision_gains[0], awb->prev_decision_gains[1],
                                        awb->prev_decision_gains[2]);
    }
    --awb->frames_to_skip;
    AWB_LOG_DEBUG("Skipping frame for performance reason");
    return 1;
  }
  // 4.
  const awb_tuning_derived_type& d = awb->derived;
  if (d.cfs_enable == 0) return 0;
  // 5. The limit wraps like the unsigned count it is compared with.
  const uint32_t high = d.dfs_words[0];
  const uint32_t limit = static_cast<uint32_t>(d.cfs_skip_threshold) - 1u;
  AWB_LOG_DEBUG("Dyn:PrevSkipConf=%d,HighTh=%d Corr:SkipCnt=%d,SkipTh=%d", awb->cfs_prev_skip_conf, high,
                awb->cfs_skip_cnt, limit);
  // 6.
  if (high != awb->cfs_prev_skip_conf) {
    awb->cfs_skip_cnt = 0;
    awb->cfs_stable_cnt = 0;
    awb->cfs_ref_reset = 1;
    return 0;
  }
  // 7.
  int refresh = 1;
  int skip = 0;
  awb_bayer_compute_correlation(awb);
  if (awb_bayer_is_stats_correlated(awb) == 0) {
    awb->cfs_skip_cnt = 0;
    awb->cfs_stable_cnt = 0;
    AWB_LOG_DEBUG("Run core algo: Scene is not correlated");
  } else if (awb->cfs_skip_cnt < limit) {
    refresh = 0;
    const int stable = awb->cfs_skip_cnt > 0 ? 1 : awb_bayer_is_history_stable(awb);
    if (stable != 0) {
      awb->frames_to_skip = high;
      awb->cfs_skip_cnt += 1;
      skip = 1;
    }
  } else {
    awb->cfs_skip_cnt = 0;
    AWB_LOG_DEBUG("Run core algo: Reach max limit");
  }
  // 8.
  if (refresh == 1 || awb->cfs_ref_reset == 1) awb_bayer_correlation_update_ref_data(awb);
  return skip;
}

void awb_bayer_compute_correlation(_awb_internal_control* awb) {
  awb_stats_grid_info info{};
  if (awb->current_stats != nullptr) info = awb_stats_grid_read_info(awb->current_stats);
  // 1. Counts and sizes come from the host: the products are taken in 64 bits.
  const uint32_t depth = info.bit_depth < 32 ? info.bit_depth : 32;
  const uint64_t sat = depth == 0 ? 0 : (uint64_t{1} << depth) - 1u;
  const uint64_t max_count = static_cast<uint64_t>(info.region_width) * info.region_height / 4u;
  const uint32_t regions = info.total_regions;
  const uint32_t step = regions / kAwbCfsSamples;
  AWB_LOG_DEBUG("CFS: TotalRegions=%d,CorrSamples=%d,AvgFactor=%d,SatTh=%d", regions, kAwbCfsSamples, step,
                static_cast<uint32_t>(sat));
  // 2.
  int64_t total = 0;
  for (int i = 0; i < kAwbCfsSamples; ++i) {
    const uint32_t k = static_cast<uint32_t>(i) * step;
    awb_region_channels ch{};
    if (awb->current_stats != nullptr) awb_stats_grid_read_region(awb->current_stats, k, 0, &ch);
    uint64_t s = ch.sum[2];
    uint64_t c = ch.count[2];
    if (c > max_count) {
      AWB_LOG_ERROR("Incorrect count. Max=%d,cnt=%d", static_cast<int>(max_count), static_cast<int>(c));
    } else {
      s += sat * (max_count - c);
      c = max_count;
    }
    awb->cfs_sample[i] =
        c == 0 ? 0u
               : camera_common::float_to_integer<uint32_t>(static_cast<float>(s) / static_cast<float>(c) + 0.5f);
    total += awb->cfs_sample[i];
  }
  // 3. Statistics of 16 bits keep every value and sum far inside its type; values from a host
  // whose sums or sizes say more are held to the types (the sums are taken in 128 bits).
  const int64_t mean = total / kAwbCfsSamples;
  __int128 cross = 0;
  __int128 cur_sq = 0;
  for (int j = 0; j < kAwbCfsSamples; ++j) {
    const int64_t cur = std::clamp<int64_t>(static_cast<int64_t>(awb->cfs_sample[j]) - mean, INT32_MIN, INT32_MAX);
    awb->cfs_cur[j] = static_cast<int32_t>(cur);
    cross += static_cast<__int128>(cur) * awb->cfs_ref[j];
    cur_sq += static_cast<__int128>(cur) * cur;
  }
  awb->cfs_cur_sq = static_cast<int64_t>(std::min<__int128>(cur_sq, INT64_MAX));
  // 4.
  if (awb->cfs_ref_reset != 0 || awb->cfs_cur_sq == 0 || awb->cfs_ref_sq == 0) {
    awb->cfs_corr = 0.0f;
  } else {
    awb->cfs_corr = static_cast<float>(static_cast<double>(cross) /
                                       std::sqrt(static_cast<double>(awb->cfs_cur_sq) *
                                                 static_cast<double>(awb->cfs_ref_sq)));
  }
}

int awb_bayer_is_stats_correlated(_awb_internal_control* awb) {
  return awb->cfs_corr > awb->derived.cfs_param ? 1 : 0;
}

int awb_bayer_is_history_stable(_awb_internal_control* awb) {
  int stable = 1;
  const uint32_t size = awb->awb_history_buffer_size;
  if (awb->frame_tuning.history_stability_enable != 0 && size > 0 && awb->awb_history != nullptr) {
    const int32_t first = awb->awb_history[0].word[AWB_HIST_WW_DECISION];
    for (uint32_t k = 1; k < size; ++k) {
      if (awb->awb_history[k].word[AWB_HIST_WW_DECISION] != first) {
        stable = 0;
        break;
      }
    }
  }
  int result = 0;
  if (stable != 0) {
    awb->cfs_stable_cnt += 1;
    result = awb->cfs_stable_cnt > size ? 1 : 0;
  } else {
    awb->cfs_stable_cnt = 0;
  }
  AWB_LOG_DEBUG("CFS: History stable=%d, stable_and_reliable=%d, count=%d, size=%d", stable, result,
                awb->cfs_stable_cnt, size);
  return result;
}

void awb_bayer_correlation_update_ref_data(_awb_internal_control* awb) {
  awb->cfs_ref_sq = awb->cfs_cur_sq;
  std::memcpy(awb->cfs_ref, awb->cfs_cur, sizeof(awb->cfs_ref));
  awb->cfs_ref_reset = 0;
}

void awb_bayer_configure_frame_skip(_awb_internal_control* awb, float r, float g, float b) {
  // 1.
  if (awb->dual_led_calib_mode != 0) {
    awb_bayer_reset_frame_skip(awb);
    return;
  }
  // 2.
  const float* prev = awb->prev_decision_gains;
  AWB_LOG_DEBUG("DFS: Gains,current:R=%f,G=%f,B=%f, Prev:R=%f,G=%f,B=%f", r, g, b, prev[0], prev[1], prev[2]);
  const awb_tuning_derived_type& d = awb->derived;
  const awb_frame_tuning_type& t = awb->frame_tuning;
  // 3.
  if (prev[0] <= 0.0f || prev[1] <= 0.0f || prev[2] <= 0.0f) {
    AWB_LOG_DEBUG("DFS: Error in configuring frame skip. Setting it to 1");
    awb->frames_to_skip = 1;
  } else {
    const float cur[3] = {r, g, b};
    float change = 0.0f;
    for (int c = 0; c < 3; ++c) {
      const float v = std::fabs(cur[c] - prev[c]) * 100.0f / prev[c];
      if (v > change) change = v;
    }
    if (awb->dfs_change_pos < kAwbDfsRing) {
      awb->dfs_change[awb->dfs_change_pos] = change;
      awb->dfs_change_pos += 1;
      if (awb->dfs_change_pos > kAwbDfsRing - 1) awb->dfs_change_pos = 0;
    }
    float sum = 0.0f;
    for (float v : awb->dfs_change) sum += v;
    float level = sum / kAwbDfsRing;
    if (change > level) level = change;
    if (level < d.dfs_param[0]) {
      awb->frames_to_skip = d.dfs_words[0];
    } else if (level < d.dfs_param[1]) {
      awb->frames_to_skip = d.dfs_words[1];
    } else {
      awb->frames_to_skip = d.dfs_words[2];
    }
    if (d.cfs_enable != 0) awb->cfs_prev_skip_conf = awb->frames_to_skip;
    AWB_LOG_DEBUG("DFS: Frame skip configured=%d", awb->frames_to_skip);
  }
  // 4. Single-frame mode skips nothing, whatever the tuning byte says (see step 5).
  if (t.exp_skip_override[0] != 0 && awb->bayer.current_exp_index > t.exp_skip_override[1]) {
    awb->frames_to_skip = static_cast<uint32_t>(t.exp_skip_override[2]);
  }
  // 5.
  awb->frames_to_skip = t.frame_skip_count;
  // 6.
  if (sensor_60fps_mode(awb)) awb->frames_to_skip = 2u * t.frame_skip_count;
  if (t.single_frame_mode != 0) awb->frames_to_skip = 0;
  // 7.
  AWB_LOG_DEBUG("DFS: Reset Frame skip configured=%d", awb->frames_to_skip);
}
