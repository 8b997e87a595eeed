// The exposure-index model: sensitivity arithmetic, the working table and the frame-rate range,
// exposure compensation, manual ISO, the fast start-up table length and the hand-jitter trade.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "camera/common/float_to_integer.h"
#include "camera/stats/aec/core/aec_log.h"
#include "camera/stats/aec/core/algorithm/aec_get.h"
#include "camera/stats/aec/core/algorithm/aec_process.h"
#include "camera/stats/aec/core/algorithm/aec_set_tuning.h"

// Exposure is handled as an index into a working table whose neighbouring entries are taken to
// differ by about 3 % in sensitivity, so a sensitivity ratio becomes an index distance through a
// logarithm. aec_set_fps_range reloads that table from the tuning, cuts it to exp_tbl_size and
// then has aec_set_exposure_compensation derive exp_tbl_val, the number of entries in use, from
// that size. Manual ISO replaces exp_tbl_val with its own limit, and the index helpers clamp
// against whatever value it holds at the time. Changing the range therefore has to come before
// compensation, and code that shortens the table has to consider an exp_index already beyond the
// new end.
#define AEC_SET_LOG(mask, format, ...) AEC_CORE_LOG("aec_set", mask, format, ##__VA_ARGS__)

using camera_common::float_to_integer;

namespace {

// Takes 64 bits so callers can add a delta to an index without overflow. With no entries in use
// the result is 0, not -1.
int32_t ClampIndex(const _aec_internal_control* aec, int64_t index) {
  const int64_t last = aec->exp_tbl_val > 0 ? static_cast<int64_t>(aec->exp_tbl_val) - 1 : 0;
  return static_cast<int32_t>(std::min<int64_t>(std::max<int64_t>(index, 0), last));
}

// Gains are stored with 8 fractional bits: 256 is 1.0 and 384 is 1.5.
float EntryGain(const aec_exposure_entry_t& e) { return static_cast<float>(e.gain_q8) / 256.0f; }

bool Near(float a, float b) { return std::fabs(a - b) < 1e-7f; }

}  // namespace

// Multiplies gain, exposure time in seconds and binning. With 1000 clocks a line at 100 MHz a line
// lasts 10 us, so 1000 lines at gain 2 and binning 2 give 2 x 0.01 x 2 = 0.04.
float aec_calculate_sensitivity(const _aec_internal_control* aec, float gain, uint32_t line_count, uint32_t binning) {
  AEC_SET_LOG(kAecLogTrace, "gain %f line_count %d binning %d", gain, static_cast<int>(line_count),
              static_cast<int>(binning));
  if (aec->sensor.pixel_clock_per_line != 0 && aec->sensor.pixel_clock != 0) {
    if (binning < 1) {
      AEC_SET_LOG(kAecLogError, "binning is less than 1");
      binning = 1;
    }
    const float line_time =
        static_cast<float>(aec->sensor.pixel_clock_per_line) / static_cast<float>(aec->sensor.pixel_clock);
    return gain * (static_cast<float>(line_count) * line_time) * static_cast<float>(binning);
  }
  AEC_SET_LOG(kAecLogError, "Set sensor configuration has not been set");
  // Without sensor clocks no line time can be derived, so a fixed 33 ms exposure is assumed and
  // both line count and binning are ignored.
  return gain * 0.033f;
}

