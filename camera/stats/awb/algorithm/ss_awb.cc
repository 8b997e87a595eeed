// Spectral-sensor white balance and the light-source index: the sensor's samples normalised into a
// 15-entry history with saturation and jump flags, the spectral weight of each statistics sample by
// its colour temperature and the infrared-to-clear ratio, and the light-source index (LSI).
#include "camera/stats/awb/algorithm/ss_awb.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "camera/common/float_to_integer.h"
#include "camera/stats/awb/awb_log.h"

namespace {

// Turns spectral-sensor readings into a weight for each white-balance sample and a 0 to 1000
// light-source index. ss_awb_frame_init copies the frame's readings into ss_input and picks the
// weight table, so it has to run before ss_awb_history_update, which normalises that input into
// the ring and stores ratios and averages beside it. ss_awb_weight and ss_compute_lsi both read
// ir_clear_ave at the ring position: one looks it up with cur_sample_cct in the table, the other
// maps it to a target that ss_lsi_history_update approaches in limited steps. ss_history,
// ss_factor, ss_saturation and ss_convergence share one ring index.
constexpr int kRing = 15;
constexpr int kChannels = 6;  // IR, UV, clear, R, G, B
constexpr float kNormScale = 300.0f;
constexpr float kSaturation = 65535.0f;
// Lowest raw reading accepted, in channel order. Clear alone may be 0, which is why
// ss_factor_data_update has to guard its division by clear.
constexpr float kMinInput[kChannels] = {1.0f, 1.0f, 0.0f, 1.0f, 1.0f, 1.0f};
// Equal to kNormScale * kSaturation, the normalised value of a full-scale reading when gain *
// exp_time is 1. A jump must reach this size to clear a convergence flag.
constexpr float kDeltaThr = 19660500.0f;
constexpr float kDelta2AveThr = 19660500.0f;
constexpr float kRgbRatioScale = 100.0f;
constexpr int kExpIndexThr[4] = {160, 220, 300, 350};
// Row axis of the weight tables, in descending order; the row search in ss_awb_weight depends on
// that order.
constexpr float kCctAxis[6] = {7500.0f, 6500.0f, 5000.0f, 4000.0f, 3000.0f, 2000.0f};
// Column axis, ascending, in thousandths of the IR/clear ratio: a ratio of 0.11 is 110 here.
// kLsiLow and kLsiHigh use the same scale.
constexpr float kIrClearAxis[6] = {50.0f, 100.0f, 110.0f, 130.0f, 150.0f, 200.0f};
constexpr float kLsiLow = 140.0f;
constexpr float kLsiHigh = 240.0f;
constexpr int32_t kLsiStep = 50;
constexpr float kLsiClearMin = 200.0f;
constexpr float kLsiClearMax = 65533.0f;

using Table = float[6][6];
// Rows follow kCctAxis and columns kIrClearAxis. The first three columns are 1 in all three
// tables, so a ratio up to 110 leaves a sample's weight at 1 whatever its colour temperature or
// the exposure index.
constexpr Table kBright = {{1, 1, 1, 1, 1, 1}, {1, 1, 1, 1, 1, 1}, {1, 1, 1, 2, 3, 3},
                           {1, 1, 1, 1, 1, 1}, {1, 1, 1, 1, 1, 1}, {1, 1, 1, 1, 1, 1}};
constexpr Table kNormal = {{1, 1, 1, 2, 2, 2}, {1, 1, 1, 3, 3, 3}, {1, 1, 1, 3, 3, 3},
                           {1, 1, 1, 1, 1, 1}, {1, 1, 1, 3, 3, 3}, {1, 1, 1, 1, 1, 1}};
constexpr Table kLowlight = {{1, 1, 1, 1, 1, 1}, {1, 1, 1, 2, 2, 2}, {1, 1, 1, 2, 2, 2},
                             {1, 1, 1, 1, 1, 1}, {1, 1, 1, 2, 2, 2}, {1, 1, 1, 2, 2, 2}};

const char* const kChannelNames[kChannels] = {"IR", "UV", "Clear", "R", "G", "B"};

void readings(const ss_input_type& in, float out[kChannels]) {
  out[0] = in.ir;
  out[1] = in.uv;
  out[2] = in.clear;
  out[3] = in.r;
  out[4] = in.g;
  out[5] = in.b;
}

void normalised(const ss_history_entry_type& e, float out[kChannels]) {
  out[0] = e.ir;
  out[1] = e.uv;
  out[2] = e.clear;
  out[3] = e.r;
  out[4] = e.g;
  out[5] = e.b;
}

// Gives the six averages as an array, so the fields from ir_ave onward must stay consecutive
// floats in channel order. ss_awb_convergence relies on the same layout from ir onward.
float* averages(ss_history_entry_type* e) { return &e->ir_ave; }

void copy_table(float (&dst)[6][6], const Table& src) { std::memcpy(dst, src, sizeof(dst)); }

void blend_tables(float (&dst)[6][6], const Table& hi, const Table& lo, int w1, int w2) {
  for (int i = 0; i < 6; ++i) {
    for (int j = 0; j < 6; ++j) {
      dst[i][j] = (static_cast<float>(w1) * hi[i][j] + static_cast<float>(w2) * lo[i][j]) /
                  static_cast<float>(w1 + w2);
    }
  }
}

// The ring entry that the weight and the light-source index read: the one at the ring position,
// which the next push writes (the oldest entry once the ring is full, an unwritten zero slot before).
int ring_position(const _awb_custom_data* c) { return std::clamp(c->ss_history_pos, 0, kRing - 1); }

}  // namespace

