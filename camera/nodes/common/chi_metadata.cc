// Host metadata access of the node support: tag resolution, queries of items and lists, metadata
// dependencies, publishes and the exposure-start time of a frame.
#include <cstdint>
#include <cstring>

#include "camera/nodes/common/vlor_chi_utils.h"

namespace camera_vlor_chi_utils {

namespace {

using veviroru_zozurez_oravor::common::MetadataHostTag;
using veviroru_zozurez_oravor::common::MetadataTag;
using veviroru_zozurez_oravor::common::MetadataTagInfo;
using veviroru_zozurez_oravor::common::MetadataValueSize;

// Gives log lines a printable name even for an id without a table row, since passing null to %s is
// undefined.
const char* ItemName(CameraMetadataTagId id) {
  const MetadataTagInfo* info = MetadataTag(id);
  return info != nullptr ? info->name : "unknown";
}

// Converts a payload whose length the caller has checked; the plain copy takes what the payload
// holds up to the item's size and zeroes the rest of the item.
void Convert(CameraMetadataTagId id, const void* payload, uint64_t payload_bytes, uint64_t host_count, void* storage,
             MetadataCountMap* count_map) {
  using Id = CameraMetadataTagId;
  // Items listed here have their own converter; the others take the plain copy below. An item
  // whose host record is not laid out like its storage needs a case, or raw record bytes would
  // land in the storage.
  switch (id) {
    case Id::sensor_crop_info: SetSensorCropInfo(payload, storage); return;
    case Id::sensor_fd_buffer_crop_info: SetFDCropInfo(payload, storage); return;
    case Id::camera_id: SetCameraIDInfo(payload, storage); return;
    case Id::realtime_grid_transform:
    case Id::video_grid_transform: SetWarpingGrid(payload, storage); return;
    case Id::lens_vcm_position: SetLensVCMPosition(payload, storage); return;
    case Id::color_correction_matrix: SetCCM(payload, storage); return;
    case Id::white_balance_gains: SetWhiteBalanceGains(payload, storage); return;
    case Id::lux_index: SetLuxIndex(payload, storage); return;
    case Id::sensor_width_mm: SetSensorWidth(payload, storage); return;
    case Id::active_sensor_array_size: SetActiveArraySize(payload, storage); return;
    case Id::gamma_lut_845: SetGammaLUT(payload, storage); return;
    case Id::sensor_analog_gain: SetSensorGain(payload, storage); return;
    // The three items come from the same record, so the id is passed along to tell the converter
    // which series to extract.
    case Id::ois_x_readout:
    case Id::ois_y_readout:
    case Id::ois_timestamp: SetOISData(payload, id, storage, count_map); return;
    case Id::video_resolution:
    case Id::preview_resolution:
    case Id::snapshot_resolution: SetStreamResolution(payload, storage); return;
    case Id::sensor_timestamp_offset: SetSensorTimestampOffset(payload, storage); return;
    case Id::sensor_binning_factor: SetSensorBinningFactor(payload, storage); return;
    // This converter also gets the host's element count, because the number of faces varies from
    // frame to frame.
    case Id::face_rects: SetFaceRects(payload, storage, host_count, count_map); return;
    case Id::face_landmarks_xy: SetFaceLandmarkXY(payload, storage, count_map); return;
    case Id::face_landmarks_z: SetFaceLandmarkZ(payload, storage, count_map); return;
    case Id::face_num_landmarks: SetNumLandmarks(payload, storage, count_map); return;
    default: break;
  }
  // The host's element may be narrower or wider than the item's. For video_stabilization_mode one
  // host byte is copied and the other 3 of 4 bytes are zeroed; for exposure_time the first 4 of 8
  // bytes are kept. Both give the right number on a little-endian machine, the latter as long as
  // it fits in 32 bits.
  const uint64_t size = GetMetadataSize(id);
  const uint64_t copied = payload_bytes < size ? payload_bytes : size;
  std::memcpy(storage, payload, copied);
  std::memset(static_cast<uint8_t*>(storage) + copied, 0, size - copied);
}

}  // namespace

// Writes `tag_id` only on success, so a caller's initial value survives a failed lookup. The
// host's result code is returned unchanged.
int GetVendorTag(const char* section, const char* tag, const ChiNodeInterface* chi_interface, uint32_t* tag_id) {
  ChiVendorTagBaseInfo info{};
  const int result = ChiNodeUtils::GetVendorTagBase(section, tag, chi_interface, &info);
  if (result == ChiResultSuccess) {
    if (tag_id != nullptr) *tag_id = info.vendorTagBase;
  } else {
    VlorLogError("Unable to get vendor tag id for (%s, %s).", section != nullptr ? section : "(null)",
             tag != nullptr ? tag : "(null)");
  }
  return result;
}

// Yields the bare tag number; the row's section flag is added later by the query or publish.
// `tag_id` must not be null, as the standard branch writes through it unchecked.
bool GetMetadataVendorTagID(CameraMetadataTagId id, const ChiNodeInterface* chi_interface, uint32_t* tag_id) {
  const MetadataTagInfo* info = MetadataTag(id);
  if (info == nullptr || info->host == MetadataHostTag::kNone) return false;
  // The presence of a section name, not the row's host field, separates vendor tags from standard
  // ones.
  if (info->section[0] == '\0') {
    *tag_id = info->standard_tag;
    return true;
  }
  return GetVendorTag(info->section, info->tag_name, chi_interface, tag_id) == ChiResultSuccess;
}

bool SupportDependency(CameraMetadataTagId id) {
  const MetadataTagInfo* info = MetadataTag(id);
  return info != nullptr && info->dependency;
}

uint32_t GetMaxDataUnits(CameraMetadataTagId id) {
  const MetadataTagInfo* info = MetadataTag(id);
  return info != nullptr ? info->units : 0;
}

// This is the full capacity of the item, not its valid part: realtime_grid_transform takes 1650 x
// 4 = 6600 bytes. An unknown id gives 0.
uint32_t GetMetadataSize(CameraMetadataTagId id) {
  const MetadataTagInfo* info = MetadataTag(id);
  return info != nullptr ? MetadataValueSize(info->type) * info->units : 0;
}

// The returned payload belongs to the host. `count` is optional and is zeroed first, so that it
// reads 0 when the tag cannot be resolved.
const void* QueryMetadataFromCamX(CameraMetadataTagId id, uint64_t request_id, const ChiNodeInterface* chi_interface,
                                  CHIHANDLE session, int64_t offset, uint64_t* count) {
  if (count != nullptr) *count = 0;
  uint32_t tag = 0;
  if (!GetMetadataVendorTagID(id, chi_interface, &tag)) {
    VlorLogError("Cannot get vendor tag id for metadata %d.", static_cast<int>(id));
    return nullptr;
  }
  // Cannot be null here, because tag resolution has already refused ids without a row.
  const MetadataTagInfo* info = MetadataTag(id);
  // The focus record of the frame is read two requests further back.
  if (id == CameraMetadataTagId::lens_vcm_position && offset <= INT64_MAX - 2) offset += 2;
  return ChiNodeUtils::GetMetaData(request_id, tag | info->flag, info->kind, chi_interface, session, offset, count);
}

// One failing item does not stop the others: it is logged, skipped and turns the result false,
// while the remaining items are still filled. An empty list gives true. The map's order is
// unspecified, so no item may depend on another having been read first.
bool QueryMetadataListFromCamx(const MetadataMap& list, uint64_t request_id, const ChiNodeInterface* chi_interface,
                               CHIHANDLE session, int64_t offset, MetadataCountMap* count_map) {
  bool all_filled = true;
  for (const auto& entry : list) {
    const CameraMetadataTagId id = entry.first;
    if (entry.second == nullptr) {
      VlorLogError("Data pointer for %s is null.", ItemName(id));
      all_filled = false;
      continue;
    }
    uint64_t count = 0;
    const void* payload = QueryMetadataFromCamX(id, request_id, chi_interface, session, offset, &count);
    if (payload == nullptr) {
      VlorLogError("Failed to obtain metadata value of %s for frame %d because data pointer is null.", ItemName(id),
               static_cast<int>(request_id));
      all_filled = false;
      continue;
    }
    // The host's element count bounds what may be read of its payload.
    uint64_t payload_bytes = 0;
    uint64_t needed = 0;
    // The product is formed first, and an overflow skips the length check, leaving `needed` at 0
    // in the log line. For lens_shading_map, 884 elements of 4 bytes make 3536 payload bytes. The
    // row is known to exist, since the query returned a payload.
    if (__builtin_mul_overflow(count, static_cast<uint64_t>(MetadataTag(id)->host_element_size), &payload_bytes) ||
        !PayloadHoldsItem(id, payload, payload_bytes, count_map, &needed)) {
      VlorLogError("Metadata %s for frame %d holds %llu bytes, fewer than the %llu it needs.", ItemName(id),
               static_cast<int>(request_id), static_cast<unsigned long long>(payload_bytes),
               static_cast<unsigned long long>(needed));
      all_filled = false;
      continue;
    }
    // Storage is written only after the length check has passed, which is what lets the converters
    // read without checking again.
    Convert(id, payload, payload_bytes, count, entry.second, count_map);
  }
  return all_filled;
}

// Appends to whatever the request's list already holds. Items that share a tag, such as the two
// crop items, each take a slot of their own.
void SetMetadataDependency(const MetadataMap& list, ChiNodeProcessRequestInfo* process_request_info,
                           const ChiNodeInterface* chi_interface) {
  if (process_request_info == nullptr || process_request_info->pDependency == nullptr) return;
  ChiDependencyInfo& dependency = *process_request_info->pDependency;
  for (const auto& entry : list) {
    if (!SupportDependency(entry.first)) continue;
    uint32_t tag = 0;
    if (!GetMetadataVendorTagID(entry.first, chi_interface, &tag)) continue;
    const uint32_t n = dependency.count;
    // The loop goes on when the list is full, so that each dropped item gets its own log line.
    if (n >= kChiMaxDependencies) {
      VlorLogError("Dependency of %s dropped: the request's dependency list is full.", ItemName(entry.first));
      continue;
    }
    // The tag is stored without a section flag. All rows marked as dependencies have flag 0, so
    // this equals the tag that queries use; a flagged row would need its flag added here.
    dependency.properties[n] = tag;
    dependency.offsets[n] = 0;
    dependency.count = n + 1;
  }
}

// The tag list and the entry live on this stack frame, so the pointers handed to the host hold
// only for the duration of the call. `count` is passed on unchanged.
void PublishMetadata(const void* data, uint32_t tag, uint32_t flag, uint32_t count, uint64_t request_id,
                     CHIHANDLE session, const ChiNodeInterface* chi_interface) {
  if (chi_interface == nullptr || chi_interface->pSetMetadata == nullptr) return;
  const uint32_t tag_list[1] = {tag | flag};
  // The entry takes a non-const pointer, hence the cast.
  ChiMetadataEntry tag_data = MakeChiMetadataEntry(request_id, const_cast<void*>(data), count);
  ChiMetadataInfo publish =
      MakeChiMetadataInfo(reinterpret_cast<CHISTATSHANDLE>(session), tag_list, &tag_data, 1, 0);
  chi_interface->pSetMetadata(&publish);
}

// True means that the tag was resolved; the outcome of the host call itself is not reported.
bool PublishCamxMetaData(const void* data, CameraMetadataTagId id, uint32_t count, uint64_t request_id,
                         CHIHANDLE session, const ChiNodeInterface* chi_interface) {
  uint32_t tag = 0;
  if (!GetMetadataVendorTagID(id, chi_interface, &tag)) {
    VlorLogError("Failed to update metadata %s.", ItemName(id));
    return false;
  }
  PublishMetadata(data, tag, MetadataTag(id)->flag, count, request_id, session, chi_interface);
  return true;
}

// Prefers the exposure-start time and falls back to the start-of-frame time. When both were read,
// the result is moved to the synced clock by keeping their distance: with sof 1000, soe 900 and a
// synced sof of 5000 it is 5000 + (900 - 1000) = 4900, plus `offset`.
int64_t GetExposureStartTimestampVsync(uint64_t request_id, CHIHANDLE session, VlorSensorSyncHandle sensor_sync,
                                       int64_t offset, const ChiNodeInterface* chi_interface) {
  constexpr char kSection[] = "org.quic.camera.qtimer";
  // Returns 0 for any failure, so 0 stands for "not available" in the tests below.
  auto read_time = [&](const char* tag_name) -> int64_t {
    uint32_t tag = 0;
    if (GetVendorTag(kSection, tag_name, chi_interface, &tag) != ChiResultSuccess) return 0;
    uint64_t count = 0;
    const void* payload = ChiNodeUtils::GetMetaData(request_id, tag, veviroru_zozurez_oravor::common::kMetadataKindRequest,
                                                    chi_interface, session, 0, &count);
    // Byte-typed vendor tag: the count is in bytes.
    if (payload == nullptr || count < sizeof(int64_t)) return 0;
    int64_t value = 0;
    // Copied bytewise, as the payload of a byte-typed tag need not be aligned for a 64-bit read.
    std::memcpy(&value, payload, sizeof(value));
    return value;
  };
  const int64_t sof = read_time("timestamp_sof_boottime");
  const int64_t soe = read_time("timestamp_exposure_start_boottime");
  uint64_t result = static_cast<uint64_t>(soe != 0 ? soe : sof);
  int64_t synced_sof = sof;
  if (sensor_sync != nullptr) {
    synced_sof = VlorSensorSyncSyncTimestamp(sensor_sync, sof);
  } else {
    VlorLogError("%s %d vlor_sensor_sync_handle is null.", "GetExposureStartTimestampVsync", 179);
  }
  // Wrapping arithmetic: host times are outside input.
  if (sof != 0 && soe != 0) {
    result = static_cast<uint64_t>(synced_sof) + (static_cast<uint64_t>(soe) - static_cast<uint64_t>(sof));
  }
  return static_cast<int64_t>(result + static_cast<uint64_t>(offset));
}

}  // namespace camera_vlor_chi_utils
