// The warping node's manager through the node host: its configuration from the properties and the
// create record, the first call's dependencies, the second call's branches, faces, the gyro wait
// and the distortion-correction pass-through.
#include "camera/nodes/warping/warping_manager.h"

#include <android/log.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "base/testing/log_capture.h"
#include "camera/nodes/common/camera_metadata.h"
#include "camera/nodes/common/vlor_chi_utils.h"
#include "camera/nodes/testing/node_test_support.h"
#include "camera/nodes/warping/warping_scenario.h"
#include "platform/camera/camsensorlink/camsensorlink_script.h"
#include "platform/camera/dorn/dorn_script.h"
#include "platform/camera/node_host.h"
#include "platform/camera/warp_stage.h"
#include "platform/camera/rivlet/rivlet_script.h"
#include "platform/android/system_clock.h"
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

using camera_node_testing::As;
using camera_node_testing::Bytes;

template <typename T>
std::vector<uint8_t> Sized(size_t size, std::initializer_list<T> values) {
  std::vector<uint8_t> out = Bytes(values);
  out.resize(std::max(size, out.size()));
  return out;
}
std::vector<OutsideCall> RivCalls(const std::string& function) {
  return camera_node_testing::CallsOf(rivlet::Calls(), function);
}

// The node's own lines of a priority (the shared support's untagged lines are tested with it).
std::vector<std::string> Lines(int priority, const std::vector<base_testing::AndroidLogEntry>& log) {
  std::vector<std::string> lines;
  for (auto& e : log) {
    if (e.priority == priority && e.tag == "vlor_warping") lines.push_back(e.text);
  }
  return lines;
}
std::vector<std::string> Lines(int priority) { return Lines(priority, base_testing::TakeAndroidLog()); }

using camera_vellor_warping::scenario::FrameMetadata;

class WarpingManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_testing::InstallAndroidLogCapture();
    rivlet::Reset();
    csl::Reset();
    platform::camera::dorn::Reset();
    std::snprintf(folder_, sizeof(folder_), "%s", platform_testing::TempPath("warping_props_XXXXXX").c_str());
    ASSERT_NE(mkdtemp(folder_), nullptr);
    setenv("VENDOR_PROPERTY_ROOT", folder_, 1);
    std::string error;
    ASSERT_TRUE(nodes_.Load(WARPING_NODE_LIBRARY, &error)) << error;
    ASSERT_EQ(nodes_.QueryVendorTags(), 0);
    nodes_.SetNodeInterface();
    nodes_.set_wait_limit_ms(50);
    base_testing::TakeAndroidLog();
  }
  void TearDown() override {
    if (node_ != nullptr) nodes_.Destroy(node_);
    for (const std::string& name : set_) unlink((std::string(folder_) + "/" + name).c_str());
    rmdir(folder_);
    unsetenv("VENDOR_PROPERTY_ROOT");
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
  void Create(uint32_t mode_word = 0) {
    ASSERT_EQ(nodes_.Create(kSession, mode_word, &node_), 0);
    ASSERT_NE(node_, nullptr);
  }
  void PublishStatics() { camera_vellor_warping::scenario::PublishStatics(nodes_); }
  void PublishFrame(uint64_t frame, const FrameMetadata& m) {
    camera_vellor_warping::scenario::PublishFrame(nodes_, frame, m);
  }
  int Request(uint64_t frame, ChiImageList* input, NodeRequestReport* report = nullptr) {
    NodeRequestReport local;
    std::vector<ChiImageList*> inputs;
    if (input != nullptr) inputs.push_back(input);
    return nodes_.ProcessRequest(node_, frame, inputs, {output_->list()}, report != nullptr ? report : &local);
  }
  std::vector<NodePublish> PublishesOf(Id id, uint64_t request) {
    std::vector<NodePublish> out;
    for (auto& p : nodes_.publishes()) {
      if (p.tag == HostTag(id) && p.requestId == request) out.push_back(p);
    }
    return out;
  }

  char folder_[64];
  std::vector<std::string> set_;
  camera_host::CameraHost host_;
  NodeHost nodes_{host_};
  CHIHANDLE node_ = nullptr;
  std::unique_ptr<ImageBuffer> input_ = ImageBuffer::Nv12(64, 48, kChiFormatFDYUV420NV12);
  std::unique_ptr<ImageBuffer> output_ = ImageBuffer::Nv12(64, 48, kChiFormatFDYUV420NV12);
};

