/*
 * Turns the screened sample statistics of a frame into two decisions, both written to awb->bayer.
 * The grey decision takes the average of a dominant cluster that fits the exposure, or else the
 * weighted average of the samples, and computes the gains from that point. The white decision
 * takes a single white cluster, the white point of the history, or none, and then runs a temporal
 * filter. Cluster counts and averages are only read here, so the clustering and white screening of
 * the frame have to come first.
 */
#include "camera/stats/awb/algorithm/awb_bayer_decision.h"

#include "camera/common/float_to_integer.h"
#include "camera/stats/awb/algorithm/awb_bayer_grid_distance.h"
#include "camera/stats/awb/algorithm/awb_bayer_heuristics.h"
#include "camera/stats/awb/algorithm/awb_bayer_utils.h"
#include "camera/stats/awb/awb_log.h"

namespace {

// The line member is the format of the log call, so it must take two integers, two floating-point
// values and one integer, in that order.
struct dominant_test {
  int cluster;
  const char* line;
};

// The first entry that dominates and suits the exposure ends the search, so the order matters when
// several pass. A low ratio allows that: at 1, two clusters of 10 samples each both reach 10 / 10.
constexpr dominant_test kDominantOrder[4] = {
    {AWB_CLUSTER_DAY,
     "AWB Day is dominant cluster. Use day stat average for grey        decision (rg_grid, bg_grid, "
     "rg_ratio, bg_ratio, decision)(%d,%d,%f,%f, %d)"},
    {AWB_CLUSTER_F,
     "AWB: F is dominant cluster. Use F stat average for grey        decision (rg_grid, bg_grid, "
     "rg_ratio, bg_ratio, decision)(%d,%d,%f,%f, %d)"},
    {AWB_CLUSTER_A,
     "AWB: A is dominant cluster. Use A stat average for            grey decision (rg_grid, bg_grid, "
     "rg_ratio, bg_ratio, decision)            (%d,%d,%f,%f, %d)"},
    {AWB_CLUSTER_H,
     "AWB H is dominant cluster. Use H stat average for grey          decision (rg_grid, bg_grid, "
     "rg_ratio, bg_ratio, decision)          (%d,%d,%f,%f, %d)"},
};

// Compares the cluster's count with that of all other clusters together. The division drops the
// fraction, so with a ratio of 3 a split of 29 to 10 gives 2 and fails, while 30 to 10 passes.
bool is_dominant(const awb_bayer_struct_t& bayer, int cluster) {
  const int c = bayer.cluster[cluster].cnt;
  int64_t others = 0;
  for (int k = 0; k < AWB_CLUSTER_COUNT; ++k) {
    if (k != cluster) others += bayer.cluster[k].cnt;
  }
  // Avoids a division by zero: a cluster without rivals dominates with a single sample, and a
  // frame without clustered samples has no dominant cluster.
  if (others == 0) return c > 0;
  if (others < 0) return false;
  // H has to win by more: with a ratio of 3 it needs 8, so 79 to 10 fails and 80 to 10 passes.
  const int64_t bound = static_cast<int64_t>(bayer.screening_tuning.dominant_cluster_ratio) +
                        (cluster == AWB_CLUSTER_H ? 5 : 0);
  return c / others >= bound;
}

}  // namespace

