// The shared node support: the tag table, host metadata access through the node host, the payload
// converters, the hand-off to the pipeline library, the identity grid and the frame description.
#include <android/log.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing/log_capture.h"
#include "camera/nodes/common/vlor_chi_utils.h"
#include "camera/nodes/testing/node_test_support.h"
#include "platform/camera/camsensorlink/camsensorlink_script.h"
#include "platform/camera/dorn/dorn_script.h"
#include "platform/camera/node_host.h"
#include "platform/camera/rivlet/rivlet_script.h"

namespace {

namespace cu = camera_vlor_chi_utils;
using platform::camera::NodeHost;
using veviroru_zozurez_oravor::common::CameraMetadataTagId;
using veviroru_zozurez_oravor::common::IcaGridRecord;
using veviroru_zozurez_oravor::common::MetadataCountMap;
using veviroru_zozurez_oravor::common::MetadataMap;
using veviroru_zozurez_oravor::common::MetadataTag;
using veviroru_zozurez_oravor::common::RivFrame;
using Id = CameraMetadataTagId;

// Takes the captured log, which empties it, and keeps the error-priority lines. A second call
// therefore sees just what was logged since the first, and lines of other priorities are dropped
// on the way. Each kept line must also carry an empty tag.
std::vector<std::string> ErrorLines() {
  std::vector<std::string> lines;
  for (auto& e : base_testing::TakeAndroidLog()) {
    if (e.priority == ANDROID_LOG_ERROR) {
      EXPECT_EQ(e.tag, "") << e.text;
      lines.push_back(e.text);
    }
  }
  // Sorted because list queries walk a map whose order the tests do not rely on. Expected lists
  // must therefore be written in byte order, not in the order the code logs them.
  std::sort(lines.begin(), lines.end());
  return lines;
}

// A host payload: noise everywhere, distinct values at the fields a test names.
class Payload {
 public:
  explicit Payload(size_t size) : bytes_(size) {
    // The noise makes a read at a wrong offset visible, which a zero fill could hide. Byte 0 is
    // 0x9B and byte 1 is 0x9B ^ 0x25 = 0xBE; as 37 is odd, the first 256 bytes are all different.
    for (size_t i = 0; i < size; ++i) bytes_[i] = static_cast<uint8_t>(0x9B ^ (i * 37));
  }
  // The width written is that of T, so callers name the type where a literal would deduce the
  // wrong one. There is no bounds check: offset + sizeof(T) must stay within the size given to the
  // constructor. memcpy allows unaligned offsets, and the returned reference lets calls be
  // chained.
  template <typename T>
  Payload& Put(size_t offset, T value) {
    std::memcpy(bytes_.data() + offset, &value, sizeof(value));
    return *this;
  }
  std::vector<uint8_t> bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

using camera_node_testing::Bytes;

// Records what each host call was handed before the node host answers it.
struct HostCall {
  // The tag as handed over, with the item's flag bits still set in it.
  uint32_t tag;
  uint32_t kind;
  int64_t offset;
  uint64_t request;
  CHISTATSHANDLE handle;
};
// The recorders are globals because the host interface takes plain function pointers, which carry
// no object. SetUp clears them for each test, and tests that count calls per case clear g_reads
// themselves.
std::vector<HostCall> g_reads;
int g_vendor_lookups = 0;
// Copies out the first tag and first entry of the record, so a call with several tags would show
// up by its first one.
int RecordingGetMetadata(ChiMetadataInfo* info) {
  g_reads.push_back({info->tagIds[0], info->kind, info->entries[0].offset, info->entries[0].requestId, info->handle});
  return NodeHost::GetMetadata(info);
}
std::vector<ChiMetadataInfo> g_publish_records;
std::vector<ChiMetadataEntry> g_publish_entries;
std::vector<uint32_t> g_publish_tags;
// One call appends one element to each of the three vectors, so the same index names the same call
// in all of them. The entry and tag are copied on their own because the record only points to
// them; the entry's pData remains the caller's pointer, which lets a test compare it with its
// source array.
int RecordingSetMetadata(ChiMetadataInfo* info) {
  g_publish_records.push_back(*info);
  g_publish_tags.push_back(info->tagIds[0]);
  g_publish_entries.push_back(info->entries[0]);
  return NodeHost::SetMetadata(info);
}
// Counts lookups so that a test can tell an item resolved from the table alone from one that
// needed the host.
int RecordingGetVendorTagBase(ChiVendorTagBaseInfo* info) {
  ++g_vendor_lookups;
  return NodeHost::GetVendorTagBase(info);
}

// An arbitrary non-null value. The tests pass it through and compare it with the handle that
// arrives in the host records.
CHIHANDLE const kSession = reinterpret_cast<CHIHANDLE>(0x5E55);

// Gives each test a node host with one plug-in loaded and an interface record whose metadata calls
// pass through the recorders above. Tests hand iface_ to the code under test and use nodes_
// directly to plant payloads and read back publishes, so their own setup is not recorded.
class NodeSupportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The plug-ins read their properties: from an empty store, never the machine's own.
    setenv("VENDOR_PROPERTY_ROOT", "/nonexistent/node-test-properties", 1);
    base_testing::InstallAndroidLogCapture();
    platform::camera::rivlet::Reset();
    platform::camera::camsensorlink::Reset();
    platform::camera::dorn::Reset();
    std::string error;
    // The warping node declares the "vlor.camera.settings" section.
    ASSERT_TRUE(nodes_.Load(WARPING_NODE_LIBRARY, &error)) << error;
    // Vendor tags must be declared before a test can resolve one by section and name, so this
    // follows the load and comes before any HostTag call.
    ASSERT_EQ(nodes_.QueryVendorTags(), 0);
    // A copy of the host's record: the three calls are replaced in the copy, and each replacement
    // forwards to the NodeHost function it stands in front of.
    iface_ = nodes_.interfaceRecord();
    iface_.pGetMetadata = RecordingGetMetadata;
    iface_.pSetMetadata = RecordingSetMetadata;
    iface_.pGetVendorTagBase = RecordingGetVendorTagBase;
    g_reads.clear();
    g_publish_records.clear();
    g_publish_entries.clear();
    g_publish_tags.clear();
    g_vendor_lookups = 0;
    // Drops what loading and tag declaration logged, so that a test's first ErrorLines call
    // reports the test's own lines.
    base_testing::TakeAndroidLog();
  }
  // Resolves the tag through nodes_ and not through iface_, so it leaves g_vendor_lookups alone.
  // The result carries no flag bits; a test that expects them ORs them in. A missing tag fails the
  // test but still returns 0.
  uint32_t HostTag(Id id) {
    const uint32_t tag = camera_node_testing::HostTag(nodes_, id);
    EXPECT_NE(tag, 0u) << MetadataTag(id)->name;
    return tag;
  }

  // Declared before nodes_, which is constructed from it: members are built in this order and
  // destroyed in reverse, so the camera host outlives the node host.
  camera_host::CameraHost host_;
  NodeHost nodes_{host_};
  ChiNodeInterface iface_{};
};

// ---- The tag table ----

