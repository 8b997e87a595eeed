// Motion measurement: the mean absolute difference of the 16 x 16 luma grid against a reference
// grid, per cell and per elapsed frame, median-filtered over the last five measurements.
#include <algorithm>
#include <cstdint>

#include "camera/common/float_to_integer.h"
#include "camera/stats/aec/core/aec_log.h"
#include "camera/stats/aec/core/algorithm/aec_test.h"
#include "camera/stats/aec/core/algorithm/aec_get.h"
#include "camera/stats/aec/core/algorithm/aec_process.h"

// Measures scene motion from the luma grid, trades exposure time for gain when the gyro reports
// camera movement, and sets the indoor flag for HDR. The two grid measurements keep separate
// histories but share ref_grid and motion_frames, so a call to one changes what the other measures
// next. The gyro step starts from the line count and gain already chosen, rewrites both together,
// and carries its smoothed factor from frame to frame in tf_etto.
#define AEC_PROCESS_LOG(mask, format, ...) AEC_CORE_LOG("aec_process", (mask), format, ##__VA_ARGS__)

namespace {

// Sorts a copy, because the history must stay in order of arrival for Push. A single outlier is
// dropped: 90, 0, 0, 0, 0 gives 0.
float MedianOfFive(const float* v) {
  float s[5];
  std::copy(v, v + 5, s);
  std::sort(s, s + 5);
  return s[2];
}

void Push(float* hist, float value) {
  // Moves the oldest slots first, so no value is overwritten before it has been copied on.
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
    // The values are unsigned, so the smaller is taken from the larger to avoid wrapping.
    d += cur > ref ? cur - ref : ref - cur;
    if (refresh) aec->ref_grid[i] = cur;
  }
  return d;
}

// The callers rule out zero cells and a zero stats_frame_count before dividing here. With d =
// 5120, 256 cells, stats_frame_count 1 and motion_frames 2, the result is 20 per cell and 10 per
// frame.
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
  // Leaves before any state changes, so history and reference stay as the last measurement left
  // them.
  if (!measured) return 0.0f;
  const uint32_t cells = aec->stats.num_regions;
  if (cells == 0 || aec->stats_frame_count == 0) {
    AEC_PROCESS_LOG(kAecLogError, "Aec_Error: numRegions and pixperRegions is 0");
    return 0.0f;
  }
  if (aec->ez.test_motion != 0) return aec_test_motion_iso(aec);
  float m = 0.0f;
  if (cells < 16) {
    // Too few cells to measure: the last value is pushed again, and the skipped frame is counted
    // so that the next difference is spread over the longer gap.
    aec->motion_frames += 1;
    m = aec->motion_hist[0] / 100.0f;
  } else {
    const uint32_t d = GridDifference(aec, cells, cells <= 256);
    m = Normalised(aec, d, cells);
  }
  // The history holds motion times 100, capped. With f[0] = 50 the cap is 800, so a motion of 10
  // is stored as 800, not 1000.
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
  // The request stays set until a grid of 16 to 256 cells takes it; until then this function
  // compares against the held reference.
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
  // The value was pushed above all the same, so the median already has recent entries when the
  // luma settles.
  if (aec->luma_settled_cnt < 3) return 0.0f;
  return MedianOfFive(aec->flat_motion_hist);
}

void aec_process_compensate_motion(_aec_internal_control* aec) {
  // Scene motion from the statistics is measured and reported, but the exposure is shortened only on
  // the gyro's measure of camera motion; this step leaves gain and line count as they are.
  AEC_PROCESS_LOG(kAecLogTrace, "stats motion %f (median of five), gain %f, line count %d kept",
                  static_cast<double>(MedianOfFive(aec->motion_hist)), static_cast<double>(aec->gain),
                  static_cast<int>(aec->line_count));
}

