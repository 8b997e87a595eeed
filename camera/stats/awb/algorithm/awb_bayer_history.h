// Decision history of the white-balance algorithm.
#ifndef CAMERA_STATS_AWB_ALGORITHM_AWB_BAYER_HISTORY_H_
#define CAMERA_STATS_AWB_ALGORITHM_AWB_BAYER_HISTORY_H_

#include "camera/stats/awb/awb_internal_control.h"

// Appends the frame's decision to the history ring.
void awb_bayer_history_update(_awb_internal_control* awb);

#endif  // CAMERA_STATS_AWB_ALGORITHM_AWB_BAYER_HISTORY_H_
