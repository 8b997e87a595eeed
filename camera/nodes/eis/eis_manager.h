// One stabilisation node instance: created by the node's Create callback from the host's create
// record, handed to the host as the node session, deleted by Destroy. With look-ahead on, each
// frame's last pass waits on a host fence held in a ring of 20 slots, which a fence checker thread
// signals once enough later frames have come or the fence has waited too long.
#ifndef CAMERA_NODES_EIS_EIS_MANAGER_H_
#define CAMERA_NODES_EIS_EIS_MANAGER_H_

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

#include "camera/nodes/common/camera_metadata.h"
#include "camera/nodes/common/gyro_query.h"
#include "platform/camera/camsensorlink/camsensorlink_api.h"
#include "platform/camera/chi_node.h"
#include "platform/camera/rivlet/rivlet_api.h"

namespace camera_vellor_eis {

// One fence slot; every field is read and written under the slot's own mutex, except the handle
// read by GetChiFence on the thread that has just set it.
class Fence {
 public:
  struct Values {
    uint64_t frame_number = 0;
    int64_t exposure_start_ns = 0;
    int64_t set_time_ns = 0;
    bool signaled = false;
    CHIFENCEHANDLE chi_fence = nullptr;
  };

  // Takes the slot for a frame and creates its host fence. A fence of an earlier frame still
  // pending in the slot is first signalled and released to the host (logged), so that no request
  // waits for ever on an overwritten fence.
  void Set(uint64_t frame_number, int64_t exposure_start_ns, CHIHANDLE session);
  // Empties the slot after the frame's last pass and releases its host fence to the host.
  void Release(CHIHANDLE session);
  // Signals the host fence once (status 0); a second signal is logged and makes no host call.
  void Signal(CHIHANDLE session);
  Values GetValues();
  CHIFENCEHANDLE GetChiFence() const;
  // Under the slot lock: when the slot still holds `handle`, makes the host's signal (status 0,
  // the slot not marked) or release call with it, stores the host's result and returns true.
  bool HostCallIfHolding(CHIFENCEHANDLE handle, bool release, CHIHANDLE session, int* result);

 private:
  std::mutex mutex_;
  uint64_t frame_number_ = 0;
  int64_t exposure_start_ns_ = 0;
  int64_t set_time_ns_ = 0;
  CHIFENCEHANDLE chi_fence_ = nullptr;
  bool signaled_ = false;
};

class EisManager {
 public:
  static constexpr int kFenceSlots = 20;
  static constexpr int kSampleCount = 20;
  static_assert(kSampleCount == camera_vlor_chi_utils::kGyroSeriesSamples, "gyro series of the shared query");

  // A manager built from the create record, or none (null record, a record too short to hold the
  // mode word, or no memory).
  static EisManager* Create(const ChiNodeCreateInfo* create_info);
  // Releases everything the manager holds.
  ~EisManager();
  EisManager(const EisManager&) = delete;
  EisManager& operator=(const EisManager&) = delete;

  // A host result code (always 0).
  int SetBufferInfo(ChiNodeSetBufferPropertiesInfo* set_buffer_info);
  // One call of a request; the dependency record's sequence number picks the pass (0: declare the
  // dependencies, 1: read, send and publish the frame's metadata, 2: run the pipeline node and
  // publish its grid and transform). A host result code: 0, 1 on a metadata or publish failure, 2
  // on a bad input image count. Calls of one instance never overlap (the request lock).
  int ProcessRequest(ChiNodeProcessRequestInfo* process_request_info);
  // Stops the fence checker and signals the fences still pending (once; later calls do nothing).
  void ReleaseRemainingFences();

  // Resolves the tags of the static, dynamic, dynamic optional and camx lists and reads the static
  // list; `metadata_list_ready()` tells whether it succeeded.
  void SetupMetadataList();
  bool metadata_list_ready() const { return metadata_list_ready_; }

  // Fence slots: slot of a frame = frame number mod 20.
  void SetFence(uint64_t frame_number, int64_t exposure_start_ns);
  Fence* GetFence(uint64_t frame_number);
  void ReleaseFence(uint64_t frame_number);
  void SignalFence(uint64_t frame_number);

 private:
  friend class EisManagerTestPeer;  // the manager's tests read its state
  explicit EisManager(const ChiNodeCreateInfo* create_info);

  int ProcessPass0(ChiNodeProcessRequestInfo* info, std::unique_lock<std::mutex>* lock);
  // Pass 1; sets `*go_on` when pass 2 follows in the same call.
  int ProcessPass1(ChiNodeProcessRequestInfo* info, bool* go_on);
  int ProcessPass2(ChiNodeProcessRequestInfo* info, int result);
  // Gyro samples of the frame: without look-ahead up to the frame's target time (waiting at most
  // 10 ms), with look-ahead one query of the window [start, end].
  void QueryGyroDataWithoutLookAhead(uint64_t frame_number);
  void QueryGyroData(int64_t start_ns, int64_t end_ns, uint64_t frame_number);
  // Reads the frame's OIS samples and converts them to the pipeline node's units.
  void ConvertOisData(uint64_t frame_number);
  // Creates and enables the sensor sync on first use; false when the frame's gyro data is skipped.
  bool StartSensorSync(const char* operation, bool with_camera_id);
  // The gyro sources and the sample series a read writes.
  camera_vlor_chi_utils::GyroSourcesAndSeries GyroSources();
  // Sets the count of the five gyro items.
  void SetGyroCounts(uint64_t count);
  // Mid-exposure time of the crop's last row.
  int64_t GyroTargetTime() const;
  int64_t RelativeFrame(uint64_t frame_number) const;

