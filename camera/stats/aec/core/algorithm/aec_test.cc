/*
 * Drives the exposure core through artificial patterns: an index sweep, a gain-for-lines trade on
 * the SVHDR pair, a wandering region of interest, a motion ratio sweep and a scripted exposure
 * scan. The first four are independent of each other and carry their position from call to call in
 * the core, except for the reflection direction, which is process-wide and guarded by a mutex. The
 * scan is a state machine advanced by aec_test_scan_enter: idle records the starting exposure,
 * START computes a method's first setting, and the test states step it until the method is done.
 * aec_test_ae_scan_setup belongs before a scan, because it computes the line step and clears the
 * done flag of the previous one.
 */
#include "camera/stats/aec/core/algorithm/aec_test.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "camera/common/float_to_integer.h"
#include "camera/stats/aec/core/algorithm/aec_set.h"
#include "camera/stats/aec/core/algorithm/aec_utils.h"
#include "camera/stats/aec/core/aec_log.h"
#include "platform/camera/camx_utils.h"

#define AEC_TEST_LOG(mask, format, ...) AEC_CORE_LOG("aec_test", mask, format, ##__VA_ARGS__)
// Every AE_SCAN message is logged at error level.
#define AE_SCAN_LOG(format, ...) AEC_TEST_LOG(kAecLogError, format, ##__VA_ARGS__)

using camera_common::float_to_integer;

namespace {

constexpr int kStreams = 6;
// The order matters: the writer computes the index from pass and method, three methods of the
// first pass and then three of the second.
constexpr const char* kStreamPaths[kStreams] = {
    "/data/vendor/camera/AEC_scan_test1_method0.txt", "/data/vendor/camera/AEC_scan_test1_method1.txt",
    "/data/vendor/camera/AEC_scan_test1_method2.txt", "/data/vendor/camera/AEC_scan_test2_method0.txt",
    "/data/vendor/camera/AEC_scan_test2_method1.txt", "/data/vendor/camera/AEC_scan_test2_method2.txt",
};
// The centre luma the ramps are scaled to, and the smallest start luma they divide by.
constexpr float kScanLuma = 5.0f;
constexpr float kMinStartLuma = 0.5f;

// The reflection test's direction, shared by every core of the process.
struct Reflection {
  std::mutex mutex;
  int direction = -1;
};
Reflection& Shared() {
  static Reflection r;
  return r;
}

// Line count rounded to the nearest integer, the gain carrying the rounding.
void RoundLines(float* gain, float* lines) {
  const float rounded = std::trunc(*lines + 0.5f);
  if (rounded > 0.0f) *gain = *gain * *lines / rounded;
  *lines = rounded;
}

void EndScan(_aec_internal_control* aec) {
  aec->ae_scan.state = 0;
  aec->ae_scan.done = 1;
  aec_test_scan_close_file(aec);
}

}  // namespace

namespace aec_test_testing {
// Puts the direction back to its initial value, so a test does not depend on how many reflections
// ran earlier in the process.
void Reset() {
  std::lock_guard<std::mutex> lock(Shared().mutex);
  Shared().direction = -1;
}
}  // namespace aec_test_testing

const char* aec_test_scan_stream_path(int index) { return index >= 0 && index < kStreams ? kStreamPaths[index] : ""; }

// Moves the index by 2 on every third processed frame and holds the saved index on the others. The
// ends turn the sweep round: with exp_tbl_val 700 it runs between 1 and 699, a step from 699 to
// 701 being pulled back to 699 with the direction reversed.
void aec_test_convergence(_aec_internal_control* aec) {
  if (aec->proc_frame_count % 3 != 0) {
    aec->exp_index = aec->exp_index_saved;
  } else {
    aec->exp_index += aec->test_sweep_up != 0 ? 2 : -2;
  }
  // Widened to 64 bits so that the subtraction cannot overflow for an extreme index.
  if (static_cast<int64_t>(aec->exp_index) - 2 < 0) {
    aec->test_sweep_up = 1;
    aec->exp_index = 1;
  }
  if (static_cast<int64_t>(aec->exp_index) > static_cast<int64_t>(aec->exp_tbl_val) - 1) {
    aec->test_sweep_up = 0;
    aec->exp_index = static_cast<int32_t>(aec->exp_tbl_val) - 1;
  }
}

