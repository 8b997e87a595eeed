// Node support shared by the two pipeline-node plug-ins: the callbacks both fill in, the check of a
// process-request record, the buffer-query answer, and the templates of the callbacks that hand a
// record to a node's manager. This code logs without a tag unless a caller gives its own.
#ifndef CAMERA_NODES_COMMON_VLOR_CHI_UTILS_H_
#define CAMERA_NODES_COMMON_VLOR_CHI_UTILS_H_

#include <android/log.h>

#include <mutex>
#include <new>

#include "camera/nodes/common/camera_metadata.h"
#include "platform/camera/camsensorlink/camsensorlink_api.h"
#include "platform/camera/chi_node.h"
#include "platform/camera/rivlet/rivlet_api.h"

// Host result codes the nodes answer.
constexpr int kVlorChiSuccess = 0;
constexpr int kVlorChiFailed = 1;
constexpr int kVlorChiInvalidArg = 5;
constexpr int kVlorChiNoMemory = 8;

// The tag of the shared support code's lines: none.
constexpr char kVlorNoLogTag[] = "";
// An error line of the shared support code (no tag).
void VlorLogError(const char* format, ...) __attribute__((format(printf, 1, 2)));

class VlorChiUtils {
 public:
  static int DummyGetCaps(ChiNodeCapsInfo* caps_info);
  static int DummyQueryBufferInfo(ChiNodeQueryBufferInfo* query_buffer_info);

  // HAL pixel format of a ChiFormat value (0x11F for every format not mapped).
  static uint32_t ChiFormatToHALFormat(uint32_t chi_format);
  // The frame description of image 0 of a list. A plane count above the three planes an image
  // record holds is logged and cut to three; a null list gives an all-zero description.
  static veviroru_zozurez_oravor::common::RivFrame ConvertRivFrame(const ChiImageList* image_list);
  // Imports every image of every input and then output list of a request into the buffer library,
  // with the list's plane sizes summed (as 32 bits) over its planes. Plane and image counts above
  // what an image list holds are logged and cut; null lists are skipped. Warping node only.
  static void ImportFramesToDorn(const ChiNodeProcessRequestInfo* process_request_info);
};

namespace camera_vlor_chi_utils {

// 5 for a null record or node session, 1 for a record under 96 bytes, else 0.
int CheckProcessRequest(const ChiNodeProcessRequestInfo* info);

// Answers a buffer query: the port-count lines under `log_tag`, the first connected input's
// requirement copied into the first output's option, and the first input's option set to
// `input_option` (or to that same requirement when null). 5 with the invalid-argument line when the
// record, a needed port or a requirement is missing.
int AnswerBufferQuery(ChiNodeQueryBufferInfo* query_buffer_info, const char* log_tag,
                      const ChiNodeBufferRequirement* input_option);

// The vendor tags both plug-ins declare: the "Enabled" tag of the node's own section and the four
// tags of "vlor.camera.settings" (byte type, counts in bytes).
extern const ChiVendorTagData kNodeEnabledTags[1];
extern const ChiVendorTagData kVlorCameraSettingsTags[4];

// Whether the host's table may be filled: false, with the plug-in's error line, for a null table or a
// size word other than 112 (the table is left as the host wrote it).
bool AcceptNodeCallbacks(const ChiNodeCallbacks* node_callbacks, const char* log_tag);

// Whether a create record can be read: not null and long enough to hold the mode word at byte 40.
bool ReadableCreateRecord(const ChiNodeCreateInfo* create_info);

// A node's process-wide copy of the host interface: written whole under a lock, read whole by each
// call, so a late second write cannot tear a copy in use. Zero until set.
class NodeInterfaceCopy {
 public:
  void Set(const ChiNodeInterface& host_interface);
  // The set-node-interface callback's copy: a null record logs the plug-in's error line and leaves
  // the copy as it was.
  void SetFrom(const ChiNodeInterface* host_interface, const char* log_tag);
  ChiNodeInterface Get() const;