// The properties and the mode word decide the node's configuration, handed to the pipeline node in
// a fixed order, and the crop margin it publishes.
TEST_F(WarpingManagerTest, ConstructionFollowsThePropertiesAndTheModeWord) {
  struct Row {
    const char* what;
    std::vector<std::pair<const char*, const char*>> properties;
    uint32_t mode_word;
    float library_margin;
    const char* refused;
    // Expected values of debug, extfd, ftmethod, forphoto, stabmode, vcmdelay.
    uint32_t values[6];
    bool receives_margin;
    float published_margin;
    std::vector<std::string> errors;
  };
  const std::vector<Row> rows = {
      {"defaults", {}, 0, 0.05f, nullptr, {0, 0, 1, 0, 1, 0}, true, 0.05f, {}},
      {"disabled", {{"persist.camera.warping.enable", "0"}}, 0, 0.05f, nullptr, {0, 0, 1, 0, 0, 0}, false, 0.0f, {}},
      {"photo mode 21", {{"persist.camera.warping.fdinfo", "1"}}, 21, 0.05f, nullptr, {0, 0, 0, 1, 0, 0}, true, 0.0f, {}},
      {"mode 20 and 12 are not photo", {}, 12, 0.1f, nullptr, {0, 0, 1, 0, 1, 0}, true, 0.1f, {}},
      {"face default from vlorfd", {{"persist.camera.vlorfd.enable", "1"}}, 0, 0.0f, nullptr, {0, 1, 1, 0, 0, 0}, true,
       0.0f, {}},
      {"explicit fdinfo 0 wins", {{"persist.camera.vlorfd.enable", "1"}, {"persist.camera.warping.fdinfo", "0"}}, 0,
       0.0f, nullptr, {0, 0, 1, 0, 0, 0}, true, 0.0f, {}},
      {"non-numeric ftmethod, debug and delay", {{"persist.camera.warping.ftmethod", "abc"},
        {"persist.camera.warping.debug", "2"}, {"persist.camera.warping.vcmdelay", "-3"}},
       0, 0.0f, nullptr, {1, 0, 0, 0, 0, static_cast<uint32_t>(-3)}, true, 0.0f, {}},
      {"refused property", {}, 0, 0.0f, "persist.camera.warping.forphoto", {0, 0, 1, 0, 0, 0}, true, 0.0f,
       {"Cannot set photo mode for Warping node."}},
      {"margin out of range", {}, 0, 0.5f, nullptr, {0, 0, 1, 0, 0, 0}, true, 0.0f,
       {"Crop margin 0.500000 from the pipeline library is out of range; 0 is used."}},
      {"margin not finite", {}, 0, std::nanf(""), nullptr, {0, 0, 1, 0, 0, 0}, true, 0.0f,
       {"Crop margin nan from the pipeline library is out of range; 0 is used."}},
  };
  const char* const kOrder[] = {"persist.camera.warping.debug",    "persist.camera.warping.extfd",
                                "persist.camera.warping.ftmethod", "persist.camera.warping.forphoto",
                                "persist.camera.warping.stabmode", "persist.camera.warping.vcmdelay"};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    rivlet::Reset();
    for (const auto& [name, value] : row.properties) Set(name, value);
    rivlet::ScriptReceive(static_cast<int32_t>(Id::eis_crop_margin), 0, Bytes<float>({row.library_margin}));
    if (row.refused != nullptr) rivlet::RefuseProperty(row.refused, true);
    const size_t publishes_before = nodes_.publishes().size();
    base_testing::TakeAndroidLog();
    CHIHANDLE node = nullptr;
    ASSERT_EQ(nodes_.Create(kSession, row.mode_word, &node), 0);
    EXPECT_EQ(Lines(ANDROID_LOG_ERROR), row.errors);

    const auto properties = RivCalls("RivNodeSetProperty");
    ASSERT_EQ(properties.size(), 6u);
    for (size_t i = 0; i < 6; ++i) {
      EXPECT_EQ(properties[i].text, kOrder[i]);
      const uint32_t value = properties[i].data.size() == 1 ? properties[i].data[0] : As<uint32_t>(properties[i].data);
      EXPECT_EQ(value, row.values[i]) << kOrder[i];
    }
    EXPECT_EQ(properties[0].args[1], 0);  // debug: byte
    EXPECT_EQ(properties[5].args[1], 1);  // vcm delay: signed 32-bit
    EXPECT_EQ(RivCalls("ReceiveDataFromRivNode").size(), row.receives_margin ? 1u : 0u);

    const auto publishes = nodes_.publishes();
    ASSERT_EQ(publishes.size(), publishes_before + 1);
    EXPECT_EQ(publishes.back().tag, HostTag(Id::eis_crop_margin));
    EXPECT_EQ(publishes.back().count, 4u);
    EXPECT_EQ(As<float>(publishes.back().bytes), row.published_margin);
    ASSERT_EQ(nodes_.Destroy(node), 0);
    EXPECT_EQ(rivlet::LiveNodes(), 0);
    for (const std::string& name : set_) unlink((std::string(folder_) + "/" + name).c_str());
    set_.clear();
  }
}

TEST_F(WarpingManagerTest, FirstCallWaitsForTheListsAndThenDeclaresItsDependencies) {
  Create();
  ASSERT_EQ(nodes_.SetBufferProperties(node_, 64, 48, kChiFormatFDYUV420NV12), 0);
  base_testing::TakeAndroidLog();
  NodeRequestReport report;
  EXPECT_EQ(Request(1, input_->list(), &report), 1);
  EXPECT_EQ(report.sequences, (std::vector<uint32_t>{0}));
  EXPECT_EQ(Lines(ANDROID_LOG_ERROR), (std::vector<std::string>{"Failed to obtain all static vendor tag values",
                                                                "Vendor tag ids or static vendor tag values unavailable."}));
  // No pass-through on a failed first call.
  EXPECT_TRUE(PublishesOf(Id::distortion_correction_mode, 1).empty());

  // The next request retries the lookups and the static values.
  PublishStatics();
  PublishFrame(2, {});
  EXPECT_EQ(Request(2, input_->list(), &report), 0);
  EXPECT_EQ(report.sequences, (std::vector<uint32_t>{0, 1}));
  EXPECT_TRUE(report.missingTags.empty());
  // Focal length and sensor width reach the library with the static list.
  bool sent_focal = false;
  for (auto& c : RivCalls("SendDataToRivNode")) {
    if (c.args[1] == static_cast<int64_t>(Id::focal_length_mm)) sent_focal = As<float>(c.data) == 4.25f;
  }
  EXPECT_TRUE(sent_focal);
}

TEST_F(WarpingManagerTest, FirstCallDeclaresTheDependencyItemsAndItsWords) {
  Set("persist.camera.warping.fdinfo", "1");
  Create();
  PublishStatics();
  ChiDependencyInfo dependency{};
  dependency.size = sizeof(dependency);
  ChiNodeProcessRequestInfo request{};
  request.size = sizeof(request);
  request.hNodeSession = node_;
  request.frameNum = 7;
  request.pDependency = &dependency;
  ASSERT_EQ(nodes_.callbacks().pProcessRequest(&request), 0);
  std::vector<uint32_t> declared(dependency.properties, dependency.properties + dependency.count);
  std::vector<uint32_t> expected;
  for (Id id : {Id::soe_aligned_timestamp, Id::sensor_crop_info, Id::sensor_fd_buffer_crop_info, Id::exposure_time,
                Id::rolling_shutter_skew, Id::face_ids, Id::face_landmarks_xy, Id::face_landmarks_z,
                Id::face_num_landmarks, Id::face_3d_pose}) {
    expected.push_back(HostTag(id));
  }
  std::sort(declared.begin(), declared.end());
  std::sort(expected.begin(), expected.end());
  // The two crop items share one host tag; each declaration is one entry.
  EXPECT_EQ(std::set<uint32_t>(declared.begin(), declared.end()), std::set<uint32_t>(expected.begin(), expected.end()));
  EXPECT_EQ(dependency.processSequenceId, 1u);
  EXPECT_EQ(dependency.hNodeSession, kSession);
  EXPECT_EQ(dependency.hostWord1260, 1u);
}