void aec_process_compensate_motion_gyro(_aec_internal_control* aec) {
  // Written as !(gain > 0) so that a NaN gain is refused too.
  if (aec->exp_table == nullptr || aec->exp_tbl_size == 0 || aec->line_count == 0 || !(aec->gain > 0.0f)) {
    AEC_PROCESS_LOG(kAecLogError, "Aec_Error: motion compensation without an exposure (lines %u), exposure kept",
                    aec->line_count);
    return;
  }
  const float* v = aec->gyro.angular_velocity;
  const float gyro_sqr = v[0] * v[0] + v[1] * v[1] + v[2] * v[2];
  const float petb4 = aec_get_exposure_time(aec, aec->line_count);
  const float max_gain = static_cast<float>(aec->exp_table[aec->exp_tbl_size - 1].gain_q8) / 256.0f;
  float max_etto;
  if (aec->lux_idx < 300.0f) {
    max_etto = 1.0f;
  } else if (static_cast<double>(aec->lux_idx) - 300.0 < 46.0) {
    // Rises from 1.0 at lux index 300 to 2.5 at 346; 323 gives 1.75.
    max_etto = 1.0f + 1.5f * (aec->lux_idx - 300.0f) / 46.0f;
  } else {
    max_etto = 2.5f;
  }
  const float min_time = aec->antibanding == 1 ? 0.008333334f : aec->antibanding == 2 ? 0.01f : 0.0001f;
  float etto;
  if (gyro_sqr < 0.05f || petb4 < min_time) {
    etto = 1.0f;
  } else if (gyro_sqr < 0.2f) {
    // Joins both neighbouring branches without a jump: a gyro_sqr of 0.125 is halfway, so a
    // max_etto of 2.5 gives 1.75.
    etto = (gyro_sqr - 0.05f) / (0.2f - 0.05f) * (max_etto - 1.0f) + 1.0f;
  } else {
    etto = max_etto;
  }
  etto = std::max(etto, 1.0f);
  float& tf = aec->motion_comp.tf_etto;
  // Follows a rise quickly and a fall slowly. From 1.0, an etto of 2.5 gives 2.35 at once; a
  // following etto of 1.0 only brings it down to about 2.32.
  tf = etto > tf ? 0.9f * etto + (1.0f - 0.9f) * tf : 0.025f * etto + (1.0f - 0.025f) * tf;
  if (static_cast<double>(tf) < 1.0) tf = 1.0f;
  // tf is a reference, so this limit is stored and the next frame's filter starts from it.
  if (aec->gain * tf > max_gain) tf = max_gain / aec->gain;

  const uint32_t old_lines = aec->line_count;
  uint32_t lines = camera_common::float_to_integer<uint32_t>(static_cast<float>(old_lines) / tf);
  if (petb4 < min_time) {
    lines = old_lines;
  } else if (aec_get_exposure_time(aec, lines) < min_time && aec->sensor.pixel_clock_per_line != 0) {
    // The shortened time would fall below min_time, so the line count is set to the one that lasts
    // min_time.
    lines = camera_common::float_to_integer<uint32_t>(
        min_time * static_cast<float>(aec->sensor.pixel_clock) / static_cast<float>(aec->sensor.pixel_clock_per_line) +
        0.5f);
  }
  if (lines == 0) {
    AEC_PROCESS_LOG(kAecLogError, "Aec_Error: motion compensation would leave no line, exposure kept");
    return;
  }
  aec->line_count = lines;
  // Uses the whole line count rather than tf, so gain times lines is kept despite rounding or the
  // time floor: 1000 lines at gain 2 become 500 at gain 4.
  aec->gain = aec->gain * static_cast<float>(old_lines) / static_cast<float>(lines);
  AEC_PROCESS_LOG(kAecLogTrace,
                  "gyro_sqr=%f, petb4=%f,petaftr=%f, etto=%f, tf_etto=%f, CL=%d, CRG=%f, max_gain=%f, "
                  "min_exp_time=%f, lux_idx=%f, max_etto=%f",
                  static_cast<double>(gyro_sqr), static_cast<double>(petb4),
                  static_cast<double>(aec_get_exposure_time(aec, lines)), static_cast<double>(etto),
                  static_cast<double>(tf), static_cast<int>(lines), static_cast<double>(aec->gain),
                  static_cast<double>(max_gain), static_cast<double>(min_time), static_cast<double>(aec->lux_idx),
                  static_cast<double>(max_etto));
}

void aec_process_detect_hdr_indoor(_aec_internal_control* aec) {
  // Entry 0 applies while the flag is set and entry 1 while it is clear. With 280 and 300, a lux
  // index of 290 keeps whichever state is in force.
  const int32_t threshold = aec->hdr_ctrl.hdr_indoor_threshold[aec->hdr_indoor_detected == 1 ? 0 : 1];
  aec->hdr_indoor_detected = aec->lux_idx > static_cast<float>(threshold) ? 1 : 0;
  AEC_PROCESS_LOG(kAecLogTrace, "hdr_indoor_detected is %s, lux_idx=%f, hdr_indoor_threshold=%d ",
                  aec->hdr_indoor_detected != 0 ? "true" : "false", static_cast<double>(aec->lux_idx),
                  static_cast<int>(threshold));
}
