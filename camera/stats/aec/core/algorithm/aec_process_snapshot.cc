// Snapshot exposure: a preview exposure (gain, line count) becomes the exposure of a still capture in
// the snapshot sensor mode, keeping gain x time while moving between them by ISO mode, hand-jitter
// reduction, the lux-indexed snapshot table, the table's gain range, the minimum frame rate, flicker and
// the tuning tool's forced values; the result and its adaptive-DRC split fill the core's `snap` record.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "camera/common/float_to_integer.h"
#include "camera/stats/aec/core/aec_log.h"
#include "camera/stats/aec/core/algorithm/aec_debug_data.h"
#include "camera/stats/aec/core/algorithm/aec_process.h"
#include "camera/stats/aec/core/algorithm/aec_set.h"
#include "camera/stats/aec/core/algorithm/aec_set_tuning.h"

#define AEC_PROCESS_LOG(mask, format, ...) AEC_CORE_LOG("aec_process", (mask), format, ##__VA_ARGS__)

namespace {

struct SnapshotTableEntry {
  uint16_t lux_idx;
  float gain_factor;
  float max_exp_time;
};

// Reads one raw table row field by field with memcpy, so the row needs no float alignment. The
// fields sit at byte offsets 0, 4 and 8; bytes 2 and 3 are not read. The caller keeps i inside the
// table.
SnapshotTableEntry TableEntry(const _aec_internal_control* aec, int i) {
  SnapshotTableEntry e{};
  const uint8_t* at = aec->snapshot_tuning.entries[i];
  std::memcpy(&e.lux_idx, at, sizeof(e.lux_idx));
  std::memcpy(&e.gain_factor, at + 4, sizeof(e.gain_factor));
  std::memcpy(&e.max_exp_time, at + 8, sizeof(e.max_exp_time));
  return e;
}

// (factor, longest time) of the snapshot table at the lux index; the count is capped at the 10 entries.
void LookUpTable(const _aec_internal_control* aec, float* factor, float* tmax) {
  const int n = std::min<int>(aec->snapshot_tuning.num_entries, 10);
  if (n <= 0) {
    *factor = 0.0f;  // an empty table scales nothing
    *tmax = INFINITY;
    return;
  }
  const SnapshotTableEntry first = TableEntry(aec, 0);
  const SnapshotTableEntry last = TableEntry(aec, n - 1);
  const float lux = aec->lux_idx;
  // Outside the table the nearest end entry holds, with no extrapolation. A one-entry table is
  // answered by these two end tests for every ordinary lux value.
  if (lux <= static_cast<float>(first.lux_idx)) {
    *factor = first.gain_factor, *tmax = first.max_exp_time;
    return;
  }
  if (lux > static_cast<float>(last.lux_idx)) {
    *factor = last.gain_factor, *tmax = last.max_exp_time;
    return;
  }
  for (int i = 1; i < n; ++i) {
    const SnapshotTableEntry hi = TableEntry(aec, i);
    // Skips to the first entry at or above lux, which needs entries in ascending lux order. All
    // earlier ones were below it, so entry i - 1 is the lower neighbour. With factors 1.0 at lux
    // 100 and 2.0 at lux 200, lux 150 gives r = 0.5 and a factor of 1.5.
    if (static_cast<float>(hi.lux_idx) < lux) continue;
    const SnapshotTableEntry lo = TableEntry(aec, i - 1);
    const float span = static_cast<float>(hi.lux_idx) - static_cast<float>(lo.lux_idx);
    const float r = span > 0.0f ? (lux - static_cast<float>(lo.lux_idx)) / span : 1.0f;
    *factor = lo.gain_factor + (hi.gain_factor - lo.gain_factor) * r;
    *tmax = lo.max_exp_time + (hi.max_exp_time - lo.max_exp_time) * r;
    return;
  }
  *factor = last.gain_factor, *tmax = last.max_exp_time;
}

// Table gains are fixed point with 8 fraction bits: 384 reads as 1.5. There is no check here, so
// the table must be set and i must be below its entry count.
float TableGain(const _aec_internal_control* aec, uint32_t i) {
  return static_cast<float>(aec->exp_table[i].gain_q8) / 256.0f;
}

}  // namespace