// Trades gain against lines over three consecutive frames in each 30, leaving their product about
// the same. From direction -1, frame 0 doubles both gains, frame 1 halves both line counts and
// frame 2 flips the direction; frames 30 and 31 then undo it.
void aec_test_svhdr_reflection(_aec_internal_control* aec) {
  std::lock_guard<std::mutex> lock(Shared().mutex);
  int& direction = Shared().direction;
  const float r = direction == 1 ? 0.5f : 2.0f;
  const int64_t f = aec->stats.frame_id;
  aec_svhdr_pair_t& pair = aec->svhdr_out;
  if (f % 30 == 0) {
    pair.gain[0] *= r;
    pair.gain[1] *= r;
  }
  if ((f - 1) % 30 == 0) {
    pair.line_count[0] = float_to_integer<uint32_t>(static_cast<float>(pair.line_count[0]) / r);
    pair.line_count[1] = float_to_integer<uint32_t>(static_cast<float>(pair.line_count[1]) / r);
  }
  // Flipped only after the line counts were changed, since both steps must use the same factor.
  if ((f - 2) % 30 == 0) direction = -direction;
}

void aec_test_roi(_aec_internal_control* aec) {
  aec_ez_t& ez = aec->ez;
  const uint32_t w = aec->preview_width;
  const uint32_t h = aec->preview_height;
  // Moves on the 11th call and then every 150 calls. For a 1920x1080 preview the steps are 320 and
  // 270, so x goes from 0 to 1600, wraps to 0 and moves y down a row; after y = 810 the walk
  // restarts at the top.
  if (ez.test_roi_count % 150 == 10) {
    if (ez.test_roi_x + w / 6 >= w) {
      ez.test_roi_x = 0;
      ez.test_roi_y += h / 4;
      if (ez.test_roi_y >= h) ez.test_roi_y = 0;
    } else {
      ez.test_roi_x += w / 6;
    }
    q3a_core_roi_configuration_type roi{};
    roi.roi[0].x = static_cast<float>(ez.test_roi_x);
    roi.roi[0].y = static_cast<float>(ez.test_roi_y);
    roi.num_roi = 1;
    aec_set_roi(aec, &roi);
  }
  ez.test_roi_count += 1;
}

// Returns the first motion tuning value scaled by a ratio that changes by a factor of 1.2 every 30
// calls. It swings between 0.7 and 16, taking 18 steps each way, the last one cut to the limit.
float aec_test_motion_iso(_aec_internal_control* aec) {
  aec_ez_t& ez = aec->ez;
  if (ez.test_motion_count % 30 == 0) {
    if (ez.test_motion_up != 0) {
      ez.test_motion_ratio *= 1.2f;
      if (ez.test_motion_ratio >= 16.0f) {
        ez.test_motion_ratio = 16.0f;
        ez.test_motion_up = 0;
      }
    } else {
      ez.test_motion_ratio /= 1.2f;
      if (ez.test_motion_ratio <= 0.7f) {
        ez.test_motion_ratio = 0.7f;
        ez.test_motion_up = 1;
      }
    }
  }
  ez.test_motion_count += 1;
  return ez.test_motion_ratio * aec->motion_tuning.f[0];
}

// Files are closed whatever the config, but only a non-zero config clears the done flag, which
// lets the idle state start a scan, and files_open, which makes the next frame open the files
// again.
void aec_test_ae_scan_setup(_aec_internal_control* aec, int config) {
  aec_test_ae_scan_t& scan = aec->ae_scan;
  scan.config = static_cast<uint32_t>(config);
  scan.state = 0;
  aec_test_scan_close_file(aec);
  if (config != 0) {
    scan.done = 0;
    scan.files_open = 0;
  }
  scan.freq = scan.param == 0 || scan.param == 60 ? 60.0f : static_cast<float>(scan.param);
  const float per_line = static_cast<float>(aec->sensor.pixel_clock_per_line);
  // Number of lines in half a period of freq. At 60 and 100000 lines per second, 1/120 s gives
  // 833.3 lines. A zero line length gives step 0 instead of a division by zero.
  scan.line_step = per_line > 0.0f
                       ? 1.0f / (2.0f * scan.freq) * static_cast<float>(aec->sensor.pixel_clock) / per_line
                       : 0.0f;
}

