#include "camera/stats/aec/core/algorithm/aec_get.h"

#include <cstring>

#include "camera/common/float_to_integer.h"
#include "camera/stats/aec/core/aec_log.h"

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
