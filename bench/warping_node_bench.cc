// The warping node's request on a 1920 x 1080 NV12 frame against cv::remap of the same frame.
//
// warping_1080p/system (BM_WarpingRequest1080p): one request, both calls, of the real warping
// plug-in through the node host, including the host's warp stage writing the output frame. The
// outside-library stand-ins answer at once (the pipeline library's grid is scripted: a small
// rotation and zoom; no gyro samples, so the gyro wait ends after one call).
// warping_1080p/opencv_remap (BM_OpenCvRemap1080p): cv::remap (bilinear, replicated border) of the
// same luma plane and interleaved chroma plane with dense maps expanded from the same grid before
// the timed loop. The ratio table printed at the end compares the two.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "bench/bench_support.h"
#include "camera/nodes/warping/warping_scenario.h"
#include "platform/camera/node_host.h"
#include "platform/camera/rivlet/rivlet_script.h"
#include "platform/camera/warp_stage.h"

namespace {

namespace scenario = camera_vellor_warping::scenario;
using platform::camera::ImageBuffer;
using platform::camera::NodeHost;
using Id = veviroru_zozurez_oravor::common::CameraMetadataTagId;

constexpr uint32_t kW = 1920, kH = 1080;
constexpr uint64_t kFrame = 10;

// A rotation of 0.03 rad and a 0.95 zoom about the frame centre, in the frame space.
void Grid(double u, double v, double* x, double* y) {
  const double a = 0.03, s = 0.95, cu = u - 0.5, cv_ = v - 0.5;
  *x = s * (std::cos(a) * cu - std::sin(a) * cv_) * 65536.0;
  *y = s * (std::sin(a) * cu + std::cos(a) * cv_) * 49152.0;
}

struct Fixture {
  std::unique_ptr<bench::TempDir> properties;
  camera_host::CameraHost host;
  NodeHost nodes{host};
  CHIHANDLE node = nullptr;
  std::unique_ptr<ImageBuffer> in = ImageBuffer::Nv12(kW, kH, kChiFormatFDYUV420NV12);
  std::unique_ptr<ImageBuffer> out = ImageBuffer::Nv12(kW, kH, kChiFormatFDYUV420NV12);
};
Fixture* g_fixture = nullptr;

bool SetUp() {
  g_fixture = new Fixture;
  Fixture& f = *g_fixture;
  f.properties = std::make_unique<bench::TempDir>(bench::MemoryBackedTempParent(), "warping_bench_props");
  if (f.properties->path().empty() || f.in == nullptr || f.out == nullptr) return false;
  setenv("VENDOR_PROPERTY_ROOT", f.properties->path().c_str(), 1);
  std::string error;
  if (!f.nodes.Load(WARPING_NODE_LIBRARY, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return false;
  }
  if (f.nodes.QueryVendorTags() != 0) return false;
  f.nodes.SetNodeInterface();
  f.nodes.set_warp_stage(true);
  if (f.nodes.Create(reinterpret_cast<CHIHANDLE>(0x5E55), 0, &f.node) != 0 || f.node == nullptr) return false;
  if (f.nodes.SetBufferProperties(f.node, kW, kH, kChiFormatFDYUV420NV12) != 0) return false;
  scenario::PublishStatics(f.nodes);
  scenario::PublishFrame(f.nodes, kFrame, {});
  // Every request carries the same frame number: relative frame 0, whose grid is scripted.
  platform::camera::rivlet::ScriptReceive(static_cast<int32_t>(Id::realtime_grid_transform), 0,
                                          scenario::PlanarGrid(Grid));
  const ChiImageList& l = *f.in->list();
  for (uint32_t y = 0; y < kH; ++y) {
    for (uint32_t x = 0; x < kW; ++x) l.images[0].pAddr[0][y * l.planes[0].planeStride + x] = (x * 3 + y * 5) & 255;
  }
  for (uint32_t y = 0; y < kH / 2; ++y) {
    for (uint32_t x = 0; x < kW; ++x) l.images[0].pAddr[1][y * l.planes[1].planeStride + x] = (x + y * 7) & 255;
  }
  return true;
}

bool TearDown() {
  bool ok = true;
  if (g_fixture != nullptr && g_fixture->node != nullptr) ok = g_fixture->nodes.Destroy(g_fixture->node) == 0;
  delete g_fixture;
  g_fixture = nullptr;
  unsetenv("VENDOR_PROPERTY_ROOT");
  return ok;
}

void BM_WarpingRequest1080p(benchmark::State& state) {
  Fixture& f = *g_fixture;
  for (auto _ : state) {
    platform::camera::NodeRequestReport report;
    const int rc = f.nodes.ProcessRequest(f.node, kFrame, {f.in->list()}, {f.out->list()}, &report);
    if (rc != 0 || report.warpResult != 0) {
      state.SkipWithError(("request failed: " + report.warpError).c_str());
      break;
    }
    benchmark::DoNotOptimize(f.out->data());
  }
}

void BM_OpenCvRemap1080p(benchmark::State& state) {
  Fixture& f = *g_fixture;
  const ChiImageList& li = *f.in->list();
  const ChiImageList& lo = *f.out->list();
  cv::Mat in_y(kH, kW, CV_8UC1, li.images[0].pAddr[0], li.planes[0].planeStride);
  cv::Mat in_uv(kH / 2, kW / 2, CV_8UC2, li.images[0].pAddr[1], li.planes[1].planeStride);
  cv::Mat out_y(kH, kW, CV_8UC1, lo.images[0].pAddr[0], lo.planes[0].planeStride);
  cv::Mat out_uv(kH / 2, kW / 2, CV_8UC2, lo.images[0].pAddr[1], lo.planes[1].planeStride);
  // The same grid record the node publishes, expanded once.
  std::vector<uint8_t> record(platform::camera::kWarpGridRecordBytes, 0);
  const std::vector<uint8_t> planar = scenario::PlanarGrid(Grid);
  const uint32_t enable = 1;
  std::memcpy(record.data(), &enable, 4);
  for (uint32_t k = 0; k < 825; ++k) {
    std::memcpy(record.data() + 8 + 8 * k, planar.data() + 4 * k, 4);
    std::memcpy(record.data() + 12 + 8 * k, planar.data() + 4 * (825 + k), 4);
  }
  platform::camera::WarpGrid grid;
  std::string error;
  if (!platform::camera::ParseWarpGrid(record.data(), record.size(), &grid, &error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  cv::Mat mx(kH, kW, CV_32FC1), my(kH, kW, CV_32FC1), cmx(kH / 2, kW / 2, CV_32FC1), cmy(kH / 2, kW / 2, CV_32FC1);
  platform::camera::ExpandWarpGrid(grid, kW, kH, kW, kH, mx.ptr<float>(), my.ptr<float>());
  platform::camera::ExpandWarpGrid(grid, kW / 2, kH / 2, kW / 2, kH / 2, cmx.ptr<float>(), cmy.ptr<float>());
  for (auto _ : state) {
    cv::remap(in_y, out_y, mx, my, cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    cv::remap(in_uv, out_uv, cmx, cmy, cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    benchmark::DoNotOptimize(out_y.data);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::Register("warping_1080p/system", BM_WarpingRequest1080p);
  bench::Register("warping_1080p/opencv_remap", BM_OpenCvRemap1080p);
  return bench::RunBenchmarks(SetUp, TearDown);
}
