/*
 * Does the arithmetic that turns colour ratios, exposure and colour temperature into grid indexes,
 * sub-zone weights and white balance gains. Two longer paths run through it. For two cameras, the
 * master's gains become a ratio point, the closest segment of the reference locus selects a
 * transform cached in the instance, and the moved point is inverted back into gains. For the ext
 * adjustment, the exposure index and optional special region first blend tuning tables into one
 * row of factors and anchors, and the colour temperature then interpolates along that row. Results
 * go through output pointers, and some are also kept in the instance.
 */
#include "camera/stats/awb/algorithm/awb_bayer_utils.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "camera/common/float_to_integer.h"
#include "camera/stats/awb/awb_log.h"
#include "camera/stats/awb/awb_process.h"

namespace {

// Anchor colour temperatures of the light types 0 to 6.
constexpr float kAnchorCct[7] = {6500.0f, 7500.0f, 2850.0f, 4100.0f, 4180.0f, 2300.0f, 5000.0f};

// The added 0.5 moves the boundary between two indexes half-way between grid steps: with origin 0
// and scale 100, a value of 0.237 gives 24.2 before the conversion to an integer.
int grid_index(float value, float origin, float scale) {
  return camera_common::float_to_integer<int32_t>((value - origin) * scale + 0.5f);
}

// One row per reference line, one entry per sub-zone: the position reported for the sub-zone and
// the columns at its lower and upper end.
struct SubZoneColumns {
  int position[4];
  int col_a[4];
  int col_b[4];
};

// Indexed by awb_reference_line, so the rows must stay in enum order. Within a row, each
// sub-zone's col_b is the next one's col_a, which chains the four into one line. The flo line's
// chain is 18, 19, 17, 20, 21, so there the position and col_b differ. Lines meet at shared
// columns: 17 ends the day-flo line, starts the F-A line and lies in the middle of the flo line.
constexpr SubZoneColumns kSubZones[AWB_LINE_COUNT] = {
    {{1, 2, 3, 4}, {0, 1, 2, 3}, {1, 2, 3, 4}},          // day line 1
    {{5, 6, 7, 8}, {4, 5, 6, 7}, {5, 6, 7, 8}},          // day line 2
    {{10, 11, 12, 13}, {9, 10, 11, 12}, {10, 11, 12, 13}},  // day line 3
    {{14, 15, 16, 17}, {8, 14, 15, 16}, {14, 15, 16, 17}},  // day-flo line
    {{18, 19, 20, 21}, {18, 19, 17, 20}, {19, 17, 20, 21}},  // flo line
    {{22, 23, 24, 25}, {17, 22, 23, 24}, {22, 23, 24, 25}},  // F-A line
    {{26, 27, 28, 29}, {25, 26, 27, 28}, {26, 27, 28, 29}},  // A-H line
};

// Finds the quarter of the line that holds index i. The split divides the line in two and each
// part is halved again. With n = 20 and a ratio of 0.5 the bounds are 0, 5, 10, 15, 20, and i = 7
// falls in the second sub-zone with weight_b = 2 and weight_a = 3.
int subzone_search(awb_bayer_struct_t* bayer, awb_reference_line line, int i, int* position,
                   int* weight_b, int* weight_a, int* col_a, int* col_b) {
  const int n = awb_bayer_line_count(bayer, line);
  // The split ratio comes from the tuning: a value outside (0, 1) must still give a defined index.
  const int split = camera_common::float_to_integer<int32_t>(static_cast<float>(n) *
                                                             bayer->line_split_ratio[line]);
  const int half = camera_common::float_to_integer<int32_t>(static_cast<float>(split) * 0.5f);
  const int q3 = camera_common::float_to_integer<int32_t>(
      (static_cast<float>(n) + static_cast<float>(split)) * 0.5f);
  // Sub-zone z spans bounds[z] to bounds[z + 1]; the weights below rely on this pairing.
  const int bounds[5] = {0, half, split, q3, n};
  int zone;  // 0 to 3 for sub-zones 1 to 4
  // An index exactly on a bound belongs to the lower sub-zone, q3 included, because the third test
  // is a strict comparison.
  if (i <= half) {
    zone = 0;
  } else if (i <= split) {
    zone = 1;
  } else if (i > q3) {
    zone = 3;
  } else {
    zone = 2;
  }
  // The flag is only ever set here, so flags from earlier searches stay up until the owner of the
  // structure clears them.
  bayer->sub_zone_flag[line][zone] = 1;
  const SubZoneColumns& c = kSubZones[line];
  *position = c.position[zone];
  *col_a = c.col_a[zone];
  *col_b = c.col_b[zone];
  *weight_b = static_cast<int>(static_cast<int64_t>(i) - bounds[zone]);
  *weight_a = static_cast<int>(static_cast<int64_t>(bounds[zone + 1]) - i);
  return 0;
}

}  // namespace

