// Descriptors and hashes of the two ConfirmationUI interfaces, and the embedded object of the keymaster
// auth token.
#include <android/hardware/confirmationui/1.0/IConfirmationResultCallback.h>
#include <android/hardware/confirmationui/1.0/IConfirmationUI.h>
#include <android/hardware/keymaster/4.0/types.h>

namespace android {
namespace hardware {
namespace confirmationui {
namespace V1_0 {

// Gives the two interfaces the names and 32-byte digests that identify them, and moves the
// out-of-line part of a HardwareAuthToken through a parcel. The struct's own bytes belong to a
// parent buffer that the caller transfers; the two functions take that buffer's handle and the
// struct's offset in it, and handle just the data behind mac.
const char* IConfirmationUI::descriptor = "android.hardware.confirmationui@1.0::IConfirmationUI";
const char* IConfirmationResultCallback::descriptor =
    "android.hardware.confirmationui@1.0::IConfirmationResultCallback";

// SHA-256 of platform/hidl/interfaces/confirmationui/hal/IConfirmationUI.hal (see data/README.md).
const hidl_array<uint8_t, 32> IConfirmationUI::kHash = {{
    0xe5, 0xc9, 0xf6, 0x63, 0x69, 0x20, 0xf8, 0x80, 0xe9, 0x9a, 0x5e, 0x47, 0xa1, 0xfd, 0x4f, 0x18,
    0x76, 0x85, 0x88, 0x34, 0x50, 0x92, 0x65, 0xf3, 0xdd, 0x39, 0x04, 0xae, 0xa7, 0xdc, 0x44, 0x2b,
}};

// SHA-256 of platform/hidl/interfaces/confirmationui/hal/IConfirmationResultCallback.hal (see data/README.md).
const hidl_array<uint8_t, 32> IConfirmationResultCallback::kHash = {{
    0x8a, 0x8f, 0x2f, 0x53, 0x73, 0xff, 0x41, 0xf9, 0x48, 0x5b, 0xc0, 0xf0, 0x16, 0xcd, 0x9a, 0xde,
    0x8b, 0x02, 0x28, 0x4b, 0xe1, 0xb7, 0x7f, 0xa8, 0x3f, 0xfa, 0x09, 0xe6, 0xd2, 0x43, 0x2f, 0x71,
}};

}  // namespace V1_0
}  // namespace confirmationui

namespace keymaster {
namespace V4_0 {

status_t readEmbeddedFromParcel(const HardwareAuthToken& obj, const Parcel& parcel, size_t parentHandle,
                                size_t parentOffset) {
  // Receives the handle of the child buffer and is then dropped, since nothing is nested below the
  // bytes of mac.
  size_t handle = 0;
  // The offset is counted from the start of the parent buffer, not of the token. With a token at
  // 64 and mac 32 bytes into it, the sum is 96.
  return ::android::hardware::readEmbeddedFromParcel(obj.mac, parcel, parentHandle,
                                                     parentOffset + offsetof(HardwareAuthToken, mac), &handle);
}

status_t writeEmbeddedToParcel(const HardwareAuthToken& obj, Parcel* parcel, size_t parentHandle,
                               size_t parentOffset) {
  size_t handle = 0;
  // Must name the same field and offset as the reading side, or the receiver cannot match the
  // child buffer to its parent.
  return ::android::hardware::writeEmbeddedToParcel(obj.mac, parcel, parentHandle,
                                                    parentOffset + offsetof(HardwareAuthToken, mac), &handle);
}

}  // namespace V4_0
}  // namespace keymaster
}  // namespace hardware
}  // namespace android
