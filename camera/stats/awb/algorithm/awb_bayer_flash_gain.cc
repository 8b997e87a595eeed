/*
 * Turns flash measurements into white-balance gains, working on red/green and blue/green ratio
 * points whose reciprocals are the red and blue gains. The plain snapshot compares the high-flash
 * sensitivity with the flash-off one, picks or mixes the LED, start and pre-flash points by
 * threshold bands, corrects the result by colour temperature and rescales it. The enhanced
 * snapshot scales the start point by factors from tuned tables: the table selection fills
 * cur_flash_gain_table, which the mix-ratio step then reads, so selection must run first. Both
 * snapshots fall back to final_gains when a result is unusable. The last function interpolates an
 * adjustment pair by exposure index, independently of the flash state.
 */
#include "camera/stats/awb/algorithm/awb_bayer_flash_gain.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "camera/stats/awb/algorithm/awb_bayer_ccm.h"
#include "camera/stats/awb/algorithm/awb_bayer_preflash.h"
#include "camera/stats/awb/algorithm/awb_bayer_utils.h"
#include "camera/stats/awb/awb_log.h"
#include "camera/stats/awb/awb_process.h"

namespace {

struct Point {
  float rg;
  float bg;
};

// The weight wa belongs to the first point and is not clamped here, so callers must keep it within
// 0 to 1 to stay between the points.
Point mix(Point a, Point b, float wa) { return {wa * a.rg + (1.0f - wa) * b.rg, wa * a.bg + (1.0f - wa) * b.bg}; }

// (1 - a) X + a Y.
Point toward(Point x, Point y, float a) { return mix(y, x, a); }

bool finite_positive(float v) { return std::isfinite(v) && v > 0.0f; }

// s0, s1, s2 when all three are positive and finite.
bool sensitivities(const _awb_internal_control* awb, float* s0, float* s1, float* s2) {
  *s0 = awb->flash_sensitivity_off;
  *s1 = awb->flash_sensitivity_low;
  *s2 = awb->flash_sensitivity_high;
  // The outputs are written even on failure; callers must test the result before dividing by them.
  return finite_positive(*s0) && finite_positive(*s1) && finite_positive(*s2);
}

// Correction of P by a record's colour-temperature band and factors, with c = flash_cct.
Point correct(Point p, const awb_flash_correction_record& set, uint32_t c) {
  const uint64_t hi = awb_record_at<uint64_t>(&set.cct_hi);
  const uint64_t lo = awb_record_at<uint64_t>(&set.cct_lo);
  // Testing the upper bound first means the division below runs with hi above lo, even if the
  // tuned bounds are equal or reversed.
  if (c >= hi) return p;
  // The factors fade in as the colour temperature falls: with lo 3000, hi 5000 and c 4000, d is
  // 0.5, so a factor of 1.2 acts as 1.1.
  if (c >= lo) {  // lo <= c < hi
    const float d = static_cast<float>(static_cast<double>(hi - c) / static_cast<double>(hi - lo));
    return {p.rg * (1.0f - d + set.rg_factor * d), p.bg * (1.0f - d + set.bg_factor * d)};
  }
  return {p.rg * set.rg_factor, p.bg * set.bg_factor};
}

// Multiplies the three gains by 1 / the smallest of them.
void normalise(float* r, float* g, float* b) {
  float m = *g;
  if (*r <= m) m = *r;
  if (*b <= m) m = *b;
  // A zero, negative or NaN minimum leaves the gains as they are, so that keep_sound still sees
  // the bad value. Otherwise the smallest gain becomes 1: (2, 1, 0.5) gives (4, 2, 1).
  if (!(m > 0.0f)) return;
  *r /= m;
  *g /= m;
  *b /= m;
}

// Gains that are not positive and finite give the frame's final gains, with an error line.
void keep_sound(const _awb_internal_control* awb, const char* what, float* r, float* g, float* b) {
  // One bad gain replaces all three, since gains from two different sources would not form one
  // balance.
  if (finite_positive(*r) && finite_positive(*g) && finite_positive(*b)) return;
  AWB_LOG_ERROR("%s: flash gains (%f, %f, %f) not usable, the frame's gains are kept", what, *r, *g, *b);
  *r = awb->final_gains[0];
  *g = awb->final_gains[1];
  *b = awb->final_gains[2];
}

}  // namespace

awb_flash_gain_tuning awb_bayer_flash_gain_tuning(const _awb_internal_control* awb) {
  return awb_record_at<awb_flash_gain_tuning>(&awb->tuning.flash.block120[0][0] + kAwbFlashGainTuningByte);
}

