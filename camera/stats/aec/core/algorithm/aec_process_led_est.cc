// LED flash estimation: the LED-off and pre-flash measurements, the per-region flash gain map and its
// bias table, the main-flash exposure index and target, the LED driving currents (two LEDs mixed to
// the ambient white point), the sensitivities white balance needs, the main-flash snapshot, and the
// restore of the preview exposure afterwards.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>

#include "camera/common/float_to_integer.h"
#include "camera/stats/aec/core/aec_log.h"
#include "camera/stats/aec/core/algorithm/aec_debug_data.h"
#include "camera/stats/aec/core/algorithm/aec_process.h"
#include "camera/stats/aec/core/algorithm/aec_set_tuning.h"

// Predicts the main-flash exposure by comparing an LED-off measurement with a pre-flash one and
// scaling the difference by the flux ratio. aec_process_led_store_estimation drives this and needs
// Q3A_LED_OFF before Q3A_LED_LOW: the first call leaves grids, exposure index and current records
// in aec->flash, and the second reads them. In the second call the flux ratio feeds the bias
// table, the table weights the lumas, and the lumas give the index that is snapshotted.
// aec_process_led_restore_exp later copies the LED-off values back. State passes between steps
// through aec->flash, so the order of calls matters.
#define AEC_PROCESS_LOG(mask, format, ...) AEC_CORE_LOG("aec_process", (mask), format, ##__VA_ARGS__)

namespace {

using camera_common::float_to_integer;

constexpr int kSide = 16;
constexpr int kMaxPower = static_cast<int>(kAecLedTables);
constexpr int kMaxMix = static_cast<int>(kAecLedEntries);

using MixTable = LED_mix_adapter[kAecLedEntries];

// Entries that may be read: the declared length capped at the array's capacity, and 0 without a
// table. The entry helpers below test for 0 before they dereference exp_table.
uint32_t TableEntries(const _aec_internal_control* aec) {
  return aec->exp_table == nullptr ? 0 : std::min<uint32_t>(aec->exp_tbl_val, kAecExpTableEntries);
}

// Takes a 64-bit index so that callers can add a large step to an index without wrapping before
// the clamp. An empty table yields 0, which is not a readable entry, hence the separate empty
// checks in the callers.
int32_t ClampIndex(const _aec_internal_control* aec, int64_t i) {
  const int64_t last = static_cast<int64_t>(TableEntries(aec)) - 1;
  return static_cast<int32_t>(std::max<int64_t>(0, std::min<int64_t>(i, std::max<int64_t>(last, 0))));
}

// The stored gain is fixed point with 8 fraction bits, so 384 reads as 1.5. Without a table the
// gain is a neutral 1.0.
float EntryGain(const _aec_internal_control* aec, int32_t i) {
  return TableEntries(aec) == 0 ? 1.0f : static_cast<float>(aec->exp_table[ClampIndex(aec, i)].gain_q8) / 256.0f;
}

uint32_t EntryLines(const _aec_internal_control* aec, int32_t i) {
  return TableEntries(aec) == 0 ? 0 : aec->exp_table[ClampIndex(aec, i)].line_count;
}

// gain x 256 x line count of a table entry (the integer product), as a float.
float EntryProduct(const _aec_internal_control* aec, int32_t i) {
  if (TableEntries(aec) == 0) return 0.0f;
  const aec_exposure_entry_t& e = aec->exp_table[ClampIndex(aec, i)];
  // Widened to 64 bits before multiplying, since a 32-bit product of gain and line count could
  // wrap.
  return static_cast<float>(static_cast<uint64_t>(e.gain_q8) * e.line_count);
}

float EntrySensitivity(const _aec_internal_control* aec, int32_t i) {
  return aec_calculate_sensitivity(aec, EntryGain(aec, i), EntryLines(aec, i), aec->sensor.preview_binning);
}

aec_led_combination_type FromMix(const LED_mix_adapter& m) {
  aec_led_combination_type c{};
  c.led1_current = m.led1_current;
  c.led2_current = m.led2_current;
  c.ref_x = m.ref_x;
  c.ref_y = m.ref_y;
  c.flux = m.flux;
  // Negative weights mark a record whose mix was not computed. Records from the single-LED path
  // keep them; aec_process_estimate_dual_led_settings overwrites them.
  c.mix_weight1 = -1.0f;
  c.mix_weight2 = -1.0f;
  return c;
}

// Truncates to a whole current within the budget and the 16-bit range. The negated comparison also
// sends NaN to 0, which a plain value <= 0 test would let through to the cast.
uint16_t Current(double value, uint32_t budget) {
  const double limit = std::min<double>(budget, 65535.0);
  if (!(value > 0.0)) return 0;
  return static_cast<uint16_t>(std::min(value, limit));
}

// Each current within [0, budget]; the pair scaled down to the budget when its sum exceeds it.
void ClampToBudget(aec_led_combination_type* c, uint32_t budget) {
  uint32_t a = std::min<uint32_t>(c->led1_current, budget);
  uint32_t b = std::min<uint32_t>(c->led2_current, budget);
  const uint64_t sum = static_cast<uint64_t>(a) + b;
  if (sum > budget && sum > 0) {
    // With a budget of 1000, currents 1500 and 500 are first cut to 1000 and 500; their sum of
    // 1500 then scales the first to 666.
    a = static_cast<uint32_t>(static_cast<uint64_t>(a) * budget / sum);
    // The second LED takes what the first leaves, 334 in that example, so rounding loses nothing
    // and the pair adds up to the budget exactly.
    b = budget - a < b ? budget - a : b;
  }
  c->led1_current = static_cast<uint16_t>(a);
  c->led2_current = static_cast<uint16_t>(b);
}

float Lerp(float a, float b, float r) { return a + (b - a) * r; }

// Logs a 16 x 16 grid a row per line with a format of 16 values.
const float* MeteringWeights(const _aec_internal_control* aec) {
  // Null means unweighted: the bias table then keeps the plain region gains, and the luma
  // calculation receives no weights.
  return aec->metering_mode != 0 ? aec->metering_weights : nullptr;
}

// The usable table sizes, or false with the tuning error.
bool TableSizes(const _aec_internal_control* aec, int* power, int* mix) {
  // Caps the tuned sizes at the array dimensions, because callers index led_match_table with them.
  // On false the outputs are left untouched and the caller must stop.
  const aec_flash_tuning_adapter& t = aec->flash.tuning;
  if (t.led_mix_size == 0 || t.led_power_size == 0) {
    AEC_PROCESS_LOG(kAecLogError, "Tuning Error,led_mix_size or led_power_size is invalid");
    return false;
  }
  *power = std::min<int>(t.led_power_size, kMaxPower);
  *mix = std::min<int>(t.led_mix_size, kMaxMix);
  return true;
}

}  // namespace

