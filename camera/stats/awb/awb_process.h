// Per-frame process of the white-balance core.
#ifndef CAMERA_STATS_AWB_AWB_PROCESS_H_
#define CAMERA_STATS_AWB_AWB_PROCESS_H_

#include "camera/stats/awb/awb_internal_control.h"

// One frame; returns 0 in every case. Called only by awb_process, which checks the pointers.
int awb_core_process(_awb_internal_control* awb, const awb_input_params_type* input,
                     awb_output_params_type* output);

#endif  // CAMERA_STATS_AWB_AWB_PROCESS_H_
