// Dual-LED calibration: measurement of the flash LEDs' colour in the calibration mode.
#ifndef CAMERA_STATS_AWB_ALGORITHM_AWB_DUAL_LED_CALIBRATION_H_
#define CAMERA_STATS_AWB_ALGORITHM_AWB_DUAL_LED_CALIBRATION_H_

#include "camera/stats/awb/awb_internal_control.h"

// The band a step's average must lie in, as factors of the step's golden LED colour; set when the
// calibration mode is switched on.
// Open: a fixed band; a tuning place would replace it.
constexpr float kAwbDualLedCalibBandLow = 0.8f;
constexpr float kAwbDualLedCalibBandHigh = 1.2f;

// Takes the frame's simple grey world into the calibration step in progress.
void awb_dual_led_calibration_collect_data(_awb_internal_control* awb);

// 1 when the current step's average lies strictly inside the band around its golden value (entry 0,
// (n - 1) / 2 or n - 1 of the dual-LED settings table for steps 0, 1, 2), else 0.
int awb_dual_led_calibration_data_validate(_awb_internal_control* awb);

#endif  // CAMERA_STATS_AWB_ALGORITHM_AWB_DUAL_LED_CALIBRATION_H_
