// Output packing, snapshot estimate, dual-LED settings and the tuning-tool record.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "camera/common/float_to_integer.h"
#include "camera/stats/awb/algorithm/awb_bayer_ccm.h"
#include "camera/stats/awb/algorithm/awb_bayer_flash_gain.h"
#include "camera/stats/awb/algorithm/awb_bayer_utils.h"
#include "camera/stats/awb/algorithm/awb_set.h"
#include "camera/stats/awb/awb_debug.h"
#include "camera/stats/awb/awb_log.h"
#include "camera/stats/awb/awb_process.h"

namespace {

// Turns the white-balance state left by a frame into the records that leave the module. The
// central path is awb_process_pack_output: it copies the live gains first, seeds the snapshot
// matrix from the live one, then runs awb_process_snapshot, which overwrites final_gains in the
// shared control structure. That order matters, because whatever reads final_gains afterwards,
// including the stored state and the tuning record, sees the snapshot gains. The dual-LED estimate
// feeds the same path through led_ref_rg, led_ref_bg and the LED adjustments, so it has to run
// before a flash snapshot that depends on them.
constexpr int kMaxLedEntries = 16;

// An entry_count of 20 is read as 16. Everything that walks the table or takes its last entry as n
// - 1 uses this clamped count, not the raw field.
int led_entry_count(const awb_dual_led_settings_type& d) {
  return std::min<int>(d.entry_count, kMaxLedEntries);
}

// The dual-LED table is usable for the estimate: at least two entries whose ends differ in rg and
// in LED1 current, every flux divisor non-zero and a positive current step.
bool dual_led_table_usable(const awb_dual_led_settings_type& d) {
  const int n = led_entry_count(d);
  // The count is tested before the last entry is read, since n = 0 would index entry -1. The
  // negated comparison also turns away a NaN step, which a plain <= 0 test would let through.
  if (n < 2 || !(d.current_step > 0.0f)) return false;
  const awb_led_combination_type& first = d.entry[0];
  const awb_led_combination_type& last = d.entry[n - 1];
  // Both differences are divisors in the estimate: the rg one in the slope of the LED line, the
  // LED1 current one in the position used to blend the gain adjustments.
  if (first.rg == last.rg || first.led1_current == last.led1_current) return false;
  for (int i = 0; i < n; ++i) {
    // One zero divisor rejects the whole table, because any entry may be taken or interpolated
    // later and its a is then divided by its c.
    if (d.entry[i].c == 0.0f) return false;
  }
  return true;
}

// Adding half a step before the division rounds to the nearest step count. With a step of 12.5,
// 620 gives 626.25 / 12.5 = 50.1, so 50, while 615 gives 49.7, so 49. The step must be non-zero;
// the estimate has checked that before it calls this.
int current_code(float current, float step) {
  return camera_common::float_to_integer<int32_t>((current + step / 2.0f) / step);
}

// The record is an array of 32-bit words, so the bit pattern is copied rather than the value
// converted: 1.5 stays a float in its word instead of becoming 1. Using memcpy also avoids reading
// one type through a pointer to another.
void store_float(uint32_t* word, float value) { std::memcpy(word, &value, sizeof(value)); }
void store_int(uint32_t* word, int32_t value) { std::memcpy(word, &value, sizeof(value)); }

// The number of bytes copied comes from the destination, so the matrix passed in must hold at
// least as many coefficients as out->c. Offsets are widened from integers, so -7 becomes -7.0.
void write_ccm(awb_ccm_type* out, uint32_t flag, const float* matrix, const int16_t* offsets) {
  out->ccm_flag = flag;
  std::memcpy(out->c, matrix, sizeof(out->c));
  for (int k = 0; k < 3; ++k) out->k[k] = static_cast<float>(offsets[k]);
}

}  // namespace

