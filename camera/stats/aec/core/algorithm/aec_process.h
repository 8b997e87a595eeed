// The exposure engine's per-frame steps: statistics parsing, luma weights and anti-banding, current
// luma and metering, motion measurement, and the frame-history lookups they share.
#ifndef CAMERA_STATS_AEC_CORE_ALGORITHM_AEC_PROCESS_H_
#define CAMERA_STATS_AEC_CORE_ALGORITHM_AEC_PROCESS_H_

#include <cstdint>
#include <functional>

#include "camera/stats/aec/core/aec_core_types.h"

// ---- Statistics parsing ----
int32_t aec_process_stats_parsing(_aec_internal_control* aec);
int32_t aec_process_config_stats_mode(_aec_internal_control* aec);
int32_t aec_process_parse_bayer_stats(const aec_stats_input_type* stats, aec_algo_parsed_stats_t* parsed,
                                      aec_algo_region_screen_t* screen, unsigned int subsampling_factor,
                                      const aec_luma_weight_t* weights, float msb_gain);
int32_t aec_process_stats_calc_ysum(float* luma, float* r, float* g, float* b, float* saturation,
                                    const q3a_core_bg_stats_type* bg, int num_cells, float scaler,
                                    const aec_luma_weight_t* weights);
int32_t aec_process_stats_calc_ysum_for_be_stats(float* luma, float* saturation, const q3a_core_bg_stats_type* be,
                                                 int num_cells, float scaler);
void aec_process_apply_rolloff_video_hdr_stats(_aec_internal_control* aec);
// The lens roll-off gain of cell `cell` of the 16 x 16 grid (row-major); 1.0 outside the grid.
float aec_process_rolloff_gain(int cell);
void aec_process_screen_regions_legacy(const float* luma, int count, aec_algo_region_screen_t* screen);
void aec_process_subsample_bhist(unsigned int* output, const unsigned int* input, unsigned int ratio);
int aec_subsmpl_init(unsigned int factor);
int aec_subsmpl_increment(int index, unsigned int factor, unsigned int width);
void aec_process_util_calc_circular_roi_luma_sum(int use_bg, const q3a_core_bg_stats_type* bg, const float* luma_grid,
                                                 unsigned int width, unsigned int height, float cx, float cy, float w,
                                                 float h, float fall_off, float scaler,
                                                 const aec_luma_weight_t* weights, float* sum, float* weight,
                                                 const float* region_values);
// Whether a Bayer grid's header and planes may be read (dimensions, region count, pixel count).
bool aec_process_bg_stats_readable(const q3a_core_bg_stats_type* bg);

// ---- Extreme colour ----
// The target offset (0 or negative) for luma target `target`; also fills the scene-detection counts.
float aec_extreme_color_update(_aec_internal_control* aec, float target);
void aec_extreme_color_prepare_frame(_aec_internal_control* aec, float gain_r, float gain_g, float gain_b,
                                     int num_sampled);
void aec_extreme_color_process_region(_aec_internal_control* aec, int index, float target);

// ---- Luma weights and anti-banding ----
void aec_adjust_luma_weight(_aec_internal_control* aec);
float aec_calc_bg_stats_region_luma(const q3a_core_bg_stats_type* bg, uint32_t pixels, int region, float scale,
                                    const aec_luma_weight_t* weights, float* green);
void aec_process_apply_antibanding(_aec_internal_control* aec, float* gain, uint32_t* line_count);
float aec_process_cap_adrc_based_on_antibanding(_aec_internal_control* aec);

// ---- Frame-history lookups ----
float aec_process_get_matching_drc_gain_from_history(const _aec_internal_control* aec, uint32_t frame_id);
int32_t aec_process_get_matching_index_from_history(const _aec_internal_control* aec, uint32_t frame_id);

