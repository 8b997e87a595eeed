// Extreme scenes: low light, extreme low and extreme high colour temperature.
#include "camera/stats/awb/algorithm/awb_bayer_extreme_scene.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>

#include "camera/common/float_to_integer.h"
#include "camera/stats/awb/algorithm/awb_bayer_guards.h"
#include "camera/stats/awb/algorithm/awb_bayer_outlier.h"
#include "camera/stats/awb/algorithm/awb_bayer_utils.h"
#include "camera/stats/awb/awb_log.h"

namespace {

constexpr int kHighCctChannelA = 8;
constexpr int kHighCctChannelB = 9;
constexpr int kLowCctChannel = 10;
constexpr int kLowlightChannel = 11;

int64_t whole(float v) { return camera_common::float_to_integer<int32_t>(v); }

// The decision point becomes (rg, bg) with its cells by the clamped conversion.
void set_point(_awb_internal_control* awb, float rg, float bg) {
  awb_bayer_struct_t& bayer = awb->bayer;
  bayer.decision_rg = rg;
  bayer.decision_bg = bg;
  awb_bayer_float_to_grid_conversion(awb, rg, bg, &bayer.stat_rg_idx, &bayer.stat_bg_idx);
}

// A tuned decision: reference `light` times (gr, gb), decision index, trace code, confidence.
void set_tuned(_awb_internal_control* awb, int light, float gr, float gb, int decision, int code) {
  awb_bayer_struct_t& bayer = awb->bayer;
  set_point(awb, bayer.ref_rg[light] * gr, bayer.ref_bg[light] * gb);
  // An index outside the light range is logged and the earlier decision stays; the point, the
  // trace code and the available flag are set all the same.
  if (decision >= 0 && decision < kAwbLightCount) {
    bayer.decision = decision;
  } else {
    AWB_LOG_ERROR("invalid tuning: extreme-scene decision %d", decision);
  }
  bayer.heuristic_code_fourth = code;
  bayer.decision_available = 1;
}

// Empties a window's entries and its count of 1s (its position and filled flag stay).
void clear_window(awb_bayer_struct_t& bayer, int channel) {
  awb_haunting_channel_type& c = bayer.haunting[channel];
  std::memset(c.ring, 0, sizeof(c.ring));
  c.sum = 0;
}

// The mode flag after a share: set above `high`, cleared below `low`, else kept.
void follow_share(int32_t* state, float share, float low, float high) {
  // Both comparisons are strict, so a share on a bound keeps the flag. With bounds 0.3 and 0.7, a
  // share of 0.5 leaves the mode on if it was on and off if it was off, which stops flicker.
  if (share > high) {
    *state = 1;
  } else if (share < low) {
    *state = 0;
  }
}

awb_rg_bg_point mix(double t, const awb_rg_bg_point& a, const awb_rg_bg_point& b) {
  return {static_cast<float>(t * a.rg + (1.0 - t) * b.rg), static_cast<float>(t * a.bg + (1.0 - t) * b.bg)};
}

}  // namespace

void awb_extreme_environment_heuristic(_awb_internal_control* awb) {
  // The order matters because the heuristics write the same decision point, index and code: a
  // later one overrides an earlier one, and the high CCT step blends from the point the others
  // left.
  const awb_extreme_switch_tuning_type& s = awb->bayer.extreme_switch_tuning;
  if (s.lowlight_enable != 0) awb_extreme_lowlight_heuristic(awb);
  if (s.low_cct_enable != 0) awb_extreme_low_cct_heuristic(awb);
  if (s.high_cct_enable != 0) awb_extreme_high_cct_heuristic(awb);
}

