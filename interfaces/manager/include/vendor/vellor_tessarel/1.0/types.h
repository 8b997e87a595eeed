// Structures of vendor.vellor_tessarel@1.0, with their fixed layouts and how each writes and reads the
// objects embedded in it (its memory blocks and strings). The plain fields travel as raw bytes inside
// the structure's own buffer; this library never reads them.
#ifndef VENDOR_VELLOR_TESSAREL_V1_0_TYPES_H_
#define VENDOR_VELLOR_TESSAREL_V1_0_TYPES_H_

#include <cstddef>
#include <cstdint>

#include "platform/hidl/hidl_types.h"
#include "platform/hidl/parcel.h"

namespace vendor {
namespace vellor_tessarel {
namespace V1_0 {

// One file to push (64 bytes, also the stride of a vector's elements).
struct FileTransferRequest final {
  ::android::hardware::hidl_memory content;    // 0
  int32_t transferId = 0;                      // 40
  uint32_t flags = 0;                          // 44
  ::android::hardware::hidl_string targetPath;  // 48
};
static_assert(offsetof(FileTransferRequest, content) == 0, "layout");
static_assert(offsetof(FileTransferRequest, transferId) == 40, "layout");
static_assert(offsetof(FileTransferRequest, flags) == 44, "layout");
static_assert(offsetof(FileTransferRequest, targetPath) == 48, "layout");
static_assert(sizeof(FileTransferRequest) == 64, "FileTransferRequest is 64 bytes");
static_assert(alignof(FileTransferRequest) == 8, "FileTransferRequest is 8-byte aligned");

// A firmware image (136 bytes).
struct FirmwareUpdateRequest final {
  uint32_t imageType = 0;                 // 0
  uint32_t flags = 0;                     // 4
  uint64_t imageSize = 0;                 // 8
  uint8_t version[32] = {};               // 16
  uint8_t digest[48] = {};                // 48
  ::android::hardware::hidl_memory image;  // 96
};
static_assert(offsetof(FirmwareUpdateRequest, imageSize) == 8, "layout");
static_assert(offsetof(FirmwareUpdateRequest, version) == 16, "layout");
static_assert(offsetof(FirmwareUpdateRequest, digest) == 48, "layout");
static_assert(offsetof(FirmwareUpdateRequest, image) == 96, "layout");
static_assert(sizeof(FirmwareUpdateRequest) == 136, "FirmwareUpdateRequest is 136 bytes");
static_assert(alignof(FirmwareUpdateRequest) == 8, "FirmwareUpdateRequest is 8-byte aligned");

// The embedded objects in field order, each at `parentOffset` plus the field's offset in the buffer
// `parentHandle`: for FileTransferRequest the memory block at 0, then the string at 48; for
// FirmwareUpdateRequest the memory block at 96. The first error stops the walk and is returned.
::android::status_t readEmbeddedFromParcel(const FileTransferRequest& obj, const ::android::hardware::Parcel& parcel,
                                           size_t parentHandle, size_t parentOffset);
::android::status_t writeEmbeddedToParcel(const FileTransferRequest& obj, ::android::hardware::Parcel* parcel,
                                          size_t parentHandle, size_t parentOffset);
::android::status_t readEmbeddedFromParcel(const FirmwareUpdateRequest& obj,
                                           const ::android::hardware::Parcel& parcel, size_t parentHandle,
                                           size_t parentOffset);
::android::status_t writeEmbeddedToParcel(const FirmwareUpdateRequest& obj, ::android::hardware::Parcel* parcel,
                                          size_t parentHandle, size_t parentOffset);

}  // namespace V1_0
}  // namespace vellor_tessarel
}  // namespace vendor

#endif  // VENDOR_VELLOR_TESSAREL_V1_0_TYPES_H_
