// The white-balance section of a chromatix tuning blob (awb_algo_struct_type) and the framing of
// the blob. The section is a fixed little-endian layout of 32-bit floats and integers: every group
// below sits at the offset asserted after the declaration. Groups whose inner fields nobody in the
// plug-in reads one by one are declared as bytes and copied as they are.
#ifndef CAMERA_STATS_AWB_AWB_TUNING_SECTION_H_
#define CAMERA_STATS_AWB_AWB_TUNING_SECTION_H_

#include <cstddef>
#include <cstdint>

// Chromatix blob: a 48-byte header, the white-balance section, then the exposure section.
constexpr size_t kChromatixBlobBytes = 97424;
constexpr size_t kChromatixHeaderBytes = 48;
constexpr size_t kAwbSectionOffset = 48;
constexpr size_t kAwbSectionBytes = 34456;
constexpr size_t kAecSectionOffset = kAwbSectionOffset + kAwbSectionBytes;  // 34,504

constexpr int kAwbReferencePointCount = 16;

// A colour point: rg = R/G, bg = B/G.
struct awb_rg_bg_point {
  float rg;
  float bg;
};

// An item of two 32-bit members that is copied as a unit.
struct awb_item8_type {
  uint32_t word[2];
};

// A gain triple.
struct awb_gain_triple_type {
  float r;
  float g;
  float b;
};

// A colour point with its light type (chromatix_awb_all_light_type).
struct awb_light_entry_type {
  float rg;
  float bg;
  uint32_t param0;
  uint32_t param1;
  uint32_t light_type;
};

// Zone record (misleading-colour zones and the five records at 5120): {3 u32, 2 f32, 3 u32, 2 f32,
// 8-byte, 8-byte, u32, 4 unused} as the zone set-up reads it.
struct awb_zone_record_type {
  uint32_t mode;  // 0 off; 1 offsets towards the high side, 2 towards the low side
  uint32_t type;  // 1 bright scenes, 2 fixed, 3 and 4 the two misleading-colour ratios
  uint32_t side;  // 0, 1: rg edges; 2, 3: bg edges
  awb_rg_bg_point point;   // centre (ratios)
  int32_t rg_half_width;   // grid cells
  int32_t bg_half_width;   // grid cells
  uint32_t light_type;
  float lux_lo;            // lux band in which the zone fades out
  float lux_hi;
  awb_item8_type exp_lo;   // i64 exposure band in which the zone fades in
  awb_item8_type exp_hi;
  uint32_t param56;
  uint32_t unused60;
};

// Misleading-colour record.
struct awb_mlc_record_type {
  uint32_t enable;
  uint32_t param[3];
  float count_threshold[2];  // sample counts
  awb_light_entry_type entry[3];
};

// Outdoor special record.
struct awb_outdoor_special_type {
  awb_light_entry_type entry[8];
  uint32_t count_threshold[2];  // sample counts (records 0 to 3, 7 and the ninth)
  uint32_t param168[2];
  awb_item8_type item176[2];
  uint32_t param192[2];
  float count_threshold_f[2];   // sample counts (records 4 to 6)
  uint32_t param208[4];
  awb_item8_type item224[2];
  uint32_t param240[2];
};

// Single-colour record: the eight grid boxes of the colour; the legacy exposure threshold and
// required no-valid flag; the exposure thresholds (i64; in legacy mode exp_index holds the test type
// in bits 0 to 15 and a decision mask in bits 16 to 31, exp_index_high the decision to set); the
// sample counts (low, high); the gains on the noon point; the block's decision, its hysteresis
// thresholds (shares of 15 frames) and push counts on a pass and a fail (the 32 bytes at 200);
// and the extended switch, required no-valid flag and mode.
struct awb_single_color_type {
  awb_light_entry_type entry[8];
  float legacy_exp_index;
  float legacy_no_valid;
  awb_item8_type exp_index;       // i64
  awb_item8_type exp_index_high;  // i64
  uint32_t count_threshold[2];    // sample counts: count_low, count_high
  float gain_r;
  float gain_b;
  int32_t decision;
  float ratio_low;
  float ratio_high;
  int32_t enter_frames;
  int32_t exit_frames;
  uint32_t unused220[3];
  int32_t enable;
  int32_t no_valid;
  int32_t mode;
  uint32_t unused244;
};

// Single-colour table.
struct awb_single_color_table_type {
  float param0;
  uint32_t unused4;
  awb_single_color_type record[8];
  uint32_t record_count;
  uint32_t param1996;
};

// Pre-flash record.
struct awb_preflash_record_type {
  uint32_t enable;
  uint32_t param4[3];
  awb_rg_bg_point point16;
  awb_rg_bg_point point24;
  float param32[2];
  awb_rg_bg_point point40;
  awb_rg_bg_point point48;
  uint32_t count_threshold[2];  // sample counts
  struct {
    float value[2];
    awb_item8_type item[2];
  } sub[2];
  float param112[2];
};

// Flash group: pre-flash enable, LED points, pre-flash regions and flash colour matrices.
struct awb_flash_group_type {
  uint32_t preflash_enable;
  uint32_t param4[9];
  awb_rg_bg_point point40;
  awb_rg_bg_point point48;
  int32_t count_threshold56[2];  // sample counts
  uint8_t block64[56];
  uint8_t block120[4][120];
  int32_t count_threshold600[2];  // sample counts
  struct {
    awb_light_entry_type entry[3];
    uint8_t rest[36];
  } preflash_region[10];
  uint8_t ccm_tables[336];
  uint8_t block1904[120];
  uint8_t block2024[120];
};

// Calibration block: golden-module ratios per calibration light.
struct awb_calibration_block_type {
  uint32_t enable;
  float golden_rg[16];
  float values[16];
  float golden_bg[16];
};

// Outlier-distance set of one exposure zone (11 words).
struct awb_outlier_distance_type {
  int32_t distance[7];  // first value, day, fluorescent, A, H, custom day, custom fluorescent
  int32_t day_zone_base_distance[2];
  int32_t a_h_cluster_left_distance;
  int32_t outlier_adjust_enable;
};

// One row of the illuminant weight table: the row's exposure index and one weight per locus
// position.
struct awb_weight_row_type {
  int32_t exp_index;
  float weight[38];
};

// Two records of {2 f32, 8-byte, 8-byte}.
struct awb_pair_record_type {
  float value[2];
  awb_item8_type item[2];
};

