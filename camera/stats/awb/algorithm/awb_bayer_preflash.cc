/*
 * Works out the colour ratios (rg, bg) for LED frames: a start point for the decision and a
 * measured pre-flash point. Each measurement first rasterises a tuned segment into led_line, then
 * averages the regions whose grid cell lies near it, and trusts that mean more the more regions
 * passed. The start points come from the LED estimation state, the frame's decision and the LED
 * ratios. Everything is kept in the shared control structure, so the line must be drawn before a
 * search reads it.
 */
#include "camera/stats/awb/algorithm/awb_bayer_preflash.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "camera/common/float_to_integer.h"
#include "camera/stats/awb/algorithm/awb_bayer_utils.h"
#include "camera/stats/awb/awb_log.h"
#include "camera/stats/awb/awb_process.h"
#include "camera/stats/awb/awb_stats_grid.h"

namespace {

// Start value of the minimum searches and so also their cap: a larger squared distance is reported
// as 99999.
constexpr int64_t kNoDistance = 99999;

// Exact comparison: a ratio or gain of precisely 1 or 0 is taken as not set, while 1.001 counts as
// a real value.
bool one_or_zero(float v) { return v == 1.0f || v == 0.0f; }

void set_point(float* p, float rg, float bg) {
  p[0] = rg;
  p[1] = bg;
}

// The smallest squared cell distance of (rg, bg) to the inner points of the line (the two end
// points are not used); kNoDistance when there is none.
int64_t distance_to_line(const _awb_internal_control* awb, int rg, int bg) {
  int64_t best = kNoDistance;
  // A line of one or two points has no inner point, so the loop does not run and the start value
  // is returned.
  for (int k = 1; k < awb->led_line_len - 1; ++k) {
    const int64_t dr = static_cast<int64_t>(rg) - awb->led_line[k][0];
    const int64_t db = static_cast<int64_t>(bg) - awb->led_line[k][1];
    best = std::min(best, dr * dr + db * db);
  }
  return best;
}

// Widened before the multiplication so that a large tuning value does not overflow 32 bits. The
// sign is lost: -5 and 5 give the same limit.
int64_t squared(int32_t v) { return static_cast<int64_t>(v) * v; }

int screened_region_count(const _awb_internal_control* awb) {
  // Negative grid sizes count as 0, and the product is formed in 64 bits before it is cut to the
  // capacity of the region maps.
  const int64_t n = static_cast<int64_t>(std::max(0, awb->region_stats.num_h_regions)) *
                    std::max(0, awb->region_stats.num_v_regions);
  return static_cast<int>(std::min<int64_t>(n, kAwbMaxRegions));
}

// rg of the point mapped from the LED line onto the target segment (the target start when the
// line has no extent along that axis).
float map_to_target(float v, float line_start, float line_end, float target_start, float target_end) {
  const float extent = line_end - line_start;
  if (extent == 0.0f) return target_start;
  return target_start + (v - line_start) / extent * (target_end - target_start);
}

// The legacy measurement: every region of the frame's grid re-measured; a region counts when its
// share of uncounted pixels, its ratios and its distance to the line pass.
void gather_from_grid(_awb_internal_control* awb, const awb_preflash_tuning& t, float* sum_rg,
                      float* sum_bg, int* count) {
  const StatsBayerGrid* grid = awb->current_stats;
  if (grid == nullptr) return;  // no channel data: no regions
  const awb_stats_grid_info info = awb_stats_grid_read_info(grid);
  const int64_t all = static_cast<int64_t>(info.h_regions) * info.v_regions;
  // The lowest of the grid's extent, its reported total and the map capacity, so that i stays
  // valid for all three.
  const int regions = static_cast<int>(std::min<int64_t>({all, static_cast<int64_t>(info.total_regions),
                                                          static_cast<int64_t>(kAwbMaxRegions)}));
  // Bits above 8: a depth of 10 gives a shift of 2, a depth of 8 or less gives 0.
  const unsigned shift = info.bit_depth > 8 ? info.bit_depth - 8u : 0u;
  const int64_t pixels = static_cast<int64_t>(info.region_width) * info.region_height;
  // Minimum channel averages between the bright set (at or below the band) and the dark set.
  float min_avg[3];
  const double lux = awb->lux_idx;
  const double lo = static_cast<double>(t.preflash_rgb_min_lux_lo);
  const double hi = static_cast<double>(t.preflash_rgb_min_lux_hi);
  for (int c = 0; c < 3; ++c) {
    const double bright = t.preflash_rgb_min[0][c];
    const double dark = t.preflash_rgb_min[1][c];
    double v = bright;
    // Testing hi first means the blend is reached only with lo < lux < hi, so its divisor is
    // positive even when the tuning has hi <= lo. Example: lo 100, hi 300 and lux 150 give w =
    // 0.25, three quarters of row 0 and one quarter of row 1.
    if (lux >= hi) {
      v = dark;
    } else if (lux > lo) {  // lo < lux < hi
      const double w = (lux - lo) / (hi - lo);
      v = (1.0 - w) * bright + w * dark;
    }
    min_avg[c] = static_cast<float>(v);
  }
  awb_region_stats& maps = awb->region_stats;
  // This form squares the tuned distance before comparing it with squared cell distances, unlike
  // awb_bayer_search_led_line.
  const int64_t dist2 = squared(t.preflash_dist_max);
  for (int i = 0; i < regions; ++i) {
    awb_region_channels ch{};
    // A region that cannot be read is skipped and its map entries keep their values.
    if (!awb_stats_grid_read_region(grid, static_cast<uint32_t>(i), 0, &ch)) continue;
    float r = awb_stats_channel_average(ch.sum[0], ch.count[0], shift);
    // Channels 2 and 3 are pooled into one green average; the sums are widened first so that
    // adding them cannot wrap.
    float g = awb_stats_channel_average(static_cast<uint64_t>(ch.sum[2]) + ch.sum[3],
                                        static_cast<uint32_t>(ch.count[2]) + ch.count[3], shift);
    float b = awb_stats_channel_average(ch.sum[1], ch.count[1], shift);
    // A gain below 1 is not applied, so the averages are never reduced here.
    if (awb->stats_gain >= 1.0f) {
      r *= awb->stats_gain;
      g *= awb->stats_gain;
      b *= awb->stats_gain;
    }
    // Weights of 3, 6 and 1 tenths for red, green and blue; the added 5 is one half after the
    // division by 10.
    maps.region_y[i] = camera_common::float_to_integer<int32_t>((3.0f * r + 6.0f * g + b + 5.0f) / 10.0f);
    // The percentage is renewed only for a region above all three minimums. Otherwise the value
    // already in the map stands and is the one tested below. The pixel check also keeps the
    // division from a zero divisor.
    if (r > min_avg[0] && g > min_avg[1] && b > min_avg[2] && pixels > 0) {
      const int64_t counted =
          static_cast<int64_t>(ch.count[0]) + ch.count[1] + ch.count[2] + ch.count[3];
      // Example: 1000 pixels with 900 counted over the four channels give 10 percent.
      maps.region_excluded_pct[i] =
          static_cast<float>(static_cast<double>(pixels - counted) * 100.0 / static_cast<double>(pixels));
    }
    // The ratios are taken from the region maps, not from the averages above, which serve only the
    // luma and the percentage.
    const float rg = maps.region_rg[i];
    const float bg = maps.region_bg[i];
    // Written as negated comparisons so that a NaN percentage or ratio is rejected too.
    if (!(maps.region_excluded_pct[i] <= static_cast<float>(t.preflash_sat_max)) || !(rg > 0.0f) ||
        !(bg > 0.0f)) {
      continue;
    }
    int rg_idx, bg_idx;
    awb_bayer_float_to_grid_conversion(awb, rg, bg, &rg_idx, &bg_idx);
    if (distance_to_line(awb, rg_idx, bg_idx) < dist2) {
      *sum_rg += rg;
      *sum_bg += bg;
      ++*count;
    }
  }
}

awb_rg_bg_point scaled(const awb_rg_bg_point& p, const awb_rg_bg_point& ratio) {
  return {p.rg * ratio.rg, p.bg * ratio.bg};
}

}  // namespace