struct Row {
  // Equals the row's position, 0 to 66, and is cast to the tag id.
  int id;
  const char* name;
  // The type is the table's numeric type code, and bytes is units times that type's width:
  // noise_profile has 8 units of 8 bytes, 64 in all, while video_stream_on has 1 unit of 1 byte.
  int type, units, bytes;
  const char* section;  // null: no host tag; "": standard tag
  const char* tag;
  uint32_t standard;
  // Bits that are ORed into the host tag when the item is queried or published. The lookup itself
  // returns the tag without them.
  uint32_t flag;
  // 0 for an item without a host tag, 1 for static data and 2 for data that belongs to a request.
  int kind;
  // Whether the item may be declared as a dependency of a request. SetMetadataDependency passes
  // over list entries for which this is false.
  bool dep;
};
// Flag bits that lie above the bits used by the standard tags here, so OR keeps the tag readable:
// 0x000D0000 with R becomes 0x080D0000, and 0x000F0005 with V becomes 0x200F0005.
constexpr uint32_t R = 0x08000000, V = 0x20000000;
const char* kQt = "org.quic.camera.qtimer";
const char* kCrop = "org.quic.camera.ifecropinfo";
const char* kEx = "com.vellor.orbel.experimental2018";
const char* kSt = "org.quic.camera2.statsconfigs";
const char* kIq = "org.quic.camera2.iqsettings";
const char* kSet = "vlor.camera.settings";
const char* kOis = "com.vellor.oisinfo";
const char* kSm = "org.codeaurora.qcamera3.sensor_meta_data";
const char* kSd = "org.quic.camera.streamDimension";
const char* kIca = "org.quic.camera2.ipeicaconfigs";
// Written from the item table of the node documentation, row by row.
const Row kRows[] = {
    {0, "sof_timestamp", 3, 1, 8, kQt, "timestamp", 0, 0, 2, true},
    {1, "sensor_crop_info", 1, 4, 16, kCrop, "AppliedCrop", 0, 0, 2, true},
    {2, "sensor_fd_buffer_crop_info", 1, 4, 16, kCrop, "AppliedCrop", 0, 0, 2, true},
    {3, "exposure_time", 6, 1, 4, "", nullptr, 0x000E0000, 0, 2, true},
    {4, "rolling_shutter_skew", 3, 1, 8, "", nullptr, 0x000E001A, 0, 2, true},
    {5, "noise_profile", 4, 8, 64, "", nullptr, 0x000E0013, 0, 2, true},
    {6, "video_stabilization_mode", 6, 1, 4, "", nullptr, 0x00010011, R, 2, false},
    {7, "lens_distortion_coefficients", 2, 12, 48, kEx, "lensDistortion.highQuality", 0, 0, 1, false},
    {8, "lens_distortion_optical_center", 2, 2, 8, kEx, "lensDistortion.opticalCenter", 0, 0, 1, false},
    {9, "lens_distortion_normalization", 2, 2, 8, kEx, "lensDistortion.normalization", 0, 0, 1, false},
    {10, "lens_distortion_active_rectangle", 6, 4, 16, kEx, "lensDistortion.activeRectangle", 0, 0, 1, false},
    {11, "lens_distortion_valid_rectangle", 6, 4, 16, kEx, "lensDistortion.validRectangle", 0, 0, 1, false},
    {12, "camera_id", 6, 1, 4, "com.vuz.chi.multicamerainfo", "MultiCameraIdRole", 0, 0, 2, false},
    {13, "realtime_grid_transform", 2, 1650, 6600, kIca, "ICAInGridTransform", 0, 0, 2, true},
    {14, "video_grid_transform", 2, 1650, 6600, kIca, "ICAInGridTransformLookAhead", 0, 0, 2, true},
    {15, "lens_vcm_position", 1, 1, 4, kSt, "AFFrameInfo", 0, 0, 2, false},
    {16, "color_correction_matrix", 2, 9, 36, kSt, "AWBFrameControl", 0, 0, 2, false},
    {17, "white_balance_gains", 2, 3, 12, kSt, "AWBFrameControl", 0, 0, 2, false},
    {18, "lux_index", 2, 1, 4, kSt, "AECFrameControl", 0, 0, 2, false},
    {19, "focal_length_mm", 2, 1, 4, "", nullptr, 0x00080002, 0, 2, false},
    {20, "sensor_width_mm", 2, 1, 4, "", nullptr, 0x000F0005, V, 1, false},
    {21, "active_sensor_array_size", 1, 2, 8, "", nullptr, 0x000F0006, V, 1, false},
    {22, "time_budget_in_ms", 3, 1, 8, nullptr, nullptr, 0, 0, 0, false},
    {23, "distortion_correction_mode", 6, 1, 4, "", nullptr, 0x001B0000, R, 2, false},
    {24, "lens_shading_map", 2, 884, 3536, "", nullptr, 0x0011000B, 0, 2, false},
    {25, "gamma_lut_845", 1, 256, 1024, kIq, "GAMMA_LUT", 0, 0, 2, false},
    {26, "digital_gain", 2, 1, 4, kSt, "DigitalGainControl", 0, 0, 2, false},
    {27, "sensor_analog_gain", 2, 1, 4, kSt, "AECFrameControl", 0, 0, 2, false},
    {28, "gyro_azimuth", 2, 20, 80, nullptr, nullptr, 0, 0, 0, false},
    {29, "gyro_pitch", 2, 20, 80, nullptr, nullptr, 0, 0, 0, false},
    {30, "gyro_roll", 2, 20, 80, nullptr, nullptr, 0, 0, 0, false},
    {31, "gyro_timestamp", 3, 20, 160, nullptr, nullptr, 0, 0, 0, false},
    {32, "gyro_arrival_timestamp", 3, 20, 160, nullptr, nullptr, 0, 0, 0, false},
    {33, "eis_crop_margin", 2, 1, 4, kSet, "eis_margin", 0, V, 2, false},
    {34, "ois_x_readout", 2, 20, 80, kOis, "ois.info", 0, V, 2, false},
    {35, "ois_y_readout", 2, 20, 80, kOis, "ois.info", 0, V, 2, false},
    {36, "ois_timestamp", 3, 20, 160, kOis, "ois.info", 0, V, 2, false},
    {37, "noise_param", 4, 4, 32, kSm, "sensor_noise_coeff", 0, V, 1, false},
    {38, "ltm_curve_lut_845", 6, 64, 256, kIq, "LTM_curve", 0, 0, 2, false},
    {39, "ltm_scale_lut_845", 6, 64, 256, kIq, "LTM_scale", 0, 0, 2, false},
    {40, "video_resolution", 6, 2, 8, kSd, "video", 0, V, 2, false},
    {41, "preview_resolution", 6, 2, 8, kSd, "preview", 0, V, 2, false},
    {42, "snapshot_resolution", 6, 2, 8, kSd, "snapshot", 0, V, 2, false},
    {43, "gtm_lut_845", 7, 64, 512, kIq, "GTM_LUT", 0, 0, 2, false},
    {44, "sensor_sensitivity", 1, 1, 4, "", nullptr, 0x000E0002, 0, 2, false},
    {45, "sof_hal_timestamp", 3, 1, 8, kQt, "timestamp_sof_boottime", 0, 0, 2, true},
    {46, "sof_aligned_timestamp", 3, 1, 8, kQt, "timestamp_sof_boottime", 0, 0, 2, false},
    {47, "soe_hal_timestamp", 3, 1, 8, kQt, "timestamp_exposure_start_boottime", 0, 0, 2, true},
    {48, "soe_aligned_timestamp", 3, 1, 8, kQt, "timestamp_sof_boottime", 0, 0, 2, true},
    {49, "sensor_timestamp", 3, 1, 8, "", nullptr, 0x000E0010, 0, 2, true},
    {50, "noise_reduction_mode", 6, 1, 4, "", nullptr, 0x000A0000, R, 2, false},
    {51, "sensor_frame_duration", 3, 1, 8, "", nullptr, 0x000E0001, 0, 2, false},
    {52, "video_stream_on", 0, 1, 1, "org.quic.camera.recording", "VideoStarted", 0, 0, 2, false},
    {53, "eis_compensation_transform", 2, 9, 36, kSet, "eis_compensation_transform", 0, V, 2, false},
    {54, "total_gain", 2, 1, 4, nullptr, nullptr, 0, 0, 0, false},
    {55, "scaler_crop_region", 1, 4, 16, "", nullptr, 0x000D0000, 0, 2, false},
    {56, "scaler_crop_region_source", 1, 4, 16, kSet, "scaler_crop_region_source", 0, V, 2, false},
    {57, "scaler_crop_region_warped", 1, 4, 16, kSet, "scaler_crop_region_warped", 0, V, 2, false},
    {58, "sensor_timestamp_offset", 3, 1, 8, kSm, "sensor_mode_info", 0, V, 2, false},
    {59, "sensor_binning_factor", 6, 2, 8, kSm, "sensor_mode_info", 0, V, 2, false},
    {60, "face_rects", 2, 40, 160, "", nullptr, 0x00110006, 0, 2, false},
    {61, "face_ids", 1, 10, 40, kEx, "faceLandmark.ids", 0, 0, 2, true},
    {62, "face_landmarks_xy", 2, 120, 480, kEx, "faceLandmark.xy", 0, 0, 2, true},
    {63, "face_landmarks_z", 2, 10, 40, kEx, "faceLandmark.depth", 0, 0, 2, true},
    {64, "face_num_landmarks", 1, 60, 240, kEx, "faceLandmark.count", 0, 0, 2, true},
    {65, "face_3d_pose", 2, 30, 120, kEx, "faceOrientation", 0, 0, 2, true},
    {66, "thermal_info", 2, 3, 12, kEx, "thermal.info", 0, 0, 2, true},
};

// Compares each row with the table, then resolves it through the recording interface. The three
// classes of row behave differently: no host tag gives false, a standard tag comes from the table,
// and a vendor tag costs one host lookup.
TEST_F(NodeSupportTest, TagTableMatchesEveryRowAndResolvesThroughTheHost) {
  ASSERT_EQ(std::size(kRows), 67u);
  int dependency_items = 0;
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    const Id id = static_cast<Id>(row.id);
    const auto* info = MetadataTag(id);
    ASSERT_NE(info, nullptr);
    EXPECT_STREQ(info->name, row.name);
    EXPECT_EQ(static_cast<int>(info->type), row.type);
    EXPECT_EQ(cu::GetMaxDataUnits(id), static_cast<uint32_t>(row.units));
    EXPECT_EQ(cu::GetMetadataSize(id), static_cast<uint32_t>(row.bytes));
    EXPECT_EQ(info->flag, row.flag);
    EXPECT_EQ(static_cast<int>(info->kind), row.kind);
    EXPECT_EQ(cu::SupportDependency(id), row.dep);
    dependency_items += row.dep;
    const int lookups_before = g_vendor_lookups;
    // A marker value: a failed lookup must leave the out value as it was, so it has to differ from
    // anything a real lookup would store.
    uint32_t tag = 0xDEAD;
    if (row.section == nullptr) {
      EXPECT_FALSE(cu::GetMetadataVendorTagID(id, &iface_, &tag));
      EXPECT_EQ(tag, 0xDEADu);
      continue;
    }
    ASSERT_TRUE(cu::GetMetadataVendorTagID(id, &iface_, &tag));
    if (row.section[0] == '\0') {
      EXPECT_EQ(tag, row.standard);
      EXPECT_EQ(g_vendor_lookups, lookups_before) << "a standard tag needs no host call";
    } else {
      uint32_t expected = 0;
      // The expected tag is asked of the node host by name, so the test does not depend on the
      // numbers the host assigns when sections are declared.
      ASSERT_TRUE(nodes_.TagId(row.section, row.tag, &expected));
      EXPECT_EQ(tag, expected);
      // One lookup per resolution, with no result remembered. Rows 1 and 2 name the same section
      // and tag, yet the second still goes to the host.
      EXPECT_EQ(g_vendor_lookups, lookups_before + 1);
    }
  }
  EXPECT_EQ(dependency_items, 18);
  // The first id past the table and the one before it. Both must give null, and the size helper
  // must give 0, instead of reading outside the table.
  EXPECT_EQ(MetadataTag(static_cast<Id>(67)), nullptr);
  EXPECT_EQ(MetadataTag(static_cast<Id>(-1)), nullptr);
  EXPECT_EQ(cu::GetMetadataSize(static_cast<Id>(67)), 0u);
}

