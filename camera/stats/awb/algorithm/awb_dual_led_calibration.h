// Dual-LED calibration: measurement of the flash LEDs' colour in the calibration mode.
#ifndef CAMERA_STATS_AWB_ALGORITHM_AWB_DUAL_LED_CALIBRATION_H_
#define CAMERA_STATS_AWB_ALGORITHM_AWB_DUAL_LED_CALIBRATION_H_

#include "camera/stats/awb/awb_internal_control.h"

// Takes the frame's simple grey world into the calibration step in progress.
void awb_dual_led_calibration_collect_data(_awb_internal_control* awb);

#endif  // CAMERA_STATS_AWB_ALGORITHM_AWB_DUAL_LED_CALIBRATION_H_
