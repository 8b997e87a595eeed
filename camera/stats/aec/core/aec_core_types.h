// Records between the exposure plug-in and its core: the sensor information and init block, the
// set request, the per-frame input (entry list and statistics copy), the lux-trigger table and the
// core's state `_aec_internal_control`.
//
// The state is one zero-filled block per camera, laid out group by group. Where a group's size is
// relied on (a group zeroed or copied whole), it is checked below; bytes of a group whose fields
// belong to a step not yet built are kept as `reserved` so the group keeps its size.
#ifndef CAMERA_STATS_AEC_CORE_AEC_CORE_TYPES_H_
#define CAMERA_STATS_AEC_CORE_AEC_CORE_TYPES_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "camera/stats/aec/common/aec_tuning_types.h"

// ---- Sensor information and init block ----

// Sensor information (30 words).
struct _aec_sensor_info {
  uint32_t current_fps;               // 0
  uint32_t fps_q8;                    // 1
  uint32_t snapshot_fps_q8;           // 2
  uint32_t video_fps_q8;              // 3
  uint32_t max_fps_q8;                // 4
  uint32_t lines_per_frame;           // 5
  uint32_t snapshot_lines_per_frame;  // 6
  uint32_t snapshot_max_line_count;   // 7
  uint32_t max_line_count;            // 8
  float max_gain;                     // 9
  uint32_t pixel_clock;               // 10
  uint32_t pixel_clock_per_line;      // 11
  uint32_t word12;                    // 12
  uint32_t sensor_width;              // 13
  uint32_t sensor_height;             // 14
  uint32_t word15;                    // 15
  uint32_t binning;                   // 16 (u16 in the low half)
  float stats_bit_ratio;              // 17
  uint32_t svhdr_line_limit;          // 18
  uint32_t svhdr_line_limit_2;        // 19 (logged only)
  uint32_t svhdr_min_line_count;      // 20
  uint32_t svhdr_limit_b;             // 21
  uint32_t word22;                    // 22
  uint32_t svhdr_limit_c;             // 23
  uint32_t svhdr_max_line_count;      // 24
  uint32_t words25_27[3];             // 25-27
  uint32_t sensor_mode_flag;          // 28
  uint32_t word29;                    // 29
};
static_assert(sizeof(_aec_sensor_info) == 120, "sensor information");

// The warm-start store, owned by the plug-in and kept across camera launches.
struct aec_warm_start_store_t {
  uint8_t enable;
  uint8_t reserved1[3];
  uint32_t first_launch;
  uint32_t exp_index;
  float sensitivity;
};

struct _aec_warm_start_t {
  void* store;
  float start_range_perc;
  uint32_t reserved12;
};

// The init block: tuning, sensor information, operation mode and preview size (words 33 and 34).
struct _aec_set_parameter_init {
  void* tuning_data;             // the plug-in's tuning block
  _aec_sensor_info sensor_info;  // words 2-31
  uint32_t op_mode;              // word 32: 2 preview, 3 snapshot, 4 video
  uint32_t preview_width;        // word 33
  uint32_t preview_height;       // word 34
  uint32_t init_aux_word;
  uint32_t led_est_when_locked;
  uint32_t reserved148;
  _aec_warm_start_t warm_start;
  void* unread;
  void* led_calibration;
};
static_assert(offsetof(_aec_set_parameter_init, sensor_info) == 8, "init block");
static_assert(offsetof(_aec_set_parameter_init, op_mode) == 128, "init block");
static_assert(offsetof(_aec_set_parameter_init, preview_width) == 33 * 4, "init block");
static_assert(offsetof(_aec_set_parameter_init, preview_height) == 34 * 4, "init block");

// ---- Set request ----

enum aec_set_parameter_type : uint32_t {
  AEC_SET_COPY_CHROMATIX_SENSOR = 0,
  AEC_SET_INIT_CHROMATIX_SENSOR,
  AEC_SET_LED_RESET,
  AEC_SET_PREPARE_FOR_SNAPSHOT,
  AEC_SET_FORCE_LED_ESTIMATION,
  AEC_SET_EZ_DISABLE,
  AEC_SET_EZ_LOCK_OUTPUT,
  AEC_SET_EZ_FORCE_EXP,
  AEC_SET_EZ_FORCE_LINECOUNT,
  AEC_SET_EZ_FORCE_GAIN,
  AEC_SET_EZ_TEST_ENABLE,
  AEC_SET_EZ_TEST_ROI,
  AEC_SET_EZ_TEST_MOTION,
  AEC_SET_EZ_FORCE_SNAP_EXP,
  AEC_SET_EZ_FORCE_SNAP_LINECOUNT,
  AEC_SET_EZ_FORCE_SNAP_GAIN,
  AEC_SET_EZ_FORCE_DUAL_LED_IDX,
  AEC_SET_EZ_TUNE_RUNNING,
  AEC_SET_LOCK,
  AEC_SET_LED_EST,
  AEC_SET_INIT_SENSOR_INFO,
  AEC_SET_ENABLE,
  AEC_SET_VIDEO_HDR,
  AEC_SET_SNAPSHOT_HDR,
  AEC_SET_CAPTURE_MODE,
  AEC_SET_DO_LED_EST_FOR_AF,
  AEC_SET_PREPARE_FOR_LED_AF,
  AEC_SET_PREP_FOR_SNAPSHOT_NOTIFY,
  AEC_SET_PREP_FOR_SNAPSHOT_LEGACY,
  AEC_SET_RESET_LED_EST,
  AEC_SET_BRACKET,
  AEC_SET_ENABLE_DEBUG_DATA,
  AEC_SET_CLAMP_SNAP_LC_FOR_MIN_FPS,
  AEC_SET_DEBUG_DATA_LEVEL,
  AEC_SET_FPS_RANGE,
  AEC_SET_ADRC_ENABLE,
  AEC_SET_INIT_EXPOSURE_INDEX,
  AEC_SET_LONGSHOT_ENABLE,
  AEC_SET_INSTANT_AEC_TYPE,
  AEC_SET_DUAL_LED_CALIB_MODE,
  AEC_SET_MAX_FLASH_CURRENT,
  AEC_SET_CONFIG_AE_SCAN_TEST,
  AEC_SET_LIGHT_SENSOR_INFO,
  AEC_SET_IR_MODE,
  AEC_SET_CONV_SPEED,
  AEC_SET_ROLE_SWITCH,
  AEC_SET_LED_CAL,
  AEC_SET_SENSOR_FLASH_MODE,
  AEC_SET_LED_FD_COMPLETED,
  AEC_SET_AF_FINE_SEARCH,
  AEC_SET_EXTERNAL_FLASH_MODE,
  AEC_SET_EV,
  AEC_SET_AF_LUMA,
  AEC_SET_CAMERA_INFO,
  AEC_SET_PEER_INFO,
  AEC_SET_CALIBRATION_DATA,
  AEC_SET_MAX,
};

enum aec_input_param_type : uint8_t {
  AEC_INPUT_PARAM_EXP_COMPENSATION = 0,
  AEC_INPUT_PARAM_UI_FRAME_DIM,
  AEC_INPUT_PARAM_BRIGHTNESS_LVL,
  AEC_INPUT_PARAM_HJR_AF,
  AEC_INPUT_PARAM_METERING_MODE,
  AEC_INPUT_PARAM_ISO_MODE,
  AEC_INPUT_PARAM_ISO_VALUE,
  AEC_INPUT_PARAM_MANUAL_EXP_TIME_MODE,
  AEC_INPUT_PARAM_MANUAL_EXP_TIME,
  AEC_INPUT_PARAM_ANTIBANDING,
  AEC_INPUT_PARAM_ROI,
  AEC_INPUT_PARAM_MTR_AREA,
  AEC_INPUT_PARAM_FD_ROI,
  AEC_INPUT_PARAM_ASD_PARM,
  AEC_INPUT_PARAM_AFD_PARM,
  AEC_INPUT_PARAM_AWB_PARM,
  AEC_INPUT_PARAM_GYRO_INFO,
  AEC_INPUT_PARAM_LED_MODE,
  AEC_INPUT_PARAM_ZSL_OP,
  AEC_INPUT_MANUAL_SKIP,
  AEC_INPUT_MOTION_TRACKING_ENABLE,
  AEC_INPUT_PARAM_MAX,
};