// Feeds the low-light window with a pass, a fail or nothing, and applies the tuned point when the
// returned share is above the high ratio. No mode flag is kept and the share starts at 0, so with
// a ratio of 0 or more a frame that feeds nothing applies nothing.
void awb_extreme_lowlight_heuristic(_awb_internal_control* awb) {
  awb_bayer_struct_t& bayer = awb->bayer;
  const awb_lowlight_tuning_type& t = bayer.lowlight_tuning;
  const awb_extreme_cct_thresholds_type& counts = awb->tuning.extreme_cct;
  const bool bypass = bayer.scene_switch_tuning.hysteresis_bypass != 0;
  // 1.
  if (bypass) bayer.frame_count = 31;
  // Frames up to 30 are skipped. The bypass forces the count to 31, the first value that passes,
  // and that change stays in the bayer state.
  if (bayer.frame_count <= 30) return;
  const float h_rg = bayer.ref_rg[AWB_H];
  const float h_bg = bayer.ref_bg[AWB_H];
  const int64_t valid = bayer.valid_stat_cnt;
  const int64_t luma = bayer.aec_luma;
  float share = 0.0f;
  // 2. The luma is compared unsigned.
  if (static_cast<uint32_t>(bayer.aec_luma) <= static_cast<uint32_t>(whole(t.lowlight_luma_enter)) &&
      valid < whole(counts.count_f) && bayer.decision != AWB_H && bayer.sgw_rg < h_rg + t.lowlight_h_offset[0] &&
      bayer.sgw_bg < h_bg + t.lowlight_h_offset[1]) {
    share = awb_bayer_hysteresis_share(awb, kLowlightChannel, true, t.lowlight_enter_frames, 0);
  } else if (static_cast<float>(luma) > t.lowlight_luma_exit && bayer.sgw_rg > h_rg + t.lowlight_exit_offset[0] &&
             bayer.sgw_bg < h_bg + t.lowlight_exit_offset[1]) {
    // 3.
    share = awb_bayer_hysteresis_share(awb, kLowlightChannel, false, 0, t.lowlight_exit_frames[0]);
  } else {
    // 4.
    int frames = -1;
    // The first match picks the exit frame count, luma before the valid counts. With counts_c of
    // 300, 200 and 100, 250 valid statistics pick entry 3. If nothing matches, frames stays -1 and
    // the window is not fed.
    if (luma > t.lowlight_luma_release) {
      frames = t.lowlight_exit_frames[1];
    } else if (valid > counts.counts_c[0]) {
      frames = t.lowlight_exit_frames[2];
    } else if (valid > counts.counts_c[1]) {
      frames = t.lowlight_exit_frames[3];
    } else if (valid > counts.counts_c[2]) {
      frames = t.lowlight_exit_frames[4];
    }
    if (frames >= 0) share = awb_bayer_hysteresis_share(awb, kLowlightChannel, false, 0, frames);
  }
  // 5.
  AWB_LOG_DEBUG("AWB: low light: luma=%d, valid=%d, share=%f", bayer.aec_luma, bayer.valid_stat_cnt, share);
  if (share > t.lowlight_ratio_high) {
    set_tuned(awb, AWB_NOON, t.lowlight_gain[0], t.lowlight_gain[1], t.lowlight_decision, 20);
  }
}

// Fills low_cct_current from four tuned anchors along the lux index. The end anchors hold outside
// lux[0] to lux[3]; between them two neighbours are blended, with one weight for all values.
void awb_extr_low_cct_initial_table_decision(_awb_internal_control* awb) {
  awb_bayer_struct_t& bayer = awb->bayer;
  const awb_adapter_extension_type& ext = awb->tuning.extension;
  const awb_extreme_cct_thresholds_type& counts = awb->tuning.extreme_cct;
  struct anchor_values {
    double ratio, min_count, hold_count, hold_factor;
    awb_rg_bg_point enter, gain, hold;
  };
  auto anchor = [&](int i) {
    // Points 0 to 11 hold three points per anchor, and point 12 + i packs the ratio in rg and the
    // hold factor in bg. Anchor 2 thus reads points 6, 7, 8 and 14.
    return anchor_values{ext.points[12 + i].rg, static_cast<double>(counts.counts_a[i]),
                         static_cast<double>(counts.counts_b[i]), ext.points[12 + i].bg, ext.points[3 * i],
                         ext.points[3 * i + 1], ext.points[3 * i + 2]};
  };
  const int32_t* lux = ext.words16456;
  const double x = awb->lux_idx;
  anchor_values v = anchor(3);
  double t = 1.0;
  anchor_values w = v;
  if (!(x >= lux[0])) {
    v = w = anchor(0);
  } else {
    for (int i = 0; i < 3; ++i) {
      // The first upper bound above x picks the pair, and t is the share of the lower anchor: x =
      // 325 between 300 and 400 gives t = 0.75.
      if (x < lux[i + 1]) {
        v = anchor(i);
        w = anchor(i + 1);
        // x lies in [lux(i), lux(i + 1)), so the anchors differ (an anchor below the one before
        // takes the later anchor's values).
        t = lux[i + 1] > lux[i] ? 1.0 - (x - lux[i]) / (static_cast<double>(lux[i + 1]) - lux[i]) : 0.0;
        break;
      }
    }
  }
  auto blend = [&](double a, double b) { return t * a + (1.0 - t) * b; };
  auto& cur = bayer.low_cct_current;
  cur.ratio = static_cast<float>(blend(v.ratio, w.ratio));
  cur.min_count = camera_common::float_to_integer<int32_t>(blend(v.min_count, w.min_count));
  cur.hold_count = camera_common::float_to_integer<int32_t>(blend(v.hold_count, w.hold_count));
  cur.hold_factor = static_cast<float>(blend(v.hold_factor, w.hold_factor));
  cur.enter_offset = mix(t, v.enter, w.enter);
  cur.target_gain = mix(t, v.gain, w.gain);
  cur.hold_offset = mix(t, v.hold, w.hold);
}

