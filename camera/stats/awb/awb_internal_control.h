// The state record of one white-balance algorithm instance (_awb_internal_control, 7,106,968
// bytes): the tuning copy with its derived values, the decision state, the history, gains and
// colour temperature, flash and dual-LED state, the debug-data blob, the request fields and the last
// frame's request id and statistics handle. Allocated zero-filled by awb_init and passed first to
// every function of the core and the decision algorithm.
#ifndef CAMERA_STATS_AWB_AWB_INTERNAL_CONTROL_H_
#define CAMERA_STATS_AWB_AWB_INTERNAL_CONTROL_H_

#include <cstddef>
#include <cstdint>

#include "camera/stats/awb/algorithm/awb_bayer_struct.h"
#include "camera/stats/awb/awb_chromatix_wrapper.h"
#include "camera/stats/awb/awb_core_types.h"
#include "platform/camera/chi_algorithm.h"
#include "platform/camera/stats_bayer_grid.h"

constexpr uint32_t kAwbInternalControlBytes = 7106968;
constexpr uint32_t kAwbCustomDataBytes = 19880;
constexpr uint32_t kAwbHistoryEntryBytes = 68;
constexpr uint32_t kAwbHistoryMax = 30;
constexpr uint32_t kAwbDebugDataBytes = 26560;

// One decision-history entry (68 bytes).
struct awb_history_entry_type {
  int32_t word[17];
};
static_assert(sizeof(awb_history_entry_type) == kAwbHistoryEntryBytes, "history entry");

// The two floats of each white-balance gain record kept as 32-bit values and as floats.
struct awb_gain_record_type {
  float r;
  float g;
  float b;
  uint32_t color_temp;
};

// The exposure record of core set request 7 as the core keeps it.
struct awb_aec_record_type {
  uint32_t aec_param_valid;
  uint32_t snapshot_flash;
  uint32_t led_estimation_state;
  uint32_t prev_led_estimation_state;
  uint32_t c;
  uint8_t f;
  uint8_t unused[3];
  int32_t tables[4][10];
  uint32_t g;
  uint32_t h;
  uint32_t i;
  // Latched at the start of a flash estimation (previous state 0, new state 1).
  uint32_t led0_latch[2];
  uint32_t led0_latch_copy[2];
  uint32_t led1_latch[3];
  uint32_t led2_latch[2];
};

// Samples of the dual-LED calibration step in progress (32 bytes, cleared as a whole).
struct awb_dual_led_calib_buf_type {
  int32_t cnt;  // 0 to 3
  int32_t pos;  // next slot, 0 to 2
  float rg[3];
  float bg[3];
};
static_assert(sizeof(awb_dual_led_calib_buf_type) == 32, "dual-LED calibration buffer");

// Values derived from the tuning when it is loaded.
struct awb_tuning_derived_type {
  int32_t block1552_int[2];
  uint32_t weight_consistency;  // 1 when a weight of the block at 4092 is not 1
  int64_t preflash_pair[2][2];
  uint32_t led_param8248_u;
  int32_t flash_block1904_int;
  int32_t block10616_int[4];
  int32_t block12856_a[8];
  int32_t block12856_b[8];
  int32_t block12976_a[8];
  int32_t block12976_b[8];
  uint16_t ext_f30604_u16;
  uint16_t unused;
  int32_t value30972;  // at least 1, else 80
  float ext_int16464_f;
  float ext_int16472_f;
  float ext_point_rg[16];
  float ext_point_bg[16];
  float ext_point_rg_scaled[16];
  float ext_point_bg_scaled[16];
  float screening_limits[2];  // 100.0 each
  // Dynamic frame skip.
  uint32_t dfs_words[3];
  float dfs_param[2];
  // Correlation frame skip.
  uint32_t cfs_enable;
  float cfs_param;
  int32_t cfs_skip_threshold;
  uint32_t scale_count;
  int32_t derived_mode;
  uint32_t triangle_config[6];
  uint32_t triangle_table[1400];
  int32_t triangle_rows;
  float triangle_param[2];
  int32_t triangle_param25228;
  uint32_t triangle_words[4];
  uint8_t table25248[1200];
  int32_t table25248_rows;
  float reciprocal[16][2];
  // Reference gains of the request (G/R and G/B) and the override values.
  float ref_gain_ratio[2];
  uint32_t override_values[7];
  float param8264_1_2[2];
};

