// The exposure core's get side: conversions between line counts, exposure times and frame rates
// that the set side and the frame loop share.
#ifndef CAMERA_STATS_AEC_CORE_ALGORITHM_AEC_GET_H_
#define CAMERA_STATS_AEC_CORE_ALGORITHM_AEC_GET_H_

#include <cstdint>

#include "camera/stats/aec/core/aec_core_types.h"

// Seconds of a line count (the tuning tool's forced exposure time when set); 0 without a pixel clock.
float aec_get_exposure_time(const _aec_internal_control* aec, uint32_t line_count);
// Line count of an exposure time, rounded; 0 without a sensor set-up.
int32_t aec_get_exp_time_to_line_cnt(const _aec_internal_control* aec, float seconds);
// Preview frames per second at the current line count.
float aec_get_preview_fps(const _aec_internal_control* aec);
// The three dual-LED settings of the LED estimation (pre-flash, main flash, full power).
void aec_get_dual_led_info(const _aec_internal_control* aec, aec_core_dual_led_settings_t* dual_led);

#endif  // CAMERA_STATS_AEC_CORE_ALGORITHM_AEC_GET_H_