// One table over the second call's branches.
TEST_F(WarpingManagerTest, SecondCallBranches) {
  struct Row {
    const char* what;
    std::vector<std::pair<const char*, const char*>> properties;
    uint32_t mode_word;
    FrameMetadata metadata;
    uint32_t image_count;
    uint32_t format;
    bool no_input;
    int result;
    std::vector<std::string> errors;
    int process_runs;
    bool publishes;
    bool fail_vcm = false;
  };
  FrameMetadata no_sensor_mode;
  no_sensor_mode.sensor_mode = false;
  FrameMetadata camera1;
  camera1.camera_id = 1;
  const std::vector<Row> rows = {
      {"plain", {}, 0, {}, 1, kChiFormatFDYUV420NV12, false, 0, {}, 1, true},
      {"sensor mode missing", {}, 0, no_sensor_mode, 1, kChiFormatFDYUV420NV12, false, 1,
       {"Cannot get per-frame metadata."}, 0, false},
      {"two images", {}, 0, {}, 2, kChiFormatFDYUV420NV12, false, 2, {"Input image count > 1 (2)."}, 0, false},
      {"no input list", {}, 0, {}, 1, kChiFormatFDYUV420NV12, true, 2, {"Input image count > 1 (0)."}, 0, false},
      {"format 3", {}, 0, {}, 1, kChiFormatYUV420NV12, false, 2, {"Input format != FDYUV420NV12 (3)"}, 0, false},
      {"disabled", {{"persist.camera.warping.enable", "0"}}, 0, {}, 2, 3, false, 0, {}, 0, true},
      {"camera 1 runs twice", {}, 0, camera1, 1, kChiFormatFDYUV420NV12, false, 0, {}, 2, true},
      {"camera 1 in photo mode runs once", {}, 1, camera1, 1, kChiFormatFDYUV420NV12, false, 0, {}, 1, true},
      {"failing focus query goes on", {}, 0, {}, 1, kChiFormatFDYUV420NV12, false, 0,
       {"Cannot get per-frame metadata."}, 1, true, true},
  };
  uint64_t frame = 100;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    rivlet::Reset();
    for (const auto& [name, value] : row.properties) Set(name, value);
    ASSERT_EQ(nodes_.Create(kSession, row.mode_word, &node_), 0);
    PublishStatics();
    frame += 10;
    PublishFrame(frame, row.metadata);
    input_->list()->imageCount = row.image_count;
    input_->list()->format = row.format;
    host_.metadata().FailReads(HostTag(Id::lens_vcm_position), row.fail_vcm ? ChiResultFailed : 0);
    base_testing::TakeAndroidLog();
    EXPECT_EQ(Request(frame, row.no_input ? nullptr : input_->list()), row.result);
    host_.metadata().FailReads(HostTag(Id::lens_vcm_position), 0);
    EXPECT_EQ(Lines(ANDROID_LOG_ERROR), row.errors);
    const auto runs = RivCalls("RivNodeHALCallProcessFrame");
    EXPECT_EQ(static_cast<int>(runs.size()), row.process_runs);
    EXPECT_EQ(PublishesOf(Id::realtime_grid_transform, frame).size(), row.publishes ? 1u : 0u);
    // The first call passes the mode through; a second call that stops early does not.
    EXPECT_EQ(PublishesOf(Id::distortion_correction_mode, frame).size(), row.result == 0 ? 2u : 1u);
    if (row.process_runs == 2) {
      std::vector<uint32_t> process_values;
      for (auto& c : RivCalls("RivNodeSetProperty")) {
        if (c.text == "persist.camera.warping.process") process_values.push_back(As<uint32_t>(c.data));
      }
      EXPECT_EQ(process_values, (std::vector<uint32_t>{0, 1}));
    }
    if (std::string(row.what) == "disabled") {
      // The request's own crop region under 55, 56 and 57; the identity grid unscaled (margin 0).
      for (Id id : {Id::scaler_crop_region, Id::scaler_crop_region_source, Id::scaler_crop_region_warped}) {
        const auto p = PublishesOf(id, frame);
        ASSERT_EQ(p.size(), 1u) << MetadataTag(id)->name;
        EXPECT_EQ(As<int32_t>(p[0].bytes, 8), 1900);
      }
      const auto realtime = PublishesOf(Id::realtime_grid_transform, frame);
      const auto look_ahead = PublishesOf(Id::video_grid_transform, frame);
      ASSERT_EQ(look_ahead.size(), 1u);
      EXPECT_EQ(realtime[0].bytes, look_ahead[0].bytes);
      IcaGridRecord identity{};
      camera_vlor_chi_utils::SetIdentityBackwardWarpingGrid(0.0f, &identity);
      ASSERT_EQ(realtime[0].bytes.size(), sizeof(identity));
      EXPECT_EQ(std::memcmp(realtime[0].bytes.data(), &identity, sizeof(identity)), 0);
    }
    input_->list()->imageCount = 1;
    input_->list()->format = kChiFormatFDYUV420NV12;
    ASSERT_EQ(nodes_.Destroy(node_), 0);
    node_ = nullptr;
    for (const std::string& name : set_) unlink((std::string(folder_) + "/" + name).c_str());
    set_.clear();
  }
}

