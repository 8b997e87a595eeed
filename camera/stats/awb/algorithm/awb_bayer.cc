/*
 * Prepares the state that the per-frame white-balance decision reads. awb_bayer_init clears
 * histories, filters and flags, while awb_bayer_config turns the reference ratios of the known
 * lights into a square grid. The configuration steps build on one another: the range gives the
 * grid values, these give the reference indices, and from the indices come the distance tables,
 * the reference lines and the green zone. Their order must therefore be kept, and a change to the
 * reference ratios calls for the whole configuration again.
 */
#include "camera/stats/awb/algorithm/awb_bayer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "camera/common/float_to_integer.h"
#include "camera/stats/awb/algorithm/awb_bayer_face.h"
#include "camera/stats/awb/algorithm/awb_bayer_outlier.h"
#include "camera/stats/awb/algorithm/awb_bayer_utils.h"
#include "camera/stats/awb/algorithm/ss_awb.h"
#include "camera/stats/awb/awb_log.h"

namespace {

// Index of a reference ratio: nearest grid value, a tie going up.
int reference_index(const awb_bayer_struct_t& bayer, float v, float lower, float upper) {
  if (v < lower) return 0;
  if (v >= upper) return kAwbGridMaxIndex;
  for (int k = 0; k < kAwbGridMaxIndex; ++k) {
    if (v <= bayer.grid_value[k + 1]) {
      // Between grid values 1.0 and 1.5, a v of 1.25 is equally far from both; the strict
      // comparison fails and k + 1 is taken. moved_index takes k for the same v.
      return (v - bayer.grid_value[k]) < (bayer.grid_value[k + 1] - v) ? k : k + 1;
    }
  }
  // Reached by a v between the last grid value and `upper`, since the grid stops short of the
  // upper end.
  return kAwbGridMaxIndex;
}

// Index of a moved ratio: nearest grid value, a tie going down.
int moved_index(const awb_bayer_struct_t& bayer, float v) {
  if (v < 0.0f) return 0;
  for (int k = 0; k < kAwbGridMaxIndex; ++k) {
    if (v < bayer.grid_value[k + 1]) {
      // A v between 0 and the first grid value makes the right-hand distance negative, so the
      // comparison fails and index 0 is returned.
      return (bayer.grid_value[k + 1] - v) < (v - bayer.grid_value[k]) ? k + 1 : k;
    }
  }
  return kAwbGridMaxIndex;
}

void draw(awb_reference_line_type* line, float x0, float y0, float x1, float y1) {
  line->count = awb_bayer_rasterize_line(x0, y0, x1, y1, line->point, kAwbGridSize);
}

void clear_flags(int32_t* flags) { std::fill(flags, flags + 4, 0); }

}  // namespace

int awb_bayer_rasterize_line(float x0, float y0, float x1, float y1, awb_grid_point_type* points,
                             int capacity) {
  // Stepping along the longer axis moves the other coordinate by at most one cell per step, so the
  // line has no gaps.
  const bool step_x = std::fabs(x0 - x1) >= std::fabs(y0 - y1);
  // Stepping coordinate s, other coordinate o.
  const float s0 = step_x ? x0 : y0;
  const float s1 = step_x ? x1 : y1;
  const float o0 = step_x ? y0 : x0;
  const float o1 = step_x ? y1 : x1;
  // Equal ends on the longer axis mean that the line is a single point; the slope of 0 avoids 0 /
  // 0, and the loop stops after its first point.
  const float slope = s0 == s1 ? 0.0f : (o0 - o1) / (s0 - s1);
  const int first = static_cast<int>(s0);
  const int last = static_cast<int>(s1);
  const int direction = s1 > s0 ? 1 : -1;
  int written = 0;
  for (int s = first; written < capacity; s += direction) {
    // Adding 0.5 before the cut rounds to the nearest cell. From (0, 0) to (4, 2) the slope is
    // 0.5, so s = 1 gives 0.5 + 0.5 = 1 and s = 2 gives 1.5, cut to 1.
    const int o = static_cast<int>(slope * (static_cast<float>(s) - s0) + o0 + 0.5f);
    points[written].rg_idx = step_x ? s : o;
    points[written].bg_idx = step_x ? o : s;
    ++written;
    if (s == last) break;
  }
  // Taken from the ends and not from `written`: 10 to 14 gives 4 + 1 = 5, even when `capacity`
  // ended the loop earlier.
  return static_cast<int>(std::fabs(s0 - s1)) + 1;
}