// Picks the gains for the coming picture from the preflash result, from a mix of ambient and LED
// colour, or from the live gains, then scales, normalizes and stores them in both the output and
// final_gains. The colour temperature is written only on the mixed path and the path without
// flash; elsewhere *cct keeps the caller's value, so callers must initialize it. Null arguments
// leave everything untouched.
void awb_process_snapshot(_awb_internal_control* awb, chromatix_manual_white_balance_adapter* gains,
                          int* cct) {
  if (awb == nullptr || gains == nullptr || cct == nullptr) {
    AWB_LOG_ERROR("NULL input!");
    return;
  }
  const awb_frame_tuning_type& t = awb->frame_tuning;
  float r = 1.0f;
  float g = 1.0f;
  float b = 1.0f;
  const bool preflash = t.preflash_handling_enable != 0 || t.preflash_enhance_enable != 0;
  if (awb->snapshot_flash != 0 && preflash) {
    // When both preflash switches are on, handling wins and the enhance variant is not called.
    if (t.preflash_handling_enable != 0) {
      awb_bayer_preflash_update_wb_gain_values(awb, &r, &g, &b);
    } else {
      awb_bayer_preflash_update_wb_gain_values_enhance(awb, &r, &g, &b);
    }
    awb_bayer_get_flash_ccm(awb);
    // The flag reaches the packed live matrix record, which is written after this function
    // returns.
    if (t.ccm_enable != 0) awb->ccm_flag = 1;
  } else if (awb->snapshot_flash != 0) {
    // The ambient point is a divisor further down, so zero, negative and NaN values all have to be
    // stopped here. The live gains then go through the common scaling below.
    if (!(awb->ambient_rg > 0.0f) || !(awb->ambient_bg > 0.0f)) {
      // No frame without flash has given an ambient colour point yet.
      r = awb->final_gains[0];
      g = awb->final_gains[1];
      b = awb->final_gains[2];
      AWB_LOG_ERROR("prepare for snapshot: no ambient colour point (%f, %f), keep gains (%f,%f,%f)",
                    awb->ambient_rg, awb->ambient_bg, r, g, b);
    } else if (awb->flash_sensitivity_off == 0.0f || awb->flash_sensitivity_low == 0.0f ||
               awb->flash_sensitivity_high == 0.0f) {
      // Without all three sensitivities the flash share cannot be worked out, so the gains are the
      // reciprocals of the ambient point alone, with green left at 1. For rg 0.5 and bg 0.8 that
      // is 2.0 and 1.25 before further scaling.
      r = 1.0f / awb->ambient_rg;
      b = 1.0f / awb->ambient_bg;
      awb_process_ajdust_rgb_gains(&r, &g, &b);
      AWB_LOG_ERROR(
          "prepare for snapshot: AEC sesnsitivity data invalid, use         LED r,g,b gain=(%f,%f,%f)", r, g, b);
    } else {
      AWB_LOG_DEBUG("prepare for snapshot: LED ref (rg,bg)=(%f,%f)", awb->led_ref_rg, awb->led_ref_bg);
      // The ratio sets the weights of the two lights: ambient counts for 1/k and the LED for (k -
      // 1)/k. At k = 4 that is 0.25 and 0.75.
      float k = awb->flash_sensitivity_off / awb->flash_sensitivity_high;
      if (k < 1.0f) {
        AWB_LOG_ERROR("prepare for snapshot: k ratio is less than 1 (%f)", k);
        // A ratio below 1 would give the LED a negative weight. At exactly 1 its weight is zero
        // and the mix is the ambient point itself.
        k = 1.0f;
      }
      const float led_rg = t.single_led_mode != 0 ? awb->single_led_ref_rg : awb->led_ref_rg;
      const float led_bg = t.single_led_mode != 0 ? awb->single_led_ref_bg : awb->led_ref_bg;
      // From 25 up the ambient share is at most 4 percent and is dropped, so the colour point is
      // the LED's own.
      if (k >= 25.0f) {
        r = 1.0f / led_rg;
        b = 1.0f / led_bg;
      } else {
        // The mix is made on the colour ratios, and the gains are taken as reciprocals afterwards.
        // With k = 2, ambient (0.5, 0.8) and LED (0.7, 0.5), the point is (0.6, 0.65) and the red
        // gain is 1 / 0.6, about 1.667.
        const float rg = (awb->ambient_rg + (k - 1.0f) * led_rg) / k;
        const float bg = (awb->ambient_bg + (k - 1.0f) * led_bg) / k;
        r = 1.0f / rg;
        b = 1.0f / bg;
      }
      awb_process_ajdust_rgb_gains(&r, &g, &b);
      AWB_LOG_DEBUG("prepare for snapshot: k ratio(%f),         estimated r,g,b gain=(%f,%f,%f)", k, r, g, b);
      float ar = 1.0f;
      float ab = 1.0f;
      // With the adjustment skipped, the ambient factors stay at 1, but the LED factors still take
      // part in the mix below.
      if (awb->bayer.skip_gain_adjust == 0) {
        awb_process_gain_adj_by_mode(awb, t.gain_adjust_mode, awb->ambient_cct, &ar, &ab);
      }
      // The adjustments use the same 1/k and (k - 1)/k weights, also when k is 25 or more. With k
      // = 4, an ambient factor of 1.0 and an LED factor of 1.2, the result is 0.25 + 0.9 = 1.15.
      const float fr = ar / k + awb->led_adj_r * (k - 1.0f) / k;
      const float fb = ab / k + awb->led_adj_b * (k - 1.0f) / k;
      AWB_LOG_DEBUG(
          "prepare for snapshot gain adjust:         led_adjust (%f, %f), ambient adjust (%f, %f), final_adjust "
          "(%f, %f)",
          awb->led_adj_r, awb->led_adj_b, ar, ab, fr, fb);
      // The packing has already copied the adjustment fields to its output when it calls this
      // function, so these new values show up there only in the info log line.
      awb->adjusted_gain_r = fr;
      awb->adjusted_gain_b = fb;
      r *= fr;
      b *= fb;
      *cct = static_cast<int>(awb_process_estimate_color_temperature(awb, r, g, b));
      awb_bayer_get_flash_ccm(awb);
      if (t.ccm_enable != 0) awb->ccm_flag = 1;
    }
    update_awb_debug_flash_information(awb);
  } else {
    r = awb->final_gains[0];
    g = awb->final_gains[1];
    b = awb->final_gains[2];
    *cct = static_cast<int>(awb->color_temp);
  }
  update_awb_debug_gain_adjust(awb, 0);
  awb_util_scale_gains(&r, &g, &b);
  awb_process_normalize_by_tuning(awb, &r, &g, &b);
  gains->r_gain = r;
  gains->g_gain = g;
  gains->b_gain = b;
  // Writing the result back makes it the starting point of a later call that keeps the live gains.
  // The debug update that follows comes after the write, when the structure already holds the new
  // gains.
  awb->final_gains[0] = r;
  awb->final_gains[1] = g;
  awb->final_gains[2] = b;
  update_awb_debug_output_information(awb, 0);
}

