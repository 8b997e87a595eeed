/*
 * Measures the red/green and blue/green ratios of the flash LEDs at a list of tuned points, and
 * corrects the LED match table from a record of such measurements. A run starts with
 * aec_led_cal_init, which checks the tuning and allocates the sample buffers;
 * aec_led_cal_apply_setting then programs the current point's LED currents and exposure. While the
 * flash is on, aec_led_cal_collect_data gathers one sample per usable frame, and switching the
 * flash off moves on to the next point or retries the same one. Progress is shared through
 * led_cal.state: 1 is a finished point, 2 a restart after flash-off, 5 a failed validation, 6 and
 * 7 the final success and failure. aec_led_cal_pack_output hands out the result, and
 * aec_led_cal_apply_calibration takes a record of that form and spreads it over the whole table.
 */
#include "camera/stats/aec/core/algorithm/aec_led_calibration.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "camera/stats/aec/core/algorithm/aec_process.h"
#include "camera/stats/aec/core/algorithm/aec_utils.h"
#include "camera/stats/aec/core/aec_log.h"

#define AEC_LED_CAL_LOG(mask, format, ...) AEC_CORE_LOG("aec_led_calibration", mask, format, ##__VA_ARGS__)

namespace {

constexpr int kMaxPower = static_cast<int>(kAecLedTables);
constexpr int kMaxMix = static_cast<int>(kAecLedEntries);
// Compared with channel means scaled to 8 bits, whatever the bit depth of the statistics.
constexpr float kSaturatedMean = 180.0f;
// Smallest divisor used when a table ratio is rescaled by new / old.
constexpr float kMinKeptRatio = 0.001f;

// The dump-file counter, shared by every core of the process.
struct DumpCounter {
  // Guards next; both the numbering and the reset take it.
  std::mutex mutex;
  int next = 0;
};
// A function-local static is built once, on first use, even when several threads arrive together.
DumpCounter& Counter() {
  static DumpCounter counter;
  return counter;
}

// Returns the number before the increment, so the first dump is 0000 and no two callers get the
// same one.
int NextDumpNumber() {
  DumpCounter& c = Counter();
  std::lock_guard<std::mutex> lock(c.mutex);
  return c.next++;
}

// Returns a reference into the flash tuning, so writes through it change the table in force, not a
// copy.
aec_led_match_table_adapter& Table(_aec_internal_control* aec) { return aec->flash.tuning; }
const aec_led_match_table_adapter& Table(const _aec_internal_control* aec) { return aec->flash.tuning; }

// The mix entry of calibration point `i`, or null when the point or its indices are outside the table.
const LED_mix_adapter* PointEntry(const aec_led_match_table_adapter& t, uint32_t i) {
  // cal_num comes from tuning and may exceed the array, so the index is held against the array
  // size as well.
  if (i >= kAecLedCalMaxPoints || i >= t.cal_num) return nullptr;
  const auto& p = t.cal_points[i];
  // The tuned sizes are cut to the array dimensions before the comparison, so an oversized tuning
  // value cannot let an index past the table.
  if (p.pow_idx >= std::min<int>(t.led_power_size, kMaxPower) || p.mix_idx >= std::min<int>(t.led_mix_size, kMaxMix)) {
    return nullptr;
  }
  return &t.led_match_table[p.pow_idx][p.mix_idx];
}

// Pointers and length are cleared together, so a second call does nothing and users that test
// either one see that there are no samples.
void FreeSamples(aec_led_cal* cal) {
  std::free(cal->samples_rg);
  std::free(cal->samples_bg);
  cal->samples_rg = nullptr;
  cal->samples_bg = nullptr;
  cal->samples_alloc = 0;
}

// Keeps a zero or tiny original ratio from blowing up the quotient. A NaN fails the comparison and
// gets the floor too.
float KeptOrFloor(float kept) { return kept > kMinKeptRatio ? kept : kMinKeptRatio; }

// Writes one line per mix with six power levels side by side, including entries beyond the tuned
// sizes.
void LogTable(const aec_led_match_table_adapter& t) {
  for (int m = 0; m < kMaxMix; ++m) {
    const auto& e = [&](int p) -> const LED_mix_adapter& { return t.led_match_table[p][m]; };
    AEC_LED_CAL_LOG(kAecLogTrace,
                    "mix,%d,pow,%d,rg,%.3f,bg,%.3f,pow,%d,rg,%.3f,bg,%.3f,pow,%d,rg,%.3f,bg,%.3f,pow,%d,rg,%.3f,bg,%.3f,"
                    "pow,%d,rg,%.3f,bg,%.3f,pow,%d,rg,%.3f,bg,%.3f,",
                    m, 0, e(0).ref_x, e(0).ref_y, 1, e(1).ref_x, e(1).ref_y, 2, e(2).ref_x, e(2).ref_y, 3, e(3).ref_x,
                    e(3).ref_y, 4, e(4).ref_x, e(4).ref_y, 5, e(5).ref_x, e(5).ref_y);
  }
}

}  // namespace