// The flash state of a snapshot exposure: no flash, the estimation's main-flash (LED-on) result, its
// LED-off result.
enum aec_proc_flash_state_type : uint32_t {
  AEC_PROC_FLASH_NONE = 0,
  AEC_PROC_FLASH_MAIN = 1,
  AEC_PROC_FLASH_OFF_RESULT = 2,
};

// The LED state of an estimation store: the LED-off measurement, the pre-flash measurement.
enum q3a_led_flash_state_t : uint32_t {
  Q3A_LED_OFF = 0,
  Q3A_LED_LOW = 1,
};

enum aec_get_parameter_type : uint32_t {
  AEC_GET_EXPOSURE_PARAMS = 0,
  AEC_GET_META_INFO,
  AEC_GET_REAL_GAIN_FROM_ISO,
  AEC_GET_STATS_REQUIRED,
  AEC_GET_UNIFIED_FLASH,
  AEC_GET_RGN_SKIP_PATTERN,
  AEC_GET_RELOAD_EXPOSURE_PARAMS,
  AEC_GET_LED_CAL_CONFIG,
  AEC_GET_PEER_INFO,
  AEC_GET_MAX,
};

// Role-switch record of a dual-camera peer (AEC_SET_ROLE_SWITCH).
struct _aec_role_switch_params_t {
  uint32_t master;
  uint32_t exp_index;
  float lux_idx;
  float exposure_time;
  float gain;
  uint32_t line_count;
};

// Bracketing list: up to ten EV steps, then the count (11th byte).
struct aec_bracket_t {
  int8_t steps[10];
  uint8_t count;
};
static_assert(sizeof(aec_bracket_t) == 11, "bracketing list");

// Camera information and calibration records, six 32-bit words each.
struct aec_camera_info_t {
  uint32_t words[6];
};
struct aec_calibration_data_t {
  uint32_t words[6];
};

constexpr size_t kAecSetPayloadBytes = 256;

struct aec_core_set_param_type {
  uint32_t type;
  uint32_t reserved4;
  union {
    uint8_t raw[kAecSetPayloadBytes];
    uint8_t u8;
    int8_t i8;
    uint32_t u32;
    int32_t i32;
    float f32;
    uint32_t words[kAecSetPayloadBytes / 4];
    uint64_t handle;
    const void* pointer;
    _aec_set_parameter_init init;
    aec_bracket_t bracket;
    _aec_role_switch_params_t role_switch;
  } u;
};
static_assert(offsetof(aec_core_set_param_type, u) == 8, "set request");
static_assert(sizeof(_aec_set_parameter_init) <= kAecSetPayloadBytes, "set request payload");

// ---- Per-frame input ----

// The input-entry list: a head byte with the first entry's code, then one 384-byte slot per code;
// a slot starts with the next entry's code and carries its payload 8 bytes in. Code 21 ends it.
constexpr size_t kAecInputSlotBytes = 384;
constexpr size_t kAecInputPayloadBytes = 376;
struct aec_core_input_slot {
  uint8_t next;
  uint8_t reserved1[7];
  uint8_t payload[kAecInputPayloadBytes];
};
static_assert(sizeof(aec_core_input_slot) == kAecInputSlotBytes, "input slot");
struct aec_core_input_info_type {
  uint8_t first;
  uint8_t reserved1[7];
  aec_core_input_slot slots[AEC_INPUT_PARAM_MAX];
};
static_assert(offsetof(aec_core_input_info_type, slots) == 8, "input list");
static_assert(sizeof(aec_core_input_info_type) == 8 + 21 * kAecInputSlotBytes, "input list");

// Touch ROI record of the ROI entry: ten records {centre x, centre y, width, height, weight}, the
// count byte at 200.
struct q3a_core_roi_configuration_type {
  struct {
    float x;
    float y;
    uint32_t dx;
    uint32_t dy;
    uint32_t weight;
  } roi[10];
  uint8_t num_roi;
  uint8_t reserved201[7];
  uint32_t reserved208;
};
static_assert(offsetof(q3a_core_roi_configuration_type, num_roi) == 200, "ROI record");
static_assert(sizeof(q3a_core_roi_configuration_type) == 212, "ROI record");

// The Bayer-grid statistics of a frame: header and the sixteen plane pointers (R, Gr, B, Gb; four
// each: sum, count, second sum, second count).
struct q3a_core_bg_stats_type {
  uint32_t frame_id;
  uint32_t num_regions_h;
  uint32_t num_regions_v;
  uint32_t region_width;
  uint32_t region_height;
  uint8_t bit_depth;
  uint8_t reserved21[3];
  uint32_t sat_r;
  uint32_t sat_gr;
  uint32_t sat_b;
  uint32_t sat_gb;
  uint32_t* r_sum;
  uint32_t* r_count;
  uint32_t* r_sum2;
  uint32_t* r_count2;
  uint32_t* gr_sum;
  uint32_t* gr_count;
  uint32_t* gr_sum2;
  uint32_t* gr_count2;
  uint32_t* b_sum;
  uint32_t* b_count;
  uint32_t* b_sum2;
  uint32_t* b_count2;
  uint32_t* gb_sum;
  uint32_t* gb_count;
  uint32_t* gb_sum2;
  uint32_t* gb_count2;
  uint32_t max_regions;
  uint32_t pixels_per_region;
  uint32_t host_word12;
};

// Up to four Bayer histograms.
struct q3a_core_bhist_stats_type {
  uint8_t count;
  uint8_t reserved1[7];
  const void* hist[4];
  uint32_t channel[4];
  uint32_t host_word14;
  uint32_t zero;
  uint16_t num_bins;
};

// The per-frame copy of the statistics input (448 bytes).
struct aec_stats_input_type {
  uint32_t type;  // 0 YUV, 1 Bayer grid, 4 video HDR, 5 Bayer exposure (BE, in the grid record)
  uint32_t frame_id;
  uint32_t num_regions;
  uint32_t reserved12;
  q3a_core_bg_stats_type bg;
  q3a_core_bhist_stats_type bhist;
  const uint32_t* hdr_vid_luma;  // type 4: 256 cell lumas of a 16 x 16 grid, 8-bit scale
  uint32_t invalid;              // 1: the statistics of this frame are not to be used
  uint32_t hist_type;            // Bayer histogram type (1, 3, 4)
  uint8_t reserved[448 - 16 - sizeof(q3a_core_bg_stats_type) - sizeof(q3a_core_bhist_stats_type) - 16];
};
static_assert(sizeof(aec_stats_input_type) == 448, "statistics input");

struct aec_core_input_type {
  aec_core_input_info_type info;
  aec_stats_input_type stats;
};

// The per-frame output record, owned by the caller and filled by output packing; the plug-in maps it
// into the host's records. Words that the core never writes stay 0.
struct aec_led_combination_type {
  uint16_t led1_current;
  uint16_t led2_current;
  float ref_x;
  float ref_y;
  float flux;
  float mix_weight1;
  float mix_weight2;
};
static_assert(sizeof(aec_led_combination_type) == 24, "dual-LED setting");

