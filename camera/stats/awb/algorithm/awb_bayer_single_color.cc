// Single-colour scene heuristic.
#include "camera/stats/awb/algorithm/awb_bayer_single_color.h"

#include <algorithm>
#include <cstdint>

#include "camera/common/float_to_integer.h"
#include "camera/stats/awb/algorithm/awb_bayer_guards.h"
#include "camera/stats/awb/algorithm/awb_bayer_utils.h"
#include "camera/stats/awb/awb_log.h"

namespace {

// k is not checked here. The loops in this file clamp the block count to kAwbSingleColorMax; a
// direct caller of the functions taking k must keep it in range itself.
const awb_single_color_type& block(const _awb_internal_control* awb, int k) {
  return awb->tuning.single_color.record[k];
}

// The same two words carry different things by mode. Extended blocks read them as 64-bit exposure
// thresholds; legacy blocks unpack a test type and light mask from the first and a decision index
// from the second.
int64_t exp_index_of(const awb_single_color_type& b) { return awb_record_at<int64_t>(&b.exp_index); }
int64_t exp_index_high_of(const awb_single_color_type& b) {
  return awb_record_at<int64_t>(&b.exp_index_high);
}

// The decision point becomes (rg, bg) with its grid cell.
void set_point(_awb_internal_control* awb, float rg, float bg) {
  // Point and grid cell are written together so that they cannot disagree. The arguments are
  // passed by value, so a caller may derive them from the old decision point.
  awb_bayer_struct_t& bayer = awb->bayer;
  bayer.decision_rg = rg;
  bayer.decision_bg = bg;
  awb_bayer_float_to_grid_conversion(awb, rg, bg, &bayer.stat_rg_idx, &bayer.stat_bg_idx);
}

// The block's tuned decision: the noon point times its gains, its decision index when that names a
// light (a tuned index past the lights leaves the index as it was).
void set_tuned_decision(_awb_internal_control* awb, const awb_single_color_type& b, int64_t decision) {
  awb_bayer_struct_t& bayer = awb->bayer;
  // Starts from the noon reference and not from the current point, so when several blocks are
  // active the last one replaces what earlier ones set. The point moves even if the index below is
  // rejected.
  set_point(awb, bayer.ref_rg[AWB_NOON] * b.gain_r, bayer.ref_bg[AWB_NOON] * b.gain_b);
  if (decision >= 0 && decision < kAwbLightCount) {
    bayer.decision = static_cast<int32_t>(decision);
  } else {
    AWB_LOG_ERROR("invalid tuning: single-colour decision %lld", static_cast<long long>(decision));
  }
}

// t x gain + (1 - t) for a fade weight t of the gain.
float faded(float gain, double t) { return static_cast<float>(t * gain + (1.0 - t)); }

// Each block is a small state machine: an active block ages its hold, an inactive one may enter,
// and a block active after that step writes its tuned decision. Entry needs a count above
// count_threshold[1] while ageing needs one below count_threshold[0], so counts between them keep
// the state.
void single_color_legacy(_awb_internal_control* awb) {
  awb_bayer_struct_t& bayer = awb->bayer;
  const awb_scene_switch_tuning_type& s = bayer.scene_switch_tuning;
  // Taken once before the loop, so types 2 and 3 test the decision the frame arrived with, even
  // after an earlier block has replaced it.
  const uint32_t mask = awb_bayer_decision_mask(bayer.decision);
  const int blocks = std::clamp(bayer.single_color_block_count, 0, kAwbSingleColorMax);
  const int64_t e = bayer.current_exp_index;
  for (int k = 0; k < blocks; ++k) {
    const awb_single_color_type& b = block(awb, k);
    const int64_t count = bayer.single_color_count[k];
    // 1.
    if (bayer.single_color_active[k] != 0) {
      // Cleared before later blocks are looked at, so their entry tests in this frame see the new
      // value.
      bayer.no_valid_stat = 0;
      bayer.decision_available = 1;
      if (count < static_cast<int64_t>(b.count_threshold[0])) {
        int64_t step = 1;
        if (s.single_color_hold_lux_enable == 1) {
          const int i = awb->lux_idx < s.single_color_hold_lux[0] ? 0
                        : awb->lux_idx < s.single_color_hold_lux[1] ? 1 : 2;
          step = s.single_color_hold_step[i];
        }
        // Worked out in 64 bits and limited to 0..INT32_MAX. A step larger than the remaining hold
        // ends at 0: hold 5 with step 10 releases the block at once, and step 3 is then skipped
        // for this frame.
        const int64_t hold = std::max<int64_t>(0, bayer.single_color_hold[k] - step);
        bayer.single_color_hold[k] = static_cast<int32_t>(std::min<int64_t>(hold, INT32_MAX));
        if (bayer.single_color_hold[k] == 0) bayer.single_color_active[k] = 0;
      }
    } else {
      // 2.
      const int64_t word = exp_index_of(b);
      // Bits 0 to 15 hold the test type, bits 16 to 31 the light mask: 0x00040002 is type 2 with
      // mask 4.
      const int type = static_cast<int>(word & 0xffff);
      const uint32_t block_mask = static_cast<uint32_t>((word >> 16) & 0xffff);
      const int64_t t = camera_common::float_to_integer<int32_t>(b.legacy_exp_index);
      bool test = false;
      // Both exposure comparisons are strict, so e equal to t enters by no type. An unknown type
      // leaves test false.
      switch (type) {
        case 0: test = e < t; break;
        case 1: test = e > t; break;
        case 2: test = e < t && (block_mask & mask) != 0; break;
        case 3: test = e > t && (block_mask & mask) != 0; break;
        default: break;
      }
      if (test && count > static_cast<int64_t>(b.count_threshold[1]) &&
          bayer.no_valid_stat == camera_common::float_to_integer<int32_t>(b.legacy_no_valid)) {
        bayer.single_color_active[k] = 1;
        bayer.single_color_hold[k] = s.single_color_hold_lux_enable == 1 ? s.single_color_hold_frames : 30;
      }
    }
    // 3.
    if (bayer.single_color_active[k] != 0) {
      // The low 32 bits are cut out unsigned and then read as signed, so 0xffffffff becomes -1 and
      // is refused by the range check.
      set_tuned_decision(awb, b, static_cast<int32_t>(static_cast<uint64_t>(exp_index_high_of(b)) & 0xffffffffu));
    }
  }
}

}  // namespace

