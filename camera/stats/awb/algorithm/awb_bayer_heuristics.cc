// Scene heuristics driver, temporal heuristics, dominant white point of the history and its filter
// of the white decision, A/H warm-up.
#include "camera/stats/awb/algorithm/awb_bayer_heuristics.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "camera/common/float_to_integer.h"
#include "camera/stats/awb/algorithm/awb_bayer_decision.h"
#include "camera/stats/awb/algorithm/awb_bayer_face.h"
#include "camera/stats/awb/algorithm/awb_bayer_grid_distance.h"
#include "camera/stats/awb/algorithm/awb_bayer_history.h"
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

// Steps 3 and 4 of the driver: the valid-sample tests and the compact cluster. The special,
// per-group and all-outlier heuristics are not part of this build; see docs/open-work.md.
void valid_sample_tests(_awb_internal_control* awb) {
  awb_bayer_struct_t& bayer = awb->bayer;
  const awb_heuristics_tuning_type& t = bayer.heuristics_tuning;
  const int64_t exp_index = bayer.current_exp_index;
  const int64_t valid = bayer.valid_stat_cnt;
  if (valid != 0) {
    // Percent and counts come from the tuning and the frame: the thresholds are taken in 64 bits.
    const int64_t total = sample_count(bayer);
    const int64_t t1 = static_cast<int64_t>(t.valid_stat_percent) * total / 100;
    const int64_t t2 = (static_cast<int64_t>(t.valid_stat_percent) + 1) * total / 100;
    const int64_t max_index = bayer.max_exp_index_m1;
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
    const int64_t distance = t.compact_distance_threshold;
    if (static_cast<float>(bayer.compact_cluster_spread) < static_cast<float>(t.compact_spread_threshold) &&
        bayer.sgw_ref_distance <= distance * distance) {
      awb_bayer_compact_cluster_heuristic(awb);
      AWB_LOG_DEBUG("AWB: Valid Stat: compact cluster heuristic: (rg, bg, decision)=(%f,%f,%d)",
                    bayer.decision_rg, bayer.decision_bg, bayer.decision);
      bayer.heuristic_code_first = AWB_HEURISTIC_COMPACT_CLUSTER;
    }
    return;
  }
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
}

// Step 15: the colour temperature of the decision point for the face heuristic of the next frame.
void heuristic_decision_cct(_awb_internal_control* awb) {
  awb_bayer_struct_t& bayer = awb->bayer;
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
  const int g = awb_temporal_group_of(decision);
  return g < AWB_TEMPORAL_GROUPS ? g + 1 : 0;
}

// Moves the decision point toward reference point `light` by ratio r.
void move_toward(awb_bayer_struct_t& bayer, int light, float r) {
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
    if (rg[i] <= 0 || rg[i] >= 242 || bg[i] <= 0 || bg[i] >= 242) continue;
    const double drg = static_cast<double>(rg[i]) - rg0;
    const double dbg = static_cast<double>(bg[i]) - bg0;
    sum_rg += drg * drg;
    sum_bg += dbg * dbg;
    ++used;
  }
  const int64_t d = divisor != 0 ? divisor : used;
  if (used == 0 || d <= 0) return;
  out[0] = static_cast<float>(sum_rg / static_cast<double>(d));
  out[1] = static_cast<float>(sum_bg / static_cast<double>(d));
}

}  // namespace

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
  bayer.sgw_ref_distance = 999999;
  bayer.sgw_ref_decision = kAwbLightNone;
  awb_bayer_grid_sample_distance(awb, &bayer, bayer.sgw_rg_idx, bayer.sgw_bg_idx, &bayer.sgw_ref_distance,
                                 &bayer.sgw_ref_decision);
  return 0;
}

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
  mean_square_deviation(bayer.outlier_rg_idx, bayer.outlier_bg_idx,
                        std::clamp(bayer.outlier_sample_count, 0, kAwbMaxRegions), bayer.outlier_ave_rg_idx,
                        bayer.outlier_ave_bg_idx, 0, bayer.spread_outlier_var);
  const int valid = std::clamp(bayer.valid_stat_cnt, 0, kAwbMaxRegions);
  mean_square_deviation(bayer.valid_rg_idx, bayer.valid_bg_idx, valid, bayer.valid_ave_rg_idx,
                        bayer.valid_ave_bg_idx, valid, bayer.spread_valid_var);
  return 0;
}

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

void awb_bayer_mixed_lighting_cluster_weight(_awb_internal_control* awb, int c1, int c2, int m1, int m2,
                                             float s6, float s4, float s0, float s2, int a_rg_idx,
                                             int a_bg_idx, float a_rg, float a_bg, int b_rg_idx,
                                             int b_bg_idx, float b_rg, float b_bg) {
  awb_bayer_struct_t& bayer = awb->bayer;
  // Counts times mean weights are taken in 64 bits before they become weights.
  const float w1 = static_cast<float>(static_cast<int64_t>(c1) * m1) * s6 * s0;
  const float w2 = static_cast<float>(static_cast<int64_t>(c2) * m2) * s4 * s2;
  if (w1 == 0.0f && w2 == 0.0f) {
    reject_frame(bayer);
    return;
  }
  // Weights that cancel or are not finite leave the decision as it is.
  const float sum = w1 + w2;
  if (sum == 0.0f || !std::isfinite(sum)) return;
  auto grid = [&](int a, int b) {
    const float blended = std::trunc(w1 * static_cast<float>(a) + w2 * static_cast<float>(b));
    return camera_common::float_to_integer<int64_t>(blended / sum);
  };
  set_decision(awb, grid(a_rg_idx, b_rg_idx), grid(a_bg_idx, b_bg_idx), (w1 * a_rg + w2 * b_rg) / sum,
               (w1 * a_bg + w2 * b_bg) / sum, true);
}

