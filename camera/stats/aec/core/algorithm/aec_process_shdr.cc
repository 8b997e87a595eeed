// Sensor (staggered) HDR exposure: the long/short exposure ratio and the tone-mapping gamma, decided from
// the frame's Bayer histograms through the ratio LUT, a dead band and a converging filter.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "camera/common/float_to_integer.h"
#include "camera/stats/aec/core/aec_log.h"
#include "camera/stats/aec/core/algorithm/aec_process.h"

// Derives a long/short exposure ratio and a gamma from how far apart the dark and bright halves of
// the Bayer histograms lie. The measured ratio is limited by lux and sensor, smoothed into
// coarse_exp_ratio and looked up in a table to form a proposal. A proposal outside the dead band
// raises converging_flag, and later runs move the applied ratio and gamma towards it until they
// are close. All of this state lives in svhdr_ctrl between frames, including the clip levels that
// the next histogram pass uses.
#define AEC_PROCESS_LOG(mask, format, ...) AEC_CORE_LOG("aec_process", (mask), format, ##__VA_ARGS__)

using camera_common::float_to_integer;

namespace {

constexpr float kMaxRatio = 64.0f;

float Lerp(float a, float b, float t) { return a + (b - a) * t; }

// Ratio multiplier, maximum and minimum ratio of the lux table at `lux`.
void LuxLimits(const aec_algo_svhdr_ctrl_t& sv, float lux, float* mult, float* max_ratio, float* min_ratio) {
  // The table needs at least one entry and ascending lux values.
  const aec_shdr_lux_entry* t = sv.lux_table;
  const uint32_t n = sv.lux_count;
  const aec_shdr_lux_entry* a = &t[0];
  const aec_shdr_lux_entry* b = &t[0];
  float u = 0.0f;
  // Outside the table the nearest end entry applies unchanged; nothing is extrapolated.
  if (lux <= static_cast<float>(t[0].lux)) {
    a = b = &t[0];
  } else if (lux >= static_cast<float>(t[n - 1].lux)) {
    a = b = &t[n - 1];
  } else {
    // The search stops at n - 2, so entry i + 1 exists.
    uint32_t i = 0;
    while (i + 1 < n - 1 && lux >= static_cast<float>(t[i + 1].lux)) ++i;
    a = &t[i];
    b = &t[i + 1];
    const double span = static_cast<double>(b->lux) - a->lux;
    // Between entries at lux 100 and 300, lux 150 gives u = 0.25, so maximum ratios of 8 and 16
    // yield 10.
    u = span > 0.0 ? static_cast<float>((lux - static_cast<double>(a->lux)) / span) : 0.0f;
  }
  *mult = Lerp(a->ratio_mult, b->ratio_mult, u);
  *max_ratio = Lerp(a->max_ratio, b->max_ratio, u);
  *min_ratio = Lerp(a->min_ratio, b->min_ratio, u);
}

}  // namespace

// Keeps the ratio between a sensor-dependent floor and kMaxRatio. A maximum of 2000 lines with
// svhdr_limit_c = 1000 gives a floor of 2, so 1.5 becomes 2. Without a limit the floor is 1.
float aec_process_shdr_sensor_specific_exp_ratio_decision(const _aec_internal_control* aec, float ratio) {
  const float limit_c = static_cast<float>(aec->sensor.svhdr_limit_c);
  const float lower = aec->sensor.svhdr_limit_c != 0 ? static_cast<float>(aec->svhdr_max_line_count) / limit_c : 1.0f;
  if (ratio > kMaxRatio) return kMaxRatio;
  if (ratio < lower) return lower;
  return ratio;
}

