// A scripted sensor for tests and fuzz targets of the exposure core: 3000 lines a frame at 30 fps,
// 24000 lines at most, 1000-clock lines at 90 MHz, gain up to 16, a 4000 x 3000 array.
#ifndef CAMERA_STATS_AEC_CORE_AEC_SENSOR_TESTING_H_
#define CAMERA_STATS_AEC_CORE_AEC_SENSOR_TESTING_H_

#include "camera/stats/aec/core/aec_core_types.h"

namespace aec_testing {

inline _aec_sensor_info ScriptedSensor() {
  _aec_sensor_info s{};
  s.current_fps = 7680;
  s.fps_q8 = 7680;
  s.snapshot_fps_q8 = 7680;
  s.video_fps_q8 = 7680;
  s.max_fps_q8 = 7680;
  s.lines_per_frame = 3000;
  s.snapshot_lines_per_frame = 3000;
  s.max_line_count = 24000;
  s.snapshot_max_line_count = 24000;
  s.max_gain = 16.0f;
  s.pixel_clock = 90000000;
  s.pixel_clock_per_line = 1000;
  s.sensor_width = 4000;
  s.sensor_height = 3000;
  s.binning = 1;
  s.stats_bit_ratio = 1.0f;
  return s;
}

}  // namespace aec_testing

#endif  // CAMERA_STATS_AEC_CORE_AEC_SENSOR_TESTING_H_
