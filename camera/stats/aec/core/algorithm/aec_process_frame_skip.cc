// Frame skipping: the dynamic skip of a stable exposure (decision and arming from the reported exposure
// index) and the event-driven skip check of the preview path.
#include <algorithm>
#include <cstdint>

#include "camera/common/float_to_integer.h"
#include "camera/stats/aec/core/aec_log.h"
#include "camera/stats/aec/core/algorithm/aec_get.h"
#include "camera/stats/aec/core/algorithm/aec_process.h"
#include "camera/stats/aec/core/algorithm/aec_set.h"

// Decides which frames to skip, in two ways that meet in the same event counters. The event check
// runs down counters for LED, manual, IR and stream changes and reports a skip while one is still
// running. The dynamic path follows the reported exposure index: the configure function arms
// dfs.skip_count once the index has stayed in a narrow range, and later per-frame calls spend it.
// A low frame rate, LED activity, a valid flash estimate or calibration calls for a reset first.
#define AEC_PROCESS_LOG(mask, format, ...) AEC_CORE_LOG("aec_process", (mask), format, ##__VA_ARGS__)

using camera_common::float_to_integer;

namespace {

constexpr uint32_t kDfsHistory = 5;
constexpr uint32_t kLedSkipFrames = 3;

// A signed count of frames still to skip: counts one down when above 0.
template <typename T>
bool CountDown(T* count) {
  // Read as signed, so an unsigned counter above INT32_MAX counts as nothing left to skip.
  if (static_cast<int32_t>(*count) <= 0) return false;
  *count = static_cast<T>(static_cast<int32_t>(*count) - 1);
  return true;
}

}  // namespace

// The counters run down without an early exit, so overlapping events do not add up: manual_skip at
// 2 with stream_on_skip_cnt at 3 skips three frames, not five. Returning at the first hit would
// stretch the skipping.
int32_t aec_process_check_skip_needed(_aec_internal_control* aec) {
  int32_t skip = 0;
  bool led_frames = false;
  if (aec->flash.led_state == 1) {
    const uint32_t old = aec->led_skip_cnt;
    // Stops at the top instead of wrapping to 0, which would start the three skipped frames again
    // while the LED stays on.
    if (aec->led_skip_cnt < UINT32_MAX) aec->led_skip_cnt += 1;
    if (old < kLedSkipFrames) {
      skip = 1;
      led_frames = true;
      AEC_PROCESS_LOG(kAecLogTrace, "LED current skip %d, skip count %d", static_cast<int>(aec->led_skip_cnt),
                      static_cast<int>(kLedSkipFrames));
    }
  }
  // The hold waits while the LED is on and starts to run down once led_state is 0.
  if (!led_frames && aec->flash.led_state == 0 && CountDown(&aec->flash.reset_hold_count)) {
    skip = 1;
    AEC_PROCESS_LOG(kAecLogTrace, "After LED skip (touch or ZSL snapshot), current cnt %d",
                    static_cast<int>(aec->flash.reset_hold_count));
  }
  if (CountDown(&aec->manual_skip)) {
    skip = 1;
    AEC_PROCESS_LOG(kAecLogTrace, "Manual to Auto switch skip for this frame, cnt %d", static_cast<int>(aec->manual_skip));
  }
  if (CountDown(&aec->ir_switch_skip_cnt)) {
    skip = 1;
    AEC_PROCESS_LOG(kAecLogTrace, "IR.normal mode switch skip for this frame, cnt %d",
                    static_cast<int>(aec->ir_switch_skip_cnt));
  }
  if (CountDown(&aec->stream_on_skip_cnt)) {
    skip = 1;
    AEC_PROCESS_LOG(kAecLogTrace, "Stream on skip for this frame, cnt %d", static_cast<int>(aec->stream_on_skip_cnt));
  }
  if (CountDown(&aec->hjr_on_skip_cnt)) skip = 1;
  if (aec->aggressive_aec.enable != 0) {
    // Aggressive mode discards a pending EV-change skip, so it does not come back when the mode is
    // turned off.
    aec->ev_change_skip_cnt = 0;
  } else if (CountDown(&aec->ev_change_skip_cnt)) {
    skip = 1;
  }
  if (CountDown(&aec->hjr_off_skip_cnt)) skip = 1;
  if (aec_process_is_locked(aec) == 1 && aec->flash.led_state == 0) skip = 1;
  if (aec->aggressive_aec.enable == 0 && aec->aggressive_switch_skip_cnt != 0) {
    aec->aggressive_switch_skip_cnt -= 1;
    skip = 1;
    AEC_PROCESS_LOG(kAecLogTrace, "Skip for Aggressive AEC to normal AEC algo switch");
  }
  // Tested last so that the counters above also run down during calibration.
  if (aec->led_cal.is_calib_mode == 1) {
    AEC_PROCESS_LOG(kAecLogTrace, "Skip for led calibration mode");
    return 1;
  }
  return skip;
}