namespace aec_led_cal_testing {
void Reset() {
  DumpCounter& c = Counter();
  std::lock_guard<std::mutex> lock(c.mutex);
  c.next = 0;
}
}  // namespace aec_led_cal_testing

// Starts the current point's collection afresh and marks its ratios as unmeasured with -1. With
// reset 0 the frame count runs on, which is how a single bad frame is handled; the point's status
// is left alone.
void aec_led_cal_init_measurements(aec_led_cal* cal, int samples, int reset) {
  if (cal == nullptr) return;
  if (reset != 0) cal->frame_count = 0;
  cal->good_count = 0;
  cal->sample_idx = 0;
  // The requested length is held to what was allocated, and a negative one becomes 0.
  const int n = std::min<int>(std::max(samples, 0), static_cast<int>(cal->samples_alloc));
  if (cal->samples_rg != nullptr && cal->samples_bg != nullptr) {
    std::fill(cal->samples_rg, cal->samples_rg + n, 0.0f);
    std::fill(cal->samples_bg, cal->samples_bg + n, 0.0f);
  }
  if (cal->cal_index < kAecLedCalMaxPoints) {
    cal->points[cal->cal_index].rg = -1.0f;
    cal->points[cal->cal_index].bg = -1.0f;
  }
}

// Enters calibration mode. Tuning errors are caught before anything changes, and a run already in
// progress is left as it is.
void aec_led_cal_init(_aec_internal_control* aec) {
  if (aec == nullptr) return;
  aec_led_cal& cal = aec->led_cal;
  aec_led_match_table_adapter& t = Table(aec);
  if (t.cal_num == 0 || t.cal_num > kAecLedCalMaxPoints) {
    AEC_LED_CAL_LOG(kAecLogError, "Invalid tuning calibration number: %d", static_cast<int>(t.cal_num));
    return;
  }
  // Checked before any buffer is sized or any table entry is read.
  if (t.samples_needed == 0) {
    AEC_LED_CAL_LOG(kAecLogError, "Invalid tuning sample number: %d", static_cast<int>(t.samples_needed));
    return;
  }
  if (aec_led_cal_check_calib_indexes(&t) != 0) {
    AEC_LED_CAL_LOG(kAecLogError, "Invalid tuning calibration points");
    return;
  }
  for (uint32_t i = 0; i < t.cal_num; ++i) {
    // These indices later select the exposure table entry of each point, so one past the table's
    // end refuses the whole run.
    if (t.cal_exp_index[i] >= aec->exp_tbl_val) {
      AEC_LED_CAL_LOG(kAecLogError, "Invalid tuning calibration exposure index %d of point %d (table %d)",
                      static_cast<int>(t.cal_exp_index[i]), static_cast<int>(i), static_cast<int>(aec->exp_tbl_val));
      return;
    }
  }
  if (cal.is_calib_mode != 0) {
    AEC_LED_CAL_LOG(kAecLogTrace, "aready in led calibration mode");
    return;
  }
  AEC_LED_CAL_LOG(kAecLogTrace, "Enable led calibration mode");
  cal.state = 0;
  for (aec_led_cal_point& p : cal.points) p = {0, -1.0f, -1.0f};
  cal.cal_index = 0;
  cal.cal_count = 0;
  cal.flash_mode = 0;
  // cal_count goes up at each flash-off. With 4 points the limit is 7, so the flash-on periods
  // counted 0 to 6 can be used: four for the points and three spare for retries.
  cal.max_cal_count = t.cal_num + 3u;
  // The first two frames after the flash comes on are not measured.
  cal.skip_frames = 2;
  // A table entry is put back only from a copy a tuning load made.
  if (cal.saved_mix_valid != 0) t.led_match_table[0][0] = cal.saved_mix_entry;

  // Buffers of an earlier run are freed first, as the pointers are about to be overwritten.
  FreeSamples(&cal);
  cal.samples_rg = static_cast<float*>(std::calloc(t.samples_needed, sizeof(float)));
  cal.samples_bg = static_cast<float*>(std::calloc(t.samples_needed, sizeof(float)));
  if (cal.samples_rg == nullptr || cal.samples_bg == nullptr) {
    AEC_LED_CAL_LOG(kAecLogError, "Dymanic memory allocation failed for led calibration samples");
    // Frees whichever of the two allocations succeeded; the mode flag has not been set, so
    // calibration stays off.
    FreeSamples(&cal);
    return;
  }
  // From here on the loops use this length and not samples_needed, because a tuning load may
  // change the latter while the buffers keep their size.
  cal.samples_alloc = t.samples_needed;
  aec_led_cal_init_measurements(&cal, static_cast<int>(cal.samples_alloc), 1);
  // The measured window is an eighth of the grid in each direction, centred.
  cal.roi_w_frac = 0.125f;
  cal.roi_h_frac = 0.125f;
  cal.dark_thres = 10.0f;
  cal.max_missing_pct = 5.0f;
  cal.consecutive = 1;
  cal.quit_on_failure = 0;
  cal.dump_csv = 0;
  // Set last, so that each early return above leaves the mode as it was.
  cal.is_calib_mode = 1;
}

