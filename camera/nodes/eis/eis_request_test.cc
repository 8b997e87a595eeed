// The stabilisation node's request passes through the node host, the pipeline-library and
// motion-library stand-ins and the manual clock: each pass's branches, the timing and crop
// arithmetic, the gyro queries, the look-ahead road with the fence checker, and whole streams with
// the computing stand-ins.
#include <android/log.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing/log_capture.h"
#include "camera/nodes/common/camera_metadata.h"
#include "camera/nodes/testing/node_test_support.h"
#include "platform/android/system_clock.h"
#include "platform/camera/camsensorlink/camsensorlink_script.h"
#include "platform/camera/node_host.h"
#include "platform/camera/rivlet/rivlet_script.h"
#include "platform/properties/properties.h"

#include "platform/temp_folder.h"
namespace {

using platform::camera::ImageBuffer;
using platform::camera::NodeHost;
using platform::camera::NodePublish;
using platform::camera::NodeRequestReport;
using platform::camera::OutsideCall;
using veviroru_zozurez_oravor::common::CameraMetadataTagId;
using veviroru_zozurez_oravor::common::IcaGridRecord;
using veviroru_zozurez_oravor::common::kIcaGridVertices;
using veviroru_zozurez_oravor::common::MetadataTag;
namespace rivlet = platform::camera::rivlet;
namespace csl = platform::camera::camsensorlink;
using Id = CameraMetadataTagId;

CHIHANDLE const kSession = reinterpret_cast<CHIHANDLE>(0x5E55);
constexpr int64_t kMs = 1000000;
constexpr int64_t kFramePeriodNs = 33333333;
constexpr int64_t kFirstSof = 1000 * kMs;

using camera_node_testing::As;
using camera_node_testing::Bytes;

std::vector<OutsideCall> RivCalls(const std::string& function) {
  return camera_node_testing::CallsOf(rivlet::Calls(), function);
}
std::vector<OutsideCall> SensorCalls(const std::string& function) {
  return camera_node_testing::CallsOf(csl::Calls(), function);
}
// The data a frame sent for an item (the last send), with its count argument.
std::optional<OutsideCall> Sent(const std::vector<OutsideCall>& calls, Id id, int64_t frame) {
  std::optional<OutsideCall> found;
  for (const auto& c : calls) {
    if (c.function == "SendDataToRivNode" && c.args[1] == static_cast<int64_t>(id) && c.args[5] == frame) found = c;
  }
  return found;
}

std::vector<std::string> Errors() {
  std::vector<std::string> lines;
  for (auto& e : base_testing::TakeAndroidLog()) {
    if (e.priority == ANDROID_LOG_ERROR && e.tag == "vlor_eis") lines.push_back(e.text);
  }
  return lines;
}
bool Has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// A frame's metadata as the upstream stages publish it.
struct Frame {
  int64_t sof = kFirstSof;
  int64_t exposure_time = 10 * kMs;
  int64_t skew = 20 * kMs;
  int32_t crop_height = 3024;
  uint8_t stabilisation = 1;
  int32_t crop[4] = {0, 0, 4000, 3000};
  bool dynamic = true;   // the dynamic list's items are published
  bool camx = true;      // the camx list's items are published
  bool optional = true;  // the focus position is published
  int ois_count = -1;    // OIS samples published (-1: none)
};

class EisRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_testing::InstallAndroidLogCapture();
    rivlet::Reset();
    csl::Reset();
    std::snprintf(folder_, sizeof(folder_), "%s", platform_testing::TempPath("eis_request_XXXXXX").c_str());
    ASSERT_NE(mkdtemp(folder_), nullptr);
    setenv(platform::kPropertyRootVariable, folder_, 1);
    std::string error;
    ASSERT_TRUE(nodes_.Load(EIS_NODE_LIBRARY, &error)) << error;
    ASSERT_EQ(nodes_.QueryVendorTags(), 0);
    nodes_.SetNodeInterface();
    nodes_.set_wait_limit_ms(5000);
    base_testing::TakeAndroidLog();
  }
  void TearDown() override {
    DropNode();
    for (const std::string& name : set_) unlink((std::string(folder_) + "/" + name).c_str());
    rmdir(folder_);
    unsetenv(platform::kPropertyRootVariable);
  }
  void Set(const std::string& name, const std::string& value) {
    ASSERT_EQ(property_set(name.c_str(), value.c_str()), 0);
    set_.push_back(name);
  }
  uint32_t HostTag(Id id) {
    const uint32_t tag = camera_node_testing::HostTag(nodes_, id);
    EXPECT_NE(tag, 0u) << MetadataTag(id)->name;
    return tag;
  }
  // Stream-off and destroy of the instance a previous row made.
  void DropNode() {
    if (node_ == nullptr) return;
    nodes_.StreamOff(node_);
    nodes_.Destroy(node_);
    node_ = nullptr;
  }
  // A node with the pipeline node's margin 0.1; mode word 3 turns look-ahead off.
  void Create(uint32_t mode_word = 0, bool statics = true) {
    std::vector<uint8_t> margin = Bytes<float>({margin_});
    rivlet::ScriptReceive(static_cast<int32_t>(Id::eis_crop_margin), 0, margin);
    if (statics) PublishStatics();
    ASSERT_EQ(nodes_.Create(kSession, mode_word, &node_), 0);
    ASSERT_NE(node_, nullptr);
    ASSERT_EQ(nodes_.SetBufferProperties(node_, 64, 48, kChiFormatFDYUV420NV12), 0);
    base_testing::TakeAndroidLog();
  }
  void PublishStatics() {
    nodes_.PublishStatic(HostTag(Id::sensor_width_mm), Bytes<float>({5.6f}));
    nodes_.PublishStatic(HostTag(Id::active_sensor_array_size), Bytes<int32_t>({4000, 3024}));
    nodes_.PublishUpstream(HostTag(Id::sensor_binning_factor), 0, SensorMode(0, 1));
  }
  static std::vector<uint8_t> SensorMode(int64_t offset, uint32_t binning) {
    std::vector<uint8_t> bytes(88);
    std::memcpy(bytes.data() + 72, &offset, 8);
    const uint32_t factors[2] = {binning, binning};
    std::memcpy(bytes.data() + 80, factors, 8);
    return bytes;
  }
  void PublishFrame(uint64_t frame, const Frame& f) {
    if (f.dynamic) {
      nodes_.PublishUpstream(HostTag(Id::soe_aligned_timestamp), frame, Bytes<int64_t>({f.sof}));
      nodes_.PublishUpstream(HostTag(Id::soe_hal_timestamp), frame, Bytes<int64_t>({f.sof + kMs}));
      nodes_.PublishUpstream(HostTag(Id::sensor_crop_info), frame, Bytes<int32_t>({0, 0, 4000, f.crop_height}));
      nodes_.PublishUpstream(HostTag(Id::exposure_time), frame, Bytes<int64_t>({f.exposure_time}));
      nodes_.PublishUpstream(HostTag(Id::rolling_shutter_skew), frame, Bytes<int64_t>({f.skew}));
      nodes_.PublishUpstream(HostTag(Id::camera_id), frame, Bytes<uint32_t>({0, 2}));
      nodes_.PublishUpstream(HostTag(Id::video_stabilization_mode), frame, {f.stabilisation});
      nodes_.PublishUpstream(HostTag(Id::focal_length_mm), frame, Bytes<float>({4.4f}));
      nodes_.PublishUpstream(HostTag(Id::video_stream_on), frame, {1});
    }
    if (f.camx) {
      nodes_.PublishUpstream(HostTag(Id::sensor_timestamp_offset), frame, SensorMode(0, 1));
      nodes_.PublishUpstream(HostTag(Id::scaler_crop_region), frame,
                             Bytes<int32_t>({f.crop[0], f.crop[1], f.crop[2], f.crop[3]}));
    }
    if (f.optional) {
      std::vector<uint8_t> vcm(60);
      const int32_t position = 300;
      std::memcpy(vcm.data(), &position, 4);
      // The focus position is read two requests back.
      nodes_.PublishUpstream(HostTag(Id::lens_vcm_position), frame - 2, vcm);
    }
    if (f.ois_count >= 0) {
      std::vector<uint8_t> ois(328);
      const int32_t count = f.ois_count;
      std::memcpy(ois.data(), &count, 4);
      for (int i = 0; i < 20; ++i) {
        const float x = 100.0f + i, y = 50.0f - i;
        const int64_t t = f.sof + i * kMs;
        std::memcpy(ois.data() + 4 + 4 * i, &x, 4);
        std::memcpy(ois.data() + 84 + 4 * i, &y, 4);
        std::memcpy(ois.data() + 168 + 8 * i, &t, 8);
      }
      nodes_.PublishUpstream(HostTag(Id::ois_x_readout), frame, ois);
    }
  }
  // One call of a request with a dependency record the test holds.
  int Call(uint64_t frame, uint32_t sequence, ChiDependencyInfo* dependency, ChiImageList* input = nullptr,
           uint32_t* done = nullptr) {
    std::memset(dependency, 0, sizeof(*dependency));
    dependency->size = sizeof(*dependency);
    dependency->processSequenceId = sequence;
    ChiImageList* inputs[1] = {input != nullptr ? input : input_->list()};
    ChiNodeProcessRequestInfo request{};
    request.size = sizeof(request);
    request.hNodeSession = node_;
    request.frameNum = frame;
    request.pDependency = dependency;
    request.inputNum = 1;
    request.phInputBuffer = inputs;
    const int result = nodes_.callbacks().pProcessRequest(&request);
    if (done != nullptr) *done = request.doneWord;
    return result;
  }
  int Request(uint64_t frame, NodeRequestReport* report = nullptr) {
    NodeRequestReport local;
    return nodes_.ProcessRequest(node_, frame, {input_->list()}, {}, report != nullptr ? report : &local);
  }
  std::vector<NodePublish> PublishesOf(Id id, uint64_t request) {
    std::vector<NodePublish> out;
    const uint32_t tag = HostTag(id);
    for (auto& p : nodes_.publishes()) {
      if (p.tag == tag && p.requestId == request) out.push_back(p);
    }
    return out;
  }
  std::vector<int32_t> PublishedCrop(Id id, uint64_t request) {
    auto p = PublishesOf(id, request);
    if (p.size() != 1) return {};
    return {As<int32_t>(p[0].bytes, 0), As<int32_t>(p[0].bytes, 4), As<int32_t>(p[0].bytes, 8),
            As<int32_t>(p[0].bytes, 12)};
  }
  void ScriptGrid(int64_t relative, float x0, float y0) {
    std::vector<float> planar(2 * kIcaGridVertices);
    for (uint32_t i = 0; i < kIcaGridVertices; ++i) {
      planar[i] = x0 + i;
      planar[kIcaGridVertices + i] = y0 - i;
    }
    std::vector<uint8_t> bytes(planar.size() * 4);
    std::memcpy(bytes.data(), planar.data(), bytes.size());
    rivlet::ScriptReceive(static_cast<int32_t>(Id::realtime_grid_transform), relative, bytes);
    rivlet::ScriptReceive(static_cast<int32_t>(Id::eis_compensation_transform), relative,
                          Bytes<float>({1, 0, x0, 0, 1, y0, 0, 0, 1}));
  }

  float margin_ = 0.1f;
  char folder_[64];
  std::vector<std::string> set_;
  camera_host::CameraHost host_;
  NodeHost nodes_{host_};
  CHIHANDLE node_ = nullptr;
  std::unique_ptr<ImageBuffer> input_ = ImageBuffer::Nv12(64, 48, kChiFormatFDYUV420NV12);
};

