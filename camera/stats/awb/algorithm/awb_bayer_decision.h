// The frame's grey decision (a dominant illuminant cluster or the weighted sample average) and its
// white decision (the white samples of one cluster, the history's white point, or none).
#ifndef CAMERA_STATS_AWB_ALGORITHM_AWB_BAYER_DECISION_H_
#define CAMERA_STATS_AWB_ALGORITHM_AWB_BAYER_DECISION_H_

#include "camera/stats/awb/awb_internal_control.h"

// Grey decision; returns 0.
int awb_bayer_stat_initial_decision(_awb_internal_control* awb);
// White decision; returns 1.
int awb_bayer_white_decision(_awb_internal_control* awb);
// The white decision becomes the history's dominant white point (history_white).
void awb_bayer_white_from_history(awb_bayer_struct_t& bayer);

#endif  // CAMERA_STATS_AWB_ALGORITHM_AWB_BAYER_DECISION_H_