// Frees only the buffers. If the mode is still on, the next measured frame finds no samples and
// ends the run with state 7.
void aec_led_cal_release(_aec_internal_control* aec) {
  if (aec != nullptr) FreeSamples(&aec->led_cal);
}

// Results must be packed before this call: once the mode is off, aec_led_cal_pack_output returns
// an empty record.
void aec_led_cal_deinit(_aec_internal_control* aec) {
  if (aec == nullptr) return;
  AEC_LED_CAL_LOG(kAecLogTrace, "Disable led calibration mode");
  FreeSamples(&aec->led_cal);
  aec->led_cal.is_calib_mode = 0;
}

// Only the change from 2 to 0 has an effect beyond storing the mode; it closes one try and
// prepares the next.
void aec_led_cal_set_flash_mode(_aec_internal_control* aec, uint32_t flash_mode) {
  if (aec == nullptr || aec->led_cal.is_calib_mode == 0) return;
  aec_led_cal& cal = aec->led_cal;
  if (cal.state == 6 || cal.state == 7) {
    AEC_LED_CAL_LOG(kAecLogTrace, "calibration finished, return");
    return;
  }
  AEC_LED_CAL_LOG(kAecLogTrace, "Cur flash mode: %d, New flash mode: %d, p_cal->cal_count: %d",
                  static_cast<int>(cal.flash_mode), static_cast<int>(flash_mode), static_cast<int>(cal.cal_count));
  if (cal.flash_mode == 2 && flash_mode == 0) {
    // The index moves on only after a success, so a point that failed or was cut short is measured
    // again.
    if (cal.state == 1) {
      cal.cal_index += 1;
      AEC_LED_CAL_LOG(kAecLogTrace, "Advancing calibration index to: %d", static_cast<int>(cal.cal_index));
    }
    // Must come after the index has moved, as it writes -1 into the current point and would
    // otherwise wipe the result just obtained.
    aec_led_cal_init_measurements(&cal, static_cast<int>(cal.samples_alloc), 1);
    cal.state = 2;
    cal.cal_count += 1;
    cal.skip_frames = 2;
  }
  cal.flash_mode = flash_mode;
}