// ---- Current luma and metering ----
float aec_process_calculate_current_luma(_aec_internal_control* aec);
float aec_process_calculate_lux_index(_aec_internal_control* aec);
float aec_process_calc_current_bayer_metered_luma(_aec_internal_control* aec);
void aec_process_calc_current_hist_metered_luma(_aec_internal_control* aec);
float aec_process_calc_roi_luma_with_mtr_area(_aec_internal_control* aec);
int32_t aec_process_calculate_current_luma_for_af(_aec_internal_control* aec);
void aec_process_apply_multi_luma_target(_aec_internal_control* aec);
// The normal luma target of the tuning at a lux index (interpolated over its lux triggers).
float aec_process_get_lux_luma_target(const _aec_internal_control* aec, float lux_idx);
float aec_process_calculate_staggered_hdr_luma(_aec_internal_control* aec);
// Mean of `count` values, weighted when `weights` is given; limited to 0.5 .. 255.
float aec_process_calculate_simple_weighted_luma(const float* values, const float* weights, unsigned short count);
// The bin array of the first Bayer histogram of the given channel type, or none.
const uint32_t* aec_process_get_bhist_stats(const _aec_internal_control* aec, uint32_t channel);

// ---- Face and touch metering ----
// Face weight from the largest face's share of the preview height (small/large weights, small/large sizes).
float aec_process_calc_face_luma_weight_by_size(_aec_internal_control* aec, float w1, float w2, float s1, float s2);
// The face offset to add to luma target `target`: the lux-dependent face target blended in by face size.
float aec_process_calc_face_target_adjust(_aec_internal_control* aec, float target);
// Blend of the face regions' luma into `frame_luma` (region values: a saved 16 x 16 grid, or none for the
// statistics block).
float aec_process_calc_roi_luma_with_face(_aec_internal_control* aec, float falloff, float weight, float frame_luma,
                                          float* region_values);
// LED face detection: keeps the region lumas of the LED-off (state 0) or pre-flash (state 1) store.
void aec_process_led_fd_store_status(_aec_internal_control* aec, q3a_led_flash_state_t state);
// LED face detection: moves the stored main-flash index towards the one that exposes the faces, by size.
void aec_process_led_fd_update(_aec_internal_control* aec);
// Blend of the touch ROI's luma (ROI in preview pixels) into `frame_luma`.
float aec_process_calc_roi_luma_with_touch(_aec_internal_control* aec, float frame_luma, float falloff,
                                           float weight);
// The frame's ROI luma control: touch, face (with its timers) or metering areas may replace `cur_luma`.
void aec_process_calc_roi_luma_ctrl(_aec_internal_control* aec);

// ---- Histogram target and adaptive DRC ----
// The histogram tuning's lux-zone interpolation at a lux index: zone `lo`, the next zone `hi` and the
// weight `r` of the next zone (k from 0 and r from 1.0 before the trigger lookup).
struct aec_hist_zone_blend_t {
  uint32_t lo;
  uint32_t hi;
  float r;
  float Of(float at_lo, float at_hi) const { return at_lo + (at_hi - at_lo) * r; }
  float Of(const float* per_zone) const { return Of(per_zone[lo], per_zone[hi]); }
};
aec_hist_zone_blend_t aec_process_hist_zone_blend(const aec_hist_metering_adapter* tuning, float lux_idx);
// The histogram offset to add to luma target `target`: the target pulled into the band that keeps the
// brightest pixels from saturating (and, with dark-end control, the darkest from being crushed), limited
// around `target`, with any brightening split off as the ADRC target gain. Leaves the histogram
// statistics, the filtered targets and the dark-boost ratio behind; 0 on bad input.
float aec_process_calc_hist_target_adjust(_aec_internal_control* aec, float target);
// The image pipeline's DRC gains for ADRC share `adrc_index` at `lux_idx` (all -1.0 when ADRC is off).
void aec_process_update_adrc_gains(_aec_internal_control* aec, float adrc_index, float lux_idx,
                                   aec_adrc_gain_params_t* params);
// Moves `hist_ctrl.adrc_index` towards its target by whole steps and `exp_index` the other way.
void aec_process_adrc_convergence(_aec_internal_control* aec);