// Has to run before the first push. The zeroed convergence flags keep the first entry, which has
// no predecessor to be compared with, out of the averages, and the table of ones gives every
// sample weight 1 until ss_awb_frame_init selects a real table.
void ss_awb_init(_awb_internal_control* awb) {
  _awb_custom_data* c = awb->awb_custom_data_p;
  std::memset(c->ss_history, 0, sizeof(c->ss_history));
  std::memset(c->ss_saturation, 0, sizeof(c->ss_saturation));
  std::memset(c->ss_convergence, 0, sizeof(c->ss_convergence));
  std::memset(c->ss_factor, 0, sizeof(c->ss_factor));
  c->ss_history_pos = 0;
  c->ss_history_count = 0;
  c->ss_weight = 0.0f;
  c->ss_weight_valid = 0;
  c->ss_data_valid = 0;
  std::memset(&c->ss_input, 0, sizeof(c->ss_input));
  c->lsi = 0;
  for (auto& row : c->ss_awb_w_lut) std::fill(row, row + 6, 1.0f);
}

// Resets the index alone; the sensor history and its averages stay as they are.
void ss_lsi_init(_awb_internal_control* awb) { awb->awb_custom_data_p->lsi = 0; }

void ss_awb_frame_init(_awb_internal_control* awb) {
  _awb_custom_data* c = awb->awb_custom_data_p;
  const awb_als_info& als = awb->als;
  // 1.
  c->ss_weight_valid = 1;
  c->ss_weight = 1.0f;
  c->ss_data_valid = 1;
  // 2.
  if (!(als.gain > 0.0f) || !(als.exp_time > 0.0f)) {
    // Returning here leaves ss_input and the weight table as they were before this call; the frame
    // is marked only through ss_data_valid.
    c->ss_data_valid = 0;
    AWB_LOG_DEBUG("AWB SS: INVALID DATA: gain=%f or exp time=%f is 0", als.gain, als.exp_time);
    return;
  }
  // 3.
  ss_input_type& in = c->ss_input;
  in.ir = als.ir;
  in.uv = als.uv;
  in.clear = als.clear;
  in.r = als.r;
  in.g = als.g;
  in.b = als.b;
  in.exp_time = als.exp_time;
  in.gain = als.gain;
  in.bit = static_cast<uint8_t>(als.status & 0xFFu);
  AWB_LOG_DEBUG("AWB SS: Input Data: IR=%f, UV=%f, Clear=%f, R=%f, G=%f, B=%f, exp_time=%f, gain=%f, bit=%d", in.ir,
                in.uv, in.clear, in.r, in.g, in.b, in.exp_time, in.gain, in.bit);
  // 4.
  const int e = awb->exp_index;
  if (e <= kExpIndexThr[0]) {
    copy_table(c->ss_awb_w_lut, kBright);
    AWB_LOG_DEBUG("AWB SS: exp_index=%d, Use SS_AWB_W_LUT_BRIGHT ", e);
  } else if (e <= kExpIndexThr[1]) {
    // Each weight is the distance from the opposite threshold, so the table changes without a step
    // at either end. For e = 175, w1 = 15 and w2 = 45, and a cell holding 3 in kNormal and 1 in
    // kBright becomes (15 * 3 + 45 * 1) / 60 = 1.5. The sum is the fixed gap between the
    // thresholds and so cannot be zero.
    const int w1 = e - kExpIndexThr[0], w2 = kExpIndexThr[1] - e;
    blend_tables(c->ss_awb_w_lut, kNormal, kBright, w1, w2);
    AWB_LOG_DEBUG("AWB SS: exp_index=%d, temp_w1=%d, temp_w2=%d, interpolate SS_AWB_W_LUT_NORMAL and "
                  "SS_AWB_W_LUT_BRIGHT ",
                  e, w1, w2);
  } else if (e <= kExpIndexThr[2]) {
    copy_table(c->ss_awb_w_lut, kNormal);
    AWB_LOG_DEBUG("AWB SS: exp_index=%d, Use SS_AWB_W_LUT_NORMAL ", e);
  } else if (e <= kExpIndexThr[3]) {
    const int w1 = e - kExpIndexThr[2], w2 = kExpIndexThr[3] - e;
    blend_tables(c->ss_awb_w_lut, kLowlight, kNormal, w1, w2);
    AWB_LOG_DEBUG("AWB SS: exp_index=%d, temp_w1=%d, temp_w2=%d, interpolate SS_AWB_W_LUT_NORMAL and "
                  "SS_AWB_W_LUT_LOWLIGHT ",
                  e, w1, w2);
  } else {
    copy_table(c->ss_awb_w_lut, kLowlight);
  }
}

