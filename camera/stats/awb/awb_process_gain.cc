// Gain update and colour temperature of the white-balance core.
#include <algorithm>

#include "camera/common/float_to_integer.h"
#include "camera/stats/awb/algorithm/awb_bayer_grid_distance.h"
#include "camera/stats/awb/algorithm/awb_bayer_triangle_adjust_gain.h"
#include "camera/stats/awb/algorithm/awb_bayer_utils.h"
#include "camera/stats/awb/awb_debug.h"
#include "camera/stats/awb/awb_log.h"
#include "camera/stats/awb/awb_process.h"

namespace {

// Anchor colour temperatures of reference points 0 to 6.
constexpr unsigned int kAnchorCct[7] = {6500, 7500, 2850, 4100, 4180, 2300, 5000};

}  // namespace

void awb_process_normalize_by_tuning(const _awb_internal_control* awb, float* r, float* g, float* b) {
  const awb_frame_tuning_type& t = awb->frame_tuning;
  awb_process_normalize_gain(r, g, b, t.gain_max[0], t.gain_min[0], t.gain_max[1], t.gain_min[1],
                             t.gain_max[2], t.gain_min[2]);
}

// Scales by target_min / current_min, then limits the result. current_min is a divisor and must
// not be zero.
void awb_process_cap_gain(float* gain, float max_gain, float target_min, float current_min) {
  *gain = *gain * target_min / current_min;
  if (*gain > max_gain) *gain = max_gain;
}

// The three pairs of limits collapse into one range, so a single factor scales all gains and their
// ratios hold unless one is capped. Gains 0.5, 0.25, 2.0 with a range of 1.0 to 3.0 are multiplied
// by 4 and become 2.0, 1.0 and 8.0, the last cut to 3.0.
void awb_process_normalize_gain(float* r, float* g, float* b, float max_r, float min_r, float max_g,
                                float min_g, float max_b, float min_b) {
  const float upper = std::max({max_r, max_g, max_b});
  const float lower = std::min({min_r, min_g, min_b});
  // Taken before the first call below, because each call overwrites its gain and all three need
  // the same divisor.
  const float smallest = std::min({*r, *g, *b});
  awb_process_cap_gain(r, upper, lower, smallest);
  awb_process_cap_gain(g, upper, lower, smallest);
  awb_process_cap_gain(b, upper, lower, smallest);
}

// Divides by the smallest gain so that it becomes 1, with no upper limit: 0.5, 0.25, 2.0 become 2,
// 1, 8. The smallest gain must not be zero.
void awb_process_ajdust_rgb_gains(float* r, float* g, float* b) {
  const float smallest = std::min({*r, *g, *b});
  *r /= smallest;
  *g /= smallest;
  *b /= smallest;
}

