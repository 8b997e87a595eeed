// The stabilisation manager's set-up (state, system properties, pipeline node, grids, published
// crop margin and frame delay), set-buffer step, metadata lists and fence tracking.
#include "camera/nodes/eis/eis_manager.h"

#include <android/log.h>
#include <errno.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

#include "camera/nodes/common/vlor_chi_utils.h"
#include "camera/nodes/eis/chi_node_eis.h"
#include "platform/android/system_clock.h"
#include "platform/path_root.h"
#include "platform/properties/properties.h"

namespace camera_vellor_eis {
namespace {

constexpr char kTag[] = "vlor_eis";
constexpr char kDebugFolder[] = "/data/vendor/camera/eis";
constexpr uint32_t kFrameDelay = 18;
// A waiting fence is signalled early once it is older than 270 ms and the newest exposure start is
// more than 250 ms past its own. Past 280 ms, one check period after the age limit, it is
// signalled whatever the newest exposure says. ScanFences applies these limits.
constexpr int64_t kFenceAgeLimitNs = 270000000;
constexpr int64_t kFenceLagLimitNs = 250000000;
constexpr int64_t kFenceForceNs = 280000000;
constexpr int64_t kCheckPeriodNs = 10000000;
// Together with the 1 ms wait below, this gives a still-held fence at least 16 ms at shutdown to
// be cleared by its request before the manager releases it.
constexpr int kReleaseWaits = 16;
constexpr int64_t kReleaseWaitNs = 1000000;
constexpr uint32_t kModeVideo60Fps = 3;

using veviroru_zozurez_oravor::common::CameraMetadataTagId;
using veviroru_zozurez_oravor::common::MetadataTag;
using Id = CameraMetadataTagId;

#define EIS_LOG(priority, ...) __android_log_print(priority, kTag, __VA_ARGS__)

// The leading decimal integer of a property text (0 when there is none), within 32 bits.
int32_t ReadIntProperty(const char* name, const char* default_value, const char* message, bool message_has_name) {
  char text[PROPERTY_VALUE_MAX] = {};
  property_get(name, text, default_value);
  // The flag must match the format text: a message with two %s takes the property name and the
  // value, one with a single %s takes only the value. A mismatch would read a missing argument.
  if (message_has_name) {
    EIS_LOG(ANDROID_LOG_DEBUG, message, name, text);
  } else {
    EIS_LOG(ANDROID_LOG_DEBUG, message, text);
  }
  errno = 0;
  // Parsed at 64 bits and then clamped, because a plain cast would wrap: "3000000000" becomes
  // 2147483647 here, while a cast would give -1294967296 and the "> 0" switches below would read
  // it as off.
  long long value = std::strtoll(text, nullptr, 10);
  if (value > INT32_MAX) value = INT32_MAX;
  if (value < INT32_MIN) value = INT32_MIN;
  return static_cast<int32_t>(value);
}

// Callers take one copy before locking and use it throughout, so the entry they test for null is
// the same one they call, even if the host sets its interface in between.
ChiNodeInterface Interface() { return ChiInterface(); }

// Creates a gyro source (destroying the handle it replaces) and enables it; ready only when Enable
// answered 0. An empty handle logs `failure_line` with the operation and `source_line`.
template <typename Handle>
void StartGyroSource(Handle* handle, bool* ready, Handle (*create)(uint32_t), int32_t (*enable)(Handle),
                     void (*destroy)(Handle), const char* failure_line, int source_line) {
  // SetBufferInfo can run more than once on a manager, so the earlier handle is destroyed before
  // its pointer is overwritten. The ready flag drops first and stays false if the create or enable
  // step fails.
  if (*handle != nullptr) destroy(*handle);
  *ready = false;
  *handle = create(5000);
  if (*handle != nullptr) {
    *ready = enable(*handle) == 0;
  } else {
    EIS_LOG(ANDROID_LOG_ERROR, failure_line, "SetBufferInfo", source_line);
  }
}

}  // namespace

// ---- Fence ----

void Fence::Set(uint64_t frame_number, int64_t exposure_start_ns, CHIHANDLE session) {
  const ChiNodeInterface chi = Interface();
  std::lock_guard<std::mutex> lock(mutex_);
  // Slots are reused every 20 frames: frame 23 lands in slot 3 and finds a fence here if frame 3
  // has not been released yet.
  if (chi_fence_ != nullptr) {
    EIS_LOG(ANDROID_LOG_ERROR, "Fence of frame %lu still held when frame %lu takes its slot; releasing it.",
            static_cast<unsigned long>(frame_number_), static_cast<unsigned long>(frame_number));
    // A fence already signalled through Signal is not signalled again. The signal comes before the
    // release because the handle is given up by the next call.
    if (!signaled_ && chi.pSignalFence != nullptr) chi.pSignalFence(session, chi_fence_, 0);
    if (chi.pReleaseFence != nullptr) chi.pReleaseFence(session, chi_fence_);
  }
  frame_number_ = frame_number;
  // Taken from the same clock that CheckFenceThread passes to ScanFences as `now`, so the fence's
  // age is a plain difference of the two.
  set_time_ns_ = android::elapsedRealtimeNano();
  exposure_start_ns_ = exposure_start_ns;
  signaled_ = false;
  // Cleared before the create call, so when the host offers no create entry the slot reads as
  // empty and the checker skips it.
  chi_fence_ = nullptr;
  ChiFenceCreateParams params = {sizeof(ChiFenceCreateParams), 0, 0};
  const int result = chi.pCreateFence != nullptr ? chi.pCreateFence(session, &params, &chi_fence_) : kVlorChiFailed;
  if (result != 0) EIS_LOG(ANDROID_LOG_ERROR, "Create fence failure %d", result);
}

void Fence::Release(CHIHANDLE /*session*/) {
  std::lock_guard<std::mutex> lock(mutex_);
  // An empty slot is only logged, so a second release of the same frame changes nothing.
  if (chi_fence_ == nullptr) {
    EIS_LOG(ANDROID_LOG_ERROR, "%s", "Fence is nullptr. Cannot release.");
    return;
  }
  // Only the slot is cleared: the host fence the request waited on stays the host's to release.
  frame_number_ = 0;
  // A null handle is what marks the slot as empty. The exposure start and set time keep their old
  // values, which have no effect because ScanFences skips a slot with a null handle.
  chi_fence_ = nullptr;
  signaled_ = false;
}

void Fence::Signal(CHIHANDLE session) {
  const ChiNodeInterface chi = Interface();
  std::lock_guard<std::mutex> lock(mutex_);
  if (chi_fence_ == nullptr) {
    EIS_LOG(ANDROID_LOG_ERROR, "%s", "Fence is nullptr. Cannot signal.");
    return;
  }
  if (signaled_) {
    EIS_LOG(ANDROID_LOG_ERROR, "Fence for %lu is already signaled.", static_cast<unsigned long>(frame_number_));
    return;
  }
  // The host is called with the slot's mutex held, so the handle cannot be cleared or replaced
  // during the call. The mutex is not recursive: a host callback that entered the same slot on
  // this thread would deadlock.
  const int result = chi.pSignalFence != nullptr ? chi.pSignalFence(session, chi_fence_, 0) : kVlorChiFailed;
  // Marked whatever the host answered, so a failed signal is logged once and not tried again at
  // each 10 ms scan.
  signaled_ = true;
  if (result != 0) EIS_LOG(ANDROID_LOG_ERROR, "Signal fence failure %d", result);
}

// Copies all fields under one lock so that they belong to the same frame. The copy can be out of
// date as soon as it is returned, which is why ReleaseRemainingFences acts through
// HostCallIfHolding, where the handle is compared again.
Fence::Values Fence::GetValues() {
  std::lock_guard<std::mutex> lock(mutex_);
  return Values{frame_number_, exposure_start_ns_, set_time_ns_, signaled_, chi_fence_};
}

CHIFENCEHANDLE Fence::GetChiFence() const { return chi_fence_; }

bool Fence::HostCallIfHolding(CHIFENCEHANDLE handle, bool release, CHIHANDLE session, int* result) {
  const ChiNodeInterface chi = Interface();
  std::lock_guard<std::mutex> lock(mutex_);
  // Nothing is written to `result` in this case, so the caller must look at the return value
  // first. A null handle never matches, not even in an empty slot.
  if (chi_fence_ != handle || handle == nullptr) return false;
  if (release) {
    *result = chi.pReleaseFence != nullptr ? chi.pReleaseFence(session, handle) : kVlorChiFailed;
  } else {
    *result = chi.pSignalFence != nullptr ? chi.pSignalFence(session, handle, 0) : kVlorChiFailed;
  }
  // The slot's own fields are left as they were after either call; only Set and Release change the
  // stored handle.
  return true;
}

// ---- Set-up ----

EisManager::EisManager(const ChiNodeCreateInfo* create_info) : chi_session_(create_info->hChiSession) {
  // 1.
  tripod_detector_enabled_ = IsTripodDetectorEnabled();
  dump_debug_data_ = IsDumpingDebugData();
  is_4k_video_ = false;
  metadata_list_ready_ = false;
  // 2.
  static_list_ = {{Id::sensor_width_mm, &sensor_width_mm_}, {Id::sensor_binning_factor, sensor_binning_factor_}};
  // These lists map each tag to the address of a member, so a query through a list writes straight
  // into the manager. The addresses hold only while the object stays in place, which the deleted
  // copy operations ensure.
  dynamic_list_ = {{Id::soe_aligned_timestamp, &soe_aligned_timestamp_},
                   {Id::soe_hal_timestamp, &soe_hal_timestamp_},
                   {Id::sensor_crop_info, sensor_crop_info_},
                   {Id::exposure_time, &exposure_time_},
                   {Id::rolling_shutter_skew, &rolling_shutter_skew_},
                   {Id::camera_id, &camera_id_},
                   {Id::active_sensor_array_size, active_sensor_array_size_},
                   {Id::video_stabilization_mode, &video_stabilization_mode_},
                   {Id::focal_length_mm, &focal_length_mm_},
                   {Id::video_stream_on, &video_stream_on_}};
  // Being optional does not cover the tag itself: SetupMetadataList still fails when this tag
  // cannot be resolved.
  dynamic_optional_list_ = {{Id::lens_vcm_position, &lens_vcm_position_}};
  // The gyro list and the OIS list below are not among those SetupMetadataList resolves, so a
  // ready metadata list says nothing about their tags.
  gyro_list_ = {{Id::time_budget_in_ms, &time_budget_in_ms_}, {Id::gyro_azimuth, gyro_azimuth_},
                {Id::gyro_pitch, gyro_pitch_},                {Id::gyro_roll, gyro_roll_},
                {Id::gyro_timestamp, gyro_timestamp_},        {Id::gyro_arrival_timestamp, gyro_arrival_timestamp_}};
  ois_list_ = {{Id::ois_x_readout, ois_x_readout_}, {Id::ois_y_readout, ois_y_readout_},
               {Id::ois_timestamp, ois_timestamp_}};
  camx_list_ = {{Id::sensor_timestamp_offset, &sensor_timestamp_offset_},
                {Id::scaler_crop_region, scaler_crop_region_}};
  metadata_counts_.clear();
  // 3.
  eis_enabled_ = IsEisNodeEnabled();
  use_gyro_poll_ = UseGyroPoll();
  use_gyro_direct_ = UseGyroDirect();
  use_ois_data_ = UseOISData();
  use_raw_ois_data_ = UseRawOISData();
  vcm_delay_ = GetVCMDelay();
  // The two delays start equal. Steps 8 and 9 zero only the look-ahead delay, which decides
  // whether fences and the checker thread are used.
  frame_delay_ = eis_enabled_ ? kFrameDelay : 0;
  lookahead_frame_delay_ = frame_delay_;
  // 4.
  if (use_raw_ois_data_) {
    EIS_LOG(ANDROID_LOG_ERROR, "%s",
            "Raw OIS is used. This is for the debug dump + calibration mode only (EIS should be disabled in KQA).");
  }
  // 5.
  riv_node_ = RivNodeCreate(4);
  // Construction goes on without a pipeline node, so every later use of the handle in this file
  // tests it for null.
  if (riv_node_ == nullptr) EIS_LOG(ANDROID_LOG_ERROR, "%s", "RivWarpingNode failed to create.");
  // Pipeline-node properties are set only while a pipeline node exists.
  auto set_property = [this](const char* name, int32_t type, const void* value, const char* failure) {
    if (riv_node_ == nullptr) return;
    // The value travels by address with a type number, and the two must agree: the calls below
    // pair 0 with bool, 1 with int32_t and 6 with uint32_t.
    if (!RivNodeSetProperty(riv_node_, name, type, 1, 0, value)) EIS_LOG(ANDROID_LOG_ERROR, "%s", failure);
  };
  // 6.
  set_property("persist.camera.eis.checktripod", 0, &tripod_detector_enabled_,
               "Cannot set tripod mode property for EIS node.");
  set_property("persist.camera.eis.debug", 0, &dump_debug_data_, "Cannot set dumping data property for EIS node.");
  set_property("persist.camera.eis.vcmdelay", 1, &vcm_delay_, "Failed to set VCM readout delay for EIS node.");
  // 7. The margin is outside input: only a finite value in [0, 0.5) is taken.
  if (eis_enabled_) {
    // Starts at 0 so that a missing pipeline node, or a receive that writes nothing, ends as no
    // crop.
    float margin = 0;
    if (riv_node_ != nullptr) {
      ReceiveDataFromRivNode(riv_node_, static_cast<int32_t>(Id::eis_crop_margin), 2, 1, 0, 0, &margin);
    }
    // The range is tested as a whole and then negated, so NaN, infinities, negative values and 0.5
    // itself all end in the fallback.
    if (!(std::isfinite(margin) && margin >= 0.0f && margin < 0.5f)) {
      EIS_LOG(ANDROID_LOG_ERROR, "Crop margin %f from the pipeline node is outside [0, 0.5); taken as 0.",
              static_cast<double>(margin));
      margin = 0;
    }
    // Kept twice on purpose: this member holds the node's own margin, while cropping_ratio_ is the
    // one published and may be zeroed by steps 8 and 9. Step 12 needs both.
    eis_crop_margin_ = margin;
    cropping_ratio_ = margin;
  }
  const ChiNodeInterface chi = Interface();
  // 8.
  uint32_t video_size[2] = {};
  const MetadataMap video_list = {{Id::video_resolution, video_size}};
  if (camera_vlor_chi_utils::QueryMetadataListFromCamx(video_list, 0, &chi, chi_session_, 0, nullptr)) {
    // Both sides must reach the limit: 4096x2160 counts as 4k, but 2160x3840 does not because its
    // width is too small.
    if (video_size[0] >= 3840 && video_size[1] >= 2160) {
      cropping_ratio_ = 0;
      // With no look-ahead, step 14 starts no checker thread. frame_delay_ is untouched, so step
      // 13 still publishes 18 when stabilisation is enabled.
      lookahead_frame_delay_ = 0;
      is_4k_video_ = true;
      EIS_LOG(ANDROID_LOG_INFO,
              "Do not crop frames for 4k video. Frame delay is set to %d. The assumption that 4k video only "
              "supports <= 30 fps must be met!",
              static_cast<int>(frame_delay_));
    }
  } else {
    EIS_LOG(ANDROID_LOG_ERROR, "%s", "Cannot get video resolution for cropping ration setting.");
  }
  // 9.
  if (create_info->modeWord == kModeVideo60Fps) {
    // Set for this mode whatever the video size, so the flag really means "no crop and no
    // look-ahead" rather than a resolution. Step 10 must therefore come after this block.
    is_4k_video_ = true;
    cropping_ratio_ = 0;
    lookahead_frame_delay_ = 0;
    frame_delay_ = kFrameDelay;
    EIS_LOG(ANDROID_LOG_DEBUG, "Disable Lookahead in 60Fps video mode, cropping_ratio_ %f",
            static_cast<double>(cropping_ratio_));
  }
  // 10.
  set_property("persist.camera.eis.is4kvideo", 0, &is_4k_video_, "Cannot set is_4k_video_ property for EIS node.");
  // Published after steps 8 and 9, the last places that can zero the ratio; earlier, others could
  // read a crop that is not applied.
  camera_vlor_chi_utils::PublishCamxMetaData(&cropping_ratio_, Id::eis_crop_margin, sizeof(float), 0, chi_session_,
                                             &chi);
  // 11.
  const uint32_t stab_mode = cropping_ratio_ > 0 ? 1 : 0;
  // Mode 1 stands only when a positive margin survived the steps above. With stabilisation
  // disabled, in 4k or in the 60 fps mode the ratio is 0 and the mode is 0.
  set_property("persist.camera.eis.stabmode", 6, &stab_mode, "Failed to set initial stabilization mode.");
  // 12. r < 0.5, so 2r - 1 is never 0.
  camera_vlor_chi_utils::SetIdentityBackwardWarpingGrid(0, &lookahead_grid_);
  // With an unpublished crop (mode 0) the node's margin goes into this grid instead. For a margin
  // of 0.1, an ordinary video gets a grid margin of 0 here and a 4k video gets 0.1.
  camera_vlor_chi_utils::SetIdentityBackwardWarpingGrid(stab_mode == 1 ? 0 : eis_crop_margin_, &stab_on_input_grid_);
  const float r = cropping_ratio_;
  // This is the margin that undoes an inset of r. For r = 0.1 it is 0.1 / -0.8 = -0.125, and 0.1 +
  // 0.8 * -0.125 = 0 brings the edge back to the frame's border. For r = 0 there is nothing to
  // undo.
  camera_vlor_chi_utils::SetIdentityBackwardWarpingGrid(r / (2 * r - 1), &stab_off_input_grid_);
  static const float kIdentity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  std::copy(kIdentity, kIdentity + 9, compensation_transform_);
  // 13.
  uint32_t frame_delay_tag = 0;
  // Unlike the bool helpers used in this file, this one reports success with 0.
  if (camera_vlor_chi_utils::GetVendorTag("org.quic.camera.eislookahead", "FrameDelay", &chi, &frame_delay_tag) == 0) {
    // The larger delay wins: a 4k video with stabilisation enabled has 18 and 0 and publishes 18,
    // while a disabled node in an ordinary mode has 0 and 0 and publishes 0.
    const uint32_t delay = std::max(frame_delay_, lookahead_frame_delay_);
    camera_vlor_chi_utils::PublishMetadata(&delay, frame_delay_tag,
                                           veviroru_zozurez_oravor::common::kMetadataFlagVendorSetting, 4, 0,
                                           chi_session_, &chi);
    EIS_LOG(ANDROID_LOG_DEBUG, "Extra request Buffer num %d", static_cast<int>(delay));
  } else {
    EIS_LOG(ANDROID_LOG_ERROR, "%s", "Cannot get vendor tag id for frame delay.");
  }
  // 14.
  if (eis_enabled_ && lookahead_frame_delay_ != 0) {
    // Both limits are plain fields read by the checker without a lock, so they must be written
    // before the thread starts. Starting the thread is the constructor's last step for the same
    // reason: it uses the members set above.
    fence_age_limit_ns_ = kFenceAgeLimitNs;
    fence_lag_limit_ns_ = kFenceLagLimitNs;
    // Set before the thread starts, since the thread leaves its loop as soon as it reads false.
    fence_checker_running_ = true;
    fence_checker_thread_ = std::thread(&EisManager::CheckFenceThread, this);
  } else {
    // False also tells ReleaseRemainingFences that there is no thread to join and no fence to
    // clear.
    fence_checker_running_ = false;
  }
}

EisManager::~EisManager() {
  // Comes first because the checker thread uses the slots and the session. It also joins the
  // thread; destroying a std::thread that is still joinable would end the process.
  ReleaseRemainingFences();
  if (riv_node_ != nullptr) {
    RivNodeDestroy(riv_node_);
    riv_node_ = nullptr;
  }
  if (gyro_poll_handle_ != nullptr) {
    VlorGyroPollDestroy(gyro_poll_handle_);
    gyro_poll_handle_ = nullptr;
  }
  if (gyro_direct_handle_ != nullptr) {
    VlorGyroDirectDestroy(gyro_direct_handle_);
    gyro_direct_handle_ = nullptr;
  }
  if (sensor_sync_handle_ != nullptr) {
    VlorSensorSyncDestroy(sensor_sync_handle_);
    sensor_sync_handle_ = nullptr;
  }
}

// The default "1" applies when the property is not set. Only a leading positive integer counts as
// on, so a text such as "true" parses as 0 and turns the node off. The other switches below follow
// the same rule.
bool EisManager::IsEisNodeEnabled() {
  return ReadIntProperty("persist.camera.eis.enable", "1", "persist.camera.eis.enable is set to %s", false) > 0;
}
bool EisManager::UseGyroPoll() {
  return ReadIntProperty("persist.camera.eis.usegyropoll", "1", "persist.camera.eis.usegyropoll is set to %s",
                         false) > 0;
}
bool EisManager::UseGyroDirect() {
  return ReadIntProperty("persist.camera.eis.usegyrodirect", "0", "persist.camera.eis.usegyrodirect is set to %s",
                         false) > 0;
}
bool EisManager::UseOISData() {
  return ReadIntProperty("persist.camera.eis.useois", "1", "persist.camera.eis.useois is set to %s", false) > 0;
}
bool EisManager::UseRawOISData() {
  return ReadIntProperty("persist.camera.eis.rawois", "0", "persist.camera.eis.rawois is set to %s", false) > 0;
}
// Passed on as read, apart from the 32-bit clamp: negative values also reach the pipeline node.
int32_t EisManager::GetVCMDelay() {
  return ReadIntProperty("persist.camera.eis.vcmdelay", "0", "%s is set to %s", true);
}
bool EisManager::IsTripodDetectorEnabled() {
  return ReadIntProperty("persist.camera.eis.checktripod", "1", "%s is set to %s", true) > 0;
}
bool EisManager::IsDumpingDebugData() {
  return ReadIntProperty("persist.camera.eis.debug", "0", "%s is set to %s", true) > 0;
}

int EisManager::SetBufferInfo(ChiNodeSetBufferPropertiesInfo* set_buffer_info) {
  // A gyro source that fails to start only leaves its ready flag false; the method still answers
  // success and goes on with the remaining steps.
  if (use_gyro_poll_) {
    StartGyroSource(&gyro_poll_handle_, &gyro_poll_ready_, &VlorGyroPollCreate, &VlorGyroPollEnable,
                    &VlorGyroPollDestroy, "%s %d Failed to create vlor_gyro_poll handle", __LINE__);
  }
  if (use_gyro_direct_) {
    StartGyroSource(&gyro_direct_handle_, &gyro_direct_ready_, &VlorGyroDirectCreate, &VlorGyroDirectEnable,
                    &VlorGyroDirectDestroy, "%s %d Failed to create vlor_gyro_direct handle", __LINE__);
  }
  if (dump_debug_data_) MakeDebugFolder();
  if (riv_node_ != nullptr && set_buffer_info->pFormat != nullptr) {
    static const char kPort[] = "frame_in";
    // The name length leaves out the terminating zero: "frame_in" gives 8.
    const RivPortDimension port = {kPort, sizeof(kPort) - 1, 0, set_buffer_info->pFormat->width,
                                   set_buffer_info->pFormat->height};
    RivNodeHALSetupFrameDimension(riv_node_, &port, 1);
  }
  return kVlorChiSuccess;
}

void EisManager::MakeDebugFolder() {
  const std::string folder = platform::PathUnderRoot(kDebugFolder);
  struct stat info;
  if (stat(folder.c_str(), &info) == 0) return;
  // Saved at once, because later library calls, logging included, may overwrite errno.
  const int stat_error = errno;
  if (stat_error == ENOENT) {
    // Creates only the last folder of the path; a missing parent makes it fail with ENOENT, which
    // is logged. The process umask can narrow the 0777 mode.
    if (mkdir(folder.c_str(), 0777) != 0) {
      EIS_LOG(ANDROID_LOG_ERROR, "%s: %d: createing %s failed. (errno: %d)", "SetBufferInfo", __LINE__, kDebugFolder,
              errno);
    }
    return;
  }
  EIS_LOG(ANDROID_LOG_ERROR, "%s: %d: stat(%s) failed: (errno: %d).", "SetBufferInfo", __LINE__, kDebugFolder,
          stat_error);
}

void EisManager::SetupMetadataList() {
  // Cleared first, so each early return below leaves the manager marked as not ready, even if an
  // earlier run had succeeded.
  metadata_list_ready_ = false;
  const ChiNodeInterface chi = Interface();
  const struct {
    const MetadataMap* list;
    const char* line;
  } kLists[] = {{&static_list_, "Cannot obtain static vendor tag id of %s"},
                {&dynamic_list_, "Cannot obtain dynamic vendor tag id of %s"},
                {&dynamic_optional_list_, "Cannot obtain dynamic optional vendor tag id of %s"},
                {&camx_list_, "Cannot obtain camx vendor tag id of %s"}};
  for (const auto& entry : kLists) {
    for (const auto& item : *entry.list) {
      uint32_t tag_id = 0;
      // The id itself is dropped; the call only proves that the tag resolves. The first failure
      // ends the whole set-up, naming the tag in the log.
      if (!camera_vlor_chi_utils::GetMetadataVendorTagID(item.first, &chi, &tag_id)) {
        EIS_LOG(ANDROID_LOG_ERROR, entry.line, MetadataTag(item.first)->name);
        return;
      }
    }
  }
  // Of the four lists only the static one is read here; the others are just checked for their
  // tags.
  if (!camera_vlor_chi_utils::QueryMetadataListFromCamx(static_list_, 0, &chi, chi_session_, 0, nullptr)) {
    EIS_LOG(ANDROID_LOG_ERROR, "%s", "Failed to obtain all static vendor tag values");
    return;
  }
  metadata_list_ready_ = true;
}

// ---- Fence slots ----

void EisManager::SetFence(uint64_t frame_number, int64_t exposure_start_ns) {
  // Frames 5, 25 and 45 all share slot 5. With a delay of 18, frame n + 18 still uses another slot
  // than frame n, since the first reuse comes at n + 20.
  fences_[frame_number % kFenceSlots].Set(frame_number, exposure_start_ns, chi_session_);
}

// The pointer names the slot, not the frame: once a frame 20 later has taken it, the same pointer
// leads to that frame's fence.
Fence* EisManager::GetFence(uint64_t frame_number) { return &fences_[frame_number % kFenceSlots]; }

void EisManager::ReleaseFence(uint64_t frame_number) { fences_[frame_number % kFenceSlots].Release(chi_session_); }

void EisManager::SignalFence(uint64_t frame_number) { fences_[frame_number % kFenceSlots].Signal(chi_session_); }

void EisManager::CheckFenceThread() {
  EIS_LOG(ANDROID_LOG_INFO, "%s", "Start fence check thread.");
  int32_t previous_frame = 0;
  // The flag is tested after each scan, so a stop request takes effect within about one sleep and
  // one scan, and joining the thread waits about that long. `previous_frame` lives across scans so
  // the order check spans them.
  do {
    android::SleepNanos(kCheckPeriodNs);
    ScanFences(android::elapsedRealtimeNano(), exposure_start_ns_.load(), &previous_frame);
  } while (fence_checker_running_.load());
  EIS_LOG(ANDROID_LOG_ERROR, "%s", "Stop fence checker.");
}

void EisManager::ScanFences(int64_t now, int64_t latest, int32_t* previous_frame) {
  // Starting after the last signalled slot visits consecutive frames oldest first. After frame 24
  // in slot 4 the scan runs 5 to 19 and then 0 to 4, so frame 25 comes before frame 40. The start
  // is fixed for the scan although next_fence_slot_ moves during it.
  const int32_t first_slot = next_fence_slot_;
  for (int i = 0; i < kFenceSlots; ++i) {
    const int slot = (first_slot + i) % kFenceSlots;
    const Fence::Values values = fences_[slot].GetValues();
    if (values.signaled || values.chi_fence == nullptr) continue;
    // Differences that wrap rather than overflow on absurd host times.
    const int64_t age = static_cast<int64_t>(static_cast<uint64_t>(now) - static_cast<uint64_t>(values.set_time_ns));
    const int64_t lag =
        static_cast<int64_t>(static_cast<uint64_t>(latest) - static_cast<uint64_t>(values.exposure_start_ns));
    bool signaled = false;
    // At an age of 275 ms, a lag of 260 ms signals the fence here, while a lag of 100 ms leaves it
    // waiting until its age passes 280 ms. The second branch thus covers a stream whose exposures
    // have stopped arriving.
    if (lag > fence_lag_limit_ns_ && age > fence_age_limit_ns_) {
      SignalFence(values.frame_number);
      signaled = true;
    } else if (age > kFenceForceNs) {
      SignalFence(values.frame_number);
      EIS_LOG(ANDROID_LOG_INFO, "Fence waiting timed out. Force processing the frame %lu",
              static_cast<unsigned long>(values.frame_number));
      signaled = true;
    }
    if (!signaled) continue;
    // A plain field, because only the checker thread writes it and ReleaseRemainingFences reads it
    // after joining that thread.
    next_fence_slot_ = (slot + 1) % kFenceSlots;
    const int32_t frame = static_cast<int32_t>(values.frame_number);
    // Subtracted as unsigned so the step across the 32-bit limit still counts as 1: from
    // 2147483647 to -2147483648 gives d = 1. Any other step is only logged, and the fence stays
    // signalled.
    const int32_t d = static_cast<int32_t>(static_cast<uint32_t>(frame) - static_cast<uint32_t>(*previous_frame));
    if (d != 1) {
      EIS_LOG(ANDROID_LOG_ERROR, "Out of order processing %d %d %d", frame, *previous_frame, d);
      EIS_LOG(ANDROID_LOG_ERROR, "%lu %lu", static_cast<unsigned long>(now), static_cast<unsigned long>(latest));
    }
    *previous_frame = frame;
  }
}

void EisManager::ReleaseRemainingFences() {
  // The exchange lets a single caller through; later calls, and managers that never started the
  // checker, return here.
  if (!fence_checker_running_.exchange(false)) return;
  // Joined before the slots are walked, so the checker no longer signals fences and
  // next_fence_slot_ has its final value.
  if (fence_checker_thread_.joinable()) fence_checker_thread_.join();
  for (int i = 0; i < kFenceSlots; ++i) {
    Fence& fence = fences_[(next_fence_slot_ + i) % kFenceSlots];
    const Fence::Values values = fence.GetValues();
    if (values.chi_fence == nullptr || values.signaled) continue;
    // Signalled (not marked) and released only while the slot still holds this very fence.
    int result = 0;
    // False means the slot was emptied or taken by another frame since the copy was made, so there
    // is nothing left to do for this fence.
    if (!fence.HostCallIfHolding(values.chi_fence, false, chi_session_, &result)) continue;
    if (result != 0) {
      EIS_LOG(ANDROID_LOG_ERROR, "%s: signaling frame %lu fence failed!", "ReleaseRemainingFences",
              static_cast<unsigned long>(values.frame_number));
      // After a failed signal the fence is neither waited for nor released here.
      continue;
    }
    bool cleared = false;
    for (int wait = 0; wait < kReleaseWaits && !cleared; ++wait) {
      android::SleepNanos(kReleaseWaitNs);
      // Any change of handle counts, whether the request emptied the slot through Release or
      // another frame took it.
      cleared = fence.GetValues().chi_fence != values.chi_fence;
    }
    if (cleared) continue;
    int release = 0;
    // The handle is compared once more, so a slot cleared just after the last wait makes no
    // release call and logs no failure.
    if (fence.HostCallIfHolding(values.chi_fence, true, chi_session_, &release) && release != 0) {
      EIS_LOG(ANDROID_LOG_ERROR, "%s: wait for frame %lu fence release failed!", "ReleaseRemainingFences",
              static_cast<unsigned long>(values.frame_number));
    }
  }
}

}  // namespace camera_vellor_eis
