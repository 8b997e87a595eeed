// Current luma and metering: the frame luma (Bayer metering with bright/dark re-weighting, near-grey
// classification and flat-scene compensation, or the luma grid), the lux index, the histogram
// flat-scene detector, the metering-area and autofocus lumas, and the luma target of the frame.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "camera/common/float_to_integer.h"
#include "camera/stats/aec/core/aec_log.h"
#include "camera/stats/aec/core/algorithm/aec_test.h"
#include "camera/stats/aec/core/algorithm/aec_process.h"
#include "camera/stats/aec/core/algorithm/aec_utils.h"

// Turns the statistics of a frame into its current luma and into the luma target that exposure
// should reach. The current-luma method refreshes the lux index first, since the weighting zones
// depend on it, then takes the staggered-HDR, Bayer or plain grid path. On the Bayer path the
// histogram detector runs before the metering, which reads its flat-scene flags and severity. Much
// of the state lives in the control structure and carries over between frames: bright-region
// counts, smoothed factors, lock counters and the target at neutral EV. The target method starts
// from the lux-dependent target and adds histogram, face and colour offsets before scaling and
// clamping.
#define AEC_PROCESS_LOG(mask, format, ...) AEC_CORE_LOG("aec_process", (mask), format, ##__VA_ARGS__)

using camera_common::float_to_integer;

namespace {

constexpr double kLog10ExpStep = 0.012837225;  // log10(1.03)

// The luma-weight tuning: bright-region and dark-region records.
struct BrightEntry {
  uint32_t threshold;
  float weight;
};
struct DarkEntry {
  uint32_t low;
  uint32_t high;
  float weight;
};
// Overlays the raw tuning bytes, so field order and types must follow the stored record. Five
// triggers separate the six zones of the table.
struct BrightTuning {
  uint32_t enable;
  uint32_t num_triggers;
  aec_lux_trigger_adapter triggers[5];
  BrightEntry table[6];
  float min_weight;
  float max_fraction;
};
struct DarkTuning {
  uint32_t enable;
  uint32_t num_triggers;
  aec_lux_trigger_adapter triggers[5];
  DarkEntry table[6];
  float min_weight;
  float max_fraction;
};
// The assertions compare sizes only; swapping two fields of equal size would still compile and
// would misread the tuning.
static_assert(sizeof(BrightTuning) == sizeof(aec_luma_weight_record_48), "bright-region tuning");
static_assert(sizeof(DarkTuning) == sizeof(aec_luma_weight_record_72), "dark-region tuning");

BrightTuning Bright(const _aec_internal_control* aec) {
  BrightTuning t;
  std::memcpy(&t, aec->luma_weight_ctrl_tuning, sizeof(t));
  return t;
}

// The dark record lies directly behind the bright one in the same byte buffer, hence the offset by
// the size of the first record. Copying the bytes avoids any alignment demand on the buffer.
DarkTuning Dark(const _aec_internal_control* aec) {
  DarkTuning t;
  std::memcpy(&t, aec->luma_weight_ctrl_tuning + sizeof(aec_luma_weight_record_48), sizeof(t));
  return t;
}

luma_target_adapter TargetTuning(const _aec_internal_control* aec) {
  luma_target_adapter t;
  static_assert(sizeof(t) == sizeof(aec->luma_ctrl.target_tuning), "luma target tuning");
  std::memcpy(&t, aec->luma_ctrl.target_tuning, sizeof(t));
  return t;
}

// Zone and weight of the next zone for `value` over a trigger table (the count is the zone count).
void Zone(float value, uint32_t count, const aec_lux_trigger_adapter* triggers, uint16_t* zone, float* ratio) {
  *zone = 0;
  *ratio = 0.0f;
  // Zone and ratio are preset to 0, so a lookup that writes nothing leaves the first zone
  // unblended. The clamp after the call keeps the zone a valid index into six-entry tables.
  aec_utils_get_trigger_ratio(value, static_cast<uint16_t>(std::min<uint32_t>(count, 6)), triggers, zone, ratio);
  if (*zone > 5) *zone = 5;
}

float Blend(float a, float b, float ratio) { return a + (b - a) * ratio; }

// Compares the stored cur_luma, not the luma being computed for this frame, with the compensated
// target. The two callers differ just at a distance of exactly 10.
bool NearTarget(const _aec_internal_control* aec, bool inclusive) {
  const float d = std::fabs(aec->cur_luma - aec->luma_ctrl.comp_target);
  return inclusive ? d <= 10.0f : d < 10.0f;
}

}  // namespace

// Gives the mean of the values, weighted if weights are passed, limited to 0.5 to 255. The error
// paths return 0, which lies outside that range and so can be told apart from a dark frame.
float aec_process_calculate_simple_weighted_luma(const float* values, const float* weights, unsigned short count) {
  if (values == nullptr || count == 0) {
    AEC_PROCESS_LOG(kAecLogError, "Error: array pointer(%p), num_regions(%d)", static_cast<const void*>(values),
                    static_cast<int>(count));
    return 0.0f;
  }
  float luma = 0.0f;
  if (weights != nullptr) {
    float sum = 0.0f;
    float wsum = 0.0f;
    for (unsigned i = 0; i < count; ++i) {
      sum += values[i] * weights[i];
      wsum += weights[i];
    }
    // Rejects a weight sum near zero before the division, which would otherwise blow up or yield
    // NaN.
    if (wsum <= 0.01f) {
      AEC_PROCESS_LOG(kAecLogError, "weightSum is too small(%f)", static_cast<double>(wsum));
      return 0.0f;
    }
    luma = sum / wsum;
  } else {
    float sum = 0.0f;
    for (unsigned i = 0; i < count; ++i) sum += values[i];
    luma = sum / static_cast<float>(count);
  }
  return std::min(255.0f, std::max(0.5f, luma));
}

// Searches at most four histograms and returns the first with the wanted channel type. The result
// points into the control structure, so it is valid only as long as those statistics are.
const uint32_t* aec_process_get_bhist_stats(const _aec_internal_control* aec, uint32_t channel) {
  if (aec == nullptr) return nullptr;
  const q3a_core_bhist_stats_type& h = aec->stats.bhist;
  const uint32_t n = std::min<uint32_t>(h.count, 4);
  for (uint32_t i = 0; i < n; ++i) {
    if (h.channel[i] == channel) return static_cast<const uint32_t*>(h.hist[i]);
  }
  return nullptr;
}