awb_preflash_tuning awb_bayer_preflash_tuning(const _awb_internal_control* awb) {
  // Read by byte offset from the start of the flash tuning, so kAwbPreflashTuningByte and the
  // layout of awb_preflash_tuning must change together.
  return awb_record_at<awb_preflash_tuning>(reinterpret_cast<const uint8_t*>(&awb->tuning.flash) +
                                            kAwbPreflashTuningByte);
}

int awb_bayer_check_stat_for_preflash_heuristic(_awb_internal_control* awb, int rg_idx, int bg_idx) {
  awb_bayer_struct_t& bayer = awb->bayer;
  // Limited to the array size, so a too large or negative region count cannot index past the
  // boxes.
  const int regions = std::max(0, std::min(bayer.preflash_region_count, kAwbPreflashRegionMax));
  for (int k = 0; k < regions; ++k) {
    for (const awb_grid_box_type& box : bayer.preflash_region_box[k]) {
      if (box.rg_lo < rg_idx && rg_idx < box.rg_hi && box.bg_lo < bg_idx && bg_idx < box.bg_hi) {
        ++bayer.preflash_region_hits[k];
        // One hit per zone is enough: a cell inside two overlapping boxes of a zone counts once
        // there, yet it may still count in other zones.
        break;
      }
    }
  }
  return 0;
}

