/*
 * Turns typed values into raw byte vectors and publishes them into a node host under tags that are
 * mostly looked up by id. The host holds the published state, and nothing is kept here between
 * calls. The statics carry no per-frame data, while the frame metadata goes out again for each
 * request. The grid builder is independent of the host and only returns bytes.
 */
#include "camera/nodes/warping/warping_scenario.h"

#include <algorithm>
#include <cstring>

#include "camera/nodes/testing/node_test_support.h"

namespace camera_vellor_warping {
namespace scenario {
namespace {

using veviroru_zozurez_oravor::common::kIcaGridColumns;
using veviroru_zozurez_oravor::common::kIcaGridVertices;
using Id = veviroru_zozurez_oravor::common::CameraMetadataTagId;
using camera_node_testing::HostTag;

// T fixes the width of each element, so callers name it. A size above the payload pads the tail
// with zeros, as the vector starts zeroed: one int32_t with size 60 gives 4 value bytes and 56
// zeros. A smaller size never truncates.
template <typename T>
std::vector<uint8_t> Bytes(std::initializer_list<T> values, size_t size = 0) {
  std::vector<uint8_t> out(std::max(size, values.size() * sizeof(T)));
  std::memcpy(out.data(), values.begin(), values.size() * sizeof(T));
  return out;
}

}  // namespace

void PublishStatics(platform::camera::NodeHost& nodes) {
  nodes.PublishUpstream(HostTag(nodes, Id::focal_length_mm), 0, Bytes<float>({4.25f}));
  nodes.PublishStatic(HostTag(nodes, Id::sensor_width_mm), Bytes<float>({5.5f}));
  nodes.PublishStatic(HostTag(nodes, Id::active_sensor_array_size), Bytes<int32_t>({4000, 3000}));
}

// Needs frame >= 2, because the focus position goes out under frame - 2 in unsigned arithmetic.
void PublishFrame(platform::camera::NodeHost& nodes, uint64_t frame, const FrameMetadata& m) {
  const auto tag = [&](Id id) { return HostTag(nodes, id); };
  nodes.PublishUpstream(tag(Id::soe_aligned_timestamp), frame, Bytes<int64_t>({1000000000}));
  if (m.exposure_start_ns != 0) {
    nodes.PublishUpstream(tag(Id::soe_hal_timestamp), frame, Bytes<int64_t>({m.exposure_start_ns}));
  }
  if (m.crop_info) {
    nodes.PublishUpstream(tag(Id::sensor_crop_info), frame, Bytes<int32_t>({0, 0, 4000, 3000}));
    nodes.PublishUpstream(tag(Id::sensor_fd_buffer_crop_info), frame, Bytes<int32_t>({0, 0, 640, 480}, 32));
  }
  nodes.PublishUpstream(tag(Id::exposure_time), frame, Bytes<int64_t>({10000000}));
  nodes.PublishUpstream(tag(Id::rolling_shutter_skew), frame, Bytes<int64_t>({20000000}));
  nodes.PublishUpstream(tag(Id::camera_id), frame, Bytes<uint32_t>({0, m.camera_id}));
  nodes.PublishUpstream(tag(Id::video_stabilization_mode), frame, {m.stabilisation});
  nodes.PublishUpstream(tag(Id::distortion_correction_mode), frame, {m.distortion_correction});
  nodes.PublishUpstream(tag(Id::video_stream_on), frame, {1});
  nodes.PublishUpstream(tag(Id::scaler_crop_region), frame, Bytes<int32_t>({m.crop[0], m.crop[1], m.crop[2], m.crop[3]}));
  // The focus position is read two requests back.
  nodes.PublishUpstream(tag(Id::lens_vcm_position), frame - 2, Bytes<int32_t>({300}, 60));
  if (m.sensor_mode) nodes.PublishUpstream(tag(Id::sensor_timestamp_offset), frame, Bytes<int64_t>({5}, 80));
  // Repeats the distortion-correction value under a flagged numeric tag, without the HostTag
  // lookup.
  nodes.PublishUpstream(0x001B0000 | platform::camera::kNodeTagFlagRequestSetting, frame, {m.distortion_correction});
}

std::vector<uint8_t> PlanarGrid(const std::function<void(double u, double v, double* x, double* y)>& at) {
  std::vector<float> planar(2 * kIcaGridVertices);
  for (uint32_t k = 0; k < kIcaGridVertices; ++k) {
    double x = 0, y = 0;
    // Row-major order: k = 32 gives (1, 0), k = 33 gives (0, 1/24) and k = 824 gives (1, 1). The
    // divisors are columns and rows minus one, so they must change with the grid size.
    at((k % kIcaGridColumns) / 32.0, (k / kIcaGridColumns) / 24.0, &x, &y);
    planar[k] = static_cast<float>(x);
    planar[kIcaGridVertices + k] = static_cast<float>(y);
  }
  std::vector<uint8_t> bytes(planar.size() * sizeof(float));
  std::memcpy(bytes.data(), planar.data(), bytes.size());
  return bytes;
}

}  // namespace scenario
}  // namespace camera_vellor_warping
