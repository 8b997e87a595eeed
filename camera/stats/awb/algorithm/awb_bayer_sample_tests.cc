/*
 * Tests a single region's sample in the (rg, bg) grid: it counts blue and green samples, rejects
 * outliers and weighs a sample by its distance. Distances are squared cell distances, so tuned
 * linear limits are squared before they are compared. The day-zone limits must be computed for the
 * frame before the screening reads them, and the screening ends with the misleading-colour zones.
 * Counters, limits and region marks are shared through the bayer structure.
 */
#include "camera/stats/awb/algorithm/awb_bayer_sample_tests.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "camera/stats/awb/algorithm/awb_bayer_outlier.h"
#include "camera/stats/awb/algorithm/awb_bayer_preflash.h"
#include "camera/stats/awb/awb_log.h"

namespace {

bool in_maps(int region) { return region >= 0 && region < kAwbMaxRegions; }
bool in_grid(int v) { return v >= 0 && v <= kAwbGridMaxIndex; }

int64_t square(int64_t v) { return v * v; }

// Largest k that the distance table can interpolate from: T[k + 1] must stay inside its 241 entries.
constexpr int kDistanceIndexMax = kAwbGridSize - 2;

// Blend of two squared distances by exposure between o and m, truncated.
int32_t exposure_blend(int e, int o, int m, int64_t at_m, int64_t at_o) {
  // The nearer e is to m, the more at_m counts: o 100, m 200, e 120, at_m 400 and at_o 100 give
  // (20 x 400 + 80 x 100) / 100 = 160. The divisor is m - o, so callers must ensure o < m.
  const float lo = static_cast<float>(e - o);
  const float hi = static_cast<float>(m - e);
  return static_cast<int32_t>((lo * static_cast<float>(at_m) + hi * static_cast<float>(at_o)) / (lo + hi));
}

// Group distance slot of a decision in the working set (1 day, 2 fluorescent, 3 A, 4 H, 5 custom
// day, 6 custom fluorescent), 0 for a decision outside the groups.
int group_slot(int decision) {
  // Decisions of one slot share an outlier distance. Slot 0 means no group limit in the screening
  // and an error in awb_bayer_distance_value.
  switch (decision) {
    case AWB_D65: case AWB_D75: case AWB_D50: case AWB_NOON: return 1;
    case AWB_F1: case AWB_F2: return 2;
    case AWB_A: case AWB_CUSTOM_A: case AWB_CUSTOM_A2: return 3;
    case AWB_H: return 4;
    case AWB_CUSTOM_DAY: case AWB_CUSTOM_DAY1: case AWB_CUSTOM_DAY2: return 5;
    case AWB_CUSTOM_F: case AWB_CUSTOM_F1: case AWB_CUSTOM_F2: return 6;
    default: return 0;
  }
}

}  // namespace

int awb_bayer_outlier_distance_day_zone(_awb_internal_control* awb, int d2) {
  awb_bayer_struct_t& bayer = awb->bayer;
  const int e = bayer.current_exp_index;
  const int o = bayer.outdoor_exp_index;
  const int m = bayer.mid_exp_index;
  // Base distances are linear while d2 is already squared, hence the squaring in 64 bits and the
  // cap before narrowing.
  const int64_t p1 = square(bayer.outlier_distance.day_zone_base_distance[0]);
  const int64_t p2 = square(bayer.outlier_distance.day_zone_base_distance[1]);
  const int32_t day_zone_switch = awb->tuning.outlier_distance[0].outlier_adjust_enable;
  // With the switch at 0 the limits follow the exposure: the base distance up to o, d2 from m
  // upwards and a blend between. With any other value they do not depend on exposure.
  if (day_zone_switch == 0) {
    if (e >= m) {
      bayer.outlier_distance_day_zone1 = d2;
    } else if (e <= o) {
      bayer.outlier_distance_day_zone1 = static_cast<int32_t>(std::min<int64_t>(p1, INT32_MAX));
    } else {
      bayer.outlier_distance_day_zone1 = exposure_blend(e, o, m, d2, p1);
    }
    if (e <= o) {
      bayer.outlier_distance_day_zone2 = static_cast<int32_t>(std::min<int64_t>(p2, INT32_MAX));
    } else if (e > m) {
      // At e == m the blend below gives d2 full weight, so it agrees with this case up to float
      // rounding.
      bayer.outlier_distance_day_zone2 = d2;
    } else {
      bayer.outlier_distance_day_zone2 = exposure_blend(e, o, m, d2, p2);
    }
  } else if (awb->extended_tuning_enable == 0) {
    bayer.outlier_distance_day_zone1 = d2;
    bayer.outlier_distance_day_zone2 = d2;
  } else {
    bayer.outlier_distance_day_zone1 = static_cast<int32_t>(std::min<int64_t>(p1, INT32_MAX));
    bayer.outlier_distance_day_zone2 = static_cast<int32_t>(std::min<int64_t>(p2, INT32_MAX));
  }
  return 0;
}

