// Scene heuristics driver, temporal heuristics, dominant white point of the history and its filter
// of the white decision, A/H warm-up.
#include "camera/stats/awb/algorithm/awb_bayer_heuristics.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "camera/common/float_to_integer.h"
#include "camera/stats/awb/algorithm/awb_bayer_decision.h"
#include "camera/stats/awb/algorithm/awb_bayer_extreme_scene.h"
#include "camera/stats/awb/algorithm/awb_bayer_face.h"
#include "camera/stats/awb/algorithm/awb_bayer_flash_gain.h"
#include "camera/stats/awb/algorithm/awb_bayer_grid_distance.h"
#include "camera/stats/awb/algorithm/awb_bayer_guards.h"
#include "camera/stats/awb/algorithm/awb_bayer_history.h"
#include "camera/stats/awb/algorithm/awb_bayer_outdoor_subzones.h"
#include "camera/stats/awb/algorithm/awb_bayer_single_color.h"
#include "camera/stats/awb/algorithm/awb_bayer_utils.h"
#include "camera/stats/awb/awb_debug.h"
#include "camera/stats/awb/awb_log.h"

namespace {

// A frame whose decision is not to be used: the neutral point, no illuminant, no confidence.
void reject_frame(awb_bayer_struct_t& bayer) {
  bayer.decision_available = 0;
  bayer.decision_rg = 1.0f;
  bayer.decision_bg = 1.0f;
  bayer.decision = kAwbLightNone;
}

// Number of samples with a grid position (valid and outlier samples).
int sample_count(const awb_bayer_struct_t& bayer) {
  // Held to 0..kAwbMaxRegions because the loops below index the converted arrays with it and the
  // share thresholds scale by it.
  return std::clamp(bayer.converted_cnt, 0, kAwbMaxRegions);
}

bool is_warm_decision(int decision) {
  return decision == AWB_A || decision == AWB_H || decision == 10 || decision == 11;
}

// The face history sums over history indices 0 .. count - 1, then the face colour temperature of
// the next frame.
void face_temporal(_awb_internal_control* awb, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) awb_bayer_face_temporal_heuristic1(awb, static_cast<int>(i));
  awb_bayer_face_temporal_heuristic2(awb);
}

// Steps 3 and 4 of the driver: the valid-sample tests, the compact cluster, the group heuristics
// by the entry decision's group and the all-outlier heuristic.
void valid_sample_tests(_awb_internal_control* awb, int entry_decision, int white_decision) {
  // Runs when the special heuristics did not decide. The outcome is a rejected frame, the compact
  // cluster, a group heuristic or the all-outlier handling, and heuristic_code_first records
  // which. The early returns for an unavailable decision and for a decision without a group leave
  // that code as it was.
  awb_bayer_struct_t& bayer = awb->bayer;
  const awb_heuristics_tuning_type& t = bayer.heuristics_tuning;
  const int64_t exp_index = bayer.current_exp_index;
  const int64_t valid = bayer.valid_stat_cnt;
  if (valid != 0) {
    // Percent and counts come from the tuning and the frame: the thresholds are taken in 64 bits.
    const int64_t total = sample_count(bayer);
    // Integer percentages: with valid_stat_percent = 3 and 768 samples, t1 = 2304 / 100 = 23 and
    // t2 = 3072 / 100 = 30, so the second limit is one percent looser.
    const int64_t t1 = static_cast<int64_t>(t.valid_stat_percent) * total / 100;
    const int64_t t2 = (static_cast<int64_t>(t.valid_stat_percent) + 1) * total / 100;
    const int64_t max_index = bayer.max_exp_index_m1;
    // Low exposure indices are the bright ones. Above the outdoor index the looser limit t2
    // decides; the stricter t1 matters where the margin below the maximum index reaches down to
    // the outdoor index or further.
    if ((valid <= t1 && exp_index > max_index - t.valid_stat_exp_margin) ||
        (valid <= t2 && exp_index > bayer.outdoor_exp_index)) {
      reject_frame(bayer);
      bayer.heuristic_code_first = AWB_HEURISTIC_FEW_VALID_REJECT;
      AWB_LOG_DEBUG("AWB: Valid stat < %d percent, exp_index=%d>%d,Reject Frame: (rg, bg, decision)=(%f,%f,%d)",
                    t.valid_stat_percent, bayer.current_exp_index,
                    static_cast<int>(std::clamp<int64_t>(max_index - 30, INT32_MIN, INT32_MAX)),
                    bayer.decision_rg, bayer.decision_bg, bayer.decision);
      return;
    }
    if (bayer.decision_available == 0) return;
    AWB_LOG_DEBUG("AWB: Valid Samples");
    // The distance field is compared with a squared threshold, so a threshold of 10 admits values
    // up to 100; 64 bits keep the square from overflowing. Both tests must hold: the samples lie
    // close together and their centre lies near a reference.
    const int64_t distance = t.compact_distance_threshold;
    if (static_cast<float>(bayer.compact_cluster_spread) < static_cast<float>(t.compact_spread_threshold) &&
        bayer.sgw_ref_distance <= distance * distance) {
      awb_bayer_compact_cluster_heuristic(awb);
      AWB_LOG_DEBUG("AWB: Valid Stat: compact cluster heuristic: (rg, bg, decision)=(%f,%f,%d)",
                    bayer.decision_rg, bayer.decision_bg, bayer.decision);
      bayer.heuristic_code_first = AWB_HEURISTIC_COMPACT_CLUSTER;
      return;
    }
    using group_fn = bool (*)(_awb_internal_control*, int, int, int);
    // Indexed by awb_temporal_group_of, so the order day, fluorescent, A, H must match the group
    // numbers. The log table and the codes counted up from AWB_HEURISTIC_DAY follow the same
    // order.
    static constexpr group_fn kGroup[AWB_TEMPORAL_GROUPS] = {awb_bayer_awb_heuristics1, awb_bayer_awb_heuristics2,
                                                             awb_bayer_awb_heuristics3, awb_bayer_awb_heuristics4};
    static constexpr const char* kGroupLog[AWB_TEMPORAL_GROUPS] = {
        "AWB: ValidSample: Heuristic-1: Grey=(rg, bg, decision)=(%f,%f,%d)",
        "AWB: ValidSample: Heuristic-2: Grey=(rg, bg, decision)=(%f,%f,%d)",
        "AWB: ValidSample: Heuristic-3: Grey=(rg, bg, decision)=(%f,%f,%d)",
        "AWB: ValidSample: Heuristic-4: Grey=(rg, bg, decision)=(%f,%f,%d)"};
    // Goes by the decision the driver was entered with, not the current one. A decision outside
    // the four groups has no table slot and stays as it is.
    const int g = awb_temporal_group_of(entry_decision);
    if (g >= AWB_TEMPORAL_GROUPS) return;
    kGroup[g](awb, bayer.current_exp_index, entry_decision, white_decision);
    AWB_LOG_AT(awb_debug_log_level(), kGroupLog[g], bayer.decision_rg, bayer.decision_bg, bayer.decision);
    bayer.heuristic_code_first = AWB_HEURISTIC_DAY + g;
    return;
  }
  // awb_bayer_temporal_heuristics rejects the frame while this is 1. The horizon and noon cases of
  // the all-outlier heuristic set it back to 0, so their decision survives that step.
  bayer.no_valid_stat = 1;
  AWB_LOG_DEBUG("AWB: All-Outliers, No Valid Sample! ");
  if (t.all_outlier_heuristic_flag != 1) {
    reject_frame(bayer);
    bayer.heuristic_code_first = AWB_HEURISTIC_NO_VALID_REJECT;
    AWB_LOG_DEBUG("AWB: All-Outlier: Reject Frame: (rg, bg, decision)=(%f,%f,%d)", bayer.decision_rg,
                  bayer.decision_bg, bayer.decision);
    return;
  }
  AWB_LOG_DEBUG("AWB: all outlier heuristic is on: all_outlier_heuristic_flag=%d ",
                t.all_outlier_heuristic_flag);
  awb_bayer_all_outlier_heuristic(awb);
  bayer.heuristic_code_first = AWB_HEURISTIC_ALL_OUTLIER;
}

// Step 15: the colour temperature of the decision point for the face heuristic of the next frame.
void heuristic_decision_cct(_awb_internal_control* awb) {
  awb_bayer_struct_t& bayer = awb->bayer;
  // Cleared first, so a decision that cannot be placed on the grid or classified leaves 0.0 and
  // not the value of an earlier frame. The temperature is picked up from bayer.sample_cct after
  // the lookup, not from an output argument.
  awb->awb_custom_data_p->face_heuristic_cct[0] = 0.0f;
  int rg_idx = 0;
  int bg_idx = 0;
  if (awb_bayer_float_to_grid_conversion(awb, bayer.decision_rg, bayer.decision_bg, &rg_idx, &bg_idx) != 0) {
    return;
  }
  int distance = 0;
  int light = kAwbLightNone;
  if (awb_bayer_grid_sample_distance(awb, &bayer, rg_idx, bg_idx, &distance, &light) != 0) return;
  awb->awb_custom_data_p->face_heuristic_cct[0] = bayer.sample_cct;
}

// Group code 1 (day) .. 4 (H) of a decision, 0 for none.
int group_code(int decision) {
  // Same numbering as history_white.source, which is why awb_bayer_white_temp_filter_new2 can
  // compare the two. A decision without a group gives 0 and so matches no source of 1 or more.
  const int g = awb_temporal_group_of(decision);
  return g < AWB_TEMPORAL_GROUPS ? g + 1 : 0;
}

// Moves the decision point toward reference point `light` by ratio r.
void move_toward(awb_bayer_struct_t& bayer, int light, float r) {
  // r = 0 keeps the point and r = 1 lands on the reference. With r = 0.25, a reference rg of 0.8
  // and a decision rg of 0.6 give 0.65. Cells and ratios move by the same r, and bayer.decision is
  // not changed.
  bayer.decision_rg = r * bayer.ref_rg[light] + (1.0f - r) * bayer.decision_rg;
  bayer.decision_bg = r * bayer.ref_bg[light] + (1.0f - r) * bayer.decision_bg;
  bayer.stat_rg_idx = camera_common::float_to_integer<int32_t>(
      r * static_cast<float>(bayer.ref_rg_idx[light]) + (1.0f - r) * static_cast<float>(bayer.stat_rg_idx));
  bayer.stat_bg_idx = camera_common::float_to_integer<int32_t>(
      r * static_cast<float>(bayer.ref_bg_idx[light]) + (1.0f - r) * static_cast<float>(bayer.stat_bg_idx));
}

// Puts the decision on grid cell (rg_idx, bg_idx), kept inside the grid, with ratios (rg, bg);
// with `classify` the decision becomes the nearest reference of the cell.
void set_decision(_awb_internal_control* awb, int64_t rg_idx, int64_t bg_idx, float rg, float bg,
                  bool classify) {
  awb_bayer_struct_t& bayer = awb->bayer;
  // The cell is clamped but the ratios are stored as passed, so for a blend outside the grid the
  // two describe different points. Without classification the caller has to set bayer.decision
  // itself.
  bayer.stat_rg_idx = static_cast<int32_t>(std::clamp<int64_t>(rg_idx, 0, kAwbGridSize - 1));
  bayer.stat_bg_idx = static_cast<int32_t>(std::clamp<int64_t>(bg_idx, 0, kAwbGridSize - 1));
  bayer.decision_rg = rg;
  bayer.decision_bg = bg;
  if (!classify) return;
  int distance = 0;
  awb_bayer_grid_sample_distance(awb, &bayer, bayer.stat_rg_idx, bayer.stat_bg_idx, &distance, &bayer.decision);
}