// Reduces one frame to a single pair of ratios: each grid cell in a centred window is screened,
// and the ratios of the good cells are averaged. The output holds -1 and status 1 unless at least
// one cell passes, which gives status 4.
void aec_led_cal_process_raw_stats(const q3a_core_bg_stats_type* bg, aec_led_cal* cal, aec_led_cal_point* out) {
  if (cal == nullptr || out == nullptr) return;
  out->rg = -1.0f;
  out->bg = -1.0f;
  out->status = 1;
  if (!aec_process_bg_stats_readable(bg)) {
    AEC_LED_CAL_LOG(kAecLogError, "stats FAIL dark count %d bright count %d", 0, 0);
    return;
  }
  const uint32_t W = bg->num_regions_h;
  const uint32_t H = bg->num_regions_v;
  const uint32_t P = bg->region_width * bg->region_height;
  // Brings sums to an 8-bit scale: 10-bit data gives 2^2 = 4, so a raw mean of 400 counts as 100.
  const double scale = std::ldexp(1.0, static_cast<int>(bg->bit_depth) - 8);

  FILE* file = nullptr;
  if (cal->dump_csv != 0) {
    char path[64];
    std::snprintf(path, sizeof(path), "/data/vendor/camera/AEC_%04d_calib.csv", NextDumpNumber());
    file = aec_utils_create_dump_file(path, false);
    if (file != nullptr) std::fprintf(file, "bit depth,%d,pix per region,%d\n", static_cast<int>(bg->bit_depth),
                                      static_cast<int>(P));
  }

  // Size and start of the window along one axis, at least one cell and at most all n. For 64 cells
  // and 0.125 the size is 8 and the start (64 - 8) / 2 = 28.
  auto extent = [](uint32_t n, float frac) {
    uint32_t e = frac > 0.0f ? static_cast<uint32_t>(static_cast<float>(n) * frac + 0.5f) : 0;
    e = std::clamp<uint32_t>(e, 1, n);
    const uint32_t start = static_cast<uint32_t>(static_cast<float>(n - e) * 0.5f + 0.5f);
    return std::pair<uint32_t, uint32_t>(e, start);
  };
  const auto [w, x0] = extent(W, cal->roi_w_frac);
  const auto [h, y0] = extent(H, cal->roi_h_frac);
  const uint32_t first = y0 * W + x0;
  // One past the window's last cell. On a 64 x 48 grid the window is 8 x 6 from column 28, row 21:
  // first is 1372 and end 1372 + 64 x 5 + 8 = 1700.
  uint32_t end = first + W * (h - 1) + w;
  if (end > W * H) {
    AEC_LED_CAL_LOG(kAecLogError, "error computing ROI stop %d num_h %d num_v %d", static_cast<int>(end),
                    static_cast<int>(W), static_cast<int>(H));
    end = W * H;
  }

  double sum_rg = 0.0;
  double sum_bg = 0.0;
  int good = 0;
  int dark = 0;
  int bright = 0;
  uint32_t column = 0;
  // The index is advanced at the bottom of the loop, since the step depends on whether a window
  // row has ended.
  for (uint32_t i = first; i < end;) {
    const double sums[3] = {static_cast<double>(bg->r_sum[i]),
                            static_cast<double>(bg->gr_sum[i]) + static_cast<double>(bg->gb_sum[i]),
                            static_cast<double>(bg->b_sum[i])};
    const double counts[3] = {static_cast<double>(bg->r_count[i]),
                              static_cast<double>(bg->gr_count[i]) + static_cast<double>(bg->gb_count[i]),
                              static_cast<double>(bg->b_count[i])};
    double means[3] = {0.0, 0.0, 0.0};
    bool saturated = false;
    bool is_dark = false;
    for (int c = 0; c < 3; ++c) {
      // A channel without counted pixels keeps mean 0, which the default threshold of 10 classes
      // as dark.
      if (counts[c] != 0.0) means[c] = sums[c] / (counts[c] * scale);
      if (means[c] > kSaturatedMean) saturated = true;
      if (means[c] <= cal->dark_thres) is_dark = true;
    }
    if (file != nullptr) {
      std::fprintf(file, "%d,%.0f,%.0f,%.0f,%.0f,%.0f,%.0f,%.0f,%.0f,%.0f,\n", static_cast<int>(i), sums[0], sums[1],
                   sums[2], counts[0] * scale, counts[1] * scale, counts[2] * scale, means[0], means[1], means[2]);
    }
    // Share of the cell's pixels that no channel counted. With 256 pixels and 240 counted it is
    // 6.25 %, above the default limit of 5 %, so the cell is rejected; a cell size of 0 counts as
    // all missing.
    const double missing =
        P != 0 ? (static_cast<double>(P) - counts[0] - counts[1] - counts[2]) * 100.0 / static_cast<double>(P) : 100.0;
    // Dark is tested first, so a cell with one dark and one saturated channel adds to the dark
    // count.
    if (is_dark) {
      ++dark;
    } else if (missing > cal->max_missing_pct || saturated) {
      ++bright;
    } else {
      const double rg = means[0] / means[1];
      const double bgr = means[2] / means[1];
      if (rg > 0.0 && bgr > 0.0) {
        sum_rg += rg;
        sum_bg += bgr;
        ++good;
      }
    }
    if (++column == w) {
      column = 0;
      // Jumps from the last window column to the first one in the next row: 64 - 8 + 1 = 57 cells
      // in the example above.
      i += W - w + 1;
    } else {
      ++i;
    }
  }
  if (file != nullptr) std::fclose(file);

  if (good == 0) {
    AEC_LED_CAL_LOG(kAecLogTrace, "stats FAIL dark count %d bright count %d", dark, bright);
    return;
  }
  // The mean is taken over the cells' ratios, so each good cell weighs the same however bright it
  // is.
  out->rg = static_cast<float>(sum_rg / good);
  out->bg = static_cast<float>(sum_bg / good);
  out->status = 4;
  AEC_LED_CAL_LOG(kAecLogTrace, "Successful stats screening rg_ratio %f bg_ratio %f", out->rg, out->bg);
}

// Checks a point's averaged ratios against its table entry. Only a failure changes the status, to
// 3, so the caller must have set the success status beforehand.
void aec_led_cal_validate_data(int16_t index, const aec_led_match_table_adapter* table, aec_led_cal_point* points) {
  if (table == nullptr || points == nullptr || index < 0) return;
  const LED_mix_adapter* e = PointEntry(*table, static_cast<uint32_t>(index));
  if (e == nullptr) {
    points[index].status = 3;
    return;
  }
  aec_led_cal_point& p = points[index];
  const auto& rr = table->rg_range[index];
  const auto& br = table->bg_range[index];
  // The limits are factors on the table's reference: 0.5 with factors 0.8 and 1.2 accepts 0.4 to
  // 0.6, both ends included.
  const float rg_low = e->ref_x * rr.low;
  const float rg_high = e->ref_x * rr.high;
  const float bg_low = e->ref_y * br.low;
  const float bg_high = e->ref_y * br.high;
  if (p.rg < rg_low || p.rg > rg_high) {
    p.status = 3;
    AEC_LED_CAL_LOG(kAecLogError, "rg_ratio %f out of range [%f, %f]", p.rg, rg_low, rg_high);
  } else if (p.bg < bg_low || p.bg > bg_high) {
    p.status = 3;
    AEC_LED_CAL_LOG(kAecLogError, "bg_ratio %f out of range [%f, %f]", p.bg, bg_low, bg_high);
  } else {
    AEC_LED_CAL_LOG(kAecLogTrace, "LED calibration data validate succeeded");
  }
}

