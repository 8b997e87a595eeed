// The warping node's manager: configuration from the system properties, the metadata lists, the
// pipeline library's warping node, the gyro sources and the two calls of every request.
#include "camera/nodes/warping/warping_manager.h"

#include <android/log.h>
#include <errno.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "camera/nodes/common/gyro_query.h"
#include "camera/nodes/common/vlor_chi_utils.h"
#include "camera/nodes/warping/chi_node_warping.h"
#include "platform/android/system_clock.h"
#include "platform/path_root.h"
#include "platform/properties/properties.h"

namespace camera_vellor_warping {
namespace {

using veviroru_zozurez_oravor::common::CameraMetadataTagId;
using veviroru_zozurez_oravor::common::kIcaGridVertices;
using veviroru_zozurez_oravor::common::MetadataTag;
using Id = CameraMetadataTagId;

// Warps each request's frame through the pipeline library's node and publishes the resulting
// grids, transform and crops. The constructor reads the properties, creates that node and binds
// metadata items to member fields; queries write into those fields and sends to the node read from
// them. A request is worked in two calls, told apart by its sequence number: 0 declares the
// metadata it depends on, 1 queries, runs the node and publishes. Gyro sources come from
// SetBufferInfo, the sensor sync handle from the first gyro query. Fields carry over between
// requests, so ProcessRequest holds lock_ throughout.
constexpr char kTag[] = "vlor_warping";
constexpr int32_t kRivWarpingNodeKind = 3;
constexpr int32_t kTypeUint8 = 0;
constexpr int32_t kTypeInt32 = 1;
constexpr int32_t kTypeFloat = 2;
constexpr int32_t kTypeUint32 = 6;
constexpr char kDebugFolder[] = "/data/vendor/camera/warping";
constexpr uint32_t kDistortionCorrectionModeTag = 0x001B0000;
constexpr uint32_t kGridRecordBytes = sizeof(veviroru_zozurez_oravor::common::IcaGridRecord);
constexpr int64_t kGyroWindowNs = 66666666;

// Item order of the lists (the order of their lookups and of their hand-off).
constexpr Id kStaticItems[] = {Id::focal_length_mm, Id::sensor_width_mm};
// Repeats the ids of per_frame_list_, which the constructor fills. This array serves only the
// lookup check, so an item added to the list alone would be queried without having been checked
// here.
constexpr Id kPerFrameItems[] = {Id::soe_aligned_timestamp, Id::sensor_crop_info, Id::sensor_fd_buffer_crop_info,
                                 Id::exposure_time, Id::rolling_shutter_skew, Id::camera_id,
                                 Id::active_sensor_array_size, Id::video_stabilization_mode,
                                 Id::distortion_correction_mode, Id::video_stream_on, Id::scaler_crop_region};
constexpr Id kVcmItems[] = {Id::lens_vcm_position};
constexpr Id kLensDistortionItems[] = {Id::lens_distortion_coefficients, Id::lens_distortion_optical_center,
                                       Id::lens_distortion_normalization, Id::lens_distortion_valid_rectangle,
                                       Id::lens_distortion_active_rectangle};
constexpr Id kSensorModeItems[] = {Id::sensor_timestamp_offset};
constexpr Id kFaceItems[] = {Id::face_rects, Id::face_ids, Id::face_landmarks_xy,
                             Id::face_landmarks_z, Id::face_num_landmarks, Id::face_3d_pose};
// The sample series that share one count. time_budget_in_ms is also in gyro_list_ but is a single
// value, so it is left out.
constexpr Id kGyroCountItems[] = {Id::gyro_timestamp, Id::gyro_azimuth, Id::gyro_pitch, Id::gyro_roll,
                                  Id::gyro_arrival_timestamp};

// property_get into the platform's value buffer, logged under the node's tag.
std::string ReadProperty(const char* name, const char* default_value) {
  char value[PROPERTY_VALUE_MAX] = {};
  property_get(name, value, default_value);
  __android_log_print(ANDROID_LOG_DEBUG, kTag, "%s is set to %s", name, value);
  return value;
}

// Text that does not start with a number gives 0, so a switch set to "true" reads as off, while
// "1" or "2" passes the callers' test for > 0.
int32_t ParseProperty(const std::string& value) { return std::atoi(value.c_str()); }

// Whether the lookups of a list's items all succeed; the first failure logs `line` with its name.
bool LookUpList(const Id* items, size_t count, const ChiNodeInterface& chi_interface, const char* line) {
  for (size_t i = 0; i < count; ++i) {
    uint32_t tag = 0;
    // Only success matters here: the tag number is dropped. `line` is used as the format string,
    // so it needs exactly one %s, for the item's name.
    if (!camera_vlor_chi_utils::GetMetadataVendorTagID(items[i], &chi_interface, &tag)) {
      __android_log_print(ANDROID_LOG_ERROR, kTag, line, MetadataTag(items[i])->name);
      return false;
    }
  }
  return true;
}

// a + b with two's-complement wrap (outside values may be anything).
int64_t WrapAdd(int64_t a, int64_t b) {
  // Signed overflow is undefined in C++, so the sum is formed in unsigned arithmetic: the largest
  // int64_t plus 1 becomes the smallest one.
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

}  // namespace

// The record is checked first because the constructor reads its session and mode word. Null comes
// back for an unreadable record or a failed allocation, but not for a pipeline node that could not
// be created.
WarpingManager* WarpingManager::Create(const ChiNodeCreateInfo* create_info) {
  if (!camera_vlor_chi_utils::ReadableCreateRecord(create_info)) return nullptr;
  return new (std::nothrow) WarpingManager(create_info);
}

WarpingManager::WarpingManager(const ChiNodeCreateInfo* create_info) : session_(create_info->hChiSession) {
  dump_debug_data_ = ParseProperty(ReadProperty("persist.camera.warping.debug", "0")) > 0;
  lists_ready_ = false;

  // The lists hold addresses of this object's own fields. A copied manager would therefore still
  // read and write the fields of the original, and a field's type has to fit the payload of its
  // item.
  static_list_ = {{Id::focal_length_mm, &focal_length_}, {Id::sensor_width_mm, &sensor_width_}};
  per_frame_list_ = {{Id::soe_aligned_timestamp, &exposure_start_},
                     {Id::sensor_crop_info, sensor_crop_},
                     {Id::sensor_fd_buffer_crop_info, face_buffer_crop_},
                     {Id::exposure_time, &exposure_time_},
                     {Id::rolling_shutter_skew, &rolling_shutter_skew_},
                     {Id::camera_id, &camera_id_},
                     {Id::active_sensor_array_size, active_array_size_},
                     {Id::video_stabilization_mode, &video_stabilization_mode_},
                     {Id::distortion_correction_mode, &distortion_correction_mode_},
                     {Id::video_stream_on, &video_stream_on_},
                     {Id::scaler_crop_region, scaler_crop_region_}};
  vcm_list_ = {{Id::lens_vcm_position, &lens_vcm_position_}};
  // Unlike the other lists, this one is not queried from the host's metadata: QueryGyroData has
  // its arrays filled, and the list is only sent to the node.
  gyro_list_ = {{Id::time_budget_in_ms, &time_budget_},
                {Id::gyro_azimuth, gyro_azimuth_},
                {Id::gyro_pitch, gyro_pitch_},
                {Id::gyro_roll, gyro_roll_},
                {Id::gyro_timestamp, gyro_timestamps_},
                {Id::gyro_arrival_timestamp, gyro_arrival_timestamps_}};
  lens_distortion_list_ = {{Id::lens_distortion_coefficients, lens_distortion_coefficients_},
                           {Id::lens_distortion_optical_center, lens_optical_center_},
                           {Id::lens_distortion_normalization, lens_normalization_},
                           {Id::lens_distortion_valid_rectangle, valid_rectangle_},
                           {Id::lens_distortion_active_rectangle, active_rectangle_}};
  sensor_mode_list_ = {{Id::sensor_timestamp_offset, &sensor_timestamp_offset_}};
  face_list_ = {{Id::face_rects, face_rects_},         {Id::face_ids, face_ids_},
                {Id::face_landmarks_xy, face_landmarks_xy_}, {Id::face_landmarks_z, face_landmarks_z_},
                {Id::face_num_landmarks, face_num_landmarks_}, {Id::face_3d_pose, face_pose_}};

  enabled_ = ParseProperty(ReadProperty("persist.camera.warping.enable", "1")) > 0;
  vcm_delay_ = ParseProperty(ReadProperty("persist.camera.warping.vcmdelay", "0"));
  use_gyro_direct_ = ParseProperty(ReadProperty("persist.camera.warping.usegyrodirect", "0")) > 0;
  use_gyro_poll_ = ParseProperty(ReadProperty("persist.camera.warping.usegyropoll", "1")) > 0;
  // The face detection switch supplies the default for fdinfo: with vlorfd at "1" and fdinfo
  // unset, external face info is used, while an explicit fdinfo of "0" still turns it off.
  char vlorfd[PROPERTY_VALUE_MAX] = {};
  property_get("persist.camera.vlorfd.enable", vlorfd, "0");
  const char* fdinfo_default = std::atoi(vlorfd) != 0 ? "1" : "0";
  use_external_fd_info_ = ParseProperty(ReadProperty("persist.camera.warping.fdinfo", fdinfo_default)) > 0;
  face_tracker_method_ = ParseProperty(ReadProperty("persist.camera.warping.ftmethod", "1"));
  process_values_[0] = 0;
  process_values_[1] = 1;

  // The last decimal digit of the mode word selects photo mode: 21 is photo, 12 is not. This
  // stands after the property reads because photo mode overrides two of them.
  photo_mode_ = create_info->modeWord % 10 == 1;
  if (photo_mode_) {
    face_tracker_method_ = 0;
    use_external_fd_info_ = false;
  }

  node_ = RivNodeCreate(kRivWarpingNodeKind);
  if (node_ == nullptr) __android_log_print(ANDROID_LOG_ERROR, kTag, "%s", "RivWarpingNode failed to create.");

  // The node receives a bare pointer plus a type code, so each local must have exactly the width
  // its code names: one byte here, four bytes for the ones below.
  const uint8_t debug = dump_debug_data_ ? 1 : 0;
  SetNodeProperty("persist.camera.warping.debug", kTypeUint8, &debug,
                  "Cannot set dumping data property for Warping node.");
  const uint32_t extfd = use_external_fd_info_ ? 1 : 0;
  SetNodeProperty("persist.camera.warping.extfd", kTypeUint32, &extfd,
                  "Cannot set using external face detection info property for Warping node.");
  const uint32_t ftmethod = static_cast<uint32_t>(face_tracker_method_);
  SetNodeProperty("persist.camera.warping.ftmethod", kTypeUint32, &ftmethod,
                  "Cannot set face tracker method property for Warping node.");
  const uint32_t forphoto = photo_mode_ ? 1 : 0;
  SetNodeProperty("persist.camera.warping.forphoto", kTypeUint32, &forphoto, "Cannot set photo mode for Warping node.");

  if (enabled_) {
    ReceiveDataFromRivNode(node_, static_cast<int32_t>(Id::eis_crop_margin), kTypeFloat, 1, 0, 0, &crop_margin_);
    // The margin is a fraction of the frame per side: anything else would make the look-ahead factor
    // and the crops meaningless.
    if (!std::isfinite(crop_margin_) || crop_margin_ < 0.0f || crop_margin_ >= 0.5f) {
      __android_log_print(ANDROID_LOG_ERROR, kTag, "Crop margin %f from the pipeline library is out of range; 0 is used.",
                          static_cast<double>(crop_margin_));
      crop_margin_ = 0.0f;
    }
  }
  // Has to follow the library's answer, which it overrides, and precede the publish and the
  // stabilization mode below, which both use the final margin.
  if (photo_mode_) {
    __android_log_print(ANDROID_LOG_INFO, kTag, "%s", "Warping node in photo mode. No crop is used.");
    crop_margin_ = 0.0f;
  }
  const ChiNodeInterface chi_interface = ChiInterface();
  camera_vlor_chi_utils::PublishCamxMetaData(&crop_margin_, Id::eis_crop_margin, 4, 0, session_, &chi_interface);

  // Derived from the margin, so a margin that was rejected or cleared above also starts the node
  // with stabilization mode 0.
  const uint32_t stabmode = crop_margin_ > 0.0f ? 1 : 0;
  SetNodeProperty("persist.camera.warping.stabmode", kTypeUint32, &stabmode, "Failed to set initial stabilization mode.");
  SetNodeProperty("persist.camera.warping.vcmdelay", kTypeInt32, &vcm_delay_,
                  "Failed to set VCM readout delay for warping node.");

  // Starting values for Publish. When enabled_ is off, no later code writes the real-time grid or
  // the transform, so requests go on publishing the identity.
  camera_vlor_chi_utils::SetIdentityBackwardWarpingGrid(0.0f, &realtime_grid_);
  const float identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  std::memcpy(compensation_transform_, identity, sizeof(identity));
  camera_vlor_chi_utils::SetIdentityBackwardWarpingGrid(0.0f, &look_ahead_grid_);
}

WarpingManager::~WarpingManager() {
  // The manager owns these four handles. Any of them may be null, because the gyro sources depend
  // on properties and the sensor sync handle is made only when gyro data is first queried.
  if (node_ != nullptr) RivNodeDestroy(node_);
  node_ = nullptr;
  if (gyro_poll_ != nullptr) VlorGyroPollDestroy(gyro_poll_);
  gyro_poll_ = nullptr;
  if (gyro_direct_ != nullptr) VlorGyroDirectDestroy(gyro_direct_);
  gyro_direct_ = nullptr;
  if (sensor_sync_ != nullptr) VlorSensorSyncDestroy(sensor_sync_);
  sensor_sync_ = nullptr;
}

void WarpingManager::SetNodeProperty(const char* name, int32_t type, const void* value, const char* refusal_line) {
  // A refusal is logged but not reported to the caller. Where the outcome decides what happens
  // next, as for the extra run in SecondCall, RivNodeSetProperty is called directly.
  if (!RivNodeSetProperty(node_, name, type, 1, 0, value)) {
    __android_log_print(ANDROID_LOG_ERROR, kTag, "%s", refusal_line);
  }
}

void WarpingManager::SetupMetadataList() {
  // All or nothing: the flag turns true only after every lookup and the static query have
  // succeeded. Any early return leaves it false, so the next call with sequence 0 tries the whole
  // set-up again.
  lists_ready_ = false;
  const ChiNodeInterface chi_interface = ChiInterface();
  constexpr char kStaticLine[] = "Cannot obtain static vendor tag id of %s";
  constexpr char kDynamicLine[] = "Cannot obtain dynamic vendor tag id of %s";
  if (!LookUpList(kStaticItems, std::size(kStaticItems), chi_interface, kStaticLine)) return;
  if (!LookUpList(kPerFrameItems, std::size(kPerFrameItems), chi_interface, kDynamicLine)) return;
  if (!LookUpList(kVcmItems, std::size(kVcmItems), chi_interface, "Cannot obtain dynamic optional vendor tag id of %s")) {
    return;
  }
  if (!LookUpList(kLensDistortionItems, std::size(kLensDistortionItems), chi_interface, kStaticLine)) return;
  if (!LookUpList(kSensorModeItems, std::size(kSensorModeItems), chi_interface, "Cannot obtain camx vendor tag id of %s")) {
    return;
  }
  // Face items are required only when external face info is in use; otherwise a host without them
  // can still run the node.
  if (use_external_fd_info_ && !LookUpList(kFaceItems, std::size(kFaceItems), chi_interface, kDynamicLine)) return;
  // Focal length and sensor width are read once, for frame 0, and stay in their fields; SecondCall
  // sends them again with each frame it processes.
  if (!camera_vlor_chi_utils::QueryMetadataListFromCamx(static_list_, 0, &chi_interface, session_, 0, nullptr)) {
    __android_log_print(ANDROID_LOG_ERROR, kTag, "%s", "Failed to obtain all static vendor tag values");
    return;
  }
  lists_ready_ = true;
}

int WarpingManager::SetBufferInfo(ChiNodeSetBufferPropertiesInfo* set_buffer_info) {
  if (use_gyro_poll_) {
    // A second set-up replaces the source; the handle it replaces is released, not leaked.
    if (gyro_poll_ != nullptr) VlorGyroPollDestroy(gyro_poll_);
    // Cleared before the new handle is made, so a failed creation cannot leave the flag of the
    // released source standing. It turns true only when enabling returns 0. Failures here are
    // logged and the set-up still returns 0.
    gyro_poll_ready_ = false;
    gyro_poll_ = VlorGyroPollCreate(5000);
    if (gyro_poll_ != nullptr) {
      gyro_poll_ready_ = VlorGyroPollEnable(gyro_poll_) == 0;
    } else {
      __android_log_print(ANDROID_LOG_ERROR, kTag, "%s %d Failed to create vlor_gyro_poll handle", "SetBufferInfo", 1058);
    }
  }
  if (use_gyro_direct_) {
    if (gyro_direct_ != nullptr) VlorGyroDirectDestroy(gyro_direct_);
    gyro_direct_ready_ = false;
    gyro_direct_ = VlorGyroDirectCreate(5000);
    if (gyro_direct_ != nullptr) {
      gyro_direct_ready_ = VlorGyroDirectEnable(gyro_direct_) == 0;
    } else {
      __android_log_print(ANDROID_LOG_ERROR, kTag, "%s %d Failed to create vlor_gyro_direct handle", "SetBufferInfo",
                          1067);
    }
  }
  if (dump_debug_data_) {
    // The folder is looked up and made under the path root, while the log lines print the plain
    // path without that root.
    const std::string folder = platform::PathUnderRoot(kDebugFolder);
    struct stat st;
    if (stat(folder.c_str(), &st) != 0) {
      // Saved at once, since later calls may overwrite errno.
      const int stat_errno = errno;
      // Only a missing path leads to a creation. mkdir makes a single level, so a missing parent
      // fails with ENOENT again; a file standing where the parent should be gives ENOTDIR from
      // stat and takes the other branch.
      if (stat_errno == ENOENT) {
        if (mkdir(folder.c_str(), 0777) != 0) {
          __android_log_print(ANDROID_LOG_ERROR, kTag, "%s: %d: createing %s failed. (errno: %d)", "SetBufferInfo", 1080,
                              kDebugFolder, errno);
        }
      } else {
        __android_log_print(ANDROID_LOG_ERROR, kTag, "%s: %d: stat(%s) failed: (errno: %d).", "SetBufferInfo", 1084,
                            kDebugFolder, stat_errno);
      }
    }
  }
  RivPortDimension port{"frame_in", 8, 0, 0, 0};
  // The first two 32-bit words of the format are the width and height: {64, 48, 21, 0} gives a 64
  // by 48 port. Without a format both stay 0.
  if (set_buffer_info->pFormat != nullptr) {
    uint32_t words[2];
    std::memcpy(words, set_buffer_info->pFormat, sizeof(words));
    port.width = words[0];
    port.height = words[1];
  }
  RivNodeHALSetupFrameDimension(node_, &port, 1);
  return 0;
}

int WarpingManager::ProcessRequest(ChiNodeProcessRequestInfo* process_request_info) {
  // Held to the end of the call, including the wait for gyro samples, so requests on one manager
  // run one after another and do not mix their fields.
  android::Mutex::Autolock autolock(lock_);
  ChiNodeProcessRequestInfo* info = process_request_info;
  ChiDependencyInfo* dependency = info->pDependency;
  // The sequence number lives in the dependency record: a request without one cannot be placed.
  if (dependency == nullptr) {
    __android_log_print(ANDROID_LOG_ERROR, kTag, "%s", "Invalid argument: process_request_info->pDependency is nullptr.");
    return kVlorChiInvalidArg;
  }
  const uint32_t sequence = dependency->processSequenceId;
  const ChiNodeInterface chi_interface = ChiInterface();
  int result = 0;
  if (sequence == 0) {
    // Set-up is done on the first request and skipped once it has succeeded. If it fails, the call
    // returns 1 without the pass-through.
    if (!lists_ready_) SetupMetadataList();
    if (!lists_ready_) {
      __android_log_print(ANDROID_LOG_ERROR, kTag, "%s", "Vendor tag ids or static vendor tag values unavailable.");
      return 1;
    }
    camera_vlor_chi_utils::SetMetadataDependency(per_frame_list_, info, &chi_interface);
    if (use_external_fd_info_) camera_vlor_chi_utils::SetMetadataDependency(face_list_, info, &chi_interface);
    // Moves the request on to its second step: a call that arrives with 1 takes the SecondCall
    // branch.
    dependency->processSequenceId = 1;
    dependency->hNodeSession = session_;
    dependency->hostWord1260 = 1;
  } else if (sequence == 1) {
    result = SecondCall(info, chi_interface);
    // SecondCall's -2 for an unusable input leaves here as 2. A failed publish gives a positive 1
    // instead, so the pass-through still runs before that 1 is returned.
    if (result < 0) return -result;  // a call that ends before the pass-through
  }
  PassThroughDistortionCorrection(info->frameNum, chi_interface);
  return result;
}

// The second call's work: its result, negated when the call ends without the pass-through.
int WarpingManager::SecondCall(ChiNodeProcessRequestInfo* info, const ChiNodeInterface& chi_interface) {
  const uint64_t frame_num = info->frameNum;
  constexpr char kPerFrameLine[] = "Cannot get per-frame metadata.";
  if (!camera_vlor_chi_utils::QueryMetadataListFromCamx(per_frame_list_, frame_num, &chi_interface, session_, 0,
                                                       nullptr)) {
    __android_log_print(ANDROID_LOG_ERROR, kTag, "%s", kPerFrameLine);
    return -1;
  }
  // camera_id_ was just filled by the per-frame query, so this cannot move above it. The result is
  // ignored, and the list is sent below for other cameras too, with whatever its fields hold.
  if (camera_id_ == 2) {
    camera_vlor_chi_utils::QueryMetadataListFromCamx(lens_distortion_list_, 0, &chi_interface, session_, 0, nullptr);
  }
  // The lens position is optional: a failure is logged and the request goes on. The sensor mode
  // query that follows is required and ends the call.
  if (!camera_vlor_chi_utils::QueryMetadataListFromCamx(vcm_list_, frame_num, &chi_interface, session_, 0, nullptr)) {
    __android_log_print(ANDROID_LOG_ERROR, kTag, "%s", kPerFrameLine);
  }
  if (!camera_vlor_chi_utils::QueryMetadataListFromCamx(sensor_mode_list_, frame_num, &chi_interface, session_, 0,
                                                       nullptr)) {
    __android_log_print(ANDROID_LOG_ERROR, kTag, "%s", kPerFrameLine);
    return -1;
  }
  // A negative value means that no request has come this far yet. The first one that does fixes
  // the origin of the node's frame numbers.
  if (first_frame_number_ < 0) first_frame_number_ = static_cast<int64_t>(frame_num);
  // Saves the requested crop before the node's answer overwrites scaler_crop_region_ below;
  // Publish sends this copy as the source crop.
  std::memcpy(crop_region_source_, scaler_crop_region_, sizeof(crop_region_source_));
  // The per-frame query refills this field on each request, so it has to be cleared here each
  // time, after the query and before the list is sent.
  if (photo_mode_) video_stabilization_mode_ = 0;

  if (enabled_) {
    if (!photo_mode_) {
      // Replaces the queried start of exposure, so the node and the gyro query both work from this
      // value. It needs the timestamp offset that the sensor mode query fetched above.
      exposure_start_ = camera_vlor_chi_utils::GetExposureStartTimestampVsync(frame_num, session_, sensor_sync_,
                                                                              sensor_timestamp_offset_, &chi_interface);
    }
    // Frame numbers for the node count from the first request: with a first frame of 120, frame
    // 123 becomes 3. Subtracting as unsigned avoids signed overflow, and an earlier frame 119
    // still comes out as -1.
    const int64_t rel = static_cast<int64_t>(frame_num - static_cast<uint64_t>(first_frame_number_));
    if (face_tracker_method_ == 1) VlorChiUtils::ImportFramesToDorn(info);
    // The input list is checked to exist before it is read.
    const ChiImageList* input =
        (info->inputNum == 0 || info->phInputBuffer == nullptr) ? nullptr : info->phInputBuffer[0];
    // Exactly one image is accepted. The same line is logged for a missing list or an empty one,
    // then with a count of 0.
    if (input == nullptr || input->imageCount != 1) {
      __android_log_print(ANDROID_LOG_ERROR, kTag, "Input image count > 1 (%d).",
                          input == nullptr ? 0 : static_cast<int>(input->imageCount));
      return -2;
    }
    if (input->format != kChiFormatFDYUV420NV12) {
      __android_log_print(ANDROID_LOG_ERROR, kTag, "Input format != FDYUV420NV12 (%d)", static_cast<int>(input->format));
      return -2;
    }
    const veviroru_zozurez_oravor::common::RivFrame frame = VlorChiUtils::ConvertRivFrame(input);
    // Frame, metadata, runs and results below all carry the same rel, which is what ties them to
    // one another in the node.
    RivNodeBindFrame(node_, "frame_in", rel, &frame);
    camera_vlor_chi_utils::SendMetadataToRivletNode(node_, static_list_, &counts_, rel);
    camera_vlor_chi_utils::SendMetadataToRivletNode(node_, per_frame_list_, &counts_, rel);
    camera_vlor_chi_utils::SendMetadataToRivletNode(node_, vcm_list_, &counts_, rel);
    camera_vlor_chi_utils::SendMetadataToRivletNode(node_, lens_distortion_list_, &counts_, rel);
    if (use_external_fd_info_) {
      // False here is not an error for the request: the face list is just not sent for this frame.
      if (QueryFaceInfo(frame_num)) {
        camera_vlor_chi_utils::SendMetadataToRivletNode(node_, face_list_, &counts_, rel);
      } else {
        __android_log_print(ANDROID_LOG_INFO, kTag, "%s", "Cannot obtain face detection info. Use internal face detector.");
      }
    }
    // Camera 1 outside photo mode runs the node twice: first with the process property at 0,
    // before the gyro data is fetched and sent, then with it at 1. If the first setting is
    // refused, only the normal run takes place.
    bool extra_run = false;
    if (camera_id_ == 1 && !photo_mode_) {
      if (RivNodeSetProperty(node_, "persist.camera.warping.process", kTypeUint32, 1, 0, &process_values_[0])) {
        RivNodeHALCallProcessFrame(node_, rel);
        extra_run = true;
      }
    }
    if (photo_mode_) {
      SetGyroCounts(0);
    } else {
      QueryGyroData(frame_num);
    }
    camera_vlor_chi_utils::SendMetadataToRivletNode(node_, gyro_list_, &counts_, rel);
    // The property has to go back to 1 before the main run, or that run would repeat the setting
    // of the extra one.
    if (extra_run) {
      SetNodeProperty("persist.camera.warping.process", kTypeUint32, &process_values_[1],
                      "Failed to set optimization process.");
    }
    RivNodeHALCallProcessFrame(node_, rel);
    ReceiveDataFromRivNode(node_, static_cast<int32_t>(Id::realtime_grid_transform), kTypeFloat,
                           static_cast<int32_t>(2 * kIcaGridVertices), 0, rel, pipeline_grid_);
    // The node returns all first coordinates, then all second ones, while the published record
    // holds them in pairs. With N vertices, vertex 5 takes elements 5 and N + 5 and stores them at
    // 10 and 11.
    for (uint32_t k = 0; k < kIcaGridVertices; ++k) {
      realtime_grid_.vertices[2 * k] = pipeline_grid_[k];
      realtime_grid_.vertices[2 * k + 1] = pipeline_grid_[kIcaGridVertices + k];
    }
    ReceiveDataFromRivNode(node_, static_cast<int32_t>(Id::eis_compensation_transform), kTypeFloat, 9, 0, rel,
                           compensation_transform_);
    ReceiveDataFromRivNode(node_, static_cast<int32_t>(Id::scaler_crop_region), kTypeInt32, 4, 0, rel,
                           scaler_crop_region_);
  }
  return Publish(frame_num, chi_interface);
}

int WarpingManager::Publish(uint64_t frame_num, const ChiNodeInterface& chi_interface) {
  int result = 0;
  // One failed item does not stop the others: each failure is logged and sets the result to 1, and
  // later successes leave it there. `count` is in bytes, as with 36 for the nine floats of the
  // transform.
  const auto publish = [&](const void* data, Id id, uint32_t count, const char* line) {
    if (!camera_vlor_chi_utils::PublishCamxMetaData(data, id, count, frame_num, session_, &chi_interface)) {
      __android_log_print(ANDROID_LOG_ERROR, kTag, "%s", line);
      result = 1;
    }
  };
  constexpr char kMeshLine[] = "Failed publish backward warping mesh to IPE.";
  publish(&realtime_grid_, Id::realtime_grid_transform, kGridRecordBytes, kMeshLine);
  // Copied afresh on each request, so the scaling below does not build up from frame to frame and
  // the real-time grid itself stays unscaled.
  std::memcpy(&look_ahead_grid_, &realtime_grid_, sizeof(look_ahead_grid_));
  const float m = crop_margin_;
  // With a margin of 0.1 the factor is 1 / 1.2, about 0.833, when stabilization is on and 0.8 when
  // it is off. A margin of 0, as in photo mode, gives 1 both ways and leaves the grid unchanged.
  const float factor = video_stabilization_mode_ != 0 ? 1.0f / (2.0f * m + 1.0f) : 1.0f - 2.0f * m;
  for (float& v : look_ahead_grid_.vertices) v *= factor;
  publish(&look_ahead_grid_, Id::video_grid_transform, kGridRecordBytes, kMeshLine);
  publish(compensation_transform_, Id::eis_compensation_transform, 36, "Failed publish compensation transform.");
  publish(crop_region_source_, Id::scaler_crop_region_source, 16, "Failed publish scaler crop region source.");
  publish(scaler_crop_region_, Id::scaler_crop_region, 4, "Failed publish scaler crop region.");
  publish(scaler_crop_region_, Id::scaler_crop_region_warped, 16, "Failed publish scaler crop region.");
  return result;
}

void WarpingManager::PassThroughDistortionCorrection(uint64_t frame_num, const ChiNodeInterface& chi_interface) {
  const void* payload = ChiNodeUtils::GetMetaData(
      frame_num, kDistortionCorrectionModeTag | veviroru_zozurez_oravor::common::kMetadataFlagRequestSetting,
      veviroru_zozurez_oravor::common::kMetadataKindRequest, &chi_interface, session_, 0, nullptr);
  // Without a payload the field keeps the last value received, and that one is published again for
  // this frame. Only one byte is read and published.
  if (payload != nullptr) {
    std::memcpy(&distortion_correction_pass_through_, payload, 1);
  }
  camera_vlor_chi_utils::PublishMetadata(&distortion_correction_pass_through_, kDistortionCorrectionModeTag, 0, 1,
                                         frame_num, session_, &chi_interface);
}

bool WarpingManager::QueryFaceInfo(uint64_t frame_num) {
  const ChiNodeInterface chi_interface = ChiInterface();
  constexpr char kFaceLine[] = "Cannot get per-frame face metadata.";
  const MetadataMap rects = {{Id::face_rects, face_rects_}};
  if (!camera_vlor_chi_utils::QueryMetadataListFromCamx(rects, frame_num, &chi_interface, session_, 0, &counts_)) {
    __android_log_print(ANDROID_LOG_ERROR, kTag, "%s", kFaceLine);
    return false;
  }
  // No faces is a valid answer, so it counts as success and the landmark and face list queries are
  // skipped. False is kept for a failed query, on which the caller falls back to the internal
  // detector.
  if (counts_[Id::face_rects] == 0) return true;
  const MetadataMap landmark_counts = {{Id::face_num_landmarks, face_num_landmarks_}};
  if (!camera_vlor_chi_utils::QueryMetadataListFromCamx(landmark_counts, frame_num, &chi_interface, session_, 0,
                                                       &counts_)) {
    __android_log_print(ANDROID_LOG_ERROR, kTag, "%s", kFaceLine);
    return false;
  }
  if (!camera_vlor_chi_utils::QueryMetadataListFromCamx(face_list_, frame_num, &chi_interface, session_, 0, &counts_)) {
    __android_log_print(ANDROID_LOG_ERROR, kTag, "%s", kFaceLine);
    return false;
  }
  return true;
}

void WarpingManager::SetGyroCounts(uint32_t count) {
  // A sample has one entry in each of the five arrays, so their counts must be equal; 0 marks the
  // series as empty in photo mode.
  for (Id id : kGyroCountItems) counts_[id] = count;
}

void WarpingManager::QueryGyroData(uint64_t /*frame_num*/) {
  // Made on first use rather than in the constructor, because camera_id_ is known only after a
  // per-frame query. The handle is then kept for later requests.
  if (sensor_sync_ == nullptr) {
    sensor_sync_ = VlorSensorSyncCreate(camera_id_);
    if (sensor_sync_ == nullptr) {
      __android_log_print(ANDROID_LOG_ERROR, kTag, "%s %d Failed to create vlor_sensor_sync_handle", "QueryGyroData", 971);
      return;
    }
    if (VlorSensorSyncEnable(sensor_sync_) != 0) {
      __android_log_print(ANDROID_LOG_ERROR, kTag, "%s %d Failed to enable sensor_sync events.", "QueryGyroData", 975);
      return;
    }
  }
  // Mid-exposure of the crop's last row (this node takes no binning into account).
  const int64_t target = camera_vlor_chi_utils::GyroTargetTime(
      {exposure_start_, exposure_time_, rolling_shutter_skew_, sensor_crop_[3], 1, active_array_size_[1]});
  // Negative means that no sample has been taken yet, so the first search starts at the exposure
  // start. Later ones start from the last sample received, which lets successive batches follow on
  // from each other.
  if (last_gyro_sample_time_ < 0) last_gyro_sample_time_ = exposure_start_;
  // Filled by position, so the order must match the struct's fields. The arrays are the ones
  // gyro_list_ points to, so samples stored there go to the node without another copy here.
  const camera_vlor_chi_utils::GyroSourcesAndSeries sources = {
      use_gyro_direct_, gyro_direct_ready_, gyro_direct_, use_gyro_poll_,  gyro_poll_ready_,
      gyro_poll_,       gyro_timestamps_,   gyro_azimuth_, gyro_pitch_,    gyro_roll_,
      gyro_arrival_timestamps_};
  // The window ends about 66.7 ms after the exposure start: a start of 1,000,000,000 ns gives
  // 1,066,666,666 ns. WrapAdd is used because the timestamp comes from outside and may lie near
  // the limit.
  const uint64_t count = camera_vlor_chi_utils::WaitForGyroSamples(sources, last_gyro_sample_time_,
                                                                    WrapAdd(exposure_start_, kGyroWindowNs), target);
  SetGyroCounts(static_cast<uint32_t>(count));
  // With no samples the index count - 1 would wrap around, and the previous time stays the
  // starting point for the next request.
  if (count != 0) last_gyro_sample_time_ = gyro_timestamps_[count - 1];
}

}  // namespace camera_vellor_warping