// Draws a line of slope t through the ambient point (ar, ab) and intersects it with the line from
// the first to the last table entry, whose slope is s. The meeting point decides the LED currents,
// the flux ratio, the gain adjustments and the LED reference colour that awb_process_snapshot
// mixes in.
void awb_estimate_dual_led_settings(_awb_internal_control* awb, float ar, float ab) {
  awb_dual_led_settings_type& d = awb->frame_tuning.dual_led;
  const int n = led_entry_count(d);
  const float t = d.slope;
  const awb_led_combination_type* e = d.entry;
  float s = 0.0f;
  // The slope is computed only for a usable table, since an empty one has no last entry and equal
  // ends would divide by zero.
  if (dual_led_table_usable(d)) s = (e[0].bg - e[n - 1].bg) / (e[0].rg - e[n - 1].rg);
  // Equal slopes mean parallel lines with no single meeting point, and t - s would be a zero
  // divisor.
  if (!dual_led_table_usable(d) || t == s) {
    AWB_LOG_ERROR("dual LED settings unusable (%d entries, step %f, slope %f): dual LED estimate disabled", n,
                  d.current_step, t);
    // This clears the switch in the shared tuning data itself. The currents, codes and reference
    // point keep their earlier values.
    d.enable = 0;
    return;
  }
  // Setting s * (x - rg0) + bg0 equal to t * (x - ar) + ab and solving for x gives this. For ends
  // (0.7, 0.5) and (0.5, 0.7), s is -1; with t = 1 and ambient (0.65, 0.65), x = (-0.15 + 0.65 +
  // 0.7) / 2 = 0.6, and y is 0.6 as well.
  const float x = ((e[0].bg - ab) + t * ar - s * e[0].rg) / (t - s);
  const float y = s * (x - e[0].rg) + e[0].bg;
  const awb_led_combination_type* take = nullptr;
  float point_rg = x;
  float point_bg = y;
  // A negative index means no forcing. An index past the end takes the last entry, so 7 in a table
  // of five becomes 4.
  if (awb->dual_led_forced_idx >= 0) {
    int i = awb->dual_led_forced_idx;
    if (i > n - 1) {
      AWB_LOG_ERROR("Forces Dual led index %d is greater than table %d", i, n);
      i = n - 1;
    }
    take = &e[i];
  } else {
    // The table may run either way in rg, and the direction decides which end a point outside the
    // range belongs to.
    const bool falling = e[0].rg > e[n - 1].rg;
    if (falling ? x > e[0].rg : x < e[0].rg) {
      take = &e[0];
    } else if (falling ? x < e[n - 1].rg : x > e[n - 1].rg) {
      take = &e[n - 1];
    } else {
      // The first segment whose range holds x is used, both limits included. A point exactly on a
      // shared entry therefore matches the earlier segment with weight 1, which yields that entry.
      for (int i = 1; i < n; ++i) {
        const float lo = std::min(e[i - 1].rg, e[i].rg);
        const float hi = std::max(e[i - 1].rg, e[i].rg);
        if (x < lo || x > hi) continue;
        // The weight runs from 0 at the earlier entry to 1 at the later one; two entries of equal
        // rg would divide by zero, so the earlier one is taken. For x = 0.625 between 0.65 and 0.6
        // it is 0.5, and LED1 currents of 750 and 500 give 625.
        const float w = e[i - 1].rg == e[i].rg ? 0.0f : (e[i - 1].rg - x) / (e[i - 1].rg - e[i].rg);
        awb->led1_current = camera_common::float_to_integer<int32_t>((1.0f - w) * e[i - 1].led1_current +
                                                                     w * e[i].led1_current);
        awb->led2_current = camera_common::float_to_integer<int32_t>((1.0f - w) * e[i - 1].led2_current +
                                                                     w * e[i].led2_current);
        awb->dual_led_ratio = (1.0f - w) * e[i - 1].a / e[i - 1].c + w * e[i].a / e[i].c;
        break;
      }
    }
  }
  // A whole entry also replaces the computed point with its own colour, so the reference matches
  // the light those currents give rather than a point the table cannot reach.
  if (take != nullptr) {
    awb->led1_current = take->led1_current;
    awb->led2_current = take->led2_current;
    awb->dual_led_ratio = take->a / take->c;
    point_rg = take->rg;
    point_bg = take->bg;
  }
  awb->led1_code = current_code(static_cast<float>(awb->led1_current), d.current_step);
  awb->led2_code = current_code(static_cast<float>(awb->led2_current), d.current_step);
  // Position in the table measured by LED1 current, 0 at the first entry and 1 at the last. With
  // ends 1000 and 0, a current of 625 gives u = 0.375, and red adjustments of 1.1 and 0.9 blend to
  // 0.6875 + 0.3375 = 1.025.
  const float u = (static_cast<float>(e[0].led1_current) - static_cast<float>(awb->led1_current)) /
                  (static_cast<float>(e[0].led1_current) - static_cast<float>(e[n - 1].led1_current));
  awb->led_adj_r = (1.0f - u) * d.gain_adj_first[0] + u * d.gain_adj_last[0];
  awb->led_adj_b = (1.0f - u) * d.gain_adj_first[1] + u * d.gain_adj_last[1];
  awb->led_ref_rg = point_rg;
  awb->led_ref_bg = point_bg;
  // The flash is taken with these settings: their key selects the dual-LED flash matrix.
  awb->dual_led_key = static_cast<uint32_t>(awb->led1_current);
}