// ---- Frame skip ----
// 1 when the dynamic skip skips this preview/video frame.
int32_t aec_process_dfs_is_frame_to_skip(_aec_internal_control* aec);
// 1 when an event asks that this frame's exposure adjustment be skipped; runs the event counters down.
int32_t aec_process_check_skip_needed(_aec_internal_control* aec);
// Adds the packed exposure index to the history and arms the skip after two stable evaluations.
void aec_process_configure_dynamic_frame_skip(_aec_internal_control* aec, aec_core_output_type* output);

// ---- Low-light shot ----
// The lux condition (0-5) and the low-light status (0, 4 or 5).
void aec_process_get_lls_status(_aec_internal_control* aec);
// Re-plans an exposure (gain, line count) for the low-light shot.
void aec_process_lls_update(_aec_internal_control* aec, float* gain, uint32_t* line_count);

// ---- Sensor HDR ----
// Decides `svhdr_ctrl`'s exposure ratio and tone-mapping gamma from the histograms; adds no target offset
// (always 0.0).
float aec_process_shdr(_aec_internal_control* aec);
// The ratio the sensor can take: at most 64, at least its line-count bound.
float aec_process_shdr_sensor_specific_exp_ratio_decision(const _aec_internal_control* aec, float ratio);

// ---- Day and IR mode ----
void aec_process_check_day_ir_mode_switch(_aec_internal_control* aec);
// 1 when the region colours look like daylight bright enough to leave IR mode.
int32_t aec_process_calc_day_light_contribution(_aec_internal_control* aec);

// ---- Special convergences ----
// The smooth step towards index adjustment `a` given the unreflected adjustment `u` and speed `s`:
// nothing unless `a` goes beyond `u`, limited by the reflect delay, at least one step from rest.
int32_t aec_process_smooth_step(const _aec_internal_control* aec, double a, int32_t u, float s);
void aec_process_aggressive_aec_convergence(_aec_internal_control* aec);
void aec_process_ir_mode_smooth_convergence(_aec_internal_control* aec);
void aec_process_adv_fast_convergence(_aec_internal_control* aec);
void aec_process_fast_aec_convergence(_aec_internal_control* aec);
void aec_process_dual_led_calib_convergence(_aec_internal_control* aec);
void aec_process_led_convergence(_aec_internal_control* aec);
// 1 when this frame of fast start-up is skipped (the skip counter counts down, then reloads).
int32_t aec_process_fast_aec_frame_skip(_aec_internal_control* aec);
// Writes and returns the fast start-up luma target.
float aec_process_calc_luma_target_for_fast_aec(_aec_internal_control* aec);
// Splits the table exposure at exp_index + adrc_index into a sensor exposure and the DRC gain.
void aec_process_calculate_exposure_for_adrc(_aec_internal_control* aec, int exp_index, float adrc_index,
                                             float* gain, unsigned int* line_count, float* pre_drc_gain,
                                             unsigned int* pre_drc_line_count);

// ---- Motion compensation and HDR indoor detection ----
// The statistics-based compensation: reads the measured scene motion (the median of the last five
// measurements) and traces it; it keeps the exposure and changes no state.
void aec_process_compensate_motion(_aec_internal_control* aec);
// Shortens the exposure time and raises the gain by the filtered gyro factor `motion_comp.tf_etto`.
void aec_process_compensate_motion_gyro(_aec_internal_control* aec);
// Two-threshold hysteresis of `hdr_indoor_detected` on the lux index.
void aec_process_detect_hdr_indoor(_aec_internal_control* aec);

// ---- State predicates ----
int aec_process_is_luma_in_tolerance(float luma, float target, float tol_ratio, uint16_t tol, int use_ratio);
int aec_process_is_luma_below_tolerance(float luma, float target, float tol_ratio, uint16_t tol, int use_ratio);
int aec_process_is_in_extend_ev_range(const _aec_internal_control* aec);
int aec_process_is_luma_exhausted_below_tolerance(const _aec_internal_control* aec, float luma, float target,
                                                  float tol_ratio, uint16_t tol, int use_ratio);
