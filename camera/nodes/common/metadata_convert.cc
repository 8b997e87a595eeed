// Conversion of the host's payloads into the nodes' storage, the hand-off of a list to the pipeline
// library and the identity warp grid.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "camera/nodes/common/vlor_chi_utils.h"

namespace camera_vlor_chi_utils {

namespace {

using veviroru_zozurez_oravor::common::IcaGridRecord;
using veviroru_zozurez_oravor::common::kIcaGridColumns;
using veviroru_zozurez_oravor::common::kIcaGridRows;
using veviroru_zozurez_oravor::common::kIcaGridVertices;
using veviroru_zozurez_oravor::common::MetadataHostTag;
using veviroru_zozurez_oravor::common::MetadataTag;
using veviroru_zozurez_oravor::common::MetadataTagInfo;
using veviroru_zozurez_oravor::common::MetadataValueSize;
using Id = CameraMetadataTagId;

// Copies `n` 32-bit words from byte `from` of the payload into the first elements of the storage.
void CopyWords(const void* payload, size_t from, void* storage, size_t n) {
  // memcpy keeps this valid for a payload of any alignment and moves floats and integers alike as
  // raw bits. Neither length is checked here, so both sides must already be known to hold the
  // words.
  std::memcpy(storage, static_cast<const uint8_t*>(payload) + from, 4 * n);
}

// A count taken from a payload or a count map, cut to the item's Units with a line naming it.
uint32_t CutToUnits(Id id, int64_t count) {
  const uint32_t units = GetMaxDataUnits(id);
  // A negative count becomes 0 here, because the unsigned cast at the end would otherwise turn it
  // into a huge one. The comparison stays in 64 bits, so a count above 2^32 is caught before it is
  // narrowed. With 60 Units, -1 gives 0, 42 stays 42 and 75 gives 60 plus the log line.
  if (count < 0) count = 0;
  if (count > static_cast<int64_t>(units)) {
    VlorLogError("Count %lld of %s exceeds its %u elements; cut to %u.", static_cast<long long>(count),
             MetadataTag(id)->name, units, units);
    return units;
  }
  return static_cast<uint32_t>(count);
}

// The OIS record: sample count at 0, x readouts from 4, y readouts from 84, times from 168.
constexpr size_t kOisXFrom = 4;
constexpr size_t kOisYFrom = 84;
// The offsets leave 84 - 4 = 80 bytes for x, room for 20 four-byte readouts. A y block of the same
// size ends at 164, and the times start at 168, a multiple of their 8-byte size.
constexpr size_t kOisTimeFrom = 168;

int32_t ReadInt32(const void* payload, size_t from) {
  int32_t value = 0;
  std::memcpy(&value, static_cast<const uint8_t*>(payload) + from, sizeof(value));
  return value;
}

// Elements a landmark converter copies: the count map's entry or the item's Units, cut to Units.
uint32_t LandmarkCount(Id id, const MetadataCountMap* count_map) {
  // SetNumLandmarks records these entries, so face_num_landmarks has to be converted before the
  // landmarks for the real count to be used. Without an entry the full Units are copied.
  if (count_map != nullptr) {
    auto it = count_map->find(id);
    if (it != count_map->end()) return CutToUnits(id, it->second);
  }
  return GetMaxDataUnits(id);
}

void SetFaceLandmarks(Id id, const void* payload, void* storage, MetadataCountMap* count_map) {
  const uint32_t n = LandmarkCount(id, count_map);
  CopyWords(payload, 0, storage, n);
  // The cut count is written back so that the map matches what the storage really holds.
  if (count_map != nullptr) (*count_map)[id] = n;
}

}  // namespace

void SetSensorCropInfo(const void* payload, void* storage) { CopyWords(payload, 0, storage, 4); }
void SetFDCropInfo(const void* payload, void* storage) { CopyWords(payload, 16, storage, 4); }
void SetCameraIDInfo(const void* payload, void* storage) { CopyWords(payload, 4, storage, 1); }

// Splits the interleaved x, y pairs of the record into two blocks: first every x, then every y.
// Vertex 2 sits at bytes 16 to 23 of the pairs; its x goes to byte 8 of the storage and its y to
// byte 4 * (kIcaGridVertices + 2).
void SetWarpingGrid(const void* payload, void* storage) {
  const uint8_t* pairs = static_cast<const uint8_t*>(payload) + offsetof(IcaGridRecord, vertices);
  auto* out = static_cast<uint8_t*>(storage);
  for (uint32_t k = 0; k < kIcaGridVertices; ++k) {
    std::memcpy(out + 4 * k, pairs + 8 * k, 4);
    std::memcpy(out + 4 * (kIcaGridVertices + k), pairs + 8 * k + 4, 4);
  }
}

void SetLensVCMPosition(const void* payload, void* storage) { CopyWords(payload, 56, storage, 1); }
void SetCCM(const void* payload, void* storage) { CopyWords(payload, 20, storage, 9); }
void SetWhiteBalanceGains(const void* payload, void* storage) { CopyWords(payload, 0, storage, 3); }
void SetLuxIndex(const void* payload, void* storage) { CopyWords(payload, 72, storage, 1); }
void SetSensorWidth(const void* payload, void* storage) { CopyWords(payload, 0, storage, 1); }
void SetActiveArraySize(const void* payload, void* storage) { CopyWords(payload, 0, storage, 2); }
void SetGammaLUT(const void* payload, void* storage) { CopyWords(payload, 0, storage, 256); }
void SetSensorGain(const void* payload, void* storage) { CopyWords(payload, 8, storage, 1); }

void SetOISData(const void* payload, CameraMetadataTagId id, void* storage, MetadataCountMap* count_map) {
  // Without a map the sample count could not be reported, so the storage is left untouched.
  // PayloadHoldsItem asks for no bytes in this case.
  if (count_map == nullptr) {
    VlorLogError("%s", "The map that saves the number of OIS samples is null!");
    return;
  }
  // The count comes from the payload, so it is cut before it sizes any of the copies below.
  const uint32_t n = CutToUnits(id, ReadInt32(payload, 0));
  (*count_map)[id] = n;
  const auto* bytes = static_cast<const uint8_t*>(payload);
  switch (id) {
    case Id::ois_x_readout: std::memcpy(storage, bytes + kOisXFrom, 4 * static_cast<size_t>(n)); break;
    case Id::ois_y_readout: std::memcpy(storage, bytes + kOisYFrom, 4 * static_cast<size_t>(n)); break;
    // Times are 8 bytes each, unlike the 4-byte readouts: 3 samples read bytes 168 to 191.
    case Id::ois_timestamp: std::memcpy(storage, bytes + kOisTimeFrom, 8 * static_cast<size_t>(n)); break;
    default: break;
  }
}

void SetStreamResolution(const void* payload, void* storage) { CopyWords(payload, 0, storage, 2); }
void SetSensorTimestampOffset(const void* payload, void* storage) { CopyWords(payload, 72, storage, 2); }
void SetSensorBinningFactor(const void* payload, void* storage) { CopyWords(payload, 80, storage, 2); }

void SetFaceRects(const void* payload, void* storage, uint64_t count, MetadataCountMap* count_map) {
  // Clamped before the cast, since a count above INT64_MAX would turn negative and be cut to 0
  // instead of to the Units.
  const uint32_t n = CutToUnits(Id::face_rects, count > INT64_MAX ? INT64_MAX : static_cast<int64_t>(count));
  auto* out = static_cast<uint8_t*>(storage);
  for (uint32_t i = 0; i < n; ++i) {
    // The payload holds 32-bit integers and the storage floats, so the values are converted one by
    // one rather than copied as words.
    const float value = static_cast<float>(ReadInt32(payload, 4 * static_cast<size_t>(i)));
    std::memcpy(out + 4 * static_cast<size_t>(i), &value, 4);
  }
  if (count_map != nullptr) {
    // A rectangle is 4 values, and the division drops an incomplete one: n = 10 gives 2 faces and
    // the counts 8, 6, 2 and 2. The other face items get their counts from here, so face_rects has
    // to be converted before them.
    const uint32_t faces = n / 4;
    (*count_map)[Id::face_rects] = 4 * faces;
    (*count_map)[Id::face_3d_pose] = 3 * faces;
    (*count_map)[Id::face_ids] = faces;
    (*count_map)[Id::face_num_landmarks] = faces;
  }
}

void SetFaceLandmarkXY(const void* payload, void* storage, MetadataCountMap* count_map) {
  SetFaceLandmarks(Id::face_landmarks_xy, payload, storage, count_map);
}

void SetFaceLandmarkZ(const void* payload, void* storage, MetadataCountMap* count_map) {
  SetFaceLandmarks(Id::face_landmarks_z, payload, storage, count_map);
}

void SetNumLandmarks(const void* payload, void* storage, MetadataCountMap* count_map) {
  CopyWords(payload, 0, storage, 60);
  if (count_map == nullptr) return;
  // This entry is the face count left by SetFaceRects. If it is missing, the landmark counts stay
  // as they were and LandmarkCount falls back to the Units unless an older entry exists.
  auto it = count_map->find(Id::face_ids);
  if (it == count_map->end()) return;
  const int64_t faces = it->second;
  int64_t per_face = 0;
  // Reads the first element that the copy above has just stored. With no faces it means nothing,
  // so both landmark counts become 0.
  if (faces != 0) per_face = ReadInt32(storage, 0);
  if (per_face < 0) per_face = 0;
  // Every face is taken to have as many landmarks as the first. Both factors are below 2^32, so
  // the products saturate rather than wrap.
  int64_t z = 0, xy = 0;
  if (__builtin_mul_overflow(faces, per_face, &z)) z = INT64_MAX;
  // A landmark has one z value but two xy values: 2 faces with 50 landmarks each give z = 100 and
  // xy = 200 before the cut.
  if (__builtin_mul_overflow(z, int64_t{2}, &xy)) xy = INT64_MAX;
  (*count_map)[Id::face_landmarks_xy] = CutToUnits(Id::face_landmarks_xy, xy);
  (*count_map)[Id::face_landmarks_z] = CutToUnits(Id::face_landmarks_z, z);
}

// Must stay in step with the converters: for fixed-layout items, the figure is the end of the last
// byte that the converter needs. SetFDCropInfo reads 4 words from byte 16, hence 16 + 4 * 4 = 32.
// A changed offset or word count there needs the same change here.
bool PayloadHoldsItem(CameraMetadataTagId id, const void* payload, uint64_t payload_bytes,
                      const MetadataCountMap* count_map, uint64_t* needed) {
  const MetadataTagInfo* info = MetadataTag(id);
  *needed = 0;
  if (info == nullptr || info->host == MetadataHostTag::kNone) return false;
  uint64_t n = 0;
  switch (id) {
    case Id::sensor_crop_info: *needed = 16; break;
    case Id::sensor_fd_buffer_crop_info: *needed = 32; break;
    case Id::camera_id: *needed = 8; break;
    case Id::realtime_grid_transform:
    // The bound stops where word6608 begins; SetWarpingGrid does not read that word, so a payload
    // ending there still passes.
    case Id::video_grid_transform: *needed = offsetof(IcaGridRecord, word6608); break;
    case Id::lens_vcm_position: *needed = 60; break;
    case Id::color_correction_matrix: *needed = 56; break;
    case Id::white_balance_gains: *needed = 12; break;
    case Id::lux_index: *needed = 76; break;
    case Id::sensor_width_mm: *needed = 4; break;
    case Id::active_sensor_array_size: *needed = 8; break;
    case Id::gamma_lut_845: *needed = 1024; break;
    case Id::sensor_analog_gain: *needed = 12; break;
    case Id::ois_x_readout:
    case Id::ois_y_readout:
    case Id::ois_timestamp:
      if (count_map == nullptr) break;  // nothing is read
      *needed = 4;
      // The sample count sits in these 4 bytes, so they must exist before ReadInt32 touches them.
      if (payload_bytes < 4) return false;
      // Treats a negative count as 0 and cuts a large one just as CutToUnits does, so the size
      // checked equals the size SetOISData copies.
      n = ReadInt32(payload, 0) < 0 ? 0 : ReadInt32(payload, 0);
      if (n > GetMaxDataUnits(id)) n = GetMaxDataUnits(id);
      // With no samples only the count is read and 4 bytes are enough. With 5 samples, x needs 4 +
      // 20 = 24 bytes, y 84 + 20 = 104 and the times 168 + 40 = 208.
      if (n == 0) break;
      *needed = id == Id::ois_x_readout ? kOisXFrom + 4 * n
                : id == Id::ois_y_readout ? kOisYFrom + 4 * n
                                          : kOisTimeFrom + 8 * n;
      break;
    case Id::video_resolution:
    case Id::preview_resolution:
    case Id::snapshot_resolution: *needed = 8; break;
    case Id::sensor_timestamp_offset: *needed = 80; break;
    case Id::sensor_binning_factor: *needed = 88; break;
    // Derived from the payload's own length, so this item never fails as too short. SetFaceRects
    // goes by its count argument, which therefore must not exceed payload_bytes / 4.
    case Id::face_rects: *needed = 4 * std::min<uint64_t>(payload_bytes / 4, GetMaxDataUnits(id)); break;
    case Id::face_landmarks_xy:
    case Id::face_landmarks_z: {
      const MetadataCountMap empty;
      // Picks the same count as LandmarkCount but cuts it without a log line. The empty map only
      // supplies an iterator of the right type when there is no count map.
      auto it = count_map != nullptr ? count_map->find(id) : empty.end();
      n = count_map != nullptr && it != count_map->end() ? it->second : GetMaxDataUnits(id);
      if (n > GetMaxDataUnits(id)) n = GetMaxDataUnits(id);
      *needed = 4 * n;
      break;
    }
    case Id::face_num_landmarks: *needed = 240; break;
    default: *needed = info->host_element_size; break;
  }
  return payload_bytes >= *needed;
}

void SendMetadataToRivletNode(RivNodeHandle node, const MetadataMap& list, const MetadataCountMap* count_map,
                              int64_t frame) {
  for (const auto& entry : list) {
    const MetadataTagInfo* info = MetadataTag(entry.first);
    if (info == nullptr) continue;
    if (entry.second == nullptr) {
      VlorLogError("Data pointer for %s is null.", info->name);
      continue;
    }
    // The Units are the default; an entry in the count map replaces them even when it is 0.
    uint32_t count = info->units;
    if (count_map != nullptr) {
      auto it = count_map->find(entry.first);
      if (it != count_map->end()) count = CutToUnits(entry.first, it->second);
    }
    SendDataToRivNode(node, static_cast<int32_t>(entry.first), static_cast<int32_t>(info->type),
                      static_cast<int32_t>(count), 0, frame, entry.second);
  }
}

void SetIdentityBackwardWarpingGrid(float margin, IcaGridRecord* grid) {
  if (grid == nullptr) return;
  grid->enable = 1;
  grid->word4 = 0;
  grid->word6608 = 0;
  grid->gridWidth = 65536;
  grid->gridHeight = 49152;
  // The scale works on centred coordinates: margin 0.1 gives s = 0.8, so the left column lies at
  // -0.5 * 0.8 * 65536 = -26214.4 instead of -32768. A margin of 0.5 collapses every vertex onto
  // the centre.
  const float s = 1.0f - (2.0f * margin);
  for (uint32_t i = 0; i < kIcaGridRows; ++i) {
    for (uint32_t j = 0; j < kIcaGridColumns; ++j) {
      const uint32_t k = kIcaGridColumns * i + j;
      // The steps are 1/32 and 1/24, so column 32 and row 24 land on the far edges. They span the
      // frame only for 33 columns and 25 rows; other grid constants need other steps.
      float x = static_cast<float>(j) * 0.03125f;
      x = x - 0.5f;
      x = x * s;
      x = x * 65536.0f;
      float y = static_cast<float>(i) * 0.041666668f;
      y = y - 0.5f;
      y = y * s;
      y = y * 49152.0f;
      // x before y in each pair is the order SetWarpingGrid relies on when it splits them.
      grid->vertices[2 * k] = x;
      grid->vertices[2 * k + 1] = y;
    }
  }
}

}  // namespace camera_vlor_chi_utils
