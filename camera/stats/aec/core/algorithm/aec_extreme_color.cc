// Extreme colour: counts deep red, green and blue regions of the Bayer grid at this frame's white
// balance and lowers the luma target by the tuned ratio of the dominant colour; also counts the green
// and blue regions the scene detection reads.
#include <algorithm>
#include <cstdint>

#include "camera/stats/aec/core/aec_log.h"
#include "camera/stats/aec/core/algorithm/aec_process.h"
#include "camera/stats/aec/core/algorithm/aec_utils.h"

// Each frame enters through aec_extreme_color_update, which checks the white balance gains, has
// the prepare step scale the tuned limits and clear the counts, hands the sampled regions to the
// region step and turns the sums into a luma offset. The three share aec->extreme_color, so the
// prepare step must run before a region is processed. Scaling the limits once per frame lets the
// region step compare raw R/G and B/G ratios directly. Scene-detection counting precedes the
// enable check in both helpers, so it works with the target adjustment switched off.
#define AEC_EC_LOG(mask, format, ...) AEC_CORE_LOG("aec_extreme_color", (mask), format, ##__VA_ARGS__)

namespace {

// 0 at or below `low`, 1 above `high`, linear between.
float Ramp(float v, float high, float low, float span) {
  // The lower limit itself gives 0. With equal limits the two tests form a hard step and the
  // division is not reached.
  if (v <= low) return 0.0f;
  if (v > high) return 1.0f;
  return span > 0.0f ? (v - low) / span : 1.0f;
}

}  // namespace

// The red and blue gains are divisors and must not be 0; the update step admits only gains of at
// least 0.1. A limit T on the balanced ratio rg * gain_r / gain_g becomes T * gain_g / gain_r on
// the raw ratio.
void aec_extreme_color_prepare_frame(_aec_internal_control* aec, float gain_r, float gain_g, float gain_b,
                                     int num_sampled) {
  aec_extreme_color_t& ec = aec->extreme_color;
  const float gr = gain_g / gain_r;
  const float gb = gain_g / gain_b;
  ec.asd_green_count = 0;
  ec.asd_blue_count = 0;
  ec.num_subsmpl_rgn = static_cast<uint32_t>(std::max(num_sampled, 0));
  // A tuning threshold of 0 leaves its scene-detection class off (0 would divide or count everything).
  const float* at = aec->ec_asd_thresholds;
  // Blue's value multiplies and green's two values divide, so raising any of them makes its class
  // stricter. With gains G = 1 and B = 2, a blue value of 1.5 gives 0.75.
  ec.asd_th[0] = at[0] > 0.0f ? gb * at[0] : 0.0f;
  ec.asd_th[1] = at[1] > 0.0f ? gr / at[1] : 0.0f;
  ec.asd_th[2] = at[2] > 0.0f ? gb / at[2] : 0.0f;
  AEC_EC_LOG(kAecLogTrace, "gain_ratio: gr=%f gb=%f. ASD adj_th(b/gr_rg/gr_bg)= %f %f %f.", static_cast<double>(gr),
             static_cast<double>(gb), static_cast<double>(ec.asd_th[0]), static_cast<double>(ec.asd_th[1]),
             static_cast<double>(ec.asd_th[2]));
  // With the adjustment off, the scaled limits, colour counts and ratios below keep their earlier
  // values.
  if (ec.tuning.enable == 0) return;
  // Pairs in the order red, blue, green R/G, green B/G, green distance; each scaled to the frame's gains.
  const float scale[5] = {gr, gb, gr, gb, gb};
  for (int p = 0; p < 5; ++p) {
    const float hi = ec.th[2 * p] * scale[p];
    const float lo = ec.th[2 * p + 1] * scale[p];
    // Stored as triples of high, low and span, with the slope after them at index 15.
    ec.adj_th[3 * p] = hi;
    ec.adj_th[3 * p + 1] = lo;
    ec.adj_th[3 * p + 2] = hi - lo;
  }
  // The green distance test is slope * R/G + B/G < T on balanced ratios. Multiplying it by gain_g
  // / gain_b leaves raw B/G unscaled, so the slope takes gain_r / gain_b and T takes gb.
  ec.adj_th[15] = ec.th[10] * gain_r / gain_b;
  const float* a = ec.adj_th;
  AEC_EC_LOG(kAecLogTrace,
             "adjusted th: r=%f %f %f b=%f %f %f g_rg=%f %f %f g_bg=%f %f %f g_cntr_bg=%f %f %f, slope=%f.",
             static_cast<double>(a[0]), static_cast<double>(a[1]), static_cast<double>(a[2]),
             static_cast<double>(a[3]), static_cast<double>(a[4]), static_cast<double>(a[5]),
             static_cast<double>(a[6]), static_cast<double>(a[7]), static_cast<double>(a[8]),
             static_cast<double>(a[9]), static_cast<double>(a[10]), static_cast<double>(a[11]),
             static_cast<double>(a[12]), static_cast<double>(a[13]), static_cast<double>(a[14]),
             static_cast<double>(a[15]));
  ec.count_r = ec.count_g = ec.count_b = 0.0f;
  // The tuning's fraction may be anything: a quotient outside 1 .. INT32_MAX (or not a number) traces
  // nothing per region.
  const double interval = static_cast<double>(ec.tuning.log_frac) * num_sampled + 0.5;
  ec.log_interval = interval >= 1.0 && interval <= 2147483647.0 ? static_cast<int32_t>(interval) : 2 * num_sampled;
  ec.ratio_r = ec.ratio_g = ec.ratio_b = ec.ratio_final = 1.0f;
}

