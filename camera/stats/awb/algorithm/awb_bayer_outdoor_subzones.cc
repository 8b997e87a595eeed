// Outdoor heuristic with sub-decision zones.
#include "camera/stats/awb/algorithm/awb_bayer_outdoor_subzones.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "camera/stats/awb/algorithm/awb_bayer_flash_gain.h"
#include "camera/stats/awb/algorithm/awb_bayer_outlier.h"
#include "camera/stats/awb/algorithm/awb_bayer_utils.h"
#include "camera/stats/awb/awb_log.h"

namespace {

// Chooses the white-balance decision of an outdoor frame as an rg and bg ratio pair and leaves it,
// with its grid position, in the bayer state. The entry point at the end selects extended or
// legacy mode, and both give up with 0 when the exposure index is above the outdoor limit.
// Extended mode first computes the gained average and then blends it towards the first matching
// special case. Legacy mode tests its special rules first, and a match replaces the decision
// outright; the average is used only when none applies. Both read the tuned records through
// awb_outdoor_special_fields, and the grid position has to be derived last, from the final ratios.
struct gain_pair {
  float r;
  float b;
};

// The record's gain pair interpolated by the exposure index (1.0 where the record gives none).
gain_pair record_gains(_awb_internal_control* awb, const awb_outdoor_special_adapter& record, int no_fade) {
  gain_pair g{1.0f, 1.0f};
  // The special cases pass 1 and weigh by exposure themselves (case 7 has a fixed weight of 1);
  // the average stages pass 0.
  awb_bayer_interpolate_adjust_gain(awb, record, &g.r, &g.b, no_fade);
  return g;
}

// t x a + (1 - t) x b, pair by pair.
gain_pair mix(double t, const gain_pair& a, const gain_pair& b) {
  return {static_cast<float>(t * a.r + (1.0 - t) * b.r), static_cast<float>(t * a.b + (1.0 - t) * b.b)};
}

void multiply(awb_bayer_struct_t& bayer, const gain_pair& g) {
  bayer.decision_rg *= g.r;
  bayer.decision_bg *= g.b;
}

// A gain stage: the whole pair above `high`, a share of it between `low` and `high` (none at low).
void gain_stage(awb_bayer_struct_t& bayer, const gain_pair& g, double v, double low, double high) {
  if (v > high) {
    multiply(bayer, g);
  } else if (v > low) {  // low < v <= high
    // With low 100, high 200 and v 150 the share is 1 - (-50 / -100) = 0.5, so a gain of 1.2 acts
    // as 1.1. At v = high the share is 1, which joins the branch above without a step. The divisor
    // can't be zero, since low < v <= high.
    multiply(bayer, mix(1.0 - (v - high) / (low - high), g, gain_pair{1.0f, 1.0f}));
  }
}

// `high` above the record's count band, `low` at or below it, blended between.
gain_pair by_count(int64_t c, const awb_outdoor_special_view& band, const gain_pair& high, const gain_pair& low) {
  // The two early returns leave count_low < c <= count_high, so the division below has a nonzero
  // divisor. With a band of 10 to 20 and c = 18 the result is 80 percent high and 20 percent low.
  if (c > band.count_high) return high;
  if (c <= band.count_low) return low;
  // In double: the tuning's counts may lie anywhere in 64 bits.
  const double count = static_cast<double>(c);
  const double count_high = static_cast<double>(band.count_high);
  return mix(1.0 - (count - count_high) / (static_cast<double>(band.count_low) - count_high), high, low);
}

// Exposure weight of a record: 1 below its fade start, falling to 0 at its fade end.
double exposure_weight(const awb_outdoor_special_view& x, int64_t e) {
  if (e < x.fade_exp_start) return 1.0;
  // In double: the tuning's exposures may lie anywhere in 64 bits.
  const double start = static_cast<double>(x.fade_exp_start);
  // Not clamped: past the fade end the weight would turn negative, so callers first check that e
  // is below fade_exp_end. That check also guarantees a nonzero divisor. With a fade from 100 to
  // 200, e = 150 gives 0.5.
  return 1.0 - (static_cast<double>(e) - start) / (static_cast<double>(x.fade_exp_end) - start);
}

// 1 below low, falling to 0 at high (the value lies below high).
double falling(double v, double low, double high) { return v < low ? 1.0 : 1.0 - (v - low) / (high - low); }

// Restarts the decision from the weighted average and discards earlier ratios; the light index in
// bayer.decision is not touched.
void put_weighted_average(_awb_internal_control* awb) {
  awb_bayer_struct_t& bayer = awb->bayer;
  bayer.stat_rg_idx = bayer.weighted_ave_rg_idx;
  bayer.stat_bg_idx = bayer.weighted_ave_bg_idx;
  bayer.decision_rg = awb_bayer_grid_index_ratio(&bayer, bayer.weighted_ave_rg_idx);
  bayer.decision_bg = awb_bayer_grid_index_ratio(&bayer, bayer.weighted_ave_bg_idx);
}

// Call after the last change to the ratios, or the grid indices still describe an earlier point.
void to_grid(_awb_internal_control* awb) {
  awb_bayer_struct_t& bayer = awb->bayer;
  awb_bayer_float_to_grid_conversion(awb, bayer.decision_rg, bayer.decision_bg, &bayer.stat_rg_idx,
                                     &bayer.stat_bg_idx);
}

// The noon point times a gain pair as the decision (decision 8).
void noon_times(_awb_internal_control* awb, const gain_pair& g) {
  awb_bayer_struct_t& bayer = awb->bayer;
  bayer.decision_rg = bayer.ref_rg[AWB_NOON] * g.r;
  bayer.decision_bg = bayer.ref_bg[AWB_NOON] * g.b;
  to_grid(awb);
  bayer.decision = AWB_NOON;
}

// All four values have to be zero; a single nonzero average index is enough to count as day
// statistics.
bool no_day_statistics(const awb_bayer_struct_t& bayer) {
  return bayer.day_d50.rg == 0.0f && bayer.cluster[AWB_CLUSTER_DAY].rg == 0.0f && bayer.weighted_ave_rg_idx == 0 &&
         bayer.weighted_ave_bg_idx == 0;
}

// The first special case of the extended mode that matches: its target gains and weight.
struct special_case {
  // Becomes the heuristic code of the frame.
  int id;
  gain_pair gains;
  // Share of the target in the final decision; the rest comes from the outdoor average.
  double weight;
};

// The order of the cases is a priority: a match ends the search even when its weight is close to
// 0. `out` is written only when the result is true.
bool extended_special_case(_awb_internal_control* awb, const awb_subzone_sums& s, special_case* out) {
  awb_bayer_struct_t& bayer = awb->bayer;
  const awb_outdoor_special_adapter* a = awb->tuning.outdoor_special;
  const int64_t e = bayer.current_exp_index;
  const awb_outdoor_special_view a2 = awb_outdoor_special_fields(a[2]);
  const awb_outdoor_special_view a7 = awb_outdoor_special_fields(a[7]);
  // Case 2.
  const int64_t sad = s.sa + s.d;
  // The strict upper bounds keep both weights above 0. Halfway through the exposure fade and
  // halfway through the count band the weight is 0.5 x 0.5 = 0.25.
  if (e < a2.fade_exp_end && sad < a2.count_high) {
    // Record 7 supplies the count band and the gains for a high zone count; record 2 supplies the
    // gains for a low one.
    const gain_pair g7 = record_gains(awb, a[7], 1);
    const gain_pair g2 = record_gains(awb, a[2], 1);
    *out = {2, by_count(bayer.outdoor_zone_counter[5], a7, g7, g2),
            exposure_weight(a2, e) *
                falling(static_cast<double>(sad), static_cast<double>(a2.count_low), static_cast<double>(a2.count_high))};
    return true;
  }
  // Case 3.
  const awb_outdoor_special_view a3 = awb_outdoor_special_fields(a[3]);
  const int64_t q = bayer.outdoor_zone_counter[4];
  if (e < a3.fade_exp_end && q > a3.count_low) {
    // Here the weight rises with the count: for a band of 10 to 30, q = 15 gives 1 - (-15 / -20) =
    // 0.25. The test q > count_low keeps it above 0.
    const double wq = q > a3.count_high ? 1.0
                                        : 1.0 - static_cast<double>(q - a3.count_high) /
                                                    static_cast<double>(a3.count_low - a3.count_high);
    *out = {3, record_gains(awb, a[3], 1), exposure_weight(a3, e) * wq};
    return true;
  }
  // Cases 4 to 6.
  const awb_subzone_band_tuning_type& bands = bayer.subzone_band_tuning;
  for (int k = 4; k <= 6; ++k) {
    const awb_outdoor_special_view ak = awb_outdoor_special_fields(a[k]);
    const double bl = bands.outdoor_case_sum_b_range[k - 4][0];
    const double bh = bands.outdoor_case_sum_b_range[k - 4][1];
    const double d = static_cast<double>(s.d);
    // Each bound guards one of the weights below: exposure, ratio and class sum must lie under
    // their upper ends, and D above its lower end. Otherwise a factor could reach 0 or turn
    // negative.
    if (e < ak.fade_exp_end && s.r < ak.ratio_high && static_cast<float>(s.sa) < ak.sum_high && d > bl) {
      const double wr = falling(s.r, ak.ratio_low, ak.ratio_high);
      const double ws = falling(static_cast<double>(s.sa), ak.sum_low, ak.sum_high);
      // Rises with D, unlike the two factors before it: for a range of 100 to 300, D = 150 gives
      // 0.25.
      const double wd = d > bh ? 1.0 : 1.0 - (d - bh) / (bl - bh);
      *out = {k, record_gains(awb, a[k], 1), exposure_weight(ak, e) * wr * ws * wd};
      return true;
    }
  }
  // Case 7: the target itself.
  if (no_day_statistics(bayer)) {
    *out = {7, record_gains(awb, a[2], 1), 1.0};
    return true;
  }
  return false;
}

int extended_mode(_awb_internal_control* awb) {
  awb_bayer_struct_t& bayer = awb->bayer;
  // 1.
  if (bayer.current_exp_index > bayer.outdoor_exp_index) return 0;
  // 2.
  const awb_subzone_sums s = awb_bayer_subzone_sums(bayer, bayer.subzone_switch_tuning.subzone_mask_enable != 0);
  // The stored sums are 32 bits wide, so they are clamped; the case tests go on with the 64-bit
  // values in s.
  bayer.subzone_sum_a = static_cast<int32_t>(std::clamp<int64_t>(s.sa, INT32_MIN, INT32_MAX));
  bayer.subzone_sum_b = static_cast<int32_t>(std::clamp<int64_t>(s.d, INT32_MIN, INT32_MAX));
  bayer.subzone_sum_ratio = s.r;
  // Has to run before the special cases: it sets the ratios they are blended with, and its
  // heuristic code of 1 would overwrite theirs.
  awb_bayer_calculate_outdoor_ave_ratio(awb, static_cast<float>(s.d));
  // 3.
  special_case c{};
  if (extended_special_case(awb, s, &c)) {
    const float tr = bayer.ref_rg[AWB_NOON] * c.gains.r;
    const float tb = bayer.ref_bg[AWB_NOON] * c.gains.b;
    const float w = static_cast<float>(c.weight);
    // With a weight of 0.25, a target of 0.8 and an average of 0.6 the result is 0.65. Case 7 has
    // weight 1 and so drops the average.
    bayer.decision_rg = w * tr + (1.0f - w) * bayer.decision_rg;
    bayer.decision_bg = w * tb + (1.0f - w) * bayer.decision_bg;
    // Set only for a special case; with the plain average this function leaves the light index as
    // it was.
    bayer.decision = AWB_NOON;
    bayer.decision_available = 1;
    bayer.ah_heuristic_code = c.id;
  }
  AWB_LOG_DEBUG("AWB: outdoor sub-zones: Sa=%d, D=%d, R=%f, case=%d, decision (%f, %f)", bayer.subzone_sum_a,
                bayer.subzone_sum_b, bayer.subzone_sum_ratio, bayer.ah_heuristic_code, bayer.decision_rg,
                bayer.decision_bg);
  // 4.
  to_grid(awb);
  return 1;
}

// G from a record by exposure: the ratio band as the pair below the fade start, the gain pair from
// the fade end on, mixed between.
gain_pair legacy_exposure_pair(const awb_outdoor_special_view& x, int64_t e) {
  const gain_pair first{x.ratio_low, x.ratio_high};
  const gain_pair second{x.gain_r, x.gain_b};
  // If the fade end is not above the start, an exposure that passes this test also passes the next
  // one, so the mix never divides by zero.
  if (e < x.fade_exp_start) return first;
  if (e >= x.fade_exp_end) return second;
  return mix(exposure_weight(x, e), first, second);
}

// A return of 0 does not mean that the decision is untouched: the special rules and the no-day
// fallback set the noon decision and return 0 as well.
int legacy_mode(_awb_internal_control* awb) {
  awb_bayer_struct_t& bayer = awb->bayer;
  const int64_t e = bayer.current_exp_index;
  if (e > bayer.outdoor_exp_index) return 0;
  const awb_outdoor_special_adapter* a = awb->tuning.outdoor_special;
  // Legacy mode uses the fixed class ranges whatever the mask switch says.
  const awb_subzone_sums s = awb_bayer_subzone_sums(bayer, false);
  const awb_outdoor_special_view a0 = awb_outdoor_special_fields(a[0]);
  const awb_outdoor_special_view a1 = awb_outdoor_special_fields(a[1]);
  const awb_outdoor_special_view a2 = awb_outdoor_special_fields(a[2]);
  const awb_outdoor_special_view a3 = awb_outdoor_special_fields(a[3]);
  const awb_outdoor_special_view a7 = awb_outdoor_special_fields(a[7]);
  const gain_pair g1 = legacy_exposure_pair(a0, e);
  const gain_pair g2 = legacy_exposure_pair(a7, e);
  // 1.
  if (e < a2.fade_exp_start && s.sa + s.d < a2.count_low) {
    noon_times(awb, by_count(bayer.outdoor_zone_counter[1], a7, g2, gain_pair{a2.gain_r, a2.gain_b}));
    return 0;
  }
  // 2.
  if (e < a3.fade_exp_start && bayer.outdoor_zone_counter[4] > a3.count_low) {
    noon_times(awb, gain_pair{a3.gain_r, a3.gain_b});
    return 0;
  }
  // 3.
  for (int k = 4; k <= 6; ++k) {
    const awb_outdoor_special_view ak = awb_outdoor_special_fields(a[k]);
    // The record's fields have other roles here than in extended mode: ratio_high limits the class
    // sum Sa, and count_low is the lower limit for D.
    if (e < ak.fade_exp_start && s.r < ak.ratio_low && static_cast<float>(s.sa) < ak.ratio_high && s.d > ak.count_low) {
      noon_times(awb, gain_pair{ak.gain_r, ak.gain_b});
      return 0;
    }
  }
  // 4.
  if (!no_day_statistics(bayer)) {
    put_weighted_average(awb);
    bayer.decision = AWB_NOON;
    const int64_t c = bayer.outdoor_zone_counter[1];
    if (c >= a0.count_high) {
      multiply(bayer, g1);
    } else if (c >= a0.count_low) {  // low <= c < high
      // t is the share of the neutral pair: for a band of 10 to 20, c = 18 gives t = 0.2, so 80
      // percent of g1 applies. The branch order ensures low <= c < high and so a positive divisor.
      const double t =
          1.0 - static_cast<double>(c - a0.count_low) / static_cast<double>(a0.count_high - a0.count_low);
      multiply(bayer, mix(1.0 - t, g1, gain_pair{1.0f, 1.0f}));
    }
    const gain_pair own1{a1.gain_r, a1.gain_b};
    // Comes on top of the count-based gain. The pair acts fully below the fade start, shrinks
    // towards 1.0 within the fade and has no effect from the fade end on.
    if (e < a1.fade_exp_start) {
      multiply(bayer, own1);
    } else if (e < a1.fade_exp_end) {
      multiply(bayer, mix(exposure_weight(a1, e), own1, gain_pair{1.0f, 1.0f}));
    }
    to_grid(awb);
    return 1;
  }
  // 5.
  const float* no_day = bayer.subzone_band_tuning.outdoor_no_day_gain;
  // Reached only without day statistics, where the weighted average gives no usable starting
  // point.
  noon_times(awb, gain_pair{no_day[0], no_day[1]});
  return 0;
}

}  // namespace