// Returns the index whose sensitivity is about target / current times that of exp_index; nothing
// is stored. An unusable input returns exp_index as given, without clamping.
int32_t aec_update_exp_idx(const _aec_internal_control* aec, float current_sensitivity, float target_sensitivity,
                           int32_t exp_index) {
  if (aec == nullptr) {
    AEC_SET_LOG(kAecLogError, "aec is null");
    return exp_index;
  }
  if (aec->exp_table == nullptr) {
    AEC_SET_LOG(kAecLogError, "exp_tbl_ptr is null");
    return exp_index;
  }
  // Keeps zero, negative and non-finite values away from the division and the logarithm. Near is
  // an absolute test, so a sensitivity below 1e-7 also counts as zero.
  if (current_sensitivity < 0.0f || target_sensitivity < 0.0f || Near(current_sensitivity, 0.0f) ||
      Near(target_sensitivity, 0.0f) || Near(current_sensitivity, target_sensitivity) ||
      !std::isfinite(current_sensitivity) || !std::isfinite(target_sensitivity)) {
    return exp_index;
  }
  // The sum is truncated toward zero, so the two directions differ: a ratio of 2 gives 23.45 +
  // 0.5, hence 23 steps up, while 0.5 gives -23.45 + 0.5, hence only 22 steps down.
  const float steps = std::log10(target_sensitivity / current_sensitivity) / kAecLog10Step + 0.5f;
  return ClampIndex(aec, static_cast<int64_t>(exp_index) + float_to_integer<int32_t>(steps));
}

// Measures from the table entry's own gain and line count, not from the gain and line count
// currently applied. The table must be present, because the entry is read before
// aec_update_exp_idx tests the pointer. The caller has to store the returned index.
int32_t aec_adjust_exp_based_on_sensitivity(const _aec_internal_control* aec, int32_t exp_index,
                                            float target_sensitivity, const char* tag) {
  const int32_t at = ClampIndex(aec, exp_index);
  const aec_exposure_entry_t& entry = aec->exp_table[at];
  const float current =
      aec_calculate_sensitivity(aec, EntryGain(entry), entry.line_count, aec->sensor.preview_binning);
  const int32_t result = ClampIndex(aec, aec_update_exp_idx(aec, current, target_sensitivity, at));
  AEC_SET_LOG(kAecLogTrace, "AEDBG:%s, Exp index: Old=%d, New=%d", tag, static_cast<int>(exp_index),
              static_cast<int>(result));
  return result;
}

// Returns the move actually made, which is smaller than delta at the table ends: from 295 with 300
// entries in use, +10 lands on 299 and returns 4. Gain and line count are left for the caller to
// update.
int32_t aec_adjust_exp_idx(_aec_internal_control* aec, int32_t delta) {
  const int32_t old = aec->exp_index;
  aec->exp_index = ClampIndex(aec, static_cast<int64_t>(old) + delta);
  AEC_SET_LOG(kAecLogTrace, "exp_index =%d valid_entries %d", static_cast<int>(aec->exp_index),
              static_cast<int>(aec->exp_tbl_val));
  return static_cast<int32_t>(static_cast<int64_t>(aec->exp_index) - old);
}

// A null source returns 0 and leaves the destination untouched. The destination needs room for
// count entries, up to the table maximum.
int32_t aec_set_init_exp_tbl(aec_exposure_entry_t* destination, const aec_exposure_entry_t* source, uint32_t count) {
  if (source == nullptr) return 0;
  std::memcpy(destination, source, sizeof(aec_exposure_entry_t) * std::min<size_t>(count, kAecExpTableEntries));
  return 1;
}

// Builds each entry from the one before it, which is why start must be at least 1. Truncation
// carries forward: 1000 becomes 1030, then 1060 (from 1060.9). Gain saturates at 65535 rather than
// wrapping, and the repeated line count keeps exposure time constant. It returns 1 even when
// nothing is written.
int32_t aec_set_extend_exp_tbl(aec_exposure_entry_t* table, int32_t start, int32_t count) {
  if (count < 0 || start < 1) return 1;
  const int32_t end = std::min<int32_t>(start + count, static_cast<int32_t>(kAecExpTableEntries));
  for (int32_t i = start; i < end; ++i) {
    const float gain = static_cast<float>(table[i - 1].gain_q8) * 1.03f;
    table[i].gain_q8 = gain > 65535.0f ? 65535 : static_cast<uint16_t>(gain);
    table[i].line_count = table[i - 1].line_count;
  }
  return 1;
}

