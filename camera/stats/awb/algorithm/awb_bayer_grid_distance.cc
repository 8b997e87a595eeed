/*
 * Classifies a cell of the white-balance grid as a light type, then turns that result into a
 * weight for the current exposure. Classification takes the nearest reference point from squared
 * distances computed beforehand and lets the lines around that point replace it where one of their
 * inner points is closer. Distance and type go back through pointers, while temperature, locus
 * position, columns and column weights stay in awb_bayer_struct_t and may be copied to a per-cell
 * cache. The probability step reads this shared state, so it must run after its own cell is
 * classified and before another one is.
 */
#include "camera/stats/awb/algorithm/awb_bayer_grid_distance.h"

#include <algorithm>
#include <cstring>

#include "camera/common/float_to_integer.h"
#include "camera/stats/awb/algorithm/awb_bayer.h"
#include "camera/stats/awb/algorithm/awb_bayer_face.h"
#include "camera/stats/awb/algorithm/awb_bayer_utils.h"
#include "camera/stats/awb/algorithm/ss_awb.h"
#include "camera/stats/awb/awb_log.h"

namespace {

using SubZoneSearch = int (*)(awb_bayer_struct_t*, int, int*, int*, int*, int*, int*);

// Runs from the low point indices, which take near_label and lean towards start_cct, to the high
// ones, which take far_label and lean towards end_cct.
struct LineSpec {
  awb_reference_line line;
  int near_label;
  int far_label;
  int start_cct;
  int end_cct;
  SubZoneSearch sub_zone;
};

bool in_grid(int v) { return v >= 0 && v <= kAwbGridMaxIndex; }

awb_grid_point_type line_point(const awb_bayer_struct_t& bayer, awb_reference_line line, int i) {
  switch (line) {
    case AWB_DAY_LINE1: return bayer.day_line1.point[i];
    case AWB_DAY_LINE2: return bayer.day_line2.point[i];
    case AWB_DAY_LINE3: return {bayer.day_line3_rg[i], bayer.day_line3_bg[i]};
    case AWB_DAY_FLO_LINE: return bayer.day_flo_line.point[i];
    case AWB_FLO_LINE: return bayer.flo_line.point[i];
    case AWB_F_A_LINE: return bayer.f_a_line.point[i];
    case AWB_A_H_LINE: default: return bayer.a_h_line.point[i];
  }
}

// Keeps the first inner point with the smallest squared distance; the two end points are not
// candidates. With fewer than three points the loop never runs: the distance is kAwbDistanceNone,
// the label stays as the caller set it and the temperature is start_cct.
int line_search(awb_bayer_struct_t* bayer, const LineSpec& spec, int r, int b, int* distance,
                int* label, float* cct, int* position, int* weight_b, int* weight_a, int* col_a,
                int* col_b) {
  const awb_reference_line line = spec.line;
  if (line == AWB_FLO_LINE) {
    *position = kAwbLocusPositionNone;
  } else {
    std::fill(bayer->sub_zone_flag[line], bayer->sub_zone_flag[line] + 4, 0);
  }
  // A line never holds more cells than its array, whatever count it was given.
  const int n = std::min(awb_bayer_line_count(bayer, line), kAwbGridSize);
  // With 7 points and a ratio of 0.5 the split is 3, so points 1 to 3 take the near label and
  // points 4 and 5 the far one.
  const int split = camera_common::float_to_integer<int32_t>(static_cast<float>(n) *
                                                             bayer->line_split_ratio[line]);
  int best = kAwbDistanceNone;
  int pos = 0;
  // Starting at 1 keeps the temperature division defined when no point is examined.
  int rest = 1;
  for (int i = 1; i <= n - 2; ++i) {
    const awb_grid_point_type p = line_point(*bayer, line, i);
    const int dr = r - p.rg_idx;
    const int db = b - p.bg_idx;
    const bool below = dr < 1 && db < 1;
    // On this line one scanned point with both indices at or above the sample's sets below_day,
    // even if it is not the nearest. The search never clears the flag, so a day line searched
    // earlier for the same cell can set it too and affect the label below.
    if (line == AWB_DAY_FLO_LINE && below) bayer->below_day = 1;
    const int d2 = dr * dr + db * db;
    if (d2 >= best) continue;
    best = d2;
    if ((line == AWB_DAY_LINE1 || line == AWB_DAY_LINE2 || line == AWB_DAY_LINE3) && below) {
      bayer->below_day = 1;
    }
    *label = i > split ? spec.far_label : spec.near_label;
    // Called again for each nearer point, so the last call is the one for the nearest point.
    spec.sub_zone(bayer, i, position, weight_b, weight_a, col_a, col_b);
    if (line == AWB_FLO_LINE) {
      bayer->line_interp = {4100, 1, 4150, 1};
    } else {
      bayer->line_interp = {spec.start_cct, i, spec.end_cct, n - 1 - i};
    }
    pos = i;
    rest = n - 1 - i;
    if (line == AWB_DAY_FLO_LINE && bayer->below_day == 1 && *label == AWB_F1) *label = AWB_F2;
    if ((line == AWB_F_A_LINE || line == AWB_A_H_LINE) && below) bayer->below_fa = 1;
    if (line == AWB_F_A_LINE && bayer->below_fa == 1 && *label == AWB_F1) *label = AWB_F2;
  }
  *distance = best;
  *cct = static_cast<float>(spec.start_cct * rest + spec.end_cct * pos) /
         static_cast<float>(pos + rest);
  return 0;
}

const LineSpec kDayLine1 = {AWB_DAY_LINE1, AWB_D75, AWB_D65, 7500, 6500,
                            awb_bayer_subzones_search_dayline1};
const LineSpec kDayLine2 = {AWB_DAY_LINE2, AWB_D65, AWB_D50, 6500, 5000,
                            awb_bayer_subzones_search_dayline2};
const LineSpec kDayLine3 = {AWB_DAY_LINE3, AWB_D65, AWB_D50, 6500, 5000,
                            awb_bayer_subzones_search_dayline3};
const LineSpec kDayFloLine = {AWB_DAY_FLO_LINE, AWB_D50, AWB_F1, 5000, 4125,
                              awb_bayer_subzones_search_day_flo_line};
const LineSpec kFloLine = {AWB_FLO_LINE, AWB_F1, AWB_F2, 4100, 4150,
                           awb_bayer_subzones_search_flo_line};
const LineSpec kFALine = {AWB_F_A_LINE, AWB_F1, AWB_A, 4125, 2850, awb_bayer_subzones_search_F_A_line};
const LineSpec kAHLine = {AWB_A_H_LINE, AWB_A, AWB_H, 2850, 2300, awb_bayer_subzones_search_A_H_line};

bool position_in_range(awb_reference_line line, int p) {
  switch (line) {
    case AWB_DAY_LINE1: return p < 5;
    case AWB_DAY_LINE2: return p >= 5 && p <= 9;
    case AWB_DAY_LINE3: return p >= 9 && p <= 13;
    case AWB_DAY_FLO_LINE: return p >= 14 && p <= 21;
    case AWB_F_A_LINE: return p >= 18 && p <= 25;
    case AWB_A_H_LINE: return p >= 26;
    default: return false;
  }
}

// The state of one classification in progress.
struct Classification {
  int distance;
  int nearest;
  // Distance behind the current temperature. It is kept apart from `distance` because the nearest
  // light type need not be the point that supplies the temperature.
  int cct_min;
};

// Runs one line search and adopts its result when it is closer than the current one.
void search_and_adopt(awb_bayer_struct_t* bayer, const LineSpec& spec, int r, int b,
                      Classification* c) {
  // These defaults matter: a line without inner points writes neither the label nor the weights
  // and columns.
  int dist = kAwbDistanceNone;
  int label = kAwbLightNone;
  float cct = 0.0f;
  int position = kAwbLocusPositionNone;
  int wb = 0, wa = 0, ca = 0, cb = 0;
  line_search(bayer, spec, r, b, &dist, &label, &cct, &position, &wb, &wa, &ca, &cb);
  // A tie keeps the earlier result, so the order in which a caller searches the lines decides
  // between equally near ones.
  if (dist >= c->distance) {
    if (spec.line != AWB_FLO_LINE) {
      std::fill(bayer->sub_zone_flag[spec.line], bayer->sub_zone_flag[spec.line] + 4, 0);
      if (position_in_range(spec.line, bayer->locus_position)) {
        bayer->locus_position = kAwbLocusPositionNone;
      }
    }
  } else {
    c->distance = dist;
    c->nearest = label;
    bayer->locus_position = position;
    bayer->weight_b = wb;
    bayer->weight_a = wa;
    bayer->col_a = ca;
    bayer->col_b = cb;
    if (spec.line == AWB_FLO_LINE) {
      awb_bayer_sub_zone_init_all(bayer);
      bayer->locus_position = kAwbLocusPositionNone;
    } else {
      // Only the adopted line may keep its sub-zone flags, so those of the lines tried before it
      // are cleared.
      for (int l = 0; l < AWB_LINE_COUNT; ++l) {
        if (l != spec.line) std::fill(bayer->sub_zone_flag[l], bayer->sub_zone_flag[l] + 4, 0);
      }
      if (!position_in_range(spec.line, position)) bayer->locus_position = kAwbLocusPositionNone;
    }
  }
  // Independent of the adoption above. If the nearest point is AWB_NOON at 4 and D65 is at 30, a
  // line at 10 is rejected as the classification but still supplies the temperature.
  if (dist < c->cct_min) {
    bayer->sample_cct = cct;
    c->cct_min = dist;
  }
}

bool is_fluorescent(int p) {
  return p == AWB_F1 || p == AWB_F2 || p == AWB_CUSTOM_F || p == AWB_CUSTOM_F1 || p == AWB_CUSTOM_F2;
}

}  // namespace