void awb_process_update_wb_gain_values(_awb_internal_control* awb, float r, float g, float b) {
  const awb_frame_tuning_type& t = awb->frame_tuning;
  if (awb->gain_normalize_enable != 0) awb_process_normalize_by_tuning(awb, &r, &g, &b);
  // Gains exactly equal to the last ones end the update here, so the colour temperature, its
  // filter and the final gains all stay as they are.
  if (r == awb->last_wb[0] && g == awb->last_wb[1] && b == awb->last_wb[2]) return;

  float a = 0.0f;
  if (awb->main_flash != 0 || awb->bypass_temporal_filter != 0) {
    // Main flash gains are used unblended but not stored, so blending after the flash resumes from
    // the gains before it.
    if (awb->main_flash == 0) {
      awb->last_wb[0] = r;
      awb->last_wb[1] = g;
      awb->last_wb[2] = b;
    }
  } else {
    // The first 30 frames, counts 0 to 29, ignore both the requested convergence speed and the
    // tuned factor.
    if (awb->frame_cnt < 30) {
      a = awb->fast_start == 1 ? 1.0f : 0.5f;
    } else if (awb->conv_speed.enable == 1) {
      a = awb->conv_speed.conv_speed;
    } else {
      a = awb->core_op_mode == 1 ? t.aggressiveness[1] : t.aggressiveness[0];
    }
    AWB_LOG_DEBUG("AWB: aggressiveness= %f, frame_cnt=%d\n", a, awb->frame_cnt);
    AWB_LOG_DEBUG("AWB: QC-face-awb-enable=%d, conv_speed.enable=%d, conv_speed.conv_speed=%f\n",
                  t.face_awb_enable, awb->conv_speed.enable, awb->conv_speed.conv_speed);
    // Comes after the choice above so that torch light overrides it, even during the first 30
    // frames.
    if (awb->external_flash_mode == 2 || awb->torch_flash_on != 0) a = 0.9f;
    AWB_LOG_DEBUG("awb->external_flash_mode=%d, torch_flash_on=%d, setting aggressiveness=%f",
                  awb->external_flash_mode, awb->torch_flash_on, a);
    // The factor is the weight of the new gain: from 1.0 towards 3.0 with a = 0.25 gives 0.75 +
    // 0.75 = 1.5.
    r = r * a + (1.0f - a) * awb->last_wb[0];
    g = g * a + (1.0f - a) * awb->last_wb[1];
    b = b * a + (1.0f - a) * awb->last_wb[2];
    // Stored before the adjustment below, so the adjustment factors don't build up from frame to
    // frame.
    awb->last_wb[0] = r;
    awb->last_wb[1] = g;
    awb->last_wb[2] = b;
  }
  AWB_LOG_DEBUG("Last Gains after applying aggressiveness: Aggr- %f R- %f G- %f B- %f", a,
                awb->last_wb[0], awb->last_wb[1], awb->last_wb[2]);

  if (awb->bayer.skip_gain_adjust == 0) {
    // Runs even when the low colour-temperature report replaces its result, since the call also
    // feeds the temporal filter.
    awb->color_temp = awb_process_estimate_color_temperature(awb, r, g, b);
    // An extreme low colour-temperature decision reports its own colour temperature.
    if (awb->bayer.low_cct_report != 0) awb->color_temp = kAwbLowCctReportedCct;
    uint32_t mode = t.gain_adjust_mode;
    if ((awb->external_flash_mode == 2 || awb->torch_flash_on == 1) &&
        awb->awb_custom_data_p != nullptr && awb->awb_custom_data_p->torch.torch_gain_adjust == 1) {
      mode = 3;
    }
    if (mode == 3) {
      awb_process_compute_torch_gain_adj(awb, &awb->adjusted_gain_r, &awb->adjusted_gain_b);
    } else {
      // Other modes: the factors of the previous adjustment stay.
      awb_process_gain_adj_by_mode(awb, mode, awb->color_temp, &awb->adjusted_gain_r, &awb->adjusted_gain_b);
    }
    AWB_LOG_DEBUG("Adjusted Gain: R- %f B- %f", awb->adjusted_gain_r, awb->adjusted_gain_b);
    r *= awb->adjusted_gain_r;
    b *= awb->adjusted_gain_b;
  }
  if (awb->gain_normalize_enable != 0) awb_util_scale_gains(&r, &g, &b);
  // Applied whether or not gain_normalize_enable is set, because the adjustment may have moved red
  // and blue out of the limits.
  awb_process_normalize_by_tuning(awb, &r, &g, &b);
  awb->final_gains[0] = r;
  awb->final_gains[1] = g;
  awb->final_gains[2] = b;
  AWB_LOG_DEBUG("Final Gain: rG- %f gG- %f bG- %f, cct=%d", r, g, b, awb->color_temp);
  update_awb_debug_temporal_filter_gains(awb);
  update_awb_debug_gain_adjust(awb, 0);
  update_awb_debug_output_information(awb, 1);
}

bool awb_process_gain_adj_by_mode(_awb_internal_control* awb, uint32_t mode, unsigned int cct, float* r, float* b) {
  switch (mode) {
    case 0:
      awb_process_compute_gain_adj(r, b, awb->bayer.gain_adj_r, awb->bayer.gain_adj_b, cct);
      return true;
    case 1:
      awb_calculate_ext_adjust_gain(awb, r, b, cct);
      return true;
    case 2:
      awb_process_compute_triangle_adjust_gain(awb, r, b);
      return true;
    // The update ignores this result, so an unknown mode reuses the factors already in the
    // instance.
    default:
      return false;
  }
}