// Chooses the LED mix for the ambient point (x, y). A line of the given slope through that point
// is crossed with the straight line from the first to the last table entry, and the entries around
// the crossing are interpolated. A null table, null out or n <= 0 returns with out unchanged, so
// callers initialise it beforehand.
void aec_process_estimate_dual_led_settings(_aec_internal_control* aec, const LED_mix_adapter* table, int n,
                                            float slope, float x, float y, aec_led_combination_type* out) {
  if (table == nullptr || out == nullptr || n <= 0) {
    AEC_PROCESS_LOG(kAecLogError, "dual LED settings: no table (%d entries)", n);
    return;
  }
  n = std::min(n, kMaxMix);
  const LED_mix_adapter& first = table[0];
  const LED_mix_adapter& last = table[n - 1];
  aec_led_combination_type c = FromMix(first);
  const int forced = aec->ez.force_dual_led_idx;
  // A non-negative index bypasses the geometry and takes one entry directly, clamped to the last.
  // The mix weights at the end are still computed for it.
  if (forced >= 0) {
    c = FromMix(table[std::min(forced, n - 1)]);
  } else {
    const float dx = first.ref_x - last.ref_x;
    const float s = dx != 0.0f ? (first.ref_y - last.ref_y) / dx : 0.0f;
    // Equates y + slope * (X - x) with first.ref_y + s * (X - first.ref_x) and solves for X. With
    // end points (0.4, 0.8) and (0.8, 0.4), s is -1; an ambient point (0.5, 0.5) and slope 1 give
    // 1.2 / 2 = 0.6, halfway along the table.
    const float x_star = (first.ref_y - y + slope * x - s * first.ref_x) / (slope - s);
    // One entry, a vertical table line, parallel lines or a non-finite crossing leave nothing to
    // interpolate, so the first entry set above stays.
    if (n == 1 || dx == 0.0f || slope == s || !std::isfinite(x_star)) {
      AEC_PROCESS_LOG(kAecLogError, "dual LED table degenerate (locus %f, slope %f), first entry used", s, slope);
    } else {
      // The table may run in either direction of ref_x, so the tests for lying outside it are
      // mirrored. A crossing outside the table takes the nearer end entry instead of
      // extrapolating.
      const bool ascending = first.ref_x < last.ref_x;
      const bool before = ascending ? x_star < first.ref_x : x_star > first.ref_x;
      const bool beyond = ascending ? x_star > last.ref_x : x_star < last.ref_x;
      if (before) {
        c = FromMix(first);
      } else if (beyond) {
        c = FromMix(last);
      } else {
        int j = 1;
        for (; j < n; ++j) {
          const float a = table[j - 1].ref_x;
          const float b = table[j].ref_x;
          // Inclusive at both ends, so a crossing that lands exactly on an entry still finds a
          // segment.
          if (x_star >= std::min(a, b) && x_star <= std::max(a, b)) break;
        }
        if (j == n) {
          AEC_PROCESS_LOG(kAecLogError, "dual LED table degenerate (no segment holds %f), first entry used", x_star);
        } else {
          const LED_mix_adapter& p = table[j - 1];
          const LED_mix_adapter& q = table[j];
          const float span = p.ref_x - q.ref_x;
          const float w = span != 0.0f ? (p.ref_x - x_star) / span : 0.0f;
          const double led1 = std::trunc((1.0 - w) * p.led1_current + static_cast<double>(w) * q.led1_current);
          // The first entry's total stands for the whole table: the second LED gets whatever the
          // first leaves of it. This relies on the entries of one table sharing the same total
          // current.
          const double total = static_cast<double>(first.led1_current) + first.led2_current;
          c.led1_current = Current(led1, 65535);
          c.led2_current = Current(total - led1, 65535);
          const float d1 = static_cast<float>(q.led1_current) - static_cast<float>(p.led1_current);
          // The weight is derived again from the truncated current so that reference point and
          // flux describe the current really driven. Between 100 and 203 at w = 0.5 the current is
          // 151, not 151.5, and the weight becomes 51 / 103. Equal currents keep the geometric
          // weight.
          const float w2 = d1 != 0.0f ? (static_cast<float>(c.led1_current) - p.led1_current) / d1 : w;
          c.ref_x = Lerp(p.ref_x, q.ref_x, w2);
          c.ref_y = Lerp(p.ref_y, q.ref_y, w2);
          c.flux = Lerp(p.flux, q.flux, w2);
        }
      }
    }
  }
  // Expresses the result as shares of the two end entries. If LED1 runs from 1000 in the first
  // entry to 0 in the last, a chosen 250 gives weights 0.25 and 0.75. Equal end currents give 1
  // and 0.
  const float d = static_cast<float>(first.led1_current) - static_cast<float>(last.led1_current);
  c.mix_weight1 = d != 0.0f ? (static_cast<float>(c.led1_current) - last.led1_current) / d : 1.0f;
  c.mix_weight2 = 1.0f - c.mix_weight1;
  *out = c;
}