// Overrides the currents in the output record only; the control structure keeps its estimate. The
// mode and step are read from the record's own calibration copy, so
// awb_process_copy_dual_led_results has to fill it first.
void awb_dual_led_calibration_apply_currents(_awb_internal_control* awb, awb_dual_led_data_type* data) {
  const awb_dual_led_settings_type& d = awb->frame_tuning.dual_led;
  const int n = led_entry_count(d);
  if (data == nullptr || data->calibration.dual_led_calib_mode == 0 || n < 1 || !(d.current_step > 0.0f)) {
    AWB_LOG_ERROR("Error! invalid arguments");
    return;
  }
  const awb_led_combination_type* e = nullptr;
  switch (data->calibration.dual_led_calib_step) {
    case 0:
      AWB_LOG_DEBUG("Setting currents for LED1: HIGH, LED2: LOW");
      e = &d.entry[0];
      break;
    case 1:
      AWB_LOG_DEBUG("Setting currents for LED1: MED, LED2: MED");
      // An even count takes the lower of the two middle entries: index 1 of four, index 2 of five.
      e = &d.entry[(n - 1) / 2];
      break;
    case 2:
      AWB_LOG_DEBUG("Setting currents for LED1: LOW, LED2: HIGH");
      e = &d.entry[n - 1];
      break;
    default:
      break;
  }
  // An unknown step keeps the currents already in the record, and the codes are still recomputed
  // from them.
  if (e != nullptr) {
    data->led1_current = e->led1_current;
    data->led2_current = e->led2_current;
  }
  data->led1_code =
      camera_common::float_to_integer<int32_t>(static_cast<float>(data->led1_current) / d.current_step + 0.5f);
  data->led2_code =
      camera_common::float_to_integer<int32_t>(static_cast<float>(data->led2_current) / d.current_step + 0.5f);
}