int awb_bayer_stat_initial_decision(_awb_internal_control* awb) {
  awb_bayer_struct_t& bayer = awb->bayer;
  // 1.
  bayer.grey_decision_from_cluster = 0;
  // 2. and 3.
  if (bayer.screening_tuning.dominant_cluster_enable != 0) {
    const bool indoor = bayer.current_exp_index >= bayer.indoor_exp_index;
    for (const dominant_test& test : kDominantOrder) {
      if (!is_dominant(bayer, test.cluster)) continue;
      // Skips day at or above the indoor index and the other three clusters below it. The search
      // goes on, so a later entry can still be chosen.
      if ((test.cluster == AWB_CLUSTER_DAY) == indoor) continue;  // the exposure does not allow it
      const awb_cluster_stat& c = bayer.cluster[test.cluster];
      bayer.stat_rg_idx = c.rg_idx;
      bayer.stat_bg_idx = c.bg_idx;
      bayer.decision_rg = c.rg;
      bayer.decision_bg = c.bg;
      awb_bayer_grid_sample_distance(awb, &bayer, c.rg_idx, c.bg_idx, &bayer.grey_decision_dist,
                                     &bayer.decision);
      bayer.grey_decision_from_cluster = 1;
      AWB_LOG_DEBUG(test.line, bayer.stat_rg_idx, bayer.stat_bg_idx, bayer.decision_rg, bayer.decision_bg,
                    bayer.decision);
      break;
    }
  }
  // 4.
  if (bayer.grey_decision_from_cluster == 0) {
    // Reached when the switch is off, when no cluster dominates, or when the exposure rules out
    // the dominant one.
    const int r = bayer.weighted_ave_rg_idx;
    const int b = bayer.weighted_ave_bg_idx;
    awb_bayer_grid_sample_distance(awb, &bayer, r, b, &bayer.grey_decision_dist, &bayer.decision);
    bayer.decision_rg = awb_bayer_grid_index_ratio(&bayer, r);
    bayer.decision_bg = awb_bayer_grid_index_ratio(&bayer, b);
    if (bayer.screening_tuning.dominant_cluster_enable != 0) {
      AWB_LOG_DEBUG("AWB: No dominant cluster. Use weighted sample average        (rg_grid, bg_grid, "
                    "rg_ratio, bg_ratio, decision)(%d,%d,%f,%f, %d)",
                    bayer.stat_rg_idx, bayer.stat_bg_idx, bayer.decision_rg, bayer.decision_bg,
                    bayer.decision);
    } else {
      AWB_LOG_DEBUG("AWB: No dominant cluster. Use weighted sample average      (rg_grid, bg_grid, "
                    "rg_ratio, bg_ratio, decision)(%d,%d,%f,%f, %d)",
                    bayer.stat_rg_idx, bayer.stat_bg_idx, bayer.decision_rg, bayer.decision_bg,
                    bayer.decision);
    }
  }
  // 5.
  awb_bayer_rgb_gain_compute(awb, bayer.decision_rg, bayer.decision_bg);
  bayer.initial_rg = bayer.gw_rg = bayer.decision_rg;
  bayer.initial_bg = bayer.gw_bg = bayer.decision_bg;
  bayer.initial_decision = bayer.gw_decision = bayer.decision;
  return 0;
}

namespace {

void white_none(awb_bayer_struct_t& bayer) {
  bayer.white_decision = -1;
  bayer.white_rg_idx = bayer.white_bg_idx = 0;
  bayer.white_rg = bayer.white_bg = 0.0f;
  bayer.white_dist = 0;
  bayer.ww_rg = bayer.ww_bg = 0.0f;
  bayer.ww_decision = -1;
}

}  // namespace

// Copies the history point without checking it, so the callers here first make sure that its
// decision is at least 1.
void awb_bayer_white_from_history(awb_bayer_struct_t& bayer) {
  const awb_history_white_type& h = bayer.history_white;
  bayer.white_decision = h.decision;
  bayer.white_rg_idx = h.rg_idx;
  bayer.white_bg_idx = h.bg_idx;
  bayer.white_rg = h.rg;
  bayer.white_bg = h.bg;
  bayer.white_dist = h.distance;
  bayer.ww_rg = h.rg;
  bayer.ww_bg = h.bg;
  bayer.ww_decision = h.decision;
}