void awb_bayer_mixed_lighting_exp_weight(_awb_internal_control* awb, int lo, int hi, int c, float s,
                                         int a_rg_idx, int a_bg_idx, float a_rg, float a_bg,
                                         int b_rg_idx, int b_bg_idx, float b_rg, float b_bg) {
  awb_bayer_struct_t& bayer = awb->bayer;
  const float e = static_cast<float>(bayer.current_exp_index);
  float w1 = 1.0f;
  float w2 = 0.0f;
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

int awb_bayer_awb_heuristics(_awb_internal_control* awb) {
  awb_bayer_struct_t& bayer = awb->bayer;
  const awb_heuristics_tuning_type& t = bayer.heuristics_tuning;
  // 1.
  awb_bayer_compact_cluster_stat_process(awb);
  awb_bayer_stat_distribution(awb);
  // 3, 4.
  valid_sample_tests(awb);
  // 6.
  AWB_LOG_DEBUG("AWB: A_H_warm_up_enable: AA: %d, HH:%d.", t.aa_warm_up_enable, t.hh_warm_up_enable);
  if ((t.aa_warm_up_enable != 0 || t.hh_warm_up_enable != 0) && is_warm_decision(bayer.decision)) {
    awb_bayer_AH_warmup(awb);
  }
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
  if (bayer.decision_rg > 0.0f && bayer.decision_bg > 0.0f) {
    awb_bayer_rgb_gain_compute(awb, bayer.decision_rg, bayer.decision_bg);
    for (int c = 0; c < 3; ++c) gains[c] = bayer.frame_gains[c];
  }
  // 13.
  bayer.frame_result.valid = bayer.decision_available;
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

void bawb_agw_aec_history_check(_awb_internal_control* awb, int* max_exp_index, int* min_exp_index,
                                int* max_luma, int* min_luma, int* max_exp_step, int* max_luma_step) {
  const awb_bayer_struct_t& bayer = awb->bayer;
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

int awb_bayer_temporal_heuristics(_awb_internal_control* awb) {
  awb_bayer_struct_t& bayer = awb->bayer;
  awb_temporal_type& tm = bayer.temporal;
  // 1.
  tm.hist_exp_min = tm.aec_hist_exp_min = 999;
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
  for (uint32_t i = 0; i < awb->awb_history_buffer_size; ++i) {
    if (face) awb_bayer_face_temporal_heuristic1(awb, static_cast<int>(i));
    const awb_history_entry_type& e = awb->awb_history[i];
    const int32_t exp_index = e.word[AWB_HIST_EXP_INDEX];
    exp_sum += exp_index;
    tm.hist_exp_min = std::min(tm.hist_exp_min, exp_index);
    tm.hist_exp_max = std::max(tm.hist_exp_max, exp_index);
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
  awb_bayer_temporal_lock_unlock(awb, pos);
  awb_bayer_temporal_stability(awb, pos);
  return 1;
}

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
  hw.decision = -1;
}

int awb_bayer_white_temp_filter_new2(_awb_internal_control* awb) {
  awb_bayer_struct_t& bayer = awb->bayer;
  awb_temporal_type& tm = bayer.temporal;
  const awb_history_white_type& hw = bayer.history_white;
  const awb_heuristics_tuning_type& t = bayer.heuristics_tuning;
  // 1.
  if (hw.source < 1 || !(hw.rg > 0.0f) || !(hw.bg > 0.0f)) return 1;
  if (group_code(bayer.white_decision) != hw.source) {
    // 2. Ranges are compared in 64 bits: the exposure range is a tuning value.
    const int32_t e = bayer.current_exp_index;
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
  const float rg = (wh * hw.rg + wc * bayer.white_rg) / sum;
  const float bg = (wh * hw.bg + wc * bayer.white_bg) / sum;
  if (!std::isfinite(rg) || !std::isfinite(bg)) return 1;
  bayer.white_rg = rg;
  bayer.white_bg = bg;
  bayer.white_rg_idx = camera_common::float_to_integer<int32_t>(
      (wh * static_cast<float>(hw.rg_idx) + wc * static_cast<float>(bayer.white_rg_idx)) / sum);
  bayer.white_bg_idx = camera_common::float_to_integer<int32_t>(
      (wh * static_cast<float>(hw.bg_idx) + wc * static_cast<float>(bayer.white_bg_idx)) / sum);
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
      const float p1 = (2.0f * a_rg + h_rg) / 3.0f;
      const float p2 = (a_rg + 2.0f * h_rg) / 3.0f;
      float ratio = 0.0f;
      float cal = 0.0f;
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
    AWB_LOG_DEBUG("AWB: before moving white point for warm color (rg, bg)=(%f,%f)", bayer.decision_rg,
                  bayer.decision_bg);
    move_toward(bayer, AWB_A, t.a_warm_up_factor);
    bayer.heuristic_code_fourth = 1;
    AWB_LOG_DEBUG("AWB: after moving white point for warm color (rg, bg)=(%f,%f)", bayer.decision_rg,
                  bayer.decision_bg);
  } else if (t.hh_warm_up_enable != 0 && decision == AWB_H) {
    AWB_LOG_DEBUG("AWB: before moving white point for warm color (rg, bg)=(%f,%f)", bayer.decision_rg,
                  bayer.decision_bg);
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
