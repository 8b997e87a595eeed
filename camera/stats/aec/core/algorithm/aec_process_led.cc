// LED need and speckle screening: the per-frame decision whether the LED and the flash are needed (lux
// hysteresis), and the services of the LED estimation that screen speckles out of the per-region LED
// ratio map, dilate a 16 x 16 mask, adjust the ratio map by a percentile and estimate the lux index
// under the main flash.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "camera/stats/aec/core/aec_log.h"
#include "camera/stats/aec/core/algorithm/aec_process.h"

// Decides whether LED and flash are needed and corrects the per-region LED ratios behind the flash
// estimate. The decision function keeps its state in the flash and LED face structures, so its
// result depends on earlier calls as well as the current lux index. Speckle screening marks
// saturated cells, widens the mask by one cell through the dilation and uses the weight function
// to pull the marked ratios towards 1. The percentile adjustment and the lux estimate stand apart
// and work from values measured beforehand.
#define AEC_PROCESS_LOG(mask, format, ...) AEC_CORE_LOG("aec_process", (mask), format, ##__VA_ARGS__)

namespace {

constexpr int kGridSide = 16;
constexpr float kLog10Step = 0.012837225f;  // log10(1.03)

}  // namespace

// Runs in a fixed order: the lux decisions first, then the snapshot decision built on them, then
// flash_needed, which may copy either one.
void aec_process_update_led_needed(_aec_internal_control* aec) {
  aec_algo_flash_t& flash = aec->flash;
  const aec_flash_tuning_adapter& tuning = flash.tuning;
  // A higher lux index means a darker scene. With limits 300 and 350 the LED becomes needed at 350
  // and is dropped at 300; at 340 the earlier answer stays, which prevents flicker between the
  // two. While the LED state is 1 or an estimate is held, the index is not consulted and the
  // answer is pinned to 1.
  if (flash.led_state != 1 && flash.est_valid == 0) {
    if (flash.led_lux_needed == 1) {
      if (aec->lux_idx <= static_cast<float>(tuning.led_low_lux_idx)) flash.led_lux_needed = 0;
    } else if (flash.led_lux_needed == 0 && aec->lux_idx >= static_cast<float>(tuning.led_high_lux_idx)) {
      flash.led_lux_needed = 1;
    }
  } else {
    flash.led_lux_needed = 1;
  }

  // The same hysteresis with its own limits and state, updated only in LED state 0 and otherwise
  // held.
  if (flash.led_state == 0) {
    aec_algo_led_fd_ctrl_t& led_fd = aec->led_fd_tuning;
    if (led_fd.lux_needed == 1) {
      if (aec->lux_idx <= static_cast<float>(led_fd.tuning.low_lux_idx)) led_fd.lux_needed = 0;
    } else if (led_fd.lux_needed == 0 && aec->lux_idx >= static_cast<float>(led_fd.tuning.high_lux_idx)) {
      led_fd.lux_needed = 1;
    }
  }

  if (flash.led_mode == 2) {
    flash.snapshot_led_needed = 1;
  } else if (flash.led_lux_needed != 0) {
    // With the sensor's mode flag set, LED mode 0 suppresses the snapshot LED even in the dark.
    flash.snapshot_led_needed = (aec->sensor.mode_flag != 0 && flash.led_mode == 0) ? 0 : 1;
  } else {
    flash.snapshot_led_needed = 0;
  }

  const bool mode_on_or_auto = flash.led_mode == 1 || flash.led_mode == 2;
  // The first matching rule wins. An LED in state 1, a locked estimate or a running reset hold
  // overrides both the tuning choice and the lux decision, so moving a rule changes the result.
  if (flash.led_state == 1) {
    flash.flash_needed = 1;
  } else if ((aec_process_is_locked(aec) != 0 && flash.est_valid != 0) ||
             (flash.reset_hold_count > 0 && mode_on_or_auto)) {
    flash.flash_needed = 1;
  } else if (tuning.flash_follows_snapshot_decision != 0) {
    flash.flash_needed = flash.snapshot_led_needed;
  } else if (mode_on_or_auto) {
    flash.flash_needed = flash.led_lux_needed;
  } else {
    flash.flash_needed = 0;
  }
}

