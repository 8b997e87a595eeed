// Grid conversion, gain and history utilities, sub-zone searches, gain-adjustment tables and the
// dual-camera gain mappings of the white-balance decision algorithm.
#ifndef CAMERA_STATS_AWB_ALGORITHM_AWB_BAYER_UTILS_H_
#define CAMERA_STATS_AWB_ALGORITHM_AWB_BAYER_UTILS_H_

#include <cstdint>
#include <cstring>

#include "camera/stats/awb/awb_internal_control.h"

// A tuning record at `bytes` (the tuning's groups are byte arrays without alignment).
template <typename Record>
Record awb_record_at(const void* bytes) {
  Record r;
  std::memcpy(&r, bytes, sizeof(r));
  return r;
}

// Grid-cell arithmetic on tuning values: computed wide and saturated to 32 bits.
inline int32_t awb_saturate_i32(int64_t v) {
  return static_cast<int32_t>(v < INT32_MIN ? INT32_MIN : (v > INT32_MAX ? INT32_MAX : v));
}

// Grid indices of a ratio pair: trunc((v - grid_value[0]) * grid_scale + 0.5), a raw index of 0 or
// less stored as 0, one of 241 or more as 240. Returns 0 minus the number of low clamps.
int awb_bayer_float_to_grid_conversion(_awb_internal_control* awb, float rg, float bg, int* rg_idx,
                                       int* bg_idx);
// Ratio of grid index k: the mid-point of grid values k and k + 1 (index 240 uses the grid's value
// past its last index). k is clamped to 0..240.
float awb_bayer_grid_index_ratio(const awb_bayer_struct_t* bayer, int k);
// When the smaller of r and b is below 1.0, multiplies all three by its reciprocal.
void awb_util_scale_gains(float* r, float* g, float* b);
// Clears the history buffer and gives every entry its empty state; returns 1.
int awb_util_reset_history(_awb_internal_control* awb);
// Size of _awb_internal_control for a non-null argument, 0 for null.
unsigned int awb_get_object_size(_awb_internal_control* awb);

// Sub-zone searches: the sub-zone of point i of a line, its flag, locus position, column pair and
// the two weights. Always 0.
int awb_bayer_subzones_search_dayline1(awb_bayer_struct_t* bayer, int i, int* position, int* weight_b,
                                       int* weight_a, int* col_a, int* col_b);
int awb_bayer_subzones_search_dayline2(awb_bayer_struct_t* bayer, int i, int* position, int* weight_b,
                                       int* weight_a, int* col_a, int* col_b);
int awb_bayer_subzones_search_dayline3(awb_bayer_struct_t* bayer, int i, int* position, int* weight_b,
                                       int* weight_a, int* col_a, int* col_b);
int awb_bayer_subzones_search_day_flo_line(awb_bayer_struct_t* bayer, int i, int* position,
                                           int* weight_b, int* weight_a, int* col_a, int* col_b);
int awb_bayer_subzones_search_flo_line(awb_bayer_struct_t* bayer, int i, int* position, int* weight_b,
                                       int* weight_a, int* col_a, int* col_b);
int awb_bayer_subzones_search_F_A_line(awb_bayer_struct_t* bayer, int i, int* position, int* weight_b,
                                       int* weight_a, int* col_a, int* col_b);
int awb_bayer_subzones_search_A_H_line(awb_bayer_struct_t* bayer, int i, int* position, int* weight_b,
                                       int* weight_a, int* col_a, int* col_b);
// Point count of a reference line.
int awb_bayer_line_count(const awb_bayer_struct_t* bayer, awb_reference_line line);

// Gains of a decision point: R = 1/rg, G = 1, B = 1/bg, normalised by the smallest of 1, R and B
// when the tuning's gain normalisation is on. Returns 1.
int awb_bayer_rgb_gain_compute(_awb_internal_control* awb, float rg, float bg);

// -1 when the frame's exposure index is 0; else 0 when the exposure has settled (luma within 16 of
// its target, or the exposure index at the end of the table), else -1.
int awb_bayer_bawb_agw_aec_settle_check(_awb_internal_control* awb);