// Returns 0 when both indexes are above zero, and one less for each index that ends at 0, so -2
// means both did. Clamping at the upper end does not change the result, so a caller cannot detect
// it from the return value.
int awb_bayer_float_to_grid_conversion(_awb_internal_control* awb, float rg, float bg, int* rg_idx,
                                       int* bg_idx) {
  const awb_bayer_struct_t& bayer = awb->bayer;
  int result = 0;
  int raw[2] = {grid_index(rg, bayer.grid_value[0], bayer.grid_scale),
                grid_index(bg, bayer.grid_value[0], bayer.grid_scale)};
  for (int& index : raw) {
    // An index that is exactly 0 counts as low too, not just one below the grid.
    if (index <= 0) {
      index = 0;
      --result;
    } else if (index >= kAwbGridSize) {
      index = kAwbGridMaxIndex;
    }
  }
  *rg_idx = raw[0];
  *bg_idx = raw[1];
  return result;
}

// Raises all three gains by one factor so that the smaller of r and b becomes 1, which keeps their
// ratios: (0.5, 1, 2) becomes (1, 2, 4). g is scaled but not looked at when choosing the factor. r
// and b must be positive, since the factor is a reciprocal.
void awb_util_scale_gains(float* r, float* g, float* b) {
  const float smallest = std::min(*r, *b);
  if (smallest < 1.0f) {
    const float scale = 1.0f / smallest;
    *r *= scale;
    *g *= scale;
    *b *= scale;
  }
}

// Empties the history without freeing it. The count and the write position are reset even when no
// buffer is attached.
int awb_util_reset_history(_awb_internal_control* awb) {
  if (awb->awb_history != nullptr) {
    std::memset(awb->awb_history, 0, awb->awb_history_buffer_size * sizeof(awb_history_entry_type));
    // Zero is not the blank value for these words, so they are written again after the memset; the
    // order of the two steps matters.
    for (uint32_t e = 0; e < awb->awb_history_buffer_size; ++e) {
      int32_t* w = awb->awb_history[e].word;
      for (int k = 6; k <= 9; ++k) w[k] = -1;
      w[13] = kAwbLightNone;
      w[14] = kAwbLightNone;
    }
  }
  awb->awb_history_count = 0;
  awb->awb_history_next_pos = 0;
  return 1;
}

unsigned int awb_get_object_size(_awb_internal_control* awb) {
  return awb == nullptr ? 0u : static_cast<unsigned int>(sizeof(_awb_internal_control));
}

int awb_bayer_line_count(const awb_bayer_struct_t* bayer, awb_reference_line line) {
  switch (line) {
    case AWB_DAY_LINE1: return bayer->day_line1.count;
    case AWB_DAY_LINE2: return bayer->day_line2.count;
    case AWB_DAY_LINE3: return bayer->day_line3_count;
    case AWB_DAY_FLO_LINE: return bayer->day_flo_line.count;
    case AWB_FLO_LINE: return bayer->flo_line.count;
    case AWB_F_A_LINE: return bayer->f_a_line.count;
    case AWB_A_H_LINE: return bayer->a_h_line.count;
    default: return 0;
  }
}

// Generates public functions with one common signature that differ only in the reference line they
// pass on to subzone_search.
#define AWB_SUBZONE_SEARCH(name, line)                                                         \
  int name(awb_bayer_struct_t* bayer, int i, int* position, int* weight_b, int* weight_a,     \
           int* col_a, int* col_b) {                                                           \
    return subzone_search(bayer, line, i, position, weight_b, weight_a, col_a, col_b);         \
  }
AWB_SUBZONE_SEARCH(awb_bayer_subzones_search_dayline1, AWB_DAY_LINE1)
AWB_SUBZONE_SEARCH(awb_bayer_subzones_search_dayline2, AWB_DAY_LINE2)
AWB_SUBZONE_SEARCH(awb_bayer_subzones_search_dayline3, AWB_DAY_LINE3)
AWB_SUBZONE_SEARCH(awb_bayer_subzones_search_day_flo_line, AWB_DAY_FLO_LINE)
AWB_SUBZONE_SEARCH(awb_bayer_subzones_search_flo_line, AWB_FLO_LINE)
AWB_SUBZONE_SEARCH(awb_bayer_subzones_search_F_A_line, AWB_F_A_LINE)
AWB_SUBZONE_SEARCH(awb_bayer_subzones_search_A_H_line, AWB_A_H_LINE)
#undef AWB_SUBZONE_SEARCH

