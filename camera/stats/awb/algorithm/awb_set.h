// Set side of the white-balance core: core set requests 0 to 12, the tuning load with its derived
// values, the history size and the scale-count thresholds.
#ifndef CAMERA_STATS_AWB_ALGORITHM_AWB_SET_H_
#define CAMERA_STATS_AWB_ALGORITHM_AWB_SET_H_

#include <cstdint>

#include "camera/stats/awb/awb_internal_control.h"

// A stored white-balance state kept by the caller between camera starts (80 bytes).
struct awb_stored_state_type {
  uint32_t in_use;
  uint32_t word4;
  uint32_t invalid;  // 1: contents not usable
  float gains[3];
  uint32_t color_temp;
  uint32_t word28;
  int32_t values[9];  // the matrix c0..c8
  float offsets[3];
};
static_assert(sizeof(awb_stored_state_type) == 80, "stored state");

// Core set request 0: the tuning load.
struct awb_tuning_params_type {
  uint32_t reinit;
  const awb_algo_tuning_adapter* adapter;      // required
  const void* unused;
  const float* reference_gains;                // r, g, b; may be null
  const uint8_t* tuning_override;              // required; seven 32-bit values after its first 64 bytes
  const awb_dual_led_calibaration* dual_led_calibration;  // may be null
  awb_stored_state_type* stored_state;  // may be null; written back each frame without flash
  // The pre-flash handling's calibration ratios (unit over golden; line, then LED); may be null
  // (no calibration: (1, 1)).
  const awb_rg_bg_point* calibration_ratios;
};

// One LED combination of the exposure record (24 bytes).
struct awb_led_combination_core_type {
  uint16_t led1_current;
  uint16_t led2_current;
  uint32_t value[5];
};
static_assert(sizeof(awb_led_combination_core_type) == 24, "LED combination");

// Core set request 7: the exposure information.
struct awb_set_aec_parms_core {
  uint32_t aec_param_valid;       // A
  uint32_t snapshot_flash;        // B
  uint32_t led_estimation_state;  // S
  uint32_t flash_flags;           // bit 0: main flash
  uint32_t c;
  awb_led_combination_core_type led[3];
  uint32_t unused;
  uint8_t f;
  uint8_t pad[3];
  int32_t tables[4][10];
  uint32_t g;
  uint32_t h;
  uint32_t i;
};
static_assert(sizeof(awb_set_aec_parms_core) == 272, "exposure record");

enum awb_set_param_type : uint32_t {
  AWB_SET_PARAM_INIT_CHROMATIX = 0,
  AWB_SET_PARAM_BYPASS_TEMPORAL_FILTER = 1,
  AWB_SET_PARAM_METADATA_ENABLE = 2,
  AWB_SET_PARAM_METADATA_LEVEL = 3,
  AWB_SET_PARAM_DUAL_LED_FORCE_IDX = 4,
  AWB_SET_PARAM_OP_MODE = 5,
  AWB_SET_PARAM_DUAL_LED_CALIB_MODE = 6,
  AWB_SET_PARAM_AEC_PARAM = 7,
  AWB_SET_PARAM_FAST_START = 8,
  AWB_SET_PARAM_SNAPSHOT_HDR = 9,
  AWB_SET_PARAM_CONV_SPEED = 10,
  AWB_SET_PARAM_ROLE_SWITCH = 11,
  AWB_SET_PARAM_ALS = 12,
};

// Core set request: the code, then from byte 8 the code's payload.
struct awb_set_param_info_type {
  uint32_t type;
  uint32_t unused4;
  union {
    awb_tuning_params_type init_param;
    int32_t value;
    uint8_t byte;
    float conv_speed;
    awb_set_aec_parms_core aec_parms;
    _awb_role_switch_params_t role_switch;
    awb_als_info als;
  } u;
};
static_assert(offsetof(awb_set_param_info_type, u) == 8, "payload from byte 8");

int awb_core_set_param(_awb_internal_control* awb, const awb_set_param_info_type* info);
int awb_set_init_chromatix(_awb_internal_control* awb, const awb_tuning_params_type* params);
int awb_set_bypass_temporal_filter(_awb_internal_control* awb, int bypass);
int awb_set_metadata_enable(_awb_internal_control* awb, int enable);
int awb_set_metadata_level(_awb_internal_control* awb, uint32_t level);
int awb_set_aec_parameters(_awb_internal_control* awb, const awb_set_aec_parms_core* params);
int awb_set_role_switch(_awb_internal_control* awb, const _awb_role_switch_params_t* record);
void awb_set_als(_awb_internal_control* awb, const awb_als_info* record);

// Loads the tuning and, on the first load or a re-initialisation, resets the algorithm state.
void awb_settings_init(_awb_internal_control* awb, const awb_tuning_params_type* params);
// Copies the adapter into the tuning copy with its derived values. Counts and sizes that index a
// fixed table are clamped to the table's room, with one error line naming the field.
void awb_set_parse_chromatix(_awb_internal_control* awb, const awb_algo_tuning_adapter* adapter);
// (Re)allocates the history buffer when the tuned size changes.
void awb_set_history_size(_awb_internal_control* awb, const awb_algo_tuning_adapter* adapter);
// Divides the sample-count thresholds of the tuning copy by the scale count.
void awb_set_scale_count_based_parameters(_awb_internal_control* awb);
void awb_set_scale_count_param_outdoor_heuristic(_awb_internal_control* awb);
void awb_set_scale_count_param_extreme_cct_heuristic(_awb_internal_control* awb);
void awb_set_scale_count_param_single_color(_awb_internal_control* awb);
void awb_set_scale_count_param_misleading_color(_awb_internal_control* awb);
void awb_set_scale_count_param_preflash(_awb_internal_control* awb);

#endif  // CAMERA_STATS_AWB_ALGORITHM_AWB_SET_H_
