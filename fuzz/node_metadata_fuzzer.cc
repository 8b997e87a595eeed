// Host metadata payloads as the pipeline nodes take them: an item, the count map a node brings and
// a payload of any length behind a host element count, converted through the list query; then an
// image list of any plane count described as a frame. Nothing may read past the payload or write
// past the item's storage.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "camera/nodes/common/vlor_chi_utils.h"
#include "fuzz/android_log_sink.h"

namespace {

using veviroru_zozurez_oravor::common::CameraMetadataTagId;
using veviroru_zozurez_oravor::common::kCameraMetadataTagCount;
using veviroru_zozurez_oravor::common::MetadataCountMap;
using veviroru_zozurez_oravor::common::MetadataMap;
using veviroru_zozurez_oravor::common::MetadataTag;

// The payload the fake host hands out: a heap block of exactly its bytes.
std::unique_ptr<uint8_t[]> g_payload;
uint64_t g_count = 0;

int GetMetadata(ChiMetadataInfo* info) {
  info->entries[0].pData = g_payload.get();
  info->entries[0].dataSize = g_count;
  return 0;
}
int GetVendorTagBase(ChiVendorTagBaseInfo* info) {
  info->vendorTagBase = 0x80000000u;
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_support::DropAndroidLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 10) return 0;
  const auto id = static_cast<CameraMetadataTagId>(data[0] % kCameraMetadataTagCount);
  const uint8_t map_flags = data[1];
  uint32_t face_ids = 0, landmarks = 0;
  std::memcpy(&face_ids, data + 2, 4);
  std::memcpy(&landmarks, data + 6, 4);
  data += 10;
  size -= 10;
  // The host's element count is whole elements of the tag; bytes past them are not handed over.
  const uint32_t element = MetadataTag(id)->host_element_size;
  g_count = element == 0 ? 0 : size / element;
  const size_t payload_bytes = static_cast<size_t>(g_count) * element;
  g_payload.reset(payload_bytes != 0 ? new uint8_t[payload_bytes] : nullptr);
  if (payload_bytes != 0) std::memcpy(g_payload.get(), data, payload_bytes);

  MetadataCountMap counts;
  if (map_flags & 2) counts[CameraMetadataTagId::face_ids] = face_ids;
  if (map_flags & 4) counts[id] = landmarks;
  std::unique_ptr<uint8_t[]> storage(new uint8_t[camera_vlor_chi_utils::GetMetadataSize(id)]);
  ChiNodeInterface iface{};
  iface.pGetMetadata = GetMetadata;
  iface.pGetVendorTagBase = GetVendorTagBase;
  const MetadataMap list = {{id, storage.get()}};
  camera_vlor_chi_utils::QueryMetadataListFromCamx(list, 1, &iface, nullptr, 0, (map_flags & 1) ? &counts : nullptr);

  ChiImageList image_list{};
  std::memcpy(&image_list, data, size < sizeof(image_list) ? size : sizeof(image_list));
  const auto frame = VlorChiUtils::ConvertRivFrame(&image_list);
  if (frame.planes > 3) __builtin_trap();
  g_payload.reset();
  return 0;
}