float awb_bayer_grid_index_ratio(const awb_bayer_struct_t* bayer, int k) {
  // The clamp also covers the read of entry k + 1 below, so grid_value needs one entry beyond
  // kAwbGridMaxIndex.
  k = std::clamp(k, 0, kAwbGridMaxIndex);
  return (bayer->grid_value[k] + bayer->grid_value[k + 1]) / 2.0f;
}

// Inverts the ratios into gains with g = 1 and stores them as the frame's gains. rg and bg must
// not be zero.
int awb_bayer_rgb_gain_compute(_awb_internal_control* awb, float rg, float bg) {
  float r = 1.0f / rg;
  float g = 1.0f;
  float b = 1.0f / bg;
  if (awb->gain_normalize_enable != 0) {
    // Including 1 (the g gain) in the minimum means positive gains are never lowered: rg = 2 and
    // bg = 0.5 give (0.5, 1, 2), which becomes (1, 2, 4).
    const float smallest = std::min(1.0f, std::min(r, b));
    r /= smallest;
    g /= smallest;
    b /= smallest;
  }
  awb->bayer.frame_gains[0] = r;
  awb->bayer.frame_gains[1] = g;
  awb->bayer.frame_gains[2] = b;
  return 1;
}

// Returns 0 when exposure counts as settled and -1 when it does not. At exposure index 0 it
// returns before updating aec_exp_difference, which then keeps its previous value.
int awb_bayer_bawb_agw_aec_settle_check(_awb_internal_control* awb) {
  awb_bayer_struct_t& bayer = awb->bayer;
  if (bayer.current_exp_index == 0) return -1;
  // The two lumas come from the host's frame input: their difference is taken in 64 bits.
  const int64_t difference = std::llabs(static_cast<int64_t>(bayer.aec_luma) - bayer.aec_target_luma);
  bayer.aec_exp_difference = static_cast<int32_t>(std::min<int64_t>(difference, INT32_MAX));
  // Besides a luma difference below 16, reaching the upper exposure limit also counts as settled,
  // however large the difference still is.
  if (bayer.aec_exp_difference < 16 || bayer.current_exp_index >= bayer.max_exp_index_m1) return 0;
  return -1;
}

// Interpolates linearly in reciprocal temperature (1e6 / K), not in kelvin. For 5700 K between
// 5000 K and 6500 K the values are 200, 175.4 and 153.8, so entry b gets 24.6 / 46.2, about 53
// percent. a and b must name different anchors, as the divisor is the distance between them, and
// cct must not be zero.
void awb_process_interpolate_gain_adj(float* r_factor, float* b_factor, unsigned int cct,
                                      const float* r_table, const float* b_table, int a, int b) {
  const float ma = 1e6f / kAnchorCct[a];
  const float m = 1e6f / static_cast<float>(cct);
  const float mb = 1e6f / kAnchorCct[b];
  const float d1 = ma - m;
  const float d2 = m - mb;
  *r_factor = (d1 * r_table[b] + d2 * r_table[a]) / (d1 + d2);
  *b_factor = (d1 * b_table[b] + d2 * b_table[a]) / (d1 + d2);
}

// Chooses a table entry or a blend of two by colour temperature. The tables are indexed by light
// type, not by temperature, so neighbouring bands use indexes such as 6 and 0 (5000 K and 6500 K).
void awb_process_compute_gain_adj(float* r_factor, float* b_factor, const float* r_table,
                                  const float* b_table, unsigned int cct) {
  auto entry = [&](int k) {
    *r_factor = r_table[k];
    *b_factor = b_table[k];
  };
  auto between = [&](int a, int b) {
    awb_process_interpolate_gain_adj(r_factor, b_factor, cct, r_table, b_table, a, b);
  };
  if (cct >= 7500) {
    entry(1);
  } else if (cct > 6500) {
    between(0, 1);
  } else if (cct == 6500) {
    entry(0);
  } else if (cct > 5000) {
    between(6, 0);
  } else if (cct == 5000) {
    entry(6);
  } else if (cct >= 4300) {
    between(4, 6);
  } else if (cct >= 4180) {
    // From 4180 to 4299 entry 4 is held flat. The blend from 4300 on still measures from the 4180
    // anchor, so it starts with about 17 percent of entry 6 instead of none.
    entry(4);
  } else if (cct >= 4100) {
    between(3, 4);
  } else if (cct >= 3800) {
    // From 3800 to 4099 entry 3 is held flat, while the band below stops at about 82 percent of
    // entry 3. Moving either limit changes the size of that step.
    entry(3);
  } else if (cct > 2850) {
    between(2, 3);
  } else if (cct == 2850) {
    entry(2);
  } else if (cct < 2301) {
    entry(5);
  } else {
    between(5, 2);
  }
  // A zero factor would wipe out the channel, so it is taken as no adjustment. The test looks at
  // the finished factor, after any blending.
  if (*r_factor == 0.0f) *r_factor = 1.0f;
  if (*b_factor == 0.0f) *b_factor = 1.0f;
}