// The switches and values of the screening's exposure-dependent adjustments that the section keeps
// in its groups: the outlier-adjustment switch is word 7 of the ten words at 1792 (the outlier
// distances themselves are the three records at 1896, the first one the set in use until the
// adjustment runs); the low-light switch is the byte at 180; the green zone's base offsets are the
// three integers at 5060; among the seven words at 5080 the green minimum distance (squared grid
// cells, word 0) and the outdoor and indoor green thresholds (words 1 and 2); the three 128-byte
// tables at 1168 are the per-light gain-adjustment factor tables of the low-light blend; the low-light
// rows, the fixed-table switch and the four exposure indices of that blend are the record below, in
// the group at 5668 from byte kAwbLowlightAdjustByte.
constexpr int kAwbOutlierAdjustWord = 7;
constexpr int kAwbGreenMinDistanceWord = 0;
constexpr int kAwbGreenThrOutdoorWord = 1;
constexpr int kAwbGreenThrIndoorWord = 2;

// Low-light row: from its exposure index on, the green-zone shifts and the outlier distance offset.
struct awb_lowlight_row_type {
  int32_t exp_index;
  float rg_shift;
  float bg_shift;
  float distance_offset;
};
struct awb_lowlight_adjust_tuning_type {
  awb_lowlight_row_type lowlight_table[6];
  int32_t gain_adj_table_fixed;
  uint32_t unused100;
  int64_t gain_adj_exp[4];
};
static_assert(sizeof(awb_lowlight_adjust_tuning_type) == 136, "low-light adjustment tuning");
constexpr size_t kAwbLowlightAdjustByte = 320;  // inside block5668, after the ext gain anchors

// The face-assistance mode and the extended-tuning switch: the two heuristics values at 16324 and
// 16328. Face mode 1 selects the front-camera face parameters, 2 the rear-camera set, any other
// value no face assistance; the spectral-sensor path runs whenever the mode is not 1.
constexpr int kAwbFaceModeValue = 0;
constexpr int kAwbExtendedTuningValue = 1;

// Dual-LED settings entry.
struct awb_led_combination_type {
  uint16_t led1_current;
  uint16_t led2_current;
  float rg;
  float bg;
  float a;
  float b;
  float c;
  float d;
};

// Dual-LED settings (492 bytes). The section keeps them in its extension area (31380); the tuning
// wrapper copies them into the adapter's dual-LED area.
constexpr int kAwbDualLedEntryMax = 16;
struct awb_dual_led_settings_type {
  uint32_t enable;
  float current_step;
  float slope;
  float gain_adj_first[2];  // R, B
  float gain_adj_last[2];   // R, B
  uint16_t entry_count;
  uint16_t unused30;
  awb_led_combination_type entry[kAwbDualLedEntryMax];
  uint32_t unused480[3];
};

// Statistics screening set-up: the tuning of the screening, the clusters and the grey and white
// decisions (the 96 bytes after the screening flag at 180).
struct awb_screening_tuning {
  int64_t stat_low_lux_thr;
  int64_t stat_high_lux_thr;
  int32_t stat_min_normal[3];  // red, green, blue
  int32_t stat_min_bright[3];
  int32_t max_excluded_pct;
  float valid_stat_cnt_ratio;
  float h_fallback_rg_margin;
  float h_fallback_bg_margin;
  int32_t white_y_max;
  float day_shade_ratio;
  float day_d50_ratio;
  int32_t dominant_cluster_enable;
  int32_t dominant_cluster_ratio;
  int32_t white_decision_enable;
  float white_max_y_factor;
  int32_t white_min_cnt;
  int32_t white_y_margin;
  int32_t white_exp_margin;
};

// Temporal lock and stability of the decision history (the 52 bytes after the history size):
// lock enables and exposure-spread limits for day, fluorescent and A; stability enables for day,
// fluorescent, A and H; 1 writes a revised decision back into the history entry.
struct awb_temporal_tuning_type {
  int32_t lock_enable[3];
  int32_t lock_exp_limit[3];
  int32_t stability_enable[4];
  int32_t write_back;
  uint8_t unused44[8];
};

// Scene-heuristics driver and temporal tuning (the first 56 bytes of block16844, ahead of the
// extreme entries at its byte 180): the minimum share of valid samples (percent) and its
// exposure-index margin below the table end, the all-outlier switch, the A and H warm-up switches,
// the warm-up interpolation switch and the two warm-up factors (0 to 1), the exposure range and the
// history and current weights of the white-point temporal filter; the compact-cluster thresholds:
// the largest spread (squared grid cells) and the distance of the simple grey-world point to its
// nearest reference (grid cells) under which valid samples count as one compact cluster, and the
// distance under which a compact cloud of outliers is close enough to the grey zone.
struct awb_heuristics_tuning_type {
  int32_t valid_stat_percent;
  int32_t valid_stat_exp_margin;
  int32_t all_outlier_heuristic_flag;
  int32_t aa_warm_up_enable;
  int32_t hh_warm_up_enable;
  int32_t ah_warm_up_interpolation_enable;
  float a_warm_up_factor;
  float h_warm_up_factor;
  int32_t white_filter_exp_range;
  float white_filter_history_weight;
  float white_filter_current_weight;
  int32_t compact_spread_threshold;
  int32_t compact_distance_threshold;
  int32_t sgw_grey_distance_threshold;
};
static_assert(sizeof(awb_heuristics_tuning_type) == 56, "heuristics tuning");

// Cluster and all-outlier heuristics (block16844 bytes 56 to 123, after the driver's values): the
// exposure-index margin d around the outdoor index, the three cluster shares a, b, c of all samples,
// the spread (squared grid cells) above which an all-outlier cloud counts as spread, the R/G and B/G
// margins of the horizon test, the noon gain of the all-outlier heuristic, the extreme-blue sample
// count (a sample count, taken as stored), and the same-group blend weights of the decision and of
// the white-world point per group (day, fluorescent, A, H).
struct awb_cluster_heuristics_tuning_type {
  int32_t outdoor_exp_margin;
  float cluster_share[3];
  int32_t compact_spread_threshold_all_outlier;
  float horizon_rg_margin;
  float horizon_bg_margin;
  float all_outlier_noon_gain;
  int32_t extreme_blue_count_threshold;
  int32_t decision_blend_weight[4];
  int32_t white_world_blend_weight[4];
};
static_assert(sizeof(awb_cluster_heuristics_tuning_type) == 68, "cluster heuristics tuning");
constexpr size_t kAwbClusterHeuristicsByte = 56;  // inside block16844

// Single-colour and extreme-scene switches (block16844 bytes 124 to 163, after the cluster
// heuristics): the single-colour and extreme-environment switches, the hysteresis bypass (a pass
// counts as share 1.0 and a fail as 0.0, no window), and the legacy hold: its lux switch, its frame
// count with that switch, two lux limits and the three count-down steps below, between and above them.
struct awb_scene_switch_tuning_type {
  int32_t single_color_enable;
  int32_t extreme_environment_enable;
  int32_t hysteresis_bypass;
  int32_t single_color_hold_lux_enable;
  int32_t single_color_hold_frames;
  float single_color_hold_lux[2];
  int32_t single_color_hold_step[3];
};
static_assert(sizeof(awb_scene_switch_tuning_type) == 40, "scene switch tuning");
constexpr size_t kAwbSceneSwitchByte = 124;  // inside block16844

