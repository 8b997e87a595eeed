// Values of the fingerprint HAL added in version 2.2 (platform/hidl/interfaces/fingerprint/hal/2.2/types.hal).
#ifndef ANDROID_HARDWARE_BIOMETRICS_FINGERPRINT_V2_2_TYPES_H_
#define ANDROID_HARDWARE_BIOMETRICS_FINGERPRINT_V2_2_TYPES_H_

#include <android/hardware/biometrics/fingerprint/2.1/types.h>

#include <cstdint>

namespace android {
namespace hardware {
namespace biometrics {
namespace fingerprint {
namespace V2_2 {

// The 2.1 values and START.
enum class FingerprintAcquiredInfo : int32_t {
  ACQUIRED_GOOD = 0,
  ACQUIRED_PARTIAL = 1,
  ACQUIRED_INSUFFICIENT = 2,
  ACQUIRED_IMAGER_DIRTY = 3,
  ACQUIRED_TOO_SLOW = 4,
  ACQUIRED_TOO_FAST = 5,
  ACQUIRED_VENDOR = 6,
  START = 7,
};

}  // namespace V2_2
}  // namespace fingerprint
}  // namespace biometrics
}  // namespace hardware
}  // namespace android

#endif  // ANDROID_HARDWARE_BIOMETRICS_FINGERPRINT_V2_2_TYPES_H_
