/*
 * Turns one frame of Bayer grid statistics into a white balance estimate expressed as red/green
 * and blue/green ratios. awb_bayer_stat_screening first has the init function wipe the results of
 * the preceding frame, then walks the regions, converts each usable one to a grid position, and
 * sorts it into outliers or valid samples with a weight. The loop only accumulates sums and counts
 * in the shared bayer, region map and custom records; the finish helpers afterwards turn these
 * into averages in place, so each must run once per frame and after the loop. The last step takes
 * the weighted average when there is positive weight, and otherwise a fallback built from the
 * simple grey-world mean and the finished cluster averages.
 */
#include "camera/stats/awb/algorithm/awb_bayer_stat_screening.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "camera/common/float_to_integer.h"
#include "camera/stats/awb/algorithm/awb_bayer_clusters.h"
#include "camera/stats/awb/algorithm/awb_bayer_exposure_adjust.h"
#include "camera/stats/awb/algorithm/awb_bayer_face.h"
#include "camera/stats/awb/algorithm/awb_bayer_grid_distance.h"
#include "camera/stats/awb/algorithm/awb_bayer_outlier.h"
#include "camera/stats/awb/algorithm/awb_bayer_sample_tests.h"
#include "camera/stats/awb/algorithm/awb_bayer_utils.h"
#include "camera/stats/awb/algorithm/awb_dual_led_calibration.h"
#include "camera/stats/awb/algorithm/ss_awb.h"
#include "camera/stats/awb/awb_log.h"
#include "camera/stats/awb/awb_stats_grid.h"

namespace {

// Taking the array by reference makes sizeof cover the whole array; a pointer argument would not
// compile. Elements must be plain data for which all-zero bytes is a valid empty value.
template <typename T, size_t N>
void clear(T (&a)[N]) {
  std::memset(a, 0, sizeof(a));
}
// Clears exactly one T. Passing an array name here would deduce the element type and wipe only the
// first element, so arrays go through clear instead.
template <typename T>
void clear_record(T* v) {
  std::memset(v, 0, sizeof(T));
}

// Fields are reset one by one because the bayer record also holds tuning, reference points and
// exposure limits that must outlive the frame. A new per-frame sum or counter has to be added
// here, or it keeps growing from frame to frame. The counters that serve as write positions, such
// as converted_cnt and valid_stat_cnt, must restart at 0 to keep later writes inside their arrays.
void clear_frame_results(_awb_internal_control* awb) {
  awb_bayer_struct_t& b = awb->bayer;
  awb_region_stats& maps = awb->region_stats;
  clear(b.region_stat_min);
  b.valid_stat_cnt_th = 0;
  b.outlier_distance_day_zone1 = b.outlier_distance_day_zone2 = 0;
  b.exp_zone = b.exp_zone_idx = b.exp_zone_dist_lo = b.exp_zone_dist_hi = 0;
  clear(b.region_flag);
  clear(b.region_mlc_mask);
  // 255 is the same marker the region loop stores when a sample has no locus position, so regions
  // that are never reached read as having none.
  std::memset(b.region_locus_position, 255, sizeof(b.region_locus_position));
  clear(b.converted_rg_idx);
  clear(b.converted_bg_idx);
  b.converted_cnt = 0;
  // Start value for a running minimum. If no sample converts to the grid, it stays at 999.
  b.min_converted_bg_idx = 999;
  b.valid_stat_cnt = 0;
  clear(b.valid_rg_idx);
  clear(b.valid_bg_idx);
  clear(b.valid_rg);
  clear(b.valid_bg);
  clear(b.valid_decision);
  b.outlier_stat_cnt = b.invalid_stat_cnt = 0;
  b.outlier_rg_idx_sum = b.outlier_bg_idx_sum = 0;
  b.outlier_ave_rg_idx = b.outlier_ave_bg_idx = b.valid_ave_rg_idx = b.valid_ave_bg_idx = 0;
  b.total_weight = 0;
  b.weighted_rg_idx_sum = b.weighted_bg_idx_sum = 0;
  b.sgw_rg_sum = b.sgw_bg_sum = 0.0;
  b.sgw_rg = b.sgw_bg = 0.0f;
  b.sgw_rg_idx = b.sgw_bg_idx = b.sgw_cnt = 0;
  b.weighted_ave_rg_idx = b.weighted_ave_bg_idx = 0;
  b.decision = 0;
  b.decision_rg = b.decision_bg = 0.0f;
  b.stat_rg_idx = b.stat_bg_idx = 0;
  b.weighted_ave_rg = b.weighted_ave_bg = 0.0f;
  // The frame starts out as having a usable decision; no_valid_stats is what reverses this pair of
  // flags.
  b.decision_available = 1;
  b.no_valid_stat = 0;
  b.heuristic_code_first = b.heuristic_code_second = b.heuristic_code_fourth = 0;
  b.ah_heuristic_code = 0;
  b.blue_sky_flag = b.extreme_blue_flag = b.green_heuristic_used = 0;
  clear(b.cluster);
  clear_record(&b.fah);
  b.day_w_sum = 0;
  clear_record(&b.day_shade);
  clear_record(&b.day_d50);
  clear(b.sub_decision);
  clear(b.locus_region_cnt);
  clear(b.single_color_count);
  clear(b.outdoor_zone_counter);
  b.outdoor_extra_zone_count = 0;
  b.high_cct_rg_sum = b.high_cct_bg_sum = 0.0;
  b.high_cct_avg_rg = b.high_cct_avg_bg = 0.0f;
  b.subzone_sum_a = b.subzone_sum_b = 0;
  b.subzone_sum_ratio = 0.0f;
  b.low_cct_report = 0;
  clear(b.gray_world_illuminant_info);
  clear(b.white_world_illuminant_info);
  b.green_cnt = b.green_rg_idx_sum = b.green_bg_idx_sum = 0;
  b.green_pct = 0;
  b.green_thr = 0;
  b.extreme_blue_cnt = 0;
  b.extreme_blue_b_sum = 0;
  b.extreme_blue_bg_sum = 0.0f;
  b.non_extreme_blue_cnt = 0;
  b.non_extreme_blue_b_sum = 0;
  b.non_extreme_blue_bg_sum = 0.0f;
  b.extreme_blue_b_ave = b.non_extreme_blue_b_ave = 0;
  b.extreme_blue_bg_ave = b.non_extreme_blue_bg_ave = 0.0f;
  b.misleading_yellow_under_f_cnt = 0;
  b.lowlight_distance_offset = 0;
  // Outlier records of the frame.
  b.outlier_sample_count = 0;
  b.outlier_total = 0;
  clear(b.outlier_group_count);
  clear(b.outlier_group_below);
  clear(b.outlier_group_above);
  maps.outlier_max_y = 0;
  // Clusters and white samples.
  clear(maps.cluster_max_y);
  clear(maps.cluster_y_sum);
  maps.white_max_y = maps.white_second_y = maps.white_y_thr = 0;
  b.white_y_lower = 0;
  b.white_cnt = 0;
  clear(b.white_sample_rg_idx);
  clear(b.white_sample_bg_idx);
  clear(b.white_cluster);
  // Extension record.
  _awb_custom_data& custom = *awb->awb_custom_data_p;
  custom.cur_sample_cct = 0.0f;
  // valid_stat_ratio keeps the previous frame's value until step 8: the face weight of this
  // frame's samples reads it.
  custom.face_prob_sum = 0;
  custom.face_prob_rg_sum = 0;
  custom.face_prob_bg_sum = 0;
  custom.valid_sample_cnt = 0;
  // Frame result and per-frame words.
  b.frame_result = awb_frame_result_type{0, kAwbLightNone, 1.0f, 1.0f, 1.0f};
  b.skip_gain_adjust = 0;
  b.below_day = b.below_fa = 0;
  b.grid_cache_bypass = 0;
  b.frame_flag_word = 0;
  for (awb_search_record_type& r : b.search_record) r = awb_search_record_type{9999.0f, 1.0f, 1.0f, 99, {}};
}

}  // namespace

