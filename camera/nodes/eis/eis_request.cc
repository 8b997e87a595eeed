// The stabilisation manager's request passes: the dependencies of pass 0, the frame metadata, gyro
// and OIS samples of pass 1 with the input grid and crops it publishes, and pass 2's pipeline-node
// run with the grid and transform it publishes.
#include <android/log.h>

#include <cmath>
#include <cstdint>
#include <cstring>

#include "camera/nodes/common/gyro_query.h"
#include "camera/nodes/common/vlor_chi_utils.h"
#include "camera/nodes/eis/chi_node_eis.h"
#include "camera/nodes/eis/eis_manager.h"
#include "platform/android/system_clock.h"

namespace camera_vellor_eis {
namespace {

constexpr char kTag[] = "vlor_eis";
// Added to the exposure start to give the end of the gyro window, in nanoseconds: an exposure
// starting at 1,001 ms is queried up to about 1,067.7 ms.
constexpr int64_t kGyroWindowNs = 66666666;
constexpr int64_t kNoLookAheadSleepUs = 5000;
constexpr int32_t kTypeFloat = 2;
// Shared by the three list queries of pass 1, so the log line alone does not tell which list
// failed.
constexpr char kMetadataLine[] = "Cannot set per-frame metadata.";
constexpr char kMeshLine[] = "Failed publish backward warping mesh to IPE.";

using veviroru_zozurez_oravor::common::CameraMetadataTagId;
using veviroru_zozurez_oravor::common::IcaGridRecord;
using veviroru_zozurez_oravor::common::kIcaGridVertices;
using Id = CameraMetadataTagId;

#define EIS_LOG(priority, ...) __android_log_print(priority, kTag, __VA_ARGS__)

// The five gyro series run in parallel, one entry per sample, so SetGyroCounts gives them all the
// same count.
constexpr Id kGyroCountItems[] = {Id::gyro_timestamp, Id::gyro_azimuth, Id::gyro_pitch, Id::gyro_roll,
                                  Id::gyro_arrival_timestamp};

// Host times are outside input: sums wrap rather than overflow.
int64_t WrapAdd(int64_t a, int64_t b) {
  // Unsigned addition is defined modulo 2^64 where signed overflow is undefined: INT64_MAX plus 1
  // comes out as INT64_MIN.
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

// A crop value in 32 bits: the truncation saturates at the 32-bit bounds (NaN gives 0).
int32_t SaturateToInt32(double value) {
  // NaN fails both comparisons below and would reach the cast, which is undefined for it.
  if (std::isnan(value)) return 0;
  if (value >= 2147483647.0) return INT32_MAX;
  if (value <= -2147483648.0) return INT32_MIN;
  // Only values strictly inside the bounds get here, and the cast drops the fraction: 150.15 gives
  // 150.
  return static_cast<int32_t>(value);
}

}  // namespace

int EisManager::ProcessRequest(ChiNodeProcessRequestInfo* process_request_info) {
  ChiNodeProcessRequestInfo* info = process_request_info;
  // The sequence number lives in the dependency record: a request without one cannot be placed.
  if (info->pDependency == nullptr) {
    EIS_LOG(ANDROID_LOG_ERROR, "%s", "Invalid argument: process_request_info->pDependency is nullptr.");
    return kVlorChiInvalidArg;
  }
  // Pass 0 gives this lock up early, which is why it is a unique_lock passed by pointer. Passes 1
  // and 2 hold it until they return, including any wait for gyro samples.
  std::unique_lock<std::mutex> lock(request_mutex_);
  switch (info->pDependency->processSequenceId) {
    case 0:
      return ProcessPass0(info, &lock);
    case 1: {
      bool go_on = false;
      const int result = ProcessPass1(info, &go_on);
      // Pass 1's result is handed on, so a publish that failed there is still reported as 1 when
      // pass 2 succeeds. An early return from pass 1 leaves go_on false and pass 2 does not run.
      return go_on ? ProcessPass2(info, result) : result;
    }
    case 2:
      return ProcessPass2(info, 0);
    default:
      return 0;
  }
}

int EisManager::ProcessPass0(ChiNodeProcessRequestInfo* info, std::unique_lock<std::mutex>* lock) {
  const ChiNodeInterface chi = ChiInterface();
  ChiDependencyInfo* dependency = info->pDependency;
  // Setup is tried again on each pass 0 until it succeeds. Its outcome is read from the flag,
  // hence the second test.
  if (!metadata_list_ready_) SetupMetadataList();
  if (!metadata_list_ready_) {
    EIS_LOG(ANDROID_LOG_ERROR, "%s", "Vendor tag ids or static vendor tag values unavailable.");
    return 1;
  }
  camera_vlor_chi_utils::SetMetadataDependency(dynamic_list_, info, &chi);
  // Asks the host to call back with sequence 1 once the declared items are available.
  dependency->processSequenceId = 1;
  dependency->hNodeSession = chi_session_;
  // The number is negative until a frame gets through pass 1's required queries, and a stream that
  // starts at frame 0 never sets the word: first frame 0 leaves it clear, first frame 1 sets it.
  if (first_frame_number_ >= 1) dependency->hostWord1260 = 1;
  // The sleep decision and the frame number are copied while the lock is still held, for use after
  // it is released.
  const bool sleep = lookahead_frame_delay_ == 0 && eis_enabled_;
  const uint64_t frame_number = info->frameNum;
  // The sleep and the host's entry touch no shared state: other calls may run meanwhile.
  lock->unlock();
  if (sleep) android::SleepMicros(kNoLookAheadSleepUs);
  if (chi.pRequestNotify != nullptr) {
    ChiNodeRequestNotifyInfo notify{};
    notify.size = sizeof(notify);
    notify.hChiSession = chi_session_;
    notify.frameNum = frame_number;
    notify.reserved24 = 0;
    chi.pRequestNotify(&notify);
  }
  return 0;
}

// An unreadable required list ends the pass with 1 before anything is published. A failed publish
// only records 1 and the remaining steps still run.
int EisManager::ProcessPass1(ChiNodeProcessRequestInfo* info, bool* go_on) {
  const ChiNodeInterface chi = ChiInterface();
  ChiDependencyInfo* dependency = info->pDependency;
  const uint64_t frame_number = info->frameNum;
  int result = 0;
  dependency->hostWord1264 = 1;
  if (!camera_vlor_chi_utils::QueryMetadataListFromCamx(dynamic_list_, frame_number, &chi, chi_session_, 0,
                                                       nullptr)) {
    EIS_LOG(ANDROID_LOG_ERROR, "%s", kMetadataLine);
    return 1;
  }
  // These items are optional: a failure is logged, but the result stays 0 and the frame goes on.
  if (!camera_vlor_chi_utils::QueryMetadataListFromCamx(dynamic_optional_list_, frame_number, &chi, chi_session_, 0,
                                                       nullptr)) {
    EIS_LOG(ANDROID_LOG_ERROR, "%s", kMetadataLine);
  }
  if (!camera_vlor_chi_utils::QueryMetadataListFromCamx(camx_list_, frame_number, &chi, chi_session_, 0, nullptr)) {
    EIS_LOG(ANDROID_LOG_ERROR, "%s", kMetadataLine);
    return 1;
  }
  // The source crop must be saved before the shrink further down overwrites scaler_crop_region_ in
  // place; both versions are published.
  std::memcpy(source_crop_, scaler_crop_region_, sizeof(source_crop_));
  // Set only after the required lists were read, so a frame that failed there does not become
  // frame 0 of the pipeline node's numbering.
  if (first_frame_number_ < 0) first_frame_number_ = static_cast<int64_t>(frame_number);

  int64_t exposure_start = exposure_start_ns_.load();
  if (eis_enabled_) {
    // Before the first gyro query there is no sensor sync yet: the first frame keeps the
    // unsynchronised start of frame.
    exposure_start = camera_vlor_chi_utils::GetExposureStartTimestampVsync(
        frame_number, chi_session_, sensor_sync_handle_, sensor_timestamp_offset_, &chi);
    // Stored before the gyro queries because GyroTargetTime and QueryGyroDataWithoutLookAhead read
    // the start back from this member.
    exposure_start_ns_.store(exposure_start);
    // Both timestamps read from the metadata are replaced, so the pipeline node is sent the
    // computed exposure start under either item.
    soe_aligned_timestamp_ = exposure_start;
    soe_hal_timestamp_ = exposure_start;
    if (lookahead_frame_delay_ == 0) {
      QueryGyroDataWithoutLookAhead(frame_number);
    } else {
      // A negative value means no sample has been read yet, so the first window opens at this
      // frame's exposure start.
      if (last_gyro_timestamp_ < 0) last_gyro_timestamp_ = exposure_start;
      QueryGyroData(last_gyro_timestamp_, WrapAdd(exposure_start, kGyroWindowNs), frame_number);
    }
    ConvertOisData(frame_number);
    // Pipeline-library calls are made only while a pipeline node exists.
    if (riv_node_ != nullptr) {
      const int64_t relative = RelativeFrame(frame_number);
      // This has to follow the gyro queries and ConvertOisData, which fill the buffers and the
      // counts that are sent here.
      for (const MetadataMap* list : {&static_list_, &dynamic_list_, &dynamic_optional_list_, &gyro_list_, &ois_list_}) {
        camera_vlor_chi_utils::SendMetadataToRivletNode(riv_node_, *list, &metadata_counts_, relative);
      }
    }
  }
  // The checker thread signals the fence, so one is handed to the host only while that thread
  // runs. The fence count of 1 also keeps pass 2 out of this call: the host makes it later, with
  // sequence 2.
  if (eis_enabled_ && fence_checker_running_.load()) {
    SetFence(frame_number, exposure_start);
    // The slot's handle, empty when the host failed to create the fence ("Create fence failure %d"):
    // the checker then skips the slot and pass 2 finds no fence to release.
    dependency->pChiFences[0] = GetFence(frame_number)->GetChiFence();
    dependency->fenceCount = 1;
  }
  const IcaGridRecord& input_grid =
      video_stabilization_mode_ != 0 && eis_enabled_ ? stab_on_input_grid_ : stab_off_input_grid_;
  if (!camera_vlor_chi_utils::PublishCamxMetaData(&input_grid, Id::realtime_grid_transform, sizeof(IcaGridRecord),
                                                  frame_number, chi_session_, &chi)) {
    EIS_LOG(ANDROID_LOG_ERROR, "%s", kMeshLine);
    result = 1;
  }
  if (!camera_vlor_chi_utils::PublishCamxMetaData(source_crop_, Id::scaler_crop_region_source, 16, frame_number,
                                                  chi_session_, &chi)) {
    EIS_LOG(ANDROID_LOG_ERROR, "%s", "Failed publish scaler crop region source.");
    result = 1;
  }
  if (eis_enabled_ && video_stabilization_mode_ != 0) {
    // Each product in single precision, truncated toward zero.
    const float m = eis_crop_margin_;
    const float keep = 1.0f - 2.0f * m;
    const float width = static_cast<float>(source_crop_[2]);
    const float height = static_cast<float>(source_crop_[3]);
    // The margin is truncated before the origin is added, and the sum is formed in double so that
    // it cannot overflow: origin 10, width 1001 and margin 0.15 give 10 + 150 = 160. An origin of
    // INT32_MAX stays at INT32_MAX.
    scaler_crop_region_[0] =
        SaturateToInt32(static_cast<double>(source_crop_[0]) + SaturateToInt32(static_cast<double>(width * m)));
    scaler_crop_region_[1] =
        SaturateToInt32(static_cast<double>(source_crop_[1]) + SaturateToInt32(static_cast<double>(height * m)));
    scaler_crop_region_[2] = SaturateToInt32(static_cast<double>(width * keep));
    scaler_crop_region_[3] = SaturateToInt32(static_cast<double>(height * keep));
  }
  // The count is 4 for this item, one per int32 value, while the source and warped items take 16,
  // the size in bytes. All of them carry the same four-value layout.
  if (!camera_vlor_chi_utils::PublishCamxMetaData(scaler_crop_region_, Id::scaler_crop_region, 4, frame_number,
                                                  chi_session_, &chi)) {
    EIS_LOG(ANDROID_LOG_ERROR, "%s", "Failed publish scaler crop region.");
    result = 1;
  }
  if (!camera_vlor_chi_utils::PublishCamxMetaData(scaler_crop_region_, Id::scaler_crop_region_warped, 16,
                                                  frame_number, chi_session_, &chi)) {
    EIS_LOG(ANDROID_LOG_ERROR, "%s", "Failed publish scaler crop region.");
    result = 1;
  }
  // With no declared items and no fence there is nothing for the host to wait on, so the caller
  // runs pass 2 at once.
  if (dependency->count == 0 && dependency->fenceCount == 0) {
    *go_on = true;
    return result;
  }
  dependency->processSequenceId = 2;
  dependency->hNodeSession = chi_session_;
  return result;
}

// The result passed in is kept unless a publish fails here, which makes it 1. A wrong image count
// returns 2 before anything is published and leaves doneWord unset.
int EisManager::ProcessPass2(ChiNodeProcessRequestInfo* info, int result) {
  const ChiNodeInterface chi = ChiInterface();
  const uint64_t frame_number = info->frameNum;
  // Read once, so that the early return and the normal end decide alike about the fence even if
  // the checker stops meanwhile.
  const bool fenced = eis_enabled_ && fence_checker_running_.load();
  if (eis_enabled_) {
    // The input list is checked to exist before it is read.
    const ChiImageList* input =
        info->inputNum == 0 || info->phInputBuffer == nullptr ? nullptr : info->phInputBuffer[0];
    const uint32_t count = input == nullptr ? 0 : input->imageCount;
    if (count != 1) {
      EIS_LOG(ANDROID_LOG_ERROR, "Input image count > 1 (%d).", static_cast<int>(count));
      // The frame's fence is not left waiting in its slot.
      if (fenced) ReleaseFence(frame_number);
      return 2;
    }
    if (riv_node_ != nullptr) {
      const int64_t relative = RelativeFrame(frame_number);
      const veviroru_zozurez_oravor::common::RivFrame frame = VlorChiUtils::ConvertRivFrame(input);
      // The image must be bound before the node processes the frame, and the results are received
      // afterwards, all under the same relative frame number.
      RivNodeBindFrame(riv_node_, "frame_in", relative, &frame);
      RivNodeHALCallProcessFrame(riv_node_, relative);
      ReceiveDataFromRivNode(riv_node_, static_cast<int32_t>(Id::realtime_grid_transform), kTypeFloat,
                             static_cast<int32_t>(2 * kIcaGridVertices), 0, relative, grid_staging_);
      // The node delivers all x values first and then all y values, while the record holds x, y
      // pairs. Vertex 5 takes grid_staging_[5] and grid_staging_[kIcaGridVertices + 5] into
      // entries 10 and 11.
      for (uint32_t i = 0; i < kIcaGridVertices; ++i) {
        lookahead_grid_.vertices[2 * i] = grid_staging_[i];
        lookahead_grid_.vertices[2 * i + 1] = grid_staging_[kIcaGridVertices + i];
      }
      // Nine floats, the 36 bytes published below.
      ReceiveDataFromRivNode(riv_node_, static_cast<int32_t>(Id::eis_compensation_transform), kTypeFloat, 9, 0,
                             relative, compensation_transform_);
    }
  }
  // This also runs on a disabled node or without a pipeline node, and then sends whatever the grid
  // and transform members already hold.
  if (!camera_vlor_chi_utils::PublishCamxMetaData(&lookahead_grid_, Id::video_grid_transform, sizeof(IcaGridRecord),
                                                  frame_number, chi_session_, &chi)) {
    EIS_LOG(ANDROID_LOG_ERROR, "%s", kMeshLine);
    result = 1;
  }
  if (!camera_vlor_chi_utils::PublishCamxMetaData(compensation_transform_, Id::eis_compensation_transform, 36,
                                                  frame_number, chi_session_, &chi)) {
    EIS_LOG(ANDROID_LOG_ERROR, "%s", "Failed publish compensation transform.");
    result = 1;
  }
  // Set even when a publish failed; the failure shows only in the result.
  info->doneWord = 1;
  if (fenced) ReleaseFence(frame_number);
  return result;
}

int64_t EisManager::RelativeFrame(uint64_t frame_number) const {
  // Subtracting as unsigned avoids signed overflow, and a frame before the first comes out
  // negative: with first frame 20, frame 22 gives 2 and frame 18 gives -2.
  return static_cast<int64_t>(frame_number - static_cast<uint64_t>(first_frame_number_));
}

// The time the newest gyro sample must reach to cover the frame. With a 10 ms exposure, a skew of
// 33,000,000 ns and a single-precision readout of 33,000,002 ns, it is the exposure start +
// 5,000,000 - 1 + 33,000,002 ns. Index 3 of the crop and index 1 of the array size are heights.
int64_t EisManager::GyroTargetTime() const {
  return camera_vlor_chi_utils::GyroTargetTime({exposure_start_ns_.load(), exposure_time_, rolling_shutter_skew_,
                                                sensor_crop_info_[3], sensor_binning_factor_[1],
                                                active_sensor_array_size_[1]});
}

camera_vlor_chi_utils::GyroSourcesAndSeries EisManager::GyroSources() {
  // The fields are filled by position, so this order must match the struct. The gyro helpers write
  // samples into these member series, which is why callers can read gyro_timestamp_ afterwards.
  return {use_gyro_direct_, gyro_direct_ready_, gyro_direct_handle_, use_gyro_poll_,  gyro_poll_ready_,
          gyro_poll_handle_, gyro_timestamp_,    gyro_azimuth_,       gyro_pitch_,      gyro_roll_,
          gyro_arrival_timestamp_};
}

bool EisManager::StartSensorSync(const char* operation, bool with_camera_id) {
  // A failed creation leaves the handle null and is retried on the next frame. After a failed
  // enable the handle stays, so later calls return true here without enabling again.
  if (sensor_sync_handle_ != nullptr) return true;
  sensor_sync_handle_ = VlorSensorSyncCreate(camera_id_);
  if (sensor_sync_handle_ == nullptr) {
    // with_camera_id changes only the wording of the log lines.
    if (with_camera_id) {
      EIS_LOG(ANDROID_LOG_ERROR, "%s %d Failed to create vlor_sensor_sync_handle for %d.", operation, __LINE__,
              static_cast<int>(camera_id_));
    } else {
      EIS_LOG(ANDROID_LOG_ERROR, "%s %d Failed to create vlor_sensor_sync_handle", operation, __LINE__);
    }
    return false;
  }
  if (VlorSensorSyncEnable(sensor_sync_handle_) != 0) {
    if (with_camera_id) {
      EIS_LOG(ANDROID_LOG_ERROR, "%s %d Failed to enable sensor_sync events for %d.", operation, __LINE__,
              static_cast<int>(camera_id_));
    } else {
      EIS_LOG(ANDROID_LOG_ERROR, "%s %d Failed to enable sensor_sync events.", operation, __LINE__);
    }
    return false;
  }
  return true;
}

void EisManager::SetGyroCounts(uint64_t count) {
  for (Id id : kGyroCountItems) metadata_counts_[id] = static_cast<uint32_t>(count);
}

void EisManager::QueryGyroDataWithoutLookAhead(uint64_t /*frame_number*/) {
  if (!StartSensorSync("QueryGyroDataWithoutLookAhead", false)) return;
  const int64_t target = GyroTargetTime();
  const int64_t exposure_start = exposure_start_ns_.load();
  if (last_gyro_timestamp_ < 0) last_gyro_timestamp_ = exposure_start;
  // Reads the window repeatedly until the newest sample reaches the target, giving up after a
  // little more than 10 ms. A window without samples ends the wait at once.
  const uint64_t count = camera_vlor_chi_utils::WaitForGyroSamples(GyroSources(), last_gyro_timestamp_,
                                                                    WrapAdd(exposure_start, kGyroWindowNs), target);
  SetGyroCounts(count);
  // The next window opens at the newest sample. With no samples the old start is kept, so the next
  // window reaches back over the gap, and the index count - 1 is not formed.
  if (count > 0) last_gyro_timestamp_ = gyro_timestamp_[count - 1];
}

void EisManager::QueryGyroData(int64_t start_ns, int64_t end_ns, uint64_t /*frame_number*/) {
  if (!StartSensorSync("QueryGyroData", true)) return;
  // A single read without waiting, unlike the road without look-ahead.
  const uint64_t count = camera_vlor_chi_utils::ReadGyroSources(GyroSources(), start_ns, end_ns);
  SetGyroCounts(count);
  if (count > 0) last_gyro_timestamp_ = gyro_timestamp_[count - 1];
}

void EisManager::ConvertOisData(uint64_t frame_number) {
  const ChiNodeInterface chi = ChiInterface();
  // With OIS switched off the query is skipped, but the same line is logged and the counts are
  // zeroed as for a failed query, so no samples of an earlier frame are sent.
  if (!use_ois_data_ || !camera_vlor_chi_utils::QueryMetadataListFromCamx(ois_list_, frame_number, &chi, chi_session_,
                                                                         0, &metadata_counts_)) {
    EIS_LOG(ANDROID_LOG_ERROR, "%s", "OIS data is unavailable. Return zero samples.");
    metadata_counts_[Id::ois_timestamp] = 0;
    metadata_counts_[Id::ois_x_readout] = 0;
    metadata_counts_[Id::ois_y_readout] = 0;
    return;
  }
  if (use_raw_ois_data_) return;
  const auto it = metadata_counts_.find(Id::ois_x_readout);
  if (it == metadata_counts_.end()) {
    EIS_LOG(ANDROID_LOG_ERROR, "%s", "Number of OIS samples are not set!");
    return;
  }
  // The published count can exceed the buffers: 1000 is cut to 20 before it bounds the loop.
  const uint32_t count = it->second < static_cast<uint32_t>(kSampleCount) ? it->second : kSampleCount;
  for (uint32_t i = 0; i < count; ++i) {
    // Both inputs are copied first because each output needs both and the arrays are overwritten
    // in place. For x = 100 and y = 50 the results are about 0.299 and -0.894.
    const float x = ois_x_readout_[i];
    const float y = ois_y_readout_[i];
    ois_x_readout_[i] = 0.00598233f * x - 0.00598233f * y;
    ois_y_readout_[i] = -0.00595971f * x - 0.00595971f * y;
  }
}

}  // namespace camera_vellor_eis
