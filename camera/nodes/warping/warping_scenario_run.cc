// A short warping scenario through the node host: the warping plug-in (loaded by file name) and the
// host's warp stage take eight 640 x 480 NV12 frames of a scene that shakes from frame to frame.
// The stand-ins compute: the gyro stand-in serves a hand-shake (yaw and pitch), the pipeline library
// integrates the samples the node sends for each frame into the frame's grid (a 10 % margin on each
// side) and crop. The scene is rendered shifted as the shake has turned the camera by the newest
// gyro sample the node reads for the frame (the reads follow the node's window: from the previous
// newest sample to 66.7 ms after the exposure start, at most 20 samples). Prints per frame the shake, the published crop, the realtime grid's corners and
// what is left of the shake after the grid, and how far consecutive input and output frames differ;
// writes the first and last input and output frames as binary PPM images into the output folder.
//
// Usage: warping_scenario_run <com.vellor.node.warping.so> <output folder>
// (VENDOR_PROPERTY_ROOT should name a property folder; an empty one gives the node's defaults.)
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "camera/nodes/testing/node_test_support.h"
#include "camera/nodes/warping/warping_scenario.h"
#include "platform/camera/camsensorlink/camsensorlink_script.h"
#include "platform/camera/node_host.h"
#include "platform/camera/rivlet/rivlet_script.h"