// Prepares the records for one frame and returns 1. The clearing comes first because the later
// steps write into the same records. awb_custom_data_p is dereferenced unconditionally, so it must
// point to a record before the call.
int awb_bayer_stat_screening_init(_awb_internal_control* awb) {
  awb_bayer_struct_t& bayer = awb->bayer;
  _awb_custom_data& custom = *awb->awb_custom_data_p;
  // 1.
  clear_frame_results(awb);
  bayer.current_exp_index = awb->exp_index;
  // 2.
  if (awb->face_awb_mode == 2 && custom.rear_face_enable != 0 && awb->torch_flash_on != 0 &&
      awb->prev_torch_flash_on == 0) {
    // Reached only on the frame where the torch goes from off to on, in face mode 2 with rear face
    // enabled. The face colour temperature history gathered without the torch is dropped so that
    // it is not mixed with values measured under the new light.
    custom.face_cct = 0.0f;
    custom.confident_face_cct = 0.0f;
    custom.no_face_frame_cnt = 0;
    custom.history_full = 0;
    clear(custom.face_cct_history);
    AWB_LOG_INFO("FACE_AWB: Reset face AWB bcz of torch");
  }
  // Updated on every frame, outside the condition, so the reset above fires once per switch-on and
  // not on each frame with the torch lit.
  awb->prev_torch_flash_on = awb->torch_flash_on;
  // 3.
  if (awb_face_assist_active(awb)) awb_bayer_face_frame_init(awb);
  if (awb->face_awb_mode != 1) {
    ss_awb_frame_init(awb);
    AWB_LOG_INFO("AWB: SS AWB Frame Init");
  }
  // 4.
  if (bayer.outlier_distance.outlier_adjust_enable != 0) awb_bayer_outlier_adjust(awb);
  // 5.
  if (bayer.adjust_tuning.lowlight_enable == 0) {
    // With low-light handling off, the working weight table and the seven outlier distances are
    // reloaded from their base values each frame, so no earlier adjustment of these copies
    // lingers. The size comes from the destination, so the tuning table must be at least as large.
    std::memcpy(bayer.distance_weight_table, bayer.adjust_tuning.distance_weight_tuning,
                sizeof(bayer.distance_weight_table));
    std::copy(bayer.base_outlier_distance, bayer.base_outlier_distance + 7,
              bayer.outlier_distance.distance);
  } else {
    awb_bayer_lowlight_adjust(awb);
  }
  return 1;
}