// The pipeline's planar grid becomes the realtime grid; its copy is scaled by the margin's factor.
TEST_F(WarpingManagerTest, LookAheadGridScalesWithTheStabilisationMode) {
  for (uint8_t stabilisation : {0, 1}) {
    SCOPED_TRACE(static_cast<int>(stabilisation));
    rivlet::Reset();
    rivlet::ScriptReceive(static_cast<int32_t>(Id::eis_crop_margin), 0, Bytes<float>({0.1f}));
    Create();
    PublishStatics();
    std::vector<float> planar(2 * kIcaGridVertices);
    for (uint32_t k = 0; k < kIcaGridVertices; ++k) {
      planar[k] = static_cast<float>(k);
      planar[kIcaGridVertices + k] = -static_cast<float>(k) - 0.5f;
    }
    std::vector<uint8_t> grid_bytes(planar.size() * 4);
    std::memcpy(grid_bytes.data(), planar.data(), grid_bytes.size());
    FrameMetadata m;
    m.stabilisation = stabilisation;
    const uint64_t first = 40 + 100 * stabilisation;
    for (uint64_t frame : {first, first + 10}) {
      // Relative frame numbers: the first processed frame is 0, later ones count skipped numbers too.
      rivlet::ScriptReceive(static_cast<int32_t>(Id::realtime_grid_transform), frame - first, grid_bytes);
      PublishFrame(frame, m);
      ASSERT_EQ(Request(frame, input_->list()), 0);
    }
    const auto binds = RivCalls("RivNodeBindFrame");
    ASSERT_EQ(binds.size(), 2u);
    EXPECT_EQ(binds[0].args[1], 0);
    EXPECT_EQ(binds[1].args[1], 10);
    const auto realtime = PublishesOf(Id::realtime_grid_transform, first + 10);
    const auto look_ahead = PublishesOf(Id::video_grid_transform, first + 10);
    ASSERT_EQ(realtime.size(), 1u);
    ASSERT_EQ(look_ahead.size(), 1u);
    const float m_ = 0.1f;
    const float factor = stabilisation != 0 ? 1.0f / (2.0f * m_ + 1.0f) : 1.0f - 2.0f * m_;
    for (uint32_t k : {0u, 1u, 412u, 824u}) {
      EXPECT_EQ(As<float>(realtime[0].bytes, 8 + 8 * k), planar[k]);
      EXPECT_EQ(As<float>(realtime[0].bytes, 12 + 8 * k), planar[kIcaGridVertices + k]);
      EXPECT_EQ(As<float>(look_ahead[0].bytes, 8 + 8 * k), planar[k] * factor);
      EXPECT_EQ(As<float>(look_ahead[0].bytes, 12 + 8 * k), planar[kIcaGridVertices + k] * factor);
    }
    ASSERT_EQ(nodes_.Destroy(node_), 0);
    node_ = nullptr;
  }
}

// Any call passes the distortion-correction mode through; a missing payload keeps the last value.
TEST_F(WarpingManagerTest, EveryCallPassesTheDistortionCorrectionModeThrough) {
  Create();
  ChiDependencyInfo dependency{};
  ChiNodeProcessRequestInfo request{};
  request.size = sizeof(request);
  request.hNodeSession = node_;
  request.pDependency = &dependency;
  struct Row {
    uint64_t frame;
    int payload;  // -1: none
    uint8_t published;
  } rows[] = {{1, -1, 0}, {2, 3, 3}, {3, -1, 3}, {4, 1, 1}};
  for (const Row& row : rows) {
    if (row.payload >= 0) {
      nodes_.PublishUpstream(0x001B0000 | 0x08000000, row.frame, {static_cast<uint8_t>(row.payload)});
    }
    dependency.processSequenceId = 2;
    request.frameNum = row.frame;
    EXPECT_EQ(nodes_.callbacks().pProcessRequest(&request), 0);
    const auto p = PublishesOf(Id::distortion_correction_mode, row.frame);
    ASSERT_EQ(p.size(), 1u) << row.frame;
    EXPECT_EQ(p[0].flags, 0u);
    EXPECT_EQ(p[0].count, 1u);
    EXPECT_EQ(p[0].bytes, std::vector<uint8_t>{row.published}) << row.frame;
  }
}

// Faces: with a face record the face list goes to the library with its counts; without one the
// query fails with its line and the frame is processed without external faces.
TEST_F(WarpingManagerTest, FaceInformationOrTheInternalDetector) {
  Set("persist.camera.warping.fdinfo", "1");
  Create();
  PublishStatics();
  std::vector<float> rects = {1, 2, 3, 4, 5, 6, 7, 8};
  std::vector<uint8_t> rect_bytes(32);
  std::memcpy(rect_bytes.data(), rects.data(), 32);
  nodes_.PublishUpstream(HostTag(Id::face_rects), 1, rect_bytes);
  int64_t sent_face_count[2] = {-1, -1};
  for (uint64_t frame : {1, 2}) {
    PublishFrame(frame, {});
    nodes_.PublishUpstream(HostTag(Id::face_ids), frame, Bytes<int32_t>({7, 8, 0, 0, 0, 0, 0, 0, 0, 0}));
    nodes_.PublishUpstream(HostTag(Id::face_landmarks_xy), frame, std::vector<uint8_t>(480));
    nodes_.PublishUpstream(HostTag(Id::face_landmarks_z), frame, std::vector<uint8_t>(40));
    nodes_.PublishUpstream(HostTag(Id::face_num_landmarks), frame, Sized<int32_t>(240, {3, 3}));
    nodes_.PublishUpstream(HostTag(Id::face_3d_pose), frame, std::vector<uint8_t>(120));
    rivlet::Reset();
    base_testing::TakeAndroidLog();
    ASSERT_EQ(Request(frame, input_->list()), 0);
    for (auto& c : RivCalls("SendDataToRivNode")) {
      if (c.args[1] == static_cast<int64_t>(Id::face_rects)) sent_face_count[frame - 1] = c.args[3];
    }
    const auto log = base_testing::TakeAndroidLog();
    const auto errors = Lines(ANDROID_LOG_ERROR, log);
    const auto infos = Lines(ANDROID_LOG_INFO, log);
    if (frame == 2) {
      EXPECT_EQ(infos, (std::vector<std::string>{"Cannot obtain face detection info. Use internal face detector."}));
      EXPECT_NE(std::find(errors.begin(), errors.end(), "Cannot get per-frame face metadata."), errors.end());
    } else {
      EXPECT_TRUE(infos.empty());
    }
  }
  EXPECT_EQ(sent_face_count[0], 8);   // two faces of four values
  EXPECT_EQ(sent_face_count[1], -1);  // not sent
}