// Mean squared R/G and B/G deviations of the listed cells from (rg0, bg0), over the cells strictly
// inside 0 .. 242; divided by `divisor`, or by the number of such cells when it is 0.
void mean_square_deviation(const int32_t* rg, const int32_t* bg, int n, int32_t rg0, int32_t bg0,
                           int64_t divisor, float out[2]) {
  double sum_rg = 0.0;
  double sum_bg = 0.0;
  int64_t used = 0;
  for (int i = 0; i < n; ++i) {
    // Cells on or beyond the edges 0 and 242 are left out of the sums. With a fixed divisor they
    // still dilute the mean: three samples with squared deviation 4 and one at 242 give 12 / 4 =
    // 3, but 12 / 3 = 4 when the divisor is 0.
    if (rg[i] <= 0 || rg[i] >= 242 || bg[i] <= 0 || bg[i] >= 242) continue;
    const double drg = static_cast<double>(rg[i]) - rg0;
    const double dbg = static_cast<double>(bg[i]) - bg0;
    sum_rg += drg * drg;
    sum_bg += dbg * dbg;
    ++used;
  }
  const int64_t d = divisor != 0 ? divisor : used;
  // With nothing usable, out keeps its contents, so the caller has to zero it beforehand, as
  // awb_bayer_stat_distribution does.
  if (used == 0 || d <= 0) return;
  out[0] = static_cast<float>(sum_rg / static_cast<double>(d));
  out[1] = static_cast<float>(sum_bg / static_cast<double>(d));
}

// A decision point: grid cell and ratios.
struct awb_point {
  int32_t rg_idx;
  int32_t bg_idx;
  float rg;
  float bg;
};

// Returns a copy. The outdoor path depends on that: it saves the point, lets the outdoor heuristic
// overwrite the decision and then blends the two.
awb_point current_point(const awb_bayer_struct_t& bayer) {
  return {bayer.stat_rg_idx, bayer.stat_bg_idx, bayer.decision_rg, bayer.decision_bg};
}

awb_point white_point(const awb_bayer_struct_t& bayer) {
  return {bayer.white_rg_idx, bayer.white_bg_idx, bayer.white_rg, bayer.white_bg};
}

awb_point day_cluster_point(const awb_bayer_struct_t& bayer) {
  const awb_cluster_stat& c = bayer.cluster[AWB_CLUSTER_DAY];
  return {c.rg_idx, c.bg_idx, c.rg, c.bg};
}

awb_point reference_point(const awb_bayer_struct_t& bayer, int light) {
  return {bayer.ref_rg_idx[light], bayer.ref_bg_idx[light], bayer.ref_rg[light], bayer.ref_bg[light]};
}

// Leaves bayer.decision alone; a caller that changes the light as well sets it separately.
void put_point(awb_bayer_struct_t& bayer, const awb_point& p) {
  bayer.stat_rg_idx = p.rg_idx;
  bayer.stat_bg_idx = p.bg_idx;
  bayer.decision_rg = p.rg;
  bayer.decision_bg = p.bg;
}

// Nearest reference of grid cell (rg_idx, bg_idx).
int nearest_reference(_awb_internal_control* awb, int rg_idx, int bg_idx) {
  int distance = 0;
  int light = kAwbLightNone;
  awb_bayer_grid_sample_distance(awb, &awb->bayer, rg_idx, bg_idx, &distance, &light);
  return light;
}

// The decision becomes reference point `light` times the gain pair (gr, gb), its cells by the
// clamped conversion.
void set_scaled_reference(_awb_internal_control* awb, int light, float gr, float gb, int decision) {
  // One argument picks the reference to scale and another the light to record, so the two may
  // differ. The cells are derived from the scaled ratios, not taken from the reference's own
  // cells.
  awb_bayer_struct_t& bayer = awb->bayer;
  bayer.decision_rg = bayer.ref_rg[light] * gr;
  bayer.decision_bg = bayer.ref_bg[light] * gb;
  awb_bayer_float_to_grid_conversion(awb, bayer.decision_rg, bayer.decision_bg, &bayer.stat_rg_idx,
                                     &bayer.stat_bg_idx);
  bayer.decision = decision;
}

bool is_day_decision_for_outdoor(int decision) {
  return decision == AWB_D65 || decision == AWB_D50 || decision == AWB_D75 || decision == AWB_NOON;
}

// A grid cell from a float position, held inside the grid.
int32_t grid_cell(double v) {
  // Written as a negated test so that NaN also becomes cell 0. The upper test has to precede the
  // cast, which is undefined for a value too large for int32_t. The fraction is cut, so 57.9 gives
  // 57; a caller that wants rounding adds 0.5 first.
  if (!(v > 0.0)) return 0;
  if (v >= kAwbGridMaxIndex) return kAwbGridMaxIndex;
  return static_cast<int32_t>(v);
}

void clear_green_projection(awb_bayer_struct_t& bayer) {
  bayer.green_proj_rg_idx = bayer.green_proj_bg_idx = 0;
  bayer.green_proj_rg = bayer.green_proj_bg = 0.0f;
}

}  // namespace

// Finds the squared distance of the sample farthest from the SGW point, and the reference nearest
// to that point. The sample tests and both compact-cluster paths read these fields, so the driver
// fills them first. With SGW at (100, 50), a sample at (103, 54) contributes 9 + 16 = 25.
int awb_bayer_compact_cluster_stat_process(_awb_internal_control* awb) {
  awb_bayer_struct_t& bayer = awb->bayer;
  const int n = sample_count(bayer);
  int64_t largest = 0;
  for (int i = 0; i < n; ++i) {
    const int64_t drg = static_cast<int64_t>(bayer.converted_rg_idx[i]) - bayer.sgw_rg_idx;
    const int64_t dbg = static_cast<int64_t>(bayer.converted_bg_idx[i]) - bayer.sgw_bg_idx;
    largest = std::max(largest, drg * drg + dbg * dbg);
  }
  bayer.compact_cluster_spread = static_cast<int32_t>(std::min<int64_t>(largest, INT32_MAX));
  // Far start value: if the lookup stores nothing, squared thresholds up to 999 * 999 = 998001
  // still count the cluster as far from the grey zone.
  bayer.sgw_ref_distance = 999999;
  bayer.sgw_ref_decision = kAwbLightNone;
  awb_bayer_grid_sample_distance(awb, &bayer, bayer.sgw_rg_idx, bayer.sgw_bg_idx, &bayer.sgw_ref_distance,
                                 &bayer.sgw_ref_decision);
  return 0;
}

// Measures three spreads: all samples around the SGW point, outliers around their mean and valid
// samples around theirs. The results are zeroed before summing because a group without usable
// samples writes nothing.
int awb_bayer_stat_distribution(_awb_internal_control* awb) {
  awb_bayer_struct_t& bayer = awb->bayer;
  const int n = sample_count(bayer);
  bayer.spread_max_distance = 0;
  for (float* v : {bayer.spread_sgw_var, bayer.spread_outlier_var, bayer.spread_valid_var}) v[0] = v[1] = 0.0f;
  double sum_rg = 0.0;
  double sum_bg = 0.0;
  int64_t largest = 0;
  for (int i = 0; i < n; ++i) {
    const int64_t drg = static_cast<int64_t>(bayer.converted_rg_idx[i]) - bayer.sgw_rg_idx;
    const int64_t dbg = static_cast<int64_t>(bayer.converted_bg_idx[i]) - bayer.sgw_bg_idx;
    largest = std::max(largest, drg * drg + dbg * dbg);
    sum_rg += static_cast<double>(drg * drg);
    sum_bg += static_cast<double>(dbg * dbg);
  }
  bayer.spread_max_distance = static_cast<int32_t>(std::min<int64_t>(largest, INT32_MAX));
  if (n > 0) {
    bayer.spread_sgw_var[0] = static_cast<float>(sum_rg / n);
    bayer.spread_sgw_var[1] = static_cast<float>(sum_bg / n);
  }
  // The divisor 0 averages the outliers over their usable cells, while the valid samples below are
  // averaged over their full count, edge cells included.
  mean_square_deviation(bayer.outlier_rg_idx, bayer.outlier_bg_idx,
                        std::clamp(bayer.outlier_sample_count, 0, kAwbMaxRegions), bayer.outlier_ave_rg_idx,
                        bayer.outlier_ave_bg_idx, 0, bayer.spread_outlier_var);
  const int valid = std::clamp(bayer.valid_stat_cnt, 0, kAwbMaxRegions);
  mean_square_deviation(bayer.valid_rg_idx, bayer.valid_bg_idx, valid, bayer.valid_ave_rg_idx,
                        bayer.valid_ave_bg_idx, valid, bayer.spread_valid_var);
  return 0;
}

// Serves two callers. valid_sample_tests comes with valid samples and has already tested the
// distance, so the SGW point is taken as it is. The all-outlier heuristic comes with none and
// needs samples, positive ratios and a near reference, or the frame is rejected. The accepting
// paths do not raise decision_available.
int awb_bayer_compact_cluster_heuristic(_awb_internal_control* awb) {
  awb_bayer_struct_t& bayer = awb->bayer;
  const int64_t threshold = bayer.heuristics_tuning.sgw_grey_distance_threshold;
  auto take_sgw = [&] {
    set_decision(awb, bayer.sgw_rg_idx, bayer.sgw_bg_idx, bayer.sgw_rg, bayer.sgw_bg, false);
    bayer.decision = bayer.sgw_ref_decision;
  };
  if (bayer.valid_stat_cnt != 0) {
    take_sgw();
    bayer.compact_cluster_flag = 1;
    AWB_LOG_DEBUG("AWB:Valid Stat Compact cluster: use SGW(rg,bg)=(%f,%f)/n", bayer.sgw_rg, bayer.sgw_bg);
    bayer.ah_heuristic_code = 3;
  } else if (sample_count(bayer) > 0 && bayer.sgw_rg > 0.0f && bayer.sgw_bg > 0.0f &&
             bayer.sgw_ref_distance <= threshold * threshold) {
    take_sgw();
    AWB_LOG_DEBUG("AWB:Compact cluster close to grey zone: use SGW(rg,bg)=(%f,%f)/n", bayer.sgw_rg, bayer.sgw_bg);
    bayer.ah_heuristic_code = 1;
  } else {
    reject_frame(bayer);
    AWB_LOG_DEBUG("AWB:Compact cluster is far from grey zone, reject frame!/n");
    bayer.ah_heuristic_code = 2;
  }
  return 1;
}