// Pre-flash, main flash, full power.
struct aec_core_dual_led_settings_t {
  aec_led_combination_type entries[3];
};
static_assert(sizeof(aec_core_dual_led_settings_t) == 72, "dual-LED settings");

struct _aec_led_cal_output_t {
  uint32_t status;  // 0 off, 1 calibrating, 2 success, 3 failure
  uint32_t count;
  float rg[12];
  float bg[12];
};

// The snapshot exposure record as the output carries it.
struct aec_snapshot_output_t {
  uint32_t flash_used;
  uint32_t target_luma_int;
  uint32_t snap_line_count;
  uint32_t reserved12[2];
  uint32_t hjr_flag;
  uint32_t reserved24[2];
  float snap_gain;
  float snap_sensor_gain;
  float snap_drc_ratios[4];
  float snap_drc_ratio_gain;
  float snap_drc_gain;
  float adrc_pre_gain;
  uint32_t adrc_pre_line_count;
  float adrc_gain;
  uint32_t adrc_line_count;
  float adrc_total_ratio;
  float adrc_line_ratio;
  uint32_t snap_iso;
  float snap_exposure_time;
  float snap_lux_idx;
};

struct aec_eztune_forced_t {
  uint32_t flag;
  uint32_t value;  // u32 or f32 by the forced quantity
};

// The tuning tool's record; the LED-estimation tail is byte-packed.
struct aec_eztune_output_t {
  uint32_t test_enable;
  uint32_t test_roi;
  uint32_t test_motion;
  uint32_t reserved12[2];
  aec_eztune_forced_t forced[6];  // exposure time, line count, gain, snap line count, snap gain, snap time
  uint32_t eztune_running;
  uint32_t aec_enabled;
  uint32_t cur_luma_int;
  uint32_t locked;
  uint32_t exp_index;
  int32_t lux_idx_int;
  uint32_t line_count;
  float real_gain;
  float exposure_time;
  uint32_t snap_line_count;
  float snap_sensor_gain;
  float snap_exposure_time;
  uint32_t antibanding_on;
  uint32_t inv_gamma_luma_int;
  uint32_t avg_luma_int;
  uint32_t bright_sat_regions;
  uint32_t extreme_color[3];
  uint32_t reserved_word;
  uint32_t target_luma_int;
#pragma pack(push, 1)
  struct {
    int32_t off_exp_index;
    int32_t luma_off_int;
    uint32_t on_exp_index;
    int32_t luma_on_int;
    float flash_sensitivity_off;
    float flash_sensitivity_low;
    float flash_sensitivity_high;
    float hist_flat_severity;
    float peak_severity;
    uint32_t hist_flat_bright;
    uint32_t hist_flat_dark;
    uint32_t zero;
    uint32_t asd_word4;
    uint32_t asd_word2;
    uint32_t touch_prev_luma_int;
    uint32_t pixel_clock;
    uint32_t line_length;
  } led;
#pragma pack(pop)
};

// Staggered video HDR exposure pair.
struct aec_svhdr_output_t {
  uint32_t exp_count;
  float gain[3];
  uint32_t line_count[3];
  float hdr_gtm_gamma;
  float hdr_exposure_ratio;
};

struct aec_core_output_type {
  uint32_t exp_index;
  float lux_idx;
  uint32_t region_luma_valid;
  uint32_t num_regions;
  int32_t preview_fps;
  uint32_t fps_variable;
  uint32_t metering_mode;
  float exposure_time;
  uint32_t settled;
  float target_luma;
  float cur_luma;
  float real_gain;
  float sensor_gain;
  float drc_ratios[4];
  float drc_ratio_gain;
  float drc_gain;
  float stats_gain_scale;
  uint32_t line_count;
  float hdr_short_gain;
  uint32_t hdr_short_line_count;
  float hdr_long_gain;
  uint32_t hdr_long_line_count;
  float hdr_exposure_ratio;
  float hdr_line_ratio;
  float current_sensitivity;
  uint32_t exp_tbl_val;
  uint32_t max_line_count;
  float adjust_luma;
  uint32_t avg_luma;
  float flash_sensitivity_off;
  float flash_sensitivity_low;
  float flash_sensitivity_high;
  float lines_per_10ms;
  uint32_t antibanding;
  uint32_t prep_snapshot_notify;
  uint32_t extreme_color_info[3];
  uint32_t stats_config_word_a;
  aec_snapshot_output_t snap;
  aec_eztune_output_t eztune;
  uint16_t iso;
  uint16_t reserved_iso;
  float apex[4];  // Bv, Av, Sv, Tv
  uint32_t apex_reserved;
  uint32_t reserved_after_apex[3];
  uint32_t af_luma_extremes;
  uint32_t luma_settled_cnt;
  uint32_t reserved_after_settled_cnt;
  uint32_t frame_id;
  uint32_t region_luma[256];
  uint32_t lines_per_frame;
  float preflash_lux_idx;
  float preflash_real_gain;
  float preflash_sensor_gain;
  uint32_t preflash_line_count;
  float hdr_preflash_gain_a;
  uint32_t hdr_preflash_line_count_a;
  float hdr_preflash_gain_b;
  uint32_t hdr_preflash_line_count_b;
  uint32_t sensor_hdr_enable;
  uint32_t prep_snapshot_done;
  uint32_t led_state;
  uint32_t led_est_state;
  // Four words the core never writes: room the record keeps after the LED-estimation state.
  uint32_t reserved_after_led_est[4];
  uint32_t hdr_indoor_detected;
  uint32_t led_needed;
  uint32_t led_fd_use_delay;
  uint32_t ir_active;
  float ir_intensity;
  uint32_t reserved_after_ir[2];
  uint32_t exp_index_at_limit;
  uint32_t luma_deviation_pct;
  uint32_t exp_index_saved;
  uint32_t iso_mode;
  uint32_t manual_iso;
  uint32_t flash_needed;
  uint32_t stats_config_word_b;
  uint32_t luma_for_af;
  uint32_t touch_ev_status;  // 0 pending, 1 unstable, 2 stable
  uint32_t alls_status;
  uint32_t reserved_after_alls;
  aec_core_dual_led_settings_t dual_led;
  _aec_led_cal_output_t led_cal;
  aec_svhdr_output_t svhdr;
  float manual_conv_speed;
  uint8_t face_count;
  uint8_t reserved_face[3];
  float face_roi[4][10];  // x, y, dx, dy
  float face_frame_dim[2];
  uint32_t antibanding_copy;
  uint32_t exp_index_for_awb;
  uint32_t external_flash_mode;
  uint32_t antibanding_result;
  float motion[3];  // camera motion x, y, subject-motion score
  float dark_boost_ratio;
  uint8_t lock_af;
};
static_assert(offsetof(aec_core_output_type, hdr_indoor_detected) - offsetof(aec_core_output_type, led_est_state) ==
                  20,
              "four unwritten words follow the LED-estimation state");


// ---- Core state groups ----

struct aec_frame_history_entry_t {
  uint32_t frame_id;
  int32_t exp_index;
  int32_t exp_index_adjust;
  float adrc_index;
  float adrc_index_adjust;
  float drc_gain;
  float luma;
  float hist_avg_luma;
};
static_assert(sizeof(aec_frame_history_entry_t) == 32, "history entry");
struct aec_frame_history_t {
  aec_frame_history_entry_t entries[10];
  uint16_t write_idx;
  uint16_t count;
  uint32_t reflect_delay;
};
static_assert(sizeof(aec_frame_history_t) == 328, "frame history");

// Gains handed to the image pipeline for adaptive DRC; -1.0 marks a value not used.
struct aec_adrc_gain_params_t {
  float drc_ratios[4];
  float drc_ratio_gain;
  float drc_gain;
};
static_assert(sizeof(aec_adrc_gain_params_t) == 24, "ADRC gains");