namespace {

void history_or_none(awb_bayer_struct_t& bayer) {
  // Decision 0 counts as no history point; awb_bayer_white_decision stores it when the history is
  // too short.
  if (bayer.history_white.decision >= 1) {
    awb_bayer_white_from_history(bayer);
  } else {
    white_none(bayer);
  }
}

// The first of A, H, fluorescent, day whose white count reaches white_min_cnt decides; false when
// none does.
bool white_from_cluster(_awb_internal_control* awb) {
  awb_bayer_struct_t& bayer = awb->bayer;
  struct choice {
    int cluster;
    int source;
  };
  // The caller makes sure that just one cluster holds white samples, so with a white_min_cnt of at
  // least 1 the order cannot change the result.
  constexpr choice kOrder[4] = {{AWB_CLUSTER_A, 3}, {AWB_CLUSTER_H, 4}, {AWB_CLUSTER_F, 2},
                                {AWB_CLUSTER_DAY, 1}};
  for (const choice& c : kOrder) {
    const awb_white_cluster_type& w = bayer.white_cluster[c.cluster];
    if (w.cnt < bayer.screening_tuning.white_min_cnt) continue;
    bayer.white_rg_idx = w.rg_idx;
    bayer.white_bg_idx = w.bg_idx;
    bayer.white_weight = static_cast<float>(w.cnt);
    awb_bayer_grid_sample_distance(awb, &bayer, w.rg_idx, w.bg_idx, &bayer.white_dist,
                                   &bayer.white_decision);
    bayer.white_rg = awb_bayer_grid_index_ratio(&bayer, w.rg_idx);
    bayer.white_bg = awb_bayer_grid_index_ratio(&bayer, w.bg_idx);
    bayer.ww_rg = bayer.white_rg;
    bayer.ww_bg = bayer.white_bg;
    bayer.ww_decision = bayer.white_decision;
    // The values 1 to 4 tell which cluster decided. The caller's 0 stays when the point comes from
    // the history or there is none.
    bayer.white_source = c.source;
    bayer.white_valid = 1;
    bayer.white_debug_rg = bayer.white_rg;
    bayer.white_debug_bg = bayer.white_bg;
    bayer.white_debug_decision = bayer.white_decision;
    return true;
  }
  return false;
}

}  // namespace

int awb_bayer_white_decision(_awb_internal_control* awb) {
  awb_bayer_struct_t& bayer = awb->bayer;
  const awb_screening_tuning& t = bayer.screening_tuning;
  const awb_region_stats& maps = awb->region_stats;
  // 1.
  if (t.white_decision_enable == 0) {
    // Returns before the history search and the temporal filter, so neither runs while the switch
    // is off.
    white_none(bayer);
    return 1;
  }
  // 2.
  bayer.white_source = 0;
  bayer.white_valid = 0;
  int n = 0;
  // Counts the clusters that hold white samples, not the samples: 5 under A and 9 under day give
  // 2.
  for (const awb_white_cluster_type& w : bayer.white_cluster) n += w.cnt > 0 ? 1 : 0;
  // 3.
  if (awb->awb_history_count < 7 || bayer.aec_history_count <= 10) {
    // Drops a point left by an earlier frame, which step 4 and history_or_none would otherwise
    // take up.
    bayer.history_white.decision = 0;
  } else {
    awb_bayer_find_dominant_white_in_history(awb);
  }
  // 4.
  const bool doubtful =
      camera_common::float_to_integer<int32_t>(static_cast<float>(maps.white_max_y) * t.white_max_y_factor) < maps.outlier_max_y ||
      static_cast<int64_t>(maps.white_max_y) < static_cast<int64_t>(maps.white_second_y) + t.white_y_margin ||
      awb_bayer_bawb_agw_aec_settle_check(awb) < 0;
  // One doubt is enough. With a brightest luma of 200, a second of 199 and a margin of 5, 200 <
  // 204 makes the samples doubtful. Without a history point they still go on to the cluster
  // choice.
  if (doubtful && bayer.history_white.decision >= 1) {
    awb_bayer_white_from_history(bayer);
  } else if (n == 1) {
    // 5.
    if (!white_from_cluster(awb)) history_or_none(bayer);
  } else {
    // White samples in several clusters do not point to one illuminant, so none of these clusters
    // is chosen, however many samples it has.
    history_or_none(bayer);
  }
  // 6.
  awb_bayer_white_temp_filter_new2(awb);
  // 7.
  if (static_cast<int64_t>(bayer.current_exp_index) >
      static_cast<int64_t>(bayer.max_exp_index_m1) - t.white_exp_margin) {
    // Placed after the filter so that it overrides every earlier choice. With a maximum of 400 and
    // a margin of 20, index 380 keeps its white point and 381 loses it.
    white_none(bayer);
  }
  return 1;
}
