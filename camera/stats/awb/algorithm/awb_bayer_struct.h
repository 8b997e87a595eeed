// Decision state of the white-balance algorithm: the chromaticity grid, the 16 reference points and
// seven reference lines, the squared-distance tables, the per-cell cache, the green zone, sub-zone
// flags and the long-lived values of the decision stages. One record lives inside each algorithm
// instance.
#ifndef CAMERA_STATS_AWB_ALGORITHM_AWB_BAYER_STRUCT_H_
#define CAMERA_STATS_AWB_ALGORITHM_AWB_BAYER_STRUCT_H_

#include <cstddef>
#include <cstdint>

#include "camera/stats/awb/awb_tuning_section.h"

constexpr int kAwbGridSize = 241;
constexpr int kAwbGridMaxIndex = 240;
constexpr int kAwbLightCount = 16;
constexpr int kAwbLightNone = 16;
constexpr int kAwbDistanceNone = 999999;
constexpr int kAwbLocusPositionNone = 38;
constexpr int kAwbAecMaxHistory = 30;
constexpr int kAwbMaxRegions = 3888;
constexpr int kAwbMlcZoneMax = 30;
constexpr int kAwbMlcRecordCount = 10;
constexpr int kAwbPreflashRegionMax = 10;
constexpr int kAwbSingleColorMax = 8;
constexpr int kAwbExpZoneCount = 13;
constexpr int kAwbLocusColumns = 38;
constexpr int kAwbLocusRegionCounters = 36;
constexpr int kAwbHauntingChannels = 12;
constexpr int kAwbHauntingRing = 15;
constexpr int kAwbOutdoorZoneRecords = 8;
// Colour temperature reported for an extreme low colour-temperature decision (kelvin).
constexpr uint32_t kAwbLowCctReportedCct = 2300;

// chromatix_awb_all_light_type.
enum chromatix_awb_all_light_type : int32_t {
  AWB_D65 = 0, AWB_D75 = 1, AWB_A = 2, AWB_F1 = 3, AWB_F2 = 4, AWB_H = 5, AWB_D50 = 6,
  AWB_CUSTOM_F = 7, AWB_NOON = 8, AWB_CUSTOM_DAY = 9, AWB_CUSTOM_A = 10, AWB_CUSTOM_A2 = 11,
  AWB_CUSTOM_DAY1 = 12, AWB_CUSTOM_DAY2 = 13, AWB_CUSTOM_F1 = 14, AWB_CUSTOM_F2 = 15,
  AWB_LIGHT_NONE = 16,
};

// The reference lines in the order of their sub-zone flags and split ratios.
enum awb_reference_line : int32_t {
  AWB_DAY_LINE1 = 0, AWB_DAY_LINE2 = 1, AWB_DAY_LINE3 = 2, AWB_DAY_FLO_LINE = 3, AWB_FLO_LINE = 4,
  AWB_F_A_LINE = 5, AWB_A_H_LINE = 6, AWB_LINE_COUNT = 7,
};

struct awb_grid_point_type {
  int32_t rg_idx;
  int32_t bg_idx;
};

// A rasterised reference line: up to 241 cells from its first end to its second, and its count.
struct awb_reference_line_type {
  awb_grid_point_type point[kAwbGridSize];
  int32_t count;
};

// One cell of the per-cell cache (eleven words).
struct awb_grid_cache_entry {
  int32_t valid;
  int32_t distance;
  int32_t nearest;
  int32_t below_day;
  int32_t below_fa;
  uint32_t cct;  // f32 bits
  int32_t position;
  int32_t col_a;
  int32_t col_b;
  int32_t weight_b;
  int32_t weight_a;
};
static_assert(sizeof(awb_grid_cache_entry) == 44, "grid cache entry");

struct awb_line_interpolation_type {
  int32_t start_cct;
  int32_t position;
  int32_t end_cct;
  int32_t points_to_end;
};

struct awb_aec_history_entry {
  int32_t exp_index;
  int32_t aec_luma;
};