// The factors are inputs as well as outputs: when the exposure index does not exceed the torch
// threshold, the caller's values remain, apart from zeros, so they must be set before the call.
void awb_process_compute_torch_gain_adj(_awb_internal_control* awb, float* r_factor, float* b_factor) {
  const awb_torch_gain_adj_type& torch = awb->awb_custom_data_p->torch;
  if (awb->bayer.current_exp_index > torch.torch_gain_adj_exp_index) {
    const unsigned int c = awb->color_temp;
    if (c >= torch.torch_gain_adj_cct_high) {
      *r_factor = torch.torch_gain_adj_high[0];
      *b_factor = torch.torch_gain_adj_high[1];
    } else if (c >= torch.torch_gain_adj_cct_low) {
      // t is the share of the high entry: with limits 3000 and 5000, a temperature of 3500 gives t
      // = 0.25, hence a quarter of the high factor and three quarters of the low one.
      const float t = torch.torch_gain_adj_cct_high == torch.torch_gain_adj_cct_low
                          ? 1.0f
                          : static_cast<float>(c - torch.torch_gain_adj_cct_low) /
                                static_cast<float>(torch.torch_gain_adj_cct_high -
                                                   torch.torch_gain_adj_cct_low);
      *r_factor = t * torch.torch_gain_adj_high[0] + (1.0f - t) * torch.torch_gain_adj_low[0];
      *b_factor = t * torch.torch_gain_adj_high[1] + (1.0f - t) * torch.torch_gain_adj_low[1];
    } else {
      *r_factor = torch.torch_gain_adj_low[0];
      *b_factor = torch.torch_gain_adj_low[1];
    }
    AWB_LOG_DEBUG("Torch on! Use torch gain adjust");
  }
  if (*r_factor == 0.0f) *r_factor = 1.0f;
  if (*b_factor == 0.0f) *b_factor = 1.0f;
}

// Corrects the r and b gains by the ratio of the master's overlap value to the current camera's:
// 0.6 against 0.5 raises the gain by 1.2. The incoming g is not used; it restarts at 1 before
// scaling. Fields other than the gains pass through from the copy.
int awb_util_calculate_gain_by_overlap_color_mapping(const _awb_interpolation_gain_params_t* in,
                                                     _awb_interpolation_gain_params_t* out) {
  *out = *in;
  float master[2] = {in->overlap_master[0], in->overlap_master[1]};
  float current[2] = {in->overlap_current[0], in->overlap_current[1]};
  for (float* v : {&master[0], &master[1], &current[0], &current[1]}) {
    // Guards the divisions below and makes a missing value neutral; all four values are treated
    // alike.
    if (*v == 0.0f) *v = 1.0f;
  }
  float r = in->interpolated_gains[0] * (master[0] / current[0]);
  float g = 1.0f;
  float b = in->interpolated_gains[2] * (master[1] / current[1]);
  awb_util_scale_gains(&r, &g, &b);
  out->interpolated_gains[0] = r;
  out->interpolated_gains[1] = g;
  out->interpolated_gains[2] = b;
  return 1;
}

namespace {

// The eight locus points of a camera's reference points in search order (point 1, 0, 6, M, 3, 4,
// 2, 5), M being the mid-point of points 3 and 4, and the six segments between them.
struct Locus {
  float x[8];
  float y[8];
};
// Position in this array is the Locus index that kSegment and the nearest-point switch use, so the
// three must change together. Segments 2 and 4 meet at M, while segment 3 joins points 3 and 4
// directly.
constexpr int kLocusOrder[8] = {1, 0, 6, -1, 3, 4, 2, 5};  // -1: M
// Segment k as (first end, second end), indexes into Locus.
constexpr int kSegment[6][2] = {{0, 1}, {1, 2}, {2, 3}, {4, 5}, {3, 6}, {6, 7}};

// Reads only points 0 to 6 of the arrays, so later reference points have no influence on segments
// or transforms.
Locus locus_of(const float* rg, const float* bg) {
  Locus l;
  for (int k = 0; k < 8; ++k) {
    if (kLocusOrder[k] < 0) {
      l.x[k] = (rg[3] + rg[4]) / 2.0f;
      l.y[k] = (bg[3] + bg[4]) / 2.0f;
    } else {
      l.x[k] = rg[kLocusOrder[k]];
      l.y[k] = bg[kLocusOrder[k]];
    }
  }
  return l;
}

float distance(float x0, float y0, float x1, float y1) {
  return std::sqrt((x0 - x1) * (x0 - x1) + (y0 - y1) * (y0 - y1));
}

}  // namespace

