// The metadata vocabulary of the pipeline nodes: the 67 items, their constant tag table, the lists
// and count maps the node managers keep, the host's ICA grid record and the frame description bound
// to the pipeline node's "frame_in" port.
#ifndef CAMERA_NODES_COMMON_CAMERA_METADATA_H_
#define CAMERA_NODES_COMMON_CAMERA_METADATA_H_

#include <cstddef>
#include <cstdint>
#include <unordered_map>

namespace veviroru_zozurez_oravor {
namespace common {

// One number per item: the index of the tag table, the key of a node's metadata lists and the data
// id under which the item is exchanged with the camera pipeline library.
enum class CameraMetadataTagId : int32_t {
  sof_timestamp = 0,
  sensor_crop_info = 1,
  sensor_fd_buffer_crop_info = 2,
  exposure_time = 3,
  rolling_shutter_skew = 4,
  noise_profile = 5,
  video_stabilization_mode = 6,
  lens_distortion_coefficients = 7,
  lens_distortion_optical_center = 8,
  lens_distortion_normalization = 9,
  lens_distortion_active_rectangle = 10,
  lens_distortion_valid_rectangle = 11,
  camera_id = 12,
  realtime_grid_transform = 13,
  video_grid_transform = 14,
  lens_vcm_position = 15,
  color_correction_matrix = 16,
  white_balance_gains = 17,
  lux_index = 18,
  focal_length_mm = 19,
  sensor_width_mm = 20,
  active_sensor_array_size = 21,
  time_budget_in_ms = 22,
  distortion_correction_mode = 23,
  lens_shading_map = 24,
  gamma_lut_845 = 25,
  digital_gain = 26,
  sensor_analog_gain = 27,
  gyro_azimuth = 28,
  gyro_pitch = 29,
  gyro_roll = 30,
  gyro_timestamp = 31,
  gyro_arrival_timestamp = 32,
  eis_crop_margin = 33,
  ois_x_readout = 34,
  ois_y_readout = 35,
  ois_timestamp = 36,
  noise_param = 37,
  ltm_curve_lut_845 = 38,
  ltm_scale_lut_845 = 39,
  video_resolution = 40,
  preview_resolution = 41,
  snapshot_resolution = 42,
  gtm_lut_845 = 43,
  sensor_sensitivity = 44,
  sof_hal_timestamp = 45,
  sof_aligned_timestamp = 46,
  soe_hal_timestamp = 47,
  soe_aligned_timestamp = 48,
  sensor_timestamp = 49,
  noise_reduction_mode = 50,
  sensor_frame_duration = 51,
  video_stream_on = 52,
  eis_compensation_transform = 53,
  total_gain = 54,
  scaler_crop_region = 55,
  scaler_crop_region_source = 56,
  scaler_crop_region_warped = 57,
  sensor_timestamp_offset = 58,
  sensor_binning_factor = 59,
  face_rects = 60,
  face_ids = 61,
  face_landmarks_xy = 62,
  face_landmarks_z = 63,
  face_num_landmarks = 64,
  face_3d_pose = 65,
  thermal_info = 66,
};
constexpr int32_t kCameraMetadataTagCount = 67;

// Value type codes of the items, also handed to the pipeline library with the data.
enum class MetadataValueType : uint8_t {
  kUint8 = 0,
  kInt32 = 1,
  kFloat = 2,
  kInt64 = 3,
  kDouble = 4,
  kBytes16 = 5,  // no item uses it
  kUint32 = 6,
  kUint64 = 7,
};
// Size in bytes of one element of a value type (0 for a code outside 0 to 7).
uint32_t MetadataValueSize(MetadataValueType type);

// Where an item's host tag comes from.
enum class MetadataHostTag : uint8_t {
  kNone,      // never queried from or published to the host
  kStandard,  // a standard camera metadata tag number, used unchanged
  kVendor,    // a vendor tag looked up by section and tag name
};

// Section flags ORed into an item's tag number on queries and publishes.
constexpr uint32_t kMetadataFlagRequestSetting = 0x08000000;
constexpr uint32_t kMetadataFlagVendorSetting = 0x20000000;

// Metadata kinds of the host's query.
constexpr uint32_t kMetadataKindStatic = 1;
constexpr uint32_t kMetadataKindRequest = 2;

// One row of the tag table.
struct MetadataTagInfo {
  const char* name;  // the item name the node code uses in its lines
  MetadataValueType type;
  uint32_t units;  // maximum number of elements
  MetadataHostTag host;
  const char* section;    // vendor tags: section name ("" otherwise)
  const char* tag_name;   // vendor tags: tag name ("" otherwise)
  uint32_t standard_tag;  // standard tags: the tag number
  uint32_t flag;          // 0 or one of the section flags
  uint32_t kind;          // 0 for items without a host tag
  bool dependency;        // takes part in a request's metadata dependencies
  // Size in bytes of one element of the host's payload for the tag: 1 for the vendor tags (byte
  // type), the standard tag's element size otherwise. The host's element counts are in this unit.
  uint32_t host_element_size;
};

extern const MetadataTagInfo kMetadataTagTable[kCameraMetadataTagCount];

// The table row of an item, or null for a number outside 0 to 66.
const MetadataTagInfo* MetadataTag(CameraMetadataTagId id);

// Item to the node's storage for it.
using MetadataMap = std::unordered_map<CameraMetadataTagId, void*>;
// Item to its number of valid elements (variable-length items: OIS, gyro and face items).
using MetadataCountMap = std::unordered_map<CameraMetadataTagId, uint32_t>;

// The host's ICA grid transform record (6652 bytes): 33 by 25 vertices as (x, y) float pairs, row
// by row. A node's own form of a grid is planar: the 825 x values, then the 825 y values.
constexpr uint32_t kIcaGridColumns = 33;
constexpr uint32_t kIcaGridRows = 25;
constexpr uint32_t kIcaGridVertices = kIcaGridColumns * kIcaGridRows;  // 825
struct IcaGridRecord {
  uint32_t enable;                        // 0
  uint32_t word4;                         // 4
  float vertices[2 * kIcaGridVertices];   // 8: (x, y) of vertex k at 8 + 8k
  uint32_t word6608;                      // 6608
  uint8_t reserved6612[32];               // 6612: not written by the nodes
  uint32_t gridWidth;                     // 6644
  uint32_t gridHeight;                    // 6648
};
static_assert(sizeof(IcaGridRecord) == 6652, "ICA grid record");
static_assert(offsetof(IcaGridRecord, vertices) == 8, "ICA grid record");
static_assert(offsetof(IcaGridRecord, word6608) == 6608, "ICA grid record");
static_assert(offsetof(IcaGridRecord, gridWidth) == 6644, "ICA grid record");
static_assert(offsetof(IcaGridRecord, gridHeight) == 6648, "ICA grid record");

// The frame description the pipeline library reads when a node binds a frame (128 bytes; all zero
// after construction).
constexpr uint32_t kRivFrameMaxPlanes = 4;
struct RivFrame {
  bool flag = false;             // 0: left false by the nodes
  uint32_t format = 0;           // 4: HAL pixel format
  uint32_t word8 = 0;            // 8: left 0 by the nodes
  uint64_t address = 0;          // 16: first plane of the first image
  uint32_t planes = 0;           // 24
  uint32_t width[kRivFrameMaxPlanes] = {};     // 28
  uint32_t height[kRivFrameMaxPlanes] = {};    // 44
  uint32_t stride[kRivFrameMaxPlanes] = {};    // 60
  uint32_t scanline[kRivFrameMaxPlanes] = {};  // 76
  uint32_t reserved92 = 0;                     // 92: not written
  uint64_t planeAddress[kRivFrameMaxPlanes] = {};  // 96
};
static_assert(sizeof(RivFrame) == 128, "frame description");
static_assert(offsetof(RivFrame, format) == 4, "frame description");
static_assert(offsetof(RivFrame, word8) == 8, "frame description");
static_assert(offsetof(RivFrame, address) == 16, "frame description");
static_assert(offsetof(RivFrame, planes) == 24, "frame description");
static_assert(offsetof(RivFrame, width) == 28, "frame description");
static_assert(offsetof(RivFrame, height) == 44, "frame description");
static_assert(offsetof(RivFrame, stride) == 60, "frame description");
static_assert(offsetof(RivFrame, scanline) == 76, "frame description");
static_assert(offsetof(RivFrame, planeAddress) == 96, "frame description");

}  // namespace common
}  // namespace veviroru_zozurez_oravor

#endif  // CAMERA_NODES_COMMON_CAMERA_METADATA_H_