constexpr size_t kAecFlashTuningBytes = sizeof(aec_flash_tuning_adapter);
constexpr int kAecFlashGrid = 256;  // the 16 x 16 region grid of the LED estimation

struct aec_algo_flash_t {
  aec_flash_tuning_adapter tuning;  // the flash tuning copy
  // LED-estimation state.
  uint32_t led_state;  // 1 while the pre-flash runs
  uint32_t led_mode;   // 0 off, 1 auto, 2 on
  uint32_t est_valid;
  uint32_t snapshot_led_needed;
  uint32_t af_est_request;
  uint32_t prep_no_led;
  uint32_t est_when_locked;
  uint32_t ready_cnt;
  uint32_t reset_hold_count;
  uint32_t led_lux_needed;
  uint32_t flash_needed;
  float off_gain;
  uint32_t off_line_count;
  int32_t off_exp_index;
  int32_t flash_exp_index;
  float sensitivity;
  uint32_t prepare_snapshot_req;
  uint32_t prep_notify;
  // The LED estimation's exposure sensitivities: without LED, of the pre-flash, of the main flash.
  float sens_off;
  float sens_low;
  float sens_high;
  // Pre-flash measurement.
  float luma_on;
  int32_t on_exp_index;
  float on_lux_idx;
  float on_luma;
  // LED-off measurement.
  float luma_off;
  float off_lux_idx;
  float off_luma;
  float off_target;
  float off_sensitivity;
  float off_target_ratio;
  float off_adrc_index;
  aec_adrc_gain_params_t off_drc;
  // Main flash.
  float final_target;
  float led_lux_idx;
  float flash_adrc_index;
  float flux_ratio;
  aec_adrc_gain_params_t on_drc;
  float flash_high_max;
  // Region grids of the estimation.
  uint8_t exclusion_mask[kAecFlashGrid];
  float on_norm[kAecFlashGrid];
  float off_stats[kAecFlashGrid];
  float k[kAecFlashGrid];
  float k_sorted[kAecFlashGrid];
  float off_sat_grid[kAecFlashGrid];
  float off_luma_grid[kAecFlashGrid];
  float on_luma_grid[kAecFlashGrid];
  float bias_table[kAecFlashGrid];
  aec_led_combination_type est_records[3];  // pre-flash, main flash, full power
  uint32_t max_current;
  // Face-weighted LED-off and pre-flash lumas of the LED face-detection update.
  float luma_off_fd;
  float luma_on_fd;
};

// Staggered video HDR: the switch, the copied tuning words, the two tuning tables (inside the core's tuning
// copy) and the sensor-HDR exposure state.
struct aec_algo_svhdr_ctrl_t {
  uint32_t svhdr_enable;
  uint32_t tuning_enable;
  uint32_t lut_count;  // 1 .. 16
  uint32_t lux_count;  // 1 .. 16
  float ratio_filter;
  float gamma_filter;
  uint32_t gamma_applied;  // the histograms are already gamma-encoded
  const aec_shdr_lut_entry* lut;
  const aec_shdr_lux_entry* lux_table;
  // Applied values (started from the first LUT entry), read by the staggered-HDR luma and output.
  float hdr_gtm_gamma;
  float hdr_exposure_ratio;
  int32_t low_clip;
  int32_t high_clip;
  // Ratio decision.
  float exp_ratio_change;
  float prev_gtm_gamma;
  float prev_exposure_ratio;
  float proposed_gtm_gamma;
  float proposed_exposure_ratio;
  float ratio_change_low;
  float ratio_change_high;
  float coarse_exp_ratio;
  uint32_t converging_flag;
};


struct aec_luma_weight_t {
  float r;
  float g;
  float b;
};

// The luma-weight tuning copied from the generic tuning.
struct aec_luma_weight_tuning_t {
  float weights[3];
  uint32_t wb_adjust_enable;
  float ref_gains[3];
};

// Bright/dark/regular counts of a set of luma values.
struct aec_algo_region_screen_t {
  uint32_t bright_count;
  uint32_t dark_count;
  uint32_t regular_count;
  uint16_t bright_thres;
  uint16_t dark_thres;
};

// The largest Bayer grid: 72 x 54 regions.
constexpr uint32_t kAecMaxBgRegionsH = 72;
constexpr uint32_t kAecMaxBgRegionsV = 54;
constexpr uint32_t kAecMaxBgRegions = kAecMaxBgRegionsH * kAecMaxBgRegionsV;

struct aec_algo_parsed_stats_t {
  uint32_t num_regions_h;
  uint32_t num_regions_v;
  uint32_t num_regions;
  float rg_ratio[kAecMaxBgRegions];
  float bg_ratio[kAecMaxBgRegions];
  float region_green[kAecMaxBgRegions];
  float region_luma[kAecMaxBgRegions];
  float bg_stats_scaler;
};

// Flat-scene state: the compensation's and the detector's, kept per camera.
struct aec_flat_scene_state_t {
  int32_t flat_active;
  float grey_ref;
  int32_t comp_mode_bright;
  int32_t comp_mode_dark;
  float flat_factor;
  float flat_factor_smooth;
  float prev_severity;
  int32_t lock_cnt;
  int32_t flat_cnt;
  int32_t not_flat_cnt;
  int32_t definitely_flat;
  int32_t flat_ref_update;
};

struct aec_algo_luma_ctrl_t {
  uint8_t target_tuning[68];  // trigger count, five trigger pairs, six targets
  float luma_target;
  float comp_target;
  uint8_t reserved[52];
};
static_assert(sizeof(aec_algo_luma_ctrl_t) == 128, "luma control");

struct aec_algo_hist_target_t {
  aec_hist_metering_adapter tuning;  // the histogram tuning copy
  // Filtered bright (saturation) and dark targets of the histogram target adjustment.
  float bright_target_low;
  float bright_target_high;
  float dark_low_target;
  float dark_high_target;
  float hist_offset;  // histogram target offset of the frame
  // Band means per channel on the 8-bit scale.
  float sat_pushup_mean[3];
  float sat_pushdown_mean[3];
  float dark_mean[3];
  float adrc_index_adjust;  // step of the last ADRC convergence
  float adrc_target_index;  // exposure-index reduction that ADRC aims at
  float adrc_index;         // the current ADRC share in exposure-index steps
  float adrc_target_gain;   // the DRC gain that goes with it
  aec_adrc_gain_params_t adrc_gain_params;
  float roi_vs_frame_luma_ratio;  // ROI luma over frame luma of the last face or touch blend
  uint8_t reserved[4];
};
static_assert(sizeof(aec_algo_hist_target_t) == 1204, "histogram control");

// Touch metering tuning (the 40-byte touch record in load order): the ROI enable, the touch blend weight,
// the elliptical fall-off, the temporal filter and the convergence speed multiplier, whether touch
// metering stays on during an LED estimation, then the touch-EV check words.
struct aec_touch_tuning_t {
  uint32_t enable;
  float weight;
  float falloff;
  float filter;
  float speed;
  int32_t during_led_enable;
  // The touch-EV check: its switch, the largest luma change from the previous frame, and the largest
  // deviation from the recent average (as a ratio of it, and at most).
  int32_t ev_check_enable;
  uint16_t luma_jump_tol;
  uint16_t reserved30;
  float avg_dev_ratio;
  float avg_dev_max;
};
static_assert(sizeof(aec_touch_tuning_t) == 40, "touch tuning");

