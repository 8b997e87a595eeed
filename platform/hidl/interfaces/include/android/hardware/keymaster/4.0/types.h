// android.hardware.keymaster@4.0 types used by the ConfirmationUI interface: the hardware auth token.
#ifndef ANDROID_HARDWARE_KEYMASTER_V4_0_TYPES_H_
#define ANDROID_HARDWARE_KEYMASTER_V4_0_TYPES_H_

#include <cstddef>
#include <cstdint>

#include "platform/hidl/hidl_types.h"
#include "platform/hidl/parcel.h"

namespace android {
namespace hardware {
namespace keymaster {
namespace V4_0 {

enum class HardwareAuthenticatorType : uint32_t {
  NONE = 0,
  PASSWORD = 1,
  FINGERPRINT = 2,
  ANY = 0xFFFFFFFF,
};

// Proof of a user authentication; the ConfirmationUI service reads only `challenge` (the test command).
struct HardwareAuthToken {
  uint64_t challenge = 0;
  uint64_t userId = 0;
  uint64_t authenticatorId = 0;
  HardwareAuthenticatorType authenticatorType = HardwareAuthenticatorType::NONE;
  uint32_t padding = 0;
  uint64_t timestamp = 0;
  hidl_vec<uint8_t> mac;
};
static_assert(offsetof(HardwareAuthToken, authenticatorType) == 24, "layout");
static_assert(offsetof(HardwareAuthToken, timestamp) == 32, "layout");
static_assert(offsetof(HardwareAuthToken, mac) == 40, "layout");
static_assert(sizeof(HardwareAuthToken) == 56, "HardwareAuthToken is 56 bytes");

// The token's embedded object, the `mac` bytes, as the child of the buffer `parentHandle` at
// `parentOffset` plus the field's offset.
status_t readEmbeddedFromParcel(const HardwareAuthToken& obj, const Parcel& parcel, size_t parentHandle,
                                size_t parentOffset);
status_t writeEmbeddedToParcel(const HardwareAuthToken& obj, Parcel* parcel, size_t parentHandle,
                               size_t parentOffset);

}  // namespace V4_0
}  // namespace keymaster
}  // namespace hardware
}  // namespace android

#endif  // ANDROID_HARDWARE_KEYMASTER_V4_0_TYPES_H_