void awb_bayer_preflash_initial_position(_awb_internal_control* awb) {
  if (!one_or_zero(awb->led_ref_rg) && !one_or_zero(awb->led_ref_bg)) {
    set_point(awb->preflash_start_point, awb->led_ref_rg, awb->led_ref_bg);
  } else if (!one_or_zero(awb->last_wb[0]) && !one_or_zero(awb->last_wb[2])) {
    // last_wb holds gains, so the ratios are green over red and green over blue: gains 2, 1, 1.6
    // give (0.5, 0.625). The test before it rules out a zero divisor.
    set_point(awb->preflash_start_point, awb->last_wb[1] / awb->last_wb[0], awb->last_wb[1] / awb->last_wb[2]);
  } else {
    set_point(awb->preflash_start_point, 1.0f, 1.0f);
  }
}

void awb_bayer_set_led_gains_for_pre_flash(_awb_internal_control* awb) {
  const awb_preflash_tuning t = awb_bayer_preflash_tuning(awb);
  const awb_bayer_struct_t& bayer = awb->bayer;
  const bool extended = awb->extended_tuning_enable != 0;
  // Taken in 64 bits so that the difference of two extreme values does not overflow.
  const int64_t luma_gap = std::llabs(static_cast<int64_t>(bayer.aec_target_luma) - bayer.aec_luma);
  // Near the top of the exposure range a luma gap no longer counts as unsettled, because the
  // exposure has hardly any room left. With a maximum index of 400, index 398 still takes the
  // default and 399 goes on.
  if (luma_gap > t.preflash_luma_tolerance &&
      static_cast<int64_t>(awb->exp_index) < static_cast<int64_t>(awb->max_exp_index) - 1) {
    // The exposure has not settled: the tuned default LED point.
    if (extended) {
      set_point(awb->preflash_start_point, t.led_default_point.rg, t.led_default_point.bg);
    } else {
      awb->led_ref_rg = t.led_default_point.rg;
      awb->led_ref_bg = t.led_default_point.bg;
      awb->flash_cct = t.led_default_cct;
    }
    return;
  }
  // A zero ratio means there is no usable decision; the start point of an earlier call stays.
  if (bayer.decision_rg == 0.0f || bayer.decision_bg == 0.0f) return;
  if (awb->aec.led_estimation_state != 1) {
    const float rg = awb->frame_tuning.led_rg;
    const float bg = awb->frame_tuning.led_bg;
    set_point(awb->preflash_start_point, rg, bg);
    if (extended && rg > 0.0f && bg > 0.0f) {
      // Ratios become gains with green at 1, so rg = 0.5 is a red gain of 2. The check above keeps
      // both divisors positive.
      awb->flash_cct = awb_process_estimate_color_temperature(awb, 1.0f / rg, 1.0f, 1.0f / bg);
    }
  } else if (bayer.frame_result.valid != 0) {
    // In state 1 the decision becomes the start point only when the frame result is valid;
    // otherwise the earlier point stays.
    set_point(awb->preflash_start_point, bayer.decision_rg, bayer.decision_bg);
  }
}