// Solves for the rotation, uniform scale and translation that carry both source points exactly
// onto their targets. Four numbers are enough because the matrix has the form (a, b; -b, a). For
// (0,0), (1,0) going to (2,3), (2,5) the result is a = 0, b = -2 and a translation of (2, 3).
void awb_dualcam_estimate_affine_transformation(float x1, float y1, float x2, float y2, float u1,
                                                float v1, float u2, float v2, float* transform) {
  const float dx = x2 - x1;
  const float dy = y2 - y1;
  const float ex = u2 - u1;
  const float ey = v2 - v1;
  const float l = dx * dx + dy * dy;
  float a = 1.0f;
  float b = 0.0f;
  // Coincident source points give no rotation or scale: the pair is carried by a translation.
  if (l > 0.0f) {
    a = (dx * ex + dy * ey) / l;
    b = (dy * ex - dx * ey) / l;
  }
  transform[0] = a;
  transform[1] = b;
  transform[2] = u1 - a * x1 - b * y1;
  transform[3] = v1 + b * x1 - a * y1;
}

void awb_dualcam_affine_transform(const float* point, float* out, const float* t) {
  // Both coordinates are read before out is written, so out may be the same array as point.
  const float x = point[0];
  const float y = point[1];
  out[0] = t[0] * x + t[1] * y + t[2];
  out[1] = -t[1] * x + t[0] * y + t[3];
}

// Builds one transform per segment, with the same numbering that awb_get_related_ref_line returns.
// Segments sharing an end carry that end to the same target, provided neither has zero length in
// the source.
void awb_init_dualcam_affine_transformation(const float* source_x, const float* source_y,
                                            const float* target_x, const float* target_y,
                                            float (*transforms)[4]) {
  const Locus s = locus_of(source_x, source_y);
  const Locus t = locus_of(target_x, target_y);
  for (int k = 0; k < 6; ++k) {
    const int p = kSegment[k][0];
    const int q = kSegment[k][1];
    awb_dualcam_estimate_affine_transformation(s.x[p], s.y[p], s.x[q], s.y[q], t.x[p], t.y[p], t.x[q],
                                               t.y[q], transforms[k]);
  }
}

// Distance from a point to a segment, given the distance h to its infinite line, the distances d1
// and d2 to its ends and its length s. By Pythagoras, an end distance whose square exceeds s * s +
// h * h puts the foot of the perpendicular beyond the other end, so that end is the closest. With
// s = 4, h = 3 and the foot 6 from the first end, 45 > 25 and d2, about 3.6, is returned.
float awb_get_shortest_dist_from_point_to_line(float h, float d1, float d2, float s) {
  const float q = s * s + h * h;
  if (d1 > d2 && d1 * d1 > q) return d2;
  if (d2 <= d1) return h;
  if (d2 * d2 > q) return d1;
  return h;
}

// Works in two steps: it finds the nearest locus point, then compares only the segments around
// that point. The result, 0 to 5, is an index into the transforms.
int awb_get_related_ref_line(const float* rg, const float* bg, const float* point) {
  const Locus l = locus_of(rg, bg);
  const float px = point[0];
  const float py = point[1];
  float seg[6];
  for (int k = 0; k < 6; ++k) {
    const int a = kSegment[k][0];
    const int b = kSegment[k][1];
    const float length = distance(l.x[a], l.y[a], l.x[b], l.y[b]);
    const float to_a = distance(px, py, l.x[a], l.y[a]);
    const float to_b = distance(px, py, l.x[b], l.y[b]);
    // A segment of no length has no line: its distance is that to its point.
    const float h = length > 0.0f ? std::fabs(l.x[a] * (l.y[b] - py) + l.x[b] * (py - l.y[a]) +
                                              px * (l.y[a] - l.y[b])) / length
                                  : to_a;
    seg[k] = awb_get_shortest_dist_from_point_to_line(h, to_a, to_b, length);
  }
  int nearest = 0;
  float best = distance(px, py, l.x[0], l.y[0]);
  for (int k = 1; k < 8; ++k) {
    const float d = distance(px, py, l.x[k], l.y[k]);
    // The strict comparison keeps the earlier locus point on a tie. Coordinates that are not
    // numbers fail every comparison, which leaves point 0 and so segment 0.
    if (d < best) {
      best = d;
      nearest = k;
    }
  }
  switch (nearest) {
    case 0: return 0;                               // point 1
    case 1: return seg[1] <= seg[0] ? 1 : 0;        // point 0
    case 2: return seg[2] > seg[1] ? 1 : 2;         // point 6
    case 6: return seg[4] > seg[5] ? 5 : 4;         // point 2
    case 7: return 5;                               // point 5
    default:                                        // M, point 3, point 4
      // Around M three segments compete. Segments 2 and 3 win only when strictly closest, so a tie
      // for the smallest distance goes to segment 4.
      if (seg[2] < seg[3] && seg[2] < seg[4]) return 2;
      if (seg[3] < seg[2] && seg[3] < seg[4]) return 3;
      return 4;
  }
}

