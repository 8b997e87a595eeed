// Records that the white-balance core exchanges with the interface layer and keeps per instance:
// the per-frame input and output, the colour-matrix record, the ambient-light sample, the
// per-instance extension record and the set/get request records. Every layout is fixed: offsets
// are asserted after each declaration.
#ifndef CAMERA_STATS_AWB_AWB_CORE_TYPES_H_
#define CAMERA_STATS_AWB_AWB_CORE_TYPES_H_

#include <cstddef>
#include <cstdint>

// Colour-correction matrix record (52 bytes).
struct awb_ccm_type {
  uint32_t ccm_flag;  // non-zero when the matrix applies
  float c[9];         // 3 x 3, row-major
  float k[3];         // offsets
};
static_assert(sizeof(awb_ccm_type) == 52, "awb_ccm_type");

// One spectral-sensor sample (36 bytes).
struct awb_als_info {
  uint32_t status;
  float r, g, b, uv, ir, clear;
  float exp_time;
  float gain;
};
static_assert(sizeof(awb_als_info) == 36, "awb_als_info");

// Description of the frame's grid statistics handed to the decision (184 bytes; first u32 is the
// statistics frame id).
// Description of the frame's grid statistics, filled by the interface layer (the core reads the
// frame id and hands the record on).
struct q3a_core_bg_stats_type {
  uint32_t frame_id;
  uint32_t num_h_regions;
  uint32_t num_v_regions;
  uint32_t region_width;
  uint32_t region_height;
  uint8_t bit_depth;
  uint8_t unused21[3];
  uint32_t total_regions;
  uint8_t unused28[156];
};
static_assert(sizeof(q3a_core_bg_stats_type) == 184, "q3a_core_bg_stats_type");

class StatsBayerGrid;

// The core's per-frame input (536 bytes).
struct awb_input_params_type {
  uint16_t exp_index;
  uint16_t max_exp_index;
  uint32_t main_flash;
  uint8_t unused8[20];
  int32_t aec_luma;
  int32_t aec_target_luma;
  float lux_idx;
  float stats_gain;
  uint32_t external_flash_mode;
  uint32_t torch_flash_on;
  int32_t face_luma_factor;
  uint8_t unused56[20];
  float face_roi[10][5];
  uint8_t num_roi;
  uint8_t unused277[3];
  int32_t wb_frm_width;
  int32_t wb_frm_height;
  uint32_t snapshot_flash;
  float flash_sensitivity_off;
  float flash_sensitivity_low;
  float flash_sensitivity_high;
  q3a_core_bg_stats_type bg_stats;
  awb_als_info als;
  uint32_t rear_face_enable;
  const StatsBayerGrid* stats_grid;
};
static_assert(sizeof(awb_input_params_type) == 536, "awb_input_params_type");
static_assert(offsetof(awb_input_params_type, main_flash) == 4, "input");
static_assert(offsetof(awb_input_params_type, aec_luma) == 28, "input");
static_assert(offsetof(awb_input_params_type, aec_target_luma) == 32, "input");
static_assert(offsetof(awb_input_params_type, lux_idx) == 36, "input");
static_assert(offsetof(awb_input_params_type, stats_gain) == 40, "input");
static_assert(offsetof(awb_input_params_type, external_flash_mode) == 44, "input");
static_assert(offsetof(awb_input_params_type, torch_flash_on) == 48, "input");
static_assert(offsetof(awb_input_params_type, face_luma_factor) == 52, "input");
static_assert(offsetof(awb_input_params_type, face_roi) == 76, "input");
static_assert(offsetof(awb_input_params_type, num_roi) == 276, "input");
static_assert(offsetof(awb_input_params_type, wb_frm_width) == 280, "input");
static_assert(offsetof(awb_input_params_type, wb_frm_height) == 284, "input");
static_assert(offsetof(awb_input_params_type, snapshot_flash) == 288, "input");
static_assert(offsetof(awb_input_params_type, flash_sensitivity_off) == 292, "input");
static_assert(offsetof(awb_input_params_type, flash_sensitivity_low) == 296, "input");
static_assert(offsetof(awb_input_params_type, flash_sensitivity_high) == 300, "input");
static_assert(offsetof(awb_input_params_type, bg_stats) == 304, "input");
static_assert(offsetof(awb_input_params_type, als) == 488, "input");
static_assert(offsetof(awb_input_params_type, rear_face_enable) == 524, "input");
static_assert(offsetof(awb_input_params_type, stats_grid) == 528, "input");