namespace {

namespace scenario = camera_vellor_warping::scenario;
namespace csl = platform::camera::camsensorlink;
using platform::camera::ImageBuffer;
using Id = veviroru_zozurez_oravor::common::CameraMetadataTagId;

constexpr uint32_t kW = 640, kH = 480;
constexpr int kFrames = 8;
constexpr float kMargin = 0.1f;
// Focal length over sensor width (the scenario's statics): a turn of a radians shifts the image by
// kRatio x width x a pixels.
constexpr double kRatio = 4.25 / 5.5;
// The node's exposure start after the sensor's (the scenario's sensor-mode offset), and the end of
// its gyro window after the exposure start.
constexpr int64_t kSensorOffsetNs = 5;
constexpr int64_t kGyroWindowNs = 66666666;

// The scene shifted by (sx, sy) pixels: squares over a gradient in luma, slow colour bands.
void Render(double sx, double sy, ImageBuffer* image) {
  const ChiImageList& l = *image->list();
  for (uint32_t y = 0; y < kH; ++y) {
    for (uint32_t x = 0; x < kW; ++x) {
      const double u = x + sx, v = y + sy;
      const bool square = (static_cast<int>(std::floor(u / 40)) + static_cast<int>(std::floor(v / 40))) % 2 == 0;
      l.images[0].pAddr[0][y * l.planes[0].planeStride + x] =
          static_cast<uint8_t>(std::clamp(40 + 0.2 * u + (square ? 100 : 0), 0.0, 255.0));
    }
  }
  for (uint32_t y = 0; y < kH / 2; ++y) {
    for (uint32_t x = 0; x < kW / 2; ++x) {
      uint8_t* uv = l.images[0].pAddr[1] + y * l.planes[1].planeStride + 2 * x;
      uv[0] = static_cast<uint8_t>(128 + 50 * std::sin((2 * x + sx) / 60.0));
      uv[1] = static_cast<uint8_t>(128 + 50 * std::cos((2 * y + sy) / 45.0));
    }
  }
}

cv::Mat Luma(ImageBuffer* image) {
  const ChiImageList& l = *image->list();
  return cv::Mat(kH, kW, CV_8UC1, l.images[0].pAddr[0], l.planes[0].planeStride);
}

bool WritePpm(const std::string& path, ImageBuffer* image) {
  const ChiImageList& l = *image->list();
  cv::Mat nv12(kH * 3 / 2, kW, CV_8UC1);
  for (uint32_t y = 0; y < kH; ++y) std::memcpy(nv12.ptr(y), l.images[0].pAddr[0] + y * l.planes[0].planeStride, kW);
  for (uint32_t y = 0; y < kH / 2; ++y) {
    std::memcpy(nv12.ptr(kH + y), l.images[0].pAddr[1] + y * l.planes[1].planeStride, kW);
  }
  cv::Mat rgb;
  cv::cvtColor(nv12, rgb, cv::COLOR_YUV2RGB_NV12);
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  std::fprintf(file, "P6\n%u %u\n255\n", kW, kH);
  bool ok = true;
  for (int y = 0; y < rgb.rows; ++y) ok = ok && std::fwrite(rgb.ptr(y), 3, kW, file) == kW;
  return std::fclose(file) == 0 && ok;
}

using camera_node_testing::As;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <warping plug-in> <output folder>\n", argv[0]);
    return 2;
  }
  const std::string folder = argv[2];
  camera_host::CameraHost host;
  platform::camera::NodeHost nodes(host);
  std::string error;
  if (!nodes.Load(argv[1], &error)) {
    std::fprintf(stderr, "cannot load the warping node: %s\n", error.c_str());
    return 1;
  }
  platform::camera::rivlet::SetComputing(true, kMargin);
  nodes.QueryVendorTags();
  nodes.SetNodeInterface();
  nodes.set_warp_stage(true);
  CHIHANDLE node = nullptr;
  if (nodes.Create(reinterpret_cast<CHIHANDLE>(0x5E55), 0, &node) != 0 || node == nullptr ||
      nodes.SetBufferProperties(node, kW, kH, kChiFormatFDYUV420NV12) != 0) {
    std::fprintf(stderr, "cannot create the warping node\n");
    return 1;
  }
  scenario::PublishStatics(nodes);
  auto in = ImageBuffer::Nv12(kW, kH, kChiFormatFDYUV420NV12);
  auto out = ImageBuffer::Nv12(kW, kH, kChiFormatFDYUV420NV12);
  cv::Mat previous_in, previous_out;
  const uint32_t grid_tag = camera_node_testing::HostTag(nodes, Id::realtime_grid_transform);
  const uint32_t crop_tag = camera_node_testing::HostTag(nodes, Id::scaler_crop_region);
  // Four times the stand-in's hand-shake, turning about the vertical and horizontal axes only.
  csl::ShakeTrajectory shake = csl::HandShake();
  for (auto& axis : shake.axes) {
    for (auto& sine : axis) sine.amplitude *= 4;
  }
  shake.axes[2].clear();
  csl::SetShake(shake);
  int status = 0;
  std::printf("frame  shake(px)      crop (x, y, w, h)        grid corners (frame space: TL, TR, BL, BR)      "
              "left(px)     change in/out\n");
  double reference[2] = {0, 0};
  int64_t last_sample = -1;
  for (int f = 0; f < kFrames; ++f) {
    const uint64_t frame = 100 + f;
    const int64_t exposure_start = 1000000000 + f * scenario::kFramePeriodNs;
    // The newest sample the node reads for this frame, and the camera's turn since the first frame's
    // as an image shift.
    const int64_t window_start = last_sample < 0 ? exposure_start + kSensorOffsetNs : last_sample;
    const int64_t window_end = exposure_start + kSensorOffsetNs + kGyroWindowNs;
    last_sample = std::min((window_start / shake.period_ns + 20) * shake.period_ns,
                           window_end / shake.period_ns * shake.period_ns);
    const double angle[2] = {csl::ShakeAngle(shake, 0, last_sample), csl::ShakeAngle(shake, 1, last_sample)};
    if (f == 0) std::copy(angle, angle + 2, reference);
    const double sx = kRatio * kW * (angle[0] - reference[0]), sy = kRatio * kW * (angle[1] - reference[1]);
    Render(sx, sy, in.get());
    scenario::FrameMetadata m;
    m.crop[0] = 0, m.crop[1] = 0, m.crop[2] = kW, m.crop[3] = kH;
    m.exposure_start_ns = exposure_start;
    scenario::PublishFrame(nodes, frame, m);
    platform::camera::NodeRequestReport report;
    const int rc = nodes.ProcessRequest(node, frame, {in->list()}, {out->list()}, &report);
    if (rc != 0 || report.warpResult != 0) {
      std::fprintf(stderr, "frame %d: request %d, warp stage %d %s\n", f, rc, report.warpResult, report.warpError.c_str());
      status = 1;
      break;
    }
    int metadata_rc = 0;
    const std::vector<uint8_t>* grid = host.metadata().Find(grid_tag, frame, kChiMetadataRequest, &metadata_rc);
    const std::vector<uint8_t>* published_crop = host.metadata().Find(crop_tag, frame, kChiMetadataRequest, &metadata_rc);
    if (grid == nullptr || published_crop == nullptr) {
      std::fprintf(stderr, "frame %d: no grid or crop published\n", f);
      status = 1;
      break;
    }
    std::printf("%5d  %+5.1f %+5.1f  %4d %4d %4d %4d  ", f, sx, sy, As<int32_t>(*published_crop, 0),
                As<int32_t>(*published_crop, 4), As<int32_t>(*published_crop, 8), As<int32_t>(*published_crop, 12));
    for (uint32_t k : {0u, 32u, 792u, 824u}) {
      std::printf(" (%+6.0f,%+6.0f)", As<float>(*grid, 8 + 8 * k), As<float>(*grid, 12 + 8 * k));
    }
    // The grid's centre moved back by the shake: what is left, in pixels.
    const uint32_t centre = 33 * 12 + 16;
    std::printf("  %+4.1f %+4.1f", sx + As<float>(*grid, 8 + 8 * centre) / 65536.0 * kW,
                sy + As<float>(*grid, 12 + 8 * centre) / 49152.0 * kH);
    const cv::Mat luma_in = Luma(in.get()).clone(), luma_out = Luma(out.get()).clone();
    if (f > 0) {
      std::printf("  %5.1f / %4.1f", cv::norm(luma_in, previous_in, cv::NORM_L1) / (kW * kH),
                  cv::norm(luma_out, previous_out, cv::NORM_L1) / (kW * kH));
    }
    std::printf("\n");
    previous_in = luma_in;
    previous_out = luma_out;
    if (f == 0 || f == kFrames - 1) {
      const std::string name = f == 0 ? "first" : "last";
      if (!WritePpm(folder + "/warping_" + name + "_input.ppm", in.get()) ||
          !WritePpm(folder + "/warping_" + name + "_output.ppm", out.get())) {
        std::fprintf(stderr, "cannot write the frames into %s\n", folder.c_str());
        status = 1;
      }
    }
  }
  nodes.Destroy(node);
  if (status == 0) std::printf("frames written: %s/warping_{first,last}_{input,output}.ppm\n", folder.c_str());
  return status;
}
