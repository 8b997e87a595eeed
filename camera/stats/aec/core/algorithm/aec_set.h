// The exposure core's set side: set requests (`aec_set_param`), the per-frame input-entry walk, the
// frame-skip cancel checks, the small setters these two doors call, and the code-to-name converters.
#ifndef CAMERA_STATS_AEC_CORE_ALGORITHM_AEC_SET_H_
#define CAMERA_STATS_AEC_CORE_ALGORITHM_AEC_SET_H_

#include <cstdint>

#include "camera/stats/aec/core/aec_core_types.h"

// 0 applied, 1 refused.
int32_t aec_set_param(_aec_internal_control* aec, const aec_core_set_param_type* param);
// 1 when every entry was accepted, else the first other status a handler returned.
int32_t aec_process_parse_input_info(_aec_internal_control* aec, const aec_core_input_info_type* info);

const char* aec_set_convert_set_param_string(int32_t code);
const char* aec_set_convert_set_input_param_string(int32_t code);
const char* aec_get_convert_get_param_string(int32_t code);

void aec_set_reset_dynamic_frame_skip(_aec_internal_control* aec);
void aec_set_reset_dynamic_frame_skip_for_set_param(_aec_internal_control* aec, const aec_core_set_param_type* param);
void aec_set_reset_dynamic_frame_skip_for_input_info(_aec_internal_control* aec, const aec_core_input_info_type* info);

int32_t aec_set_roi(_aec_internal_control* aec, const q3a_core_roi_configuration_type* roi);
int32_t aec_set_exp_metering_mode(_aec_internal_control* aec, int32_t mode);
int32_t aec_set_antibanding(_aec_internal_control* aec, uint32_t mode, uint32_t sub_mode);
int32_t aec_set_hjr(_aec_internal_control* aec);
int32_t aec_set_flash_prepare_snapshot(_aec_internal_control* aec, uint32_t force);
int32_t aec_set_led_reset(_aec_internal_control* aec);
void set_aec_debug_data_enable(_aec_internal_control* aec, int32_t enable);
int32_t aec_set_metadata_level(_aec_internal_control* aec, uint32_t level);
int32_t aec_set_ir_mode_type(_aec_internal_control* aec, int32_t mode);
int32_t aec_set_brightness_level(_aec_internal_control* aec, uint32_t level);
void aec_set_brightness(_aec_internal_control* aec);
int32_t aec_set_iso_mode(_aec_internal_control* aec, uint32_t mode);
int32_t aec_set_calculate_exp_bracketing(_aec_internal_control* aec, const aec_bracket_t* bracket);

// The built-in 16 x 16 metering tables (row by row from the top).
const float* aec_set_builtin_spot_table();
const float* aec_set_builtin_center_table();

#endif  // CAMERA_STATS_AEC_CORE_ALGORITHM_AEC_SET_H_