// Blends point a and point b by the samples behind them: a weighs c1 * m1 * s6 * s0 and b weighs
// c2 * m2 * s4 * s2. With all factors 1 and m1 = m2 = 2, counts of 30 and 10 give weights 60 and
// 20, so rg 0.5 and 0.9 blend to 48 / 80 = 0.6. The result is classified again, so the light may
// change too.
void awb_bayer_mixed_lighting_cluster_weight(_awb_internal_control* awb, int c1, int c2, int m1, int m2,
                                             float s6, float s4, float s0, float s2, int a_rg_idx,
                                             int a_bg_idx, float a_rg, float a_bg, int b_rg_idx,
                                             int b_bg_idx, float b_rg, float b_bg) {
  awb_bayer_struct_t& bayer = awb->bayer;
  // Counts times mean weights are taken in 64 bits before they become weights.
  const float w1 = static_cast<float>(static_cast<int64_t>(c1) * m1) * s6 * s0;
  const float w2 = static_cast<float>(static_cast<int64_t>(c2) * m2) * s4 * s2;
  // With no weight on either side the frame is rejected, unlike weights that cancel each other,
  // which keep the decision.
  if (w1 == 0.0f && w2 == 0.0f) {
    reject_frame(bayer);
    return;
  }
  // Weights that cancel or are not finite leave the decision as it is.
  const float sum = w1 + w2;
  if (sum == 0.0f || !std::isfinite(sum)) return;
  auto grid = [&](int a, int b) {
    // The weighted sum is cut to a whole number before the division, which matters for fractional
    // weights. With weights 60 and 20, cells 101 and 110 give 8260 / 80 = 103.25 before the
    // conversion.
    const float blended = std::trunc(w1 * static_cast<float>(a) + w2 * static_cast<float>(b));
    return camera_common::float_to_integer<int64_t>(blended / sum);
  };
  set_decision(awb, grid(a_rg_idx, b_rg_idx), grid(a_bg_idx, b_bg_idx), (w1 * a_rg + w2 * b_rg) / sum,
               (w1 * a_bg + w2 * b_bg) / sum, true);
}

// Blends by exposure inside a band: all of point a at lo, all of point b at hi. With lo = 100, hi
// = 200 and an exposure index of 130, a weighs 70 and b weighs 30. The names cross over: w1
// belongs to b and w2 to a. As in the cluster blend, the light is looked up again from the
// resulting cell.
void awb_bayer_mixed_lighting_exp_weight(_awb_internal_control* awb, int lo, int hi, int c, float s,
                                         int a_rg_idx, int a_bg_idx, float a_rg, float a_bg,
                                         int b_rg_idx, int b_bg_idx, float b_rg, float b_bg) {
  awb_bayer_struct_t& bayer = awb->bayer;
  const float e = static_cast<float>(bayer.current_exp_index);
  float w1 = 1.0f;
  float w2 = 0.0f;
  // Point a needs support: unless c exceeds the share s of all samples, the start weights 1 and 0
  // select point b outright. A share of 0.1 of 768 samples takes 77 of them, and a share of 0
  // takes one.
  if (static_cast<float>(c) > s * static_cast<float>(sample_count(bayer))) {
    w1 = e - static_cast<float>(lo);
    w2 = static_cast<float>(hi) - e;
  }
  // An empty band (lo = hi) has no blend: the decision stays as it is.
  const float sum = w1 + w2;
  if (sum == 0.0f || !std::isfinite(sum)) return;
  auto grid = [&](int a, int b) {
    return camera_common::float_to_integer<int64_t>((w1 * static_cast<float>(b) + w2 * static_cast<float>(a)) / sum);
  };
  set_decision(awb, grid(a_rg_idx, b_rg_idx), grid(a_bg_idx, b_bg_idx), (w1 * b_rg + w2 * a_rg) / sum,
               (w1 * b_bg + w2 * a_bg) / sum, true);
}

// Carries one frame from its incoming decision to published gains. The special heuristics have the
// first say; otherwise the sample tests run. Warm-up, single-colour, extreme-environment and face
// steps then adjust the result, the history step follows, and the gains are computed from whatever
// point remains. The order matters because these steps work on the same decision fields in place.
int awb_bayer_awb_heuristics(_awb_internal_control* awb) {
  awb_bayer_struct_t& bayer = awb->bayer;
  const awb_heuristics_tuning_type& t = bayer.heuristics_tuning;
  // Saved now because the steps below overwrite bayer.decision, while the group heuristic is
  // chosen by the decision the frame came in with.
  const int entry_decision = bayer.decision;
  const int white_decision = bayer.white_decision;
  // 1.
  awb_bayer_compact_cluster_stat_process(awb);
  awb_bayer_stat_distribution(awb);
  // 2 to 4.
  if (awb_bayer_special_heuristics(awb)) {
    AWB_LOG_DEBUG("AWB: Use special heuristics");
    bayer.heuristic_code_first = AWB_HEURISTIC_SPECIAL;
  } else {
    valid_sample_tests(awb, entry_decision, white_decision);
  }
  // 6.
  AWB_LOG_DEBUG("AWB: A_H_warm_up_enable: AA: %d, HH:%d.", t.aa_warm_up_enable, t.hh_warm_up_enable);
  // Tests the current decision, so a light chosen by the steps above can bring on the warm-up or
  // prevent it.
  if ((t.aa_warm_up_enable != 0 || t.hh_warm_up_enable != 0) && is_warm_decision(bayer.decision)) {
    awb_bayer_AH_warmup(awb);
  }
  // 7.
  if (bayer.scene_switch_tuning.single_color_enable != 0) awb_single_color_heuristic(awb);
  if (bayer.scene_switch_tuning.extreme_environment_enable != 0) awb_extreme_environment_heuristic(awb);
  // 8.
  const bool face = awb_face_assist_active(awb);
  if (face && awb->awb_custom_data_p->face_stats_cnt > 0) awb_bayer_face_awb_heuristic(awb);
  // 9.
  update_awb_debug_heuristic_infomation(awb);
  // 10. Flash frames do not feed the history.
  if (awb->main_flash == 0 && awb->external_flash_mode != 2 && awb->torch_flash_on == 0) {
    awb_bayer_history_update(awb);
    const uint32_t count = awb->awb_history_count;
    const uint32_t size = awb->awb_history_buffer_size;
    AWB_LOG_DEBUG("AWB: history buffer size:%d.", static_cast<int>(size));
    // A full history runs the whole temporal pass, which walks the entire buffer. While the buffer
    // is still filling, from 4 entries and 6 exposure records on, the face sums alone are built
    // over the filled part.
    if (count == size) {
      awb_bayer_temporal_heuristics(awb);
    } else if (count < size && count >= 4 && bayer.aec_history_count >= 6 && face) {
      face_temporal(awb, count);
    }
  }
  // 11.
  update_awb_debug_history_infomation(awb);
  // 12. A point that is not a positive ratio has no gains.
  float gains[3] = {0.0f, 0.0f, 0.0f};
  // Taken after the temporal step, so the gains belong to the point published below. Because the
  // array starts at zero, a frame with a non-positive ratio publishes zero gains and not what
  // frame_gains still holds.
  if (bayer.decision_rg > 0.0f && bayer.decision_bg > 0.0f) {
    awb_bayer_rgb_gain_compute(awb, bayer.decision_rg, bayer.decision_bg);
    for (int c = 0; c < 3; ++c) gains[c] = bayer.frame_gains[c];
  }
  // 13.
  bayer.frame_result.valid = bayer.decision_available;
  // A rejected frame is published as well, with the neutral 1.0 ratios and no light; the valid
  // field above is what marks it as unusable.
  bayer.frame_result.decision = bayer.decision;
  bayer.frame_result.r_gain = gains[0];
  bayer.frame_result.g_gain = gains[1];
  bayer.frame_result.b_gain = gains[2];
  awb->decision_rg = bayer.decision_rg;
  awb->decision_bg = bayer.decision_bg;
  awb->decision_core = bayer.decision;
  // 14.
  AWB_LOG_DEBUG("AWB: final-awb-decision(rg, bg, decision)=(%f,%f,%d), final-awb-gains=(%f,%f,%f) confidence=%d",
                bayer.decision_rg, bayer.decision_bg, bayer.decision, gains[0], gains[1], gains[2],
                bayer.decision_available);
  AWB_LOG_INFO("AWB: final-awb-decision(rg, bg, decision)=(%f,%f,%d), final-awb-gains=(%f,%f,%f) confidence=%d",
               bayer.decision_rg, bayer.decision_bg, bayer.decision, gains[0], gains[1], gains[2],
               bayer.decision_available);
  AWB_LOG_INFO("AWB: Heuristic_ID=(%d,%d,%d,%d)", bayer.heuristic_code_first, bayer.heuristic_code_second,
               bayer.ah_heuristic_code, bayer.heuristic_code_fourth);
  // 15.
  heuristic_decision_cct(awb);
  return 0;
}

// Accumulates into its arguments, so the caller must pass start values. The walk begins after the
// next write position and goes round the ring. The entry at that position serves as the first
// predecessor for the steps and does not enter the extremes. With len = 5 and write = 2 it visits
// 3, 4, 0 and 1; with a length of 1 it visits nothing and the arguments keep their values.
void bawb_agw_aec_history_check(_awb_internal_control* awb, int* max_exp_index, int* min_exp_index,
                                int* max_luma, int* min_luma, int* max_exp_step, int* max_luma_step) {
  const awb_bayer_struct_t& bayer = awb->bayer;
  // Length and position are both brought into range first: a length of 0 would divide by zero in
  // the modulo, and a write position outside the ring would be a stop index that i never reaches.
  int32_t len = awb->awb_custom_data_p != nullptr ? awb->awb_custom_data_p->aec_history_len : 1;
  len = std::clamp<int32_t>(len, 1, kAwbAecMaxHistory);
  const int32_t write = bayer.aec_history_next_pos >= 0 && bayer.aec_history_next_pos < len
                            ? bayer.aec_history_next_pos
                            : 0;
  awb_aec_history_entry previous = bayer.aec_history[write];
  // Steps between two host values are taken in 64 bits and saturated.
  auto step = [](int32_t a, int32_t b) {
    return static_cast<int>(std::min<int64_t>(std::llabs(static_cast<int64_t>(a) - b), INT32_MAX));
  };
  for (int32_t i = (write + 1) % len; i != write; i = (i + 1) % len) {
    const awb_aec_history_entry& e = bayer.aec_history[i];
    *max_exp_index = std::max(*max_exp_index, e.exp_index);
    *min_exp_index = std::min(*min_exp_index, e.exp_index);
    *max_luma = std::max(*max_luma, e.aec_luma);
    *min_luma = std::min(*min_luma, e.aec_luma);
    *max_exp_step = std::max(*max_exp_step, step(e.exp_index, previous.exp_index));
    *max_luma_step = std::max(*max_luma_step, step(e.aec_luma, previous.aec_luma));
    previous = e;
  }
}