void awb_process_copy_dual_led_results(const _awb_internal_control* awb, awb_dual_led_data_type* data) {
  data->dual_led_ratio = awb->dual_led_ratio;
  data->led1_code = awb->led1_code;
  data->led2_code = awb->led2_code;
  data->led1_current = awb->led1_current;
  data->led2_current = awb->led2_current;
  data->calibration = awb->dual_led_calib;
}

// Fills the per-frame output and runs the snapshot estimate on the way, so it changes the control
// structure as well as reading it. Parts switched off by the tuning are left as the caller had
// them, not cleared.
void awb_process_pack_output(_awb_internal_control* awb, awb_output_params_type* out) {
  const awb_frame_tuning_type& t = awb->frame_tuning;
  const awb_bayer_struct_t& bayer = awb->bayer;
  // Used only in the log lines; it is 0 without main flash or when the divisor is zero.
  const float sensitivity_ratio = awb->main_flash == 1 && awb->flash_sensitivity_high != 0.0f
                                      ? awb->flash_sensitivity_off / awb->flash_sensitivity_high
                                      : 0.0f;
  out->converged = awb->converged;
  std::memcpy(out->final_gains, awb->final_gains, sizeof(out->final_gains));
  std::memcpy(out->last_wb, awb->last_wb, sizeof(out->last_wb));
  // Without a valid decision for this frame, the gains kept for the LED-off state are reported
  // instead.
  const bool decision_valid = bayer.frame_result.valid != 0 && bayer.frame_result.decision != kAwbLightNone;
  if (decision_valid) {
    out->decision_gains[0] = bayer.frame_result.r_gain;
    out->decision_gains[1] = bayer.frame_result.g_gain;
    out->decision_gains[2] = bayer.frame_result.b_gain;
  } else {
    std::memcpy(out->decision_gains, awb->led_off_gains, sizeof(out->decision_gains));
  }
  out->adjusted_gain_r = awb->adjusted_gain_r;
  out->adjusted_gain_b = awb->adjusted_gain_b;
  out->color_temp = awb->color_temp;
  out->lsi = awb->awb_custom_data_p != nullptr ? static_cast<uint32_t>(awb->awb_custom_data_p->lsi) : 0u;
  out->decision = map_decision_from_core_to_q3a(awb->decision);
  awb_map_64x48_decision_to_8x8_decision(awb, bayer.region_decision, out->illuminant_map);

  // Seeding the snapshot matrix here means it equals the live one unless the snapshot estimate
  // changes it.
  std::memcpy(awb->ccm_snapshot, awb->ccm, sizeof(awb->ccm_snapshot));
  std::memcpy(awb->ccm_snapshot_offset, awb->ccm_offset, sizeof(awb->ccm_snapshot_offset));
  chromatix_manual_white_balance_adapter snapshot{0.0f, 0.0f, 0.0f};
  // Stays 0 on the snapshot paths that give no colour temperature.
  int snapshot_cct = 0;
  awb_process_snapshot(awb, &snapshot, &snapshot_cct);
  out->snapshot_gains[0] = snapshot.r_gain;
  out->snapshot_gains[1] = snapshot.g_gain;
  out->snapshot_gains[2] = snapshot.b_gain;
  out->snapshot_color_temp = static_cast<uint32_t>(snapshot_cct);

  if (t.single_led_mode == 0) {
    awb_dual_led_data_type& led = out->dual_led;
    awb_process_copy_dual_led_results(awb, &led);
    if (awb->dual_led_calib_mode != 0) awb_dual_led_calibration_apply_currents(awb, &led);
  }
  out->conv_speed = awb->conv_speed.enable == 1 ? awb->conv_speed.conv_speed : 0.0f;
  if (t.ccm_enable != 0) {
    // This has to follow the snapshot, which may raise ccm_flag. The snapshot record's own flag is
    // always 1.
    write_ccm(&out->ccm, awb->ccm_flag, awb->ccm, awb->ccm_offset);
    write_ccm(&out->ccm_snapshot, 1, awb->ccm_snapshot, awb->ccm_snapshot_offset);
  }
  out->sgw_rg = bayer.sgw_rg;
  out->sgw_bg = bayer.sgw_bg;
  out->sgw_unused = 0;
  std::memcpy(out->ref_rg, bayer.ref_rg, sizeof(out->ref_rg));
  std::memcpy(out->ref_bg, bayer.ref_bg, sizeof(out->ref_bg));

  // Frames under main flash are not stored, so the saved state holds only gains, temperature and
  // matrix from frames without it. The gains are those the snapshot call has just written back.
  if (awb->stored_awb_state != nullptr && awb->main_flash == 0) {
    auto* stored = static_cast<awb_stored_state_type*>(awb->stored_awb_state);
    if (stored->in_use != 0) {
      std::memcpy(stored->gains, awb->final_gains, sizeof(stored->gains));
      stored->color_temp = awb->color_temp;
      std::memcpy(stored->values, awb->ccm, sizeof(stored->values));
      for (int k = 0; k < 3; ++k) stored->offsets[k] = static_cast<float>(awb->ccm_offset[k]);
      if (stored->invalid == 1) stored->invalid = 0;
    }
  }

  const auto& c = awb->ccm;
  AWB_LOG_DEBUG(
      "StatID=%d,Gain: R=%1.3f G=%1.3f B=%1.3f color_temp=%d CCM: c0=%1.3f c1=%1.3f c2=%1.3f c3=%1.3f c4=%1.3f "
      "c5=%1.3f c6=%1.3f c7=%1.3f c8=%1.3f ccm_offset: k0=%d k1=%d k2=%d",
      awb->frame_id, out->final_gains[0], out->final_gains[1], out->final_gains[2], out->color_temp, c[0], c[1],
      c[2], c[3], c[4], c[5], c[6], c[7], c[8], awb->ccm_offset[0], awb->ccm_offset[1], awb->ccm_offset[2]);
  // Without a log function the long text below would be formatted for nothing.
  if (g_awbLogFunction == nullptr) return;
  // The frame's counts, ratios and gains, shared by the debug line and its awb_packout2 form.
  char counts[384];
  std::snprintf(counts, sizeof(counts),
                "SGW:Cnt=%d,RG=%1.3f,BG=%1.3f,Valid:Cnt=%d,D=%d,F=%d,A=%d,H=%d,Green=%d,FinalRG=%1.3f,"
                "BG=%1.3f,Lux=%d,Pr-R=%1.3f,G=%1.3f,B=%1.3f,CCT=%d,Final Snap-R=%1.3f,G=%1.3f,B=%1.3f,"
                "CCT=%d,SkipCnt=%d",
                bayer.sgw_cnt, bayer.sgw_rg, bayer.sgw_bg, bayer.valid_stat_cnt,
                bayer.cluster[AWB_CLUSTER_DAY].cnt, bayer.cluster[AWB_CLUSTER_F].cnt,
                bayer.cluster[AWB_CLUSTER_A].cnt, bayer.cluster[AWB_CLUSTER_H].cnt, bayer.green_cnt,
                awb->decision_rg, awb->decision_bg, awb->exp_index, out->final_gains[0],
                out->final_gains[1], out->final_gains[2], out->color_temp, snapshot.r_gain, snapshot.g_gain,
                snapshot.b_gain, snapshot_cct, awb->frames_to_skip);
  AWB_LOG_DEBUG("StatID=%d,%s,Flash=%d,Sensi=%4.3f,Convgd=%d light_src_idx=%u", awb->frame_id, counts,
                awb->main_flash, sensitivity_ratio, awb->converged, out->lsi);
  // The same two lines at the info level, the first with the red and blue adjustment, the second
  // with the flash, torch and external-flash states.
  AWB_LOG_INFO(
      "awb_packout1:StatID=%d,Gain: R=%1.3f G=%1.3f B=%1.3f Gain_adj=(%1.3f,%1.3f) color_temp=%d CCM: c0=%1.3f "
      "c1=%1.3f c2=%1.3f c3=%1.3f c4=%1.3f c5=%1.3f c6=%1.3f c7=%1.3f c8=%1.3f ccm_offset: k0=%d k1=%d k2=%d",
      awb->frame_id, out->final_gains[0], out->final_gains[1], out->final_gains[2], awb->adjusted_gain_r,
      awb->adjusted_gain_b, out->color_temp, c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7], c[8],
      awb->ccm_offset[0], awb->ccm_offset[1], awb->ccm_offset[2]);
  AWB_LOG_INFO("awb_packout2:StatID=%d,%s,(M_Flash,M_torch_F_torch)=(%d,%d,%d),Sensi=%4.3f,Convgd=%d light_src_idx=%u",
               awb->frame_id, counts, awb->main_flash, awb->torch_flash_on, awb->external_flash_mode,
               sensitivity_ratio, awb->converged, out->lsi);
}

