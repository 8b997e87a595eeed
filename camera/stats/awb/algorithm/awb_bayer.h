// Set-up of the decision state: reset, grid and reference configuration, sub-zone flags.
#ifndef CAMERA_STATS_AWB_ALGORITHM_AWB_BAYER_H_
#define CAMERA_STATS_AWB_ALGORITHM_AWB_BAYER_H_

#include "camera/stats/awb/awb_internal_control.h"

// Resets the decision state and initialises face-assisted and spectral-sensor white balance;
// returns 0.
int awb_bayer_init(_awb_internal_control* awb);
// Derives the grid, reference indices, distance tables, reference lines, green zone and thresholds
// from the loaded tuning; returns 0.
int awb_bayer_config(_awb_internal_control* awb);
// Green zone from the reference indices, the working fluorescent outlier distance and the green
// offsets (integer arithmetic).
void awb_bayer_green_zone_geometry(awb_bayer_struct_t* bayer);
// For each argument equal to 1 clears the four sub-zone flags of that line (day line 1, day line 2,
// day line 3, day-flo line, F-A line, A-H line).
void awb_bayer_sub_zone_init(awb_bayer_struct_t* bayer, int day1, int day2, int day3, int day_flo,
                             int f_a, int a_h);
void awb_bayer_sub_zone_init_all(awb_bayer_struct_t* bayer);

// Rasterises the line from (x0, y0) to (x1, y1) in grid units into at most `capacity` points;
// returns the line's count.
int awb_bayer_rasterize_line(float x0, float y0, float x1, float y1, awb_grid_point_type* points,
                             int capacity);

#endif  // CAMERA_STATS_AWB_ALGORITHM_AWB_BAYER_H_
