// Per-frame process of the white-balance core: the frame's road through the decision, the gain
// update and colour temperature, the snapshot and dual-LED estimates, the output packing and the
// simulator dump.
#ifndef CAMERA_STATS_AWB_AWB_PROCESS_H_
#define CAMERA_STATS_AWB_AWB_PROCESS_H_

#include <cstdint>

#include "camera/stats/awb/awb_internal_control.h"

// Light type numbered as the algorithm's reference points.
using chromatix_awb_all_light_adapter = int32_t;

// Manual white-balance gains R, G, B.
struct chromatix_manual_white_balance_adapter {
  float r_gain;
  float g_gain;
  float b_gain;
};

// The tuning tool's record: 32-bit words addressed by index (byte offset / 4).
constexpr int kAwbEztuneWords = 172;
struct awb_output_eztune_data_type {
  uint32_t word[kAwbEztuneWords];
};

// The grid statistics as the simulator dump writes them (248,864 bytes).
constexpr uint32_t kAwbDumpRegions = 3888;
struct q3a_bg_stats_t {
  uint32_t header[2];
  uint32_t region_count;
  uint32_t header12[4];
  uint32_t array[16][kAwbDumpRegions];
  uint32_t tail;
};
static_assert(sizeof(q3a_bg_stats_t) == 248864, "q3a_bg_stats_t");
static_assert(offsetof(q3a_bg_stats_t, region_count) == 8, "q3a_bg_stats_t");
static_assert(offsetof(q3a_bg_stats_t, array) == 28, "q3a_bg_stats_t");

// The simulator backup record (22,840 bytes, the .ais file).
struct awb_simulator_data_backup_t {
  awb_input_params_type input;
  _awb_custom_data custom;
  awb_history_entry_type awb_history[kAwbHistoryMax];
  uint32_t awb_history_next_pos;
  uint32_t awb_history_count;
  uint32_t awb_history_buffer_size;
  awb_aec_history_entry aec_history[kAwbAecMaxHistory];
  uint32_t aec_history_next_pos;
  uint32_t aec_history_count;
  float cct_temp_filter[30];
  uint32_t frame_id;
};
static_assert(sizeof(awb_simulator_data_backup_t) == 22840, "awb_simulator_data_backup_t");
static_assert(offsetof(awb_simulator_data_backup_t, custom) == 536, "backup");
static_assert(offsetof(awb_simulator_data_backup_t, awb_history) == 20416, "backup");
static_assert(offsetof(awb_simulator_data_backup_t, awb_history_next_pos) == 22456, "backup");
static_assert(offsetof(awb_simulator_data_backup_t, aec_history) == 22468, "backup");
static_assert(offsetof(awb_simulator_data_backup_t, aec_history_next_pos) == 22708, "backup");
static_assert(offsetof(awb_simulator_data_backup_t, cct_temp_filter) == 22716, "backup");
static_assert(offsetof(awb_simulator_data_backup_t, frame_id) == 22836, "backup");

// The system property that asks for one simulator dump.
inline constexpr const char kAwbSaveStatsProperty[] = "persist.camera.awb.savestats";

// One frame; returns 0. Called only by awb_process, which checks the pointers.
int awb_core_process(_awb_internal_control* awb, const awb_input_params_type* input,
                     awb_output_params_type* output);
// Fills the backup record from the saved input and the instance (at most 30 history entries).
void awb_process_backup_simulator_data(_awb_internal_control* awb, awb_simulator_data_backup_t* out);
// Copies the frame's grid into the dump record (at most 3,888 regions).
void awb_process_copy_bg_stats(_awb_internal_control* awb, q3a_bg_stats_t* out);
// Reduces the 64 x 48 per-region decision map to 8 x 8 platform illuminants (255 for none).
void awb_map_64x48_decision_to_8x8_decision(_awb_internal_control* awb, const int* region_decision,
                                            int* out64);
// The platform's illuminant number of a reference point (255 for 16 and above).
int map_decision_from_core_to_q3a(chromatix_awb_all_light_adapter decision);

// Gain helpers.
void awb_process_cap_gain(float* gain, float max_gain, float target_min, float current_min);
void awb_process_normalize_gain(float* r, float* g, float* b, float max_r, float min_r, float max_g,
                                float min_g, float max_b, float min_b);
void awb_process_ajdust_rgb_gains(float* r, float* g, float* b);
// awb_process_normalize_gain with the tuning's gain limits.
void awb_process_normalize_by_tuning(const _awb_internal_control* awb, float* r, float* g, float* b);
// The per-frame gain update: limits, blending, colour temperature, adjustment, normalisation.
void awb_process_update_wb_gain_values(_awb_internal_control* awb, float r, float g, float b);
// Colour temperature of a gain triple (0 when r or b is below 0.01); feeds the filter.
// The gain adjustment of `mode` (0 seven-point table, 1 ext table, 2 triangles) at colour
// temperature `cct` into (r, b); false, with nothing written, for any other mode.
bool awb_process_gain_adj_by_mode(_awb_internal_control* awb, uint32_t mode, unsigned int cct, float* r, float* b);
unsigned int awb_process_estimate_color_temperature(_awb_internal_control* awb, float r, float g,
                                                    float b);
void awb_process_estimate_gains_by_cct(_awb_internal_control* awb, float* r, float* g, float* b,
                                       unsigned int cct);
void awb_process_interpolate_ratio(awb_bayer_struct_t* bayer, unsigned int cct, float* rg, float* bg,
                                   chromatix_awb_all_light_adapter i, chromatix_awb_all_light_adapter j);

// Output packing, snapshot and dual-LED settings.
void awb_process_pack_output(_awb_internal_control* awb, awb_output_params_type* out);
void awb_process_snapshot(_awb_internal_control* awb, chromatix_manual_white_balance_adapter* gains,
                          int* cct);
void awb_estimate_dual_led_settings(_awb_internal_control* awb, float rg, float bg);
// The dual-LED estimate's results and the calibration record into an output record.
void awb_process_copy_dual_led_results(const _awb_internal_control* awb, awb_dual_led_data_type* data);
void awb_dual_led_calibration_apply_currents(_awb_internal_control* awb, awb_dual_led_data_type* data);
void awb_process_pack_eztune_output(_awb_internal_control* awb, awb_output_eztune_data_type* out);

#endif  // CAMERA_STATS_AWB_AWB_PROCESS_H_