// Estimates scene darkness as the exposure index used for this frame plus the number of 3% steps
// between the measured average and the default target. It returns the filtered value and leaves
// storing it in lux_idx to the caller.
float aec_process_calculate_lux_index(_aec_internal_control* aec) {
  float sum = 0.0f;
  for (float v : aec->hybrid_stats) sum += v;
  // The floor of 0.5 keeps the logarithm below finite for a black frame.
  aec->avg_luma = std::max(0.5f, sum / 256.0f);
  // Looks the index up by frame id, because the statistics belong to the exposure that frame was
  // taken with, which need not be the current one.
  const int32_t exp_index = aec_process_get_matching_index_from_history(aec, aec->stats.frame_id);
  const float offset = aec->ev_comp_offset_enable != 0 ? aec->ev_comp_offset : 0.0f;
  const double target = aec->luma_target_default > 0.0f ? aec->luma_target_default : 0.0;
  // An average of 25 against a target of 50 gives log10(2) / 0.012837, about 23.4 steps, so the
  // same index counts as a darker scene. An average above the target gives a negative number, and
  // a target of 0 adds nothing.
  const double ratio = target > 0.0 ? std::log10(target / static_cast<double>(aec->avg_luma)) / kLog10ExpStep : 0.0;
  const float unfiltered =
      std::max(0.0f, static_cast<float>(static_cast<double>(exp_index) + ratio + static_cast<double>(offset)));
  float lux = unfiltered;
  // The filter factor is the share of the old value: with 0.8, an old index of 300 and a new one
  // of 200 give 280. The first valid frame skips the filter, having no earlier value to mix in.
  if (aec->lux_idx_valid == 1) {
    const float f = aec->lux_index_filter_factor;
    lux = aec->lux_idx * f + (1.0f - f) * unfiltered;
  } else {
    aec->lux_idx_valid = 1;
  }
  AEC_PROCESS_LOG(kAecLogTrace,
                  "lux_idx %f, lux_idx_unfiltered %f, exp_idx %d,index_comp_offset %f, avg_luma %f, def_target %d, "
                  "lux_index_filter_factor %f",
                  static_cast<double>(lux), static_cast<double>(unfiltered), static_cast<int>(exp_index),
                  static_cast<double>(offset), static_cast<double>(aec->avg_luma),
                  float_to_integer<int>(aec->luma_target_default), static_cast<double>(aec->lux_index_filter_factor));
  return lux;
}