// A moving-average channel of the haunting hysteresis: a ring of 15 values and their wrapping sum.
struct awb_haunting_channel_type {
  uint32_t ring[15];
  int32_t index;
  int32_t full;
  uint32_t sum;
};

// A box of grid cells.
struct awb_grid_box_type {
  int32_t rg_lo;
  int32_t rg_hi;
  int32_t bg_lo;
  int32_t bg_hi;
};

// The result of one frame's decision.
struct awb_frame_result_type {
  int32_t valid;
  int32_t decision;
  float r_gain;
  float g_gain;
  float b_gain;
};

// The history's dominant white point.
struct awb_history_white_type {
  int32_t source;  // 0 none, 1 day, 2 fluorescent, 3 A, 4 H
  float rg;
  float bg;
  int32_t rg_idx;
  int32_t bg_idx;
  int32_t decision;
  int32_t distance;
};

// One table of per-light gain adjustment factors {R, B} (tables are 128 bytes apart).
struct awb_gain_adj_table_type {
  float factor[15][2];
  uint8_t unused[8];
};
static_assert(sizeof(awb_gain_adj_table_type) == 128, "gain adjustment table");

// Tuning of the exposure-dependent adjustments of the screening.
struct awb_exposure_adjust_tuning {
  uint8_t lowlight_enable;
  uint8_t unused[3];
  awb_lowlight_row_type lowlight_table[6];
  int32_t green_bg_offset_base;
  int32_t green_line1_rg_offset_base;
  int32_t green_line2_rg_offset_base;
  int32_t distance_weight_tuning[kAwbGridSize];
  int32_t distance_weight_enable;
  int32_t gain_adj_table_fixed;
  int64_t gain_adj_exp[4];
  awb_gain_adj_table_type gain_adj_tuning[3];
  int32_t green_thr_outdoor;
  int32_t green_thr_indoor;
};

// The four illuminant clusters, in the order of their records.
enum awb_cluster_index : int32_t {
  AWB_CLUSTER_DAY = 0, AWB_CLUSTER_F = 1, AWB_CLUSTER_A = 2, AWB_CLUSTER_H = 3, AWB_CLUSTER_COUNT = 4,
};
// Slots of the per-cluster luma maps of the region record (A, H, fluorescent, day).
enum awb_cluster_luma_slot : int32_t {
  AWB_LUMA_A = 0, AWB_LUMA_H = 1, AWB_LUMA_F = 2, AWB_LUMA_DAY = 3,
};

// Samples of one reference point: their count and the rg and bg ratio sums (averages after the
// screening).
struct awb_illuminant_info_type {
  int32_t cnt;
  float rg;
  float bg;
};

// Gray-world record of one illuminant cluster. Index sums and weight sums become averages at the
// end of the screening; the weighted sets keep their sums and add their averaged indices and ratios.
struct awb_cluster_stat {
  int32_t cnt;
  int32_t rg_idx;
  int32_t bg_idx;
  float rg;
  float bg;
  int32_t dist_weight;
  int32_t illu_weight;
  int32_t comb_weight;
  int64_t w_rg_idx_sum;
  int64_t w_bg_idx_sum;
  int32_t w_rg_idx;
  int32_t w_bg_idx;
  float w_rg;
  float w_bg;
  // Second weighted set (A and fluorescent only).
  int32_t w2_sum;
  int64_t w2_rg_idx_sum;
  int64_t w2_bg_idx_sum;
  int32_t w2_rg_idx;
  int32_t w2_bg_idx;
  float w2_rg;
  float w2_bg;
};

// A weighted set of samples (F+A+H, day shade, day D50): weight sum, weighted index sums, their
// averaged indices and ratios.
struct awb_weighted_set_type {
  int32_t w_sum;
  int32_t cnt;
  int64_t rg_idx_sum;
  int64_t bg_idx_sum;
  int32_t rg_idx;
  int32_t bg_idx;
  float rg;
  float bg;
};

// Samples of one reference point as a sub-decision.
struct awb_sub_decision_type {
  int32_t cnt;
  int32_t weight;
  int32_t rg_idx;
  int32_t bg_idx;
  float rg;
  float bg;
};