// Adds one region to the running counts. The caller passes only regions whose two ratios are above
// 0.
void aec_extreme_color_process_region(_aec_internal_control* aec, int index, float target) {
  aec_extreme_color_t& ec = aec->extreme_color;
  const aec_algo_parsed_stats_t& ps = aec->parsed_stats;
  const float rg = ps.rg_ratio[index];
  const float bg = ps.bg_ratio[index];
  const float luma = ps.region_luma[index];
  // Green needs both ratios low and is tested first, so a region joins at most one scene-detection
  // class.
  if (ec.asd_th[1] > 0.0f && ec.asd_th[2] > 0.0f && rg < ec.asd_th[1] && bg < ec.asd_th[2]) {
    ++ec.asd_green_count;
  } else if (ec.asd_th[0] > 0.0f && bg > ec.asd_th[0]) {
    ++ec.asd_blue_count;
  }
  if (ec.tuning.enable == 0) return;
  const float* a = ec.adj_th;
  const float wr = Ramp(rg, a[0], a[1], a[2]);
  const float wb = Ramp(bg, a[3], a[4], a[5]);
  const float p = a[15] * rg + bg;
  float wg = 0.0f;
  // Below all three lower limits the region is fully green.
  if (bg < a[10] && rg < a[7] && p < a[13]) {
    wg = 1.0f;
  } else if (bg < a[9] && rg < a[6] && p < a[12]) {
    const auto part = [](float hi, float v, float span) { return span > 0.0f ? (hi - v) / span : 1.0f; };
    // At least one value has reached its lower limit here, so the minimum cannot exceed 1; values
    // still below theirs give 1 or more and do not decide. With R/G limits 0.45 .. 0.55 and the
    // other two well inside, an R/G of 0.5 gives 0.5.
    wg = std::min({part(a[6], rg, a[8]), part(a[9], bg, a[11]), part(a[12], p, a[14])});
  }
  // The region's luma as it would be once the frame reaches the target; the floor of 0.1 avoids
  // dividing by zero on a black frame.
  const float adj = target * luma / std::max(aec->cur_luma, 0.1f);
  float wl = 1.0f;
  const float bright = ec.tuning.bright_luma;
  const float dark = ec.tuning.dark_luma;
  if (adj > bright) {
    // Near-clipped and very dark regions count less. With a bright limit of 200, 227.5 gives 27.5
    // / 55 = 0.5. A limit of 255 or more never reaches the division.
    wl = adj >= 255.0f ? 0.0f : (255.0f - adj) / (255.0f - bright);
  } else if (adj < dark) {
    wl = adj <= 0.0f ? 0.0f : adj / dark;
  }
  ec.count_r += wr * wl;
  ec.count_g += wg * wl;
  ec.count_b += wb * wl;
  // The index is the grid position, not the number of regions visited. An interval of 0, as with
  // no sampled regions, must not reach the modulo.
  if (ec.log_interval > 0 && (index + 1) % ec.log_interval == 0) {
    AEC_EC_LOG(kAecLogTrace, "ratio: rg=%f bg=%f, luma=%f adj=%f, weight: dec=%f r=%f g=%f b=%f, count: r=%f gr=%f b=%f",
               static_cast<double>(rg), static_cast<double>(bg), static_cast<double>(luma), static_cast<double>(adj),
               static_cast<double>(wl), static_cast<double>(wr), static_cast<double>(wg), static_cast<double>(wb),
               static_cast<double>(ec.count_r), static_cast<double>(ec.count_g), static_cast<double>(ec.count_b));
  }
}