  bool IsEisNodeEnabled();
  bool UseGyroPoll();
  bool UseGyroDirect();
  bool UseOISData();
  bool UseRawOISData();
  int32_t GetVCMDelay();
  bool IsTripodDetectorEnabled();
  bool IsDumpingDebugData();
  void CheckFenceThread();
  // One scan of the checker over the 20 slots at time `now` with the newest exposure start.
  void ScanFences(int64_t now, int64_t latest, int32_t* previous_frame);
  void MakeDebugFolder();

  using MetadataMap = veviroru_zozurez_oravor::common::MetadataMap;
  using MetadataCountMap = veviroru_zozurez_oravor::common::MetadataCountMap;
  using IcaGridRecord = veviroru_zozurez_oravor::common::IcaGridRecord;

  CHIHANDLE chi_session_ = nullptr;
  bool tripod_detector_enabled_ = false;
  bool dump_debug_data_ = false;
  bool is_4k_video_ = false;
  bool metadata_list_ready_ = false;
  MetadataMap static_list_;
  MetadataMap dynamic_list_;
  MetadataMap dynamic_optional_list_;
  MetadataMap gyro_list_;
  MetadataMap ois_list_;
  MetadataMap camx_list_;
  MetadataCountMap metadata_counts_;

  // Written by the request passes only (atomic store), read by the fence checker.
  std::atomic<int64_t> exposure_start_ns_{0};
  // What the dynamic list reads for soe_aligned_timestamp and sends to the pipeline node.
  int64_t soe_aligned_timestamp_ = 0;
  int64_t soe_hal_timestamp_ = 0;
  int32_t sensor_crop_info_[4] = {};
  uint32_t exposure_time_ = 0;
  int64_t rolling_shutter_skew_ = 0;
  uint32_t video_stabilization_mode_ = 0;
  uint32_t camera_id_ = 0;
  int32_t lens_vcm_position_ = 0;
  int32_t scaler_crop_region_[4] = {};
  int32_t source_crop_[4] = {};

  IcaGridRecord lookahead_grid_{};
  float grid_staging_[2 * veviroru_zozurez_oravor::common::kIcaGridVertices] = {};
  IcaGridRecord stab_on_input_grid_{};
  IcaGridRecord stab_off_input_grid_{};
  float compensation_transform_[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};

  int32_t active_sensor_array_size_[2] = {};
  float eis_crop_margin_ = 0;
  float cropping_ratio_ = 0;
  uint8_t video_stream_on_ = 0;
  int64_t time_budget_in_ms_ = 0;
  float focal_length_mm_ = 4.44f;
  float sensor_width_mm_ = 5.6448f;

  float gyro_azimuth_[kSampleCount] = {};
  float gyro_pitch_[kSampleCount] = {};
  float gyro_roll_[kSampleCount] = {};
  int64_t gyro_timestamp_[kSampleCount] = {};
  int64_t gyro_arrival_timestamp_[kSampleCount] = {};
  VlorGyroPollHandle gyro_poll_handle_ = nullptr;
  bool gyro_poll_ready_ = false;
  VlorGyroDirectHandle gyro_direct_handle_ = nullptr;
  bool gyro_direct_ready_ = false;
  VlorSensorSyncHandle sensor_sync_handle_ = nullptr;

  float ois_x_readout_[kSampleCount] = {};
  float ois_y_readout_[kSampleCount] = {};
  int64_t ois_timestamp_[kSampleCount] = {};
  int64_t sensor_timestamp_offset_ = 0;
  uint32_t sensor_binning_factor_[2] = {};

  bool eis_enabled_ = false;
  bool use_gyro_poll_ = false;
  bool use_gyro_direct_ = false;
  bool use_ois_data_ = false;
  bool use_raw_ois_data_ = false;
  int32_t vcm_delay_ = 0;
  RivNodeHandle riv_node_ = nullptr;
  int64_t first_frame_number_ = -1;
  uint32_t frame_delay_ = 0;
  uint32_t lookahead_frame_delay_ = 0;

  Fence fences_[kFenceSlots];
  std::atomic<bool> fence_checker_running_{false};
  std::thread fence_checker_thread_;
  int64_t fence_age_limit_ns_ = 0;
  int64_t fence_lag_limit_ns_ = 0;
  int32_t next_fence_slot_ = 0;
  int64_t last_gyro_timestamp_ = -1;
  std::mutex request_mutex_;
};

}  // namespace camera_vellor_eis

#endif  // CAMERA_NODES_EIS_EIS_MANAGER_H_
