// Motion measurement: the mean absolute difference of the 16 x 16 luma grid against a reference
// grid, per cell and per elapsed frame, median-filtered over the last five measurements.
#include <algorithm>
#include <cstdint>

#include "camera/common/float_to_integer.h"
#include "camera/stats/aec/core/aec_log.h"
#include "camera/stats/aec/core/algorithm/aec_process.h"

#define AEC_PROCESS_LOG(mask, format, ...) AEC_CORE_LOG("aec_process", (mask), format, ##__VA_ARGS__)

namespace {

float MedianOfFive(const float* v) {
  float s[5];
  std::copy(v, v + 5, s);
  std::sort(s, s + 5);
  return s[2];
}

void Push(float* hist, float value) {
  for (int i = 4; i > 0; --i) hist[i] = hist[i - 1];
  hist[0] = value;
}

// Sum of |grid - reference| over the cells; the reference takes the grid when asked.
uint32_t GridDifference(_aec_internal_control* aec, uint32_t cells, bool refresh) {
  const uint32_t n = std::min<uint32_t>(cells, 256);
  uint32_t d = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t cur = camera_common::float_to_integer<uint32_t>(aec->hybrid_stats[i]);
    const uint32_t ref = aec->ref_grid[i];
    d += cur > ref ? cur - ref : ref - cur;
    if (refresh) aec->ref_grid[i] = cur;
  }
  return d;
}

float Normalised(_aec_internal_control* aec, uint32_t d, uint32_t cells) {
  float m = static_cast<float>(d) / static_cast<float>(cells) / static_cast<float>(aec->stats_frame_count);
  if (aec->motion_frames != 0) m /= static_cast<float>(aec->motion_frames);
  aec->motion_frames = 1;
  return m;
}

bool RoiActive(const _aec_internal_control* aec) { return aec->roi.enable != 0 || aec->fd_status != 0; }

}  // namespace

float aec_process_calculate_motion(_aec_internal_control* aec) {
  const bool measured = aec->stats_mode == 1 || (aec->motion_tuning.enable != 0 && !RoiActive(aec));
  if (!measured) return 0.0f;
  const uint32_t cells = aec->stats.num_regions;
  if (cells == 0 || aec->stats_frame_count == 0) {
    AEC_PROCESS_LOG(kAecLogError, "Aec_Error: numRegions and pixperRegions is 0");
    return 0.0f;
  }
  float m = 0.0f;
  if (cells < 16) {
    aec->motion_frames += 1;
    m = aec->motion_hist[0] / 100.0f;
  } else {
    const uint32_t d = GridDifference(aec, cells, cells <= 256);
    m = Normalised(aec, d, cells);
  }
  const float cap = aec->motion_tuning.f[0] * 16.0f;
  Push(aec->motion_hist, std::min(m * 100.0f, cap));
  return MedianOfFive(aec->motion_hist);
}

float aec_process_calculate_motion_for_flat_scene(_aec_internal_control* aec) {
  if (RoiActive(aec)) return 0.0f;
  const uint32_t cells = aec->stats.num_regions;
  if (cells == 0 || aec->stats_frame_count == 0) {
    AEC_PROCESS_LOG(kAecLogError, "Aec_Error: numRegion and pixPerRegion not set");
    return 0.0f;
  }
  aec_flat_scene_state_t& fs = aec->flat_state;
  if (aec->flat_unlock == 1 && aec->luma_settled_cnt > 1) fs.flat_ref_update = 1;
  float m = 0.0f;
  if (cells < 16) {
    aec->motion_frames += 1;
    m = aec->flat_motion_hist[0];
  } else {
    const bool refresh = cells <= 256 && fs.flat_ref_update != 0;
    const uint32_t d = GridDifference(aec, cells, refresh);
    if (refresh) fs.flat_ref_update = 0;
    m = Normalised(aec, d, cells);
  }
  Push(aec->flat_motion_hist, m);
  if (aec->luma_settled_cnt < 3) return 0.0f;
  return MedianOfFive(aec->flat_motion_hist);
}