// Places the exposure index among the thresholds in column 0, which must ascend. The neighbour
// index and the two distances are written only for zone 1; in zones 0 and 2 they keep older values
// and must not be read.
void awb_check_exp_index(awb_bayer_struct_t* bayer) {
  const int e = bayer->current_exp_index;
  auto x = [&](int k) { return bayer->illuminant_weight_table[k][0]; };
  if (e >= x(kAwbExpZoneCount - 1)) {
    bayer->exp_zone = 2;
    return;
  }
  if (e <= x(0)) {
    bayer->exp_zone = 0;
    return;
  }
  bayer->exp_zone = 1;
  for (int k = 1; k < kAwbExpZoneCount; ++k) {
    // The first threshold above e is the upper neighbour: between 200 and 300, e = 230 gives
    // distances 30 and 70. One is always found, as e is below the last threshold.
    if (e < x(k)) {
      bayer->exp_zone_idx = k;
      bayer->exp_zone_dist_lo = e - x(k - 1);
      bayer->exp_zone_dist_hi = x(k) - e;
      return;
    }
  }
}

int awb_bayer_extreme_blue_stat_cnt(_awb_internal_control* awb, float rg, float bg, int region) {
  if (!in_maps(region)) return -1;
  awb_bayer_struct_t& bayer = awb->bayer;
  const int32_t blue = awb->region_stats.region_b[region];
  // Extreme blue needs both a high bg and an rg below that of the F1 reference. Each sample enters
  // exactly one of the two sets.
  if (bg > bayer.extreme_blue_limit && rg < bayer.ref_rg[AWB_F1]) {
    bayer.extreme_blue_cnt += 1;
    bayer.extreme_blue_b_sum += blue;
    bayer.extreme_blue_bg_sum += bg;
  } else {
    bayer.non_extreme_blue_cnt += 1;
    bayer.non_extreme_blue_b_sum += blue;
    bayer.non_extreme_blue_bg_sum += bg;
  }
  return 0;
}

int awb_bayer_green_stat_cnt(_awb_internal_control* awb, int region, int r, int b,
                             int /*fluorescent_distance*/) {
  // Checked before anything is counted, because r and b index the distance tables and region
  // indexes the flags.
  if (!in_maps(region) || !in_grid(r) || !in_grid(b)) return -1;
  awb_bayer_struct_t& bayer = awb->bayer;
  bool far_from_fluorescent = true;
  for (int p : {AWB_F2, AWB_CUSTOM_F, AWB_CUSTOM_F1, AWB_CUSTOM_F2}) {
    far_from_fluorescent &= bayer.ref_dist2[p][r][b] >= bayer.green_min_distance;
  }
  // The slope is in units of 1/256: slope 128 at r = 100 adds 50 cells.
  const int64_t slope_part = static_cast<int64_t>(bayer.green_slope) * r / 256;
  bool green;
  // Below the middle level the first line bounds the green area with strict limits; from it
  // upwards the second line does, limits included. In both, green_enable is also the lower bound
  // of r.
  if (b < bayer.green_mid_level) {
    green = b < bayer.green_day_level && b > bayer.green_h_level && r < bayer.green_line1_rg &&
            b < slope_part + bayer.green_line1_intercept && r > bayer.green_enable &&
            far_from_fluorescent;
  } else {
    green = b <= bayer.green_day_level && b <= slope_part + bayer.green_line2_intercept &&
            r <= bayer.green_line2_rg && r > bayer.green_enable && far_from_fluorescent;
  }
  if (green) {
    bayer.green_cnt += 1;
    bayer.green_rg_idx_sum += r;
    bayer.green_bg_idx_sum += b;
    bayer.region_flag[region] |= 4u;
  }
  // The zone counts take every sample that passed the range check, green or not.
  awb_bayer_check_stat_for_mlc_zones(&bayer, r, b);
  awb_bayer_check_stat_for_single_color(&bayer, r, b);
  awb_bayer_check_stat_for_outdoor_zones(&bayer, r, b);
  if (awb->preflash_heuristic_enable != 0) awb_bayer_check_stat_for_preflash_heuristic(awb, r, b);
  return 0;
}

