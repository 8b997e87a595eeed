// Exposure-dependent adjustments of the statistics screening: outlier distances by exposure and lux,
// the low-light widening of distances, green-zone shifts, distance weights and gain-adjustment
// factors, and the frame's green threshold.
#ifndef CAMERA_STATS_AWB_ALGORITHM_AWB_BAYER_EXPOSURE_ADJUST_H_
#define CAMERA_STATS_AWB_ALGORITHM_AWB_BAYER_EXPOSURE_ADJUST_H_

#include <cstdint>

#include "camera/stats/awb/awb_internal_control.h"

// Thresholds of the outlier adjustment as the tuning holds them, just before its three records.
struct awb_outlier_adjust_thresholds {
  int64_t exp_lo;
  int64_t exp_hi;
  int64_t unused;
  int64_t lux_lo;
  int64_t lux_hi;
};
awb_outlier_adjust_thresholds awb_outlier_adjust_thresholds_of(const awb_algo_tuning_adapter& tuning);

// Chooses the outlier distances for the current exposure index and lux index.
void awb_bayer_outlier_adjust(_awb_internal_control* awb);
// Low-light widening of the outlier distances, green-zone shifts, distance weights and gain
// adjustment factors for the current exposure index.
void awb_bayer_lowlight_adjust(_awb_internal_control* awb);
// The frame's green threshold.
int awb_bayer_green_threshold(_awb_internal_control* awb);

#endif  // CAMERA_STATS_AWB_ALGORITHM_AWB_BAYER_EXPOSURE_ADJUST_H_