// ---- Pass 0 ----

TEST_F(EisRequestTest, PassZeroDeclaresTheDynamicListAndCallsTheHostsEntry) {
  struct Row {
    const char* name;
    bool statics;
    int result;
    uint32_t sequence;
    const char* line;
  };
  const Row rows[] = {
      {"lists unavailable", false, 1, 0, "Vendor tag ids or static vendor tag values unavailable."},
      {"lists ready", true, 0, 1, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    DropNode();
    Create(0, row.statics);
    const size_t notifies = nodes_.notifies().size();
    ChiDependencyInfo dependency;
    EXPECT_EQ(Call(7, 0, &dependency), row.result);
    EXPECT_EQ(dependency.processSequenceId, row.sequence);
    const auto errors = Errors();
    if (row.line != nullptr) {
      EXPECT_TRUE(Has(errors, row.line));
      EXPECT_EQ(nodes_.notifies().size(), notifies);
      EXPECT_EQ(dependency.count, 0u);
      continue;
    }
    EXPECT_TRUE(errors.empty());
    EXPECT_EQ(dependency.hNodeSession, kSession);
    EXPECT_EQ(dependency.hostWord1260, 0u);  // no frame has been through pass 1
    std::set<uint32_t> declared(dependency.properties, dependency.properties + dependency.count);
    std::set<uint32_t> expected;
    for (Id id : {Id::soe_aligned_timestamp, Id::soe_hal_timestamp, Id::sensor_crop_info, Id::exposure_time,
                  Id::rolling_shutter_skew}) {
      expected.insert(HostTag(id));
    }
    EXPECT_EQ(declared, expected);
    ASSERT_EQ(nodes_.notifies().size(), notifies + 1);
    const auto notify = nodes_.notifies().back();
    EXPECT_EQ(notify.size, 32u);
    EXPECT_EQ(notify.session, kSession);
    EXPECT_EQ(notify.frameNum, 7u);
  }
}

// The dependency word at byte 1260 follows the first frame number that reached pass 1.
TEST_F(EisRequestTest, PassZeroSetsTheFirstFrameWordOnlyAfterAFirstFrameAboveZero) {
  for (uint64_t first : {uint64_t{0}, uint64_t{1}}) {
    SCOPED_TRACE(first);
    DropNode();
    Create(3);  // without look-ahead: no fences
    PublishFrame(first, Frame{});
    ChiDependencyInfo dependency;
    ASSERT_EQ(Call(first, 0, &dependency), 0);
    EXPECT_EQ(dependency.hostWord1260, 0u);
    ASSERT_EQ(Call(first, 1, &dependency), 0);
    EXPECT_EQ(dependency.hostWord1264, 1u);
    ASSERT_EQ(Call(first + 1, 0, &dependency), 0);
    EXPECT_EQ(dependency.hostWord1260, first >= 1 ? 1u : 0u);
  }
}

// Without look-ahead an enabled node's pass 0 sleeps 5 ms before the host's entry (manual clock);
// with look-ahead or disabled it does not sleep.
TEST_F(EisRequestTest, PassZeroSleepsOnlyWithoutLookAhead) {
  struct Row {
    const char* name;
    const char* enable;
    uint32_t mode_word;
    bool sleeps;
  };
  const Row rows[] = {{"without look-ahead", "1", 3, true},
                      {"with look-ahead", "1", 0, false},
                      {"disabled", "0", 3, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    DropNode();
    Set("persist.camera.eis.enable", row.enable);
    android::ManualClock clock(0);
    Create(row.mode_word);
    // A checker thread sleeps on the clock too.
    const int before = row.mode_word == 0 && std::string(row.enable) == "1" ? 1 : 0;
    ASSERT_TRUE(clock.WaitForSleepers(before));
    const size_t notifies = nodes_.notifies().size();
    std::atomic<bool> returned{false};
    std::thread call([&] {
      ChiDependencyInfo dependency;
      EXPECT_EQ(Call(3, 0, &dependency), 0);
      returned = true;
    });
    if (row.sleeps) {
      ASSERT_TRUE(clock.WaitForSleepers(before + 1));
      EXPECT_FALSE(returned.load());
      EXPECT_EQ(nodes_.notifies().size(), notifies);
      clock.Advance(4 * kMs);
      EXPECT_FALSE(returned.load());
      clock.Advance(1 * kMs);
    }
    call.join();
    EXPECT_EQ(nodes_.notifies().size(), notifies + 1);
  }
}

// ---- Pass 1 ----

TEST_F(EisRequestTest, PassOneOverItsBranches) {
  struct Row {
    const char* name;
    const char* enable;
    uint32_t mode_word;
    Frame frame;
    int result;
    bool line;             // "Cannot set per-frame metadata."
    bool pass_two;         // pass 2 ran in the same call
    bool fence;            // a fence was handed to the host
    bool sent;             // the lists were sent to the pipeline node
  };
  Frame no_dynamic;
  no_dynamic.dynamic = false;
  Frame no_camx;
  no_camx.camx = false;
  Frame no_optional;
  no_optional.optional = false;
  const Row rows[] = {
      {"dynamic list unreadable", "1", 0, no_dynamic, 1, true, false, false, false},
      {"camx list unreadable", "1", 0, no_camx, 1, true, false, false, false},
      {"optional list unreadable", "1", 3, no_optional, 0, true, true, false, true},
      {"look-ahead: fence", "1", 0, Frame{}, 0, false, false, true, true},
      {"no look-ahead: pass 2 at once", "1", 3, Frame{}, 0, false, true, false, true},
      {"disabled", "0", 0, Frame{}, 0, false, true, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    DropNode();
    rivlet::Reset();
    Set("persist.camera.eis.enable", row.enable);
    Create(row.mode_word);
    // Each row its own request numbers in the shared metadata store.
    const uint64_t frame = 10 * static_cast<uint64_t>(&row - rows) + 5;
    PublishFrame(frame, row.frame);
    const size_t fences = nodes_.fencesCreated().size();
    ChiDependencyInfo dependency;
    ASSERT_EQ(Call(frame, 0, &dependency), 0);
    base_testing::TakeAndroidLog();
    uint32_t done = 0;
    EXPECT_EQ(Call(frame, 1, &dependency, nullptr, &done), row.result);
    EXPECT_EQ(Has(Errors(), "Cannot set per-frame metadata."), row.line);
    EXPECT_EQ(done, row.pass_two ? 1u : 0u);
    EXPECT_EQ(dependency.hostWord1264, 1u);
    EXPECT_EQ(!PublishesOf(Id::video_grid_transform, frame).empty(), row.pass_two);
    EXPECT_EQ(Sent(rivlet::Calls(), Id::gyro_timestamp, 0).has_value(), row.sent);
    EXPECT_EQ(RivCalls("RivNodeHALCallProcessFrame").size(), row.pass_two && row.sent ? 1u : 0u);
    if (row.fence) {
      ASSERT_EQ(nodes_.fencesCreated().size(), fences + 1);
      EXPECT_EQ(dependency.fenceCount, 1u);
      EXPECT_EQ(dependency.pChiFences[0], nodes_.fencesCreated().back());
      EXPECT_EQ(dependency.processSequenceId, 2u);
      EXPECT_EQ(dependency.hNodeSession, kSession);
    } else {
      EXPECT_EQ(nodes_.fencesCreated().size(), fences);
      EXPECT_EQ(dependency.fenceCount, 0u);
    }
    if (row.result == 1) {
      EXPECT_TRUE(PublishesOf(Id::realtime_grid_transform, frame).empty());
      continue;
    }
    // The input grid, the source crop and the crop under its two items.
    auto grid = PublishesOf(Id::realtime_grid_transform, frame);
    ASSERT_EQ(grid.size(), 1u);
    EXPECT_EQ(grid[0].count, sizeof(IcaGridRecord));
    EXPECT_EQ(PublishesOf(Id::scaler_crop_region_source, frame).at(0).count, 16u);
    EXPECT_EQ(PublishesOf(Id::scaler_crop_region, frame).at(0).count, 4u);
    EXPECT_EQ(PublishesOf(Id::scaler_crop_region_warped, frame).at(0).count, 16u);
  }
}

// Margin 0.1 shrinks (0, 0, 4000, 3000) to (400, 300, 3200, 2400) with stabilisation on; with it
// off, or on a disabled node, the crop stays and is still published under both items. Products
// are formed in single precision and truncated.
TEST_F(EisRequestTest, CropShrinkAndInputGridFollowTheStabilisationMode) {
  struct Row {
    const char* name;
    const char* enable;
    float margin;
    uint8_t mode;
    int32_t crop[4];
    std::vector<int32_t> expected;
    bool stab_on_grid;
  };
  const Row rows[] = {
      {"on", "1", 0.1f, 1, {0, 0, 4000, 3000}, {400, 300, 3200, 2400}, true},
      {"off", "1", 0.1f, 0, {0, 0, 4000, 3000}, {0, 0, 4000, 3000}, false},
      {"disabled", "0", 0.1f, 1, {0, 0, 4000, 3000}, {0, 0, 4000, 3000}, false},
      // 0.15f x 1001 = 150.15 and 0.7f x 1001 = 700.7 in single precision, truncated.
      {"odd sizes", "1", 0.15f, 1, {10, 20, 1001, 999}, {160, 169, 700, 699}, true},
      // Outside crops saturate rather than overflow.
      {"huge", "1", 0.1f, 1, {INT32_MAX, 0, INT32_MAX, 0},
       {INT32_MAX, 0, static_cast<int32_t>(2147483648.0f * (1.0f - 2.0f * 0.1f)), 0}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    DropNode();
    Set("persist.camera.eis.enable", row.enable);
    margin_ = row.margin;
    Create(3);
    Frame f;
    f.stabilisation = row.mode;
    std::copy(row.crop, row.crop + 4, f.crop);
    const uint64_t frame = 10 * static_cast<uint64_t>(&row - rows) + 9;
    PublishFrame(frame, f);
    ASSERT_EQ(Request(frame), 0);
    EXPECT_EQ(PublishedCrop(Id::scaler_crop_region_source, frame), std::vector<int32_t>(row.crop, row.crop + 4));
    EXPECT_EQ(PublishedCrop(Id::scaler_crop_region, frame), row.expected);
    EXPECT_EQ(PublishedCrop(Id::scaler_crop_region_warped, frame), row.expected);
    // The input grid's corner vertex: the stab-on grid shrunk by the margin (mode word 3 crops no
    // frame, so the stab-off grid is the identity).
    auto grid = PublishesOf(Id::realtime_grid_transform, frame);
    ASSERT_EQ(grid.size(), 1u);
    const float expected_corner = row.stab_on_grid ? -0.5f * (1 - 2 * row.margin) * 65536 : -32768.0f;
    EXPECT_NEAR(As<float>(grid[0].bytes, 8), expected_corner, 1.0f);
  }
}

// ---- Pass 2 ----

TEST_F(EisRequestTest, PassTwoChecksTheImageCountAndPublishesThePipelineResults) {
  Create(3);
  std::unique_ptr<ImageBuffer> two = ImageBuffer::Nv12(64, 48, kChiFormatFDYUV420NV12);
  two->list()->imageCount = 2;
  std::unique_ptr<ImageBuffer> none = ImageBuffer::Nv12(64, 48, kChiFormatFDYUV420NV12);
  none->list()->imageCount = 0;
  struct Row {
    const char* name;
    ChiImageList* list;
    int result;
    const char* line;
  };
  const Row rows[] = {{"two images", two->list(), 2, "Input image count > 1 (2)."},
                      {"no image", none->list(), 2, "Input image count > 1 (0)."},
                      {"one image", input_->list(), 0, nullptr}};
  uint64_t frame = 20;
  ScriptGrid(2, 11, 22);  // the third frame (relative 2) has its one image
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PublishFrame(frame, Frame{});
    ChiDependencyInfo dependency;
    ASSERT_EQ(Call(frame, 0, &dependency), 0);
    base_testing::TakeAndroidLog();
    const size_t binds = RivCalls("RivNodeBindFrame").size();
    uint32_t done = 0;
    EXPECT_EQ(Call(frame, 1, &dependency, row.list, &done), row.result);
    if (row.line != nullptr) {
      EXPECT_TRUE(Has(Errors(), row.line));
      EXPECT_EQ(RivCalls("RivNodeBindFrame").size(), binds);
      EXPECT_EQ(done, 0u);
      EXPECT_TRUE(PublishesOf(Id::video_grid_transform, frame).empty());
    } else {
      EXPECT_EQ(done, 1u);
      ASSERT_EQ(RivCalls("RivNodeBindFrame").size(), binds + 1);
      EXPECT_EQ(RivCalls("RivNodeBindFrame").back().text, "frame_in");
      auto grid = PublishesOf(Id::video_grid_transform, frame);
      ASSERT_EQ(grid.size(), 1u);
      EXPECT_EQ(grid[0].count, sizeof(IcaGridRecord));
      // Planar from the pipeline node, interleaved in the record.
      EXPECT_EQ(As<float>(grid[0].bytes, 8), 11.0f);
      EXPECT_EQ(As<float>(grid[0].bytes, 12), 22.0f);
      EXPECT_EQ(As<float>(grid[0].bytes, 8 + 8 * 5), 16.0f);
      EXPECT_EQ(As<float>(grid[0].bytes, 12 + 8 * 5), 17.0f);
      auto transform = PublishesOf(Id::eis_compensation_transform, frame);
      ASSERT_EQ(transform.size(), 1u);
      EXPECT_EQ(transform[0].count, 36u);
      EXPECT_EQ(As<float>(transform[0].bytes, 8), 11.0f);
    }
    ++frame;
  }
}

// A request record without an input list is refused in pass 2 with the image-count line; a sequence
// number past 2 does nothing.
TEST_F(EisRequestTest, MissingInputListAndUnknownSequenceNumber) {
  Create(3);
  PublishFrame(4, Frame{});
  ChiDependencyInfo dependency{};
  dependency.size = sizeof(dependency);
  dependency.processSequenceId = 2;
  ChiNodeProcessRequestInfo request{};
  request.size = sizeof(request);
  request.hNodeSession = node_;
  request.frameNum = 4;
  request.pDependency = &dependency;
  EXPECT_EQ(nodes_.callbacks().pProcessRequest(&request), 2);
  EXPECT_TRUE(Has(Errors(), "Input image count > 1 (0)."));
  const size_t publishes = nodes_.publishes().size();
  const size_t calls = rivlet::Calls().size();
  for (uint32_t sequence : {3u, 0xFFFFFFFFu}) {
    dependency.processSequenceId = sequence;
    EXPECT_EQ(nodes_.callbacks().pProcessRequest(&request), 0);
    EXPECT_EQ(dependency.processSequenceId, sequence);
  }
  EXPECT_EQ(nodes_.publishes().size(), publishes);
  EXPECT_EQ(rivlet::Calls().size(), calls);
  EXPECT_TRUE(Errors().empty());
}

// A disabled node goes through the passes, publishes the identity grids, the unchanged crop and the
// identity transform, and never calls the pipeline library per frame.
TEST_F(EisRequestTest, DisabledNodePublishesIdentitiesWithoutThePipelineLibrary) {
  Set("persist.camera.eis.enable", "0");
  Create(0);
  const size_t calls = rivlet::Calls().size();
  for (uint64_t frame = 1; frame <= 3; ++frame) {
    PublishFrame(frame, Frame{});
    NodeRequestReport report;
    ASSERT_EQ(Request(frame, &report), 0);
    EXPECT_EQ(report.sequences, (std::vector<uint32_t>{0, 1}));
    EXPECT_EQ(report.doneWord, 1u);
    auto transform = PublishesOf(Id::eis_compensation_transform, frame);
    ASSERT_EQ(transform.size(), 1u);
    for (int i = 0; i < 9; ++i) EXPECT_EQ(As<float>(transform[0].bytes, 4 * i), i % 4 == 0 ? 1.0f : 0.0f);
    auto grid = PublishesOf(Id::video_grid_transform, frame);
    ASSERT_EQ(grid.size(), 1u);
    EXPECT_EQ(As<float>(grid[0].bytes, 8), -32768.0f);
    EXPECT_EQ(PublishedCrop(Id::scaler_crop_region, frame), (std::vector<int32_t>{0, 0, 4000, 3000}));
  }
  EXPECT_EQ(rivlet::Calls().size(), calls);
  EXPECT_TRUE(nodes_.fencesCreated().empty());
  EXPECT_TRUE(SensorCalls("VlorSensorSyncCreate").empty());
}

// A host that resolves none of the published items' sections: each failed publish logs its line and
// gives 1, and the call goes on (without look-ahead to pass 2's done word). With look-ahead this
// host ends the request on pass 1's result; the frame's fence is released at stream-off.
int RefusePublishedSections(ChiVendorTagBaseInfo* info) {
  if (info != nullptr && info->componentName != nullptr &&
      (std::string(info->componentName) == "vlor.camera.settings" ||
       std::string(info->componentName) == "org.quic.camera2.ipeicaconfigs")) {
    return 1;
  }
  return NodeHost::GetVendorTagBase(info);
}

TEST_F(EisRequestTest, FailedPublishesGiveOneAndProcessingGoesOn) {
  for (uint32_t mode_word : {3u, 0u}) {
    SCOPED_TRACE(mode_word);
    const bool look_ahead = mode_word == 0;
    DropNode();
    nodes_.interfaceRecord().pGetVendorTagBase = NodeHost::GetVendorTagBase;
    nodes_.SetNodeInterface();
    Create(mode_word);
    nodes_.interfaceRecord().pGetVendorTagBase = RefusePublishedSections;
    nodes_.SetNodeInterface();
    const uint64_t frame = 40 + mode_word;
    PublishFrame(frame, Frame{});
    base_testing::TakeAndroidLog();
    NodeRequestReport report;
    Request(frame, &report);
    EXPECT_EQ(report.result, 1);
    EXPECT_EQ(report.sequences, (std::vector<uint32_t>{0, 1}));
    EXPECT_EQ(report.doneWord, look_ahead ? 0u : 1u);
    const auto errors = Errors();
    for (const char* line : {"Failed publish backward warping mesh to IPE.", "Failed publish scaler crop region source.",
                             "Failed publish scaler crop region."}) {
      EXPECT_TRUE(Has(errors, line)) << line;
    }
    EXPECT_EQ(Has(errors, "Failed publish compensation transform."), !look_ahead);
    // The standard crop tag still went out.
    EXPECT_EQ(PublishedCrop(Id::scaler_crop_region, frame), (std::vector<int32_t>{400, 300, 3200, 2400}));
    EXPECT_EQ(nodes_.fencesCreated().size(), look_ahead ? 1u : 0u);
    nodes_.interfaceRecord().pGetVendorTagBase = NodeHost::GetVendorTagBase;
    nodes_.SetNodeInterface();
    DropNode();
    EXPECT_EQ(nodes_.liveFences(), 0);
  }
}

int FailCreateFence(CHIHANDLE, ChiFenceCreateParams*, CHIFENCEHANDLE*) { return 7; }

// A fence the host fails to create: the dependency record still names one fence, the slot's empty
// handle; the checker skips the slot and pass 2 finds no fence to clear in it.
TEST_F(EisRequestTest, AFenceTheHostFailedToCreateIsHandedOverEmpty) {
  Create(0);
  const auto create = nodes_.interfaceRecord().pCreateFence;
  nodes_.interfaceRecord().pCreateFence = FailCreateFence;
  nodes_.SetNodeInterface();
  const uint64_t frame = 77;
  PublishFrame(frame, Frame{});
  ChiDependencyInfo dependency;
  ASSERT_EQ(Call(frame, 0, &dependency), 0);
  base_testing::TakeAndroidLog();
  uint32_t done = 0;
  EXPECT_EQ(Call(frame, 1, &dependency, nullptr, &done), 0);
  EXPECT_TRUE(Has(Errors(), "Create fence failure 7"));
  EXPECT_EQ(dependency.fenceCount, 1u);
  EXPECT_EQ(dependency.pChiFences[0], nullptr);
  EXPECT_EQ(dependency.processSequenceId, 2u);
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(Call(frame, 2, &dependency, nullptr, &done), 0);
  EXPECT_EQ(done, 1u);
  EXPECT_TRUE(Has(Errors(), "Fence is nullptr. Cannot release."));
  nodes_.interfaceRecord().pCreateFence = create;
  nodes_.SetNodeInterface();
  EXPECT_TRUE(nodes_.fencesCreated().empty());
}

// ---- Exposure start, target time and gyro queries ----

// The first frame's exposure start is the unsynchronised one (the sensor sync is created by its
// gyro query); later frames map the start of frame through the sensor sync.
TEST_F(EisRequestTest, FirstFrameUsesTheUnsynchronisedStartOfFrame) {
  Create(0);
  csl::SetSyncMap(1.0, 7 * kMs);
  for (uint64_t frame = 0; frame < 2; ++frame) {
    Frame f;
    f.sof = kFirstSof + static_cast<int64_t>(frame) * kFramePeriodNs;
    PublishFrame(frame, f);
    ChiDependencyInfo dependency;
    ASSERT_EQ(Call(frame, 0, &dependency), 0);
    ASSERT_EQ(Call(frame, 1, &dependency), 0);
    const std::optional<OutsideCall> sent = Sent(rivlet::Calls(), Id::soe_aligned_timestamp, static_cast<int64_t>(frame));
    ASSERT_TRUE(sent.has_value());
    // Start of exposure = start of frame (synchronised from the second frame on) + 1 ms.
    const int64_t expected = f.sof + kMs + (frame == 0 ? 0 : 7 * kMs);
    EXPECT_EQ(As<int64_t>(sent->data), expected);
    const std::optional<OutsideCall> hal = Sent(rivlet::Calls(), Id::soe_hal_timestamp, static_cast<int64_t>(frame));
    ASSERT_TRUE(hal.has_value());
    EXPECT_EQ(As<int64_t>(hal->data), expected);
    // The checker's fence carries the same start.
    ASSERT_EQ(SensorCalls("VlorSensorSyncCreate").size(), 1u);
  }
  EXPECT_EQ(SensorCalls("VlorSensorSyncCreate")[0].args[0], 2);  // the frame's camera id
}

// Without look-ahead the wait ends when the newest sample reaches the target time, computed with the
// single-precision readout: skew 33,000,000 ns over 3024 of 3024 rows gives 33,000,002 ns.
TEST_F(EisRequestTest, GyroWaitEndsAtTheTargetTimeOrItsBound) {
  const int64_t sof = kFirstSof;
  const int64_t exposure_start = sof + kMs;  // first frame: unsynchronised
  const int64_t exposure_time = 10 * kMs;
  const int64_t readout = 33000002;
  const int64_t target = exposure_start + exposure_time / 2 + (33000000 - readout) / 2 + readout;
  struct Row {
    const char* name;
    int64_t newest;
    bool waits;
  };
  const Row rows[] = {{"newest at the target", target, false},
                      {"newest past the target", target + 5, false},
                      {"newest one short (the exact-integer target)", target - 1, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    DropNode();
    csl::Reset();
    Create(3);
    csl::AddSamples(csl::Source::kGyroPoll,
                    {{exposure_start + kMs, 0.1f, 0.2f, 0.3f, 0}, {row.newest, 0.4f, 0.5f, 0.6f, 0}});
    Frame f;
    f.sof = sof;
    f.skew = 33000000;
    f.exposure_time = exposure_time;
    PublishFrame(0, f);
    ChiDependencyInfo dependency;
    ASSERT_EQ(Call(0, 0, &dependency), 0);
    android::ManualClock clock(0);
    std::atomic<bool> returned{false};
    std::thread call([&] {
      EXPECT_EQ(Call(0, 1, &dependency), 0);
      returned = true;
    });
    if (row.waits) {
      // The query spins until more than 10 ms of the clock have passed.
      while (SensorCalls("VlorGyroPollGetData").size() < 3) std::this_thread::yield();
      clock.Advance(10 * kMs);
      while (SensorCalls("VlorGyroPollGetData").size() < 6) std::this_thread::yield();
      EXPECT_FALSE(returned.load());
      clock.Advance(1);
    }
    call.join();
    const size_t queries = SensorCalls("VlorGyroPollGetData").size();
    if (row.waits) {
      EXPECT_GE(queries, 6u);
    } else {
      EXPECT_EQ(queries, 1u);
    }
    // Every query reads the window from the first exposure start to 66,666,666 ns after it.
    const auto first = SensorCalls("VlorGyroPollGetData")[0];
    EXPECT_EQ(first.args[1], exposure_start);
    EXPECT_EQ(first.args[2], exposure_start + 66666666);
    EXPECT_EQ(first.args[3], 20);
    const std::optional<OutsideCall> sent = Sent(rivlet::Calls(), Id::gyro_timestamp, 0);
    ASSERT_TRUE(sent.has_value());
    EXPECT_EQ(sent->args[3], 2);
    EXPECT_EQ(As<int64_t>(sent->data, 8), row.newest);
  }
}

// A source without samples ends the query at once and the next window starts where the last did;
// both sources are read, direct first, and the polled one's answer stands; the five gyro items are
// sent with the count of the last query.
TEST_F(EisRequestTest, GyroQueriesAgainstScriptedTimelines) {
  Set("persist.camera.eis.usegyrodirect", "1");
  Create(0);  // look-ahead: one query per frame
  csl::AddSamples(csl::Source::kGyroDirect, {{kFirstSof + 2 * kMs, 9, 9, 9, 1}, {kFirstSof + 3 * kMs, 9, 9, 9, 1}});
  std::vector<int64_t> starts;
  for (uint64_t frame = 0; frame < 3; ++frame) {
    if (frame == 2) {
      csl::AddSamples(csl::Source::kGyroPoll, {{kFirstSof + 4 * kMs, 1, 2, 3, 4}, {kFirstSof + 40 * kMs, 5, 6, 7, 8},
                                               {kFirstSof + 50 * kMs, 5, 6, 7, 8}});
    }
    Frame f;
    f.sof = kFirstSof + static_cast<int64_t>(frame) * kFramePeriodNs;
    PublishFrame(frame, f);
    ChiDependencyInfo dependency;
    ASSERT_EQ(Call(frame, 0, &dependency), 0);
    ASSERT_EQ(Call(frame, 1, &dependency), 0);
    const auto calls = csl::Calls();
    std::vector<std::string> order;
    for (const auto& c : calls) {
      if (c.function.find("GetData") != std::string::npos) order.push_back(c.function);
    }
    ASSERT_EQ(order.size(), 2 * (frame + 1));
    EXPECT_EQ(order[2 * frame], "VlorGyroDirectGetData");
    EXPECT_EQ(order[2 * frame + 1], "VlorGyroPollGetData");
    const auto polls = SensorCalls("VlorGyroPollGetData");
    starts.push_back(polls.back().args[1]);
    const int64_t expected_count = frame < 2 ? 0 : 3;
    for (Id id : {Id::gyro_timestamp, Id::gyro_azimuth, Id::gyro_pitch, Id::gyro_roll, Id::gyro_arrival_timestamp}) {
      const std::optional<OutsideCall> sent = Sent(rivlet::Calls(), id, static_cast<int64_t>(frame));
      ASSERT_TRUE(sent.has_value());
      EXPECT_EQ(sent->args[3], expected_count) << static_cast<int>(id);
    }
  }
  // The polled source answered nothing for frames 0 and 1: the direct source's samples were
  // overwritten by its empty answer and the window start stayed at the first exposure start.
  EXPECT_EQ(starts[0], kFirstSof + kMs);
  EXPECT_EQ(starts[1], kFirstSof + kMs);
  EXPECT_EQ(starts[2], kFirstSof + kMs);
  const std::optional<OutsideCall> sent = Sent(rivlet::Calls(), Id::gyro_azimuth, 2);
  EXPECT_EQ(As<float>(sent->data, 0), 1.0f);
  // The next frame's window starts at the newest sample.
  PublishFrame(3, Frame{});
  ChiDependencyInfo dependency;
  ASSERT_EQ(Call(3, 0, &dependency), 0);
  ASSERT_EQ(Call(3, 1, &dependency), 0);
  EXPECT_EQ(SensorCalls("VlorGyroPollGetData").back().args[1], kFirstSof + 50 * kMs);
}

// The motion library's counts are outside input: a count above the 20-entry buffers is cut to 20
// and an error answer counts as no sample, so the next window starts where the last one did.
// The library's result is ignored: the count it writes, cut to the 20-entry buffers, is what counts.
TEST_F(EisRequestTest, MotionLibraryCountsAreCutToTheBuffersAndItsResultIgnored) {
  struct Row {
    const char* name;
    int32_t result;
    uint64_t reported;
    int64_t sent;
    int64_t next_start;  // past the first exposure start
  };
  std::vector<csl::GyroSample> samples;
  for (int i = 1; i <= 25; ++i) samples.push_back({kFirstSof + kMs + i * kMs, 0.1f, 0.2f, 0.3f, 0});
  const Row rows[] = {{"count above the buffers", 0, 1000, 20, 20 * kMs},
                      {"count at the buffers", 0, 20, 20, 20 * kMs},
                      {"error with a count", -5, 3, 3, 3 * kMs},
                      {"count of all ones", 0, ~uint64_t{0}, 20, 20 * kMs}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    DropNode();
    csl::Reset();
    Create(0);
    csl::AddSamples(csl::Source::kGyroPoll, samples);
    csl::SetGetDataAnswer(csl::Source::kGyroPoll, row.result, row.reported);
    const uint64_t frame = 10 * static_cast<uint64_t>(&row - rows) + 2;
    PublishFrame(frame, Frame{});
    PublishFrame(frame + 1, Frame{});
    ChiDependencyInfo dependency;
    for (uint64_t f : {frame, frame + 1}) {
      ASSERT_EQ(Call(f, 0, &dependency), 0);
      ASSERT_EQ(Call(f, 1, &dependency), 0);
    }
    const auto sent = Sent(rivlet::Calls(), Id::gyro_timestamp, 0);
    ASSERT_TRUE(sent.has_value());
    EXPECT_EQ(sent->args[3], row.sent);
    EXPECT_EQ(sent->data.size(), static_cast<size_t>(8 * row.sent));
    const auto polls = SensorCalls("VlorGyroPollGetData");
    ASSERT_EQ(polls.size(), 2u);
    EXPECT_EQ(polls[1].args[1], kFirstSof + kMs + row.next_start);
  }
}

// The sensor sync's failures skip the frame's gyro data: a failed creation is retried on the next
// frame, a failed enable keeps the handle, which is not enabled again.
TEST_F(EisRequestTest, SensorSyncFailuresSkipTheFramesGyroData) {
  struct Row {
    const char* name;
    uint32_t mode_word;
    bool fail_create;
    const char* line;
  };
  const Row rows[] = {
      {"create, look-ahead", 0, true, "QueryGyroData %d Failed to create vlor_sensor_sync_handle for 2."},
      {"enable, look-ahead", 0, false, "QueryGyroData %d Failed to enable sensor_sync events for 2."},
      {"create, no look-ahead", 3, true, "QueryGyroDataWithoutLookAhead %d Failed to create vlor_sensor_sync_handle"},
      {"enable, no look-ahead", 3, false, "QueryGyroDataWithoutLookAhead %d Failed to enable sensor_sync events."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    DropNode();
    csl::Reset();
    Create(row.mode_word);
    csl::FailCreate(csl::Source::kSensorSync, row.fail_create);
    csl::SetEnableResult(csl::Source::kSensorSync, row.fail_create ? 0 : -3);
    PublishFrame(0, Frame{});
    ChiDependencyInfo dependency;
    ASSERT_EQ(Call(0, 0, &dependency), 0);
    base_testing::TakeAndroidLog();
    ASSERT_EQ(Call(0, 1, &dependency), 0);
    bool found = false;
    const std::string prefix(row.line, std::strchr(row.line, '%'));
    const std::string suffix(std::strstr(row.line, "%d") + 2);
    for (const auto& line : Errors()) {
      if (line.rfind(prefix, 0) == 0 && line.size() > suffix.size() &&
          line.compare(line.size() - suffix.size(), suffix.size(), suffix) == 0) {
        found = true;
      }
    }
    EXPECT_TRUE(found);
    EXPECT_TRUE(SensorCalls("VlorGyroPollGetData").empty());
    // The next frame: creation retried (or the kept handle used without a second enable).
    csl::FailCreate(csl::Source::kSensorSync, false);
    PublishFrame(1, Frame{});
    ASSERT_EQ(Call(1, 0, &dependency), 0);
    ASSERT_EQ(Call(1, 1, &dependency), 0);
    EXPECT_EQ(SensorCalls("VlorSensorSyncCreate").size(), 2u - (row.fail_create ? 0 : 1));
    EXPECT_EQ(SensorCalls("VlorSensorSyncEnable").size(), 1u);
    EXPECT_FALSE(SensorCalls("VlorGyroPollGetData").empty());
  }
}

// OIS samples: converted with the conversion matrix in single precision, kept raw, or unavailable
// (zero counts and the line); a count above the buffers is cut to 20.
TEST_F(EisRequestTest, OisSamplesConvertedRawOrUnavailable) {
  struct Row {
    const char* name;
    const char* useois;
    const char* rawois;
    int published;  // samples published (-1: none)
    int64_t count;
    bool converted;
    bool unavailable_line;
  };
  const Row rows[] = {
      {"converted", "1", "0", 3, 3, true, false},
      {"raw", "1", "1", 3, 3, false, false},
      {"not published", "1", "0", -1, 0, false, true},
      {"not used", "0", "0", 3, 0, false, true},
      {"count above the buffers", "1", "0", 1000, 20, true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    DropNode();
    rivlet::Reset();
    Set("persist.camera.eis.useois", row.useois);
    Set("persist.camera.eis.rawois", row.rawois);
    Create(3);
    Frame f;
    f.ois_count = row.published;
    const uint64_t frame = 10 * static_cast<uint64_t>(&row - rows) + 2;
    PublishFrame(frame, f);
    ChiDependencyInfo dependency;
    ASSERT_EQ(Call(frame, 0, &dependency), 0);
    base_testing::TakeAndroidLog();
    ASSERT_EQ(Call(frame, 1, &dependency), 0);
    EXPECT_EQ(Has(Errors(), "OIS data is unavailable. Return zero samples."), row.unavailable_line);
    for (Id id : {Id::ois_x_readout, Id::ois_y_readout, Id::ois_timestamp}) {
      const std::optional<OutsideCall> sent = Sent(rivlet::Calls(), id, 0);
      ASSERT_TRUE(sent.has_value());
      EXPECT_EQ(sent->args[3], row.count) << static_cast<int>(id);
    }
    if (row.count == 0) continue;
    const std::optional<OutsideCall> x = Sent(rivlet::Calls(), Id::ois_x_readout, 0);
    const std::optional<OutsideCall> y = Sent(rivlet::Calls(), Id::ois_y_readout, 0);
    for (int i = 0; i < static_cast<int>(row.count); ++i) {
      const float x0 = 100.0f + i, y0 = 50.0f - i;
      const float ex = row.converted ? 0.00598233f * x0 - 0.00598233f * y0 : x0;
      const float ey = row.converted ? -0.00595971f * x0 - 0.00595971f * y0 : y0;
      EXPECT_EQ(As<float>(x->data, 4 * i), ex) << i;
      EXPECT_EQ(As<float>(y->data, 4 * i), ey) << i;
    }
  }
}

// ---- Look-ahead road: the real fence checker on the manual clock ----

// Runs `frames` requests 33 ms apart, each on its own host thread, with the manual clock advanced in
// 10 ms steps while the checker sleeps; returns the reports. After each frame's pass 1 the fences
// signalled so far must belong to frames whose exposure lies more than 250 ms before the newest.
std::vector<NodeRequestReport> RunLookAheadRoad(EisRequestTest* test, android::ManualClock& clock, int frames,
                                                const std::function<void(uint64_t)>& publish,
                                                const std::function<int(uint64_t, NodeRequestReport*)>& request,
                                                const std::function<void(int)>& after_pass_one) {
  std::vector<NodeRequestReport> reports(frames);
  std::vector<std::thread> threads;
  for (int k = 0; k < frames; ++k) {
    publish(k);
    threads.emplace_back([&, k] { request(k, &reports[k]); });
    after_pass_one(k);
    for (int step = 0; step < 3; ++step) {
      if (!clock.WaitForSleepers(1)) ADD_FAILURE() << "checker not asleep";
      clock.Advance(11 * kMs);
    }
  }
  // The last frames are forced out after 280 ms.
  for (int step = 0; step < 40; ++step) {
    if (!clock.WaitForSleepers(1)) break;
    clock.Advance(10 * kMs);
  }
  for (auto& t : threads) t.join();
  (void)test;
  return reports;
}

TEST_F(EisRequestTest, LookAheadPassTwoWaitsForTheCheckersSignal) {
  android::ManualClock clock(0);
  Create(0);
  constexpr int kFrames = 14;
  for (int k = 0; k < kFrames; ++k) ScriptGrid(k, 1000.0f * k, -1000.0f * k);
  std::vector<size_t> signalled_at_pass_one;
  const auto reports = RunLookAheadRoad(
      this, clock, kFrames,
      [&](uint64_t k) {
        Frame f;
        f.sof = kFirstSof + static_cast<int64_t>(k) * kFramePeriodNs;
        PublishFrame(k, f);
      },
      [&](uint64_t k, NodeRequestReport* r) { return Request(k, r); },
      [&](int k) {
        // Pass 1 of frame k has set its fence.
        while (nodes_.fencesCreated().size() < static_cast<size_t>(k + 1)) std::this_thread::yield();
        signalled_at_pass_one.push_back(nodes_.fencesSignalled().size());
      });
  const auto created = nodes_.fencesCreated();
  const auto signalled = nodes_.fencesSignalled();
  ASSERT_EQ(created.size(), static_cast<size_t>(kFrames));
  // Each fence signalled once, in frame order, and released.
  EXPECT_EQ(signalled, created);
  EXPECT_EQ(nodes_.liveFences(), 0);
  EXPECT_EQ(nodes_.fencesReleased().size(), created.size());
  // When frame k went through pass 1, no fence of a frame within 250 ms of it (k - 7 or later) had
  // been signalled; the lag rule signalled frame k - 8 soon after.
  for (int k = 0; k < kFrames; ++k) {
    EXPECT_LE(signalled_at_pass_one[k], static_cast<size_t>(std::max(0, k - 7))) << k;
  }
  for (int k = 0; k < kFrames; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(reports[k].result, 0);
    EXPECT_EQ(reports[k].sequences, (std::vector<uint32_t>{0, 1, 2}));
    EXPECT_TRUE(reports[k].unsignalledFences.empty());
    EXPECT_EQ(reports[k].doneWord, 1u);
    auto grid = PublishesOf(Id::video_grid_transform, k);
    ASSERT_EQ(grid.size(), 1u);
    EXPECT_EQ(As<float>(grid[0].bytes, 8), 1000.0f * k);
    EXPECT_EQ(As<float>(grid[0].bytes, 12), -1000.0f * k);
    auto transform = PublishesOf(Id::eis_compensation_transform, k);
    ASSERT_EQ(transform.size(), 1u);
    EXPECT_EQ(As<float>(transform[0].bytes, 8), 1000.0f * k);
  }
}

}  // namespace