// Returns an offset to add to the target, not a new target; 0 means no change.
float aec_extreme_color_update(_aec_internal_control* aec, float target) {
  aec_extreme_color_t& ec = aec->extreme_color;
  const aec_algo_parsed_stats_t& ps = aec->parsed_stats;
  const float gr = aec->awb_gains2[0];
  const float gg = aec->awb_gains2[1];
  const float gb = aec->awb_gains2[2];
  const unsigned int factor = aec->subsampling_factor;
  const uint32_t num_regions = std::min(ps.num_regions, kAecMaxBgRegions);
  const int n = factor == 0 ? 0 : static_cast<int>(num_regions / factor);
  // Written as a negated test so that NaN gains are refused too. Returning before the prepare step
  // leaves the previous frame's counts and ratios in place.
  if (!(gr >= 0.1f && gg >= 0.1f && gb >= 0.1f)) {
    AEC_EC_LOG(kAecLogTrace, "skip frame: invalid WB gains (r/g/b): %f %f %f.", static_cast<double>(gr),
               static_cast<double>(gg), static_cast<double>(gb));
    return 0.0f;
  }
  AEC_EC_LOG(kAecLogTrace,
             "num_rgn=%d, num_subsmpl_rgn=%d. lux_idx=%f, in_ltgt=%f, cur_luma=%f. unadj_gains=%f %f %f, "
             "curr_gains=%f %f %f.",
             static_cast<int>(num_regions), n, static_cast<double>(aec->lux_idx), static_cast<double>(target),
             static_cast<double>(aec->cur_luma), static_cast<double>(gr), static_cast<double>(gg),
             static_cast<double>(gb), static_cast<double>(aec->awb_gains[0]), static_cast<double>(aec->awb_gains[1]),
             static_cast<double>(aec->awb_gains[2]));
  aec_extreme_color_prepare_frame(aec, gr, gg, gb, n);
  if (factor != 0 && ps.num_regions_h != 0) {
    for (int i = aec_subsmpl_init(factor); i < static_cast<int>(num_regions);
         i += aec_subsmpl_increment(i, factor, ps.num_regions_h)) {
      if (ps.rg_ratio[i] > 0.0f && ps.bg_ratio[i] > 0.0f) aec_extreme_color_process_region(aec, i, target);
    }
  }
  if (ec.tuning.enable == 0) return 0.0f;
  // Regions skipped for a zero ratio still belong to n, so they do not lower these limits. With
  // 100 regions, fractions 0.1 and 0.5 give 10 and 50.
  const float start = ec.tuning.count_start_frac * static_cast<float>(n);
  const float full = ec.tuning.count_full_frac * static_cast<float>(n);
  uint16_t z = 0;
  float q = 1.0f;
  aec_utils_get_trigger_ratio(aec->lux_idx, static_cast<uint16_t>(std::min<uint32_t>(ec.tuning.num_zones, 6)),
                              ec.tuning.lux_trigger, &z, &q);
  z = std::min<uint16_t>(z, 5);
  // In the last zone both indices are 5, so the interpolation returns that zone's own ratio.
  const uint16_t z1 = std::min<uint16_t>(z + 1, 5);
  const float counts[3] = {ec.count_r, ec.count_g, ec.count_b};
  float ratios[3] = {1.0f, 1.0f, 1.0f};
  for (int c = 0; c < 3; ++c) {
    if (counts[c] <= start) continue;
    const float r = ec.tuning.adj_ratio[z][c] + (ec.tuning.adj_ratio[z1][c] - ec.tuning.adj_ratio[z][c]) * q;
    // Fades from 1 at the start count to r at the full count: r = 0.8 and a count of 30 between 10
    // and 50 give 0.9. If full is not above start, the count is already past full and the division
    // is skipped.
    ratios[c] = counts[c] < full ? 1.0f + (r - 1.0f) * (counts[c] - start) / (full - start) : r;
  }
  ec.ratio_r = ratios[0];
  ec.ratio_g = ratios[1];
  ec.ratio_b = ratios[2];
  // The strongest reduction wins; ratios are not multiplied together. Red 0.9 and green 0.7 give
  // 0.7, so a target of 100 yields an offset of -30.
  ec.ratio_final = std::min({ratios[0], ratios[1], ratios[2]});
  const float offset = target * ec.ratio_final - target;
  AEC_EC_LOG(kAecLogTrace,
             "adj_ratio: r=%f g=%f b=%f final=%f, target=%f, offset=%f. ec count: r=%f g=%f b=%f. zone=%d, "
             "intp_ratio_luma=%f. ASD count: gr=%d, b=%d.",
             static_cast<double>(ec.ratio_r), static_cast<double>(ec.ratio_g), static_cast<double>(ec.ratio_b),
             static_cast<double>(ec.ratio_final), static_cast<double>(target), static_cast<double>(offset),
             static_cast<double>(ec.count_r), static_cast<double>(ec.count_g), static_cast<double>(ec.count_b),
             static_cast<int>(z), static_cast<double>(q), static_cast<int>(ec.asd_green_count),
             static_cast<int>(ec.asd_blue_count));
  return offset;
}