// Reads exp_tbl_size, so that must be current before a switch to variable rate. The entry counts
// set here are provisional when aec_set_fps_range is the caller, which overwrites them after its
// own cut.
int32_t aec_set_fps_mode(_aec_internal_control* aec, uint32_t fixed) {
  if (fixed != 0) {
    aec->variable_fps = 0;
    aec->exp_tbl_val = aec->fix_fps_exp_index;
  } else {
    aec->variable_fps = 1;
    aec->exp_tbl_val = aec->exp_tbl_size;
  }
  aec->exp_tbl_num_entries = aec->exp_tbl_val;
  return 1;
}

// Rates carry 8 fractional bits, so 7680 is 30 fps. A refused range returns 0 and leaves the
// previous one in force.
uint32_t aec_set_fps_range(_aec_internal_control* aec, uint32_t max_fps_q8, uint32_t min_fps_q8) {
  const uint32_t sensor_max = aec->sensor.max_fps_q8;
  uint32_t max = std::min(max_fps_q8, sensor_max);
  uint32_t min = std::min(min_fps_q8, sensor_max);
  // Checked before anything is stored: a stored 0 would divide by zero in the exposure update.
  if (max == 0 || min == 0 || aec->exp_tbl_size == 0) {
    AEC_SET_LOG(kAecLogError, "Aec_Error invalid input %d ", static_cast<int>(aec->exp_tbl_size));
    return 0;
  }
  aec->min_fps_q8 = min;
  aec->max_fps_q8 = max;
  const exposure_table_adapter& tuning = aec->tuning_exp_tbl;
  // An earlier call may have cut exp_tbl_size, so the full tuned length is restored first;
  // otherwise ranges could only ever shrink the table.
  aec->exp_tbl_size = tuning.num_entries;
  aec_set_fps_mode(aec, max == min ? 1 : 0);
  // Also discards entries that exposure compensation wrote past the old cut.
  aec_set_init_exp_tbl(aec->exp_table, tuning.entries, kAecExpTableEntries);
  if (min > max) min = max;
  const aec_exposure_entry_t* table = aec->exp_table;
  const uint16_t fix = aec->fix_fps_exp_index;
  const uint16_t last_tuning = tuning.num_entries > 0 ? tuning.num_entries - 1 : 0;
  AEC_SET_LOG(kAecLogTrace, "AEDBG:Chromatix(Max:EI=%d,LC=%d,FixEI=%d,LC=%d),Sensor max=%f, Input(max=%f,min=%f),AFR=%d",
              static_cast<int>(last_tuning), static_cast<int>(table[last_tuning].line_count), static_cast<int>(fix),
              static_cast<int>(table[fix].line_count), sensor_max / 256.0, max / 256.0, min / 256.0,
              static_cast<int>(aec->variable_fps));
  aec->fps_range_max_q8 = max;
  aec->cur_max_fps_q8 = max;

  int32_t last = static_cast<int32_t>(aec->exp_tbl_size) - 1;
  if (aec->variable_fps != 0 && min != 0) {
    // The fixed-rate entry's line count is taken to fit the sensor's top rate, so an entry fits
    // while min x lines <= sensor_max x fixed lines. With 1010 lines at 30 fps, a 7.5 fps minimum
    // allows 4040 lines. The products need 64 bits.
    const uint64_t limit = static_cast<uint64_t>(table[fix].line_count) * sensor_max;
    while (last > fix && static_cast<uint64_t>(min) * table[last].line_count > limit) --last;
  } else if (aec->variable_fps == 0) {
    last = fix;
    if (max < sensor_max) {
      // A fixed rate below the sensor's leaves room for longer exposures: at 15 of 30 fps, 1010
      // lines grow to 2020. The scan stops at the first entry that does not fit.
      const uint64_t limit = static_cast<uint64_t>(sensor_max) * table[fix].line_count;
      int32_t k = fix;
      while (k < tuning.num_entries && static_cast<uint64_t>(max) * table[k].line_count <= limit) ++k;
      last = k - 1;
    }
    // The current exposure may lie beyond the cut, so index, gain and line count are pulled back
    // together to stay consistent.
    if (aec->exp_index > last) {
      aec->gain = EntryGain(table[last]);
      aec->line_count = table[last].line_count;
      aec->exp_index = last;
    }
  }
  aec->exp_tbl_size = static_cast<uint16_t>(last + 1);
  aec->exp_tbl_max_line_count = table[last].line_count;
  aec->exp_tbl_num_entries = static_cast<uint32_t>(last + 1);
  aec->exp_tbl_val = static_cast<uint32_t>(last + 1);
  // Forced, because the step count is unchanged while the entries in use must be recomputed for
  // the new size.
  aec_set_exposure_compensation(aec, aec->ev_comp_steps, 1);
  AEC_SET_LOG(kAecLogTrace, "AEDBG:Final EI=%d,Max LC=%d", static_cast<int>(aec->exp_tbl_val),
              static_cast<int>(aec->exp_tbl_max_line_count));
  return 1;
}

