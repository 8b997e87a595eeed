// Luma weights of a Bayer grid region, anti-banding of a proposed exposure, the anti-banding cap on
// the ADRC exposure reduction, and the frame-history lookups.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "camera/common/float_to_integer.h"
#include "camera/stats/aec/core/aec_log.h"
#include "camera/stats/aec/core/algorithm/aec_process.h"

// Exposure is handled here as seconds, sensor lines and gain, and anti-banding trades time against
// gain so that their product stays nearly the same. It first works out the longest time allowed,
// then moves the exposure time to a multiple of the light's flicker period, then fits the line
// count to the sensor's step. The limits it finds are left in the control block. The ADRC cap
// works on table indices instead and lowers the ADRC target in place. The lookups walk the frame
// ring backwards to find the settings behind a given frame.
#define AEC_PROCESS_LOG(mask, format, ...) AEC_CORE_LOG("aec_process", (mask), format, ##__VA_ARGS__)

using camera_common::float_to_integer;

namespace {

constexpr float kFltEpsilon = 1.1920929e-07f;

// Gives the exposure time of a table entry in seconds: lines times clocks per line over clocks per
// second. The index is held inside the table array, but the caller must already have checked the
// table pointer and the pixel clock.
float EntryTime(const _aec_internal_control* aec, uint32_t index) {
  const uint32_t i = std::min<uint32_t>(index, kAecExpTableEntries - 1);
  return static_cast<float>(aec->exp_table[i].line_count) * static_cast<float>(aec->sensor.pixel_clock_per_line) /
         static_cast<float>(aec->sensor.pixel_clock);
}

// The inverse of EntryTime for a time in seconds. Adding 0.5 before the conversion picks the
// nearest line, and the caller must have ruled out zero clocks per line.
uint32_t TimeToLines(const _aec_internal_control* aec, float t) {
  const double lines = static_cast<double>(t) * static_cast<double>(aec->sensor.pixel_clock) /
                           static_cast<double>(aec->sensor.pixel_clock_per_line) +
                       0.5;
  return float_to_integer<uint32_t>(lines);
}

}  // namespace

void aec_adjust_luma_weight(_aec_internal_control* aec) {
  const aec_luma_weight_tuning_t& t = aec->luma_weight_tuning;
  const aec_luma_weight_t defaults{t.weights[0], t.weights[1], t.weights[2]};
  if (t.wb_adjust_enable == 0) {
    aec->luma_weights = defaults;
    return;
  }
  bool usable = true;
  // One zero gain in any channel sends all three weights back to their defaults, so adjusted and
  // default weights are never mixed and no reference gain of zero is divided by.
  for (int c = 0; c < 3; ++c) usable = usable && aec->awb_gains[c] != 0.0f && t.ref_gains[c] != 0.0f;
  if (usable) {
    // Each weight follows its white balance gain relative to the reference: weight 0.3 with gain
    // 2.0 against a reference of 1.5 becomes 0.4.
    aec->luma_weights.r = t.weights[0] * aec->awb_gains[0] / t.ref_gains[0];
    aec->luma_weights.g = t.weights[1] * aec->awb_gains[1] / t.ref_gains[1];
    aec->luma_weights.b = t.weights[2] * aec->awb_gains[2] / t.ref_gains[2];
    return;
  }
  aec->luma_weights = defaults;
  AEC_PROCESS_LOG(kAecLogTrace, "Warn: num[%f:%f:%f] denom[%f:%f:%f]. Set to default [%f:%f:%f]",
                  static_cast<double>(aec->awb_gains[0]), static_cast<double>(aec->awb_gains[1]),
                  static_cast<double>(aec->awb_gains[2]), static_cast<double>(t.ref_gains[0]),
                  static_cast<double>(t.ref_gains[1]), static_cast<double>(t.ref_gains[2]),
                  static_cast<double>(t.weights[0]), static_cast<double>(t.weights[1]),
                  static_cast<double>(t.weights[2]));
}