// Grows the mask by one cell up, down, left and right, in place. New cells are marked 2 and
// neighbours are tested for exactly 1, so growth does not feed on itself: 0 1 0 0 becomes 2 1 2 0
// and then 1 1 1 0. Writing 1 directly would spread it to the end of the row.
void aec_process_util_dilate_binary_mask(uint8_t* mask, uint16_t width, uint16_t height) {
  if (mask == nullptr || width == 0 || height == 0) {
    AEC_PROCESS_LOG(kAecLogError, "ERROR! mask ptr (%p), width (%d), height (%d)", static_cast<void*>(mask),
                    static_cast<int>(width), static_cast<int>(height));
    return;
  }
  const int w = width;
  const int h = height;
  for (int row = 0; row < h; ++row) {
    for (int col = 0; col < w; ++col) {
      uint8_t& m = mask[row * w + col];
      if (m != 0) continue;
      const bool grows = (col > 0 && mask[row * w + col - 1] == 1) || (col < w - 1 && mask[row * w + col + 1] == 1) ||
                         (row > 0 && mask[(row - 1) * w + col] == 1) ||
                         (row < h - 1 && mask[(row + 1) * w + col] == 1);
      if (grows) m = 2;
    }
  }
  for (int i = 0; i < w * h; ++i) {
    if (mask[i] == 2) mask[i] = 1;
  }
}

// The highest saturation among the cell and its marked neighbours sets the weight, so a cell
// beside a speckle is damped too. With limits 0.2 and 0.6, a maximum of 0.4 gives r 0.5 and weight
// 0.125; at the upper limit the weight is 0 and at the lower one 1. Invalid arguments give the
// neutral 1.
float aec_process_led_speckle_get_weight(const uint8_t* mask, const float* saturation, int index, int width,
                                         int height, float start, float end) {
  if (saturation == nullptr || mask == nullptr || width <= 0 || height <= 0 || index < 0 ||
      static_cast<int64_t>(index) > static_cast<int64_t>(width) * height - 1) {
    AEC_PROCESS_LOG(kAecLogError, "Null Pointer!");
    return 1.0f;
  }
  const int row = index / width;
  const int col = index % width;
  // Tests `exists` before indexing, so cells beyond the grid edge are not read. Unmarked
  // neighbours count as 0.
  auto neighbour = [&](bool exists, int at) { return exists && mask[at] != 0 ? saturation[at] : 0.0f; };
  const float own = saturation[index];
  const float above = neighbour(row > 0, index - width);
  const float below = neighbour(row < height - 1, index + width);
  const float left = neighbour(col > 0, index - 1);
  const float right = neighbour(col < width - 1, index + 1);
  float m = std::max({own, above, below, left, right});
  m = std::min(std::max(m, start), end);
  // The caller checked start < end; a degenerate range gives the neutral weight.
  const float r = end > start ? (end - m) / (end - start) : 1.0f;
  const float weight = r * r * r;
  AEC_PROCESS_LOG(kAecLogTrace,
                  "neighbor sat : %f %f %f %f %f, max %f , interp %f weight %f , start %f , end %f", own, above,
                  below, left, right, m, r, weight, start, end);
  return weight;
}

void aec_process_led_speckle_screening(_aec_internal_control* aec, aec_algo_flash_t* flash) {
  const float start = flash->tuning.speckle_sat_start;
  const float end = flash->tuning.speckle_sat_end;
  // The negated comparison also turns away NaN limits. The weight divides by end - start, so the
  // range must have width.
  if (!(start < end) || end < 0.0f) {
    AEC_PROCESS_LOG(kAecLogError, "Invalid sat range %f : %f", start, end);
    return;
  }
  uint8_t speckles[kAecFlashGrid] = {};
  bool any = false;
  for (int i = 0; i < kAecFlashGrid; ++i) {
    // Excluded cells cannot start a speckle, though the dilation may still mark them when they lie
    // next to one.
    if (flash->exclusion_mask[i] == 0 && aec->sy_saturation[i] > start) {
      speckles[i] = 1;
      any = true;
      AEC_PROCESS_LOG(kAecLogTrace, "speckle@i=%d, sat %f", i, aec->sy_saturation[i]);
    }
  }
  if (!any) {
    AEC_PROCESS_LOG(kAecLogTrace, "No Speckles detected. end routine");
    return;
  }
  aec_process_util_dilate_binary_mask(speckles, kGridSide, kGridSide);
  // The first and last rows are left out.
  for (int i = kGridSide; i < kAecFlashGrid - kGridSide; ++i) {
    // Marked cells in the outer rows still count as neighbours for the rows next to them. The
    // weights read saturation, not k, so the order of cells does not matter.
    if (speckles[i] == 0) continue;
    const float w = aec_process_led_speckle_get_weight(speckles, aec->sy_saturation, i, kGridSide, kGridSide, start,
                                                       end);
    // Shrinks the part of the ratio above 1: k 3 with weight 0.125 becomes 1.25, and weight 0
    // leaves 1, meaning no LED contribution.
    const float k = (flash->k[i] - 1.0f) * w + 1.0f;
    AEC_PROCESS_LOG(kAecLogTrace, "modify k: i:%d, k %f ==> k %f", i, flash->k[i], k);
    flash->k[i] = std::max(k, 1.0f);
  }
}