// Returns 0 with the state unchanged for steps it cannot use. A nonzero force recomputes the table
// length even when the steps are the same.
uint32_t aec_set_exposure_compensation(_aec_internal_control* aec, int32_t steps, uint32_t force) {
  // In 64 bits: a tuned range may reach beyond 32-bit steps.
  const int64_t per_ev = aec->ev.steps_per_ev;
  const int64_t minimum = aec->ev.min_num * per_ev;
  const int64_t maximum = aec->ev.max_num * per_ev;
  // Up to twice the tuned range is accepted and then clamped. For -2 to +2 EV in sixths, 24 acts
  // as 12 and 25 is refused; ev_comp_steps still records the 24.
  if (steps > 2 * maximum || steps < 2 * minimum) {
    AEC_SET_LOG(kAecLogError, "The set EV value (%d) is out of range (%d, %d)!", static_cast<int>(steps),
                static_cast<int>(minimum), static_cast<int>(maximum));
    return 0;
  }
  const int64_t c = std::min<int64_t>(std::max<int64_t>(steps, minimum), maximum);
  const int64_t at = c - minimum;
  constexpr int64_t kTable = static_cast<int64_t>(kAecEvTableEntries);
  if (per_ev == 0 || at < 0 || at >= kTable) {
    // The initialisation keeps the range inside the table; a core without it refuses.
    AEC_SET_LOG(kAecLogError, "Aec_Error: EV step %d outside the EV table", static_cast<int>(c));
    return 0;
  }
  const float ratio = aec->ev.table[at];
  if (force != 0 || steps != aec->ev_comp_steps) {
    // Truncated without rounding, so +1 EV (ratio 2) is 23 entries and -1 EV is -23.
    int32_t n = float_to_integer<int32_t>(std::log10(ratio) / kAecLog10Step);
    // The working table holds 700 entries and at least one stays in use.
    const int32_t size = aec->exp_tbl_size;
    const int32_t most = static_cast<int32_t>(kAecExpTableEntries) - size;
    const int32_t least = size > 0 ? 1 - size : 0;
    if (n > most || n < least) {
      AEC_SET_LOG(kAecLogError, "Aec_Error: EV ratio %f beyond the exposure table, index steps %d clamped", ratio,
                  static_cast<int>(n));
      n = std::min(std::max(n, least), most);
    }
    const uint32_t base = aec->exp_tbl_base_entries;
    const uint32_t ev_max = aec->exp_tbl_ev_max_index;
    if (base > ev_max) {
      AEC_SET_LOG(kAecLogError, "Aec_Error: exposure table of %d entries beyond the EV extension limit %d",
                  static_cast<int>(base), static_cast<int>(ev_max));
    }
    if (aec->exp_tbl_ext_enable != 0 && base <= ev_max && n >= 1 && size > 0) {
      // Tuned entries between the base count and the EV limit are used first and the rest is
      // synthesised: base 100, limit 110 and n = 23 give 10 copied and 13 generated.
      const int32_t copy = std::min<int32_t>(n, static_cast<int32_t>(ev_max - base));
      const int32_t synthetic = n - copy;
      // Equality means the frame rate did not cut the table. After a cut, the tuned entries past
      // it could hold line counts too long for the rate, so only gain is extended.
      if (base == static_cast<uint32_t>(size)) {
        std::memcpy(aec->exp_table + size, aec->tuning_exp_tbl.entries + size,
                    sizeof(aec_exposure_entry_t) * static_cast<size_t>(copy));
        aec_set_extend_exp_tbl(aec->exp_table, size + copy, synthetic);
      } else {
        aec_set_extend_exp_tbl(aec->exp_table, size, copy + synthetic);
      }
      aec->exp_tbl_val = static_cast<uint32_t>(size + n);
    } else if (aec->iso_value == 0) {
      aec->exp_tbl_val = static_cast<uint32_t>(n < 0 ? size + n : size);
    }
  }
  if (steps != aec->ev_comp_steps) {
    // Needs the old ev_comp_steps, so it must run before the new value is stored. The factor
    // 0.30103 is log10(2), turning EV into index steps.
    const float change =
        static_cast<float>(static_cast<int64_t>(steps) - aec->ev_comp_steps) / static_cast<float>(per_ev);
    aec->ev_adjust = float_to_integer<int32_t>(change * 0.30103f / kAecLog10Step);
    AEC_SET_LOG(kAecLogTrace, "EV_adjust = %d, prev exp_comp = %d, current exp_comp = %d",
                static_cast<int>(aec->ev_adjust), static_cast<int>(aec->ev_comp_steps), static_cast<int>(steps));
    aec->ev_comp_steps = steps;
    aec_process_adjust_exposure_for_compensation(aec);
    aec->ev_change_skip_cnt = 5;
    if (aec_process_is_locked(aec) == 0) aec->luma_settled = 0;
  }
  aec->ev_ratio = ratio;
  return 1;
}