namespace {

// Region count of the grid that the screening walks: 0 for a grid whose header disagrees with itself
// (one error line), at most the capacity of the region maps.
int screened_regions(const awb_stats_grid_info& info) {
  // The widening cast comes before the multiplication. In 32 bits, 65536 x 65536 would wrap to 0
  // and could agree with a total of 0.
  const uint64_t product = static_cast<uint64_t>(info.h_regions) * info.v_regions;
  // Zero region sizes are refused here because the region loop divides by the pixel count of a
  // region. A grid of 0 regions with a total of 0 is consistent, passes this test and yields 0 at
  // the end without an error.
  if (product != info.total_regions || info.region_width == 0 || info.region_height == 0) {
    AWB_LOG_ERROR("AWB: grid statistics skipped: %u x %u regions against a total of %u, region %u x %u",
                  info.h_regions, info.v_regions, info.total_regions, info.region_width,
                  info.region_height);
    return 0;
  }
  // The region index is used directly as an index into the per-region maps, so the walk has to
  // stop at their capacity even when the grid is larger.
  if (product > static_cast<uint64_t>(kAwbMaxRegions)) {
    AWB_LOG_ERROR("AWB: %u statistics regions, only the first %d are screened",
                  info.total_regions, kAwbMaxRegions);
    return kAwbMaxRegions;
  }
  return static_cast<int>(product);
}


// Integer average of a 64-bit sum, 0 for no samples.
int32_t average_of(int64_t sum, int64_t count) {
  // Integer division drops the fraction: a sum of 7 over 2 samples gives 3.
  return count > 0 ? static_cast<int32_t>(sum / count) : 0;
}

// Requires a non-zero w_sum; the callers test for a positive one. The ratios are looked up from
// the truncated indices, so they are only as fine as the grid.
void finish_weighted_set(const awb_bayer_struct_t& bayer, awb_weighted_set_type* set) {
  set->rg_idx = static_cast<int32_t>(set->rg_idx_sum / set->w_sum);
  set->bg_idx = static_cast<int32_t>(set->bg_idx_sum / set->w_sum);
  set->rg = awb_bayer_grid_index_ratio(&bayer, set->rg_idx);
  set->bg = awb_bayer_grid_index_ratio(&bayer, set->bg_idx);
}

// Replaces the sums in each cluster by averages while leaving cnt as it is. fallback multiplies
// these averages by cnt again, so it depends on this having run. A second call in the same frame
// would divide the averages once more.
void finish_clusters(awb_bayer_struct_t& bayer, awb_region_stats& maps) {
  static const char* const kZeroWeight[AWB_CLUSTER_COUNT] = {
      "AWB: Day cluster combined weight is 0!", nullptr, "AWB: A cluster combined weight is 0!",
      "AWB: H cluster combined weight is 0!"};
  for (int k : {AWB_CLUSTER_A, AWB_CLUSTER_H, AWB_CLUSTER_F, AWB_CLUSTER_DAY}) {
    awb_cluster_stat& c = bayer.cluster[k];
    // Empty clusters are skipped to avoid dividing by zero and keep the zeros set at the start of
    // the frame.
    if (c.cnt <= 0) continue;
    c.rg_idx /= c.cnt;
    c.bg_idx /= c.cnt;
    c.rg = awb_bayer_grid_index_ratio(&bayer, c.rg_idx);
    c.bg = awb_bayer_grid_index_ratio(&bayer, c.bg_idx);
    // Day is left out because its weighted average has its own divisor, day_w_sum, and is formed
    // in weighted_average.
    if (k != AWB_CLUSTER_DAY && c.comb_weight != 0) {
      c.w_rg_idx = static_cast<int32_t>(c.w_rg_idx_sum / c.comb_weight);
      c.w_bg_idx = static_cast<int32_t>(c.w_bg_idx_sum / c.comb_weight);
      c.w_rg = awb_bayer_grid_index_ratio(&bayer, c.w_rg_idx);
      c.w_bg = awb_bayer_grid_index_ratio(&bayer, c.w_bg_idx);
    }
    // Must follow the weighted averages above, which need comb_weight as a sum. With 4 samples,
    // comb_weight 200 and w_rg_idx_sum 10000, the weighted index is 10000 / 200 = 50 and the mean
    // weight becomes 200 / 4 = 50. Dividing the weight first would give 10000 / 50 = 200 as the
    // index.
    c.dist_weight /= c.cnt;
    c.illu_weight /= c.cnt;
    c.comb_weight /= c.cnt;
    // The second weighting has its own sum as divisor and applies to the A and F clusters alone,
    // so the order relative to the comb_weight division does not matter here.
    if ((k == AWB_CLUSTER_A || k == AWB_CLUSTER_F) && c.w2_sum > 0) {
      c.w2_rg_idx = static_cast<int32_t>(c.w2_rg_idx_sum / c.w2_sum);
      c.w2_bg_idx = static_cast<int32_t>(c.w2_bg_idx_sum / c.w2_sum);
      c.w2_rg = awb_bayer_grid_index_ratio(&bayer, c.w2_rg_idx);
      c.w2_bg = awb_bayer_grid_index_ratio(&bayer, c.w2_bg_idx);
    }
    const int slot = awb_cluster_luma_slot(k);
    maps.cluster_y_sum[slot] /= c.cnt;
    if (c.comb_weight == 0 && kZeroWeight[k] != nullptr) AWB_LOG_DEBUG("%s", kZeroWeight[k]);
  }
  static const char* const kNames[AWB_CLUSTER_COUNT] = {"day", "f", "a", "h"};
  // A separate pass, so that empty clusters, which the loop above skips, are logged too.
  for (int k = 0; k < AWB_CLUSTER_COUNT; ++k) {
    const awb_cluster_stat& c = bayer.cluster[k];
    AWB_LOG_DEBUG("AWB: %s-cluster (rg,bg,cnt,weight_distance,weight_illuminance,weight_total, "
                  "y_ave)=(%f,%f,%d,%d,%d,%d, %lld)",
                  kNames[k], c.rg, c.bg, c.cnt, c.dist_weight, c.illu_weight, c.comb_weight,
                  static_cast<long long>(maps.cluster_y_sum[awb_cluster_luma_slot(k)]));
  }
}

// Same in-place change from sums to averages as for the clusters, per light decision. Entries
// without samples are not divided and keep their cleared zeros.
void finish_sub_decisions(awb_bayer_struct_t& bayer) {
  for (int k = 0; k < kAwbLightCount; ++k) {
    awb_sub_decision_type& s = bayer.sub_decision[k];
    if (s.cnt > 0) {
      s.rg_idx /= s.cnt;
      s.bg_idx /= s.cnt;
      s.weight /= s.cnt;
      s.rg = awb_bayer_grid_index_ratio(&bayer, s.rg_idx);
      s.bg = awb_bayer_grid_index_ratio(&bayer, s.bg_idx);
    }
    AWB_LOG_DEBUG("AWB: subcluster decision %d result (rg, bg, cnt,weight) = (%f, %f, %d, %d):", k, s.rg,
                  s.bg, s.cnt, s.weight);
  }
  const awb_sub_decision_type* s = bayer.sub_decision;
  // The indices 0 to 8 are written out by hand, so this line does not follow a change of
  // kAwbLightCount the way the loop above does.
  AWB_LOG_DEBUG("AWB: sub_decision : (rg, bg, cnt,weight) [0]=(%f, %f, %d, %d),[1]=(%f, %f, %d, %d),"
                "[2]=(%f, %f, %d, %d)[3]=(%f, %f, %d, %d),[4]=(%f, %f, %d, %d),[5]=(%f, %f, %d, %d),"
                "[6]=(%f, %f, %d, %d),[7]=(%f, %f, %d, %d),[8]=(%f, %f, %d, %d)",
                s[0].rg, s[0].bg, s[0].cnt, s[0].weight, s[1].rg, s[1].bg, s[1].cnt, s[1].weight,
                s[2].rg, s[2].bg, s[2].cnt, s[2].weight, s[3].rg, s[3].bg, s[3].cnt, s[3].weight,
                s[4].rg, s[4].bg, s[4].cnt, s[4].weight, s[5].rg, s[5].bg, s[5].cnt, s[5].weight,
                s[6].rg, s[6].bg, s[6].cnt, s[6].weight, s[7].rg, s[7].bg, s[7].cnt, s[7].weight,
                s[8].rg, s[8].bg, s[8].cnt, s[8].weight);
}

// Needs total_weight of at least 1, which the caller checks. The 64-bit index sums are divided by
// the total weight, and the ratios are then read from the resulting grid position: a sum of 6400
// with weight 64 gives index 100. The type of light, bayer.decision, is not set here.
void weighted_average(awb_bayer_struct_t& bayer) {
  bayer.weighted_ave_rg_idx = static_cast<int32_t>(bayer.weighted_rg_idx_sum / bayer.total_weight);
  bayer.weighted_ave_bg_idx = static_cast<int32_t>(bayer.weighted_bg_idx_sum / bayer.total_weight);
  bayer.stat_rg_idx = bayer.weighted_ave_rg_idx;
  bayer.stat_bg_idx = bayer.weighted_ave_bg_idx;
  bayer.decision_rg = awb_bayer_grid_index_ratio(&bayer, bayer.stat_rg_idx);
  bayer.decision_bg = awb_bayer_grid_index_ratio(&bayer, bayer.stat_bg_idx);
  // A zero on either axis discards both, so that red/green and blue/green always come from the
  // same source. The grid indices are swapped along with the ratios to keep the two forms in step.
  if (bayer.decision_rg == 0.0f || bayer.decision_bg == 0.0f) {
    bayer.weighted_ave_rg_idx = bayer.stat_rg_idx = bayer.sgw_rg_idx;
    bayer.weighted_ave_bg_idx = bayer.stat_bg_idx = bayer.sgw_bg_idx;
    bayer.decision_rg = bayer.sgw_rg;
    bayer.decision_bg = bayer.sgw_bg;
    AWB_LOG_DEBUG("AWB: There is 0 in weighted sample average, use simple grey world decision! "
                  "(rg,bg, rg_grdi, bg_grid)=(%f,%f,%d,%d) ",
                  bayer.decision_rg, bayer.decision_bg, bayer.stat_rg_idx, bayer.stat_bg_idx);
  }
  AWB_LOG_DEBUG("AWB: weighted sample average (rg,bg, rg_grid, bg_grid)=(%f,%f,%d,%d)", bayer.decision_rg,
                bayer.decision_bg, bayer.stat_rg_idx, bayer.stat_bg_idx);
  // Copied after the possible replacement, so these fields hold the grey-world values whenever the
  // decision does.
  bayer.weighted_ave_rg = bayer.decision_rg;
  bayer.weighted_ave_bg = bayer.decision_bg;
  awb_cluster_stat& day = bayer.cluster[AWB_CLUSTER_DAY];
  // The shade and D50 subsets are finished only inside this branch, so without positive day weight
  // their averages stay at zero even if they hold samples.
  if (bayer.day_w_sum > 0) {
    day.w_rg_idx = static_cast<int32_t>(day.w_rg_idx_sum / bayer.day_w_sum);
    day.w_bg_idx = static_cast<int32_t>(day.w_bg_idx_sum / bayer.day_w_sum);
    day.w_rg = awb_bayer_grid_index_ratio(&bayer, day.w_rg_idx);
    day.w_bg = awb_bayer_grid_index_ratio(&bayer, day.w_bg_idx);
    AWB_LOG_DEBUG("AWB: weighted day sample average (rg,bg)=(%f,%f)", day.w_rg, day.w_bg);
    if (bayer.day_shade.w_sum > 0) {
      finish_weighted_set(bayer, &bayer.day_shade);
      AWB_LOG_DEBUG("AWB: weighted day shade sample average (rg,bg)=(%f,%f)", bayer.day_shade.rg,
                    bayer.day_shade.bg);
    }
    if (bayer.day_d50.w_sum > 0) {
      finish_weighted_set(bayer, &bayer.day_d50);
      AWB_LOG_DEBUG("AWB: weighted day d50 sample average (rg,bg)=(%f,%f)", bayer.day_d50.rg,
                    bayer.day_d50.bg);
    }
  }
  if (bayer.fah.w_sum > 0) {
    finish_weighted_set(bayer, &bayer.fah);
    AWB_LOG_DEBUG("AWB: weighted F+A+H sample average (rg,bg)=(%f,%f)", bayer.fah.rg, bayer.fah.bg);
  }
}

// Reports neutral ratios of 1 together with the flags for an unusable frame. The grid indices are
// not touched, so they keep whatever fallback assigned before the call and need not correspond to
// the ratio 1.
void no_valid_stats(awb_bayer_struct_t& bayer) {
  bayer.decision = kAwbLightNone;
  bayer.decision_rg = 1.0f;
  bayer.decision_bg = 1.0f;
  bayer.decision_available = 0;
  bayer.no_valid_stat = 1;
}

// Used when the total weight is below 1. It begins with the grey-world mean and then runs three
// steps in rising priority: each later step that applies overwrites the result and flags of the
// earlier ones, so their order decides the outcome.
void fallback(_awb_internal_control* awb) {
  awb_bayer_struct_t& bayer = awb->bayer;
  const awb_screening_tuning& t = bayer.screening_tuning;
  bayer.weighted_ave_rg_idx = bayer.stat_rg_idx = bayer.sgw_rg_idx;
  bayer.weighted_ave_bg_idx = bayer.stat_bg_idx = bayer.sgw_bg_idx;
  bayer.decision_rg = bayer.sgw_rg;
  bayer.decision_bg = bayer.sgw_bg;
  // 1. H fall-back.
  if (bayer.current_exp_index > bayer.outdoor_exp_index &&
      bayer.sgw_rg > bayer.ref_rg[AWB_H] - t.h_fallback_rg_margin &&
      bayer.sgw_bg < bayer.ref_bg[AWB_H] + t.h_fallback_bg_margin) {
    // The mean lies near or beyond the H reference, so the reference itself is taken as the
    // decision. With a reference of 1.5 / 0.4 and both margins at 0.1, this needs red/green above
    // 1.4 and blue/green below 0.5, as well as an exposure index above the outdoor limit.
    bayer.weighted_ave_rg_idx = bayer.stat_rg_idx = bayer.ref_rg_idx[AWB_H];
    bayer.weighted_ave_bg_idx = bayer.stat_bg_idx = bayer.ref_bg_idx[AWB_H];
    bayer.decision_rg = bayer.ref_rg[AWB_H];
    bayer.decision_bg = bayer.ref_bg[AWB_H];
    bayer.decision = AWB_H;
    bayer.decision_available = 1;
    bayer.no_valid_stat = 0;
  } else {
    no_valid_stats(bayer);
  }
  AWB_LOG_DEBUG("AWB: NO VALID STATS COLLECTED; History is Full; Not low light condition /n");
  // 2.
  if (bayer.current_exp_index < bayer.max_exp_index_m1 - 10 &&
      static_cast<int64_t>(awb->awb_history_count) >=
          static_cast<int64_t>(awb->awb_history_buffer_size) - 1) {
    // Withdraws even an H decision made just above. The history test is done in signed 64-bit
    // arithmetic, so a buffer size of 0 gives -1 instead of wrapping to a huge value, and the
    // condition then holds.
    no_valid_stats(bayer);
    AWB_LOG_DEBUG("AWB: NO VALID STATS COLLECTED; History is Full; Not low light condition /n");
  }
  // 3. Grey zone without weight.
  const int cluster_order[4] = {AWB_CLUSTER_DAY, AWB_CLUSTER_F, AWB_CLUSTER_A, AWB_CLUSTER_H};
  int64_t s = 0;
  for (int k = 0; k < 4; ++k) {
    s += static_cast<int64_t>(bayer.cluster[cluster_order[k]].cnt) * bayer.grey_zone_cluster_weight[k];
  }
  // Clusters can hold samples although the frame has no weight, because a sample of weight 0 is
  // still handed to the cluster step. The test s > 0 also protects the divisions below.
  if (awb->extended_tuning_enable == 0 && s > 0 && bayer.outdoor_exp_index < bayer.current_exp_index &&
      bayer.current_exp_index <= bayer.mid_exp_index) {
    int64_t rg_idx = 0, bg_idx = 0;
    float rg = 0.0f, bg = 0.0f;
    for (int k = 0; k < 4; ++k) {
      const awb_cluster_stat& c = bayer.cluster[cluster_order[k]];
      // Each cluster average counts in proportion to its sample count times its tuned weight. Ten
      // day samples at weight 2 and five F samples at weight 4 give 20 each, so s = 40; with
      // indices 100 and 140 the result is (2000 + 2800) / 40 = 120.
      const int64_t cw = static_cast<int64_t>(c.cnt) * bayer.grey_zone_cluster_weight[k];
      rg_idx += c.rg_idx * cw;
      bg_idx += c.bg_idx * cw;
      rg += c.rg * static_cast<float>(cw);
      bg += c.bg * static_cast<float>(cw);
    }
    bayer.weighted_ave_rg_idx = bayer.stat_rg_idx = static_cast<int32_t>(rg_idx / s);
    bayer.weighted_ave_bg_idx = bayer.stat_bg_idx = static_cast<int32_t>(bg_idx / s);
    bayer.decision_rg = rg / static_cast<float>(s);
    bayer.decision_bg = bg / static_cast<float>(s);
    // Sets the flags back to usable, overriding either step above. bayer.decision is left alone,
    // so after no_valid_stats the frame has usable ratios but no named light.
    bayer.decision_available = 1;
    bayer.no_valid_stat = 0;
    AWB_LOG_DEBUG("AWB: there are grey stats but no weight: do simple gray world for stats in grey "
                  "zone %f, %f \n",
                  bayer.decision_rg, bayer.decision_bg);
  }
}

}  // namespace

