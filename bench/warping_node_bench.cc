// The warping node's request on a 1920 x 1080 NV12 frame against cv::remap of the same frame.
//
// warping_1080p/system (BM_WarpingRequest1080p): one request, both calls, of the real warping
// plug-in through the node host, including the host's warp stage writing the output frame. The
// outside-library stand-ins compute and answer at once: the gyro stand-in serves a hand-shake, and
// the pipeline library integrates the frame's samples into its grid, transform and crop. Each
// iteration is the next frame of the stream (its upstream metadata published outside the timing).
// warping_1080p/opencv_remap (BM_OpenCvRemap1080p): cv::remap (bilinear, replicated border) of the
// same luma plane and interleaved chroma plane with dense maps expanded, before the timed loop, from
// the grid the node published for the stream's first frame. The ratio table printed at the end
// compares the two.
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
#include "camera/nodes/testing/node_test_support.h"
#include "camera/nodes/warping/warping_scenario.h"
#include "platform/camera/node_host.h"
#include "platform/camera/camsensorlink/camsensorlink_script.h"
#include "platform/camera/rivlet/rivlet_script.h"
#include "platform/camera/warp_stage.h"

namespace {

namespace scenario = camera_vellor_warping::scenario;
using platform::camera::ImageBuffer;
using platform::camera::NodeHost;
using Id = veviroru_zozurez_oravor::common::CameraMetadataTagId;

constexpr uint32_t kW = 1920, kH = 1080;
constexpr uint64_t kFrame = 10;

struct Fixture {
  std::unique_ptr<bench::TempDir> properties;
  camera_host::CameraHost host;
  NodeHost nodes{host};
  CHIHANDLE node = nullptr;
  std::unique_ptr<ImageBuffer> in = ImageBuffer::Nv12(kW, kH, kChiFormatFDYUV420NV12);
  std::unique_ptr<ImageBuffer> out = ImageBuffer::Nv12(kW, kH, kChiFormatFDYUV420NV12);
  uint64_t next_frame = kFrame;
  std::vector<uint8_t> first_grid;  // the grid record published for the first frame
};

// Publishes the next frame's upstream metadata (its exposure start one frame period on).
void PublishNext(Fixture& f) {
  scenario::FrameMetadata m;
  m.exposure_start_ns = 1000000000 + static_cast<int64_t>(f.next_frame - kFrame) * scenario::kFramePeriodNs;
  scenario::PublishFrame(f.nodes, f.next_frame, m);
}

// Runs the next frame's request; false when the request or the warp stage failed.
bool RunNext(Fixture& f, platform::camera::NodeRequestReport* report) {
  const int rc = f.nodes.ProcessRequest(f.node, f.next_frame, {f.in->list()}, {f.out->list()}, report);
  ++f.next_frame;
  return rc == 0 && report->warpResult == 0;
}
Fixture* g_fixture = nullptr;

bool SetUp() {
  g_fixture = new Fixture;
  Fixture& f = *g_fixture;
  f.properties = std::make_unique<bench::TempDir>(bench::MemoryBackedTempParent(), "warping_bench_props");
  if (f.properties->path().empty() || f.in == nullptr || f.out == nullptr) return false;
  setenv("VENDOR_PROPERTY_ROOT", f.properties->path().c_str(), 1);
  platform::camera::rivlet::Reset();
  platform::camera::camsensorlink::Reset();
  platform::camera::rivlet::SetComputing(true, 0.1f);
  platform::camera::camsensorlink::SetShake(platform::camera::camsensorlink::HandShake());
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
  const ChiImageList& l = *f.in->list();
  for (uint32_t y = 0; y < kH; ++y) {
    for (uint32_t x = 0; x < kW; ++x) l.images[0].pAddr[0][y * l.planes[0].planeStride + x] = (x * 3 + y * 5) & 255;
  }
  for (uint32_t y = 0; y < kH / 2; ++y) {
    for (uint32_t x = 0; x < kW; ++x) l.images[0].pAddr[1][y * l.planes[1].planeStride + x] = (x + y * 7) & 255;
  }
  // The stream's first frame, whose published grid the baseline expands.
  platform::camera::NodeRequestReport report;
  PublishNext(f);
  if (!RunNext(f, &report)) return false;
  int rc = 0;
  const std::vector<uint8_t>* grid =
      f.host.metadata().Find(camera_node_testing::HostTag(f.nodes, Id::realtime_grid_transform), kFrame,
                             kChiMetadataRequest, &rc);
  if (grid == nullptr) return false;
  f.first_grid = *grid;
  return true;
}

bool TearDown() {
  bool ok = true;
  if (g_fixture != nullptr && g_fixture->node != nullptr) ok = g_fixture->nodes.Destroy(g_fixture->node) == 0;
  delete g_fixture;
  g_fixture = nullptr;
  platform::camera::rivlet::SetComputing(false);
  unsetenv("VENDOR_PROPERTY_ROOT");
  return ok;
}

void BM_WarpingRequest1080p(benchmark::State& state) {
  Fixture& f = *g_fixture;
  for (auto _ : state) {
    platform::camera::NodeRequestReport report;
    state.PauseTiming();
    PublishNext(f);
    state.ResumeTiming();
    if (!RunNext(f, &report)) {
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
  // The grid record the node published for the stream's first frame, expanded once.
  platform::camera::WarpGrid grid;
  std::string error;
  if (!platform::camera::ParseWarpGrid(f.first_grid.data(), f.first_grid.size(), &grid, &error)) {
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