// Checks both ways a lookup can fail, a name the host does not know and an interface without
// functions. In both the out value stays, and one error is logged.
TEST_F(NodeSupportTest, MissingVendorTagLogsAndLeavesTheOutValue) {
  uint32_t tag = 77;
  EXPECT_NE(cu::GetVendorTag("no.such.section", "nothing", &iface_, &tag), 0);
  EXPECT_EQ(tag, 77u);
  EXPECT_EQ(ErrorLines(), std::vector<std::string>{"Unable to get vendor tag id for (no.such.section, nothing)."});
  EXPECT_EQ(cu::GetVendorTag(kCrop, "AppliedCrop", &iface_, &tag), 0);
  EXPECT_EQ(tag, HostTag(Id::sensor_crop_info));
  // An interface the host never filled: the same failure, no call.
  ChiNodeInterface empty{};
  // Set again because the successful lookup above overwrote it.
  tag = 77;
  EXPECT_FALSE(cu::GetMetadataVendorTagID(Id::camera_id, &empty, &tag));
  EXPECT_EQ(tag, 77u);
  EXPECT_EQ(ErrorLines().size(), 1u);
}

// ---- Queries and publishes ----

TEST_F(NodeSupportTest, QueryHandsTheHostTagFlagKindAndOffsetPerItemClass) {
  // offset is what the caller asks for and host_offset what must reach the host. They differ for
  // lens_vcm_position, where 0 becomes 2 and 3 becomes 5. count is in host elements: 16 bytes of
  // exposure_time are 2 elements of 8, while 32 bytes of a byte-typed vendor tag count as 32.
  struct Case {
    Id id;
    int64_t offset;
    uint32_t flag;
    uint32_t kind;
    int64_t host_offset;
    size_t payload_bytes;
    uint64_t count;  // in the tag's own units
    bool is_static;
  };
  const Case cases[] = {
      {Id::sensor_crop_info, 0, 0, 2, 0, 32, 32, false},               // vendor, request
      {Id::exposure_time, 1, 0, 2, 1, 16, 2, false},                   // standard, 8-byte elements
      {Id::video_stabilization_mode, 0, R, 2, 0, 1, 1, false},         // request-setting flag
      {Id::lens_vcm_position, 0, 0, 2, 2, 64, 64, false},              // offset moved by 2
      {Id::lens_vcm_position, 3, 0, 2, 5, 64, 64, false},
      {Id::sensor_width_mm, 0, V, 1, 0, 8, 2, true},                   // static standard, flag
      {Id::lens_distortion_coefficients, 0, 0, 1, 0, 48, 48, true},    // static vendor
      {Id::ois_x_readout, 0, V, 2, 0, 328, 328, false},                // vendor-setting flag
  };
  constexpr uint64_t kRequest = 9;
  for (const Case& c : cases) {
    SCOPED_TRACE(MetadataTag(c.id)->name);
    // Cleared per case so that the size check below proves the query made exactly one host call.
    g_reads.clear();
    const uint32_t tag = HostTag(c.id);
    const std::vector<uint8_t> bytes = Payload(c.payload_bytes).bytes();
    if (c.is_static) {
      nodes_.PublishStatic(tag, bytes);
    } else {
      // An offset counts requests backwards, so the payload is planted that far before the queried
      // request. For an offset of 5 and request 9 it belongs to request 4; a query that lost the
      // offset would find nothing there.
      nodes_.PublishUpstream(tag, kRequest - static_cast<uint64_t>(c.host_offset), bytes);
    }
    uint64_t count = 0;
    const void* payload = cu::QueryMetadataFromCamX(c.id, kRequest, &iface_, kSession, c.offset, &count);
    ASSERT_EQ(g_reads.size(), 1u);
    EXPECT_EQ(g_reads[0].tag, tag | c.flag);
    EXPECT_EQ(g_reads[0].kind, c.kind);
    EXPECT_EQ(g_reads[0].offset, c.host_offset);
    EXPECT_EQ(g_reads[0].request, kRequest);
    EXPECT_EQ(g_reads[0].handle, reinterpret_cast<CHISTATSHANDLE>(kSession));
    ASSERT_NE(payload, nullptr);
    EXPECT_EQ(count, c.count);
    EXPECT_EQ(std::memcmp(payload, bytes.data(), bytes.size()), 0);
  }
  // Items without a host tag never reach the host.
  g_reads.clear();
  // Starts non-zero to show that a failed query writes 0 to the count and does not just leave it.
  uint64_t count = 5;
  EXPECT_EQ(cu::QueryMetadataFromCamX(Id::gyro_pitch, kRequest, &iface_, kSession, 0, &count), nullptr);
  EXPECT_EQ(count, 0u);
  EXPECT_TRUE(g_reads.empty());
  EXPECT_EQ(ErrorLines(), std::vector<std::string>{"Cannot get vendor tag id for metadata 29."});
}

TEST_F(NodeSupportTest, PublishRecordsAreLaidOutAsTheHostReadsThem) {
  const int32_t source[4] = {10, 20, 640, 480};
  // Both calls describe the same 16 bytes. The vendor tag is byte-typed and takes 16 as its count;
  // the standard tag takes 4, the number of int32 elements. Mixing up the two units would publish
  // the wrong amount of data.
  EXPECT_TRUE(cu::PublishCamxMetaData(source, Id::scaler_crop_region_source, 16, 33, kSession, &iface_));
  EXPECT_TRUE(cu::PublishCamxMetaData(source, Id::scaler_crop_region, 4, 33, kSession, &iface_));
  ASSERT_EQ(g_publish_records.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const ChiMetadataInfo& r = g_publish_records[i];
    const ChiMetadataEntry& e = g_publish_entries[i];
    EXPECT_EQ(r.size, 48u);
    EXPECT_EQ(r.handle, reinterpret_cast<CHISTATSHANDLE>(kSession));
    EXPECT_EQ(r.tagCount, 1u);
    EXPECT_EQ(r.kind, 0u);  // zero at byte 40
    EXPECT_EQ(e.size, 48u);
    EXPECT_EQ(e.requestId, 33u);
    // The caller's own pointer reaches the host record, so the source must stay valid for the
    // duration of the call.
    EXPECT_EQ(e.pData, source);
    EXPECT_EQ(e.offset, 0);  // zero at byte 32
    EXPECT_EQ(e.reserved40, 0u);
  }
  const auto publishes = nodes_.publishes();
  ASSERT_EQ(publishes.size(), 2u);
  // The host splits the flag bits from the tag again, so the tag compares equal to the plain one
  // and V appears in flags.
  EXPECT_EQ(publishes[0].tag, HostTag(Id::scaler_crop_region_source));
  EXPECT_EQ(publishes[0].flags, V);
  EXPECT_EQ(publishes[0].count, 16u);  // bytes: the nodes' vendor tags are byte-typed
  EXPECT_EQ(publishes[1].tag, 0x000D0000u);
  EXPECT_EQ(publishes[1].flags, 0u);
  EXPECT_EQ(publishes[1].count, 4u);  // elements of the standard tag
  for (const auto& p : publishes) EXPECT_EQ(p.bytes, Bytes<int32_t>({10, 20, 640, 480}));
  // A raw publish keeps the caller's tag and flag.
  cu::PublishMetadata(source, 0x000D0000, R, 4, 34, kSession, &iface_);
  // This list shows the tags before the host splits them. The raw publish passed R with
  // 0x000D0000, which arrives as 0x080D0000.
  EXPECT_EQ(g_publish_tags, (std::vector<uint32_t>{HostTag(Id::scaler_crop_region_source) | V, 0x000D0000u, 0x080D0000u}));
  // total_gain has no host tag, so the publish fails before reaching the host and the number of
  // publishes stays at three.
  EXPECT_FALSE(cu::PublishCamxMetaData(source, Id::total_gain, 1, 33, kSession, &iface_));
  EXPECT_EQ(nodes_.publishes().size(), 3u);
  EXPECT_EQ(ErrorLines(), std::vector<std::string>{"Failed to update metadata total_gain."});
}

