/*
 * Fits the statistics screening to the frame's exposure index and lux index by choosing between
 * tuned values or blending them. The outlier step turns three tuned records into seven base
 * distances and three working values. The low-light step builds its working distances on that
 * base, so the outlier step has to come first in a frame; it then sets green offsets, distance
 * weights and gain factors and ends with the green zone geometry. The green threshold only reads
 * the shared bayer state and returns a number.
 */
#include "camera/stats/awb/algorithm/awb_bayer_exposure_adjust.h"

#include <algorithm>
#include <cstring>

#include "camera/common/float_to_integer.h"
#include "camera/stats/awb/algorithm/awb_bayer.h"

namespace {

// The ten distance words of an outlier record that the adjustment chooses.
constexpr int kChosenWords = 10;

// The order is fixed: distances at 0 to 6, the two day zone bases at 7 and 8,
// a_h_cluster_left_distance at 9. awb_bayer_outlier_adjust unpacks by the same indices, so both
// must change together.
void words_of(const awb_outlier_distance_type& r, int32_t* out) {
  std::copy(r.distance, r.distance + 7, out);
  out[7] = r.day_zone_base_distance[0];
  out[8] = r.day_zone_base_distance[1];
  out[9] = r.a_h_cluster_left_distance;
}

// w is the share of a, and the fraction is dropped only after the sum: 10 and 20 at w = 0.25 give
// 17.5, stored as 17.
void blend(const int32_t* a, const int32_t* b, float w, int32_t* out) {
  for (int k = 0; k < kChosenWords; ++k) {
    out[k] = camera_common::float_to_integer<int32_t>(w * static_cast<float>(a[k]) +
                                                      (1.0f - w) * static_cast<float>(b[k]));
  }
}

// Weight of the lower end: 1 at lo, 0 at hi.
float lower_weight(double v, int64_t lo, int64_t hi) {
  // Needs hi above lo. Callers get here only with lo <= v < hi, so the divisor is positive; v =
  // 175 between 100 and 200 gives 0.25.
  return 1.0f - static_cast<float>((v - static_cast<double>(lo)) / static_cast<double>(hi - lo));
}

}  // namespace

awb_outlier_adjust_thresholds awb_outlier_adjust_thresholds_of(const awb_algo_tuning_adapter& tuning) {
  awb_outlier_adjust_thresholds t;
  // The thresholds are the last 40 of the 56 bytes, so the copy starts at byte 16; a change of
  // either size stops the build instead of shifting the fields.
  static_assert(sizeof(t) == 40 && sizeof(tuning.block1840) == 56, "thresholds end the group at 1840");
  std::memcpy(&t, tuning.block1840 + sizeof(tuning.block1840) - sizeof(t), sizeof(t));
  return t;
}

void awb_bayer_outlier_adjust(_awb_internal_control* awb) {
  awb_bayer_struct_t& bayer = awb->bayer;
  const awb_outlier_adjust_thresholds th = awb_outlier_adjust_thresholds_of(awb->tuning);
  int32_t r[3][kChosenWords];
  for (int k = 0; k < 3; ++k) words_of(awb->tuning.outlier_distance[k], r[k]);
  const int64_t e = bayer.current_exp_index;
  const double lux = awb->lux_idx;
  int32_t chosen[kChosenWords];
  if (e < th.exp_lo) {
    std::copy(r[0], r[0] + kChosenWords, chosen);
  } else if (e < th.exp_hi) {
    blend(r[0], r[1], lower_weight(static_cast<double>(e), th.exp_lo, th.exp_hi), chosen);
  } else if (lux < static_cast<double>(th.lux_lo)) {
    std::copy(r[1], r[1] + kChosenWords, chosen);
  } else if (lux < static_cast<double>(th.lux_hi)) {
    blend(r[1], r[2], lower_weight(lux, th.lux_lo, th.lux_hi), chosen);
  } else {
    std::copy(r[2], r[2] + kChosenWords, chosen);
  }
  // The seven distances go to the base array because the low-light step still adds its offset; the
  // other three go straight into the working record.
  std::copy(chosen, chosen + 7, bayer.base_outlier_distance);
  bayer.outlier_distance.day_zone_base_distance[0] = chosen[7];
  bayer.outlier_distance.day_zone_base_distance[1] = chosen[8];
  bayer.outlier_distance.a_h_cluster_left_distance = chosen[9];
}