// Works on one running pair, gs and t, that each stage rewrites in turn, so the order of stages
// decides which limit wins. gain and line_count describe the preview frame; line_count is in
// preview lines and is turned into seconds before anything else uses it.
uint32_t aec_process_snapshot(_aec_internal_control* aec, float gain, unsigned int line_count,
                              aec_proc_flash_state_type flash_state) {
  std::memset(static_cast<void*>(&aec->snap), 0, sizeof(aec->snap));
  // Capped so that the last-entry reads below stay inside the table even when the stored count is
  // larger.
  const uint32_t entries = std::min<uint32_t>(aec->exp_tbl_val, kAecExpTableEntries);
  float gmax = 1.0f;
  float gmin = 1.0f;
  uint32_t lcmax = UINT32_MAX;
  if (aec->exp_table != nullptr && entries > 0) {
    gmax = TableGain(aec, entries - 1);
    gmin = TableGain(aec, 0);
    lcmax = aec->exp_table[entries - 1].line_count;
    // gmin is a divisor further down, so a first entry with gain 0 must not get through. The
    // fallback replaces just the gains; lcmax keeps the value read from the table.
    if (!(gmin > 0.0f) || gmax < gmin) {
      AEC_PROCESS_LOG(kAecLogError, "snapshot: table gains %f .. %f unusable, gain range 1.0", gmin, gmax);
      gmin = gmax = 1.0f;
    }
  } else {
    AEC_PROCESS_LOG(kAecLogError, "snapshot: exposure table not set, gain range 1.0");
  }
  const float target = aec->luma_ctrl.comp_target;
  const uint32_t target_int = camera_common::float_to_integer<uint32_t>(target);

  uint32_t binning = 1;
  if (aec->sensor.preview_binning != 0 && aec->sensor.snapshot_binning != 0) {
    // Whole-number quotient: 4 over 2 gives 2, while 2 over 4 gives 0 and is raised to 1 below,
    // because a factor of 0 would wipe out the exposure time.
    binning = aec->sensor.preview_binning / aec->sensor.snapshot_binning;
  }
  if (binning == 0) binning = 1;
  AEC_PROCESS_LOG(kAecLogTrace, "binning_multiplier %d factor %d:%d", static_cast<int>(binning),
                  static_cast<int>(aec->sensor.preview_binning), static_cast<int>(aec->sensor.snapshot_binning));

  float gs = gain;
  uint32_t hjr_flag = 0;
  if (aec->iso_mode == 0) {
    // Motion compensation of the snapshot needs a snapshot gain that no step computes: never active here.
    hjr_flag = 1;
    if (aec->hjr.enable != 0) {
      aec_set_hjr(aec);
      gs = aec->hjr.gain;
    }
  } else if (aec->iso_mode == 1) {
    aec_set_hjr(aec);
    gs = aec->hjr.gain;
  } else {
    // Other ISO modes fix the gain from the requested ISO. The time computed below then absorbs
    // the whole difference from the preview gain.
    gs = aec_process_iso_to_real_gain(aec, aec->iso_value);
  }
  AEC_PROCESS_LOG(kAecLogTrace, "isomultiplier %d iso_mode %d snap_sensor_gain %f", 1, static_cast<int>(aec->iso_mode),
                  gs);

  // Preview lines per second, from a frame rate with 8 fraction bits. A rate of 7680 is 30 fps;
  // with 2500 lines per frame that makes 75000 lines per second, so 1500 lines last 0.02 s.
  const double preview_rate =
      static_cast<double>(aec->sensor.max_fps_q8) / 256.0 * static_cast<double>(aec->sensor.preview_lines_per_frame);
  AEC_PROCESS_LOG(kAecLogTrace, "prev linesperFrame %d fps %d snapframesperframe %d",
                  static_cast<int>(aec->sensor.preview_lines_per_frame), static_cast<int>(aec->sensor.max_fps_q8),
                  static_cast<int>(aec->sensor.snapshot_lines_per_frame));
  float t = 0.0f;
  if (preview_rate > 0.0 && gs > 0.0f) {
    const float tp = static_cast<float>(static_cast<double>(line_count) / preview_rate);
    // Keeps gain x time when the gain changes from gain to gs. Preview gain 4 for 0.02 s becomes
    // 0.04 s at gs = 2, and a binning factor of 2 doubles that to 0.08 s.
    t = gain * tp / gs * static_cast<float>(binning);
  } else {
    AEC_PROCESS_LOG(kAecLogError, "snapshot: no preview line rate (%f) or gain (%f), exposure time 0",
                    preview_rate, gs);
  }

  const float tmax_snap = aec->max_exp_time;  // the generic tuning's longest exposure time; 0: no cap
  // Gain and time are traded freely only when neither is set by hand; a manual ISO or a manual
  // time skips both the generic limits and the snapshot table.
  if (aec->iso_mode == 0 && aec->manual_exp_time_mode == 0) {
    if (aec->snapshot_tuning.enable == 0) {
      // Gain beyond the table moves into time: gain 16 for 0.02 s with gmax 8 becomes gain 8 for
      // 0.04 s. If the time cap then cuts t, the exposure drops, as no gain is left to make up for
      // it.
      if (gs > gmax) {
        t = t * gs / gmax;
        gs = gmax;
        if (tmax_snap > 0.0f) t = std::min(t, tmax_snap);
      } else if (tmax_snap > 0.0f && t >= tmax_snap) {
        // The time lost to the cap is returned as gain before t is overwritten; gs is then held to
        // gmax, so the exposure falls short once both limits are reached.
        gs = gs * t / tmax_snap;
        t = tmax_snap;
        gs = std::min(gs, gmax);
      } else if (gs < gmin) {
        // Raising the gain to the table minimum shortens the time, so the cap tested just before
        // cannot be exceeded here.
        t = t * gs / gmin;
        gs = gmin;
      }
    } else {
      float factor = 0.0f;
      float tmax = 0.0f;
      LookUpTable(aec, &factor, &tmax);
      // A longest time of 0 (an entry left empty) caps nothing, as the generic tuning's 0 does; a cap of
      // 0 would make the capture dark.
      if (tmax > 0.0f) t = std::min(t, tmax);
      // A factor of 0, as an empty table gives, skips the dark boost, the gain scaling and the
      // minimum-gain step together, and avoids dividing by it.
      if (factor != 0.0f) {
        // Applies when the luma is positive and more than 4 below the target. Luma 25 against
        // target 50 doubles the time, which raises the exposure on purpose instead of trading it
        // with gain.
        if (aec->snapshot_dark_boost_enable != 0 && aec->cur_luma > 0.0f &&
            aec->cur_luma < static_cast<float>(target_int) - 4.0f) {
          t = t * static_cast<float>(target_int) / aec->cur_luma;
        }
        // Gain and time are scaled in opposite directions, so their product holds: factor 0.5
        // turns gain 4 into 2 and doubles t. With gs above twice gmin, a factor of 0.5 or more
        // cannot push it under the minimum; smaller factors are caught by the next test.
        if (gs > 2.0f * gmin) {
          gs = gs * factor;
          t = t / factor;
        }
        if (gs < gmin) {
          t = t * gs / gmin;
          gs = gmin;
        }
      }
    }
  }
  if (aec->flash.led_state != 0 && aec->flash.led_mode != 3) hjr_flag = 0;

  // The longest time is one frame at the minimum rate: 3840 with 8 fraction bits is 15 fps, or
  // about 0.067 s. In automatic ISO the cut time becomes gain; in the other modes the gain stays
  // and the picture gets darker.
  if (aec->clamp_snap_lc_for_min_fps != 0 && aec->min_fps_q8 != 0) {
    const float frame = 256.0f / static_cast<float>(aec->min_fps_q8);
    if (t > frame) {
      const float g0 = gs;
      const float t0 = t;
      if (aec->iso_mode != 0) {
        AEC_PROCESS_LOG(kAecLogTrace, "Dont update gain to compensate for lc in manual ISO mode");
      } else {
        gs = gs * t / frame;
      }
      t = frame;
      AEC_PROCESS_LOG(kAecLogTrace, "snapshot gain adjusted due to fps orig g, exptime %f %f to  %f %f", g0, t0, gs,
                      t);
    }
  }

  // Mains light flickers at twice the supply frequency, 120 or 100 times a second, and exposure
  // over whole flicker periods avoids bands. With iso_mode 2 this runs only if
  // manual_iso_antibanding_enable is set.
  if ((aec->antibanding == 1 || aec->antibanding == 2) && aec->manual_exp_time_mode == 0 &&
      !(aec->manual_iso_antibanding_enable == 0 && aec->iso_mode == 2)) {
    const double f = aec->antibanding == 1 ? 120.0 : 100.0;
    // A time of one period or less is left alone, since rounding it down could give 0. Otherwise t
    // goes to the nearer multiple and gs compensates: at 100 Hz, 0.027 s becomes 0.03 s with gain
    // x 0.9. If that gain would fall below gmin, 0.02 s with gain x 1.35 is used instead.
    if (static_cast<double>(t) > 1.0 / f) {
      const double n = std::floor(static_cast<double>(t) * f);
      const double t_low = n / f;
      const double t_high = t_low + 1.0 / f;
      // The mid-point is rounded to the exposure time's own precision: a time at the mid-point is not beyond it.
      if (static_cast<float>(t_low + 0.5 / f) < t &&
          static_cast<double>(gs) * static_cast<double>(t) / t_high >= static_cast<double>(gmin)) {
        gs = static_cast<float>(static_cast<double>(gs) * static_cast<double>(t) / t_high);
        t = static_cast<float>(t_high);
      } else {
        gs = static_cast<float>(static_cast<double>(gs) * static_cast<double>(t) / t_low);
        t = static_cast<float>(t_low);
      }
    }
  }

  // Seconds to snapshot lines: 0.02 s x 3000 lines x 7680 / 256 fps gives 1800. The leading cast
  // keeps the product in double, so it cannot overflow as integers would, and 0.5 is added for
  // rounding.
  int32_t lc = camera_common::float_to_integer<int32_t>(
      static_cast<double>(t) * aec->sensor.snapshot_lines_per_frame * aec->sensor.snapshot_fps_q8 / 256.0 + 0.5);
  AEC_PROCESS_LOG(kAecLogTrace, "snap_exp_time %f snap_linesPerframe %d fps %d  snaplc %d       max_line_count %d", t,
                  static_cast<int>(aec->sensor.snapshot_lines_per_frame),
                  static_cast<int>(aec->sensor.snapshot_fps_q8), static_cast<int>(lc),
                  static_cast<int>(aec->sensor.snapshot_max_line_count));
  // At least one line, so a zero time still yields a usable count and a non-zero factor for the
  // manual-time gain below.
  if (lc <= 0) lc = 1;

  if (aec->manual_exp_time_mode == 1) {
    hjr_flag = 0;
    if (aec->sensor.pixel_clock_per_line == 0 || aec->sensor.pixel_clock == 0) {
      AEC_PROCESS_LOG(kAecLogError, "Aec_Error: manual snapshot time without a line time, exposure kept");
    } else {
      // Seconds per line. Both values were checked above: a zero clock would divide by zero here,
      // and a zero line length would do so in the next step.
      const double line_time =
          static_cast<double>(aec->sensor.pixel_clock_per_line) / static_cast<double>(aec->sensor.pixel_clock);
      int64_t lm = camera_common::float_to_integer<int64_t>(static_cast<double>(aec->manual_exp_time) / line_time);
      // lm divides the gain below, so it must be at least 1. The table's longest line count limits
      // it only at a fixed frame rate, and the last bound makes the narrowing to int32_t safe.
      lm = std::max<int64_t>(lm, 1);
      if (aec->variable_fps == 0) lm = std::min<int64_t>(lm, lcmax);
      lm = std::min<int64_t>(lm, INT32_MAX);
      if (aec->iso_mode == 0) {
        // Automatic gain follows the change in lines: gain 2 at 1000 lines becomes 1 at 2000, then
        // is held to the table range. This must run before lc is overwritten.
        gs = std::min(std::max(gs * static_cast<float>(lc) / static_cast<float>(lm), gmin), gmax);
      }
      lc = static_cast<int32_t>(lm);
      // The time is recomputed from whole lines, so the record reports what the line count gives
      // and not the requested value.
      t = static_cast<float>(static_cast<double>(lc) * line_time);
    }
  }

  // Forced values come after every limit, so none of those limits apply to them. Each replaces
  // just its own quantity; the others are not recomputed. The gain has no enable flag: a positive
  // value is its switch.
  if (aec->ez.force_snap_exp_enable != 0) t = aec->ez.force_snap_exp_value;
  if (aec->ez.force_snap_linecount_enable != 0) {
    lc = static_cast<int32_t>(std::min<uint32_t>(aec->ez.force_snap_linecount_value, INT32_MAX));
    if (lc == 0) lc = 1;
  }
  if (aec->ez.force_snap_gain_value > 0.0f) gs = aec->ez.force_snap_gain_value;

  // DRC ratios, exposure index and ADRC index are chosen as one set for the flash state, because
  // the ADRC split below combines the index and ADRC index with the final exposure.
  aec_adrc_gain_params_t drc = aec->hist_ctrl.adrc_gain_params;
  int32_t index = aec->exp_index;
  float adrc_adjust = aec->hist_ctrl.adrc_index;
  if (flash_state == AEC_PROC_FLASH_MAIN) {
    drc = aec->flash.on_drc;
    index = aec->flash.flash_exp_index;
    adrc_adjust = aec->flash.flash_adrc_index;
  } else if (flash_state == AEC_PROC_FLASH_OFF_RESULT) {
    drc = aec->flash.off_drc;
    index = aec->flash.off_exp_index;
    adrc_adjust = aec->flash.off_adrc_index;
  }
  aec_snapshot_output_t& snap = aec->snap;
  std::copy(drc.drc_ratios, drc.drc_ratios + 4, snap.snap_drc_ratios);
  snap.snap_drc_ratio_gain = drc.drc_ratio_gain;
  snap.snap_drc_gain = drc.drc_gain;
  snap.snap_lux_idx = flash_state == AEC_PROC_FLASH_NONE ? aec->lux_idx : static_cast<float>(index);

  snap.snap_sensor_gain = gs;
  snap.snap_gain = gs;
  snap.snap_line_count = static_cast<uint32_t>(lc);
  snap.snap_exposure_time = t;
  snap.flash_used = flash_state == AEC_PROC_FLASH_MAIN ? 1 : 0;
  snap.hjr_flag = hjr_flag;
  snap.target_luma_int = target_int;
  snap.snap_iso = aec_process_real_gain_to_iso(aec, snap.snap_gain);
  // The split works on copies of the final gain and line count passed by address, so snap_gain and
  // snap_line_count keep the capture's own values.
  float adrc_gain = gs;
  unsigned int adrc_lc = static_cast<unsigned int>(lc);
  float pre_gain = 0.0f;
  unsigned int pre_lc = 0;
  aec_process_calculate_exposure_for_adrc(aec, index, adrc_adjust, &adrc_gain, &adrc_lc, &pre_gain, &pre_lc);
  snap.adrc_gain = adrc_gain;
  snap.adrc_line_count = adrc_lc;
  snap.adrc_pre_gain = pre_gain;
  snap.adrc_pre_line_count = pre_lc;
  // The line ratio is the whole-number quotient, as the get side's ADRC exposure forms it.
  snap.adrc_line_ratio = adrc_lc != 0 ? static_cast<float>(pre_lc / adrc_lc) : 0.0f;
  // Total exposure ratio between the two ADRC exposures: 3000 over 1000 lines gives 3, and gain 4
  // over 2 makes it 6. Zero divisors give 0.
  snap.adrc_total_ratio =
      adrc_lc != 0 && adrc_gain != 0.0f ? snap.adrc_line_ratio * pre_gain / adrc_gain : 0.0f;

  AEC_PROCESS_LOG(kAecLogTrace, "snap_out gains (%f , %d)  input gains (%f , %d)", snap.snap_gain, static_cast<int>(lc),
                  gain, static_cast<int>(line_count));
  // Called last because it takes only the core, whose snap record has to be complete by then.
  update_aec_snapshot_gain_linecount(aec);
  return 1;
}

// Applies ev_adjust to the index first, then saves the shifted index, then refreshes the exposure
// parameters from it. Saving earlier would keep the index from before the compensation.
void aec_process_adjust_exposure_for_compensation(_aec_internal_control* aec) {
  aec_adjust_exp_idx(aec, aec->ev_adjust);
  aec->exp_index_saved = aec->exp_index;
  AEC_PROCESS_LOG(kAecLogTrace, "cur_luma %f luma_target %f offset %d exp_index %d", aec->cur_luma,
                  aec->luma_ctrl.comp_target, static_cast<int>(aec->ev_adjust), static_cast<int>(aec->exp_index));
  aec_process_update_exposure_params(aec);
}