struct aec_algo_touch_ctrl_t {
  aec_touch_tuning_t tuning;
  uint32_t check_enable;  // the tuning's `ev_check_enable`, set at the tuning load
  uint32_t skip_count;    // settled frames still to wait after a touch
  uint32_t result;        // 0 pending, 1 luma still moving, 2 luma stable
  uint8_t state[224];
};
static_assert(sizeof(aec_algo_touch_ctrl_t) == 276, "touch EV");

struct aec_touch_roi_t {
  uint32_t enable;
  float x;
  float y;
  uint32_t dx;
  uint32_t dy;
  uint32_t updated;
};

// Gyro input as the frame input hands it (32 bytes): valid flag, angular velocity, then unused words.
struct aec_gyro_input_t {
  uint32_t valid;
  float angular_velocity[3];
  uint8_t reserved[16];
};
static_assert(sizeof(aec_gyro_input_t) == 32, "gyro input");

struct aec_algo_slow_smooth_conv_t {
  aec_slow_conv_adapter tuning;
  float target;
  float luma;
  float fps;
  uint32_t wait;
  float settled_time;
  uint32_t ht_needed;
  float gyro_max;
  float luma_max;
  float luma_min;
  float ht_current;
  float ht_elapsed;
  uint32_t reserved;
  const aec_gyro_input_t* gyro;
  uint8_t reserved_tail[8];
};
static_assert(sizeof(aec_algo_slow_smooth_conv_t) == 168, "slow convergence");

// Fast-convergence tuning: enable, speed (`f[0]`), three further floats, and the frames to wait after an
// adjustment (`last`, read as `frame_skip`).
struct aec_algo_fast_smooth_conv_t {
  aec_fast_conv_adapter tuning;
  uint32_t state;
};
static_assert(sizeof(aec_algo_fast_smooth_conv_t) == 28, "fast convergence");

// The tuning tool's record (242 bytes: two-byte aligned; every word lies on a four-byte offset).
#pragma pack(push, 2)
struct aec_ez_t {
  uint32_t lock_output;
  uint32_t force_exp_enable;
  float force_exp_value;
  uint32_t force_linecount_enable;
  uint32_t force_linecount_value;
  uint32_t force_gain_enable;
  float force_gain_value;
  uint32_t test_enable;
  uint32_t test_roi;
  uint32_t test_motion;
  uint32_t force_snap_exp_enable;
  float force_snap_exp_value;
  uint32_t force_snap_linecount_enable;
  uint32_t force_snap_linecount_value;
  uint32_t force_snap_gain_enable;
  float force_snap_gain_value;
  uint32_t tune_running;
  float test_motion_ratio;
  uint32_t test_motion_up;
  uint32_t test_motion_count;
  uint32_t test_roi_x;
  uint32_t test_roi_y;
  uint32_t test_roi_count;
  int8_t force_dual_led_idx;
  uint8_t reserved93;
  uint8_t reserved94[148];
};
#pragma pack(pop)
static_assert(sizeof(aec_ez_t) == 242, "tuning-tool record");

// Face input as the host hands it (376 bytes): ten faces {x, y, width, height, unused} in the pixels of
// the face frame, the face count, and that frame's width and height.
struct aec_fd_face_t {
  float x;
  float y;
  float dx;
  float dy;
  float unused;
};
struct aec_fd_roi_t {
  aec_fd_face_t faces[10];
  uint8_t roi_count;
  uint8_t reserved201[167];
  uint32_t frame_width;
  uint32_t frame_height;
};
static_assert(sizeof(aec_fd_roi_t) == 376, "face input");
static_assert(offsetof(aec_fd_roi_t, frame_width) == 368, "face input");

// Face metering tuning (the 72-byte face-priority record in load order): enable, the face blend weight,
// fall-off, temporal filter, speed multiplier, switch-on and switch-off delays (s), on and off speed
// thresholds (s), the weight adjustment (enable, factors for a much / somewhat brighter frame, the ratios
// at which they apply), then the weight-by-size ramp (small and large face weights, small and large size
// ratios).
struct aec_face_tuning_t {
  uint32_t enable;
  float weight;
  float falloff;
  float filter;
  float speed;
  float on_delay;
  float off_delay;
  float on_threshold;
  float off_threshold;
  int32_t weight_adjust_enable;
  float adjust_weight_max;
  float adjust_weight_mid;
  float adjust_ratio_high;
  float adjust_ratio_mid;
  float weight_small;
  float weight_large;
  float size_small;
  float size_large;
};
static_assert(sizeof(aec_face_tuning_t) == 72, "face tuning");

struct aec_algo_fd_ctrl_t {
  aec_face_tuning_t tuning;
  float fd_size_ratio;  // largest face height / preview height
  float face_luma;      // luma of the face regions of the last face blend
  // Face sizes (height / preview height) between which the face target and the histogram's face
  // allowance ramp in (the face tuning's size bounds, set at its load); 0 for high leaves both off.
  float size_ratio_high;
  float size_ratio_low;
  uint8_t reserved[12];
};
static_assert(sizeof(aec_algo_fd_ctrl_t) == 100, "face control");

// LED face detection: its tuning copy and the lux hysteresis state.
struct aec_algo_led_fd_ctrl_t {
  aec_led_fd_adapter tuning;
  uint32_t lux_needed;  // lux hysteresis of LED-assisted face detection
  uint8_t state[16];
};
static_assert(sizeof(aec_algo_led_fd_ctrl_t) == 64, "LED face-detection control");

struct aec_algo_ir_t {
  uint32_t enable_state;
  uint32_t reserved4;
  const void* tuning;  // the IR tuning; its first word is the enable word
  uint8_t state[48];
};

// HDR block: the HDR tuning's two lux-index thresholds of the indoor detection (the first applies while
// detected, the second while not) and its ratio.
struct aec_algo_hdr_ctrl_t {
  int32_t hdr_indoor_threshold[2];
  float ratio;
  uint8_t reserved[84];
};
static_assert(sizeof(aec_algo_hdr_ctrl_t) == 96, "HDR block");

// Extreme-colour detector: its tuning, this frame's counts, the thresholds derived at tuning load
// (red, blue, green R/G, green B/G and green distance high/low, then the slope), the same pairs scaled to
// this frame's white-balance gains (high, low, high - low each, then the scaled slope), the scaled
// scene-detection thresholds (blue, green R/G, green B/G) and the ratios.
// Face luma target of the generic tuning: the switch, the targets of bright, normal and dark scenes and
// four ascending lux-index triggers; the rest of the block is not read by the exposure core.
struct aec_face_target_t {
  uint32_t enable;
  float luma_target[3];
  float lux_trigger[4];
  uint8_t reserved[40];
};
static_assert(sizeof(aec_face_target_t) == 72, "face target block");

struct aec_extreme_color_t {
  aec_extreme_color_adapter tuning;
  float count_b;
  float count_r;
  float count_g;
  uint32_t asd_green_count;
  uint32_t asd_blue_count;
  uint32_t num_subsmpl_rgn;
  float th[11];
  float adj_th[16];
  float asd_th[3];
  int32_t log_interval;
  float ratio_r;
  float ratio_g;
  float ratio_b;
  float ratio_final;
  uint32_t reserved;
};
static_assert(sizeof(aec_extreme_color_t) == 348, "extreme-colour record");

struct aec_dynamic_frame_skip_tuning_t {
  uint8_t enable;
  uint8_t reserved1[3];
  uint32_t min_fps;
  uint32_t max_skip;
  float exp_range_thresh;
  // Run-time state from `skip_count` on (52 bytes).
  uint32_t skip_count;
  uint32_t settle_count;
  uint32_t hist_pos;
  uint32_t hist_count;
  int32_t exp_index_hist[5];  // the last five reported exposure indices
  uint8_t state[16];
};
static_assert(sizeof(aec_dynamic_frame_skip_tuning_t) - offsetof(aec_dynamic_frame_skip_tuning_t, skip_count) ==
                  52,
              "frame-skip state");