// Interpolates the table bilinearly, first between two temperature rows and then between two ratio
// columns. With kNormal, t = 4500 and v = 120: rows 2 and 3 have a = b = 500, so column 2 gives 1
// and column 3 gives (500 * 1 + 500 * 3) / 1000 = 2; cc = d = 10 then gives (1 * 10 + 2 * 10) / 20
// = 1.5. Outside an axis the edge row or column is used alone.
float ss_awb_weight(_awb_internal_control* awb) {
  _awb_custom_data* c = awb->awb_custom_data_p;
  // 1. The ratio of the entry at the ring position.
  const float t = c->cur_sample_cct;
  // Slots not yet written since ss_awb_init hold 0, which selects column 0 and therefore weight 1.
  const float v = c->ss_factor[ring_position(c)].ir_clear_ave * 1000.0f;
  // 2.
  int i = 0;
  bool row_alone = false;
  float a = 0.0f, b = 0.0f;
  if (t >= kCctAxis[0]) {
    row_alone = true;
  } else if (t <= kCctAxis[5]) {
    i = 5;
    row_alone = true;
  } else {
    for (int k = 1; k <= 4; ++k) {
      // The last match wins, leaving kCctAxis[i] >= t > kCctAxis[i + 1]. The loop stops at 4 so
      // that row i + 1 exists.
      if (t <= kCctAxis[k]) i = k;
    }
    a = kCctAxis[i] - t;
    b = t - kCctAxis[i + 1];
  }
  // 3.
  int j = 0;
  bool col_alone = false;
  float cc = 0.0f, d = 0.0f;
  // Written as a negation so that a NaN ratio also lands on column 0 instead of entering the
  // interpolation.
  if (!(v > kIrClearAxis[0])) {
    col_alone = true;
  } else if (v >= kIrClearAxis[5]) {
    j = 5;
    col_alone = true;
  } else {
    for (int k = 1; k <= 4; ++k) {
      if (kIrClearAxis[k] <= v) j = k;
    }
    cc = v - kIrClearAxis[j];
    d = kIrClearAxis[j + 1] - v;
  }
  // 4.
  const auto& L = c->ss_awb_w_lut;
  auto column = [&](int col) {
    if (row_alone) return L[i][col];
    if (!(a + b > 0.0f)) {
      // For a number t, a + b is the gap between two axis points and is positive, so this is
      // reached when t is NaN. The cleared flag makes the function return the neutral weight 1,
      // and it stays cleared until the next ss_awb_frame_init.
      c->ss_weight_valid = 0;
      return 0.0f;
    }
    // The distances are crossed: a, measured from row i, weights row i + 1. At t = 5000, a is 0
    // and row 2 is used unchanged.
    return (a * L[i + 1][col] + b * L[i][col]) / (a + b);
  };
  const float wj = column(j);
  if (col_alone) {
    c->ss_weight = wj;
  } else {
    const float wj1 = column(j + 1);
    if (cc + d > 0.0f) {
      c->ss_weight = (wj * d + wj1 * cc) / (cc + d);
    } else {
      c->ss_weight_valid = 0;
    }
  }
  // 5.
  if (c->ss_weight_valid < 1 || !(c->ss_weight > 0.0f)) return 1.0f;
  return c->ss_weight;
}