// White samples of one cluster.
struct awb_white_cluster_type {
  int32_t cnt;
  int32_t rg_idx;
  int32_t bg_idx;
  float rg;
  float bg;
};

// The tuning of the statistics screening, the clusters and the grey and white decisions
// (awb_screening_tuning) is the section's screening set-up group (awb_tuning_section.h).

// A per-frame search record of the decision.
struct awb_search_record_type {
  float distance;
  float rg;
  float bg;
  int32_t index;
  int32_t words[4];
};

// Temporal statistics of the decision history (per group day, fluorescent, A, H) written by the
// temporal heuristics, and the tuning of the temporal lock and the temporal stability.
enum awb_temporal_group : int32_t {
  AWB_TEMPORAL_DAY = 0,
  AWB_TEMPORAL_FLUORESCENT = 1,
  AWB_TEMPORAL_A = 2,
  AWB_TEMPORAL_H = 3,
  AWB_TEMPORAL_GROUPS = 4,
};
struct awb_temporal_type {
  int32_t count[AWB_TEMPORAL_GROUPS];
  float ave_rg[AWB_TEMPORAL_GROUPS];
  float ave_bg[AWB_TEMPORAL_GROUPS];
  int32_t mean_exp_index;    // rounded mean exposure index of the history
  int32_t aec_exp_spread;    // maximum minus minimum exposure index in the AEC history
  int32_t white_exp_spread;  // exposure spread tracked by the white-point temporal filter
  // Tuning: lock enables and exposure-spread limits for day, fluorescent and A; stability enables
  // for day, fluorescent, A and H; 1 writes a revised decision back into the history entry.
  int32_t lock_enable[3];
  int32_t lock_exp_limit[3];
  int32_t stability_enable[AWB_TEMPORAL_GROUPS];
  int32_t write_back;
  // Results: 1 day, 2 fluorescent, 3 A (and 4 H for the stability); unchanged when nothing applies.
  int32_t temporal_lock_code;
  int32_t temporal_stability_code;
  // History summary of the last full-history run besides the final points above (count, ave_rg,
  // ave_bg): the white-world and grey-world decisions per group, and the exposure ranges of the
  // history entries and of the AEC history (mean_exp_index, white_exp_spread and aec_exp_spread are
  // the history mean and the two ranges).
  int32_t ww_count[AWB_TEMPORAL_GROUPS];
  float ww_ave_rg[AWB_TEMPORAL_GROUPS];
  float ww_ave_bg[AWB_TEMPORAL_GROUPS];
  int32_t gw_count[AWB_TEMPORAL_GROUPS];
  float gw_ave_rg[AWB_TEMPORAL_GROUPS];
  float gw_ave_bg[AWB_TEMPORAL_GROUPS];
  int32_t hist_exp_min;
  int32_t hist_exp_max;
  int32_t aec_hist_exp_min;
  int32_t aec_hist_exp_max;
};

struct awb_bayer_struct_t {
  // Grid. One value past index 240 (grid_value[240] plus one step) gives index 240 a mid-point.
  float grid_value[kAwbGridSize + 1];
  float grid_scale;

  // Reference points.
  float ref_rg[kAwbLightCount];
  float ref_bg[kAwbLightCount];
  int32_t ref_rg_idx[kAwbLightCount];
  int32_t ref_bg_idx[kAwbLightCount];

  // Reference lines (day line 3 keeps its two coordinates in separate arrays) and their split ratios.
  awb_reference_line_type day_line1;
  awb_reference_line_type day_line2;
  int32_t day_line3_rg[kAwbGridSize];
  int32_t day_line3_bg[kAwbGridSize];
  int32_t day_line3_count;
  awb_reference_line_type day_flo_line;
  awb_reference_line_type flo_line;
  awb_reference_line_type f_a_line;
  awb_reference_line_type a_h_line;
  float line_split_ratio[AWB_LINE_COUNT];
  float shifted_d50_rg;
  float shifted_d50_bg;
  int32_t sub_zone_flag[AWB_LINE_COUNT][4];