// The gyro wait: one call when the newest sample is already past the target; the window of the next
// frame starts at the newest sample; set-up failures keep the series and send them again.
TEST_F(WarpingManagerTest, GyroWaitAndSensorSync) {
  Create();
  ASSERT_EQ(nodes_.SetBufferProperties(node_, 64, 48, kChiFormatFDYUV420NV12), 0);
  PublishStatics();
  // Exposure start comes from the sof/soe pair: without them it is the item's own value.
  std::vector<csl::GyroSample> samples;
  for (int i = 1; i <= 25; ++i) {
    samples.push_back({1000000000 + i * 2000000, 0.1f * i, 0.0f, 0.0f, 1000000000 + i * 2000000 + 1});
  }
  csl::AddSamples(csl::Source::kGyroPoll, samples);
  PublishFrame(1, {});
  ASSERT_EQ(Request(1, input_->list()), 0);
  std::vector<OutsideCall> gets;
  for (auto& c : csl::Calls()) {
    if (c.function == "VlorGyroPollGetData") gets.push_back(c);
  }
  ASSERT_FALSE(gets.empty());
  EXPECT_EQ(gets.size(), 1u);  // 20 samples, newest past the target: one call
  EXPECT_EQ(gets[0].args.back(), 20);
  const int64_t newest = 1000000000 + 20 * 2000000;  // the twentieth sample
  PublishFrame(2, {});
  ASSERT_EQ(Request(2, input_->list()), 0);
  gets.clear();
  for (auto& c : csl::Calls()) {
    if (c.function == "VlorGyroPollGetData") gets.push_back(c);
  }
  ASSERT_GE(gets.size(), 2u);
  EXPECT_EQ(gets.back().args[1], newest);  // window start moved to the newest sample
}

TEST_F(WarpingManagerTest, SensorSyncFailuresKeepTheSeries) {
  struct Row {
    bool fail_create;
    int32_t enable_result;
    const char* line;
  } rows[] = {{true, 0, "QueryGyroData 971 Failed to create vlor_sensor_sync_handle"},
              {false, -1, "QueryGyroData 975 Failed to enable sensor_sync events."}};
  for (const Row& row : rows) {
    csl::Reset();
    rivlet::Reset();
    csl::FailCreate(csl::Source::kSensorSync, row.fail_create);
    csl::SetEnableResult(csl::Source::kSensorSync, row.enable_result);
    Create();
    PublishStatics();
    PublishFrame(1, {});
    base_testing::TakeAndroidLog();
    ASSERT_EQ(Request(1, input_->list()), 0);
    const auto errors = Lines(ANDROID_LOG_ERROR);
    EXPECT_NE(std::find(errors.begin(), errors.end(), row.line), errors.end()) << row.line;
    // The gyro series are still sent: 20 zero samples, as no count entry exists yet.
    int gyro_sends = 0;
    for (auto& c : RivCalls("SendDataToRivNode")) {
      if (c.args[1] == static_cast<int64_t>(Id::gyro_timestamp)) {
        ++gyro_sends;
        EXPECT_EQ(c.args[3], 20);
      }
    }
    EXPECT_EQ(gyro_sends, 1);
    ASSERT_EQ(nodes_.Destroy(node_), 0);
    node_ = nullptr;
  }
}

}  // namespace

namespace {

// Set-up: the frame size reaches the pipeline node, and a second set-up replaces the gyro source
// instead of leaking the first.
TEST_F(WarpingManagerTest, SetBufferInfoGivesTheFrameSizeAndReplacesTheGyroSource) {
  Create();
  ASSERT_EQ(nodes_.SetBufferProperties(node_, 1920, 1080, kChiFormatFDYUV420NV12), 0);
  ASSERT_EQ(nodes_.SetBufferProperties(node_, 1920, 1080, kChiFormatFDYUV420NV12), 0);
  EXPECT_EQ(csl::LiveHandles(), 1);  // one poll source alive after two set-ups
  const auto dims = RivCalls("RivNodeHALSetupFrameDimension");
  ASSERT_EQ(dims.size(), 2u);
  EXPECT_EQ(dims[0].text, "frame_in;");
  EXPECT_EQ(dims[0].args, (std::vector<int64_t>{dims[0].args[0], 1, 8, 0, 1920, 1080}));
  ASSERT_EQ(nodes_.Destroy(node_), 0);
  node_ = nullptr;
  EXPECT_EQ(csl::LiveHandles(), 0);
}

}  // namespace