// Returns the weighted mean luma of one region, times scale. Pixels missing from a channel's count
// are put back at that channel's saturation level: with 100 pixels, 90 counted, a sum of 9000 and
// a level of 255, red becomes 11550, a mean of 115.5. The pixel number must not be zero. The green
// array is optional and is indexed by region.
float aec_calc_bg_stats_region_luma(const q3a_core_bg_stats_type* bg, uint32_t pixels, int region, float scale,
                                    const aec_luma_weight_t* weights, float* green) {
  const uint32_t rn = bg->r_count[region];
  const uint32_t grn = bg->gr_count[region];
  const uint32_t gbn = bg->gb_count[region];
  const uint32_t bn = bg->b_count[region];
  uint32_t r = 0;
  uint32_t g = 0;
  uint32_t b = 0;
  // A count above the region size would make the unsigned subtractions below wrap to huge values,
  // so the raw sums are used without any saturation part.
  if (pixels < rn || pixels < grn || pixels < gbn || pixels < bn) {
    AEC_PROCESS_LOG(kAecLogError, "BG stats mismatch ERROR, pixpregion %d, rum %d, grnum %d, gbnum %d, bnum %d",
                    static_cast<int>(pixels), static_cast<int>(rn), static_cast<int>(grn), static_cast<int>(gbn),
                    static_cast<int>(bn));
    r = bg->r_sum[region];
    b = bg->b_sum[region];
    g = (bg->gr_sum[region] + bg->gb_sum[region]) >> 1;
  } else {
    // Unsigned 32-bit arithmetic throughout, as the statistics hardware sums are.
    r = bg->r_sum[region] + (pixels - rn) * bg->sat_r;
    b = bg->b_sum[region] + (pixels - bn) * bg->sat_b;
    g = (bg->gr_sum[region] + bg->gb_sum[region] + (pixels - grn) * bg->sat_gr + (pixels - gbn) * bg->sat_gb) >> 1;
  }
  const float p = static_cast<float>(pixels);
  if (green != nullptr) green[region] = static_cast<float>(g) / p * scale;
  return (weights->r * static_cast<float>(r) + weights->g * static_cast<float>(g) +
          weights->b * static_cast<float>(b)) /
         p * scale;
}