uint32_t aec_process_is_adrc_enabled(const _aec_internal_control* aec);
// May release `lock.af` (camera shake or a luma far from the target under Bayer metering).
int aec_process_is_locked(_aec_internal_control* aec);
void aec_process_config_fast_conv(_aec_internal_control* aec);
// Staggered video HDR: splits the packed exposure (line count, gain) into the short and long pair by
// `svhdr_ctrl.hdr_exposure_ratio` and reports the pair, the merge parameters and the long exposure.
void aec_process_calc_stagerred_video_hdr_output(_aec_internal_control* aec, aec_core_output_type* output,
                                                 uint32_t line_count, float gain);
// The touch-EV verdict of the frame (`touch_ev.result`): pending while a touch waits on settled frames,
// else whether the luma still moves against the previous frame and the recent average.
void aec_process_check_touch_ev_result(_aec_internal_control* aec);
// A pending long-shot exposure (state 1) becomes the current one once long shot is enabled (state 2).
void aec_process_handle_longshot_state(_aec_internal_control* aec);

// ---- Earlier frames ----
float aec_process_get_previous_luma_average(const _aec_internal_control* aec, uint8_t count);
float aec_process_get_previous_luma(const _aec_internal_control* aec);
int32_t aec_process_get_unreflected_exp_index_adjust(const _aec_internal_control* aec);
int32_t aec_process_get_previous_exp_index_adjust(const _aec_internal_control* aec);
float aec_process_get_previous_hist_luma_avg(const _aec_internal_control* aec);

// ---- Convergence, exposure update, settling ----
void aec_process_adjust_exposure(_aec_internal_control* aec);
void aec_process_fast_smooth_convergence(_aec_internal_control* aec);
void aec_process_slow_smooth_convergence(_aec_internal_control* aec);
// 1 while the exposure is to be held. The luma tolerance is the core's (ratio, absolute, ratio switch).
int32_t aec_process_slow_smooth_holding_time_control(aec_algo_slow_smooth_conv_t* slow, aec_algo_luma_ctrl_t* luma,
                                                     aec_slow_conv_adapter* tuning, float tol_pct, uint16_t tol_legacy,
                                                     int by_pct);
void aec_process_update_exposure_params(_aec_internal_control* aec);
void aec_process_determine_exposure_table_for_fast_aec(_aec_internal_control* aec);
void aec_process_check_luma_settle(_aec_internal_control* aec);
void aec_process_save_current_frame_history(_aec_internal_control* aec);

// ---- Motion measurement ----
float aec_process_calculate_motion(_aec_internal_control* aec);
float aec_process_calculate_motion_for_flat_scene(_aec_internal_control* aec);

// ---- ISO ----
uint32_t aec_process_iso_quantization(const _aec_internal_control* aec, float iso);
uint32_t aec_process_real_gain_to_iso(const _aec_internal_control* aec, float gain);
// ISO to real gain: iso100_gain * ISO / 100, at most 16 x the sensor's largest gain.
float aec_process_iso_to_real_gain(const _aec_internal_control* aec, unsigned int iso);
// Rewrites a (gain, line count) pair for the manual ISO (zero-shutter-lag preview only).
void aec_process_apply_iso(_aec_internal_control* aec, float* gain, unsigned int* line_count);
// The three manual exposure paths: they rewrite `gain` and `line_count`.
void aec_process_manual_iso_auto_exp_time(_aec_internal_control* aec);
void aec_process_auto_iso_manual_exp_time(_aec_internal_control* aec);
void aec_process_manual_iso_manual_exp_time(_aec_internal_control* aec);

// ---- LED need and speckle screening ----
// Per frame: the lux hysteresis of the LED (and of LED face detection), `snapshot_led_needed`, `flash_needed`.
void aec_process_update_led_needed(_aec_internal_control* aec);
// Lowers `flash->k` of saturated speckles (regions with a saturated neighbourhood).
void aec_process_led_speckle_screening(_aec_internal_control* aec, aec_algo_flash_t* flash);
// Weight 0 .. 1 of a speckle's k excess from its own and its marked neighbours' saturation.
float aec_process_led_speckle_get_weight(const uint8_t* mask, const float* saturation, int index, int width,
                                         int height, float start, float end);