// Averages region luma over a subsampled grid after raising or lowering the weights of bright and
// dark regions. It also classifies regions as near-grey to decide on flat-scene compensation.
// Several results are kept in the control structure as input for the next frame, so calling it
// twice on one frame changes the outcome.
float aec_process_calc_current_bayer_metered_luma(_aec_internal_control* aec) {
  const aec_algo_parsed_stats_t& ps = aec->parsed_stats;
  const aec_flat_scene_tuning_t& ft = aec->flat_tuning;
  aec_flat_scene_state_t& fs = aec->flat_state;
  const uint32_t factor = std::max<uint32_t>(1, aec->subsampling_factor);
  const uint32_t num_regions = std::min(ps.num_regions, kAecMaxBgRegions);
  const uint32_t width = ps.num_regions_h;
  // At least 256 regions and a width of 16 make the band and column divisors below non-zero. The
  // fallback uses hybrid_luma, which the caller must have filled beforehand.
  if (num_regions < 256 || width < 16) {
    AEC_PROCESS_LOG(kAecLogError, "Aec_Error: no parsed Bayer grid (%d regions)", static_cast<int>(num_regions));
    return std::min(255.0f, std::max(0.5f, aec->hybrid_luma));
  }
  const uint32_t sampled = num_regions / factor;
  float lmax = 255.0f;

  bool ir_weighting = false;
  const float* ir_cell = nullptr;
  const float* ir_luma = nullptr;
  // When active, these tables replace the metering-area weights in the loop; the two are not
  // multiplied together.
  if (aec->ir_ctrl.enable_state != 0 && aec->ir_active != 0 && aec->ir_ctrl.tuning != nullptr) {
    const auto* ir = static_cast<const aec_ir_mode_adapter*>(aec->ir_ctrl.tuning);
    if (ir->enable != 0) {
      ir_weighting = true;
      ir_cell = ir->region_weight;
      ir_luma = ir->region_luma;
    }
  }

  const BrightTuning bt = Bright(aec);
  float wb = 1.0f;
  float tb = 256.0f;
  if (bt.enable != 0) {
    uint16_t z = 0;
    float r = 0.0f;
    Zone(aec->lux_idx, bt.num_triggers, bt.triggers, &z, &r);
    // In the last zone the neighbour is the zone itself, so blending returns its own value
    // whatever the ratio.
    const uint16_t z1 = std::min<uint16_t>(z + 1, 5);
    wb = Blend(bt.table[z].weight, bt.table[z1].weight, r);
    tb = Blend(static_cast<float>(bt.table[z].threshold), static_cast<float>(bt.table[z1].threshold), r);
    // Threshold and maximum are both divided by the DRC gain that was in force for this frame.
    // With a gain of 2, a threshold of 200 becomes 100 and the maximum 127.5; the floor of 1
    // prevents either from rising.
    if (aec->hist_ctrl.tuning.adrc_tuning_enable != 0) {
      const float drc = std::max(1.0f, aec_process_get_matching_drc_gain_from_history(aec, aec->stats.frame_id));
      tb /= drc;
      lmax /= drc;
    }
    if (wb > 1.0f) {
      // Feedback from the previous frame: the more bright regions it had, the lower the threshold
      // now. With tb 200, wb 2, 80 bright regions, ratio 1.25 and 3000 regions the factor is 1 -
      // 600 / 3000 = 0.8, giving 160. The limit of a quarter, here 50, stops the threshold from
      // collapsing or going negative.
      const float reduced = tb * (1.0f - 3.0f * wb * static_cast<float>(aec->bright_sat_regions) *
                                             aec->bright_weight_ratio / static_cast<float>(num_regions));
      tb = std::max(reduced, tb / 4.0f);
    }
  }
  const DarkTuning dt = Dark(aec);
  float wd = 1.0f;
  float dl = 0.0f;
  float dh = 0.0f;
  if (dt.enable != 0) {
    uint16_t z = 0;
    float r = 0.0f;
    Zone(aec->lux_idx, dt.num_triggers, dt.triggers, &z, &r);
    const uint16_t z1 = std::min<uint16_t>(z + 1, 5);
    wd = Blend(dt.table[z].weight, dt.table[z1].weight, r);
    dl = Blend(static_cast<float>(dt.table[z].low), static_cast<float>(dt.table[z1].low), r);
    dh = Blend(static_cast<float>(dt.table[z].high), static_cast<float>(dt.table[z1].high), r);
    // Collapsing both limits onto dh removes the ramp between them, so regions below dh get the
    // plain dark weight.
    if (dh < dl) {
      AEC_PROCESS_LOG(kAecLogError, "Invalid interpolated dark region thresholds: low(%f), high(%f)",
                      static_cast<double>(dl), static_cast<double>(dh));
      dl = dh;
    }
  }
  const int32_t asd_off = static_cast<int32_t>(aec->asd_luma_offset);
  const int32_t asd_max = static_cast<int32_t>(aec->max_asd_luma_offset);
  // Moves the bright weight towards the neutral 1 as the offset nears its maximum: a weight of 3
  // with offset 5 of 20 becomes 3 - 2 * 0.25 = 2.5. This comes after the threshold was lowered, so
  // tb still reflects the full weight.
  if (aec->asd.word8 != 0 && asd_off != 0 && asd_off >= asd_max) {
    wb = 1.0f;
  } else if (aec->asd.word8 != 0 && asd_off > 0 && asd_max != 0) {
    wb = wb + (1.0f - wb) * static_cast<float>(asd_off) / static_cast<float>(asd_max);
  }
  AEC_PROCESS_LOG(kAecLogTrace, "asd_luma_offset=%d, max_asd_luma_offset=%d, bright_weight=%f",
                  static_cast<int>(asd_off), static_cast<int>(asd_max), static_cast<double>(wb));

  // Caps how many regions may be re-weighted, as a share of the regions sampled: 0.25 of 768
  // allows 192. Once a cap is hit, further regions keep their metering weight and are not counted.
  const uint32_t bright_limit = float_to_integer<uint32_t>(static_cast<double>(bt.max_fraction) * sampled);
  const uint32_t dark_limit = float_to_integer<uint32_t>(static_cast<double>(dt.max_fraction) * sampled);
  const uint32_t band = num_regions / 16;
  const uint32_t col_div = width / 16;
  const float* mtr = aec->metering_mode != 0 ? aec->metering_weights : nullptr;
  const float tau = ft.near_grey_tol;
  const float gr = aec->awb_gains2[0];
  const float gg = aec->awb_gains2[1];
  const float gbl = aec->awb_gains2[2];
  double sum = 0.0;
  double wsum = 0.0;
  double bright_wsum = 0.0;
  uint32_t bright_cnt = 0;
  uint32_t dark_cnt = 0;
  int64_t grey_sum = 0;
  int64_t nongrey_sum = 0;
  uint32_t grey_cnt = 0;
  uint32_t nongrey_cnt = 0;
  for (int i = aec_subsmpl_init(factor); i < static_cast<int>(num_regions);
       i += aec_subsmpl_increment(i, factor, width)) {
    const float y = ps.region_luma[i];
    float g = ps.region_green[i];
    // Maps a region to one of 16 x 16 cells. On a 64 x 48 grid a band is 192 regions and a cell is
    // 4 columns wide, so region 500 falls into row 2, column 13, cell 45. The caps put leftover
    // rows and columns into the last cell.
    const uint32_t cell = std::min<uint32_t>(15, i / band) * 16 + std::min<uint32_t>(15, (i % width) / col_div);
    float w = 1.0f;
    if (ir_weighting) {
      // Four luma levels share an entry of the 64-entry table, so a luma of 200 reads entry 50.
      const uint32_t li = std::min<uint32_t>(63, float_to_integer<uint32_t>(static_cast<double>(y)) / 4);
      w = ir_cell[cell] * ir_luma[li];
    } else if (mtr != nullptr) {
      w = mtr[cell];
    }
    // The class is decided on green, while the luma that is summed further down is y. With the
    // dark tuning disabled dh is 0, so no region with a non-negative green counts as dark.
    if (g >= dh && g <= tb) {
      // regular region
    } else if (g > tb) {
      if (!(w <= bt.min_weight || bright_cnt >= bright_limit)) {
        // Guards the division, since tb can reach or exceed lmax, for example when the two
        // thresholds come from different scaling.
        if (lmax > tb) {
          g = std::min(g, lmax);
          // The clipped green is written back into the parsed statistics, so later readers of the
          // grid see this value.
          aec->parsed_stats.region_green[i] = g;
          // The factor ramps from 1 at the threshold to wb at the maximum: with wb 3, tb 200 and
          // lmax 255, a green of 227.5 lies halfway and gets 2.
          w *= (wb - 1.0f) * (g - tb) / (lmax - tb) + 1.0f;
        }
        bright_wsum += w;
        bright_cnt += 1;
      }
    } else {
      if (!(w <= dt.min_weight || dark_cnt >= dark_limit)) {
        float f = wd;
        // At or below dl the full dark weight applies, and it fades to 1 at dh. With dl 10, dh 30
        // and wd 0.5, a green of 20 gets 0.75.
        if (g > dl && dh > dl) {
          const float t = (g - dl) / (dh - dl);
          f = t + (1.0f - t) * wd;
        }
        w *= f;
        dark_cnt += 1;
      }
    }
    sum += static_cast<double>(y) * w;
    wsum += w;
    const float rg = ps.rg_ratio[i];
    const float bgr = ps.bg_ratio[i];
    // A region is near-grey if red and blue, after their white-balance gains, both lie within the
    // tolerance around the green gain. With gg 1, gr 2 and a tolerance of 0.1, an rg ratio of 0.5
    // passes the red half of the test.
    const bool grey = gg > rg * gr * (1.0f - tau) && gg < rg * gr * (1.0f + tau) && gg > bgr * gbl * (1.0f - tau) &&
                      gg < bgr * gbl * (1.0f + tau);
    if (grey) {
      grey_sum = float_to_integer<int64_t>(static_cast<double>(grey_sum) + y);
      grey_cnt += 1;
    } else {
      nongrey_sum = float_to_integer<int64_t>(static_cast<double>(nongrey_sum) + y);
      nongrey_cnt += 1;
    }
  }
  // Stored for the next frame, where it lowers the bright threshold.
  aec->bright_sat_regions = static_cast<int32_t>(bright_cnt);
  AEC_PROCESS_LOG(kAecLogTrace,
                  "bright_weight(%f), lux_idx(%f), bright_sat_regions=%d, bright_weight_ratio=%f, dark_weight(%f), "
                  "dark_region_cnt(%d)",
                  static_cast<double>(wb), static_cast<double>(aec->lux_idx), static_cast<int>(bright_cnt),
                  static_cast<double>(aec->bright_weight_ratio), static_cast<double>(wd), static_cast<int>(dark_cnt));
  AEC_PROCESS_LOG(kAecLogTrace,
                  "near_grey_sumluma=%d, near_grey_region_cnt=%d, non_grey_sumluma=%d, non_grey_region_cnt=%d",
                  static_cast<int>(grey_sum), static_cast<int>(grey_cnt), static_cast<int>(nongrey_sum),
                  static_cast<int>(nongrey_cnt));
  // Raised to 1 only to serve as divisors; the matching sums are 0 in that case.
  if (grey_cnt == 0) grey_cnt = 1;
  if (nongrey_cnt == 0) nongrey_cnt = 1;
  aec->bright_thres_used = float_to_integer<int32_t>(static_cast<double>(tb));
  aec->bright_weight_used = wb;

  // Flat-scene factor.
  uint32_t min_grey = 1000 / factor;
  // Hysteresis: about 1000 near-grey regions are needed to start, but 250 are enough to stay
  // active, or 20 for a dark flat scene. The counts shrink with the subsampling factor because
  // fewer regions are visited.
  if (fs.flat_active == 1) min_grey = (aec->hist_flat_dark == 1 ? 20 : 250) / factor;
  if (aec->hist_flat_detector == 1 && grey_cnt > min_grey && ft.enable != 0) {
    fs.flat_active = 1;
    const int64_t bright_part = 255 * static_cast<int64_t>(bright_cnt);
    // Takes the bright regions out of the grey mean, assuming 255 for each. A sum of 60000 over
    // 300 regions with 100 bright ones leaves 34500 over 200, or 172.5 before the added half. Both
    // clamps cover frames with more bright regions than the grey sum or count can absorb.
    const int64_t gnum = grey_sum > bright_part ? grey_sum - bright_part : 0;
    const float g = static_cast<float>(gnum) /
                        static_cast<float>(std::max<int64_t>(1, static_cast<int64_t>(grey_cnt) - bright_cnt)) +
                    0.5f;
    float ref = static_cast<float>(nongrey_sum) / static_cast<float>(nongrey_cnt) + 0.5f;
    const float q = static_cast<float>(nongrey_cnt) / static_cast<float>(grey_cnt + nongrey_cnt);
    const float ql = ft.non_grey_low;
    const float qh = ft.non_grey_high;
    // Chooses the reference for the grey mean by the share q of non-grey regions. Above qh it is a
    // slow average that takes in 5% of the new grey mean; below ql it is the non-grey mean at
    // once. In between both are mixed: with limits 0.2 and 0.6, a q of 0.3 gives the slow average
    // a quarter of the weight.
    if (q > qh) {
      ref = fs.grey_ref * 0.95f + g * 0.05f;
      fs.grey_ref = ref;
    } else if (q >= ql && qh > ql) {
      const float s = fs.grey_ref * 0.95f + g * 0.05f;
      ref = ((q - ql) * s + (qh - q) * ref) / (qh - ql);
      fs.grey_ref = s;
    } else {
      fs.grey_ref = ref;
    }
    float ml = ft.low_mult;
    float mh = ft.high_mult;
    // Uses the mode left by an earlier frame. An active bright compensation lowers the bar for
    // staying bright, and an active dark one raises the limit for staying dark, so the factor does
    // not flip from frame to frame.
    if (fs.comp_mode_bright == 1) {
      ml = ft.low_mult * 0.63f;
      mh = ft.high_mult * 0.71f;
    } else if (fs.comp_mode_dark == 1) {
      mh = ft.high_mult * 43.0f;
    }
    aec->flat_low_mult = ml;
    aec->flat_high_mult = mh;
    // The factor and the modes are renewed only while the luma is close to its target; during
    // convergence the earlier ones stay in force.
    if (NearTarget(aec, true)) {
      float f = 1.0f;
      const float lo = ft.window_thres;
      const float hi = ft.delta_max_high;
      if (aec->hist_flat_bright == 1 && g > ml * ref) {
        if (aec->delta_max > hi) {
          f = ft.bright_flat_factor;
        } else if (aec->delta_max < lo) {
          f = 1.0f;
        } else if (hi > lo) {
          // Fades from 1 to the tuned factor as the histogram peak grows. With limits 0.5 and 0.9
          // and a factor of 0.6, a delta_max of 0.7 lies halfway and gives 0.8.
          f = ((aec->delta_max - lo) * ft.bright_flat_factor + (hi - aec->delta_max)) / (hi - lo);
        }
        // A larger non-grey share weakens the compensation again: halfway between ql and qh a
        // factor of 0.8 becomes 0.9, and above qh it is 1.
        if (q > qh) {
          f = 1.0f;
        } else if (q > ql && qh > ql) {
          f = ((q - ql) + (qh - q) * f) / (qh - ql);
        }
        fs.comp_mode_bright = 1;
        fs.comp_mode_dark = 0;
      } else {
        if (aec->hist_flat_dark == 1 && g < mh * ref) {
          f = ft.dark_flat_factor;
          fs.comp_mode_dark = 1;
        } else {
          f = 1.0f;
          fs.comp_mode_dark = 0;
        }
        fs.comp_mode_bright = 0;
      }
      fs.flat_factor = f;
    }
    AEC_PROCESS_LOG(kAecLogTrace, "tf=%f", static_cast<double>(fs.flat_factor));
    if (ft.bypass_enable != 0 && aec->awb_info.decision != 0 && aec->delta_max > 0.96f) fs.flat_factor = 1.0f;
    // Takes in 30% of the new factor per frame, so a switch of mode reaches the luma gradually.
    fs.flat_factor_smooth = fs.flat_factor_smooth * 0.7f + fs.flat_factor * 0.3f;
  } else {
    fs.flat_active = 0;
    // Without an active flat scene the smoothed factor returns quickly to 1: 0.6 becomes 0.88
    // after one frame.
    fs.flat_factor_smooth = fs.flat_factor_smooth * 0.3f + 0.7f;
  }

  // Total weight over the weight that is not bright: 1000 with 200 bright gives 1.25. If the
  // bright regions hold the whole weight the divisor would be 0, so a fixed 20 is used. The next
  // frame uses the result when lowering the bright threshold.
  aec->bright_weight_ratio =
      bright_wsum >= wsum ? 20.0f : static_cast<float>(wsum / (wsum - bright_wsum));
  float luma = 0.0f;
  if (!(wsum > 0.0)) {
    // A weight table that zeroes every visited region leaves no Bayer luma: the grid's luma stands in.
    AEC_PROCESS_LOG(kAecLogError, "Aec_Error: metering weight sum is 0, hybrid luma (%f) used",
                    static_cast<double>(aec->hybrid_luma));
    luma = aec->hybrid_luma;
  } else {
    luma = static_cast<float>(sum / wsum);
  }
  AEC_PROCESS_LOG(kAecLogTrace, "sumluma = %f, weight_sum = %f, luma = %f", sum, wsum, static_cast<double>(luma));

  if (aec->hist_flat_severity > 0.0f && ft.enable != 0 && aec->hist_flat_detector == 1 && aec->fd_status == 0) {
    const float el = static_cast<float>(ft.exp_index_low);
    const float eh = static_cast<float>(ft.exp_index_high);
    const float e = static_cast<float>(aec->exp_index);
    float c = 1.0f;
    // Fades the compensation out with rising exposure index: full below el, none above eh. With
    // limits 100 and 200 and a smoothed factor of 0.8, an index of 150 gives 0.9.
    if (e > eh) {
      c = 1.0f;
    } else if (e < el) {
      c = fs.flat_factor_smooth;
    } else if (eh > el) {
      c = ((e - el) + (eh - e) * fs.flat_factor_smooth) / (eh - el);
    }
    luma *= c;
    AEC_PROCESS_LOG(kAecLogTrace, "Flat scene compensation offset = %f, luma (after offset) = %f",
                    static_cast<double>(c), static_cast<double>(luma));
  }
  return std::min(255.0f, std::max(0.5f, luma));
}

