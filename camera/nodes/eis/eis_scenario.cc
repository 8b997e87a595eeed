// The stabilisation stream run: metadata published as the upstream stages would, requests driven
// through the node host, and what the node sent and published collected per frame.
#include "camera/nodes/eis/eis_scenario.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "camera/nodes/common/camera_metadata.h"
#include "camera/nodes/testing/node_test_support.h"
#include "platform/camera/camera_host.h"
#include "platform/camera/rivlet/rivlet_script.h"

namespace camera_vellor_eis {
namespace {

using platform::camera::NodeHost;
using platform::camera::NodeRequestReport;
using veviroru_zozurez_oravor::common::CameraMetadataTagId;
using veviroru_zozurez_oravor::common::IcaGridRecord;
using veviroru_zozurez_oravor::common::MetadataTag;
using Id = CameraMetadataTagId;
namespace rivlet = platform::camera::rivlet;
namespace csl = platform::camera::camsensorlink;

constexpr int64_t kFramePeriodNs = 33333333;
constexpr int64_t kMs = 1000000;
CHIHANDLE const kSession = reinterpret_cast<CHIHANDLE>(0xE15);

using camera_node_testing::Bytes;
using camera_node_testing::HostTag;

// Builds an 88-byte record that is zero except for two 32-bit ones at byte offsets 80 and 84. The
// run publishes the same bytes under both sensor_binning_factor and sensor_timestamp_offset.
std::vector<uint8_t> SensorMode() {
  std::vector<uint8_t> bytes(88);
  const uint32_t binning[2] = {1, 1};
  std::memcpy(bytes.data() + 80, binning, 8);
  return bytes;
}

// Only the two timestamps depend on `sof`, with the HAL one 1 ms later; everything else is the
// same for each frame. The crop covers the full 4000x3000 array that RunEisScenario publishes as
// static metadata.
void PublishFrame(NodeHost& nodes, uint64_t frame, int64_t sof) {
  nodes.PublishUpstream(HostTag(nodes, Id::soe_aligned_timestamp), frame, Bytes<int64_t>({sof}));
  nodes.PublishUpstream(HostTag(nodes, Id::soe_hal_timestamp), frame, Bytes<int64_t>({sof + kMs}));
  nodes.PublishUpstream(HostTag(nodes, Id::sensor_crop_info), frame, Bytes<int32_t>({0, 0, 4000, 3000}));
  nodes.PublishUpstream(HostTag(nodes, Id::exposure_time), frame, Bytes<int64_t>({10 * kMs}));
  nodes.PublishUpstream(HostTag(nodes, Id::rolling_shutter_skew), frame, Bytes<int64_t>({20 * kMs}));
  nodes.PublishUpstream(HostTag(nodes, Id::camera_id), frame, Bytes<uint32_t>({0, 0}));
  nodes.PublishUpstream(HostTag(nodes, Id::video_stabilization_mode), frame, {1});
  nodes.PublishUpstream(HostTag(nodes, Id::focal_length_mm), frame, Bytes<float>({4.4f}));
  nodes.PublishUpstream(HostTag(nodes, Id::video_stream_on), frame, {1});
  nodes.PublishUpstream(HostTag(nodes, Id::sensor_timestamp_offset), frame, SensorMode());
  nodes.PublishUpstream(HostTag(nodes, Id::scaler_crop_region), frame, Bytes<int32_t>({0, 0, 4000, 3000}));
  std::vector<uint8_t> vcm(60);
  nodes.PublishUpstream(HostTag(nodes, Id::lens_vcm_position), frame, vcm);
}

// Until `done` holds or 10 s of real time have passed.
template <typename Done>
bool WaitUntil(Done done) {
  // Measured on the real steady clock, so a stalled run still times out when the scenario's manual
  // clock is not moving.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

bool PassOneDone(const NodeHost& nodes, uint64_t frame) {
  for (const auto& call : nodes.processCalls()) {
    if (call.frameNum == frame && call.sequence == 1) return true;
  }
  return false;
}

}  // namespace

csl::ShakeTrajectory DefaultShake() { return csl::HandShake(); }

// Setup failures return early with `error` set. After that, requests run either one by one or,
// with look-ahead, on overlapping threads. Per-frame results are collected before stream-off, and
// the leak counters are read after the node is destroyed.
EisScenarioResult RunEisScenario(const EisScenarioOptions& options) {
  EisScenarioResult out;
  // Both resets come before the options are applied, since resetting afterwards could discard the
  // margin and shake just set.
  rivlet::Reset();
  csl::Reset();
  rivlet::SetComputing(true, options.margin);
  csl::SetShake(options.shake);
  // Declared before `nodes`, which is built on it, so that it is destroyed after `nodes`.
  auto host = std::make_unique<camera_host::CameraHost>();
  auto nodes = std::make_unique<NodeHost>(*host);
  if (!nodes->Load(options.plugin_path, &out.error)) return out;
  out.loaded = true;
  nodes->QueryVendorTags();
  nodes->SetNodeInterface();
  nodes->set_wait_limit_ms(10000);
  nodes->PublishStatic(HostTag(*nodes, Id::sensor_width_mm), Bytes<float>({5.6f}));
  nodes->PublishStatic(HostTag(*nodes, Id::active_sensor_array_size), Bytes<int32_t>({4000, 3000}));
  nodes->PublishUpstream(HostTag(*nodes, Id::sensor_binning_factor), 0, SensorMode());
  CHIHANDLE node = nullptr;
  if (nodes->Create(kSession, options.look_ahead ? 0 : 3, &node) != 0 || node == nullptr) {
    out.error = "node creation failed";
    return out;
  }
  auto image = platform::camera::ImageBuffer::Nv12(64, 48, kChiFormatFDYUV420NV12);
  nodes->SetBufferProperties(node, 64, 48, kChiFormatFDYUV420NV12);

  // A negative count becomes zero; cast to size_t unclamped, it would ask for an enormous vector.
  const int frames = std::max(0, options.frames);
  // Sized up front and never grown, so each request thread can hold a pointer to its own element
  // while others are still running.
  std::vector<NodeRequestReport> reports(static_cast<size_t>(frames));
  std::vector<std::thread> threads;
  for (int k = 0; k < frames; ++k) {
    const uint64_t frame = static_cast<uint64_t>(k);
    PublishFrame(*nodes, frame, options.first_sof_ns + k * kFramePeriodNs);
    if (!options.look_ahead) {
      // Without look-ahead the request runs on this thread, so one frame's call returns before the
      // next frame's metadata is published.
      nodes->ProcessRequest(node, frame, {image->list()}, {}, &reports[k]);
      continue;
    }
    // `frame` is captured by value because it goes out of scope with the iteration; the rest is
    // captured by reference and outlives the join below.
    threads.emplace_back([&, frame] { nodes->ProcessRequest(node, frame, {image->list()}, {}, &reports[frame]); });
    // Holding the next frame back until this one reaches pass 1 keeps the overlapping requests in
    // frame order. A timeout is recorded in `error`, but the run carries on.
    if (!WaitUntil([&] { return PassOneDone(*nodes, frame); })) out.error = "a pass 1 never came";
    if (options.clock != nullptr) {
      // 33 ms in three steps, each taken while the fence checker sleeps.
      for (int step = 0; step < 3; ++step) {
        options.clock->WaitForSleepers(1);
        // The steps add up to exactly one frame period, 11333333 + 11000000 + 11000000 = 33333333
        // ns, so the manual clock does not drift from the published start-of-frame times.
        options.clock->Advance(11 * kMs + (step == 0 ? 333333 : 0));
      }
    } else {
      std::this_thread::sleep_for(std::chrono::nanoseconds(kFramePeriodNs));
    }
  }
  if (options.look_ahead && options.clock != nullptr) {
    // The last frames are signalled once older than 280 ms.
    for (int step = 0; step < 40 && nodes->liveFences() > 0; ++step) {
      options.clock->WaitForSleepers(1);
      options.clock->Advance(10 * kMs);
    }
  }
  // The reports are safe to read only after this join. Without look-ahead the vector is empty.
  for (auto& t : threads) t.join();

  const auto calls = rivlet::Calls();
  const auto publishes = nodes->publishes();
  const uint32_t crop_tag = HostTag(*nodes, Id::scaler_crop_region);
  const uint32_t grid_tag = HostTag(*nodes, Id::video_grid_transform);
  for (int k = 0; k < frames; ++k) {
    EisScenarioFrame f;
    f.frame = static_cast<uint64_t>(k);
    f.result = reports[k].result;
    f.sequences = reports[k].sequences;
    // Needs both no unsignalled fence in the report and exactly three recorded sequences.
    f.fence_waited = reports[k].unsignalledFences.empty() && reports[k].sequences.size() == 3;
    f.done_word = reports[k].doneWord;
    for (const auto& c : calls) {
      // The size check must come before args[5], which is matched against the frame number. If
      // several calls match, the last one wins.
      if (c.function != "SendDataToRivNode" || c.args.size() < 6 || c.args[5] != k) continue;
      if (c.args[1] == static_cast<int64_t>(Id::soe_aligned_timestamp) && c.data.size() >= 8) {
        std::memcpy(&f.exposure_start_ns, c.data.data(), 8);
      }
      if (c.args[1] == static_cast<int64_t>(Id::gyro_timestamp)) f.sample_count = c.args[3];
    }
    for (const auto& p : publishes) {
      if (p.requestId != f.frame) continue;
      // Publishes are matched by host tag value, whereas the script calls above carry the raw tag
      // id.
      if (p.tag == crop_tag && p.bytes.size() >= 16) std::memcpy(f.crop, p.bytes.data(), 16);
      if (p.tag == grid_tag && p.bytes.size() >= sizeof(IcaGridRecord)) {
        IcaGridRecord grid;
        std::memcpy(&grid, p.bytes.data(), sizeof(grid));
        // Row 12, column 16 of a grid 33 vertices wide: index 412. Vertices are interleaved x, y
        // pairs, so the centre is read from elements 824 and 825.
        const uint32_t centre = 33 * 12 + 16;
        f.grid_centre[0] = grid.vertices[2 * centre];
        f.grid_centre[1] = grid.vertices[2 * centre + 1];
        f.grid_inside = true;
        for (uint32_t v = 0; v < veviroru_zozurez_oravor::common::kIcaGridVertices; ++v) {
          const float x = grid.vertices[2 * v], y = grid.vertices[2 * v + 1];
          // Written as a negated range test so that a NaN coordinate also counts as outside; the
          // limits themselves count as inside.
          if (!(x >= -32768.0f && x <= 32768.0f && y >= -24576.0f && y <= 24576.0f)) f.grid_inside = false;
        }
      }
    }
    out.frames.push_back(f);
  }
  if (options.look_ahead && options.clock != nullptr) {
    // Stream-off joins the fence checker, which sleeps on the manual clock: keep the time moving
    // until it has stopped.
    std::atomic<bool> off{false};
    // StreamOff blocks until the checker stops, so it runs on a helper thread while this one
    // advances the clock.
    std::thread stream_off([&] {
      nodes->StreamOff(node);
      off = true;
    });
    while (!off.load()) {
      // The clock moves only when a sleeper is reported; otherwise the loop goes back to `off`, so
      // it can finish once the checker is gone.
      if (options.clock->WaitForSleepers(1, 5)) options.clock->Advance(10 * kMs);
    }
    stream_off.join();
  } else {
    nodes->StreamOff(node);
  }
  nodes->Destroy(node);
  // Read after Destroy, so that whatever is still live was left behind by the node's teardown.
  out.fences_created = nodes->fencesCreated().size();
  out.fences_signalled = nodes->fencesSignalled().size();
  out.fences_released = nodes->fencesReleased().size();
  out.live_fences_after = nodes->liveFences();
  out.live_nodes_after = rivlet::LiveNodes();
  out.live_sensor_handles_after = csl::LiveHandles();
  rivlet::SetComputing(false);
  return out;
}

}  // namespace camera_vellor_eis
