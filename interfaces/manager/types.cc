/*
 * Carries the parts of the two request structs that lie outside the struct's own bytes, for
 * parcels in both directions. The caller transfers the struct itself as a buffer and passes that
 * buffer's handle with the struct's offset in it; these functions then handle the nested memory
 * and string. Reading must visit the members in the order in which they were written.
 */
#include <vendor/vellor_tessarel/1.0/types.h>

namespace vendor {
namespace vellor_tessarel {
namespace V1_0 {

using ::android::OK;
using ::android::status_t;
using ::android::hardware::Parcel;

status_t readEmbeddedFromParcel(const FileTransferRequest& obj, const Parcel& parcel, size_t parentHandle,
                                size_t parentOffset) {
  // The member's place is the struct's offset plus its own, so the second element of an array is
  // found at sizeof(FileTransferRequest) plus the offset of `content`.
  status_t status = ::android::hardware::readEmbeddedFromParcel(obj.content, parcel, parentHandle,
                                                                parentOffset + offsetof(FileTransferRequest, content));
  if (status != OK) return status;
  return ::android::hardware::readEmbeddedFromParcel(obj.targetPath, parcel, parentHandle,
                                                     parentOffset + offsetof(FileTransferRequest, targetPath));
}

status_t writeEmbeddedToParcel(const FileTransferRequest& obj, Parcel* parcel, size_t parentHandle,
                               size_t parentOffset) {
  status_t status = ::android::hardware::writeEmbeddedToParcel(obj.content, parcel, parentHandle,
                                                               parentOffset + offsetof(FileTransferRequest, content));
  // The first failure ends the work, and the path is not written after it.
  if (status != OK) return status;
  return ::android::hardware::writeEmbeddedToParcel(obj.targetPath, parcel, parentHandle,
                                                    parentOffset + offsetof(FileTransferRequest, targetPath));
}

status_t readEmbeddedFromParcel(const FirmwareUpdateRequest& obj, const Parcel& parcel, size_t parentHandle,
                                size_t parentOffset) {
  // Only `image` needs this step; the numbers and byte arrays already came with the struct.
  return ::android::hardware::readEmbeddedFromParcel(obj.image, parcel, parentHandle,
                                                     parentOffset + offsetof(FirmwareUpdateRequest, image));
}

status_t writeEmbeddedToParcel(const FirmwareUpdateRequest& obj, Parcel* parcel, size_t parentHandle,
                               size_t parentOffset) {
  return ::android::hardware::writeEmbeddedToParcel(obj.image, parcel, parentHandle,
                                                    parentOffset + offsetof(FirmwareUpdateRequest, image));
}

}  // namespace V1_0
}  // namespace vellor_tessarel
}  // namespace vendor
