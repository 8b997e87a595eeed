#include "camera/stats/aec/core/algorithm/aec_led_calibration.h"
#include "camera/stats/aec/core/algorithm/aec_get.h"
#include "camera/stats/aec/core/aec_core.h"

#include <algorithm>
#include <cstring>

#include "camera/common/float_to_integer.h"
#include "camera/stats/aec/core/aec_log.h"
#include "camera/stats/aec/core/algorithm/aec_debug_data.h"
#include "camera/stats/aec/core/algorithm/aec_process.h"
#include "camera/stats/aec/core/algorithm/aec_set_tuning.h"

float aec_get_exposure_time(const _aec_internal_control* aec, uint32_t line_count) {
  if (aec->ez.force_exp_enable != 0) return aec->ez.force_exp_value;
  if (aec->sensor.pixel_clock == 0) return 0.0f;
  return static_cast<float>(aec->sensor.pixel_clock_per_line) / static_cast<float>(aec->sensor.pixel_clock) *
         static_cast<float>(line_count);
}

int32_t aec_get_exp_time_to_line_cnt(const _aec_internal_control* aec, float seconds) {
  if (aec->sensor.pixel_clock == 0 || aec->sensor.pixel_clock_per_line == 0) {
    AEC_CORE_LOG("aec_get", kAecLogError, "Set sensor configuration has not been set");
    return 0;
  }
  const float line_time =
      static_cast<float>(aec->sensor.pixel_clock_per_line) / static_cast<float>(aec->sensor.pixel_clock);
  return camera_common::float_to_integer<int32_t>(static_cast<double>(seconds / line_time) + 0.5);
}

float aec_get_preview_fps(const _aec_internal_control* aec) {
  const float preview_fps = static_cast<float>(aec->sensor.preview_fps_q8);
  if (aec->sensor.preview_fps_q8 == 0) return 0.0f;
  const float r = static_cast<float>(aec->sensor.max_fps_q8) / preview_fps;
  const float lines = static_cast<float>(aec->sensor.preview_lines_per_frame) * r;
  if (aec->line_count > camera_common::float_to_integer<uint32_t>(lines)) {
    return lines / static_cast<float>(aec->line_count) * preview_fps / 256.0f;
  }
  return preview_fps / 256.0f;
}

void aec_get_dual_led_info(const _aec_internal_control* aec, aec_core_dual_led_settings_t* dual_led) {
  static_assert(sizeof(aec->flash.est_records) == sizeof(dual_led->entries), "three dual-LED settings");
  std::memcpy(dual_led->entries, aec->flash.est_records, sizeof(dual_led->entries));
  AEC_CORE_LOG("aec_get", kAecLogTrace, "low (led1,led2) : (%d, %d), high (led1,led2) : (%d, %d)",
               static_cast<int>(dual_led->entries[0].led1_current), static_cast<int>(dual_led->entries[0].led2_current),
               static_cast<int>(dual_led->entries[1].led1_current),
               static_cast<int>(dual_led->entries[1].led2_current));
}