// LED calibration: one measured point (status 0 not measured, 1 statistics rejected, 2 samples
// inconsistent, 3 out of range, 4 good; ratios -1.0 while not measured).
struct aec_led_cal_point {
  uint32_t status;
  float rg;
  float bg;
};

// The calibration state (state 0 collecting, 1 point done, 2 new attempt armed, 5 validation failed,
// 6 finished with success, 7 finished with failure; 3 and 4 count as 5).
struct aec_led_cal {
  uint32_t is_calib_mode;
  uint32_t state;
  aec_led_cal_point points[12];
  uint32_t cal_index;
  uint32_t cal_count;
  uint32_t max_cal_count;
  uint32_t flash_mode;  // last sensor flash mode: 2 fired, 0 off
  int32_t skip_frames;
  LED_mix_adapter saved_mix_entry;
  int32_t frame_count;
  int32_t good_count;
  int32_t sample_idx;
  uint32_t samples_alloc;  // slots of the two sample buffers (the tuning's `samples_needed` at entry)
  float* samples_rg;       // owned while in calibration mode
  float* samples_bg;
  float roi_w_frac;
  float roi_h_frac;
  float dark_thres;
  float max_missing_pct;
  uint32_t quit_on_failure;
  uint32_t consecutive;
  uint32_t dump_csv;
  uint32_t saved_mix_valid;  // `saved_mix_entry` holds the first entry as a tuning load left it
  uint8_t reserved[2920 - 264];
};
static_assert(sizeof(aec_led_cal) == 2920, "LED calibration");

// The answer of AEC_GET_LED_CAL_CONFIG: calibration points, flash attempts, frames per attempt, 20.
struct _aec_led_cal_t {
  uint32_t cal_num;
  uint32_t max_cal_count;
  uint32_t frames_per_try;
  uint32_t word3;
};

// The staggered-HDR exposure pair of the frame (short, long).
struct aec_svhdr_pair_t {
  uint32_t count;
  float gain[3];
  uint32_t line_count[3];
  uint32_t reserved;
};
static_assert(sizeof(aec_svhdr_pair_t) == 32, "staggered-HDR pair");

// The AE scan of the test hooks.
struct aec_test_ae_scan_t {
  uint32_t files_open;
  uint32_t state;   // 0 IDLE, 1 START, 2 TEST_1, 3 TEST_2
  uint32_t method;  // 0 split sweep, 1 gain ramp, 2 line ramp, 3 joint ramp
  uint32_t skip;
  float gain;
  float line_count;
  float start_gain;
  float start_line_count;
  float start_luma;
  float method_gain;
  float method_line_count;
  uint32_t config;
  uint32_t skip_per_step;
  uint32_t param;
  uint32_t done;
  uint32_t step;
  float done_ratio;
  float center_luma;
  uint32_t pass;
  float freq;
  float line_step;
  uint32_t down;
};
static_assert(sizeof(aec_test_ae_scan_t) == 88, "AE scan");

// Low-light shot: ascending lux-index thresholds, the exposure time (s) at each, and the cap of the
// raised total exposure in units of the longest table time (0: no raising).
struct aec_lls_tuning_t {
  uint32_t enable;
  float lux_trigger[5];
  float exp_time[5];
  float max_total_ratio;
};
static_assert(sizeof(aec_lls_tuning_t) == 48, "low-light tuning");


// ---- Get side ----

struct aec_get_param_query_t {
  uint32_t type;  // an aec_get_parameter_type
  uint32_t input;  // capacity (bytes), ISO value or offered statistics mask, by type
};

// The long and short exposure of an adaptive-DRC split.
struct aec_adrc_hdr_params_t {
  float long_gain;
  uint32_t long_line_count;
  float short_gain;
  uint32_t short_line_count;
  float exposure_ratio;
  float line_ratio;
};
static_assert(sizeof(aec_adrc_hdr_params_t) == 24, "ADRC exposure");

// The exposure to program (entry 0) and its bracketing entries, the LED-off exposure and the LED state.
struct _aec_exp_parms {
  uint32_t reserved0[2];
  float real_gain[5];
  float sensor_gain[5];
  uint32_t line_count[5];
  aec_adrc_hdr_params_t adrc_hdr;
  aec_adrc_gain_params_t adrc_gain;
  float off_real_gain;
  float off_sensor_gain;
  uint32_t off_line_count;
  aec_adrc_hdr_params_t off_adrc_hdr;
  aec_adrc_gain_params_t off_adrc_gain;
  uint32_t led_needed;
  float est_result[3];  // sensitivities without LED, of the pre-flash, of the main flash
  uint32_t count;
  uint32_t led_est_valid;
  float lux_idx;
  float exposure_time[5];
  uint32_t iso[5];
  uint32_t metering_mode;
  uint32_t reserved_after_metering[4];
  aec_core_dual_led_settings_t dual_led;
  uint32_t min_gain_q8;
  uint16_t min_line_count;
  uint8_t reserved_min[2];
  float dark_boost_ratio;
};

// One frame of a flash capture batch (168 bytes).
struct aec_frame_batch_entry_t {
  uint32_t frame_type;  // 3 low-light shot
  uint32_t word4;
  uint32_t use_flash;
  int32_t ev_steps;
  float real_gain;
  float sensor_gain;
  uint32_t line_count;
  float lux_idx;
  uint32_t words32[2];
  float exposure_time;
  aec_adrc_gain_params_t adrc_gain;
  aec_adrc_hdr_params_t adrc_hdr;
  uint32_t iso;
  aec_core_dual_led_settings_t dual_led;
};
static_assert(sizeof(aec_frame_batch_entry_t) == 168, "batch frame");

struct _aec_frame_batch_core {
  int16_t count;
  uint8_t reserved2[10];
  float off_real_gain;
  float off_sensor_gain;
  uint32_t off_line_count;
  aec_adrc_gain_params_t off_adrc_gain;
  aec_adrc_hdr_params_t off_adrc_hdr;
  uint32_t preview_flag;
  uint32_t reserved_after_flag[3];
  aec_frame_batch_entry_t* frames;  // `count` records
};

// The answer of aec_get_param, by query type.
union aec_get_param_output_t {
  _aec_exp_parms exp_parms;
  struct {
    void* buffer;   // in: where the debug metadata goes (capacity: the query's input)
    uint32_t size;  // out: bytes written
  } meta;
  float real_gain;
  uint32_t stats_mask;
  _aec_frame_batch_core batch;
  uint32_t skip_pattern;
  aec_core_output_type* reload_output;  // in: the record to pack
  _aec_led_cal_t led_cal_config;
  const uint64_t* peer_info;  // out: address of the core's `self_ref`
};

// The long-shot exposure the LED estimation prepares: the pre-flash exposure brought to the luma target.
struct aec_longshot_info_t {
  int32_t exp_index;
  float gain;
  uint32_t line_count;
  float lux_idx;
  float sensitivity;
  float sens_off;
  float sens_low;
  float sens_high;
  uint32_t lock_value;  // `lock.longshot` under zero-shutter lag once applied
};

// ---- The core's state ----

constexpr size_t kAecDebugDataBytes = 4190;  // the full debug record

struct _aec_internal_control {
  // Frame state.
  uint32_t op_mode;  // 2 preview, 3 snapshot, 4 video
  uint32_t zsl_op;
  float hybrid_luma;
  float cur_luma;
  float avg_luma;
  float hist_avg_luma;
  float hist_rg;
  float hist_bg;
  uint32_t osc_count;

  // Frame history.
  aec_frame_history_t history;
  uint32_t skip_needed;

  // Flash.
  aec_algo_flash_t flash;