// Role switch record (392 bytes).
struct _awb_role_switch_params_t {
  uint32_t switch_request;
  uint32_t sync_mode;
  float gains[3];
  float last_wb[3];
  uint32_t words[2];
  int32_t decision;
  uint32_t color_temp;
  uint8_t rest[344];
};
static_assert(sizeof(_awb_role_switch_params_t) == 392, "role switch record");

// Per-region maps of the frame's statistics screening (cleared as a whole at the start of each
// frame). 3,888 is the capacity of every map.
struct awb_region_stats {
  int32_t num_h_regions;
  int32_t num_v_regions;
  float region_rg[kAwbMaxRegions];
  float region_bg[kAwbMaxRegions];
  float region_excluded_pct[kAwbMaxRegions];
  int32_t region_y[kAwbMaxRegions];
  int32_t outlier_max_y;
  int32_t region_b[kAwbMaxRegions];
  int32_t valid_stat_y[kAwbMaxRegions];
  int32_t cluster_max_y[4];  // A, H, fluorescent, day
  int64_t cluster_y_sum[4];  // A, H, fluorescent, day
  int32_t white_max_y;
  int32_t white_second_y;
  int32_t white_y_thr;
  int32_t pixels_per_region;
};

// Tuning values of the per-frame gain update, the snapshot and the flash settings, filled by the
// tuning load from the adapter (gain-update group, frame switches, derived mode, colour-matrix
// words, LED groups, pre-flash enables and dual-LED area; see load_placed_tuning in awb_set).
struct awb_frame_tuning_type {
  float gain_max[3];  // R, G, B: only the largest counts
  float gain_min[3];  // R, G, B: only the smallest counts
  float aggressiveness[2];  // normal, operation mode 1
  uint32_t face_awb_enable;  // only logged
  uint32_t gain_adjust_mode;  // 0 tables, 1 extended, 2 triangle, 4 and above none
  uint32_t cct_temp_filter_en;
  uint32_t single_frame_mode;
  uint32_t ccm_enable;
  uint32_t ccm_per_frame;  // 1: a colour-correction request after every confident frame
  uint32_t single_led_mode;
  uint32_t preflash_handling_enable;
  uint32_t preflash_enhance_enable;
  // The LED's colour point, its colour temperature and the two LED sensitivity values it was
  // calibrated at.
  float led_rg;
  float led_bg;
  uint32_t led_cct;
  float led_calibrated_sensitivity[2];
  awb_dual_led_settings_type dual_led;
  // Frame skip: the skip count that replaces the dynamic choice, the exposure skip override
  // (enable, exposure-index threshold, skip count) and the switch of the history-stability test of
  // the correlation skip.
  uint8_t frame_skip_count;
  uint8_t unused_frame_skip[3];
  int32_t exp_skip_override[3];
  uint32_t history_stability_enable;
};