  // Green zone.
  int32_t green_slope;
  int32_t green_line1_rg;
  int32_t green_line1_intercept;
  int32_t green_line2_rg;
  int32_t green_line2_intercept;
  int32_t green_day_level;
  int32_t green_mid_level;
  int32_t green_h_level;
  int32_t green_enable;
  int32_t green_line1_rg_offset;
  int32_t green_line2_rg_offset;
  int32_t green_bg_offset;

  // Exposure thresholds.
  int32_t current_exp_index;
  int32_t indoor_exp_index;
  int32_t outdoor_exp_index;
  int32_t outdoor_half_exp_index;
  int32_t mid_exp_index;
  int32_t max_exp_index_m1;
  int32_t exp_switch_limit;
  float extreme_blue_limit;

  // AEC history.
  awb_aec_history_entry aec_history[kAwbAecMaxHistory];
  int32_t aec_history_next_pos;
  int32_t aec_history_count;
  int32_t aec_exp_difference;  // |aec_luma - aec_target_luma| of the settle check

  // Haunting hysteresis.
  awb_haunting_channel_type haunting[kAwbHauntingChannels];

  float gain_adj_r[kAwbLightCount];
  float gain_adj_b[kAwbLightCount];
  float cct_temp_filter[30];

  // History cluster statistics (day, fluorescent, A, H counts and averages) and two further blocks.
  int32_t history_cluster[3][12];
  awb_history_white_type history_white;
  awb_temporal_type temporal;

  float prev_extreme_rg;
  float prev_extreme_bg;
  float screening_factor[3];
  int32_t extreme_low_cct_state;

  awb_line_interpolation_type line_interp;
  float sample_cct;

  // Classification of the last grid sample and its illuminant weights.
  int32_t locus_position;  // 0..37, 38 for none
  int32_t col_a;
  int32_t col_b;
  int32_t weight_a;
  int32_t weight_b;
  int32_t below_day;
  int32_t below_fa;
  int32_t illuminant_weight[kAwbExpZoneCount];
  // Per exposure zone: its exposure index, then one weight per locus position.
  int32_t illuminant_weight_table[kAwbExpZoneCount][kAwbLocusColumns + 1];
  int32_t exp_zone;  // 0 at or below the first zone, 1 between zones, 2 at or above the last
  int32_t exp_zone_idx;
  int32_t exp_zone_dist_lo;
  int32_t exp_zone_dist_hi;

  // Working outlier distances in grid cells: {first value, day, fluorescent, A, H, custom day,
  // custom fluorescent}, the two day-zone base distances, the A-H left distance and the outlier
  // adjustment switch; the seven distances before the low-light offset; the offset.
  awb_outlier_distance_type outlier_distance;
  int32_t base_outlier_distance[7];
  int32_t lowlight_distance_offset;
  // Squared day-zone distances of the frame.
  int32_t outlier_distance_day_zone1;
  int32_t outlier_distance_day_zone2;
  int32_t distance_weight_table[kAwbGridSize];
  int32_t green_min_distance;  // squared (tuning)
  awb_exposure_adjust_tuning adjust_tuning;
  int32_t green_thr;
  // Green heuristic results of the frame (the scene heuristics fill them): the green samples'
  // average ratios, the two green ratios and the compact-cluster spread.
  float green_ave_rg;
  float green_ave_bg;
  float green_ratio[2];
  int32_t compact_cluster_spread;  // largest squared grid distance of a sample from the simple grey-world point
  // Nearest reference of the simple grey-world point: squared grid distance and light type.
  int32_t sgw_ref_distance;
  int32_t sgw_ref_decision;
  // Spread of the samples: the largest squared grid distance from the simple grey-world point, the
  // mean squared R/G and B/G grid deviations of all samples from it, of the outliers from their
  // mean and of the valid samples from theirs.
  int32_t spread_max_distance;
  float spread_sgw_var[2];
  float spread_outlier_var[2];
  float spread_valid_var[2];
  // Scene-heuristic results of the frame read by the debug data: the blue-sky, compact-cluster,
  // all-outlier and extreme-blue flags, the first, second and fourth heuristic result codes (the
  // third is ah_heuristic_code), the first and fourth temporal-heuristic codes (the second and
  // third are the temporal lock and stability codes), the white-point filter's tuning switch and the
  // A/H warm-up: the frame's ratio and the two tuning factors.
  int32_t blue_sky_flag;
  int32_t compact_cluster_flag;
  int32_t all_outlier_flag;
  int32_t extreme_blue_flag;
  int32_t heuristic_code_first;
  int32_t heuristic_code_second;
  int32_t heuristic_code_fourth;
  int32_t temporal_code_first;
  int32_t temporal_code_fourth;
  int32_t white_temp_filter_enable;
  float ah_warmup_ratio;
  float ah_warmup_factor[2];
  // Green projection of the frame: the projected point (cells, ratios) and its nearest reference,
  // the slope factor and the interpolation ratio; 1 when the green heuristic decided.
  int32_t green_proj_rg_idx;
  int32_t green_proj_bg_idx;
  float green_proj_rg;
  float green_proj_bg;
  int32_t green_proj_decision;
  float green_proj_slope;
  float green_interpolation_ratio;
  int32_t green_heuristic_used;

