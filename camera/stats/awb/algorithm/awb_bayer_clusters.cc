/*
 * Sorts grid samples, already classified by light decision, into four clusters (day, F, A, H) and
 * derives the bright "white" samples from them. The per-sample step adds weighted index sums,
 * counts and lumas to the shared control structure. The screening step then reads the cluster luma
 * maxima left there, so it has to run after the samples have been accumulated. From the maxima and
 * the exposure index it sets a luma window, gathers the valid samples inside it and averages their
 * indices per cluster.
 */
#include "camera/stats/awb/algorithm/awb_bayer_clusters.h"

#include <algorithm>
#include <climits>
#include <cstdint>

#include "camera/stats/awb/algorithm/awb_bayer_utils.h"

// Decisions outside the listed values give -1, which callers must test before using the result as
// an array index.
int awb_cluster_of_decision(int decision) {
  switch (decision) {
    case 0: case 1: case 6: case 8: case 9: case 12: case 13: case 21: return AWB_CLUSTER_DAY;
    case 3: case 4: case 7: case 14: case 15: return AWB_CLUSTER_F;
    case 2: case 10: case 11: return AWB_CLUSTER_A;
    case 5: return AWB_CLUSTER_H;
    default: return -1;
  }
}

// Anything other than A, H or F lands in the day slot, including -1, so the cluster has to be
// checked first.
int awb_cluster_luma_slot(int cluster) {
  switch (cluster) {
    case AWB_CLUSTER_A: return AWB_LUMA_A;
    case AWB_CLUSTER_H: return AWB_LUMA_H;
    case AWB_CLUSTER_F: return AWB_LUMA_F;
    default: return AWB_LUMA_DAY;
  }
}

// Maps decision d and locus position p to one counter index, or -1 when d has no counter. Having a
// cluster does not imply having a counter: decision 12 is in the day cluster but yields -1 here.
int awb_locus_region_counter(int d, int p) {
  int n = -1;
  // Despite its name this assigns rather than accumulates; each path through the switch calls it
  // at most once.
  auto add = [&](int c) { n = c; };
  switch (d) {
    case 1:
      add(p == 1 ? 1 : p == 2 ? 2 : 0);
      break;
    case 0:
      switch (p) {
        case 3: add(3); break;
        case 4: add(4); break;
        case 5: add(6); break;
        case 6: add(7); break;
        case 10: add(11); break;
        case 11: add(12); break;
        default: add(5); break;
      }
      break;
    case 6:
    case 8:
      switch (p) {
        case 12: add(13); break;
        case 13: add(14); break;
        case 14: add(17); break;
        case 15: add(18); break;
        default:
          if (d == 6) {
            add(p == 7 ? 8 : p == 8 ? 9 : 10);
          } else {
            add(p == 16 ? 19 : p == 17 ? 20 : 15);
          }
          break;
      }
      break;
    case 9: add(16); break;
    case 3:
    case 4:
      switch (p) {
        case 22: add(24); break;
        case 23: add(25); break;
        case 24: add(26); break;
        case 25: add(27); break;
        default:
          // Some counters are shared between decisions: position 16 gives 19 for decision 3 here
          // and for decision 8 above.
          if (d == 4) {
            add(22);
          } else {
            add(p == 16 ? 19 : p == 17 ? 20 : 21);
          }
          break;
      }
      break;
    case 7: add(23); break;
    case 2:
      switch (p) {
        case 24: add(26); break;
        case 25: add(27); break;
        case 26: add(30); break;
        case 27: add(31); break;
        default: add(28); break;
      }
      break;
    case 10: add(29); break;
    case 5: add(p == 28 ? 32 : p == 29 ? 33 : 34); break;
    case 11: add(35); break;
    default: break;
  }
  return n;
}

namespace {

// Weight sums are 32-bit; tuned weights large enough to overflow them saturate instead.
void add_saturated(int32_t* sum, int64_t v) {
  *sum = static_cast<int32_t>(std::clamp<int64_t>(*sum + v, INT32_MIN, INT32_MAX));
}

void add_weighted(awb_weighted_set_type* set, int w, int r, int b) {
  add_saturated(&set->w_sum, w);
  set->rg_idx_sum += static_cast<int64_t>(w) * r;
  set->bg_idx_sum += static_cast<int64_t>(w) * b;
}

}  // namespace