// Takes gain and line count as a proposal and rewrites both. The early returns leave them as they
// came. ab_max_exp_time is stored before the too-long check, while ab_exp_time is stored only at
// the end, so after an early return it still holds an older value.
void aec_process_apply_antibanding(_aec_internal_control* aec, float* gain, uint32_t* line_count) {
  if (aec->exp_tbl_num_entries == 0 || aec->sensor.pixel_clock == 0 || aec->min_fps_q8 == 0) return;
  if (aec->exp_table == nullptr || aec->sensor.pixel_clock_per_line == 0) return;
  float g = *gain;
  uint32_t n = *line_count;
  // The gain of the first table entry serves as the lowest gain that time may be traded against.
  const float min_gain = static_cast<float>(aec->exp_table[0].gain_q8) / 256.0f;
  float t = static_cast<float>(n) * static_cast<float>(aec->sensor.pixel_clock_per_line) /
            static_cast<float>(aec->sensor.pixel_clock);
  const float t_table = EntryTime(aec, aec->exp_tbl_num_entries - 1);
  // The frame rate is stored times 256, so 7680 means 30 fps and a frame time of 33.3 ms.
  const float t_frame = 256.0f / static_cast<float>(aec->min_fps_q8);
  float max_t = std::min(t_table, t_frame);
  bool fps_limited = t_frame <= t_table;
  // Frame-time headroom at the highest frame rate: the frame time there less the exposure time of
  // the last entry before the frame rate starts to drop.
  float slack = 0.0f;
  if (aec->max_fps_q8 != 0) {
    const uint32_t last_fixed = aec->fix_fps_exp_index > 0 ? aec->fix_fps_exp_index - 1u : 0u;
    slack = std::max(0.0f, 256.0f / static_cast<float>(aec->max_fps_q8) - EntryTime(aec, last_fixed));
  }
  if (aec->lls_tuning.enable != 0 && aec->lls.in_update != 0) {
    max_t = aec->lls_tuning.exp_time[4];  // the longest low-light time
  } else if (aec->antibanding_fps_policy == 1 && fps_limited) {
    max_t -= slack;
  }
  if (aec->antibanding != 0) {
    // The small allowance lets a flicker multiple that equals the frame time, such as 4/120 s at
    // 30 fps, pass despite float rounding.
    max_t += 0.0002f;
    AEC_PROCESS_LOG(kAecLogTrace, "antibanding ON, allow slight fps drop by %f(s)", 0.0002);
  }
  aec->ab_max_exp_time = max_t;
  if (max_t + 0.0001f < t) {
    AEC_PROCESS_LOG(kAecLogError, "exp time(%f) exceeds max exp time(%f) allowed, no antibanding!",
                    static_cast<double>(t), static_cast<double>(max_t));
    return;
  }
  bool capped = false;
  if (aec->motion_tracking_enable != 0 && max_t > 0.02f) {
    max_t = 0.02f;
    // Clearing this flag keeps policy 2 below from taking the headroom off the 20 ms motion cap as
    // well.
    fps_limited = false;
    capped = true;
  }
  if (aec->antibanding == 1 || aec->antibanding == 2) {
    // Lamps flicker at twice the mains frequency, so 60 Hz mains gives 120 periods a second and 50
    // Hz gives 100.
    const float limit = aec->antibanding == 1 ? 120.0f : 100.0f;
    const float period = 1.0f / limit;
    AEC_PROCESS_LOG(kAecLogTrace,
                    "Going into exposure extension for anti-banding exposuretime = %f, real_gain=%f, limit=%f, "
                    "line_count=%d",
                    static_cast<double>(t), static_cast<double>(g), static_cast<double>(limit), static_cast<int>(n));
    if (t < period && g > min_gain && n > 33) {
      const float need = 1.0f / (t * limit);
      const float room = g / min_gain;
      AEC_PROCESS_LOG(kAecLogTrace,
                      "May have some room to extend if exp_time 1/(exposuretime * limit) < gain_tol %f  < %f",
                      static_cast<double>(need), static_cast<double>(room));
      // Lengthens a short exposure to one full period if the gain can fall enough to pay for it.
      // At 120 periods, 5 ms with gain 2 and lowest gain 1 needs a factor of 1.67, so it becomes
      // 8.33 ms with gain 1.2. The line count is not recomputed until the rounding below.
      if (need < room && period < max_t) {
        g = g * t * limit;
        t = period;
        AEC_PROCESS_LOG(kAecLogTrace,
                        "Appliedexposure extension for anti-banding exposuretime = %f, real_gain=%f, limit=%f, "
                        "line_count=%d",
                        static_cast<double>(t), static_cast<double>(g), static_cast<double>(limit),
                        static_cast<int>(n));
      }
    }
    const int freq = static_cast<int>(limit / 2.0f);
    // No rounding if the exposure at lowest gain fits within one period, the time is too short, or
    // the cap leaves no room beyond one period. These checks also keep the step back below from
    // taking a single period down to zero, by which the gain would then be divided.
    if (t * g / min_gain <= period || t <= period * aec->antibanding_min_ratio || max_t <= period) {
      AEC_PROCESS_LOG(kAecLogTrace, "antibanding_freq: %d, but ET less than min_supported: %f", freq,
                      static_cast<double>(t));
    } else {
      const float t0 = capped ? std::min(max_t, t) : t;
      // Picks the nearest whole number of periods: 20 ms at 120 periods a second is 2.4, so 2
      // periods or 16.7 ms, and the gain rises by 1.2.
      uint32_t k = float_to_integer<uint32_t>(static_cast<double>(t0 * limit + 0.5f));
      if (k < 1) k = 1;
      float t_new = static_cast<float>(k) * period;
      // Rounding up needs a lower gain. If that would fall below the lowest gain, or the new time
      // passes the cap, one period less is used.
      if (g / min_gain < t_new / t || t_new - max_t > kFltEpsilon) t_new -= period;
      if (aec->antibanding_fps_policy == 2) {
        if (fps_limited) {
          max_t -= slack;
          aec->ab_max_exp_time = max_t;
        }
        // Under policy 2 the time limit wins over the flicker multiple, so the result here need
        // not be a whole number of periods.
        if (max_t <= t_new) t_new = max_t;
      }
      g = g * t / t_new;
      AEC_PROCESS_LOG(kAecLogTrace,
                      "antibanding_freq: %d, new exp time %f, old exp time %f, cap_exptime_for_motion_tracking %d",
                      freq, static_cast<double>(t_new), static_cast<double>(t), capped ? 1 : 0);
      t = t_new;
      n = TimeToLines(aec, t_new);
    }
  } else {
    AEC_PROCESS_LOG(kAecLogTrace, "antibanding table not selected %d", static_cast<int>(aec->antibanding));
    if (capped && max_t < t) {
      g = g * t / max_t;
      t = max_t;
      n = TimeToLines(aec, max_t);
    }
  }
  if (aec->line_count_step > 1.0f) {
    const uint32_t step = float_to_integer<uint32_t>(static_cast<double>(aec->line_count_step));
    // Lines are rounded down to a multiple of the step and the gain makes up the loss: 1003 lines
    // at step 4 become 1000 with 1.003 times the gain. Counts below one step are raised to one
    // step, and the gain falls instead.
    uint32_t n2 = step != 0 ? n / step * step : n;
    if (n2 == 0 || n2 < step) n2 = step;
    if (n2 != 0) {
      g = g * static_cast<float>(n) / static_cast<float>(n2);
      n = n2;
    }
  }
  // This is the time before the line step was applied, so it can differ slightly from the returned
  // line count.
  aec->ab_exp_time = t;
  *gain = g;
  *line_count = n;
}