  // Per-frame sample counters.
  int32_t extreme_blue_cnt;
  int64_t extreme_blue_b_sum;  // 64 bits: the blue averages come from the host's sums
  float extreme_blue_bg_sum;
  int32_t non_extreme_blue_cnt;
  int64_t non_extreme_blue_b_sum;
  float non_extreme_blue_bg_sum;
  int32_t green_cnt;
  int32_t green_rg_idx_sum;
  int32_t green_bg_idx_sum;
  int32_t misleading_yellow_under_f_cnt;
  uint32_t region_flag[kAwbMaxRegions];      // bit 0 kept sample, bit 2 green
  uint32_t region_mlc_mask[kAwbMaxRegions];  // bit k: in misleading-colour zone k

  // LED reference.
  float led_ref_rg;
  float led_ref_bg;
  int32_t led_ref_zero;
  float led_ref_default_rg;
  float led_ref_default_bg;
  float led_measured_rg;
  float led_measured_bg;

  int32_t grey_zone_cluster_weight[4];

  // Decision of the current frame.
  int32_t decision;
  float decision_rg;
  float decision_bg;
  int32_t decision_available;
  awb_frame_result_type frame_result;
  float frame_gains[3];  // R, G, B of the decision point (awb_bayer_rgb_gain_compute)
  int32_t aec_luma;
  int32_t aec_target_luma;
  float ww_rg;
  float ww_bg;
  int32_t ww_decision;

  // Outliers of the frame.
  int32_t outlier_rg_idx[kAwbMaxRegions];
  int32_t outlier_bg_idx[kAwbMaxRegions];
  int32_t outlier_sample_count;
  int32_t outlier_total;
  int32_t outlier_group_count[6];
  int32_t outlier_group_below[6];
  int32_t outlier_group_above[6];
  float outlier_ref_rg[7];
  // Kept samples by decision and locus position.
  int32_t locus_region_cnt[kAwbLocusRegionCounters];

  // Misleading-colour count zones (ten records of three boxes).
  int32_t mlc_record_enable[kAwbMlcRecordCount];
  awb_grid_box_type mlc_record_box[kAwbMlcRecordCount][3];
  int32_t mlc_record_hits[kAwbMlcRecordCount];
  float mlc_count_ratio[kAwbMlcRecordCount];

  // Misleading-colour zone set.
  uint32_t mlc_zone_count;
  int32_t mlc_mode[kAwbMlcZoneMax];
  int32_t mlc_type[kAwbMlcZoneMax];
  int32_t mlc_side[kAwbMlcZoneMax];
  int32_t mlc_rg_lo[kAwbMlcZoneMax];
  int32_t mlc_rg_hi[kAwbMlcZoneMax];
  int32_t mlc_bg_lo[kAwbMlcZoneMax];
  int32_t mlc_bg_hi[kAwbMlcZoneMax];
  int32_t mlc_edge[kAwbMlcZoneMax][2];
  int32_t mlc_offset[4][kAwbMlcZoneMax];
  float mlc_zone_ratio[kAwbMlcZoneMax];
  float mlc_ratio[2];

