// One warping node instance: created by the node's Create callback from the host's create record,
// handed to the host as the node session, deleted by Destroy.
#ifndef CAMERA_NODES_WARPING_WARPING_MANAGER_H_
#define CAMERA_NODES_WARPING_WARPING_MANAGER_H_

#include <cstdint>

#include "camera/nodes/common/camera_metadata.h"
#include "camera/nodes/common/gyro_query.h"
#include "platform/android/mutex.h"
#include "platform/camera/camsensorlink/camsensorlink_api.h"
#include "platform/camera/chi_node.h"
#include "platform/camera/rivlet/rivlet_api.h"

namespace camera_vellor_warping {

class WarpingManager {
 public:
  // A manager built from the create record, or none (null record, a record too short to hold the
  // mode word, or no memory).
  static WarpingManager* Create(const ChiNodeCreateInfo* create_info);
  // Releases the pipeline node and the sensor handles.
  ~WarpingManager();
  WarpingManager(const WarpingManager&) = delete;
  WarpingManager& operator=(const WarpingManager&) = delete;

  // Starts the gyro sources, prepares the debug folder and tells the pipeline node the input size.
  // Returns 0.
  int SetBufferInfo(ChiNodeSetBufferPropertiesInfo* set_buffer_info);
  // A host result code: 0, 1 on missing metadata or a failed publish, 2 on an input it cannot take.
  int ProcessRequest(ChiNodeProcessRequestInfo* process_request_info);

  // Checks every host tag of the lists and reads the static values; lists ready on success.
  void SetupMetadataList();
  // True when the frame's face metadata was read (no face included).
  bool QueryFaceInfo(uint64_t frame_num);
  // Fills the gyro series and their counts for the frame, waiting up to 10 ms for samples.
  void QueryGyroData(uint64_t frame_num);

  bool IsDumpingDebugData() const { return dump_debug_data_; }
  bool IsWarpingNodeEnabled() const { return enabled_; }
  int32_t GetVCMDelay() const { return vcm_delay_; }
  bool UseGyroDirect() const { return use_gyro_direct_; }
  bool UseGyroPoll() const { return use_gyro_poll_; }
  bool UseExternalFdInfo() const { return use_external_fd_info_; }
  int32_t GetFaceTrackerMethod() const { return face_tracker_method_; }

 private:
  explicit WarpingManager(const ChiNodeCreateInfo* create_info);

  using MetadataMap = veviroru_zozurez_oravor::common::MetadataMap;
  using MetadataCountMap = veviroru_zozurez_oravor::common::MetadataCountMap;
  using IcaGridRecord = veviroru_zozurez_oravor::common::IcaGridRecord;
  static constexpr int kGyroSamples = 20;
  static_assert(kGyroSamples == camera_vlor_chi_utils::kGyroSeriesSamples, "gyro series of the shared query");

  void SetNodeProperty(const char* name, int32_t type, const void* value, const char* refusal_line);
  int SecondCall(ChiNodeProcessRequestInfo* info, const ChiNodeInterface& chi_interface);
  int Publish(uint64_t frame_num, const ChiNodeInterface& chi_interface);
  void PassThroughDistortionCorrection(uint64_t frame_num, const ChiNodeInterface& chi_interface);
  void SetGyroCounts(uint32_t count);

  android::Mutex lock_;
  CHIHANDLE session_ = nullptr;
  bool dump_debug_data_ = false;
  bool lists_ready_ = false;
  MetadataMap static_list_;
  MetadataMap per_frame_list_;
  MetadataMap vcm_list_;
  MetadataMap gyro_list_;
  MetadataMap lens_distortion_list_;
  MetadataMap sensor_mode_list_;
  MetadataMap face_list_;
  MetadataCountMap counts_;
  int64_t exposure_start_ = 0;
  int32_t sensor_crop_[4] = {};
  int32_t face_buffer_crop_[4] = {};
  uint32_t exposure_time_ = 0;
  int64_t rolling_shutter_skew_ = 0;
  uint32_t video_stabilization_mode_ = 0;
  uint32_t distortion_correction_mode_ = 0;
  uint32_t camera_id_ = 0;
  int32_t lens_vcm_position_ = 0;
  float lens_distortion_coefficients_[12] = {};
  float lens_optical_center_[2] = {};
  float lens_normalization_[2] = {};
  uint32_t active_rectangle_[4] = {};
  uint32_t valid_rectangle_[4] = {};
  uint8_t distortion_correction_pass_through_ = 0;
  IcaGridRecord realtime_grid_{};
  float pipeline_grid_[2 * veviroru_zozurez_oravor::common::kIcaGridVertices] = {};
  float compensation_transform_[9] = {};
  int32_t active_array_size_[2] = {};
  float crop_margin_ = 0.0f;
  int64_t time_budget_ = 0;
  float focal_length_ = 2.97f;
  float sensor_width_ = 3.6736f;
  uint8_t video_stream_on_ = 0;
  int64_t sensor_timestamp_offset_ = 0;
  RivNodeHandle node_ = nullptr;
  int64_t first_frame_number_ = -1;
  float gyro_azimuth_[kGyroSamples] = {};
  float gyro_pitch_[kGyroSamples] = {};
  float gyro_roll_[kGyroSamples] = {};
  int64_t gyro_timestamps_[kGyroSamples] = {};
  int64_t gyro_arrival_timestamps_[kGyroSamples] = {};
  int32_t scaler_crop_region_[4] = {};
  int32_t crop_region_source_[4] = {};
  bool enabled_ = false;
  int32_t vcm_delay_ = 0;
  VlorGyroPollHandle gyro_poll_ = nullptr;
  bool gyro_poll_ready_ = false;
  VlorGyroDirectHandle gyro_direct_ = nullptr;
  bool gyro_direct_ready_ = false;
  bool use_gyro_direct_ = false;
  bool use_gyro_poll_ = false;
  VlorSensorSyncHandle sensor_sync_ = nullptr;
  int64_t last_gyro_sample_time_ = -1;
  bool photo_mode_ = false;
  bool use_external_fd_info_ = false;
  float face_rects_[40] = {};
  int32_t face_ids_[10] = {};
  float face_landmarks_xy_[120] = {};
  float face_landmarks_z_[10] = {};
  float face_pose_[30] = {};
  int32_t face_num_landmarks_[60] = {};
  IcaGridRecord look_ahead_grid_{};
  int32_t face_tracker_method_ = 0;
  uint32_t process_values_[2] = {0, 1};
};

}  // namespace camera_vellor_warping

#endif  // CAMERA_NODES_WARPING_WARPING_MANAGER_H_
