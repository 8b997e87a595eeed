// A stabilisation stream run end to end: the node host loads the stabilisation plug-in, the
// pipeline-library and motion-library stand-ins compute (synthetic hand-shake, counter-rotating
// grids), and frames at 30 fps go through the node's passes with or without look-ahead. Used by the
// end-to-end tests and by the demo's stabilisation scenario.
#ifndef CAMERA_NODES_EIS_EIS_SCENARIO_H_
#define CAMERA_NODES_EIS_EIS_SCENARIO_H_

#include <cstdint>
#include <string>
#include <vector>

#include "platform/android/system_clock.h"
#include "platform/camera/camsensorlink/camsensorlink_script.h"
#include "platform/camera/node_host.h"

namespace camera_vellor_eis {

struct EisScenarioOptions {
  std::string plugin_path;
  int frames = 90;
  bool look_ahead = true;
  // With look-ahead: the clock the fence checker runs on, advanced by the run (null: real time,
  // one frame every 33 ms).
  android::ManualClock* clock = nullptr;
  platform::camera::camsensorlink::ShakeTrajectory shake;
  float margin = 0.1f;
  int64_t first_sof_ns = 1000000000;
};

struct EisScenarioFrame {
  uint64_t frame = 0;
  int result = -1;
  std::vector<uint32_t> sequences;
  bool fence_waited = false;     // the request waited on a fence that was signalled
  int64_t exposure_start_ns = 0;  // as sent to the pipeline node
  int64_t sample_count = -1;      // gyro samples sent for the frame
  int32_t crop[4] = {};           // published scaler_crop_region
  float grid_centre[2] = {};      // published look-ahead grid, vertex (16, 12)
  bool grid_inside = false;       // every vertex within the frame
  uint32_t done_word = 0;
};

struct EisScenarioResult {
  bool loaded = false;
  std::string error;
  std::vector<EisScenarioFrame> frames;
  size_t fences_created = 0;
  size_t fences_signalled = 0;
  size_t fences_released = 0;
  int live_fences_after = -1;      // host fences left after stream-off and destroy
  int live_nodes_after = -1;       // pipeline nodes left
  int live_sensor_handles_after = -1;  // motion-library handles left
};

// The default trajectory: two sines per axis, a few mrad of shake.
platform::camera::camsensorlink::ShakeTrajectory DefaultShake();

// Runs the stream on a fresh camera host and node host; the stand-ins are reset first.
EisScenarioResult RunEisScenario(const EisScenarioOptions& options);

}  // namespace camera_vellor_eis

#endif  // CAMERA_NODES_EIS_EIS_SCENARIO_H_