awb_outdoor_special_view awb_outdoor_special_fields(const awb_outdoor_special_adapter& record) {
  awb_outdoor_special_view v{};
  v.count_low = record.count_threshold[0];
  v.count_high = record.count_threshold[1];
  v.fade_exp_start = awb_record_at<int64_t>(record.param168);
  v.fade_exp_end = awb_record_at<int64_t>(&record.item176[0]);
  float band[2];
  // These eight bytes hold two floats, at 184 and 188 of the record; memcpy reads them without
  // breaking the aliasing rules.
  std::memcpy(band, &record.item176[1], sizeof(band));
  v.ratio_low = band[0];
  v.ratio_high = band[1];
  v.sum_low = record.count_threshold_f[0];
  v.sum_high = record.count_threshold_f[1];
  v.gain_r = awb_record_at<float>(&record.param208[0]);
  v.gain_b = awb_record_at<float>(&record.param208[1]);
  return v;
}

awb_subzone_sums awb_bayer_subzone_sums(const awb_bayer_struct_t& bayer, bool masked) {
  int64_t sa = 0;
  int64_t sb = 0;
  if (masked) {
    sa = awb_bayer_class_mask_sum(bayer, bayer.subzone_sum_mask[0]);
    sb = awb_bayer_class_mask_sum(bayer, bayer.subzone_sum_mask[1]);
  } else {
    // Class 5 lies between the two ranges and counts in neither sum.
    for (int c = 6; c <= 18; ++c) sa += bayer.locus_region_cnt[c];
    for (int c = 0; c <= 4; ++c) sb += bayer.locus_region_cnt[c];
  }
  int64_t d = sb + bayer.outdoor_extra_zone_count;
  // Keeps the ratio finite: with Sa = 40 and nothing in D the ratio becomes 40.
  if (d == 0) d = 1;
  return {sa, d, static_cast<float>(static_cast<double>(sa) / static_cast<double>(d))};
}