void awb_single_color_hysteresis(_awb_internal_control* awb, int k) {
  awb_bayer_struct_t& bayer = awb->bayer;
  const awb_single_color_type& b = block(awb, k);
  const int64_t e = bayer.current_exp_index;
  const int64_t threshold = exp_index_of(b);
  const bool pass = ((e < threshold && b.mode == 0) || (e > threshold && b.mode == 1)) &&
                    static_cast<int64_t>(bayer.single_color_count[k]) > static_cast<int64_t>(b.count_threshold[1]) &&
                    bayer.no_valid_stat == b.no_valid;
  const float r = awb_bayer_hysteresis_share(awb, k, pass, b.enter_frames, b.exit_frames);
  bayer.single_color_ratio[k] = r;
  // A share from ratio_low to ratio_high, ends included, changes nothing. With 0.3 and 0.6, a
  // share of 0.5 keeps an active block on and an inactive one off.
  if (r > b.ratio_high) {
    bayer.single_color_active[k] = 1;
  } else if (r < b.ratio_low) {
    bayer.single_color_active[k] = 0;
  }
  if (bayer.single_color_active[k] == 0) return;
  set_tuned_decision(awb, b, b.decision);
  bayer.heuristic_code_fourth = k + 5;
  bayer.decision_available = 1;
}

void awb_single_color_adjust_ratio(_awb_internal_control* awb, int k) {
  awb_bayer_struct_t& bayer = awb->bayer;
  const awb_single_color_type& b = block(awb, k);
  // 1.
  float gr = 1.0f;
  float gb = 1.0f;
  const int64_t c = bayer.single_color_count[k];
  const int64_t low = b.count_threshold[0];
  const int64_t high = b.count_threshold[1];
  if (c > high) {
    gr = b.gain_r;
    gb = b.gain_b;
  } else if (c > low) {
    // This branch has low < c <= high, so the divisor is not zero. With low 10, high 30 and c 20,
    // t = 1 - (-10 / -20) = 0.5, and a gain of 2 becomes 1.5.
    const double t = 1.0 - static_cast<double>(c - high) / static_cast<double>(low - high);
    gr = faded(b.gain_r, t);
    gb = faded(b.gain_b, t);
  }
  // 2 and 3: the band's ends differ whenever a fading branch is reached (x < E <= x_high or
  // x <= E < x_high).
  const int64_t e = bayer.current_exp_index;
  const int64_t x = exp_index_of(b);
  const int64_t x_high = exp_index_high_of(b);
  // Differences in double: the tuned thresholds are 64-bit.
  const double de = static_cast<double>(e);
  const double dx = static_cast<double>(x);
  const double dx_high = static_cast<double>(x_high);
  // Pulls the gains already faded by count towards 1: t = 1 removes them, t = 0 keeps them.
  auto fade_out = [&](double t) {
    gr = static_cast<float>(t + (1.0 - t) * gr);
    gb = static_cast<float>(t + (1.0 - t) * gb);
  };
  // Mode 2 keeps the gains up to x and fades them out by x_high; mode 3 mirrors this. With x 100
  // and x_high 200, e = 150 gives t = 0.5 in both. Where the gains are reset to 1, the heuristic
  // code is left as it was.
  if (b.mode == 2) {
    if (e > x_high) {
      gr = gb = 1.0f;
    } else if (e > x) {
      fade_out(1.0 - (de - dx_high) / (dx - dx_high));
      bayer.heuristic_code_fourth = 13;
    } else {
      bayer.heuristic_code_fourth = 14;
    }
  } else {
    if (e < x) {
      gr = gb = 1.0f;
    } else if (e < x_high) {
      fade_out(1.0 - (de - dx) / (dx_high - dx));
      bayer.heuristic_code_fourth = 15;
    } else {
      bayer.heuristic_code_fourth = 16;
    }
  }
  // 4.
  set_point(awb, bayer.decision_rg * gr, bayer.decision_bg * gb);
}

void awb_single_color_heuristic(_awb_internal_control* awb) {
  awb_bayer_struct_t& bayer = awb->bayer;
  if (awb->extended_tuning_enable == 0) {
    single_color_legacy(awb);
    return;
  }
  const int blocks = std::clamp(bayer.single_color_block_count, 0, kAwbSingleColorMax);
  // Block order matters. Modes 0 and 1 replace the decision point, while modes 2 and 3 scale
  // whatever point the blocks before them left, so two scaling blocks multiply their gains.
  for (int k = 0; k < blocks; ++k) {
    const awb_single_color_type& b = block(awb, k);
    // A disabled block is skipped whole, so its active flag and hysteresis window stay frozen.
    if (b.enable == 0) continue;
    if (b.mode == 0 || b.mode == 1) {
      awb_single_color_hysteresis(awb, k);
    } else if (b.mode == 2 || b.mode == 3) {
      awb_single_color_adjust_ratio(awb, k);
    }
  }
}