int awb_bayer_init(_awb_internal_control* awb) {
  awb_bayer_struct_t& bayer = awb->bayer;
  const uint32_t(&records)[2][3] = awb->tuning.record2036;
  // 1.
  bayer.line_interp.start_cct = static_cast<int32_t>(records[0][0]);
  bayer.line_interp.end_cct = static_cast<int32_t>(records[0][1]);
  bayer.sample_cct = static_cast<float>(records[0][2]);
  bayer.line_interp.position = static_cast<int32_t>(records[1][0]);
  bayer.line_interp.points_to_end = static_cast<int32_t>(records[1][1]);
  // 2.
  std::memset(bayer.history_cluster, 0, sizeof(bayer.history_cluster));
  // 3.
  bayer.prev_extreme_rg = -1.0f;
  bayer.prev_extreme_bg = -1.0f;
  std::memset(bayer.ref_rg_idx, 0, sizeof(bayer.ref_rg_idx));
  std::memset(bayer.ref_bg_idx, 0, sizeof(bayer.ref_bg_idx));
  // 4.
  bayer.aec_history_next_pos = 0;
  bayer.aec_history_count = 0;
  for (awb_aec_history_entry& e : bayer.aec_history) e = {-1, 0};
  // 5.
  for (float& v : bayer.cct_temp_filter) v = static_cast<float>(awb->color_temp);
  // 6.
  for (int k = 0; k < kAwbLightCount; ++k) {
    bayer.gain_adj_r[k] = 1.0f;
    bayer.gain_adj_b[k] = 1.0f;
  }
  // 7.
  std::memset(bayer.haunting, 0, sizeof(bayer.haunting));
  bayer.extreme_low_cct_state = 0;
  std::memset(bayer.single_color_active, 0, sizeof(bayer.single_color_active));
  std::memset(bayer.single_color_hold, 0, sizeof(bayer.single_color_hold));
  std::memset(bayer.single_color_ratio, 0, sizeof(bayer.single_color_ratio));
  for (float& v : bayer.screening_factor) v = 1.0f;
  // 8.
  awb_bayer_face_init(awb);
  // awb_custom_data_p must already be attached when this runs.
  awb->awb_custom_data_p->lsi = 0;
  ss_awb_init(awb);
  ss_lsi_init(awb);
  AWB_LOG_INFO("AWB: SS AWB Init");
  return 0;
}

void awb_bayer_green_zone_geometry(awb_bayer_struct_t* bayer) {
  // Reference indices are grid cells (0 to 240); the distance f and the offsets come from the
  // tuning, so the sums are taken in 64 bits and saturated.
  const int32_t* rg = bayer->ref_rg_idx;
  const int32_t* bg = bayer->ref_bg_idx;
  const int64_t f = bayer->outlier_distance.distance[2];
  const int64_t bg_offset = bayer->green_bg_offset;
  const int d = rg[AWB_D65] - rg[AWB_D50];
  // The slope is held in 1/256 units. With D50 at (100, 90) and D65 at (80, 130) it is 40 x 256 /
  // -20 = -512, a slope of -2. A difference of 0 is replaced by 1 to keep the division defined.
  bayer->green_slope = ((bg[AWB_D65] - bg[AWB_D50]) * 256) / (d == 0 ? 1 : d);
  const int64_t slope = bayer->green_slope;
  bayer->green_line1_rg =
      awb_saturate_i32(std::min(rg[AWB_D50], rg[AWB_F2]) - f + bayer->green_line1_rg_offset);
  bayer->green_line1_intercept =
      awb_saturate_i32(bg[AWB_A] + bg_offset - (slope * bayer->green_line1_rg) / 256);
  bayer->green_line2_rg = awb_saturate_i32(rg[AWB_D50] - f + bayer->green_line2_rg_offset);
  // Chosen so that the line passes bg[D50] plus the offset at green_line2_rg. With slope -512, rg
  // 95, bg 90 and no offset it is 90 + 190 = 280.
  bayer->green_line2_intercept =
      awb_saturate_i32(bg[AWB_D50] + bg_offset - (slope * bayer->green_line2_rg) / 256);
  // Two thirds of the way from D50 to D65, cut to an integer: 90 + (40 x 2) / 3 = 116.
  bayer->green_day_level =
      awb_saturate_i32(bg[AWB_D50] + ((bg[AWB_D65] - bg[AWB_D50]) * 2) / 3 + bg_offset);
  bayer->green_h_level = awb_saturate_i32(bg[AWB_H] + bg_offset);
  bayer->green_mid_level = awb_saturate_i32((bg[AWB_D50] + (bg[AWB_F1] + bg[AWB_F2]) / 2) / 2 + bg_offset);
  bayer->green_enable = 1;
}