namespace {

#define AEC_GET_LOG(mask, format, ...) AEC_CORE_LOG("aec_get", (mask), format, ##__VA_ARGS__)

using camera_common::float_to_integer;

const char* const kGetNames[] = {
    "AEC_GET_EXPOSURE_PARAMS",   "AEC_GET_META_INFO",       "AEC_GET_REAL_GAIN_FROM_ISO",
    "AEC_GET_STATS_REQUIRED",    "AEC_GET_UNIFIED_FLASH",   "AEC_GET_RGN_SKIP_PATTERN",
    "AEC_GET_RELOAD_EXPOSURE_PARAMS", "AEC_GET_LED_CAL_CONFIG", "AEC_GET_PEER_INFO", "AEC_GET_MAX",
};
static_assert(sizeof(kGetNames) / sizeof(kGetNames[0]) == AEC_GET_MAX + 1, "get names");

constexpr int kMaxBracket = 5;

uint32_t Entries(const _aec_internal_control* aec) {
  return aec->exp_table == nullptr ? 0 : std::min<uint32_t>(aec->exp_tbl_val, kAecExpTableEntries);
}

// Gain and line count of table entry i (clamped to the entries in use); gain 1, no lines without a table.
void Entry(const _aec_internal_control* aec, int64_t i, float* gain, uint32_t* line_count) {
  const uint32_t n = Entries(aec);
  if (n == 0) {
    *gain = 1.0f;
    *line_count = 0;
    return;
  }
  const int64_t j = std::max<int64_t>(0, std::min<int64_t>(i, n - 1));
  *gain = static_cast<float>(aec->exp_table[j].gain_q8) / 256.0f;
  *line_count = aec->exp_table[j].line_count;
}

float LastGain(const _aec_internal_control* aec) {
  float g = 1.0f;
  uint32_t l = 0;
  Entry(aec, static_cast<int64_t>(Entries(aec)) - 1, &g, &l);
  return g;
}

uint32_t Iso(const _aec_internal_control* aec, float gain) {
  return aec->iso100_gain > 0.0f ? float_to_integer<uint32_t>(gain * 100.0f / aec->iso100_gain) : 0;
}

uint32_t Lines(double value) { return float_to_integer<uint32_t>(value); }

// Steps 1 to 3 of a bracketing entry with ratio r: the ratio into time or gain, the gain cap, anti-banding.
void BracketStep(_aec_internal_control* aec, float r, float* g, uint32_t* l) {
  if (r < 1.0f) {
    if (*g * r < 1.0f) {
      *l = Lines(static_cast<double>(*l) * *g * r);
      *g = 1.0f;
      if (aec->exp_table != nullptr && aec->exp_tbl_size > 0) *l = std::max(*l, aec->exp_table[0].line_count);
    } else {
      *g *= r;
    }
  } else if (r > 1.0f) {
    *l = Lines(static_cast<double>(*l) * r);
  }
  if (aec->max_bracket_gain > 0.0f && *g > aec->max_bracket_gain) {
    *l = Lines(static_cast<double>(*l) * *g / aec->max_bracket_gain);
    *g = aec->max_bracket_gain;
  }
  aec_process_apply_antibanding(aec, g, l);
}

// Bracketing step 4: beyond the longest exposure time the lines move into the gain.
float CapTime(_aec_internal_control* aec, float* g, uint32_t* l) {
  if (aec->sensor.pixel_clock == 0) return 0.0f;
  const double line_time = static_cast<double>(aec->sensor.pixel_clock_per_line) / aec->sensor.pixel_clock;
  double t = line_time * *l;
  if (aec->max_exp_time > 0.0f && line_time > 0.0 && t > aec->max_exp_time) {
    const uint32_t capped = std::max<uint32_t>(1, Lines(aec->max_exp_time / line_time));
    *g = static_cast<float>(static_cast<double>(*l) * *g / capped);
    *l = capped;
    t = aec->max_exp_time;
    *g = std::min(*g, LastGain(aec));
  }
  return static_cast<float>(t);
}

void SnapshotHdr(const aec_snapshot_output_t& s, aec_adrc_hdr_params_t* hdr, aec_adrc_gain_params_t* drc) {
  hdr->long_gain = s.adrc_pre_gain;
  hdr->long_line_count = s.adrc_pre_line_count;
  hdr->short_gain = s.adrc_gain;
  hdr->short_line_count = s.adrc_line_count;
  hdr->exposure_ratio = s.adrc_total_ratio;
  hdr->line_ratio = s.adrc_line_ratio;
  std::copy(s.snap_drc_ratios, s.snap_drc_ratios + 4, drc->drc_ratios);
  drc->drc_ratio_gain = s.snap_drc_ratio_gain;
  drc->drc_gain = s.snap_drc_gain;
}

int32_t GetExposureParams(_aec_internal_control* aec, _aec_exp_parms* p) {
  if (aec->exp_index < 0) {
    AEC_GET_LOG(kAecLogError, "Wrong sequence! Get exposure before AE init idx=%d", static_cast<int>(aec->exp_index));
    return 1;
  }
  aec_algo_flash_t& flash = aec->flash;
  const bool est = flash.est_valid != 0;
  p->led_est_valid = flash.est_valid;
  p->metering_mode = static_cast<uint32_t>(aec->metering_mode);
  p->lux_idx = aec->lux_idx;
  p->led_needed = flash.snapshot_led_needed;
  float g0 = 1.0f;
  uint32_t l0 = 0;
  Entry(aec, 0, &g0, &l0);
  p->min_gain_q8 = Entries(aec) > 0 ? aec->exp_table[0].gain_q8 : 256;
  p->min_line_count = static_cast<uint16_t>(l0 & 0xFFFF);
  p->est_result[0] = est ? flash.sens_off : 0.0f;
  p->est_result[1] = est ? flash.sens_low : 0.0f;
  p->est_result[2] = est ? flash.sens_high : 0.0f;
  aec_core_dual_led_settings_t dual{};

  if (aec->op_mode == 3) {
    float g = aec->gain;
    uint32_t l = aec->line_count;
    if (est) {
      Entry(aec, flash.flash_exp_index, &g, &l);
      aec_get_dual_led_info(aec, &dual);
    }
    aec_process_snapshot(aec, g, l, est ? AEC_PROC_FLASH_MAIN : AEC_PROC_FLASH_NONE);
    const aec_snapshot_output_t& s = aec->snap;
    p->real_gain[0] = s.snap_gain;
    p->sensor_gain[0] = s.snap_sensor_gain;
    p->line_count[0] = s.snap_line_count;
    SnapshotHdr(s, &p->adrc_hdr, &p->adrc_gain);
    p->exposure_time[0] = s.snap_exposure_time;
    p->lux_idx = s.snap_lux_idx;
    p->dual_led = dual;
    p->count = 1;
    AEC_GET_LOG(kAecLogTrace, "Mode-Snap:StatID=%d,Flash=%d,lux=%f,G(R=%f,S=%f,DRC=%f),LC=%d,ET=%f",
                static_cast<int>(aec->stats.frame_id), est ? 1 : 0, p->lux_idx, p->real_gain[0], p->sensor_gain[0],
                p->adrc_gain.drc_gain, static_cast<int>(p->line_count[0]), p->exposure_time[0]);
  } else {
    if (est) {
      const int32_t idx =
          aec_adjust_exp_based_on_sensitivity(aec, flash.flash_exp_index, aec->current_sensitivity, "Pre/Video-Flash");
      if (aec->longshot.enable == 1) aec->lock.longshot = aec->init_aux_word;
      p->lux_idx = static_cast<float>(idx);
      float g = 1.0f;
      uint32_t l = 0;
      Entry(aec, idx, &g, &l);
      aec_process_apply_iso(aec, &g, &l);
      aec_process_apply_antibanding(aec, &g, &l);
      p->sensor_gain[0] = g;
      p->line_count[0] = l;
      p->adrc_gain = flash.on_drc;
      p->real_gain[0] = std::max(1.0f, p->adrc_gain.drc_gain) * g;
      aec_get_calculate_adrc_exposure(aec, idx, flash.flash_adrc_index, &p->adrc_hdr);
      // The LED-off exposure carries its own DRC set and takes its own DRC gain into its real gain.
      Entry(aec, flash.off_exp_index, &p->off_sensor_gain, &p->off_line_count);
      p->off_adrc_gain = flash.off_drc;
      p->off_real_gain = std::max(1.0f, p->off_adrc_gain.drc_gain) * p->off_sensor_gain;
      aec_get_calculate_adrc_exposure(aec, flash.off_exp_index, flash.off_adrc_index, &p->off_adrc_hdr);
      aec_get_dual_led_info(aec, &dual);
    } else {
      if (aec->fast_aec.enable == 1) {
        aec_process_determine_exposure_table_for_fast_aec(aec);
        Entry(aec, aec->exp_index, &aec->gain, &aec->line_count);
      } else {
        if (aec->startup_conv_active == 0) {
          aec->exp_index = aec_adjust_exp_based_on_sensitivity(aec, aec->exp_index, aec->current_sensitivity,
                                                               "Pre/Video");
        }
        Entry(aec, aec->exp_index, &aec->gain, &aec->line_count);
        aec_process_apply_antibanding(aec, &aec->gain, &aec->line_count);
        if (aec->iso_mode == 2 && aec->op_mode == 2 && aec->zsl_op == 1) aec_process_manual_iso_auto_exp_time(aec);
      }
      p->sensor_gain[0] = aec->gain;
      p->line_count[0] = aec->line_count;
      p->real_gain[0] = std::max(1.0f, aec->drc_gain) * aec->gain;
      p->adrc_gain = aec->hist_ctrl.adrc_gain_params;
      p->adrc_hdr = aec_adrc_hdr_params_t{};
      p->adrc_hdr.short_gain = aec->gain;
      p->adrc_hdr.short_line_count = aec->line_count;
      aec_get_calculate_adrc_exposure(aec, aec->exp_index, aec->hist_ctrl.adrc_index_adjust, &p->off_adrc_hdr);
    }
    p->dual_led = dual;
    p->count = 1;
    p->exposure_time[0] = aec_get_exposure_time(aec, p->line_count[0]);
    AEC_GET_LOG(kAecLogTrace, "Mode-Prev/Video:StatID=%d,Flash=%d,lux=%f,G(R=%f,S=%f,DRC=%f),LC=%d,ET=%f",
                static_cast<int>(aec->stats.frame_id), est ? 1 : 0, p->lux_idx, p->real_gain[0], p->sensor_gain[0],
                p->adrc_gain.drc_gain, static_cast<int>(p->line_count[0]), p->exposure_time[0]);
  }
  if (aec->bracket.count >= 1) {
    aec_get_calculate_exp_bracketing(aec, p);
  } else {
    p->count = 1;
  }
  p->dark_boost_ratio =
      aec->dark_boost_ratio >= 1.0f && aec->dark_boost_ratio <= 4.0f ? aec->dark_boost_ratio : 1.0f;
  p->iso[0] = aec_process_real_gain_to_iso(aec, p->real_gain[0]);
  const aec_adrc_gain_params_t& d = p->adrc_gain;
  const aec_adrc_gain_params_t& od = p->off_adrc_gain;
  AEC_GET_LOG(kAecLogTrace,
              "GET_EXP_PARAMS G(%f,%f) LC %d ET %f DRC G(%f,%f) DRC Ratios(%f,%f,%f,%f) OFF: G(%f,%f) LC %d DRC "
              "G(%f,%f) DRC Ratios(%f,%f,%f,%f)",
              p->real_gain[0], p->sensor_gain[0], static_cast<int>(p->line_count[0]), p->exposure_time[0],
              d.drc_ratio_gain, d.drc_gain, d.drc_ratios[0], d.drc_ratios[1], d.drc_ratios[2], d.drc_ratios[3],
              p->off_real_gain, p->off_sensor_gain, static_cast<int>(p->off_line_count), od.drc_ratio_gain,
              od.drc_gain, od.drc_ratios[0], od.drc_ratios[1], od.drc_ratios[2], od.drc_ratios[3]);
  if (p->real_gain[0] < 1.0f || p->sensor_gain[0] < 1.0f || p->line_count[0] > 20000 ||
      (p->adrc_gain.drc_gain != -1.0f && p->adrc_gain.drc_gain < 1.0f) || !(p->exposure_time[0] >= 0.0f && p->exposure_time[0] <= 5.0f)) {
    p->real_gain[0] = p->sensor_gain[0] = p->adrc_gain.drc_gain = 1.0f;
    p->line_count[0] = 0;
    p->exposure_time[0] = 0.0f;
    AEC_GET_LOG(kAecLogError, "GET_EXP_PARAMS ERROR, Uninitialized exposure settings requested");
  }
  return 0;
}

// One exposure of the unified flash batch.
struct Exposure {
  float sensor_gain = 1.0f;
  float real_gain = 1.0f;
  uint32_t line_count = 0;
  float lux_idx = 0.0f;
  float exposure_time = 0.0f;
  uint32_t iso = 0;
  aec_adrc_gain_params_t drc{};
  aec_adrc_hdr_params_t hdr{};
};

void FromSnapshot(const _aec_internal_control* aec, Exposure* e) {
  const aec_snapshot_output_t& s = aec->snap;
  e->sensor_gain = s.snap_sensor_gain;
  e->line_count = s.snap_line_count;
  SnapshotHdr(s, &e->hdr, &e->drc);
  e->real_gain = s.snap_gain * std::max(1.0f, s.snap_drc_gain);
  e->lux_idx = s.snap_lux_idx;
}

void ToFrame(const Exposure& e, aec_frame_batch_entry_t* f) {
  f->real_gain = e.real_gain;
  f->sensor_gain = e.sensor_gain;
  f->line_count = e.line_count;
  f->adrc_gain = e.drc;
  f->adrc_hdr = e.hdr;
}

void OffFields(const Exposure& e, _aec_frame_batch_core* b) {
  b->off_real_gain = e.real_gain;
  b->off_sensor_gain = e.sensor_gain;
  b->off_line_count = e.line_count;
  b->off_adrc_gain = e.drc;
  b->off_adrc_hdr = e.hdr;
}

}  // namespace