// Returns the factor by which adrc_target_gain was divided, or 1.0 if nothing changed. Target
// index and target gain are lowered together, so they keep describing the same amount of DRC.
float aec_process_cap_adrc_based_on_antibanding(_aec_internal_control* aec) {
  if (aec->antibanding != 1 && aec->antibanding != 2) return 1.0f;
  aec_algo_hist_target_t& h = aec->hist_ctrl;
  const aec_hist_metering_adapter& t = h.tuning;
  const int32_t eff = float_to_integer<int32_t>(static_cast<double>(aec->exp_index) + h.adrc_index);
  const int32_t band = aec->antibanding == 2 ? t.ab_cap_index_50hz : t.ab_cap_index_60hz;
  // ADRC may lower the exposure only down to the band index. With a total index of 300, a band of
  // 290 and a target of 25, 10 steps are allowed and 15 are excess. Below the band nothing is
  // allowed, so the whole target is excess.
  const int64_t over = std::max<int64_t>(0, static_cast<int64_t>(eff) - band);
  int64_t excess = 0;
  if (static_cast<double>(h.adrc_target_index) > static_cast<double>(over)) {
    excess = float_to_integer<int32_t>(static_cast<double>(h.adrc_target_index)) - over;
  }
  const int32_t start = t.ab_cap_ramp_start;
  const int32_t end = t.ab_cap_ramp_end;
  float w = 0.0f;
  // The end is tested first, so the division below is reached only when start is less than end,
  // even with equal or swapped tuning values.
  if (aec->exp_index >= end) {
    w = 1.0f;
  } else if (aec->exp_index <= start) {
    w = 0.0f;
  } else {
    w = static_cast<float>(aec->exp_index - start) / static_cast<float>(static_cast<int64_t>(end) - start);
  }
  const int32_t m = float_to_integer<int32_t>(static_cast<double>(static_cast<float>(excess) * w));
  float ratio = 1.0f;
  // Only whole steps are removed: an excess of 15 at half weight gives 7, so the target drops from
  // 25 to 18 and the gain is divided by about 1.23.
  if (m >= 1) {
    h.adrc_target_index -= static_cast<float>(m);
    ratio = static_cast<float>(std::pow(1.03, static_cast<double>(m)));
    h.adrc_target_gain /= ratio;
  }
  AEC_PROCESS_LOG(kAecLogTrace, "ADRC target index reduced by %d, adjust ratio is %f", static_cast<int>(m),
                  static_cast<double>(ratio));
  return ratio;
}

namespace {

// Returns the newest entry saved at least reflect_delay frames before frame_id, or null if none is
// old enough. For frame 20 and a delay of 3 that is the newest entry up to frame 17. The pointer
// refers to the ring itself, so a later save can overwrite what it shows.
const aec_frame_history_entry_t* MatchHistory(const _aec_internal_control* aec, uint32_t frame_id) {
  const uint32_t bound = frame_id - aec->history.reflect_delay;  // wraps for early frames, as intended
  const uint32_t count = std::min<uint32_t>(aec->history.count, 10);
  uint32_t idx = aec->history.write_idx % 10;
  for (uint32_t i = 0; i < count; ++i) {
    // write_idx is the next slot to fill, so adding 9 modulo 10 steps back to the latest entry,
    // for example from slot 0 to slot 9. The count limit keeps unfilled slots from being read.
    idx = (idx + 9) % 10;
    const aec_frame_history_entry_t& e = aec->history.entries[idx];
    if (e.frame_id <= bound) return &e;
  }
  AEC_PROCESS_LOG(kAecLogTrace, "history search unsuccessful! ");
  return nullptr;
}

}  // namespace

// Without a match, the current gain is returned, so the caller can't tell a fallback from a real
// hit.
float aec_process_get_matching_drc_gain_from_history(const _aec_internal_control* aec, uint32_t frame_id) {
  const aec_frame_history_entry_t* e = MatchHistory(aec, frame_id);
  return e != nullptr ? e->drc_gain : aec->drc_gain;
}

int32_t aec_process_get_matching_index_from_history(const _aec_internal_control* aec, uint32_t frame_id) {
  const aec_frame_history_entry_t* e = MatchHistory(aec, frame_id);
  return e != nullptr ? e->exp_index : aec->exp_index;
}