#define AWB_INTERNAL_CONTROL_FIELDS                                                           \
  uint32_t first_init;                                                                         \
  uint32_t bypass_temporal_filter;                                                             \
  uint32_t tuning_loaded;                                                                      \
  uint32_t reinit_status;                                                                      \
  /* Tuning copy and derived values. */                                                        \
  awb_algo_tuning_adapter tuning;                                                              \
  awb_tuning_derived_type derived;                                                             \
  /* Request fields. */                                                                        \
  uint32_t metadata_level;                                                                     \
  int8_t dual_led_forced_idx;                                                                  \
  uint8_t unused_request[3];                                                                   \
  uint32_t core_op_mode;                                                                       \
  uint32_t dual_led_calib_mode;                                                                \
  awb_dual_led_calibaration dual_led_calib;                                                    \
  awb_dual_led_calib_buf_type dual_led_calib_buf; /* the last three agreeing-frame samples */ \
  float dual_led_calib_lo; /* accepted band around the golden value, as factors */              \
  float dual_led_calib_hi;                                                                     \
  awb_aec_record_type aec;                                                                     \
  uint32_t main_flash;                                                                         \
  uint32_t fast_start;                                                                         \
  uint32_t stats_format_flag; /* snapshot HDR type 2: fixed statistics shift, no stats gain */ \
  struct {                                                                                     \
    uint32_t enable;                                                                           \
    float conv_speed;                                                                          \
  } conv_speed;                                                                                \
  uint32_t role_switch_pre[5];                                                                 \
  _awb_role_switch_params_t role_switch;                                                       \
  uint32_t role_switched;                                                                      \
  uint8_t als_pre_block[100];                                                                  \
  awb_als_info als;                                                                            \
  /* History. */                                                                               \
  awb_history_entry_type* awb_history;                                                         \
  uint32_t awb_history_buffer_size;                                                            \
  uint32_t awb_history_next_pos;                                                               \
  uint32_t awb_history_count;                                                                  \
  /* Gains and colour temperature. */                                                          \
  awb_gain_record_type initial_gains;                                                          \
  uint32_t initial_gain_bits[3];                                                               \
  awb_gain_record_type mirror_gains;                                                           \
  uint32_t mirror_value;                                                                       \
  uint32_t gain_mirror_enable;                                                                 \
  uint32_t core_value; /* the tuned region-skip pattern (section 16348) */                    \
  uint32_t skip_pattern; /* the region-skip pattern in use (get request 9) */                 \
  uint32_t unused_skip_pattern;                                                                \
  float current_gains[3];                                                                      \
  uint32_t current_gain_bits[3];                                                               \
  float last_wb[3];                                                                            \
  float final_gains[3];                                                                        \
  uint32_t gain_normalize_enable;                                                              \
  uint32_t color_temp;                                                                         \
  float adjusted_gain_r;                                                                       \
  float adjusted_gain_b;                                                                       \
  int32_t decision;                                                                            \
  int32_t decision_prev[4];                                                                    \
  int32_t decision_core;                                                                       \
  float decision_rg;                                                                           \
  float decision_bg;                                                                           \
  int32_t frame_cnt;                                                                           \
  uint32_t status_word;                                                                        \
  uint32_t converged;                                                                          \
  float current_rg;                                                                            \
  float current_bg;                                                                            \
  void* stored_awb_state; /* awb_stored_state_type kept by the caller; may be null */         \
  int32_t stored_state_values[9];                                                              \
  int16_t stored_state_offsets[3];                                                             \
  uint16_t unused_stored;                                                                      \
  /* Frame skip. */                                                                            \
  uint32_t dfs_change_pos;    /* write index of dfs_change */                                  \
  uint32_t frame_skip_pre;    /* settings words cleared with the skip state, not read */       \
  float frame_skip_values[10];                                                                 \
  float cfs_corr;             /* correlation of the last computed frame */                     \
  uint32_t cfs_skip_cnt;      /* correlated skips in a row */                                  \
  uint32_t cfs_stable_cnt;    /* frames in a row with a stable history */                      \
  uint32_t cfs_ref_reset;     /* 1: the reference is replaced before it is used */             \
  uint32_t frame_skip_extra;                                                                   \
  float dfs_change[10];       /* the last ten largest per-channel gain changes, percent */     \
  uint32_t cfs_prev_skip_conf; /* skip count of the last dynamic configuration */              \
  uint32_t cfs_sample[256];   /* green averages of the sampled regions */                      \
  int32_t cfs_cur[256];       /* those minus their mean */                                     \
  int32_t cfs_ref[256];       /* the reference frame's zero-mean values */                     \
  int64_t cfs_cur_sq;                                                                          \
  int64_t cfs_ref_sq;                                                                          \
  /* Per-frame exposure and flash inputs. */                                                   \
  uint32_t frame_id;                                                                           \
  int32_t face_luma_factor;                                                                    \
  uint32_t max_exp_index_copy;                                                                 \
  uint32_t prev_external_flash_mode;                                                           \
  uint32_t prev_frame_torch_flash_on; /* the driver's copy; the screening keeps its own */      \
  uint32_t snapshot_flash;                                                                     \
  float flash_sensitivity_off;                                                                 \
  float flash_sensitivity_low;                                                                 \
  float flash_sensitivity_high;                                                                \
  uint32_t frames_to_skip;                                                                     \
  /* Convergence record and the gains of the last confident frame. */                         \
  int32_t awb_converge_cnt;                                                                    \
  float converged_rg;                                                                          \
  float converged_bg;                                                                          \
  float prev_rg;                                                                               \
  float prev_bg;                                                                               \
  float prev_decision_gains[3];                                                                \
  /* Gains of the last frame without main flash and a copy of its final gains. */              \
  float led_off_gains[3];                                                                      \
  float led_off_final_gains[3];                                                                \
  int32_t ccm_result;                                                                          \
  awb_frame_tuning_type frame_tuning;                                                          \
  int32_t exp_index;                                                                           \
  int32_t max_exp_index;                                                                       \
  float lux_idx;                                                                               \
  uint32_t external_flash_mode;                                                                \
  uint32_t torch_flash_on;                                                                     \
  uint32_t prev_torch_flash_on;                                                                \
  float stats_gain;                                                                            \
  uint32_t sample_step; /* stride between screened regions (0 screens every region) */        \
  const StatsBayerGrid* current_stats; /* the frame's grid statistics */                       \
  awb_output_params_type* current_output; /* the frame's output record, when one is packed */ \
  int32_t face_awb_mode; /* 1 front-camera face set, 2 rear-camera set, else off */            \
  uint32_t extended_tuning_enable;                                                             \
  uint32_t preflash_heuristic_enable;                                                          \
  awb_region_stats region_stats;                                                               \
  /* Grid of the decision (instance copies). */                                                \
  float grid_origin;                                                                           \
  float grid_step;                                                                             \
  /* Colour matrices. */                                                                       \
  uint32_t ccm_flag;                                                                           \
  float ccm[9];                                                                                \
  int16_t ccm_offset[3];                                                                       \
  float ccm_nf[9];                                                                             \
  int16_t ccm_nf_offset[3];                                                                    \
  float ccm_snapshot[9];                                                                       \
  int16_t ccm_snapshot_offset[3];                                                              \
  int32_t ccm_request_cct;                                                                     \
  int32_t ccm_request_lux;                                                                     \
  /* Flash and dual-LED state. */                                                              \
  float led_gains[3];                                                                          \
  float flash_gains[3];                                                                        \
  int32_t led1_code;                                                                           \
  int32_t led2_code;                                                                           \
  int32_t led1_current;                                                                        \
  int32_t led2_current;                                                                        \
  float dual_led_ratio;                                                                        \
  float led_adj_r;                                                                             \
  float led_adj_b;                                                                             \
  float led_ref_rg;                                                                            \
  float led_ref_bg;                                                                            \
  uint32_t led_off_cct;                                                                        \
  float single_led_ref_rg;                                                                     \
  float single_led_ref_bg;                                                                     \
  float ambient_rg;                                                                            \
  float ambient_bg;                                                                            \
  uint32_t ambient_cct;                                                                        \
  /* Debug data. */                                                                            \
  uint8_t debug_data[kAwbDebugDataBytes];                                                      \
  /* Last frame. */                                                                            \
  uint32_t request_id;                                                                         \
  const void* stats_handle;                                                                    \
  const ChiAlgorithmInterface* host_interface; /* the host's callbacks (frame skip's tag read) */ \
  const awb_input_params_type* saved_input;                                                    \
  /* Extension record. */                                                                      \
  _awb_custom_data* awb_custom_data_p;                                                         \
  /* Gain adjustment: the exposure control's scene metric of the frame (special region). */    \
  float aec_metric;                                                                            \
  /* The last pair of the sixteen-point (ext) gain adjustment, for the debug data. */           \
  float ext_adjust_gain_r;                                                                     \
  float ext_adjust_gain_b;                                                                     \
  /* Flash colour correction: the flash matrix of the current ratio, the enhanced method's two */ \
  /* current tables, the flash's colour temperature (from the pre-flash handling) and the LED */  \
  /* setting key of the flash being taken (-1 for none). */                                     \
  chromatix_color_correction_adapter led_flash_ccm;                                            \
  float cur_flash_ccm_table[2][6][3];                                                          \
  uint32_t flash_cct;                                                                          \
  uint32_t dual_led_key;                                                                       \
  /* Pre-flash handling (the LED point is led_ref_rg/_bg of the LED-gain step): start */       \
  /* point, LED reference point, measured point (rg, bg each), LED-line flag, enhanced */      \
  /* sample count, the LED line (rg cell, bg cell) with its length, the enhanced position, */  \
  /* the pre-flash zone counts before the flash; the two current flash gain tables. */         \
  float preflash_start_point[2];                                                               \
  float led_ref_point[2];                                                                      \
  float preflash_point[2];                                                                     \
  int32_t led_point_on_line;                                                                   \
  int32_t preflash_sample_count;                                                               \
  int32_t led_line[241][2];                                                                    \
  int32_t led_line_len;                                                                        \
  int32_t led_line_pos;                                                                        \
  int32_t preflash_zone_count_prev[10];                                                        \
  /* Calibration ratios of the pre-flash handling (unit over golden): the daylight point for */ \
  /* the LED lines, the LED for the LED points; (1, 1) without calibration. */               \
  awb_rg_bg_point cal_line_ratio;                                                            \
  awb_rg_bg_point cal_led_ratio;                                                             \
  float cur_flash_gain_table[2][6][5];                                                         \
  /* Triangle adjustment: the located triangle's corners (third -1 on a boundary edge) and */  \
  /* their weights. */                                                                         \
  int32_t tri_vertex_idx[3];                                                                   \
  float tri_weight[3];                                                                         \
  /* Dual camera: the six locus transforms and the reference points they were built from. */  \
  int32_t dualcam_affine_ready;                                                                \
  float dualcam_affine[6][4];                                                                  \
  float dualcam_affine_source[4][16]; /* master rg, bg, current rg, bg */                      \
  /* Decision state. */                                                                        \
  awb_bayer_struct_t bayer;

namespace awb_internal_detail {
struct awb_internal_control_fields {
  AWB_INTERNAL_CONTROL_FIELDS
};
}  // namespace awb_internal_detail

struct _awb_internal_control {
  AWB_INTERNAL_CONTROL_FIELDS
  // Words of the record that no stage of this build uses yet.
  uint8_t reserved[kAwbInternalControlBytes - sizeof(awb_internal_detail::awb_internal_control_fields)];
};
#undef AWB_INTERNAL_CONTROL_FIELDS

static_assert(sizeof(_awb_internal_control) == kAwbInternalControlBytes, "_awb_internal_control");
static_assert(offsetof(_awb_internal_control, first_init) == 0, "the first-initialisation flag comes first");
static_assert(offsetof(_awb_internal_control, bayer) % 8 == 0, "decision state alignment");

#endif  // CAMERA_STATS_AWB_AWB_INTERNAL_CONTROL_H_