// Takes one frame's statistics through a chain of checks and, if all hold, adds a sample to the
// current point. A point is finished once a full buffer of samples agrees and the average passes
// the optional validation.
void aec_led_cal_collect_data(_aec_internal_control* aec) {
  if (aec == nullptr) return;
  aec_led_cal& cal = aec->led_cal;
  const aec_led_match_table_adapter& t = Table(aec);
  if (cal.is_calib_mode == 0) {
    AEC_LED_CAL_LOG(kAecLogTrace, "not calibrating, is_calib_mode: %d", static_cast<int>(cal.is_calib_mode));
    return;
  }
  if (cal.state == 6 || cal.state == 7) {
    AEC_LED_CAL_LOG(kAecLogTrace, "calibration completed %s; return", cal.state == 6 ? "successfully" : "Failed");
    return;
  }
  if (cal.cal_count == cal.max_cal_count) {
    AEC_LED_CAL_LOG(kAecLogTrace, "Already try enough times, quit with failure");
    cal.state = 7;
    return;
  }
  if (cal.flash_mode != 2) {
    AEC_LED_CAL_LOG(kAecLogTrace, "flash mode is off, return");
    return;
  }
  // The value before the decrement decides: starting from 2, the frames that see 2 and 1 are
  // skipped and the one that sees 0 is measured.
  const int32_t before = cal.skip_frames;
  cal.skip_frames -= 1;
  if (before >= 1) {
    AEC_LED_CAL_LOG(kAecLogTrace, "Flash turn on, skip this frame: %d", static_cast<int>(cal.skip_frames));
    return;
  }
  if ((cal.state == 3 || cal.state == 4 || cal.state == 5) && cal.quit_on_failure != 0) {
    AEC_LED_CAL_LOG(kAecLogTrace, "not proceeding because cal state %d and quit upon failure",
                    static_cast<int>(cal.state));
    cal.state = 7;
    return;
  }
  // A finished point waits here until the flash goes off, which is when the index moves on.
  if (cal.state == 1) {
    AEC_LED_CAL_LOG(kAecLogTrace, "flash on but current collection succeed, return");
    return;
  }
  if (cal.state == 2) cal.state = 0;

  // The point and its entry: a tuning load during calibration may have moved them.
  const LED_mix_adapter* entry = PointEntry(t, cal.cal_index);
  if (entry == nullptr || cal.samples_rg == nullptr || cal.samples_bg == nullptr || cal.samples_alloc == 0) {
    AEC_LED_CAL_LOG(kAecLogError, "Invalid calibration point %d of %d", static_cast<int>(cal.cal_index),
                    static_cast<int>(t.cal_num));
    cal.state = 7;
    return;
  }
  const int n = static_cast<int>(cal.samples_alloc);
  aec_led_cal_point local{};
  aec_led_cal_process_raw_stats(&aec->stats.bg, &cal, &local);
  cal.frame_count += 1;
  if (local.status != 4) {
    AEC_LED_CAL_LOG(kAecLogTrace, "measurement not valid not collecting calibration");
    // In consecutive mode one bad frame discards the samples gathered so far; the 0 keeps the
    // frame count of this try.
    if (cal.consecutive != 0) aec_led_cal_init_measurements(&cal, n, 0);
    return;
  }
  cal.good_count += 1;
  AEC_LED_CAL_LOG(kAecLogTrace,
                  "Collecting LED calib ratio idx #%d need %d good%smeasurements try #%d/%d for cal idx %d, meas: rg %f "
                  "bg %f, targ: rg %f bg %f",
                  static_cast<int>(cal.sample_idx), n, cal.consecutive != 0 ? " CONSECUTIVE " : " ",
                  static_cast<int>(cal.frame_count), static_cast<int>(t.frames_per_try), static_cast<int>(cal.cal_index),
                  local.rg, local.bg, entry->ref_x, entry->ref_y);
  cal.samples_rg[cal.sample_idx] = local.rg;
  cal.samples_bg[cal.sample_idx] = local.bg;
  cal.sample_idx += 1;
  // The buffers work as a ring. If a full set does not agree, the next good frame replaces the
  // oldest sample and the newest n are compared again.
  if (cal.sample_idx >= n) cal.sample_idx = 0;
  if (cal.good_count < n) {
    AEC_LED_CAL_LOG(kAecLogTrace, "good frame: %d not enough yet", static_cast<int>(cal.good_count));
    return;
  }

  aec_led_cal_point& point = cal.points[cal.cal_index];
  // Provisional: the pair comparison and the validation below may still lower it.
  point.status = 4;
  // Pairs are compared in both orders because the error is relative to the second sample: 0.50
  // against 0.52 is 3.8 %, 0.52 against 0.50 is 4 %.
  for (int a = 0; a < n; ++a) {
    for (int b = 0; b < n; ++b) {
      const float rg_err = std::fabs(cal.samples_rg[a] - cal.samples_rg[b]) / cal.samples_rg[b];
      const float bg_err = std::fabs(cal.samples_bg[a] - cal.samples_bg[b]) / cal.samples_bg[b];
      if (rg_err > t.max_sample_diff || bg_err > t.max_sample_diff) {
        AEC_LED_CAL_LOG(kAecLogTrace,
                        "rg err %f or bg err %f exceed %f, sample %d rg %f bg %f, sample %d rg %f bg %f", rg_err,
                        bg_err, t.max_sample_diff, a, cal.samples_rg[a], cal.samples_bg[a], b, cal.samples_rg[b],
                        cal.samples_bg[b]);
        // The state and the samples stay as they are, so collection goes on with the next frame.
        point.status = 2;
        return;
      }
    }
  }
  double rg = 0.0;
  double bgr = 0.0;
  for (int i = 0; i < n; ++i) {
    rg += cal.samples_rg[i];
    bgr += cal.samples_bg[i];
  }
  point.rg = static_cast<float>(rg / n);
  point.bg = static_cast<float>(bgr / n);
  AEC_LED_CAL_LOG(kAecLogTrace, "tentative averaged LED Calibration ratios for cal idx %d: (%f, %f)",
                  static_cast<int>(cal.cal_index), point.rg, point.bg);
  if (t.cal_validate_enable != 0) {
    aec_led_cal_validate_data(static_cast<int16_t>(cal.cal_index), &t, cal.points);
  }
  if (point.status == 4) {
    AEC_LED_CAL_LOG(kAecLogTrace, "successfully calibrated cal_index %d", static_cast<int>(cal.cal_index));
    cal.state = 1;
    // Only the last point ends the run, and it passes only if the status of each point is 4.
    if (cal.cal_index + 1 == t.cal_num) {
      bool all = true;
      for (uint32_t i = 0; i < t.cal_num; ++i) all = all && cal.points[i].status == 4;
      cal.state = all ? 6 : 7;
      AEC_LED_CAL_LOG(kAecLogTrace, "calibrated everything, outcome is: %s", all ? "all PASS" : "some FAIL");
    }
  } else {
    // Unlike a disagreement between samples, a failed validation throws away the whole set, and
    // the point's ratios go back to -1. With quit_on_failure set, the next measured frame ends the
    // run.
    aec_led_cal_init_measurements(&cal, n, 1);
    cal.state = 5;
    AEC_LED_CAL_LOG(kAecLogError, "LED calibration validate data failed");
  }
}