// Averages the middle eighth of the grid in each direction: a 64x48 grid uses 8x6 regions starting
// at column 28, row 21. Grids under 8 regions either way, or a zero frame count, give 0, which the
// method setup raises to its minimum luma.
float aec_test_scan_calc_center_luma(const _aec_internal_control* aec) {
  const aec_algo_parsed_stats_t& p = aec->parsed_stats;
  const uint32_t w = std::min(p.num_regions_h, kAecMaxBgRegionsH);
  const uint32_t h = std::min(p.num_regions_v, kAecMaxBgRegionsV);
  const uint32_t cols = w / 8;
  const uint32_t rows = h / 8;
  if (cols == 0 || rows == 0 || aec->stats_frame_count == 0) return 0.0f;
  const uint32_t x0 = (w - cols) / 2;
  const uint32_t y0 = (h - rows) / 2;
  float sum = 0.0f;
  for (uint32_t r = y0; r < y0 + rows; ++r) {
    for (uint32_t c = x0; c < x0 + cols; ++c) sum += p.region_luma[r * w + c];
  }
  return sum / static_cast<float>(cols * rows) / static_cast<float>(aec->stats_frame_count);
}

void aec_test_scan_get_method_setup(_aec_internal_control* aec) {
  aec_test_ae_scan_t& scan = aec->ae_scan;
  scan.done_ratio = 32.0f;
  scan.skip = scan.skip_per_step;
  const float g0 = scan.start_gain;
  const float l0 = scan.start_line_count;
  const float y0 = std::max(scan.start_luma, kMinStartLuma);
  float gain = scan.gain;
  float lines = scan.line_count;
  switch (scan.method) {
    case 0:
      scan.step = 0;
      gain = 8.0f;
      // Same exposure as at the start, moved to gain 8: gain 2 x 1000 lines becomes 8 x 250. The
      // steps then swing gain against lines, so this method ends on a swing of 8 in one of them.
      lines = std::trunc(g0 * l0 / 8.0f);
      scan.done_ratio = 8.0f;
      break;
    case 1:
      // All of the target exposure goes into lines: gain 2 x 1000 lines at luma 50 becomes 200
      // lines at gain 1, and only the gain grows from there.
      lines = g0 * l0 * kScanLuma / y0;
      gain = 1.0f;
      break;
    case 2: {
      scan.down = 0;
      const float t = kScanLuma / y0;
      const float s = std::max(std::trunc(scan.line_step), 1.0f);
      lines = s;
      // Gain rises above 1 only if one line step at gain 1 would fall short of the target. With
      // gain 8, 1000 lines, luma 20 and 833 lines, the target product is 2000 and the gain becomes
      // 2.4.
      gain = g0 > 0.0f && l0 > 0.0f && (1.0f / g0) * (s / l0) < t ? t * g0 * l0 / s : 1.0f;
      break;
    }
    case 3: {
      // The square root splits the change evenly: luma 20 gives k = 2, halving both gain and lines
      // for a quarter of the exposure.
      const float k = std::sqrt(y0 / kScanLuma);
      gain = g0 / k;
      lines = l0 / k;
      if (gain < 1.0f) {
        lines *= gain;
        gain = 1.0f;
      }
      if (lines < 1.0f) {
        gain *= lines;
        lines = 1.0f;
      }
      break;
    }
    default: AE_SCAN_LOG("AE_SCAN: ERROR! Invalid Method %d", static_cast<int>(scan.method)); break;
  }
  RoundLines(&gain, &lines);
  scan.gain = gain;
  scan.line_count = lines;
  // The rounded first setting is the baseline the done check divides by, so it is stored after
  // rounding.
  scan.method_gain = gain;
  scan.method_line_count = lines;
}