// Seven-point gain adjustment by colour temperature (anchors 6500, 7500, 2850, 4100, 4180, 2300,
// 5000 K); a factor of 0 becomes 1.0.
void awb_process_compute_gain_adj(float* r_factor, float* b_factor, const float* r_table,
                                  const float* b_table, unsigned int cct);
// Mired interpolation of the two tables between light types a and b.
void awb_process_interpolate_gain_adj(float* r_factor, float* b_factor, unsigned int cct,
                                      const float* r_table, const float* b_table, int a, int b);
// Torch gain adjustment (extension-record parameters).
void awb_process_compute_torch_gain_adj(_awb_internal_control* awb, float* r_factor, float* b_factor);

// The exposure regions of the gain adjustment as the tuning gives them: start and end of the
// blends from region k to k + 1 (records 0 to 3), and the special region's switch and aec-metric
// bounds.
struct awb_exp_region_tuning {
  int64_t start[4];
  int64_t end[4];
  uint32_t special_enable;
  float special_low;
  float special_high;
};
void awb_get_exp_index_regions(const _awb_internal_control* awb, awb_exp_region_tuning* out);

// The sixteen points of the ext table for the current exposure index (and aec metric, when the
// special region is on).
void awb_ext_initial_table_decision(_awb_internal_control* awb, float* r, float* b, int* cct);
// Ext gain adjustment: the factors of the sixteen points blended linearly in kelvin; also kept in
// ext_adjust_gain_r/_b. A table with a value that is not finite gives 1.0 with an error line.
void awb_calculate_ext_adjust_gain(_awb_internal_control* awb, float* r_factor, float* b_factor,
                                   unsigned int cct);

// Dual-camera gain request and result (388 bytes).
struct _awb_interpolation_gain_params_t {
  uint32_t mapping_mode;  // 1 fixed mapping, 2 overlap mapping
  float interpolated_gains[3];
  float last_gains[3];
  float gain_adj[2];
  uint32_t unused36;
  int32_t color_temp;
  float master_ref_rg[16];
  float master_ref_bg[16];
  float current_ref_rg[16];
  float current_ref_bg[16];
  float overlap_master[2];
  uint32_t unused308;
  float overlap_current[2];
  uint32_t unused320;
  float current_decision[2];
  uint8_t rest[56];
};
static_assert(sizeof(_awb_interpolation_gain_params_t) == 388, "interpolation gain record");

int awb_util_calculate_gain_by_overlap_color_mapping(const _awb_interpolation_gain_params_t* in,
                                                     _awb_interpolation_gain_params_t* out);
// Carries the master's white point onto this camera's reference locus by the similarity transform
// of its nearest locus segment; returns 1.
int awb_util_calculate_gain_by_fixed_gain_mapping(_awb_internal_control* awb,
                                                  const _awb_interpolation_gain_params_t* in,
                                                  _awb_interpolation_gain_params_t* out);
// Similarity transform (a, b, c, d): (x, y) -> (a x + b y + c, -b x + a y + d) carrying the source
// pair onto the target pair (a translation when the source points coincide).
void awb_dualcam_estimate_affine_transformation(float x1, float y1, float x2, float y2, float u1,
                                                float v1, float u2, float v2, float* transform);
void awb_dualcam_affine_transform(const float* point, float* out, const float* transform);
// The six transforms carrying each locus segment of the source points onto that of the targets.
void awb_init_dualcam_affine_transformation(const float* source_x, const float* source_y,
                                            const float* target_x, const float* target_y,
                                            float (*transforms)[4]);
// Locus segment (0 to 5) of a point, over reference points 0 to 6.
int awb_get_related_ref_line(const float* rg, const float* bg, const float* point);
// Point-to-segment distance from the perpendicular h, the end distances and the length.
float awb_get_shortest_dist_from_point_to_line(float h, float d1, float d2, float s);

#endif  // CAMERA_STATS_AWB_ALGORITHM_AWB_BAYER_UTILS_H_