unsigned int awb_process_estimate_color_temperature(_awb_internal_control* awb, float r, float g,
                                                    float b) {
  // Returns before the filter is shifted, so an unusable gain neither divides by a value near zero
  // nor enters the average.
  if (r < 0.01f || b < 0.01f) return 0;
  awb_bayer_struct_t& bayer = awb->bayer;
  const awb_frame_tuning_type& t = awb->frame_tuning;
  int rg_idx = 0;
  int bg_idx = 0;
  // The grid works on ratios to green, the inverse of the gains: 2.0, 1.0, 1.6 becomes 0.5 and
  // 0.625.
  awb_bayer_float_to_grid_conversion(awb, g / r, g / b, &rg_idx, &bg_idx);
  int distance = 0;
  int light = 0;
  awb_bayer_grid_sample_distance(awb, &bayer, rg_idx, bg_idx, &distance, &light);
  const float single = bayer.sample_cct;
  float result = single;
  // Single-frame mode neither reads nor feeds the filter.
  if (t.single_frame_mode == 0) {
    // With the torch on, the single value is reported until convergence, while the filter goes on
    // collecting.
    const bool filtered = awb->torch_flash_on == 0 || awb->converged != 0;
    if (t.cct_temp_filter_en != 0) {
      // Moves 29 entries up by one and drops the oldest. The ranges overlap towards the end, so
      // the copy must run backward. Entry 0 is the newest.
      std::copy_backward(bayer.cct_temp_filter, bayer.cct_temp_filter + 29, bayer.cct_temp_filter + 30);
      bayer.cct_temp_filter[0] = single;
      if (filtered) {
        const int n = awb->core_op_mode == 1 ? 10 : 5;
        float sum = 0.0f;
        for (int k = 0; k < n; ++k) sum += bayer.cct_temp_filter[k];
        // Always divides by n, however few frames have arrived, so the filter needs sensible
        // starting values. Four entries of 3000 and a new 6500 give 18500 / 5 = 3700.
        result = sum / static_cast<float>(n);
      }
    }
  }
  AWB_LOG_DEBUG("Bayer AWB CCT: single-frame_cct=%f, tempfiltered cct=%f, cct_temp_filter_en=%d \n",
                single, result, t.cct_temp_filter_en);
  return camera_common::float_to_integer<uint32_t>(result);
}

// Interpolates linearly in 1e6 / T rather than in T. At 7000 K between 6500 and 7500 the values
// are about 142.9, 153.8 and 133.3, so the 6500 point weighs about 0.46. Points i and j must
// differ in temperature, since mi - mj is the divisor; an index outside 0 to 6 or a zero cct
// leaves rg and bg untouched.
void awb_process_interpolate_ratio(awb_bayer_struct_t* bayer, unsigned int cct, float* rg, float* bg,
                                   chromatix_awb_all_light_adapter i, chromatix_awb_all_light_adapter j) {
  if (i < 0 || i >= 7 || j < 0 || j >= 7 || cct == 0) return;
  const float mi = 1.0e6f / static_cast<float>(kAnchorCct[i]);
  const float mj = 1.0e6f / static_cast<float>(kAnchorCct[j]);
  const float m = 1.0e6f / static_cast<float>(cct);
  *rg = ((mi - m) * bayer->ref_rg[j] + (m - mj) * bayer->ref_rg[i]) / (mi - mj);
  *bg = ((mi - m) * bayer->ref_bg[j] + (m - mj) * bayer->ref_bg[i]) / (mi - mj);
}

void awb_process_estimate_gains_by_cct(_awb_internal_control* awb, float* r, float* g, float* b,
                                       unsigned int cct) {
  awb_bayer_struct_t* bayer = &awb->bayer;
  // Bands from the warmest to the coldest: below `upto` either a point or an interpolation.
  struct Band {
    unsigned int upto;  // the band holds T <= upto
    int i;
    int j;  // -1: point i
  };
  // The bands must stay in ascending order, as the first one that holds the temperature wins. 3000
  // interpolates between AWB_A and AWB_F1, while 4200 takes AWB_F2 as it stands.
  static constexpr Band kBands[] = {
      {2300, AWB_H, -1}, {2849, AWB_H, AWB_A}, {2850, AWB_A, -1}, {3799, AWB_A, AWB_F1},
      {4099, AWB_F1, -1}, {4179, AWB_F1, AWB_F2}, {4299, AWB_F2, -1}, {4999, AWB_F2, AWB_D50},
      {5000, AWB_D50, -1}, {6499, AWB_D50, AWB_D65}, {6500, AWB_D65, -1}, {7499, AWB_D65, AWB_D75},
  };
  // The starting values serve every temperature above 7499, which no band holds.
  float rg = bayer->ref_rg[AWB_D75];
  float bg = bayer->ref_bg[AWB_D75];
  for (const Band& band : kBands) {
    if (cct > band.upto) continue;
    if (band.j < 0) {
      rg = bayer->ref_rg[band.i];
      bg = bayer->ref_bg[band.i];
    } else {
      awb_process_interpolate_ratio(bayer, cct, &rg, &bg, band.i, band.j);
    }
    // Without this stop the later bands, whose limits are higher still, would overwrite the
    // result.
    break;
  }
  *r = 1.0f / rg;
  *g = 1.0f;
  *b = 1.0f / bg;
  // Green starts at 1 but need not be the smallest: ratios 1.25 and 0.5 give 0.8, 1, 2 and end as
  // 1, 1.25, 2.5.
  awb_process_ajdust_rgb_gains(r, g, b);
}