namespace {

// The pipeline library's grid in its planar form: output position (u, v) reads input position
// (u + du, v + dv).
std::vector<uint8_t> PlanarShift(double du, double dv) {
  return camera_vellor_warping::scenario::PlanarGrid([=](double u, double v, double* x, double* y) {
    *x = (u + du - 0.5) * 65536.0;
    *y = (v + dv - 0.5) * 49152.0;
  });
}

// End to end: NV12 frames through the node host with the warp stage. Each frame's grid from the
// pipeline library shifts the image by a different amount; the output frame is the input read that
// far along (the border repeated). With the node disabled the identity grid gives the input back.
// The pipeline library's answers are scripted per frame here (no computing library).
TEST_F(WarpingManagerTest, ScenarioWarpsEachFrameAsItsGridSays) {
  constexpr uint32_t kW = 160, kH = 96;
  nodes_.set_warp_stage(true);
  for (bool enabled : {true, false}) {
    SCOPED_TRACE(enabled ? "enabled" : "disabled");
    rivlet::Reset();
    if (!enabled) Set("persist.camera.warping.enable", "0");
    Create();
    ASSERT_EQ(nodes_.SetBufferProperties(node_, kW, kH, kChiFormatFDYUV420NV12), 0);
    PublishStatics();
    auto in = ImageBuffer::Nv12(kW, kH, kChiFormatFDYUV420NV12);
    auto out = ImageBuffer::Nv12(kW, kH, kChiFormatFDYUV420NV12);
    ChiImageList& li = *in->list();
    ChiImageList& lo = *out->list();
    const uint64_t first = enabled ? 300 : 400;
    for (int f = 0; f < 4; ++f) {
      const uint64_t frame = first + 3 * f;  // skipped frame numbers between requests
      const int dx = 2 * f + 2, dy = 2 * f;
      rivlet::ScriptReceive(static_cast<int32_t>(Id::realtime_grid_transform), static_cast<int64_t>(frame - first),
                            PlanarShift(static_cast<double>(dx) / kW, static_cast<double>(dy) / kH));
      for (uint32_t y = 0; y < kH; ++y) {
        for (uint32_t x = 0; x < kW; ++x) li.images[0].pAddr[0][y * li.planes[0].planeStride + x] = (x * 5 + y * 3 + f * 17) & 255;
      }
      for (uint32_t y = 0; y < kH / 2; ++y) {
        for (uint32_t x = 0; x < kW; ++x) li.images[0].pAddr[1][y * li.planes[1].planeStride + x] = (x * 7 + y * 11 + f) & 255;
      }
      std::memset(out->data(), 0, out->size());
      PublishFrame(frame, {});
      NodeRequestReport report;
      ASSERT_EQ(nodes_.ProcessRequest(node_, frame, {in->list()}, {out->list()}, &report), 0);
      ASSERT_EQ(report.warpResult, 0) << report.warpError;
      const int sx = enabled ? dx : 0, sy = enabled ? dy : 0;
      int wrong = 0;
      for (uint32_t y = 0; y < kH; ++y) {
        for (uint32_t x = 0; x < kW; ++x) {
          const uint32_t ry = std::min<uint32_t>(y + sy, kH - 1), rx = std::min<uint32_t>(x + sx, kW - 1);
          wrong += lo.images[0].pAddr[0][y * lo.planes[0].planeStride + x] !=
                   li.images[0].pAddr[0][ry * li.planes[0].planeStride + rx];
        }
      }
      for (uint32_t y = 0; y < kH / 2; ++y) {
        for (uint32_t x = 0; x < kW; ++x) {
          const uint32_t ry = std::min<uint32_t>(y + sy / 2, kH / 2 - 1);
          const uint32_t rx = std::min<uint32_t>(x / 2 + sx / 2, kW / 2 - 1) * 2 + x % 2;
          wrong += lo.images[0].pAddr[1][y * lo.planes[1].planeStride + x] !=
                   li.images[0].pAddr[1][ry * li.planes[1].planeStride + rx];
        }
      }
      EXPECT_EQ(wrong, 0) << "frame " << frame;
    }
    ASSERT_EQ(nodes_.Destroy(node_), 0);
    node_ = nullptr;
    for (const std::string& name : set_) unlink((std::string(folder_) + "/" + name).c_str());
    set_.clear();
  }
}

// End to end on computed grids: the gyro stand-in serves a hand-shake, the pipeline library
// computes each frame's grid from the samples the node sent for it, and the warp stage applies the
// published grid. The grid's centre follows the shake's angle at the frame's newest sample (from the
// first frame's), the output frame is the input through that grid (cv::remap of both planes with
// the grid's dense maps, within one grey level), and the published crop is the request's with the
// margin off each side.
TEST_F(WarpingManagerTest, ScenarioOnComputedGridsFollowsTheShake) {
  constexpr uint32_t kW = 160, kH = 96;
  constexpr int kFrames = 6;
  const csl::ShakeTrajectory shake = csl::HandShake();
  rivlet::SetComputing(true, 0.1f);
  csl::SetShake(shake);
  nodes_.set_warp_stage(true);
  Create();
  ASSERT_EQ(nodes_.SetBufferProperties(node_, kW, kH, kChiFormatFDYUV420NV12), 0);
  PublishStatics();
  auto in = ImageBuffer::Nv12(kW, kH, kChiFormatFDYUV420NV12);
  auto out = ImageBuffer::Nv12(kW, kH, kChiFormatFDYUV420NV12);
  const ChiImageList& li = *in->list();
  const ChiImageList& lo = *out->list();
  const double focal = 4.25 / 5.5 * 65536.0;
  double reference[2] = {0, 0};
  std::set<int> centres;
  for (int f = 0; f < kFrames; ++f) {
    SCOPED_TRACE(f);
    const uint64_t frame = 700 + f;
    for (uint32_t y = 0; y < kH; ++y) {
      for (uint32_t x = 0; x < kW; ++x) {
        li.images[0].pAddr[0][y * li.planes[0].planeStride + x] = static_cast<uint8_t>(((x / 8 + y / 8) % 2) * 150 + x / 2 + f);
      }
    }
    for (uint32_t y = 0; y < kH / 2; ++y) {
      for (uint32_t x = 0; x < kW; ++x) li.images[0].pAddr[1][y * li.planes[1].planeStride + x] = (x * 3 + y * 5) & 255;
    }
    std::memset(out->data(), 0, out->size());
    FrameMetadata m;
    m.exposure_start_ns = 1000000000 + f * camera_vellor_warping::scenario::kFramePeriodNs;
    PublishFrame(frame, m);
    NodeRequestReport report;
    ASSERT_EQ(nodes_.ProcessRequest(node_, frame, {in->list()}, {out->list()}, &report), 0);
    ASSERT_EQ(report.warpResult, 0) << report.warpError;

    int64_t newest = 0;
    for (auto& c : RivCalls("SendDataToRivNode")) {
      if (c.args[1] == static_cast<int64_t>(Id::gyro_timestamp) && c.args[5] == f && c.args[3] > 0) {
        newest = As<int64_t>(c.data, 8 * static_cast<size_t>(c.args[3] - 1));
      }
    }
    ASSERT_GT(newest, m.exposure_start_ns);
    const double angle[2] = {csl::ShakeAngle(shake, 0, newest), csl::ShakeAngle(shake, 1, newest)};
    if (f == 0) std::copy(angle, angle + 2, reference);
    const auto grids = PublishesOf(Id::realtime_grid_transform, frame);
    ASSERT_EQ(grids.size(), 1u);
    platform::camera::WarpGrid grid;
    std::string error;
    ASSERT_TRUE(platform::camera::ParseWarpGrid(grids[0].bytes.data(), grids[0].bytes.size(), &grid, &error)) << error;
    const uint32_t centre = 33 * 12 + 16;
    EXPECT_NEAR(grid.vertices[2 * centre], -focal * (angle[0] - reference[0]), 40.0);
    EXPECT_NEAR(grid.vertices[2 * centre + 1], -focal * (angle[1] - reference[1]), 40.0);
    centres.insert(static_cast<int>(std::lround(grid.vertices[2 * centre])));

    for (int plane = 0; plane < 2; ++plane) {
      const uint32_t w = plane == 0 ? kW : kW / 2, h = plane == 0 ? kH : kH / 2;
      const int type = plane == 0 ? CV_8UC1 : CV_8UC2;
      cv::Mat map_x(h, w, CV_32F), map_y(h, w, CV_32F), expected;
      platform::camera::ExpandWarpGrid(grid, w, h, w, h, map_x.ptr<float>(), map_y.ptr<float>());
      const cv::Mat source(h, w, type, li.images[0].pAddr[plane], li.planes[plane].planeStride);
      const cv::Mat warped(h, w, type, lo.images[0].pAddr[plane], lo.planes[plane].planeStride);
      cv::remap(source, expected, map_x, map_y, cv::INTER_LINEAR, cv::BORDER_REPLICATE);
      cv::Mat difference;
      cv::absdiff(warped, expected, difference);
      double most = 0;
      cv::minMaxLoc(difference.reshape(1), nullptr, &most);
      EXPECT_LE(most, 1.0) << "plane " << plane;
      cv::absdiff(warped, source, difference);
      cv::minMaxLoc(difference.reshape(1), nullptr, &most);
      EXPECT_GT(most, 10.0) << "plane " << plane << ": the output is not the input";
    }
    const auto crops = PublishesOf(Id::scaler_crop_region, frame);
    ASSERT_FALSE(crops.empty());
    EXPECT_EQ(As<int32_t>(crops.back().bytes, 0), 200);
    EXPECT_EQ(As<int32_t>(crops.back().bytes, 4), 126);
    EXPECT_EQ(As<int32_t>(crops.back().bytes, 8), 1520);
    EXPECT_EQ(As<int32_t>(crops.back().bytes, 12), 848);
  }
  EXPECT_EQ(centres.size(), static_cast<size_t>(kFrames));  // the grid moves with the shake
}

}  // namespace

