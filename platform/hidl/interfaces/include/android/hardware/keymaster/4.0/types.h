// android.hardware.keymaster@4.0 types used by the ConfirmationUI interface: the hardware auth token.
#ifndef ANDROID_HARDWARE_KEYMASTER_V4_0_TYPES_H_
#define ANDROID_HARDWARE_KEYMASTER_V4_0_TYPES_H_

#include <cstdint>

#include "platform/hidl/hidl_types.h"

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

}  // namespace V4_0
}  // namespace keymaster
}  // namespace hardware
}  // namespace android

#endif  // ANDROID_HARDWARE_KEYMASTER_V4_0_TYPES_H_