// Two good entries are mixed with three that fail in different ways: no storage, no payload at the
// host, and a payload that is too short. The good ones must be filled wherever the map places
// them, and the result is false if one entry fails.
TEST_F(NodeSupportTest, ListQueryGoesOnPastFailedEntriesAndReportsFalse) {
  constexpr uint64_t kRequest = 7;
  nodes_.PublishUpstream(HostTag(Id::sensor_crop_info), kRequest, Payload(32).Put<int32_t>(0, 5).bytes());
  nodes_.PublishUpstream(HostTag(Id::sensor_timestamp_offset), kRequest, Payload(40).bytes());  // short record
  nodes_.PublishUpstream(HostTag(Id::sensor_frame_duration), kRequest, Bytes<int64_t>({33333333}));
  int32_t crop[4] = {};
  int64_t offset_storage = -1;
  int64_t duration = 0;
  // Marker for an entry whose payload was not planted; the query must leave it alone.
  uint32_t camera = 0xC0FFEE;
  const MetadataMap list = {{Id::sensor_crop_info, crop},
                            {Id::exposure_time, nullptr},
                            {Id::camera_id, &camera},
                            {Id::sensor_timestamp_offset, &offset_storage},
                            {Id::sensor_frame_duration, &duration}};
  EXPECT_FALSE(cu::QueryMetadataListFromCamx(list, kRequest, &iface_, kSession, 0, nullptr));
  EXPECT_EQ(crop[0], 5);
  EXPECT_EQ(duration, 33333333);
  EXPECT_EQ(camera, 0xC0FFEEu);
  EXPECT_EQ(offset_storage, -1);
  // Five entries but four reads: exposure_time has no storage and is rejected before the host is
  // asked.
  EXPECT_EQ(g_reads.size(), 4u);  // every entry with storage was queried
  EXPECT_EQ(ErrorLines(),
            (std::vector<std::string>{
                "Data pointer for exposure_time is null.",
                "Failed to obtain metadata value of camera_id for frame 7 because data pointer is null.",
                "Metadata sensor_timestamp_offset for frame 7 holds 40 bytes, fewer than the 80 it needs."}));
  const MetadataMap good = {{Id::sensor_crop_info, crop}, {Id::sensor_frame_duration, &duration}};
  EXPECT_TRUE(cu::QueryMetadataListFromCamx(good, kRequest, &iface_, kSession, 0, nullptr));
}

// Dependencies are appended after those already in the record. Of the seven items listed, four
// support dependencies, so a count of 1 becomes 5; slot 0 and the slots past the new ones keep
// their contents.
TEST_F(NodeSupportTest, DependenciesAreTheListsDependencyItemsWithoutFlagsAtZeroOffsets) {
  ChiDependencyInfo dependency{};
  dependency.count = 1;
  dependency.properties[0] = 0x1234;
  // A fill value that is not a valid result here, so the test can tell offsets written as 0 from
  // slots that were not touched.
  std::fill(std::begin(dependency.offsets), std::end(dependency.offsets), -9);
  ChiNodeProcessRequestInfo request{};
  request.size = sizeof(request);
  request.pDependency = &dependency;
  int storage = 0;
  const MetadataMap list = {{Id::sof_timestamp, &storage},         {Id::exposure_time, &storage},
                            {Id::video_stabilization_mode, &storage}, {Id::camera_id, &storage},
                            {Id::realtime_grid_transform, &storage}, {Id::face_ids, &storage},
                            {Id::ois_x_readout, &storage}};
  cu::SetMetadataDependency(list, &request, &iface_);
  ASSERT_EQ(dependency.count, 5u);
  EXPECT_EQ(dependency.properties[0], 0x1234u);
  // Sorted along with the expected tags, since the order of appending follows the map and is not
  // part of the contract.
  std::vector<uint32_t> tags(dependency.properties + 1, dependency.properties + 5);
  std::sort(tags.begin(), tags.end());
  std::vector<uint32_t> expected = {HostTag(Id::sof_timestamp), 0x000E0000u, HostTag(Id::realtime_grid_transform),
                                    HostTag(Id::face_ids)};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(tags, expected);
  EXPECT_EQ(dependency.offsets[0], -9);
  for (int i = 1; i < 5; ++i) EXPECT_EQ(dependency.offsets[i], 0);
  EXPECT_EQ(dependency.offsets[5], -9);
  // A full record takes no more.
  dependency.count = kChiMaxDependencies;
  // A full copy of the record, compared byte by byte afterwards: when the list is full, neither
  // the count nor a slot may change, and each dropped item is logged.
  ChiDependencyInfo before = dependency;
  base_testing::TakeAndroidLog();
  cu::SetMetadataDependency(list, &request, &iface_);
  EXPECT_EQ(std::memcmp(&before, &dependency, sizeof(before)), 0);
  EXPECT_EQ(ErrorLines(), (std::vector<std::string>{
                              "Dependency of exposure_time dropped: the request's dependency list is full.",
                              "Dependency of face_ids dropped: the request's dependency list is full.",
                              "Dependency of realtime_grid_transform dropped: the request's dependency list is full.",
                              "Dependency of sof_timestamp dropped: the request's dependency list is full."}));
}

// With both timestamps and a sync handle, the result lies on the mapped clock: 1,000,000 maps to
// 2,000,000, and the 500,000 from sof to soe plus the offset 100 give 2,500,100. In the other
// cases no mapping shows: soe is used if present, else sof, else 0, plus the offset.
TEST_F(NodeSupportTest, ExposureStartFromBothTimestampsOneOrNeither) {
  struct Case {
    bool sof, soe, sync;
    int64_t expected;
  };
  // sof 1,000,000, soe 1,500,000; the sync map sends sof to 2,000,000; offset 100.
  const Case cases[] = {
      {true, true, true, 2500100},   {true, false, true, 1000100}, {false, false, true, 100},
      {false, true, true, 1500100},  {true, true, false, 1500100}, {true, false, false, 1000100},
  };
  // A slope of 1.0 and a shift of 1,000,000, set before the handle is created. The shift is large
  // enough that a mapped result cannot be confused with an unmapped one in the cases above.
  platform::camera::camsensorlink::SetSyncMap(1.0, 1000000);
  VlorSensorSyncHandle sync = VlorSensorSyncCreate(0);
  ASSERT_NE(sync, nullptr);
  uint64_t request = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.sof << c.soe << c.sync);
    // A new request per case, so that timestamps planted for an earlier case are not found by a
    // later one.
    ++request;
    if (c.sof) nodes_.PublishUpstream(HostTag(Id::sof_hal_timestamp), request, Bytes<int64_t>({1000000}));
    if (c.soe) nodes_.PublishUpstream(HostTag(Id::soe_hal_timestamp), request, Bytes<int64_t>({1500000}));
    EXPECT_EQ(cu::GetExposureStartTimestampVsync(request, kSession, c.sync ? sync : nullptr, 100, &iface_),
              c.expected);
    const auto lines = ErrorLines();
    if (c.sync) {
      EXPECT_TRUE(lines.empty());
    } else {
      EXPECT_EQ(lines, std::vector<std::string>{"GetExposureStartTimestampVsync 179 vlor_sensor_sync_handle is null."});
    }
  }
  // A timestamp payload shorter than its 8 bytes counts as absent.
  ++request;
  nodes_.PublishUpstream(HostTag(Id::sof_hal_timestamp), request, {1, 2, 3});
  // Neither timestamp is usable, so only the offset 7 comes back; the three bytes are not read as
  // part of a number.
  EXPECT_EQ(cu::GetExposureStartTimestampVsync(request, kSession, sync, 7, &iface_), 7);
  VlorSensorSyncDestroy(sync);
}

// ---- Converters ----

struct ConverterCase {
  Id id;
  std::vector<uint8_t> payload;
  std::vector<uint8_t> storage;  // expected leading bytes of the storage
  // The end of the last field read, not the size of the record. A crop of four int32 at offset 0
  // needs 16 bytes and the one at offset 16 needs 32, although both payloads are 40 bytes long.
  size_t needed;                 // bytes of the payload the conversion reads
};