namespace {

std::vector<OutsideCall> GyroPollReads() { return camera_node_testing::CallsOf(csl::Calls(), "VlorGyroPollGetData"); }

// Faces go in three queries: the rectangles (which give the face count), the landmark counts
// (which give the landmark items' sizes), then the whole list. Frame 2 has fewer landmarks than
// frame 1, with payloads of exactly its own size: landmark items sized by frame 1's counts would
// look short and the faces would be dropped. Frame 3 has no face: nothing past the rectangles is
// read.
TEST_F(WarpingManagerTest, FaceQueriesGoInTheirOrder) {
  Set("persist.camera.warping.fdinfo", "1");
  Create();
  PublishStatics();
  struct Row {
    uint64_t frame;
    int faces;
    int landmarks;
  } rows[] = {{1, 2, 10}, {2, 2, 3}, {3, 0, 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.frame);
    PublishFrame(row.frame, {});
    std::vector<uint8_t> rects(row.faces == 0 ? 4 : 16 * row.faces, 1);
    nodes_.PublishUpstream(HostTag(Id::face_rects), row.frame, rects);
    nodes_.PublishUpstream(HostTag(Id::face_ids), row.frame, Bytes<int32_t>({7, 8, 0, 0, 0, 0, 0, 0, 0, 0}));
    nodes_.PublishUpstream(HostTag(Id::face_num_landmarks), row.frame, Sized<int32_t>(240, {row.landmarks, row.landmarks}));
    // Exactly the bytes of the frame's landmarks (every face has as many as the first).
    const size_t xy = static_cast<size_t>(std::min(2 * row.faces * row.landmarks, 120));
    const size_t z = static_cast<size_t>(std::min(row.faces * row.landmarks, 10));
    nodes_.PublishUpstream(HostTag(Id::face_landmarks_xy), row.frame, std::vector<uint8_t>(std::max<size_t>(4 * xy, 4)));
    nodes_.PublishUpstream(HostTag(Id::face_landmarks_z), row.frame, std::vector<uint8_t>(std::max<size_t>(4 * z, 4)));
    nodes_.PublishUpstream(HostTag(Id::face_3d_pose), row.frame, std::vector<uint8_t>(120));
    rivlet::Reset();
    base_testing::TakeAndroidLog();
    host_.metadata().ClearRecords();
    ASSERT_EQ(Request(row.frame, input_->list()), 0);
    EXPECT_TRUE(Lines(ANDROID_LOG_INFO).empty());
    const auto first_read = [&](Id id) {
      const auto& reads = host_.metadata().reads();
      for (size_t i = 0; i < reads.size(); ++i) {
        if ((reads[i].tag & ~platform::camera::kNodeTagFlags) == HostTag(id) && reads[i].requestId == row.frame) return i;
      }
      return reads.size();
    };
    std::map<int64_t, int64_t> sent;  // item -> count sent to the library
    for (auto& c : RivCalls("SendDataToRivNode")) sent[c.args[1]] = c.args[3];
    const size_t end = host_.metadata().reads().size();
    if (row.faces == 0) {
      EXPECT_LT(first_read(Id::face_rects), end);
      EXPECT_EQ(first_read(Id::face_num_landmarks), end);
      EXPECT_EQ(first_read(Id::face_landmarks_xy), end);
      EXPECT_EQ(sent[static_cast<int64_t>(Id::face_rects)], 0);
    } else {
      // The face reads of the request, in order: the rectangles alone, the landmark counts alone,
      // then the six items of the list in one query.
      std::vector<uint32_t> face_reads;
      std::set<uint32_t> face_tags;
      for (Id id : {Id::face_rects, Id::face_ids, Id::face_landmarks_xy, Id::face_landmarks_z, Id::face_num_landmarks,
                    Id::face_3d_pose}) {
        face_tags.insert(HostTag(id));
      }
      for (const auto& r : host_.metadata().reads()) {
        const uint32_t tag = r.tag & ~platform::camera::kNodeTagFlags;
        if (r.requestId == row.frame && face_tags.count(tag) != 0) face_reads.push_back(tag);
      }
      ASSERT_EQ(face_reads.size(), 8u);
      EXPECT_EQ(face_reads[0], HostTag(Id::face_rects));
      EXPECT_EQ(face_reads[1], HostTag(Id::face_num_landmarks));
      EXPECT_EQ(std::set<uint32_t>(face_reads.begin() + 2, face_reads.end()), face_tags);
      EXPECT_EQ(sent[static_cast<int64_t>(Id::face_rects)], 4 * row.faces);
      EXPECT_EQ(sent[static_cast<int64_t>(Id::face_landmarks_xy)], static_cast<int64_t>(xy));
    }
  }
}

// The gyro wait against the manual clock: samples come but none reaches the target, so the wait
// goes on through exactly 10 ms and ends past it; then frames whose window holds nothing new end
// after one call and keep the window's start at the newest sample seen.
TEST_F(WarpingManagerTest, GyroWaitEndsAtItsTimeBoundAndKeepsTheWindowWhenNothingCame) {
  Create();
  ASSERT_EQ(nodes_.SetBufferProperties(node_, 64, 48, kChiFormatFDYUV420NV12), 0);
  PublishStatics();
  // The target is 1.025 s (exposure start 1 s, half the 10 ms exposure, the 20 ms readout); the
  // newest sample is at 1.010 s.
  std::vector<csl::GyroSample> samples;
  for (int i = 1; i <= 5; ++i) samples.push_back({1000000000 + i * 2000000, 0.1f, 0.0f, 0.0f, 0});
  csl::AddSamples(csl::Source::kGyroPoll, samples);
  PublishFrame(1, {});
  {
    android::ManualClock clock(5000000000);
    std::atomic<int> result{-1};
    std::thread request([&] { result = Request(1, input_->list()); });
    while (GyroPollReads().size() < 3) std::this_thread::yield();
    clock.Advance(10000000);  // exactly the bound: the wait goes on
    const size_t at_bound = GyroPollReads().size();
    while (GyroPollReads().size() < at_bound + 2) std::this_thread::yield();
    EXPECT_EQ(result.load(), -1);
    clock.Advance(1);
    request.join();
    EXPECT_EQ(result.load(), 0);
  }
  const auto reads = GyroPollReads();
  for (const OutsideCall& c : reads) {
    EXPECT_EQ(c.args[1], 1000000000);  // the window starts at the exposure start
    EXPECT_EQ(c.args.back(), 5);       // every call had the five samples
  }
  for (uint64_t frame : {2, 3}) {
    PublishFrame(frame, {});
    ASSERT_EQ(Request(frame, input_->list()), 0);
  }
  const auto later = GyroPollReads();
  ASSERT_EQ(later.size(), reads.size() + 2);  // one call each: nothing came
  for (size_t i = reads.size(); i < later.size(); ++i) {
    EXPECT_EQ(later[i].args[1], 1010000000);  // the newest sample of frame 1
    EXPECT_EQ(later[i].args.back(), 0);
  }
}

// The host's vendor-tag look-up, failing for one tag name.
std::string g_failing_tag_name;
int FailingVendorTagBase(ChiVendorTagBaseInfo* info) {
  if (info != nullptr && info->tagName != nullptr && g_failing_tag_name == info->tagName) return ChiResultFailed;
  return NodeHost::GetVendorTagBase(info);
}

// A publish whose tag the host cannot name sets the result with its line; the other publishes of
// the call still happen. (The crop region is a standard tag: its publish has no look-up to fail.)
TEST_F(WarpingManagerTest, EachFailedPublishSetsTheResultAndTheOthersStillHappen) {
  nodes_.interfaceRecord().pGetVendorTagBase = FailingVendorTagBase;
  nodes_.SetNodeInterface();
  Create();
  PublishStatics();
  const Id kItems[] = {Id::realtime_grid_transform,   Id::video_grid_transform, Id::eis_compensation_transform,
                       Id::scaler_crop_region_source, Id::scaler_crop_region,   Id::scaler_crop_region_warped};
  const char* const kLines[] = {"Failed publish backward warping mesh to IPE.", "Failed publish backward warping mesh to IPE.",
                                "Failed publish compensation transform.",       "Failed publish scaler crop region source.",
                                "Failed publish scaler crop region.",           "Failed publish scaler crop region."};
  uint64_t frame = 20;
  int rows = 0;
  for (size_t i = 0; i < std::size(kItems); ++i) {
    if (MetadataTag(kItems[i])->section[0] == '\0') continue;
    ++rows;
    SCOPED_TRACE(MetadataTag(kItems[i])->name);
    const uint32_t failing_tag = HostTag(kItems[i]);
    ++frame;
    PublishFrame(frame, {});
    base_testing::TakeAndroidLog();
    g_failing_tag_name = MetadataTag(kItems[i])->tag_name;
    EXPECT_EQ(Request(frame, input_->list()), 1);
    g_failing_tag_name.clear();
    EXPECT_EQ(Lines(ANDROID_LOG_ERROR), std::vector<std::string>{kLines[i]});
    for (Id other : kItems) {
      size_t published = 0;
      for (auto& p : nodes_.publishes()) published += p.tag == HostTag(other) && p.requestId == frame;
      EXPECT_EQ(published, HostTag(other) == failing_tag ? 0u : 1u) << MetadataTag(other)->name;
    }
    EXPECT_EQ(PublishesOf(Id::distortion_correction_mode, frame).size(), 2u);
  }
  EXPECT_GE(rows, 4);
}

// The plug-in keeps its own copy of the interface the host handed it: a host record changed
// afterwards (here to fail every tag look-up) does not reach the node's later calls.
TEST_F(WarpingManagerTest, LaterHostCallsGoThroughTheInterfaceCopy) {
  Create();
  PublishStatics();
  const Id kVendorItems[] = {Id::realtime_grid_transform, Id::eis_compensation_transform};
  nodes_.interfaceRecord().pGetVendorTagBase = FailingVendorTagBase;
  int checked = 0;
  uint64_t frame = 40;
  for (Id item : kVendorItems) {
    if (MetadataTag(item)->section[0] == '\0') continue;
    ++checked;
    SCOPED_TRACE(MetadataTag(item)->name);
    ++frame;
    PublishFrame(frame, {});
    g_failing_tag_name = MetadataTag(item)->tag_name;
    EXPECT_EQ(Request(frame, input_->list()), 0);
    EXPECT_EQ(PublishesOf(item, frame).size(), 1u);
  }
  EXPECT_GT(checked, 0);

  // Handed over again, the changed record is what the node calls.
  nodes_.SetNodeInterface();
  ++frame;
  PublishFrame(frame, {});
  EXPECT_EQ(Request(frame, input_->list()), 1);
  g_failing_tag_name.clear();
}

}  // namespace