int32_t aec_get_param(_aec_internal_control* aec, const aec_get_param_query_t* query, aec_get_param_output_t* output) {
  if (aec == nullptr || query == nullptr || output == nullptr) {
    AEC_GET_LOG(kAecLogError, "Invalid Input: %p,%p,%p", static_cast<void*>(aec), static_cast<const void*>(query),
                static_cast<void*>(output));
    return 3;
  }
  const AecCoreBusyMark busy(aec);
  AEC_GET_LOG(kAecLogTrace, "AEC_EVENT: %s", kGetNames[std::min<uint32_t>(query->type, AEC_GET_MAX)]);
  switch (query->type) {
    case AEC_GET_EXPOSURE_PARAMS: return GetExposureParams(aec, &output->exp_parms);
    case AEC_GET_META_INFO: {
      // The level's record (144 bytes concise, 4190 full with its header), into a buffer of at least
      // that size (the query's input); a smaller or missing buffer is refused and the size word
      // is left as it was.
      const uint8_t* record = nullptr;
      const uint32_t size = aec_debug_data_prepare_fetch(aec, &record);
      if (size == 0) {
        if (output->meta.buffer != nullptr) output->meta.size = 0;
        return 0;
      }
      if (output->meta.buffer == nullptr || query->input < size) {
        AEC_GET_LOG(kAecLogError, "debug data buffer %p of %u bytes, %u needed", output->meta.buffer,
                    static_cast<unsigned>(query->input), static_cast<unsigned>(size));
        return 1;
      }
      std::memcpy(output->meta.buffer, record, size);
      output->meta.size = size;
      return 0;
    }
    case AEC_GET_REAL_GAIN_FROM_ISO: output->real_gain = aec_process_iso_to_real_gain(aec, query->input); return 0;
    case AEC_GET_STATS_REQUIRED: {
      const uint32_t m = query->input;
      uint32_t r = 0;
      if (aec->stats_alt_grid_enable != 0 && (m & 64) != 0) {
        r |= 64;
      } else if ((m & 2) != 0) {
        r |= 2;
      } else if ((m & 256) != 0) {
        r |= 256;
      }
      const uint32_t first = aec->sensor_hdr_enable != 0 ? 8 : 128;
      const uint32_t second = aec->sensor_hdr_enable != 0 ? 128 : 8;
      if ((m & first) != 0) {
        r |= first;
      } else if ((m & second) != 0) {
        r |= second;
      } else {
        AEC_GET_LOG(kAecLogTrace, "Histogram stats (both BHist and HDR BHist) not supported");
      }
      if ((m & (2 | 64)) == 0) {
        if ((m & 1) != 0) {
          r |= 1;
          AEC_GET_LOG(kAecLogTrace, "Enable BE stats");
        } else if ((m & 32) != 0) {
          r |= 32;
          AEC_GET_LOG(kAecLogTrace, "Enable HDR BE stats");
        }
      }
      output->stats_mask = r;
      return 0;
    }
    case AEC_GET_UNIFIED_FLASH: aec_get_unified_flash_exp_bracketing(aec, &output->batch); return 0;
    case AEC_GET_RGN_SKIP_PATTERN:
      output->skip_pattern = (query->input & 64) != 0 ? static_cast<uint32_t>(aec->rgn_skip_pattern) : 14;
      aec->rgn_skip_pattern_in_use = output->skip_pattern;
      return 0;
    case AEC_GET_RELOAD_EXPOSURE_PARAMS:
      if (output->reload_output == nullptr) return 1;
      aec_process_update_exposure_params(aec);
      aec_process_pack_output(aec, output->reload_output);
      AEC_GET_LOG(kAecLogTrace, "AEC_CORE_DEBUG: Start-Up values populated");
      return 0;
    case AEC_GET_LED_CAL_CONFIG: return aec_led_cal_get_config(aec, &output->led_cal_config) == 1 ? 0 : 1;
    case AEC_GET_PEER_INFO: output->peer_info = &aec->self_ref; return 0;
    default: return 1;
  }
}

