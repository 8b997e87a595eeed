// Histogram target adjustment: the luma target moved so that the brightest pixels do not saturate (and,
// with dark-end control, the darkest are not crushed), limited to a band around the target that a
// detected face narrows, with the brightening the band forces split off as an ADRC gain.

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "camera/stats/aec/core/aec_log.h"
#include "camera/stats/aec/core/algorithm/aec_process.h"

// Turns the Bayer histograms into an offset for the luma target. Band gathers, during a walk over
// the bins, the mean position of a slice of pixels; the main function takes two slices from the
// bright end and, with dark control, one from the dark end, and keeps the largest mean among the
// channels. Those means give a range of bright and dark targets, blended with the ones an earlier
// call stored in hist_ctrl. The input target is pulled into the bright range, limited by ratios
// that zone, ROI and face set, and the result is split between exposure and ADRC gain.
#define AEC_PROCESS_LOG(mask, format, ...) AEC_CORE_LOG("aec_process", (mask), format, ##__VA_ARGS__)

namespace {

// Channel types of the Bayer histograms.
constexpr uint32_t kChannelRed = 1;
constexpr uint32_t kChannelGreenRed = 2;
constexpr uint32_t kChannelBlue = 4;
constexpr uint32_t kChannelGreen = 5;
constexpr uint32_t kChannelLuma = 6;

// An override gain smaller than this in magnitude counts as not set, and the zone tuning is used
// instead.
constexpr float kFloatEpsilon = 1.1920929e-07f;
constexpr double kLog10Step = 0.012837224639952183;  // log10(1.03) as stored in single precision

// One band's accumulation over a histogram walk: state 0 before the band, 1 inside, 2 done.
struct Band {
  // The band's limits a and b are fractions of the channel's pixels, counted from the end where
  // the walk starts: 0.01 to 0.03 is the second and third percent met. Both must be set before the
  // first Add.
  float a = 0.0f;
  float b = 0.0f;
  int state = 0;
  float sum = 0.0f;
  float point = 0.0f;  // position where the walk entered the band

  // One bin at position `p` with `count` pixels, `c` pixels walked so far (this bin included).
  void Add(uint64_t count, uint64_t c, float n, float p) {
    // Bins on a limit count with just the pixels that fall inside. With n 1000 and a band of 0.01
    // to 0.03, a first bin of 20 pixels gives f 0.02 and adds 10 pixels; a next bin of 30 brings c
    // to 50 and adds 30 - (50 - 30) = 10. The sum then covers 20 pixels, the n * (b - a) that Mean
    // divides by.
    const float f = static_cast<float>(c) / n;
    if (state == 0) {
      if (f > a) {
        point = p;
        if (f <= b) {
          sum += (f - a) * n * p;
          state = 1;
        } else {
          // One crowded bin can span the whole band, which then gets its full pixel count at this
          // one position.
          sum += (b - a) * n * p;
          state = 2;
        }
      }
    } else if (state == 1) {
      if (f <= b) {
        sum += static_cast<float>(count) * p;
      } else {
        sum += (static_cast<float>(count) - (static_cast<float>(c) - n * b)) * p;
        state = 2;
      }
    }
  }
  // The band's mean position; a band of no width is the position where the walk entered it.
  float Mean(float n) const { return b - a > 0.0f ? sum / (n * (b - a)) : point; }
};

// Position of bin `i` scaled by the channel's white-balance gain.
float Position(uint32_t i, float gain, uint32_t bins, bool clamp) {
  // The gain moves a bin to where white balance would put it: with gain 2, bin 200 of 256 lands at
  // 400, or at 255 when clamped. Unclamped positions let a channel that goes out of range ask for
  // a stronger pushdown.
  float p = static_cast<float>(i) * gain;
  if (clamp && p > static_cast<float>(bins - 1)) p = static_cast<float>(bins - 1);
  return p;
}

// A NaN fails both comparisons and comes out as 0.
float Clamp01(float v) { return v > 1.0f ? 1.0f : (v > 0.0f ? v : 0.0f); }

// The four parameters the ROI sets replace.
struct RoiParams {
  float max_ratio;
  float min_ratio;
  float dark_low_ref;
  float pushdown_ref;
};

// A weight u of 0 gives x and 1 gives y. It is not clamped here, so callers must keep it within 0
// to 1.
RoiParams Mix(const RoiParams& x, const RoiParams& y, float u) {
  return {x.max_ratio * (1.0f - u) + y.max_ratio * u, x.min_ratio * (1.0f - u) + y.min_ratio * u,
          x.dark_low_ref * (1.0f - u) + y.dark_low_ref * u, x.pushdown_ref * (1.0f - u) + y.pushdown_ref * u};
}

}  // namespace