// Looks for a narrow histogram peak that holds much of the frame and keeps a lock with hysteresis
// on the result. Its outputs are the bright and dark flags, delta_max, the severity and the
// detector switch. An early return leaves the remaining state as the last complete run set it.
void aec_process_calc_current_hist_metered_luma(_aec_internal_control* aec) {
  const aec_stats_input_type& st = aec->stats;
  uint32_t channel = 0;
  switch (st.hist_type) {
    case 1: channel = 6; break;
    case 3: channel = 5; break;
    case 4: channel = 2; break;
    default: return;
  }
  const uint32_t* hist = aec_process_get_bhist_stats(aec, channel);
  if (hist == nullptr) return;
  const uint32_t bins = st.bhist.num_bins;
  // Folding merges bins / 256 neighbours into one, so the bin count has to be a multiple of 256.
  if (bins == 0 || bins % 256 != 0) {
    AEC_PROCESS_LOG(kAecLogError, "error: could not support input bhist num_bins: %d\n", static_cast<int>(bins));
    return;
  }
  unsigned int folded[256];
  const unsigned int* h = hist;
  if (bins / 256 >= 2) {
    aec_process_subsample_bhist(folded, hist, bins / 256);
    h = folded;
  }
  uint64_t cdf[256];
  uint64_t acc = 0;
  // With cumulative counts, the content of a window ending at bin i is a single subtraction,
  // covering bins i - window + 1 to i.
  for (int i = 0; i < 256; ++i) {
    acc += h[i];
    cdf[i] = acc;
  }
  const double total = static_cast<double>(cdf[255]);
  const aec_flat_scene_tuning_t& ft = aec->flat_tuning;
  aec_flat_scene_state_t& fs = aec->flat_state;
  bool found = false;
  float max_ratio = 0.0f;
  // Away from the target no search is made. The frame then counts as not flat in the counters
  // below, while the bright and dark flags keep their values.
  if (NearTarget(aec, false)) {
    const int64_t window = ft.hist_window;
    const int64_t extra = aec->hist_flat_bright == 1 && aec->flat_unlock == 0 ? 20 : 0;
    int64_t first = 0;
    int64_t last = 0;
    float delta_max = 0.0f;
    for (int64_t i = ft.hist_start_bin; i < static_cast<int64_t>(ft.hist_end_bin); ++i) {
      if (i - window < 0 || i >= 256) {
        AEC_PROCESS_LOG(kAecLogError, "error: out of range, exit");
        return;
      }
      const float frac = total > 0.0 ? static_cast<float>((cdf[i] - cdf[i - window]) / total) : 0.0f;
      if (frac > ft.window_thres) {
        if (!found) first = i;
        found = true;
        if (ft.window_thres > 0.0f) max_ratio = std::max(max_ratio, frac / ft.window_thres);
        // A pass below bin 191 resets last to 0, so the first failing window after it marks the
        // end. If windows pass for bins 60 to 70, first is 60 and last becomes 71. From bin 191
        // up, the passing bin itself is recorded.
        last = i >= 191 ? i : 0;
      } else if (found && last == 0) {
        last = i;
      }
      delta_max = std::max(delta_max, frac);
    }
    aec->delta_max = delta_max;
    AEC_PROCESS_LOG(kAecLogTrace, "deltaMax %f", static_cast<double>(delta_max));
    // Rescales the peak so that 0.4 maps to 0 and 0.75 to 1; a larger peak goes above 1.
    aec->peak_severity = delta_max > 0.4f ? (delta_max - 0.4f) / 0.35f : 0.0f;
    if (found) {
      // Under a bright lock the range moves up and widens, first by 10 bins and last by 20, which
      // leaves less content above it and so favours staying bright.
      last = std::max(first, last) + extra;
      first = first + extra / 2;
    } else {
      // No window passed: the frame is not flat, also under a bright-flat lock (shifted by the
      // lock's extra bins the empty window would leave the histogram and end the detector before
      // its counters, so a locked scene that turns textured at the same brightness never released).
      first = last = 0;
    }
    float dark_ratio = ft.dark_ratio;
    double above_frac = 0.1;
    // Once the scene is dark flat, both halved limits make it harder to leave that state.
    if (aec->hist_flat_dark == 1 && aec->flat_unlock == 0) {
      dark_ratio /= 2.0f;
      above_frac = 0.05;
    }
    if (first != last && (last > 255 || first - window < 0)) {
      AEC_PROCESS_LOG(kAecLogError, "error: out of range, exit");
      return;
    }
    if (first == last) {
      aec->hist_flat_bright = 0;
      aec->hist_flat_dark = 0;
    } else {
      const double below = static_cast<double>(cdf[first - window]);
      const double above = total - static_cast<double>(cdf[last]);
      // Weighs the content below the peak against the content above it. With a total of 1000, 300
      // below, 200 above and a ratio of 0.5, 150 < 200 makes it dark, and 200 exceeds the 10%
      // share of 100, so it stays dark. With 100 below and 80 above it first counts as dark too,
      // but 80 is within that share, so bright wins.
      if (dark_ratio * below < above) {
        aec->hist_flat_dark = 1;
        aec->hist_flat_bright = above > above_frac * total ? 0 : 1;
        if (aec->hist_flat_bright == 1) aec->hist_flat_dark = 0;
      } else {
        aec->hist_flat_bright = 1;
        aec->hist_flat_dark = 0;
      }
    }
    if (first < window) {
      AEC_PROCESS_LOG(kAecLogTrace, "out of range temp_i_start=%d - range=%d", static_cast<int>(first),
                      static_cast<int>(window));
    } else {
      AEC_PROCESS_LOG(kAecLogTrace,
                      "flat=%d , hist_flat_bright=%d, hist_flat_dark=%d, cdf_gr[start-range(%d)]=%d,         "
                      "cdf_gr[end]=%d, cdf_gr[%d]=%d, start-range=%d, end=%d ",
                      found ? 1 : 0, static_cast<int>(aec->hist_flat_bright), static_cast<int>(aec->hist_flat_dark),
                      static_cast<int>(first - window), static_cast<int>(cdf[first - window]),
                      static_cast<int>(cdf[std::min<int64_t>(last, 255)]), static_cast<int>(first),
                      static_cast<int>(cdf[std::min<int64_t>(first, 255)]), static_cast<int>(first - window),
                      static_cast<int>(last));
    }
  }
  // With a positive threshold a passing window has a ratio above 1, so the severity comes out as 1
  // for a frame with a passing window and 0 otherwise.
  const float severity = std::min(1.0f, std::max(0.0f, max_ratio));
  if (found) {
    fs.flat_cnt += 1;
    fs.not_flat_cnt = 0;
  } else {
    fs.not_flat_cnt += 1;
    fs.flat_cnt = 0;
  }
  // It takes 11 frames in a row to change this flag in either direction; a single frame of the
  // other kind restarts the count.
  if (fs.flat_cnt >= 11) fs.definitely_flat = 1;
  if (fs.not_flat_cnt >= 11) fs.definitely_flat = 0;
  const float delta = std::fabs(fs.prev_severity - severity);
  // With a small SAD the lock opens only on a severity jump after at least 11 locked frames, and
  // closes once the scene is definitely flat; otherwise it stays as it was. With a larger SAD it
  // follows the definitely-flat flag directly.
  if (aec->sad_for_flat_scene <= 18.0f) {
    if (delta > 0.25f && fs.lock_cnt >= 11 && fs.definitely_flat == 0) {
      aec->flat_unlock = 1;
    } else if (fs.definitely_flat != 0) {
      aec->flat_unlock = 0;
    }
  } else {
    aec->flat_unlock = fs.definitely_flat == 0 ? 1 : 0;
  }
  AEC_PROCESS_LOG(kAecLogTrace,
                  "hist_flat1=%d, flat_cnt=%d, not_flat_cnt=%d, definetely_flat=%d, sad_for_flat_scene=%f,delta_sev=%f, "
                  "lock_cnt=%d ",
                  found ? 1 : 0, static_cast<int>(fs.flat_cnt), static_cast<int>(fs.not_flat_cnt),
                  static_cast<int>(fs.definitely_flat), static_cast<double>(aec->sad_for_flat_scene),
                  static_cast<double>(delta), static_cast<int>(fs.lock_cnt));
  AEC_PROCESS_LOG(kAecLogTrace, "hist_flat_bright(%d), hist_flat_dark(%d) hist_flat_sev(%f)",
                  static_cast<int>(aec->hist_flat_bright), static_cast<int>(aec->hist_flat_dark),
                  static_cast<double>(aec->hist_flat_severity));
  if (aec->flat_unlock != 0) {
    fs.prev_severity = severity;
    fs.lock_cnt = 0;
    if (fs.definitely_flat != 0) {
      aec->hist_flat_severity = aec->hist_flat_severity * 0.99f + fs.prev_severity * 0.01f;
    } else {
      // An unlocked scene loses a fifth of its severity per frame and switches the detector off
      // below 0.2. Starting at 1.0 that happens on the eighth frame, at about 0.17.
      aec->hist_flat_severity *= 0.8f;
      aec->hist_flat_detector = 1;
      if (aec->hist_flat_severity < 0.2f) aec->hist_flat_detector = 0;
    }
  } else {
    // While locked, severity creeps by 1% per frame towards prev_severity, which is not updated
    // here and so stays at the value from the last unlocked frame.
    aec->hist_flat_severity = aec->hist_flat_severity * 0.99f + fs.prev_severity * 0.01f;
    aec->hist_flat_detector = 1;
    fs.lock_cnt += 1;
  }
  // Has to come last, because both branches above may have set the detector to 1.
  if (aec->flash.snapshot_led_needed != 0) aec->hist_flat_detector = 0;
  AEC_PROCESS_LOG(kAecLogTrace, "flat_unlock(%d), hist_flat_severity(%f) hist_flat_detector(%d)",
                  static_cast<int>(aec->flat_unlock), static_cast<double>(aec->hist_flat_severity),
                  static_cast<int>(aec->hist_flat_detector));
}