int awb_bayer_stat_clusters(_awb_internal_control* awb, int d, int r, int b, int dw, int iw, int w,
                            int region) {
  awb_bayer_struct_t& bayer = awb->bayer;
  awb_region_stats& maps = awb->region_stats;
  const int cluster = awb_cluster_of_decision(d);
  if (cluster >= 0) {
    awb_cluster_stat& c = bayer.cluster[cluster];
    // A region outside the map counts with luma 0, so the sample still enters the sums without
    // raising the cluster maximum.
    const int y = region >= 0 && region < kAwbMaxRegions ? maps.region_y[region] : 0;
    c.cnt += 1;
    c.rg_idx += r;
    c.bg_idx += b;
    c.w_rg_idx_sum += static_cast<int64_t>(w) * r;
    c.w_bg_idx_sum += static_cast<int64_t>(w) * b;
    if (cluster == AWB_CLUSTER_DAY) {
      add_saturated(&bayer.day_w_sum, w);
      const float bg6 = static_cast<float>(bayer.ref_bg_idx[AWB_D50]);
      const float bg0 = static_cast<float>(bayer.ref_bg_idx[AWB_D65]);
      const float fb = static_cast<float>(b);
      // Both limits are interpolated from the D50 to the D65 reference index. With references 20
      // and 30 and ratios 0.8 and 0.3 they are 28 and 23: b = 28 counts as shade, 22 as D50, and
      // 25 only in the day totals. Shade is tested first and wins if the ranges overlap.
      if (fb >= bg6 + (bg0 - bg6) * bayer.screening_tuning.day_shade_ratio) {
        add_weighted(&bayer.day_shade, w, r, b);
        bayer.day_shade.cnt += 1;
      } else if (fb < bg6 + (bg0 - bg6) * bayer.screening_tuning.day_d50_ratio) {
        add_weighted(&bayer.day_d50, w, r, b);
        bayer.day_d50.cnt += 1;
      }
    } else {
      // H is left out of the second weighted sums but still joins the combined F, A and H set
      // below.
      if (cluster != AWB_CLUSTER_H) {
        add_saturated(&c.w2_sum, w);
        c.w2_rg_idx_sum += static_cast<int64_t>(w) * r;
        c.w2_bg_idx_sum += static_cast<int64_t>(w) * b;
      }
      add_weighted(&bayer.fah, w, r, b);
      bayer.fah.cnt += 1;
    }
    add_saturated(&c.dist_weight, dw);
    add_saturated(&c.illu_weight, iw);
    add_saturated(&c.comb_weight, w);
    const int slot = awb_cluster_luma_slot(cluster);
    maps.cluster_y_sum[slot] += y;
    maps.cluster_max_y[slot] = std::max(maps.cluster_max_y[slot], y);
  }
  const int counter = awb_locus_region_counter(d, bayer.locus_position);
  if (counter >= 0) bayer.locus_region_cnt[counter] += 1;
  // Indexed by the raw decision, so a decision without a cluster is still counted here if it is in
  // range.
  if (d >= 0 && d < kAwbLightCount) {
    awb_sub_decision_type& s = bayer.sub_decision[d];
    s.cnt += 1;
    add_saturated(&s.weight, w);
    s.rg_idx += r;
    s.bg_idx += b;
  }
  return 0;
}