// Programs the current point: its LED currents go into the main-flash record and its exposure into
// the running gain and line count. A point that does not fit the tables changes nothing.
void aec_led_cal_apply_setting(_aec_internal_control* aec) {
  if (aec == nullptr) return;
  const aec_led_cal& cal = aec->led_cal;
  const aec_led_match_table_adapter& t = Table(aec);
  const LED_mix_adapter* entry = PointEntry(t, cal.cal_index);
  if (entry == nullptr || t.cal_exp_index[cal.cal_index] >= aec->exp_tbl_val || aec->exp_table == nullptr) {
    AEC_LED_CAL_LOG(kAecLogError, "Invalid calibration point %d of %d", static_cast<int>(cal.cal_index),
                    static_cast<int>(t.cal_num));
    return;
  }
  aec_led_combination_type& main = aec->flash.est_records[1];
  main.led1_current = entry->led1_current;
  main.led2_current = entry->led2_current;
  const uint32_t index = t.cal_exp_index[cal.cal_index];
  aec->exp_index = static_cast<int32_t>(index);
  // Table gains are in 1/256 steps, so 512 is a gain of 2.0.
  aec->gain = static_cast<float>(aec->exp_table[index].gain_q8) / 256.0f;
  aec->line_count = aec->exp_table[index].line_count;
  aec_adrc_gain_params_t& drc = aec->hist_ctrl.adrc_gain_params;
  // Ratios of -1 and gains of 1.0 leave DRC without effect on the measured exposure.
  std::fill(drc.drc_ratios, drc.drc_ratios + 4, -1.0f);
  drc.drc_ratio_gain = 1.0f;
  drc.drc_gain = 1.0f;
  AEC_LED_CAL_LOG(kAecLogTrace, "Exp_index: %d, LED setting: [%d, %d]", static_cast<int>(index),
                  static_cast<int>(main.led1_current), static_cast<int>(main.led2_current));
}

// Reports status 0 outside calibration mode, 1 while running, 2 on success and 3 on failure.
// Ratios are filled in only on success, with the count that aec_led_cal_apply_calibration later
// compares with the tuning.
void aec_led_cal_pack_output(const _aec_internal_control* aec, _aec_led_cal_output_t* output) {
  if (aec == nullptr || output == nullptr) return;
  const aec_led_cal& cal = aec->led_cal;
  *output = {};
  if (cal.is_calib_mode == 0) return;
  if (cal.state == 6) {
    output->status = 2;
    output->count = std::min<uint32_t>(Table(aec).cal_num, kAecLedCalMaxPoints);
    for (uint32_t i = 0; i < output->count; ++i) {
      output->rg[i] = cal.points[i].rg;
      output->bg[i] = cal.points[i].bg;
    }
  } else {
    output->status = cal.state == 7 ? 3 : 1;
  }
}