int32_t aec_set_iso_value(_aec_internal_control* aec, uint32_t iso) {
  // Caps the gain an ISO implies at 16 times the sensor maximum. With iso100_gain 1.0 and max_gain
  // 8, ISO 12800 passes and 12900 is refused.
  if (static_cast<float>(iso) * aec->iso100_gain > 100.0f * (16.0f * aec->sensor.max_gain)) {
    AEC_SET_LOG(kAecLogError, "invalid iso value: %d", static_cast<int>(iso));
    return 0;
  }
  const uint32_t previous = aec->iso_value;
  aec->iso_value = iso;
  AEC_SET_LOG(kAecLogTrace, "ISO value = %d", static_cast<int>(iso));
  if (aec->iso_mode == 2) {
    const uint32_t size = aec->exp_tbl_size;
    const aec_exposure_entry_t& first = aec->exp_table[0];
    const aec_exposure_entry_t& last = aec->exp_table[size > 0 ? size - 1 : 0];
    const uint32_t binning = aec->sensor.preview_binning;
    const float s_iso =
        aec_calculate_sensitivity(aec, static_cast<float>(iso) * aec->iso100_gain / 100.0f, last.line_count, binning);
    const float s0 = aec_calculate_sensitivity(aec, EntryGain(first), first.line_count, binning);
    // Index distance from the first entry to the ISO gain at the last entry's line count. At equal
    // line counts and a first gain of 1.0, ISO 200 gives 23.45 + 0.5, so index 23 and 24 entries.
    const double steps = std::log(static_cast<double>(s_iso) / s0) / std::log(1.03) + 0.5;
    const int64_t k = float_to_integer<int32_t>(steps);
    // Saved only when coming from ISO 0, so a second manual ISO does not overwrite the full length
    // with an already limited one.
    if (previous == 0 && aec->fast_aec.enable == 0) aec->iso_saved_exp_tbl_val = aec->exp_tbl_val;
    // At least one entry stays in use, also for an ISO below the table's first sensitivity.
    aec->exp_tbl_val = static_cast<uint32_t>(std::min<int64_t>(std::max<int64_t>(k + 1, 1), std::max<uint32_t>(size, 1)));
  } else if (aec->iso_saved_exp_tbl_val != 0) {
    // Zero marks the saved length as used, so the restore happens once.
    aec->exp_tbl_val = aec->iso_saved_exp_tbl_val;
    aec->iso_saved_exp_tbl_val = 0;
  }
  AEC_SET_LOG(kAecLogTrace, "change exp_tbl_val to %d\n", static_cast<int>(aec->exp_tbl_val));
  AEC_SET_LOG(kAecLogTrace, "ISO value = %d", static_cast<int>(aec->iso_value));
  return 1;
}

