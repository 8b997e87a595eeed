// Statistics screening of a frame: every sampled region of the grid statistics becomes a sample
// (channel averages, dark and saturated regions rejected, grid cell, nearest illuminant, outlier test,
// weights) and the kept samples are accumulated into the clusters, the per-illuminant records, the
// simple grey world and the weighted average, with fall-backs for a frame without weighted samples.
#ifndef CAMERA_STATS_AWB_ALGORITHM_AWB_BAYER_STAT_SCREENING_H_
#define CAMERA_STATS_AWB_ALGORITHM_AWB_BAYER_STAT_SCREENING_H_

#include "camera/stats/awb/awb_internal_control.h"

// Per-frame reset of the screening results and the exposure-dependent adjustments; returns 1.
int awb_bayer_stat_screening_init(_awb_internal_control* awb);
// Screens the frame's grid statistics (awb->current_stats); `stats` is handed to the face
// screening. Returns 0.
int awb_bayer_stat_screening(_awb_internal_control* awb, const q3a_core_bg_stats_type* stats);

#endif  // CAMERA_STATS_AWB_ALGORITHM_AWB_BAYER_STAT_SCREENING_H_
