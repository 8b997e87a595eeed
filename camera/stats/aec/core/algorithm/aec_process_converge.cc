// Exposure adjustment of a frame: the compensated target, the choice of the convergence algorithm,
// fast and slow smooth convergence with the holding-time control, the settle check and the frame
// history ring.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "camera/common/float_to_integer.h"
#include "camera/stats/aec/core/aec_log.h"
#include "camera/stats/aec/core/algorithm/aec_test.h"
#include "camera/stats/aec/core/algorithm/aec_get.h"
#include "camera/stats/aec/core/algorithm/aec_process.h"
#include "camera/stats/aec/core/algorithm/aec_set_tuning.h"

// Each frame's exposure step starts in aec_process_adjust_exposure, which builds the compensated
// target and hands control to one convergence routine. The fast and slow routines compare luma
// with that target, allow for steps already sent but not yet visible, and change the exposure
// index through aec_adjust_exp_idx. They also count settled frames. The settle check reads that
// count and target, so it relies on the adjustment having run. Saving the history puts the
// resulting index and luma in a ring of ten frames that later lookups search.
#define AEC_PROCESS_LOG(mask, format, ...) AEC_CORE_LOG("aec_process", (mask), format, ##__VA_ARGS__)

using camera_common::float_to_integer;

namespace {

// When either histogram ratio is high, both convergence routines widen their tolerance and may
// damp their steps.
bool ColourChanging(const _aec_internal_control* aec) { return aec->hist_bg > 2.0f || aec->hist_rg > 2.5f; }

// Lux speed factor of the convergence tuning (1.0 when off).
float LuxSpeedFactor(const _aec_internal_control* aec) {
  const auto& t = aec->conv_tuning;
  if (t.lux_speed_enable == 0) return 1.0f;
  const float lux = aec->lux_idx;
  const float* b = t.lux_break;
  const float* c = t.lux_factor;
  if (lux < b[0]) return c[0];
  // Interpolates between two break points, with flat stretches outside and between the ramps. For
  // breaks 100 and 200 with factors 1 and 2, a lux index of 150 gives 1.5.
  if (lux < b[1]) return b[0] != b[1] ? c[0] + (c[1] - c[0]) * (b[0] - lux) / (b[0] - b[1]) : c[1];
  if (lux < b[2]) return c[1];
  if (lux < b[3]) return b[2] != b[3] ? c[1] + (c[2] - c[1]) * (b[2] - lux) / (b[2] - b[3]) : c[2];
  return c[2];
}

// The value passes through float first, so a double a hair below a whole number, such as
// 2.9999999999, gives 3 and not 2.
int32_t TruncToInt(double v) { return float_to_integer<int32_t>(static_cast<float>(v)); }

// The negated truncation; the one value without a negation saturates instead of wrapping.
int32_t NegTruncToInt(double v) {
  const int32_t x = TruncToInt(v);
  return x == std::numeric_limits<int32_t>::min() ? std::numeric_limits<int32_t>::max() : -x;
}

// max(0, count - share x total) in 64 bits: the share comes from the tuning and its product may
// saturate the truncation at either end.
int32_t CountAboveShare(int32_t count, double share, int32_t total) {
  const int64_t left = static_cast<int64_t>(count) - TruncToInt(share * total);
  return static_cast<int32_t>(std::min<int64_t>(std::max<int64_t>(0, left), std::numeric_limits<int32_t>::max()));
}

}  // namespace

// Turns the wanted index change a into this frame's step, where u is the change already issued but
// not yet seen in the statistics. If u already covers a, or overshoots it, the step is zero.
// Otherwise the rest is scaled by s: a 10, u 4 and s 0.8 give 4 before the cap.
int32_t aec_process_smooth_step(const _aec_internal_control* aec, double a, int32_t u, float s) {
  int32_t step = 0;
  if ((a > 0.0 && a > u) || (a < 0.0 && a < u)) {
    step = TruncToInt((a - u) * s);
    const int32_t d = static_cast<int32_t>(aec->history.reflect_delay) - (aec->fast_conv.tuning.last != 0 ? 1 : 0);
    if (d > 0) {
      // Spreads the change over the frames of delay, so steps sent before the first one shows
      // can't pile up: a 10 over 3 frames caps the step at 3.
      const int32_t cap = TruncToInt(a / d);
      if (step > 0 && cap < step) step = cap;
      if (step < 0 && cap > step) step = cap;
    }
    // With nothing outstanding, a change that truncates to zero still moves by one, or convergence
    // would stall near the target.
    if (step == 0 && u == 0) step = a > 0.0 ? 1 : -1;
  }
  return step;
}