float aec_process_calculate_staggered_hdr_luma(_aec_internal_control* aec) {
  const aec_algo_svhdr_ctrl_t& sv = aec->svhdr_ctrl;
  // Every (skip + 1)-th frame keeps the previous luma, skip being the frames the fast-convergence tuning
  // waits after an adjustment; with no wait (0 or negative) every frame is measured, as a multiple of 1
  // would otherwise keep the luma for ever.
  const uint64_t skip = static_cast<uint64_t>(std::max<int32_t>(aec->fast_conv.tuning.last, 0));
  if (skip != 0 && aec->proc_frame_count % (skip + 1) == 0) return aec->cur_luma;
  const q3a_core_bhist_stats_type& h = aec->stats.bhist;
  const uint32_t bins = h.num_bins;
  // Channel types of the four histograms R, Gr, Gb, B.
  const uint32_t kinds[4] = {1, 2, 3, 4};  // red, green-red, green-blue, blue
  float mean[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  // An unset or negative gamma gives an exponent of 1, which leaves the bin values unchanged.
  const float inv_gamma = sv.hdr_gtm_gamma > 0.0f ? 1.0f / sv.hdr_gtm_gamma : 1.0f;
  for (int c = 0; c < 4; ++c) {
    const uint32_t* hist = aec_process_get_bhist_stats(aec, kinds[c]);
    if (hist == nullptr || bins == 0) continue;
    double num = 0.0;
    double cnt = 0.0;
    for (int64_t b = static_cast<int64_t>(bins) - 1; b >= 0; --b) {
      double v = static_cast<double>(std::min<int64_t>(std::max<int64_t>(b, sv.low_clip), sv.high_clip));
      // Applied only if the histogram has no gamma yet. The clipped bin is scaled to 0 to 1,
      // raised and scaled back: with gamma 2 and 1024 bins, bin 256 becomes sqrt(0.25) * 1024 =
      // 512.
      if (sv.gamma_applied == 0) v = std::pow(v / bins, static_cast<double>(inv_gamma)) * bins;
      num += static_cast<double>(hist[b]) * v;
      cnt += hist[b];
    }
    mean[c] = cnt > 0.0 ? static_cast<float>(num / cnt) : 0.0f;
  }
  const aec_luma_weight_t& w = aec->luma_weights;
  // The two green means are averaged first, so both together carry one green weight. The result is
  // in histogram bins and is not clamped here.
  return w.r * mean[0] + w.g * (mean[1] + mean[2]) / 2.0f + w.b * mean[3];
}

float aec_process_calculate_current_luma(_aec_internal_control* aec) {
  // Comes first because the Bayer weighting below picks its zones by lux_idx. When a skip is
  // requested the previous index stays in use.
  if (aec->skip_needed == 0) aec->lux_idx = aec_process_calculate_lux_index(aec);
  for (int row = 0; row < 16; ++row) {
    const float* v = aec->hybrid_stats + row * 16;
    AEC_PROCESS_LOG(kAecLogTrace,
                    "hybrid stats[%d] = %.2f, %.2f, %.2f, %.2f, %.2f, %.2f, %.2f, %.2f, %.2f, %.2f, %.2f, %.2f, %.2f, "
                    "%.2f, %.2f, %.2f",
                    row * 16, v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9], v[10], v[11], v[12], v[13],
                    v[14], v[15]);
  }
  const float* weights = aec->metering_mode != 0 ? aec->metering_weights : nullptr;
  float result = 0.0f;
  if (aec->svhdr_ctrl.svhdr_enable != 0) {
    result = aec->hybrid_luma = aec_process_calculate_staggered_hdr_luma(aec);
    AEC_PROCESS_LOG(kAecLogTrace, "staggered hdr luma calculation: hybrid luma(%f)", static_cast<double>(result));
  } else if (aec->stats_mode == 1) {
    // The order of these three calls matters: the metering reads the flags set by the histogram
    // detector and falls back to hybrid_luma when it has no usable grid or weight.
    aec_process_calc_current_hist_metered_luma(aec);
    aec->hybrid_luma = aec_process_calculate_simple_weighted_luma(aec->hybrid_stats, weights, 256);
    result = aec_process_calc_current_bayer_metered_luma(aec);
    AEC_PROCESS_LOG(kAecLogTrace, "aec_BG: bayer luma(%f), hybrid luma(%f)", static_cast<double>(result),
                    static_cast<double>(aec->hybrid_luma));
  } else {
    result = aec->hybrid_luma = aec_process_calculate_simple_weighted_luma(aec->hybrid_stats, weights, 256);
    AEC_PROCESS_LOG(kAecLogTrace, "aec_Hybrid: hybrid luma(%f)", static_cast<double>(result));
  }
  // Fixed-target mode overrides the result of whichever path ran, but the state those paths
  // updated remains changed.
  if (aec->fixed_target_mode != 0) result = aec->hybrid_luma;
  return result;
}