// The region sums are read from awb->current_stats; the stats argument is only passed on to the
// face step. The return value is 0 on every path, so success has to be judged from
// decision_available and no_valid_stat.
int awb_bayer_stat_screening(_awb_internal_control* awb, const q3a_core_bg_stats_type* stats) {
  awb_bayer_struct_t& bayer = awb->bayer;
  awb_region_stats& maps = awb->region_stats;
  _awb_custom_data& custom = *awb->awb_custom_data_p;
  const awb_screening_tuning& t = bayer.screening_tuning;
  // 1.
  awb_bayer_stat_screening_init(awb);
  // Without statistics the zero-initialised info gives 0 regions. The loop is then skipped, but
  // the later steps still run on the cleared records, which is why they guard their own divisions.
  awb_stats_grid_info info{};
  if (awb->current_stats != nullptr) info = awb_stats_grid_read_info(awb->current_stats);
  const int regions = awb->current_stats != nullptr ? screened_regions(info) : 0;
  // Clamped before narrowing, so a huge unsigned count cannot turn negative in the signed map
  // fields.
  maps.num_h_regions = static_cast<int32_t>(std::min<uint32_t>(info.h_regions, INT32_MAX));
  maps.num_v_regions = static_cast<int32_t>(std::min<uint32_t>(info.v_regions, INT32_MAX));
  const int64_t pixels = static_cast<int64_t>(info.region_width) * info.region_height;
  maps.pixels_per_region = static_cast<int32_t>(std::min<int64_t>(pixels, INT32_MAX));
  // 2.
  unsigned shift = 0;
  if (awb->stats_format_flag != 0) {
    shift = 2;
  } else if (info.bit_depth > 8) {
    // Brings deeper samples to an 8-bit scale: a depth of 10 gives a shift of 2, a depth of 12
    // gives 4. Depths of 8 or less keep a shift of 0, and the test above prevents an unsigned
    // underflow.
    shift = info.bit_depth - 8u;
  }
  // 3.
  const float lux = awb->lux_idx;
  for (int c = 0; c < 3; ++c) {
    const float normal = static_cast<float>(t.stat_min_normal[c]);
    const float bright = static_cast<float>(t.stat_min_bright[c]);
    if (lux < static_cast<float>(t.stat_low_lux_thr)) {
      bayer.region_stat_min[c] = normal;
    } else if (lux >= static_cast<float>(t.stat_high_lux_thr)) {
      bayer.region_stat_min[c] = bright;
    } else {
      // Linear blend between the two minimum sets. With limits 100 and 300 and a lux index of 150,
      // w = 1 - 50 / 200 = 0.75, so three quarters of the normal minimum and one quarter of the
      // bright one. This branch is reachable only when the high limit exceeds the low one, so the
      // divisor is positive.
      const float w = 1.0f - (lux - static_cast<float>(t.stat_low_lux_thr)) /
                                 static_cast<float>(t.stat_high_lux_thr - t.stat_low_lux_thr);
      bayer.region_stat_min[c] = w * normal + (1.0f - w) * bright;
    }
  }
  const float r_min = bayer.region_stat_min[0];
  const float g_min = bayer.region_stat_min[1];
  const float b_min = bayer.region_stat_min[2];
  // 4.
  const int step = awb->sample_step >= 1
                       ? static_cast<int>(std::min<uint32_t>(awb->sample_step, kAwbMaxRegions))
                       : 1;
  const int64_t all_regions = static_cast<int64_t>(info.h_regions) * info.v_regions;
  // The required count shrinks with the sampling step, since fewer regions are visited. A ratio of
  // 0.1 on 3072 regions with step 2 gives 153.6 before the conversion to integer.
  bayer.valid_stat_cnt_th = camera_common::float_to_integer<int32_t>(
      t.valid_stat_cnt_ratio * static_cast<float>(all_regions) / static_cast<float>(step));
  // 5.
  auto squared = [](int32_t v) {
    // Saturates at INT32_MAX: a distance of 50000 squares to 2,500,000,000, which a 32-bit int
    // cannot hold.
    return static_cast<int>(std::min<int64_t>(static_cast<int64_t>(v) * v, INT32_MAX));
  };
  const int32_t* od = bayer.outlier_distance.distance;
  const int d2 = squared(od[1]), f2 = squared(od[2]), a2 = squared(od[3]), h2 = squared(od[4]);
  const int cd2 = squared(od[5]), cf2 = squared(od[6]);
  awb_bayer_outlier_distance_day_zone(awb, d2);
  AWB_LOG_DEBUG("AWB: outlier-distance-f2-zone=%d, ", f2);
  AWB_LOG_DEBUG("AWB: outlier-distance-a2-zone=%d, ", a2);
  AWB_LOG_DEBUG("AWB: outlier-distance-h2-zone=%d, ", h2);
  AWB_LOG_DEBUG("AWB: outlier-distance-customday-zone=%d, ", cd2);
  AWB_LOG_DEBUG("AWB: outlier-distance-customf2-zone=%d, ", cf2);
  AWB_LOG_DEBUG("AWB: outlier-distance (d2,f2,a2,h2,cus_d2,cus_f2)=(%d,%d,%d,%d,%d,%d)", d2, f2, a2, h2,
                cd2, cf2);
  // 6.
  if (awb_face_assist_active(awb)) awb_bayer_face_stat_screening_pixel(awb, stats, shift, r_min, b_min, g_min);
  AWB_LOG_DEBUG("AWB: current_exp_index=%d, lux_inex=%f\n", bayer.current_exp_index, lux);
  awb_check_exp_index(&bayer);
  // 7. Region loop.
  const bool apply_gain = awb->stats_format_flag == 0 && awb->stats_gain >= 1.0f;
  // Weights are gathered in 64 bits and stored in bayer.total_weight after the loop. Until then
  // that field is still 0 for the functions called per region.
  int64_t total_weight = 0;
  float last_rg = 0.0f;
  float last_bg = 0.0f;
  // step is at least 1, so the loop advances, and it is capped at kAwbMaxRegions, so the index
  // stays small. Regions jumped over get no entry in the maps.
  for (int i = 0; i < regions; i += step) {
    awb_region_channels ch{};
    awb_stats_grid_read_region(awb->current_stats, static_cast<uint32_t>(i), 0, &ch);
    float r = awb_stats_channel_average(ch.sum[0], ch.count[0], shift);
    // The two green channels are pooled before averaging, so each counts by its number of pixels.
    // Sums of 1000 over 10 and 3000 over 20 give 4000 / 30 = 133.3, where averaging the two means
    // would give 125. The widening casts keep the additions from wrapping.
    float g = awb_stats_channel_average(static_cast<uint64_t>(ch.sum[2]) + ch.sum[3],
                                    static_cast<uint32_t>(ch.count[2]) + ch.count[3], shift);
    float b = awb_stats_channel_average(ch.sum[1], ch.count[1], shift);
    if (apply_gain) {
      r *= awb->stats_gain;
      g *= awb->stats_gain;
      b *= awb->stats_gain;
    }
    // Luma with weights 3:6:1, where the added 5 becomes half a unit after the division: 100, 120
    // and 80 give 1105 / 10 = 110.5 before conversion. It is stored for each visited region,
    // including those rejected below.
    maps.region_y[i] = camera_common::float_to_integer<int32_t>((3.0f * r + 6.0f * g + b + 5.0f) / 10.0f);
    maps.region_b[i] = camera_common::float_to_integer<int32_t>(b);
    bool pass = false;
    float rg = 0.0f, bg = 0.0f;
    // All three channels must lie strictly above their minimum. For green this also keeps the
    // divisor of both ratios above zero, provided its minimum is not negative.
    if (r > r_min && g > g_min && b > b_min) {
      const int64_t counted = static_cast<int64_t>(ch.count[0]) + ch.count[1] + ch.count[2] + ch.count[3];
      // Share of the region's pixels that none of the four channels counted: 900 counted out of
      // 1000 gives 10 percent. The divisor is non-zero because screened_regions lets no grid with
      // a zero region size into the loop.
      const float excluded = static_cast<float>(static_cast<double>(pixels - counted) * 100.0 /
                                                static_cast<double>(pixels));
      maps.region_excluded_pct[i] = excluded;
      if (excluded <= static_cast<float>(t.max_excluded_pct)) {
        pass = true;
        rg = r / g;
        bg = b / g;
        last_rg = rg;
        last_bg = bg;
      }
    }
    // A rejected region repeats the ratios of the last accepted one, and 0 before the first.
    // Consumers must look at region_decision, where -1 marks the rejection, to tell such copies
    // from measurements.
    maps.region_rg[i] = last_rg;
    maps.region_bg[i] = last_bg;
    if (!pass) {
      maps.region_excluded_pct[i] = 0.0f;
      bayer.region_decision[i] = -1;
      bayer.invalid_stat_cnt += 1;
      continue;
    }
    // Per-sample words, cleared so that nothing set while handling the previous region influences
    // this one.
    bayer.below_day = bayer.below_fa = 0;
    bayer.grid_cache_bypass = 0;
    // Called before the grid conversion, so the blue counts also include samples that the
    // conversion then refuses.
    awb_bayer_extreme_blue_stat_cnt(awb, rg, bg, i);
    int ri = 0, bi = 0;
    // A sample that cannot be placed on the grid joins neither the grey-world sums nor the valid,
    // outlier or invalid counts, so those three need not add up to the number of visited regions.
    if (awb_bayer_float_to_grid_conversion(awb, rg, bg, &ri, &bi) != 0) continue;
    // The grey-world mean takes in every converted sample, before outlier screening, which is what
    // lets it serve as a substitute when no sample earns any weight.
    bayer.sgw_rg_sum += rg;
    bayer.sgw_bg_sum += bg;
    bayer.converted_rg_idx[bayer.converted_cnt] = ri;
    bayer.converted_bg_idx[bayer.converted_cnt] = bi;
    bayer.converted_cnt += 1;
    bayer.min_converted_bg_idx = std::min(bayer.min_converted_bg_idx, bi);
    int dist = kAwbDistanceNone;
    int decision = kAwbLightNone;
    awb_bayer_grid_sample_distance(awb, &bayer, ri, bi, &dist, &decision);
    // sample_cct and locus_position are read from the shared record right after the distance call
    // for this sample; the next region will overwrite them.
    custom.cur_sample_cct = bayer.sample_cct;
    bayer.region_locus_position[i] =
        bayer.locus_position == kAwbLocusPositionNone ? 255 : static_cast<uint8_t>(bayer.locus_position);
    // Placed ahead of the outlier test so that green outliers count as well. The green percentage
    // is later taken against all converted samples, outliers included, so both sides cover the
    // same set.
    awb_bayer_green_stat_cnt(awb, i, ri, bi, f2);
    if (awb_bayer_stat_outlier_screening(awb, i, dist, decision, ri, bi, d2, f2, a2, h2, cf2, cd2) == 1) {
      bayer.outlier_rg_idx_sum += ri;
      bayer.outlier_bg_idx_sum += bi;
      awb_bayer_outlier_process(awb, awb_bayer_outlier_stat_pos{rg, bg, ri, bi}, i, decision);
      bayer.outlier_stat_cnt += 1;
    } else {
      // Bit 0 marks the region as a valid sample. It is set with OR so that other bits of the flag
      // word survive.
      bayer.region_flag[i] |= 1u;
      // A distance weight of 1 is neutral: the sample's weight is then the illuminant weight
      // alone.
      const int dw = bayer.adjust_tuning.distance_weight_enable == 1
                         ? awb_bayer_distance_weight(awb, dist, decision)
                         : 1;
      const int iw = awb_bayer_illuminant_probability(awb, decision);
      // The product is formed in 64 bits and clamped, since two large int factors could overflow.
      const int w = static_cast<int>(
          std::clamp<int64_t>(static_cast<int64_t>(dw) * iw, INT32_MIN, INT32_MAX));
      total_weight += w;
      // Taken before the counter moves, so all parallel valid arrays share this slot. They are
      // packed: if region 1 is an outlier, regions 0 and 2 land in slots 0 and 1. Nothing between
      // here and the last use of j may rely on j being the region index.
      const int j = bayer.valid_stat_cnt;
      bayer.valid_rg_idx[j] = ri;
      bayer.valid_bg_idx[j] = bi;
      bayer.valid_rg[j] = rg;
      bayer.valid_bg[j] = bg;
      bayer.valid_stat_cnt += 1;
      bayer.weighted_rg_idx_sum += static_cast<int64_t>(w) * ri;
      bayer.weighted_bg_idx_sum += static_cast<int64_t>(w) * bi;
      // The plain sum saturates at the 32-bit limits, while the two index-weighted sums beside it
      // are kept in 64 bits.
      custom.face_prob_sum = static_cast<int32_t>(std::clamp<int64_t>(
          static_cast<int64_t>(custom.face_prob_sum) + custom.face_prob_in, INT32_MIN, INT32_MAX));
      custom.face_prob_rg_sum += static_cast<int64_t>(custom.face_prob_in) * ri;
      custom.face_prob_bg_sum += static_cast<int64_t>(custom.face_prob_in) * bi;
      // Counts only samples that carry weight, so it can be lower than valid_stat_cnt.
      if (w >= 1) custom.valid_sample_cnt += 1;
      awb_bayer_stat_clusters(awb, decision, ri, bi, dw, iw, w, i);
      bayer.valid_decision[j] = decision;
      maps.valid_stat_y[j] = maps.region_y[i];
      // The decision can be a marker outside the table, so the range is checked before it is used
      // as an index.
      if (decision >= 0 && decision < kAwbLightCount) {
        awb_illuminant_info_type& info_k = bayer.gray_world_illuminant_info[decision];
        info_k.cnt += 1;
        info_k.rg += rg;
        info_k.bg += bg;
      }
    }
    bayer.region_decision[i] = decision;
  }
  // Clamped to the field's 32-bit range. The later branch between weighted average and fallback
  // tests this stored value.
  bayer.total_weight = static_cast<int32_t>(std::clamp<int64_t>(total_weight, INT32_MIN, INT32_MAX));
  // 8.
  custom.valid_stat_ratio =
      all_regions > 0 ? static_cast<float>(bayer.valid_stat_cnt) / static_cast<float>(all_regions) : 0.0f;
  AWB_LOG_DEBUG("AWB: valid sample=%d, outliers=%d, outlierdist2=%d %d %d %d %d %d", bayer.valid_stat_cnt,
                bayer.outlier_sample_count, d2, f2, a2, h2, cd2, cf2);
  const int left = bayer.outlier_distance.a_h_cluster_left_distance;
  AWB_LOG_DEBUG("AWB: Exclude misleading yellow color out of the F light case, "
                "misleading_yellow_under_f_cnt=%d, awb_a_h_cluster_left_outlier_distance=%d, "
                "awb_a_h_cluster_left_with_outlieradj=%d!",
                bayer.misleading_yellow_under_f_cnt, left,
                static_cast<int>(static_cast<int64_t>(left) + bayer.lowlight_distance_offset));
  AWB_LOG_DEBUG("AWB: bagw_p->max_exp_index=%d ", bayer.max_exp_index_m1 + 1);
  const int32_t* c = bayer.locus_region_cnt;
  AWB_LOG_DEBUG("region cnt [%d, %d, %d, %d, %d, %d, %d, %d, %d, %d, %d, %d,%d, %d, %d, %d, %d, %d, %d, "
                "%d, %d, %d, %d, %d, %d, %d, %d, %d, %d, %d,%d, %d, %d, %d, %d, %d]",
                c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7], c[8], c[9], c[10], c[11], c[12], c[13],
                c[14], c[15], c[16], c[17], c[18], c[19], c[20], c[21], c[22], c[23], c[24], c[25], c[26],
                c[27], c[28], c[29], c[30], c[31], c[32], c[33], c[34], c[35]);
  // 9.
  awb_bayer_outdoor_zone_average(&bayer);
  // This and the white screening run while the grey-world table still holds sums; moving the
  // averaging of step 10 ahead of them would change what they find there.
  awb_bayer_outlier_compute_ratio_mlc_zones(awb);
  awb_bayer_white_stat_screening(awb);
  // 10.
  for (awb_illuminant_info_type* table : {bayer.gray_world_illuminant_info, bayer.white_world_illuminant_info}) {
    for (int k = 0; k < kAwbLightCount; ++k) {
      // Lights without samples stay at their cleared zeros and are not divided.
      if (table[k].cnt == 0) continue;
      table[k].rg /= static_cast<float>(table[k].cnt);
      table[k].bg /= static_cast<float>(table[k].cnt);
    }
  }
  // 11.
  if (bayer.converted_cnt >= 1) {
    // The sums are kept in double, so adding many small ratios loses little precision; only the
    // quotient is narrowed. With no converted sample the mean remains 0.
    bayer.sgw_rg = static_cast<float>(bayer.sgw_rg_sum / bayer.converted_cnt);
    bayer.sgw_bg = static_cast<float>(bayer.sgw_bg_sum / bayer.converted_cnt);
  }
  bayer.sgw_cnt = bayer.converted_cnt;
  // 12.
  if (awb->dual_led_calib_mode != 0) awb_dual_led_calibration_collect_data(awb);
  // 13.
  awb_bayer_float_to_grid_conversion(awb, bayer.sgw_rg, bayer.sgw_bg, &bayer.sgw_rg_idx, &bayer.sgw_bg_idx);
  AWB_LOG_DEBUG("AWB: simple-grey-world (rg,bg,cnt)=(%f,%f,%d)", bayer.sgw_rg, bayer.sgw_bg, bayer.sgw_cnt);
  // Published before the dual-camera return below, so the output gets the grey-world mean on that
  // path too. That path leaves the clusters and sub-decisions as raw sums, and no decision ratios
  // are computed.
  if (awb->current_output != nullptr) {
    awb->current_output->sgw_rg = bayer.sgw_rg;
    awb->current_output->sgw_bg = bayer.sgw_bg;
  }
  // 14. Dual-camera shortcut.
  if (awb->role_switch.switch_request == 0 && awb->role_switch.sync_mode == 2) return 0;
  // 15.
  bayer.outlier_ave_rg_idx = average_of(bayer.outlier_rg_idx_sum, bayer.outlier_stat_cnt);
  bayer.outlier_ave_bg_idx = average_of(bayer.outlier_bg_idx_sum, bayer.outlier_stat_cnt);
  int64_t valid_rg_sum = 0, valid_bg_sum = 0;
  for (int j = 0; j < bayer.valid_stat_cnt; ++j) {
    // The stored ratios are not used here: the plain valid average is taken over grid indices,
    // without weights, in contrast to the weighted one in step 19.
    valid_rg_sum += bayer.valid_rg_idx[j];
    valid_bg_sum += bayer.valid_bg_idx[j];
  }
  bayer.valid_ave_rg_idx = average_of(valid_rg_sum, bayer.valid_stat_cnt);
  bayer.valid_ave_bg_idx = average_of(valid_bg_sum, bayer.valid_stat_cnt);
  // 16.
  finish_clusters(bayer, maps);
  // 17.
  finish_sub_decisions(bayer);
  // 18.
  bayer.green_thr = awb_bayer_green_threshold(awb);
  // Truncated percentage of the converted samples: 30 of 400 gives 3000 / 400 = 7. The
  // multiplication by 100 is done in 64 bits first, because dividing first would yield 0 for
  // almost all counts.
  bayer.green_pct = bayer.sgw_cnt > 0 ? static_cast<int32_t>(static_cast<int64_t>(bayer.green_cnt) * 100 /
                                                              bayer.sgw_cnt)
                                      : 0;
  // Both blue averages stay at 0 when their group is empty, so a 0 there can mean no samples as
  // well as a low level.
  if (bayer.extreme_blue_cnt >= 1) {
    bayer.extreme_blue_b_ave = average_of(bayer.extreme_blue_b_sum, bayer.extreme_blue_cnt);
    bayer.extreme_blue_bg_ave = bayer.extreme_blue_bg_sum / static_cast<float>(bayer.extreme_blue_cnt);
  }
  if (bayer.non_extreme_blue_cnt >= 1) {
    bayer.non_extreme_blue_b_ave = average_of(bayer.non_extreme_blue_b_sum, bayer.non_extreme_blue_cnt);
    bayer.non_extreme_blue_bg_ave =
        bayer.non_extreme_blue_bg_sum / static_cast<float>(bayer.non_extreme_blue_cnt);
  }
  // 19. and 20.
  if (bayer.total_weight >= 1) {
    weighted_average(bayer);
  } else {
    // Depends on the cluster averages of step 16 and the grey-world indices of step 13, so it
    // cannot move ahead of them.
    fallback(awb);
  }
  return 0;
}