// Fills est_records with the pre-flash, main-flash and top-level settings under the max_current
// budget. aec_process_led_store_estimation later divides the main flux by the pre-flash flux, so
// this has to run before the pre-flash measurement is evaluated. Invalid table sizes leave the
// previous records in place.
void aec_process_led_estimate_driving_currents(_aec_internal_control* aec) {
  aec_algo_flash_t& flash = aec->flash;
  const aec_flash_tuning_adapter& t = flash.tuning;
  int power = 0;
  int mix = 0;
  if (!TableSizes(aec, &power, &mix)) return;
  const auto& tables = t.led_match_table;
  const int top = power - 1;
  const uint32_t m = flash.max_current;
  const float gr = aec->awb_gains2[0];
  const float gg = aec->awb_gains2[1];
  const float gb = aec->awb_gains2[2];
  // The ambient white point as green-to-red and green-to-blue gain ratios, compared below with
  // ref_x and ref_y. A gain that is not positive gives 1 rather than a division by zero.
  const float x = gr > 0.0f ? gg / gr : 1.0f;
  const float y = gb > 0.0f ? gg / gb : 1.0f;
  aec_led_combination_type pre{};
  aec_led_combination_type main{};
  aec_led_combination_type full{};

  // Without mixing, just the first entry of each power level is used and the white point plays no
  // part.
  if (t.dual_led_enable == 0) {
    const LED_mix_adapter& low = tables[0][0];
    const LED_mix_adapter& high = tables[top][0];
    full = FromMix(high);
    pre = FromMix(low);
    if (m <= low.led1_current || m <= low.led2_current) {
      // Below the first level: the fitted LEDs at the budget, the flux scaled from the first level.
      main = FromMix(low);
      main.led1_current = low.led1_current != 0 ? Current(m, m) : 0;
      main.led2_current = low.led2_current != 0 ? Current(m, m) : 0;
      // Flux is taken as proportional to current: a first level of 200 with flux 50 and a budget
      // of 100 gives 25. The pre-flash then uses the same setting, as it cannot exceed the budget
      // either.
      main.flux = low.led1_current != 0 ? static_cast<float>(m) / low.led1_current * low.flux : low.flux;
      pre = main;
    } else if (m >= high.led1_current && m >= high.led2_current) {
      main = FromMix(high);
    } else {
      // With a single power level one of the two branches above has already matched, so here at
      // least two levels exist and p + 1 stays within the table.
      int p = std::max(top - 1, 0);
      while (p > 0 && !(tables[p][0].led1_current <= m || tables[p][0].led2_current <= m)) --p;
      const LED_mix_adapter& a = tables[p][0];
      const LED_mix_adapter& b = tables[p + 1][0];
      const float span = static_cast<float>(b.led1_current) - static_cast<float>(a.led1_current);
      // Levels whose current does not rise would make the division below meaningless.
      if (span <= 0.0f) {
        AEC_PROCESS_LOG(kAecLogError, "LED table degenerate at power level %d, first entry used", p);
        main = FromMix(low);
      } else {
        const float r = std::min(std::max((static_cast<float>(m) - a.led1_current) / span, 0.0f), 1.0f);
        main = FromMix(a);
        // The budget itself is the current, while an LED that is zero at both levels stays off.
        main.led1_current = a.led1_current != 0 || b.led1_current != 0 ? Current(m, m) : 0;
        main.led2_current = a.led2_current != 0 || b.led2_current != 0 ? Current(m, m) : 0;
        main.ref_x = Lerp(a.ref_x, b.ref_x, r);
        main.ref_y = Lerp(a.ref_y, b.ref_y, r);
        main.flux = Lerp(a.flux, b.flux, r);
      }
    }
  } else {
    MixTable main_table;
    MixTable pre_table;
    // Copies the full fixed-size row, not just the entries in use. The pre-flash keeps the first
    // power level unless the budget falls below it.
    std::memcpy(pre_table, tables[0], sizeof(pre_table));
    const int forced = aec->ez.force_dual_led_idx;
    if (forced >= 0) {
      // The forced case uses the second power level for the main flash, or the first if the table
      // has no second. The entry itself is picked later inside
      // aec_process_estimate_dual_led_settings.
      int level = 1;
      AEC_PROCESS_LOG(kAecLogTrace, "Applying forced dual led power-index %d, entry-index: %d", level, forced);
      if (forced > mix - 1) {
        // The settings below clamp the entry they take to the table the same way.
        AEC_PROCESS_LOG(kAecLogError, "Forced Dual led entry-index %d is greater than table size of %d", forced, mix);
      }
      if (level > power - 1) {
        AEC_PROCESS_LOG(kAecLogError, "Forced Dual led power-index %d is greater than table size of %d", level, power);
        level = power - 1;
      }
      std::memcpy(main_table, tables[level], sizeof(main_table));
    } else {
      // The first entry's total stands for its power level, which again assumes that mixes within
      // a level share one total.
      auto sum = [&](int p) { return static_cast<double>(tables[p][0].led1_current) + tables[p][0].led2_current; };
      const double s0 = sum(0);
      const double s_top = sum(top);
      if (m >= s_top) {
        std::memcpy(main_table, tables[top], sizeof(main_table));
      } else if (m <= s0) {
        // Scales every mix by the same factor to keep its colour balance. With a level total of
        // 200 and a budget of 150, an entry of 120 and 80 becomes 90 and 60.
        const double q = s0 > 0.0 ? m / s0 : 0.0;
        for (int j = 0; j < kMaxMix; ++j) {
          main_table[j] = tables[0][j];
          const double led1 = std::trunc(tables[0][j].led1_current * q);
          main_table[j].led1_current = Current(led1, m);
          main_table[j].led2_current = Current(static_cast<double>(m) - led1, m);
        }
        // Pre-flash and main flash then use identical tables, so their fluxes match and the ratio
        // derived from them is 1.
        std::memcpy(pre_table, main_table, sizeof(pre_table));
      } else {
        // Walks down from the level below the top until the budget covers a level's total. The
        // cases handled above guarantee that p + 1 exists.
        int p = std::max(top - 1, 0);
        while (p > 0 && !(m >= sum(p))) --p;
        const double span = sum(p + 1) - sum(p);
        if (span <= 0.0) {
          AEC_PROCESS_LOG(kAecLogError, "LED table degenerate at power level %d, first entry used", p);
          std::memcpy(main_table, tables[0], sizeof(main_table));
        } else {
          const double r = std::min(std::max((m - sum(p)) / span, 0.0), 1.0);
          for (int j = 0; j < kMaxMix; ++j) {
            const LED_mix_adapter& a = tables[p][j];
            const LED_mix_adapter& b = tables[p + 1][j];
            main_table[j] = a;
            // Between totals of 400 and 800 a budget of 500 gives r = 0.25. Entries of 300/100 and
            // 600/200 then mix to 375 for LED1, and LED2 takes the remaining 125, so each
            // interpolated mix adds up to the budget.
            const double led1 = std::trunc((1.0 - r) * a.led1_current + r * b.led1_current);
            main_table[j].led1_current = Current(led1, m);
            main_table[j].led2_current = Current(static_cast<double>(m) - led1, m);
            main_table[j].ref_x = Lerp(a.ref_x, b.ref_x, static_cast<float>(r));
            main_table[j].ref_y = Lerp(a.ref_y, b.ref_y, static_cast<float>(r));
            main_table[j].flux = Lerp(a.flux, b.flux, static_cast<float>(r));
          }
        }
      }
    }
    // The three calls share one ambient point and differ in the power level behind the table: main
    // at the budget, pre at the lowest level, full at the highest.
    aec_process_estimate_dual_led_settings(aec, main_table, mix, t.locus_slope, x, y, &main);
    aec_process_estimate_dual_led_settings(aec, pre_table, mix, t.locus_slope, x, y, &pre);
    aec_process_estimate_dual_led_settings(aec, tables[top], mix, t.locus_slope, x, y, &full);
  }
  // Only the currents change here. Two LEDs that the single-LED path each set to a budget of 500
  // come out at 250 each.
  ClampToBudget(&pre, m);
  ClampToBudget(&main, m);
  ClampToBudget(&full, m);
  flash.est_records[0] = pre;
  flash.est_records[1] = main;
  flash.est_records[2] = full;
  AEC_PROCESS_LOG(kAecLogTrace,
                  "Pre-flash: Currents(%d, %d), Ref_pt(%f, %f), flux(%f); Main-flash: Currents(%d, %d), Ref_pt(%f, "
                  "%f), flux(%f)",
                  pre.led1_current, pre.led2_current, pre.ref_x, pre.ref_y, pre.flux, main.led1_current,
                  main.led2_current, main.ref_x, main.ref_y, main.flux);
}