// Makes one fast step towards comp_target, or counts the frame as settled. Luma is tested against
// the tolerance first; only an unsettled frame has its luma reshaped, turned into a log-scale
// index change and passed to aec_process_smooth_step. The reshaped luma stays local, so cur_luma
// is unchanged for the settle check and the history.
void aec_process_fast_smooth_convergence(_aec_internal_control* aec) {
  const int32_t p = aec_process_get_previous_exp_index_adjust(aec);
  float L = aec->cur_luma;
  const float T = aec->luma_ctrl.comp_target;
  const float s = aec->conv_speed;
  // The widened or narrowed tolerance belongs to this frame only.
  uint16_t tol_legacy = aec->tol_legacy;
  float tol_pct = aec->tol_pct;
  // While not yet settled the tolerance is halved, so luma must come closer to settle than it must
  // stay to remain settled: 10 becomes 5. During colour changes or a running oscillation count it
  // is tripled to 30 instead, which avoids chasing the swing.
  if (aec->luma_settled_cnt == 0) {
    if (static_cast<int32_t>(aec->osc_count) > 0 || ColourChanging(aec)) {
      tol_legacy = static_cast<uint16_t>(std::min<uint32_t>(65535u, tol_legacy * 3u));
      tol_pct *= 3.0f;
    } else {
      tol_legacy = static_cast<uint16_t>(tol_legacy >> 1);
      tol_pct /= 2.0f;
    }
  }
  AEC_PROCESS_LOG(kAecLogTrace, "AE converged=%d - tol_pct = %f, tol_legacy = %d",
                  static_cast<int>(aec->luma_settled_cnt), static_cast<double>(tol_pct), static_cast<int>(tol_legacy));
  const int by_pct = static_cast<int>(aec->tol_by_pct);
  int32_t step = 0;
  // At the last table entry a luma still too low also counts as settled, because no more exposure
  // can be added.
  if (aec_process_is_luma_in_tolerance(L, T, tol_pct, tol_legacy, by_pct) != 0 ||
      (aec->exp_tbl_val > 0 && aec->exp_index == static_cast<int32_t>(aec->exp_tbl_val) - 1 &&
       aec_process_is_luma_exhausted_below_tolerance(aec, L, T, tol_pct, tol_legacy, by_pct) != 0)) {
    aec->luma_settled_cnt += 1;
  } else if (aec->fast_conv.tuning.last != 0 && p != 0) {
    // With this tuning set, the frame after an exposure change makes no step and waits for the
    // change to show.
    aec->luma_settled_cnt = 0;
  } else {
    aec->luma_settled_cnt = 0;
    const auto& t = aec->conv_tuning;
    if (t.region_speed_enable != 0) {
      const float n = static_cast<float>(aec->screen.bright_count + aec->screen.dark_count + aec->screen.regular_count);
      float fd = 0.0f;
      float fb = 0.0f;
      if (n >= 1.0f) {
        fd = std::pow(static_cast<float>(aec->screen.dark_count) / n, t.dark_exponent);
        fb = std::pow(static_cast<float>(aec->screen.bright_count) / n, t.bright_exponent);
      }
      const float knee = t.dark_knee * T;
      // Lifts a dark luma towards the knee when few regions are dark, which softens the
      // brightening. With a knee of 25, luma 5 and a dark factor of 0.25 the result is 20. The
      // floor of 0.5 keeps the later logarithm finite.
      if (L < knee) L = std::max(0.5f, L * fd + knee * (1.0f - fd));
      // Stretches the overshoot so that darkening is quicker: target 50, luma 70 and factors
      // summing to 0.5 give 80.
      if (L > T) L = L + (L - T) * (fb + fd);
    }
    const float f = LuxSpeedFactor(aec);
    double a = (T > 0.0f && L > 0.0f) ? std::log10(static_cast<double>(T) / L) * aec->conv_index_gain * f : 0.0;
    const int32_t u = aec_process_get_unreflected_exp_index_adjust(aec);
    const float h = aec_process_get_previous_hist_luma_avg(aec);
    const float q = aec_process_get_previous_luma(aec);
    const float c = q > 0.0f ? aec->cur_luma / q : 0.0f;
    const float hc = h > 0.0f ? aec->hist_avg_luma / h : 0.0f;
    AEC_PROCESS_LOG(kAecLogTrace, "current_luma_change=%f, hist_avg_luma_change=%f, index_adjust=%f, hist_bg=%f, hist_rg=%f",
                    static_cast<double>(c), static_cast<double>(hc), a, static_cast<double>(aec->hist_bg),
                    static_cast<double>(aec->hist_rg));
    if (ColourChanging(aec)) {
      // If mean luma and histogram luma moved by amounts that differ by over a tenth, the change
      // is taken as unsteady and damping starts again at 12. A previous value of zero gives no
      // usable ratio and is skipped.
      if (q != 0.0f && h != 0.0f && (c > hc * 1.1f || c < hc * 0.9f)) aec->osc_count = 12;
      // The signed comparison matters because the count is taken below zero to end the damping.
      // From 12 down to 0 it covers 13 frames, unless it is set again or the colour change ends.
      if (static_cast<int32_t>(aec->osc_count) >= 0) {
        a *= 0.2;
        AEC_PROCESS_LOG(kAecLogTrace, "%d current_luma_change=%f, hist_avg_luma_change=%f, index_adjust=%f",
                        static_cast<int>(aec->osc_count), static_cast<double>(c), static_cast<double>(hc), a);
        aec->osc_count -= 1;
      }
    } else {
      aec->osc_count = 0;
    }
    step = aec_process_smooth_step(aec, a, u, s);
    AEC_PROCESS_LOG(kAecLogTrace, "index_adjust(%f), prev_adjust_sum(%d), speed(%f), exp_index_adjust(%d)", a,
                    static_cast<int>(u), static_cast<double>(s), static_cast<int>(step));
    step = aec_adjust_exp_idx(aec, step);
  }
  AEC_PROCESS_LOG(kAecLogTrace, "exp_adjust: %d, luma_target: %f, cur_luma (adjusted): %f, exp_index: %d, exp_max: %d, aec_settle: %d",
                  static_cast<int>(step), static_cast<double>(T), static_cast<double>(L),
                  static_cast<int>(aec->exp_index), static_cast<int>(aec->exp_tbl_val),
                  static_cast<int>(aec->luma_settled));
}

