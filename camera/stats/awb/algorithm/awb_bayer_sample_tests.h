// Per-sample tests of the statistics screening: day-zone outlier distances, the exposure zone of the
// frame, the extreme-blue and green counts, the outlier screening with its misleading-colour zones,
// and the distance weight of a kept sample.
#ifndef CAMERA_STATS_AWB_ALGORITHM_AWB_BAYER_SAMPLE_TESTS_H_
#define CAMERA_STATS_AWB_ALGORITHM_AWB_BAYER_SAMPLE_TESTS_H_

#include "camera/stats/awb/awb_internal_control.h"

// Sets the two squared day-zone distances for the current exposure from the squared day distance d2.
int awb_bayer_outlier_distance_day_zone(_awb_internal_control* awb, int d2);
// Sets exp_zone and its row data from the illuminant weight table's exposure indices.
void awb_check_exp_index(awb_bayer_struct_t* bayer);
// Counts a sample into the extreme-blue group or the rest. Returns 0 (-1 for a region outside the
// maps, which counts nothing).
int awb_bayer_extreme_blue_stat_cnt(_awb_internal_control* awb, float rg, float bg, int region);
// Counts a cell in the green zone and hands it to the zone checks. Returns 0 (-1 for an index outside
// the maps or the grid, which counts nothing).
int awb_bayer_green_stat_cnt(_awb_internal_control* awb, int region, int rg_idx, int bg_idx,
                             int fluorescent_distance);
// 1 when the sample is an outlier, 0 when it is kept. Squared group distances; custom fluorescent
// comes before custom day.
int awb_bayer_stat_outlier_screening(_awb_internal_control* awb, int region, int dist, int decision,
                                     int rg_idx, int bg_idx, int d2, int f2, int a2, int h2, int cf2,
                                     int cd2);
// 1 when the cell lies strictly inside a misleading-colour zone (the first such zone's bit is set in
// region_mlc_mask for a region inside the maps).
int awb_misleading_calculate(_awb_internal_control* awb, int region, int rg_idx, int bg_idx);
// Outlier distance (grid cells) of the decision's group; -1 with an error line for any other decision.
int awb_bayer_distance_value(awb_bayer_struct_t* bayer, int decision);
// Weight (1 or more) of a sample at squared distance dist from its reference point.
int awb_bayer_distance_weight(_awb_internal_control* awb, int dist, int decision);

#endif  // CAMERA_STATS_AWB_ALGORITHM_AWB_BAYER_SAMPLE_TESTS_H_