// Mode 1 needs nothing else. Mode 2 also needs the custom data, its rear_face_enable and the torch
// off; the null test must stay ahead of the field access.
bool awb_face_assist_active(const _awb_internal_control* awb) {
  if (awb->face_awb_mode == 1) return true;
  return awb->face_awb_mode == 2 && awb->awb_custom_data_p != nullptr &&
         awb->awb_custom_data_p->rear_face_enable != 0 && awb->torch_flash_on == 0;
}

// Exposes each search by itself, without the adoption step: results go to the caller's pointers,
// while sub-zone flags, line_interp and the below flags in bayer are still modified.
#define AWB_LINE_SEARCH_DEF(name, spec)                                                          \
  int name(awb_bayer_struct_t* bayer, int rg_idx, int bg_idx, int* distance, int* label,         \
           float* cct, int* position, int* weight_b, int* weight_a, int* col_a, int* col_b) {    \
    return line_search(bayer, spec, rg_idx, bg_idx, distance, label, cct, position, weight_b,    \
                       weight_a, col_a, col_b);                                                  \
  }
AWB_LINE_SEARCH_DEF(awb_bayer_search_day_line1, kDayLine1)
AWB_LINE_SEARCH_DEF(awb_bayer_search_day_line2, kDayLine2)
AWB_LINE_SEARCH_DEF(awb_bayer_search_day_line3, kDayLine3)
AWB_LINE_SEARCH_DEF(awb_bayer_search_day_flo_line, kDayFloLine)
AWB_LINE_SEARCH_DEF(awb_bayer_search_flo_line, kFloLine)
AWB_LINE_SEARCH_DEF(awb_bayer_search_F_A_line, kFALine)
AWB_LINE_SEARCH_DEF(awb_bayer_search_A_H_line, kAHLine)
#undef AWB_LINE_SEARCH_DEF