  // Exposure table and exposure.
  aec_exposure_entry_t* exp_table;  // 700 entries, owned
  uint32_t exp_tbl_val;
  uint16_t exp_tbl_size;
  uint16_t exp_tbl_ev_max_index;
  uint32_t exp_tbl_base_entries;
  uint32_t exp_tbl_ext_enable;
  int32_t ev_comp_steps;
  uint32_t brightness_level;
  float ev_ratio;
  uint32_t min_fps_q8;
  uint32_t max_fps_q8;
  uint32_t cur_max_fps_q8;
  uint32_t variable_fps;
  uint16_t fix_fps_exp_index;
  uint16_t reserved_fps;
  uint32_t exp_tbl_num_entries;
  uint32_t line_count;
  float gain;
  float pre_drc_gain;
  uint32_t pre_drc_line_count;
  uint32_t exp_tbl_max_line_count;

  // Staggered video HDR.
  aec_algo_svhdr_ctrl_t svhdr_ctrl;
  aec_svhdr_pair_t svhdr_out;
  uint32_t sensor_hdr_enable;
  float msb_gain;
  uint32_t svhdr_min_line_count;
  uint32_t svhdr_max_line_count;

  // Final exposure.
  uint32_t base_line_count;
  float base_gain;
  float current_sensitivity;
  float exp_time;

  // Luma weights.
  aec_luma_weight_tuning_t luma_weight_tuning;
  aec_luma_weight_t luma_weights;

  // Luma control.
  aec_algo_luma_ctrl_t luma_ctrl;
  uint16_t tol_legacy;
  uint16_t reserved_tol;
  uint32_t tol_by_pct;
  float tol_pct;
  float luma_target_default;

  // Motion reference.
  uint32_t ref_grid[256];

  // Brightness and bracketing.
  float brightness_modifier;
  struct {
    float ratio[10];
    uint8_t count;
  } bracket;

  // Histogram and ADRC.
  aec_algo_hist_target_t hist_ctrl;
  float drc_gain;

  // Metering and index.
  struct {
    const float* center_table;
    const float* spot_table;
    uint32_t region_cfg;
  } metering;
  int32_t exp_index;
  int32_t exp_index_saved;
  int32_t init_exp_index;
  float ev_comp_offset;
  struct {
    float dual_led_flux_gain;
    uint32_t decision;
  } awb_info;

  // Tuning scalars.
  float conv_index_gain;
  float iso100_gain;
  uint32_t stream_on_skip_cnt;
  float startup_conv_speed;
  aec_ev_tuning_t ev;
  // Convergence tuning (the plug-in group).
  aec_conv_tuning_t conv_tuning;
  uint8_t tuning_scalars_reserved[256 - 72];

  // Sensor.
  struct {
    uint32_t current_fps;
    uint32_t preview_fps_q8;
    uint32_t snapshot_fps_q8;
    uint32_t video_fps_q8;
    uint32_t max_fps_q8;
    uint32_t preview_lines_per_frame;
    uint32_t snapshot_lines_per_frame;
    uint32_t snapshot_max_line_count;
    uint32_t preview_max_line_count;
    float max_gain;
    uint32_t pixel_clock;
    uint32_t pixel_clock_per_line;
    uint32_t width;
    uint32_t height;
    uint16_t preview_binning;
    uint16_t snapshot_binning;
    uint32_t svhdr_line_limit;
    uint32_t svhdr_limit_b;
    uint32_t svhdr_limit_c;
    uint32_t mode_flag;
    float stats_bit_depth_log2;
  } sensor;
  float lines_per_10ms;

  // White balance and metering.
  float awb_gains[3];
  float awb_gains2[3];
  const float* metering_weights;  // a 16 x 16 table, or none
  int32_t metering_mode;

  // Touch.
  aec_algo_touch_ctrl_t touch_ev;
  aec_touch_roi_t roi;

  // Convergence.
  aec_algo_slow_smooth_conv_t slow_conv;
  aec_algo_fast_smooth_conv_t fast_conv;
  float conv_speed;
  float conv_speed_scale;
  struct {
    uint32_t enable;
    uint32_t frame_count;
    uint32_t skip_count;
    uint32_t exp_adjust;
    uint32_t digital_gain_ok;
    uint32_t first_adjust;  // 1 until the first processed frame of fast start-up has adjusted
    uint8_t reserved[24];
  } fast_aec;
  struct {
    uint32_t enable;
    uint32_t frame_count;
    uint32_t first_frame;
    uint8_t reserved[28];
  } aggressive_aec;
  uint32_t aggressive_switch_skip_cnt;
  uint32_t startup_conv_active;

  // Hand-jitter and tuning tool.
  struct {
    uint32_t line_count;
    float gain;
    uint32_t enable;  // hand-jitter reduction of the automatic snapshot (no setter: off)
  } hjr;
  aec_ez_t ez;
  uint32_t aec_disabled;

  // Anti-banding and test.
  float ab_exp_time;
  uint32_t conv_speed_override;
  float conv_speed_override_val;
  aec_test_ae_scan_t ae_scan;
  FILE* ae_scan_streams[6];  // the scan's output streams (TEST_1 methods 0-2, TEST_2 methods 0-2), owned

  // Locks.
  struct {
    uint32_t user;
    uint32_t af;
    uint32_t longshot;
  } lock;

  // Flat scene.
  aec_flat_scene_tuning_t flat_tuning;
  aec_flat_scene_state_t flat_state;
  float delta_max;
  float hist_flat_severity;
  uint32_t hist_flat_detector;
  uint32_t hist_flat_bright;
  uint32_t hist_flat_dark;
  int32_t bright_sat_regions;
  float bright_weight_ratio;
  int32_t bright_thres_used;
  float bright_weight_used;
  float flat_low_mult;
  float flat_high_mult;
  int32_t asd_luma_offset;
  int32_t max_asd_luma_offset;
  int32_t frame_luma_int;

  // Faces.
  aec_fd_roi_t fd_roi;
  aec_algo_fd_ctrl_t fd_ctrl;
  aec_algo_led_fd_ctrl_t led_fd_tuning;
  // LED face detection: region lumas at the LED-off and the pre-flash store, read back as 16 x 16 grids.
  struct {
    float off_grid[256];
    float on_grid[256];
  } led_fd;
  uint32_t led_fd_use_delay;  // LED face detection delays the flash decision

  // Settle, AF, scene.
  uint32_t luma_settled_cnt;
  float luma_for_af;
  struct {
    uint32_t word0;
    uint32_t word2;
    uint32_t word3;
    uint32_t word4;
    uint32_t word8;
    uint32_t word6;
  } asd;
  struct {
    uint32_t enable;
  } afd;
  uint32_t antibanding;
  uint32_t antibanding_fps_policy;
  float lux_idx;
  uint32_t manual_exp_active;
  uint32_t luma_settled;
  uint32_t led_skip_cnt;
  uint32_t proc_frame_count;
  float motion;
  float sad_for_flat_scene;

  // Snapshot (128 bytes): the record the output carries, then bytes the core never writes.
  aec_snapshot_output_t snap;
  uint8_t snap_reserved_tail[28];

  // ISO and manual.
  uint32_t iso_mode;
  uint32_t iso_value;
  uint32_t manual_exp_time_mode;
  float manual_exp_time;
  uint32_t manual_skip;

  // IR.
  aec_algo_ir_t ir_ctrl;
  uint32_t ir_mode;

  // Luma grids.
  float hybrid_stats[256];
  float sy_saturation[256];
  float sy_r[256];
  float sy_g[256];
  float sy_b[256];
  uint32_t stats_frame_count;
  uint32_t stats_mode;  // 1 Bayer metering, 2 luma grid only, 3 Bayer statistics metered on the grid