// Extreme-scene switches (block16844 bytes 164 to 179, after the scene switches): low light,
// extreme low and extreme high colour temperature, and the colour zones 1 that count samples into
// the outdoor zone counters.
struct awb_extreme_switch_tuning_type {
  int32_t lowlight_enable;
  int32_t low_cct_enable;
  int32_t high_cct_enable;
  int32_t color_zone_enable;
};
static_assert(sizeof(awb_extreme_switch_tuning_type) == 16, "extreme switches");
constexpr size_t kAwbExtremeSwitchByte = 164;  // inside block16844

// Outdoor heuristic with sub-decision zones. The switches are the seven words at 10312: the
// sub-zone form of the outdoor heuristic, the class-sum masks, stage B of the outdoor average and
// the four exposure indices of its stage D; the two stage-D gain pairs are the four f32 at 10296;
// the masks of the class sums Sa and Sb are the two 12-byte blocks at 10340; the group at 10616
// holds from byte 32 the class-sum D bands of cases 4 to 6 and the stage-D sum band (sample
// counts, divided by the scale count with the outdoor heuristic's thresholds) and from byte 64 the
// gain pair without day statistics.
struct awb_subzone_switch_tuning_type {
  int32_t subzone_outdoor_enable;
  int32_t subzone_mask_enable;
  int32_t outdoor_avg_stage_b_enable;
  int32_t outdoor_avg_exp_index[4];
};
static_assert(sizeof(awb_subzone_switch_tuning_type) == 28, "sub-zone switches");
struct awb_subzone_band_tuning_type {
  float outdoor_case_sum_b_range[3][2];  // (low, high) of D, cases 4 to 6
  float outdoor_avg_sum_low;
  float outdoor_avg_sum_high;
  float outdoor_no_day_gain[2];  // r, b
};
static_assert(sizeof(awb_subzone_band_tuning_type) == 40, "sub-zone bands");
constexpr size_t kAwbSubzoneBandByte = 32;  // inside block10616[0]

// Low light (block17084 bytes 240 to 307, after flash gain tables 3 and 4): the enter luma, the
// H offsets of the enter and exit tests, the exit and release lumas, the push counts on a pass and
// on the five kinds of fail, the share above which the mode holds, the gains on the noon point and
// the decision to set. Its sample counts are counts_c and count_f of the extreme thresholds.
struct awb_lowlight_tuning_type {
  float lowlight_luma_enter;
  float lowlight_h_offset[2];  // rg, bg
  float lowlight_luma_exit;
  float lowlight_exit_offset[2];
  int32_t lowlight_luma_release;
  int32_t lowlight_enter_frames;
  int32_t lowlight_exit_frames[5];
  float lowlight_ratio_high;
  float lowlight_gain[2];
  int32_t lowlight_decision;
};
static_assert(sizeof(awb_lowlight_tuning_type) == 68, "low-light tuning");
constexpr size_t kAwbLowlightByte = 240;  // inside block17084

// Extreme low colour temperature (block17084 bytes 308 to 335, after the low light): the class
// masks of Q, the push counts and the hysteresis thresholds. The lux table is the extension
// record's words and points: anchors low_cct_lux[4] are its first four words; anchor i takes its
// enter offset, target gain and hold offset from points 3i to 3i + 2 and its ratio factor and hold
// factor from point 12 + i; its minimum count and hold count are counts_a[i] and counts_b[i] of the
// extreme thresholds.
struct awb_low_cct_tuning_type {
  uint32_t low_cct_mask[3];
  int32_t low_cct_enter_frames;
  int32_t low_cct_exit_frames;
  float low_cct_ratio_low;
  float low_cct_ratio_high;
};
static_assert(sizeof(awb_low_cct_tuning_type) == 28, "low colour-temperature tuning");
constexpr size_t kAwbLowCctByte = kAwbLowlightByte + sizeof(awb_lowlight_tuning_type);  // 308

// Extreme high colour temperature (the group at 10616, second block): the three masks of each of
// the four class sums, the push counts of modes A and B, the hysteresis thresholds, the gain pairs
// of modes A (on D75) and B (on the high-CCT average), the exposure indices X1, X2 and the lux
// indices L1, L2 of the application. The threshold lists a, b and c are rows 0 to 2 of the extreme
// thresholds' table.
struct awb_high_cct_tuning_type {
  uint32_t high_cct_mask[4][3];
  int32_t high_cct_enter_frames_a;
  int32_t high_cct_enter_frames_b;
  int32_t high_cct_exit_frames_a;
  int32_t high_cct_exit_frames_b;
  float high_cct_ratio_low;
  float high_cct_ratio_high;
  float high_cct_gain_a[2];
  float high_cct_gain_b[2];
  int32_t high_cct_exp_index[2];
  float high_cct_lux[2];
};
static_assert(sizeof(awb_high_cct_tuning_type) == 104, "high colour-temperature tuning");

// Mixed-lighting weight sets (block848 bytes 32 to 319, after the seven split ratios): nine sets of
// eight factors; the cluster blend reads factors 6, 4, 0 and 2.
struct awb_mixed_lighting_tuning_type {
  float weight_set[9][8];
};
static_assert(sizeof(awb_mixed_lighting_tuning_type) == 288, "mixed-lighting tuning");
constexpr size_t kAwbMixedLightingByte = 32;  // inside block848

// Outdoor, green and blue-sky heuristics (block728, bytes 0 to 71): the basic outdoor heuristic's
// exposure indices (outdoor index, bright index, and the base-point interpolation switch with its
// bright and shade indices); the green projection's switch, interpolation switch and exposure margin,
// its slope factors in bright and dark scenes, the three share offsets and the largest ratio of the
// interpolation and its exposure fade band; the blue-sky shares (full, partial) of all samples.
struct awb_outdoor_green_tuning_type {
  int32_t outdoor_index;
  int32_t outdoor_bright_exp_index;
  int32_t base_point_interpolation_enable;
  int32_t base_bright_exp_index;
  int32_t base_shade_exp_index;
  int32_t green_enable;
  int32_t green_interpolation_enable;
  int32_t green_exp_margin;
  float green_slope_bright;
  float green_slope_dark;
  float green_ratio_offset[3];
  float green_max_ratio;
  float green_ratio_exp_start;
  float green_ratio_exp_end;
  float blue_sky_full_share;
  float blue_sky_partial_share;
};
static_assert(sizeof(awb_outdoor_green_tuning_type) == 72, "outdoor and green tuning");

// Gain update (the 36 bytes at 16712): per-channel limits R, G, B (only the largest maximum and
// the smallest minimum count), the aggressiveness of normal operation and of operation mode 1, and
// the normalisation switch of the decision gains.
struct awb_gain_update_tuning_type {
  float gain_max[3];
  float gain_min[3];
  float aggressiveness[2];
  uint32_t gain_normalize_enable;
};