// Condenses the history into counts, averages and exposure spreads for the four groups, then hands
// over to the lock and stability steps. The driver calls it with a full buffer. Returns 1 after a
// complete pass and -1 when there is too little history or the frame had no valid sample.
int awb_bayer_temporal_heuristics(_awb_internal_control* awb) {
  awb_bayer_struct_t& bayer = awb->bayer;
  awb_temporal_type& tm = bayer.temporal;
  // 1.
  tm.hist_exp_min = tm.aec_hist_exp_min = 999;
  // Reset before the early returns, so a call that stops early leaves zero counts and 999 spreads,
  // not the figures of an earlier frame.
  tm.hist_exp_max = tm.aec_hist_exp_max = 0;
  tm.aec_exp_spread = tm.white_exp_spread = tm.mean_exp_index = 999;
  for (int g = 0; g < AWB_TEMPORAL_GROUPS; ++g) {
    tm.count[g] = tm.ww_count[g] = tm.gw_count[g] = 0;
    tm.ave_rg[g] = tm.ave_bg[g] = tm.ww_ave_rg[g] = tm.ww_ave_bg[g] = tm.gw_ave_rg[g] = tm.gw_ave_bg[g] = 0.0f;
  }
  // 2.
  const uint32_t fill = awb->awb_history_count;
  if (fill < 4 || bayer.aec_history_count < 6 || awb->awb_history == nullptr) return -1;
  // 3.
  if (bayer.no_valid_stat == 1) {
    reject_frame(bayer);
    return -1;
  }
  // 4.
  const bool face = awb_face_assist_active(awb);
  int64_t exp_sum = 0;
  int64_t weight_sum[AWB_TEMPORAL_GROUPS] = {0, 0, 0, 0};
  // Walks the buffer size, not the fill count. The mean exposure below divides by the fill count,
  // so the two agree when the buffer is full, as in the driver's call.
  for (uint32_t i = 0; i < awb->awb_history_buffer_size; ++i) {
    if (face) awb_bayer_face_temporal_heuristic1(awb, static_cast<int>(i));
    const awb_history_entry_type& e = awb->awb_history[i];
    const int32_t exp_index = e.word[AWB_HIST_EXP_INDEX];
    exp_sum += exp_index;
    tm.hist_exp_min = std::min(tm.hist_exp_min, exp_index);
    tm.hist_exp_max = std::max(tm.hist_exp_max, exp_index);
    // An entry is sorted by three separate decisions, GW, WW and final, which may fall in
    // different groups. A decision without a group is skipped, so the counts need not add up to
    // the history size.
    const int gw = awb_temporal_group_of(e.word[AWB_HIST_GW_DECISION]);
    if (gw < AWB_TEMPORAL_GROUPS) {
      tm.gw_count[gw] += 1;
      tm.gw_ave_rg[gw] += awb_history_float(e, AWB_HIST_GW_RG);
      tm.gw_ave_bg[gw] += awb_history_float(e, AWB_HIST_GW_BG);
    }
    const int ww = awb_temporal_group_of(e.word[AWB_HIST_WW_DECISION]);
    if (ww < AWB_TEMPORAL_GROUPS) {
      tm.ww_count[ww] += 1;
      tm.ww_ave_rg[ww] += awb_history_float(e, AWB_HIST_WW_RG);
      tm.ww_ave_bg[ww] += awb_history_float(e, AWB_HIST_WW_BG);
    }
    const int fg = awb_temporal_group_of(e.word[AWB_HIST_DECISION]);
    if (fg < AWB_TEMPORAL_GROUPS) {
      // The final decision is averaged with the entry's AWB_HIST_WRITTEN value as weight: rg 0.6
      // at weight 1 and 0.8 at weight 3 give (0.6 + 2.4) / 4 = 0.75.
      const int32_t weight = e.word[AWB_HIST_WRITTEN];
      tm.count[fg] += 1;
      tm.ave_rg[fg] += awb_history_float(e, AWB_HIST_DECISION_RG) * static_cast<float>(weight);
      tm.ave_bg[fg] += awb_history_float(e, AWB_HIST_DECISION_BG) * static_cast<float>(weight);
      weight_sum[fg] += weight;
    }
  }
  // 5.
  if (face) awb_bayer_face_temporal_heuristic2(awb);
  // 6.
  for (int g = 0; g < AWB_TEMPORAL_GROUPS; ++g) {
    // Turns the sums into averages in place. A group without entries is skipped and keeps 0.0,
    // which also avoids a division by zero.
    if (tm.gw_count[g] >= 1) {
      tm.gw_ave_rg[g] /= static_cast<float>(tm.gw_count[g]);
      tm.gw_ave_bg[g] /= static_cast<float>(tm.gw_count[g]);
    }
    if (tm.ww_count[g] >= 1) {
      tm.ww_ave_rg[g] /= static_cast<float>(tm.ww_count[g]);
      tm.ww_ave_bg[g] /= static_cast<float>(tm.ww_count[g]);
    }
    if (tm.count[g] >= 1 && weight_sum[g] >= 1) {
      tm.ave_rg[g] /= static_cast<float>(weight_sum[g]);
      tm.ave_bg[g] /= static_cast<float>(weight_sum[g]);
    }
  }
  // 7.
  const int64_t mean = (exp_sum + fill / 2) / static_cast<int64_t>(fill);
  // Adding half the fill count above rounds a non-negative mean to the nearest integer: 1003 over
  // 4 entries gives (1003 + 2) / 4 = 251, where plain division gives 250.
  tm.mean_exp_index = static_cast<int32_t>(std::clamp<int64_t>(mean, INT32_MIN, INT32_MAX));
  tm.white_exp_spread = static_cast<int32_t>(
      std::min<int64_t>(static_cast<int64_t>(tm.hist_exp_max) - tm.hist_exp_min, INT32_MAX));
  // 8.
  int max_index = 0, min_index = 999, max_luma = 0, min_luma = 255, exp_step = 0, luma_step = 0;
  bawb_agw_aec_history_check(awb, &max_index, &min_index, &max_luma, &min_luma, &exp_step, &luma_step);
  tm.aec_hist_exp_max = max_index;
  tm.aec_hist_exp_min = min_index;
  tm.aec_exp_spread = static_cast<int32_t>(
      std::clamp<int64_t>(static_cast<int64_t>(max_index) - min_index, INT32_MIN, INT32_MAX));
  // 9.
  const unsigned pos = bawb_history_find_last_pos(awb);
  // The position is looked up once and passed to both steps, so the lock and the stability
  // handling refer to the same history entry.
  awb_bayer_temporal_lock_unlock(awb, pos);
  awb_bayer_temporal_stability(awb, pos);
  return 1;
}

// Looks for the group whose white-world count is strictly larger than that of the three others,
// using the figures of awb_bayer_temporal_heuristics. Counts 6, 3, 5, 0 pick the day group and
// source 1; counts 5, 3, 5, 0 tie and pick none. Source 0 makes awb_bayer_white_temp_filter_new2
// return without a change.
void awb_bayer_find_dominant_white_in_history(_awb_internal_control* awb) {
  awb_bayer_struct_t& bayer = awb->bayer;
  const awb_temporal_type& tm = bayer.temporal;
  awb_history_white_type& hw = bayer.history_white;
  hw.source = 0;
  for (int g = 0; g < AWB_TEMPORAL_GROUPS; ++g) {
    bool dominant = true;
    for (int o = 0; o < AWB_TEMPORAL_GROUPS; ++o) {
      if (o != g && tm.ww_count[g] <= tm.ww_count[o]) dominant = false;
    }
    if (!dominant) continue;
    // An average below 0.1 in either ratio is not used as a white point. At most one group can be
    // strictly largest, so the search ends with this group either way.
    if (tm.ww_ave_rg[g] >= 0.1f && tm.ww_ave_bg[g] >= 0.1f) {
      hw.rg = tm.ww_ave_rg[g];
      hw.bg = tm.ww_ave_bg[g];
      awb_bayer_float_to_grid_conversion(awb, hw.rg, hw.bg, &hw.rg_idx, &hw.bg_idx);
      awb_bayer_grid_sample_distance(awb, &bayer, hw.rg_idx, hw.bg_idx, &hw.distance, &hw.decision);
      hw.source = g + 1;
      return;
    }
    break;
  }
  // On this path the ratios and cells of the history point keep their former values, so a reader
  // must check source first.
  hw.decision = -1;
}

// Steadies the white-world point with the dominant history point, which
// awb_bayer_find_dominant_white_in_history must have filled. If the frame's white decision is in
// another group, history replaces it, provided the exposure has been stable. In the same group the
// two points are averaged. Returns 1 on each path.
int awb_bayer_white_temp_filter_new2(_awb_internal_control* awb) {
  awb_bayer_struct_t& bayer = awb->bayer;
  awb_temporal_type& tm = bayer.temporal;
  const awb_history_white_type& hw = bayer.history_white;
  const awb_heuristics_tuning_type& t = bayer.heuristics_tuning;
  // 1.
  if (hw.source < 1 || !(hw.rg > 0.0f) || !(hw.bg > 0.0f)) return 1;
  // A white decision without a group has code 0, so it takes the replacement path.
  if (group_code(bayer.white_decision) != hw.source) {
    // 2. Ranges are compared in 64 bits: the exposure range is a tuning value.
    const int32_t e = bayer.current_exp_index;
    // Widens the stored ranges by the current exposure, and the change stays in bayer.temporal
    // until the next reset. With a range of 50 and a history of 200 to 230, e = 245 makes a span
    // of 45 and passes, while e = 260 makes 60 and fails. The last condition below also rules out
    // a replacement near the maximum exposure index.
    tm.hist_exp_max = std::max(tm.hist_exp_max, e);
    tm.hist_exp_min = std::min(tm.hist_exp_min, e);
    tm.aec_hist_exp_max = std::max(tm.aec_hist_exp_max, e);
    tm.aec_hist_exp_min = std::min(tm.aec_hist_exp_min, e);
    const int64_t range = t.white_filter_exp_range;
    if (static_cast<int64_t>(tm.hist_exp_max) - tm.hist_exp_min < range &&
        static_cast<int64_t>(tm.aec_hist_exp_max) - tm.aec_hist_exp_min < range &&
        static_cast<int64_t>(e) < static_cast<int64_t>(bayer.max_exp_index_m1) - range) {
      awb_bayer_white_from_history(bayer);
      bayer.white_source = hw.source;
      bayer.white_valid = 1;
      bayer.white_debug_rg = hw.rg;
      bayer.white_debug_bg = hw.bg;
      bayer.white_debug_decision = hw.decision;
    }
    return 1;
  }
  // 3. Weights that do not add up to a usable divisor leave the white point as it is.
  const float wh = t.white_filter_history_weight;
  const float wc = t.white_filter_current_weight;
  const float sum = wh + wc;
  if (sum == 0.0f || !std::isfinite(sum)) return 1;
  // Both ratios are computed and checked before either is stored, so the point is not left half
  // updated. History weight 3 and current weight 1 turn 0.6 and 0.8 into 2.6 / 4 = 0.65.
  const float rg = (wh * hw.rg + wc * bayer.white_rg) / sum;
  const float bg = (wh * hw.bg + wc * bayer.white_bg) / sum;
  if (!std::isfinite(rg) || !std::isfinite(bg)) return 1;
  bayer.white_rg = rg;
  bayer.white_bg = bg;
  bayer.white_rg_idx = camera_common::float_to_integer<int32_t>(
      (wh * static_cast<float>(hw.rg_idx) + wc * static_cast<float>(bayer.white_rg_idx)) / sum);
  bayer.white_bg_idx = camera_common::float_to_integer<int32_t>(
      (wh * static_cast<float>(hw.bg_idx) + wc * static_cast<float>(bayer.white_bg_idx)) / sum);
  // The WW copy follows the smoothed point, while its light stays that of the current frame.
  bayer.ww_rg = rg;
  bayer.ww_bg = bg;
  bayer.ww_decision = bayer.white_decision;
  return 1;
}