// Dual-LED calibration record (44 bytes).
struct awb_dual_led_calib_point {
  uint32_t valid;
  float rg;
  float bg;
};
struct awb_dual_led_calibaration {
  uint32_t dual_led_calib_mode;
  uint32_t dual_led_calib_step;
  awb_dual_led_calib_point point[3];
};
static_assert(sizeof(awb_dual_led_calibaration) == 44, "awb_dual_led_calibaration");

// Dual-LED flash settings of the output (64 bytes).
struct awb_dual_led_data_type {
  float dual_led_ratio;
  int32_t led1_code;
  int32_t led2_code;
  int32_t led1_current;
  int32_t led2_current;
  awb_dual_led_calibaration calibration;
};
static_assert(sizeof(awb_dual_led_data_type) == 64, "awb_dual_led_data_type");

// The core's per-frame output: the words the core writes (644 bytes); the interface layer owns any
// further words of its copy.
struct awb_output_params_type {
  uint32_t converged;
  float final_gains[3];
  uint32_t color_temp;
  int32_t decision;
  int32_t illuminant_map[64];
  awb_ccm_type ccm;
  awb_ccm_type ccm_snapshot;
  awb_dual_led_data_type dual_led;
  float snapshot_gains[3];
  uint32_t snapshot_color_temp;
  float decision_gains[3];
  float conv_speed;
  float sgw_rg;
  float sgw_bg;
  uint32_t sgw_unused;
  float ref_rg[16];
  float ref_bg[16];
  uint32_t lsi;
  float last_wb[3];
  float adjusted_gain_r;
  float adjusted_gain_b;
};
static_assert(sizeof(awb_output_params_type) == 644, "awb_output_params_type");
static_assert(offsetof(awb_output_params_type, final_gains) == 4, "output");
static_assert(offsetof(awb_output_params_type, color_temp) == 16, "output");
static_assert(offsetof(awb_output_params_type, decision) == 20, "output");
static_assert(offsetof(awb_output_params_type, illuminant_map) == 24, "output");
static_assert(offsetof(awb_output_params_type, ccm) == 280, "output");
static_assert(offsetof(awb_output_params_type, ccm_snapshot) == 332, "output");
static_assert(offsetof(awb_output_params_type, dual_led) == 384, "output");
static_assert(offsetof(awb_output_params_type, snapshot_gains) == 448, "output");
static_assert(offsetof(awb_output_params_type, snapshot_color_temp) == 460, "output");
static_assert(offsetof(awb_output_params_type, decision_gains) == 464, "output");
static_assert(offsetof(awb_output_params_type, conv_speed) == 476, "output");
static_assert(offsetof(awb_output_params_type, sgw_rg) == 480, "output");
static_assert(offsetof(awb_output_params_type, ref_rg) == 492, "output");
static_assert(offsetof(awb_output_params_type, ref_bg) == 556, "output");
static_assert(offsetof(awb_output_params_type, lsi) == 620, "output");
static_assert(offsetof(awb_output_params_type, last_wb) == 624, "output");
static_assert(offsetof(awb_output_params_type, adjusted_gain_r) == 636, "output");
static_assert(offsetof(awb_output_params_type, adjusted_gain_b) == 640, "output");

// Torch gain-adjustment switch and parameters of the extension record (48 bytes), loaded with the
// tuning from the first 120-byte block at section 1552 (its bytes 8 to 51).
struct awb_torch_gain_adj_type {
  int32_t torch_gain_adjust;         // 1: the torch adjustment replaces the tuned mode
  int32_t torch_gain_adj_exp_index;  // exposure-index threshold (signed)
  int32_t torch_param;
  uint32_t torch_gain_adj_cct_high;
  uint32_t torch_gain_adj_cct_low;
  float torch_gain_adj_high[2];      // R, B
  float torch_gain_adj_low[2];       // R, B
  uint32_t torch_words[2];
  uint8_t reserved[4];
};
static_assert(sizeof(awb_torch_gain_adj_type) == 48, "awb_torch_gain_adj_type");