int awb_bayer_grid_sample_distance(_awb_internal_control* awb, awb_bayer_struct_t* bayer, int r,
                                   int b, int* distance, int* light) {
  // Must come before the cache and distance tables are indexed with r and b.
  if (!in_grid(r) || !in_grid(b)) {
    AWB_LOG_ERROR("AWB: grid index out of range (%d, %d)", r, b);
    *distance = kAwbDistanceNone;
    *light = kAwbLightNone;
    return -1;
  }
  const bool cache = bayer->grid_cache_enable != 0 && bayer->grid_cache_bypass == 0;
  awb_grid_cache_entry& cell = bayer->grid_cache[r][b];
  // A valid entry is returned without consulting the reference points or lines, so entries must be
  // invalidated whenever those change.
  if (cache && cell.valid != 0) {
    *distance = cell.distance;
    *light = cell.nearest;
    bayer->below_day = cell.below_day;
    bayer->below_fa = cell.below_fa;
    std::memcpy(&bayer->sample_cct, &cell.cct, sizeof(float));
    bayer->locus_position = cell.position;
    bayer->col_a = cell.col_a;
    bayer->col_b = cell.col_b;
    bayer->weight_b = cell.weight_b;
    bayer->weight_a = cell.weight_a;
    return 0;
  }

  awb_bayer_sub_zone_init_all(bayer);
  bayer->locus_position = kAwbLocusPositionNone;
  // The line searches only ever set these two flags, so each new cell has to start from zero.
  bayer->below_day = 0;
  bayer->below_fa = 0;
  Classification c{kAwbDistanceNone, kAwbLightNone, 0};

  // Nearest reference point with the tie rules.
  for (int p = 0; p < kAwbLightCount; ++p) {
    const int d = bayer->ref_dist2[p][r][b];
    if (d < c.distance) {
      c.distance = d;
      c.nearest = p;
    } else if (d == c.distance) {
      // At equal distance the lower index stays, except that a fluorescent point displaces A or H:
      // with A and F1 both at 25 the cell becomes F1.
      const bool a_or_h = c.nearest == AWB_A || c.nearest == AWB_H;
      if ((is_fluorescent(p) && a_or_h) || (p == AWB_A && c.nearest == AWB_H)) c.nearest = p;
    }
  }

  auto dist_to = [&](int p) { return bayer->ref_dist2[p][r][b]; };
  switch (c.nearest) {
    case AWB_D65: case AWB_NOON: case AWB_CUSTOM_DAY: case AWB_CUSTOM_DAY1: case AWB_CUSTOM_DAY2:
      // The starting temperature comes from the nearest of D65, D75 and D50, even when the cell's
      // type is noon or a custom day point.
      c.cct_min = dist_to(AWB_D65);
      bayer->sample_cct = 6500.0f;
      if (dist_to(AWB_D75) < c.cct_min) {
        c.cct_min = dist_to(AWB_D75);
        bayer->sample_cct = 7500.0f;
      }
      if (dist_to(AWB_D50) < c.cct_min) {
        c.cct_min = dist_to(AWB_D50);
        bayer->sample_cct = 5000.0f;
      }
      search_and_adopt(bayer, kDayLine1, r, b, &c);
      search_and_adopt(bayer, kDayLine2, r, b, &c);
      if (b <= bayer->day_line3_bg[0]) search_and_adopt(bayer, kDayLine3, r, b, &c);
      search_and_adopt(bayer, kDayFloLine, r, b, &c);
      break;
    case AWB_D75:
      c.cct_min = dist_to(AWB_D75);
      bayer->sample_cct = 7500.0f;
      search_and_adopt(bayer, kDayLine1, r, b, &c);
      break;
    case AWB_D50:
      // No reference point supplies a starting temperature here; the nearest of the three lines
      // does, provided it is closer than 99999.
      c.cct_min = 99999;
      search_and_adopt(bayer, kDayLine2, r, b, &c);
      search_and_adopt(bayer, kDayLine3, r, b, &c);
      search_and_adopt(bayer, kDayFloLine, r, b, &c);
      break;
    case AWB_F1: case AWB_F2: case AWB_CUSTOM_F: case AWB_CUSTOM_F1: case AWB_CUSTOM_F2:
      c.cct_min = dist_to(AWB_F1);
      bayer->sample_cct = 4100.0f;
      search_and_adopt(bayer, kDayLine2, r, b, &c);
      search_and_adopt(bayer, kDayFloLine, r, b, &c);
      search_and_adopt(bayer, kFloLine, r, b, &c);
      search_and_adopt(bayer, kFALine, r, b, &c);
      break;
    case AWB_A: case AWB_CUSTOM_A: case AWB_CUSTOM_A2:
      c.cct_min = dist_to(AWB_A);
      bayer->sample_cct = 2850.0f;
      search_and_adopt(bayer, kFALine, r, b, &c);
      search_and_adopt(bayer, kAHLine, r, b, &c);
      break;
    case AWB_H:
      c.cct_min = dist_to(AWB_H);
      bayer->sample_cct = 2300.0f;
      search_and_adopt(bayer, kAHLine, r, b, &c);
      // At or beyond H's rg index the cell keeps its distance and type but gives up its place on
      // the locus.
      if (r >= bayer->ref_rg_idx[AWB_H]) {
        awb_bayer_sub_zone_init_all(bayer);
        bayer->locus_position = kAwbLocusPositionNone;
      }
      // Inner points of the A-H line always give more than 2300, so this holds only when H itself
      // supplied the temperature.
      if (bayer->sample_cct <= 2300.0f && awb_face_assist_active(awb)) {
        bayer->sample_cct = face_awb_cct_below_H(awb, r, b);
      }
      break;
    default:
      break;
  }

  if (cache) {
    cell.valid = 1;
    cell.distance = c.distance;
    cell.nearest = c.nearest;
    cell.below_day = bayer->below_day;
    cell.below_fa = bayer->below_fa;
    // Copies the float's bytes, so a cache hit restores exactly the same value.
    std::memcpy(&cell.cct, &bayer->sample_cct, sizeof(float));
    cell.position = bayer->locus_position;
    cell.col_a = bayer->col_a;
    cell.col_b = bayer->col_b;
    cell.weight_b = bayer->weight_b;
    cell.weight_a = bayer->weight_a;
  }
  *distance = c.distance;
  *light = c.nearest;
  return 0;
}

