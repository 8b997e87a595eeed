// Debug-data blob of the white-balance core (the EXIF maker-note record).
#ifndef CAMERA_STATS_AWB_AWB_DEBUG_H_
#define CAMERA_STATS_AWB_AWB_DEBUG_H_

#include "camera/stats/awb/awb_internal_control.h"

void reset_awb_debug_data(_awb_internal_control* awb);
void update_awb_debug_data_after_frame(_awb_internal_control* awb);
int update_awb_debug_output_information(_awb_internal_control* awb, int with_valid_flag);
void update_awb_debug_temporal_filter_gains(_awb_internal_control* awb);
void update_awb_debug_gain_adjust(_awb_internal_control* awb, int unity);
void update_awb_debug_flash_information(_awb_internal_control* awb);

#endif  // CAMERA_STATS_AWB_AWB_DEBUG_H_
