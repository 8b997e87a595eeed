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

// Answers a get query: 0 answered, 1 refused, 3 for a null argument.
int32_t aec_get_param(_aec_internal_control* aec, const aec_get_param_query_t* query, aec_get_param_output_t* output);
// The no-DRC record of an exposure: every DRC gain -1.0, long = short = (gain, line count), ratios 1.0.
void aec_get_disable_drc_params(aec_adrc_hdr_params_t* adrc_hdr, aec_adrc_gain_params_t* adrc_gain, float gain,
                                uint32_t line_count);
// The ADRC split of the table exposure at exp_index + value as a long (pre-DRC) and short exposure.
void aec_get_calculate_adrc_exposure(_aec_internal_control* aec, int exp_index, float value,
                                     aec_adrc_hdr_params_t* adrc_hdr);
// Entries 0 .. bracket.count - 1 (at most 5) from entry 0 and the bracketing ratios.
void aec_get_calculate_exp_bracketing(_aec_internal_control* aec, _aec_exp_parms* exp_parms);
// A batch frame's exposure at its EV compensation.
void aec_get_calculate_unified_exp(_aec_internal_control* aec, _aec_frame_batch_core* batch, float gain,
                                   uint32_t line_count, aec_frame_batch_entry_t* frame);
// The LED-on and LED-off exposures of a flash capture batch and each frame's exposure.
void aec_get_unified_flash_exp_bracketing(_aec_internal_control* aec, _aec_frame_batch_core* batch);

#endif  // CAMERA_STATS_AEC_CORE_ALGORITHM_AEC_GET_H_