void awb_bayer_set_led_gains_for_pre_flash_enhance(_awb_internal_control* awb) {
  const awb_preflash_tuning t = awb_bayer_preflash_tuning(awb);
  const awb_bayer_struct_t& bayer = awb->bayer;
  if (awb->aec.led_estimation_state == 0) {
    // The LED point must be stored before the call below, which looks at it first and falls back
    // to last_wb when either ratio is 1 or 0.
    awb->led_ref_rg = bayer.decision_rg;
    awb->led_ref_bg = bayer.decision_bg;
    awb->flash_cct = awb->color_temp;
    awb_bayer_preflash_initial_position(awb);
    if (t.preflash_zone_enable != 0) {
      const int zones = std::max(0, std::min(t.preflash_zone_count, kAwbPreflashRegionMax));
      // Keeps the zone hits of state 0, since preflash_region_hits is counted anew as cells come
      // in.
      for (int z = 0; z < zones; ++z) awb->preflash_zone_count_prev[z] = bayer.preflash_region_hits[z];
    }
  } else if (awb->aec.led_estimation_state == 1 && bayer.current_exp_index > t.preflash_enhance_exp_index) {
    set_point(awb->preflash_start_point, bayer.decision_rg, bayer.decision_bg);
    // An unset decision is replaced at once by the fallback chain, which starts with the LED point
    // stored in state 0.
    if (one_or_zero(bayer.decision_rg) || one_or_zero(bayer.decision_bg)) {
      awb_bayer_preflash_initial_position(awb);
    }
  }
}

void awb_bayer_draw_led_line(_awb_internal_control* awb, float rg1, float bg1, float rg2, float bg2) {
  int x1, y1, x2, y2;
  awb_bayer_float_to_grid_conversion(awb, rg1, bg1, &x1, &y1);
  awb_bayer_float_to_grid_conversion(awb, rg2, bg2, &x2, &y2);
  // The cells lie in 0..240, so the line has at most 241 points.
  const bool along_rg = std::abs(x1 - x2) >= std::abs(y1 - y2);
  const int from = along_rg ? x1 : y1;
  const int to = along_rg ? x2 : y2;
  const int other = along_rg ? y1 : x1;
  const int d_main = along_rg ? x1 - x2 : y1 - y2;
  const int d_other = along_rg ? y1 - y2 : x1 - x2;
  // The slope is at most 1 in size because the walk follows the longer axis, so neighbouring
  // points never lie more than a cell apart. Both ends in one cell give slope 0 and a single
  // point.
  const float m = d_main == 0 ? 0.0f : static_cast<float>(d_other) / static_cast<float>(d_main);
  const int step = to >= from ? 1 : -1;
  int k = 0;
  for (int v = from;; v += step) {
    // The added 0.5 rounds to the nearest cell. From (10, 20) to (14, 22) the slope is 0.5 and bg
    // runs 20, 21, 21, 22, 22.
    const int o = static_cast<int>(m * static_cast<float>(v - from) + static_cast<float>(other) + 0.5f);
    awb->led_line[k][along_rg ? 0 : 1] = v;
    awb->led_line[k][along_rg ? 1 : 0] = o;
    ++k;
    if (v == to) break;
  }
  // Point 0 is the cell of the first end given, so indices into the line, such as led_line_pos,
  // count from there.
  awb->led_line_len = k;
}

void awb_bayer_search_led_line(_awb_internal_control* awb, float* sum_rg, float* sum_bg, int* count) {
  const awb_preflash_tuning t = awb_bayer_preflash_tuning(awb);
  // With neither method enabled both limits stay 0, and no squared distance is below 0, so nothing
  // is gathered. The pre-flash method wins when both are enabled.
  int32_t sat_max = 0;
  int32_t dist_max = 0;
  if (awb->frame_tuning.preflash_handling_enable != 0) {
    sat_max = t.preflash_sat_max;
    dist_max = t.preflash_dist_max;
  } else if (awb->frame_tuning.preflash_enhance_enable != 0) {
    sat_max = t.enhance_sat_max;
    dist_max = t.enhance_dist_max;
  }
  const awb_region_stats& maps = awb->region_stats;
  const int regions = screened_region_count(awb);
  for (int i = 0; i < regions; ++i) {
    const float rg = maps.region_rg[i];
    const float bg = maps.region_bg[i];
    // The negated form also drops NaN entries.
    if (!(maps.region_excluded_pct[i] <= static_cast<float>(sat_max)) || !(rg > 0.0f) || !(bg > 0.0f)) continue;
    int rg_idx, bg_idx;
    awb_bayer_float_to_grid_conversion(awb, rg, bg, &rg_idx, &bg_idx);
    // The distance threshold is compared as given, not squared.
    if (distance_to_line(awb, rg_idx, bg_idx) < dist_max) {
      *sum_rg += rg;
      *sum_bg += bg;
      // Sums and count are only added to; the caller must set them to zero first.
      ++*count;
    }
  }
}

