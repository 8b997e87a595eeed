// Stages of the core whose own work lands with later changes. Each keeps the neutral form that
// stage takes for an empty input until its body replaces the one here; none of them computes a
// result that a caller could take for the real one.
#include <cstring>

#include "camera/stats/awb/algorithm/awb_dual_led_calibration.h"
#include "camera/stats/awb/awb_chi_shell.h"
#include "camera/stats/awb/awb_debug.h"
#include "camera/stats/awb/awb_interface.h"
#include "camera/stats/awb/awb_log.h"
#include "camera/stats/awb/awb_process.h"


// Debug data: disabled, nothing is written into the blob.
void reset_awb_debug_data(_awb_internal_control*) {}
void update_awb_debug_data_after_frame(_awb_internal_control*) {}
int update_awb_debug_output_information(_awb_internal_control*, int) { return 0; }
void update_awb_debug_temporal_filter_gains(_awb_internal_control*) {}
void update_awb_debug_gain_adjust(_awb_internal_control*, int) {}
void update_awb_debug_flash_information(_awb_internal_control*) {}

