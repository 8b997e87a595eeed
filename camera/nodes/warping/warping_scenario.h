// What an upstream pipeline gives the warping node, for the node's tests, benchmark and demo run:
// the static values and each frame's metadata published into a node host, and the pipeline
// library's grid answers in their planar form.
#ifndef CAMERA_NODES_WARPING_WARPING_SCENARIO_H_
#define CAMERA_NODES_WARPING_WARPING_SCENARIO_H_

#include <cstdint>
#include <functional>
#include <vector>

#include "camera/nodes/common/camera_metadata.h"
#include "platform/camera/node_host.h"

namespace camera_vellor_warping {
namespace scenario {

// One frame's metadata as the upstream stages publish it.
struct FrameMetadata {
  uint32_t camera_id = 0;
  uint8_t stabilisation = 0;
  uint8_t distortion_correction = 2;
  int32_t crop[4] = {10, 20, 1900, 1060};
  bool sensor_mode = true;
  bool crop_info = true;
  // The frame's exposure start from the sensor (boot time, ns); 0 publishes none (the node's exposure
  // start is then the sensor-mode offset alone).
  int64_t exposure_start_ns = 0;
};

// Frame period of the scenarios' streams.
constexpr int64_t kFramePeriodNs = 33333333;

// Focal length 4.25, sensor width 5.5, active array 4000 x 3000.
void PublishStatics(platform::camera::NodeHost& nodes);
// Aligned exposure start 1 s (and the sensor's when set), exposure 10 ms, skew 20 ms, full-array sensor crop, the focus position two
// requests back, the sensor mode and the request's distortion-correction setting.
void PublishFrame(platform::camera::NodeHost& nodes, uint64_t frame, const FrameMetadata& m);
// The bytes of a planar grid (825 x values, then 825 y values) whose vertex at output position
// (u, v) in [0, 1] reads the frame-space position `at(u, v)`.
std::vector<uint8_t> PlanarGrid(const std::function<void(double u, double v, double* x, double* y)>& at);

}  // namespace scenario
}  // namespace camera_vellor_warping

#endif  // CAMERA_NODES_WARPING_WARPING_SCENARIO_H_