// Counts entries in the tuning table, so frame-rate cuts and compensation have no effect on the
// result.
void aec_determine_fast_aec_total_exposure_entries(_aec_internal_control* aec) {
  if (aec->fast_aec.enable != 1) return;
  const uint16_t ev_max = aec->tuning_exp_tbl.ev_max_index;
  uint16_t entries = ev_max;
  if (aec->fast_aec_tuning.use_digital_gain == 0) {
    const uint16_t valid = std::min<uint16_t>(ev_max, aec->tuning_exp_tbl.num_entries);
    for (uint16_t i = 0; i < valid; ++i) {
      if (EntryGain(aec->tuning_exp_tbl.entries[i]) > aec->sensor.max_gain) {
        // The first entry above the sensor's maximum gain is included: with 3 % steps from 1.0 and
        // a limit of 8, that is index 71, giving 72 entries. If none exceeds it, the EV limit
        // stands.
        entries = static_cast<uint16_t>(i + 1);
        break;
      }
    }
  }
  aec->fast_aec_num_entries = entries;
  AEC_SET_LOG(kAecLogTrace, "Fast-AEC: Total exposure entries for fast AEC = %d, Max sensor gain = %f",
              static_cast<int>(entries), aec->sensor.max_gain);
}

// The index is stored as given, without clamping to the table.
uint32_t aec_set_init_exposure_index(_aec_internal_control* aec, int32_t index) {
  if (aec == nullptr) return 0;
  aec->init_exp_index = index;
  AEC_SET_LOG(kAecLogTrace, "Exposure Index = %d", static_cast<int>(index));
  return 1;
}

// Trades exposure time for gain while on, and puts the saved pair back when turned off. Turn it
// off before turning it on again, since the save is unconditional.
int32_t aec_set_hjr_af(_aec_internal_control* aec, uint32_t on) {
  if (on != 0) {
    // Halving a time to below 1/120 s, one flicker period on 60 Hz mains, is declined before
    // anything is saved, so a following off call has nothing to undo.
    if (aec->afd.enable != 0 && aec_get_exposure_time(aec, aec->line_count) / 2.0f < 0.008333333333333333) return 1;
    aec->hjr_on_skip_cnt = 3;
    aec->hjr_af.saved_line_count = aec->line_count;
    aec->hjr_af.saved_gain = aec->gain;
    aec->hjr_af.active = 1;
    // The zero test on the target guards the division.
    const bool luma_positive = aec->luma_ctrl.comp_target != 0.0f && aec->cur_luma / aec->luma_ctrl.comp_target > 0.0f;
    if (luma_positive && aec->exp_index > 280 && aec->gain > 0.0f && aec->exp_tbl_val > 0) {
      const float limit = 2.0f * EntryGain(aec->exp_table[std::min<uint32_t>(aec->exp_tbl_val, kAecExpTableEntries) - 1]);
      const float gain = std::min(aec->gain * 2.0f, limit);
      if (gain > 0.0f) {
        // Divides by the gain ratio to keep gain x time constant: gain 4 to 8 turns 3000 lines
        // into 1500. It must run before aec->gain is replaced.
        aec->line_count = float_to_integer<uint32_t>(static_cast<float>(aec->line_count) / (gain / aec->gain));
        aec->gain = gain;
        // Halving may leave a time that is not a whole number of flicker periods, so the pair is
        // adjusted again.
        aec_process_apply_antibanding(aec, &aec->gain, &aec->line_count);
      }
    }
  } else if (aec->hjr_af.active != 0) {
    aec->line_count = aec->hjr_af.saved_line_count;
    aec->gain = aec->hjr_af.saved_gain;
    aec->hjr_off_skip_cnt = 5;
    aec->hjr_af.active = 0;
  }
  return 1;
}