void awb_bayer_AH_warmup(_awb_internal_control* awb) {
  awb_bayer_struct_t& bayer = awb->bayer;
  const awb_heuristics_tuning_type& t = bayer.heuristics_tuning;
  const float rg = bayer.decision_rg;
  const float a_rg = bayer.ref_rg[AWB_A];
  const float h_rg = bayer.ref_rg[AWB_H];
  const int decision = bayer.decision;
  // 1. Interpolation mode: the ratio runs from 0 at A up to the A factor at one third of the way
  // to H, then to the H factor at H; the point always moves toward A.
  if (t.ah_warm_up_interpolation_enable != 0) {
    if (is_warm_decision(decision) && rg > a_rg) {
      // p1 and p2 split the stretch from A to H into thirds. With A at 0.8, H at 1.1 and factors
      // 0.4 and 0.8 they lie at 0.9 and 1.0: rg 0.85 gives a ratio of 0.2, 0.95 gives 0.4, 1.05
      // gives 0.6, and 1.1 or more gives 0.8.
      const float p1 = (2.0f * a_rg + h_rg) / 3.0f;
      const float p2 = (a_rg + 2.0f * h_rg) / 3.0f;
      float ratio = 0.0f;
      float cal = 0.0f;
      // rg is above a_rg here, so entering this branch implies p1 > a_rg and a positive divisor.
      // In the third branch p2 <= rg < h_rg does the same for h_rg - p2.
      if (rg < p1) {
        cal = (rg - a_rg) / (p1 - a_rg);
        ratio = t.a_warm_up_factor * cal;
      } else if (rg < p2) {
        ratio = t.a_warm_up_factor;
      } else if (rg < h_rg) {
        cal = (rg - p2) / (h_rg - p2);
        ratio = (1.0f - cal) * t.a_warm_up_factor + cal * t.h_warm_up_factor;
      } else {
        ratio = t.h_warm_up_factor;
      }
      AWB_LOG_DEBUG("AWB: %s: before moving white point for warm color (rg, bg)=(%f,%f)", __func__,
                    bayer.decision_rg, bayer.decision_bg);
      move_toward(bayer, AWB_A, ratio);
      AWB_LOG_DEBUG("AWB: %s: after moving white point for warm color (rg, bg)=(%f,%f), warm up ratio = %f, cal ratio = %f",
                    __func__, bayer.decision_rg, bayer.decision_bg, ratio, cal);
      bayer.ah_warmup_ratio = ratio;
    }
    bayer.heuristic_code_fourth = 4;
    return;
  }
  // 2. Legacy mode.
  if (t.aa_warm_up_enable != 0 && decision != AWB_H && is_warm_decision(decision) && rg > a_rg) {
    // H is kept out of this case because it has its own switch and its own case below. A point
    // whose rg does not exceed that of A stays where it is.
    AWB_LOG_DEBUG("AWB: before moving white point for warm color (rg, bg)=(%f,%f)", bayer.decision_rg,
                  bayer.decision_bg);
    move_toward(bayer, AWB_A, t.a_warm_up_factor);
    bayer.heuristic_code_fourth = 1;
    AWB_LOG_DEBUG("AWB: after moving white point for warm color (rg, bg)=(%f,%f)", bayer.decision_rg,
                  bayer.decision_bg);
  } else if (t.hh_warm_up_enable != 0 && decision == AWB_H) {
    AWB_LOG_DEBUG("AWB: before moving white point for warm color (rg, bg)=(%f,%f)", bayer.decision_rg,
                  bayer.decision_bg);
    // A point at or past H is drawn to H with the H factor; one that falls short of H moves toward
    // A with the A factor.
    if (rg >= h_rg) {
      move_toward(bayer, AWB_H, t.h_warm_up_factor);
      bayer.heuristic_code_fourth = 2;
      AWB_LOG_DEBUG("AWB: after moving white point for warm color (rg, bg)=(%f,%f), interpolation factor: %f",
                    bayer.decision_rg, bayer.decision_bg, t.h_warm_up_factor);
    } else {
      move_toward(bayer, AWB_A, t.a_warm_up_factor);
      bayer.heuristic_code_fourth = 3;
      AWB_LOG_DEBUG("AWB: after moving white point for warm color (rg, bg)=(%f,%f) interpolation factor: %f",
                    bayer.decision_rg, bayer.decision_bg, t.a_warm_up_factor);
    }
  }
}

// Returns 0 and leaves the decision alone while the torch, the main flash or external flash mode 2
// is on; awb_bayer_special_heuristics reads 0 as not applied and goes on. Otherwise a tuning
// switch picks the sub-zone or the basic version.
int awb_bayer_exposure_outdoor_heuristic(_awb_internal_control* awb) {
  if (awb->torch_flash_on != 0 || awb->external_flash_mode == 2 || awb->main_flash != 0) return 0;
  if (awb->bayer.subzone_switch_tuning.subzone_outdoor_enable != 0) {
    return awb_bayer_exposure_outdoor_heuristic_with_subdecision_zones(awb);
  }
  return awb_bayer_exposure_outdoor_heuristic_basic(awb);
}

// In bright scenes, blends the noon reference with the frame's daylight average, leaning further
// to noon the brighter the exposure. The blend changes ratios and cells but not bayer.decision,
// which stays the day light it came in with. Without day statistics the noon point and the noon
// light replace the decision as a whole.
int awb_bayer_exposure_outdoor_heuristic_basic(_awb_internal_control* awb) {
  awb_bayer_struct_t& bayer = awb->bayer;
  const awb_outdoor_green_tuning_type& t = bayer.outdoor_tuning;
  const int64_t e = bayer.current_exp_index;
  // 1.
  if (e > t.outdoor_index) return 0;
  // 2. Weight sums come from the frame: the share is taken in 64 bits.
  const bool day_stats =
      is_day_decision_for_outdoor(bayer.decision) &&
      static_cast<int64_t>(bayer.day_d50.w_sum) >
          static_cast<int64_t>(bayer.heuristics_tuning.valid_stat_percent) * bayer.total_weight / 100;
  const awb_point noon = reference_point(bayer, AWB_NOON);
  // Day statistics need both a daylight decision and enough D50 weight: at 5 percent and a total
  // weight of 1000, w_sum must exceed 50.
  if (!day_stats) {
    put_point(bayer, noon);
    bayer.decision = AWB_NOON;
    AWB_LOG_DEBUG("outdoor heuristic is triggered, exp<outdoor_index, no day stats: NOON reference point(%f,%f)/n",
                  bayer.decision_rg, bayer.decision_bg);
    awb_bayer_blue_sky_check(awb);
    bayer.ah_heuristic_code = 2;
    return 1;
  }
  // 3.
  float w1 = 1.0f;
  float w2 = 0.0f;
  // w1 belongs to noon and w2 to the base point. With an outdoor index of 120 and a bright index
  // of 80, e = 90 gives 30 and 10, which is three quarters noon. At or below the bright index the
  // start values leave pure noon.
  if (e > t.outdoor_bright_exp_index) {
    w1 = static_cast<float>(static_cast<int64_t>(t.outdoor_index) - e);
    w2 = static_cast<float>(e - t.outdoor_bright_exp_index);
  }
  // 4.
  awb_point base{bayer.day_d50.rg_idx, bayer.day_d50.bg_idx, bayer.day_d50.rg, bayer.day_d50.bg};
  if (t.base_point_interpolation_enable != 0) {
    float r = 0.0f;
    // r is the part taken from the D50 average, the rest coming from the weighted average. With a
    // bright index of 100 and a shade index of 140, e = 110 gives r = 0.75. The middle branch
    // implies that shade exceeds bright, so its divisor is positive.
    if (e < t.base_bright_exp_index) {
      r = 1.0f;
    } else if (e < t.base_shade_exp_index) {
      r = 1.0f - static_cast<float>(e - t.base_bright_exp_index) /
                     static_cast<float>(static_cast<int64_t>(t.base_shade_exp_index) - t.base_bright_exp_index);
    }
    base.rg_idx = grid_cell(r * static_cast<float>(bayer.day_d50.rg_idx) +
                            (1.0f - r) * static_cast<float>(bayer.weighted_ave_rg_idx));
    base.bg_idx = grid_cell(r * static_cast<float>(bayer.day_d50.bg_idx) +
                            (1.0f - r) * static_cast<float>(bayer.weighted_ave_bg_idx));
    // The ratios are read back from the cells just truncated, so cell and ratio of the base
    // describe the same grid position.
    base.rg = awb_bayer_grid_index_ratio(&bayer, base.rg_idx);
    base.bg = awb_bayer_grid_index_ratio(&bayer, base.bg_idx);
    AWB_LOG_DEBUG("%s: base point interpolation. current exp idx = %d,bright = %d, shade = %d, ratio (%f)", __func__,
                  bayer.current_exp_index, t.base_bright_exp_index, t.base_shade_exp_index, r);
    AWB_LOG_DEBUG("%s: new base = (%f, %f), D50 Weight Avg = (%f, %f), Weighted Avg = (%f, %f)", __func__, base.rg,
                  base.bg, bayer.day_d50.rg, bayer.day_d50.bg, bayer.weighted_ave_rg, bayer.weighted_ave_bg);
  }
  // 5. Inside the band the two weights add up to outdoor_index - bright > 0.
  const float sum = w1 + w2;
  if (sum > 0.0f && std::isfinite(sum)) {
    bayer.decision_rg = (w2 * base.rg + w1 * noon.rg) / sum;
    bayer.decision_bg = (w2 * base.bg + w1 * noon.bg) / sum;
    bayer.stat_rg_idx =
        grid_cell((w2 * static_cast<float>(base.rg_idx) + w1 * static_cast<float>(noon.rg_idx)) / sum);
    bayer.stat_bg_idx =
        grid_cell((w2 * static_cast<float>(base.bg_idx) + w1 * static_cast<float>(noon.bg_idx)) / sum);
  }
  auto log_decision = [&] {
    if (t.base_point_interpolation_enable != 0) {
      AWB_LOG_DEBUG("%s: outdoor heuristic is triggered, exp index=%d, w1=%f, w2=%f, outdoor decision (%f, %f)",
                    __func__, bayer.current_exp_index, w1, w2, bayer.decision_rg, bayer.decision_bg);
    } else {
      AWB_LOG_DEBUG("outdoor heuristic is triggered, exp index=%d, w1=%f, w2=%f, D50 weighted decision is (%f,%f), Noon reference is (%f, %f). outdoor decision (%f, %f)/n",
                    bayer.current_exp_index, w1, w2, base.rg, base.bg, noon.rg, noon.bg, bayer.decision_rg,
                    bayer.decision_bg);
    }
  };
  log_decision();
  // 6.
  awb_bayer_blue_sky_check(awb);
  // Logged a second time because the blue-sky check may have moved the ratios.
  log_decision();
  bayer.ah_heuristic_code = 1;
  return 1;
}

