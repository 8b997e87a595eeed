// Adaptive DRC: the gains handed to the image pipeline, the per-frame move of the ADRC share towards its
// target (the exposure index moves the other way), and the split of a table exposure into a sensor
// exposure and the DRC gain.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>

#include "camera/common/float_to_integer.h"
#include "camera/stats/aec/core/aec_log.h"
#include "camera/stats/aec/core/algorithm/aec_process.h"
#include "camera/stats/aec/core/algorithm/aec_utils.h"

// One index step stands for a factor of 1.03 in exposure, and the functions here share that scale.
// Convergence shifts steps between exp_index and adrc_index in the control block. The exposure
// split adds the two to find a table entry, then divides that entry by 1.03 to the power of
// adrc_index, which is the share left for the DRC gain. Lux-dependent tuning is read as a blend of
// two neighbouring zones.
#define AEC_PROCESS_LOG(mask, format, ...) AEC_CORE_LOG("aec_process", (mask), format, ##__VA_ARGS__)

namespace {

template <typename Get>
float ZoneValue(const aec_hist_metering_adapter& t, float lux, Get get) {
  const aec_hist_zone_blend_t z = aec_process_hist_zone_blend(&t, lux);
  return z.Of(get(t.zones[z.lo]), get(t.zones[z.hi]));
}

// Rounds half away from zero.
float RoundHalfAway(float v) { return v < 0.0f ? -std::floor(-v + 0.5f) : std::floor(v + 0.5f); }

}  // namespace

// At most six lux triggers are passed on. hi is the zone after lo but held at the last one, so at
// the top end both name the same zone and the array is not overrun.
aec_hist_zone_blend_t aec_process_hist_zone_blend(const aec_hist_metering_adapter* tuning, float lux_idx) {
  uint16_t k = 0;
  float r = 1.0f;
  aec_utils_get_trigger_ratio(lux_idx, static_cast<uint16_t>(std::min<uint32_t>(tuning->num_lux_zones, 6)),
                              tuning->lux_trigger, &k, &r);
  const uint32_t zones = sizeof(tuning->zones) / sizeof(tuning->zones[0]);
  const uint32_t lo = std::min<uint32_t>(k, zones - 1);
  return {lo, std::min<uint32_t>(lo + 1, zones - 1), r};
}

void aec_process_update_adrc_gains(_aec_internal_control* aec, float adrc_index, float lux_idx,
                                   aec_adrc_gain_params_t* params) {
  if (aec_process_is_adrc_enabled(aec) == 0) {
    // A value of -1 marks a gain or ratio as not in use, here and for single curves below.
    std::fill(std::begin(params->drc_ratios), std::end(params->drc_ratios), -1.0f);
    params->drc_ratio_gain = -1.0f;
    params->drc_gain = -1.0f;
    return;
  }
  const aec_hist_metering_adapter& t = aec->hist_ctrl.tuning;
  for (int i = 0; i < 4; ++i) {
    params->drc_ratios[i] =
        t.adrc_curve_enable[i] != 0 ? ZoneValue(t, lux_idx, [i](const aec_hist_zone_adapter& z) { return z.adrc_curve[i]; })
                             : -1.0f;
  }
  params->drc_gain = std::pow(1.03f, adrc_index);
  if (params->drc_ratios[1] >= 0.0f || params->drc_ratios[2] >= 0.0f || params->drc_ratios[3] >= 0.0f) {
    float exponent = 0.0f;
    // Disabled ratios hold -1 and count as zero. With adrc_index 10 (gain about 1.344) and ratios
    // 0.5, -1 and 0.25 the exponent is 0.75, which gives about 1.248. Entry 0 stays out of the
    // sum.
    for (int i = 1; i < 4; ++i) exponent += std::max(params->drc_ratios[i], 0.0f);
    params->drc_ratio_gain = std::pow(params->drc_gain, exponent);
  } else {
    params->drc_ratio_gain = -1.0f;
  }
}