int32_t aec_process_dfs_is_frame_to_skip(_aec_internal_control* aec) {
  if (aec->dfs.enable == 0) return 0;
  const float fps_f = aec_get_preview_fps(aec);
  const int32_t fps = float_to_integer<int32_t>(fps_f);
  if (static_cast<int64_t>(fps) < static_cast<int64_t>(static_cast<int32_t>(aec->dfs.min_fps)) ||
      aec->flash.led_state != 0 || aec->flash.est_valid == 1 || aec->led_cal.is_calib_mode == 1) {
    AEC_PROCESS_LOG(kAecLogTrace, "Reset DFS count. fps=%d, ledSt=%d, FlashEst=%d", static_cast<int>(fps),
                    static_cast<int>(aec->flash.led_state), static_cast<int>(aec->flash.est_valid));
    aec_set_reset_dynamic_frame_skip(aec);
  }
  AEC_PROCESS_LOG(kAecLogTrace, "StatsID=%d, skipCount=%d", static_cast<int>(aec->stats.frame_id),
                  static_cast<int>(aec->dfs.skip_count));
  if (aec->dfs.skip_count == 0) return 0;
  aec_process_check_skip_needed(aec);  // runs the event counters down; its verdict is not needed
  // With skip_count at 2, two calls return 1 and the third returns 0, unless it is armed or reset
  // in between.
  aec->dfs.skip_count -= 1;
  return 1;
}

void aec_process_configure_dynamic_frame_skip(_aec_internal_control* aec, aec_core_output_type* output) {
  auto& d = aec->dfs;
  if (d.enable != 1 || output == nullptr) return;
  // Stays true when luma is not settled, the history holds fewer than five entries or the range is
  // too wide; each of these ends in the reset below.
  bool reset = true;
  const uint32_t pos = d.hist_pos % kDfsHistory;
  d.exp_index_hist[pos] = static_cast<int32_t>(output->exp_index);
  // The oldest entry is overwritten next. Order does not matter to the range test, which takes
  // just the lowest and highest of the five.
  d.hist_pos = (pos + 1) % kDfsHistory;
  if (d.hist_count < kDfsHistory) d.hist_count += 1;
  if (aec->luma_settled != 1) {
    AEC_PROCESS_LOG(kAecLogTrace, "AEC not settled");
  } else if (d.hist_count == kDfsHistory) {
    int32_t lo = d.exp_index_hist[0];
    int32_t hi = d.exp_index_hist[0];
    for (uint32_t i = 1; i < kDfsHistory; ++i) {
      lo = std::min(lo, d.exp_index_hist[i]);
      hi = std::max(hi, d.exp_index_hist[i]);
    }
    const int64_t range = static_cast<int64_t>(hi) - lo;
    const int32_t thresh = float_to_integer<int32_t>(d.exp_range_thresh);
    // Indices from 200 to 202 give a range of 2, which passes a threshold of 3 but not one of 2.
    if (range < thresh) {
      reset = false;
      d.settle_count += 1;
      // The first stable call just counts; from the second on, each one rearms the full max_skip
      // until a reset breaks the run.
      if (d.settle_count >= 2) d.skip_count = d.max_skip;
    }
    AEC_PROCESS_LOG(kAecLogTrace, "StatsID=%d, Threshold: EI=%d, Range: EI=%d,Settle=%d,ConfigSkip=%d",
                    static_cast<int>(aec->stats.frame_id), static_cast<int>(thresh), static_cast<int>(range),
                    static_cast<int>(d.settle_count), static_cast<int>(d.skip_count));
  }
  if (reset) aec_set_reset_dynamic_frame_skip(aec);
}