void awb_bayer_lowlight_adjust(_awb_internal_control* awb) {
  awb_bayer_struct_t& bayer = awb->bayer;
  const awb_exposure_adjust_tuning& t = bayer.adjust_tuning;
  const awb_lowlight_row_type* row = t.lowlight_table;
  const int e = bayer.current_exp_index;

  // 1. Row values.
  float rg_shift = 0.0f;
  float bg_shift = 0.0f;
  bool found = true;
  float offset = 0.0f;
  if (e >= row[5].exp_index) {
    rg_shift = row[5].rg_shift;
    bg_shift = row[5].bg_shift;
    offset = row[5].distance_offset;
  } else if (e <= row[0].exp_index) {
    rg_shift = row[0].rg_shift;
    bg_shift = row[0].bg_shift;
    offset = row[0].distance_offset;
  } else {
    found = false;
    for (int k = 5; k >= 1; --k) {
      // The half-open interval leaves the divisor positive even when neighbouring rows repeat an
      // index. With rows at 400 and 500, exposure 450 gives tk = 0.5.
      if (row[k - 1].exp_index <= e && e < row[k].exp_index) {
        const float tk = static_cast<float>(e - row[k - 1].exp_index) /
                         static_cast<float>(row[k].exp_index - row[k - 1].exp_index);
        rg_shift = row[k].rg_shift * tk + row[k - 1].rg_shift * (1.0f - tk);
        bg_shift = row[k].bg_shift * tk + row[k - 1].bg_shift * (1.0f - tk);
        offset = row[k].distance_offset * tk + row[k - 1].distance_offset * (1.0f - tk);
        found = true;
        break;
      }
    }
  }
  if (found) bayer.lowlight_distance_offset = camera_common::float_to_integer<int32_t>(offset);

  // 2. Working distances.
  bayer.outlier_distance.distance[0] = bayer.base_outlier_distance[0];
  // Starting from the base each time keeps repeated calls from adding the offset twice.
  for (int k = 1; k < 7; ++k) {
    bayer.outlier_distance.distance[k] = bayer.base_outlier_distance[k] + bayer.lowlight_distance_offset;
  }

  // 3. Green offsets.
  const int32_t rg_step = camera_common::float_to_integer<int32_t>(rg_shift);
  bayer.green_bg_offset = t.green_bg_offset_base + camera_common::float_to_integer<int32_t>(bg_shift);
  bayer.green_line2_rg_offset = t.green_line2_rg_offset_base + rg_step;
  bayer.green_line1_rg_offset = t.green_line1_rg_offset_base + rg_step;

  // 4. Distance weights, flattening to 1 between x1 and x2.
  if (t.distance_weight_enable == 1) {
    const int x1 = row[1].exp_index;
    const int x2 = row[2].exp_index;
    for (int k = 0; k < kAwbGridSize; ++k) {
      if (e <= x1) {
        bayer.distance_weight_table[k] = t.distance_weight_tuning[k];
      } else if (e > x2) {
        bayer.distance_weight_table[k] = 1;
      } else {
        // Here x1 < e <= x2, so the divisor is positive and e = x2 gives exactly 1. A tuned weight
        // of 9 at 250 between 200 and 300 gives (50 + 50 * 9) / 100 = 5.
        const int64_t v = (static_cast<int64_t>(e) - x1) +
                          (static_cast<int64_t>(x2) - e) * t.distance_weight_tuning[k];
        bayer.distance_weight_table[k] = static_cast<int32_t>(v / (static_cast<int64_t>(x2) - x1));
      }
    }
  }

  // 5. Gain-adjustment factors.
  if (t.gain_adj_table_fixed == 0) {
    // The ascending order is g1, g0, g2, g3: table 0 holds below g1 and fades into table 1 up to
    // g0, and table 1 fades into table 2 from g2 to g3.
    const int64_t g0 = t.gain_adj_exp[0], g1 = t.gain_adj_exp[1], g2 = t.gain_adj_exp[2],
                  g3 = t.gain_adj_exp[3];
    const int64_t ee = e;
    for (int i = 0; i < 15; ++i) {
      float f[2];
      for (int c = 0; c < 2; ++c) {
        const float p0 = t.gain_adj_tuning[0].factor[i][c];
        const float p1 = t.gain_adj_tuning[1].factor[i][c];
        const float p2 = t.gain_adj_tuning[2].factor[i][c];
        if (ee < g1) {
          f[c] = p0;
        } else if (ee < g0) {
          f[c] = (static_cast<float>(ee - g1) * p1 + static_cast<float>(g0 - ee) * p0) /
                 static_cast<float>(g0 - g1);
        } else if (ee < g2) {
          f[c] = p1;
        } else if (ee < g3) {
          f[c] = (static_cast<float>(ee - g2) * p2 + static_cast<float>(g3 - ee) * p1) /
                 static_cast<float>(g3 - g2);
        } else {
          f[c] = p2;
        }
      }
      bayer.gain_adj_r[i] = f[0];
      bayer.gain_adj_b[i] = f[1];
    }
  }

  // 6. Green zone with the shifted offsets.
  awb_bayer_green_zone_geometry(&bayer);
}

int awb_bayer_green_threshold(_awb_internal_control* awb) {
  const awb_bayer_struct_t& bayer = awb->bayer;
  const int64_t e = bayer.current_exp_index;
  const int64_t o = bayer.outdoor_exp_index;
  const int64_t n = bayer.indoor_exp_index;
  const int64_t out = bayer.adjust_tuning.green_thr_outdoor;
  const int64_t in = bayer.adjust_tuning.green_thr_indoor;
  if (e <= o) return static_cast<int>(out);
  if (e > n) return static_cast<int>(in);
  if (n == o) return 0;
  // Here o < e <= n, and the division comes last and drops the fraction: 299 between 100 and 300
  // with thresholds 10 and 30 gives 5980 / 200 = 29.
  return static_cast<int>(((e - o) * in + (n - e) * out) / (n - o));
}