void awb_extreme_low_cct_heuristic(_awb_internal_control* awb) {
  awb_bayer_struct_t& bayer = awb->bayer;
  const awb_low_cct_tuning_type& t = bayer.low_cct_tuning;
  // 1.
  int64_t q = awb_bayer_class_mask_sum(bayer, t.low_cct_mask);
  bayer.low_cct_count = static_cast<int32_t>(std::clamp<int64_t>(q, INT32_MIN, INT32_MAX));
  // Taken before step 3 can raise q, so the ratio test still compares with the counted statistics
  // outside the mask.
  const int64_t v = static_cast<int64_t>(bayer.valid_stat_cnt) - q;
  // 2.
  awb_extr_low_cct_initial_table_decision(awb);
  const auto& cur = bayer.low_cct_current;
  // 3.
  awb_rg_bg_point offset = cur.enter_offset;
  float ratio = cur.ratio;
  // The state is the one left by the previous call. While it is set, the offsets and the ratio
  // change and q is raised to at least hold_count, so a hold_count above min_count keeps a short
  // drop from failing the minimum test.
  if (bayer.low_cct_state != 0) {
    offset.rg += cur.hold_offset.rg;
    offset.bg += cur.hold_offset.bg;
    ratio *= cur.hold_factor;
    q = std::max<int64_t>(q, cur.hold_count);
  }
  // 4.
  const bool pass = bayer.sgw_rg > bayer.ref_rg[AWB_H] + offset.rg && bayer.sgw_bg < bayer.ref_bg[AWB_H] + offset.bg &&
                    q > camera_common::float_to_integer<int64_t>(static_cast<double>(v) * ratio) &&
                    q > cur.min_count;
  const float share = awb_bayer_hysteresis_share(awb, kLowCctChannel, pass, t.low_cct_enter_frames,
                                                 t.low_cct_exit_frames);
  // 5.
  follow_share(&bayer.low_cct_state, share, t.low_cct_ratio_low, t.low_cct_ratio_high);
  AWB_LOG_DEBUG("AWB: low CCT: count=%d, share=%f, state=%d", bayer.low_cct_count, share, bayer.low_cct_state);
  // 6.
  if (bayer.low_cct_state == 0) return;
  set_tuned(awb, AWB_H, cur.target_gain.rg, cur.target_gain.bg, AWB_H, 19);
  bayer.low_cct_report = 1;
}