void aec_test_get_next_setting(aec_test_ae_scan_t* scan) {
  scan->skip = scan->skip_per_step;
  if (scan->state != 2 && scan->state != 3) {
    AE_SCAN_LOG("AE_SCAN: ERROR! Invalid STATE %d", static_cast<int>(scan->state));
    return;
  }
  float g = scan->gain;
  float l = scan->line_count;
  switch (scan->method) {
    case 0: {
      scan->step += 1;
      const uint32_t n = scan->step;
      // Odd steps use the reciprocal, so the setting alternates around the method's start with a
      // growing swing. From 8 x 250, step 1 lowers the gain to about 7.78 with 257 lines and step
      // 2 raises it to about 8.49.
      float f = std::pow(1.03f, static_cast<float>(n));
      if (n % 2 == 1) f = 1.0f / f;
      float gp = scan->method_gain * f;
      float lp = scan->method_line_count / f;
      if (gp < 1.0f) {
        lp = lp * (1.0f / gp);
        gp = 1.0f;
      }
      const float whole = std::trunc(lp);
      l = whole;
      g = whole > 0.0f ? gp * lp / whole : gp;
      break;
    }
    case 1: g *= 1.0609f; break;
    case 2: l = scan->down != 0 ? l - scan->line_step : l + scan->line_step; break;
    case 3:
      g *= 1.03f;
      l *= 1.03f;
      break;
    default: AE_SCAN_LOG("AE_SCAN: ERROR! Invalid Method %d", static_cast<int>(scan->method)); return;
  }
  RoundLines(&g, &l);
  scan->gain = g;
  scan->line_count = l;
}

int aec_test_scan_is_current_method_done(aec_test_ae_scan_t* scan) {
  const float g = scan->gain;
  const float l = scan->line_count;
  const float g0 = scan->method_gain;
  const float l0 = scan->method_line_count;
  // A baseline that is not positive, NaN included, ends the method at once and keeps the divisions
  // below valid.
  if (!(g0 > 0.0f) || !(l0 > 0.0f)) return 1;
  const float rg = g / g0;
  const float rl = l / l0;
  const float single = rl > rg ? rl : rg;
  // The largest of the exposure, gain and line ratios counts, so a method whose product stays
  // constant can still finish.
  const float ratio = std::max(g * l / (g0 * l0), single);
  int done = ratio >= scan->done_ratio ? 1 : 0;
  if (scan->method == 2) {
    if (scan->down != 0) {
      done = l <= scan->line_step ? 1 : 0;
    } else if (done != 0) {
      // Reaching the ratio on the way up only turns the ramp round; the method ends when the lines
      // are back down to one step.
      scan->down = 1;
      done = 0;
    }
  }
  if (done != 0) AE_SCAN_LOG("AE_SCAN: done ratio %f = ( %f * %f ) / ( %f * %f )", ratio, g, l, g0, l0);
  return done;
}

void aec_test_scan_openfile(_aec_internal_control* aec) {
  aec_test_ae_scan_t& scan = aec->ae_scan;
  aec_test_scan_close_file(aec);
  // Set before the property check, so a disabled dump or a failed open is not retried on every
  // frame.
  scan.files_open = 1;
  if (CamX::Utils::GetPropertyInt("persist.camera.fatp.enable", 0) != 1) return;
  for (int i = 0; i < kStreams; ++i) {
    FILE* f = aec_utils_create_dump_file(kStreamPaths[i], true);
    if (f == nullptr) {
      AE_SCAN_LOG("File open error");
      continue;
    }
    std::fprintf(f, "%d %d %f %f %f\n", static_cast<int>(scan.state), static_cast<int>(scan.method),
                 scan.center_luma, aec->gain, static_cast<float>(aec->line_count));
    aec->ae_scan_streams[i] = f;
  }
}

void aec_test_scan_write_file(_aec_internal_control* aec) {
  const aec_test_ae_scan_t& scan = aec->ae_scan;
  if ((scan.state != 2 && scan.state != 3) || scan.method > 2) return;
  // State 3 with method 1 selects stream 4. A stream that was not opened or is already closed is
  // null and is skipped.
  FILE* f = aec->ae_scan_streams[(scan.state - 2) * 3 + scan.method];
  if (f == nullptr) return;
  std::fprintf(f, "%d %d %f %f %f \n", static_cast<int>(scan.state), static_cast<int>(scan.method), scan.center_luma,
               aec->gain, static_cast<float>(aec->line_count));
}