// Projects the mean of the green samples onto the line through the D65 and D50 cells and uses the
// crossing as the light's point, whole or blended with the decision. Returns 1 when it has set a
// decision. Every return of 0 clears the stored projection but leaves the decision as it was, so a
// caller can go on to another heuristic.
int awb_bayer_green_stat_proj(_awb_internal_control* awb) {
  awb_bayer_struct_t& bayer = awb->bayer;
  const awb_outdoor_green_tuning_type& t = bayer.outdoor_tuning;
  const int64_t e = bayer.current_exp_index;
  const int64_t o = bayer.outdoor_exp_index;
  // 1.
  const int64_t dark = static_cast<int64_t>(bayer.mid_exp_index) + t.green_exp_margin;
  float m = t.green_slope_dark;
  if (e <= o) {
    m = t.green_slope_bright;
  } else if (e <= dark) {
    // a and b are the distances to the two ends, and their sum dark - o is positive here. With o =
    // 100 and dark = 200, e = 125 takes a quarter of the dark slope and three quarters of the
    // bright one.
    const float a = static_cast<float>(e - o);
    const float b = static_cast<float>(dark - e);
    m = (a * t.green_slope_dark + b * t.green_slope_bright) / (a + b);
  }
  bayer.green_proj_slope = m;
  // 2.
  if (bayer.green_pct <= bayer.green_thr || t.green_enable != 1 || bayer.green_cnt <= 0) {
    // Reached when green is switched off, its percentage does not exceed the threshold or no green
    // sample exists. The last condition also keeps the divisions below from a zero divisor.
    bayer.green_rg_idx_sum = bayer.green_bg_idx_sum = 0;
    bayer.green_ave_rg = bayer.green_ave_bg = 0.0f;
    clear_green_projection(bayer);
    bayer.ah_heuristic_code = 3;
    return 0;
  }
  // 3.
  bayer.green_rg_idx_sum /= bayer.green_cnt;
  // From here on the two sum fields hold mean cell indices, and the code below reads them as such.
  bayer.green_bg_idx_sum /= bayer.green_cnt;
  bayer.green_ave_rg = awb_bayer_grid_index_ratio(&bayer, bayer.green_rg_idx_sum);
  bayer.green_ave_bg = awb_bayer_grid_index_ratio(&bayer, bayer.green_bg_idx_sum);
  // 4.
  const float rg65 = static_cast<float>(bayer.ref_rg_idx[AWB_D65]);
  const float bg65 = static_cast<float>(bayer.ref_bg_idx[AWB_D65]);
  const float rg50 = static_cast<float>(bayer.ref_rg_idx[AWB_D50]);
  const float bg50 = static_cast<float>(bayer.ref_bg_idx[AWB_D50]);
  // A vertical daylight line has no finite slope, so this test must come before the division that
  // computes k.
  if (rg50 == rg65) {
    clear_green_projection(bayer);
    bayer.ah_heuristic_code = 2;
    AWB_LOG_DEBUG("AWB: R/G(D65) - R/G(D50)=0!");
    return 0;
  }
  // 5. A projection line parallel to the daylight line (s = k) has no intersection: the frame
  // gets no projection, as for D65 and D50 in one column.
  const float k = (bg50 - bg65) / (rg50 - rg65);
  // The daylight line is y = k * x + c, and the second line passes through the green mean with
  // slope -k * m. D65 at (80, 100) and D50 at (100, 80) give k = -1 and c = 180. With m = 1 and a
  // green mean of (80, 80), slope is 1 and c2 is 0, so the lines cross at x = 180 / 2 = 90 and y =
  // 90.
  const float c = bg50 - k * rg50;
  const float x0 = static_cast<float>(bayer.green_rg_idx_sum);
  const float y0 = static_cast<float>(bayer.green_bg_idx_sum);
  const float slope = -k * m;
  const float c2 = y0 - slope * x0;
  float x = (c - c2) / (slope - k);
  float y = k * x + c;
  if (slope - k == 0.0f || !std::isfinite(x) || !std::isfinite(y)) {
    clear_green_projection(bayer);
    bayer.ah_heuristic_code = 2;
    return 0;
  }
  // 6. A finite intersection may still lie far outside the grid: truncated in a held range.
  const int64_t y_cell = static_cast<int64_t>(std::clamp(static_cast<double>(y), -1.0e9, 1.0e9));
  // Keeps the crossing on the stretch between D75 and D50, judged by its B/G cell: above D75 it
  // becomes the D75 point, below D50 the D50 point. Both coordinates are replaced together, so the
  // result is a real reference point.
  if (y_cell > bayer.ref_bg_idx[AWB_D75]) {
    x = static_cast<float>(bayer.ref_rg_idx[AWB_D75]);
    y = static_cast<float>(bayer.ref_bg_idx[AWB_D75]);
  } else if (y_cell < bayer.ref_bg_idx[AWB_D50]) {
    x = rg50;
    y = bg50;
  }
  // 7.
  bayer.green_proj_rg_idx = grid_cell(static_cast<double>(x) + 0.5);
  // Adding 0.5 turns the truncation of grid_cell into rounding to the nearest cell; the ratios are
  // then read from the rounded cells.
  bayer.green_proj_bg_idx = grid_cell(static_cast<double>(y) + 0.5);
  bayer.green_proj_rg = awb_bayer_grid_index_ratio(&bayer, bayer.green_proj_rg_idx);
  bayer.green_proj_bg = awb_bayer_grid_index_ratio(&bayer, bayer.green_proj_bg_idx);
  AWB_LOG_DEBUG("AWB: %s:Green Proj (r, bg)=(%f, %f) ", __func__, bayer.green_proj_rg, bayer.green_proj_bg);
  float g = 1.0f;
  // With interpolation off, or with no light to blend with, the projected point is taken whole.
  if (t.green_interpolation_enable != 1 || bayer.decision == kAwbLightNone) {
    // 8.
    put_point(bayer, {bayer.green_proj_rg_idx, bayer.green_proj_bg_idx, bayer.green_proj_rg, bayer.green_proj_bg});
  } else {
    // 9.
    const float p = static_cast<float>(bayer.green_pct);
    const float th = static_cast<float>(bayer.green_thr);
    const float* off = t.green_ratio_offset;
    // The ratio grows piecewise with the green percentage. With a threshold of 20, offsets 5, 15
    // and 25 and a maximum ratio of 2, 24 percent gives 0, 30 gives 0.5, 40 gives 0.5 + 2 * 0.5 =
    // 1.5, and 45 or more gives 2. Entering a middle branch implies that its two offsets differ,
    // so the divisions are defined.
    if (p < th + off[0]) {
      g = 0.0f;
    } else if (p < th + off[1]) {
      g = (p - (th + off[0])) / (off[1] - off[0]);
    } else if (p < th + off[2]) {
      const float q = 1.0f - (p - (th + off[1])) / (off[2] - off[1]);
      g = q + t.green_max_ratio * (1.0f - q);
    } else {
      g = t.green_max_ratio;
    }
    // Stored before the exposure fade and the cap, so it may exceed 1 and differ from the ratio
    // applied below.
    bayer.green_interpolation_ratio = g;
    AWB_LOG_DEBUG("AWB: %s:Green Proj interpolation ratio based on green interpolation ratio: %f, green_percent=%d, green_threshold=%d ",
                  __func__, g, bayer.green_pct, bayer.green_thr);
    const float ef = static_cast<float>(e);
    // Fades the ratio linearly to 0 between two exposure limits: with limits 100 and 200, e = 150
    // halves it, and from 200 on the projection has no weight.
    if (ef >= t.green_ratio_exp_start) {
      g = ef < t.green_ratio_exp_end
              ? g * (1.0f - (ef - t.green_ratio_exp_start) / (t.green_ratio_exp_end - t.green_ratio_exp_start))
              : 0.0f;
    }
    AWB_LOG_DEBUG("AWB: %s:Green Proj final interpolation ratio: %f before clampping to 1.0 ", __func__, g);
    // The cap must follow the fade: a ratio of 1.5 halved by exposure gives 0.75, while capping
    // first would give 0.5.
    g = std::min(g, 1.0f);
    const double gd = g;
    bayer.stat_rg_idx = grid_cell(gd * bayer.green_proj_rg_idx + (1.0 - gd) * bayer.stat_rg_idx);
    bayer.stat_bg_idx = grid_cell(gd * bayer.green_proj_bg_idx + (1.0 - gd) * bayer.stat_bg_idx);
    bayer.decision_rg = g * bayer.green_proj_rg + (1.0f - g) * bayer.decision_rg;
    bayer.decision_bg = g * bayer.green_proj_bg + (1.0f - g) * bayer.decision_bg;
  }
  // 10.
  bayer.green_proj_decision = nearest_reference(awb, bayer.green_proj_rg_idx, bayer.green_proj_bg_idx);
  // The light is the one nearest to the projected point, not to the blended one, even when the
  // ratio is small or 0.
  bayer.decision = bayer.green_proj_decision;
  AWB_LOG_DEBUG("AWB: Green Proj: outdoor-green m=%f, (rg, bg, decision)=(%f, %f, %d)", m, bayer.decision_rg,
                bayer.decision_bg, bayer.decision);
  AWB_LOG_DEBUG("AWB_Green : green (percent,r/g,b/g)=(%d,%f,%f), Proj (rb, bg)=(%f,%f),inter_polate ratio=%f",
                bayer.green_pct, bayer.green_ave_rg, bayer.green_ave_bg, bayer.green_proj_rg, bayer.green_proj_bg,
                bayer.green_interpolation_ratio);
  bayer.green_heuristic_used = 1;
  bayer.decision_available = 1;
  bayer.ah_heuristic_code = 1;
  return 1;
}

// Asks for a bright exposure, enough extreme-blue samples with a higher blue average than the
// other samples, and at least one sample in the day cluster. The point itself comes from the
// outdoor heuristic.
int awb_bayer_extreme_blue_heuristic(_awb_internal_control* awb) {
  awb_bayer_struct_t& bayer = awb->bayer;
  if (bayer.current_exp_index <= bayer.outdoor_exp_index &&
      bayer.extreme_blue_cnt >= bayer.cluster_tuning.extreme_blue_count_threshold &&
      bayer.extreme_blue_b_ave > bayer.non_extreme_blue_b_ave && bayer.cluster[AWB_CLUSTER_DAY].cnt > 0) {
    awb_bayer_exposure_outdoor_heuristic(awb);
    bayer.extreme_blue_flag = 1;
    return 1;
  }
  return 0;
}

// Applies the purple-sky guard in proportion to the share of extreme-blue samples, and does
// nothing unless their blue average is the higher one. The guard changes the two ratios but not
// the grid cells. The return value is 1 in each case and carries no result.
int awb_bayer_blue_sky_check(_awb_internal_control* awb) {
  awb_bayer_struct_t& bayer = awb->bayer;
  const awb_outdoor_green_tuning_type& t = bayer.outdoor_tuning;
  const float blue = static_cast<float>(bayer.extreme_blue_cnt);
  const float n = static_cast<float>(sample_count(bayer));
  const bool brighter = bayer.extreme_blue_b_ave > bayer.non_extreme_blue_b_ave;
  if (!brighter) return 1;
  const float full = t.blue_sky_full_share * n;
  const float partial = t.blue_sky_partial_share * n;
  // Above the full share the result of the guard counts whole.
  if (blue > full) {
    awb_bayer_awb_purple_sky_prevention(awb);
    bayer.blue_sky_flag = 1;
    bayer.heuristic_code_fourth = 1;
  } else if (blue > partial) {
    // partial < blue <= full: the two weights add up to full - partial > 0.
    const float a = blue - partial;
    const float b = full - blue;
    // Saved because the guard rewrites the ratios in place. With 768 samples and shares of 0.5 and
    // 0.25 the limits are 384 and 192; 240 blue samples give a = 48 and b = 144, so a quarter of
    // the guard's shift is applied.
    const float rg0 = bayer.decision_rg;
    const float bg0 = bayer.decision_bg;
    awb_bayer_awb_purple_sky_prevention(awb);
    bayer.decision_rg = (a * bayer.decision_rg + b * rg0) / (a + b);
    bayer.decision_bg = (a * bayer.decision_bg + b * bg0) / (a + b);
    bayer.blue_sky_flag = 1;
    bayer.heuristic_code_fourth = 2;
  }
  return 1;
}