void aec_get_disable_drc_params(aec_adrc_hdr_params_t* adrc_hdr, aec_adrc_gain_params_t* adrc_gain, float gain,
                                uint32_t line_count) {
  std::fill(adrc_gain->drc_ratios, adrc_gain->drc_ratios + 4, -1.0f);
  adrc_gain->drc_ratio_gain = -1.0f;
  adrc_gain->drc_gain = -1.0f;
  adrc_hdr->long_gain = adrc_hdr->short_gain = gain;
  adrc_hdr->long_line_count = adrc_hdr->short_line_count = line_count;
  adrc_hdr->exposure_ratio = adrc_hdr->line_ratio = 1.0f;
}

void aec_get_calculate_adrc_exposure(_aec_internal_control* aec, int exp_index, float value,
                                     aec_adrc_hdr_params_t* adrc_hdr) {
  float short_gain = 1.0f;
  unsigned int short_lc = 0;
  float long_gain = 1.0f;
  unsigned int long_lc = 0;
  aec_process_calculate_exposure_for_adrc(aec, exp_index, value, &short_gain, &short_lc, &long_gain, &long_lc);
  adrc_hdr->long_gain = long_gain;
  adrc_hdr->long_line_count = long_lc;
  adrc_hdr->short_gain = short_gain;
  adrc_hdr->short_line_count = short_lc;
  adrc_hdr->line_ratio = short_lc != 0 ? static_cast<float>(long_lc / short_lc) : 0.0f;
  adrc_hdr->exposure_ratio = short_gain != 0.0f ? adrc_hdr->line_ratio * long_gain / short_gain : 0.0f;
}