// Computes for each region how much the main flash is expected to brighten it and turns that into
// the luma weights in bias_table. It may run twice per estimation with different strengths, so it
// works on off_stats and on_norm and leaves the measured grids unchanged.
void aec_process_estimate_led_bias_table(_aec_internal_control* aec, float strength, float flux_ratio) {
  aec_algo_flash_t& flash = aec->flash;
  const aec_flash_tuning_adapter& t = flash.tuning;
  std::copy(flash.off_luma_grid, flash.off_luma_grid + kAecFlashGrid, flash.off_stats);
  int sat_count = 0;
  for (int i = 0; i < kAecFlashGrid; ++i) {
    const bool saturated =
        flash.off_sat_grid[i] > t.sat_thresh || flash.off_luma_grid[i] > static_cast<float>(t.sat_luma_thresh);
    flash.exclusion_mask[i] = saturated ? 1 : 0;
    // Counted before the mask is dilated, so the saturation share tested further down covers the
    // measured regions and not their neighbours.
    if (saturated) ++sat_count;
  }
  aec_process_util_dilate_binary_mask(flash.exclusion_mask, kSide, kSide);

  // One index step is taken as 3 percent of exposure. This factor brings the pre-flash luma to the
  // LED-off exposure: for indices 200 off and 190 on it is 1.03^10, about 1.34.
  const double to_off = std::pow(1.03, static_cast<double>(flash.off_exp_index) - flash.on_exp_index);
  const float floor_luma = static_cast<float>(t.min_region_luma);
  float max_on = 0.0f;
  float max_off = 0.0f;
  float k_max = 1.0f;
  float k_min = 1.0f;
  bool first = true;
  for (int i = 0; i < kAecFlashGrid; ++i) {
    float k = 1.0f;
    if (flash.exclusion_mask[i] == 0) {
      flash.on_norm[i] = static_cast<float>(flash.on_luma_grid[i] * to_off);
      if (flash.on_norm[i] > max_on) {
        max_on = flash.on_norm[i];
        // The LED-off value of the same region, not the brightest LED-off value: the pair must
        // belong together for their difference to be the flash contribution.
        max_off = flash.off_stats[i];
      }
      if (flash.off_stats[i] < floor_luma) {
        const float d = floor_luma - flash.off_stats[i];
        // Both values are raised by the same amount, which keeps the flash contribution but tames
        // ratios of very dark regions. With a floor of 5, values 1 and 9 become 5 and 13, a ratio
        // of 2.6 instead of 9.
        flash.off_stats[i] += d;
        flash.on_norm[i] += d;
      }
      // A region without light off (no floor in the tuning) has no ratio: k stays 1.
      if (flash.off_stats[i] > 0.0f && flash.off_stats[i] <= flash.on_norm[i]) {
        // The relative gain of the pre-flash, scaled to the main flash and weighted by the
        // strength. Off 20, on 50, flux ratio 4 and strength 0.5 give 1.5 * 4 * 0.5 + 1 = 4.
        k = (flash.on_norm[i] / flash.off_stats[i] - 1.0f) * flux_ratio * strength + 1.0f;
      }
    } else {
      // An excluded region counts as unchanged by the flash and keeps k at 1.
      flash.on_norm[i] = flash.off_stats[i];
    }
    flash.k[i] = k;
    k_max = first ? k : std::max(k_max, k);
    // Seeded from the first region rather than from 1, so that a grid whose gains all lie above 1
    // reports its true minimum.
    k_min = first ? k : std::min(k_min, k);
    first = false;
  }
  if (t.speckle_enable == 1) aec_process_led_speckle_screening(aec, &flash);
  if (max_on < max_off) {
    AEC_PROCESS_LOG(kAecLogTrace, "max_flash on (%d) is smaller than off (%d)", float_to_integer<int>(max_on),
                    float_to_integer<int>(max_off));
    // The flash must not appear to darken the scene; equal values make its contribution zero in
    // the prediction below.
    max_on = max_off;
  }
  if (max_on < floor_luma) {
    const float d = floor_luma - max_on;
    max_on += d;
    max_off += d;
  }
  // Predicted main-flash luma of the brightest usable region: on 80, off 30 and a flux ratio of 4
  // give 230. With too many saturated regions the large constant is stored instead, which shrinks
  // the highlight-based target increase in aec_process_led_adjust_exp_settings.
  flash.flash_high_max = static_cast<float>(sat_count) < t.max_sat_ratio * static_cast<float>(kAecFlashGrid)
                             ? (max_on - max_off) * flux_ratio + max_off
                             : 65535.0f;
  std::copy(flash.k, flash.k + kAecFlashGrid, flash.k_sorted);
  std::sort(flash.k_sorted, flash.k_sorted + kAecFlashGrid, std::greater<float>());
  float cap = 0.0f;
  if (t.speckle_enable == 0) {
    // Position in the descending list: a percentile of 0.125 picks element 32, with 32 gains
    // sorted ahead of it. The clamp keeps a percentile of 1.0 on the last element.
    const int at = std::min(std::max(float_to_integer<int>(t.k_cap_percentile * 256.0f), 0), kAecFlashGrid - 1);
    cap = std::max(flash.k_sorted[at], k_min * t.k_cap_floor);
    if (cap > 0.0f) {
      // Limits outliers and rescales so that the cap maps to 2. With a cap of 4, gains of 8, 2 and
      // 1 become 2, 1 and 0.5.
      for (float& k : flash.k) k = std::min(k, cap) / (cap / 2.0f);
    }
  }
  if (t.k_adj_enable == 1) {
    aec_process_compute_k_stats_adj(flash.k_sorted, flash.k, t.k_top_percentile, t.sat_prevent_strength);
  }
  const float* weights = MeteringWeights(aec);
  // This is the result that the caller's weighted lumas read, so those have to be computed after
  // this function.
  for (int i = 0; i < kAecFlashGrid; ++i) flash.bias_table[i] = weights != nullptr ? flash.k[i] * weights[i] : flash.k[i];

  AEC_PROCESS_LOG(kAecLogTrace,
                  "est_strength(%f), sat_count(%d), max_flash_on(%f), max_flash_off(%f), flash_high_max(%f), "
                  "k_cap(%f), idx_off %d idx on %d",
                  strength, sat_count, max_on, max_off, flash.flash_high_max, cap,
                  static_cast<int>(flash.off_exp_index), static_cast<int>(flash.on_exp_index));
  (void)k_max;
  aec_process_log_bright_map(flash.exclusion_mask);
  aec_process_log_grid("off_stats[%d] = %f, %f, %f, %f, %f, %f, %f, %f, %f, %f, %f, %f, %f, %f, %f, %f",
          [&](int i) { return static_cast<double>(flash.off_stats[i]); });
  aec_process_log_grid("on_stats[%d] = %f, %f, %f, %f, %f, %f, %f, %f, %f, %f, %f, %f, %f, %f, %f, %f",
          [&](int i) { return static_cast<double>(flash.on_norm[i]); });
  aec_process_log_grid("k_stats[%d] = %f, %f, %f, %f, %f, %f, %f, %f, %f, %f, %f, %f, %f, %f, %f, %f",
          [&](int i) { return static_cast<double>(flash.k[i]); });
  aec_process_log_grid("led_bias_table[%d]=%f,%f,%f,%f,%f,%f,%f,%f,%f,%f,%f,%f,%f,%f,%f,%f",
          [&](int i) { return static_cast<double>(flash.bias_table[i]); });
}