// One case per conversion. The payloads are noise apart from the named fields, so a converter that
// reads a neighbouring offset produces a wrong value and not a plausible zero. The cases are run
// by the list-query test below, once whole and once shortened.
std::vector<ConverterCase> ConverterCases() {
  std::vector<ConverterCase> cases;
  const Payload crop = Payload(40)
                           .Put<int32_t>(0, 11).Put<int32_t>(4, 12).Put<int32_t>(8, 13).Put<int32_t>(12, 14)
                           .Put<int32_t>(16, 21).Put<int32_t>(20, 22).Put<int32_t>(24, 23).Put<int32_t>(28, 24);
  cases.push_back({Id::sensor_crop_info, crop.bytes(), Bytes<int32_t>({11, 12, 13, 14}), 16});
  cases.push_back({Id::sensor_fd_buffer_crop_info, crop.bytes(), Bytes<int32_t>({21, 22, 23, 24}), 32});
  cases.push_back({Id::camera_id, Payload(12).Put<uint32_t>(4, 3).bytes(), Bytes<uint32_t>({3}), 8});
  // The value sits at offset 56, so 60 bytes are needed of the 64 in the record.
  cases.push_back({Id::lens_vcm_position, Payload(64).Put<int32_t>(56, 345).bytes(), Bytes<int32_t>({345}), 60});
  Payload awb(64);
  // Two items share this payload. The matrix takes nine floats from offset 20 and so needs 20 + 36
  // = 56 bytes; the gains are the three floats at 0, 4 and 8 and need 12.
  for (int i = 0; i < 9; ++i) awb.Put<float>(20 + 4 * i, 1.5f + i);
  awb.Put<float>(0, 0.25f).Put<float>(4, 0.5f).Put<float>(8, 0.75f);
  cases.push_back({Id::color_correction_matrix, awb.bytes(),
                   Bytes<float>({1.5f, 2.5f, 3.5f, 4.5f, 5.5f, 6.5f, 7.5f, 8.5f, 9.5f}), 56});
  cases.push_back({Id::white_balance_gains, awb.bytes(), Bytes<float>({0.25f, 0.5f, 0.75f}), 12});
  const Payload aec = Payload(80).Put<float>(8, 4.25f).Put<float>(72, 310.5f);
  cases.push_back({Id::lux_index, aec.bytes(), Bytes<float>({310.5f}), 76});
  cases.push_back({Id::sensor_analog_gain, aec.bytes(), Bytes<float>({4.25f}), 12});
  cases.push_back({Id::sensor_width_mm, Bytes<float>({6.17f, 4.55f}), Bytes<float>({6.17f}), 4});
  cases.push_back({Id::active_sensor_array_size, Bytes<int32_t>({4032, 3024}), Bytes<int32_t>({4032, 3024}), 8});
  Payload gamma(1024);
  std::vector<int32_t> lut(256);
  // The inner assignment fills the expected table with the same value that goes into the payload.
  for (int i = 0; i < 256; ++i) gamma.Put<int32_t>(4 * i, lut[i] = 3 * i + 1);
  cases.push_back({Id::gamma_lut_845, gamma.bytes(),
                   std::vector<uint8_t>(reinterpret_cast<uint8_t*>(lut.data()), reinterpret_cast<uint8_t*>(lut.data()) + 1024),
                   1024});
  cases.push_back({Id::video_resolution, Payload(8).Put<uint32_t>(0, 1920).Put<uint32_t>(4, 1080).bytes(),
                   Bytes<uint32_t>({1920, 1080}), 8});
  cases.push_back({Id::snapshot_resolution, Payload(12).Put<uint32_t>(0, 4000).Put<uint32_t>(4, 3000).bytes(),
                   Bytes<uint32_t>({4000, 3000}), 8});
  // Two items read this record: an int64 at 72, which ends at byte 80, and two uint32 at 80 and
  // 84, which end at 88. The negative value checks that all eight bytes and the sign survive.
  const Payload mode = Payload(96).Put<int64_t>(72, -123456789012LL).Put<uint32_t>(80, 2).Put<uint32_t>(84, 4);
  cases.push_back({Id::sensor_timestamp_offset, mode.bytes(), Bytes<int64_t>({-123456789012LL}), 80});
  cases.push_back({Id::sensor_binning_factor, mode.bytes(), Bytes<uint32_t>({2, 4}), 88});
  // The grid record: pair k is (k + 0.25, -k); stored planar.
  Payload grid(6652);
  std::vector<float> planar(1650);
  for (int k = 0; k < 825; ++k) {
    // The payload interleaves x and y after an 8-byte header, while the storage holds 825 x values
    // followed by 825 y values. Pair 1, at bytes 16 and 20, lands in planar[1] and planar[826].
    // The last pair ends at 8 + 825 * 8 = 6608, the size needed.
    grid.Put<float>(8 + 8 * k, planar[k] = k + 0.25f).Put<float>(12 + 8 * k, planar[825 + k] = -k);
  }
  cases.push_back({Id::realtime_grid_transform, grid.bytes(),
                   std::vector<uint8_t>(reinterpret_cast<uint8_t*>(planar.data()),
                                        reinterpret_cast<uint8_t*>(planar.data()) + 6600),
                   6608});
  cases.push_back({Id::video_grid_transform, grid.bytes(),
                   std::vector<uint8_t>(reinterpret_cast<uint8_t*>(planar.data()),
                                        reinterpret_cast<uint8_t*>(planar.data()) + 6600),
                   6608});
  // Plain copies: a standard 8-byte element into a 32-bit item keeps the first four bytes; a
  // byte-typed mode widens into its 32-bit item.
  cases.push_back({Id::exposure_time, Bytes<int64_t>({0x0000000100020003LL}), Bytes<uint32_t>({0x00020003}), 8});
  cases.push_back({Id::video_stabilization_mode, {2}, Bytes<uint32_t>({2}), 1});
  cases.push_back({Id::sensor_frame_duration, Bytes<int64_t>({33333333, 99}), Bytes<int64_t>({33333333}), 8});
  // Needing 1 means that a payload of some kind suffices. The shortened form would be empty, so
  // this case runs with its whole payload alone.
  cases.push_back({Id::eis_crop_margin, Bytes<float>({0.1f, 9.0f}), Bytes<float>({0.1f}), 1});
  return cases;
}

// Runs each case through the full path of host lookup, size check and conversion. A whole payload
// must give the expected bytes; a shortened one must fail the query, log one line and leave the
// storage untouched.
TEST_F(NodeSupportTest, ConvertersTakeTheNamedFieldsThroughTheListQuery) {
  uint64_t request = 200;
  for (const ConverterCase& c : ConverterCases()) {
    SCOPED_TRACE(MetadataTag(c.id)->name);
    const size_t size = cu::GetMetadataSize(c.id);
    const uint32_t host_element = MetadataTag(c.id)->host_element_size;
    // The whole payload, then one element short of what the conversion reads.
    for (bool short_payload : {false, true}) {
      ++request;
      std::vector<uint8_t> payload = c.payload;
      // Rounds down to whole host elements, since the host holds no partial ones. With 16 bytes
      // needed and 1-byte elements this leaves 15; with 8 needed and 8-byte elements it leaves 0,
      // and the pass is skipped.
      if (short_payload) payload.resize((c.needed - 1) / host_element * host_element);
      if (payload.empty() && short_payload) continue;  // the host hands no empty payload
      // The focus record is read two requests back.
      if (MetadataTag(c.id)->kind == 1) {
        nodes_.PublishStatic(HostTag(c.id), payload);
      } else {
        // Planted two requests back for lens_vcm_position, because the query adds 2 to that item's
        // offset.
        nodes_.PublishUpstream(HostTag(c.id), c.id == Id::lens_vcm_position ? request - 2 : request, payload);
      }
      // 16 guard bytes follow the item's own size, and the fill value shows which bytes were
      // written. Without them a converter that writes too much would go unnoticed.
      std::vector<uint8_t> storage(size + 16, 0xCD);
      const MetadataMap list = {{c.id, storage.data()}};
      const bool filled = cu::QueryMetadataListFromCamx(list, request, &iface_, kSession, 0, nullptr);
      if (short_payload) {
        EXPECT_FALSE(filled);
        EXPECT_EQ(storage, std::vector<uint8_t>(size + 16, 0xCD));
        EXPECT_EQ(ErrorLines().size(), 1u);
        continue;
      }
      ASSERT_TRUE(filled);
      EXPECT_EQ(std::vector<uint8_t>(storage.begin(), storage.begin() + c.storage.size()), c.storage);
      // Plain copies fill the item; converters leave what they do not write.
      const bool plain = c.id == Id::exposure_time || c.id == Id::video_stabilization_mode ||
                         c.id == Id::sensor_frame_duration || c.id == Id::eis_crop_margin;
      for (size_t i = c.storage.size(); i < size; ++i) {
        ASSERT_EQ(storage[i], plain ? 0 : 0xCD) << "byte " << i;
      }
      for (size_t i = size; i < storage.size(); ++i) ASSERT_EQ(storage[i], 0xCD) << "guard byte " << i;
      EXPECT_TRUE(ErrorLines().empty());
    }
  }
}

// The OIS record: count at 0, x from 4, y from 84, times from 168 (room for 20 each).
std::vector<uint8_t> OisRecord(int32_t count) {
  Payload ois(328);
  ois.Put<int32_t>(0, count);
  // All twenty samples are filled whatever the count says, so the count alone decides how many are
  // copied. The three series use separate value ranges, which exposes a converter that reads from
  // the wrong one.
  for (int i = 0; i < 20; ++i) {
    ois.Put<float>(4 + 4 * i, 100.0f + i).Put<float>(84 + 4 * i, 200.0f + i).Put<int64_t>(168 + 8 * i, 3000 + i);
  }
  return ois.bytes();
}