void aec_get_calculate_exp_bracketing(_aec_internal_control* aec, _aec_exp_parms* p) {
  const float g0 = p->real_gain[0];
  const uint32_t l0 = p->line_count[0];
  const int n = std::min<int>(aec->bracket.count, kMaxBracket);
  for (int i = 0; i < n; ++i) {
    float g = g0;
    uint32_t l = l0;
    BracketStep(aec, aec->bracket.ratio[i], &g, &l);
    const float t = CapTime(aec, &g, &l);
    p->real_gain[i] = p->sensor_gain[i] = g;
    p->line_count[i] = l;
    p->exposure_time[i] = t;
    p->iso[i] = Iso(aec, g);
    AEC_GET_LOG(kAecLogTrace, "id=%d,G=%f,LC=%d,ET=%f,iso=%d,lux=%f", i, g, static_cast<int>(l), t,
                static_cast<int>(p->iso[i]), aec->lux_idx);
  }
  aec_get_disable_drc_params(&p->adrc_hdr, &p->adrc_gain, g0, l0);
  p->count = static_cast<uint32_t>(n);
}

void aec_get_calculate_unified_exp(_aec_internal_control* aec, _aec_frame_batch_core* batch, float gain,
                                   uint32_t line_count, aec_frame_batch_entry_t* frame) {
  (void)batch;
  AEC_GET_LOG(kAecLogTrace, " Enter");
  const int32_t lo = static_cast<int32_t>(aec->ev.min_num) * aec->ev.steps_per_ev;
  const int32_t hi = static_cast<int32_t>(aec->ev.max_num) * aec->ev.steps_per_ev;
  const int32_t ev = std::max(lo, std::min(frame->ev_steps, std::max(lo, hi)));
  const int32_t at = std::max(0, std::min<int32_t>(ev - lo, 48));
  float g = gain;
  uint32_t l = line_count;
  BracketStep(aec, aec->ev.bracket_table[at], &g, &l);
  if (aec->op_mode != 3) {
    if (aec->exp_tbl_max_line_count > 0 && l > aec->exp_tbl_max_line_count) {
      g = static_cast<float>(static_cast<double>(l) * g / aec->exp_tbl_max_line_count);
      l = aec->exp_tbl_max_line_count;
      g = std::min(g, LastGain(aec));
    }
  } else {
    CapTime(aec, &g, &l);
  }
  frame->real_gain = frame->sensor_gain = g;
  frame->line_count = l;
  aec_get_disable_drc_params(&frame->adrc_hdr, &frame->adrc_gain, gain, line_count);
}