int32_t aec_process_led_limit_flash_index(const _aec_internal_control* aec, int32_t index) {
  // The generic tuning's flash index limit: `generic_tail.g` its switch, `generic_tail.h` the divisor q
  // of the usable table length. A limit below the first entry keeps the first entry.
  const float q = aec->generic_tail.h;
  if (aec->generic_tail.g == 0 || q == 0.0f || !std::isfinite(q)) return index;
  // Adding 0.5 before truncating rounds the quotient, and subtracting 1 turns a count into an
  // index: 400 entries with a divisor of 2 limit the index to 199.
  const double limit = std::trunc(static_cast<double>(aec->exp_tbl_val) / q + 0.5) - 1.0;
  if (!(limit < static_cast<double>(index))) return index;
  return limit > 0.0 ? static_cast<int32_t>(limit) : 0;
}

// Converts the two measurements into a main-flash table index and returns it. It works in exposure
// products: si_off is the ambient exposure, and si_low and si_hi are the exposures that give the
// same luma under pre-flash and main flash. It also updates drc_gain in place, the stored
// sensitivities if save_awb is set, and the long-shot record.
int aec_process_led_adjust_exp_settings(_aec_internal_control* aec, float luma_off, float luma_on, int index_off,
                                        int index_on, float flux_ratio, int save_awb, float* drc_gain, int face) {
  aec_algo_flash_t& flash = aec->flash;
  const aec_flash_tuning_adapter& t = flash.tuning;
  AEC_PROCESS_LOG(kAecLogTrace, "index_off(%d), index_on(%d), luma_off(%f), luma_on(%f), save_awb(%d)", index_off,
                  index_on, luma_off, luma_on, save_awb);
  bool led_only = false;
  // Missing light is replaced by 0.1 so that the divisions and logarithms stay defined. led_only
  // then selects fixed sensitivities below instead of values derived from the substitutes.
  if (!(luma_off > 0.0f) || !(luma_on > 0.0f)) {
    luma_off = luma_off > 0.0f ? luma_off : 0.1f;
    luma_on = luma_on > 0.0f ? luma_on : 0.1f;
    led_only = true;
  }
  const float si_off = EntryProduct(aec, index_off);
  const float si_low = luma_off / luma_on * EntryProduct(aec, index_on);
  // Pre-flash luma as it would read at the LED-off exposure, which makes it comparable with
  // luma_off.
  const float l1 = luma_on * std::pow(1.03f, static_cast<float>(static_cast<int64_t>(index_off) - index_on));
  float lm = l1;
  float si_hi = si_off;
  if (l1 > luma_off) {
    // The flash part alone scales with the flux ratio, since ambient light stays the same. Off 20,
    // l1 30 and a ratio of 8 predict 100, so a fifth of the ambient exposure would restore the
    // luma of 20.
    lm = luma_off + flux_ratio * (l1 - luma_off);
    si_hi = lm > 0.0f ? si_off * luma_off / lm : si_off;
  }

  float target = 0.0f;
  if (face != 0) {
    target = static_cast<float>(aec->led_fd_tuning.tuning.face_flash_target);
  } else if (t.flash_target.enable != 0) {
    const aec_lux_trigger_adapter& tr = t.flash_target.trigger;
    const float lux = flash.led_lux_idx;
    const float a = static_cast<float>(t.flash_target.targets[0]);
    const float b = static_cast<float>(t.flash_target.targets[1]);
    // An empty or reversed trigger range acts as a step at its start, which avoids a division by
    // zero in the ramp. For a range of 200 to 400 and targets 50 and 40, a lux index of 300 gives
    // 45.
    if (lux <= static_cast<float>(tr.start) || tr.end <= tr.start) {
      target = lux <= static_cast<float>(tr.start) ? a : b;
    } else if (lux >= static_cast<float>(tr.end)) {
      target = b;
    } else {
      target = Lerp(a, b, (lux - static_cast<float>(tr.start)) /
                                   (static_cast<float>(tr.end) - static_cast<float>(tr.start)));
    }
  } else {
    target = aec_process_get_lux_luma_target(aec, flash.led_lux_idx);
  }
  AEC_PROCESS_LOG(kAecLogTrace,
                  "flash_lux_idx (%f), flash_target_enable (%d), lux adjusted flash_target (%f) is_led_fd_case (%d)",
                  flash.led_lux_idx, static_cast<int>(t.flash_target.enable), target, face);
  if (t.bias_exp_enable != 0 && t.hybrid_enable != 0 && flash.flash_high_max > 0.0f) {
    // The average luma that puts the brightest region at hybrid_luma_ref, minus the target. With a
    // reference of 200, a predicted highlight of 250 and lm of 60 it is 48, so a target of 40
    // rises by 8. The clamp lets this raise the target but not lower it.
    float adj = static_cast<float>(t.hybrid_luma_ref) / flash.flash_high_max * lm - target;
    adj = std::min(std::max(adj, 0.0f), static_cast<float>(std::max(t.hybrid_max_adjust, 0)));
    target += adj;
  }
  target = target * aec->ev_ratio * (aec->brightness_modifier + 1.0f);

  // The luma the preview was aiming for, expressed on the scale of luma_off. It serves as the
  // target where the flash adds little.
  const float lt = flash.off_target_ratio * luma_off;
  // How many times brighter the main flash makes the scene; 1 means no contribution.
  const float r = si_hi > 0.0f ? si_off / si_hi : 1.0f;
  float final_target = target;
  float w = 1.0f;
  if (r <= t.blend_ratio_low) {
    final_target = lt;
    w = 0.0f;
  } else if (r < t.blend_ratio_high) {
    // Reaching this line implies that the high bound exceeds the low one, so the divisor is
    // positive. With bounds 1.2 and 2.0, r = 1.6 weights both targets equally.
    w = (r - t.blend_ratio_low) / (t.blend_ratio_high - t.blend_ratio_low);
    final_target = (1.0f - w) * lt + w * target;
  }
  flash.final_target = final_target;

  int64_t adj = 0;
  // Exposure change relative to the LED-off frame, equal to final_target / lm when the flash
  // contributes. In the example above, a final target of 50 gives 0.2 * 50 / 20 = 0.5, half the
  // exposure.
  const double ratio = si_off > 0.0f ? static_cast<double>(si_hi) / si_off * final_target / luma_off : 0.0;
  if (ratio > 0.0 && std::isfinite(ratio)) {
    // At most the whole table either way, so the index sum cannot overflow.
    const double steps = std::log10(ratio) * aec->conv_index_gain;
    adj = float_to_integer<int64_t>(std::max(-1.0e6, std::min(steps, 1.0e6)));
  } else {
    AEC_PROCESS_LOG(kAecLogError, "LED estimate: sensitivity %f or target %f not usable, index kept", si_off,
                    final_target);
  }
  // Fades the DRC gain to 1 as the flash takes over, with the same weight as the target: a gain of
  // 2 at w = 0.5 becomes 1.5. At or below the low bound it stays as passed in.
  if (drc_gain != nullptr && *drc_gain >= 1.0f) {
    if (r >= t.blend_ratio_high) {
      *drc_gain = 1.0f;
    } else if (r > t.blend_ratio_low) {
      *drc_gain = (1.0f - w) * *drc_gain + w;
    }
  }
  // Clamped to the table first, then lowered to the tuned flash limit if that is smaller.
  const int32_t index = aec_process_led_limit_flash_index(aec, ClampIndex(aec, static_cast<int64_t>(index_off) + adj));
  // A second pass for exposure alone passes 0, so the values from the white balance pass survive
  // it.
  if (save_awb != 0) {
    flash.sens_off = led_only ? 1000.0f : si_off;
    flash.sens_low = led_only ? 100.0f : si_low;
    flash.sens_high = led_only ? 1.0f : si_hi;
  }
  AEC_PROCESS_LOG(kAecLogTrace, "AEDBG:si_off(%f), si_low(%f), si_hi(%f), flux_ratio(%f), final_target(%f)", si_off,
                  si_low, si_hi, flux_ratio, final_target);
  AEC_PROCESS_LOG(kAecLogTrace, "AEDBG:adj(%d) ==> final exp_index(%d), led_only(%d), gain(%f)",
                  static_cast<int>(adj), static_cast<int>(index), led_only ? 1 : 0, flux_ratio);
  flash.sensitivity = EntrySensitivity(aec, index);

  // The long shot at the pre-flash exposure brought to the luma target.
  int64_t j = index_on;
  // luma_on is positive by now because of the substitution at the top. A target that is not
  // positive leaves the long shot at the pre-flash index.
  const double to_target = static_cast<double>(aec->luma_ctrl.comp_target) / luma_on;
  if (to_target > 0.0 && std::isfinite(to_target)) {
    j = float_to_integer<int64_t>(index_on + std::log10(to_target) * aec->conv_index_gain);
  }
  const int32_t long_index = ClampIndex(aec, j);
  aec_longshot_info_t& ls = aec->longshot_info;
  ls.exp_index = long_index;
  ls.gain = EntryGain(aec, long_index);
  ls.line_count = EntryLines(aec, long_index);
  ls.lux_idx = aec->lux_idx;
  ls.lock_value = aec->lock.longshot;
  ls.sensitivity = EntrySensitivity(aec, long_index);
  ls.sens_off = flash.sens_off;
  ls.sens_low = flash.sens_low;
  ls.sens_high = flash.sens_low;
  aec->longshot.state = 1;
  AEC_PROCESS_LOG(kAecLogTrace, "AEDBG: LongEn=%d, EI=%d, EI ON=%d, G=%f, LC=%d, Lux=%f, lock=%d",
                  static_cast<int>(aec->longshot.enable), static_cast<int>(long_index), index_on, ls.gain,
                  static_cast<int>(ls.line_count), ls.lux_idx, static_cast<int>(aec->lock.longshot));
  return index;
}

