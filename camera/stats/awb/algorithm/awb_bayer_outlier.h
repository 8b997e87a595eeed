// Outlier bookkeeping and the colour zones (misleading-colour zones, their count zones and the
// single-colour blocks) of the white-balance decision.
#ifndef CAMERA_STATS_AWB_ALGORITHM_AWB_BAYER_OUTLIER_H_
#define CAMERA_STATS_AWB_ALGORITHM_AWB_BAYER_OUTLIER_H_

#include <cstdint>

#include "camera/stats/awb/awb_internal_control.h"

struct awb_bayer_outlier_stat_pos {
  float rg;
  float bg;
  int32_t rg_idx;
  int32_t bg_idx;
};

// A zone of the tuning: centre ratios and half-widths in grid cells (20 bytes).
struct awb_detect_zone_adapter {
  float rg;
  float bg;
  int32_t rg_half_width;
  int32_t bg_half_width;
  uint32_t unused;
};
static_assert(sizeof(awb_detect_zone_adapter) == 20, "awb_detect_zone_adapter");

// Records one outlier sample of a region; returns 0.
int awb_bayer_outlier_process(_awb_internal_control* awb, awb_bayer_outlier_stat_pos pos, int region,
                              int decision);
// 1 when both grid cells lie in 1..241.
int awb_bayer_outlier_process_condition(awb_bayer_outlier_stat_pos pos);
// Counts a cell into every enabled count zone that holds it strictly inside a box; returns 0.
int awb_bayer_check_stat_for_mlc_zones(awb_bayer_struct_t* bayer, int rg_idx, int bg_idx);
// Counts a cell into single_color_count[k] of every single-colour block k that holds it strictly
// inside one of its eight boxes; returns 0.
int awb_bayer_check_stat_for_single_color(awb_bayer_struct_t* bayer, int rg_idx, int bg_idx);
// Sum of the 36 class counts (locus_region_cnt) that three 12-bit masks select: bit k of mask j
// selects class 12 x j + 11 - k.
int64_t awb_bayer_class_mask_sum(const awb_bayer_struct_t& bayer, const uint32_t masks[3]);
// Colour zones 1: counts a cell into outdoor_zone_counter[k] when it lies strictly inside a box of
// outdoor special record k (the ninth record counts into outdoor_extra_zone_count) and sums the
// ratios of record 0's samples for the high-CCT average; returns 0.
int awb_bayer_check_stat_for_outdoor_zones(awb_bayer_struct_t* bayer, int rg_idx, int bg_idx);
// The high-CCT average of the frame from the sums of record 0's samples.
void awb_bayer_outdoor_zone_average(awb_bayer_struct_t* bayer);
// The misleading-colour ratios, zone strengths and side offsets of the frame; returns 0.
int awb_bayer_outlier_compute_ratio_mlc_zones(_awb_internal_control* awb);
// The strength of misleading-colour zone `zone` by the strength rule `type`, into
// mlc_zone_ratio; returns 0.
int awb_bayer_outlier_cal_offset(_awb_internal_control* awb, int type, int zone);
// Boxes and initial offsets of the misleading-colour zones; returns 0.
int awb_bayer_outlier_init_cal_offset_mlc(_awb_internal_control* awb);
// Boxes of the single-colour blocks and of the count zones; returns 0.
int awb_bayer_outlier_init_single_color_zone(_awb_internal_control* awb);
// Box of a zone: cell(centre) -/+ half-width on each axis.
void awb_bayer_outlier_set_grid_zone(_awb_internal_control* awb, awb_detect_zone_adapter zone,
                                     int* rg_lo, int* rg_hi, int* bg_lo, int* bg_hi);
// The box of a misleading-colour zone with its side moved by the side's offset; returns 0.
int awb_bayer_outlier_mlc_zone_with_offset(_awb_internal_control* awb, int zone, int* rg_lo,
                                           int* rg_hi, int* bg_lo, int* bg_hi);

#endif  // CAMERA_STATS_AWB_ALGORITHM_AWB_BAYER_OUTLIER_H_