// Rewrites k as its excess over a floor taken from `sorted`, plus 1, and stretches the large
// values. With a floor of 1.4, k 2 gives d 1.6, and strength 0.5 gives 0.5 * 1.6 + 0.5 * 4.096 =
// 2.848. Values at or below the floor become 1. An invalid percentile or strength is logged and
// replaced by the effect of 0.
void aec_process_compute_k_stats_adj(const float* sorted, float* k, float top_percentile, float strength) {
  float q = 1.0f;
  if (!(top_percentile >= 0.0f && top_percentile <= 1.0f)) {
    AEC_PROCESS_LOG(kAecLogError, "Invalid Percentile : %f", top_percentile);
  } else {
    q = 1.0f - top_percentile;
  }
  float a = 1.0f;
  if (!(strength >= 0.0f && strength <= 1.0f)) {
    AEC_PROCESS_LOG(kAecLogError, "Invalid saturation prevent strength : %f", strength);
  } else {
    a = 1.0f - strength;
  }
  // A top percentile of 0.1 gives q 0.9 and index 229. The bounds keep the index inside the grid.
  const int at = std::min(std::max(static_cast<int>(q * 255.0f), 0), kAecFlashGrid - 1);
  const float floor = sorted[at];
  for (int i = 0; i < kAecFlashGrid; ++i) {
    const float d = 1.0f + (k[i] > floor ? k[i] - floor : 0.0f);
    k[i] = a * d + (1.0f - a) * d * d * d;
  }
  AEC_PROCESS_LOG(kAecLogTrace, "adjust by top %f percent, floor %f, sat prevent strength %f", top_percentile,
                  floor, strength);
}

float aec_process_estimate_led_lux_index(_aec_internal_control* aec, float flux_ratio) {
  const aec_algo_flash_t& flash = aec->flash;
  // Brings the LED-on luma to the LED-off exposure at 3 percent per index step: 60 measured 10
  // steps lower becomes about 80.6. The 64-bit difference may be negative when the LED-on index is
  // the higher one.
  const float normalised =
      flash.on_luma * std::pow(1.03f, static_cast<float>(static_cast<int64_t>(flash.off_exp_index) - flash.on_exp_index));
  // The flux ratio scales just the light the LED added: off luma 20, normalised 80 and ratio 3
  // give 200. If the LED added nothing, the off luma is used.
  const float est = normalised > flash.off_luma ? flash.off_luma + (normalised - flash.off_luma) * flux_ratio
                                                : flash.off_luma;
  const float offset = aec->ev_comp_offset_enable != 0 ? aec->ev_comp_offset : 0.0f;
  float idx = static_cast<float>(flash.off_exp_index);
  // A luma or target that is not positive has no logarithm: the index stays the LED-off index.
  if (est > 0.0f && aec->luma_target_default > 0.0f) {
    // Counts the 3 percent steps between estimate and target: a target of 50 against 200 is about
    // -46.9, so an off index of 200 becomes 153.1.
    idx += std::log10(aec->luma_target_default / est) / kLog10Step;
  } else {
    AEC_PROCESS_LOG(kAecLogError, "LED lux estimate: luma %f or target %f not positive", est,
                    aec->luma_target_default);
  }
  idx += offset;
  // Catches a NaN as well as a negative index.
  if (!(idx >= 0.0f)) idx = 0.0f;
  AEC_PROCESS_LOG(kAecLogTrace,
                  "avg_luma(%f, %f), indices(%d, %d), normalized_luma(%f, %f), comp_offset(%f), led_lux_index(%f)",
                  flash.off_luma, flash.on_luma, static_cast<int>(flash.off_exp_index),
                  static_cast<int>(flash.on_exp_index), normalised, est, offset, idx);
  return idx;
}