// Maps the master camera's gains to the current camera through the reference points. It returns 1
// on the error paths as well, so the return value does not tell whether a mapping took place.
int awb_util_calculate_gain_by_fixed_gain_mapping(_awb_internal_control* awb,
                                                  const _awb_interpolation_gain_params_t* in,
                                                  _awb_interpolation_gain_params_t* out) {
  *out = *in;
  const float* last = in->last_gains;
  // Written as a negated test so that gains that are not numbers are refused too. On refusal, out
  // is a plain copy of in.
  if (!(last[0] > 0.0f && last[1] > 0.0f && last[2] > 0.0f)) {
    AWB_LOG_ERROR("dual camera: master gains (%f,%f,%f) are not positive, gains kept", last[0],
                  last[1], last[2]);
    return 1;
  }
  // Gains become a point of ratios (g / r, g / b), the space in which the reference points lie;
  // the inversion further down reverses this.
  const float master[2] = {last[1] / last[0], last[1] / last[2]};
  // The transforms follow the reference points of the request: built on the first request and
  // rebuilt whenever one of the points differs from those they were built from.
  const float* sources[4] = {in->master_ref_rg, in->master_ref_bg, in->current_ref_rg, in->current_ref_bg};
  bool changed = awb->dualcam_affine_ready == 0;
  for (int k = 0; k < 4 && !changed; ++k) {
    // Comparing bytes instead of floats means an unchanged NaN does not force a rebuild on each
    // request.
    changed = std::memcmp(awb->dualcam_affine_source[k], sources[k], sizeof(awb->dualcam_affine_source[k])) != 0;
  }
  if (changed) {
    awb_init_dualcam_affine_transformation(in->master_ref_rg, in->master_ref_bg, in->current_ref_rg,
                                           in->current_ref_bg, awb->dualcam_affine);
    for (int k = 0; k < 4; ++k) {
      std::memcpy(awb->dualcam_affine_source[k], sources[k], sizeof(awb->dualcam_affine_source[k]));
    }
    awb->dualcam_affine_ready = 1;
    for (int k = 0; k < 16; ++k) {
      AWB_LOG_DEBUG(
          "Master Reference Point info BG[%d]=%f RG[%d]=%f Current Reference Point info BG[%d]=%f "
          "RG[%d]=%f",
          k, in->master_ref_bg[k], k, in->master_ref_rg[k], k, in->current_ref_bg[k], k,
          in->current_ref_rg[k]);
    }
  }
  const int segment = awb_get_related_ref_line(in->master_ref_rg, in->master_ref_bg, master);
  awb_dualcam_affine_transform(master, out->current_decision, awb->dualcam_affine[segment]);
  // Points into out, so the fallback below also replaces the decision reported to the caller.
  float* decision = out->current_decision;
  if (!(decision[0] > 0.0f && decision[1] > 0.0f) || !std::isfinite(decision[0]) ||
      !std::isfinite(decision[1])) {
    // A point the reference points carry off the positive ratios has no gains: the master's point.
    AWB_LOG_ERROR("dual camera: mapped point (%f,%f) is not a colour, master point kept", decision[0],
                  decision[1]);
    decision[0] = master[0];
    decision[1] = master[1];
  }
  float r = 1.0f / decision[0];
  float g = 1.0f;
  float b = 1.0f / decision[1];
  if (awb->gain_normalize_enable != 0) awb_process_normalize_by_tuning(awb, &r, &g, &b);
  // Stored before gain_adj is applied: last_gains holds the mapped gains without the adjustment,
  // and interpolated_gains holds them with it.
  out->last_gains[0] = r;
  out->last_gains[1] = g;
  out->last_gains[2] = b;
  r *= in->gain_adj[0];
  b *= in->gain_adj[1];
  if (awb->gain_normalize_enable != 0) awb_util_scale_gains(&r, &g, &b);
  awb_process_normalize_by_tuning(awb, &r, &g, &b);
  out->interpolated_gains[0] = r;
  out->interpolated_gains[1] = g;
  out->interpolated_gains[2] = b;
  // Estimated from the final gains, so the reported temperature includes gain_adj and the
  // normalization.
  out->color_temp = static_cast<int32_t>(awb_process_estimate_color_temperature(awb, r, g, b));
  AWB_LOG_DEBUG(
      "Master Decision :[0]%f [1]%f Current decision :[0]%f [1]%f Related Ref line=%d "
      "InterpolatedGains[%f,%f,%f] last[%f,%f,%f] CT[%d %d]",
      master[0], master[1], decision[0], decision[1], segment, r, g, b, out->last_gains[0],
      out->last_gains[1], out->last_gains[2], out->color_temp, in->color_temp);
  return 1;
}