// Tests the raw readings, not the normalised ones, because the sensor's ceiling applies before
// gain and exposure time are divided out.
int ss_awb_saturation(_awb_internal_control* awb, int pos) {
  _awb_custom_data* c = awb->awb_custom_data_p;
  float raw[kChannels];
  readings(c->ss_input, raw);
  for (int k = 0; k < kChannels; ++k) {
    const bool saturated = raw[k] >= kSaturation;
    c->ss_saturation[pos][k] = saturated ? 1.0f : 0.0f;
    if (saturated) {
      AWB_LOG_DEBUG("AWB SS: Spectral Sensor Input Saturated: %s=%f, flag=%d", kChannelNames[k], raw[k], 1);
    }
  }
  return 1;
}

// Writes the normalised entry and then compares it with the previous one. A return of 0 means no
// comparison was made and the flags at pos were left untouched; a detected jump still returns 1
// and shows only in the flags.
int ss_awb_convergence(_awb_internal_control* awb, int pos) {
  _awb_custom_data* c = awb->awb_custom_data_p;
  const ss_input_type& in = c->ss_input;
  // 1.
  if (!(in.gain > 0.0f) || !(in.exp_time > 0.0f)) {
    AWB_LOG_DEBUG("AWB SS: INVALID GAIN or EXP");
    c->ss_data_valid = 0;
    return 0;
  }
  // 2.
  ss_history_entry_type& e = c->ss_history[pos];
  const float scale = in.gain * in.exp_time;
  float raw[kChannels];
  readings(in, raw);
  float* norm = &e.ir;
  // Dividing by gain * exp_time makes frames of different exposure comparable: raw 1000 at gain 2
  // and exp_time 10 becomes 300 * 1000 / 20 = 15000.
  for (int k = 0; k < kChannels; ++k) norm[k] = kNormScale * raw[k] / scale;
  e.exp_time = in.exp_time;
  e.gain = in.gain;
  e.bit = in.bit;
  AWB_LOG_DEBUG("AWB SS: Save2History Norm-ed Data: ir=%f, uv=%f, clear=%f, r=%f, g=%f, b=%f, exp_time=%f, "
                "gain=%f, bit=%d",
                e.ir, e.uv, e.clear, e.r, e.g, e.b, e.exp_time, e.gain, e.bit);
  // 3.
  int prev = -1;
  if (pos >= 1) {
    prev = pos - 1;
  } else if (c->ss_history_count >= kRing) {
    // Slot 0 follows slot 14 only once the ring has wrapped; before that, slot 14 holds no sample.
    prev = kRing - 1;
  }
  if (prev < 0) {
    AWB_LOG_DEBUG("AWB SS: cur_pos<1 %d: do not check convergence", pos);
    return 0;
  }
  ss_history_entry_type& p = c->ss_history[prev];
  float prev_norm[kChannels];
  normalised(p, prev_norm);
  const float* prev_ave = averages(&p);
  float delta[kChannels], delta2ave[kChannels];
  for (int k = 0; k < kChannels; ++k) {
    delta[k] = std::fabs(norm[k] - prev_norm[k]);
    delta2ave[k] = std::fabs(norm[k] - prev_ave[k]);
  }
  if (pos >= 1) {
    AWB_LOG_DEBUG("AWB SS: convergence check: (delta_ir,delta_ir2ave)=(%f,%f),(delta_uv,delta_uv2ave)=(%f,%f), "
                  "(delta_clear,delta_clear2ave)=(%f,%f),(delta_r,delta_r2ave)=(%f,%f),(delta_g,delta_g2ave)=(%f,%f),"
                  "(delta_b,delta_b2ave)=(%f,%f)",
                  delta[0], delta2ave[0], delta[1], delta2ave[1], delta[2], delta2ave[2], delta[3], delta2ave[3],
                  delta[4], delta2ave[4], delta[5], delta2ave[5]);
  }
  // 4.
  static const char* const kNotConverged[kChannels] = {
      "AWB SS: IR data not converged:delta_ir=%f, delta_ir2ave=%f",
      "AWB SS: UV data not converged:delta_uv=%f, delta_uv2ave=%f",
      "AWB SS: CLEAR data not converged:delta_clear=%f, delta_clear2ave=%f",
      "AWB SS: R data not converged:delta_r=%f, delta_r2ave=%f",
      "AWB SS: G data not converged:delta_g=%f, delta_g2ave=%f",
      "AWB SS: B data not converged:delta_b=%f, delta_b2ave=%f"};
  for (int k = 0; k < kChannels; ++k) {
    // Both distances must be below their limits: the one to the previous sample and the one to the
    // averages stored with that sample. A NaN difference fails the test and counts as a jump.
    if (delta[k] < kDeltaThr && delta2ave[k] < kDelta2AveThr) {
      c->ss_convergence[pos][k] = 1.0f;
    } else {
      c->ss_convergence[pos][k] = 0.0f;
      AWB_LOG_DEBUG(kNotConverged[k], delta[k], delta2ave[k]);
    }
  }
  return 1;
}