int awb_bayer_config(_awb_internal_control* awb) {
  awb_bayer_struct_t& bayer = awb->bayer;
  const awb_algo_tuning_adapter& t = awb->tuning;

  // 1. The bg limit of extreme-blue samples times its factor.
  bayer.extreme_blue_limit = t.extreme_blue_limit[0] * t.extreme_blue_limit[1];

  // 2. Grid range.
  float max = 1.0f;
  // Starting both at 1 keeps the ratio 1 inside the grid, even when the references all lie on one
  // side of it.
  float min = 1.0f;
  for (int k = 0; k < kAwbLightCount; ++k) {
    max = std::max({max, bayer.ref_rg[k], bayer.ref_bg[k]});
    min = std::min({min, bayer.ref_rg[k], bayer.ref_bg[k]});
  }
  const float upper = 1.5f * max;
  const float lower = 0.5f * min;
  // References from 0.5 to 1.6 give a range of 0.25 to 2.4 and a step of about 0.0089. The grid
  // value at index 240 then lies 1.5 steps below `upper`.
  const float step = (upper - lower) / 241.5f;
  awb->grid_origin = lower;
  awb->grid_step = step;
  bayer.grid_value[0] = lower;
  // Runs up to and including kAwbGridSize, so grid_value needs one entry more than the grid has
  // cells.
  for (int k = 1; k <= kAwbGridSize; ++k) bayer.grid_value[k] = bayer.grid_value[k - 1] + step;
  bayer.grid_scale = 240.0f / (bayer.grid_value[kAwbGridMaxIndex] - bayer.grid_value[0]);

  // 3. Reference indices.
  for (int p = 0; p < kAwbLightCount; ++p) {
    bayer.ref_rg_idx[p] = reference_index(bayer, bayer.ref_rg[p], lower, upper);
    bayer.ref_bg_idx[p] = reference_index(bayer, bayer.ref_bg[p], lower, upper);
  }

  // 4. Distance tables.
  for (int p = 0; p < kAwbLightCount; ++p) {
    for (int r = 0; r < kAwbGridSize; ++r) {
      const int dr = r - bayer.ref_rg_idx[p];
      for (int b = 0; b < kAwbGridSize; ++b) {
        const int db = b - bayer.ref_bg_idx[p];
        // The distances stay squared, in cells: 3 across and 4 up gives 25. Limits compared with
        // this table must be squared too.
        bayer.ref_dist2[p][r][b] = dr * dr + db * db;
      }
    }
  }

  // 5. Reference lines.
  auto x = [&](int p) { return static_cast<float>(bayer.ref_rg_idx[p]); };
  auto y = [&](int p) { return static_cast<float>(bayer.ref_bg_idx[p]); };
  // The midpoint of F1 and F2 may fall on half a cell. It ends the day-flo line and starts the F-A
  // line, so the two join.
  const float mid_x = static_cast<float>(bayer.ref_rg_idx[AWB_F1] + bayer.ref_rg_idx[AWB_F2]) / 2.0f;
  const float mid_y = static_cast<float>(bayer.ref_bg_idx[AWB_F1] + bayer.ref_bg_idx[AWB_F2]) / 2.0f;
  draw(&bayer.day_line1, x(AWB_D75), y(AWB_D75), x(AWB_D65), y(AWB_D65));
  draw(&bayer.day_line2, x(AWB_D65), y(AWB_D65), x(AWB_D50), y(AWB_D50));
  draw(&bayer.day_flo_line, x(AWB_D50), y(AWB_D50), mid_x, mid_y);
  draw(&bayer.flo_line, x(AWB_F1), y(AWB_F1), x(AWB_F2), y(AWB_F2));
  draw(&bayer.f_a_line, mid_x, mid_y, x(AWB_A), y(AWB_A));
  draw(&bayer.a_h_line, x(AWB_A), y(AWB_A), x(AWB_H), y(AWB_H));

  // 6. Day line 3: day line 2 moved by the offset of Noon from the D65-D50 line.
  const float drg = bayer.ref_rg[AWB_D50] - bayer.ref_rg[AWB_D65];
  const float dbg = bayer.ref_bg[AWB_D50] - bayer.ref_bg[AWB_D65];
  int shift_rg = 0;
  int shift_bg = 0;
  bayer.shifted_d50_rg = bayer.ref_rg[AWB_D50];
  bayer.shifted_d50_bg = bayer.ref_bg[AWB_D50];
  if (drg != 0.0f && dbg != 0.0f) {
    const float s = dbg / drg;
    const float x6 = bayer.ref_rg[AWB_D50];
    const float y6 = bayer.ref_bg[AWB_D50];
    const float xn = bayer.ref_rg[AWB_NOON];
    const float yn = bayer.ref_bg[AWB_NOON];
    // Foot of the perpendicular from Noon to the D65-D50 line. With D65 (0.5, 1), D50 (1, 0.5) and
    // Noon (1, 1), s is -1 and the foot is (0.75, 0.75), so the offset is (0.25, 0.25).
    const float xp = (s * x6 - y6 + xn / s + yn) / (s + 1.0f / s);
    const float yp = s * (xp - x6) + y6;
    const float offset_rg = xn - xp;
    const float offset_bg = yn - yp;
    bayer.shifted_d50_rg = x6 + offset_rg;
    bayer.shifted_d50_bg = y6 + offset_bg;
    shift_rg = moved_index(bayer, bayer.ref_rg[AWB_D65] + offset_rg) - bayer.ref_rg_idx[AWB_D65];
    shift_bg = moved_index(bayer, bayer.ref_bg[AWB_D65] + offset_bg) - bayer.ref_bg_idx[AWB_D65];
  }
  bayer.day_line3_count = bayer.day_line2.count;
  for (int i = 0; i < kAwbGridSize; ++i) {
    bayer.day_line3_rg[i] = bayer.day_line2.point[i].rg_idx + shift_rg;
    bayer.day_line3_bg[i] = bayer.day_line2.point[i].bg_idx + shift_bg;
  }

  // 7. Green zone, with the tuning's offsets.
  bayer.green_line1_rg_offset = t.green_offsets[0];
  bayer.green_line2_rg_offset = t.green_offsets[1];
  bayer.green_bg_offset = t.green_offsets[2];
  awb_bayer_green_zone_geometry(&bayer);

  // 8. Exposure thresholds.
  bayer.current_exp_index = awb->exp_index;
  bayer.indoor_exp_index = static_cast<int32_t>(t.words1792[0]);
  bayer.outdoor_exp_index = static_cast<int32_t>(t.words1792[1]);
  bayer.outdoor_half_exp_index = bayer.outdoor_exp_index >> 1;
  // The sum is widened because two large 32-bit tuning values could overflow it; 200 and 401 give
  // 300.
  bayer.mid_exp_index =
      static_cast<int32_t>((static_cast<int64_t>(bayer.indoor_exp_index) + bayer.outdoor_exp_index) >> 1);
  bayer.max_exp_index_m1 = awb->max_exp_index;

  // 9. LED reference.
  bayer.led_ref_rg = bayer.ref_rg[AWB_F1];
  bayer.led_ref_bg = bayer.ref_bg[AWB_F1];
  bayer.led_ref_zero = 0;
  bayer.led_ref_default_rg = bayer.ref_rg[AWB_F1];
  bayer.led_ref_default_bg = bayer.ref_bg[AWB_F1];

  // Illuminant weight table: each row's exposure index, then its 38 locus weights.
  for (int z = 0; z < kAwbExpZoneCount; ++z) {
    bayer.illuminant_weight_table[z][0] = t.weight_table[z].exp_index;
    for (int c = 0; c < kAwbLocusColumns; ++c) {
      bayer.illuminant_weight_table[z][c + 1] =
          camera_common::float_to_integer<int32_t>(t.weight_table[z].weight[c]);
    }
  }

  // 10. Zones.
  awb_bayer_outlier_init_cal_offset_mlc(awb);
  // Holds only until awb_bayer_parse_input_info runs, which puts max_exp_index_m1 here on each
  // frame.
  bayer.exp_switch_limit = static_cast<int32_t>(t.words1792[4]);
  awb_bayer_outlier_init_single_color_zone(awb);
  std::memcpy(bayer.grey_zone_cluster_weight, t.grey_zone_cluster_weight,
              sizeof(bayer.grey_zone_cluster_weight));
  return 0;
}

void awb_bayer_sub_zone_init(awb_bayer_struct_t* bayer, int day1, int day2, int day3, int day_flo,
                             int f_a, int a_h) {
  // Each argument is paired with its line by name, so the parameter order does not depend on the
  // numbering of awb_reference_line.
  const struct {
    int argument;
    awb_reference_line line;
  } lines[] = {{day1, AWB_DAY_LINE1}, {day2, AWB_DAY_LINE2},  {day3, AWB_DAY_LINE3},
               {day_flo, AWB_DAY_FLO_LINE}, {f_a, AWB_F_A_LINE}, {a_h, AWB_A_H_LINE}};
  for (const auto& l : lines) {
    if (l.argument == 1) clear_flags(bayer->sub_zone_flag[l.line]);
  }
}

void awb_bayer_sub_zone_init_all(awb_bayer_struct_t* bayer) {
  awb_bayer_sub_zone_init(bayer, 1, 1, 1, 1, 1, 1);
}