// A count in range is copied as it is, 25 is cut to 20 and -3 is treated as 0. The count map
// receives the number actually copied, so later users of the map do not run past the data.
TEST_F(NodeSupportTest, OisSeriesCopyTheirCountAndCutItToTwenty) {
  struct Case {
    int32_t count;
    uint32_t copied;
    bool cut_line;
  };
  const Case cases[] = {{7, 7, false}, {0, 0, false}, {20, 20, false}, {25, 20, true}, {-3, 0, false}};
  uint64_t request = 300;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    ++request;
    nodes_.PublishUpstream(HostTag(Id::ois_x_readout), request, OisRecord(c.count));
    // Two slots more than the item holds; they must keep their -1 when the count is cut to 20.
    float x[22], y[22];
    int64_t t[22];
    std::fill(std::begin(x), std::end(x), -1.0f);
    std::fill(std::begin(y), std::end(y), -1.0f);
    std::fill(std::begin(t), std::end(t), -1);
    MetadataCountMap counts;
    const MetadataMap list = {{Id::ois_x_readout, x}, {Id::ois_y_readout, y}, {Id::ois_timestamp, t}};
    EXPECT_TRUE(cu::QueryMetadataListFromCamx(list, request, &iface_, kSession, 0, &counts));
    EXPECT_EQ(counts, (MetadataCountMap{{Id::ois_x_readout, c.copied}, {Id::ois_y_readout, c.copied},
                                        {Id::ois_timestamp, c.copied}}));
    for (uint32_t i = 0; i < 22; ++i) {
      EXPECT_EQ(x[i], i < c.copied ? 100.0f + i : -1.0f) << i;
      EXPECT_EQ(y[i], i < c.copied ? 200.0f + i : -1.0f) << i;
      EXPECT_EQ(t[i], i < c.copied ? static_cast<int64_t>(3000 + i) : int64_t{-1}) << i;
    }
    const auto lines = ErrorLines();
    EXPECT_EQ(lines.size(), c.cut_line ? 3u : 0u);
    if (c.cut_line) {
      // The three items log one line each. After sorting, ois_timestamp comes first because t
      // sorts before x and y.
      EXPECT_EQ(lines[0], "Count 25 of ois_timestamp exceeds its 20 elements; cut to 20.");
    }
  }
  // Without a count map nothing is copied.
  float x[20] = {};
  cu::SetOISData(OisRecord(5).data(), Id::ois_x_readout, x, nullptr);
  EXPECT_EQ(x[0], 0.0f);
  EXPECT_EQ(ErrorLines(), std::vector<std::string>{"The map that saves the number of OIS samples is null!"});
  // A record holding fewer samples than its count fails the item; the series is untouched.
  ++request;
  std::vector<uint8_t> short_record = OisRecord(7);
  // Leaves six y values, bytes 84 to 107, while the record claims seven samples. The size check
  // must use the record's own count and not the item's maximum, and it must fail before the first
  // sample is copied.
  short_record.resize(84 + 4 * 6);
  nodes_.PublishUpstream(HostTag(Id::ois_y_readout), request, short_record);
  float y[20] = {};
  MetadataCountMap counts;
  EXPECT_FALSE(cu::QueryMetadataListFromCamx({{Id::ois_y_readout, y}}, request, &iface_, kSession, 0, &counts));
  EXPECT_EQ(y[0], 0.0f);
  EXPECT_TRUE(counts.empty());
}

// Calls the converters directly in the order their counts depend on: rectangles give the face
// count, the landmark converter multiplies it by the landmarks per face, and the xy and z
// converters copy as many values as that recorded.
TEST_F(NodeSupportTest, FaceItemsInOrderGiveConsistentCounts) {
  const std::vector<int32_t> rects = {1, 2, 3, 4, 5, 6, 7, 8};
  std::vector<int32_t> landmarks(60, 9);
  // The first entry is the one used as landmarks per face. The others hold 9, so using them would
  // change the products below.
  landmarks[0] = 5;
  std::vector<float> points(130);
  for (size_t i = 0; i < points.size(); ++i) points[i] = 0.5f + i;

  MetadataCountMap counts;
  float rect_storage[41];
  std::fill(std::begin(rect_storage), std::end(rect_storage), -1.0f);
  cu::SetFaceRects(rects.data(), rect_storage, rects.size(), &counts);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(rect_storage[i], static_cast<float>(i + 1));
  EXPECT_EQ(rect_storage[8], -1.0f);
  // Eight values are two rectangles of four. From the two faces follow 2 * 3 = 6 pose values, 2
  // ids and 2 landmark counts.
  EXPECT_EQ(counts, (MetadataCountMap{{Id::face_rects, 8}, {Id::face_3d_pose, 6}, {Id::face_ids, 2},
                                      {Id::face_num_landmarks, 2}}));
  int32_t landmark_storage[60] = {};
  cu::SetNumLandmarks(landmarks.data(), landmark_storage, &counts);
  EXPECT_EQ(std::vector<int32_t>(landmark_storage, landmark_storage + 60), landmarks);
  // 2 faces of 5 landmarks with 2 coordinates each give 20 xy values, and with one depth each 10 z
  // values.
  EXPECT_EQ(counts[Id::face_landmarks_xy], 20u);
  EXPECT_EQ(counts[Id::face_landmarks_z], 10u);
  std::vector<float> xy(121, -1.0f), z(11, -1.0f);
  cu::SetFaceLandmarkXY(points.data(), xy.data(), &counts);
  cu::SetFaceLandmarkZ(points.data(), z.data(), &counts);
  EXPECT_EQ(xy[19], 19.5f);
  EXPECT_EQ(xy[20], -1.0f);
  EXPECT_EQ(z[9], 9.5f);
  EXPECT_EQ(z[10], -1.0f);
  EXPECT_TRUE(ErrorLines().empty());

  // Without a count map the landmark converters take the items' Units.
  std::fill(xy.begin(), xy.end(), -1.0f);
  std::fill(z.begin(), z.end(), -1.0f);
  cu::SetFaceLandmarkXY(points.data(), xy.data(), nullptr);
  cu::SetFaceLandmarkZ(points.data(), z.data(), nullptr);
  // The whole 120 and 10 units are copied here, so the source must hold at least that many floats;
  // points has 130.
  EXPECT_EQ(xy[119], 119.5f);
  EXPECT_EQ(xy[120], -1.0f);
  EXPECT_EQ(z[9], 9.5f);
  EXPECT_EQ(z[10], -1.0f);

  // No faces: no landmarks.
  MetadataCountMap none = {{Id::face_ids, 0}};
  cu::SetNumLandmarks(landmarks.data(), landmark_storage, &none);
  EXPECT_EQ(none[Id::face_landmarks_xy], 0u);
  EXPECT_EQ(none[Id::face_landmarks_z], 0u);

  // Counts past the items' Units are cut before anything is copied or recorded.
  std::vector<int32_t> many(60, 1);
  MetadataCountMap cut;
  cu::SetFaceRects(many.data(), rect_storage, many.size(), &cut);
  EXPECT_EQ(rect_storage[40], -1.0f);
  EXPECT_EQ(cut[Id::face_rects], 40u);
  // Derived from the cut count: 40 rectangle values are 10 faces. Using the uncut 60 would record
  // 15 faces, more than the ids item can hold.
  EXPECT_EQ(cut[Id::face_ids], 10u);
  // 10 faces of 30 landmarks give 600 xy and 300 z values, which are cut to 120 and 10.
  landmarks[0] = 30;
  cu::SetNumLandmarks(landmarks.data(), landmark_storage, &cut);
  EXPECT_EQ(cut[Id::face_landmarks_xy], 120u);
  EXPECT_EQ(cut[Id::face_landmarks_z], 10u);
  // An oversized count placed in the map by hand. The xy converter must not trust it: it cuts the
  // copy to 120 and writes the cut value back.
  cut[Id::face_landmarks_xy] = 500;
  cu::SetFaceLandmarkXY(points.data(), xy.data(), &cut);
  EXPECT_EQ(xy[120], -1.0f);
  EXPECT_EQ(cut[Id::face_landmarks_xy], 120u);
  EXPECT_EQ(ErrorLines(), (std::vector<std::string>{"Count 300 of face_landmarks_z exceeds its 10 elements; cut to 10.",
                                                    "Count 500 of face_landmarks_xy exceeds its 120 elements; cut to 120.",
                                                    "Count 60 of face_rects exceeds its 40 elements; cut to 40.",
                                                    "Count 600 of face_landmarks_xy exceeds its 120 elements; cut to 120."}));
  // Products of a huge face count and landmark count saturate before they are cut.
  MetadataCountMap huge = {{Id::face_ids, 0xFFFFFFFFu}};
  // 4294967295 faces times 2147483647 landmarks is 9223372030412324865, which still fits a signed
  // 64-bit number. Doubling it for xy does not, so that product stops at 9223372036854775807.
  // Wrapping around instead could give a small count that passes the limit.
  landmarks[0] = INT32_MAX;
  cu::SetNumLandmarks(landmarks.data(), landmark_storage, &huge);
  EXPECT_EQ(huge[Id::face_landmarks_xy], 120u);
  EXPECT_EQ(huge[Id::face_landmarks_z], 10u);
  EXPECT_EQ(ErrorLines(),
            (std::vector<std::string>{"Count 9223372030412324865 of face_landmarks_z exceeds its 10 elements; cut to 10.",
                                      "Count 9223372036854775807 of face_landmarks_xy exceeds its 120 elements; cut to 120."}));
}