// Sample-count thresholds of the extreme colour-temperature heuristics (the second 120-byte block
// at 15876): a 3 x 6 table of f32, two arrays of four integers, one f32 and three integers.
struct awb_extreme_cct_thresholds_type {
  float table[3][6];
  int32_t counts_a[4];
  int32_t counts_b[4];
  float count_f;
  int32_t counts_c[3];
};

// Frame switches (the four words after the f32 at 16824).
struct awb_frame_switch_type {
  uint32_t cct_temp_filter_en;
  uint32_t single_frame_mode;  // no frame skip, no hysteresis, no colour-temperature filter
  uint32_t face_awb_enable;    // only logged by the gain update
  uint8_t frame_skip_count;    // frames skipped after each decision run (doubled in 60 fps mode)
  uint8_t unused13[3];
};

// The exposure skip override among the three words at 16332 (enable, exposure-index threshold,
// skip count), and the switch of the correlation skip's history-stability test: the third u32 of
// the record at 6308.
constexpr int kAwbHistoryStabilityWord = 2;

// The colour-matrix switches among the ten words at 1792 (colour-matrix selection): 1 packs the
// frame's matrices into the output; 1 asks for a colour-matrix selection after every confident
// frame.
constexpr int kAwbCcmEnableWord = 5;
constexpr int kAwbCcmPerFrameWord = 6;

// Exposure regions of the gain adjustment: the group at 15876 holds five records of three i64
// (the second and third of each are the exposure indexes that bound the blend from region k to
// region k + 1); the gain-adjustment group at 16748 holds, after its two seven-point tables, the
// special region's switch (u32 at byte 56) and its aec-metric bounds (f32 low at 60, high at 64).
constexpr size_t kAwbExpIndexRegionRecordBytes = 24;
constexpr int kAwbExpIndexRegionCount = 5;
constexpr size_t kAwbSpecialRegionEnableByte = 56;
constexpr size_t kAwbSpecialRegionLowByte = 60;
constexpr size_t kAwbSpecialRegionHighByte = 64;
// The sixteen-point (ext) gain adjustment: six tables (regions 0 to 4 and the special region 5) of
// sixteen (R factor, B factor) f32 pairs in the group at 4092 from byte 192 (after its 48 weight
// words), and sixteen rows of five i32 colour-temperature anchors (one column per region 0 to 4,
// the highest anchor first) in the group at 5668 from byte 0.
constexpr size_t kAwbExtGainTableByte = 192;
constexpr size_t kAwbExtGainCctByte = 0;
constexpr int kAwbExtGainPoints = 16;
constexpr int kAwbExtGainTables = 6;
constexpr int kAwbExtGainCctColumns = 5;

// The triangle mesh of the gain adjustment: the configuration words at 19592 are the vertex row
// stride (in 32-bit values), the triangle record size (bytes), the x column, the y column and the
// first gain column; the vertex table at 19616 holds triangle_rows rows of f32; the record table at
// 25248 holds table25248_rows triangle records; triangle_param is the start table's x range,
// triangle_param25228 its band count and triangle_words its four start triangles.
enum awb_triangle_config_word : int {
  kAwbTriVertexStride = 0,
  kAwbTriRecordSize = 1,
  kAwbTriXCol = 2,
  kAwbTriYCol = 3,
  kAwbTriGainCol = 4,
};

// One colour-correction matrix: nine coefficients row by row, three offsets and a byte carried
// along with the matrix.
struct chromatix_color_correction_adapter {
  float c[9];
  int16_t k[3];
  uint8_t flag;
  uint8_t unused;
};
static_assert(sizeof(chromatix_color_correction_adapter) == 44, "colour-correction matrix");

// A matrix of the selection's tables, after one word the selection does not read.
struct awb_ccm_tuning_entry {
  uint32_t value;
  chromatix_color_correction_adapter ccm;
};

// The colour-matrix selection tuning: in the group at 6448 after its first word (the override
// switch), at kAwbCcmSelectionByte.
struct awb_ccm_selection_tuning {
  int32_t outdoor_ccm_exp_index;
  int32_t indoor_ccm_exp_index;
  int32_t lowlight_ccm_start_exp_index;
  int32_t lowlight_ccm_end_exp_index;
  int32_t outdoor_ccm_cct_high;
  int32_t outdoor_ccm_cct_low;
  int32_t indoor_ccm_cct_threshold[8];  // (low, high) of four bands, the highest band first
  awb_ccm_tuning_entry indoor_ccm_f[6];
  awb_ccm_tuning_entry indoor_lowlight_ccm_f[6];
  awb_ccm_tuning_entry indoor_ccm_d[3];
  awb_ccm_tuning_entry indoor_lowlight_ccm_d[3];
  awb_ccm_tuning_entry outdoor_ccm[6];
  // The torch matrices and their colour-temperature band.
  uint32_t torch_ccm_enable;
  uint32_t torch_ccm_cct_high;
  uint32_t torch_ccm_cct_low;
  chromatix_color_correction_adapter torch_ccm_high;
  chromatix_color_correction_adapter torch_ccm_low;
};
constexpr size_t kAwbCcmSelectionByte = 4;
static_assert(sizeof(awb_ccm_selection_tuning) == 1308, "colour-matrix selection tuning");

// The flash colour-matrix tuning, in the group at 6448 after the selection tuning: the flash
// matrices at high and low sensitivity ratio (entry 0 LED 1 or a single LED, entry 1 LED 2), the
// ratio bands of the flash matrix and of the ambient-flash mix, the dual-LED method's switch and
// its fixed mix.
struct awb_flash_ccm_tuning {
  chromatix_color_correction_adapter flash_ccm_hi[2];
  chromatix_color_correction_adapter flash_ccm_lo[2];
  float flash_ccm_ratio_lo;
  float flash_ccm_ratio_hi;
  float flash_mix_ratio_lo;
  float flash_mix_ratio_hi;
  uint32_t dual_led_flash_ccm_enable;
  float dual_led_mix;
};
constexpr size_t kAwbFlashCcmByte = kAwbCcmSelectionByte + sizeof(awb_ccm_selection_tuning);  // 1312
static_assert(sizeof(awb_flash_ccm_tuning) == 200, "flash colour-matrix tuning");

// The enhanced flash colour-matrix tables: the flash group's matrix bytes (ccm_tables) hold four
// tables of six rows {sensitivity threshold, saturation, mix} and six i64 colour-temperature
// bounds, the highest first.
struct awb_flash_ccm_table_tuning {
  float flash_ccm_table[4][6][3];
  awb_item8_type flash_ccm_table_cct[6];
};
static_assert(sizeof(awb_flash_ccm_table_tuning) == 336, "enhanced flash colour-matrix tables");

