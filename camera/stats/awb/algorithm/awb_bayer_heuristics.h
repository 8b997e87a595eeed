// Scene heuristics of the white-balance decision and the history's dominant white point.
#ifndef CAMERA_STATS_AWB_ALGORITHM_AWB_BAYER_HEURISTICS_H_
#define CAMERA_STATS_AWB_ALGORITHM_AWB_BAYER_HEURISTICS_H_

#include "camera/stats/awb/awb_internal_control.h"

// Runs the scene heuristics after the grey and white decisions and fills frame_result.
void awb_bayer_awb_heuristics(_awb_internal_control* awb);
// Looks for the history's dominant white point.
void awb_bayer_find_dominant_white_in_history(_awb_internal_control* awb);
// Temporal filter of the white decision against the history's white point; returns 1.
int awb_bayer_white_temp_filter_new2(_awb_internal_control* awb);

#endif  // CAMERA_STATS_AWB_ALGORITHM_AWB_BAYER_HEURISTICS_H_
