// The exposure core's exposure-index model (the working table, frame-rate range, compensation,
// manual ISO, sensitivity arithmetic) and its initialisation from the tuning and the sensor.
#ifndef CAMERA_STATS_AEC_CORE_ALGORITHM_AEC_SET_TUNING_H_
#define CAMERA_STATS_AEC_CORE_ALGORITHM_AEC_SET_TUNING_H_

#include <cstdint>

#include "camera/stats/aec/core/aec_core_types.h"

// log10(1.03) in single precision: one exposure-index step.
constexpr float kAecLog10Step = 0.012837225f;

// ---- Exposure index, sensitivity and compensation ----
float aec_calculate_sensitivity(const _aec_internal_control* aec, float gain, uint32_t line_count, uint32_t binning);
// The control is const and the index comes by value, so the moved index is returned and the caller
// has to store it. At 3 % a step, doubling the sensitivity spans about 23.4 indices (0.30103 /
// 0.012837).
int32_t aec_update_exp_idx(const _aec_internal_control* aec, float current_sensitivity, float target_sensitivity,
                           int32_t exp_index);
int32_t aec_adjust_exp_based_on_sensitivity(const _aec_internal_control* aec, int32_t exp_index,
                                            float target_sensitivity, const char* tag);
int32_t aec_adjust_exp_idx(_aec_internal_control* aec, int32_t delta);
// The capacity of the destination is not a parameter, so make sure the array passed holds count
// entries.
int32_t aec_set_init_exp_tbl(aec_exposure_entry_t* destination, const aec_exposure_entry_t* source, uint32_t count);
int32_t aec_set_extend_exp_tbl(aec_exposure_entry_t* table, int32_t start, int32_t count);
int32_t aec_set_fps_mode(_aec_internal_control* aec, uint32_t fixed);
// Rates are frames per second times 256, so 30 fps is 7680. The maximum comes first, and swapped
// arguments would still compile.
uint32_t aec_set_fps_range(_aec_internal_control* aec, uint32_t max_fps_q8, uint32_t min_fps_q8);
// Compensation reaches the exposure in aec_process_adjust_exposure_for_compensation: an ev_adjust
// of 1 moves exp_index from 1 to 2, copies it to exp_index_saved and refreshes the line count and
// the snapshot exposure.
uint32_t aec_set_exposure_compensation(_aec_internal_control* aec, int32_t steps, uint32_t force);
int32_t aec_set_iso_value(_aec_internal_control* aec, uint32_t iso);
void aec_determine_fast_aec_total_exposure_entries(_aec_internal_control* aec);
uint32_t aec_set_init_exposure_index(_aec_internal_control* aec, int32_t index);
int32_t aec_set_hjr_af(_aec_internal_control* aec, uint32_t on);

// ---- Initialisation from tuning and sensor ----
void aec_set_init_data(_aec_internal_control* aec);
uint32_t aec_set_copy_chromatix_sensor(_aec_internal_control* aec, const _aec_set_parameter_init* init);
uint32_t aec_set_init_chromatix_sensor(_aec_internal_control* aec, const _aec_set_parameter_init* init);
void aec_set_parse_chromatix(_aec_internal_control* aec, const _aec_warm_start_t* warm_start);
void aec_set_parse_generic_tuning(_aec_internal_control* aec, const aec_generic_tuning_adapter* generic,
                                  const _aec_warm_start_t* warm_start);
void aec_set_initial_exposure_param(_aec_internal_control* aec, const aec_generic_tuning_adapter* generic,
                                    const _aec_warm_start_t* warm_start);
void aec_set_initial_exp_index(_aec_internal_control* aec, const aec_generic_tuning_adapter* generic,
                               const _aec_warm_start_t* warm_start);
int32_t aec_set_role_switch(_aec_internal_control* aec, const _aec_role_switch_params_t* params);

// Group parsers: tuning adapter group -> core group.
void aec_set_parse_touch_tuning(aec_algo_touch_ctrl_t* touch, const aec_touch_adapter* adapter);
void aec_set_parse_face_tuning(aec_algo_fd_ctrl_t* face, const aec_face_priority_adapter* adapter);
void aec_set_parse_led_fd_tuning(aec_algo_led_fd_ctrl_t* led_fd, const aec_led_fd_adapter* adapter);
void aec_set_parse_hdr_tuning(aec_algo_hdr_ctrl_t* hdr_ctrl, const aec_hdr_tuning_adapter* adapter);
void aec_set_parse_histogram_tuning(aec_algo_hist_target_t* hist, const aec_hist_metering_adapter* adapter);
void aec_set_parse_slow_conv_tuning(aec_algo_slow_smooth_conv_t* slow, const aec_slow_conv_adapter* adapter);
// The frame skip in fast_conv.tuning.last also gates sensor HDR: at 4, frames 2 and 6 leave the
// coarse ratio alone, while frames 3 and 4 update it.
void aec_set_parse_fast_conv_tuning(aec_algo_fast_smooth_conv_t* fast, const aec_fast_conv_adapter* adapter);
// LED convergence takes its thresholds from flash.tuning.led_conv. At speed 1, luma 120 against
// target 50 asks for -29 steps, of which a reflect delay of 2 lets through -15.
void aec_set_parse_flash_tuning(aec_algo_flash_t* flash, const aec_flash_tuning_adapter* adapter);
// IR convergence reads its tuning through the pointer ir_ctrl.tuning on each run, so the adapter
// must outlive its use there. Clearing enable zeroes the level and intensity on the next run.
void aec_set_parse_irmode_tuning(aec_algo_ir_t* ir, const aec_ir_mode_adapter* adapter);
// Keeps pointers to the adapter's lut and lux_table, so the adapter must stay alive and in place.
// A lut_count of 0 becomes 1, and lux_count is cut to kAecShdrTableEntries. The applied and
// previous ratios restart from the first LUT entry, so a reload drops any converged ratio.
void aec_set_parse_shdr_tuning(aec_algo_svhdr_ctrl_t* svhdr, const aec_shdr_mode_adapter* adapter);
void aec_set_parse_dynamic_frame_skip_tuning(aec_dynamic_frame_skip_tuning_t* dfs, const aec_dynamic_frame_skip* adapter);
void aec_set_parse_extreme_color_tuning(_aec_internal_control* aec, const aec_extreme_color_adapter* adapter);
// The plug-in group: flat-scene, convergence and extreme-colour scene-detection tunings, and the face
// size bounds (after the face tuning, whose ramp bounds they replace when set).
void aec_set_parse_plugin_tuning(_aec_internal_control* aec, const aec_plugin_tuning_adapter* adapter);

#endif  // CAMERA_STATS_AEC_CORE_ALGORITHM_AEC_SET_TUNING_H_