void awb_bayer_handle_preflash(_awb_internal_control* awb, const q3a_core_bg_stats_type*) {
  AWB_LOG_DEBUG("AWB: awb_process_preflash_settings start !");
  const awb_preflash_tuning t = awb_bayer_preflash_tuning(awb);
  const bool extended = awb->extended_tuning_enable != 0;
  // The extended form fits the points to this unit: the lines by the line calibration ratio, the
  // golden LED, the target segment and the LED's ratios by the LED one; the other form uses them
  // as stored.
  const awb_rg_bg_point line_ratio = extended ? awb->cal_line_ratio : awb_rg_bg_point{1.0f, 1.0f};
  const awb_rg_bg_point led_ratio = extended ? awb->cal_led_ratio : awb_rg_bg_point{1.0f, 1.0f};
  const awb_rg_bg_point golden = scaled(t.led_golden_point, led_ratio);
  const awb_rg_bg_point line_start = scaled(t.led_line_start, line_ratio);
  const awb_rg_bg_point line_end = scaled(t.led_line_end, line_ratio);
  const awb_rg_bg_point target_start = scaled(t.led_target_start, led_ratio);
  const awb_rg_bg_point target_end = scaled(t.led_target_end, led_ratio);
  const float led_rg = awb->frame_tuning.led_rg * led_ratio.rg;
  const float led_bg = awb->frame_tuning.led_bg * led_ratio.bg;
  // LED reference point: corrected when both ratios to the golden LED lie outside their ranges.
  const float r = golden.rg != 0.0f ? led_rg / golden.rg : 1.0f;
  const float b = golden.bg != 0.0f ? led_bg / golden.bg : 1.0f;
  const bool r_out = r < static_cast<float>(t.led_rg_range_lo) || r > static_cast<float>(t.led_rg_range_hi);
  const bool b_out = b < static_cast<float>(t.led_bg_range_lo) || b > static_cast<float>(t.led_bg_range_hi);
  // One ratio outside its range is not enough: with both ranges 0.8 to 1.2, ratios 1.3 and 1.0
  // leave the LED point uncorrected. A ratio equal to a limit counts as inside.
  if (r_out && b_out) {
    set_point(awb->led_ref_point, led_rg * t.led_rg_correction, led_bg * t.led_bg_correction);
  } else {
    set_point(awb->led_ref_point, led_rg, led_bg);
  }
  if (extended) {
    // Held inside the target segment's range on each axis where the segment has one (whichever
    // of its ends is the lower).
    auto clamp_to = [](float* v, float a, float b) {
      if (a == b) return;
      *v = std::min(std::max(*v, std::min(a, b)), std::max(a, b));
    };
    clamp_to(&awb->led_ref_point[0], target_start.rg, target_end.rg);
    clamp_to(&awb->led_ref_point[1], target_start.bg, target_end.bg);
  }
  // Must precede the gathering and the on-line test below, as both measure distances to led_line.
  awb_bayer_draw_led_line(awb, line_start.rg, line_start.bg, line_end.rg, line_end.bg);
  float sum_rg = 0.0f;
  float sum_bg = 0.0f;
  int n = 0;
  if (extended) {
    awb_bayer_search_led_line(awb, &sum_rg, &sum_bg, &n);
  } else {
    gather_from_grid(awb, t, &sum_rg, &sum_bg, &n);
  }
  // Cleared on each call, so the flag describes only the current line and LED point.
  awb->led_point_on_line = 0;
  if (awb->led_ref_rg > 0.0f && awb->led_ref_bg > 0.0f) {
    int rg_idx, bg_idx;
    awb_bayer_float_to_grid_conversion(awb, awb->led_ref_rg, awb->led_ref_bg, &rg_idx, &bg_idx);
    if (distance_to_line(awb, rg_idx, bg_idx) < squared(t.led_on_line_dist)) awb->led_point_on_line = 1;
  }
  // The test for 0 matters when the lower count is tuned negative: the means below divide by n.
  if (n <= t.preflash_count_lo || n == 0) {
    set_point(awb->preflash_point, awb->led_ref_point[0], awb->led_ref_point[1]);
    return;
  }
  const float mean_rg = sum_rg / static_cast<float>(n);
  const float mean_bg = sum_bg / static_cast<float>(n);
  // Each axis is mapped on its own, from the line's extent to the target's extent.
  const float mapped_rg = map_to_target(mean_rg, line_start.rg, line_end.rg, target_start.rg, target_end.rg);
  const float mapped_bg = map_to_target(mean_bg, line_start.bg, line_end.bg, target_start.bg, target_end.bg);
  if (n > t.preflash_count_hi) {
    set_point(awb->preflash_point, mapped_rg, mapped_bg);
    return;
  }
  // preflash_count_lo < n <= preflash_count_hi
  const float w = static_cast<float>(static_cast<double>(n - static_cast<int64_t>(t.preflash_count_lo)) /
                                     (static_cast<double>(t.preflash_count_hi) - t.preflash_count_lo));
  // The weight grows with the count: limits 10 and 30 with n = 15 give w = 0.25, a quarter of the
  // mapped point and three quarters of the LED reference. At n = 30 w is 1, so there is no jump to
  // the case above.
  set_point(awb->preflash_point, w * mapped_rg + (1.0f - w) * awb->led_ref_point[0],
            w * mapped_bg + (1.0f - w) * awb->led_ref_point[1]);
}