// Returns 1 with the limits filled in, or 0 with the config untouched.
int aec_led_cal_get_config(const _aec_internal_control* aec, _aec_led_cal_t* config) {
  if (aec == nullptr || config == nullptr) return 0;
  if (aec->led_cal.is_calib_mode == 0) {
    AEC_LED_CAL_LOG(kAecLogTrace, "Not in led cal mode");
    return 0;
  }
  config->cal_num = Table(aec).cal_num;
  // The limits handed out are wider than the internal ones: 4 points give an internal limit of 7
  // and 8 here.
  config->max_cal_count = aec->led_cal.max_cal_count + 1;
  config->frames_per_try = Table(aec).frames_per_try + 2u;
  config->word3 = 20;
  return 1;
}

// Returns 0 when the table's sizes and point indices fit the arrays, else -1. The sizes come first
// because the loop relies on them; a table with no points passes.
int aec_led_cal_check_calib_indexes(const aec_led_match_table_adapter* table) {
  if (table == nullptr) return -1;
  if (table->led_power_size > kMaxPower || table->led_mix_size > kMaxMix) {
    AEC_LED_CAL_LOG(kAecLogError, "core issue with power size %d or mix size %d exceeding max %d %d",
                    static_cast<int>(table->led_power_size), static_cast<int>(table->led_mix_size), kMaxPower, kMaxMix);
    return -1;
  }
  if (table->cal_num > kAecLedCalMaxPoints) {
    AEC_LED_CAL_LOG(kAecLogError, "core issue with calib num %d exceeding max %d", static_cast<int>(table->cal_num),
                    static_cast<int>(kAecLedCalMaxPoints));
    return -1;
  }
  for (uint32_t i = 0; i < table->cal_num; ++i) {
    const auto& p = table->cal_points[i];
    AEC_LED_CAL_LOG(kAecLogTrace, "p_cal[%d] mix idx %d/%d pow idx %d/%d", static_cast<int>(i),
                    static_cast<int>(p.mix_idx), static_cast<int>(table->led_mix_size), static_cast<int>(p.pow_idx),
                    static_cast<int>(table->led_power_size));
    if (p.mix_idx >= table->led_mix_size || p.pow_idx >= table->led_power_size) return -1;
  }
  return 0;
}

// Copies the ratios of the full array, not just the tuned part. The status fields are not written.
void aec_led_cal_backup_ratios(const LED_mix_adapter (*mix)[kAecLedEntries],
                               aec_led_cal_point (*out)[kAecLedEntries]) {
  if (mix == nullptr || out == nullptr) return;
  for (int p = 0; p < kMaxPower; ++p) {
    for (int m = 0; m < kMaxMix; ++m) {
      out[p][m].rg = mix[p][m].ref_x;
      out[p][m].bg = mix[p][m].ref_y;
    }
  }
}

// When x0 and x1 nearly coincide the result is y0 instead of a division by zero. The position is
// not limited, so an x outside the two ends extrapolates.
float aec_led_cal_util_linear_interpolate(float x, float x0, float x1, float y0, float y1) {
  const double t = std::fabs(static_cast<double>(x0) - static_cast<double>(x1)) < 1e-7 ? 0.0
                                                                                        : (static_cast<double>(x) - x0) /
                                                                                              (static_cast<double>(x1) - x0);
  return static_cast<float>(t * y1 + (1.0 - t) * y0);
}