// The main-flash correction records: five from the first byte of the flash group's block120, each
// {sensitivity threshold, i64 colour-temperature high and low bounds, rg and bg factors}; the
// thresholds S0 > S1 > S2 > S3 > S4.
struct awb_flash_correction_record {
  float threshold;
  awb_item8_type cct_hi;
  awb_item8_type cct_lo;
  float rg_factor;
  float bg_factor;
};
constexpr int kAwbFlashCorrectionRecords = 5;
static_assert(sizeof(awb_flash_correction_record) == 28, "main-flash correction record");

// Pre-flash handling tuning: the LED gates and default, the pre-flash method's golden LED point,
// line and target segment, count band, LED range bounds and corrections, region thresholds and
// minimum channel averages (bright, dark) with their lux band, the enhanced method's line, count
// band and thresholds, and the pre-flash zone switch and count. It lies in the flash group from
// byte kAwbPreflashTuningByte (the bytes after the group's first block1904 word, into block2024).
struct awb_preflash_tuning {
  int32_t preflash_luma_tolerance;
  int32_t preflash_enhance_exp_index;
  awb_rg_bg_point led_default_point;
  uint32_t led_default_cct;
  uint32_t preflash_zone_enable;
  awb_rg_bg_point led_golden_point;
  awb_rg_bg_point led_line_start;
  awb_rg_bg_point led_line_end;
  awb_rg_bg_point led_target_start;
  awb_rg_bg_point led_target_end;
  int32_t preflash_count_hi;
  int32_t preflash_count_lo;
  int64_t led_rg_range_lo;
  int64_t led_rg_range_hi;
  int64_t led_bg_range_lo;
  int64_t led_bg_range_hi;
  float led_rg_correction;
  float led_bg_correction;
  int32_t preflash_sat_max;
  int32_t preflash_dist_max;
  int32_t led_on_line_dist;
  int32_t preflash_zone_count;
  int32_t preflash_rgb_min[2][3];  // bright set, dark set: R, G, B
  int64_t preflash_rgb_min_lux_lo;
  int64_t preflash_rgb_min_lux_hi;
  awb_rg_bg_point enhance_line_start;
  awb_rg_bg_point enhance_line_end;
  int32_t enhance_count_lo;
  int32_t enhance_count_hi;
  int32_t enhance_sat_max;
  int32_t enhance_dist_max;
};
static_assert(sizeof(awb_preflash_tuning) == 200, "pre-flash tuning");
constexpr size_t kAwbPreflashTuningByte = 1908;

// A pre-flash zone's gain rule, in the last 36 bytes of its zone record (after its three boxes):
// count band, colour-temperature band, sensitivity-ratio band and the LED gain factors.
struct awb_preflash_zone_rule {
  int32_t zone_count_lo;
  int32_t zone_count_hi;
  uint32_t zone_cct_lo;
  uint32_t zone_cct_hi;
  float zone_sens_lo;
  float zone_sens_hi;
  float zone_gain_r;
  float zone_gain_b;
};
static_assert(sizeof(awb_preflash_zone_rule) == 32, "pre-flash zone rule");

// Main-flash gain tuning: the second selection switch and weight, the enhanced position and
// sample bounds, the pure-LED gain factors, the six colour-temperature bounds T0 > ... > T5 of the
// four flash gain tables and the first two tables (rows {sensitivity threshold, e1, e2, e3, e4});
// in the flash group's block120 after the five correction records. Tables 3 and 4 follow in
// block17084 from its first byte.
struct awb_flash_gain_tuning {
  uint32_t flash_gain_second_enable;
  float flash_gain_second_weight;
  int32_t enhance_pos_lo;
  int32_t enhance_pos_hi;
  int32_t enhance_sample_lo;
  int32_t enhance_sample_hi;
  float led_gain_adj_r;
  float led_gain_adj_b;
  int64_t flash_gain_table_cct[6];
  float flash_gain_table[2][6][5];
};
static_assert(sizeof(awb_flash_gain_tuning) == 320, "main-flash gain tuning");
using awb_flash_gain_table_type = float[6][5];
constexpr size_t kAwbFlashGainTuningByte = kAwbFlashCorrectionRecords * sizeof(awb_flash_correction_record);