 private:
  mutable std::mutex mutex_;
  ChiNodeInterface copy_{};
};

// ---- The callbacks that hand a record to a node's manager (Manager::Create, ~Manager,
// SetBufferInfo, ProcessRequest) ----

template <typename Manager>
int CreateNode(ChiNodeCreateInfo* create_info, const char* log_tag, const char* failure_line) {
  __android_log_print(ANDROID_LOG_INFO, log_tag, "%s", "Create");
  Manager* manager = Manager::Create(create_info);
  if (manager == nullptr) {
    __android_log_print(ANDROID_LOG_ERROR, log_tag, "%s", failure_line);
    return kVlorChiNoMemory;
  }
  create_info->phNodeSession = manager;
  return kVlorChiSuccess;
}

template <typename Manager>
int DestroyNode(ChiNodeDestroyInfo* destroy_info, const char* log_tag) {
  __android_log_print(ANDROID_LOG_INFO, log_tag, "%s", "Destroy");
  if (destroy_info != nullptr && destroy_info->hNodeSession != nullptr) {
    delete static_cast<Manager*>(destroy_info->hNodeSession);
    destroy_info->hNodeSession = nullptr;
  }
  return kVlorChiSuccess;
}

template <typename Manager>
int SetNodeBufferInfo(ChiNodeSetBufferPropertiesInfo* set_buffer_info, const char* log_tag) {
  if (set_buffer_info == nullptr || set_buffer_info->hNodeSession == nullptr) {
    __android_log_print(ANDROID_LOG_ERROR, log_tag, "%s",
                        "Invalid argument: set_buffer_info or set_buffer_info->hNodeSession is nullptr.");
    return kVlorChiInvalidArg;
  }
  if (set_buffer_info->size < 32) {
    __android_log_print(ANDROID_LOG_ERROR, log_tag, "%s", "set_buffer_info is smaller than expected.");
    return kVlorChiFailed;
  }
  return static_cast<Manager*>(set_buffer_info->hNodeSession)->SetBufferInfo(set_buffer_info);
}

template <typename Manager>
int ProcessNodeRequest(ChiNodeProcessRequestInfo* process_request_info) {
  const int result = CheckProcessRequest(process_request_info);
  if (result != kVlorChiSuccess) return result;
  return static_cast<Manager*>(process_request_info->hNodeSession)->ProcessRequest(process_request_info);
}

// ---- The tag table and host metadata access ----

using veviroru_zozurez_oravor::common::CameraMetadataTagId;
using veviroru_zozurez_oravor::common::MetadataCountMap;
using veviroru_zozurez_oravor::common::MetadataMap;

// The host's number of a vendor tag through the interface's vendor-tag base entry: the host's
// result (0 success, `tag_id` written only then; otherwise the lookup line).
int GetVendorTag(const char* section, const char* tag, const ChiNodeInterface* chi_interface, uint32_t* tag_id);
// The item's host tag number without its flag: standard tags without a host call, vendor tags by
// name. False for a failed lookup and for an item without a host tag.
bool GetMetadataVendorTagID(CameraMetadataTagId id, const ChiNodeInterface* chi_interface, uint32_t* tag_id);
bool SupportDependency(CameraMetadataTagId id);
uint32_t GetMaxDataUnits(CameraMetadataTagId id);
// Element size times Units, in bytes.
uint32_t GetMetadataSize(CameraMetadataTagId id);

// The host's payload of an item for a request (`offset` requests back), or null; `count` receives
// the host's element count of the payload.
const void* QueryMetadataFromCamX(CameraMetadataTagId id, uint64_t request_id, const ChiNodeInterface* chi_interface,
                                  CHIHANDLE session, int64_t offset, uint64_t* count);
// Queries and converts every item of a list into its storage; true when none failed. A payload
// shorter than what the item's converter reads fails that item and leaves its storage unchanged.
bool QueryMetadataListFromCamx(const MetadataMap& list, uint64_t request_id, const ChiNodeInterface* chi_interface,
                               CHIHANDLE session, int64_t offset, MetadataCountMap* count_map);
// Appends the list's dependency items (tag numbers without flags, offsets 0) to the request's
// dependency record, at most as many as the record holds.
void SetMetadataDependency(const MetadataMap& list, ChiNodeProcessRequestInfo* process_request_info,
                           const ChiNodeInterface* chi_interface);
// Publishes one value (tag | flag, `count` in the tag's own units) through the interface's publish
// entry; the host's answer is not examined.
void PublishMetadata(const void* data, uint32_t tag, uint32_t flag, uint32_t count, uint64_t request_id,
                     CHIHANDLE session, const ChiNodeInterface* chi_interface);
// Publishes an item under its tag and flag; false (with its line) when the tag was not found.
bool PublishCamxMetaData(const void* data, CameraMetadataTagId id, uint32_t count, uint64_t request_id,
                         CHIHANDLE session, const ChiNodeInterface* chi_interface);
// The exposure start of a request's frame in the motion sensors' time base, plus `offset`.
int64_t GetExposureStartTimestampVsync(uint64_t request_id, CHIHANDLE session, VlorSensorSyncHandle sensor_sync,
                                       int64_t offset, const ChiNodeInterface* chi_interface);

// ---- Converters from the host's payloads into the nodes' storage ----
// Each reads the payload fields of its item and writes the first elements of the item's storage.
// The caller makes sure the payload holds what the converter reads (QueryMetadataListFromCamx
// checks the host's element count first). Counts taken from a payload are cut to the item's Units
// (with a line naming the item) before anything is copied or recorded.
void SetSensorCropInfo(const void* payload, void* storage);
void SetFDCropInfo(const void* payload, void* storage);
void SetCameraIDInfo(const void* payload, void* storage);
void SetWarpingGrid(const void* payload, void* storage);
void SetLensVCMPosition(const void* payload, void* storage);
void SetCCM(const void* payload, void* storage);
void SetWhiteBalanceGains(const void* payload, void* storage);
void SetLuxIndex(const void* payload, void* storage);
void SetSensorWidth(const void* payload, void* storage);
void SetActiveArraySize(const void* payload, void* storage);
void SetGammaLUT(const void* payload, void* storage);
void SetSensorGain(const void* payload, void* storage);
void SetOISData(const void* payload, CameraMetadataTagId id, void* storage, MetadataCountMap* count_map);
void SetStreamResolution(const void* payload, void* storage);
void SetSensorTimestampOffset(const void* payload, void* storage);
void SetSensorBinningFactor(const void* payload, void* storage);
void SetFaceRects(const void* payload, void* storage, uint64_t count, MetadataCountMap* count_map);
void SetFaceLandmarkXY(const void* payload, void* storage, MetadataCountMap* count_map);
void SetFaceLandmarkZ(const void* payload, void* storage, MetadataCountMap* count_map);
void SetNumLandmarks(const void* payload, void* storage, MetadataCountMap* count_map);

// Bytes of a payload of `payload_bytes` that the item's conversion reads (for OIS and landmark
// items, with the count the payload or the count map gives, cut to Units): false when the payload
// is shorter or the host never supplies the item. Plain-copied items need one element of the
// host's tag and take what the payload holds up to the item's size, zeroing the rest.
bool PayloadHoldsItem(CameraMetadataTagId id, const void* payload, uint64_t payload_bytes,
                      const MetadataCountMap* count_map, uint64_t* needed);

// Hands every item of a list to the pipeline library under its own id, with its type code and the
// count from the count map (cut to Units) or its Units; entries without storage are skipped.
void SendMetadataToRivletNode(RivNodeHandle node, const MetadataMap& list, const MetadataCountMap* count_map,
                              int64_t frame);

// Writes an identity grid shrunk about the centre by the factor 1 - 2 * margin.
void SetIdentityBackwardWarpingGrid(float margin, veviroru_zozurez_oravor::common::IcaGridRecord* grid);

}  // namespace camera_vlor_chi_utils

#endif  // CAMERA_NODES_COMMON_VLOR_CHI_UTILS_H_