// Two modes compete, and A takes precedence. Their latched flags pick a target point, and the
// exposure index and then the lux index decide how far the decision point moves towards it.
void awb_extreme_high_cct_heuristic(_awb_internal_control* awb) {
  awb_bayer_struct_t& bayer = awb->bayer;
  const awb_high_cct_tuning_type& t = bayer.high_cct_tuning;
  const awb_extreme_cct_thresholds_type& th = awb->tuning.extreme_cct;
  // 1.
  int64_t s[4];
  for (int k = 0; k < 4; ++k) s[k] = awb_bayer_class_mask_sum(bayer, t.high_cct_mask[k]);
  s[0] += bayer.outdoor_zone_counter[0];
  for (int k = 0; k < 4; ++k) bayer.high_cct_sum[k] = static_cast<int32_t>(std::clamp<int64_t>(s[k], INT32_MIN, INT32_MAX));
  // 2. The thresholds are compared as whole numbers.
  auto a = [&](int i) { return whole(th.table[0][i]); };
  auto b = [&](int i) { return whole(th.table[1][i]); };
  auto c = [&](int i) { return whole(th.table[2][i]); };
  const int64_t sa = s[0], sb = s[1], sc = s[2], sd = s[3];
  const bool mode_a = sa > a(0) && sb < a(1) && sc < a(2) && sd < a(3);
  // Excludes mode A, so at most one window gets a pass per frame. The cap on sc + sd can be
  // tighter than the single ones: with caps of 50, 50 and 80, sums of 45 and 45 pass singly but
  // fail together at 90.
  const bool mode_b = !mode_a && ((sa + sb > b(0) && sb > b(1) && sc < b(2) && sd < b(3) && sc + sd < b(4)) ||
                                  (sa + sb > c(0) && sc < c(1) && sd < c(2) && sc + sd < c(3)));
  // 3.
  float ra = 0.0f;
  float rb = 0.0f;
  // A matching mode feeds only its own window. The other share stays 0, which clears that mode's
  // flag in step 4 if the low ratio is above 0. Without a match both windows get a fail.
  if (mode_a) {
    ra = awb_bayer_hysteresis_share(awb, kHighCctChannelA, true, t.high_cct_enter_frames_a, 0);
  } else if (mode_b) {
    rb = awb_bayer_hysteresis_share(awb, kHighCctChannelB, true, t.high_cct_enter_frames_b, 0);
  } else {
    ra = awb_bayer_hysteresis_share(awb, kHighCctChannelA, false, 0, t.high_cct_exit_frames_a);
    rb = awb_bayer_hysteresis_share(awb, kHighCctChannelB, false, 0, t.high_cct_exit_frames_b);
  }
  // 4.
  follow_share(&bayer.high_cct_state_a, ra, t.high_cct_ratio_low, t.high_cct_ratio_high);
  follow_share(&bayer.high_cct_state_b, rb, t.high_cct_ratio_low, t.high_cct_ratio_high);
  if (bayer.high_cct_state_a != 0) bayer.high_cct_state_b = 0;
  AWB_LOG_DEBUG("AWB: high CCT: sums=(%d,%d,%d,%d), shares=(%f,%f), states=(%d,%d)", bayer.high_cct_sum[0],
                bayer.high_cct_sum[1], bayer.high_cct_sum[2], bayer.high_cct_sum[3], ra, rb, bayer.high_cct_state_a,
                bayer.high_cct_state_b);
  // 5.
  awb_rg_bg_point target{};
  if (bayer.high_cct_state_a != 0) {
    target = {bayer.ref_rg[AWB_D75] * t.high_cct_gain_a[0], bayer.ref_bg[AWB_D75] * t.high_cct_gain_a[1]};
    bayer.heuristic_code_fourth = 17;
    clear_window(bayer, kHighCctChannelB);
  } else if (bayer.high_cct_state_b != 0) {
    target = {bayer.high_cct_avg_rg * t.high_cct_gain_b[0], bayer.high_cct_avg_bg * t.high_cct_gain_b[1]};
    bayer.heuristic_code_fourth = 18;
    clear_window(bayer, kHighCctChannelA);
  } else {
    return;
  }
  // Set before the exposure and lux tests, so the early returns below still leave this flag and
  // the trace code set, with the point unchanged.
  bayer.decision_available = 1;
  // 6.
  const int64_t e = bayer.current_exp_index;
  const int64_t x1 = t.high_cct_exp_index[0];
  const int64_t x2 = t.high_cct_exp_index[1];
  const double lux = awb->lux_idx;
  const awb_rg_bg_point current{bayer.decision_rg, bayer.decision_bg};
  awb_rg_bg_point p = current;
  if (e < x1) {
    return;
  } else if (e < x2) {  // x1 <= e < x2
    // The weight is the share of the current point: e = 125 between 100 and 200 moves it a quarter
    // of the way to the target.
    p = mix(1.0 - static_cast<double>(e - x1) / static_cast<double>(x2 - x1), current, target);
    bayer.decision = AWB_D75;
  } else if (lux < t.high_cct_lux[0]) {
    p = target;
    bayer.decision = AWB_D75;
  } else if (lux < t.high_cct_lux[1]) {  // L1 <= lux < L2
    // The points are swapped against the exposure ramp, as the target now fades out: lux 375
    // between 300 and 400 leaves it a share of 0.25. The decision index is not changed here.
    p = mix(1.0 - (lux - t.high_cct_lux[0]) / (static_cast<double>(t.high_cct_lux[1]) - t.high_cct_lux[0]), target,
            current);
  } else {
    return;
  }
  // 7.
  set_point(awb, p.rg, p.bg);
}