void awb_bayer_handle_preflash_enhance(_awb_internal_control* awb) {
  AWB_LOG_DEBUG("AWB: awb_process_preflash_settings start !");
  const awb_preflash_tuning t = awb_bayer_preflash_tuning(awb);
  // The line fitted to this unit by the line calibration ratio.
  const awb_rg_bg_point start = scaled(t.enhance_line_start, awb->cal_line_ratio);
  const awb_rg_bg_point end = scaled(t.enhance_line_end, awb->cal_line_ratio);
  awb_bayer_draw_led_line(awb, start.rg, start.bg, end.rg, end.bg);
  float sum_rg = 0.0f;
  float sum_bg = 0.0f;
  int n = 0;
  awb_bayer_search_led_line(awb, &sum_rg, &sum_bg, &n);
  awb->preflash_sample_count = n;
  int best = 0;
  if (n > 0) {  // without a region the previous point is kept
    set_point(awb->preflash_point, sum_rg / static_cast<float>(n), sum_bg / static_cast<float>(n));
    int rg_idx, bg_idx;
    awb_bayer_float_to_grid_conversion(awb, awb->preflash_point[0], awb->preflash_point[1], &rg_idx, &bg_idx);
    int64_t best_d = kNoDistance;
    // The last point is not compared, and with equal distances the lower index wins. A line of one
    // point leaves best at 0.
    for (int k = 0; k < awb->led_line_len - 1; ++k) {
      const int64_t dr = static_cast<int64_t>(rg_idx) - awb->led_line[k][0];
      const int64_t db = static_cast<int64_t>(bg_idx) - awb->led_line[k][1];
      if (dr * dr + db * db < best_d) {
        best_d = dr * dr + db * db;
        best = k;
      }
    }
  }
  // Fallback position when too few regions support the measured one; a line of 41 points gives 21.
  const float middle = static_cast<float>(awb->led_line_len) / 2.0f + 0.5f;
  if (n > t.enhance_count_hi) {
    awb->led_line_pos = best;
  } else if (n > t.enhance_count_lo) {  // enhance_count_lo < n <= enhance_count_hi
    // Equals (n - lo) / (hi - lo). With limits 10 and 30, n = 15, best = 8 and middle = 21, w is
    // 0.25 and the position 0.25 x 8 + 0.75 x 21 = 17.75, stored as 17.
    const double w = 1.0 - (static_cast<double>(n) - t.enhance_count_hi) /
                               (static_cast<double>(t.enhance_count_lo) - t.enhance_count_hi);
    awb->led_line_pos = static_cast<int32_t>(w * best + (1.0 - w) * middle);
  } else {
    awb->led_line_pos = static_cast<int32_t>(middle);
  }
}