// Handles the two measuring stages and ignores other states. Q3A_LED_OFF records the ambient scene
// and the LED currents; Q3A_LED_LOW combines that record with the current statistics into the
// final flash exposure, snapshot and locks.
void aec_process_led_store_estimation(_aec_internal_control* aec, q3a_led_flash_state_t state) {
  aec_algo_flash_t& flash = aec->flash;
  const aec_flash_tuning_adapter& t = flash.tuning;
  if (state == Q3A_LED_OFF) {
    aec_process_led_estimate_driving_currents(aec);
    // The driving currents are refreshed even for a repeated shot, but the ambient record of the
    // earlier shot is kept.
    if (flash.ready_cnt >= 1) {
      AEC_PROCESS_LOG(kAecLogTrace, "back-to-back LED shot, skipping off-stats storing step, ready_cnt(%d)",
                      static_cast<int>(flash.ready_cnt));
      return;
    }
    std::copy(aec->hybrid_stats, aec->hybrid_stats + kAecFlashGrid, flash.off_luma_grid);
    std::copy(aec->sy_saturation, aec->sy_saturation + kAecFlashGrid, flash.off_sat_grid);
    flash.luma_off = aec_process_calculate_simple_weighted_luma(flash.off_luma_grid, MeteringWeights(aec),
                                                                kAecFlashGrid);
    if (aec->touch_mode_active != 0) {
      flash.luma_off = aec_process_calc_roi_luma_with_touch(aec, flash.luma_off, aec->touch_ev.tuning.falloff,
                                                            aec->touch_ev.tuning.weight);
    }
    float sum = 0.0f;
    for (int i = 0; i < kAecFlashGrid; ++i) sum += flash.off_luma_grid[i];
    // Looked up by the frame id of the statistics, so that the index belongs to the frame that was
    // measured and not to the latest setting.
    flash.off_exp_index = aec_process_get_matching_index_from_history(aec, aec->stats.frame_id);
    flash.off_lux_idx = aec->lux_idx;
    flash.off_luma = sum / static_cast<float>(kAecFlashGrid);
    flash.off_target = aec->luma_ctrl.comp_target;
    flash.off_gain = aec->gain;
    flash.off_line_count = aec->line_count;
    flash.off_drc = aec->hist_ctrl.adrc_gain_params;
    flash.off_adrc_index = aec->hist_ctrl.adrc_index;
    flash.off_sensitivity = EntrySensitivity(aec, flash.off_exp_index);
    aec_process_led_fd_store_status(aec, Q3A_LED_OFF);
    // Kept for the blend towards the ambient target in aec_process_led_adjust_exp_settings.
    // Without a positive luma the ratio is neutral.
    flash.off_target_ratio = aec->cur_luma > 0.0f ? flash.off_target / aec->cur_luma : 1.0f;
    AEC_PROCESS_LOG(kAecLogTrace, "luma_off(%f), index_off(%d), target_off(%f), gain_off(%f), lc_off(%d)",
                    flash.luma_off, static_cast<int>(flash.off_exp_index), flash.off_target, flash.off_gain,
                    static_cast<int>(flash.off_line_count));
    return;
  }
  if (state != Q3A_LED_LOW) return;

  std::copy(aec->hybrid_stats, aec->hybrid_stats + kAecFlashGrid, flash.on_luma_grid);
  flash.luma_on = aec->cur_luma;
  flash.on_exp_index = aec_process_get_matching_index_from_history(aec, aec->stats.frame_id);
  flash.on_lux_idx = aec->lux_idx;
  float sum = 0.0f;
  for (int i = 0; i < kAecFlashGrid; ++i) sum += flash.on_luma_grid[i];
  flash.on_luma = sum / static_cast<float>(kAecFlashGrid);

  float f = 1.0f;
  // The flux ratio has three sources: the estimated currents, the white balance result, or the
  // tuned constants. Fluxes of 20 and 160 from the first give 8. Values that are not positive
  // leave the ratio at 1, meaning a main flash as strong as the pre-flash.
  if (t.use_tuned_flux == 0) {
    const float pre = flash.est_records[0].flux;
    const float main = flash.est_records[1].flux;
    if (pre > 0.0f && main > 0.0f) {
      f = main / pre;
    } else {
      AEC_PROCESS_LOG(kAecLogError, "invalid estimated fluxes (%f, %f), use gain 1.0", pre, main);
    }
  } else if (aec->tuning_aux_word != 0) {
    if (aec->awb_info.dual_led_flux_gain > 0.0f) {
      f = aec->awb_info.dual_led_flux_gain;
    } else {
      AEC_PROCESS_LOG(kAecLogError, "invalid dual led flux gain (%f), use gain 1.0", aec->awb_info.dual_led_flux_gain);
    }
  } else if (t.preview_flux > 0.0f) {
    f = t.high_flux / t.preview_flux;
  }
  // Must be set before the exposure passes, which read led_lux_idx to find their target.
  flash.led_lux_idx = aec_process_estimate_led_lux_index(aec, f);

  // Reads bias_table at call time, so each use picks up the table from the latest
  // aec_process_estimate_led_bias_table call. The grids are the raw measurements; the pass itself
  // corrects for their different exposures.
  auto weighted = [&](const float* grid) {
    return aec_process_calculate_simple_weighted_luma(grid, flash.bias_table, kAecFlashGrid);
  };
  float d = aec->drc_gain;
  int i1 = 0;
  // The first pass stores the sensitivities for white balance and gives a provisional exposure
  // index.
  if (t.bias_awb_enable != 0) {
    aec_process_estimate_led_bias_table(aec, t.bias_awb_strength, f);
    i1 = aec_process_led_adjust_exp_settings(aec, weighted(flash.off_luma_grid), weighted(flash.on_luma_grid),
                                             flash.off_exp_index, flash.on_exp_index, f, 1, &d, 0);
  } else {
    i1 = aec_process_led_adjust_exp_settings(aec, flash.luma_off, flash.luma_on, flash.off_exp_index,
                                             flash.on_exp_index, f, 1, &d, 0);
  }
  int i = i1;
  if (t.bias_exp_enable != 0) {
    // Equal strengths would rebuild the same table and index, so the first result is reused.
    if (!(t.bias_awb_enable != 0 && std::fabs(t.bias_awb_strength - t.bias_exp_strength) < 1e-7f)) {
      // The pass changes the DRC gain in place, so each new pass has to start from the original
      // value.
      d = aec->drc_gain;
      aec_process_estimate_led_bias_table(aec, t.bias_exp_strength, f);
      i = aec_process_led_adjust_exp_settings(aec, weighted(flash.off_luma_grid), weighted(flash.on_luma_grid),
                                              flash.off_exp_index, flash.on_exp_index, f, 0, &d, 0);
    }
  } else if (t.bias_awb_enable != 0) {
    d = aec->drc_gain;
    // The bias was meant for white balance alone, so the exposure index is computed again from the
    // unbiased lumas.
    i = aec_process_led_adjust_exp_settings(aec, flash.luma_off, flash.luma_on, flash.off_exp_index,
                                            flash.on_exp_index, f, 0, &d, 0);
  }
  flash.flash_exp_index = i;
  // The DRC gain as a number of 3 percent steps: a gain of 2 is about 23.4. A disabled ADRC or a
  // gain that is not positive gives 0, since the logarithm would be undefined.
  flash.flash_adrc_index =
      aec_process_is_adrc_enabled(aec) != 0 && d > 0.0f ? std::log10(d) / std::log10(1.03f) : 0.0f;
  aec_process_update_adrc_gains(aec, flash.flash_adrc_index, flash.led_lux_idx, &flash.on_drc);
  // Uses the index of the last pass, so it has to follow both of them.
  aec_process_snapshot(aec, EntryGain(aec, i), EntryLines(aec, i), AEC_PROC_FLASH_MAIN);

  flash.led_state = 0;
  flash.est_valid = 1;
  aec->lock.longshot = 1;
  // A one-time request: the flag is cleared as it turns into a user lock, so a later estimation
  // does not lock again by itself.
  if (aec->keep_hal_lock != 0) {
    aec->keep_hal_lock = 0;
    aec->lock.user = 1;
    AEC_PROCESS_LOG(kAecLogTrace, "HAL_LOCK = %d\n", static_cast<int>(aec->lock.user));
  }
  aec->luma_settled = 1;
  update_aec_flash_information(aec);
  flash.flux_ratio = f;
  aec_process_led_fd_store_status(aec, Q3A_LED_LOW);
}