// Grows the 1s of a binary mask by one element in each of the four directions.
void aec_process_util_dilate_binary_mask(uint8_t* mask, uint16_t width, uint16_t height);
// Trace lines of a 16 x 16 grid, a row a line: `format` takes the row and its 16 values (`value` of
// the cell index); the bright map's rows as "bright_map[%d] = %d, ...".
void aec_process_log_grid(const char* format, const std::function<double(int)>& value);
void aec_process_log_bright_map(const uint8_t* mask);
// Keeps only the ratios above the percentile floor of `sorted` above 1, bent by the strength's cube.
void aec_process_compute_k_stats_adj(const float* sorted, float* k, float top_percentile, float strength);
// The lux index the scene will have under the main flash (flux ratio main / pre-flash), at least 0.
float aec_process_estimate_led_lux_index(_aec_internal_control* aec, float flux_ratio);

// ---- LED flash estimation ----
// State Q3A_LED_OFF stores the LED-off measurement (and the driving currents); Q3A_LED_LOW stores the
// pre-flash measurement and runs the estimation (main-flash index, sensitivities, DRC set, snapshot).
void aec_process_led_store_estimation(_aec_internal_control* aec, q3a_led_flash_state_t state);
// The pre-flash, main-flash and full-power LED settings from the mix tables and the current budget.
void aec_process_led_estimate_driving_currents(_aec_internal_control* aec);
// The mix of table `table` (n entries) whose colour point meets the line of slope `slope` through (x, y).
void aec_process_estimate_dual_led_settings(_aec_internal_control* aec, const LED_mix_adapter* table, int n,
                                            float slope, float x, float y, aec_led_combination_type* out);
// Saturation mask, per-region flash gain `k` and the bias table of the weighted lumas.
void aec_process_estimate_led_bias_table(_aec_internal_control* aec, float strength, float flux_ratio);
// The main-flash exposure index from the LED-off and pre-flash lumas and indices; may set the
// white-balance sensitivities (save_awb) and blend the DRC gain.
int aec_process_led_adjust_exp_settings(_aec_internal_control* aec, float luma_off, float luma_on, int index_off,
                                        int index_on, float flux_ratio, int save_awb, float* drc_gain, int face);
// A main-flash index under the generic tuning's flash index limit (switch `generic_tail.g`, divisor
// `generic_tail.h`): at most trunc(`exp_tbl_val` / q + 0.5) - 1, and at least 0.
int32_t aec_process_led_limit_flash_index(const _aec_internal_control* aec, int32_t index);
// Puts the stored LED-off exposure back.
void aec_process_led_restore_exp(_aec_internal_control* aec);
// Region lumas of a statistics block (pixels per region / 4, the given scale and channel weights).
void aec_process_led_backup_bg_stats(const q3a_core_bg_stats_type* bg, float* out, float scale,
                                     const aec_luma_weight_t* weights);

// ---- Snapshot exposure ----
// Fills `snap` from a preview exposure (gain, line count) under the flash state; always 1.
uint32_t aec_process_snapshot(_aec_internal_control* aec, float gain, unsigned int line_count,
                              aec_proc_flash_state_type flash_state);
// Applies a new EV compensation (`ev_adjust` steps) to the exposure index and the exposure.
void aec_process_adjust_exposure_for_compensation(_aec_internal_control* aec);

// ---- Output packing ----
void aec_process_pack_output(_aec_internal_control* aec, aec_core_output_type* output);
void aec_process_pack_eztune_output(_aec_internal_control* aec, aec_core_output_type* output);
void aec_process_pack_exif_info(_aec_internal_control* aec, aec_core_output_type* output);
void aec_process_calc_exp_index_for_awb(_aec_internal_control* aec);

// ---- Dual-camera synchronisation ----
// For four frames after a camera-information record asking for it, takes over the peer core's exposure
// state, converted by the sensitivity ratio of the two cameras and this camera's role.
void aec_sync_internal_structure(_aec_internal_control* aec);

#endif  // CAMERA_STATS_AEC_CORE_ALGORITHM_AEC_PROCESS_H_