// Returns the offset from `target`, so 0 means no change, which is also the answer to unusable
// gains or histograms. Those exits come before this function's first write to the stored targets,
// the averages or dark_boost_ratio, so the filter state of the last good frame survives a bad one;
// a new check belongs before those writes too. The luma, lux index, white-balance gains and ROI
// ratio are read as they stand and have to be current beforehand.
float aec_process_calc_hist_target_adjust(_aec_internal_control* aec, float target) {
  aec_algo_hist_target_t& h = aec->hist_ctrl;
  const aec_hist_metering_adapter& t = h.tuning;
  const float* wb = aec->awb_gains;
  // Written as a negated >= so that a NaN gain is rejected as well.
  if (!(wb[0] >= 0.1f) || !(wb[1] >= 0.1f) || !(wb[2] >= 0.1f)) {
    AEC_PROCESS_LOG(kAecLogError, "Wrong white balance gains (%f,%f,%f)", static_cast<double>(wb[0]),
                    static_cast<double>(wb[1]), static_cast<double>(wb[2]));
    return 0.0f;
  }

  // Channels and their position scales.
  const q3a_core_bhist_stats_type& stats = aec->stats.bhist;
  uint32_t kinds[3] = {kChannelLuma, 0, 0};
  float gains[3] = {1.0f, 1.0f, 1.0f};
  uint32_t channels = 1;
  // Three histograms are read in both cases; with four channels the green-red one stands for
  // green. Index 0, 1, 2 is therefore red, green, blue here, which the averages and weights below
  // rely on.
  if (stats.count == 3 || stats.count == 4) {
    kinds[0] = kChannelRed;
    kinds[1] = stats.count == 3 ? kChannelGreen : kChannelGreenRed;
    kinds[2] = kChannelBlue;
    std::copy(wb, wb + 3, gains);
    channels = 3;
  } else if (stats.count != 1) {
    AEC_PROCESS_LOG(kAecLogError, "invalid bhist stats channel number:%d", static_cast<int>(stats.count));
    return 0.0f;
  }
  const uint32_t* hist[3] = {nullptr, nullptr, nullptr};
  for (uint32_t c = 0; c < channels; ++c) hist[c] = aec_process_get_bhist_stats(aec, kinds[c]);
  const uint32_t bins = stats.num_bins;
  if (bins == 0 || hist[0] == nullptr || (channels == 3 && (hist[1] == nullptr || hist[2] == nullptr))) {
    AEC_PROCESS_LOG(kAecLogError, "invalid bhist stats");
    return 0.0f;
  }

  // Zone parameters.
  const aec_hist_zone_blend_t z = aec_process_hist_zone_blend(&t, aec->lux_idx);
  const aec_hist_zone_adapter& zl = t.zones[z.lo];
  const aec_hist_zone_adapter& zh = t.zones[z.hi];
  // These four values are the ones ROI and face may still replace. The pushup and dark high
  // references and the band limits stay at their zone values.
  RoiParams p{z.Of(zl.max_target_ratio, zh.max_target_ratio), z.Of(zl.min_target_ratio, zh.min_target_ratio),
              z.Of(zl.hist_dark_low_ref, zh.hist_dark_low_ref), z.Of(zl.sat_pushdown_ref, zh.sat_pushdown_ref)};
  const float pushup_ref = z.Of(zl.sat_pushup_ref, zh.sat_pushup_ref);
  const float dark_high_ref = z.Of(zl.hist_dark_high_ref, zh.hist_dark_high_ref);
  Band up[3], down[3], dark[3];
  for (uint32_t c = 0; c < channels; ++c) {
    up[c].a = z.Of(zl.sat_pushup_pct[c].start, zh.sat_pushup_pct[c].start);
    up[c].b = z.Of(zl.sat_pushup_pct[c].end, zh.sat_pushup_pct[c].end);
    down[c].a = z.Of(zl.sat_pushdown_pct[c].start, zh.sat_pushdown_pct[c].start);
    down[c].b = z.Of(zl.sat_pushdown_pct[c].end, zh.sat_pushdown_pct[c].end);
    dark[c].a = z.Of(zl.hist_dark_pct[c].start, zh.hist_dark_pct[c].start);
    dark[c].b = z.Of(zl.hist_dark_pct[c].end, zh.hist_dark_pct[c].end);
  }

  // ROI parameter sets by the ROI-to-frame luma ratio.
  if ((t.touch_roi_enable != 0 && aec->touch_mode_active != 0) || (t.face_roi_enable != 0 && aec->fd_status != 0)) {
    const float t1 = z.Of(t.roi_luma_ratio_trigger[0]);
    const float t2 = z.Of(t.roi_luma_ratio_trigger[1]);
    const float t3 = z.Of(t.roi_luma_ratio_trigger[2]);
    const float t4 = z.Of(t.roi_luma_ratio_trigger[3]);
    const RoiParams dark_set{z.Of(t.dark_roi_max_target_ratio), z.Of(t.dark_roi_min_target_ratio),
                             z.Of(t.dark_roi_dark_low_ref), z.Of(t.dark_roi_sat_pushdown_ref)};
    const RoiParams bright_set{z.Of(t.bright_roi_max_target_ratio), z.Of(t.bright_roi_min_target_ratio),
                               z.Of(t.bright_roi_dark_low_ref), z.Of(t.bright_roi_sat_pushdown_ref)};
    // The ratio selects a set: below t1 the dark one, between t2 and t3 the zone's, from t4 the
    // bright one, with linear mixes between. With t1 0.4 and t2 0.8, a ratio of 0.5 gives u 0.25,
    // so three quarters dark set. The strict comparisons also guard the divisions: if t1 equals
    // t2, the mixing branch cannot be reached.
    const float rho = h.roi_vs_frame_luma_ratio;
    AEC_PROCESS_LOG(kAecLogTrace,
                    "roi_vs_frame_luma_ratio (%f), roi_luma_ratio_triggers (%f, %f, %f, %f), dark_roi_params (%f, "
                    "%f, %f, %f), bright_roi_params (%f, %f, %f, %f)",
                    static_cast<double>(rho), static_cast<double>(t1), static_cast<double>(t2),
                    static_cast<double>(t3), static_cast<double>(t4), static_cast<double>(dark_set.pushdown_ref),
                    static_cast<double>(dark_set.dark_low_ref), static_cast<double>(dark_set.max_ratio),
                    static_cast<double>(dark_set.min_ratio), static_cast<double>(bright_set.pushdown_ref),
                    static_cast<double>(bright_set.dark_low_ref), static_cast<double>(bright_set.max_ratio),
                    static_cast<double>(bright_set.min_ratio));
    if (rho < t1) {
      p = dark_set;
    } else if (rho < t2) {
      p = Mix(dark_set, p, (rho - t1) / (t2 - t1));
    } else if (rho < t3) {
      // The normal set.
    } else if (rho < t4) {
      p = Mix(p, bright_set, (rho - t3) / (t4 - t3));
    } else {
      p = bright_set;
    }
  }

  // Totals and averages; nothing is stored before every channel is known to hold pixels.
  uint64_t totals[3] = {0, 0, 0};
  float averages[3] = {0.0f, 0.0f, 0.0f};
  for (uint32_t c = 0; c < channels; ++c) {
    uint64_t weighted = 0;
    for (uint32_t i = 0; i < bins; ++i) {
      totals[c] += hist[c][i];
      // The product is widened to 64 bits first, since bin index times pixel count can exceed 32
      // bits.
      weighted += static_cast<uint64_t>(i) * hist[c][i];
    }
    if (totals[c] == 0) {
      AEC_PROCESS_LOG(kAecLogError, "Empty histogram encountered!");
      return 0.0f;
    }
    // The mean bin is an integer division, so its fraction is dropped before the scaling: a mean
    // of 130.7 gives 130 / 16 = 8.125.
    averages[c] = static_cast<float>(weighted / totals[c]) / 16.0f;
  }

  // Bright bands from the bright end, the dark band from the dark end.
  const bool clamp = t.bin_clamp_enable == 1;
  const bool dark_control = t.dark_end_control_enable != 0;
  AEC_PROCESS_LOG(kAecLogTrace, "darkboost dark_end_control_enable=%d", static_cast<int>(t.dark_end_control_enable));
  // Positions are not negative, so -1 gives way to the first channel's mean.
  float up_max = -1.0f;
  float down_max = -1.0f;
  float dark_max = -1.0f;
  float up_mean[3], down_mean[3], dark_mean[3];
  for (uint32_t c = 0; c < channels; ++c) {
    const float n = static_cast<float>(totals[c]);
    uint64_t count = 0;
    // The k-- > 0 form lets the unsigned index reach bin 0 and stop without wrapping.
    for (uint32_t k = bins; k-- > 0;) {
      count += hist[c][k];
      const float pos = Position(k, gains[c], bins, clamp);
      up[c].Add(hist[c][k], count, n, pos);
      down[c].Add(hist[c][k], count, n, pos);
      // Both bright bands share the walk, so it may end only once both are complete; Add ignores
      // bins after its own band is done.
      if (up[c].state == 2 && down[c].state == 2) break;
    }
    up_mean[c] = up[c].Mean(n);
    down_mean[c] = down[c].Mean(n);
    up_max = std::max(up_max, up_mean[c]);
    down_max = std::max(down_max, down_mean[c]);
    if (dark_control) {
      AEC_PROCESS_LOG(kAecLogTrace, "darkboost hist_dark_pct_start=%f, hist_dark_pct_end=%f",
                      static_cast<double>(dark[c].a), static_cast<double>(dark[c].b));
      count = 0;
      // Counting restarts from bin 0, so the dark band's fractions are measured from the darkest
      // pixel upwards.
      for (uint32_t k = 0; k < bins && dark[c].state != 2; ++k) {
        count += hist[c][k];
        dark[c].Add(hist[c][k], count, n, Position(k, gains[c], bins, clamp));
      }
      dark_mean[c] = dark[c].Mean(n);
      dark_max = std::max(dark_max, dark_mean[c]);
      AEC_PROCESS_LOG(kAecLogTrace, "darkboost dark_mean[%d]=%f", static_cast<int>(c),
                      static_cast<double>(dark_mean[c]));
    }
  }

  // Histogram statistics. A luma-only histogram has no colour: its ratios are neutral and its luma is the
  // channel average counted for all three weights; a green average of 0 leaves the ratios neutral too.
  const aec_luma_weight_t& w = aec->luma_weights;
  if (channels == 1) {
    aec->hist_rg = 1.0f;
    aec->hist_bg = 1.0f;
    aec->hist_avg_luma = averages[0] * (w.r + w.g + w.b);
  } else {
    aec->hist_rg = averages[1] > 0.0f ? averages[0] / averages[1] : 1.0f;
    aec->hist_bg = averages[1] > 0.0f ? averages[2] / averages[1] : 1.0f;
    aec->hist_avg_luma = averages[0] * w.r + averages[1] * w.g + averages[2] * w.b;
  }
  AEC_PROCESS_LOG(kAecLogTrace, "channel_avg[r]=%f, channel_avg[g]=%f, channel_avg[b]=%f, hist_avg_luma=%f",
                  static_cast<double>(averages[0]), static_cast<double>(averages[1]),
                  static_cast<double>(averages[2]), static_cast<double>(aec->hist_avg_luma));

  AEC_PROCESS_LOG(kAecLogTrace, "darkboost dark_mean=final_dark_pos=%f", static_cast<double>(dark_max));
  // The positions are scaled by msb_gain in HDR mode. This touches just the maxima used for the
  // targets; the per-channel means stored further down stay unscaled.
  if (aec->sensor_hdr_enable != 0) {
    up_max *= aec->msb_gain;
    down_max *= aec->msb_gain;
    dark_max *= aec->msb_gain;
  }
  // The maxima are divisors below, so an all-black histogram must not leave 0 here. A NaN also
  // becomes 0.5.
  const auto floor_half = [](float v) { return v > 0.5f ? v : 0.5f; };
  up_max = floor_half(up_max);
  down_max = floor_half(down_max);
  dark_max = floor_half(dark_max);

  // Bright and dark targets.
  const float norm = static_cast<float>(bins) / 256.0f;
  const float luma = aec->cur_luma;
  // Scales the current luma by how far the band's mean is from its reference, with norm bringing
  // bins to a 256-step scale. With 1024 bins (norm 4), a mean of 400 is 100 on that scale; a
  // reference of 200 and a luma of 50 give 200 / 400 * 50 * 4 = 100, twice the luma.
  const float pushup_target = pushup_ref / up_max * luma * norm;
  const float pushdown_target = p.pushdown_ref / down_max * luma * norm;
  // Without dark control these limits leave the result alone: a low target of 0 cannot trigger the
  // dark boost.
  float dark_low = 0.0f;
  float dark_high = 255.0f;
  if (dark_control) {
    dark_low = p.dark_low_ref / dark_max * luma * norm;
    dark_high = dark_high_ref / dark_max * luma * norm;
  }
  AEC_PROCESS_LOG(kAecLogTrace,
                  "darkboost dark_low_target=%f, hist_dark_low_ref=%f, cur_luma=%f, norm_factor=%f, "
                  "tuning->target_filter_factor=%f",
                  static_cast<double>(dark_low), static_cast<double>(p.dark_low_ref), static_cast<double>(luma),
                  static_cast<double>(norm), static_cast<double>(t.target_filter_factor));
  // Min and max keep the range ordered whichever of the two bright targets comes out larger.
  float bright_low = std::min(pushup_target, pushdown_target);
  float bright_high = std::max(pushup_target, pushdown_target);
  AEC_PROCESS_LOG(kAecLogTrace, "darkboost tf no dark_low_target=%f", static_cast<double>(dark_low));

  // Temporal filter against the stored targets.
  const float phi = t.target_filter_factor;
  // All four stored targets must be positive before any is blended, so a single stored 0 makes the
  // new values count in full. The dark low target is stored as 0 by an unblended call without dark
  // control.
  if (phi > 0.0f && h.bright_target_low > 0.0f && h.bright_target_high > 0.0f && h.dark_low_target > 0.0f &&
      h.dark_high_target > 0.0f) {
    bright_low = phi * h.bright_target_low + (1.0f - phi) * bright_low;
    bright_high = phi * h.bright_target_high + (1.0f - phi) * bright_high;
    dark_high = phi * h.dark_high_target + (1.0f - phi) * dark_high;
    // The dark low target keeps a fixed 0.9 of its history whatever phi is. With phi 0.5, a stored
    // 100 and a new 50, the other targets move to 75 and this one to 95.
    dark_low = 0.9f * h.dark_low_target + (1.0f - 0.9f) * dark_low;
    AEC_PROCESS_LOG(kAecLogTrace, "darkboost tf dark_low_target=%f", static_cast<double>(dark_low));
  }
  // Stored after blending but before the cap at 255 below, so the next call filters against
  // uncapped values.
  h.bright_target_low = bright_low;
  h.bright_target_high = bright_high;
  h.dark_low_target = dark_low;
  h.dark_high_target = dark_high;
  // Means are stored on the 256-step scale. Entries of channels not present, and the dark means
  // without dark control, keep their earlier values.
  for (uint32_t c = 0; c < channels; ++c) {
    h.sat_pushup_mean[c] = up_mean[c] / norm;
    h.sat_pushdown_mean[c] = down_mean[c] / norm;
    if (dark_control) h.dark_mean[c] = dark_mean[c] / norm;
  }

  // The histogram target: the input target pulled into the bright range.
  float lo = bright_low;
  float hi = bright_high;
  // Caps what the histogram may ask for at 255. A range of 60 to 300 becomes 60 to 255, so a
  // target of 50 rises to 60. If both ends reach 255, as with 300 to 400, the range becomes 255 to
  // 300 and a target of 50 goes to 255.
  if (bright_high >= 255.0f) {
    if (bright_low < 255.0f) {
      hi = 255.0f;
    } else {
      lo = 255.0f;
      hi = bright_low;
    }
  }
  const float hist_target = lo > target ? lo : (hi < target ? hi : target);

  // Face allowance: a detected face narrows the band around the input target (a backlit face less so).
  if (aec->fd_ctrl.tuning.enable == 1 && aec->fd_roi.roi_count != 0 && aec->fd_status != 0 &&
      aec->flash.est_valid != 1) {
    const aec_algo_fd_ctrl_t& fd = aec->fd_ctrl;
    float m = 0.0f;
    if (t.backlit_face_enable != 0 && fd.face_luma != 0.0f) {
      // A face darker than the frame gives a ratio above 1, the backlit case. With limits 1 and 3,
      // a ratio of 2 gives u 0.5, and offsets of 0.2 and 0.6 then give m 0.4. A face luma of 0
      // skips this and leaves m at 0.
      const float ratio = aec->avg_luma / fd.face_luma;
      const float span = t.backlit_ratio_high - t.backlit_ratio_low;
      // With equal limits there is no ramp to divide by, so the ratio switches in one step.
      const float u = span != 0.0f ? Clamp01((ratio - t.backlit_ratio_low) / span)
                                   : (ratio >= t.backlit_ratio_high ? 1.0f : 0.0f);
      m = u * t.backlit_face_offset_high + (1.0f - u) * t.backlit_face_offset_low;
      AEC_PROCESS_LOG(kAecLogTrace, "Backlit adjust: ROI_luma_ratio %f, max_face_offset %f ",
                      static_cast<double>(ratio), static_cast<double>(m));
    }
    if (fd.size_ratio_high != 0.0f) {
      const float s = fd.fd_size_ratio;
      float allow;
      if (s >= fd.size_ratio_high) {
        allow = m;
      } else if (s < fd.size_ratio_low) {
        allow = 1.0f;
      } else {
        // Here low <= s < high, so the span is positive.
        allow = (s - fd.size_ratio_low) / (fd.size_ratio_high - fd.size_ratio_low) * (m - 1.0f) + 1.0f;
      }
      if (1.0f - m > 0.0f) {
        const float v = (allow - m) / (1.0f - m);
        allow = v * v + m;
      }
      AEC_PROCESS_LOG(kAecLogTrace, "Face Offset Allow: max_target %f, min_target %f, allow %f , face_sz %f ",
                      static_cast<double>(p.max_ratio), static_cast<double>(p.min_ratio),
                      static_cast<double>(allow), static_cast<double>(s));
      // Scales each ratio's distance from 1: an allowance of 0.5 turns a band of 0.8 to 1.5 into
      // 0.9 to 1.25, and 0 pins the result to the input target.
      p.max_ratio = allow * (p.max_ratio - 1.0f) + 1.0f;
      p.min_ratio = allow * (p.min_ratio - 1.0f) + 1.0f;
    }
  }

  // The final target, limited around the input target.
  float final_target = hist_target;
  // With a target of 50 and ratios 0.8 and 1.5 the result stays within 40 to 75, so a histogram
  // target of 30 is lifted to 40. That lift is what the ADRC split below takes over.
  if (final_target > p.max_ratio * target) {
    final_target = p.max_ratio * target;
  } else if (final_target < p.min_ratio * target) {
    final_target = p.min_ratio * target;
  }
  AEC_PROCESS_LOG(kAecLogTrace,
                  "dark_mean (%f, %f, %f), sat_pushup_mean (%f, %f, %f), sat_pushdown_mean (%f, %f, %f), "
                  "target_cap (%f, %f)",
                  static_cast<double>(h.dark_mean[0]), static_cast<double>(h.dark_mean[1]),
                  static_cast<double>(h.dark_mean[2]), static_cast<double>(h.sat_pushup_mean[0]),
                  static_cast<double>(h.sat_pushup_mean[1]), static_cast<double>(h.sat_pushup_mean[2]),
                  static_cast<double>(h.sat_pushdown_mean[0]), static_cast<double>(h.sat_pushdown_mean[1]),
                  static_cast<double>(h.sat_pushdown_mean[2]), static_cast<double>(p.max_ratio),
                  static_cast<double>(p.min_ratio));
  AEC_PROCESS_LOG(kAecLogTrace,
                  " darkboost dark_refs (%f, %f), sat_refs(%f, %f), bright_targets (%f, %f), dark_targets (%f, "
                  "%f), final_target (before ADRC) %f",
                  static_cast<double>(p.dark_low_ref), static_cast<double>(dark_high_ref),
                  static_cast<double>(pushup_ref), static_cast<double>(p.pushdown_ref),
                  static_cast<double>(bright_low), static_cast<double>(bright_high), static_cast<double>(dark_low),
                  static_cast<double>(dark_high), static_cast<double>(final_target));

  // The ADRC split and the dark boost.
  const float final_before_adrc = final_target;
  float boost = 1.0f;
  if (aec_process_is_adrc_enabled(aec) != 0) {
    float max_gain = aec->max_drc_gain_override;
    if (std::fabs(max_gain) < kFloatEpsilon) max_gain = z.Of(zl.max_drc_gain, zh.max_drc_gain);
    max_gain = max_gain >= 1.0f ? std::min(max_gain, 16.0f) : 1.0f;  // also a NaN from the tuning
    // ADRC takes over just the brightening that the band added to the histogram target. With a
    // histogram target of 30 and a limited target of 40 the gain is 1.333 and exposure goes back
    // to 30. If max_gain is 1.2, exposure keeps the rest: 40 / 1.2 = 33.3.
    if (final_target <= hist_target) {
      h.adrc_target_gain = 1.0f;
    } else {
      h.adrc_target_gain = std::min(max_gain, final_target / hist_target);
      final_target /= h.adrc_target_gain;
    }
    // The gain as a number of 3 percent steps: a gain of 1 gives 0, and 1.333 gives about 9.7.
    h.adrc_target_index =
        static_cast<float>(std::log10(static_cast<double>(h.adrc_target_gain)) / kLog10Step);
    if (t.adrc_antibanding_cap_enable != 0) final_target *= aec_process_cap_adrc_based_on_antibanding(aec);
    const float max_boost = t.max_dark_boost_ratio_enable == 1 ? t.max_dark_boost_ratio : 1.5f;
    aec->max_dark_boost_ratio = max_boost;
    if (dark_low > final_before_adrc) {
      // The last limit keeps ADRC gain times dark boost within max_gain. With a dark low target of
      // 60 over 40 the boost wanted is 1.5, but a max_gain of 1.6 and an ADRC gain of 1.333 leave
      // 1.2.
      boost = std::min(std::min(max_boost, dark_low / final_before_adrc), max_gain / h.adrc_target_gain);
    }
    AEC_PROCESS_LOG(kAecLogTrace,
                    "darkboost max_drc_gain %f, adrc_target_gain %f, final_target (with ADRC) %f, dark_low_target "
                    "%f, dark_boost_ratio %f, final_target_b4adrc %f, max_dark_boost_ratio %f",
                    static_cast<double>(max_gain), static_cast<double>(h.adrc_target_gain),
                    static_cast<double>(final_target), static_cast<double>(dark_low), static_cast<double>(boost),
                    static_cast<double>(final_before_adrc), static_cast<double>(max_boost));
  } else {
    // With ADRC off the stored gain is 0, not the neutral 1, so a reader must not multiply or
    // divide by it unchecked.
    h.adrc_target_gain = 0.0f;
    h.adrc_target_index = 0.0f;
  }
  // A user lock freezes the boost in use, while the stored targets and means above are still
  // updated.
  if (aec->lock.user == 0) aec->dark_boost_ratio = boost;
  // For a target of 50 with exposure brought down to 30 this is -20.
  return final_target - target;
}