int awb_bayer_stat_outlier_screening(_awb_internal_control* awb, int region, int dist, int decision,
                                     int rg_idx, int bg_idx, int d2, int f2, int a2, int h2, int cf2,
                                     int cd2) {
  awb_bayer_struct_t& bayer = awb->bayer;
  // The day-zone limits come first and apply whatever the decision is.
  if (bayer.below_day == 1 && dist > bayer.outlier_distance_day_zone1) return 1;
  if (bg_idx > bayer.ref_bg_idx[AWB_D75] && dist > bayer.outlier_distance_day_zone2) return 1;
  // The low-light offset is added to the linear distance before squaring, so it widens the limit
  // by whole cells.
  const int64_t left = square(static_cast<int64_t>(bayer.outlier_distance.a_h_cluster_left_distance) +
                              bayer.lowlight_distance_offset);
  const bool a_or_h = decision == AWB_A || decision == AWB_H || decision == AWB_CUSTOM_A ||
                      decision == AWB_CUSTOM_A2;
  // Only this rejection is counted as misleading yellow, so it has to come before the group test,
  // which could reject the same sample uncounted.
  if (bayer.below_fa == 1 && dist > left && a_or_h) {
    bayer.misleading_yellow_under_f_cnt += 1;
    return 1;
  }
  // Ordered by group_slot: custom day is slot 5 and custom fluorescent slot 6, the reverse of the
  // parameter order.
  const int group_distance[7] = {0, d2, f2, a2, h2, cd2, cf2};
  const int slot = group_slot(decision);
  if (slot != 0 && dist > group_distance[slot]) return 1;
  return awb_misleading_calculate(awb, region, rg_idx, bg_idx);
}

int awb_misleading_calculate(_awb_internal_control* awb, int region, int rg_idx, int bg_idx) {
  awb_bayer_struct_t& bayer = awb->bayer;
  // Readers stop at the zones the record holds (the mask has a bit for each of them).
  const int count = static_cast<int>(std::min<uint32_t>(bayer.mlc_zone_count, kAwbMlcZoneMax));
  for (int k = 0; k < count; ++k) {
    // The zone's type word doubles as its enable (type 0 gives a zone no strength).
    if (awb->extended_tuning_enable != 0 && awb->tuning.mlc_zone[k].type == 0) continue;
    int rg_lo = 0, rg_hi = 0, bg_lo = 0, bg_hi = 0;
    awb_bayer_outlier_mlc_zone_with_offset(awb, k, &rg_lo, &rg_hi, &bg_lo, &bg_hi);
    if (rg_lo < rg_idx && rg_idx < rg_hi && bg_lo < bg_idx && bg_idx < bg_hi) {
      // Only the first zone that holds the cell is marked, since the search ends there. A region
      // outside the maps is still rejected, just not marked.
      if (in_maps(region)) bayer.region_mlc_mask[region] |= 1u << k;
      return 1;
    }
  }
  return 0;
}

int awb_bayer_distance_value(awb_bayer_struct_t* bayer, int decision) {
  const int slot = group_slot(decision);
  if (slot == 0) {
    AWB_LOG_ERROR("AWB: Invalid light decision %d!", decision);
    return -1;
  }
  return bayer->outlier_distance.distance[slot];
}

int awb_bayer_distance_weight(_awb_internal_control* awb, int dist, int decision) {
  awb_bayer_struct_t& bayer = awb->bayer;
  const int v = awb_bayer_distance_value(&bayer, decision);
  // An unknown decision or a negative distance gets the lowest weight, 1.
  if (v < 0 || dist < 0) return 1;
  // First k with k^2 <= dist <= (k+1)^2: one below the root for an exact square above 0.
  int64_t k = static_cast<int64_t>(std::sqrt(static_cast<double>(dist)));
  while (k * k > dist) --k;
  while ((k + 1) * (k + 1) <= dist) ++k;
  // An exact square belongs to the interval below it, so a distance equal to the outlier distance
  // still passes the next test: with v = 3, 9 gives k = 2 and 10 gives k = 3.
  if (k > 0 && k * k == dist) --k;
  if (k >= v) return 1;
  // An outlier distance above 240 would index past the table: the index stops at 239 and the
  // distance at 240^2, which weighs the sample with the table's last entry.
  int64_t d = dist;
  if (k > kDistanceIndexMax) {
    k = kDistanceIndexMax;
    d = square(kDistanceIndexMax + 1);
  }
  const int32_t* t = bayer.distance_weight_table;
  const int64_t lo = d - k * k;
  const int64_t hi = (k + 1) * (k + 1) - d;
  const int64_t span = lo + hi;
  // Linear in the squared distance and rounded: dist 10 gives k = 3, lo 1, hi 6, so entries 100
  // and 93 yield (93 + 600 + 3) / 7 = 99.
  const int64_t w = (lo * t[k + 1] + hi * t[k] + span / 2) / span;
  // A weight of 0 is raised to 1, so the sample keeps some influence.
  return w == 0 ? 1 : static_cast<int>(w);
}