// Averages the grid luma inside each metering area and combines the areas by weight. It returns 0
// when the area count is outside 1 to 10 or the preview is too small to give a cell a size.
float aec_process_calc_roi_luma_with_mtr_area(_aec_internal_control* aec) {
  struct Area {
    float x, y, w, h, weight;
  };
  // The metering-area entry: up to ten areas {x, y, w, h, weight}, the count at byte 200.
  Area areas[10];
  std::memcpy(areas, aec->mtr_area, sizeof(areas));
  const uint32_t count = aec->mtr_area[200];
  if (count < 1 || count > 10) return 0.0f;
  const uint32_t cells = aec->stats.num_regions;
  const uint32_t div = cells == 4 ? 2 : cells == 16 ? 4 : cells == 64 ? 8 : 16;
  const uint32_t cw = aec->preview_width / div;
  const uint32_t ch = aec->preview_height / div;
  if (cw == 0 || ch == 0) return 0.0f;
  double sum = 0.0;
  double wsum = 0.0;
  for (uint32_t a = 0; a < count; ++a) {
    float weight = areas[a].weight;
    // Written as a negation so that NaN is replaced by 1 along with zero and negative weights.
    if (!(weight > 0.0f)) weight = 1.0f;
    if (weight > 1000.0f) weight = 1000.0f;
    const auto idx = [](float v, uint32_t size) {
      return float_to_integer<int32_t>(static_cast<double>(v) / size + 0.5);
    };
    const int64_t c0 = idx(areas[a].x, cw);
    const int64_t nc = idx(areas[a].w, cw);
    const int64_t r0 = idx(areas[a].y, ch);
    const int64_t nr = idx(areas[a].h, ch);
    int64_t s = 0;
    int64_t n = 0;
    // Limits the area to the 16 x 16 grid, so areas reaching past an edge read only existing
    // cells. The 64-bit indices keep start plus size from overflowing.
    for (int64_t r = std::max<int64_t>(0, r0); r < std::min<int64_t>(16, r0 + nr); ++r) {
      for (int64_t c = std::max<int64_t>(0, c0); c < std::min<int64_t>(16, c0 + nc); ++c) {
        s += float_to_integer<int32_t>(aec->hybrid_stats[r * 16 + c]);
        n += 1;
      }
    }
    int64_t area_luma = 0;
    // Integer average per cell and per accumulated frame: a sum of 6400 over 16 cells and 2 frames
    // gives 200. The test prevents a division by zero for an area without cells.
    if (n != 0 && aec->stats_frame_count != 0) area_luma = s / n / aec->stats_frame_count;
    sum += static_cast<double>(area_luma) * weight;
    wsum += weight;
  }
  return wsum > 0.0 ? static_cast<float>(sum / wsum) : 0.0f;
}