// Any k other than 0, 1 or 2 gives the same table as 3. The destination must have room for a whole
// awb_flash_gain_table_type.
void awb_bayer_flash_gain_table(const _awb_internal_control* awb, int k, float (*out)[5]) {
  const size_t bytes = sizeof(awb_flash_gain_table_type);
  if (k == 0 || k == 1) {
    const awb_flash_gain_tuning t = awb_bayer_flash_gain_tuning(awb);
    std::memcpy(out, t.flash_gain_table[k], bytes);
  } else {
    const int at = k == 2 ? 0 : 1;
    std::memcpy(out, awb->tuning.block17084 + at * bytes, bytes);
  }
}

void awb_bayer_preflash_update_wb_gain_values(_awb_internal_control* awb, float* r, float* g, float* b) {
  const awb_flash_gain_tuning gt = awb_bayer_flash_gain_tuning(awb);
  const bool extended = awb->extended_tuning_enable != 0;
  const float led_rg = awb->frame_tuning.led_rg;
  const float led_bg = awb->frame_tuning.led_bg;
  float R = awb->final_gains[0];
  float G = awb->final_gains[1];
  float B = awb->final_gains[2];
  float s0, s1, s2;
  if (!sensitivities(awb, &s0, &s1, &s2)) {
    // No sensitivity data: the LED ratios alone (the calibration is in the tuning, k = 1).
    G = 1.0f;
    // The adjustment scales the ratio in extended tuning but the gain otherwise, so it acts in
    // opposite directions: ratio 0.5 with adjustment 1.25 gives 1.6 here and 2.5 in the other
    // branch.
    if (extended) {
      R = 1.0f / (led_rg * gt.led_gain_adj_r);
      B = 1.0f / (led_bg * gt.led_gain_adj_b);
    } else {
      R = gt.led_gain_adj_r / led_rg;
      B = gt.led_gain_adj_b / led_bg;
    }
  } else {
    // Both shares are relative to the flash-off sensitivity. The cap at 1 keeps the mixes below
    // between their end points when a flash reading exceeds the flash-off one.
    const float a = std::min(s1 / s0, 1.0f);
    const float bb = std::min(s2 / s0, 1.0f);
    const Point led{awb->led_ref_rg, awb->led_ref_bg};
    // A component of exactly 1 marks the start point as unset. The replacement is stored in the
    // control record, so later calls, the enhanced snapshot's included, read the LED reference.
    if (awb->preflash_start_point[0] == 1.0f || awb->preflash_start_point[1] == 1.0f) {
      awb->preflash_start_point[0] = led.rg;
      awb->preflash_start_point[1] = led.bg;
    }
    // A near-zero pre-flash point counts as missing. A point flagged as on the line is also
    // replaced while bb is above 0.1; this too is written back.
    if (awb->preflash_point[0] < 0.01f || awb->preflash_point[1] < 0.01f ||
        (awb->led_point_on_line == 1 && bb > 0.1f)) {
      awb->preflash_point[0] = awb->led_ref_point[0];
      awb->preflash_point[1] = awb->led_ref_point[1];
    }
    const Point start{awb->preflash_start_point[0], awb->preflash_start_point[1]};
    const Point pre{awb->preflash_point[0], awb->preflash_point[1]};
    awb_flash_correction_record c[kAwbFlashCorrectionRecords];
    for (int k = 0; k < kAwbFlashCorrectionRecords; ++k) c[k] = awb_bayer_flash_correction(awb, k);
    Point p;
    // Stays -1 when no correction record applies, which is the case for the bare pre-flash point
    // in the last branch.
    int set = -1;
    // The first matching band wins, so the thresholds are expected in descending order. The
    // correction record does not always share the index of the threshold: the band closed by
    // threshold 3 uses record 2, and the one closed by threshold 4 uses record 3.
    if (bb > c[0].threshold) {
      p = led;
      set = 0;
    } else if (bb > c[1].threshold) {
      p = toward(start, led, a);
      set = 1;
    } else if (bb >= c[2].threshold) {
      // S2 <= b <= S1, so S1 >= S2; equal bounds take the (START, LED) mix.
      const float span = c[1].threshold - c[2].threshold;
      // Runs from 0 at the upper threshold to 1 at the lower, so the uncorrected point joins the
      // neighbouring bands without a jump. With thresholds 0.6 and 0.4, bb 0.45 gives t 0.75,
      // three quarters of the pre-flash mix.
      const float t = span > 0.0f ? (c[1].threshold - bb) / span : 0.0f;
      p = mix(toward(pre, led, a), toward(start, led, a), t);
      set = 2;
    } else if (bb >= c[3].threshold) {
      p = toward(pre, led, a);
      set = 2;
    } else if (bb >= c[4].threshold) {
      p = toward(pre, start, a);
      set = 3;
    } else {
      p = pre;
    }
    if (set >= 0) p = correct(p, c[set], awb->flash_cct);
    R = 1.0f / p.rg;
    B = 1.0f / p.bg;
    float gr = 1.0f;
    float gb = 1.0f;
    if (extended) {
      awb_process_gain_adj_by_mode(awb, awb->frame_tuning.gain_adjust_mode, awb->flash_cct, &gr, &gb);
    } else {
      awb_process_compute_gain_adj(&awb->adjusted_gain_r, &awb->adjusted_gain_b, awb->bayer.gain_adj_r,
                                   awb->bayer.gain_adj_b, awb->flash_cct);
      gr = awb->adjusted_gain_r;
      gb = awb->adjusted_gain_b;
    }
    // The ordinary adjustment counts by bb and the LED adjustment by the rest: bb 0.25 with
    // adjustments 1.2 and 1.0 multiplies the gain by 1.05.
    R *= gr * bb + gt.led_gain_adj_r * (1.0f - bb);
    B *= gb * bb + gt.led_gain_adj_b * (1.0f - bb);
  }
  // Rescaling comes before the soundness check, so fallback gains from the frame are passed on
  // unscaled.
  normalise(&R, &G, &B);
  keep_sound(awb, "pre-flash snapshot", &R, &G, &B);
  *r = R;
  *g = G;
  *b = B;
}