// Derives the ratios from the normalised entry, so ss_awb_convergence must have filled
// ss_history[pos] first. A zero denominator yields ratio 0 rather than infinity, which would spoil
// the averages taken over the ring.
int ss_factor_data_update(_awb_internal_control* awb, int pos) {
  _awb_custom_data* c = awb->awb_custom_data_p;
  const ss_history_entry_type& e = c->ss_history[pos];
  ss_factor_type& f = c->ss_factor[pos];
  // Weighted RGB level used as denominator. With r = g = b = 200 it is 200, so an IR value of 50
  // gives ir_rgb = 100 * 50 / 200 = 25.
  const float n = 0.3f * e.r + 0.6f * e.g + 0.1f * e.b;
  const bool rgb = e.r + e.g + e.b > 0.0f && n != 0.0f;
  if (e.uv > 0.0f) {
    f.ir_uv = e.ir / e.uv;
  } else {
    f.ir_uv = 0.0f;
    AWB_LOG_DEBUG("AWB SS: UV=0! set ir/uv=0)");
  }
  f.ir_uv_cnt += 1;
  if (e.clear > 0.0f) {
    f.ir_clear = e.ir / e.clear;
  } else {
    f.ir_clear = 0.0f;
    AWB_LOG_DEBUG("AWB SS: Clear=0! set ir/clear=0)");
  }
  f.ir_clear_cnt += 1;
  f.ir_rgb = rgb ? kRgbRatioScale * e.ir / n : 0.0f;
  f.ir_rgb_cnt += 1;
  f.uv_rgb = rgb ? kRgbRatioScale * e.uv / n : 0.0f;
  f.uv_rgb_cnt += 1;
  return 1;
}