// Averages the central quarter of the grid, 64 cells of 16 x 16 or 16 cells of 8 x 8. For the full
// grid it also stores a robust contrast measure; with other sizes af_luma_max_min keeps its
// earlier value.
int32_t aec_process_calculate_current_luma_for_af(_aec_internal_control* aec) {
  const uint32_t cells = aec->stats.num_regions;
  const uint32_t frames = std::max<uint32_t>(1, aec->stats_frame_count);
  int64_t sum = 0;
  uint32_t n = 0;
  if (cells == 256) {
    for (int r = 4; r <= 11; ++r)
      for (int c = 4; c <= 11; ++c, ++n) sum += float_to_integer<int32_t>(aec->hybrid_stats[r * 16 + c]);
  } else {
    for (int r = 2; r <= 5; ++r)
      for (int c = 2; c <= 5; ++c, ++n) sum += float_to_integer<int32_t>(aec->hybrid_stats[r * 8 + c]);
  }
  const int32_t avg = static_cast<int32_t>(sum / frames / n);
  if (cells == 256) {
    int64_t maxima[20];
    int64_t minima[20];
    std::fill(maxima, maxima + 20, 0);
    // Starting from the average means that cells brighter than it do not enter the minima; unused
    // places count as the average.
    std::fill(minima, minima + 20, avg);
    for (int i = 0; i < 256; ++i) {
      const int64_t v = float_to_integer<int32_t>(aec->hybrid_stats[i]) / frames;
      // Replaces the smallest of the 20 kept maxima if the cell is brighter, and below the largest
      // of the kept minima if it is darker. Averaging 20 cells stops a single outlier from setting
      // the range.
      int64_t* lo = std::min_element(maxima, maxima + 20);
      if (v > *lo) *lo = v;
      int64_t* hi = std::max_element(minima, minima + 20);
      if (v < *hi) *hi = v;
    }
    int64_t smax = 0;
    int64_t smin = 0;
    for (int i = 0; i < 20; ++i) smax += maxima[i], smin += minima[i];
    const int64_t mx = smax / 20;
    const int64_t mn = smin / 20;
    // Packs both into one integer, the maximum above the low eight bits: 200 and 10 give 51210.
    // Unpacking works as long as the minimum stays below 256.
    aec->af_luma_max_min = static_cast<int32_t>(mn + mx * 256);
    AEC_PROCESS_LOG(kAecLogTrace, "max %d min %d, avg %d\n", static_cast<int>(mx), static_cast<int>(mn),
                    static_cast<int>(avg));
  }
  return avg;
}

