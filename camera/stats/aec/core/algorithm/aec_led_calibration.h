// LED calibration: the factory procedure that measures the colour (R/G, B/G) of the flash on a grey
// target for the tuning's calibration points, and the start-up step that writes stored measurements
// into the LED mix table of the flash tuning copy.
#ifndef CAMERA_STATS_AEC_CORE_ALGORITHM_AEC_LED_CALIBRATION_H_
#define CAMERA_STATS_AEC_CORE_ALGORITHM_AEC_LED_CALIBRATION_H_

#include <cstdint>

#include "camera/stats/aec/core/aec_core_types.h"

// The flash tuning carries the LED mix table and the calibration points.
using aec_led_match_table_adapter = aec_flash_tuning_adapter;

constexpr uint32_t kAecLedCalMaxPoints = 12;

// AEC_SET_LED_CAL 1 and 0.
void aec_led_cal_init(_aec_internal_control* aec);
void aec_led_cal_deinit(_aec_internal_control* aec);
// AEC_SET_SENSOR_FLASH_MODE (2 fired, 0 off).
void aec_led_cal_set_flash_mode(_aec_internal_control* aec, uint32_t flash_mode);
// Each preview frame in calibration mode: measure, then force the point's exposure and LED currents.
void aec_led_cal_collect_data(_aec_internal_control* aec);
void aec_led_cal_apply_setting(_aec_internal_control* aec);
// One frame's measurement over the central window of the Bayer grid.
void aec_led_cal_process_raw_stats(const q3a_core_bg_stats_type* bg, aec_led_cal* cal, aec_led_cal_point* out);
// Clears the first `samples` samples and the current point's ratios (and the frame count with `reset`).
void aec_led_cal_init_measurements(aec_led_cal* cal, int samples, int reset);
// May set point `index`'s status to 3 (ratios outside the tuned ranges).
void aec_led_cal_validate_data(int16_t index, const aec_led_match_table_adapter* table, aec_led_cal_point* points);
void aec_led_cal_pack_output(const _aec_internal_control* aec, _aec_led_cal_output_t* output);
// 1 filled, 0 not in calibration mode.
int aec_led_cal_get_config(const _aec_internal_control* aec, _aec_led_cal_t* config);
// Rewrites the mix table's ratios from stored results (ignored when their count is not the tuning's).
void aec_led_cal_apply_calibration(_aec_internal_control* aec, const _aec_led_cal_output_t* record);
// 0 valid, -1 invalid sizes or point indices.
int aec_led_cal_check_calib_indexes(const aec_led_match_table_adapter* table);
void aec_led_cal_backup_ratios(const LED_mix_adapter (*mix)[kAecLedEntries],
                               aec_led_cal_point (*out)[kAecLedEntries]);
float aec_led_cal_util_linear_interpolate(float x, float x0, float x1, float y0, float y1);

// Frees the sample buffers of a core being destroyed.
void aec_led_cal_release(_aec_internal_control* aec);

namespace aec_led_cal_testing {
// Restarts the dump-file counter at 0 (the process-wide state of this unit).
void Reset();
}  // namespace aec_led_cal_testing

#endif  // CAMERA_STATS_AEC_CORE_ALGORITHM_AEC_LED_CALIBRATION_H_