// Tries outdoor, green and extreme blue in that order and stops at the first that applies. Codes
// 21 to 23 name the winner, until special_first replaces them with 1 in a group heuristic. The
// first two mark the decision available; the extreme-blue case leaves that flag as it is.
bool awb_bayer_special_heuristics(_awb_internal_control* awb) {
  awb_bayer_struct_t& bayer = awb->bayer;
  if (awb_bayer_exposure_outdoor_heuristic(awb) != 0) {
    AWB_LOG_DEBUG("AWB: Outdoor-Heuritic: (rg, bg, decision)=(%f,%f,%d)", bayer.decision_rg, bayer.decision_bg,
                  bayer.decision);
    bayer.heuristic_code_second = 21;
    bayer.decision_available = 1;
    return true;
  }
  if (awb_bayer_green_stat_proj(awb) != 0) {
    AWB_LOG_DEBUG("AWB: Green Heuristic: (rg, bg, decision)=(%f,%f,%d)", bayer.decision_rg, bayer.decision_bg,
                  bayer.decision);
    bayer.heuristic_code_second = 22;
    bayer.decision_available = 1;
    return true;
  }
  if (awb_bayer_extreme_blue_heuristic(awb) != 0) {
    AWB_LOG_DEBUG("AWB: Extreme Blue: (rg, bg, decision)=(%f,%f,%d)", bayer.decision_rg, bayer.decision_bg,
                  bayer.decision);
    bayer.heuristic_code_second = 23;
    return true;
  }
  return false;
}

// Handles a frame without valid samples through five cases in fixed order, where the first match
// ends the search. The numbers in heuristic_code_second do not follow that order: scattered
// samples get 5, and the two compact cases after them get 3 and 4. Returns 0 in each case, so the
// outcome has to be read from bayer.
int awb_bayer_all_outlier_heuristic(_awb_internal_control* awb) {
  awb_bayer_struct_t& bayer = awb->bayer;
  const awb_cluster_heuristics_tuning_type& t = bayer.cluster_tuning;
  const int32_t e = bayer.current_exp_index;
  const int32_t o = bayer.outdoor_exp_index;
  // 1.
  if (bayer.green_pct > bayer.green_thr && e < bayer.mid_exp_index) {
    bayer.green_heuristic_used = 1;
    awb_bayer_green_stat_proj(awb);
    AWB_LOG_DEBUG("AWB: All-Outlier: Use Green Heuristic: (rg, bg, decision)=(%f,%f,%d)", bayer.decision_rg, bayer.decision_bg, bayer.decision);
    bayer.heuristic_code_second = 1;
    return 0;
  }
  // 2.
  if (bayer.extreme_blue_cnt >= t.extreme_blue_count_threshold &&
      bayer.extreme_blue_b_ave > bayer.non_extreme_blue_b_ave && e <= o) {
    awb_bayer_extreme_blue_heuristic(awb);
    AWB_LOG_DEBUG("AWB: All outlier, Extreme Blue: (rg, bg, decision)=(%f,%f,%d)", bayer.decision_rg, bayer.decision_bg, bayer.decision);
    bayer.heuristic_code_second = 2;
    return 0;
  }
  // 3.
  if (static_cast<float>(bayer.compact_cluster_spread) > static_cast<float>(t.compact_spread_threshold_all_outlier)) {
    // Scattered samples have three outcomes: the H reference when exposure is above the outdoor
    // index and the SGW point lies near H, scaled noon below that index, and rejection otherwise,
    // which includes an exposure equal to the index. With H at rg 1.1 and a margin of 0.1, SGW
    // needs an rg above 1.0, and its bg has a matching upper limit.
    bayer.heuristic_code_second = 5;
    if (e > o && bayer.sgw_rg > bayer.ref_rg[AWB_H] - t.horizon_rg_margin &&
        bayer.sgw_bg < bayer.ref_bg[AWB_H] + t.horizon_bg_margin) {
      put_point(bayer, reference_point(bayer, AWB_H));
      bayer.decision = AWB_H;
      bayer.decision_available = 1;
      bayer.no_valid_stat = 0;
      AWB_LOG_DEBUG("AWB: All-Outlier: Horizon: (rg, bg, decision)=(%f,%f,%d)", bayer.decision_rg, bayer.decision_bg, bayer.decision);
    } else if (e < o) {
      float gr = t.all_outlier_noon_gain;
      float gb = t.all_outlier_noon_gain;
      // Extended tuning sets the single noon gain aside: both gains restart at 1.0 and are passed
      // by address to the interpolation, which can set R/G and B/G apart.
      if (awb->extended_tuning_enable != 0) {
        gr = gb = 1.0f;
        awb_bayer_interpolate_adjust_gain(awb, awb->tuning.outdoor_special[2], &gr, &gb, 1);
      }
      set_scaled_reference(awb, AWB_NOON, gr, gb, AWB_NOON);
      bayer.decision_available = 1;
      bayer.no_valid_stat = 0;
      AWB_LOG_DEBUG("AWB: All-Outlier: noon: (rg, bg, decision)=(%f,%f,%d)", bayer.decision_rg, bayer.decision_bg, bayer.decision);
    } else {
      reject_frame(bayer);
      AWB_LOG_DEBUG("AWB: All-Outlier: Reject Frame: (rg, bg, decision)=(%f,%f,%d)", bayer.decision_rg, bayer.decision_bg, bayer.decision);
    }
    return 0;
  }
  // 4.
  if (bayer.sgw_bg_idx > bayer.ref_bg_idx[AWB_D75] && e <= o) {
    // Reached with samples that are not scattered but centred above the D75 cell in B/G, at a
    // bright exposure. The point comes from the outdoor heuristic and not from the cluster itself.
    awb_bayer_exposure_outdoor_heuristic(awb);
    AWB_LOG_DEBUG("AWB: All-Outlier: compact cluster above D75 use green heuristic: (rg, bg, decision)=(%f,%f,%d)", bayer.decision_rg, bayer.decision_bg, bayer.decision);
    bayer.heuristic_code_second = 3;
    return 0;
  }
  // 5.
  awb_bayer_compact_cluster_heuristic(awb);
  AWB_LOG_DEBUG("AWB: All-Outlier: compact cluster heuristic: (rg, bg, decision)=(%f,%f,%d)", bayer.decision_rg, bayer.decision_bg, bayer.decision);
  // Without valid samples the compact-cluster heuristic either takes the SGW point or rejects the
  // frame, so code 4 covers both results.
  bayer.heuristic_code_second = 4;
  return 0;
}

namespace {

// Shared context of heuristics 1 to 4: exposure bounds, cluster counts, the blends and the
// outdoor path.
struct group_heuristic {
  // e is the current exposure index, o, m and i are the outdoor, mid and indoor limits, d is the
  // margin around o, and n is the sample count. They are copied at construction, while bayer stays
  // a live reference, so a step sees the decision left by the one before it. The 64-bit type keeps
  // sums such as o + d from overflowing.
  _awb_internal_control* awb;
  awb_bayer_struct_t& bayer;
  int64_t e;
  int64_t o;
  int64_t m;
  int64_t i;
  int64_t d;
  float n;

  explicit group_heuristic(_awb_internal_control* a)
      : awb(a),
        bayer(a->bayer),
        e(a->bayer.current_exp_index),
        o(a->bayer.outdoor_exp_index),
        m(a->bayer.mid_exp_index),
        i(a->bayer.indoor_exp_index),
        d(a->bayer.cluster_tuning.outdoor_exp_margin),
        n(static_cast<float>(sample_count(a->bayer))) {}

  int32_t count(int cluster) const { return bayer.cluster[cluster].cnt; }
  int32_t weight(int cluster) const { return bayer.cluster[cluster].comb_weight; }
  // A fraction of all samples, kept as a float: 0.2 of 768 is 153.6, so it takes 154 samples to
  // reach it.
  float share(int k) const { return bayer.cluster_tuning.cluster_share[k] * n; }
  // Brings a 64-bit bound back into the int range of the exposure blend by saturating, so a huge
  // tuning margin cannot wrap to the other end.
  int32_t lo_hi(int64_t v) const { return awb_saturate_i32(v); }

  // Same-group blend of the decision with the white-world point; the decision index stays.
  void same_group(int group) {
    // Cells use an integer weighted mean and ratios a float one. Weight 3 for the decision and 1
    // for the white point turn cells 100 and 108 into 408 / 4 = 102. Weights that add up to 0
    // leave everything as it is.
    const int64_t wc = bayer.cluster_tuning.decision_blend_weight[group];
    const int64_t ww = bayer.cluster_tuning.white_world_blend_weight[group];
    const int64_t sum = wc + ww;
    if (sum == 0) return;
    const awb_point w = white_point(bayer);
    bayer.stat_rg_idx = awb_saturate_i32((ww * w.rg_idx + wc * bayer.stat_rg_idx) / sum);
    bayer.stat_bg_idx = awb_saturate_i32((ww * w.bg_idx + wc * bayer.stat_bg_idx) / sum);
    const float fw = static_cast<float>(ww);
    const float fc = static_cast<float>(wc);
    const float fs = static_cast<float>(sum);
    bayer.decision_rg = (fw * w.rg + fc * bayer.decision_rg) / fs;
    bayer.decision_bg = (fw * w.bg + fc * bayer.decision_bg) / fs;
  }

  // Unlike same_group, this replaces the whole point and takes over the light as well.
  void take_white() {
    put_point(bayer, white_point(bayer));
    bayer.decision = bayer.white_decision;
  }

  // Cluster blend of the decision (cluster c1) with the white-world point (cluster c2).
  void cluster_blend(int c1, int c2, int set) {
    // Counts and points are paired by position, so c1 must name the cluster of the current
    // decision and c2 that of the white-world point. The set number picks a row of tuned factors,
    // of which entries 6 and 0 scale c1 and entries 4 and 2 scale c2.
    const float* w = bayer.mixed_tuning.weight_set[set];
    const awb_point a = current_point(bayer);
    const awb_point b = white_point(bayer);
    awb_bayer_mixed_lighting_cluster_weight(awb, count(c1), count(c2), weight(c1), weight(c2), w[6], w[4], w[0],
                                            w[2], a.rg_idx, a.bg_idx, a.rg, a.bg, b.rg_idx, b.bg_idx, b.rg, b.bg);
  }

  // Point a holds at lo and point b at hi; c is the sample count that has to back point a.
  void exp_blend(int64_t lo, int64_t hi, int32_t c, float s, const awb_point& a, const awb_point& b) {
    awb_bayer_mixed_lighting_exp_weight(awb, lo_hi(lo), lo_hi(hi), c, s, a.rg_idx, a.bg_idx, a.rg, a.bg, b.rg_idx,
                                        b.bg_idx, b.rg, b.bg);
  }

  // Outdoor path: the outdoor heuristic's point blended by exposure over [O, O + d] toward P (or
  // the white-world point), then the blue-sky check.
  void outdoor(bool toward_white, bool blue_sky) {
    // Saved before the outdoor heuristic overwrites the decision. With o = 100 and d = 20, e = 105
    // gives 15 parts outdoor point and 5 parts p. The share of 0 asks for a single day sample;
    // without one the blend returns p and the outdoor point is dropped.
    const awb_point p = toward_white ? white_point(bayer) : current_point(bayer);
    awb_bayer_exposure_outdoor_heuristic(awb);
    exp_blend(o, o + d, count(AWB_CLUSTER_DAY), 0.0f, current_point(bayer), p);
    // The basic outdoor heuristic has already run this check on its own point; here it is applied
    // to the blended one.
    if (blue_sky) awb_bayer_blue_sky_check(awb);
  }

  // Day blend over [lo, hi]: the day cluster's average toward the decision (or the white-world point).
  void day(int64_t lo, int64_t hi, int share_index, bool toward_white) {
    // The day average holds whole at lo, and the decision or white point at hi. If the day count
    // does not exceed the chosen share, that second point is taken outright and its light looked
    // up again.
    exp_blend(lo, hi, count(AWB_CLUSTER_DAY), bayer.cluster_tuning.cluster_share[share_index],
              day_cluster_point(bayer), toward_white ? white_point(bayer) : current_point(bayer));
  }

