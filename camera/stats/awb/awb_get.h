// Get requests of the white-balance core.
#ifndef CAMERA_STATS_AWB_AWB_GET_H_
#define CAMERA_STATS_AWB_AWB_GET_H_

#include "camera/stats/awb/awb_internal_control.h"

// Dispatches a get request; 0 on success, 3 for a code it does not handle.
int awb_core_get_param(_awb_internal_control* awb, const awb_get_param_info_type* info,
                       awb_get_param_output_type* out);

#endif  // CAMERA_STATS_AWB_AWB_GET_H_