// Returns 1 while the slow convergence should hold still after luma leaves the tolerance, and 0
// when it may move. A hold is armed only if luma had stayed settled longer than f72[0], so a scene
// that keeps changing is followed without delay. The extremes of luma and motion are kept in slow
// across frames and reset once luma is back in tolerance.
int32_t aec_process_slow_smooth_holding_time_control(aec_algo_slow_smooth_conv_t* slow, aec_algo_luma_ctrl_t* luma,
                                                     aec_slow_conv_adapter* tuning, float tol_pct, uint16_t tol_legacy,
                                                     int by_pct) {
  const float T = slow->target;
  const float L = slow->luma;
  const float mult = tuning->f16[0];
  // The product is rounded and limited to 16 bits before the cast, since converting an
  // out-of-range float to an integer type is undefined.
  const uint16_t hold_legacy = static_cast<uint16_t>(
      std::min(65535.0f, std::max(0.0f, std::trunc(static_cast<float>(tol_legacy) * mult + 0.5f))));
  (void)luma;
  if (aec_process_is_luma_in_tolerance(L, T, tol_pct * mult, hold_legacy, by_pct) != 0) {
    slow->luma_max = T;
    slow->luma_min = T;
    slow->gyro_max = 0.0f;
    slow->ht_elapsed = 0.0f;
    slow->ht_needed = slow->settled_time > tuning->f72[0] ? 1 : 0;
    AEC_PROCESS_LOG(kAecLogTrace, "luma is now settled, ht_needed = %d", static_cast<int>(slow->ht_needed));
    return 0;
  }
  AEC_PROCESS_LOG(kAecLogTrace, "holding time start, ht_needed = %d, gyro_max = %f, luma_max = %f, luma_min = %f",
                  static_cast<int>(slow->ht_needed), static_cast<double>(slow->gyro_max),
                  static_cast<double>(slow->luma_max), static_cast<double>(slow->luma_min));
  if (slow->ht_needed == 0) return 0;
  if (slow->gyro != nullptr && slow->gyro->valid != 0 && tuning->w28 != 0) {
    const float* v = slow->gyro->angular_velocity;
    // The squared magnitude is kept, without a root, so f16[1] and f16[2] are compared in squared
    // units. The maximum lasts through the whole hold, so one brief movement still counts later.
    slow->gyro_max = std::max(slow->gyro_max, v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
  }
  auto ramp = [](float x, float lo, float hi, float f_lo, float f_hi) {
    // After these two tests x lies strictly between lo and hi, so the division below can't be by
    // zero.
    if (x <= lo) return f_lo;
    if (x >= hi) return f_hi;
    return f_lo + (f_hi - f_lo) * (x - lo) / (hi - lo);
  };
  slow->ht_current = tuning->f72[1] * ramp(slow->gyro_max, tuning->f16[1], tuning->f16[2], tuning->f72[6], tuning->f72[7]);
  if (L < slow->luma_min) slow->luma_min = L;
  if (L > slow->luma_max) slow->luma_max = L;
  float pct = 0.0f;
  // Takes the larger relative swing away from the target: target 50 with extremes 40 and 60 gives
  // 0.2 for the dip and 0.167 for the peak, so 0.2.
  if (T > 0.0f && slow->luma_max > 0.0f) pct = std::max(1.0f - slow->luma_min / T, 1.0f - T / slow->luma_max);
  slow->ht_current *= ramp(pct, tuning->f72[2], tuning->f72[3], tuning->f72[4], tuning->f72[5]);
  const int done = slow->ht_elapsed >= slow->ht_current ? 1 : 0;
  AEC_PROCESS_LOG(kAecLogTrace, "ht_elapsed = %f, ht_current = %f, pct = %f, holding_complete = %d",
                  static_cast<double>(slow->ht_elapsed), static_cast<double>(slow->ht_current),
                  static_cast<double>(pct), done);
  // The current frame is added before the result is decided. At 25 fps a hold of 0.1 s reaches
  // 0.04, 0.08 and 0.12, so the third call lets go. With no frame rate the time does not advance.
  if (slow->fps > 0.0f) slow->ht_elapsed += 1.0f / slow->fps;
  return slow->ht_elapsed < slow->ht_current ? 1 : 0;
}

// Makes one slow step towards comp_target, judged by a predicted luma that includes the changes
// still on their way. A base step comes from the mix of dark, bright and regular regions, is
// scaled for speed, frame rate and oscillation, and shrinks inside a band around the target. The
// settled time and count are updated even when the step is held back.
void aec_process_slow_smooth_convergence(_aec_internal_control* aec) {
  aec_algo_slow_smooth_conv_t& sc = aec->slow_conv;
  aec_slow_conv_adapter& t = sc.tuning;
  sc.luma = aec->cur_luma;
  sc.target = aec->luma_ctrl.comp_target;
  sc.fps = aec_get_preview_fps(aec);
  sc.gyro = &aec->gyro;
  const float L = sc.luma;
  const float T = sc.target;
  const int32_t p = aec_process_get_previous_exp_index_adjust(aec);
  const int32_t u = aec_process_get_unreflected_exp_index_adjust(aec);
  const int by_pct = static_cast<int>(aec->tol_by_pct);
  int hold = 0;
  if (t.w12 != 0) {
    hold = aec_process_slow_smooth_holding_time_control(&sc, &aec->luma_ctrl, &t, aec->tol_pct, aec->tol_legacy, by_pct);
  }
  // The hold routine has already run, so its timers advance even while a region of interest
  // overrides the result.
  if (aec->roi.enable != 0) hold = 0;
  if (t.w[1] != 0 && p != 0) sc.wait = 1;
  int32_t step = 0;
  if (hold == 0 && sc.wait == 0) {
    const int32_t B = static_cast<int32_t>(aec->screen.bright_count);
    const int32_t D = static_cast<int32_t>(aec->screen.dark_count);
    const int32_t R = static_cast<int32_t>(aec->screen.regular_count);
    const int32_t N = B + D + R;
    // Only regions beyond the tuned share count: 30 bright ones out of 200 with a share of 0.1
    // leave 10.
    int32_t Bp = CountAboveShare(B, static_cast<double>(t.f64[1]), N);
    const int32_t Dp = CountAboveShare(D, static_cast<double>(t.f64[0]), N);
    double P;
    if (ColourChanging(aec)) {
      // During colour changes each outstanding step is taken to act about twice as strongly, which
      // makes the prediction more cautious. Luma 40 with 5 steps outstanding becomes 53.5 here,
      // against 46.4 with the usual 1.03.
      P = L * std::pow(1.06, u);
      Bp = 0;
    } else {
      P = L * std::pow(1.03, u);
    }
    int64_t Np = static_cast<int64_t>(Bp) + Dp + R;  // each term may sit at the 32-bit limit
    // With every region inside its allowed share the total can be zero, and it is a divisor below.
    if (Np == 0) Np = 1;
    const float step_dark = t.blended[0];
    const float step_bright = t.blended[1];
    const float step_regular = t.blended[2];
    float sigma = 0.0f;
    if (P > T) {
      // Blends the two step sizes by the bright share: regular step 2, bright step 4 and 25 of 100
      // regions bright give 2.5.
      sigma = step_regular * (1.0f - static_cast<float>(Bp) / Np) + step_bright * static_cast<float>(Bp) / Np;
      AEC_PROCESS_LOG(kAecLogTrace, "step_regular=%f, step_bright=%f, bright_regions=%d, tot_regions=%d",
                      static_cast<double>(step_regular), static_cast<double>(step_bright), static_cast<int>(Bp),
                      static_cast<int>(Np));
    } else if (P < T) {
      sigma = step_regular * (1.0f - static_cast<float>(Dp) / Np) + step_dark * static_cast<float>(Dp) / Np;
      AEC_PROCESS_LOG(kAecLogTrace, "step_regular=%f, step_dark=%f, dark_regions=%d, tot_regions=%d",
                      static_cast<double>(step_regular), static_cast<double>(step_dark), static_cast<int>(Dp),
                      static_cast<int>(Np));
    }
    const float before = aec->conv_speed_scale;
    if (aec->conv_speed_scale_last < aec->fd_ctrl.tuning.speed) aec->conv_speed_scale_last = 1.0f;
    if (aec->conv_speed_scale_last < aec->conv_speed_scale) {
      // Slowing down is smoothed: a scale of 1.0 and a lower wanted value of 0.5 give 0.6. Both
      // fields then hold 0.6, so the glide goes on only if the wanted value is lowered again
      // elsewhere.
      aec->conv_speed_scale = aec->conv_speed_scale * 0.2f + aec->conv_speed_scale_last * 0.8f;
      aec->conv_speed_scale_last = aec->conv_speed_scale;
    }
    AEC_PROCESS_LOG(kAecLogTrace, "raw_step_b4=%f, raw_step_after=%f, face_speed_adjustment=%f",
                    static_cast<double>(sigma * before), static_cast<double>(sigma * aec->conv_speed_scale),
                    static_cast<double>(aec->conv_speed_scale));
    // Scales the step to the frame rate, so lower rates take larger steps: f32_ 30 at 15 fps
    // doubles it. An unknown rate leaves it as it is.
    float rho = sc.fps > 0.0f ? t.f32_ / sc.fps : 1.0f;
    if (sc.fps > 0.0f && t.w[1] != 0) rho *= 1.2f;
    float omega = 1.0f;
    const float q = aec_process_get_previous_luma(aec);
    const float h = aec_process_get_previous_hist_luma_avg(aec);
    const float c = q > 0.0f ? aec->cur_luma / q : 0.0f;
    const float hc = h > 0.0f ? aec->hist_avg_luma / h : 0.0f;
    if (ColourChanging(aec)) {
      AEC_PROCESS_LOG(kAecLogTrace, "slow current_luma_change=%f, hist_avg_luma_change=%f, raw_step_adjust=%f, hist_bg=%f, hist_rg=%f",
                      static_cast<double>(c), static_cast<double>(hc), static_cast<double>(rho),
                      static_cast<double>(aec->hist_bg), static_cast<double>(aec->hist_rg));
      if (q != 0.0f && h != 0.0f && (c > hc * 1.1f || c < hc * 0.9f)) aec->osc_count = 12;
      if (static_cast<int32_t>(aec->osc_count) >= 0) {
        omega = 0.2f;
        AEC_PROCESS_LOG(kAecLogTrace, "slow %d current_luma_change=%f, hist_avg_luma_change=%f, raw_step_adjust=%f",
                        static_cast<int>(aec->osc_count), static_cast<double>(c), static_cast<double>(hc),
                        static_cast<double>(rho));
        aec->osc_count -= 1;
      }
    } else {
      aec->osc_count = 0;
    }
    const float max_adj = t.f56;
    // Keeps the frame-rate factor between 1/max_adj and max_adj, for example 0.25 to 4 when
    // max_adj is 4.
    if (max_adj > 0.0f) rho = std::min(std::max(rho, 1.0f / max_adj), max_adj);
    const float r = sigma * aec->conv_speed_scale * rho * omega;
    AEC_PROCESS_LOG(kAecLogTrace, "slow raw_step=%f, raw_step_adjust_osc=%f, raw_step_adjust=%f",
                    static_cast<double>(r), static_cast<double>(omega), static_cast<double>(rho));
    uint16_t tol_legacy = aec->tol_legacy;
    float tol_pct = aec->tol_pct;
    if (static_cast<int32_t>(aec->osc_count) > 0 || ColourChanging(aec)) {
      // The wider tolerance applies to the step decision only; the settled count at the end uses
      // the normal one.
      tol_legacy = static_cast<uint16_t>(std::min<uint32_t>(65535u, tol_legacy * 3u));
      tol_pct *= 3.0f;
    }
    const float Pf = static_cast<float>(P);
    const float d = t.blended[3];
    const float b = t.blended[4];
    const float min_dist = static_cast<float>(t.i60);
    // No step is made if the measured or the predicted luma is close enough. The test on T also
    // stops the divisions below from running with a target that is not positive.
    if (aec_process_is_luma_in_tolerance(L, T, tol_pct, tol_legacy, by_pct) != 0 ||
        aec_process_is_luma_in_tolerance(Pf, T, tol_pct, tol_legacy, by_pct) != 0 || !(T > 0.0f)) {
      step = 0;
    } else if ((L > T && T > Pf) || (L < T && T < Pf)) {
      step = 0;
    } else if (Pf / T > 1.0f + b) {
      step = NegTruncToInt(r);
    } else if (Pf <= T) {
      if (Pf / T < 1.0f - d || !(d > 0.0f && d < 1.0f)) {
        step = TruncToInt(r);
      } else {
        // Inside the band the step shrinks with the log distance and reaches full size at the
        // edge. With d 0.2, a ratio of 0.9 and r 6 the share is about 0.47, which truncates to 2.
        step = TruncToInt(r * std::log10(Pf / T) / std::log10(1.0f - d));
        // A step lost to truncation is raised to one if nothing is outstanding or the prediction
        // is still further off than min_dist.
        if (step == 0 && (u == 0 || Pf < T - min_dist)) step = 1;
      }
    } else {
      // The same scaling above the target, with the sign turned to lower the exposure. Without a
      // positive b the logarithm in the divisor could be zero, so the full step is used.
      step = b > 0.0f ? NegTruncToInt(r * std::log10(Pf / T) / std::log10(1.0f + b)) : NegTruncToInt(r);
      if (step == 0 && (u == 0 || Pf > T + min_dist)) step = -1;
    }
    // The result is cut towards zero: a step of -3 at factor 1.5 becomes -4.
    step = TruncToInt(static_cast<double>(step) * LuxSpeedFactor(aec));
    if (aec->conv_tuning.lux_speed_enable != 0 && aec->lux_idx > aec->conv_tuning.high_lux_threshold) {
      const int32_t lim = std::max(0, TruncToInt(aec->conv_tuning.high_lux_max_step));  // tuning: no negative cap
      step = std::min(std::max(step, -lim), lim);
    }
    step = aec_adjust_exp_idx(aec, step);
  }
  // The wait covers one frame and must be set again by the next exposure change.
  sc.wait = 0;
  const float mult = t.f16[0];
  const uint16_t hold_legacy = static_cast<uint16_t>(
      std::min(65535.0f, std::max(0.0f, std::trunc(static_cast<float>(aec->tol_legacy) * mult + 0.5f))));
  // Uses the same scaled tolerance as the holding control, which compares this time with its
  // threshold on a later frame. One frame outside resets it to zero.
  if (aec_process_is_luma_in_tolerance(L, T, aec->tol_pct * mult, hold_legacy, by_pct) != 0) {
    if (sc.fps > 0.0f) sc.settled_time += 1.0f / sc.fps;
  } else {
    sc.settled_time = 0.0f;
  }
  if (aec_process_is_luma_in_tolerance(L, T, aec->tol_pct, aec->tol_legacy, by_pct) != 0) {
    aec->luma_settled_cnt += 1;
  } else {
    aec->luma_settled_cnt = 0;
  }
  AEC_PROCESS_LOG(kAecLogTrace, "exp adjust = %d, index = %d, current luma = %f, target = %f", static_cast<int>(step),
                  static_cast<int>(aec->exp_index), static_cast<double>(L), static_cast<double>(T));
}

// Sets comp_target first and then decides whether and how to move, so even a skipped frame leaves
// an up-to-date target for the settle check. The tests run from special modes to normal operation
// and the first match wins, so moving a branch changes which mode takes priority.
void aec_process_adjust_exposure(_aec_internal_control* aec) {
  aec_process_apply_multi_luma_target(aec);
  uint32_t o = 0;
  if (aec->asd.word0 != 0) o += aec->asd.word2;
  if (aec->asd.word3 != 0) o += aec->asd.word4;
  const uint32_t severity = aec->asd.word6;
  if (severity >= 85) {
    o = 0;
  } else if (severity >= 20) {
    // The offset fades out as severity grows: full at 20, half at 52 and zero at 84. The product
    // is formed in 64 bits so that it can't wrap.
    o = static_cast<uint32_t>(static_cast<uint64_t>(o) * (84 - severity) / 64);
  }
  const int32_t cap1 = aec->conv_tuning.asd_cap_first;
  const int32_t cap2 = float_to_integer<int32_t>(aec->conv_tuning.asd_cap_second);
  if (aec->asd.word0 != 0 && aec->asd.word3 != 0) {
    // With both sources active, their sum is held to the larger cap, not to the two caps added
    // together.
    const int32_t m = std::max(cap1, cap2);
    if (static_cast<int64_t>(o) > m) o = static_cast<uint32_t>(std::max(0, m));
  } else if (aec->asd.word0 != 0 && static_cast<int64_t>(o) > cap1) {
    o = static_cast<uint32_t>(std::max(0, cap1));
  } else if (aec->asd.word3 != 0 && static_cast<int64_t>(o) > cap2) {
    o = static_cast<uint32_t>(std::max(0, cap2));
  }
  aec->max_asd_luma_offset = std::max(cap1, cap2);
  float comp = aec->luma_ctrl.luma_target + static_cast<float>(o);
  if (comp < aec->luma_ctrl.luma_target) comp = 255.0f;
  aec->luma_ctrl.comp_target = comp;
  aec->frame_luma_int = float_to_integer<int32_t>(aec->cur_luma);
  aec->asd_luma_offset = static_cast<int32_t>(std::min<uint32_t>(o, INT32_MAX));
  if (aec->skip_needed != 0) {
    // The request is used up by this one frame, which neither steps nor refreshes the exposure
    // parameters.
    aec->skip_needed = 0;
    return;
  }
  if (aec->ae_scan.config != 0) {
    aec_test_scan_enter(aec);
    return;
  }
  if (aec_process_is_in_extend_ev_range(aec) != 0) return;
  bool late_case = false;  // cases 8 to 11 of the choice, after which ADRC convergence may follow
  if (aec->ez.test_enable != 0) {
    aec_test_convergence(aec);
  } else if (aec->aggressive_aec.enable != 0) {
    aec_process_aggressive_aec_convergence(aec);
  } else if (aec->ir_ctrl.enable_state != 0 && aec->ir_active != 0) {
    aec_process_ir_mode_smooth_convergence(aec);
  } else if (aec->svhdr_ctrl.svhdr_enable != 0) {
    aec_process_adv_fast_convergence(aec);
  } else if (aec->fast_aec.enable != 0) {
    aec_process_fast_aec_convergence(aec);
  } else if (aec->dual_led_calib.enable != 0) {
    aec_process_dual_led_calib_convergence(aec);
  } else if (aec->stats_mode == 2) {
    aec_process_fast_smooth_convergence(aec);
  } else if (aec->op_mode == 4 && aec->slow_conv.tuning.w[0] != 0) {
    aec_process_slow_smooth_convergence(aec);
    late_case = true;
  } else if (aec->flash.led_state == 0) {
    aec_process_fast_smooth_convergence(aec);
    late_case = true;
  } else if (aec->flash.led_state == 1) {
    aec_process_led_convergence(aec);
    late_case = true;
  } else {
    aec_process_adv_fast_convergence(aec);
    AEC_PROCESS_LOG(kAecLogError, "invalid state: op_mode(%d), led_state(%d)", static_cast<int>(aec->op_mode),
                    static_cast<int>(aec->flash.led_state));
    late_case = true;
  }
  // ADRC moves exp_index again after the luma step, trading exposure for DRC gain, and so has to
  // run before the parameters are updated from it. It is left out while the LED is in use.
  if (late_case && aec_process_is_adrc_enabled(aec) != 0 && aec->flash.led_state == 0) {
    aec_process_adrc_convergence(aec);
  }
  aec_process_update_exposure_params(aec);
}

// Decides luma_settled from the mode, the lock and the LED state. During the LED pre-flash it
// stores the estimate instead. Aggressive convergence leaves the flag alone, and the fast mode
// only sets it here and never clears it.
void aec_process_check_luma_settle(_aec_internal_control* aec) {
  const bool led_off = aec->flash.led_state == 0;
  const bool locked = aec_process_is_locked(aec) != 0;
  if (led_off && !locked && aec->flash.ready_cnt > 0) aec->flash.ready_cnt -= 1;
  const int by_pct = static_cast<int>(aec->tol_by_pct);
  const float L = aec->cur_luma;
  const float T = aec->luma_ctrl.comp_target;
  if (aec->aggressive_aec.enable != 0) {
    // left to aggressive convergence
  } else if (aec->fast_aec.enable != 0) {
    if (static_cast<int64_t>(aec->luma_settled_cnt) >= aec->fast_aec_tuning.min_settled_frames) aec->luma_settled = 1;
  } else if (led_off && !locked) {
    uint32_t settled = 0;
    // The settle test allows twice the normal tolerance, so small movements around the edge of the
    // convergence range don't make the result flicker.
    const uint16_t tol2 = static_cast<uint16_t>(std::min<uint32_t>(65535u, aec->tol_legacy * 2u));
    // Startup comes first and forces the result to unsettled, even with a valid flash estimate or
    // manual exposure.
    if (aec->startup_conv_active != 0) {
      settled = 0;
    } else if (aec->flash.est_valid != 0 || aec->manual_exp_active != 0) {
      settled = 1;
    } else if (aec_process_is_luma_in_tolerance(L, T, aec->tol_pct * 2.0f, tol2, by_pct) != 0) {
      settled = 1;
    } else if (aec_process_is_luma_exhausted_below_tolerance(aec, L, T, aec->tol_pct, aec->tol_legacy, by_pct) != 0) {
      settled = 1;
    } else if (aec_process_is_in_extend_ev_range(aec) != 0) {
      settled = 1;
    }
    aec->luma_settled = settled;
  } else if (aec->flash.led_state == 1) {
    // An estimate is stored after at least 4 skipped frames and 3 settled ones. If luma does not
    // settle, a timeout of 1.5 s of frames plus 3 stores it anyway, which at 30 fps means more
    // than 48 frames.
    if (aec->led_skip_cnt >= 4 && aec->luma_settled_cnt >= 3) {
      aec_process_led_store_estimation(aec, Q3A_LED_LOW);
    } else if (static_cast<double>(aec->led_skip_cnt) > aec_get_preview_fps(aec) * 1.5 + 3.0) {
      aec_process_led_store_estimation(aec, Q3A_LED_LOW);
      AEC_PROCESS_LOG(kAecLogTrace, "LED pre-flash timeout! ");
    }
  } else if (locked) {
    aec->luma_settled = 1;
  }
  AEC_PROCESS_LOG(kAecLogTrace, "led_state(%d), luma_settled_cnt(%d), luma(%f), target(%f), exp_index(%d)",
                  static_cast<int>(aec->flash.led_state), static_cast<int>(aec->luma_settled_cnt),
                  static_cast<double>(L), static_cast<double>(T), static_cast<int>(aec->exp_index));
  // An active scan must not wait for luma to converge, so the frame is reported as settled
  // whatever was decided above.
  if (aec->ae_scan.config != 0 && aec->ae_scan.state != 0 && aec->luma_settled == 0) {
    aec->luma_settled = 1;
    AEC_CORE_LOG("aec_test", kAecLogError, "AE_SCAN: FORCE AEC SETTLED!");
  }
}

// Adds the current frame to the ring, so it should run once per frame, after the exposure has been
// adjusted; a second call would enter the frame twice. Once ten entries are filled, the oldest is
// overwritten.
void aec_process_save_current_frame_history(_aec_internal_control* aec) {
  aec_frame_history_t& h = aec->history;
  const uint32_t slot = h.write_idx % 10;
  aec_frame_history_entry_t& e = h.entries[slot];
  e.frame_id = aec->stats.frame_id;
  e.exp_index = aec->exp_index;
  // The change is measured against exp_index_saved, which is not refreshed here. While infrared is
  // active its level change is added too, and the 64-bit sum is limited to the 32-bit range before
  // it is stored.
  int64_t adjust = static_cast<int64_t>(aec->exp_index) - aec->exp_index_saved;
  if (aec->ir_active != 0) adjust += static_cast<int64_t>(aec->ir_level) - aec->prev_ir_level;
  e.exp_index_adjust = static_cast<int32_t>(std::max<int64_t>(INT32_MIN, std::min<int64_t>(INT32_MAX, adjust)));
  e.adrc_index = aec->hist_ctrl.adrc_index;
  e.adrc_index_adjust = aec->hist_ctrl.adrc_index_adjust;
  e.drc_gain = aec->drc_gain;
  e.luma = aec->cur_luma;
  e.hist_avg_luma = aec->hist_avg_luma;
  AEC_PROCESS_LOG(kAecLogTrace, "saved frame %d history: exp_index(%d), exp_index_adjust(%d), luma(%f)",
                  static_cast<int>(e.frame_id), static_cast<int>(e.exp_index), static_cast<int>(e.exp_index_adjust),
                  static_cast<double>(e.luma));
  h.write_idx = static_cast<uint16_t>((slot + 1) % 10);
  if (h.count < 10) h.count += 1;
}