// Writes the measured ratios into the match table in two passes: first the power levels that have
// calibration points, then the levels between or beside them. A record whose count differs from
// the tuning leaves the table as it is.
void aec_led_cal_apply_calibration(_aec_internal_control* aec, const _aec_led_cal_output_t* record) {
  if (aec == nullptr || record == nullptr) {
    AEC_LED_CAL_LOG(kAecLogError, "Invalid pointer %p %p", static_cast<const void*>(aec),
                    static_cast<const void*>(record));
    return;
  }
  aec_led_match_table_adapter& t = Table(aec);
  if (aec_led_cal_check_calib_indexes(&t) != 0) {
    AEC_LED_CAL_LOG(kAecLogTrace, "incorrect calib indexes; return");
    return;
  }
  // Taken before the table is changed, so that a later aec_led_cal_init can put the entry back.
  aec->led_cal.saved_mix_entry = t.led_match_table[0][0];
  aec->led_cal.saved_mix_valid = 1;
  if (record->count == 0 || record->count != t.cal_num) {
    AEC_LED_CAL_LOG(kAecLogTrace, "Calibrate data size %d not expected with tuning size: %d",
                    static_cast<int>(record->count), static_cast<int>(t.cal_num));
    return;
  }
  aec_led_cal_point kept[kAecLedTables][kAecLedEntries];
  // The passes overwrite entries that later ones are scaled against, so the original ratios are
  // kept aside.
  aec_led_cal_backup_ratios(t.led_match_table, kept);
  AEC_LED_CAL_LOG(kAecLogTrace, "BEFORE calibration");
  LogTable(t);

  const int powers = t.led_power_size;
  const int mixes = t.led_mix_size;
  const int points = t.cal_num;
  bool has_points[kAecLedTables] = {};
  // The index check above guarantees that pow_idx lies within the array.
  for (int k = 0; k < points; ++k) has_points[t.cal_points[k].pow_idx] = true;

  // Levels with calibration points: the exact point, or the correction of the one or two neighbours
  // by LED1 current.
  for (int p = 0; p < powers; ++p) {
    if (!has_points[p]) continue;
    for (int m = 0; m < mixes; ++m) {
      LED_mix_adapter& e = t.led_match_table[p][m];
      int exact = -1;
      int above = -1;
      int below = -1;
      for (int k = 0; k < points; ++k) {
        const auto& cp = t.cal_points[k];
        if (cp.pow_idx != p) continue;
        // A point on this very entry settles it; if several share the entry, the first one counts.
        if (cp.mix_idx == m) {
          exact = k;
          break;
        }
        const uint16_t c = t.led_match_table[p][cp.mix_idx].led1_current;
        if (c >= e.led1_current) {
          // Keeps the nearest point on each side. For an entry at current 200 with points at 100,
          // 300 and 500, above becomes the 300 point and below the 100 one.
          if (above < 0 || c < t.led_match_table[p][t.cal_points[above].mix_idx].led1_current) above = k;
        } else if (below < 0 || c > t.led_match_table[p][t.cal_points[below].mix_idx].led1_current) {
          below = k;
        }
      }
      if (exact >= 0) {
        e.ref_x = record->rg[exact];
        e.ref_y = record->bg[exact];
        AEC_LED_CAL_LOG(kAecLogTrace, ",%1.3f,%1.3f,%d,%d", e.ref_x, e.ref_y, p, m);
      } else if (above >= 0 && below >= 0) {
        const aec_led_cal_point& ka = kept[p][t.cal_points[above].mix_idx];
        const aec_led_cal_point& kb = kept[p][t.cal_points[below].mix_idx];
        // Currents choose the neighbours, but the position between them comes from the original
        // ratios: 0.55 between 0.5 and 0.6 is half-way, so measured values of 0.52 and 0.66 give
        // 0.59.
        e.ref_x = aec_led_cal_util_linear_interpolate(kept[p][m].rg, kb.rg, ka.rg, record->rg[below], record->rg[above]);
        e.ref_y = aec_led_cal_util_linear_interpolate(kept[p][m].bg, kb.bg, ka.bg, record->bg[below], record->bg[above]);
      } else {
        // One side is always set here: the level has a point, and none of its points is on this
        // entry.
        const int k = above >= 0 ? above : below;
        const aec_led_cal_point& kk = kept[p][t.cal_points[k].mix_idx];
        // Carries over the neighbour's relative change: measured 0.55 against an original 0.5
        // raises this entry by 10 %.
        e.ref_x = e.ref_x * record->rg[k] / KeptOrFloor(kk.rg);
        e.ref_y = e.ref_y * record->bg[k] / KeptOrFloor(kk.bg);
      }
    }
  }

  // Levels without points: between the calibrated levels below and above by total current, or scaled
  // by the one calibrated neighbour's correction.
  int lower = -1;
  // Must follow the first pass, since it reads the corrected entries of the calibrated levels.
  // Going upwards, lower is the last calibrated level passed.
  for (int p = 0; p < powers; ++p) {
    if (has_points[p]) {
      lower = p;
      continue;
    }
    int upper = -1;
    for (int q = p + 1; q < powers; ++q) {
      if (has_points[q]) {
        upper = q;
        break;
      }
    }
    for (int m = 0; m < mixes; ++m) {
      LED_mix_adapter& e = t.led_match_table[p][m];
      auto total = [&](int level) {
        const LED_mix_adapter& x = t.led_match_table[level][m];
        return static_cast<float>(x.led1_current) + static_cast<float>(x.led2_current);
      };
      if (lower >= 0 && upper >= 0) {
        const LED_mix_adapter& lo = t.led_match_table[lower][m];
        const LED_mix_adapter& hi = t.led_match_table[upper][m];
        const float x = total(p);
        // The position here comes from the summed current of both LEDs: 300 between levels of 200
        // and 400 takes the mean of their corrected ratios.
        e.ref_x = aec_led_cal_util_linear_interpolate(x, total(lower), total(upper), lo.ref_x, hi.ref_x);
        e.ref_y = aec_led_cal_util_linear_interpolate(x, total(lower), total(upper), lo.ref_y, hi.ref_y);
      } else if (lower >= 0 || upper >= 0) {
        const int n = lower >= 0 ? lower : upper;
        // The neighbour's new ratio over its original one gives the correction; this entry still
        // holds its own original ratio until now.
        e.ref_x = e.ref_x * t.led_match_table[n][m].ref_x / KeptOrFloor(kept[n][m].rg);
        e.ref_y = e.ref_y * t.led_match_table[n][m].ref_y / KeptOrFloor(kept[n][m].bg);
      } else {
        AEC_LED_CAL_LOG(kAecLogTrace, "strange state");
      }
    }
  }
  AEC_LED_CAL_LOG(kAecLogTrace, "AFTER calibration");
  LogTable(t);
}