// Spectral-sensor records of the extension record: the frame's sample (60 bytes), one history
// entry with the normalised readings and the averages taken when it was written (60 bytes), and one
// ratio record (60 bytes).
struct ss_input_type {
  float ir, uv, clear, r, g, b;
  float exp_time;
  float gain;
  uint8_t bit;  // low byte of the sample's status word
  uint8_t reserved[27];
};
static_assert(sizeof(ss_input_type) == 60, "ss_input_type");
struct ss_history_entry_type {
  float ir, uv, clear, r, g, b;
  float exp_time;
  float gain;
  uint8_t bit;
  uint8_t pad[3];
  float ir_ave, uv_ave, clear_ave, r_ave, g_ave, b_ave;
};
static_assert(sizeof(ss_history_entry_type) == 60, "ss_history_entry_type");
static_assert(offsetof(ss_history_entry_type, ir_ave) == 36, "ss_history_entry_type");
struct ss_factor_type {
  float ir_uv;
  int32_t ir_uv_cnt;
  uint8_t reserved8[8];
  float ir_clear;
  int32_t ir_clear_cnt;
  float ir_rgb;
  int32_t ir_rgb_cnt;
  float uv_rgb;
  int32_t uv_rgb_cnt;
  float ir_uv_ave;
  float uv_clear_ave;  // no step writes it
  float ir_clear_ave;
  float ir_rgb_ave;
  float uv_rgb_ave;
};
static_assert(sizeof(ss_factor_type) == 60, "ss_factor_type");
static_assert(offsetof(ss_factor_type, ir_clear) == 16, "ss_factor_type");
static_assert(offsetof(ss_factor_type, ir_uv_ave) == 40, "ss_factor_type");

