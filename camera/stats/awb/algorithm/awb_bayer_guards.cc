/*
 * Steadies and corrects a white-balance decision held in awb->bayer. The hysteresis keeps a
 * 15-entry ring with a running sum for a channel, and the share function feeds it ones and zeros,
 * which turns a flickering pass or fail into a fraction. The purple-sky guard and the A/H choice
 * rewrite the decision in place, so the decision and its reference or white points must be set
 * before they run. The mask lookup touches no state.
 */
#include "camera/stats/awb/algorithm/awb_bayer_guards.h"

#include <algorithm>

float awb_bayer_prevent_haunting_hysteresis(_awb_internal_control* awb, int channel, uint32_t value,
                                            int count) {
  if (channel < 0 || channel >= kAwbHauntingChannels) return 0.0f;
  awb_haunting_channel_type& c = awb->bayer.haunting[channel];
  // Pushes past the first 15 only turn the ring further: n and 15 + (n - 15) mod 15 pushes leave the
  // same ring, position, flag and share (a tuned count may be large).
  if (count > 2 * kAwbHauntingRing) count = kAwbHauntingRing + (count - kAwbHauntingRing) % kAwbHauntingRing;
  float result = 0.0f;
  for (int n = 0; n < count; ++n) {
    if (c.index < 0 || c.index >= kAwbHauntingRing) c.index = 0;
    c.sum += value - c.ring[c.index];
    c.ring[c.index] = value;
    // Tested before the flag is set below, so the push that fills the ring still gives 0.0 and the
    // 16th is the first to give an average. The unsigned sum may wrap and is read as signed.
    if (c.full != 0) result = static_cast<float>(static_cast<int32_t>(c.sum)) / 15.0f;
    c.index += 1;
    if (c.index == kAwbHauntingRing) {
      c.full = 1;
      c.index = 0;
    }
  }
  return result;
}

float awb_bayer_hysteresis_share(_awb_internal_control* awb, int channel, bool pass, int enter, int exit) {
  if (awb->bayer.scene_switch_tuning.hysteresis_bypass != 0) return pass ? 1.0f : 0.0f;
  // Separate push counts let the share rise and fall at different speeds: on a full ring of zeros,
  // a pass with enter = 3 gives 3 / 15 = 0.2.
  return awb_bayer_prevent_haunting_hysteresis(awb, channel, pass ? 1u : 0u, pass ? enter : exit);
}

int awb_bayer_awb_purple_sky_prevention(_awb_internal_control* awb) {
  awb_bayer_struct_t& bayer = awb->bayer;
  switch (bayer.decision) {
    case 21: case 0: case 6: case 8: case 1: case 9: break;
    default: return 1;
  }
  if (!(bayer.decision_bg > bayer.shifted_d50_bg)) return 1;
  bayer.purple_exp_hi = bayer.outdoor_exp_index;
  bayer.purple_exp_lo = bayer.outdoor_exp_index / 2;
  bayer.purple_mid_rg = 0.5f * (bayer.decision_rg + bayer.shifted_d50_rg);
  bayer.purple_mid_bg = 0.5f * (bayer.decision_bg + bayer.shifted_d50_bg);
  const int e = awb->exp_index;
  // Inside this half-open band hi exceeds lo, so the division is defined. With an outdoor index of
  // 100, e = 75 gives t = 0.5, and rg 0.4 with mid-point 0.5 becomes 0.45.
  if (bayer.purple_exp_lo <= e && e < bayer.purple_exp_hi) {
    const float t = static_cast<float>(e - bayer.purple_exp_lo) /
                    static_cast<float>(bayer.purple_exp_hi - bayer.purple_exp_lo);
    bayer.decision_rg = std::max(bayer.decision_rg, t * bayer.decision_rg + (1.0f - t) * bayer.purple_mid_rg);
    bayer.decision_bg = std::min(bayer.decision_bg, t * bayer.decision_bg + (1.0f - t) * bayer.purple_mid_bg);
  } else if (e < bayer.purple_exp_lo) {
    bayer.decision_rg = std::max(bayer.decision_rg, bayer.purple_mid_rg);
    bayer.decision_bg = std::min(bayer.decision_bg, bayer.purple_mid_bg);
  }
  return 1;
}

namespace {

bool in_a_h_set(int light) { return light == 2 || light == 10 || light == 11 || light == 5; }

void take_white_point(awb_bayer_struct_t& bayer, int light, int code) {
  bayer.decision_rg = bayer.white_rg;
  bayer.decision_bg = bayer.white_bg;
  bayer.stat_rg_idx = bayer.white_rg_idx;
  bayer.stat_bg_idx = bayer.white_bg_idx;
  bayer.decision = light;
  bayer.ah_heuristic_code = code;
}

}  // namespace

int A_H_heuristic(_awb_internal_control* awb, int light) {
  awb_bayer_struct_t& bayer = awb->bayer;
  const bool cur = in_a_h_set(bayer.decision);
  if (cur && in_a_h_set(light)) {
    const int64_t a = bayer.outlier_distance.distance[3];
    // With a distance of 10 the limit is 6 * 6 = 36: a white distance of 35 passes, 36 does not.
    if (bayer.decision_rg >= bayer.white_rg && bayer.white_dist < (a - 4) * (a - 4)) {
      take_white_point(bayer, light, 1);
    } else {
      bayer.ah_heuristic_code = 2;
    }
  } else if (!in_a_h_set(light)) {
    if (cur) bayer.ah_heuristic_code = 4;
  } else {
    take_white_point(bayer, light, 3);
  }
  return 0;
}

uint32_t awb_bayer_decision_mask(int light) {
  static constexpr uint32_t kMask[12] = {0x2, 0x1, 0x20, 0x400, 0x800, 0x100,
                                         0x4, 0x200, 0x8, 0x10, 0x40, 0x80};
  return light >= 0 && light < 12 ? kMask[light] : 0u;
}