void aec_process_adrc_convergence(_aec_internal_control* aec) {
  aec_algo_hist_target_t& h = aec->hist_ctrl;
  const float rate = ZoneValue(h.tuning, aec->lux_idx, [](const aec_hist_zone_adapter& z) { return z.adrc_conv_rate; });
  const float d = h.adrc_target_index - h.adrc_index;
  float s = 0.0f;
  if (d >= 1.0f || d <= -1.0f) {
    s = RoundHalfAway(d * rate);
    // A small rate could round the step to zero and stall short of the target, so the step is at
    // least one index.
    if (std::fabs(s) < 1e-7f) s = d > 0.0f ? 1.0f : -1.0f;
    // When less than one index would remain, the whole gap is taken at once: a gap of 2.7 at rate
    // 0.7 rounds to 2, leaves 0.7, and so becomes 3.
    if (d - s > -1.0f && d - s < 1.0f) s = RoundHalfAway(d);
  }
  // Index arithmetic in 64 bits: the step comes from the tuning and the targets.
  const int64_t last = static_cast<int64_t>(aec->exp_tbl_val) - 1;
  int64_t e = static_cast<int64_t>(aec->exp_index) - camera_common::float_to_integer<int32_t>(s);
  // ADRC may only gain what the exposure index really gives up. From exp_index 3 a step of 5 would
  // reach -2, so the step shrinks to 3 and the index stops at 0.
  if (e < 0) {
    s += static_cast<float>(e);
    e = 0;
  } else if (e > last) {
    s += static_cast<float>(e - last);
    e = std::max<int64_t>(last, 0);
  }
  aec->exp_index = static_cast<int32_t>(e);
  // The sum of both indices must not pass the last table entry, because the split below uses that
  // sum as its table index. Any excess comes off the ADRC step.
  const float o = static_cast<float>(e) + h.adrc_index + s - static_cast<float>(last);
  if (o > 0.0f) s -= o;
  h.adrc_index += s;
  h.adrc_index_adjust = s;
  AEC_PROCESS_LOG(kAecLogTrace,
                  "adrc_target_index(%f), adrc_index(%f), exp_index(%d), sensitivity_delta(%f), adrc_index_adjust(%f)",
                  static_cast<double>(h.adrc_target_index), static_cast<double>(h.adrc_index),
                  static_cast<int>(aec->exp_index), static_cast<double>(o), static_cast<double>(s));
}

void aec_process_calculate_exposure_for_adrc(_aec_internal_control* aec, int exp_index, float adrc_index,
                                             float* gain, unsigned int* line_count, float* pre_drc_gain,
                                             unsigned int* pre_drc_line_count) {
  const int64_t last = static_cast<int64_t>(std::min<uint32_t>(aec->exp_tbl_val, kAecExpTableEntries)) - 1;
  // Without a table the four outputs are left unwritten, so the caller has to give them values
  // beforehand.
  if (aec->exp_table == nullptr || last < 0) {
    AEC_PROCESS_LOG(kAecLogError, "exposure table not set");
    return;
  }
  int64_t j = camera_common::float_to_integer<int64_t>(static_cast<double>(exp_index) + adrc_index);
  // The part of the sum beyond the table is taken off the DRC share: with last 400, exposure 395
  // and ADRC 10, the entry is 400 and the share drops to 5.
  if (j > last) {
    adrc_index -= static_cast<float>(j - last);
    j = last;
  }
  j = std::max<int64_t>(j, 0);
  const float g = static_cast<float>(aec->exp_table[j].gain_q8) / 256.0f;
  const uint32_t l = aec->exp_table[j].line_count;
  const float drc = std::pow(1.03f, adrc_index);
  // The gain alone can't absorb the division without falling below 1, so lines are cut too. With
  // gain 2, 1000 lines and a DRC gain of 4, 500 lines are left; at a step of 8 that becomes 496
  // lines with gain 500/496.
  if (drc > g) {
    float v = static_cast<float>(l) * g / drc;
    if (v > 1.0f) {
      v = std::max(v, aec->line_count_step);
      if (aec->line_count_step < 1.0f) aec->line_count_step = 1.0f;
      const float step = aec->line_count_step;
      const uint32_t whole = camera_common::float_to_integer<uint32_t>(step);
      const uint64_t lines = static_cast<uint64_t>(camera_common::float_to_integer<uint32_t>(v / step)) * whole;
      *line_count = static_cast<unsigned int>(std::max<uint64_t>(std::min<uint64_t>(lines, UINT32_MAX), whole));
      *gain = v / static_cast<float>(*line_count);
    } else {
      // A step below one line would give no line: at least one.
      *line_count = std::max<unsigned int>(1, camera_common::float_to_integer<uint32_t>(aec->line_count_step));
      *gain = 1.0f;
    }
  } else {
    *gain = g / drc;
    *line_count = l;
  }
  // The undivided table exposure is what goes through anti-banding; the sensor pair above is not
  // changed by it.
  float pg = g;
  uint32_t pl = l;
  aec_process_apply_antibanding(aec, &pg, &pl);
  *pre_drc_gain = pg;
  *pre_drc_line_count = pl;
}