void awb_bayer_calculate_outdoor_ave_ratio(_awb_internal_control* awb, float d) {
  awb_bayer_struct_t& bayer = awb->bayer;
  const awb_outdoor_special_adapter* a = awb->tuning.outdoor_special;
  // 1.
  put_weighted_average(awb);
  // 2 to 4: stages A, B (when enabled) and C.
  auto stage = [&](const awb_outdoor_special_adapter& record, int32_t measure) {
    const awb_outdoor_special_view v = awb_outdoor_special_fields(record);
    gain_stage(bayer, record_gains(awb, record, 0), measure, static_cast<double>(v.count_low),
               static_cast<double>(v.count_high));
  };
  stage(a[0], bayer.outdoor_zone_counter[1]);
  if (bayer.subzone_switch_tuning.outdoor_avg_stage_b_enable != 0) {
    stage(awb->tuning.outdoor_special9, bayer.outdoor_zone_counter[6]);
  }
  stage(a[1], bayer.outdoor_zone_counter[7]);
  // 5.
  const int32_t* x = bayer.subzone_switch_tuning.outdoor_avg_exp_index;
  const gain_pair g0{bayer.outdoor_avg_exp_gain[0][0], bayer.outdoor_avg_exp_gain[0][1]};
  const gain_pair g1{bayer.outdoor_avg_exp_gain[1][0], bayer.outdoor_avg_exp_gain[1][1]};
  const gain_pair one{1.0f, 1.0f};
  const int64_t e = bayer.current_exp_index;
  gain_pair g = one;
  // The four limits are expected in ascending order. With 100, 200, 300 and 400, exposure 150
  // gives half g0 and half g1, 250 gives g1, 350 lies halfway between g1 and 1.0, and from 400 on
  // the pair is neutral.
  if (e < x[0]) {
    g = g0;
  } else if (e < x[1]) {
    // Widened to 64 bits before subtracting, so that limits far apart can't overflow.
    g = mix(1.0 - static_cast<double>(e - x[0]) / static_cast<double>(static_cast<int64_t>(x[1]) - x[0]), g0, g1);
  } else if (e < x[2]) {
    g = g1;
  } else if (e < x[3]) {
    g = mix(1.0 - static_cast<double>(e - x[2]) / static_cast<double>(static_cast<int64_t>(x[3]) - x[2]), g1, one);
  }
  // Exposure has chosen the pair; the class sum D now decides how much of it applies.
  gain_stage(bayer, g, d, bayer.subzone_band_tuning.outdoor_avg_sum_low, bayer.subzone_band_tuning.outdoor_avg_sum_high);
  // 6.
  bayer.ah_heuristic_code = 1;
}

int awb_bayer_exposure_outdoor_heuristic_with_subdecision_zones(_awb_internal_control* awb) {
  return awb->extended_tuning_enable != 0 ? extended_mode(awb) : legacy_mode(awb);
}
