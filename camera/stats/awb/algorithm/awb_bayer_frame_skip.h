// Frame skip of the decision: the dynamic skip chosen from the last gain change, and the
// correlation skip that compares the frame's green statistics with a reference frame.
// is_frame_to_skip and awb_bayer_configure_frame_skip are declared with the driver
// (awb_bayer_algo.h).
#ifndef CAMERA_STATS_AWB_ALGORITHM_AWB_BAYER_FRAME_SKIP_H_
#define CAMERA_STATS_AWB_ALGORITHM_AWB_BAYER_FRAME_SKIP_H_

#include "camera/stats/awb/awb_internal_control.h"

constexpr int kAwbCfsSamples = 256;
constexpr int kAwbDfsRing = 10;

// Restarts both skips: nothing left to skip, no correlated or stable frames counted.
void awb_bayer_reset_frame_skip(_awb_internal_control* awb);
// Samples the green averages of 256 regions and correlates them with the reference (cfs_corr).
void awb_bayer_compute_correlation(_awb_internal_control* awb);
// 1 when the last correlation exceeds the tuned threshold.
int awb_bayer_is_stats_correlated(_awb_internal_control* awb);
// 1 once the white-world decisions of the history have agreed for more than the history's size
// of frames in a row.
int awb_bayer_is_history_stable(_awb_internal_control* awb);
// The frame just correlated becomes the reference.
void awb_bayer_correlation_update_ref_data(_awb_internal_control* awb);

#endif  // CAMERA_STATS_AWB_ALGORITHM_AWB_BAYER_FRAME_SKIP_H_