  // Statistics input.
  uint32_t preview_width;
  uint32_t preview_height;
  aec_stats_input_type stats;

  // Parsed statistics.
  aec_algo_parsed_stats_t parsed_stats;
  aec_algo_region_screen_t screen;

  // Gyro.
  aec_gyro_input_t gyro;

  // Extreme colour.
  aec_extreme_color_t extreme_color;

  // HDR.
  aec_algo_hdr_ctrl_t hdr_ctrl;
  uint32_t hdr_indoor_detected;  // 1 while the lux index counts the scene as indoor
  uint32_t video_hdr;
  uint32_t hdr_type1_enable;

  // Debug data: the level, and the record (aec_debug_data).
  uint32_t debug_data_level;
  uint8_t debug_data[kAecDebugDataBytes];

  // Modes and flags.
  uint16_t subsampling_factor;
  uint16_t reserved_subsampling;
  uint32_t adrc_feature_enable;
  struct {
    int32_t enable;
    uint32_t exp_index;
  } dual_led_calib;
  aec_lls_tuning_t lls_tuning;
  struct {
    uint32_t alls_status;
    uint32_t lux_condition;
    uint32_t in_update;
  } lls;
  uint32_t keep_hal_lock_enable;
  uint32_t keep_hal_lock;
  struct {
    uint32_t enable;
    uint32_t state;  // 0 idle, 1 pending (prepared by the LED estimation), 2 applied
  } longshot;
  aec_longshot_info_t longshot_info;
  // Get side: the grid choice of the statistics request, the skip pattern handed out, the bracketing
  // gain cap (0: none) and the low-light shot's exposure (filled by the low-light shot step).
  uint32_t stats_alt_grid_enable;
  uint32_t rgn_skip_pattern_in_use;
  float max_bracket_gain;
  float lls_gain;
  uint32_t lls_line_count;
  uint32_t clamp_snap_lc_for_min_fps;
  uint8_t mtr_area[212];
  float light_sensor_lux;
  void* warm_start;
  uint32_t* custom_data;  // 4 bytes, owned

  // Dynamic frame skip.
  aec_dynamic_frame_skip_tuning_t dfs;

  // LED calibration.
  aec_led_cal led_cal;

  // Tail.
  float line_count_step;
  uint32_t external_flash_mode;
  float ab_max_exp_time;
  aec_face_target_t face_target;
  float max_drc_gain_override;
  int32_t fixed_target_mode;
  float fixed_target;
  uint32_t motion_tracking_enable;
  float dark_boost_ratio;
  float af_luma;
  // Tuning copies (the exposure tuning adapter and what the groups take from it).
  aec_tuning_adapter tuning_copy;
  exposure_table_adapter tuning_exp_tbl;
  uint32_t tuning_aux_word;
  uint8_t tuning_aux_a[72];
  uint8_t tuning_aux_b[56];
  uint8_t tuning_aux_c[72];
  aec_plugin_tuning_adapter tuning_plugin;  // the plug-in group after them
  uint32_t init_aux_word;
  uint32_t manual_iso_antibanding_enable;
  uint32_t iso_quantization_enable;
  float max_exp_time;
  uint32_t ev_comp_ref_enable;
  uint32_t ev_comp_offset_enable;
  float ev_comp_ref_sensitivity;
  int32_t rgn_skip_pattern;
  struct {
    float a;
    float b;
    int32_t c;
    uint32_t d;
    int32_t f;
    int32_t g;  // the flash index limit's switch (main-flash index of the LED estimation)
    float h;    // its divisor q of the usable table length
  } generic_tail;
  float lux_index_filter_factor;
  uint32_t lux_idx_valid;
  uint32_t warm_start_enable;
  float warm_start_range_perc;
  aec_fast_aec_tuning_t fast_aec_tuning;
  uint16_t fast_aec_num_entries;
  uint16_t tuning_version;
  aec_aggressive_aec_tuning_t aggressive_aec_tuning;
  motion_adapter motion_tuning;  // motion_enable, then motion_cap (x 16 caps the motion value x 100)
  uint8_t motion_tuning_alt[16];
  struct {
    uint32_t enable;
    uint8_t num_entries;
    uint8_t reserved5[3];
    uint8_t entries[10][12];  // {lux index u16, two bytes, gain factor f32, longest time f32 (s)}
  } snapshot_tuning;
  // The snapshot table's dark boost switch: no place in the snapshot tuning as loaded, so off.
  uint32_t snapshot_dark_boost_enable;
  uint8_t luma_weight_ctrl_tuning[240];
  uint32_t hdr_indoor_tuning[15];
  float antibanding_min_ratio;
  // Scene-detection thresholds of the extreme-colour pass: blue on B/G, green on R/G and on B/G (0 = class off).
  float ec_asd_thresholds[3];
  // Exposure-index state.
  int32_t ev_adjust;
  uint32_t ev_change_skip_cnt;
  uint32_t iso_saved_exp_tbl_val;
  uint32_t fps_range_max_q8;
  struct {
    uint32_t active;
    uint32_t saved_line_count;
    float saved_gain;
  } hjr_af;
  uint32_t hjr_on_skip_cnt;
  uint32_t hjr_off_skip_cnt;
  // Defaults of a new core.
  uint32_t first_init;
  uint32_t test_sweep_up;
  uint32_t snap_led_aux[2];
  uint32_t flat_unlock;
  float motion_hist[5];
  float flat_motion_hist[5];
  struct {
    float aux_a;
    float scale_a;
    float scale_b;
    float aux_b;
  } motion_params;
  uint32_t motion_frames;
  struct {
    uint32_t enable;
    float tf_etto;
  } motion_comp;
  float peak_severity;
  float fd_off_time;
  uint32_t fd_status;
  float fd_status_time;
  float fd_on_time;
  float fd_filtered_luma;
  uint32_t touch_mode_active;
  float touch_prev_luma;
  float touch_luma;
  float face_weight;
  float roi_vs_frame_luma_ratio_unused;  // the ratio is kept in `hist_ctrl`
  int32_t af_luma_max_min;
  float ev0_luma_target;
  float ec_offset;
  uint32_t ir_active;
  uint32_t prev_ir_level;
  uint32_t ir_level;
  float ir_intensity;
  uint32_t ir_check_countdown;
  uint32_t day2ir_check_cnt[2];  // towards IR, towards day
  int32_t ir_switch_skip_cnt;    // frames the frame skip lets pass after a day/IR switch
  float default_target_value;
  float conv_speed_scale_last;
  float max_dark_boost_ratio;
  uint32_t role_switch_applied;
  // Links, copied by value at set time (null-free): a record is valid when its flag is set.
  uint32_t camera_info_valid;
  aec_camera_info_t camera_info;
  uint64_t peer_info;  // handle of the peer core (aec_core_find_peer), 0 none
  uint64_t self_ref;   // this core's handle
  uint32_t calibration_data_valid;
  aec_calibration_data_t calibration_data;
  uint32_t camera_info_reset_word;
  float light_sensor_reserved;
  // Output packing.
  uint32_t region_luma_valid;      // statistics parsing filled the 16 x 16 luma grid of this frame
  uint32_t video_hdr_settled_cnt;  // settled frames in a row while video HDR is on
  uint32_t exp_index_for_awb;      // exposure index handed to white balance
  struct {
    float gain;
    uint32_t line_count;
  } hdr_long_exp;  // the long exposure of in-sensor HDR (the short one is `gain`, `line_count`)
};

static_assert(offsetof(_aec_internal_control, ez) % 4 == 0, "the tuning-tool record's words stay aligned");

#endif  // CAMERA_STATS_AEC_CORE_AEC_CORE_TYPES_H_