  void code(int c) { bayer.heuristic_code_second = c; }
};

// These are indices into cluster_tuning.cluster_share, not share values.
constexpr int kShareA = 0;
constexpr int kShareB = 1;
constexpr int kShareC = 2;

// Special heuristics first in every group heuristic: true when they decided.
bool special_first(_awb_internal_control* awb) {
  // Code 1 replaces the 21 to 23 set inside the call, and the group heuristics number their own
  // cases from 2.
  if (!awb_bayer_special_heuristics(awb)) return false;
  awb->bayer.heuristic_code_second = 1;
  return true;
}

}  // namespace

// For an entry decision in the day group. The unnamed arguments are not used, as group_heuristic
// reads the exposure from bayer. A white-world decision in the day group is averaged in, and a
// fluorescent one competes by exposure and sample counts. With A, H or no light on the white side
// the decision stands and the code alone is recorded.
bool awb_bayer_awb_heuristics1(_awb_internal_control* awb, int, int, int white_decision) {
  if (special_first(awb)) return true;
  group_heuristic h(awb);
  const int g = awb_temporal_group_of(white_decision);
  const float day = static_cast<float>(h.count(AWB_CLUSTER_DAY));
  if (g == AWB_TEMPORAL_DAY) {
    h.same_group(AWB_TEMPORAL_DAY);
    h.code(2);
  } else if (white_decision == -1) {
    h.code(3);
  } else if (g == AWB_TEMPORAL_FLUORESCENT) {
    // Up to the mid index daylight stands against a fluorescent white point. Between mid and
    // indoor, the cluster counts decide. From the indoor index on, the fluorescent count is no
    // longer tested: enough day samples keep the decision, and otherwise a different factor set
    // blends the two.
    if (h.e <= h.m) {
      h.code(4);
    } else if (h.e < h.i) {
      // The order of the tests settles a conflict: when both clusters reach their share, the
      // fluorescent white point wins.
      if (static_cast<float>(h.count(AWB_CLUSTER_F)) >= h.share(kShareA)) {
        h.take_white();
        h.code(5);
      } else if (day >= h.share(kShareB)) {
        h.code(6);
      } else {
        h.cluster_blend(AWB_CLUSTER_DAY, AWB_CLUSTER_F, 0);
        h.code(7);
      }
    } else if (day >= h.share(kShareB)) {
      h.code(8);
    } else {
      h.cluster_blend(AWB_CLUSTER_DAY, AWB_CLUSTER_F, 1);
      h.code(9);
    }
  } else if (g == AWB_TEMPORAL_A) {
    h.code(10);
  } else if (g == AWB_TEMPORAL_H) {
    h.code(11);
  }
  return true;
}

// For an entry decision in the fluorescent group. Bright exposures bring in daylight through the
// outdoor path or the day blend. Further into the dark the decision stands, or it is blended with
// the white-world point by cluster weight.
bool awb_bayer_awb_heuristics2(_awb_internal_control* awb, int, int, int white_decision) {
  if (special_first(awb)) return true;
  group_heuristic h(awb);
  const int g = awb_temporal_group_of(white_decision);
  const float day = static_cast<float>(h.count(AWB_CLUSTER_DAY));
  if (g == AWB_TEMPORAL_FLUORESCENT) {
    // Runs before the exposure cases, which then blend from the averaged point. Above the mid
    // index the average stands as it is.
    h.same_group(AWB_TEMPORAL_FLUORESCENT);
    if (h.e <= h.o + h.d) {
      h.outdoor(false, true);
      h.code(2);
    } else if (h.e <= h.m) {
      h.day(h.o + h.d, h.m, kShareB, false);
      h.code(3);
    }
  } else if (white_decision == -1) {
    if (h.e <= h.o + h.d) {
      h.outdoor(false, true);
      h.code(4);
    } else if (h.e <= h.m) {
      h.day(h.o + h.d, h.m, kShareA, false);
      h.code(5);
    } else {
      h.code(6);
    }
  } else if (g == AWB_TEMPORAL_DAY) {
    // The indoor test precedes the share test, so above the indoor index the blend runs whatever
    // the day count. Between outdoor and indoor the day count has to exceed share B, or the
    // decision stays.
    if (h.e <= h.o) {
      h.take_white();
      h.code(7);
    } else if (h.e > h.i) {
      h.cluster_blend(AWB_CLUSTER_F, AWB_CLUSTER_DAY, 3);
      h.code(9);
    } else if (day > h.share(kShareB)) {
      h.cluster_blend(AWB_CLUSTER_F, AWB_CLUSTER_DAY, 2);
      h.code(8);
    }
  } else if (g == AWB_TEMPORAL_A) {
    // At least one day sample is needed to go outdoors here; without it a bright frame falls
    // through to the tests below.
    if (h.e <= h.o + h.d && h.count(AWB_CLUSTER_DAY) >= 1) {
      h.outdoor(false, true);
      h.code(10);
    } else if (h.e > h.i) {
      // Enough fluorescent samples keep the decision; otherwise the A white point is blended in by
      // cluster weight.
      if (static_cast<float>(h.count(AWB_CLUSTER_F)) > h.share(kShareB)) {
        h.code(12);
      } else {
        h.cluster_blend(AWB_CLUSTER_F, AWB_CLUSTER_A, 4);
        h.code(13);
      }
    } else {
      h.code(11);
    }
  } else if (g == AWB_TEMPORAL_H) {
    if (h.e <= h.o + h.d) {
      h.outdoor(false, true);
      h.code(14);
    } else {
      h.code(15);
    }
  }
  return true;
}

// For an entry decision in the A group. Bright exposures lead through the outdoor path whichever
// of A, H, fluorescent or no light the white side reports. A daylight white point is handled
// apart, by comparing the day count with a share that depends on the exposure band.
bool awb_bayer_awb_heuristics3(_awb_internal_control* awb, int, int, int white_decision) {
  if (special_first(awb)) return true;
  group_heuristic h(awb);
  const int g = awb_temporal_group_of(white_decision);
  const float day = static_cast<float>(h.count(AWB_CLUSTER_DAY));
  if (g == AWB_TEMPORAL_A) {
    if (h.e > h.o + h.d) {
      h.same_group(AWB_TEMPORAL_A);
      h.code(3);
    } else {
      // Must run before the outdoor path, which saves the current point as the far end of its
      // blend: the choice made here between decision and white point becomes that end.
      A_H_heuristic(awb, white_decision);
      h.outdoor(false, true);
      h.code(2);
    }
  } else if (g == AWB_TEMPORAL_H) {
    if (h.e <= h.o + h.d) {
      h.outdoor(false, true);
      h.code(4);
    } else {
      h.code(5);
    }
  } else if (white_decision == -1) {
    if (h.e <= h.o + h.d) {
      // Leaves out the blue-sky check on the blended point; the basic outdoor heuristic still runs
      // its own.
      h.outdoor(false, false);
      h.code(6);
    } else if (h.e < h.m) {
      // The band reaches to the indoor index although this case ends below mid, so the day average
      // keeps some weight throughout when mid lies below indoor. With o + d = 120 and i = 300, e =
      // 165 gives 135 parts day average and 45 parts decision.
      h.day(h.o + h.d, h.i, kShareB, false);
      h.code(7);
    } else {
      h.code(8);
    }
  } else if (g == AWB_TEMPORAL_DAY) {
    // Up to the indoor index, a day count above the share takes the white point whole, and a
    // smaller one leads to a cluster blend. The two bands differ in the share they test and in the
    // factor set, 5 or 6.
    if (h.e <= h.m) {
      if (day > h.share(kShareA)) {
        h.take_white();
        h.code(9);
      } else {
        h.cluster_blend(AWB_CLUSTER_A, AWB_CLUSTER_DAY, 5);
        h.code(10);
      }
    } else if (h.e < h.i) {
      if (day > h.share(kShareB)) {
        h.take_white();
        h.code(11);
      } else {
        h.cluster_blend(AWB_CLUSTER_A, AWB_CLUSTER_DAY, 6);
        h.code(12);
      }
    } else if (day > h.share(kShareC) || h.e < h.i + 20) {
      // From the indoor index on, the white point is no longer taken whole. A blend needs a day
      // count above share C, except for the 20 indices from i to i + 19, where it runs whatever
      // the count. Beyond that the A decision stands.
      h.cluster_blend(AWB_CLUSTER_A, AWB_CLUSTER_DAY, 7);
      h.code(13);
    } else {
      h.code(14);
    }
  } else if (g == AWB_TEMPORAL_FLUORESCENT) {
    if (h.e <= h.o + h.d) {
      // Blends toward the white-world point, not the decision. The day blend below carries on
      // toward the same point up to the mid index, and above mid the white point is taken whole,
      // so the A decision drops out in all three bands.
      h.outdoor(true, true);
      h.code(15);
    } else if (h.e > h.m) {
      h.take_white();
      h.code(17);
    } else {
      h.day(h.o + h.d, h.m, kShareB, true);
      h.code(16);
    }
  }
  return true;
}

// For an entry decision in the H group. An H white point is averaged in. For A and fluorescent the
// bright bands blend from daylight toward the white point; in the dark an A white point leaves H
// standing, while a fluorescent one replaces it.
bool awb_bayer_awb_heuristics4(_awb_internal_control* awb, int, int, int white_decision) {
  if (special_first(awb)) return true;
  group_heuristic h(awb);
  const int g = awb_temporal_group_of(white_decision);
  if (g == AWB_TEMPORAL_H) {
    h.same_group(AWB_TEMPORAL_H);
    h.code(2);
  } else if (g == AWB_TEMPORAL_A) {
    if (h.e <= h.o + h.d) {
      h.outdoor(true, true);
      h.code(3);
    } else if (h.e <= h.m) {
      h.day(h.o + h.d, h.m, kShareA, true);
      // The day blend has no blue-sky check of its own, unlike the outdoor path, so it is run here
      // on the blended point.
      awb_bayer_blue_sky_check(awb);
      h.code(4);
    } else {
      h.code(5);
    }
  } else if (g == AWB_TEMPORAL_DAY) {
    // Above the mid index daylight is blended with H by cluster weight; at or below it the
    // daylight white point is taken whole, with no look at the day count.
    if (h.e > h.m) {
      h.cluster_blend(AWB_CLUSTER_H, AWB_CLUSTER_DAY, 8);
      h.code(9);
    } else {
      h.take_white();
      h.code(8);
    }
  } else if (g == AWB_TEMPORAL_FLUORESCENT) {
    if (h.e <= h.o + h.d) {
      h.outdoor(true, true);
      h.code(10);
    } else if (h.e < h.m) {
      h.day(h.o + h.d, h.m, kShareB, true);
      h.code(11);
    } else {
      h.take_white();
      h.code(12);
    }
  } else if (white_decision == -1) {
    // The outdoor path ends at o - d here, lower than in the other cases. From there to o + d, day
    // samples above share A make the weights cancel and nothing changes; with fewer, the current
    // point is kept but its light is looked up again. Above o + d the H decision stands.
    if (h.e <= h.o - h.d) {
      h.outdoor(false, true);
      h.code(6);
    } else if (h.e <= h.o + h.d) {
      // An empty band: the exposure blend keeps the decision when its weights cancel.
      h.day(h.o + h.d, h.o + h.d, kShareA, false);
      h.code(7);
    }
  }
  return true;
}
