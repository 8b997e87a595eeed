// Triangle and extended gain adjustment of the white-balance decision.
#ifndef CAMERA_STATS_AWB_ALGORITHM_AWB_BAYER_TRIANGLE_ADJUST_GAIN_H_
#define CAMERA_STATS_AWB_ALGORITHM_AWB_BAYER_TRIANGLE_ADJUST_GAIN_H_

#include "camera/stats/awb/awb_internal_control.h"

void awb_process_compute_triangle_adjust_gain(_awb_internal_control* awb, float* r_factor,
                                              float* b_factor);
void awb_calculate_ext_adjust_gain(_awb_internal_control* awb, float* r_factor, float* b_factor,
                                   unsigned int cct);

#endif  // CAMERA_STATS_AWB_ALGORITHM_AWB_BAYER_TRIANGLE_ADJUST_GAIN_H_