struct awb_algo_struct_type {
  awb_rg_bg_point reference_points[16];                    // 0
  awb_item8_type bayer_config[2];                          // 128
  awb_gain_triple_type fixed_gain_mapping[2];              // 144
  int32_t snapshot_param;                                  // 168
  float unified_gain[2];                                   // 172
  uint8_t screening_flag;                                  // 180
  uint8_t unused181[3];
  awb_screening_tuning screening;                          // 184
  uint8_t flag280;                                         // 280
  uint8_t unused281[7];
  float param288[2];                                       // 288
  awb_item8_type item296[2];                               // 296
  float param312[2];                                       // 312
  awb_item8_type item320[2];                               // 320
  uint8_t flag336;                                         // 336
  uint8_t unused337[3];
  awb_item8_type table340[3][16];                          // 340
  int32_t derived_mode_default;                            // 724
  uint8_t block728[120];                                   // 728
  uint8_t block848[320];                                   // 848
  awb_item8_type table1168[3][16];                         // 1168
  uint8_t block1552[120];                                  // 1552
  uint8_t block1672[120];                                  // 1672
  uint32_t words1792[10];                                  // 1792
  uint8_t unused1832[8];
  uint8_t block1840[56];                                   // 1840
  awb_outlier_distance_type outlier_distance[3];           // 1896
  uint8_t block2028[4];
  uint32_t param2032;                                      // 2032
  uint32_t record2036[2][3];                               // 2036
  uint8_t unused2060[4];
  awb_weight_row_type weight_table[13];                    // 2064
  uint8_t block4092[964];                                  // 4092
  float green_param5056;                                   // 5056
  int32_t green_offsets[3];  // grid cells: line 1 rg, line 2 rg, bg
  float green_param5072[2];
  uint32_t green_words5080[7];
  float green_param5108[2];
  uint8_t unused5116[4];
  awb_zone_record_type records5120[5];                     // 5120
  awb_pair_record_type pair_records5440[2];                // 5440
  uint32_t words5488[2];                                   // 5488
  float param5496[6];
  float param5520;                                         // 5520
  uint32_t words5524[6];
  float param5548[2];
  awb_item8_type item5556[2];
  uint8_t unused5572[4];
  uint32_t history_size;                                   // 5576
  awb_temporal_tuning_type temporal;                       // 5580
  uint8_t block5632[36];                                   // 5632
  uint8_t block5668[640];                                  // 5668
  float record6308_a;                                      // 6308
  int32_t record6308_b;
  uint32_t record6308_c;
  float record6308_d;
  uint32_t record6308_e[3];
  float record6308_f[2];
  float param6344[11];                                     // 6344
  int32_t grey_zone_cluster_weight[4];                     // 6388: day, F, A, H
  uint8_t block6404[16];
  uint8_t block6420[24];                                   // 6420
  uint8_t unused6444[4];
  uint8_t block6448[1512];                                 // 6448
  awb_preflash_record_type preflash;                       // 7960
  uint8_t block8080[160];                                  // 8080
  uint32_t led_words8240[2];                               // 8240
  float led_param8248[3];
  uint8_t unused8260[4];
  float param8264[5];                                      // 8264
  uint8_t block8284[16];                                   // 8284
  uint8_t unused8300[4];
  float param8304;                                         // 8304
  uint8_t unused8308[4];
  awb_outdoor_special_type outdoor_special[8];             // 8312
  float param10296[4];                                     // 10296
  uint32_t words10312[7];                                  // 10312
  uint8_t block10340[2][12];                               // 10340
  uint8_t unused10364[4];
  awb_outdoor_special_type outdoor_special9;               // 10368
  uint8_t block10616[2][120];                              // 10616
  awb_single_color_table_type single_color;                // 10856
  uint8_t block12856[2][120];                              // 12856
  int32_t mlc_count_threshold[4];                          // 13096
  awb_zone_record_type mlc_zone[30];                       // 13112
  int32_t mlc_zone_count;                                  // 15032
  awb_mlc_record_type mlc_record[10];                      // 15036
  uint8_t block15876[120];                                 // 15876
  awb_extreme_cct_thresholds_type extreme_cct;             // 15996
  uint8_t unused16116[4];
  awb_calibration_block_type calibration;                  // 16120
  uint8_t flag16316;                                       // 16316
  uint8_t unused16317[3];
  uint32_t screening_value;                                // 16320
  uint32_t heuristics_value[2];                            // 16324
  uint32_t words16332[3];
  uint32_t scale_count;                                    // 16344
  uint32_t core_value;                                     // 16348
  uint32_t default_cct;                                    // 16352
  uint32_t mirrored_value;                                 // 16356
  uint32_t word16360;
  awb_gain_triple_type default_initial_gains;              // 16364
  float extreme_blue_limit[2];                             // 16376: bg limit, factor
  uint8_t block16384[64];
  uint32_t ext_word16448;                                  // 16448
  uint32_t unused16452;
  int32_t ext_words16456[6];                               // 16456
  awb_rg_bg_point ext_points[16];                          // 16480
  uint8_t block16608[20];                                  // 16608
  uint32_t grid_distance_switch;                           // 16628
  uint32_t gain_mapping_correction;                        // 16632
  uint32_t word16636;
  awb_gain_triple_type manual_gains[6];                    // 16640
  awb_gain_update_tuning_type gain_update;                 // 16712
  uint8_t block16748[76];                                  // 16748
  float param16824;                                        // 16824
  awb_frame_switch_type frame_switches;                    // 16828
  uint8_t block16844[180];                                 // 16844
  awb_light_entry_type extreme_entry[3];                   // 17024: the special zones' entries
  uint8_t block17084[336];
  int32_t special_zone_enable;                             // 17420: the special zones' switch
  awb_flash_group_type flash;                              // 17424
  uint32_t frame_skip_enable;                              // 19568
  uint32_t frame_skip_words[3];
  float frame_skip_param[2];
  uint32_t triangle_config[6];                             // 19592
  uint32_t triangle_table[1400];                           // 19616
  int32_t triangle_rows;                                   // 25216
  float triangle_param[2];
  int32_t triangle_param25228;
  uint32_t triangle_words[4];
  uint8_t table25248[1200];                                // 25248
  // Extension fields, each read singly.
  int32_t table25248_rows;                                 // 26448
  int32_t ext_mode;                                        // 26452
  int32_t ext_ints26456[5];                                // 26456
  uint8_t ext26476[20];
  int32_t ext_int26496;                                    // 26496
  uint8_t ext26500[28];
  int32_t ext_int26528;                                    // 26528
  uint8_t ext26532[116];
  int32_t ext_int26648;                                    // 26648
  uint8_t ext26652[12];
  int32_t ext_ints26664[3];                                // 26664
  uint8_t ext26676[568];
  int32_t ext_int27244;                                    // 27244
  int32_t ext_int27248;                                    // 27248
  uint8_t ext27252[3324];
  float cfs_enable;                                        // 30576 (1.0: on)
  float cfs_param;                                         // 30580
  float cfs_skip_threshold;                                // 30584
  uint8_t ext30588[16];
  float ext_f30604;                                        // 30604
  uint8_t ext30608[4];
  float ext_point_scale_rg;                                // 30612
  float ext_point_scale_bg;                                // 30616
  float ext_f30620[11];                                    // 30620
  uint8_t ext30664[12];
  float ext_f30676[2];                                     // 30676
  float ext_f30684[2];                                     // 30684
  float ext_f30692[2];                                     // 30692
  float ext_f30700[15];                                    // 30700
  awb_rg_bg_point ext_pairs30760[7];                       // 30760
  awb_rg_bg_point ext_pairs30816[7];                       // 30816
  awb_rg_bg_point ext_pairs30872[7];                       // 30872
  uint8_t ext30928[44];
  float ext_f30972;                                        // 30972
  uint8_t ext30976[148];
  awb_rg_bg_point ext_pairs31124[16];                      // 31124
  float dualcam_golden_rg[16];                             // 31252
  float dualcam_golden_bg[16];                             // 31316
  awb_dual_led_settings_type dual_led_settings;            // 31380
  uint8_t ext31872[2452];
  awb_rg_bg_point calibration_factor[16];                  // 34324
  uint32_t unused34452;
};