// Overwrites both working tables on each call. Kind 1 selects by the sample's colour temperature
// and leaves *threshold untouched; other kinds select by flash_cct and set it to the mean of the
// two tables' last ratio keys.
int awb_bayer_flash_select_gain_table(_awb_internal_control* awb, int key_kind, float* threshold, int* index) {
  const awb_flash_gain_tuning gt = awb_bayer_flash_gain_tuning(awb);
  int64_t c = awb->flash_cct;
  if (key_kind == 1) {
    const float sample = awb->bayer.sample_cct;
    // The cap keeps the conversion to a 64-bit integer in range; NaN, infinite and non-positive
    // samples become 0.
    c = sample > 0.0f && std::isfinite(sample) ? static_cast<int64_t>(std::min(sample, 1.0e12f)) : 0;
  }
  // Index 6 remains when the value is above none of the bounds, which are expected in descending
  // order. A value equal to a bound falls through to the next one.
  int i = 6;
  for (int k = 0; k < 6; ++k) {
    if (c > gt.flash_gain_table_cct[k]) {
      i = k;
      break;
    }
  }
  // Even indices name one table twice; odd ones name the two neighbours to interpolate between.
  // With leading bounds 7000 and 6000, a value of 6500 gives index 1 and tables 0 and 1.
  static const int kTables[7][2] = {{0, 0}, {0, 1}, {1, 1}, {1, 2}, {2, 2}, {2, 3}, {3, 3}};
  awb_bayer_flash_gain_table(awb, kTables[i][0], awb->cur_flash_gain_table[0]);
  awb_bayer_flash_gain_table(awb, kTables[i][1], awb->cur_flash_gain_table[1]);
  *index = i;
  if (key_kind != 1) {
    *threshold = (awb->cur_flash_gain_table[0][5][0] + awb->cur_flash_gain_table[1][5][0]) * 0.5f;
  }
  return 0;
}

int awb_bayer_calculate_flash_gain_mix_ratio_init(_awb_internal_control* awb, float* e1, float* e2, float* e3,
                                                  float* e4, const float (*table)[5]) {
  float s0, s1, s2;
  // Without usable sensitivities the ratio is 0, which leads to the last row as long as the keys
  // are not negative.
  const float r = sensitivities(awb, &s0, &s1, &s2) ? s1 / s0 : 0.0f;
  float v[4];
  // Counts the rows whose key is not below r; the keys in column 0 are expected to descend.
  int k = 0;
  while (k < 6 && !(r > table[k][0])) ++k;
  if (k == 0) {
    for (int j = 0; j < 4; ++j) v[j] = table[0][j + 1];
  } else if (k < 6) {
    const float span = table[k][0] - table[k - 1][0];
    // Weight of the row above: with keys 0.8 and 0.6 and r 0.75 it is 0.75. Equal keys give that
    // row whole.
    float w = span != 0.0f ? 1.0f - (r - table[k - 1][0]) / span : 1.0f;
    if (!std::isfinite(w)) w = 1.0f;
    for (int j = 0; j < 4; ++j) v[j] = w * table[k - 1][j + 1] + (1.0f - w) * table[k][j + 1];
  } else {
    for (int j = 0; j < 4; ++j) v[j] = table[5][j + 1];
  }
  *e1 = v[0];
  *e2 = v[1];
  *e3 = v[2];
  *e4 = v[3];
  return 0;
}