// Unpacks the exposure bounds and the special region from raw tuning bytes. memcpy is used since
// the byte offsets promise no alignment for 64-bit reads. The values are not checked for order
// here.
void awb_get_exp_index_regions(const _awb_internal_control* awb, awb_exp_region_tuning* out) {
  const awb_algo_tuning_adapter& t = awb->tuning;
  for (int k = 0; k < 4; ++k) {
    const size_t record = static_cast<size_t>(k) * kAwbExpIndexRegionRecordBytes;
    std::memcpy(&out->start[k], t.block15876 + record + 8, sizeof(int64_t));
    std::memcpy(&out->end[k], t.block15876 + record + 16, sizeof(int64_t));
  }
  std::memcpy(&out->special_enable, t.block16748 + kAwbSpecialRegionEnableByte, sizeof(uint32_t));
  std::memcpy(&out->special_low, t.block16748 + kAwbSpecialRegionLowByte, sizeof(float));
  std::memcpy(&out->special_high, t.block16748 + kAwbSpecialRegionHighByte, sizeof(float));
}

namespace {

// The table is laid out by region, then point, then channel (0 for r, 1 for b), as 4-byte floats.
// Neither index is checked at run time.
float ext_factor(const _awb_internal_control* awb, int region, int point, int channel) {
  float v;
  std::memcpy(&v,
              awb->tuning.block4092 + kAwbExtGainTableByte +
                  4 * ((static_cast<size_t>(region) * kAwbExtGainPoints + point) * 2 + channel),
              sizeof(v));
  return v;
}

// One row per point and one column per exposure region. Columns 0 to 4 are used; region 5 has none
// of its own and borrows column 4.
int32_t ext_anchor(const _awb_internal_control* awb, int point, int column) {
  int32_t v;
  std::memcpy(&v,
              awb->tuning.block5668 + kAwbExtGainCctByte +
                  4 * (static_cast<size_t>(point) * kAwbExtGainCctColumns + column),
              sizeof(v));
  return v;
}

// These checks replace run-time bounds tests in the two readers above, so they hold only while
// callers stay below the table, point and column counts.
static_assert(kAwbExtGainTableByte + 4 * 2 * kAwbExtGainPoints * kAwbExtGainTables <=
                  sizeof(awb_algo_tuning_adapter::block4092),
              "ext gain tables fit their group");
static_assert(kAwbExtGainCctByte + 4 * kAwbExtGainPoints * kAwbExtGainCctColumns <=
                  sizeof(awb_algo_tuning_adapter::block5668),
              "ext anchors fit their group");

}  // namespace