// Through the list query the host's element count sets the number of rectangle values: 12 int32
// are 3 faces. The landmark item works the other way round, taking its count from the map and
// checking the payload against it.
TEST_F(NodeSupportTest, FaceItemsThroughTheListQueryUseTheHostCountAndCheckThePayload) {
  constexpr uint64_t kRequest = 400;
  nodes_.PublishUpstream(0x00110006, kRequest, Bytes<int32_t>({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
  std::vector<float> points(20, 2.0f);
  nodes_.PublishUpstream(HostTag(Id::face_landmarks_xy), kRequest,
                         std::vector<uint8_t>(reinterpret_cast<uint8_t*>(points.data()),
                                              reinterpret_cast<uint8_t*>(points.data()) + 4 * 20));
  float rects[40] = {}, xy[120] = {};
  MetadataCountMap counts;
  EXPECT_TRUE(cu::QueryMetadataListFromCamx({{Id::face_rects, rects}}, kRequest, &iface_, kSession, 0, &counts));
  EXPECT_EQ(rects[11], 12.0f);
  EXPECT_EQ(counts[Id::face_rects], 12u);
  EXPECT_EQ(counts[Id::face_ids], 3u);
  // 3 faces of 10 landmarks want 60 xy floats; the host holds 20: the item fails untouched.
  counts[Id::face_landmarks_xy] = 60;
  // 60 floats need 240 bytes and the host holds 80, so nothing is copied, not even the part that
  // is there.
  EXPECT_FALSE(cu::QueryMetadataListFromCamx({{Id::face_landmarks_xy, xy}}, kRequest, &iface_, kSession, 0, &counts));
  EXPECT_EQ(xy[0], 0.0f);
  counts[Id::face_landmarks_xy] = 20;
  EXPECT_TRUE(cu::QueryMetadataListFromCamx({{Id::face_landmarks_xy, xy}}, kRequest, &iface_, kSession, 0, &counts));
  EXPECT_EQ(xy[19], 2.0f);
}

// ---- Hand-off to the pipeline library ----

TEST_F(NodeSupportTest, HandOffSendsEachItemUnderItsIdWithItsTypeAndCount) {
  RivNodeHandle node = RivNodeCreate(4);
  ASSERT_NE(node, nullptr);
  std::vector<float> azimuth(20, 1.0f), grid(1650, 2.0f), rects(40, 3.0f);
  std::vector<int64_t> gyro_times(20, 4);
  // Covers a smaller count, a count above the item's 40 units and, for the grid, no entry at all.
  MetadataCountMap counts = {{Id::gyro_azimuth, 5}, {Id::gyro_timestamp, 5}, {Id::face_rects, 99}};
  const MetadataMap list = {{Id::gyro_azimuth, azimuth.data()},
                            {Id::gyro_timestamp, gyro_times.data()},
                            {Id::realtime_grid_transform, grid.data()},
                            {Id::face_rects, rects.data()},
                            {Id::exposure_time, nullptr}};
  platform::camera::rivlet::Reset();
  node = RivNodeCreate(4);
  cu::SendMetadataToRivletNode(node, list, &counts, 12);
  struct Sent {
    int64_t id, type, count;
    size_t bytes;
    // Orders by id alone, which is enough because the list holds each id once.
    bool operator<(const Sent& o) const { return id < o.id; }
    bool operator==(const Sent& o) const {
      return id == o.id && type == o.type && count == o.count && bytes == o.bytes;
    }
  };
  // Collects the recorded sends for comparison. It captures node by reference, so after node is
  // created anew below it checks against the current handle. Other recorded calls, such as the
  // node's creation, are passed over.
  auto sent = [&]() {
    std::vector<Sent> out;
    for (const auto& call : platform::camera::rivlet::Calls()) {
      if (call.function != "SendDataToRivNode") continue;
      EXPECT_EQ(call.args[0], static_cast<int64_t>(reinterpret_cast<uintptr_t>(node)));
      EXPECT_EQ(call.args[4], 0);
      EXPECT_EQ(call.args[5], 12);
      out.push_back({call.args[1], call.args[2], call.args[3], call.data.size()});
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  // The byte length follows the count and the type: 5 floats are 20 bytes, 5 int64 are 40 and the
  // cut 40 floats are 160. The grid has no count and goes out whole with 1650 floats.
  EXPECT_EQ(sent(), (std::vector<Sent>{{13, 2, 1650, 6600}, {28, 2, 5, 20}, {31, 3, 5, 40}, {60, 2, 40, 160}}));
  EXPECT_EQ(ErrorLines(), (std::vector<std::string>{"Count 99 of face_rects exceeds its 40 elements; cut to 40.",
                                                    "Data pointer for exposure_time is null."}));
  // An empty count map sends every item whole.
  platform::camera::rivlet::Reset();
  node = RivNodeCreate(4);
  MetadataCountMap empty;
  cu::SendMetadataToRivletNode(node, list, &empty, 12);
  EXPECT_EQ(sent(), (std::vector<Sent>{{13, 2, 1650, 6600}, {28, 2, 20, 80}, {31, 3, 20, 160}, {60, 2, 40, 160}}));
  cu::SendMetadataToRivletNode(node, list, nullptr, 12);
  EXPECT_EQ(sent().size(), 8u);
  RivNodeDestroy(node);
}

// ---- Identity grid ----

TEST_F(NodeSupportTest, IdentityGridVerticesExactToTheFloatBit) {
  struct Vertex {
    int row, column;
    float x, y;
  };
  struct Case {
    float margin;
    std::vector<Vertex> vertices;
  };
  // Worked by hand. m = 0: s = 1; x = (j/32 - 1/2) * 65536, y = (i * 0.041666668f - 1/2) * 49152, where
  // 24 * 0.041666668f = 1.00000003 rounds to 1 and 12 * 0.041666668f to 0.5; row 1: (0.0416666679 - 0.5)
  // * 49152 = -22527.99996 rounds to -22528.
  // m = 0.1: 2 * 0.1f = 0.2000000030, 1 - that = 0.7999999970 rounds to 0.8f = 13421773 * 2^-24.
  // -0.5 * s * 65536 = -13421773 * 2^-9 = -26214.400390625 (exact). -0.5 * s = 13421773 * 2^-25;
  // times 49152 = 3 * 2^14 gives 40265319 * 2^-11, 26 bits: rounds to 40265320 * 2^-11 =
  // -19660.80078125. Column 8: -0.25 * s * 65536 = -13421773 * 2^-10 = -13107.2001953125.
  // m = 0.25: s = 0.5: corner (-16384, -12288); row 1: -0.45833334 * 0.5 * 49152 = -11264.
  const Case cases[] = {
      {0.0f, {{0, 0, -32768.0f, -24576.0f}, {24, 32, 32768.0f, 24576.0f}, {12, 16, 0.0f, 0.0f},
              {1, 1, -30720.0f, -22528.0f}, {0, 32, 32768.0f, -24576.0f}}},
      {0.1f, {{0, 0, -26214.400390625f, -19660.80078125f}, {12, 16, 0.0f, 0.0f},
              {24, 32, 26214.400390625f, 19660.80078125f}, {12, 0, -26214.400390625f, 0.0f},
              {0, 16, 0.0f, -19660.80078125f}, {5, 8, -13107.2001953125f, -19660.80078125f + 0.0f}}},
      {0.25f, {{0, 0, -16384.0f, -12288.0f}, {1, 16, 0.0f, -11264.0f}, {24, 32, 16384.0f, 12288.0f}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.margin);
    IcaGridRecord grid;
    // Fills the record with a pattern so that the bytes the function leaves alone can be told from
    // those it sets to zero.
    std::memset(&grid, 0x5A, sizeof(grid));
    cu::SetIdentityBackwardWarpingGrid(c.margin, &grid);
    uint32_t words[2];
    std::memcpy(words, &grid, 8);
    EXPECT_EQ(words[0], 1u);
    EXPECT_EQ(words[1], 0u);
    // The word directly after the last vertex, since 8 + 825 * 8 = 6608.
    std::memcpy(words, reinterpret_cast<uint8_t*>(&grid) + 6608, 4);
    EXPECT_EQ(words[0], 0u);
    // The two words at the end of the record give the extent the vertices are scaled to, 65536 by
    // 49152.
    std::memcpy(words, reinterpret_cast<uint8_t*>(&grid) + 6644, 8);
    EXPECT_EQ(words[0], 65536u);
    EXPECT_EQ(words[1], 49152u);
    // These 32 bytes are not part of what the function writes, so the pattern must still be there.
    for (int i = 6612; i < 6644; ++i) ASSERT_EQ(reinterpret_cast<uint8_t*>(&grid)[i], 0x5A) << i;
    for (const Vertex& v : c.vertices) {
      if (c.margin == 0.1f && v.row == 5) continue;  // row 5 checked below
      // Vertices are stored row by row with 33 to a row, so row 24, column 32 is number 824, the
      // last of the 825. Each takes 8 bytes after the 8-byte header, x before y.
      const int k = 33 * v.row + v.column;
      float x, y;
      std::memcpy(&x, reinterpret_cast<uint8_t*>(&grid) + 8 + 8 * k, 4);
      std::memcpy(&y, reinterpret_cast<uint8_t*>(&grid) + 12 + 8 * k, 4);
      EXPECT_EQ(x, v.x) << v.row << "," << v.column;
      EXPECT_EQ(y, v.y) << v.row << "," << v.column;
    }
    if (c.margin == 0.1f) {
      float x;
      // Row 5, column 8 is vertex 173, whose x lies at byte 8 + 8 * 173 = 1392. Its x alone is
      // compared.
      std::memcpy(&x, reinterpret_cast<uint8_t*>(&grid) + 8 + 8 * (33 * 5 + 8), 4);
      EXPECT_EQ(x, -13107.2001953125f);
    }
  }
}

// ---- Frame description and buffer import ----

TEST(FrameDescriptionTest, ChiFormatToHalFormat) {
  const std::pair<uint32_t, uint32_t> cases[] = {{1, 0x10D},        {3, 0x109},   {12, 0x7FA30C09},
                                                 {13, 0x7FA30C06},  {15, 0x10D},  {2, 0x11F},
                                                 {4, 0x11F},        {21, 0x11F},  {0, 0x11F},
                                                 {0xFFFFFFFF, 0x11F}};
  // Formats without an entry of their own give 0x11F, and so do 0 and the largest value. Formats 1
  // and 15 share one result.
  for (const auto& c : cases) EXPECT_EQ(VlorChiUtils::ChiFormatToHALFormat(c.first), c.second) << c.first;
}

// Builds a list whose fields can be told apart: plane p holds 100 + p, 200 + p, 300 + p and 400 +
// p. All planes are filled even if the list claims fewer, so a conversion that reads past its
// plane count shows it. The addresses are made-up numbers and must not be dereferenced.
ChiImageList List(uint32_t format, uint32_t planes) {
  ChiImageList list{};
  list.width = 1920;
  list.height = 1080;
  list.format = format;
  for (uint32_t p = 0; p < kChiMaxPlanes; ++p) {
    list.planes[p] = ChiYuvPlane{100 + p, 200 + p, 300 + p, 400 + p, {}};
  }
  list.numberOfPlanes = planes;
  list.imageCount = 1;
  for (uint32_t p = 0; p < kChiMaxPlanes; ++p) list.images[0].pAddr[p] = reinterpret_cast<uint8_t*>(0x10000 * (p + 1));
  return list;
}

// Checks the frame's byte layout by offset for a two-plane list, then the one-plane form, which
// takes its size from the list and not from the plane, and finally a plane count that is too
// large.
TEST(FrameDescriptionTest, ConvertRivFrameOnOneAndTwoPlaneLists) {
  base_testing::InstallAndroidLogCapture();
  base_testing::TakeAndroidLog();
  const ChiImageList nv12 = List(21, 2);
  const RivFrame two = VlorChiUtils::ConvertRivFrame(&nv12);
  uint8_t raw[128];
  std::memcpy(raw, &two, 128);
  auto word = [&](size_t offset) {
    uint32_t w;
    std::memcpy(&w, raw + offset, 4);
    return w;
  };
  auto dword = [&](size_t offset) {
    uint64_t w;
    std::memcpy(&w, raw + offset, 8);
    return w;
  };
  EXPECT_EQ(raw[0], 0);
  EXPECT_EQ(word(4), 0x11Fu);
  EXPECT_EQ(word(8), 0u);
  EXPECT_EQ(dword(16), 0x10000u);
  EXPECT_EQ(word(24), 2u);
  // Four arrays of four words begin at bytes 28, 44, 60 and 76. Three planes' words are copied
  // although the list has two; the fourth slot, at 40 and 88, stays zero.
  for (uint32_t p = 0; p < 3; ++p) {
    EXPECT_EQ(word(28 + 4 * p), 100 + p);
    EXPECT_EQ(word(44 + 4 * p), 200 + p);
    EXPECT_EQ(word(60 + 4 * p), 300 + p);
    EXPECT_EQ(word(76 + 4 * p), 400 + p);
  }
  EXPECT_EQ(word(40), 0u);
  EXPECT_EQ(word(88), 0u);
  EXPECT_EQ(dword(96), 0x10000u);
  EXPECT_EQ(dword(104), 0x20000u);
  // Unlike the plane words, addresses stop at the list's plane count: the third plane has an
  // address in the list but not in the frame.
  EXPECT_EQ(dword(112), 0u);
  EXPECT_EQ(dword(120), 0u);

  const ChiImageList other = List(13, 1);
  const RivFrame one = VlorChiUtils::ConvertRivFrame(&other);
  EXPECT_EQ(one.format, 0x7FA30C06u);
  EXPECT_EQ(one.planes, 1u);
  EXPECT_EQ(one.width[0], 1920u);
  EXPECT_EQ(one.height[0], 1080u);
  EXPECT_EQ(one.stride[0], 100u);    // word 32 of the list
  EXPECT_EQ(one.scanline[0], 200u);  // word 36 of the list
  EXPECT_EQ(one.width[1] | one.height[1] | one.stride[1] | one.scanline[1], 0u);
  EXPECT_EQ(one.planeAddress[0], 0x10000u);
  EXPECT_EQ(one.planeAddress[1], 0u);
  EXPECT_TRUE(base_testing::TakeAndroidLog().empty());

  // More planes than an image record holds: three are described.
  const ChiImageList many = List(3, 9);
  // Nine planes are cut to three, with one line logged. The third address, 0x30000, is still taken
  // and the fourth stays zero.
  const RivFrame cut = VlorChiUtils::ConvertRivFrame(&many);
  EXPECT_EQ(cut.format, 0x109u);
  EXPECT_EQ(cut.planes, 3u);
  EXPECT_EQ(cut.planeAddress[2], 0x30000u);
  EXPECT_EQ(cut.planeAddress[3], 0u);
  const auto log = base_testing::TakeAndroidLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].text, "Image list has 9 planes; only 3 are described.");
}

// Each image is imported with its first plane's address, its first descriptor and the sum of the
// plane sizes in use: 1,000,000 + 500,000 = 1,500,000. The third size, 7, does not count while the
// list has two planes.
TEST(FrameDescriptionTest, ImportFramesToDornOncePerImageWithPlaneSizesSummed) {
  base_testing::InstallAndroidLogCapture();
  base_testing::TakeAndroidLog();
  platform::camera::dorn::Reset();
  ChiImageList input = List(21, 2), output = List(21, 2);
  for (ChiImageList* l : {&input, &output}) {
    l->planeSize[0] = 1000000;
    l->planeSize[1] = 500000;
    l->planeSize[2] = 7;  // beyond the list's planes
  }
  input.images[0].fd[0] = 41;
  output.imageCount = 2;
  output.images[0].fd[0] = 42;
  output.images[1].fd[0] = 43;
  output.images[1].pAddr[0] = reinterpret_cast<uint8_t*>(0x90000);
  ChiImageList* inputs[] = {&input};
  // The null entry is counted in outputNum below and must be skipped without ending the import or
  // logging a line.
  ChiImageList* outputs[] = {&output, nullptr};
  ChiNodeProcessRequestInfo request{};
  request.size = sizeof(request);
  request.inputNum = 1;
  request.phInputBuffer = inputs;
  request.outputNum = 2;
  request.phOutputBuffer = outputs;
  VlorChiUtils::ImportFramesToDorn(&request);
  std::vector<std::vector<int64_t>> calls;
  for (const auto& call : platform::camera::dorn::Calls()) calls.push_back(call.args);
  // Inputs come before outputs, and images keep their order within a list. The input and the first
  // output image share an address, so the descriptor is what tells them apart.
  EXPECT_EQ(calls, (std::vector<std::vector<int64_t>>{
                       {0x10000, 41, 1500000}, {0x10000, 42, 1500000}, {0x90000, 43, 1500000}}));
  // Counts past what a list holds are cut.
  platform::camera::dorn::Reset();
  // 50 images are cut to the 8 a list holds, and 6 planes to 3. The third plane now counts, so the
  // size becomes 1,500,007.
  output.imageCount = 50;
  output.numberOfPlanes = 6;
  request.inputNum = 0;
  request.outputNum = 1;
  VlorChiUtils::ImportFramesToDorn(&request);
  const auto cut = platform::camera::dorn::Calls();
  ASSERT_EQ(cut.size(), kChiMaxImagesPerList);
  EXPECT_EQ(cut[0].args[2], 1500007);
  const auto log = base_testing::TakeAndroidLog();
  // One line per limit for the list, not one per image: the plane count is reported once although
  // eight images are imported with it.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].text, "Image list has 6 planes; only 3 are imported.");
  EXPECT_EQ(log[1].text, "Image list has 50 images; only 8 are imported.");
}

}  // namespace