// Puts the preview back to the exposure recorded in the Q3A_LED_OFF stage, which must have run
// before. Luma, lux index and sensitivity return together with gain and line count, so the state
// describes one and the same frame.
void aec_process_led_restore_exp(_aec_internal_control* aec) {
  aec_algo_flash_t& flash = aec->flash;
  AEC_PROCESS_LOG(kAecLogTrace, "exp index %d => %d", static_cast<int>(aec->exp_index),
                  static_cast<int>(flash.off_exp_index));
  aec->exp_index = flash.off_exp_index;
  aec->exp_index_saved = flash.off_exp_index;
  aec->gain = flash.off_gain;
  aec->line_count = flash.off_line_count;
  aec->cur_luma = flash.luma_off;
  aec->lux_idx = flash.off_lux_idx;
  aec->current_sensitivity = flash.off_sensitivity;
  // Touch metering ends with the flash, and the skip and settle counters restart from zero.
  aec->touch_mode_active = 0;
  aec->led_skip_cnt = 0;
  flash.led_state = 0;
  aec->luma_settled_cnt = 0;
}

// Writes one luma per region into out, which must have room for the region count, at most
// kAecMaxBgRegions. Unreadable statistics leave out unchanged.
void aec_process_led_backup_bg_stats(const q3a_core_bg_stats_type* bg, float* out, float scale,
                                     const aec_luma_weight_t* weights) {
  if (bg == nullptr || out == nullptr || weights == nullptr || !aec_process_bg_stats_readable(bg) ||
      bg->pixels_per_region / 4 == 0) {
    AEC_PROCESS_LOG(kAecLogError, "LED backup: statistics not readable");
    return;
  }
  // Multiplied in 64 bits so that large region counts cannot wrap below the cap.
  const uint64_t regions = std::min<uint64_t>(static_cast<uint64_t>(bg->num_regions_h) * bg->num_regions_v,
                                              kAecMaxBgRegions);
  for (uint64_t i = 0; i < regions; ++i) {
    out[i] = aec_calc_bg_stats_region_luma(bg, bg->pixels_per_region / 4, static_cast<int>(i), scale, weights, nullptr);
  }
}

// The format must hold one integer for the row followed by 16 floating-point fields. value
// receives the row-major index, 0 to 255.
void aec_process_log_grid(const char* format, const std::function<double(int)>& value) {
  for (int row = 0; row < kSide; ++row) {
    double v[kSide];
    for (int c = 0; c < kSide; ++c) v[c] = value(row * kSide + c);
    AEC_PROCESS_LOG(kAecLogTrace, format, row, v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9], v[10],
                    v[11], v[12], v[13], v[14], v[15]);
  }
}

// Expects 256 mask bytes in row-major order. The bias table calls it after dilation, so excluded
// neighbours show as set too.
void aec_process_log_bright_map(const uint8_t* mask) {
  for (int row = 0; row < kSide; ++row) {
    const uint8_t* m = mask + row * kSide;
    AEC_PROCESS_LOG(kAecLogTrace,
                    "bright_map[%d] = %d, %d, %d, %d, %d, %d, %d, %d, %d, %d, %d, %d, %d, %d, %d, %d", row, m[0],
                    m[1], m[2], m[3], m[4], m[5], m[6], m[7], m[8], m[9], m[10], m[11], m[12], m[13], m[14], m[15]);
  }
}