void aec_test_scan_close_file(_aec_internal_control* aec) {
  if (aec == nullptr) return;
  for (FILE*& f : aec->ae_scan_streams) {
    if (f != nullptr) std::fclose(f);
    // Cleared so that a second close does nothing and later writes see no file.
    f = nullptr;
  }
}

void aec_test_scan_enter(_aec_internal_control* aec) {
  aec_test_ae_scan_t& scan = aec->ae_scan;
  scan.center_luma = aec_test_scan_calc_center_luma(aec);
  AE_SCAN_LOG("AE_SCAN: ENTER: LUMA : %f %f %f %f", aec->cur_luma, scan.center_luma, aec->gain,
              static_cast<float>(aec->line_count));
  if (scan.files_open != 0) {
    aec_test_scan_write_file(aec);
  } else {
    aec_test_scan_openfile(aec);
  }
  // The frame was already logged to file above. Returning here leaves the core's gain and line
  // count as they are.
  if (scan.skip > 0) {
    AE_SCAN_LOG("AE_SCAN: Skipping frame %d (%d)", static_cast<int>(scan.skip), static_cast<int>(scan.skip_per_step));
    scan.skip -= 1;
    return;
  }
  scan.skip = 5;
  const uint32_t s = scan.state;
  switch (s) {
    case 0:
      AE_SCAN_LOG("AE_SCAN: State : IDLE");
      if (scan.done != 1) {
        scan.start_gain = aec->gain;
        scan.start_line_count = static_cast<float>(aec->line_count);
        scan.start_luma = scan.center_luma;
        scan.gain = scan.start_gain;
        scan.line_count = scan.start_line_count;
        scan.state = 1;
        scan.method = 0;
        scan.skip_per_step = 5;
        scan.pass = 0;
      }
      break;
    case 1:
      AE_SCAN_LOG("AE_SCAN: State : START");
      aec_test_scan_get_method_setup(aec);
      // A non-zero skip per step marks the first pass, state 2; zero marks the second, state 3,
      // which changes the setting on every frame.
      scan.state = scan.skip_per_step != 0 ? 2 : 3;
      break;
    case 2:
    case 3:
      AE_SCAN_LOG("AE_SCAN:State: TEST_%d", static_cast<int>(s - 1));
      if (aec_test_scan_is_current_method_done(&scan) != 0) {
        AE_SCAN_LOG("AE_SCAN: Ended method : %d", static_cast<int>(scan.method));
        // Set before the switch, because ending the scan below must be able to replace it with
        // idle.
        scan.state = 1;
        switch (scan.method) {
          case 0: scan.method = 1; break;
          case 1: scan.method = 2; break;
          case 2:
            scan.pass += 1;
            if (scan.pass >= 1) {
              // After the last method of the first pass the methods run again without skips; after
              // the second pass the scan ends.
              scan.skip_per_step = 0;
              scan.method = 0;
              scan.pass = 0;
              if (s == 3) EndScan(aec);
            }
            break;
          default:
            scan.method = 0;
            if (s == 2) {
              scan.skip_per_step = 0;
            } else {
              EndScan(aec);
            }
            break;
        }
        // Each method starts from the recorded exposure, which is also what the core gets back
        // when the scan ends.
        scan.gain = scan.start_gain;
        scan.line_count = scan.start_line_count;
        scan.skip = 5;
      } else {
        aec_test_get_next_setting(&scan);
      }
      break;
    default: AE_SCAN_LOG("AE_SCAN: ERROR! Invalid STATE %d", static_cast<int>(s)); break;
  }
  aec->gain = scan.gain;
  aec->line_count = float_to_integer<uint32_t>(scan.line_count);
  AE_SCAN_LOG("AE_SCAN: DEBUG new : cur gain %f line %f", aec->gain, scan.line_count);
}