// Averages the ring per channel and per ratio and stores the result in entry pos. While the ring
// fills, ss_history_count does not yet cover pos, so the new entry is left out and the very first
// averages are 0; once it is full, all 15 entries take part, including the one just written.
void ss_awb_process_data(_awb_internal_control* awb, int pos) {
  _awb_custom_data* c = awb->awb_custom_data_p;
  AWB_LOG_DEBUG("AWB SS:%s: history get: cur_pos=%d", __func__, pos);
  AWB_LOG_DEBUG("AWB SS:%s: ss_history_count=%d", __func__, c->ss_history_count);
  float sum[kChannels] = {};
  int cnt[kChannels] = {};
  float ratio_sum[4] = {};  // ir_uv, ir_clear, ir_rgb, uv_rgb
  int ratio_cnt[4] = {};
  const int count = std::clamp(c->ss_history_count, 0, kRing);
  for (int i = 0; i < count; ++i) {
    bool good[kChannels];
    float norm[kChannels];
    normalised(c->ss_history[i], norm);
    for (int k = 0; k < kChannels; ++k) {
      good[k] = c->ss_saturation[i][k] == 0.0f && c->ss_convergence[i][k] == 1.0f;
      if (good[k]) {
        sum[k] += norm[k];
        cnt[k] += 1;
      }
    }
    const ss_factor_type& f = c->ss_factor[i];
    const bool rgb = good[3] && good[4] && good[5];
    // A ratio counts only if every channel it was built from is unsaturated and converged in that
    // entry. The result is a mean of ratios, not a ratio of the channel means.
    const bool use[4] = {good[0] && good[1], good[0] && good[2], good[0] && rgb, good[1] && rgb};
    const float value[4] = {f.ir_uv, f.ir_clear, f.ir_rgb, f.uv_rgb};
    for (int r = 0; r < 4; ++r) {
      if (use[r]) {
        ratio_sum[r] += value[r];
        ratio_cnt[r] += 1;
      }
    }
  }
  AWB_LOG_DEBUG("AWB SS:%s: (ir_sum,cnt_ir)=(%f, %d), (uv_sum,cnt_uv)=(%f, %d), (clear_sum,cnt_clear)=(%f, %d), "
                "(r_sum,cnt_r)=(%f, %d), (g_sum,cnt_g)=(%f, %d), (b_sum,cnt_b)=(%f, %d)",
                __func__, sum[0], cnt[0], sum[1], cnt[1], sum[2], cnt[2], sum[3], cnt[3], sum[4], cnt[4], sum[5],
                cnt[5]);
  // With no usable entry the average becomes 0, which the readers of ir_clear_ave treat as the low
  // end of their range.
  auto average = [](float s, int n) { return n < 1 ? 0.0f : s / static_cast<float>(n); };
  float* ave = averages(&c->ss_history[pos]);
  for (int k = 0; k < kChannels; ++k) ave[k] = average(sum[k], cnt[k]);
  ss_factor_type& f = c->ss_factor[pos];
  f.ir_uv_ave = average(ratio_sum[0], ratio_cnt[0]);
  f.ir_clear_ave = average(ratio_sum[1], ratio_cnt[1]);
  f.ir_rgb_ave = average(ratio_sum[2], ratio_cnt[2]);
  f.uv_rgb_ave = average(ratio_sum[3], ratio_cnt[3]);
  AWB_LOG_DEBUG("AWB SS:%s: cur pos=%d, (ir_ave, uv_ave, clear_ave, r_ave, g_ave, b_ave)=(%f,%f,%f,%f,%f,%f),"
                "(ir_uv_ave, ir_clear_ave, ir_rgb_ave, uv_rgb_ave)=(%f, %f, %f, %f)",
                __func__, pos, ave[0], ave[1], ave[2], ave[3], ave[4], ave[5], f.ir_uv_ave, f.ir_clear_ave,
                f.ir_rgb_ave, f.uv_rgb_ave);
}