// Blends the targets of two neighbouring lux zones, so the target has no jump at a trigger: 50 and
// 40 with a ratio of 0.25 give 47.5.
float aec_process_get_lux_luma_target(const _aec_internal_control* aec, float lux_idx) {
  const luma_target_adapter tt = TargetTuning(aec);
  uint16_t z = 0;
  float r = 0.0f;
  Zone(lux_idx, tt.count, tt.triggers, &z, &r);
  const uint16_t z1 = std::min<uint16_t>(z + 1, 5);
  return Blend(static_cast<float>(tt.targets[z]), static_cast<float>(tt.targets[z1]), r);
}

void aec_process_apply_multi_luma_target(_aec_internal_control* aec) {
  const aec_flat_scene_tuning_t& ft = aec->flat_tuning;
  // The same condition switches off flat-scene compensation in the Bayer metering. It relies on
  // delta_max, which the histogram detector sets.
  const bool bypass = ft.bypass_enable != 0 && aec->awb_info.decision != 0 && aec->delta_max > 0.96f;
  const float t0 = aec_process_get_lux_luma_target(aec, aec->lux_idx);
  // ADRC gains: the target gain the histogram target split off (gA) over the DRC gain in force (gB), so
  // that the sensor target follows the ADRC share while it converges towards its target.
  float ga = 1.0f;
  float gb = 1.0f;
  if (aec->hist_ctrl.tuning.enable != 0 && !bypass && aec->flash.led_state == 0 && aec->stats_mode != 2) {
    // Must precede the two gain reads and the colour offset, which build on what this step leaves
    // in hist_ctrl.
    aec->hist_ctrl.hist_offset = aec_process_calc_hist_target_adjust(aec, t0);
    // The floors of 1 also make both gains fit to divide by.
    ga = std::max(1.0f, aec->hist_ctrl.adrc_target_gain);
    gb = std::max(1.0f, aec->hist_ctrl.adrc_gain_params.drc_gain);
  } else {
    aec->hist_ctrl.hist_offset = 0.0f;
  }
  const float face_adj = aec->face_target.enable != 0 ? aec_process_calc_face_target_adjust(aec, t0) : 0.0f;
  if (bypass || aec->flash.led_state != 0 || aec->stats_mode == 2) {
    aec->ec_offset = 0.0f;
  } else {
    // The colour step sees the target with the ADRC gain applied; dividing by ga brings its offset
    // back to the scale of the other offsets, which are multiplied by ga later.
    aec->ec_offset = aec_extreme_color_update(aec, (t0 + aec->hist_ctrl.hist_offset) * ga) / ga;
  }
  // The sensor-HDR decision adds no offset; the test hooks' reflection replaces it once they exist.
  float shdr = 0.0f;
  if (aec->svhdr_ctrl.svhdr_enable != 0) {
    if (aec->ez.test_enable == 0 && aec->ae_scan.config == 0) {
      shdr = aec_process_shdr(aec);
    } else {
      aec_test_svhdr_reflection(aec);
    }
  }
  const float m = aec->ev_ratio;
  const float k = aec->brightness_modifier;
  float target = 0.0f;
  // Only at neutral EV is ev0_luma_target renewed. With any other multiplier the stored value is
  // scaled, so the compensated target does not feed on itself: a stored 60 with ga 2, gb 1.6, m 1
  // / 2 and k 0 gives 37.5.
  if (m == 1.0f) {
    aec->ev0_luma_target = t0 + aec->hist_ctrl.hist_offset + aec->ec_offset + face_adj;
    target = (t0 + aec->hist_ctrl.hist_offset + shdr + aec->ec_offset + face_adj) * ga / gb * m * (k + 1.0f);
  } else {
    target = aec->ev0_luma_target * ga / gb * m * (k + 1.0f);
  }
  AEC_PROCESS_LOG(kAecLogTrace, "EV_multiplier=%f, ev0_luma_target=%f, final_target=%f ", static_cast<double>(m),
                  static_cast<double>(aec->ev0_luma_target), static_cast<double>(target));
  if (aec->fixed_target_mode != 0) target = aec->fixed_target;
  // The limits of 3 and 200 come after the fixed target, so they bind that one too.
  target = std::min(200.0f, std::max(3.0f, target));
  aec->luma_ctrl.luma_target = target;
  AEC_PROCESS_LOG(kAecLogTrace,
                  "lux_adjusted_target(%f), hist_offset(%f), adrc_gains(%f, %f), ec_offset(%f), EV_multiplier(%f), "
                  "brightness_modifier(%f), target(%f), face_adj_target(%f)",
                  static_cast<double>(t0), static_cast<double>(aec->hist_ctrl.hist_offset), static_cast<double>(ga),
                  static_cast<double>(gb), static_cast<double>(aec->ec_offset), static_cast<double>(m),
                  static_cast<double>(k), static_cast<double>(target), static_cast<double>(face_adj));
}