// The return value is 0 on every path; results are read from svhdr_ctrl.
float aec_process_shdr(_aec_internal_control* aec) {
  aec_algo_svhdr_ctrl_t& sv = aec->svhdr_ctrl;
  if (sv.lut == nullptr || sv.lux_table == nullptr) return 0.0f;
  float t0 = aec_process_get_lux_luma_target(aec, aec->lux_idx);
  const uint64_t skip = aec->fast_conv.tuning.last;
  const uint64_t frame = aec->proc_frame_count;
  // With skip = 4, frames 2, 6 and 10 are left out. With skip = 0 only frame 0 is.
  const bool run = skip == 0 ? frame != 0 : (frame + skip / 2) % skip != 0;
  if (!run) return 0.0f;

  const float inv_gamma = sv.hdr_gtm_gamma > 0.0f ? 1.0f / sv.hdr_gtm_gamma : 1.0f;
  float mult = 1.0f;
  float max_ratio = kMaxRatio;
  float min_ratio = 1.0f;
  LuxLimits(sv, aec->lux_idx, &mult, &max_ratio, &min_ratio);

  // The split bin between the dark and the bright side: the target in the histograms' (gamma) encoding.
  const uint32_t bins = aec->stats.bhist.num_bins;
  // For 256 bins, a target of 64 and a gamma of 0.5, the split moves to 256 * sqrt(0.25) = 128.
  if (bins != 0) t0 = static_cast<float>(bins * std::pow(static_cast<double>(t0) / bins, sv.hdr_gtm_gamma));
  const int64_t split =
      bins == 0 ? 0
                : std::min<int64_t>(std::max<int64_t>(float_to_integer<int64_t>(t0 + 0.5f), 0), int64_t{bins} - 1);
  const auto bin_value = [&](int64_t b) {
    // Counts beyond the clip levels are kept but valued at the limit: with high_clip = 240, bin
    // 250 counts as 240. The limits come from the previous table lookup.
    double v = static_cast<double>(std::min<int64_t>(std::max<int64_t>(b, sv.low_clip), sv.high_clip));
    // Undoes the gamma so that the means are linear: with gamma 0.5, bin 128 of 256 is worth 64.
    if (sv.gamma_applied == 0) v = bins * std::pow(v / bins, static_cast<double>(inv_gamma));
    return v;
  };
  const uint32_t kinds[4] = {1, 2, 3, 4};  // red, green-red, green-blue, blue
  float dark = 255.0f;
  float bright = 0.0f;
  for (uint32_t kind : kinds) {
    const uint32_t* hist = aec_process_get_bhist_stats(aec, kind);
    if (hist == nullptr || bins == 0) continue;
    double num = 0.0;
    double cnt = 0.0;
    // Both loops include the split bin. The darkest channel mean below it and the brightest above
    // it are kept, which gives the widest contrast of the four channels.
    for (int64_t b = split; b >= 0; --b) num += hist[b] * bin_value(b), cnt += hist[b];
    dark = std::min(dark, cnt > 0.0 ? static_cast<float>(num / cnt) : 0.0f);
    num = cnt = 0.0;
    for (int64_t b = int64_t{bins} - 1; b >= split; --b) num += hist[b] * bin_value(b), cnt += hist[b];
    bright = std::max(bright, cnt > 0.0 ? static_cast<float>(num / cnt) : 0.0f);
  }

  // Bright 160, dark 20 and a multiplier of 1.5 give 12. With a dark mean of 0 the smoothed ratio
  // stands in, avoiding a division by zero.
  float r = dark > 0.0f ? bright * mult / dark : sv.coarse_exp_ratio;
  r = std::min(std::max(r, min_ratio), max_ratio);
  r = aec_process_shdr_sensor_specific_exp_ratio_decision(aec, r);
  // A ratio sitting on either limit doesn't feed the filter, so coarse_exp_ratio holds. Otherwise,
  // ratio_filter = 0.25 moves 8 to 9 for a measured 12.
  if (r > 1.0f && r < kMaxRatio) {
    sv.coarse_exp_ratio = sv.ratio_filter * r + (1.0f - sv.ratio_filter) * sv.coarse_exp_ratio;
  }
  r = sv.coarse_exp_ratio;

  const aec_shdr_lut_entry* lut = sv.lut;
  const uint32_t n = sv.lut_count;
  // The table runs from high to low ratio, and the search from its end finds the last entry above
  // r: for 16, 8, 4 and r = 6 that is index 1. If none is above r, entry 0 is used.
  int64_t found = static_cast<int64_t>(n) - 1;
  while (found >= 0 && !(lut[found].ratio > r)) --found;
  uint32_t i = 0;
  if (found < 0) {
    AEC_PROCESS_LOG(kAecLogTrace, "exposure ratio exceeds tuning LUT using the last one");
  } else {
    i = static_cast<uint32_t>(found);
  }

  // While converging, the proposal stays fixed and each run moves a share of the way: with
  // gamma_filter = 0.5, a ratio of 4 heading for 8 goes to 6, 7, 7.5, and stops within 1%.
  if (sv.converging_flag != 0) {
    const float pg = sv.proposed_gtm_gamma;
    const float pr = sv.proposed_exposure_ratio;
    if (pg > 0.0f && pg < 1.0f && pr > 1.0f && pr <= kMaxRatio) {
      const float f = sv.gamma_filter;
      sv.hdr_gtm_gamma = f * pg + (1.0f - f) * sv.prev_gtm_gamma;
      sv.hdr_exposure_ratio = f * pr + (1.0f - f) * sv.prev_exposure_ratio;
      const float q = sv.hdr_exposure_ratio / pr;
      if (q > 0.99f && q < 1.01f) sv.converging_flag = 0;
    } else {
      // A proposal out of range ends the convergence and leaves the applied values as they are.
      sv.converging_flag = 0;
    }
  } else {
    const aec_shdr_lut_entry& e = lut[i];
    // Interpolates only strictly inside the table. Elsewhere the entry is taken whole, including
    // its own ratio in place of r.
    if (r < lut[0].ratio && r > lut[n - 1].ratio && i + 1 < n && lut[i].ratio != lut[i + 1].ratio) {
      const aec_shdr_lut_entry& e1 = lut[i + 1];
      const float t = (e.ratio - r) / (e.ratio - e1.ratio);
      sv.proposed_gtm_gamma = Lerp(e.gamma, e1.gamma, t);
      sv.ratio_change_low = Lerp(e.change_low, e1.change_low, t);
      sv.ratio_change_high = Lerp(e.change_high, e1.change_high, t);
      sv.low_clip = float_to_integer<int32_t>(Lerp(static_cast<float>(e.low_clip), static_cast<float>(e1.low_clip), t));
      sv.high_clip =
          float_to_integer<int32_t>(Lerp(static_cast<float>(e.high_clip), static_cast<float>(e1.high_clip), t));
      sv.proposed_exposure_ratio = r;
    } else {
      sv.proposed_gtm_gamma = e.gamma;
      sv.ratio_change_low = e.change_low;
      sv.ratio_change_high = e.change_high;
      sv.low_clip = e.low_clip;
      sv.high_clip = e.high_clip;
      sv.proposed_exposure_ratio = e.ratio;
    }
    // Without an applied ratio to compare with, the proposal is taken as a change.
    const bool have_prev = sv.prev_exposure_ratio > 0.0f;
    sv.exp_ratio_change = have_prev ? sv.proposed_exposure_ratio / sv.prev_exposure_ratio : 0.0f;
    // The dead band: with limits 0.9 and 1.1 and an applied ratio of 8, a proposal of 8.4 (1.05)
    // is ignored, while 9 (1.125) starts a convergence on the next run.
    if (!have_prev || sv.exp_ratio_change > sv.ratio_change_high || sv.exp_ratio_change < sv.ratio_change_low)
      sv.converging_flag = 1;
    AEC_PROCESS_LOG(kAecLogTrace, "Lut entry is %d, coarse_exp_ratio is %f, range:(%f~%f)", static_cast<int>(i),
                    static_cast<double>(sv.coarse_exp_ratio), static_cast<double>(sv.ratio_change_low),
                    static_cast<double>(sv.ratio_change_high));
  }

  // Saved after both branches: the filter needs the last applied values as its starting point, and
  // the dead band compares against them.
  sv.prev_gtm_gamma = sv.hdr_gtm_gamma;
  sv.prev_exposure_ratio = sv.hdr_exposure_ratio;
  AEC_PROCESS_LOG(kAecLogTrace,
                  "converging_flag %d, proposed_exposure_ratio is %f,prev_exposure_ratio %f, exp_ratio_change %f",
                  static_cast<int>(sv.converging_flag), static_cast<double>(sv.proposed_exposure_ratio),
                  static_cast<double>(sv.prev_exposure_ratio), static_cast<double>(sv.exp_ratio_change));
  AEC_PROCESS_LOG(kAecLogTrace,
                  "hdr_gtm_gamma %f, hdr_exposure_ratio %f,coarse_exp_ratio is %f, current_bright_luma is %f, "
                  "current_dark_luma is %f",
                  static_cast<double>(sv.hdr_gtm_gamma), static_cast<double>(sv.hdr_exposure_ratio),
                  static_cast<double>(sv.coarse_exp_ratio), static_cast<double>(bright), static_cast<double>(dark));
  return 0.0f;
}