// Pushes ss_input into the ring. The steps depend on each other: ratios need the normalised entry,
// and averages need the flags and ratios. A rejected sample returns before anything is written, so
// position and count do not move.
int ss_awb_history_update(_awb_internal_control* awb) {
  _awb_custom_data* c = awb->awb_custom_data_p;
  const int pos = c->ss_history_pos;
  const ss_input_type& in = c->ss_input;
  // 1. Readings below the minimums, or not finite, are not taken.
  float raw[kChannels];
  readings(in, raw);
  // The negated comparisons reject NaN as well as low values; infinity passes them and needs the
  // isfinite tests.
  bool invalid = !(in.exp_time >= 0.0f) || !(in.gain >= 0.0f) || !std::isfinite(in.exp_time) ||
                 !std::isfinite(in.gain);
  for (int k = 0; k < kChannels; ++k) invalid = invalid || !(raw[k] >= kMinInput[k]) || !std::isfinite(raw[k]);
  if (invalid) {
    AWB_LOG_DEBUG("AWB SS: Invalid Spectral Sensor Input: ir-uv-clear-r-g-b-exp-gain: %f,%f,%f,%f,%f,%f,%f,%f", in.ir,
                  in.uv, in.clear, in.r, in.g, in.b, in.exp_time, in.gain);
    return 0;
  }
  // 2.
  ss_awb_saturation(awb, pos);
  // 3.
  if (ss_awb_convergence(awb, pos) == 0) AWB_LOG_DEBUG("AWB SS: data not converged.");
  // 4.
  ss_factor_data_update(awb, pos);
  ss_awb_process_data(awb, pos);
  // 5.
  if (c->ss_history_count < kRing) c->ss_history_count += 1;
  c->ss_history_pos = (pos + 1) % kRing;
  AWB_LOG_DEBUG("AWB SS:%s: history update: next_pos=%d", __func__, c->ss_history_pos);
  return 1;
}

bool ss_lsi_IsGood(const awb_als_info* als) {
  AWB_LOG_DEBUG("LSI: R=%f, G=%f, B=%f, Clear=%f, IR=%f, UV=%f, gain=%f exptime=%f", als->r, als->g, als->b,
                als->clear, als->ir, als->uv, als->gain, als->exp_time);
  // Fails for NaN too, as do the clear limits below. The upper limit lies just under kSaturation,
  // so a saturated clear reading cannot move the index.
  if (!(als->exp_time > 0.0f) || !(als->gain > 0.0f)) return false;
  return als->clear >= kLsiClearMin && als->clear <= kLsiClearMax;
}

// The current frame's readings only decide whether the index may move; the target itself comes
// from the stored average.
int ss_compute_lsi(_awb_internal_control* awb) {
  _awb_custom_data* c = awb->awb_custom_data_p;
  // 1. The entry at the ring position (after the push).
  const int p = ring_position(c);
  const ss_factor_type& f = c->ss_factor[p];
  const ss_history_entry_type& e = c->ss_history[p];
  AWB_LOG_DEBUG("LSI: ir_clear_ave=%f, uv_clear_ave=%f, clear_ave=%f, r_ave=%f, g_ave=%f, b_ave=%f",
                f.ir_clear_ave * 1000.0f, f.uv_clear_ave * 1000.0f, e.clear_ave, e.r_ave, e.g_ave, e.b_ave);
  // 2.
  if (!ss_lsi_IsGood(&awb->als)) return -1;
  // 3. No step computes a UV/clear average, so the target follows the IR/clear average alone.
  const float s = f.ir_clear_ave * 1000.0f;
  if (s < kLsiLow) return 0;
  if (s > kLsiHigh) return 1000;
  // Linear between the two limits: s = 190 gives 50 * 1000 / 100 = 500, with 0.5 added for
  // rounding before the conversion.
  return camera_common::float_to_integer<int32_t>((s - kLsiLow) * 1000.0f / (kLsiHigh - kLsiLow) + 0.5f);
}

void ss_lsi_history_update(_awb_internal_control* awb) {
  _awb_custom_data* c = awb->awb_custom_data_p;
  int32_t n = ss_compute_lsi(awb);
  if (n >= 0) {
    // Limits the change to 50 per call, so one odd frame cannot swing the index: from 480 with a
    // target of 900 it goes to 530, and the full range takes 20 calls. A target of -1 skips this
    // block and keeps the old index.
    n = std::clamp(n, c->lsi - kLsiStep, c->lsi + kLsiStep);
    n = std::clamp(n, 0, 1000);
    c->lsi = n;
  }
  AWB_LOG_DEBUG("LSI: lsi_new=%d, lsi_pre=%u", n, static_cast<uint32_t>(c->lsi));
}