  // Single-colour zones and pre-flash regions.
  int32_t single_color_block_count;
  awb_grid_box_type single_color_box[kAwbSingleColorMax][8];
  // Single colour: samples of the frame inside each block's boxes (cleared per frame); the block's
  // mode, legacy hold counter and last hysteresis share (kept across frames).
  int32_t single_color_count[kAwbSingleColorMax];
  int32_t single_color_active[kAwbSingleColorMax];
  int32_t single_color_hold[kAwbSingleColorMax];
  float single_color_ratio[kAwbSingleColorMax];
  awb_scene_switch_tuning_type scene_switch_tuning;
  awb_extreme_switch_tuning_type extreme_switch_tuning;
  awb_subzone_switch_tuning_type subzone_switch_tuning;
  awb_subzone_band_tuning_type subzone_band_tuning;
  uint32_t subzone_sum_mask[2][3];   // Sa, Sb
  float outdoor_avg_exp_gain[2][2];  // stage-D pairs (r, b)
  awb_lowlight_tuning_type lowlight_tuning;
  awb_low_cct_tuning_type low_cct_tuning;
  awb_high_cct_tuning_type high_cct_tuning;
  // Colour zones 1: the boxes of the eight outdoor special records (three each, six with the
  // extended mode) and of the ninth; per frame, the samples inside each record's boxes
  // (outdoor_zone_counter, outdoor_extra_zone_count) and the average ratios of the samples of
  // record 0, the high-CCT zone (high_cct_avg_rg/bg, 0 without such samples).
  int32_t outdoor_zone_box_count;
  awb_grid_box_type outdoor_zone_box[kAwbOutdoorZoneRecords + 1][6];
  int32_t outdoor_zone_counter[kAwbOutdoorZoneRecords];
  int32_t outdoor_extra_zone_count;
  // Special zones: the boxes of the tuning's three special entries, converted at configuration
  // when `special_zone_enable` is set (special_zone_box_count 3, else 0).
  int32_t special_zone_box_count;
  awb_grid_box_type special_zone_box[3];
  double high_cct_rg_sum;
  double high_cct_bg_sum;
  float high_cct_avg_rg;
  float high_cct_avg_bg;
  // Outdoor heuristic with sub-decision zones: the frame's class sums.
  int32_t subzone_sum_a;
  int32_t subzone_sum_b;
  float subzone_sum_ratio;
  // Extreme scenes: the class sums of the frame, the modes kept across frames, and the low-CCT
  // report of the frame (the colour temperature of the gains is then 2300 K).
  int32_t high_cct_sum[4];
  int32_t high_cct_state_a;
  int32_t high_cct_state_b;
  int32_t low_cct_count;
  int32_t low_cct_state;
  int32_t low_cct_report;
  // The low colour-temperature parameters of the frame (interpolated by lux).
  struct {
    float ratio;
    int32_t min_count;
    int32_t hold_count;
    float hold_factor;
    awb_rg_bg_point enter_offset;
    awb_rg_bg_point target_gain;
    awb_rg_bg_point hold_offset;
  } low_cct_current;
  // Frames parsed since the control structure was made (saturating).
  int32_t frame_count;
  int32_t preflash_region_count;
  awb_grid_box_type preflash_region_box[kAwbPreflashRegionMax][3];
  int32_t preflash_region_hits[kAwbPreflashRegionMax];