namespace {

// Falls from 47 to 11 as exposure index e goes from o to n. With o = 100, n = 200, e = 150 the
// terms are 597 and 2390, giving 2987 / 100 = 29. If n <= o, one of the two early returns applies,
// so the divisor n - o is always positive.
int white_lower_bound(int e, int o, int n) {
  if (e <= o) return 47;
  if (e >= n) return 11;
  const int64_t a = static_cast<int64_t>(e) - o;
  const int64_t c = static_cast<int64_t>(n) - e;
  return static_cast<int>((a * 2390 / 200 + c * 4780 / 100) / (a + c));
}

// The lumas come from the host's sums and may reach the top of the range: the rules are worked in
// 64 bits and the result saturated.
int white_threshold(int m32, int s32, int l32, int u32) {
  const int64_t m = m32, s = s32, l = l32, u = u32;
  int64_t t;
  // m is the highest cluster luma and s the second. With s inside [l, u), the gap decides: m = 200
  // gives 180 for s = 150, 190 for s = 180, 195 for s = 192 and 197 for s = 197.
  if (l <= s && s < u) {
    const int64_t diff = m - s;
    if (diff > 30) {
      t = m - 20;
    } else if (diff >= 11) {
      t = (s + m) / 2;
    } else if (diff >= 6) {
      t = m - 5;
    } else {
      t = s;
    }
  } else if (s < l && l <= m) {
    t = (l + m) / 2;
  } else {
    // Reached when s >= u or m < l. In the first case, l being at least 11 pushes the result above
    // u, and the caller's range test then selects no samples.
    t = l + m - 1;
  }
  return static_cast<int>(std::clamp<int64_t>(t, INT32_MIN, INT32_MAX));
}

}  // namespace

// White counts and sums are added to, not cleared, so they must be zero on entry; a repeated call
// would add new samples to means already divided.
int awb_bayer_white_stat_screening(_awb_internal_control* awb) {
  awb_bayer_struct_t& bayer = awb->bayer;
  awb_region_stats& maps = awb->region_stats;
  maps.white_max_y = 0;
  maps.white_second_y = 0;
  bayer.white_y_lower = white_lower_bound(bayer.current_exp_index, bayer.outdoor_exp_index,
                                          bayer.indoor_exp_index);
  // The brightest cluster and the brightest of the other three.
  int brightest = 0;
  for (int k = 1; k < 4; ++k) {
    if (maps.cluster_max_y[k] > maps.cluster_max_y[brightest]) brightest = k;
  }
  maps.white_max_y = maps.cluster_max_y[brightest];
  // The brightest slot is skipped by position, not by value, so two clusters tied at the top give
  // equal first and second lumas.
  for (int k = 0; k < 4; ++k) {
    if (k != brightest) maps.white_second_y = std::max(maps.white_second_y, maps.cluster_max_y[k]);
  }
  const int l = bayer.white_y_lower;
  const int u = bayer.screening_tuning.white_y_max;
  maps.white_y_thr = white_threshold(maps.white_max_y, maps.white_second_y, l, u);
  const int thr = maps.white_y_thr;
  const int kept = std::min(bayer.valid_stat_cnt, kAwbMaxRegions);
  if (kept >= 1 && l <= thr && thr <= u) {
    for (int j = 0; j < kept; ++j) {
      const int y = maps.valid_stat_y[j];
      // The window excludes thr and includes u.
      if (y <= thr || y > u) continue;
      const int r = bayer.valid_rg_idx[j];
      const int b = bayer.valid_bg_idx[j];
      bayer.white_sample_rg_idx[bayer.white_cnt] = r;
      bayer.white_sample_bg_idx[bayer.white_cnt] = b;
      bayer.white_cnt += 1;
      const int d = bayer.valid_decision[j];
      const int cluster = awb_cluster_of_decision(d);
      if (cluster >= 0) {
        awb_white_cluster_type& w = bayer.white_cluster[cluster];
        w.cnt += 1;
        w.rg_idx += r;
        w.bg_idx += b;
      }
      if (d >= 0 && d < kAwbLightCount) {
        awb_illuminant_info_type& info = bayer.white_world_illuminant_info[d];
        info.cnt += 1;
        info.rg += bayer.valid_rg[j];
        info.bg += bayer.valid_bg[j];
      }
    }
  }
  for (int cluster : {AWB_CLUSTER_A, AWB_CLUSTER_H, AWB_CLUSTER_F, AWB_CLUSTER_DAY}) {
    awb_white_cluster_type& w = bayer.white_cluster[cluster];
    if (w.cnt < 1) continue;
    // Truncating integer means: an index sum of 65 over 3 samples becomes 21. The ratios are
    // looked up from these means, so the division has to come first.
    w.rg_idx /= w.cnt;
    w.bg_idx /= w.cnt;
    w.rg = awb_bayer_grid_index_ratio(&bayer, w.rg_idx);
    w.bg = awb_bayer_grid_index_ratio(&bayer, w.bg_idx);
  }
  return 0;
}