#define AWB_SECTION_AT(field, offset) \
  static_assert(offsetof(awb_algo_struct_type, field) == (offset), #field " at " #offset)

static_assert(sizeof(awb_rg_bg_point) == 8, "point");
static_assert(sizeof(awb_light_entry_type) == 20, "light entry");
static_assert(sizeof(awb_zone_record_type) == 64, "zone record");
static_assert(offsetof(awb_zone_record_type, point) == 12, "zone point");
static_assert(offsetof(awb_zone_record_type, light_type) == 28, "zone light type");
static_assert(offsetof(awb_zone_record_type, exp_lo) == 40, "zone exposure band");
static_assert(sizeof(awb_mlc_record_type) == 84, "misleading-colour record");
static_assert(offsetof(awb_mlc_record_type, count_threshold) == 16, "mlc thresholds");
static_assert(offsetof(awb_mlc_record_type, entry) == 24, "mlc entries");
static_assert(sizeof(awb_outdoor_special_type) == 248, "outdoor special record");
static_assert(offsetof(awb_outdoor_special_type, count_threshold) == 160, "outdoor thresholds");
static_assert(offsetof(awb_outdoor_special_type, item176) == 176, "outdoor items");
static_assert(offsetof(awb_outdoor_special_type, count_threshold_f) == 200, "outdoor f32 thresholds");
static_assert(offsetof(awb_outdoor_special_type, item224) == 224, "outdoor items");
static_assert(offsetof(awb_outdoor_special_type, param240) == 240, "outdoor last words");
static_assert(sizeof(awb_single_color_type) == 248, "single-colour record");
static_assert(offsetof(awb_single_color_type, count_threshold) == 184, "single-colour thresholds");
static_assert(offsetof(awb_single_color_type, decision) == 200 && offsetof(awb_single_color_type, enable) == 232,
              "single-colour block fields");
static_assert(sizeof(awb_single_color_table_type) == 2000, "single-colour table");
static_assert(offsetof(awb_single_color_table_type, record) == 8, "single-colour records");
static_assert(offsetof(awb_single_color_table_type, record_count) == 1992, "single-colour count");
static_assert(sizeof(awb_preflash_record_type) == 120, "pre-flash record");
static_assert(offsetof(awb_preflash_record_type, point16) == 16, "pre-flash point");
static_assert(offsetof(awb_preflash_record_type, point24) == 24, "pre-flash point");
static_assert(offsetof(awb_preflash_record_type, point40) == 40, "pre-flash point");
static_assert(offsetof(awb_preflash_record_type, point48) == 48, "pre-flash point");
static_assert(offsetof(awb_preflash_record_type, count_threshold) == 56, "pre-flash thresholds");
static_assert(offsetof(awb_preflash_record_type, sub) == 64, "pre-flash sub-records");
static_assert(sizeof(awb_flash_group_type) == 2144, "flash group");
static_assert(offsetof(awb_flash_group_type, point40) == 40, "flash point");
static_assert(offsetof(awb_flash_group_type, point48) == 48, "flash point");
static_assert(offsetof(awb_flash_group_type, count_threshold56) == 56, "flash thresholds");
static_assert(offsetof(awb_flash_group_type, block120) == 120, "flash blocks");
static_assert(offsetof(awb_flash_group_type, count_threshold600) == 600, "flash thresholds");
static_assert(offsetof(awb_flash_group_type, preflash_region) == 608, "pre-flash regions");
static_assert(sizeof(awb_flash_group_type::preflash_region[0]) == 96, "pre-flash region");
static_assert(offsetof(awb_flash_group_type, ccm_tables) == 1568, "flash colour matrices");
static_assert(offsetof(awb_flash_group_type, block1904) == 1904, "flash block");
static_assert(sizeof(awb_calibration_block_type) == 196, "calibration block");
static_assert(sizeof(awb_outlier_distance_type) == 44, "outlier-distance set");
static_assert(sizeof(awb_weight_row_type) == 156, "weight row");
static_assert(sizeof(awb_pair_record_type) == 24, "pair record");
static_assert(sizeof(awb_led_combination_type) == 28, "LED combination");
static_assert(sizeof(awb_dual_led_settings_type) == 492, "dual-LED settings");
static_assert(sizeof(awb_screening_tuning) == 96, "screening set-up");
static_assert(sizeof(awb_temporal_tuning_type) == 52, "temporal tuning");
static_assert(sizeof(awb_gain_update_tuning_type) == 36, "gain-update tuning");
static_assert(sizeof(awb_frame_switch_type) == 16, "frame switches");
static_assert(sizeof(awb_extreme_cct_thresholds_type) == 120, "extreme colour-temperature thresholds");

AWB_SECTION_AT(reference_points, 0);
AWB_SECTION_AT(bayer_config, 128);
AWB_SECTION_AT(fixed_gain_mapping, 144);
AWB_SECTION_AT(fixed_gain_mapping[1], 156);
AWB_SECTION_AT(snapshot_param, 168);
AWB_SECTION_AT(screening_flag, 180);
AWB_SECTION_AT(screening, 184);
AWB_SECTION_AT(flag280, 280);
AWB_SECTION_AT(param288, 288);
AWB_SECTION_AT(flag336, 336);
AWB_SECTION_AT(table340, 340);
AWB_SECTION_AT(derived_mode_default, 724);
AWB_SECTION_AT(block728, 728);
AWB_SECTION_AT(block848, 848);
AWB_SECTION_AT(table1168, 1168);
AWB_SECTION_AT(block1552, 1552);
AWB_SECTION_AT(block1672, 1672);
AWB_SECTION_AT(words1792, 1792);
AWB_SECTION_AT(block1840, 1840);
AWB_SECTION_AT(outlier_distance, 1896);
AWB_SECTION_AT(param2032, 2032);
AWB_SECTION_AT(record2036, 2036);
AWB_SECTION_AT(weight_table, 2064);
AWB_SECTION_AT(block4092, 4092);
AWB_SECTION_AT(green_param5056, 5056);
AWB_SECTION_AT(green_offsets, 5060);
AWB_SECTION_AT(records5120, 5120);
AWB_SECTION_AT(pair_records5440, 5440);
AWB_SECTION_AT(words5488, 5488);
AWB_SECTION_AT(param5520, 5520);
AWB_SECTION_AT(history_size, 5576);
AWB_SECTION_AT(temporal, 5580);
AWB_SECTION_AT(block5632, 5632);
AWB_SECTION_AT(block5668, 5668);
AWB_SECTION_AT(record6308_a, 6308);
AWB_SECTION_AT(param6344, 6344);
AWB_SECTION_AT(grey_zone_cluster_weight, 6388);
AWB_SECTION_AT(block6420, 6420);
AWB_SECTION_AT(block6448, 6448);
AWB_SECTION_AT(preflash, 7960);
AWB_SECTION_AT(block8080, 8080);
AWB_SECTION_AT(led_words8240, 8240);
AWB_SECTION_AT(led_param8248, 8248);
AWB_SECTION_AT(param8264, 8264);
AWB_SECTION_AT(block8284, 8284);
AWB_SECTION_AT(param8304, 8304);
AWB_SECTION_AT(outdoor_special, 8312);
AWB_SECTION_AT(param10296, 10296);
AWB_SECTION_AT(words10312, 10312);
AWB_SECTION_AT(block10340, 10340);
AWB_SECTION_AT(outdoor_special9, 10368);
AWB_SECTION_AT(block10616, 10616);
AWB_SECTION_AT(single_color, 10856);
AWB_SECTION_AT(single_color.record, 10864);
AWB_SECTION_AT(block12856, 12856);
AWB_SECTION_AT(block12856[1], 12976);
AWB_SECTION_AT(mlc_count_threshold, 13096);
AWB_SECTION_AT(mlc_zone, 13112);
AWB_SECTION_AT(mlc_zone_count, 15032);
AWB_SECTION_AT(mlc_record, 15036);
AWB_SECTION_AT(block15876, 15876);
AWB_SECTION_AT(extreme_cct, 15996);
AWB_SECTION_AT(calibration, 16120);
AWB_SECTION_AT(calibration.golden_rg, 16124);
AWB_SECTION_AT(calibration.values, 16188);
AWB_SECTION_AT(calibration.golden_bg, 16252);
AWB_SECTION_AT(flag16316, 16316);
AWB_SECTION_AT(screening_value, 16320);
AWB_SECTION_AT(heuristics_value, 16324);
AWB_SECTION_AT(scale_count, 16344);
AWB_SECTION_AT(core_value, 16348);
AWB_SECTION_AT(default_cct, 16352);
AWB_SECTION_AT(mirrored_value, 16356);
AWB_SECTION_AT(default_initial_gains, 16364);
AWB_SECTION_AT(extreme_blue_limit, 16376);
AWB_SECTION_AT(ext_word16448, 16448);
AWB_SECTION_AT(ext_words16456, 16456);
AWB_SECTION_AT(ext_words16456[2], 16464);
AWB_SECTION_AT(ext_words16456[4], 16472);
AWB_SECTION_AT(ext_points, 16480);
AWB_SECTION_AT(block16608, 16608);
AWB_SECTION_AT(grid_distance_switch, 16628);
AWB_SECTION_AT(gain_mapping_correction, 16632);
AWB_SECTION_AT(manual_gains, 16640);
AWB_SECTION_AT(manual_gains[5], 16700);
AWB_SECTION_AT(gain_update, 16712);
AWB_SECTION_AT(param16824, 16824);
AWB_SECTION_AT(frame_switches, 16828);
AWB_SECTION_AT(block16844, 16844);
AWB_SECTION_AT(extreme_entry, 16844 + 180);
AWB_SECTION_AT(special_zone_enable, 17420);
AWB_SECTION_AT(flash, 17424);
AWB_SECTION_AT(frame_skip_enable, 19568);
AWB_SECTION_AT(triangle_config, 19592);
AWB_SECTION_AT(triangle_table, 19616);
AWB_SECTION_AT(triangle_rows, 25216);
AWB_SECTION_AT(triangle_param25228, 25228);
AWB_SECTION_AT(triangle_words, 25232);
AWB_SECTION_AT(table25248, 25248);
AWB_SECTION_AT(table25248_rows, 26448);
AWB_SECTION_AT(ext_mode, 26452);
AWB_SECTION_AT(ext_ints26456, 26456);
AWB_SECTION_AT(ext_int26496, 26496);
AWB_SECTION_AT(ext_int26528, 26528);
AWB_SECTION_AT(ext_int26648, 26648);
AWB_SECTION_AT(ext_ints26664, 26664);
AWB_SECTION_AT(ext_int27244, 27244);
AWB_SECTION_AT(ext_int27248, 27248);
AWB_SECTION_AT(cfs_enable, 30576);
AWB_SECTION_AT(cfs_param, 30580);
AWB_SECTION_AT(cfs_skip_threshold, 30584);
AWB_SECTION_AT(ext_f30604, 30604);
AWB_SECTION_AT(ext_point_scale_rg, 30612);
AWB_SECTION_AT(ext_point_scale_bg, 30616);
AWB_SECTION_AT(ext_f30620, 30620);
AWB_SECTION_AT(ext_f30676, 30676);
AWB_SECTION_AT(ext_f30684, 30684);
AWB_SECTION_AT(ext_f30692, 30692);
AWB_SECTION_AT(ext_f30700, 30700);
AWB_SECTION_AT(ext_pairs30760, 30760);
AWB_SECTION_AT(ext_pairs30816, 30816);
AWB_SECTION_AT(ext_pairs30872, 30872);
AWB_SECTION_AT(ext_f30972, 30972);
AWB_SECTION_AT(ext_pairs31124, 31124);
AWB_SECTION_AT(dualcam_golden_rg, 31252);
AWB_SECTION_AT(dualcam_golden_bg, 31316);
AWB_SECTION_AT(dual_led_settings, 31380);
AWB_SECTION_AT(calibration_factor, 34324);
static_assert(sizeof(awb_algo_struct_type) == kAwbSectionBytes, "white-balance section size");
static_assert(kAwbFlashCcmByte + sizeof(awb_flash_ccm_tuning) <= sizeof(awb_algo_struct_type::block6448),
              "colour-matrix selection and flash tuning fit their group");
static_assert(sizeof(awb_flash_ccm_table_tuning) == sizeof(awb_flash_group_type::ccm_tables),
              "enhanced flash tables fill the flash group's matrix bytes");
static_assert(kAwbFlashCorrectionRecords * sizeof(awb_flash_correction_record) <=
                  sizeof(awb_flash_group_type::block120),
              "main-flash correction records fit their bytes");

static_assert(kAwbFlashGainTuningByte + sizeof(awb_flash_gain_tuning) <= sizeof(awb_flash_group_type::block120),
              "main-flash gain tuning fits after the correction records");
static_assert(2 * sizeof(awb_flash_gain_table_type) <= sizeof(awb_algo_struct_type::block17084),
              "flash gain tables 3 and 4 fit their block");
static_assert(kAwbLowlightByte >= 2 * sizeof(awb_flash_gain_table_type) &&
                  kAwbLowCctByte + sizeof(awb_low_cct_tuning_type) <= sizeof(awb_algo_struct_type::block17084),
              "low-light and low colour-temperature tuning fit after the flash gain tables");
static_assert(kAwbExtremeSwitchByte + sizeof(awb_extreme_switch_tuning_type) <=
                  sizeof(awb_algo_struct_type::block16844),
              "extreme switches fit the heuristics block");
static_assert(sizeof(awb_high_cct_tuning_type) <= sizeof(awb_algo_struct_type::block10616[1]),
              "high colour-temperature tuning fits its block");
static_assert(kAwbSubzoneBandByte + sizeof(awb_subzone_band_tuning_type) <=
                  sizeof(awb_algo_struct_type::block10616[0]),
              "sub-zone bands fit their block");
static_assert(sizeof(awb_subzone_switch_tuning_type) == sizeof(awb_algo_struct_type::words10312),
              "sub-zone switches fill their words");
static_assert(kAwbLowlightAdjustByte >= kAwbExtGainCctByte + 4 * kAwbExtGainPoints * kAwbExtGainCctColumns &&
                  kAwbLowlightAdjustByte + sizeof(awb_lowlight_adjust_tuning_type) <=
                      sizeof(awb_algo_struct_type::block5668),
              "low-light adjustment tuning fits after the ext gain anchors");
static_assert(kAwbPreflashTuningByte + sizeof(awb_preflash_tuning) <= sizeof(awb_flash_group_type),
              "pre-flash tuning fits the flash group");
static_assert(sizeof(awb_preflash_zone_rule) <= sizeof(awb_flash_group_type::preflash_region[0].rest),
              "pre-flash zone rule fits its record");

#undef AWB_SECTION_AT

#endif  // CAMERA_STATS_AWB_AWB_TUNING_SECTION_H_