int awb_light_locus_column(int light) {
  // Indexed by the numeric value of the light type; renumbering the types means reordering this
  // table.
  static const int kColumn[15] = {4, 0, 25, 18, 21, 29, 8, 33, 13, 30, 36, 37, 31, 32, 34};
  return light >= 0 && light < 15 ? kColumn[light] : 35;
}

int awb_weight_decision(_awb_internal_control* awb, int light) {
  awb_bayer_struct_t& bayer = awb->bayer;
  // Column c of the locus is entry c + 1 of a row (entry 0 is the row's exposure index).
  const int column = awb_light_locus_column(light);
  for (int z = 0; z < kAwbExpZoneCount; ++z) {
    bayer.illuminant_weight[z] = bayer.illuminant_weight_table[z][column + 1];
  }
  return 0;
}

// Blends the two locus columns for every exposure row, then the rows for the current exposure,
// then applies the optional face and ss factors. A negative light gives 0.
int awb_bayer_illuminant_probability(_awb_internal_control* awb, int light) {
  if (light < 0) return 0;
  awb_bayer_struct_t& bayer = awb->bayer;
  // Without a usable position the columns and weights are meaningless, so the light type's own
  // column is used.
  if (bayer.locus_position >= kAwbLocusPositionNone || bayer.locus_position < 0) {
    awb_weight_decision(awb, light);
  } else {
    // The columns come from the sub-zone tables (0..37); a weight sum below 1 divides by 1.
    const int ca = std::clamp(bayer.col_a, 0, kAwbLocusColumns - 1) + 1;
    const int cb = std::clamp(bayer.col_b, 0, kAwbLocusColumns - 1) + 1;
    int64_t s = static_cast<int64_t>(bayer.weight_a) + bayer.weight_b;
    if (s < 1) s = 1;
    for (int z = 0; z < kAwbExpZoneCount; ++z) {
      // Integer division truncates: weights 3 and 1 on table values 5 and 6 give 21 / 4 = 5.
      const int64_t v = static_cast<int64_t>(bayer.weight_a) * bayer.illuminant_weight_table[z][ca] +
                        static_cast<int64_t>(bayer.weight_b) * bayer.illuminant_weight_table[z][cb];
      bayer.illuminant_weight[z] = static_cast<int32_t>(v / s);
    }
  }
  int result = 0;
  switch (bayer.exp_zone) {
    case 0:
      result = bayer.illuminant_weight[0];
      break;
    case 1: {
      const int z = bayer.exp_zone_idx;
      const int64_t sum = static_cast<int64_t>(bayer.exp_zone_dist_lo) + bayer.exp_zone_dist_hi;
      // The weights are crossed: a small exp_zone_dist_lo favours row z - 1. With distances 1 and
      // 3 and row weights 4005 (z) and 3005 (z - 1) the result is (4005 + 9015) / 4 = 3255. Row z
      // - 1 must exist, and a zero sum leaves the result at 0.
      if (z >= 1 && z < kAwbExpZoneCount && sum != 0) {
        result = static_cast<int>(
            (static_cast<int64_t>(bayer.exp_zone_dist_lo) * bayer.illuminant_weight[z] +
             static_cast<int64_t>(bayer.exp_zone_dist_hi) * bayer.illuminant_weight[z - 1]) /
            sum);
      }
      break;
    }
    case 2:
      result = bayer.illuminant_weight[kAwbExpZoneCount - 1];
      break;
    default:
      result = 0;
      break;
  }
  _awb_custom_data* custom = awb->awb_custom_data_p;
  if (custom == nullptr) return result;
  // Records the weight before either factor is applied, even if the face factor changes it
  // afterwards.
  custom->ss_prob_in = result;
  if (awb_face_assist_active(awb)) {
    custom->face_prob_in = result;
    if (custom->face_cct > 0.0f) {
      awb_bayer_face_weight(awb);
      result = camera_common::float_to_integer<int32_t>(static_cast<float>(result) * custom->face_weight);
    }
  }
  // Skipped in face mode 1 and with the torch on. Otherwise the factor stays 1 unless both the ss
  // weight and the ss data are marked valid.
  if (awb->face_awb_mode != 1 && awb->torch_flash_on == 0) {
    float f = 1.0f;
    if (custom->ss_weight_valid != 0 && custom->ss_data_valid != 0) f = ss_awb_weight(awb);
    result = camera_common::float_to_integer<int32_t>(static_cast<float>(result) * f);
  }
  return result;
}