void aec_get_unified_flash_exp_bracketing(_aec_internal_control* aec, _aec_frame_batch_core* batch) {
  aec_algo_flash_t& flash = aec->flash;
  const bool est = flash.est_valid != 0;
  Exposure on;
  Exposure off;
  aec_core_dual_led_settings_t dual{};
  if (aec->op_mode != 3) {
    batch->preview_flag = 1;
    float multiplier = 1.0f;
    if (!est) {
      aec_process_apply_antibanding(aec, &aec->gain, &aec->line_count);
      off.sensor_gain = aec->gain;
      off.line_count = aec->line_count;
      off.lux_idx = aec->lux_idx;
      off.drc = aec->hist_ctrl.adrc_gain_params;
      aec_get_calculate_adrc_exposure(aec, aec->exp_index, aec->hist_ctrl.adrc_index, &off.hdr);
    } else {
      Entry(aec, flash.flash_exp_index, &on.sensor_gain, &on.line_count);
      on.lux_idx = static_cast<float>(flash.flash_exp_index);
      on.drc = flash.on_drc;
      aec_get_calculate_adrc_exposure(aec, flash.flash_exp_index, flash.flash_adrc_index, &on.hdr);
      if (on.drc.drc_gain > 1.0f) multiplier = on.drc.drc_gain;
      on.real_gain = on.sensor_gain * multiplier;
      Entry(aec, flash.off_exp_index, &off.sensor_gain, &off.line_count);
      off.lux_idx = static_cast<float>(flash.off_exp_index);
      off.drc = aec->hist_ctrl.adrc_gain_params;
      aec_get_calculate_adrc_exposure(aec, flash.off_exp_index, flash.off_adrc_index, &off.hdr);
      aec_get_dual_led_info(aec, &dual);
    }
    // The multiplier carries over from the LED-on exposure (not reset between the two).
    if (off.drc.drc_gain > 1.0f) multiplier = off.drc.drc_gain;
    off.real_gain = off.sensor_gain * multiplier;
  } else if (!est) {
    aec_process_snapshot(aec, aec->gain, aec->line_count, AEC_PROC_FLASH_NONE);
    FromSnapshot(aec, &off);
  } else {
    float g = 1.0f;
    uint32_t l = 0;
    Entry(aec, flash.off_exp_index, &g, &l);
    aec_process_snapshot(aec, g, l, AEC_PROC_FLASH_OFF_RESULT);
    FromSnapshot(aec, &off);
    Entry(aec, flash.flash_exp_index, &g, &l);
    aec_process_snapshot(aec, g, l, AEC_PROC_FLASH_MAIN);
    FromSnapshot(aec, &on);
    aec_get_dual_led_info(aec, &dual);
  }
  AEC_GET_LOG(kAecLogTrace,
              "UnifiedFlash_Get: OpMode=%d Use_led_est=%d LED_ON- SensorGain:RealGain:LineCount = %f:%f:%d  "
              "LED_OFF-SensorGain:RealGain:LineCount = %f:%f:%d DRC_gains LED_ON:(%f, %f) LED_OFF:(%f, %f)",
              static_cast<int>(aec->op_mode), est ? 1 : 0, on.sensor_gain, on.real_gain,
              static_cast<int>(on.line_count), off.sensor_gain, off.real_gain, static_cast<int>(off.line_count),
              on.drc.drc_ratio_gain, on.drc.drc_gain, off.drc.drc_ratio_gain, off.drc.drc_gain);
  on.iso = Iso(aec, on.real_gain);
  on.exposure_time = aec_get_exposure_time(aec, on.line_count);
  off.iso = Iso(aec, off.real_gain);
  off.exposure_time = aec_get_exposure_time(aec, off.line_count);

  const int count = batch->frames != nullptr ? std::max<int>(batch->count, 0) : 0;
  for (int i = 0; i < count; ++i) {
    aec_frame_batch_entry_t& f = batch->frames[i];
    const Exposure* used = &off;
    if (f.use_flash == 1 && est) {
      used = &on;
      if (f.ev_steps != 0) {
        aec_get_calculate_unified_exp(aec, batch, on.real_gain, on.line_count, &f);
      } else {
        ToFrame(on, &f);
        f.dual_led = dual;
      }
      OffFields(off, batch);
    } else if (f.frame_type == 3 && aec->lls_tuning.enable != 0) {
      Exposure lls;
      lls.sensor_gain = lls.real_gain = aec->lls_gain;
      lls.line_count = aec->lls_line_count;
      std::fill(lls.drc.drc_ratios, lls.drc.drc_ratios + 4, -1.0f);
      lls.drc.drc_ratio_gain = lls.drc.drc_gain = -1.0f;
      ToFrame(lls, &f);
      OffFields(lls, batch);
      f.lux_idx = aec->lux_idx;
      f.exposure_time = aec_get_exposure_time(aec, lls.line_count);
      f.iso = Iso(aec, lls.real_gain);
      continue;
    } else if (f.ev_steps != 0) {
      aec_get_calculate_unified_exp(aec, batch, off.real_gain, off.line_count, &f);
    } else {
      ToFrame(off, &f);
      OffFields(off, batch);
    }
    f.lux_idx = used->lux_idx;
    f.iso = used->iso;
    f.exposure_time = used->exposure_time;
  }
}