// Writes each value at a fixed word position. Positions not assigned here, such as 50, 51 and 101
// to 103, keep the caller's contents.
void awb_process_pack_eztune_output(_awb_internal_control* awb, awb_output_eztune_data_type* out) {
  const awb_bayer_struct_t& b = awb->bayer;
  uint32_t* w = out->word;
  store_int(&w[3], awb->exp_index);
  store_int(&w[4], b.outlier_distance_day_zone1);
  store_int(&w[5], b.outlier_distance_day_zone2);
  store_int(&w[6], b.valid_stat_cnt);
  store_int(&w[7], b.outlier_stat_cnt);
  const awb_cluster_index order[4] = {AWB_CLUSTER_DAY, AWB_CLUSTER_F, AWB_CLUSTER_A, AWB_CLUSTER_H};
  for (int k = 0; k < 4; ++k) {
    const awb_cluster_stat& c = b.cluster[order[k]];
    // Six words per cluster: day starts at 8, then 14, 20 and 26, which ends at 31, just before
    // the fixed fields resume at 32.
    uint32_t* base = &w[8 + 6 * k];
    store_float(&base[0], c.rg);
    store_float(&base[1], c.bg);
    store_int(&base[2], c.cnt);
    store_int(&base[3], c.dist_weight);
    store_int(&base[4], c.illu_weight);
    store_int(&base[5], c.comb_weight);
  }
  store_int(&w[32], b.sgw_cnt);
  store_float(&w[33], b.sgw_rg);
  store_float(&w[34], b.sgw_bg);
  store_int(&w[35], b.green_slope);
  store_int(&w[36], b.green_line1_intercept);
  store_int(&w[37], b.green_day_level);
  store_int(&w[38], b.green_h_level);
  store_int(&w[39], b.green_enable);
  store_int(&w[40], b.green_line1_rg);
  store_float(&w[41], b.green_ave_rg);
  store_float(&w[42], b.green_ave_bg);
  // The two ratios are stored in reverse index order.
  store_float(&w[43], b.green_ratio[1]);
  store_float(&w[44], b.green_ratio[0]);
  store_int(&w[45], b.green_cnt);
  store_int(&w[46], b.green_pct);
  store_int(&w[47], b.green_thr);
  store_int(&w[48], b.extreme_blue_b_ave);
  store_int(&w[49], b.non_extreme_blue_b_ave);
  store_int(&w[52], b.weighted_ave_rg_idx);
  store_int(&w[53], b.weighted_ave_bg_idx);
  store_float(&w[54], b.cluster[AWB_CLUSTER_DAY].w_rg);
  store_float(&w[55], b.cluster[AWB_CLUSTER_DAY].w_bg);
  store_float(&w[56], b.day_shade.rg);
  store_float(&w[57], b.day_shade.bg);
  store_float(&w[58], b.day_d50.rg);
  store_float(&w[59], b.day_d50.bg);
  store_float(&w[60], b.fah.rg);
  store_float(&w[61], b.fah.bg);
  store_float(&w[62], b.white_rg);
  store_float(&w[63], b.white_bg);
  const awb_region_stats& rs = awb->region_stats;
  store_int(&w[64], b.white_y_lower);
  store_int(&w[65], rs.white_y_thr);
  store_int(&w[66], rs.white_max_y);
  store_int(&w[67], rs.white_second_y);
  store_int(&w[68], rs.cluster_max_y[AWB_LUMA_DAY]);
  store_int(&w[69], rs.cluster_max_y[AWB_LUMA_F]);
  store_int(&w[70], rs.cluster_max_y[AWB_LUMA_A]);
  store_int(&w[71], rs.cluster_max_y[AWB_LUMA_H]);
  for (int k = 0; k < 4; ++k) {
    const awb_white_cluster_type& c = b.white_cluster[order[k]];
    // Three words per cluster in the same order as above, filling 72 to 83.
    store_float(&w[72 + 3 * k], c.rg);
    store_float(&w[73 + 3 * k], c.bg);
    store_int(&w[74 + 3 * k], c.cnt);
  }
  store_int(&w[84], b.compact_cluster_spread);
  w[85] = 0;
  store_int(&w[86], b.green_line2_rg);
  store_int(&w[87], b.green_line2_intercept);
  store_int(&w[88], b.green_mid_level);
  store_int(&w[89], b.decision_available);
  store_int(&w[90], b.frame_result.decision);
  store_float(&w[91], b.frame_result.r_gain);
  store_float(&w[92], b.frame_result.g_gain);
  store_float(&w[93], b.frame_result.b_gain);
  store_float(&w[94], awb->decision_rg);
  store_float(&w[95], awb->decision_bg);
  store_float(&w[96], b.sample_cct);
  store_int(&w[97], b.extreme_blue_cnt);
  store_float(&w[98], awb->final_gains[0]);
  store_float(&w[99], awb->final_gains[1]);
  store_float(&w[100], awb->final_gains[2]);
  w[104] = awb->color_temp;
  store_int(&w[105], awb->decision);
  // A negative index is stored as its two's complement bits; in single-LED mode the word is not
  // written.
  if (awb->frame_tuning.single_led_mode == 0) store_int(&w[171], awb->dual_led_forced_idx);
}