int awb_bayer_calculate_flash_gain_mix_ratio(_awb_internal_control* awb, float* e1, float* e2, float* e3,
                                             float* e4, int index) {
  // An index outside the selection's range gives neutral factors, which leave the point unscaled.
  if (index < 0 || index > 6) {
    *e1 = *e2 = *e3 = *e4 = 1.0f;
    return 0;
  }
  float a[4], b[4];
  awb_bayer_calculate_flash_gain_mix_ratio_init(awb, &a[0], &a[1], &a[2], &a[3], awb->cur_flash_gain_table[0]);
  if (index % 2 == 1) {
    awb_bayer_calculate_flash_gain_mix_ratio_init(awb, &b[0], &b[1], &b[2], &b[3], awb->cur_flash_gain_table[1]);
    const awb_flash_gain_tuning gt = awb_bayer_flash_gain_tuning(awb);
    // Indices 1, 3 and 5 use the bound pairs 0 and 1, 2 and 3, 4 and 5.
    const int j = index / 2;
    const double t_hi = static_cast<double>(gt.flash_gain_table_cct[2 * j]);
    const double t_lo = static_cast<double>(gt.flash_gain_table_cct[2 * j + 1]);
    // Weight of the first table: bounds 7000 and 6000 with flash_cct 6250 give 0.25.
    float w = t_lo != t_hi ? static_cast<float>(1.0 - (awb->flash_cct - t_hi) / (t_lo - t_hi)) : 1.0f;
    if (!std::isfinite(w)) w = 1.0f;
    for (int k = 0; k < 4; ++k) a[k] = w * a[k] + (1.0f - w) * b[k];
  }
  *e1 = a[0];
  *e2 = a[1];
  *e3 = a[2];
  *e4 = a[3];
  return 0;
}