// Fills one factor pair and one anchor temperature per point. Bounds k mark a ramp from region k
// to k + 1, and between ramps a single region applies. With starts 100, 200, 300, 400 and ends
// 150, 250, 350, 450, index 125 mixes regions 0 and 1 equally, 199 gives region 1 and 450 gives
// region 4.
void awb_ext_initial_table_decision(_awb_internal_control* awb, float* r, float* b, int* cct) {
  awb_exp_region_tuning regions;
  awb_get_exp_index_regions(awb, &regions);
  // Region `from` with weight w, region `from` + 1 with 1 - w (the anchors of column `column` and
  // the next, or of column 4 for both when `column` is 4).
  auto blend = [&](int from, int to, double w, int column_from, int column_to) {
    for (int i = 0; i < kAwbExtGainPoints; ++i) {
      r[i] = static_cast<float>(w * ext_factor(awb, from, i, 0) + (1.0 - w) * ext_factor(awb, to, i, 0));
      b[i] = static_cast<float>(w * ext_factor(awb, from, i, 1) + (1.0 - w) * ext_factor(awb, to, i, 1));
      cct[i] = camera_common::float_to_integer<int32_t>(w * ext_anchor(awb, i, column_from) +
                                                        (1.0 - w) * ext_anchor(awb, i, column_to));
    }
  };
  auto take = [&](int region, int column) { blend(region, region, 1.0, column, column); };
  auto between = [&](int k, int64_t x) {
    // The bounds come from the tuning: their differences are taken in double (no 64-bit overflow).
    const double w = 1.0 - (static_cast<double>(x) - static_cast<double>(regions.start[k])) /
                               (static_cast<double>(regions.end[k]) - static_cast<double>(regions.start[k]));
    // Bounds too far apart for a double to tell give no number: the region itself.
    blend(k, k + 1, std::isfinite(w) ? std::clamp(w, 0.0, 1.0) : 1.0, k, k + 1);
  };
  const int64_t x = awb->bayer.current_exp_index;
  // The tests run upwards and each relies on the earlier ones having failed, so the bounds are
  // expected in ascending order.
  if (x < regions.start[0]) {
    take(0, 0);
  } else if (x < regions.end[0]) {
    between(0, x);
  } else if (x < regions.start[1]) {
    take(1, 1);
  } else if (x < regions.end[1]) {
    between(1, x);
  } else if (x < regions.start[2]) {
    take(2, 2);
  } else if (x < regions.end[2]) {
    between(2, x);
  } else if (x < regions.start[3]) {
    take(3, 3);
  } else if (x >= regions.end[3]) {
    take(4, 4);
  } else {
    between(3, x);
  }
  // Runs last because it overwrites the exposure result. At or below the low bound that result
  // stands; just above it the values come from region 4, whatever region the exposure index had
  // chosen.
  if (regions.special_enable != 0) {
    const float m = awb->aec_metric;
    if (m > regions.special_high) {
      take(5, 4);
    } else if (m > regions.special_low) {
      // w is the share of region 5: with bounds 1 and 9, a metric of 5 gives 1 - (-4 / -8) = 0.5.
      // It needs no clamp, as the metric lies between the bounds here.
      const double w = 1.0 - static_cast<double>(m - regions.special_high) /
                                 static_cast<double>(regions.special_low - regions.special_high);
      blend(5, 4, std::isfinite(w) ? w : 1.0, 4, 4);
    }
  }
}

// Interpolates the blended row by colour temperature. Anchors are expected in descending order,
// point 0 being the highest; temperatures beyond either end take the end point's factors.
void awb_calculate_ext_adjust_gain(_awb_internal_control* awb, float* r_factor, float* b_factor,
                                   unsigned int cct) {
  float r[kAwbExtGainPoints];
  float b[kAwbExtGainPoints];
  int anchor[kAwbExtGainPoints];
  awb_ext_initial_table_decision(awb, r, b, anchor);
  for (int i = 0; i < kAwbExtGainPoints; ++i) {
    // Every point is checked, including those outside the band for this temperature, so one bad
    // entry turns the whole adjustment neutral.
    if (!std::isfinite(r[i]) || !std::isfinite(b[i])) {
      AWB_LOG_ERROR("invalid tuning: ext gain table point %d is not finite, no ext gain adjustment", i);
      *r_factor = 1.0f;
      *b_factor = 1.0f;
      awb->ext_adjust_gain_r = 1.0f;
      awb->ext_adjust_gain_b = 1.0f;
      return;
    }
  }
  // Comparing as floats keeps a negative anchor negative; compared directly with the unsigned cct,
  // it would become a huge value.
  const float c = static_cast<float>(cct);
  float rf = r[kAwbExtGainPoints - 1];
  float bf = b[kAwbExtGainPoints - 1];
  if (c > static_cast<float>(anchor[0])) {
    rf = r[0];
    bf = b[0];
  } else {
    for (int i = 1; i < kAwbExtGainPoints; ++i) {
      const float lo = static_cast<float>(anchor[i]);
      if (c > lo) {
        // anchor[i] < c <= anchor[i - 1]: the band is never empty.
        const float hi = static_cast<float>(anchor[i - 1]);
        // w is the share of the higher anchor: for 5600 between 6500 and 5000 it is 1 - 900 / 1500
        // = 0.4.
        const float w = 1.0f - (c - hi) / (lo - hi);
        rf = w * r[i - 1] + (1.0f - w) * r[i];
        bf = w * b[i - 1] + (1.0f - w) * b[i];
        break;
      }
    }
  }
  if (!std::isfinite(rf) || !std::isfinite(bf)) {
    AWB_LOG_ERROR("invalid tuning: ext gain adjustment gave no finite factor, no adjustment");
    rf = 1.0f;
    bf = 1.0f;
  }
  *r_factor = rf;
  *b_factor = bf;
  // The instance keeps the same pair the caller receives; the early return stores its neutral pair
  // likewise.
  awb->ext_adjust_gain_r = rf;
  awb->ext_adjust_gain_b = bf;
}
