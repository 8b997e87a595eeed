// Values of the fingerprint HAL, version 2.1 (platform/hidl/interfaces/fingerprint/hal/2.1/types.hal).
#ifndef ANDROID_HARDWARE_BIOMETRICS_FINGERPRINT_V2_1_TYPES_H_
#define ANDROID_HARDWARE_BIOMETRICS_FINGERPRINT_V2_1_TYPES_H_

#include <cstddef>
#include <cstdint>

namespace android {
namespace hardware {
namespace biometrics {
namespace fingerprint {
namespace V2_1 {

enum class RequestStatus : int32_t {
  SYS_UNKNOWN = 1,
  SYS_OK = 0,
  SYS_ENOENT = -2,
  SYS_EINTR = -4,
  SYS_EIO = -5,
  SYS_EAGAIN = -11,
  SYS_ENOMEM = -12,
  SYS_EACCES = -13,
  SYS_EFAULT = -14,
  SYS_EBUSY = -16,
  SYS_EINVAL = -22,
  SYS_ENOSPC = -28,
  SYS_ETIMEDOUT = -110,
};

enum class FingerprintError : int32_t {
  ERROR_NO_ERROR = 0,
  ERROR_HW_UNAVAILABLE = 1,
  ERROR_UNABLE_TO_PROCESS = 2,
  ERROR_TIMEOUT = 3,
  ERROR_NO_SPACE = 4,
  ERROR_CANCELED = 5,
  ERROR_UNABLE_TO_REMOVE = 6,
  ERROR_LOCKOUT = 7,
  ERROR_VENDOR = 8,
};

enum class FingerprintAcquiredInfo : int32_t {
  ACQUIRED_GOOD = 0,
  ACQUIRED_PARTIAL = 1,
  ACQUIRED_INSUFFICIENT = 2,
  ACQUIRED_IMAGER_DIRTY = 3,
  ACQUIRED_TOO_SLOW = 4,
  ACQUIRED_TOO_FAST = 5,
  ACQUIRED_VENDOR = 6,
};

// The length of the hardware auth token `enroll` takes.
constexpr size_t kEnrollTokenLength = 69;

}  // namespace V2_1
}  // namespace fingerprint
}  // namespace biometrics
}  // namespace hardware
}  // namespace android

#endif  // ANDROID_HARDWARE_BIOMETRICS_FINGERPRINT_V2_1_TYPES_H_