// The per-instance extension record (19,880 bytes): face inputs and state, spectral-sensor state,
// light-source index, exposure-history length, torch gain adjustment. Its bytes are also part of the
// simulator backup file, so the layout is fixed.
struct _awb_custom_data {
  uint8_t reserved0[4];
  float face_roi[10][5];
  uint8_t num_roi;
  uint8_t pad205[3];
  int32_t wb_frm_width;
  int32_t wb_frm_height;
  // Per-face results of the current frame.
  int32_t face_grid_x[8];
  int32_t face_grid_y[8];
  int32_t face_grid_dx[8];
  int32_t face_grid_dy[8];
  uint8_t reserved344[64];
  float face_rg_sum[8];
  float face_bg_sum[8];
  uint8_t reserved472[64];
  float face_rg[8];
  float face_bg[8];
  uint8_t reserved600[32];
  uint8_t reserved632[32];
  int32_t face_cnt[8];
  float face_roi_cct[8];
  int32_t face_decision[8];
  int32_t face_dist[8];
  int32_t valid_face_number;
  float face_ave_cct;
  int32_t face_y[8];
  int32_t y_ave;
  // Face state.
  float face_cct;
  uint8_t reserved840[8];
  int64_t hist_cct_sum;
  int32_t hist_face_cnt;
  float ideal_cct;
  float ideal_rg;
  float ideal_bg;
  int32_t face_weight_cnt;
  float face_weight;
  int32_t cct_interval;
  float ideal_rgbg_lut[6][2];
  float face_ave_rg;
  float face_ave_bg;
  int32_t face_prob_sum;
  uint8_t reserved944[16];
  int64_t face_prob_rg_sum;
  int64_t face_prob_bg_sum;
  int32_t face_prob_in;
  int32_t history_full;
  int64_t recent_cct_sum;
  int32_t recent_face_cnt;
  float confident_face_cct;
  int32_t recent_start;
  int32_t face_stats_cnt;
  int32_t valid_sample_cnt;
  int32_t no_face_frame_cnt;
  float w_org;
  float w_face;
  int32_t fd_stat_index_map[3888];
  float face_cct_history[30];
  float cur_sample_cct;
  float face_heuristic_cct[2];  // 16700: the scene heuristics clear the first
  float face_heuristic_factor[2];
  uint8_t face_init_zero16716[8];
  uint8_t reserved16724[4];
  uint8_t face_init_zero16728[8];
  int32_t aec_history_len;
  uint8_t reserved16740[8];
  // Face parameter set.
  int32_t face_weight_lut[10];
  int32_t cct_est_weight_lut[10];
  int32_t face_param16828;
  int32_t cct_interval_lut[6];
  float face_cct_thr[6];
  int32_t face_param16880[6];
  int32_t flash_min_face_cct;
  int32_t stop_lock_factor;
  float min_cct_offset_ratio;
  int32_t valid_sample_cnt_lo;
  int32_t valid_sample_cnt_hi;
  int32_t avrg_valid_weight_lo;
  int32_t avrg_valid_weight_hi;
  int32_t exp_index_hi;
  int32_t exp_index_lo;
  int32_t cct_lut[6];
  int32_t face_param16964[4];
  // Spectral sensor.
  ss_input_type ss_input;
  ss_history_entry_type ss_history[15];
  float ss_saturation[15][6];   // IR, UV, clear, R, G, B: 1.0 when the raw reading saturated
  float ss_convergence[15][6];  // 1.0 when the normalised reading did not jump
  ss_factor_type ss_factor[15];
  int32_t ss_history_pos;    // the entry the next push writes (0..14)
  int32_t ss_history_count;  // entries in the ring (0..15)
  uint8_t reserved19568[4];
  float ss_weight;           // spectral weight of the last weighed sample
  int32_t ss_weight_valid;  // 1 while the spectral weight interpolation is usable this frame
  int32_t ss_data_valid;    // 1 while the frame's spectral sample is usable for weighting
  int32_t ss_prob_in;
  int32_t lsi;
  uint32_t rear_face_enable;
  float ss_awb_w_lut[6][6];  // this frame's weight table: rows by colour temperature, columns by IR/clear
  float valid_stat_ratio;
  awb_torch_gain_adj_type torch;
  // Two records loaded with the tuning from the second 120-byte block at section 1672: the integer
  // of its first f32 with its first 36-byte block, then its second 36-byte block.
  int32_t tuning_record_value;
  uint8_t tuning_record_a[36];
  uint8_t tuning_record_pad[4];
  uint8_t tuning_record_b[36];
  uint8_t tuning_record_pad2[8];
};
static_assert(sizeof(_awb_custom_data) == 19880, "_awb_custom_data");
#define AWB_CUSTOM_AT(field, offset) \
  static_assert(offsetof(_awb_custom_data, field) == (offset), "_awb_custom_data " #field)
AWB_CUSTOM_AT(face_roi, 4);
AWB_CUSTOM_AT(num_roi, 204);
AWB_CUSTOM_AT(wb_frm_width, 208);
AWB_CUSTOM_AT(wb_frm_height, 212);
AWB_CUSTOM_AT(face_grid_x, 216);
AWB_CUSTOM_AT(face_grid_y, 248);
AWB_CUSTOM_AT(face_grid_dx, 280);
AWB_CUSTOM_AT(face_grid_dy, 312);
AWB_CUSTOM_AT(reserved344, 344);
AWB_CUSTOM_AT(face_rg_sum, 408);
AWB_CUSTOM_AT(face_bg_sum, 440);
AWB_CUSTOM_AT(reserved472, 472);
AWB_CUSTOM_AT(face_rg, 536);
AWB_CUSTOM_AT(face_bg, 568);
AWB_CUSTOM_AT(reserved600, 600);
AWB_CUSTOM_AT(reserved632, 632);
AWB_CUSTOM_AT(face_cnt, 664);
AWB_CUSTOM_AT(face_roi_cct, 696);
AWB_CUSTOM_AT(face_decision, 728);
AWB_CUSTOM_AT(face_dist, 760);
AWB_CUSTOM_AT(valid_face_number, 792);
AWB_CUSTOM_AT(face_ave_cct, 796);
AWB_CUSTOM_AT(face_y, 800);
AWB_CUSTOM_AT(y_ave, 832);
AWB_CUSTOM_AT(face_cct, 836);
AWB_CUSTOM_AT(hist_cct_sum, 848);
AWB_CUSTOM_AT(hist_face_cnt, 856);
AWB_CUSTOM_AT(ideal_cct, 860);
AWB_CUSTOM_AT(ideal_rg, 864);
AWB_CUSTOM_AT(ideal_bg, 868);
AWB_CUSTOM_AT(face_weight_cnt, 872);
AWB_CUSTOM_AT(face_weight, 876);
AWB_CUSTOM_AT(cct_interval, 880);
AWB_CUSTOM_AT(ideal_rgbg_lut, 884);
AWB_CUSTOM_AT(face_ave_rg, 932);
AWB_CUSTOM_AT(face_ave_bg, 936);
AWB_CUSTOM_AT(face_prob_sum, 940);
AWB_CUSTOM_AT(reserved944, 944);
AWB_CUSTOM_AT(face_prob_rg_sum, 960);
AWB_CUSTOM_AT(face_prob_bg_sum, 968);
AWB_CUSTOM_AT(face_prob_in, 976);
AWB_CUSTOM_AT(history_full, 980);
AWB_CUSTOM_AT(recent_cct_sum, 984);
AWB_CUSTOM_AT(recent_face_cnt, 992);
AWB_CUSTOM_AT(confident_face_cct, 996);
AWB_CUSTOM_AT(recent_start, 1000);
AWB_CUSTOM_AT(face_stats_cnt, 1004);
AWB_CUSTOM_AT(valid_sample_cnt, 1008);
AWB_CUSTOM_AT(no_face_frame_cnt, 1012);
AWB_CUSTOM_AT(w_org, 1016);
AWB_CUSTOM_AT(w_face, 1020);
AWB_CUSTOM_AT(fd_stat_index_map, 1024);
AWB_CUSTOM_AT(face_cct_history, 16576);
AWB_CUSTOM_AT(cur_sample_cct, 16696);
AWB_CUSTOM_AT(face_heuristic_cct, 16700);
AWB_CUSTOM_AT(face_heuristic_factor, 16708);
AWB_CUSTOM_AT(face_init_zero16716, 16716);
AWB_CUSTOM_AT(reserved16724, 16724);
AWB_CUSTOM_AT(face_init_zero16728, 16728);
AWB_CUSTOM_AT(aec_history_len, 16736);
AWB_CUSTOM_AT(reserved16740, 16740);
AWB_CUSTOM_AT(face_weight_lut, 16748);
AWB_CUSTOM_AT(cct_est_weight_lut, 16788);
AWB_CUSTOM_AT(face_param16828, 16828);
AWB_CUSTOM_AT(cct_interval_lut, 16832);
AWB_CUSTOM_AT(face_cct_thr, 16856);
AWB_CUSTOM_AT(face_param16880, 16880);
AWB_CUSTOM_AT(flash_min_face_cct, 16904);
AWB_CUSTOM_AT(stop_lock_factor, 16908);
AWB_CUSTOM_AT(min_cct_offset_ratio, 16912);
AWB_CUSTOM_AT(valid_sample_cnt_lo, 16916);
AWB_CUSTOM_AT(valid_sample_cnt_hi, 16920);
AWB_CUSTOM_AT(avrg_valid_weight_lo, 16924);
AWB_CUSTOM_AT(avrg_valid_weight_hi, 16928);
AWB_CUSTOM_AT(exp_index_hi, 16932);
AWB_CUSTOM_AT(exp_index_lo, 16936);
AWB_CUSTOM_AT(cct_lut, 16940);
AWB_CUSTOM_AT(face_param16964, 16964);
AWB_CUSTOM_AT(ss_input, 16980);
AWB_CUSTOM_AT(ss_history, 17040);
AWB_CUSTOM_AT(ss_saturation, 17940);
AWB_CUSTOM_AT(ss_convergence, 18300);
AWB_CUSTOM_AT(ss_factor, 18660);
AWB_CUSTOM_AT(ss_history_pos, 19560);
AWB_CUSTOM_AT(ss_history_count, 19564);
AWB_CUSTOM_AT(ss_weight, 19572);
AWB_CUSTOM_AT(ss_weight_valid, 19576);
AWB_CUSTOM_AT(ss_data_valid, 19580);
AWB_CUSTOM_AT(ss_prob_in, 19584);
AWB_CUSTOM_AT(lsi, 19588);
AWB_CUSTOM_AT(rear_face_enable, 19592);
AWB_CUSTOM_AT(ss_awb_w_lut, 19596);
AWB_CUSTOM_AT(valid_stat_ratio, 19740);
AWB_CUSTOM_AT(torch, 19744);
AWB_CUSTOM_AT(tuning_record_value, 19792);
AWB_CUSTOM_AT(tuning_record_b, 19836);
#undef AWB_CUSTOM_AT

// Core set request (awb_set_param_info_type): the code, then from byte 8 the code's payload.
struct awb_tuning_params_type;
struct awb_set_aec_parms_core;
struct _awb_role_switch_params_t;

// Core get request and its answer (algorithm/awb_get.h).
struct awb_get_param_info_type;
struct awb_get_param_output_type;

#endif  // CAMERA_STATS_AWB_AWB_CORE_TYPES_H_
