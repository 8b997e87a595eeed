/*
 * Pairs each pipeline metadata item with its element type, its maximum element count and, where it
 * has one, the host tag it is exchanged under, and gives two small lookups over that table. A
 * caller goes from an item id to its row with MetadataTag, and the item's byte size is
 * MetadataValueSize of the row's type times its units. Rows are found by position: row n must
 * describe the id numbered n, so an item has to be added to the enum, the count and the table
 * together and in the same place. A row left out at the end would be zero-filled, with null
 * strings.
 */
#include "camera/nodes/common/camera_metadata.h"

namespace veviroru_zozurez_oravor {
namespace common {

namespace {

using T = MetadataValueType;
// Rows with this source carry no tag, kind or host element size. Tag resolution refuses them, so a
// query or publish of such an item fails before it reaches the host.
constexpr MetadataHostTag kNone = MetadataHostTag::kNone;
constexpr MetadataHostTag kStd = MetadataHostTag::kStandard;
constexpr MetadataHostTag kVen = MetadataHostTag::kVendor;
// ORed into the tag number by queries and publishes, so a row keeps the plain number:
// noise_reduction_mode holds 0x000A0000 and the host is asked for 0x080A0000.
constexpr uint32_t kReq = kMetadataFlagRequestSetting;
// Applies to standard rows as well as vendor rows: sensor_width_mm holds 0x000F0005 and is queried
// as 0x200F0005.
constexpr uint32_t kVset = kMetadataFlagVendorSetting;
// The kind matters to queries only; a publish passes the tag and flag without it.
constexpr uint32_t kS = kMetadataKindStatic;
constexpr uint32_t kR = kMetadataKindRequest;

constexpr char kQtimer[] = "org.quic.camera.qtimer";
// Two items share the one tag of this section, so the tag alone does not say how to read a
// payload; the converter is picked by item id.
constexpr char kIfeCrop[] = "org.quic.camera.ifecropinfo";
// Rows of this section differ in kind: the lens distortion items are static, while the face and
// thermal items belong to a request.
constexpr char kExperimental[] = "com.vellor.orbel.experimental2018";
// One host record can feed several items here: AWBFrameControl gives both the colour matrix and
// the white balance gains, and AECFrameControl both the lux index and the analog gain.
constexpr char kStats[] = "org.quic.camera2.statsconfigs";
constexpr char kIq[] = "org.quic.camera2.iqsettings";
constexpr char kSettings[] = "vlor.camera.settings";
// A single "ois.info" payload supplies the x, y and timestamp series, each with room for 20
// values.
constexpr char kOis[] = "com.vellor.oisinfo";
constexpr char kSensorMeta[] = "org.codeaurora.qcamera3.sensor_meta_data";
constexpr char kStream[] = "org.quic.camera.streamDimension";

}  // namespace

// name, type, units, host, section, tag, standard tag, flag, kind, dependency, host element size
const MetadataTagInfo kMetadataTagTable[kCameraMetadataTagCount] = {
    {"sof_timestamp", T::kInt64, 1, kVen, kQtimer, "timestamp", 0, 0, kR, true, 1},
    {"sensor_crop_info", T::kInt32, 4, kVen, kIfeCrop, "AppliedCrop", 0, 0, kR, true, 1},
    {"sensor_fd_buffer_crop_info", T::kInt32, 4, kVen, kIfeCrop, "AppliedCrop", 0, 0, kR, true, 1},
    {"exposure_time", T::kUint32, 1, kStd, "", "", 0x000E0000, 0, kR, true, 8},
    {"rolling_shutter_skew", T::kInt64, 1, kStd, "", "", 0x000E001A, 0, kR, true, 8},
    {"noise_profile", T::kDouble, 8, kStd, "", "", 0x000E0013, 0, kR, true, 8},
    {"video_stabilization_mode", T::kUint32, 1, kStd, "", "", 0x00010011, kReq, kR, false, 1},
    {"lens_distortion_coefficients", T::kFloat, 12, kVen, kExperimental, "lensDistortion.highQuality", 0, 0, kS, false, 1},
    {"lens_distortion_optical_center", T::kFloat, 2, kVen, kExperimental, "lensDistortion.opticalCenter", 0, 0, kS, false, 1},
    {"lens_distortion_normalization", T::kFloat, 2, kVen, kExperimental, "lensDistortion.normalization", 0, 0, kS, false, 1},
    {"lens_distortion_active_rectangle", T::kUint32, 4, kVen, kExperimental, "lensDistortion.activeRectangle", 0, 0, kS, false, 1},
    {"lens_distortion_valid_rectangle", T::kUint32, 4, kVen, kExperimental, "lensDistortion.validRectangle", 0, 0, kS, false, 1},
    {"camera_id", T::kUint32, 1, kVen, "com.vuz.chi.multicamerainfo", "MultiCameraIdRole", 0, 0, kR, false, 1},
    {"realtime_grid_transform", T::kFloat, 1650, kVen, "org.quic.camera2.ipeicaconfigs", "ICAInGridTransform", 0, 0, kR, true, 1},
    {"video_grid_transform", T::kFloat, 1650, kVen, "org.quic.camera2.ipeicaconfigs", "ICAInGridTransformLookAhead", 0, 0, kR, true, 1},
    {"lens_vcm_position", T::kInt32, 1, kVen, kStats, "AFFrameInfo", 0, 0, kR, false, 1},
    {"color_correction_matrix", T::kFloat, 9, kVen, kStats, "AWBFrameControl", 0, 0, kR, false, 1},
    {"white_balance_gains", T::kFloat, 3, kVen, kStats, "AWBFrameControl", 0, 0, kR, false, 1},
    {"lux_index", T::kFloat, 1, kVen, kStats, "AECFrameControl", 0, 0, kR, false, 1},
    {"focal_length_mm", T::kFloat, 1, kStd, "", "", 0x00080002, 0, kR, false, 4},
    {"sensor_width_mm", T::kFloat, 1, kStd, "", "", 0x000F0005, kVset, kS, false, 4},
    {"active_sensor_array_size", T::kInt32, 2, kStd, "", "", 0x000F0006, kVset, kS, false, 4},
    {"time_budget_in_ms", T::kInt64, 1, kNone, "", "", 0, 0, 0, false, 0},
    {"distortion_correction_mode", T::kUint32, 1, kStd, "", "", 0x001B0000, kReq, kR, false, 1},
    {"lens_shading_map", T::kFloat, 884, kStd, "", "", 0x0011000B, 0, kR, false, 4},
    {"gamma_lut_845", T::kInt32, 256, kVen, kIq, "GAMMA_LUT", 0, 0, kR, false, 1},
    {"digital_gain", T::kFloat, 1, kVen, kStats, "DigitalGainControl", 0, 0, kR, false, 1},
    {"sensor_analog_gain", T::kFloat, 1, kVen, kStats, "AECFrameControl", 0, 0, kR, false, 1},
    {"gyro_azimuth", T::kFloat, 20, kNone, "", "", 0, 0, 0, false, 0},
    {"gyro_pitch", T::kFloat, 20, kNone, "", "", 0, 0, 0, false, 0},
    {"gyro_roll", T::kFloat, 20, kNone, "", "", 0, 0, 0, false, 0},
    {"gyro_timestamp", T::kInt64, 20, kNone, "", "", 0, 0, 0, false, 0},
    {"gyro_arrival_timestamp", T::kInt64, 20, kNone, "", "", 0, 0, 0, false, 0},
    {"eis_crop_margin", T::kFloat, 1, kVen, kSettings, "eis_margin", 0, kVset, kR, false, 1},
    {"ois_x_readout", T::kFloat, 20, kVen, kOis, "ois.info", 0, kVset, kR, false, 1},
    {"ois_y_readout", T::kFloat, 20, kVen, kOis, "ois.info", 0, kVset, kR, false, 1},
    {"ois_timestamp", T::kInt64, 20, kVen, kOis, "ois.info", 0, kVset, kR, false, 1},
    {"noise_param", T::kDouble, 4, kVen, kSensorMeta, "sensor_noise_coeff", 0, kVset, kS, false, 1},
    {"ltm_curve_lut_845", T::kUint32, 64, kVen, kIq, "LTM_curve", 0, 0, kR, false, 1},
    {"ltm_scale_lut_845", T::kUint32, 64, kVen, kIq, "LTM_scale", 0, 0, kR, false, 1},
    {"video_resolution", T::kUint32, 2, kVen, kStream, "video", 0, kVset, kR, false, 1},
    {"preview_resolution", T::kUint32, 2, kVen, kStream, "preview", 0, kVset, kR, false, 1},
    {"snapshot_resolution", T::kUint32, 2, kVen, kStream, "snapshot", 0, kVset, kR, false, 1},
    {"gtm_lut_845", T::kUint64, 64, kVen, kIq, "GTM_LUT", 0, 0, kR, false, 1},
    {"sensor_sensitivity", T::kInt32, 1, kStd, "", "", 0x000E0002, 0, kR, false, 4},
    {"sof_hal_timestamp", T::kInt64, 1, kVen, kQtimer, "timestamp_sof_boottime", 0, 0, kR, true, 1},
    {"sof_aligned_timestamp", T::kInt64, 1, kVen, kQtimer, "timestamp_sof_boottime", 0, 0, kR, false, 1},
    {"soe_hal_timestamp", T::kInt64, 1, kVen, kQtimer, "timestamp_exposure_start_boottime", 0, 0, kR, true, 1},
    {"soe_aligned_timestamp", T::kInt64, 1, kVen, kQtimer, "timestamp_sof_boottime", 0, 0, kR, true, 1},
    {"sensor_timestamp", T::kInt64, 1, kStd, "", "", 0x000E0010, 0, kR, true, 8},
    {"noise_reduction_mode", T::kUint32, 1, kStd, "", "", 0x000A0000, kReq, kR, false, 1},
    {"sensor_frame_duration", T::kInt64, 1, kStd, "", "", 0x000E0001, 0, kR, false, 8},
    {"video_stream_on", T::kUint8, 1, kVen, "org.quic.camera.recording", "VideoStarted", 0, 0, kR, false, 1},
    {"eis_compensation_transform", T::kFloat, 9, kVen, kSettings, "eis_compensation_transform", 0, kVset, kR, false, 1},
    {"total_gain", T::kFloat, 1, kNone, "", "", 0, 0, 0, false, 0},
    {"scaler_crop_region", T::kInt32, 4, kStd, "", "", 0x000D0000, 0, kR, false, 4},
    {"scaler_crop_region_source", T::kInt32, 4, kVen, kSettings, "scaler_crop_region_source", 0, kVset, kR, false, 1},
    {"scaler_crop_region_warped", T::kInt32, 4, kVen, kSettings, "scaler_crop_region_warped", 0, kVset, kR, false, 1},
    {"sensor_timestamp_offset", T::kInt64, 1, kVen, kSensorMeta, "sensor_mode_info", 0, kVset, kR, false, 1},
    {"sensor_binning_factor", T::kUint32, 2, kVen, kSensorMeta, "sensor_mode_info", 0, kVset, kR, false, 1},
    {"face_rects", T::kFloat, 40, kStd, "", "", 0x00110006, 0, kR, false, 4},
    {"face_ids", T::kInt32, 10, kVen, kExperimental, "faceLandmark.ids", 0, 0, kR, true, 1},
    {"face_landmarks_xy", T::kFloat, 120, kVen, kExperimental, "faceLandmark.xy", 0, 0, kR, true, 1},
    {"face_landmarks_z", T::kFloat, 10, kVen, kExperimental, "faceLandmark.depth", 0, 0, kR, true, 1},
    {"face_num_landmarks", T::kInt32, 60, kVen, kExperimental, "faceLandmark.count", 0, 0, kR, true, 1},
    {"face_3d_pose", T::kFloat, 30, kVen, kExperimental, "faceOrientation", 0, 0, kR, true, 1},
    {"thermal_info", T::kFloat, 3, kVen, kExperimental, "thermal.info", 0, 0, kR, true, 1},
};

// Multiplied by a row's units this gives the storage an item needs: noise_profile has 8 doubles,
// so 8 x 8 = 64 bytes. A new value type needs a case here, or its items get size 0.
uint32_t MetadataValueSize(MetadataValueType type) {
  switch (type) {
    case MetadataValueType::kUint8: return 1;
    case MetadataValueType::kInt32:
    case MetadataValueType::kFloat:
    case MetadataValueType::kUint32: return 4;
    case MetadataValueType::kInt64:
    case MetadataValueType::kDouble:
    case MetadataValueType::kUint64: return 8;
    case MetadataValueType::kBytes16: return 16;
  }
  // Reached only by a value outside the enumerators, which a cast can produce.
  return 0;
}

// The pointer refers to the constant table, so it stays valid for the whole run and the caller
// must not free it.
const MetadataTagInfo* MetadataTag(CameraMetadataTagId id) {
  const int32_t index = static_cast<int32_t>(id);
  // The enum's underlying type is a signed 32-bit integer, so a number cast to it may be negative
  // or too large; both ends are checked before indexing. With 67 items, 66 is the last valid
  // index.
  if (index < 0 || index >= kCameraMetadataTagCount) return nullptr;
  return &kMetadataTagTable[index];
}

}  // namespace common
}  // namespace veviroru_zozurez_oravor