void awb_bayer_preflash_update_wb_gain_values_enhance(_awb_internal_control* awb, float* r, float* g,
                                                      float* b) {
  const awb_flash_gain_tuning gt = awb_bayer_flash_gain_tuning(awb);
  const awb_preflash_tuning pt = awb_bayer_preflash_tuning(awb);
  float x = 0.0f;
  int i0 = 0;
  float e[4];
  awb_bayer_flash_select_gain_table(awb, 0, &x, &i0);
  awb_bayer_calculate_flash_gain_mix_ratio(awb, &e[0], &e[1], &e[2], &e[3], i0);
  if (gt.flash_gain_second_enable != 0) {
    float unused = 0.0f;
    int i1 = 0;
    // This call replaces the working tables, so the first set of factors must already be in e.
    awb_bayer_flash_select_gain_table(awb, 1, &unused, &i1);
    // An equal index would load the same tables and yield the same factors, so the blend is
    // skipped.
    if (i1 != i0) {
      float e2[4];
      awb_bayer_calculate_flash_gain_mix_ratio(awb, &e2[0], &e2[1], &e2[2], &e2[3], i1);
      const float w = gt.flash_gain_second_weight;
      for (int k = 0; k < 4; ++k) e[k] = w * e[k] + (1.0f - w) * e2[k];
    }
  }
  const float led_rg = awb->frame_tuning.led_rg;
  const float led_bg = awb->frame_tuning.led_bg;
  const float srg = awb->preflash_start_point[0];
  const float sbg = awb->preflash_start_point[1];
  float s0, s1, s2;
  const bool have_sens = sensitivities(awb, &s0, &s1, &s2);
  const float ratio = have_sens ? s1 / s0 : 0.0f;
  float R, B;
  const float G = 1.0f;
  // A start component of exactly 0 or 1 means no start point was taken, so the LED ratios stand
  // in.
  if (!have_sens || srg == 1.0f || srg == 0.0f || sbg == 1.0f || sbg == 0.0f) {
    R = 1.0f / (led_rg * gt.led_gain_adj_r);
    B = 1.0f / (led_bg * gt.led_gain_adj_b);
  } else if (awb->preflash_sample_count > gt.enhance_sample_hi || ratio > x) {
    const int p = awb->led_line_pos;
    // Above the upper position the second pair of factors applies, at or below the lower one the
    // first pair.
    if (p > gt.enhance_pos_hi) {
      R = 1.0f / (srg * e[2]);
      B = 1.0f / (sbg * e[3]);
    } else if (p > gt.enhance_pos_lo) {  // lo < p <= hi
      // Weight of the second pair: bounds 10 and 20 with position 18 give 0.8. The branch
      // condition rules out equal bounds.
      const float w = static_cast<float>(1.0 - (static_cast<double>(p) - gt.enhance_pos_hi) /
                                                   (static_cast<double>(gt.enhance_pos_lo) - gt.enhance_pos_hi));
      R = 1.0f / (srg * (w * e[2] + (1.0f - w) * e[0]));
      B = 1.0f / (sbg * (w * e[3] + (1.0f - w) * e[1]));
    } else {
      R = 1.0f / (srg * e[0]);
      B = 1.0f / (sbg * e[1]);
    }
  } else {
    const double lo = gt.enhance_sample_lo;
    const double hi = gt.enhance_sample_hi;
    // Fewer samples shift trust from the start point to the LED: bounds 100 and 300 with 150
    // samples give 0.25 for the start point. The clamp below covers counts under the lower bound.
    double w = lo != hi ? 1.0 - (awb->preflash_sample_count - hi) / (lo - hi) : 1.0;
    w = std::min(1.0, std::max(0.0, w));
    const float wf = static_cast<float>(w);
    R = 1.0f / (wf * srg + (1.0f - wf) * led_rg * gt.led_gain_adj_r);
    B = 1.0f / (wf * sbg + (1.0f - wf) * led_bg * gt.led_gain_adj_b);
  }
  if (pt.preflash_zone_enable != 0) {
    const int zones = std::max(0, std::min(pt.preflash_zone_count, kAwbPreflashRegionMax));
    // A matching zone replaces both gains outright and the loop goes on, so the last match wins.
    // The bounds are exclusive on both sides.
    for (int z = 0; z < zones; ++z) {
      awb_preflash_zone_rule rule;
      std::memcpy(&rule, awb->tuning.flash.preflash_region[z].rest, sizeof(rule));
      const int32_t n = awb->preflash_zone_count_prev[z];
      if (rule.zone_count_lo < n && n < rule.zone_count_hi && rule.zone_cct_lo < awb->flash_cct &&
          awb->flash_cct < rule.zone_cct_hi && rule.zone_sens_lo < ratio && ratio < rule.zone_sens_hi) {
        R = 1.0f / (led_rg * rule.zone_gain_r);
        B = 1.0f / (led_bg * rule.zone_gain_b);
      }
    }
  }
  float Gv = G;
  keep_sound(awb, "enhanced pre-flash snapshot", &R, &Gv, &B);
  *r = R;
  *g = Gv;
  *b = B;
}

void awb_bayer_interpolate_adjust_gain(_awb_internal_control* awb, awb_outdoor_special_adapter record, float* r,
                                       float* b, int no_fade) {
  // The record's gain-pair band: exposure-index bounds (words 192, 196), the low and high pairs
  // (R, B at 224 and 232) and the fade band (words 240, 244).
  const int64_t lo = awb_record_at<int32_t>(&record.param192[0]);
  const int64_t hi = awb_record_at<int32_t>(&record.param192[1]);
  float pair[2][2];
  std::memcpy(pair, record.item224, sizeof(pair));
  const int64_t fade_start = awb_record_at<int32_t>(&record.param240[0]);
  const int64_t fade_end = awb_record_at<int32_t>(&record.param240[1]);
  const int64_t x = awb->bayer.current_exp_index;
  if (x < lo) {
    *r = pair[0][0];
    *b = pair[0][1];
  } else if (x >= hi) {
    *r = pair[1][0];
    *b = pair[1][1];
  } else {  // lo <= x < hi
    // Weight of the low pair: bounds 100 and 300 with index 150 give 0.75. Both earlier tests
    // failing guarantees hi above lo.
    const float w = static_cast<float>(1.0 - static_cast<double>(x - lo) / static_cast<double>(hi - lo));
    *r = w * pair[0][0] + (1.0f - w) * pair[1][0];
    *b = w * pair[0][1] + (1.0f - w) * pair[1][1];
  }
  // Past this point the gains fade towards 1: a band of 300 to 400 with index 325 keeps 0.75 of
  // the deviation, so 1.2 becomes 1.15.
  if (no_fade != 0 || x < fade_start) return;
  if (x >= fade_end) {
    *r = 1.0f;
    *b = 1.0f;
    return;
  }
  // fade_start <= x < fade_end
  const float v = static_cast<float>(1.0 - static_cast<double>(x - fade_start) /
                                               static_cast<double>(fade_end - fade_start));
  *r = v * *r + (1.0f - v);
  *b = v * *b + (1.0f - v);
}