  // Statistics screening of the frame.
  awb_screening_tuning screening_tuning;
  awb_heuristics_tuning_type heuristics_tuning;
  awb_cluster_heuristics_tuning_type cluster_tuning;
  awb_mixed_lighting_tuning_type mixed_tuning;
  awb_outdoor_green_tuning_type outdoor_tuning;
  float region_stat_min[3];  // red, green, blue
  int32_t valid_stat_cnt_th;
  int32_t region_decision[kAwbMaxRegions];       // not cleared between frames
  uint8_t region_locus_position[kAwbMaxRegions];  // 255 for none
  int32_t converted_rg_idx[kAwbMaxRegions];
  int32_t converted_bg_idx[kAwbMaxRegions];
  int32_t converted_cnt;
  int32_t min_converted_bg_idx;
  int32_t valid_stat_cnt;
  int32_t valid_rg_idx[kAwbMaxRegions];
  int32_t valid_bg_idx[kAwbMaxRegions];
  float valid_rg[kAwbMaxRegions];
  float valid_bg[kAwbMaxRegions];
  int32_t valid_decision[kAwbMaxRegions];
  int32_t outlier_stat_cnt;
  int32_t invalid_stat_cnt;
  int64_t outlier_rg_idx_sum;
  int64_t outlier_bg_idx_sum;
  int32_t outlier_ave_rg_idx;
  int32_t outlier_ave_bg_idx;
  int32_t valid_ave_rg_idx;
  int32_t valid_ave_bg_idx;
  int32_t total_weight;
  int64_t weighted_rg_idx_sum;
  int64_t weighted_bg_idx_sum;
  double sgw_rg_sum;
  double sgw_bg_sum;
  float sgw_rg;
  float sgw_bg;
  int32_t sgw_rg_idx;
  int32_t sgw_bg_idx;
  int32_t sgw_cnt;
  int32_t weighted_ave_rg_idx;
  int32_t weighted_ave_bg_idx;
  int32_t stat_rg_idx;
  int32_t stat_bg_idx;
  float weighted_ave_rg;
  float weighted_ave_bg;
  int32_t no_valid_stat;
  awb_illuminant_info_type gray_world_illuminant_info[kAwbLightCount];
  awb_illuminant_info_type white_world_illuminant_info[kAwbLightCount];
  int32_t green_pct;
  int32_t extreme_blue_b_ave;
  float extreme_blue_bg_ave;
  int32_t non_extreme_blue_b_ave;
  float non_extreme_blue_bg_ave;
  int32_t skip_gain_adjust;
  int32_t frame_flag_word;  // a per-frame word cleared with the search flags
  awb_search_record_type search_record[2];

  // Clusters.
  awb_cluster_stat cluster[AWB_CLUSTER_COUNT];
  awb_weighted_set_type fah;
  int32_t day_w_sum;
  awb_weighted_set_type day_shade;
  awb_weighted_set_type day_d50;
  awb_sub_decision_type sub_decision[kAwbLightCount];

  // White samples.
  int32_t white_y_lower;
  int32_t white_cnt;
  int32_t white_sample_rg_idx[kAwbMaxRegions];
  int32_t white_sample_bg_idx[kAwbMaxRegions];
  awb_white_cluster_type white_cluster[AWB_CLUSTER_COUNT];

  // Grey decision.
  int32_t grey_decision_dist;
  int32_t grey_decision_from_cluster;
  float initial_rg;
  float initial_bg;
  int32_t initial_decision;
  float gw_rg;
  float gw_bg;
  int32_t gw_decision;

  // White decision.
  int32_t white_decision;  // -1 for none
  int32_t white_rg_idx;
  int32_t white_bg_idx;
  float white_rg;
  float white_bg;
  float white_weight;
  int32_t white_dist;
  int32_t white_source;  // 1 day, 2 fluorescent, 3 A, 4 H, 0 none
  int32_t white_valid;
  float white_debug_rg;
  float white_debug_bg;
  int32_t white_debug_decision;

  // Decision guards.
  int32_t purple_exp_hi;
  int32_t purple_exp_lo;
  float purple_mid_rg;
  float purple_mid_bg;
  int32_t ah_heuristic_code;

  // Squared index distance of every cell to every reference point.
  int32_t ref_dist2[kAwbLightCount][kAwbGridSize][kAwbGridSize];

  // Per-cell cache of the grid search.
  int32_t grid_cache_enable;
  int32_t grid_cache_bypass;
  awb_grid_cache_entry grid_cache[kAwbGridSize][kAwbGridSize];
};

#endif  // CAMERA_STATS_AWB_ALGORITHM_AWB_BAYER_STRUCT_H_
